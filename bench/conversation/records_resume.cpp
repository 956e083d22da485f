// Resume cost: reading a 10k-line records file back into a history, and writing its lines.
#include <benchmark/benchmark.h>

#include <string>

#include "conversation/records_file.h"
#include "conversation/records_line.h"

namespace {

using namespace quorvel::conversation;

// Rotates three shapes by i mod 3: a user text, an assistant turn with thinking, text and one
// read_file call, and a tool result. For example, i=5 gives 5%3=2, a tool result answering
// "call_4", the id the assistant case made at i=4.
Message sample(std::size_t i) {
  switch (i % 3) {
    case 0:
      return Message::text(Role::User, "Please look at src/file_" + std::to_string(i) +
                                           ".cpp and fix the failing test \"case\".");
    case 1: {
      Message m;
      m.role = Role::Assistant;
      m.content = {ContentPart::think("The test fails because the parser drops the last line."),
                   ContentPart::text("Reading the file first.")};
      m.tool_calls.push_back(ToolCall{"call_" + std::to_string(i),
                                      ToolCallKind::Function,
                                      "read_file",
                                      R"({"path":"src/file.cpp","offset":1})",
                                      nlohmann::json{{"trace", i}},
                                      {}});
      return m;
    }
    default:
      // This case needs i of at least 2, so i-1 never wraps and always names the call of the
      // message just before.
      return Message::tool_result("call_" + std::to_string(i - 1),
                                  std::string(600, 'x') + "\n\tline two\n");
  }
}

// Each encoded message is followed by a newline, giving `lines` lines in the same rotation of
// shapes as sample.
std::string records_text(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += records::encode_message_line(sample(i));
    text += '\n';
  }
  return text;
}

void BM_ResumeRead(benchmark::State& state) {
  const std::string text = records_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto read = records::read_records_text(text);
    if (!read) state.SkipWithError(read.error().text.c_str());
    benchmark::DoNotOptimize(read);
  }
  // The whole text counts once per iteration, so the rate reads as records text resumed per
  // second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ResumeRead)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Messages are built before the loop, so only encoding is timed; summing the sizes keeps the
// encoded lines in use.
void BM_EncodeLines(benchmark::State& state) {
  std::vector<Message> messages;
  for (std::size_t i = 0; i < static_cast<std::size_t>(state.range(0)); ++i) {
    messages.push_back(sample(i));
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& m : messages) bytes += records::encode_message_line(m).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeLines)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
