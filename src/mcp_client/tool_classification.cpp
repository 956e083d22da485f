/*
 * Classifies an MCP tool for approval and for path permission, from plain substrings of its
 * lower-cased name and description and from its destructive and read-only hints. Both functions
 * build the same text, test the word lists in a fixed order and return at the first match. The two
 * orders differ: for approval, command words come before the destructive hint and network words
 * before the read-only hint. For path access, the destructive hint comes first and the read-only
 * hint comes before network words.
 */
#include "mcp_client/tool_classification.h"

#include <array>
#include <string_view>

#include "platform/unicode_text.h"

namespace quorvel::mcp_client {
namespace {

constexpr std::array<std::string_view, 4> kNetworkWords = {"search", "web", "fetch", "request"};
constexpr std::array<std::string_view, 6> kReadWords = {"read", "list", "get",
                                                        "find", "open", "view"};
constexpr std::array<std::string_view, 5> kWriteWords = {"write", "create", "delete", "update",
                                                         "edit"};
constexpr std::array<std::string_view, 4> kCommandWords = {"shell", "bash", "execute", "run"};
constexpr std::array<std::string_view, 3> kPathWords = {"file", "path", "dir"};

// The name and the description, lower-cased, searched as one text without word boundaries.
std::string classification_text(const conversation::Tool& definition) {
  // The space between the parts stops a word from being formed across the end of the name and the
  // start of the description.
  return platform::to_lower(definition.name + " " + definition.description);
}

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& words) {
  for (const auto word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

bool hint(const std::optional<McpToolAnnotations>& annotations,
          std::optional<bool> McpToolAnnotations::*member) {
  // False when there are no annotations or the hint is unset; only an explicit true counts.
  return annotations && ((*annotations).*member).value_or(false);
}

}  // namespace

std::string mcp_approval_kind(const conversation::Tool& definition,
                              const std::optional<McpToolAnnotations>& annotations) {
  const std::string text = classification_text(definition);
  // For example, "list_runs" contains "run", so it is run_command even though "list" is a read
  // word.
  if (contains_any(text, kCommandWords)) return std::string(agent_core::kApprovalRunCommand);
  if (contains_any(text, kWriteWords) || hint(annotations, &McpToolAnnotations::destructive_hint)) {
    return std::string(agent_core::kApprovalWriteFile);
  }
  if (contains_any(text, kNetworkWords)) return std::string(agent_core::kApprovalSilent);
  // A read-only hint does not outrank a network word here: "web_search" with readOnlyHint still
  // gets silent.
  if (hint(annotations, &McpToolAnnotations::read_only_hint) || contains_any(text, kReadWords)) {
    return std::string(agent_core::kApprovalReadFile);
  }
  return std::string(agent_core::kApprovalWriteFile);
}

std::vector<agent_core::PathAccess> mcp_classify_tool(
    const conversation::Tool& definition, const std::optional<McpToolAnnotations>& annotations) {
  using agent_core::PathAccess;
  using agent_core::PathAccessKind;
  const std::string text = classification_text(definition);
  const PathAccess read{PathAccessKind::Read, "."};
  const PathAccess execute{PathAccessKind::Execute, "."};
  if (hint(annotations, &McpToolAnnotations::destructive_hint)) return {execute};
  if (contains_any(text, kCommandWords) || contains_any(text, kWriteWords)) return {execute};
  if (hint(annotations, &McpToolAnnotations::read_only_hint)) {
    // With a read-only hint, only a path word gives a read entry: "read_file" contains "file" and
    // gets read on ".", while a read-only tool without a path word gets no entry.
    if (contains_any(text, kPathWords)) return {read};
    return {};
  }
  if (contains_any(text, kNetworkWords)) return {};
  if (contains_any(text, kReadWords)) return {read};
  // A tool that matches no list is given execute on ".".
  return {execute};
}

}  // namespace quorvel::mcp_client
