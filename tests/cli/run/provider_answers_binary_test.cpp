// The built program against a provider that answers something other than a clean stream: a web
// page where the stream should be, a whole JSON reply, replies cut off before a good one, an
// error body that quotes the key back, an error body of megabytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/base/mascot_glyph.h"
#include "cli/headless_fixture.h"

namespace quorvel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "sk-test-0123456789";
constexpr std::string_view kDiscarded = "[reply cut off; retrying: the text above is discarded]";

test_support::ScriptedReply cut_reply(const std::string& text) {
  test_support::ScriptedReply reply =
      test_support::sse_reply(test_support::sse_body({test_support::text_chunk(text)}, false));
  reply.cut_short = true;
  return reply;
}

std::vector<std::string> types_of(const std::string& out) {
  std::vector<std::string> types;
  for (const auto& line : lines_of(out)) {
    types.push_back(nlohmann::json::parse(line).value("type", std::string("?")));
  }
  return types;
}

class ProviderAnswers : public HeadlessBinary {
 protected:
  // Runs one headless prompt with the provider's URL given user info and the key set, plus
  // `extra` arguments and variables.
  testing::ProgramResult ask(std::vector<std::string> extra_args,
                             std::map<std::string, std::string> extra_env = {}) {
    std::vector<std::string> args = {QUORVEL_BINARY, "-p", "hi"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::map<std::string, std::string> variables = env();
    variables["OPENAI_API_KEY"] = kKey;
    variables["OPENAI_BASE_URL"] =
        "http://someone:hunter22secret@127.0.0.1:" + std::to_string(provider_.port()) + "/v1";
    for (auto& [name, value] : extra_env) variables[name] = value;
    return testing::RunningProgram(args, variables, work_).finish();
  }
};

TEST_F(ProviderAnswers, WhatTheProgramMakesOfEachAnswer) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(provider_.port()) + "/v1/chat/completions";
  const std::string error_glyph(mascot_glyph(GlyphRole::Error));
  const std::string notice_glyph(mascot_glyph(GlyphRole::Notice));
  const struct Case {
    const char* what;
    std::vector<test_support::ScriptedReply> replies;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::size_t requests;
    std::function<void(const testing::ProgramResult&)> check;
  } cases[] = {
      {"a web page where the stream should be: no retry, the URL without its user info",
       {[] {
         test_support::ScriptedReply page;
         page.content_type = "text/html; charset=utf-8";
         page.pieces = {"<html><body>Welcome to nginx!</body></html>"};
         return page;
       }()},
       {},
       {},
       1,
       1,
       [&](const testing::ProgramResult& r) {
         EXPECT_EQ(r.err, error_glyph + " Error: LLM error: " + url +
                              " answered text/html, not an event stream; is the base URL right?\n");
         EXPECT_EQ(r.out, "");
       }},
      {"a whole JSON reply to a streamed request",
       {test_support::json_reply(
           {{"id", "r-1"},
            {"choices",
             {{{"index", 0},
               {"message", {{"role", "assistant"}, {"content", "Whole reply."}}},
               {"finish_reason", "stop"}}}}})},
       {},
       {},
       0,
       1,
       [&](const testing::ProgramResult& r) {
         EXPECT_EQ(r.out, "Whole reply.");
         EXPECT_EQ(r.err, "");
       }},
      {"a stream that names no type",
       {[] {
         test_support::ScriptedReply untyped = test_support::sse_reply(text_reply("Untyped."));
         untyped.content_type = "";
         return untyped;
       }()},
       {},
       {},
       0,
       1,
       [&](const testing::ProgramResult& r) { EXPECT_EQ(r.out, "Untyped."); }},
      {"cut, cut, good in plain output",
       {cut_reply("partial answer"), cut_reply("partial answer"),
        test_support::sse_reply(text_reply("all good"))},
       {},
       {},
       0,
       3,
       [&](const testing::ProgramResult& r) {
         EXPECT_EQ(r.out, "partial answer\n" + std::string(kDiscarded) + "\npartial answer\n" +
                              std::string(kDiscarded) + "\nall good");
         const auto notices = lines_of(r.err);
         ASSERT_EQ(notices.size(), 2u) << r.err;
         for (std::size_t i = 0; i < notices.size(); ++i) {
           EXPECT_THAT(notices[i],
                       ::testing::MatchesRegex(notice_glyph +
                                               " LLM error: API connection error: .*; retrying in "
                                               "[0-9.]+ s \\(attempt " +
                                               std::to_string(i + 2) + " of 10\\)"));
         }
       }},
      {"cut, cut, good in JSON output",
       {cut_reply("partial answer"), cut_reply("partial answer"),
        test_support::sse_reply(text_reply("all good"))},
       {"--stream-json"},
       {},
       0,
       3,
       [&](const testing::ProgramResult& r) {
         EXPECT_THAT(types_of(r.out),
                     ::testing::ElementsAre("assistant_delta", "retry", "assistant_delta", "retry",
                                            "assistant_delta", "usage"));
         const auto lines = lines_of(r.out);
         for (const auto& [index, attempt] : {std::pair{1, 2}, std::pair{3, 3}}) {
           const auto retry = nlohmann::json::parse(lines[index]);
           EXPECT_EQ(retry["attempt"], attempt);
           EXPECT_EQ(retry["max_attempts"], 10);
           EXPECT_THAT(retry["message"].get<std::string>(),
                       ::testing::MatchesRegex("LLM error: API connection error: .*; retrying "
                                               "in [0-9.]+ s \\(attempt " +
                                               std::to_string(attempt) + " of 10\\)"));
           EXPECT_TRUE(lines[index].starts_with(R"({"type":"retry","attempt":)")) << lines[index];
         }
         EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
       }},
      {"a 401 that quotes the key back, with the debug log on",
       {test_support::error_reply(
           401, R"({"error":{"message":"Invalid token: Bearer )" + kKey + R"("}})")},
       {},
       {{"QUORVEL_LOG", "debug"}},
       1,
       1,
       [&](const testing::ProgramResult& r) {
         EXPECT_THAT(r.err + r.out, Not(HasSubstr(kKey)));
         EXPECT_THAT(r.err + r.out, Not(HasSubstr("hunter22secret")));
         EXPECT_THAT(r.err, HasSubstr("body={\"error\":{\"message\":\"Invalid token: Bearer "
                                      "[redacted]\"}}"));
         EXPECT_THAT(r.err,
                     HasSubstr(error_glyph + " Error: LLM error: API returned 401 "
                                             "Unauthorized: {\"error\":{\"message\":\"Invalid "
                                             "token: Bearer [redacted]\"}}\n"));
       }},
      {"an error body of 20 MB",
       {test_support::error_reply(400, std::string(20u << 20, 'x'))},
       {},
       {},
       1,
       1,
       [&](const testing::ProgramResult& r) {
         EXPECT_EQ(r.err, error_glyph + " Error: LLM error: API returned 400 Bad Request: " +
                              std::string(4096, 'x') + "\u2026 (more than 65536 bytes)\n");
       }},
      {"an error body of 5000 bytes",
       {test_support::error_reply(400, std::string(5000, 'y'))},
       {},
       {},
       1,
       1,
       [&](const testing::ProgramResult& r) {
         EXPECT_EQ(r.err, error_glyph + " Error: LLM error: API returned 400 Bad Request: " +
                              std::string(4096, 'y') + "\u2026 (5000 bytes)\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t asked_before = provider_.requests().size();
    for (const auto& reply : c.replies) provider_.enqueue(reply);
    const auto result = ask(c.args, c.env);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(provider_.requests().size() - asked_before, c.requests);
    EXPECT_EQ(provider_.pending_replies(), 0u);
    c.check(result);
  }
}

// What the user reads is not what the conversation keeps: only the good attempt is recorded.
TEST_F(ProviderAnswers, OnlyTheGoodAttemptIsRecorded) {
  provider_.enqueue(cut_reply("partial answer"));
  provider_.enqueue(test_support::sse_reply(text_reply("all good")));
  const auto result = ask({});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = records();
  ASSERT_FALSE(lines.empty());
  const std::string last = lines.back().dump();
  EXPECT_THAT(last, HasSubstr("all good"));
  for (const auto& line : lines) EXPECT_THAT(line.dump(), Not(HasSubstr("partial answer")));
}

}  // namespace
}  // namespace quorvel::cli
