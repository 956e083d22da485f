// Searching source trees through the grep and glob tools, side by side with the reference
// command-line search tools on the same trees in the same run: single-threaded against their
// single-threaded runs, and on every core against their defaults. The reference times include
// their process start. At the end the ratios (ours / reference, medians when repeated) are
// printed together.
//
// The trees: the bench's own, made once (4,000 files of 200 lines in nested folders, a quarter
// of them ignored by a .gitignore), and a real one, this checkout plus /usr/include.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "agent_core/tools/builtin/glob_tool.h"
#include "agent_core/tools/builtin/grep_tool.h"
#include "platform/cancel_flag.h"

namespace {

namespace fs = std::filesystem;
using quorvel::agent_core::GlobTool;
using quorvel::agent_core::GrepTool;
using quorvel::agent_core::ToolContext;

// Removed again when the program ends.
struct TempTree {
  fs::path root;
  ~TempTree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const fs::path& bench_tree() {
  static const TempTree made{[] {
    std::string pattern = (fs::temp_directory_path() / "bench-search-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fs::temp_directory_path();
    const fs::path dir = fs::canonical(pattern);
    std::ofstream(dir / ".gitignore") << "*.gen.rs\ntarget/\n";
    fs::create_directories(dir / ".git");
    for (int i = 0; i < 4000; ++i) {
      const fs::path folder = dir / ("m" + std::to_string(i % 40)) / ("s" + std::to_string(i % 7));
      fs::create_directories(folder);
      const std::string name = "f" + std::to_string(i) + (i % 4 == 0 ? ".gen.rs" : ".rs");
      std::ofstream out(folder / name);
      for (int line = 0; line < 200; ++line) {
        out << "    let value_" << line << " = compute(" << i << ", " << line << ");"
            << (line % 50 == 0 ? " // TODO: check the bounds" : "") << "\n";
      }
    }
    return dir;
  }()};
  return made.root;
}

struct SearchCase {
  std::string name;
  std::vector<fs::path> roots;  // the first is the working folder
  std::string pattern;
};

std::string shell_quoted(const std::string& text) {
  return "'" + text + "'";
}

std::string roots_text(const std::vector<fs::path>& roots) {
  std::string text;
  for (const fs::path& root : roots) text += " " + shell_quoted(root.string());
  return text;
}

// The records the tool returns for every root, all of them.
std::size_t grep_with_tool(const GrepTool& tool, const SearchCase& c) {
  ToolContext context;
  context.working_dir = c.roots.front();
  context.allowed_dirs = c.roots;
  quorvel::platform::CancelFlag cancel;
  std::size_t records = 0;
  for (const fs::path& root : c.roots) {
    auto output = tool.call({{"pattern", c.pattern},
                             {"path", root.string()},
                             {"output_limit", std::numeric_limits<std::int64_t>::max()}},
                            context, "bench", cancel);
    if (output.is_error) return 0;
    const std::string text = output.text();
    if (text == "No matches found.") continue;
    records += 1;
    for (char ch : text) records += ch == '\n' ? 1 : 0;
  }
  return records;
}

// Runs `command` in `dir`; its exit status, or -1 when it did not exit.
int run_shell(const fs::path& dir, const std::string& command) {
  const std::string line = "cd " + shell_quoted(dir.string()) + " && " + command;
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t output_lines(const fs::path& dir, const std::string& command) {
  const std::string line = "cd " + shell_quoted(dir.string()) + " && " + command + " 2>/dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::size_t lines = 0;
  char buffer[65536];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
    for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n' ? 1 : 0;
  }
  ::pclose(pipe);
  return lines;
}

void tool_grep(benchmark::State& state, SearchCase c, std::size_t threads) {
  const GrepTool tool(threads);
  std::size_t records = 0;
  for (auto _ : state) records = grep_with_tool(tool, c);
  state.counters["matches"] = static_cast<double>(records);
}

// The reference exits with 1 when nothing matched and 2 on an error.
void reference_grep(benchmark::State& state, SearchCase c, std::string options) {
  const std::string command =
      "rg " + options + " -n -H --no-heading -e " + shell_quoted(c.pattern) + roots_text(c.roots);
  for (auto _ : state) {
    const int status = run_shell(c.roots.front(), command + " > /dev/null 2>&1");
    if (status != 0 && status != 1) {
      state.SkipWithError("the reference tool is not installed");
      break;
    }
  }
  state.counters["matches"] = static_cast<double>(output_lines(c.roots.front(), command));
}

void tool_glob(benchmark::State& state) {
  const GlobTool tool;
  ToolContext context;
  context.working_dir = bench_tree();
  quorvel::platform::CancelFlag cancel;
  for (auto _ : state) {
    auto output = tool.call({{"pattern", "**/*.rs"}, {"limit", 100000}}, context, "bench", cancel);
    if (output.is_error) state.SkipWithError("glob failed");
    benchmark::DoNotOptimize(output);
  }
}

void reference_glob(benchmark::State& state) {
  for (auto _ : state) {
    if (run_shell(bench_tree(), "fdfind -j1 -p --glob '**/*.rs' > /dev/null") != 0) {
      state.SkipWithError("the reference tool is not installed");
      break;
    }
  }
}

struct Pairing {
  std::string ours;
  std::string reference;
};

// Prints as usual and keeps each benchmark's real time (the median when repeated).
class PairingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      real_ms_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
  }

  void print_ratios(const std::vector<Pairing>& pairings) const {
    std::printf("\n%-44s %12s %12s %8s\n", "ours vs reference (real time, ms)", "ours", "reference",
                "ratio");
    for (const Pairing& p : pairings) {
      const auto ours = find(p.ours);
      const auto reference = find(p.reference);
      if (ours == real_ms_.end() || reference == real_ms_.end()) continue;
      std::printf("%-44s %12.2f %12.2f %7.2fx\n", p.ours.c_str(), ours->second, reference->second,
                  ours->second / reference->second);
    }
  }

 private:
  std::map<std::string, double>::const_iterator find(const std::string& name) const {
    // Registered names gain "/real_time" when run.
    return real_ms_.find(name + "/real_time");
  }

  std::map<std::string, double> real_ms_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<SearchCase> cases = {
      {"bench_tree", {bench_tree()}, "TODO: \\w+ the"},
      // A literal every match holds, and a pattern without one.
      {"source_tree_literal", {QUORVEL_SOURCE_DIR, "/usr/include"}, "#include <\\w+\\.h>"},
      {"source_tree_regex", {QUORVEL_SOURCE_DIR, "/usr/include"}, "[A-Z]{3,}_[A-Z]+\\(\\w+"},
  };
  std::vector<Pairing> pairings;
  auto add = [](const std::string& name, auto&& fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  for (const SearchCase& c : cases) {
    const std::string base = "grep/" + c.name;
    add(base + "/ours_j1", [c](benchmark::State& s) { tool_grep(s, c, 1); });
    add(base + "/reference_j1", [c](benchmark::State& s) { reference_grep(s, c, "-j1"); });
    add(base + "/ours", [c](benchmark::State& s) { tool_grep(s, c, 0); });
    add(base + "/reference", [c](benchmark::State& s) { reference_grep(s, c, ""); });
    pairings.push_back({base + "/ours_j1", base + "/reference_j1"});
    pairings.push_back({base + "/ours", base + "/reference"});
  }
  add("glob/bench_tree/ours", tool_glob);
  add("glob/bench_tree/reference_j1", reference_glob);
  pairings.push_back({"glob/bench_tree/ours", "glob/bench_tree/reference_j1"});

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PairingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(pairings);
  benchmark::Shutdown();
  return 0;
}
