/*
 * Tests how an HTTP response body becomes stream items. SseChunkStream reads the body through
 * HttpResponse::read_chunk, splits it into server-sent events and decodes each data payload with
 * StreamChunkDecoder into StreamEvents or error items. ScriptedBody plays a fixed body piece by
 * piece and can end with one HttpError, stream_of splits and drains it, and describe flattens
 * items to one line each so whole streams compare as text. Decoder tests call decode_stream_chunk
 * on single payloads; a decoder keeps call state between payloads, so tests that reuse one decoder
 * depend on call order.
 */
#include "lm_bridge/sse_chunk_stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/fake_provider.h"

namespace quorvel::lm_bridge {
namespace {

using conversation::ContentPart;
using conversation::FinishReason;
using conversation::ToolCallKind;
using test_support::finish_chunk;
using test_support::reasoning_chunk;
using test_support::sse_body;
using test_support::text_chunk;
using test_support::tool_call_chunk;
using test_support::usage_chunk;

// A response body handed over in scripted pieces, optionally failing at the end.
class ScriptedBody : public HttpResponse {
 public:
  // The pieces go into a deque so read_chunk can pop them from the front in order.
  ScriptedBody(std::vector<std::string> pieces, std::optional<HttpError> failure = std::nullopt)
      : pieces_(pieces.begin(), pieces.end()), failure_(std::move(failure)) {}

