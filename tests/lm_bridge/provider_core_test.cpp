#include "lm_bridge/provider_core.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/log.h"
#include "support/fake_provider.h"

namespace quorvel::lm_bridge {
namespace {

using namespace std::chrono_literals;
using test_support::error_reply;
using test_support::FakeProvider;
using test_support::finish_chunk;
using test_support::json_reply;
using test_support::reasoning_chunk;
using test_support::ScriptedReply;
using test_support::sse_body;
using test_support::sse_reply;
using test_support::text_chunk;
using test_support::tool_call_chunk;
using test_support::usage_chunk;

const nlohmann::json kBody = {{"model", "m"}, {"messages", nlohmann::json::array()}};

ProviderCore make_core(const std::string& base_url, std::optional<std::string> key = "sk-test",
                       std::chrono::milliseconds limit = 20s) {
  auto core = ProviderCore::create("openai", "m", base_url, std::move(key), limit);
  EXPECT_TRUE(core);
  return std::move(*core);
}

// The reply folded the way the turn loop folds it.
struct Folded {
  std::string text;
  std::string reasoning;
  std::map<std::string, std::string> calls;  // name -> arguments
  std::optional<std::string> finish;
  std::optional<TokenUsage> usage;
  std::vector<LlmError> errors;
};

Folded fold(ChatStream& stream) {
  Folded out;
  std::map<StreamIndexKey, conversation::ToolCall> calls;
  while (auto item = stream.next()) {
    if (!*item) {
      out.errors.push_back(item->error());
      continue;
    }
    const auto& value = (*item)->value();
    if (const auto* c = std::get_if<StreamEvent::Content>(&value)) {
      (c->part.as_text() ? out.text : out.reasoning) +=
          c->part.as_text() ? *c->part.as_text() : *c->part.as_think();
    } else if (const auto* d = std::get_if<StreamEvent::ToolCallDelta>(&value)) {
      calls[*stream_index_key(*d->call.index)] = d->call;
    } else if (const auto* a = std::get_if<StreamEvent::ToolCallArguments>(&value)) {
      auto& call = calls[*stream_index_key(a->index)];
      call.arguments = call.arguments.value_or("") + a->arguments.value_or("");
    } else if (const auto* u = std::get_if<StreamEvent::Usage>(&value)) {
      out.usage = u->usage;
    } else if (const auto* f = std::get_if<StreamEvent::Finish>(&value)) {
      out.finish = f->finish_reason_text;
    }
  }
  for (const auto& [key, call] : calls) {
    out.calls[call.name] = call.arguments.value_or("");
  }
  return out;
}

TEST(ProviderCoreTest, StreamsAFragmentedReplyAndSendsTheRequest) {
  const std::string body = sse_body({
      reasoning_chunk("\xE6\x80\x9D\xE8\x80\x83"),
      text_chunk("Hello "),
      text_chunk("\xE4\xB8\x96\xE7\x95\x8C"),
      tool_call_chunk(0, "call_1", "read_file", "{\"path\":"),
      tool_call_chunk(0, std::nullopt, std::nullopt, "\"a.txt\"}"),
      finish_chunk("tool_calls"),
      usage_chunk(10, 5, 15),
  });
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    FakeProvider fake;
    ScriptedReply reply = sse_reply(body, piece);
    if (piece == 1) {
      reply.delay_before_piece = 1ms;  // so the bytes really arrive apart
    }
    fake.enqueue(reply);
    auto core = make_core(fake.base_url() + "//");
    auto stream = send_chat_request(core, kBody, true, nullptr);
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_FALSE(stream->usage || stream->response_id || stream->finish_reason);
    Folded folded = fold(*stream);
    EXPECT_TRUE(folded.errors.empty());
    EXPECT_EQ(folded.reasoning, "\xE6\x80\x9D\xE8\x80\x83");
    EXPECT_EQ(folded.text, "Hello \xE4\xB8\x96\xE7\x95\x8C");
    EXPECT_EQ(folded.calls,
              (std::map<std::string, std::string>{{"read_file", "{\"path\":\"a.txt\"}"}}));
    EXPECT_EQ(folded.finish, "tool_calls");
    EXPECT_EQ(folded.usage->total_tokens, 15u);

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("expect"), std::nullopt);
    EXPECT_EQ(requests[0].json, kBody);
  }
}

TEST(ProviderCoreTest, AuthorizationOnlyWithAKey) {
  FakeProvider fake;
  fake.enqueue(sse_reply(sse_body({text_chunk("a")})));
  fake.enqueue(sse_reply(sse_body({text_chunk("a")})));
  for (auto key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto core = make_core(fake.base_url(), key);
    auto stream = send_chat_request(core, kBody, true, nullptr);
    ASSERT_TRUE(stream);
    fold(*stream);
  }
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  ASSERT_TRUE(requests[1].header("authorization"));
  EXPECT_EQ(requests[1].header("authorization")->substr(0, 6), "Bearer");
}

