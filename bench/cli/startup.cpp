// Start-up cost of the quorvel binary, next to a trivial C++ program as the floor: the wall time
// from spawn to exit, the child's peak resident memory, and for a headless one-shot prompt the
// time from spawn until its first request reaches the fake provider. Also the peak memory of a
// headless run whose reply is long (30 MiB), against that of a short one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/child_run.h"
#include "support/fake_provider.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvel::bench::ChildRun;
using quorvel::bench::quorvel_binary;
using quorvel::bench::run_child;
using quorvel::bench::ScratchHome;
using quorvel::test_support::FakeProvider;

constexpr const char* kReplyText = "hello from the fake provider";

struct Totals {
  double peak_rss_kib_sum = 0;
  long peak_rss_kib_max = 0;

  void add(const ChildRun& run) {
    peak_rss_kib_sum += static_cast<double>(run.peak_rss_kib);
    peak_rss_kib_max = std::max(peak_rss_kib_max, run.peak_rss_kib);
  }
  void report(benchmark::State& state) const {
    using benchmark::Counter;
    state.counters["peak_rss_MiB"] = Counter(peak_rss_kib_sum / 1024.0, Counter::kAvgIterations);
    state.counters["peak_rss_max_MiB"] = static_cast<double>(peak_rss_kib_max) / 1024.0;
  }
};

// One program run per iteration, timed from spawn to reaping.
void run_program(benchmark::State& state, const std::vector<std::string>& argv) {
  const ScratchHome scratch;
  if (!scratch.usable()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  Totals totals;
  for (auto _ : state) {
    const auto run =
        run_child(argv, scratch.environment(), scratch.work_dir(), scratch.output_file());
    if (!run || run->exit_code != 0 || run->output.empty() || run->peak_rss_kib == 0) {
      state.SkipWithError("the program did not run to a successful end");
      break;
    }
    state.SetIterationTime(run->wall_seconds);
    totals.add(*run);
  }
  totals.report(state);
}

void BM_FloorProgram(benchmark::State& state) {
  run_program(state, {QUORVEL_FLOOR_BINARY});
}

void BM_FloorProgramWithCurl(benchmark::State& state) {
  run_program(state, {QUORVEL_FLOOR_CURL_BINARY});
}

void BM_QuorvelVersion(benchmark::State& state) {
  run_program(state, {quorvel_binary(), "--version"});
}

// Where the instant MCP servers of a run note when they listed their tools.
fs::path handshake_file(const ScratchHome& scratch, int server) {
  return scratch.home() / ("handshake-" + std::to_string(server));
}

// The latest time an instant server of the run listed its tools; none when a server did not.
std::optional<Clock::time_point> last_handshake(const ScratchHome& scratch, int servers) {
  std::optional<Clock::time_point> last;
  for (int i = 0; i < servers; ++i) {
    std::ifstream in(handshake_file(scratch, i));
    long long nanos = 0;
    if (!(in >> nanos)) return std::nullopt;
    const Clock::time_point at{
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos))};
    if (!last || at > *last) last = at;
  }
  return last;
}

// Runs `quorvel -p hi` against the fake provider in this process, in a scratch home whose
// configuration names `mcp_servers` instant stdio servers.
class HeadlessRunner {
 public:
  struct Run {
    ChildRun child;
    double first_request_seconds = 0;
    // From the last server's handshake to the first request: the start-up wait's own delay.
    std::optional<double> after_handshake_seconds;
  };

  explicit HeadlessRunner(int mcp_servers) : mcp_servers_(mcp_servers) {
    fake_.on_request([this](const quorvel::test_support::RecordedRequest&) {
      Clock::rep expected = 0;
      first_request_at_.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
    });
    for (int i = 0; i < mcp_servers; ++i) {
      config_ += "[[mcp_servers]]\nname = \"instant" + std::to_string(i) + "\"\ncommand = \"" +
                 std::string(QUORVEL_INSTANT_MCP_SERVER) + "\"\nargs = [\"" +
                 handshake_file(scratch_, i).string() + "\"]\n";
    }
  }

  bool usable() const { return scratch_.usable(); }

  // One run whose reply streams `body` in pieces of `piece_size` bytes (0: at once); it counts
  // when the program ends successfully having printed `expected` and at least `min_output`
  // bytes. Otherwise none, with `error` saying why.
  std::optional<Run> run(const std::string& body, std::string_view expected, std::size_t piece_size,
                         std::size_t min_output, std::string& error) {
    scratch_.reset_program_folder();
    if (mcp_servers_ > 0) {
      fs::create_directories(scratch_.config_dir() / "quorvel");
      std::ofstream(scratch_.config_dir() / "quorvel" / "config.toml") << config_;
      for (int i = 0; i < mcp_servers_; ++i) fs::remove(handshake_file(scratch_, i));
    }
    fake_.enqueue(quorvel::test_support::sse_reply(body, piece_size));
    first_request_at_ = 0;
    const auto env = scratch_.environment(
        {"QUORVEL_PROVIDER=openai", "OPENAI_BASE_URL=" + fake_.base_url(), "OPENAI_API_KEY=x"});
    auto child =
        run_child({quorvel_binary(), "-p", "hi"}, env, scratch_.work_dir(), scratch_.output_file());
    if (!child || child->exit_code != 0 || child->output.find(expected) == std::string::npos ||
        child->output.size() < min_output || child->peak_rss_kib == 0) {
      error = "quorvel -p did not print the scripted reply and end successfully";
      return std::nullopt;
    }
    if (first_request_at_ == 0) {
      error = "no request reached the fake provider";
      return std::nullopt;
    }
    Run run{std::move(*child)};
    const Clock::time_point arrived{Clock::duration{first_request_at_.load()}};
    run.first_request_seconds = std::chrono::duration<double>(arrived - run.child.spawned).count();
    if (mcp_servers_ > 0) {
      const auto handshake = last_handshake(scratch_, mcp_servers_);
      if (!handshake) {
        error = "an MCP server was never asked for its tools";
        return std::nullopt;
      }
      run.after_handshake_seconds = std::chrono::duration<double>(arrived - *handshake).count();
    }
    return run;
  }

