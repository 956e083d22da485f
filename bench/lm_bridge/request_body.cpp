// Request-body building for long conversations, against the floor of serialising the same,
// already built body with a plain nlohmann::json::dump.
#include "lm_bridge/request_body.h"

#include <benchmark/benchmark.h>

#include <chrono>

#include "lm_bridge/kimi_provider.h"

namespace quorvel::lm_bridge {
namespace {

using conversation::ContentPart;
using conversation::Message;
using conversation::Role;
using conversation::Tool;
using conversation::ToolCall;
using nlohmann::json;

// Every tool gets the same schema and differs only in name and description. The schema holds
// nested properties, an enum, a required list and a "$ref" into "$defs", so any per-tool work the
// body builders do has a non-trivial tree to walk.
std::vector<Tool> make_tools(int count) {
  std::vector<Tool> tools;
  for (int i = 0; i < count; ++i) {
    json schema = {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "File to work on"}}},
          {"limit", {{"type", "integer"}, {"minimum", 1}}},
          {"mode", {{"enum", {"fast", "full"}}}},
          {"options", {{"$ref", "#/$defs/Options"}}}}},
        {"required", {"path"}},
        {"$defs", {{"Options", {{"properties", {{"verbose", {{"type", "boolean"}}}}}}}}},
    };
    tools.push_back(Tool::make("tool_" + std::to_string(i),
                               "Does thing number " + std::to_string(i) + " to a file.", schema));
  }
  return tools;
}

// A coding session: user asks, the assistant thinks and calls a tool, the tool answers.
std::vector<Message> make_messages(int count) {
  std::vector<Message> messages;
  messages.reserve(count);
  // All tool results share this 600-character text, so the body grows roughly in proportion to the
  // message count.
  const std::string file_text(600, 'x');
  // The loop tests messages.size(), not i, because each pass appends three messages (user,
  // assistant, tool result) and can overshoot count by up to two. With count 10, four passes leave
  // 12 messages.
  for (int i = 0; messages.size() < static_cast<std::size_t>(count); ++i) {
    messages.push_back(Message::text(
        Role::User, "Please look at src/file_" + std::to_string(i) + ".cpp and fix the bug."));
    Message assistant;
    assistant.role = Role::Assistant;
    assistant.content = {ContentPart::think("The bug is probably in the loop bounds."),
                         ContentPart::text("Reading the file.")};
    assistant.tool_calls = {
        ToolCall{"call_" + std::to_string(i), conversation::ToolCallKind::Function, "read_file",
                 R"({"path":"src/file.cpp","limit":200})", std::nullopt, std::nullopt}};
    messages.push_back(std::move(assistant));
    messages.push_back(Message::tool_result("call_" + std::to_string(i), file_text));
  }
  // This trims the overshoot back to exactly count. With count 10 it drops the fourth assistant
  // turn and its tool result, so the list ends on the fourth user message.
  messages.resize(count);
  return messages;
}

ChatSettings stream_settings() {
  ChatSettings settings;
  settings.stream = true;
  settings.max_tokens = 8192;
  settings.temperature = 0.7f;
  return settings;
}

std::string dump(const json& body) {
  // Indent -1 gives compact output. error_handler_t::replace substitutes invalid UTF-8 instead of
  // throwing, and every benchmark here serialises through this one function, so floor and measured
  // runs do identical work.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The floor: serialising the finished body, timed once per benchmark run.
double dump_seconds(const json& body) {
  // The floor is the average of five dumps. It is measured once, before the timed loop, so it adds
  // no cost to any iteration.
  constexpr int kRounds = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    benchmark::DoNotOptimize(dump(body));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void report_against_floor(benchmark::State& state, double seconds, double floor_seconds) {
  // seconds is wall time over all iterations, so dividing by iterations gives the cost of one. For
  // example, 300 µs per iteration against a 100 µs floor reports x_floor 3.
  const double per_iteration = seconds / static_cast<double>(state.iterations());
  state.counters["floor_us"] = floor_seconds * 1e6;
  state.counters["x_floor"] = per_iteration / floor_seconds;
}

// The body is built once outside the loop, so only serialisation is timed. The dumped sizes are
// summed so that bytes per second can be reported.
void BM_DumpBuiltBody(benchmark::State& state) {
  const auto messages = make_messages(static_cast<int>(state.range(0)));
  const auto tools = make_tools(50);
  const json body =
      build_chat_body("model", std::nullopt, tools, messages, stream_settings(), json::object());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = dump(body);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_BuildAndDumpChatBody(benchmark::State& state) {
  const auto messages = make_messages(static_cast<int>(state.range(0)));
  const auto tools = make_tools(50);
  const double floor = dump_seconds(
      build_chat_body("model", std::nullopt, tools, messages, stream_settings(), json::object()));
  // The clock starts after the floor is taken, so building the floor's body does not count towards
  // the measured time.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Building and dumping are timed together, against a floor that only dumps an identical body.
    // x_floor therefore shows what building adds on top of serialisation.
    auto body =
        build_chat_body("model", std::nullopt, tools, messages, stream_settings(), json::object());
    benchmark::DoNotOptimize(dump(body));
  }
  report_against_floor(
      state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      floor);
}

// The Kimi provider's extra work per request: schema rewrite (cached after the first request).
void BM_KimiBodyWithCachedSchemas(benchmark::State& state) {
  const auto messages = make_messages(static_cast<int>(state.range(0)));
  const auto tools = make_tools(50);
  kimi::SchemaCache cache;
  ChatSettings settings = stream_settings();
  // The floor body and the loop's bodies use the same settings, thinking included, so both have
  // the same shape.
  settings.thinking = ThinkingMode::Enabled;
  // This first conversion happens before the clock starts, so the loop's convert_tools calls find
  // the cache already filled.
  const auto converted = *cache.convert_tools(tools);
  const double floor =
      dump_seconds(kimi::build_request_body("k3", std::nullopt, converted, messages, settings));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto converted_now = cache.convert_tools(tools);
    auto body = kimi::build_request_body("k3", std::nullopt, *converted_now, messages, settings);
    benchmark::DoNotOptimize(dump(body));
  }
  report_against_floor(
      state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      floor);
}

// This calls the cache-free convert_tools, so every iteration rewrites all 50 schemas. Set it
// beside BM_KimiBodyWithCachedSchemas to see what the cache saves.
void BM_KimiSchemaRewriteUncached(benchmark::State& state) {
  const auto tools = make_tools(50);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kimi::convert_tools(tools));
  }
}

// Each argument is the message count passed to make_messages through state.range(0).
BENCHMARK(BM_DumpBuiltBody)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildAndDumpChatBody)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KimiBodyWithCachedSchemas)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KimiSchemaRewriteUncached)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel::lm_bridge
