// One run's write of the session index when the folder already lists many sessions: the file
// re-read under its lock, this process's session laid over it and the whole written back. The
// CPU time per write should grow with the index, not with its square. And one run's load of it,
// with its peak memory: a few times the index's size, whatever the index holds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/session/session_store.h"
#include "peak_memory.h"
#include "platform/files.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;

class IndexFolder {
 public:
  IndexFolder() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~IndexFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Entries shaped like the ones runs leave: about 290 bytes each as written, as in the index of
// 160,000 sessions (46 MB) that took 142 s before ids were hashed.
std::string index_text(int sessions) {
  std::vector<SessionEntry> entries;
  entries.reserve(static_cast<std::size_t>(sessions));
  const platform::UtcTime time{std::chrono::nanoseconds{1'765'000'000'123'456'789}};
  for (int i = 0; i < sessions; ++i) {
    const std::string id = "session-" + std::to_string(i);
    entries.push_back(SessionEntry{id, "", "/home/u/.local/share/quorvel/records/" + id + ".jsonl",
                                   time, time, "kimi", "kimi-k2"});
  }
  auto text = write_session_index(entries);
  return text ? *text : std::string();
}

void BM_SessionIndexWrite(benchmark::State& state) {
  IndexFolder folder;
  const std::string text = index_text(static_cast<int>(state.range(0)));
  if (!platform::write_file_atomic(folder.path() / "index.json", text)) {
    state.SkipWithError("cannot write the index");
    return;
  }
  auto store = SessionStore::load(folder.path());
  int run = 0;
  for (auto _ : state) {
    // A new session each time, as a run of a session not yet listed adds one.
    const std::string id = "bench-run-" + std::to_string(run++);
    auto written = store.touch(id, id, folder.path() / (id + ".jsonl"), "kimi", "kimi-k2");
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.counters["index_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_SessionIndexWrite)
    ->Arg(20'000)
    ->Arg(80'000)
    ->Arg(160'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Loads the index `text` as a run starts, reporting the peak memory of the load.
void load_index(benchmark::State& state, std::string text) {
  IndexFolder folder;
  if (!platform::write_file_atomic(folder.path() / "index.json", text)) {
    state.SkipWithError("cannot write the index");
    return;
  }
  // Only what the load holds counts.
  const std::size_t bytes = text.size();
  text = std::string();
  double peak = 0;
  bool found = true;
  for (auto _ : state) {
    state.PauseTiming();
    bench::reset_peak_memory();
    state.ResumeTiming();
    {
      // Looked up rather than listed: a listing is a copy of every entry.
      auto store = SessionStore::load(folder.path());
      found = store.find_session_entry("session-0").has_value();
    }
    state.PauseTiming();
    peak = std::max(peak, bench::peak_memory_mib());
    state.ResumeTiming();
  }
  state.counters["index_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["listed"] = found ? 1 : 0;
  state.counters["peak_rss_MiB"] = peak;
}

void BM_SessionIndexRead(benchmark::State& state) {
  load_index(state, index_text(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SessionIndexRead)
    ->Arg(20'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// An index of 60 MiB of empty arrays, just under what is read: nothing in it is a session, and the
// file is set aside on the first load, so later iterations read no file.
void BM_SessionIndexReadEmptyArrays(benchmark::State& state) {
  std::string text = "[[]";
  text.reserve(std::size_t{60} << 20);
  while (text.size() + 4 <= (std::size_t{60} << 20)) text += ",[]";
  text += ']';
  load_index(state, std::move(text));
}
BENCHMARK(BM_SessionIndexReadEmptyArrays)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quorvel::cli
