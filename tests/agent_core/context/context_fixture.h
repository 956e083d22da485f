/*
 * Test helpers shared by the context tests: a temporary folder that removes itself, and short
 * builders for user, assistant, system, tool-result and tool-call messages, so test tables can
 * state whole histories in one line. The builders only fill fields of Message and ToolCall; every
 * call made through calls gets the default name read_file and the arguments {}.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversation/message.h"

namespace quorvel::agent_core::testing {

using conversation::ContentPart;
using conversation::Message;
using conversation::Role;
using conversation::ToolCall;

// A private folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-context-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself. On failure this only records a
    // test failure, and path_ keeps the unreplaced pattern.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions are added first so remove_all can enter folders a test made unreadable or
    // unwritable. Errors are swallowed so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Message user(std::string text) {
  return Message::text(Role::User, std::move(text));
}
inline Message assistant(std::string text) {
  return Message::text(Role::Assistant, std::move(text));
}
inline Message system(std::string text) {
  return Message::text(Role::System, std::move(text));
}
// The default text "ok" keeps table rows short when only the id matters.
inline Message result(std::string id, std::string text = "ok") {
  return Message::tool_result(std::move(id), std::move(text));
}
inline ToolCall call(std::string id, std::string name = "read_file",
                     std::optional<std::string> arguments = std::string("{}")) {
  ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}
// An assistant message with optional text and calls with the given ids.
inline Message calls(std::vector<std::string> ids, std::string text = "") {
  Message m;
  m.role = Role::Assistant;
  // Empty text adds no part at all, so calls({"X"}) has no content, only the call.
  if (!text.empty()) m.content.push_back(ContentPart::text(std::move(text)));
  for (auto& id : ids) m.tool_calls.push_back(call(std::move(id)));
  return m;
}

}  // namespace quorvel::agent_core::testing
