// Which approval a tool of an MCP server asks for, and which paths it claims, from its words and
// hints; how a requested name finds the server's tool and arguments find the schema's names.
#include "mcp_client/tool_classification.h"

#include <gtest/gtest.h>

#include "mcp_client/tool_name_resolution.h"

namespace quorvel::mcp_client {
namespace {

using agent_core::PathAccess;
using agent_core::PathAccessKind;

struct ClassCase {
  const char* name;
  const char* description;
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  const char* kind;
  std::vector<PathAccess> targets;
};

std::optional<McpToolAnnotations> hints(std::optional<bool> read_only,
                                        std::optional<bool> destructive) {
  if (!read_only && !destructive) return std::nullopt;
  McpToolAnnotations a;
  a.read_only_hint = read_only;
  a.destructive_hint = destructive;
  return a;
}

const PathAccess kRead{PathAccessKind::Read, "."};
const PathAccess kExecute{PathAccessKind::Execute, "."};

TEST(ToolClassificationTest, DestructionWritingAndCommandsOutweighNetworkAndReadWords) {
  const ClassCase cases[] = {
      // A network word alone stays silent, without targets.
      {"mcp__websearch__query", "", {}, {}, "silent", {}},
      // ...but not when the tool destroys or writes, whatever the network says.
      {"mcp__x__web_delete", "", {}, {}, "write_file", {kExecute}},
      {"mcp__bookmarks__remove",
       "deletes bookmarks of web pages",
       {},
       {},
       "write_file",
       {kExecute}},
      {"mcp__db__list_rows", "", {}, true, "write_file", {kExecute}},
      {"mcp__x__web_search", "", {}, true, "write_file", {kExecute}},
      {"mcp__ci__read_run_logs", "", {}, {}, "run_command", {kExecute}},
      {"mcp__tracker__get_and_update_issue", "", {}, {}, "write_file", {kExecute}},
      // A read-only hint decides below the destroying words, with a read target on path words.
      {"mcp__fs__stat_file", "", true, {}, "read_file", {kRead}},
      {"mcp__fs__delete_file", "", true, {}, "write_file", {kExecute}},
      {"mcp__kb__lookup", "", true, {}, "read_file", {}},
      {"mcp__kb__lookup", "", false, false, "write_file", {kExecute}},
      // Network words come before the hint for the approval; the hint still decides the targets.
      {"mcp__kb__fetch_doc", "", true, {}, "silent", {}},
      {"mcp__docs__search_docs", "", true, {}, "silent", {}},
      {"mcp__docs__search_files", "", true, {}, "silent", {kRead}},
      {"mcp__x__get_thing", "", {}, {}, "read_file", {kRead}},
      // No word at all: the careful default.
      {"mcp__calc__add", "", {}, {}, "write_file", {kExecute}},
      // Plain substrings after lower-casing: "forget" holds "get", "Truncate" holds "run".
      {"mcp__x__forget", "", {}, {}, "read_file", {kRead}},
      {"mcp__x__Truncate", "", {}, {}, "run_command", {kExecute}},
  };
  for (const auto& c : cases) {
    const conversation::Tool tool{c.name, c.description, nlohmann::json::object()};
    const auto annotations = hints(c.read_only, c.destructive);
    EXPECT_EQ(mcp_approval_kind(tool, annotations), c.kind) << c.name << " / " << c.description;
    EXPECT_EQ(mcp_classify_tool(tool, annotations), c.targets) << c.name << " / " << c.description;
  }
}

TEST(ToolNameResolutionTest, ExactNameThenKeywordsInTheirOrder) {
  struct Case {
    std::string requested;
    std::vector<std::string> candidates;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"x", {}, "x"},
      {"web_reader", {"web_search_prime", "web_reader"}, "web_reader"},
      {"webSearchPrime", {"web_reader", "web_search_prime"}, "web_search_prime"},
      {"Search", {"search", "web_search"}, "search"},
      {"analyze_image", {"diagnose_vision", "analyze_image"}, "analyze_image"},
      {"analyze_image", {"ui_to_code", "video_analysis"}, "video_analysis"},
      {"image_analysis", {"extract_text"}, std::nullopt},
      {"translate", {"search", "reader"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_tool_name(c.requested, c.candidates), c.expected) << c.requested;
  }
}

TEST(ToolNameResolutionTest, ArgumentsMoveToAnAliasTheSchemaKnows) {
  struct Case {
    nlohmann::json arguments;
    std::vector<std::string> properties;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {{{"file_path", "a"}, {"recursive", true}},
       {"path", "recursive"},
       {{"path", "a"}, {"recursive", true}}},
      // The alias is taken already: both stay.
      {{{"file", "a"}, {"path", "b"}}, {"path"}, {{"file", "a"}, {"path", "b"}}},
      // Both move to one key; the later key in byte order wins.
      {{{"file", "a"}, {"file_path", "b"}}, {"path"}, {{"path", "b"}}},
      {{{"path", "a"}}, {"project_path"}, {{"project_path", "a"}}},
      {{{"limit", 3}}, {"top_k", "max_results"}, {{"top_k", 3}}},
      {{{"Query", "q"}}, {"search_query"}, {{"Query", "q"}}},
      {{{"path", {{"file", "x"}}}}, {"project_path"}, {{"project_path", {{"file", "x"}}}}},
      {{{"file_path", "a"}}, {}, {{"file_path", "a"}}},
      {nlohmann::json::array({1}), {"path"}, nlohmann::json::array({1})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_tool_arguments(c.arguments, c.properties), c.expected) << c.arguments;
  }
}

}  // namespace
}  // namespace quorvel::mcp_client