TEST(ProviderCoreTest, HeaderValuesWithLineBreaksAreRefused) {
  FakeProvider fake;
  auto core = make_core(fake.base_url(), "key\r\nX-Injected: 1");
  auto result = send_chat_request(core, kBody, true, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LlmError::Kind::Request);
  EXPECT_EQ(result.error().display().find("X-Injected"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(ProviderCoreTest, ErrorRepliesAreClassifiedWithTheirHints) {
  using Kind = LlmError::Kind;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    int status;
    std::string body;
    Headers headers;
    Kind kind;
    bool retry_hint;
    std::optional<std::chrono::seconds> retry_after;
  };
  const std::vector<Case> cases = {
      {429,
       R"({"error":{"message":"slow down"}})",
       {{"x-should-retry", "TRUE"}, {"Retry-After", "7"}},
       Kind::ApiStatus,
       true,
       7s},
      {503, "", {{"Retry-After", "3600"}}, Kind::ApiStatus, false, 120s},
      {400,
       R"({"error":{"message":"x","code":"1261"}})",
       {},
       Kind::ApiContextOverflow,
       false,
       std::nullopt},
      {413, "", {}, Kind::ApiContextOverflow, false, std::nullopt},
      {400,
       R"({"error":{"code":"1113","message":"balance"}})",
       {},
       Kind::ApiBusinessError,
       false,
       std::nullopt},
      {401, "unauthorized", {{"Retry-After", "5"}}, Kind::ApiStatus, false, 5s},
  };
  for (bool stream : {true, false}) {
    FakeProvider fake;
    for (const auto& c : cases) {
      fake.enqueue(error_reply(c.status, c.body, c.headers));
    }
    auto core = make_core(fake.base_url());
    for (const auto& c : cases) {
      auto result = send_chat_request(core, kBody, stream, nullptr);
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error().kind(), c.kind) << c.status << " " << c.body;
      if (const auto* status = result.error().get_if<LlmError::ApiStatus>()) {
        EXPECT_EQ(status->status, c.status);
        EXPECT_EQ(status->message, c.body);
        EXPECT_EQ(status->retry_hint, c.retry_hint) << c.status;
        EXPECT_EQ(status->retry_after, c.retry_after) << c.status;
      }
    }
  }
}

TEST(ProviderCoreTest, ErrorBodyIsDecodedByItsCharset) {
  FakeProvider fake;
  ScriptedReply reply = error_reply(500, "caf\xE9");
  reply.content_type = "text/plain; charset=ISO-8859-1";
  fake.enqueue(reply);
  auto core = make_core(fake.base_url());
  auto result = send_chat_request(core, kBody, false, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().get_if<LlmError::ApiStatus>()->message, "caf\xC3\xA9");
}

TEST(ProviderCoreTest, WholeReply) {
  FakeProvider fake;
  fake.enqueue(json_reply(
      {{"id", "r9"},
       {"choices",
        {{{"message", {{"role", "assistant"}, {"content", "done"}}}, {"finish_reason", "stop"}}}},
       {"usage", {{"prompt_tokens", 3}}}}));
  fake.enqueue(json_reply({{"choices", nlohmann::json::array()}}));
  auto core = make_core(fake.base_url());
  auto stream = send_chat_request(core, kBody, false, nullptr);
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(stream->response_id, "r9");
  EXPECT_EQ(stream->finish_reason, conversation::FinishReason::Stop);
  EXPECT_EQ(stream->usage->input_tokens, 3u);
  EXPECT_EQ(fold(*stream).text, "done");

  auto invalid = send_chat_request(core, kBody, false, nullptr);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), LlmError::Kind::Json);
  EXPECT_NE(invalid.error().display().find("missing field `id`"), std::string::npos);
}

