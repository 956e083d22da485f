// Memory of the quorvel binary whose MCP server lists tools with large input schemas: 20 tools of
// 255 KiB schemas of empty objects ({"type":"object","x":[{},{},...]}), and 40 tools of 246 KB
// schemas of plain properties ("pN":{"type":"string"}), both ten tools to a page. Each run is
// `quorvel -p hi` against the fake provider, which waits for the server's tools first; it
// reports the program's peak resident memory, that of the same run without the server (the
// baseline), the listing's text, and how far the peak lies above the baseline in multiples of
// that text (target: under 3).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/child_run.h"
#include "support/fake_provider.h"

namespace {

using quorvel::bench::ChildRun;
using quorvel::bench::quorvel_binary;
using quorvel::bench::run_child;
using quorvel::bench::ScratchHome;

constexpr const char* kReplyText = "the tools are listed";

struct Listing {
  int tools = 0;
  const char* schema = "";
  int schema_bytes = 0;
};

// The text the server lists: its tools' names, descriptions and schemas.
double listing_text_mib(const Listing& listing) {
  return static_cast<double>(listing.tools) * (listing.schema_bytes + 60) / (1 << 20);
}

class ListingRunner {
 public:
  bool usable() const { return scratch_.usable(); }

  // One run with the server listing `listing`, or none for the baseline run without a server.
  std::optional<ChildRun> run(const Listing* listing) {
    scratch_.reset_program_folder();
    if (listing != nullptr) {
      std::filesystem::create_directories(scratch_.config_dir() / "quorvel");
      std::ofstream(scratch_.config_dir() / "quorvel" / "config.toml")
          << "[[mcp_servers]]\nname = \"large\"\ncommand = \"" << QUORVEL_HOSTILE_MCP_SERVER
          << "\"\nargs = [\"--tools\", \"" << listing->tools << "\", \"--schema\", \""
          << listing->schema << "\", \"--schema-bytes\", \"" << listing->schema_bytes
          << "\", \"--page\", \"10\"]\n";
    }
    fake_.enqueue(quorvel::test_support::sse_reply(
        quorvel::test_support::sse_body({quorvel::test_support::text_chunk(kReplyText),
                                         quorvel::test_support::finish_chunk("stop")})));
    const auto env = scratch_.environment(
        {"QUORVEL_PROVIDER=openai", "OPENAI_BASE_URL=" + fake_.base_url(), "OPENAI_API_KEY=x"});
    auto child =
        run_child({quorvel_binary(), "-p", "hi"}, env, scratch_.work_dir(), scratch_.output_file());
    if (!child || child->exit_code != 0 || child->output.find(kReplyText) == std::string::npos ||
        child->peak_rss_kib == 0) {
      return std::nullopt;
    }
    return child;
  }

 private:
  const ScratchHome scratch_{"bench-mcp-listing"};
  quorvel::test_support::FakeProvider fake_;
};

// Args: 0 for 20 schemas of empty objects, 1 for 40 schemas of properties.
void BM_QuorvelMcpListing(benchmark::State& state) {
  const Listing listing = state.range(0) == 0 ? Listing{20, "empty-objects", 255 * 1024}
                                              : Listing{40, "properties", 246'000};
  ListingRunner runner;
  if (!runner.usable()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  double peak_mib = 0;
  double baseline_mib = 0;
  for (auto _ : state) {
    const auto baseline = runner.run(nullptr);
    const auto run = runner.run(&listing);
    if (!baseline || !run) {
      state.SkipWithError("quorvel -p did not print the scripted reply and end successfully");
      return;
    }
    state.SetIterationTime(run->wall_seconds);
    peak_mib = std::max(peak_mib, static_cast<double>(run->peak_rss_kib) / 1024);
    baseline_mib = std::max(baseline_mib, static_cast<double>(baseline->peak_rss_kib) / 1024);
  }
  const double text_mib = listing_text_mib(listing);
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["baseline_MiB"] = baseline_mib;
  state.counters["listing_text_MiB"] = text_mib;
  state.counters["above_baseline_per_text"] = (peak_mib - baseline_mib) / text_mib;
  state.SetLabel(state.range(0) == 0 ? "20 x 255 KiB of empty objects"
                                     : "40 x 246 KB of properties");
}
BENCHMARK(BM_QuorvelMcpListing)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
