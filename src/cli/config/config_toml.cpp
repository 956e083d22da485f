/*
 * Turns configuration text into a toml++ table and converts single nodes of it into typed values,
 * each failure becoming a ConfigError whose text names the value's key path and what was expected.
 * The path grows as readers descend: key_where adds ".key" and element_where adds "[i]", so a bad
 * string in an array of a table is reported as, say, "servers.args[1]". read_fields is the
 * building block for table readers: each FieldReader stores its own value, and read_fields only
 * reports which fields were met.
 */
#include "cli/config/config_toml.h"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "cli/config/toml_nesting.h"

namespace quorvel::cli::config_toml {

namespace {

// With an empty `where` the result starts with the bracket, as in "[0]".
std::string element_where(std::string_view where, std::size_t index) {
  return fmt::format("{}[{}]", where, index);
}

std::string key_where(std::string_view where, std::string_view key) {
  // A top-level key gets no leading dot: key_where("", "model") is "model", while key_where("mcp",
  // "env") is "mcp.env".
  if (where.empty()) return std::string(key);
  return fmt::format("{}.{}", where, key);
}

// Only an empty table or an empty array counts; any scalar node returns false.
bool is_empty_container(const toml::node& node) {
  if (const auto* table = node.as_table()) return table->empty();
  if (const auto* array = node.as_array()) return array->empty();
  return false;
}

// Nearest 32-bit float, an infinity past the range. A plain cast of a finite double beyond
// the float range is undefined, so the edge is handled by hand: anything at or above
// FLT_MAX plus half an ulp rounds to infinity, the rest of the gap rounds down to FLT_MAX.
float nearest_f32(double value) {
  if (!std::isfinite(value)) return static_cast<float>(value);
  const double magnitude = std::fabs(value);
  // Inside the range the cast is defined and rounds to the nearest float, so only magnitudes above
  // FLT_MAX reach the edge handling below.
  if (magnitude <= static_cast<double>(FLT_MAX)) return static_cast<float>(value);
  // FLT_MAX is (2 - 2^-23) * 2^127, whose ulp is 2^(127-23) = 2^104; half of that is 2^103, so
  // FLT_MAX + 2^103 is the midpoint between FLT_MAX and 2^128.
  const double half_ulp = std::ldexp(1.0, 103);
  const float bound = magnitude >= static_cast<double>(FLT_MAX) + half_ulp
                          ? std::numeric_limits<float>::infinity()
                          : FLT_MAX;
  // The sign is put back on the bound, so -1e39, being past 2^128, gives negative infinity.
  return value < 0 ? -bound : bound;
}

}  // namespace

tl::expected<toml::table, std::string> parse_document_text(std::string_view text) {
  // The depth check runs on the raw text before toml::parse sees it, so a too deeply nested
  // document never reaches the parser.
  if (auto line = line_nested_too_deep(text)) {
    return tl::unexpected(
        fmt::format("TOML nested more than {} levels deep at line {}", kMaxTomlNesting, *line));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    // Only the start of the error's source region is reported; the parser's description is
    // dropped.
    const auto& begin = error.source().begin;
    return tl::unexpected(
        fmt::format("TOML syntax error at line {}, column {}", begin.line, begin.column));
  }
}

ConfigError value_error(std::string_view where, std::string_view expected) {
  return ConfigError{fmt::format("invalid value for `{}`: expected {}", where, expected)};
}

Result<std::string> read_text(const toml::node& node, std::string_view where) {
  if (const auto* text = node.as_string()) return text->get();
  return tl::unexpected(value_error(where, "a string"));
}

Result<bool> read_bool(const toml::node& node, std::string_view where) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  return tl::unexpected(value_error(where, "true or false"));
}

Result<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max,
                                    std::string_view where) {
  const auto* integer = node.as_integer();
  // The sign test comes before the cast, since a negative int64 cast to uint64 would wrap to a
  // huge value that could pass a large max. A TOML integer is a signed 64-bit value, so with max
  // at UINT64_MAX the real upper limit is INT64_MAX.
  if (integer == nullptr || integer->get() < 0 ||
      static_cast<std::uint64_t>(integer->get()) > max) {
    return tl::unexpected(value_error(where, fmt::format("an integer from 0 to {}", max)));
  }
  return static_cast<std::uint64_t>(integer->get());
}

