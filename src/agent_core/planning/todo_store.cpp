#include "agent_core/planning/todo_store.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "agent_core/planning/store_file_text.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

using conversation::TodoStatus;

// The read cap is 16 MiB.
constexpr std::size_t kMaxTodoFileBytes = std::size_t{16} << 20;

// Numbering starts at 0, so the first added item has id 0.
conversation::TodoList empty_list() {
  conversation::TodoList list;
  list.next_id = 0;
  return list;
}

}  // namespace

TodoStore::TodoStore() : list_(empty_list()) {}

tl::expected<std::unique_ptr<TodoStore>, AgentError> TodoStore::load(
    const std::filesystem::path& path) {
  auto store = std::make_unique<TodoStore>();
  // The path is bound before reading, so even a missing file yields a store that writes there on
  // its first change.
  store->file_ = path;
  auto text = platform::read_file_if_exists(path, kMaxTodoFileBytes);
  if (!text) {
    // A file on the folder path means the todos file cannot exist either.
    if (text.error().code == ENOTDIR) return store;
    std::string why = planning_files::os_text(text.error());
    // A non-regular path is reported and refused but not set aside.
    if (text.error().not_regular) {
      platform::notify_not_regular_store(path);
      return tl::unexpected(AgentError::config(std::move(why)));
    }
    platform::set_aside(path, fmt::format("failed to read todos file: {}", why));
    return tl::unexpected(AgentError::config(std::move(why)));
  }
  // No file yet means an empty list, bound to the path.
  if (!*text) return store;
  if (!platform::is_valid_utf8(**text)) {
    std::string why = "stream did not contain valid UTF-8";
    platform::set_aside(path, fmt::format("failed to read todos file: {}", why));
    return tl::unexpected(AgentError::config(std::move(why)));
  }
  auto list = conversation::todo_store::parse_list(**text);
  if (!list) {
    std::string why = list.error().text();
    platform::set_aside(path, fmt::format("invalid todos file: {}", why));
    return tl::unexpected(AgentError::config(std::move(why)));
  }
  store->list_ = std::move(*list);
  return store;
}

std::uint64_t TodoStore::add(std::string description) {
  std::lock_guard lock(mutex_);
  // Ids only grow until clear resets them, so a finished item's id is not reused in between.
  const std::uint64_t id = list_.next_id;
  list_.next_id += 1;
  list_.items.push_back({id, std::move(description), TodoStatus::Pending});
  (void)persist_locked();
  return id;
}

bool TodoStore::mark_done(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto& item : list_.items) {
    // Only the first matching item is changed; marking an item that is already done still returns
    // true and rewrites the file.
    if (item.id == id) {
      item.status = TodoStatus::Done;
      (void)persist_locked();
      return true;
    }
  }
  return false;
}

void TodoStore::clear() {
  std::lock_guard lock(mutex_);
  list_.items.clear();
  // After clear, the next add gets id 0 again.
  list_.next_id = 0;
  (void)persist_locked();
}

std::string TodoStore::render() const {
  std::lock_guard lock(mutex_);
  if (list_.items.empty()) return "No todos.";
  std::string out;
  for (const auto& item : list_.items) {
    if (!out.empty()) out += '\n';
    // Each line looks like "[ ] 0: write tests" or "[x] 1: run checks".
    out += fmt::format("{} {}: {}", item.status == TodoStatus::Done ? "[x]" : "[ ]", item.id,
                       item.description);
  }
  return out;
}

tl::expected<void, AgentError> TodoStore::persist() const {
  std::lock_guard lock(mutex_);
  // This public entry takes the mutex; persist_locked expects its caller to hold it already.
  return persist_locked();
}

tl::expected<void, AgentError> TodoStore::persist_locked() const {
  // An unbound store has nothing to save and reports success.
  if (!file_) return {};
  // The folder is not made: a store bound beside a records file that was never created stays
  // in memory rather than creating folders of its own.
  const std::string text = conversation::todo_store::write_list_pretty(list_);
  // The tool replaces the list whole, so the last writer's list is the list; the lock keeps a
  // write from landing in the middle of another store's read-and-write of the file.
  std::filesystem::path lock_path = *file_;
  lock_path += ".lock";
  auto held = platform::FileLock::acquire(lock_path);
  if (!held) return tl::unexpected(AgentError::config(planning_files::os_text(held.error())));
  // `held` stays in scope across the write, so the file lock is released only after it.
  if (auto written = platform::write_file_atomic(*file_, text); !written) {
    return tl::unexpected(AgentError::config(planning_files::os_text(written.error())));
  }
  return {};
}

conversation::TodoList TodoStore::list() const {
  std::lock_guard lock(mutex_);
  // This returns a copy taken under the lock, so the caller can read it without holding the mutex.
  return list_;
}

std::optional<std::filesystem::path> TodoStore::file() const {
  std::lock_guard lock(mutex_);
  return file_;
}

void TodoStore::set_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  file_ = std::move(path);
}

}  // namespace quorvel::agent_core
