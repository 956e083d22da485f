// The lines that show a call the user approves or sees run: the approval prompt, the tool-call
// and tool lines, the lines naming an MCP server's tools. A character that reorders the line
// (right-to-left override, isolates) or hides in it (zero width), or a carriage return that lets
// the line write over itself, must not make the call read differently from what runs. The
// model's prose and a command's output keep them: right-to-left text needs them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/agent/agent.h"
#include "cli/base/console_prompts.h"
#include "cli/console_doubles.h"
#include "cli/mcp/mcp_event_consumer.h"
#include "cli/run/output_handlers.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace quorvel::cli {
namespace {

using agent_core::ToolAnnounced;
using agent_core::ToolFinished;
using agent_core::ToolOutput;
using agent_core::ToolProgress;
using agent_core::ToolStatus;

// One character that changes how a line reads, and how a call line writes it.
struct Hidden {
  std::string character;
  std::string written;
};

std::vector<Hidden> hidden_characters() {
  std::vector<Hidden> all;
  const auto add = [&](char32_t c) {
    std::string character;
    platform::append_utf8(character, c);
    all.push_back({character, fmt::format("\\u{:04x}", static_cast<unsigned>(c))});
  };
  for (char32_t c = 0x202a; c <= 0x202e; ++c) add(c);  // embeddings, overrides
  for (char32_t c = 0x2066; c <= 0x2069; ++c) add(c);  // isolates
  add(0x200e);                                         // left-to-right mark
  add(0x200f);                                         // right-to-left mark
  for (char32_t c = 0x200b; c <= 0x200d; ++c) add(c);  // zero width space, non-joiner, joiner
  add(0x2060);                                         // word joiner
  add(0xfeff);                                         // zero width no-break space
  all.push_back({"\r", "\\x0d"});
  return all;
}

using testing::Captured;
using testing::named;

// Everything an MCP event handler logs while it handles `event`.
std::string mcp_lines(mcp_client::McpEvent event) {
  platform::testing::LogCapture capture;
  auto shared = std::make_shared<SharedAgent>(agent_core::Agent("/tmp", "You help.", 128000));
  McpEventHandler(shared, std::make_shared<mcp_client::ProgressSignal>()).handle(std::move(event));
  std::string lines;
  for (const auto& record : capture.records()) lines += record.text + "\n";
  return lines;
}

TEST(CallLines, ShowEveryCharacterThatChangesHowTheyRead) {
  for (const Hidden& h : hidden_characters()) {
    SCOPED_TRACE(h.written);
    const std::string command = "echo safe" + h.character + "; rm -rf x";
    const std::string name = "bash" + h.character;
    const struct Line {
      const char* what;
      // Prints the line, holding the character, into out or err.
      std::function<void(std::FILE* out, std::FILE* err)> print;
      bool escaped;
    } lines[] = {
        {"approval prompt",
         [&](std::FILE* out, std::FILE*) {
           const std::string prompt =
               approval_prompt({name, "k", nlohmann::json{{"command", command}}});
           std::fputs(prompt.c_str(), out);
         },
         true},
        {"tool-call line",
         [&](std::FILE* out, std::FILE* err) {
           conversation::ToolCall call;
           call.id = "c1";
           call.name = name;
           call.arguments = nlohmann::json{{"command", command}}.dump();
           (*headless_output_handlers({out, err}).on_tool_call)(call);
         },
         true},
        {"announced tool line",
         [&](std::FILE* out, std::FILE* err) {
           headless_output_handlers({out, err})
               .on_tool_event(ToolAnnounced{ToolStatus::Pending, "c1" + h.character, name,
                                            nlohmann::json{{"command", command}}.dump()});
         },
         true},
        {"running tool line",
         [&](std::FILE* out, std::FILE* err) {
           headless_output_handlers({out, err})
               .on_tool_event(ToolProgress{ToolStatus::Running, std::nullopt, std::nullopt,
                                           "c1" + h.character});
         },
         true},
        {"finished tool line",
         [&](std::FILE* out, std::FILE* err) {
           headless_output_handlers({out, err})
               .on_tool_event(ToolFinished{ToolStatus::Completed, "c1" + h.character,
                                           ToolOutput::success("")});
         },
         true},
        {"registered MCP tool line",
         [&](std::FILE* out, std::FILE*) {
           std::fputs(
               mcp_lines(mcp_client::ToolsAdded{"srv" + h.character, {named("mcp__srv__" + name)}})
                   .c_str(),
               out);
         },
         true},
        {"removed MCP tool line",
         [&](std::FILE* out, std::FILE*) {
           std::fputs(
               mcp_lines(mcp_client::ToolsRemoved{"srv" + h.character, {"mcp__srv__" + name}})
                   .c_str(),
               out);
         },
         true},
        {"reply text",
         [&](std::FILE* out, std::FILE* err) {
           (*headless_output_handlers({out, err}).on_text)(command);
         },
         false},
        {"reasoning",
         [&](std::FILE* out, std::FILE* err) {
           (*headless_output_handlers({out, err}).on_thinking)(command);
         },
         false},
        {"command output",
         [&](std::FILE* out, std::FILE* err) {
           headless_output_handlers({out, err})
               .on_tool_event(ToolProgress{ToolStatus::Running, command, command, "c1"});
         },
         false},
    };
    for (const Line& line : lines) {
      SCOPED_TRACE(line.what);
      Captured out, err;
      line.print(out.stream(), err.stream());
      const std::string shown = out.text() + err.text();
      ASSERT_FALSE(shown.empty());
      if (line.escaped) {
        EXPECT_EQ(shown.find(h.character), std::string::npos) << shown;
        EXPECT_NE(shown.find(h.written), std::string::npos) << shown;
      } else {
        EXPECT_NE(shown.find(h.character), std::string::npos) << shown;
        EXPECT_EQ(shown.find(h.written), std::string::npos) << shown;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::cli
