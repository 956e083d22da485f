#pragma once

// Runs the built program headless against the loopback fake provider, in a fresh folder with a
// home and configuration folder of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cli/program_runner.h"
#include "support/fake_provider.h"

namespace quorvel::cli {

// A streamed reply that calls these tools (id, name, arguments) in one message.
inline std::string tool_reply(
    const std::vector<std::tuple<std::string, std::string, nlohmann::json>>& calls) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [id, name, arguments] = calls[i];
    chunks.push_back(test_support::tool_call_chunk(i, id, name, arguments.dump()));
  }
  chunks.push_back(test_support::finish_chunk("tool_calls"));
  chunks.push_back(test_support::usage_chunk(10, 5, 15));
  return test_support::sse_body(chunks);
}

// A streamed reply of plain text.
inline std::string text_reply(const std::string& text) {
  std::vector<std::string> chunks;
  chunks.push_back(test_support::text_chunk(text));
  chunks.push_back(test_support::finish_chunk("stop"));
  chunks.push_back(test_support::usage_chunk(20, 7, 27));
  return test_support::sse_body(chunks);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The names of the tools a request offered, in its order.
inline std::vector<std::string> offered_tools(const test_support::RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& tool : request.json["tools"]) {
    names.push_back(tool["function"]["name"].get<std::string>());
  }
  return names;
}

class HeadlessBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-headless-XXXXXX";
    root_ = mkdtemp(pattern);
    work_ = root_ / "work";
    std::filesystem::create_directories(work_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Every process of a test shares the home and configuration folders; each may have a model of
  // its own.
  std::map<std::string, std::string> env(const test_support::FakeProvider& provider) const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", root_.string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"QUORVEL_PROVIDER", "openai"},
        {"OPENAI_BASE_URL", provider.base_url()},
        {"OPENAI_API_KEY", "test-key"},
        {"OPENAI_MODEL_NAME", "test-model"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
  }
  std::map<std::string, std::string> env() const { return env(provider_); }

  testing::RunningProgram start(std::vector<std::string> args) {
    return start(std::move(args), provider_);
  }
  testing::RunningProgram start(std::vector<std::string> args,
                                const test_support::FakeProvider& provider) {
    args.insert(args.begin(), QUORVEL_BINARY);
    return testing::RunningProgram(args, env(provider), work_);
  }

  testing::ProgramResult run(std::vector<std::string> args, const std::string& input = {}) {
    testing::RunningProgram child = start(std::move(args));
    if (!input.empty()) child.write_input(input);
    return child.finish();
  }

  // Starts the program, waits for its first request, lets it go on for `settle` and sends it
  // Ctrl-C; nothing when no request came within five seconds.
  std::optional<testing::ProgramResult> interrupt_after_request(std::vector<std::string> args,
                                                                std::chrono::milliseconds settle) {
    // Shared with the observer, which the provider keeps after this returns.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    provider_.on_request([asked](const auto&) { *asked = true; });
    testing::RunningProgram child = start(std::move(args));
    for (int i = 0; i < 500 && !*asked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!*asked) return std::nullopt;
    std::this_thread::sleep_for(settle);
    kill(child.pid(), SIGINT);
    return child.finish();
  }

  std::filesystem::path config_folder() const { return root_ / "config" / "quorvel"; }

  std::filesystem::path records_file(const std::string& session = "default") const {
    return config_folder() / "records" / (session + ".jsonl");
  }

  std::vector<nlohmann::json> records(const std::string& session = "default") const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(records_file(session));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

  std::filesystem::path root_;
  std::filesystem::path work_;
  test_support::FakeProvider provider_;
};

}  // namespace quorvel::cli
