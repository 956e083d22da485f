// A cron file of 130,000 jobs whose schedule never comes (the 31st of February): loading it, one
// scheduler pass over it (reading the file and looking for due jobs) and one listing. Before the
// next times were kept per job, each of these walked the calendar to its last year for every job.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_core/background/background_runtime.h"
#include "agent_core/background/background_task_manager.h"
#include "agent_core/planning/cron_scheduler.h"
#include "agent_core/planning/cron_store.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int kCronBenchJobs = 130'000;

struct CronBenchFile {
  fs::path dir;
  fs::path file;
  std::shared_ptr<agent_core::BackgroundRuntime> runtime;
  std::shared_ptr<agent_core::BackgroundTaskManager> manager;

  CronBenchFile() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    file = dir / "cron.json";
    std::string text = "[";
    for (int i = 0; i < kCronBenchJobs; ++i) {
      text += fmt::format(
          R"({}{{"id":"c{}","schedule_expr":"0 0 31 2 *","command":"true","cwd":"/","created_at":"2025-06-01T10:00:00Z"}})",
          i == 0 ? "" : ",", i);
    }
    (void)platform::write_file_atomic(file, text + "]");
    runtime = std::make_shared<agent_core::BackgroundRuntime>();
    manager = std::make_shared<agent_core::BackgroundTaskManager>(dir / "tasks", runtime);
  }
  ~CronBenchFile() {
    runtime->shutdown();
    fs::remove_all(dir);
  }
};

void BM_CronLoad(benchmark::State& state) {
  CronBenchFile bench;
  for (auto _ : state) {
    auto store = agent_core::CronStore::load(bench.manager, bench.file);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_CronLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CronPass(benchmark::State& state) {
  CronBenchFile bench;
  agent_core::CronJobs jobs;
  jobs.file = bench.file;
  const platform::UtcTime now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  (void)agent_core::cron_scheduler::claim_due_jobs(jobs, now);
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent_core::cron_scheduler::claim_due_jobs(jobs, now));
    benchmark::DoNotOptimize(agent_core::cron_scheduler::next_wakeup(jobs.map));
  }
}
BENCHMARK(BM_CronPass)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CronList(benchmark::State& state) {
  CronBenchFile bench;
  auto store = agent_core::CronStore::load(bench.manager, bench.file);
  if (!store) {
    state.SkipWithError("cannot load the cron file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*store)->list());
}
BENCHMARK(BM_CronList)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