// A 200 to a streamed request is read by the type it names: some servers ignore "stream" and
// answer whole, some name no type; a page from a proxy or a web server is no reply.
TEST(ProviderCoreTest, ASuccessfulAnswerIsReadByItsType) {
  const std::string whole = nlohmann::json{
      {"id", "r1"},
      {"choices",
       {{{"message", {{"role", "assistant"}, {"content", "whole"}}},
         {"finish_reason",
          "stop"}}}}}.dump();
  const std::string streamed = sse_body({text_chunk("streamed"), finish_chunk("stop")});
  const struct Case {
    std::string content_type;
    std::string body;
    std::string text;  // empty: the request fails as no event stream
  } cases[] = {
      {"text/event-stream", streamed, "streamed"},
      {" Text/Event-Stream ; charset=utf-8", streamed, "streamed"},
      {"", streamed, "streamed"},
      {"application/json", whole, "whole"},
      {"application/JSON; charset=utf-8", whole, "whole"},
      {"text/html; charset=utf-8", "<html></html>", ""},
      {"text/plain", streamed, ""},
  };
  FakeProvider fake;
  for (const Case& c : cases) {
    ScriptedReply reply = sse_reply(c.body);
    reply.content_type = c.content_type;
    fake.enqueue(reply);
  }
  const std::string port = std::to_string(fake.port());
  auto core = make_core("http://user:pass@127.0.0.1:" + port + "/v1?key=abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto stream = send_chat_request(core, kBody, true, nullptr);
    if (!c.text.empty()) {
      ASSERT_TRUE(stream) << stream.error().display();
      EXPECT_EQ(fold(*stream).text, c.text);
      continue;
    }
    ASSERT_FALSE(stream);
    const auto* page = stream.error().get_if<LlmError::NotEventStream>();
    ASSERT_NE(page, nullptr) << stream.error().debug();
    EXPECT_EQ(page->url, "http://127.0.0.1:" + port + "/v1/chat/completions");
    EXPECT_EQ(page->content_type, c.content_type.substr(0, c.content_type.find(';')));
  }
}

TEST(ProviderCoreTest, NothingListeningIsARetryableRequestError) {
  int port = 0;
  {
    FakeProvider closed;
    port = closed.port();
  }
  auto core = make_core("http://127.0.0.1:" + std::to_string(port) + "/v1");
  auto result = send_chat_request(core, kBody, true, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LlmError::Kind::Request);
  EXPECT_TRUE(result.error().is_retryable());
}

TEST(ProviderCoreTest, SlowStreamIsCutByTheTimeLimit) {
  FakeProvider fake;
  ScriptedReply reply =
      sse_reply(sse_body({text_chunk("a"), text_chunk("b"), text_chunk("c")}), 40);
  reply.delay_before_piece = 400ms;
  fake.enqueue(reply);
  auto core = make_core(fake.base_url(), "k", 1500ms);
  auto stream = send_chat_request(core, kBody, true, nullptr);
  ASSERT_TRUE(stream) << stream.error().display();
  Folded folded = fold(*stream);
  ASSERT_EQ(folded.errors.size(), 1u);
  EXPECT_EQ(folded.errors[0].kind(), LlmError::Kind::EventSource);
  EXPECT_NE(folded.errors[0].display().find("Transport error: Timeout"), std::string::npos)
      << folded.errors[0].display();
}

TEST(ProviderCoreTest, BodyCutShortIsARetryableConnectionError) {
  FakeProvider fake;
  ScriptedReply reply = sse_reply("data: " + text_chunk("partial") + "\n\ndata: {\"choi");
  reply.cut_short = true;
  fake.enqueue(reply);
  auto core = make_core(fake.base_url());
  auto stream = send_chat_request(core, kBody, true, nullptr);
  ASSERT_TRUE(stream);
  Folded folded = fold(*stream);
  EXPECT_EQ(folded.text, "partial");
  ASSERT_EQ(folded.errors.size(), 1u);
  EXPECT_EQ(folded.errors[0].kind(), LlmError::Kind::ApiConnection) << folded.errors[0].display();
  EXPECT_TRUE(folded.errors[0].is_retryable());
}

TEST(ProviderCoreTest, ErrorObjectInsideA200StreamIsAProviderError) {
  FakeProvider fake;
  fake.enqueue(
      sse_reply(sse_body({text_chunk("so far"), R"({"error":{"message":"overloaded"}})"})));
  auto core = make_core(fake.base_url());
  auto stream = send_chat_request(core, kBody, true, nullptr);
  ASSERT_TRUE(stream);
  Folded folded = fold(*stream);
  EXPECT_EQ(folded.text, "so far");
  ASSERT_EQ(folded.errors.size(), 1u);
  EXPECT_EQ(folded.errors[0].display(), "Provider error: overloaded");
}

TEST(ProviderCoreHeavy, CancelAbortsAWaitingStreamAtOnce) {
  FakeProvider fake;
  ScriptedReply reply = sse_reply(sse_body({text_chunk("first")}, false));
  reply.hold_open = 30s;
  fake.enqueue(reply);
  auto core = make_core(fake.base_url(), "k", 60s);
  auto cancel = std::make_shared<platform::CancelFlag>();
  auto stream = send_chat_request(core, kBody, true, cancel);
  ASSERT_TRUE(stream);
  auto first = stream->next();
  ASSERT_TRUE(first && *first);
  [[maybe_unused]] auto started = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel->set();
  });
  auto second = stream->next();
  canceller.join();
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error().kind(), LlmError::Kind::Cancelled);
  EXPECT_EQ(stream->next(), std::nullopt);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
#endif
}

