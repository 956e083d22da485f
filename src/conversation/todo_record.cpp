#include "conversation/todo_record.h"

#include <array>
#include <limits>

#include "conversation/stored_fields.h"

namespace quorvel::conversation {
namespace {

using strict_json::Reader;

constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

bool read_item(Reader& reader, std::size_t i, TodoItem& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "description", "status"};
  strict_json::SeenKeys<kKeys.size()> keys(kKeys);
  const bool ok = reader.members(i, 3, "struct TodoItem", [&](std::size_t k, std::size_t v) {
    switch (keys.claim(reader, k)) {
      case 0: {
        auto id = reader.read_unsigned(v, kU64, "u64");
        if (!id) return false;
        out.id = *id;
        return true;
      }
      case 1: {
        auto text = reader.read_string(v);
        if (!text) return false;
        out.description = std::move(*text);
        return true;
      }
      case 2: {
        auto status = reader.read_enum(v, 4, {"Pending", "Done"});
        if (!status) return false;
        out.status = static_cast<TodoStatus>(*status);
        return true;
      }
      case 3:
        return true;
      default:
        return false;
    }
  });
  if (!ok) return false;
  for (std::size_t n = 0; n < kKeys.size(); ++n) {
    if (!keys.seen(n)) return reader.fail_missing(i, kKeys[n]);
  }
  return true;
}

bool read_list(Reader& reader, TodoList& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"items", "next_id"};
  strict_json::SeenKeys<kKeys.size()> keys(kKeys);
  const bool ok = reader.members(0, 1, "struct TodoList", [&](std::size_t k, std::size_t v) {
    switch (keys.claim(reader, k)) {
      case 0:
        out.items.clear();
        return reader.elements(v, 2, [&](std::size_t e) {
          TodoItem item;
          if (!read_item(reader, e, item)) return false;
          out.items.push_back(std::move(item));
          return true;
        });
      case 1: {
        auto id = reader.read_unsigned(v, kU64, "u64");
        if (!id) return false;
        out.next_id = *id;
        return true;
      }
      case 2:
        return true;
      default:
        return false;
    }
  });
  if (!ok) return false;
  for (std::size_t n = 0; n < kKeys.size(); ++n) {
    if (!keys.seen(n)) return reader.fail_missing(0, kKeys[n]);
  }
  return true;
}

}  // namespace

std::string_view todo_status_name(TodoStatus status) {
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
  for (const auto& item : list.items) item.serialize(out);
  out.end_array();
  out.key("next_id");
  out.number(list.next_id);
  out.end_object();
  return out.take();
}

tl::expected<TodoList, ReadError> parse_list(std::string_view text) {
  return stored_fields::read_file_text<TodoList>(text, read_list);
}

}  // namespace todo_store
}  // namespace quorvel::conversation
