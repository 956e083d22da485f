// Reading outside JSON: a peer's batch line of empty objects ahead of its answer, a model's
// tool-call arguments holding one long array of empty objects, and an ordinary tool list for a
// shape without the trap, each at 1 and 6 MB, and the batch line at 66 MB, which holds far more
// values than any outside text may and is refused. The target is under a second for 6 MB and a
// rate that does not depend on the shape; each case also reports the peak resident memory of
// the process while it ran (the text itself included). The library's callback parser, which the
// depth limit used to go through, is measured beside it on small texts: its time grows with the
// square of the number of objects. The strict reader of provider replies is measured on the same
// texts.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "conversation/outside_json.h"
#include "lm_bridge/strict_json_document.h"
#include "peak_memory.h"

namespace {

using quorvel::conversation::parse_outside_json;

constexpr std::size_t kMegabyte = 1'000'000;

// [{},{},...,{"jsonrpc":"2.0","id":2,"result":{"tools":[]}}]
std::string batch_line(std::size_t bytes) {
  const std::string answer = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})";
  std::string text = "[";
  while (text.size() + answer.size() + 1 < bytes) text += "{},";
  text += answer;
  text += ']';
  return text;
}

// {"todos":[{},{},...,{}]}
std::string tool_arguments(std::size_t bytes) {
  std::string text = R"({"todos":[{})";
  while (text.size() + 5 < bytes) text += ",{}";
  text += "]}";
  return text;
}

// {"tools":[{"name":...,"description":...,"inputSchema":{...}},...]}
std::string tool_list(std::size_t bytes) {
  std::string text = R"({"tools":[)";
  for (std::size_t i = 0; text.size() + 300 < bytes; ++i) {
    if (i > 0) text += ',';
    text +=
        R"({"name":"tool_)" + std::to_string(i) +
        R"(","description":"Reads a file from the project and returns its lines with numbers.",)"
        R"("inputSchema":{"type":"object","properties":{"path":{"type":"string"},)"
        R"("offset":{"type":"integer","minimum":1},"limit":{"type":"integer"}},)"
        R"("required":["path"]}})";
  }
  text += "]}";
  return text;
}

std::string shape(std::int64_t which, std::size_t bytes) {
  switch (which) {
    case 0:
      return batch_line(bytes);
    case 1:
      return tool_arguments(bytes);
    default:
      return tool_list(bytes);
  }
}

const char* shape_name(std::int64_t which) {
  switch (which) {
    case 0:
      return "batch line";
    case 1:
      return "tool-call arguments";
    default:
      return "tool list";
  }
}

// The text of a case and the label of its outcome: a refusal for more values than allowed is
// the expected outcome of the largest case, anything else that fails is an error.
void report(benchmark::State& state, std::size_t text_bytes, bool refused) {
  state.SetLabel(std::string(shape_name(state.range(0))) + (refused ? " (refused)" : ""));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
  state.counters["peak_rss_MiB"] = quorvel::bench::peak_memory_mib();
  state.counters["text_MiB"] = static_cast<double>(text_bytes) / (1 << 20);
}

// Args: shape (0 batch line, 1 tool-call arguments, 2 tool list), size in MB.
void BM_OutsideJson(benchmark::State& state) {
  const std::string text =
      shape(state.range(0), static_cast<std::size_t>(state.range(1)) * kMegabyte);
  quorvel::bench::reset_peak_memory();
  bool refused = false;
  for (auto _ : state) {
    auto parsed = parse_outside_json(text);
    refused = !parsed &&
              parsed.error().kind == quorvel::conversation::OutsideJsonError::Kind::TooManyValues;
    if (!parsed && !refused) state.SkipWithError(parsed.error().message.c_str());
    benchmark::DoNotOptimize(parsed);
  }
  report(state, text.size(), refused);
}
BENCHMARK(BM_OutsideJson)
    ->ArgsProduct({{0, 1, 2}, {1, 6}})
    ->Args({0, 66})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: shape, size in MB.
void BM_ReplyReader(benchmark::State& state) {
  const std::string text =
      shape(state.range(0), static_cast<std::size_t>(state.range(1)) * kMegabyte);
  quorvel::bench::reset_peak_memory();
  bool refused = false;
  for (auto _ : state) {
    auto read = quorvel::lm_bridge::read_json_document(text);
    refused = !read && read.error().message.find("values in one document") != std::string::npos;
    if (!read && !refused) state.SkipWithError(read.error().display().c_str());
    benchmark::DoNotOptimize(read);
  }
  report(state, text.size(), refused);
}
BENCHMARK(BM_ReplyReader)
    ->ArgsProduct({{0, 1, 2}, {1, 6}})
    ->Args({0, 66})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: shape, size in KB. The depth-limiting callback the call sites used before.
void BM_CallbackParser(benchmark::State& state) {
  const std::string text = shape(state.range(0), static_cast<std::size_t>(state.range(1)) * 1000);
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(
        text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth < 128; },
        /*allow_exceptions=*/false);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetLabel(shape_name(state.range(0)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CallbackParser)
    ->ArgsProduct({{0, 2}, {100, 200}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
