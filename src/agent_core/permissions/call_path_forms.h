#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/glob_pattern.h"

namespace quorvel::agent_core::permissions {

// The spellings of one call's "path" argument that a rule's path glob is tried against, so that
// "./secrets/x", the absolute spelling, "a/../secrets/x" or a link cannot slip past a rule
// written for "secrets/**":
//   - the text as given;
//   - where it leads, resolved as the tools resolve it (joined onto the working directory, "."
//     and ".." and links resolved, missing parent folders allowed), as an absolute path and,
//     when it lies below the working directory, relative to it;
//   - when it cannot be resolved, the same two forms worked out from the text alone.
// An allow rule is stricter: it never matches by the text as given when that text climbs with
// "..", nor by forms worked out from the text alone, because an allow rule written for "src/**"
// must not admit "src/../secrets/x". Every "\" reads as "/" before matching. A missing or empty
// path is the empty text and is not resolved. Resolution happens at most once, on first need.
class CallPathForms {
 public:
  // Without a working directory only the text as given is matched.
  CallPathForms(std::string_view given, const std::filesystem::path* working_dir);

  [[nodiscard]] bool matched_by(const platform::GlobPattern& glob, bool for_allow_rule) const;

 private:
  struct Resolved {
    std::vector<std::string> forms;
    bool from_text_alone = false;
  };
  const Resolved& resolved() const;

  std::string raw_;
  std::string given_;
  bool given_climbs_ = false;
  const std::filesystem::path* working_dir_;
  mutable std::optional<Resolved> resolved_;
};

}  // namespace quorvel::agent_core::permissions
