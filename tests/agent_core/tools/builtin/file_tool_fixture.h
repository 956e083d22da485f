/*
 * Gives each file-tool test its own temporary tree: root/work becomes the tool context's working
 * directory and root/outside sits beside it. put, get and at all work relative to work(), and run
 * calls a tool with the shared context and cancel flag.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent_core/tools/tool_handler.h"
#include "platform/cancel_flag.h"

namespace quorvel::agent_core::testing {

// A fresh folder per test: root/work is the working directory, root/outside lies beyond it.
class FileToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "file-tools-XXXXXX").string();
    // mkdtemp writes the created name over the XXXXXX in pattern.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // canonical resolves symlinks in the temporary path, so root_ and work() are fully resolved.
    root_ = std::filesystem::canonical(pattern);
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(root_ / "outside");
    context_.working_dir = work();
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner permissions are restored first in case a test removed them; errors are ignored so
    // teardown never fails.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path work() const { return root_ / "work"; }

  void put(const std::filesystem::path& path, const std::string& bytes) const {
    // Parent folders are created, so nested paths such as "src/lib.rs" need no setup.
    std::filesystem::create_directories((work() / path).parent_path());
    std::ofstream(work() / path, std::ios::binary) << bytes;
  }
  std::string get(const std::filesystem::path& path) const {
    std::ifstream in(work() / path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string at(const std::filesystem::path& path) const { return (work() / path).string(); }

  ToolOutput run(const ToolHandler& tool, nlohmann::json arguments) {
    return tool.call(std::move(arguments), context_, "call-1", cancel_);
  }

  std::filesystem::path root_;
  ToolContext context_;
  platform::CancelFlag cancel_;
};

}  // namespace quorvel::agent_core::testing