  std::uint16_t status() const override { return 200; }
  const HeaderMap& headers() const override { return headers_; }
  // Returns the pieces in order, then the failure once if one was given, then std::nullopt for a
  // body that simply ended.
  tl::expected<std::optional<std::string>, HttpError> read_chunk() override {
    if (!pieces_.empty()) {
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      return piece;
    }
    if (failure_) {
      auto failure = std::move(*failure_);
      failure_.reset();
      return tl::unexpected(std::move(failure));
    }
    return std::nullopt;
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<HttpError> failure_;
  HeaderMap headers_;
};

// Pulls items until next() returns an empty optional; error items stay in their place among the
// events.
std::vector<StreamItem> drain(EventStream& stream) {
  std::vector<StreamItem> items;
  while (auto item = stream.next()) {
    items.push_back(std::move(*item));
  }
  return items;
}

// A piece of 0 delivers the body in one read; any other size goes through
// test_support::split_every, so events and UTF-8 sequences can be cut between reads.
std::vector<StreamItem> stream_of(const std::string& body, std::size_t piece,
                                  std::optional<HttpError> failure = std::nullopt) {
  std::vector<std::string> pieces =
      piece == 0 ? std::vector<std::string>{body} : test_support::split_every(body, piece);
  SseChunkStream stream(std::make_unique<ScriptedBody>(std::move(pieces), std::move(failure)));
  return drain(stream);
}

// A compact description of items, for comparing whole streams.
std::string describe(const std::vector<StreamItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!item) {
      out += "error:" + item.error().display() + "\n";
      continue;
    }
    const auto& value = item->value();
    if (const auto* c = std::get_if<StreamEvent::Content>(&value)) {
      out += c->part.as_text() ? "text:" + *c->part.as_text() : "think:" + *c->part.as_think();
    } else if (const auto* d = std::get_if<StreamEvent::ToolCallDelta>(&value)) {
      out += "call:" + d->call.id + "/" + d->call.name + "/" +
             d->call.arguments.value_or("<none>") + "/" + d->call.index->dump() +
             (d->call.type == ToolCallKind::BuiltinFunction ? "/builtin" : "");
    } else if (const auto* a = std::get_if<StreamEvent::ToolCallArguments>(&value)) {
      out += "args:" + a->index.dump() + "/" + a->arguments.value_or("<none>");
    } else if (const auto* u = std::get_if<StreamEvent::Usage>(&value)) {
      out += "usage:" + usage_to_json(u->usage);
    } else if (const auto* f = std::get_if<StreamEvent::Finish>(&value)) {
      // "/unknown" marks a finish whose text did not map to a FinishReason; the raw text is still
      // printed.
      out += "finish:" + f->finish_reason_text.value_or("<none>") +
             (f->finish_reason ? "" : "/unknown");
    }
    out += "\n";
  }
  return out;
}

// Decodes one payload. A failure counts as a test failure that shows the payload and yields no
// events, so the checks that follow compare against an empty list.
std::vector<StreamEvent> decode(StreamChunkDecoder& decoder, const std::string& data) {
  auto events = decoder.decode_stream_chunk(data);
  EXPECT_TRUE(events) << data;
  return events ? std::move(*events) : std::vector<StreamEvent>{};
}

// Wraps each event as a successful item, so decoder output and stream output print alike.
std::string describe_events(std::vector<StreamEvent> events) {
  std::vector<StreamItem> items(std::make_move_iterator(events.begin()),
                                std::make_move_iterator(events.end()));
  return describe(items);
}

TEST(SseChunkStreamTest, SameReplyWhetherWholeOrOneByteAtATime) {
  const std::string body = sse_body({
      reasoning_chunk("Let me think \xE4\xBD\xA0"),
      text_chunk("Hello, "),
      text_chunk("\xE4\xB8\x96\xE7\x95\x8C"),
      tool_call_chunk(0, "call:1/a", "read_file", "{\"pa"),
      tool_call_chunk(0, std::nullopt, std::nullopt, "th\":\"a\"}"),
      tool_call_chunk(1, std::nullopt, "$web_search", "{}", "builtin_function"),
      finish_chunk("tool_calls"),
      usage_chunk(10, 5, 15),
  });
  // The id "call:1/a" comes out as "call1a", with ':' and '/' gone. The second fragment of call 0
  // is an args event, and call 1 has no id, so it takes its index "1" as id.
  const std::string expected =
      "think:Let me think \xE4\xBD\xA0\n"
      "text:Hello, \n"
      "text:\xE4\xB8\x96\xE7\x95\x8C\n"
      "call:call1a/read_file/{\"pa/0\n"
      "args:0/th\":\"a\"}\n"
      "call:1/$web_search/{}/1/builtin\n"
      "finish:tool_calls\n"
      "usage:{\"input_tokens\":10,\"output_tokens\":5,\"total_tokens\":15}\n";
  // Whole, one-byte and seven-byte reads put chunk, line and UTF-8 boundaries in different places,
  // yet must give the same items.
  EXPECT_EQ(describe(stream_of(body, 0)), expected);
  EXPECT_EQ(describe(stream_of(body, 1)), expected);
  EXPECT_EQ(describe(stream_of(body, 7)), expected);
}

TEST(SseChunkStreamTest, ToolCallAssembly) {
  StreamChunkDecoder decoder;
  EXPECT_EQ(describe_events(decode(decoder, tool_call_chunk(0, "c1", "f", ""))),
            "call:c1/f/<none>/0\n");
  // A chunk with no function name only extends call 0's arguments, so it is reported as a
  // fragment.
  EXPECT_EQ(
      describe_events(decode(decoder, tool_call_chunk(0, std::nullopt, std::nullopt, "{\"a\""))),
      "args:0/{\"a\"\n");
  // Naming the function again emits the whole call, with id c1 remembered and the arguments
  // joined: "{\"a\"" plus ":1}" gives {"a":1}.
  EXPECT_EQ(describe_events(decode(decoder, tool_call_chunk(0, std::nullopt, "f", ":1}"))),
            "call:c1/f/{\"a\":1}/0\n");
  // No function object: no call event, so the chunk yields its one empty text.
  EXPECT_EQ(
      describe_events(decode(decoder, tool_call_chunk(3, "late", std::nullopt, std::nullopt))),
      "text:\n");
  // The id "late", sent earlier with no function object, is kept and used once index 3 gets a
  // name.
  EXPECT_EQ(describe_events(decode(decoder, tool_call_chunk(3, std::nullopt, "g", std::nullopt))),
            "call:late/g/<none>/3\n");
}

TEST(SseChunkStreamTest, ToolCallIdsAndIndexKinds) {
  StreamChunkDecoder decoder;
  // With no id, the dumped index becomes the id: 3 gives "3" and -1 gives "-1".
  EXPECT_EQ(describe_events(decode(decoder, tool_call_chunk(3, std::nullopt, "f", "{}"))),
            "call:3/f/{}/3\n");
  EXPECT_EQ(describe_events(decode(decoder, tool_call_chunk(-1, std::nullopt, "f", "{}"))),
            "call:-1/f/{}/-1\n");
  // An empty id stays empty; the index does not replace it.
  EXPECT_EQ(describe_events(decode(decoder, tool_call_chunk(4, "", "f", "{}"))), "call:/f/{}/4\n");
  // Ids are cut to 64 bytes, so 70 'a's come out as 64.
  EXPECT_EQ(describe_events(decode(decoder, tool_call_chunk(5, std::string(70, 'a'), "f", "{}"))),
            "call:" + std::string(64, 'a') + "/f/{}/5\n");
  // 1 and 1.0 are different calls.
  decode(
      decoder,
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"a","arguments":"x"}}]}}]})");
  // Index 1.0 dumps as "1.0", so it keys a call apart from index 1. Its arguments are "y" alone,
  // not "xy", and its id "10" is that dump with the '.' dropped.
  EXPECT_EQ(
      describe_events(decode(
          decoder,
          R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"name":"b","arguments":"y"}}]}}]})")),
      "call:10/b/y/1.0\n");
}

