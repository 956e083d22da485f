#include "cli/run/output_handlers.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/base/mascot_glyph.h"
#include "cli/console_doubles.h"

namespace quorvel::cli {
namespace {

using agent_core::ToolAnnounced;
using agent_core::ToolFinished;
using agent_core::ToolOutput;
using agent_core::ToolProgress;
using agent_core::ToolStatus;

using testing::Captured;

conversation::ToolCall call(std::optional<std::string> arguments) {
  conversation::ToolCall c;
  c.id = "call_1";
  c.name = "read_file";
  c.arguments = std::move(arguments);
  c.index = 0;
  return c;
}

TEST(ConsoleHandlers, LabelsOncePerSetAndToolLines) {
  Captured out, err;
  const std::string g(mascot_glyph(GlyphRole::Notice));
  const OutputHandlers repl = repl_output_handlers({out.stream(), err.stream()});
  (*repl.on_text)("");
  (*repl.on_thinking)("");
  (*repl.on_thinking)("hmm");
  (*repl.on_thinking)(" more");
  (*repl.on_text)("Hello");
  (*repl.on_tool_call)(call(std::nullopt));
  (*repl.on_tool_call)(call(R"({"path":"a"})"));
  repl.on_tool_event(ToolAnnounced{ToolStatus::Pending, "call_1", "read_file", R"({"path":"a"})"});
  repl.on_tool_event(ToolProgress{ToolStatus::Running, std::nullopt, std::nullopt, "call_1"});
  repl.on_tool_event(ToolProgress{ToolStatus::Running, "out\n", "err\n", "call_1"});
  repl.on_tool_event(ToolFinished{ToolStatus::Completed, "call_1", ToolOutput::success("x")});
  repl.on_tool_event(ToolFinished{ToolStatus::Cancelled, "call_2", ToolOutput::error("x")});
  (*repl.on_text)(" again");
  EXPECT_EQ(out.text(), "\n" + g + " [thinking] hmm more" + "\nquorvel: Hello" + "\n" + g +
                            " [tool-call] read_file(...)\n" + "\n" + g +
                            " [tool-call] read_file({\"path\":\"a\"})\n" + g +
                            " [tool] read_file({\"path\":\"a\"}) [call_1] Pending\n" + g +
                            " [tool] [call_1] Running\n" + "out\n" +
                            std::string(mascot_glyph(GlyphRole::Success)) +
                            " [tool] [call_1] Completed\n" +
                            std::string(mascot_glyph(GlyphRole::Error)) +
                            " [tool] [call_2] Cancelled\n" + " again");
  EXPECT_EQ(err.text(), "err\n");
}

// What a model, a tool or a command sends may hold terminal controls: retitling the window,
// clearing the screen, the single-character CSI. None of it reaches the console as a control.
TEST(ConsoleHandlers, OutsideTextShowsItsControlCharactersEscaped) {
  const std::string hostile =
      "\x1b]0;pwned\a\x1b[2J\xc2\x9b"
      "1m";
  const std::string escaped = "\\x1b]0;pwned\\x07\\x1b[2J\\u009b1m";
  const std::string g(mascot_glyph(GlyphRole::Notice));
  const std::string fail(mascot_glyph(GlyphRole::Error));
  const struct Case {
    const char* what;
    std::function<void(const OutputHandlers&)> feed;
    std::string out;
    std::string err;
  } cases[] = {
      {"reply text", [&](const auto& h) { (*h.on_text)(hostile + "\tcol\r\n"); },
       "\nquorvel: " + escaped + "\tcol\r\n", ""},
      {"reasoning", [&](const auto& h) { (*h.on_thinking)(hostile); },
       "\n" + g + " [thinking] " + escaped, ""},
      {"tool-call line",
       [&](const auto& h) {
         conversation::ToolCall c = call(R"({"command":")" + hostile + R"("})");
         c.name = "bash" + hostile;
         (*h.on_tool_call)(c);
       },
       "\n" + g + " [tool-call] bash" + escaped + R"(({"command":")" + escaped + "\"})\n", ""},
      {"announced line",
       [&](const auto& h) {
         h.on_tool_event(ToolAnnounced{ToolStatus::Pending, "id" + hostile, "bash" + hostile,
                                       "{" + hostile + "}"});
       },
       g + " [tool] bash" + escaped + "({" + escaped + "}) [id" + escaped + "] Pending\n", ""},
      {"command output",
       [&](const auto& h) {
         h.on_tool_event(ToolProgress{ToolStatus::Running, hostile + "\n", hostile + "\n", "c"});
       },
       escaped + "\n", escaped + "\n"},
      {"finished line",
       [&](const auto& h) {
         h.on_tool_event(ToolFinished{ToolStatus::Failed, "id" + hostile, ToolOutput::error("x")});
       },
       fail + " [tool] [id" + escaped + "] Failed\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Captured out, err;
    c.feed(repl_output_handlers({out.stream(), err.stream()}));
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
  }

  Captured err;
  write_run_error("LLM error: " + hostile, false, err.stream());
  EXPECT_EQ(err.text(), fail + " Error: LLM error: " + escaped + "\n");
}

// A call refused before it ran (denied, unknown, invalid) is announced as already ended: one
// line tells how it ended, not two.
TEST(ConsoleHandlers, ACallThatEndedWhenAnnouncedGetsOneLine) {
  Captured out, err;
  const OutputHandlers handlers = headless_output_handlers({out.stream(), err.stream()});
  handlers.on_tool_event(ToolAnnounced{ToolStatus::Failed, "call_1", "bash", "{}"});
  handlers.on_tool_event(ToolFinished{ToolStatus::Failed, "call_1", ToolOutput::error("no")});
  handlers.on_tool_event(ToolAnnounced{ToolStatus::Pending, "call_2", "bash", "{}"});
  handlers.on_tool_event(ToolFinished{ToolStatus::Failed, "call_2", ToolOutput::error("x")});
  const std::string fail(mascot_glyph(GlyphRole::Error));
  EXPECT_EQ(out.text(), fail + " [tool] bash({}) [call_1] Failed\n" +
                            std::string(mascot_glyph(GlyphRole::Notice)) +
                            " [tool] bash({}) [call_2] Pending\n" + fail +
                            " [tool] [call_2] Failed\n");
}

TEST(ConsoleHandlers, HeadlessTextIsBare) {
  Captured out, err;
  const OutputHandlers headless = headless_output_handlers({out.stream(), err.stream()});
  (*headless.on_thinking)("think");
  (*headless.on_text)("answer");
  EXPECT_EQ(out.text(),
            "\n" + std::string(mascot_glyph(GlyphRole::Notice)) + " [thinking] thinkanswer");
}

TEST(ConsoleHandlers, ParallelFinishedLinesStayWhole) {
  Captured out, err;
  const OutputHandlers handlers = headless_output_handlers({out.stream(), err.stream()});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        handlers.on_tool_event(ToolFinished{ToolStatus::Completed, "call_" + std::to_string(t),
                                            ToolOutput::success("")});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(out.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(line.ends_with("] Completed")) << line;
  }
  EXPECT_EQ(count, 400);
}

TEST(JsonEvents, ExactLines) {
  lm_bridge::TokenUsage bare{10, 5, 15};
  lm_bridge::TokenUsage full = bare;
  full.cached_tokens = 1;
  full.input_cache_creation = 2;
  conversation::ToolCall with_extras = call(std::nullopt);
  with_extras.index.reset();
  const std::pair<JsonStreamEvent, const char*> cases[] = {
      {AssistantDelta{"h\xc3\xa9\"\\\n"}, R"({"type":"assistant_delta","delta":"hé\"\\\n"})"},
      {ThinkingDelta{"t"}, R"({"type":"thinking_delta","delta":"t"})"},
      {ToolCallDelta{with_extras},
       R"({"type":"tool_call_delta","tool_call":{"id":"call_1","type":"function","name":"read_file","arguments":null}})"},
      {ToolResult{"c", ToolStatus::Failed, ToolOutput::error("bad").content, true},
       R"({"type":"tool_result","id":"c","status":"failed","output":[{"type":"text","text":"bad"}],"is_error":true})"},
      {UsageEvent{bare},
       R"({"type":"usage","usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}})"},
      {UsageEvent{full},
       R"({"type":"usage","usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15,"cached_tokens":1,"input_cache_creation":2}})"},
      {ResponseIdEvent{"resp-1"}, R"({"type":"response_id","response_id":"resp-1"})"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(stream_event_json(event), expected);
}

