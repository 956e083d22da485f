/*
 * Guards one ActiveSkills record with a mutex held for each method's whole body, so the agent and
 * the skill tool see one record and snapshot and file return copies.
 */
#include "agent_core/planning/active_skills_store.h"

namespace quorvel::agent_core {

tl::expected<void, conversation::RecordError> ActiveSkillsStore::activate(
    std::string_view name, std::map<std::string, std::string> args) {
  std::lock_guard lock(mutex_);
  return skills_.activate(name, std::move(args));
}

void ActiveSkillsStore::reset(conversation::ActiveSkills skills) {
  std::lock_guard lock(mutex_);
  skills_ = std::move(skills);
}

conversation::ActiveSkills ActiveSkillsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return skills_;
}

std::optional<std::filesystem::path> ActiveSkillsStore::file() const {
  std::lock_guard lock(mutex_);
  return skills_.path;
}

}  // namespace quorvel::agent_core
