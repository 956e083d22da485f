/*
 * Builds the fixed list of profiles a registry starts from. Each has only a name, a description
 * and a system prompt.
 */
#include "agent_core/profiles/builtin_profiles.h"

namespace quorvel::agent_core {

namespace {

// Only the three texts are set, so the profile has no parent and no variables, and its empty tool
// list restricts nothing.
Profile builtin(std::string name, std::string description, std::string system_prompt) {
  Profile profile;
  profile.name = std::move(name);
  profile.description = std::move(description);
  profile.system_prompt = std::move(system_prompt);
  return profile;
}

}  // namespace

// The names must stay distinct, since a later profile of the same name replaces an earlier one in
// the registry; loaded files come after these and can override any of them.
std::vector<Profile> builtin_profiles() {
  std::vector<Profile> profiles;
  profiles.push_back(builtin("default", "General-purpose subagent",
                             "You are a helpful assistant subagent. Work autonomously and return "
                             "a concise answer."));
  profiles.push_back(builtin("explore", "Research and exploration subagent",
                             "You are a focused research subagent. Explore the provided topic or "
                             "codebase, then return a concise report with paths, key facts, and "
                             "references."));
  profiles.push_back(builtin("coder", "Code-writing subagent",
                             "You are a code-writing subagent. Implement, refactor, or fix code "
                             "with small, testable changes. Return a summary of what you changed "
                             "and why."));
  return profiles;
}

}  // namespace quorvel::agent_core