TEST(SseChunkStreamTest, ChunkShapes) {
  struct Case {
    std::string data;
    std::string events;
  };
  // Rows show the following. An empty or role-only delta still yields one empty text. An empty
  // choices array yields only the usage, with missing counts as 0. Top-level usage wins over a
  // choice's usage (3, not 9). A full chunk yields text, think, call, finish, then usage. Only the
  // first choice is read, and an unknown finish reason keeps its text.
  const std::vector<Case> cases = {
      {R"({"choices":[{"delta":{"content":""}}]})", "text:\n"},
      {R"({"choices":[{"delta":{"role":"assistant"}}]})", "text:\n"},
      {R"({"choices":[],"usage":{"prompt_tokens":1}})",
       "usage:{\"input_tokens\":1,\"output_tokens\":0,\"total_tokens\":0}\n"},
      {R"({"choices":[]})", ""},
      {R"({"usage":{"total_tokens":3},"choices":[{"delta":{},"usage":{"total_tokens":9}}]})",
       "usage:{\"input_tokens\":0,\"output_tokens\":0,\"total_tokens\":3}\n"},
      {R"({"choices":[{"delta":{},"usage":{"total_tokens":9}}]})",
       "usage:{\"input_tokens\":0,\"output_tokens\":0,\"total_tokens\":9}\n"},
      {R"({"choices":[{"delta":{"content":"a","reasoning_content":"b","tool_calls":[{"index":0,"id":"i","function":{"name":"n"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})",
       "text:a\nthink:b\ncall:i/n/<none>/0\nfinish:stop\nusage:{\"input_tokens\":1,"
       "\"output_tokens\":0,\"total_tokens\":0}\n"},
      {R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})",
       "text:first\n"},
      {R"({"choices":[{"delta":{},"finish_reason":"sensitive"}]})", "finish:sensitive\n"},
      {R"({"choices":[{"delta":{},"finish_reason":"odd"}]})", "finish:odd/unknown\n"},
  };
  for (const auto& c : cases) {
    // A fresh decoder for each row, so no call state carries from one row to the next.
    StreamChunkDecoder decoder;
    EXPECT_EQ(describe_events(decode(decoder, c.data)), c.events) << c.data;
  }
}

TEST(SseChunkStreamTest, UsageDetails) {
  StreamChunkDecoder decoder;
  auto events = decode(decoder,
                       R"({"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,
      "prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"audio_tokens":1}}})");
  // A payload with usage and no choices yields the usage event alone.
  ASSERT_EQ(events.size(), 1u);
  const auto& usage = events[0].get_if<StreamEvent::Usage>()->usage;
  // cached_tokens 4 is reported twice, as cached_tokens and input_cache_read; the audio count has
  // no field in the output, and reasoning_tokens stays unset.
  EXPECT_EQ(
      usage_to_json(usage),
      R"({"input_tokens":12,"output_tokens":3,"total_tokens":15,"cached_tokens":4,"input_cache_read":4})");
  EXPECT_EQ(usage.reasoning_tokens, std::nullopt);
}

TEST(SseChunkStreamTest, BadPayloadIsAnErrorItemInPlace) {
  const std::string body = "data: " + tool_call_chunk(0, "c", "f", "{") + "\n\n" +
                           "data: {not json\n\n" + "data:  [DONE]\n\n" + "data: [DONE]\n\n" +
                           "data: " + tool_call_chunk(0, std::nullopt, "f", "}") + "\n\n";
  // Three-byte reads; the four items are the first call, two JSON errors and the last call.
  auto items = stream_of(body, 3);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[0]);
  ASSERT_FALSE(items[1]);
  // A payload that is not JSON becomes one error item in its place, and the stream goes on.
  EXPECT_EQ(items[1].error().kind(), LlmError::Kind::Json);
  ASSERT_FALSE(items[2]);  // " [DONE]" is no end marker
  EXPECT_EQ(items[2].error().kind(), LlmError::Kind::Json);
  ASSERT_TRUE(items[3]);
  // The real [DONE] yields no item and the chunk after it is still decoded. The error items did
  // not reset call 0, whose "{" and "}" join to "{}".
  EXPECT_EQ(items[3]->get_if<StreamEvent::ToolCallDelta>()->call.arguments, "{}");
}

