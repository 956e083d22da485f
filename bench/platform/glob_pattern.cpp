// Glob matching cost: the built-in sensitive-file pattern and a tool-style pattern over a set
// of repository-like paths, and a star-heavy pattern over a long text.
#include "platform/glob_pattern.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// The 10,000 paths spread over 97 module and 13 sub directories. Every third path ends in .rs, for
// example i=3 gives src/module3/sub3/file3.rs, and the rest end in .txt.
std::vector<std::string> sample_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i < 10000; ++i) {
    paths.push_back("src/module" + std::to_string(i % 97) + "/sub" + std::to_string(i % 13) +
                    "/file" + std::to_string(i) + (i % 3 == 0 ? ".rs" : ".txt"));
  }
  return paths;
}

void match_all(benchmark::State& state, const char* pattern) {
  auto glob = quorvel::platform::GlobPattern::compile(pattern);
  const auto paths = sample_paths();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& path : paths) {
      hits += glob->matches(path) ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  // Each iteration matches every sample path once, so items equal iterations times 10,000.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

void BM_SensitiveFiles(benchmark::State& state) {
  match_all(state, "**/{.env*,.ssh/**,*.key,*.pem,.git/config,.git-credentials,id_*}");
}
BENCHMARK(BM_SensitiveFiles);

void BM_ToolPattern(benchmark::State& state) {
  match_all(state, "src/**/*.rs");
}
BENCHMARK(BM_ToolPattern);

void BM_ManyStarsLongText(benchmark::State& state) {
  // The text is all 'a' and the pattern ends in 'b', so every match fails. Text lengths of 1 KiB
  // and 64 KiB show how the cost of placing eight stars grows with text length.
  auto glob = quorvel::platform::GlobPattern::compile("*a*a*a*a*a*a*a*a*b");
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(glob->matches(text));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManyStarsLongText)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace
