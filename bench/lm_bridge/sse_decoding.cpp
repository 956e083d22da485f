// Throughput of turning a streamed reply's bytes into stream events: the SSE parser and the
// chunk decoder, fed in 1-byte pieces (the worst split) and in 4 KiB pieces (a typical read).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "lm_bridge/sse_chunk_stream.h"
#include "lm_bridge/sse_parser.h"

namespace quorvel::lm_bridge {
namespace {

using nlohmann::json;

// The chunk holds a single choice at index 0 and is dumped without a trailing newline. Callers add
// the "data: " prefix and the blank line that ends an SSE event.
std::string chunk(json delta) {
  return json{{"id", "chatcmpl-bench"},
              {"object", "chat.completion.chunk"},
              {"choices", {{{"index", 0}, {"delta", std::move(delta)}}}}}
      .dump();
}

// About 1 MiB of a realistic reply: reasoning, answer text with some CJK, a tool call whose
// arguments arrive in small fragments.
std::string make_body() {
  std::string body;
  const std::string words[] = {"Let me ", "read the ", "file ", "first. ", "修复循环 ", "边界。"};
  int i = 0;
  // Rounds continue until the body reaches 1,048,576 bytes, so the last round can overshoot that
  // size slightly.
  while (body.size() < (1u << 20)) {
    // The offset of three makes reasoning and content differ in each round; for example, i=0 sends
    // "Let me " as reasoning and "first. " as content.
    body += "data: " + chunk({{"reasoning_content", words[i % 6]}}) + "\n\n";
    body += "data: " + chunk({{"content", words[(i + 3) % 6]}}) + "\n\n";
    // Every fiftieth round opens a new tool call with index i/50 (i=100 gives index 2) and empty
    // arguments. Four fragments then follow that the decoder must join.
    if (i % 50 == 0) {
      body += "data: " +
              chunk({{"tool_calls",
                      {{{"index", i / 50},
                        {"id", "call_" + std::to_string(i)},
                        {"type", "function"},
                        {"function", {{"name", "read_file"}, {"arguments", ""}}}}}}}) +
              "\n\n";
      for (const char* piece : {"{\"pa", "th\":\"src/", "main.cpp", "\"}"}) {
        body +=
            "data: " +
            chunk({{"tool_calls", {{{"index", i / 50}, {"function", {{"arguments", piece}}}}}}}) +
            "\n\n";
      }
    }
    ++i;
  }
  // The stream ends with the [DONE] sentinel.
  body += "data: [DONE]\n\n";
  return body;
}

void BM_SseDecode(benchmark::State& state) {
  const std::string body = make_body();
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    // A fresh parser and decoder per iteration keep partial lines and open tool calls from leaking
    // into the next pass.
    SseParser parser;
    StreamChunkDecoder decoder;
    std::vector<SseItem> items;
    // substr clamps the last piece to whatever bytes remain, so body sizes that are not a multiple
    // of the piece size are handled.
    for (std::size_t at = 0; at < body.size(); at += piece) {
      // Clearing items before each feed passes only this piece's events to the decoder. Text cut
      // mid-line stays inside the parser.
      items.clear();
      parser.feed(std::string_view(body).substr(at, piece), items);
      for (const auto& item : items) {
        events += decoder.on_event(item).size();
      }
    }
    items.clear();
    // finish flushes whatever the parser still holds after the last piece; those items are not
    // decoded.
    parser.finish(items);
  }
  // The event count spans all iterations and is used here, so the decoding work cannot be
  // optimised away.
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_SseParseOnly(benchmark::State& state) {
  const std::string body = make_body();
  const auto piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    SseParser parser;
    std::vector<SseItem> items;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      items.clear();
      parser.feed(std::string_view(body).substr(at, piece), items);
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_SseDecode)->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseParseOnly)->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::lm_bridge