TEST(SseChunkStreamTest, ErrorObjectInsideStreamEndsItWithProviderError) {
  const std::string body = sse_body({text_chunk("partial"),
                                     R"({"error":{"message":"upstream overloaded","code":"500"}})",
                                     text_chunk("never")});
  auto items = stream_of(body, 0);
  // The error object ends the stream, so "never" is not delivered and there are exactly two items.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(describe({items[0]}), "text:partial\n");
  ASSERT_FALSE(items[1]);
  // The display shows the provider's message; the code field is not part of it.
  EXPECT_EQ(items[1].error().display(), "Provider error: upstream overloaded");
}

// A reply is complete once its finish reason or [DONE] has arrived. A body that stops before
// that, however it stops, is a connection lost early: retryable, never a finished reply.
TEST(SseChunkStreamTest, HowTheBodyEndsDecidesWhetherTheReplyIsWhole) {
  const std::string text = "data: " + text_chunk("a") + "\n\n";
  const std::string finish = "data: " + finish_chunk("stop") + "\n\n";
  const std::string done = "data: [DONE]\n\n";
  const std::string early =
      "error:API connection error: the reply ended before its finish reason or [DONE]\n";
  struct Case {
    std::string body;
    std::optional<HttpError> failure;
    std::string items;
  };
  // Bodies are fed in four-byte reads. Without a failure, a finish or [DONE] makes the reply
  // whole, and a body that stops before either yields the early error. A transport failure becomes
  // an API connection error with its text, a timeout an SSE stream failure and a cancel "Streaming
  // was cancelled". After a finish or [DONE], a later failure adds no item.
  const std::vector<Case> cases = {
      {text + finish + done, std::nullopt, "text:a\nfinish:stop\n"},
      {text + finish, std::nullopt, "text:a\nfinish:stop\n"},
      {text + done, std::nullopt, "text:a\n"},
      {text, std::nullopt, "text:a\n" + early},
      // Half an event at the end is part of the cut, not a malformed chunk.
      {text + "data: {\"cho", std::nullopt, "text:a\n" + early},
      {text + "data: {\"cho", HttpError{HttpErrorKind::Transport, "connection reset"},
       "text:a\nerror:API connection error: connection reset\n"},
      {text, HttpError{HttpErrorKind::Timeout, "Timeout was reached"},
       "text:a\nerror:SSE stream failed: Transport error: Timeout was reached\n"},
      // A cancel cuts a reply still streaming; after its end, a cancel or a lost connection
      // costs nothing.
      {text, HttpError{HttpErrorKind::Cancelled, "request cancelled"},
       "text:a\nerror:Streaming was cancelled\n"},
      {text + finish, HttpError{HttpErrorKind::Cancelled, "request cancelled"},
       "text:a\nfinish:stop\n"},
      {text + done, HttpError{HttpErrorKind::Cancelled, "request cancelled"}, "text:a\n"},
      {text + finish + done, HttpError{HttpErrorKind::Transport, "connection reset"},
       "text:a\nfinish:stop\n"},
  };
  for (const auto& c : cases) {
    const auto items = stream_of(c.body, 4, c.failure);
    EXPECT_EQ(describe(items), c.items) << c.body;
    // When the last item is an ApiConnection error it must also be retryable; other error kinds
    // are not checked here.
    if (!items.empty() && !items.back() &&
        items.back().error().kind() == LlmError::Kind::ApiConnection) {
      EXPECT_TRUE(items.back().error().is_retryable());
    }
  }
}

TEST(SseChunkStreamTest, ArgumentsPastTheCapAreAnError) {
  // Caps the argument text gathered for one call at 16 bytes.
  StreamChunkDecoder decoder(/*max_argument_bytes=*/16);
  decode(decoder, tool_call_chunk(0, "c", "f", std::string(15, 'x')));
  // 15 bytes plus 2 gives 17, past the cap of 16, so the chunk fails with an EventSource error and
  // returns no events.
  auto over = decoder.decode_stream_chunk(tool_call_chunk(0, std::nullopt, std::nullopt, "yy"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), LlmError::Kind::EventSource);
}

}  // namespace
}  // namespace quorvel::lm_bridge