TEST(ProviderCoreHeavy, CancelAbortsTheWaitForTheHead) {
  FakeProvider fake;
  ScriptedReply reply = sse_reply(sse_body({text_chunk("late")}));
  reply.delay_before_head = 30s;
  fake.enqueue(reply);
  auto core = make_core(fake.base_url(), "k", 60s);
  auto cancel = std::make_shared<platform::CancelFlag>();
  [[maybe_unused]] auto started = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel->set();
  });
  auto result = send_chat_request(core, kBody, true, cancel);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LlmError::Kind::Cancelled);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
#endif

  auto already = std::make_shared<platform::CancelFlag>();
  already->set();
  auto at_once = send_chat_request(core, kBody, true, already);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().kind(), LlmError::Kind::Cancelled);
}

TEST(ProviderCoreHeavy, DroppingTheStreamAbortsTheTransfer) {
  FakeProvider fake;
  ScriptedReply reply = sse_reply(sse_body({text_chunk("first")}, false));
  reply.hold_open = 30s;
  fake.enqueue(reply);
  fake.enqueue(sse_reply(sse_body({text_chunk("second")})));
  auto core = make_core(fake.base_url(), "k", 60s);
  [[maybe_unused]] auto started = std::chrono::steady_clock::now();
  {
    auto stream = send_chat_request(core, kBody, true, nullptr);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->next());
  }
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
#endif
  // The client stays usable after an abandoned transfer.
  auto next = send_chat_request(core, kBody, true, nullptr);
  ASSERT_TRUE(next);
  EXPECT_EQ(fold(*next).text, "second");
}

TEST(ProviderCoreTest, ConcurrentRequestsShareOneClient) {
  FakeProvider fake;
  constexpr int kRequests = 6;
  for (int i = 0; i < kRequests; ++i) {
    fake.enqueue(sse_reply(sse_body({text_chunk("x")}), 5));
  }
  auto core = make_core(fake.base_url());
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kRequests; ++i) {
    results.push_back(std::async(std::launch::async, [&core] {
      auto stream = send_chat_request(core, kBody, true, nullptr);
      return stream ? fold(*stream).text : stream.error().display();
    }));
  }
  for (auto& result : results) {
    EXPECT_EQ(result.get(), "x");
  }
}

TEST(ProviderCoreTest, DebugEventsShowBodiesButNeverTheKey) {
  FakeProvider fake;
  fake.enqueue(json_reply({{"not", "a reply"}}));
  fake.enqueue(error_reply(429, "busy"));
  auto core = make_core(fake.base_url(), "sk-secret-value");
  platform::testing::LogCapture capture;
  ASSERT_FALSE(send_chat_request(core, kBody, false, nullptr));
  ASSERT_FALSE(send_chat_request(core, kBody, true, nullptr));
  std::vector<std::string> texts;
  for (const auto& record : capture.records()) {
    if (record.target == kOpenAiCompatLogTarget) {
      texts.push_back(record.text);
    }
    EXPECT_EQ(record.text.find("sk-secret-value"), std::string::npos) << record.text;
  }
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].rfind("sending chat request", 0), 0u);
  EXPECT_NE(texts[0].find(kBody.dump()), std::string::npos);
  EXPECT_EQ(texts[1].rfind("chat response received", 0), 0u);
  EXPECT_NE(texts[1].find("a reply"), std::string::npos);
  EXPECT_EQ(texts[2].rfind("sending chat request", 0), 0u);
  EXPECT_EQ(texts[3].rfind("chat request failed", 0), 0u);
  EXPECT_NE(texts[3].find("429 Too Many Requests"), std::string::npos);
}

TEST(ProviderCoreTest, ZeroTimeLimitIsRefused) {
  auto core = ProviderCore::create("openai", "m", "http://127.0.0.1:1", std::nullopt, 0ms);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind, HttpErrorKind::Build);
}

TEST(ProviderCoreTest, APathSuffixGoesBeforeQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/v1", "https://h/v1/models"},
      {"https://h/v1//", "https://h/v1/models"},
      {"http://h:8/v1?api-version=2", "http://h:8/v1/models?api-version=2"},
      {"http://h/v1/?q=a/b#x", "http://h/v1/models?q=a/b#x"},
      {"http://h?q=1", "http://h/models?q=1"},
      {"http://h#f", "http://h/models#f"},
  };
  for (const auto& [url, joined] : cases) {
    EXPECT_EQ(url_with_path_suffix(url, "/models"), joined) << url;
  }
}

TEST(ProviderCoreTest, ChatCompletionsUrl) {
  EXPECT_EQ(chat_completions_url("http://h/v1"), "http://h/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("http://h/v1//"), "http://h/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("http://h/v1/"), "http://h/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("http://h:8/v1/?api-version=2#x"),
            "http://h:8/v1/chat/completions?api-version=2#x");
}

}  // namespace
}  // namespace quorvel::lm_bridge
