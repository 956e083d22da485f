// Assembling a streamed reply: text, reasoning or one tool call's arguments fed to the reply
// assembler in fragments of 4 bytes, 64 bytes and 4 KiB, as providers send them, each event made
// as the decoder makes it. A cost that grows with the square of the reply shows as a cost per
// byte (s_per_byte) that grows with the total, 1 MiB against 4 MiB; what stays between fragment
// sizes is the fixed cost of one event.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent_core/agent_loop/streamed_request.h"

namespace {

using quorvel::agent_core::llm::ReplyAssembler;
using quorvel::conversation::ContentPart;
using quorvel::lm_bridge::StreamEvent;

enum class Piece { Text, Reasoning, Arguments };

// One event of `fragment`, made as the reply decoder makes it: a string of its own per fragment.
StreamEvent piece_event(Piece piece, const std::string& fragment) {
  switch (piece) {
    case Piece::Text:
      return StreamEvent::Content{ContentPart::text(fragment)};
    case Piece::Reasoning:
      return StreamEvent::Content{ContentPart::think(fragment)};
    case Piece::Arguments:
      break;
  }
  return StreamEvent::ToolCallArguments{0, fragment};
}

void BM_ReplyAssembly(benchmark::State& state, Piece piece) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto total = static_cast<std::size_t>(state.range(1)) << 20;
  const std::string fragment(size, 'x');
  for (auto _ : state) {
    ReplyAssembler assembler(std::nullopt, std::nullopt, std::nullopt);
    if (piece == Piece::Arguments) {
      quorvel::conversation::ToolCall call;
      call.index = 0;
      call.id = "call_1";
      call.name = "write_file";
      assembler.add(StreamEvent::ToolCallDelta{std::move(call)});
    }
    for (std::size_t sent = 0; sent < total; sent += size) {
      assembler.add(piece_event(piece, fragment));
    }
    auto reply = std::move(assembler).finish();
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["s_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * total),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void fragment_sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t total_mib : {1, 4}) {
    for (const std::int64_t size : {4, 64, 4096}) b->Args({size, total_mib});
  }
  b->ArgNames({"fragment", "MiB"})->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_ReplyAssembly, text, Piece::Text)->Apply(fragment_sizes);
BENCHMARK_CAPTURE(BM_ReplyAssembly, reasoning, Piece::Reasoning)->Apply(fragment_sizes);
BENCHMARK_CAPTURE(BM_ReplyAssembly, arguments, Piece::Arguments)->Apply(fragment_sizes);

}  // namespace
