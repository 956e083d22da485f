#pragma once

// The line editor's history file as the editor itself reads it back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/interactive/line_editor.h"

namespace quorvel::cli::testing {

// An editor whose input is a pipe already closed: it has no keys to read, only its history.
inline std::unique_ptr<LineEditor> piped_editor() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto made = LineEditor::create(LineEditorStreams{fds[0], stdout, stderr});
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

// The lines of the history file at `path`; none when there is no file the editor accepts.
inline std::vector<std::string> saved_history(const std::filesystem::path& path) {
  auto editor = piped_editor();
  if (!editor || !editor->load_history(path)) return {};
  return editor->history_lines();
}

}  // namespace quorvel::cli::testing
