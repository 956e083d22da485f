#include "conversation/outside_json.h"

#include <fmt/format.h>

#include <optional>

#include "platform/cancel_flag.h"

namespace quorvel::conversation {
namespace {

using nlohmann::json;

// Events between two looks at the stop flag: often enough to stop within microseconds, rarely
// enough to cost nothing.
constexpr std::uint32_t kStopCheckInterval = 4096;

// "[json.exception.parse_error.101] parse error at ...": the bracket names the library, the rest
// is what a reader needs.
std::string parser_text(const json::exception& ex) {
  std::string_view text = ex.what();
  if (!text.empty() && text.front() == '[') {
    if (const auto end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return std::string(text);
}

// Passes every event on to the library's plain tree builder, refusing a container that would
// open one level too deep and a value past the count allowed.
class DepthCountingBuilder {
 public:
  DepthCountingBuilder(json& result, const OutsideJsonLimits& limits)
      : builder_(result, /*allow_exceptions=*/false), limits_(limits) {}

  bool null() { return take() && builder_.null(); }
  bool boolean(bool value) { return take() && builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) {
    return take() && builder_.number_integer(value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return take() && builder_.number_unsigned(value);
  }
  bool number_float(json::number_float_t value, const json::string_t& raw) {
    return take() && builder_.number_float(value, raw);
  }
  bool string(json::string_t& value) { return take() && builder_.string(value); }
  bool binary(json::binary_t& value) { return take() && builder_.binary(value); }
  bool key(json::string_t& value) { return go_on() && builder_.key(value); }
  bool start_object(std::size_t length) { return open() && builder_.start_object(length); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t length) { return open() && builder_.start_array(length); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    error_ = OutsideJsonError{OutsideJsonError::Kind::Invalid, parser_text(ex)};
    return false;
  }

  // Why reading stopped early; empty when it was not this builder that stopped it.
  const std::optional<OutsideJsonError>& error() const { return error_; }

 private:
  bool go_on() {
    if (limits_.stop == nullptr || ++events_ % kStopCheckInterval != 0) return true;
    if (!limits_.stop->is_set()) return true;
    error_ = OutsideJsonError{OutsideJsonError::Kind::Stopped, {}};
    return false;
  }

  // One more value: refused before the tree grows by it once the count is reached.
  bool take() {
    if (values_ == limits_.max_values) {
      error_ = OutsideJsonError{OutsideJsonError::Kind::TooManyValues,
                                fmt::format("holds more than {} values", limits_.max_values)};
      return false;
    }
    ++values_;
    return go_on();
  }

  bool open() {
    if (!take()) return false;
    if (depth_ >= limits_.max_depth) {
      error_ = OutsideJsonError{OutsideJsonError::Kind::TooDeep, {}};
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  const OutsideJsonLimits& limits_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::uint32_t events_ = 0;
  std::optional<OutsideJsonError> error_;
};

}  // namespace

tl::expected<json, OutsideJsonError> parse_outside_json(std::string_view text,
                                                        const OutsideJsonLimits& limits) {
  json result;
  DepthCountingBuilder builder(result, limits);
  bool read = false;
  try {
    read = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                           /*strict=*/true);
  } catch (const json::exception& ex) {
    // The tree builder throws only for what the JSON text format cannot hold; kept as a parse
    // error all the same, so nothing escapes to the caller.
    return tl::unexpected(OutsideJsonError{OutsideJsonError::Kind::Invalid, parser_text(ex)});
  }
  if (builder.error()) return tl::unexpected(*builder.error());
  if (!read) return tl::unexpected(OutsideJsonError{OutsideJsonError::Kind::Invalid, {}});
  return result;
}

}  // namespace quorvel::conversation
