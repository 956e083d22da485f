// The context's own share of one turn step: the estimate checked by enforce_limit, the projection
// with blob references expanded, and the request body built and serialised from it. Reported per
// history message, so a flat ns/message across 100, 1,000 and 10,000 messages shows that none of
// the three grows faster than the history.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_core/context/conversation_context.h"
#include "lm_bridge/provider.h"
#include "lm_bridge/request_body.h"

namespace quorvel::agent_core {
namespace {

using conversation::ContentPart;
using conversation::Message;
using conversation::Role;
using conversation::Tool;
using conversation::ToolCall;

// Large enough that enforce_limit only measures; eviction is not part of a normal step.
constexpr std::uint64_t kWindow = std::uint64_t{1} << 40;

class BlobFolder {
 public:
  BlobFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BlobFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<Tool> make_tools() {
  std::vector<Tool> tools;
  for (int i = 0; i < 20; ++i) {
    tools.push_back(Tool::make(
        "tool_" + std::to_string(i), "Does one thing to a file.",
        {{"type", "object"},
         {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
         {"required", {"path"}}}));
  }
  return tools;
}

// Rounds of user question, assistant call and tool result, `messages` in all; the first
// `blobs` results are long enough to go to blobs when the context has a store.
void fill(ConversationContext& context, int messages, int blobs) {
  int results = 0;
  for (int i = 0; context.history().size() < static_cast<std::size_t>(messages); ++i) {
    context.push(Message::text(Role::User, "Please look at file number " + std::to_string(i)));
    Message call;
    call.role = Role::Assistant;
    call.content.push_back(ContentPart::text("Reading it."));
    call.content.push_back(ContentPart::think("The user wants the file read."));
    const std::string id = "call_" + std::to_string(i);
    call.tool_calls.push_back(ToolCall{id, conversation::ToolCallKind::Function, "read_file",
                                       "{\"path\":\"src/file_" + std::to_string(i) + ".cpp\"}",
                                       std::nullopt, std::nullopt});
    context.push(std::move(call));
    const bool long_result = results++ < blobs;
    std::string text(long_result ? 3000 : 600, 'r');
    (void)context.push_tool_result(Message::tool_result(id, std::move(text)));
  }
}

void BM_ContextStep(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const int blobs = static_cast<int>(state.range(1));
  BlobFolder folder;
  ConversationContext context("You are a careful coding agent.", kWindow);
  if (blobs > 0) context.set_records_path(folder.path() / "records.jsonl");
  fill(context, messages, blobs);
  const auto tools = make_tools();
  lm_bridge::ChatSettings settings;
  settings.stream = true;
  settings.max_completion_tokens = 4096;
  const nlohmann::json extra = nlohmann::json::object();

  std::size_t bytes = 0;
  for (auto _ : state) {
    context.enforce_limit();
    const auto request = context.project_default();
    const auto body =
        lm_bridge::build_chat_body("model", std::nullopt, tools, request, settings, extra);
    const std::string text = body.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["ns_per_message"] =
      benchmark::Counter(static_cast<double>(messages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["blobs"] = blobs > 0 ? static_cast<double>(std::min(blobs, messages / 3)) : 0;
}

BENCHMARK(BM_ContextStep)
    ->ArgsProduct({{100, 1000, 10000}, {0, 1000}})
    ->ArgNames({"messages", "blobs"})
    ->Unit(benchmark::kMicrosecond);

// The parts of a step on their own: the projection, and the body built from a projection.
void BM_ProjectOnly(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  ConversationContext context("You are a careful coding agent.", kWindow);
  fill(context, messages, 0);
  for (auto _ : state) benchmark::DoNotOptimize(context.project_default());
  state.counters["ns_per_message"] =
      benchmark::Counter(static_cast<double>(messages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ProjectOnly)->Arg(100)->Arg(1000)->Arg(10000)->ArgNames({"messages"});

void BM_BodyOnly(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  ConversationContext context("You are a careful coding agent.", kWindow);
  fill(context, messages, 0);
  const auto request = context.project_default();
  const auto tools = make_tools();
  lm_bridge::ChatSettings settings;
  settings.stream = true;
  for (auto _ : state) {
    const auto body = lm_bridge::build_chat_body("model", std::nullopt, tools, request, settings,
                                                 nlohmann::json::object());
    benchmark::DoNotOptimize(body.dump());
  }
  state.counters["ns_per_message"] =
      benchmark::Counter(static_cast<double>(messages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_BodyOnly)->Arg(100)->Arg(1000)->Arg(10000)->ArgNames({"messages"});

// The estimate alone, which every step asks before anything else.
void BM_EstimateOnly(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  BlobFolder folder;
  ConversationContext context("", kWindow);
  context.set_records_path(folder.path() / "records.jsonl");
  fill(context, messages, 1000);
  for (auto _ : state) benchmark::DoNotOptimize(context.estimated_tokens());
}

BENCHMARK(BM_EstimateOnly)->Arg(100)->Arg(10000)->ArgNames({"messages"});

}  // namespace
}  // namespace quorvel::agent_core
