#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "conversation/read_error.h"
#include "conversation/record_error.h"
#include "platform/clock.h"
#include "platform/time_text.h"

namespace quorvel::conversation {

// One use of a skill. The file keeps whole seconds of `activated_at` only.
struct SkillActivation {
  std::string name;
  std::map<std::string, std::string> args;
  platform::UtcTime activated_at{};

  friend bool operator==(const SkillActivation&, const SkillActivation&) = default;
};

// The skills activated in a session, saved to a side file beside its records file.
struct ActiveSkills {
  std::vector<SkillActivation> activations;  // oldest first
  // Where save() writes; never stored in the file. Without it the list lives in memory only.
  std::optional<std::filesystem::path> path;
  // How many of the last activations the file does not hold yet (their save failed).
  std::size_t unsaved = 0;

  // Loads the file at `path`; a file that does not exist gives an empty list bound to it. A file
  // that is not UTF-8 or not a valid object is an error, and is set aside (NAME.bad-<time>) so
  // that the next save cannot overwrite it. A folder, FIFO or device is an error, told to the user
  // and left as it is.
  [[nodiscard]] static tl::expected<ActiveSkills, RecordError> load(
      const std::filesystem::path& path);

  // What every caller does with load(): on an error, log it and go on with an empty list bound
  // to the same path.
  static ActiveSkills load_or_empty(const std::filesystem::path& path);

  // Replaces the bound file as a whole (atomically, 0600 when new); does nothing without a path.
  // The folder is not created.
  [[nodiscard]] tl::expected<void, RecordError> save() const;

  // Appends an activation at the clock's current time and saves it: under the file's lock
  // (`<file>.lock`) the file is read again, and this list's activations that it does not hold
  // yet are added after what other runs of the session wrote; the list then is what the file
  // holds. A file that cannot be read is not written over. The entry stays in the list whether
  // or not the save succeeds, and goes with the next save.
  [[nodiscard]] tl::expected<void, RecordError> activate(std::string_view name,
                                                         std::map<std::string, std::string> args,
                                                         platform::Clock& clock);
  [[nodiscard]] tl::expected<void, RecordError> activate(std::string_view name,
                                                         std::map<std::string, std::string> args) {
    return activate(name, std::move(args), platform::real_clock());
  }

  // The file's text: a pretty object with "activations".
  std::string to_pretty_json() const;

  // Reads the file's text; the result has no path.
  [[nodiscard]] static tl::expected<ActiveSkills, ReadError> parse(std::string_view text);
};

}  // namespace quorvel::conversation
