// Cost of collecting a chatty foreground command through the bash tool, against the floor: the
// same command with its output sent to a file by the shell itself.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agent_core/tools/builtin/bash_tool.h"
#include "platform/cancel_flag.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using quorvel::agent_core::BashTool;
using quorvel::agent_core::ToolContext;

constexpr const char* kCommand = "seq 1 2000000";

fs::path scratch_folder() {
  std::string pattern = (fs::temp_directory_path() / "bench-bash-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fs::temp_directory_path();
  // The canonical path of the new folder, which also becomes the bash tool's working directory.
  return fs::canonical(pattern);
}

void BM_BashToolForeground(benchmark::State& state) {
  const BashTool tool;
  ToolContext context;
  context.working_dir = scratch_folder();
  quorvel::platform::CancelFlag cancel;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto output = tool.call({{"command", kCommand}, {"timeout", 300}}, context, "bench", cancel);
    // Marks the run as failed without leaving the loop, so the remaining iterations still run.
    if (output.is_error) state.SkipWithError("the command failed");
    benchmark::DoNotOptimize(output);
    state.PauseTiming();
    // Joining the parts into one text is the caller's cost, not the tool's.
    bytes = output.text().size();
    state.ResumeTiming();
  }
  // The last run's byte count times the number of iterations, which holds only while every run
  // prints the same output.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  fs::remove_all(context.working_dir);
}

void BM_ShellRedirectedToFile(benchmark::State& state) {
  const fs::path folder = scratch_folder();
  const fs::path file = folder / "out.txt";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto options = quorvel::platform::shell_command(std::string(kCommand) + " > " + file.string());
    auto process = quorvel::platform::SystemProcessLauncher().start(options);
    if (!process) {
      state.SkipWithError("the shell could not be started");
      break;
    }
    auto waited = process->wait();
    // A failed wait or a nonzero exit marks the error, but the loop goes on.
    if (!waited || waited->exit_code != 0) state.SkipWithError("the command failed");
    // Read from the file after each run; seq 1 2000000 writes 14,888,896 bytes, eight for each of
    // the 1,000,001 seven-digit numbers plus the shorter ones.
    bytes = fs::file_size(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  fs::remove_all(folder);
}

// Real time, since the measured work runs in child processes whose CPU time the main thread's
// measure leaves out.
BENCHMARK(BM_ShellRedirectedToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BashToolForeground)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
