#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversation/strict_json.h"

// Records read from tokens: an object whose known keys each fill one member of a struct. A record
// is described by a table of its fields; the loop that walks the members, rejects a known key
// given twice, skips the unknown ones and names the first missing required key is this one.
namespace quorvel::conversation::strict_json {

template <class Record>
struct Field {
  std::string_view key;
  // Reads the value at token `i`, nested at `depth`, into `out`; false once the reader failed.
  bool (*read)(Reader& reader, std::size_t i, std::size_t depth, Record& out);
  bool required = false;
};

inline constexpr bool kRequired = true;

// Reads the object at `i`, nested at `depth` (`expected` names it in a type error), field by
// field; member values sit one level deeper. The required fields are checked in table order once
// the whole object is read.
template <class Record, std::size_t N>
bool read_record(Reader& reader, std::size_t i, std::size_t depth, std::string_view expected,
                 const std::array<Field<Record>, N>& fields, Record& out) {
  std::array<bool, N> seen{};
  const bool ok = reader.members(i, depth, expected, [&](std::size_t k, std::size_t v) {
    const std::string_view key = reader.text(k);
    for (std::size_t n = 0; n < N; ++n) {
      if (fields[n].key != key) continue;
      if (seen[n]) return reader.fail_duplicate(k);
      seen[n] = true;
      return fields[n].read(reader, v, depth + 1, out);
    }
    return true;
  });
  if (!ok) return false;
  for (std::size_t n = 0; n < N; ++n) {
    if (fields[n].required && !seen[n]) return reader.fail_missing(i, fields[n].key);
  }
  return true;
}

// Reads the array at `i` into `out`, each element by `read_item(reader, index, depth, item)`.
template <class T, class ReadItem>
bool read_list(Reader& reader, std::size_t i, std::size_t depth, std::vector<T>& out,
               ReadItem read_item) {
  out.clear();
  return reader.elements(i, depth, [&](std::size_t e) {
    T item;
    if (!read_item(reader, e, depth + 1, item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

template <class>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
  using Record = R;
};
template <auto Member>
using RecordOf = typename MemberPointer<decltype(Member)>::Record;

// Field readers for a table, each filling the member `Member` of the record.

// `Read(reader, i, depth)` gives the value, or none once the reader failed.
template <auto Member, auto Read>
bool value_into(Reader& reader, std::size_t i, std::size_t depth, RecordOf<Member>& out) {
  auto value = Read(reader, i, depth);
  if (!value) return false;
  out.*Member = std::move(*value);
  return true;
}

// `ReadRecord(reader, i, depth, member)` reads a nested record (or a list, see ListOf).
template <auto Member, auto ReadRecord>
bool record_into(Reader& reader, std::size_t i, std::size_t depth, RecordOf<Member>& out) {
  return ReadRecord(reader, i, depth, out.*Member);
}

// As record_into, null giving none.
template <auto Member, auto ReadRecord>
bool optional_record_into(Reader& reader, std::size_t i, std::size_t depth, RecordOf<Member>& out) {
  auto& member = out.*Member;
  if (reader.at(i).kind == TokenKind::Null) {
    member.reset();
    return true;
  }
  return ReadRecord(reader, i, depth, member.emplace());
}

// Reads an array as read_list does, each element by `ReadItem`.
template <auto ReadItem>
struct ListOf {
  template <class T>
  bool operator()(Reader& reader, std::size_t i, std::size_t depth, std::vector<T>& out) const {
    return read_list(reader, i, depth, out, ReadItem);
  }
};

// An array, each element read by `ReadItem` (see read_list).
template <auto Member, auto ReadItem>
inline constexpr auto list_into = &record_into<Member, ListOf<ReadItem>{}>;

// As list_into, null giving none.
template <auto Member, auto ReadItem>
inline constexpr auto optional_list_into = &optional_record_into<Member, ListOf<ReadItem>{}>;

// Value readers for value_into.
inline std::optional<std::string> string_value(Reader& reader, std::size_t i, std::size_t) {
  return reader.read_string(i);
}
inline std::optional<std::optional<std::string>> optional_string_value(Reader& reader,
                                                                       std::size_t i, std::size_t) {
  return reader.read_optional_string(i);
}
inline std::optional<nlohmann::json> json_value(Reader& reader, std::size_t i, std::size_t depth) {
  return reader.read_value(i, depth);
}

}  // namespace quorvel::conversation::strict_json
