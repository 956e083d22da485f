#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::conversation {

// Appends `text` as a JSON string: `"` and `\` escaped, U+0008/9/A/C/D as \b \t \n \f \r, every
// other control below U+0020 as \u00xx (lower-case hex), nothing else escaped. Ill-formed UTF-8
// is written as U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` as compact JSON: object members in ascending byte order of their keys, integers
// in plain decimal, doubles in the shortest form that reads back to the same double (always with
// a point or an exponent, so they read back as doubles). Non-finite doubles are written as null.
void append_json_value(std::string& out, const nlohmann::json& value);

// Appends a double as append_json_value writes it.
void append_json_double(std::string& out, double value);

}  // namespace quorvel::conversation
