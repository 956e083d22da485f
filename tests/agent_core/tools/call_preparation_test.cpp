/*
 * Tests prepare_tool_call, which turns a raw call (id, name, optional argument text) into a
 * prepared call. A prepared call holds the parsed arguments, the handler from the registry and the
 * paths that handler declares. For an unknown name it holds a refusal text instead, and bad text
 * yields an InvalidArguments error. Checking against the schema is a separate later step through
 * validate_arguments, which several tests run after preparation to show where each kind of fault
 * is caught.
 */
#include "agent_core/tools/call_preparation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/tools/argument_validation.h"
#include "agent_core/tools/tool_registry.h"
#include "conversation/outside_json.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

using nlohmann::json;

// write_file's shape: one required "path", declared as a write of whatever "path" holds.
class WriteTool final : public ToolHandler {
 public:
  // The schema requires a string "path", so a call without it passes preparation but fails
  // validation.
  WriteTool()
      : ToolHandler(conversation::Tool::make("write_file", "Write a file.",
                                             json::parse(R"({"type": "object", "required": ["path"],
                            "properties": {"path": {"type": "string"}}})"))) {}

  // asked counts calls so a test can check that preparation asks once. A non-object argument or a
  // non-string "path" yields the empty path rather than an error.
  std::vector<PathAccess> affected_paths(const json& arguments) const override {
    ++asked;
    std::string path;
    if (arguments.is_object() && arguments.contains("path") && arguments["path"].is_string()) {
      path = arguments["path"].get<std::string>();
    }
    return {PathAccess{PathAccessKind::Write, path}};
  }

  ToolOutput call(json, const ToolContext&, const std::string&,
                  const platform::CancelFlag&) const override {
    return ToolOutput::success("written");
  }

  // mutable and atomic because affected_paths is const and may be called from several threads.
  mutable std::atomic<int> asked{0};
};

conversation::ToolCall make_call(std::string name, std::optional<std::string> arguments) {
  conversation::ToolCall call;
  call.id = "call_1";
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

class CallPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = std::make_shared<WriteTool>();
    registry_.register_tool(tool_);
  }
  std::shared_ptr<WriteTool> tool_;
  ToolRegistry registry_;
};

// An absent text, an empty one, ASCII whitespace and the ideographic space U+3000 all count as no
// arguments and parse to an empty object.
TEST_F(CallPreparationTest, EmptyArgumentTextsBecomeAnEmptyObject) {
  for (std::optional<std::string> text :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("  \n\t \r\n"), std::optional<std::string>("\u3000")}) {
    auto prepared = prepare_tool_call(registry_, make_call("write_file", text));
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(prepared->arguments, json::object());
    // ...and then fail validation like any other call missing "path".
    auto validated = validate_arguments(prepared->handler->definition(), prepared->arguments);
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error().display(),
              "Invalid arguments: <root>: Missing required property 'path'.");
  }
}

// A path of 7 breaks the schema, yet preparation succeeds: the tool is asked once and declares the
// empty path. The array case shows the same thing: the array is kept as parsed, and only
// validation rejects it.
TEST_F(CallPreparationTest, KnownToolIsAskedForItsPathsBeforeValidation) {
  auto prepared = prepare_tool_call(registry_, make_call("write_file", R"({"path": 7})"));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->call_id, "call_1");
  EXPECT_EQ(prepared->tool_name, "write_file");
  EXPECT_EQ(prepared->handler, tool_);
  EXPECT_FALSE(prepared->unknown_tool_text);
  EXPECT_EQ(tool_->asked.load(), 1);
  EXPECT_EQ(prepared->accesses, (std::vector<PathAccess>{{PathAccessKind::Write, ""}}));

  auto array = prepare_tool_call(registry_, make_call("write_file", R"(["a.txt"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->arguments, json::array({"a.txt"}));
  EXPECT_FALSE(validate_arguments(tool_->definition(), array->arguments));
}

// Lookup is case-sensitive, so "Write_File" is not found. Preparation still succeeds, carrying the
// refusal text, no handler, no accesses and the parsed arguments.
TEST_F(CallPreparationTest, UnknownToolCarriesItsRefusalText) {
  auto prepared = prepare_tool_call(registry_, make_call("Write_File", R"({"path": "a"})"));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->unknown_tool_text,
            std::optional<std::string>("Tool \"Write_File\" not found"));
  EXPECT_EQ(prepared->handler, nullptr);
  EXPECT_TRUE(prepared->accesses.empty());
  EXPECT_EQ(prepared->arguments, json({{"path", "a"}}));
}

// Nesting of exactly kMaxArgumentDepth passes while 200 levels fail, so the limit lies below 200.
// An unclosed brace, trailing text and single quotes are also refused.
TEST_F(CallPreparationTest, TextThatIsNotJsonFails) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  std::string allowed(kMaxArgumentDepth, '[');
  allowed += std::string(kMaxArgumentDepth, ']');
  EXPECT_TRUE(prepare_tool_call(registry_, make_call("write_file", allowed)));
  for (const std::string& text :
       {std::string("{"), std::string(R"({"path": "a"} x)"), std::string("{'path': 'a'}"), deep}) {
    auto prepared = prepare_tool_call(registry_, make_call("write_file", text));
    ASSERT_FALSE(prepared) << text;
    EXPECT_EQ(prepared.error().kind(), AgentError::Kind::InvalidArguments);
    EXPECT_EQ(prepared.error().display().rfind("Invalid arguments: ", 0), 0u);
  }
  auto prepared = prepare_tool_call(registry_, make_call("write_file", "{"));
  // text() holds the parser's message alone, without the "Invalid arguments: " prefix that
  // display() adds.
  EXPECT_EQ(prepared.error().text(),
            "parse error at line 1, column 2: syntax error while parsing object key - unexpected "
            "end of input; expected string literal");
}

// A flat array of 200,001 objects stays two levels deep, so it parses; it then fails only the
// top-level "object" type check.
TEST_F(CallPreparationTest, ALongFlatArrayIsReadAndThenValidatedAsUsual) {
  // 200,000 empty objects: once a search of the array at every object's end.
  std::string text = "[";
  for (int i = 0; i < 200'000; ++i) text += "{},";
  text += "{}]";
  auto prepared = prepare_tool_call(registry_, make_call("write_file", text));
  ASSERT_TRUE(prepared) << prepared.error().display();
  ASSERT_EQ(prepared->arguments.size(), 200'001u);
  auto validated = validate_arguments(tool_->definition(), prepared->arguments);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().display(),
            "Invalid arguments: <root>: Value type not permitted by 'type' constraint.");

  // Past the values any outside text may hold, the arguments are refused before they are a tree.
  std::string many = R"({"todos":[)";
  // kMaxStoredNodes + 1 empty objects, plus the outer object and the array, exceed the value
  // limit, so the text is refused before a tree is built.
  for (std::size_t i = 0; i < conversation::kMaxStoredNodes; ++i) many += "{},";
  many += "{}]}";
  auto refused = prepare_tool_call(registry_, make_call("write_file", many));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Invalid arguments: arguments hold more than 1048576 values");
}

}  // namespace
}  // namespace quorvel::agent_core
