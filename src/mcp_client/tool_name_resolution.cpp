/*
 * Adapts a model's tool call to what a server offers. resolve_tool_name picks a server tool by
 * exact name and then by keyword. normalize_tool_arguments renames argument keys the schema does
 * not list to aliases from a fixed table. Both share one exact-match helper and return their input
 * untouched when the list they check against is empty.
 */
#include "mcp_client/tool_name_resolution.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/unicode_text.h"

namespace quorvel::mcp_client {
namespace {

struct AliasRow {
  std::string_view key;
  std::array<std::string_view, 2> aliases;  // empty entries unused
};

// Searched linearly by key, and a row's aliases are tried in order with empty entries skipped.
// Some pairs point both ways, such as path and file_path, so either spelling reaches whichever one
// the schema declares.
constexpr std::array<AliasRow, 18> kAliases = {{
    {"query", {"search_query", ""}},
    {"path", {"project_path", "file_path"}},
    {"project_path", {"path", ""}},
    {"file_path", {"path", ""}},
    {"file", {"file_path", "path"}},
    {"filepath", {"file_path", ""}},
    {"file_name", {"file_path", ""}},
    {"file_extensions", {"extensions", ""}},
    {"extensions", {"file_extensions", ""}},
    {"name", {"entity_name", ""}},
    {"entity", {"entity_name", ""}},
    {"column", {"character", ""}},
    {"col", {"character", ""}},
    {"limit", {"top_k", "max_results"}},
    {"top_k", {"limit", ""}},
    {"server", {"server_id", ""}},
    {"servers", {"server_ids", ""}},
    {"max_age", {"max_age_days", ""}},
}};

bool listed_names(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<std::string> resolve_tool_name(const std::string& requested,
                                             const std::vector<std::string>& candidates) {
  if (candidates.empty()) return requested;
  if (listed_names(candidates, requested)) return requested;
  const std::string lowered = platform::to_lower(requested);
  std::vector<std::string_view> keywords;
  // Keyword order sets priority: for "web_search_reader" the list is search, reader, so a
  // candidate holding "search" wins over one holding only "reader", even one listed earlier.
  for (std::string_view word : {"search", "reader"}) {
    if (lowered.find(word) != std::string::npos) keywords.push_back(word);
  }
  const std::array<std::string_view, 3> visual = {"image", "vision", "analysis"};
  if (std::any_of(visual.begin(), visual.end(),
                  [&](auto word) { return lowered.find(word) != std::string::npos; })) {
    keywords.insert(keywords.end(), visual.begin(), visual.end());
  }
  for (const auto keyword : keywords) {
    for (const auto& candidate : candidates) {
      if (platform::to_lower(candidate).find(keyword) != std::string::npos) return candidate;
    }
  }
  return std::nullopt;
}

nlohmann::json normalize_tool_arguments(const nlohmann::json& arguments,
                                        const std::vector<std::string>& properties) {
  if (!arguments.is_object() || properties.empty()) return arguments;
  nlohmann::json result = nlohmann::json::object();
  // nlohmann's object keeps its keys in byte order, which is the order the table is applied in.
  for (const auto& [key, value] : arguments.items()) {
    std::string target = key;
    if (!listed_names(properties, key)) {
      auto row = std::find_if(kAliases.begin(), kAliases.end(),
                              [&target](const AliasRow& r) { return r.key == target; });
      if (row != kAliases.end()) {
        for (const auto alias : row->aliases) {
          if (alias.empty()) continue;
          // An alias the arguments already use is passed over: {"file": 1} with properties [path]
          // becomes {"path": 1}, while in {"file": 1, "path": 2} the key file stays as it is.
          if (listed_names(properties, alias) && !arguments.contains(alias)) {
            target = std::string(alias);
            break;
          }
        }
      }
    }
    result[target] = value;
  }
  return result;
}

}  // namespace quorvel::mcp_client
