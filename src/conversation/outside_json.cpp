#include "conversation/outside_json.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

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

// Writes a value's events down as compact JSON text: keys and strings escaped as the library's
// own writer escapes them (without forcing ASCII), numbers with a fraction or an exponent as
// they were written.
class CompactWriter {
 public:
  void open(char bracket) {
    separate();
    text_ += bracket;
    first_.push_back(true);
  }
  // True when the value opened first is closed with this.
  bool close(char bracket) {
    text_ += bracket;
    first_.pop_back();
    return first_.empty();
  }
  void key(std::string_view name) {
    separate();
    escaped(name);
    text_ += ':';
    after_key_ = true;
  }
  void scalar(std::string_view written) {
    separate();
    text_ += written;
  }
  void string(std::string_view value) {
    separate();
    escaped(value);
  }
  template <class Number>
  void number(Number value) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    scalar(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  std::string take() { return std::exchange(text_, {}); }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }

  void escaped(std::string_view value) {
    text_ += '"';
    for (const char c : value) {
      switch (c) {
        case '"':
          text_ += "\\\"";
          break;
        case '\\':
          text_ += "\\\\";
          break;
        case '\b':
          text_ += "\\b";
          break;
        case '\f':
          text_ += "\\f";
          break;
        case '\n':
          text_ += "\\n";
          break;
        case '\r':
          text_ += "\\r";
          break;
        case '\t':
          text_ += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            text_ += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
          } else {
            text_ += c;
          }
      }
    }
    text_ += '"';
  }

  std::string text_;
  // Per open container: whether no member or element has come yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Passes every event on to the library's plain tree builder, refusing a container that would
// open one level too deep and a value past the count allowed, and writing the containers at the
// places the caller keeps as text into text instead.
class DepthCountingBuilder {
 public:
  DepthCountingBuilder(json& result, const OutsideJsonLimits& limits)
      : builder_(result, /*allow_exceptions=*/false), limits_(limits) {}

  bool null() {
    return scalar([&] { keeper_.scalar("null"); }, [&] { return builder_.null(); });
  }
  bool boolean(bool value) {
    return scalar([&] { keeper_.scalar(value ? "true" : "false"); },
                  [&] { return builder_.boolean(value); });
  }
  bool number_integer(json::number_integer_t value) {
    return scalar([&] { keeper_.number(value); }, [&] { return builder_.number_integer(value); });
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return scalar([&] { keeper_.number(value); }, [&] { return builder_.number_unsigned(value); });
  }
  bool number_float(json::number_float_t value, const json::string_t& raw) {
    return scalar([&] { keeper_.scalar(raw); }, [&] { return builder_.number_float(value, raw); });
  }
  bool string(json::string_t& value) {
    return scalar([&] { keeper_.string(value); }, [&] { return builder_.string(value); });
  }
  bool binary(json::binary_t& value) { return take() && !keeping_ && builder_.binary(value); }
  bool key(json::string_t& value) {
    if (!go_on()) return false;
    if (keeping_) {
      keeper_.key(value);
      return true;
    }
    if (!places_.empty()) {
      const Place& object = places_.back();
      key_matched_ = object.matched >= 0 &&
                             static_cast<std::size_t>(object.matched) < limits_.text_at.size() &&
                             value == limits_.text_at[object.matched]
                         ? object.matched + 1
                         : -1;
    }
    return builder_.key(value);
  }
  bool start_object(std::size_t length) {
    if (!open()) return false;
    if (begin_keeping('{')) return true;
    places_.push_back({false, next_matched()});
    return builder_.start_object(length);
  }
  bool end_object() {
    --depth_;
    if (keeping_) return end_keeping('}');
    places_.pop_back();
    return builder_.end_object();
  }
  bool start_array(std::size_t length) {
    if (!open()) return false;
    if (begin_keeping('[')) return true;
    places_.push_back({true, next_matched()});
    return builder_.start_array(length);
  }
  bool end_array() {
    --depth_;
    if (keeping_) return end_keeping(']');
    places_.pop_back();
    return builder_.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    error_ = OutsideJsonError{OutsideJsonError::Kind::Invalid, parser_text(ex)};
    return false;
  }

  // Why reading stopped early; empty when it was not this builder that stopped it.
  const std::optional<OutsideJsonError>& error() const { return error_; }

 private:
  // An open container outside the kept text, and how many keys of the place kept as text the
  // way to it has matched (arrays on the way count for nothing); -1 once one did not.
  struct Place {
    bool array = false;
    int matched = 0;
  };

  bool go_on() {
    if (limits_.stop == nullptr || ++events_ % kStopCheckInterval != 0) return true;
    if (!limits_.stop->is_set()) return true;
    error_ = OutsideJsonError{OutsideJsonError::Kind::Stopped, {}};
    return false;
  }

  // One more scalar: written into the kept text when inside it, else handed to the tree.
  template <class Keep, class Build>
  bool scalar(Keep keep, Build build) {
    if (!take()) return false;
    if (keeping_) {
      keep();
      return true;
    }
    return build();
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

  // How much of the place kept as text the value that comes next has matched.
  int next_matched() const {
    if (places_.empty()) return 0;
    return places_.back().array ? places_.back().matched : key_matched_;
  }

  bool begin_keeping(char bracket) {
    if (keeping_) {
      keeper_.open(bracket);
      return true;
    }
    if (limits_.text_at.empty() || next_matched() != static_cast<int>(limits_.text_at.size())) {
      return false;
    }
    keeping_ = true;
    keeper_.open(bracket);
    return true;
  }

  bool end_keeping(char bracket) {
    if (!keeper_.close(bracket)) return true;
    keeping_ = false;
    const std::string text = keeper_.take();
    json::binary_t kept(std::vector<std::uint8_t>(text.begin(), text.end()), kKeptTextSubtype);
    return builder_.binary(kept);
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  const OutsideJsonLimits& limits_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::uint32_t events_ = 0;
  std::optional<OutsideJsonError> error_;
  std::vector<Place> places_;
  int key_matched_ = -1;
  bool keeping_ = false;
  CompactWriter keeper_;
};

}  // namespace

std::optional<std::string_view> kept_text(const json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kKeptTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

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
