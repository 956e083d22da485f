#include "mcp_client/tool_naming.h"

#include <fmt/format.h>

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

std::vector<std::string> schema_property_names(const nlohmann::json& schema) {
  std::vector<std::string> names;
  if (!schema.is_object()) return names;
  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return names;
  for (const auto& [name, value] : properties->items()) names.push_back(name);
  return names;
}

std::string clean_announced_text(std::string_view text) {
  return agent_core::tool_disclosure::sanitize_catalog_text(text);
}

std::string clean_announced_description(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    std::size_t at = text.find_first_of("\n\t\r", start);
    // The pieces between the kept characters are cleaned on their own: no tag can span one.
    out += clean_announced_text(text.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    if (text[at] == '\t') {
      out += '\t';
    } else {
      out += '\n';
      if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    }
    start = at + 1;
  }
}

}  // namespace quorvel::mcp_client
