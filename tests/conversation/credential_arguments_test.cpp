// Which calls carry a credential and what is left of their arguments where they are shown.
#include "conversation/credential_arguments.h"

#include <gtest/gtest.h>

namespace quorvel::conversation {
namespace {

// Only names of the form mcp__<server>__authenticate with a non-empty server part count; a bare
// authenticate, an empty server part and other tools pass through unchanged.
TEST(CredentialArgumentsTest, OnlyTheTokenOfAnAuthenticateToolIsHidden) {
  // In a parsed object only token is replaced, whatever its type, and keys come out sorted; any
  // text that is not an object, such as an empty string, an array or a cut-off stream fragment, is
  // replaced whole.
  const struct {
    const char* tool;
    const char* arguments;
    const char* shown;
  } cases[] = {
      {"mcp__gh__authenticate", R"({"token":"s3cret","note":"x"})",
       R"({"note":"x","token":"[redacted]"})"},
      {"mcp__gh__authenticate", R"({"token":42})", R"({"token":"[redacted]"})"},
      {"mcp__gh__authenticate", R"({"other":"x"})", R"({"other":"x"})"},
      // A first fragment of a streamed call may hold part of the token.
      {"mcp__gh__authenticate", R"({"token":"s3c)", "[redacted]"},
      {"mcp__gh__authenticate", "", "[redacted]"},
      {"mcp__gh__authenticate", R"(["s3cret"])", "[redacted]"},
      {"mcp__gh__search", R"({"token":"kept"})", R"({"token":"kept"})"},
      {"authenticate", R"({"token":"kept"})", R"({"token":"kept"})"},
      {"mcp____authenticate", R"({"token":"kept"})", R"({"token":"kept"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_arguments_text(c.tool, c.arguments), c.shown) << c.tool << " " << c.arguments;
  }

  // redact_tool_calls rewrites arguments in place, leaving other tools' text byte for byte, and
  // returns true only when some call was redacted.
  Message message;
  message.tool_calls = {
      {"a", ToolCallKind::Function, "read_file", R"({"path":"x"})", {}, {}},
      {"b", ToolCallKind::Function, "mcp__gh__authenticate", R"({"token":"s3cret"})", {}, {}}};
  EXPECT_TRUE(redact_tool_calls(message));
  EXPECT_EQ(message.tool_calls[0].arguments, R"({"path":"x"})");
  EXPECT_EQ(message.tool_calls[1].arguments, R"({"token":"[redacted]"})");
  // With the authenticate call removed nothing is rewritten, so the result is false.
  message.tool_calls.erase(message.tool_calls.begin() + 1);
  EXPECT_FALSE(redact_tool_calls(message));
}

}  // namespace
}  // namespace quorvel::conversation
