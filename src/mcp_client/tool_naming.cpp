/*
 * Turns what a server announces into what the program uses: it checks server names, builds mcp__
 * tool names, lists a schema's top-level property names and cleans tool names and descriptions.
 * Property names come from one SAX pass, where PropertyNameReader tracks nesting depth and whether
 * the value now starting follows a top-level "properties" key. Descriptions are split at line
 * feeds, carriage returns and tabs, and each piece is cleaned like a name.
 */
#include "mcp_client/tool_naming.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "agent_core/context/tool_disclosure.h"

namespace quorvel::mcp_client {

bool is_valid_server_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string qualified_tool_name(std::string_view server, std::string_view tool) {
  return fmt::format("mcp__{}__{}", server, tool);
}

std::string qualified_prefix(std::string_view server) {
  return fmt::format("mcp__{}__", server);
}

namespace {

// Reads a schema's text for the member names of its top-level "properties" object only.
class PropertyNameReader {
 public:
  using json = nlohmann::json;

  bool null() { return value(false); }
  bool boolean(bool) { return value(false); }
  bool number_integer(json::number_integer_t) { return value(false); }
  bool number_unsigned(json::number_unsigned_t) { return value(false); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(false); }
  bool string(json::string_t&) { return value(false); }
  bool binary(json::binary_t&) { return value(false); }
  // value() sees depth_ before it rises, so the value of a top-level key is seen at depth 1 and
  // the keys of the properties object arrive at depth 2; keys of objects nested deeper arrive at
  // depth 3 or more and are ignored.
  bool start_object(std::size_t) {
    value(true);
    ++depth_;
    return true;
  }
  bool end_object() {
    // Leaving the properties object stops collection, so another object at depth 2, under a
    // different top-level key, adds nothing.
    if (depth_ == 2) collecting_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value(false);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& name) {
    if (depth_ == 1) properties_next_ = name == "properties";
    if (depth_ == 2 && collecting_) names_.insert(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) {
    names_.clear();
    return false;
  }

  std::vector<std::string> names() const { return {names_.begin(), names_.end()}; }

 private:
  // A value begins; the one after a top-level "properties" key replaces what an earlier one gave.
  bool value(bool object) {
    if (depth_ == 1 && properties_next_) {
      names_.clear();
      collecting_ = object;
      properties_next_ = false;
    }
    return true;
  }

  std::size_t depth_ = 0;
  bool properties_next_ = false;
  bool collecting_ = false;
  std::set<std::string> names_;
};

}  // namespace

std::vector<std::string> schema_property_names(std::string_view schema_text) {
  PropertyNameReader reader;
  try {
    if (!nlohmann::json::sax_parse(schema_text.begin(), schema_text.end(), &reader)) return {};
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return reader.names();
}

std::string clean_announced_text(std::string_view text) {
  return agent_core::tool_disclosure::sanitize_catalog_text(text);
}

std::string clean_announced_description(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    // With no separator left, at is npos and substr clamps the length, so the last piece is the
    // rest of the text.
    std::size_t at = text.find_first_of("\n\t\r", start);
    // The pieces between the kept characters are cleaned on their own: no tag can span one.
    out += clean_announced_text(text.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    if (text[at] == '\t') {
      out += '\t';
    } else {
      out += '\n';
      // A CR LF pair yields one line feed: "a\r\nb" and "a\rb" both become "a\nb".
      if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    }
    start = at + 1;
  }
}

}  // namespace quorvel::mcp_client