Result<float> read_f32(const toml::node& node, std::string_view where) {
  // Floats go through nearest_f32, so a double beyond the float range becomes FLT_MAX or infinity
  // instead of an undefined cast.
  if (const auto* real = node.as_floating_point()) return nearest_f32(real->get());
  // An integer is accepted as a number too, but a large one may not be exact: 16777217 has no
  // float of its own and lands on a neighbour.
  if (const auto* integer = node.as_integer()) return static_cast<float>(integer->get());
  return tl::unexpected(value_error(where, "a number"));
}

Result<std::vector<std::string>> read_text_array(const toml::node& node, std::string_view where) {
  const auto* array = node.as_array();
  if (array == nullptr) return tl::unexpected(value_error(where, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    // The first element that is not a string stops the read with an error naming its index; no
    // partial vector is returned.
    auto text = read_text(*array->get(i), element_where(where, i));
    if (!text) return tl::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::vector<std::filesystem::path>> read_path_array(const toml::node& node,
                                                           std::string_view where) {
  // Every element must be a string; each becomes a path as written, with no check of its form or
  // existence.
  auto texts = read_text_array(node, where);
  if (!texts) return tl::unexpected(std::move(texts.error()));
  std::vector<std::filesystem::path> out;
  out.reserve(texts->size());
  for (auto& text : *texts) out.emplace_back(std::move(text));
  return out;
}

Result<std::map<std::string, std::string>> read_text_table(const toml::node& node,
                                                           std::string_view where) {
  const auto* table = node.as_table();
  if (table == nullptr) return tl::unexpected(value_error(where, "a table of strings"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *table) {
    // Each value's error path carries its key, so a bad entry is reported under `where` plus that
    // key.
    auto text = read_text(value, key_where(where, key.str()));
    if (!text) return tl::unexpected(std::move(text.error()));
    out.emplace(std::string(key.str()), std::move(*text));
  }
  return out;
}

Result<std::string> read_enum_name(const toml::node& node, std::string_view where) {
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* table = node.as_table()) {
    if (table->size() == 1) {
      // The iterator's pair refers into the iterator itself, so keep the iterator alive.
      const auto entry = table->begin();
      // Both `name = {}` and `name = []` as the only member give the name; a table with more keys,
      // or whose one value is not an empty container, is refused.
      if (is_empty_container(entry->second)) return std::string(entry->first.str());
    }
  }
  return tl::unexpected(value_error(where, "one of the names"));
}

Result<std::vector<bool>> read_fields(const toml::node& node, std::string_view where,
                                      std::span<const FieldReader> fields,
                                      std::size_t positional_minimum) {
  std::vector<bool> seen(fields.size(), false);
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // Keys are matched by a linear search over `fields`; a key that matches none falls through
        // the inner loop and is skipped without error.
        if (fields[i].key != key.str()) continue;
        // TOML already forbids a repeated key; this keeps the rule if a reader ever changes.
        if (seen[i]) return tl::unexpected(value_error(key_where(where, key.str()), "one value"));
        auto read = fields[i].read(value, key_where(where, key.str()));
        if (!read) return tl::unexpected(std::move(read.error()));
        // A field is marked only after its reader succeeds, so a failed field never counts as set.
        seen[i] = true;
        break;
      }
    }
    return seen;
  }
  if (const auto* array = node.as_array()) {
    // A short array fails before any field is read, so no reader runs on it.
    if (array->size() < positional_minimum) {
      return tl::unexpected(value_error(
          where, fmt::format("at least {} values in the array form", positional_minimum)));
    }
    // Extra elements are ignored and missing trailing ones leave their fields unset: with three
    // fields and a two-element array, seen ends as {true, true, false}.
    const std::size_t count = std::min(array->size(), fields.size());
    for (std::size_t i = 0; i < count; ++i) {
      // Positional errors are still named by the field's key, not by the array index.
      auto read = fields[i].read(*array->get(i), key_where(where, fields[i].key));
      if (!read) return tl::unexpected(std::move(read.error()));
      seen[i] = true;
    }
    return seen;
  }
  // Any other node kind, such as a string or a number, fails here.
  return tl::unexpected(value_error(where, "a table"));
}

}  // namespace quorvel::cli::config_toml
