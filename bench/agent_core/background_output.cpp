// Capturing a chatty background command: `seq 1 2000000` run as a background task, against the
// same command with its output redirected to a file by the shell. Compare the two real times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent_core/background/background_runtime.h"
#include "agent_core/background/background_task_manager.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using quorvel::agent_core::BackgroundRuntime;
using quorvel::agent_core::BackgroundTaskManager;

constexpr const char* kCommand = "seq 1 2000000";

// Returns an empty path when mkdtemp fails; otherwise the folder that mkdtemp created from the
// pattern.
fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void BM_BackgroundTask(benchmark::State& state) {
  const fs::path dir = temp_folder();
  auto runtime = std::make_shared<BackgroundRuntime>();
  BackgroundTaskManager manager(dir / "tasks", runtime);
  for (auto _ : state) {
    (void)manager.spawn_shell(kCommand, dir, {}, std::nullopt);
    // Each timed iteration ends only once pending_count turns nonzero, polled every 200
    // microseconds, so the spawn alone is not what gets measured.
    while (manager.pending_count() == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Drained after every wait, with the result kept from being optimised away.
    benchmark::DoNotOptimize(manager.drain_notifications());
  }
  // The runtime is shut down before dir is removed, since the manager's tasks folder lives inside
  // it.
  runtime->shutdown();
  fs::remove_all(dir);
}
BENCHMARK(BM_BackgroundTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ShellRedirect(benchmark::State& state) {
  const fs::path dir = temp_folder();
  // The shell itself writes into out.txt, and each run truncates it, so no output passes through
  // this process.
  const std::string command = std::string(kCommand) + " > " + (dir / "out.txt").string();
  for (auto _ : state) {
    auto process =
        quorvel::platform::SystemProcessLauncher().start(quorvel::platform::shell_command(command));
    // Skips and leaves the loop, so a failed start is not timed as a run.
    if (!process) {
      state.SkipWithError("cannot start the shell");
      break;
    }
    benchmark::DoNotOptimize(process->wait());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ShellRedirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
