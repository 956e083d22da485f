/*
 * Tests ToolRegistry's registration order, in-place replacement, swap-removal, deferral marks,
 * listings and case-sensitive lookup. They also cover ToolHandler's defaults, ToolOutput's text
 * and status, and ToolContext::emit without a sink. tool() builds a default scripted tool of a
 * given name, and names() turns a listing of definitions into names so the tests can compare
 * orders.
 */
#include "agent_core/tools/tool_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent_core/tools/scripted_tool.h"

namespace quorvel::agent_core {
namespace {

using testing::scripted_tool;

ToolHandle tool(const std::string& name) {
  return scripted_tool({.name = name});
}

std::vector<std::string> names(
    const std::vector<std::reference_wrapper<const conversation::Tool>>& definitions) {
  std::vector<std::string> result;
  for (const auto& definition : definitions) {
    result.push_back(definition.get().name);
  }
  return result;
}

// Re-registering "b" swaps the handler in place: it stays at index 1, the count stays at 3, and
// its deferral mark survives.
TEST(ToolRegistryTest, ReplacingKeepsPositionAndDeferredState) {
  ToolRegistry registry;
  registry.register_tool(tool("a"));
  registry.register_tool(tool("b"));
  registry.register_tool(tool("c"));
  registry.defer("b");

  const ToolHandle replacement = tool("b");
  registry.register_tool(replacement);
  EXPECT_EQ(registry.size(), 3U);
  EXPECT_EQ(registry.position("b"), 1U);
  EXPECT_EQ(registry.get("b"), replacement);
  EXPECT_EQ(names(registry.visible_tools()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(names(registry.deferred_tools()), (std::vector<std::string>{"b"}));
}

// Removing "a" at index 0 moves the last tool, "c", into the gap, giving c, b. "d" is then added
// at index 2 and removed again, leaving that order.
TEST(ToolRegistryTest, RemoveSwapsTheLastToolIntoTheGap) {
  ToolRegistry registry;
  for (const char* name : {"a", "b", "c"}) {
    registry.register_tool(tool(name));
  }
  const ToolHandle a = registry.get("a");
  EXPECT_EQ(registry.remove("a"), a);
  EXPECT_EQ(registry.position("c"), 0U);
  EXPECT_EQ(registry.position("b"), 1U);
  EXPECT_EQ(registry.get("c")->name(), "c");
  EXPECT_EQ(registry.get("a"), nullptr);

  registry.register_tool(tool("d"));
  EXPECT_NE(registry.remove("d"), nullptr);
  EXPECT_EQ(names(registry.visible_tools()), (std::vector<std::string>{"c", "b"}));
}

// A deferral mark may name a tool that is not registered. Removing such a name returns null and
// keeps its mark. Removing a registered tool clears its mark, so registering it again makes it
// visible.
TEST(ToolRegistryTest, RemovingClearsTheDeferredMarkOnlyForRegisteredTools) {
  ToolRegistry registry;
  registry.register_tool(tool("mcp__x__y"));
  registry.defer("mcp__x__y");
  registry.defer("ghost");

  EXPECT_EQ(registry.remove("ghost"), nullptr);
  EXPECT_TRUE(registry.is_deferred("ghost"));

  EXPECT_NE(registry.remove("mcp__x__y"), nullptr);
  EXPECT_FALSE(registry.is_deferred("mcp__x__y"));
  registry.register_tool(tool("mcp__x__y"));
  EXPECT_EQ(names(registry.visible_tools()), (std::vector<std::string>{"mcp__x__y"}));
  EXPECT_EQ(registry.deferred_names(), (std::vector<std::string>{"ghost"}));
}

// Visible and deferred listings together hold each tool exactly once.
TEST(ToolRegistryTest, ListingsCoverEveryToolOnceAndLookupIsCaseSensitive) {
  ToolRegistry registry;
  for (const char* name : {"read_file", "grep", "glob", "bash"}) {
    registry.register_tool(tool(name));
  }
  EXPECT_TRUE(registry.deferred_tools().empty());
  registry.defer("grep");
  registry.defer("bash");
  auto all = names(registry.visible_tools());
  const auto deferred = names(registry.deferred_tools());
  all.insert(all.end(), deferred.begin(), deferred.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"bash", "glob", "grep", "read_file"}));
  EXPECT_EQ(registry.get("Read_File"), nullptr);
  EXPECT_NE(registry.get("read_file"), nullptr);
}

// A handler that overrides only call declares no paths, asks for "silent" approval and returns the
// same definition object every time.
TEST(ToolInterfaceTest, DefaultsNameNoPathsAndAreSilent) {
  class Plain : public ToolHandler {
   public:
    Plain() : ToolHandler(conversation::Tool::make("plain", "d", {{"type", "object"}})) {}
    ToolOutput call(nlohmann::json, const ToolContext&, const std::string&,
                    const platform::CancelFlag&) const override {
      return ToolOutput::success("");
    }
  };
  const Plain plain;
  EXPECT_TRUE(plain.affected_paths({{"path", "/etc/passwd"}}).empty());
  EXPECT_EQ(plain.approval_kind(nullptr), "silent");
  EXPECT_EQ(&plain.definition(), &plain.definition());
}

// text() joins text parts with no separator and skips the image part. An error does not stop the
// turn and maps to Failed.
TEST(ToolOutputTest, TextJoinsTextPartsAndSkipsOthers) {
  ToolOutput output;
  output.content.push_back(conversation::ContentPart::text("one"));
  output.content.push_back(conversation::ContentPart::image_url("data:image/png;base64,AA=="));
  output.content.push_back(conversation::ContentPart::text("two"));
  EXPECT_EQ(output.text(), "onetwo");

  const ToolOutput error = ToolOutput::error("bad");
  EXPECT_TRUE(error.is_error);
  EXPECT_FALSE(error.stop_turn);
  EXPECT_EQ(status_of(error), ToolStatus::Failed);
  EXPECT_EQ(status_of(ToolOutput::success("")), ToolStatus::Completed);
}

// With no sink set, emit drops the event without failing; once a sink is set, it receives the
// event with its call id.
TEST(ToolContextTest, EmitWithoutSinkDropsTheEvent) {
  ToolContext context;
  context.emit(ToolProgress{ToolStatus::Running, std::nullopt, std::nullopt, "c1"});

  std::vector<ToolEvent> seen;
  context.event_sink = [&seen](ToolEvent event) { seen.push_back(std::move(event)); };
  context.emit(ToolProgress{ToolStatus::Running, "out", std::nullopt, "c1"});
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(event_call_id(seen[0]), "c1");
}

}  // namespace
}  // namespace quorvel::agent_core