TEST(JsonEvents, HandlersWriteOnlyTheirEvents) {
  Captured out, err;
  const OutputHandlers json = json_output_handlers(out.stream());
  (*json.on_text)("a");
  // The streamed call is not written when its name arrives: its arguments are still to come.
  EXPECT_EQ(json.on_tool_call, nullptr);
  agent_core::ModelReply reply;
  reply.tool_calls = {call(R"({"p":1})")};
  reply.tool_calls[0].index.reset();
  (*json.on_reply)(reply);
  json.on_tool_event(ToolAnnounced{ToolStatus::Pending, "call_1", "read_file", "{}"});
  json.on_tool_event(ToolProgress{ToolStatus::Running, "out", std::nullopt, "call_1"});
  json.on_tool_event(ToolFinished{ToolStatus::Completed, "call_1", ToolOutput::success("ok")});
  // A reply the turn does not act on names calls that never run.
  reply.finish_reason = conversation::FinishReason::ContextWindowExceeded;
  (*json.on_reply)(reply);
  EXPECT_EQ(out.text(),
            "{\"type\":\"assistant_delta\",\"delta\":\"a\"}\n"
            "{\"type\":\"tool_call_delta\",\"tool_call\":{\"id\":\"call_1\",\"type\":\"function\","
            "\"name\":\"read_file\",\"arguments\":\"{\\\"p\\\":1}\"}}\n"
            "{\"type\":\"tool_result\",\"id\":\"call_1\",\"status\":\"completed\",\"output\":[{"
            "\"type\":\"text\",\"text\":\"ok\"}],\"is_error\":false}\n");

  write_stream_error("LLM error: \"quoted\"\nnext", err.stream());
  const std::string line = err.text();
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["type"], "error");
  EXPECT_EQ(parsed["message"], "LLM error: \"quoted\"\nnext");
}

}  // namespace
}  // namespace quorvel::cli
