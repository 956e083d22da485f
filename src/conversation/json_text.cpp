/*
 * Appends compact JSON text to a string. Strings are escaped after invalid UTF-8 is repaired, and
 * doubles keep a fraction or exponent so they read back as floating point. append_json_value walks
 * a nlohmann value recursively and writes object members in key order with no spaces.
 */
#include "conversation/json_text.h"

#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace quorvel::conversation {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_valid(std::string& out, std::string_view text) {
  // Bytes that need no escaping are copied in runs rather than one by one; each escape first
  // flushes the run before it.
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass through unchanged, so valid multi-byte UTF-8 is kept as it is. Only
    // control bytes, the quote and the backslash are escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (platform::is_valid_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, platform::lossy_utf8(text));
  }
  out += '"';
}

void append_json_double(std::string& out, double value) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same double. For
  // example, 0.1 gives "0.1", 1e21 gives "1e+21", and 2.0 gives "2", which the check below turns
  // into "2.0".
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view digits(buf, static_cast<std::size_t>(result.ptr - buf));
  out += digits;
  // "1" would read back as an integer; keep the value a double.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    // nlohmann's discarded marker is written as null, like null itself.
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Type::number_float:
      append_json_double(out, value.get<double>());
      return;
    case Type::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      // nlohmann's object is a std::map<std::string, ...>: iteration is already byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_value(out, member);
      }
      out += '}';
      return;
    }
    case Type::binary:
      // Binary values never come from JSON text; write the bytes as an array of numbers.
      out += '[';
      for (std::size_t i = 0; i < value.get_binary().size(); ++i) {
        if (i) out += ',';
        out += std::to_string(value.get_binary()[i]);
      }
      out += ']';
      return;
  }
}

}  // namespace quorvel::conversation
