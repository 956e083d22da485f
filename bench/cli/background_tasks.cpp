// The program's own CPU per background task: one reply starts N background `sleep 1` commands
// (at the default running limit), and the program runs them all and hands their completion
// notices to the model. The CPU of the program's threads (not of its commands) from the first
// request to the request that carries the last notice, divided by N; the target is that the
// figure at 2,000 tasks stays within 1.25 times the figure at 250.
//
// QUORVEL_BENCH_SLEEP=SECONDS sets another length for the commands (the default is 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/child_run.h"
#include "support/fake_provider.h"

namespace {

using quorvel::bench::quorvel_binary;
using quorvel::bench::ScratchHome;
namespace support = quorvel::test_support;

// The CPU seconds of the process's own threads so far; negative when it cannot be read.
double own_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long user = 0;
  long system = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stol(field);
    if (index == 15) system = std::stol(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string sleep_seconds() {
  const char* chosen = std::getenv("QUORVEL_BENCH_SLEEP");
  return chosen != nullptr && *chosen != '\0' ? chosen : "1";
}

void BM_BackgroundTaskCost(benchmark::State& state) {
  const auto tasks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ScratchHome scratch("bench-background");
    support::FakeProvider fake;
    std::vector<std::string> chunks;
    for (int i = 0; i < tasks; ++i) {
      const nlohmann::json arguments = {{"command", "sleep " + sleep_seconds()},
                                        {"run_in_background", true},
                                        {"description", "nap " + std::to_string(i)}};
      chunks.push_back(
          support::tool_call_chunk(i, "call" + std::to_string(i), "bash", arguments.dump()));
    }
    chunks.push_back(support::finish_chunk("tool_calls"));
    fake.enqueue(support::sse_reply(support::sse_body(chunks)));
    // Notices may come one at a time, each with a request of its own.
    for (int i = 0; i <= tasks; ++i) {
      fake.enqueue(support::sse_reply(
          support::sse_body({support::text_chunk("ok"), support::finish_chunk("stop")})));
    }

    std::atomic<pid_t> child{-1};
    std::atomic<int> requests{0};
    std::atomic<double> first_cpu{-1};
    std::atomic<double> last_cpu{-1};
    fake.on_request([&](const support::RecordedRequest&) {
      const double cpu = own_cpu_seconds(child.load());
      if (requests.fetch_add(1) == 0) first_cpu = cpu;
      last_cpu = cpu;
    });

    const auto env = scratch.environment(
        {"QUORVEL_PROVIDER=openai", "OPENAI_BASE_URL=" + fake.base_url(), "OPENAI_API_KEY=x"});
    std::vector<std::string> argv = {quorvel_binary(), "--permission-mode", "bypass_permissions",
                                     "-p", "go"};
    std::vector<char*> argv_ptrs;
    for (auto& arg : argv) argv_ptrs.push_back(arg.data());
    argv_ptrs.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> env_ptrs;
    for (auto& entry : env_copy) env_ptrs.push_back(entry.data());
    env_ptrs.push_back(nullptr);
    const std::string work = scratch.work_dir().string();
    const std::string out = scratch.output_file().string();

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(0);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
      ::_exit(127);
    }
    child = pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || first_cpu < 0 || requests < 2) {
      state.SkipWithError("the program did not finish its run");
      return;
    }
    const double per_task = (last_cpu - first_cpu) / tasks;
    state.SetIterationTime(per_task);
    state.counters["cpu_ms_per_task"] = per_task * 1000;
    state.counters["requests"] = requests.load();
  }
}

BENCHMARK(BM_BackgroundTaskCost)
    ->Arg(250)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
