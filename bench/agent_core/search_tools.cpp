// Searching a source tree through the grep and glob tools, against the reference command-line
// search tools on the same tree (single-threaded, as our tools are). The tree is made once:
// 4,000 files of 200 lines in nested folders, a quarter of them ignored by a .gitignore.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_core/tools/builtin/glob_tool.h"
#include "agent_core/tools/builtin/grep_tool.h"
#include "platform/cancel_flag.h"

namespace {

namespace fs = std::filesystem;
using quorvel::agent_core::GlobTool;
using quorvel::agent_core::GrepTool;
using quorvel::agent_core::ToolContext;

// Removed again when the program ends.
struct Tree {
  fs::path root;
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const fs::path& tree() {
  static const Tree made{[] {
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

ToolContext context_for_tree() {
  ToolContext context;
  context.working_dir = tree();
  return context;
}

void BM_GrepTool(benchmark::State& state) {
  const GrepTool tool;
  const ToolContext context = context_for_tree();
  quorvel::platform::CancelFlag cancel;
  for (auto _ : state) {
    auto output = tool.call({{"pattern", "TODO: \\w+ the"}, {"output_limit", 100000}}, context,
                            "bench", cancel);
    if (output.is_error) state.SkipWithError("grep failed");
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobTool(benchmark::State& state) {
  const GlobTool tool;
  const ToolContext context = context_for_tree();
  quorvel::platform::CancelFlag cancel;
  for (auto _ : state) {
    auto output = tool.call({{"pattern", "**/*.rs"}, {"limit", 100000}}, context, "bench", cancel);
    if (output.is_error) state.SkipWithError("glob failed");
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_reference(benchmark::State& state, const std::string& command) {
  const std::string line = "cd '" + tree().string() + "' && " + command + " > /dev/null";
  for (auto _ : state) {
    if (std::system(line.c_str()) != 0) {
      state.SkipWithError("the reference tool is not installed");
      break;
    }
  }
}

void BM_ReferenceGrep(benchmark::State& state) {
  run_reference(state, "rg -j1 -n -H --no-heading 'TODO: \\w+ the'");
}
BENCHMARK(BM_ReferenceGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceGlob(benchmark::State& state) {
  run_reference(state, "fdfind -j1 -p --glob '**/*.rs'");
}
BENCHMARK(BM_ReferenceGlob)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
