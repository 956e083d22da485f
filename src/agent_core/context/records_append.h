#pragma once

#include <filesystem>
#include <optional>
#include <tl/expected.hpp>

#include "conversation/message.h"
#include "platform/files.h"

namespace quorvel::platform {
class Clock;
}

namespace quorvel::agent_core::records {

// What preparing a records file for appending found at its end.
enum class TailRepair {
  None,        // missing, empty, or ending with a line feed
  Terminated,  // a readable unterminated last line: the next append puts its line feed first
  SetAside,    // an unreadable torn fragment moved to the returned side file
};

struct TailCheck {
  TailRepair repair = TailRepair::None;
  std::optional<std::filesystem::path> torn_copy;
};

// Makes a records file safe to append to. An unterminated last line that cannot be read is the
// remnant of an append that was cut short; a line feed after it would make it a bad middle line
// and fail every later resume. Such a fragment is copied to "NAME.torn-<UTC>" (0600) and the file
// is truncated where the fragment begins, with a warning. A missing file is fine.
[[nodiscard]] tl::expected<TailCheck, platform::FileError> prepare_for_append(
    const std::filesystem::path& path, platform::Clock& clock);

// Appends the version 1 records line of `message` in one write() on an O_APPEND descriptor
// (created 0600), with the credential of a call that carries one redacted. Parent folders are not
// created.
[[nodiscard]] tl::expected<void, platform::FileError> append_message(
    const std::filesystem::path& path, const conversation::Message& message);

}  // namespace quorvel::agent_core::records
