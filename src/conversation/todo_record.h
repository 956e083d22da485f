#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "conversation/pretty_json_writer.h"
#include "conversation/read_error.h"

namespace quorvel::conversation {

enum class TodoStatus { Pending, Done };

// "Pending", "Done" (capitalised, unlike the goal statuses).
std::string_view todo_status_name(TodoStatus status);

struct TodoItem {
  std::uint64_t id = 0;
  std::string description;
  TodoStatus status = TodoStatus::Pending;

  // Writes the item as a pretty object where `out` stands.
  void serialize(PrettyJsonWriter& out) const;

  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// The todo list of a session.
struct TodoList {
  std::vector<TodoItem> items;
  std::uint64_t next_id = 1;  // the id the next added item receives

  friend bool operator==(const TodoList&, const TodoList&) = default;
};

namespace todo_store {

// The whole text of a todo side file.
std::string write_list_pretty(const TodoList& list);

// Reads a todo side file's whole text: one JSON object.
[[nodiscard]] tl::expected<TodoList, ReadError> parse_list(std::string_view text);

}  // namespace todo_store
}  // namespace quorvel::conversation
