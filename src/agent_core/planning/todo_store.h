#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "agent_core/agent_loop/agent_error.h"
#include "conversation/todo_record.h"

namespace quorvel::agent_core {

// The todo list of one agent. Each operation locks the store for its whole length, file write
// included. Without a file nothing is ever written; with one the whole list is rewritten after
// every change, and a failed write is dropped (the list in memory stays changed).
class TodoStore {
 public:
  // An empty list (the first item gets id 0) without a file.
  TodoStore();
  TodoStore(const TodoStore&) = delete;
  TodoStore& operator=(const TodoStore&) = delete;

  // The list of the todos file at `path`, bound to it; a missing file gives an empty list bound
  // to it. An unreadable or invalid file is a Config error and is set aside first, so that the
  // store the caller keeps can never overwrite it; a folder, FIFO or device is an error too, told
  // to the user and left as it is.
  [[nodiscard]] static tl::expected<std::unique_ptr<TodoStore>, AgentError> load(
      const std::filesystem::path& path);

  // Appends a pending item; its id.
  std::uint64_t add(std::string description);
  // Marks the first item with `id` done (again, if it already is); false when there is none.
  bool mark_done(std::uint64_t id);
  // Removes every item and restarts the numbering at 0.
  void clear();

  // "No todos." or one line "[x] 0: text" / "[ ] 1: text" per item, joined by line feeds.
  [[nodiscard]] std::string render() const;

  [[nodiscard]] tl::expected<void, AgentError> persist() const;

  [[nodiscard]] conversation::TodoList list() const;
  [[nodiscard]] std::optional<std::filesystem::path> file() const;
  // Binds the store to `path` (or unbinds it) without writing; the items stay.
  void set_file(std::optional<std::filesystem::path> path);

 private:
  [[nodiscard]] tl::expected<void, AgentError> persist_locked() const;

  mutable std::mutex mutex_;
  conversation::TodoList list_;
  std::optional<std::filesystem::path> file_;
};

}  // namespace quorvel::agent_core
