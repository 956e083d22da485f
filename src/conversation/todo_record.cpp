#include "conversation/todo_record.h"

#include <array>
#include <limits>

#include "conversation/stored_fields.h"
#include "conversation/strict_record.h"

namespace quorvel::conversation {
namespace {

using strict_json::Field;
using strict_json::kRequired;
using strict_json::Reader;
using strict_json::value_into;

// Passed as the upper limit to read_unsigned, so the whole 64-bit range is allowed for ids and
// next_id.
constexpr std::uint64_t kTodoU64Max = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> u64(Reader& reader, std::size_t i, std::size_t) {
  return reader.read_unsigned(i, kTodoU64Max, "u64");
}

std::optional<TodoStatus> todo_status(Reader& reader, std::size_t i, std::size_t depth) {
  auto status = reader.read_enum(i, depth, {"Pending", "Done"});
  if (!status) return std::nullopt;
  return static_cast<TodoStatus>(*status);
}

bool read_item(Reader& reader, std::size_t i, std::size_t depth, TodoItem& out) {
  static constexpr std::array<Field<TodoItem>, 3> kFields = {{
      {"id", value_into<&TodoItem::id, u64>, kRequired},
      {"description", value_into<&TodoItem::description, strict_json::string_value>, kRequired},
      {"status", value_into<&TodoItem::status, todo_status>, kRequired},
  }};
  return read_record(reader, i, depth, "struct TodoItem", kFields, out);
}

bool read_todo_list(Reader& reader, TodoList& out) {
  static constexpr std::array<Field<TodoList>, 2> kFields = {{
      {"items", strict_json::list_into<&TodoList::items, read_item>, kRequired},
      {"next_id", value_into<&TodoList::next_id, u64>, kRequired},
  }};
  // The list is the root record and starts at position 0 with depth 1, while each item gets its
  // position and depth from list_into.
  return read_record(reader, 0, 1, "struct TodoList", kFields, out);
}

}  // namespace

std::string_view todo_status_name(TodoStatus status) {
  // Any value other than Done is written as Pending.
  return status == TodoStatus::Done ? "Done" : "Pending";
}

void TodoItem::serialize(PrettyJsonWriter& out) const {
  out.begin_object();
  out.key("id");
  out.number(id);
  out.key("description");
  out.string(description);
  out.key("status");
  out.string(todo_status_name(status));
  out.end_object();
}

namespace todo_store {

std::string write_list_pretty(const TodoList& list) {
  PrettyJsonWriter out;
  out.begin_object();
  out.key("items");
  out.begin_array();
  // Items are written in vector order, and an empty list gives an empty array.
  for (const auto& item : list.items) item.serialize(out);
  out.end_array();
  out.key("next_id");
  out.number(list.next_id);
  out.end_object();
  return out.take();
}

tl::expected<TodoList, ReadError> parse_list(std::string_view text) {
  return stored_fields::read_file_text<TodoList>(text, read_todo_list);
}

}  // namespace todo_store
}  // namespace quorvel::conversation
