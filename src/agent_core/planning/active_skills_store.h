#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "conversation/active_skills.h"

namespace quorvel::agent_core {

// The skills activated in a session, shared between the agent and the skill tool behind one
// lock; each change rewrites the side file when the record has one.
class ActiveSkillsStore {
 public:
  ActiveSkillsStore() = default;
  explicit ActiveSkillsStore(conversation::ActiveSkills skills) : skills_(std::move(skills)) {}
  ActiveSkillsStore(const ActiveSkillsStore&) = delete;
  ActiveSkillsStore& operator=(const ActiveSkillsStore&) = delete;

  // Appends an activation now and saves; the entry stays when the save fails.
  [[nodiscard]] tl::expected<void, conversation::RecordError> activate(
      std::string_view name, std::map<std::string, std::string> args);

  // Puts another record, with its file, in place of this one: holders of this store (the skill
  // tool) go on with the new record.
  void reset(conversation::ActiveSkills skills);

  [[nodiscard]] conversation::ActiveSkills snapshot() const;
  [[nodiscard]] std::optional<std::filesystem::path> file() const;

 private:
  mutable std::mutex mutex_;
  conversation::ActiveSkills skills_;
};

}  // namespace quorvel::agent_core