 private:
  const int mcp_servers_;
  const ScratchHome scratch_;
  FakeProvider fake_;
  std::atomic<Clock::rep> first_request_at_{0};
  std::string config_;
};

// The streamed body of one reply whose text comes in `pieces`.
std::string text_reply_body(const std::vector<std::string>& pieces) {
  std::vector<std::string> payloads;
  payloads.reserve(pieces.size() + 2);
  for (const std::string& piece : pieces) {
    payloads.push_back(quorvel::test_support::text_chunk(piece));
  }
  payloads.push_back(quorvel::test_support::finish_chunk("stop"));
  payloads.push_back(quorvel::test_support::usage_chunk(3, 6, 9));
  return quorvel::test_support::sse_body(payloads);
}

// `quorvel -p hi`, one short scripted text reply per run, with `mcp_servers` instant stdio
// servers configured. Besides the wall time and the memory it records the time from spawn to the
// first request and, with servers, from the last server's handshake to the first request.
void headless_prompt(benchmark::State& state, int mcp_servers) {
  HeadlessRunner runner(mcp_servers);
  if (!runner.usable()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string body = text_reply_body({kReplyText});
  Totals totals;
  double first_request_seconds_sum = 0;
  double after_handshake_seconds_sum = 0;
  double after_handshake_seconds_max = 0;
  std::string error;
  for (auto _ : state) {
    const auto run = runner.run(body, kReplyText, 0, 0, error);
    if (!run) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(run->child.wall_seconds);
    totals.add(run->child);
    first_request_seconds_sum += run->first_request_seconds;
    if (run->after_handshake_seconds) {
      after_handshake_seconds_sum += *run->after_handshake_seconds;
      after_handshake_seconds_max =
          std::max(after_handshake_seconds_max, *run->after_handshake_seconds);
    }
  }
  totals.report(state);
  using benchmark::Counter;
  state.counters["first_request_ms"] =
      Counter(first_request_seconds_sum * 1000.0, Counter::kAvgIterations);
  if (mcp_servers > 0) {
    state.counters["after_last_handshake_ms"] =
        Counter(after_handshake_seconds_sum * 1000.0, Counter::kAvgIterations);
    state.counters["after_last_handshake_max_ms"] = after_handshake_seconds_max * 1000.0;
  }
}

// A text reply of 30 MiB streamed in 64-byte pieces, printed and written to the records file as
// by default. Besides its peak memory it reports how far that lies above the peak of a short
// reply (the program's baseline), in multiples of the reply's size.
void BM_QuorvelLongReply(benchmark::State& state) {
  constexpr std::size_t kReplyBytes = std::size_t{30} << 20;
  constexpr std::size_t kPieceBytes = 64;
  std::vector<std::string> pieces;
  pieces.reserve(kReplyBytes / kPieceBytes);
  for (std::size_t i = 0; i < kReplyBytes / kPieceBytes; ++i) {
    std::string piece = "word " + std::to_string(i) + " ";
    piece.resize(kPieceBytes - 1, 'x');
    piece += i % 16 == 15 ? '\n' : ' ';
    pieces.push_back(std::move(piece));
  }
  const std::string body = text_reply_body(pieces);
  HeadlessRunner runner(0);
  if (!runner.usable()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  std::string error;
  const auto baseline = runner.run(text_reply_body({kReplyText}), kReplyText, 0, 0, error);
  if (!baseline) {
    state.SkipWithError(error.c_str());
    return;
  }
  Totals totals;
  for (auto _ : state) {
    const auto run = runner.run(body, pieces.back(), 64 * 1024, kReplyBytes, error);
    if (!run) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(run->child.wall_seconds);
    totals.add(run->child);
  }
  totals.report(state);
  if (state.iterations() == 0) return;
  const double peak_kib = totals.peak_rss_kib_sum / static_cast<double>(state.iterations());
  const auto baseline_kib = static_cast<double>(baseline->child.peak_rss_kib);
  state.counters["baseline_MiB"] = baseline_kib / 1024.0;
  state.counters["above_baseline_per_reply"] =
      (peak_kib - baseline_kib) * 1024.0 / static_cast<double>(kReplyBytes);
}

// No MCP servers.
void BM_QuorvelHeadlessPrompt(benchmark::State& state) {
  headless_prompt(state, 0);
}

// Three stdio MCP servers that answer at once: their handshakes run side by side, and the first
// request should leave within 10 ms of the last one.
void BM_QuorvelHeadlessPromptWithThreeMcpServers(benchmark::State& state) {
  headless_prompt(state, 3);
}

BENCHMARK(BM_FloorProgram)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FloorProgramWithCurl)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_QuorvelVersion)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_QuorvelHeadlessPrompt)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_QuorvelHeadlessPromptWithThreeMcpServers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_QuorvelLongReply)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
