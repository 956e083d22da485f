/*
 * Turns one configured policy rule into its globs and regex once, and tests calls against them.
 * compile yields no rule, after a warning, when any present pattern fails to compile, so no
 * half-built rule exists. matches requires every present pattern to match and treats an absent one
 * as matching anything.
 */
#include "agent_core/permissions/compiled_rule.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/log.h"

namespace quorvel::agent_core::permissions {
namespace {

constexpr std::string_view kCompiledRuleLog = "agent_core::permissions";

}  // namespace

std::optional<CompiledRule> CompiledRule::compile(const PolicyRule& rule, std::size_t position) {
  CompiledRule compiled;
  if (rule.tool) {
    auto glob = platform::GlobPattern::compile(*rule.tool);
    if (!glob) {
      platform::log_warn(kCompiledRuleLog, "invalid tool glob '{}': {}", *rule.tool,
                         glob.error().message);
      return std::nullopt;
    }
    compiled.tool_glob = std::move(*glob);
  }
  if (rule.path) {
    auto glob = platform::GlobPattern::compile(*rule.path);
    if (!glob) {
      platform::log_warn(kCompiledRuleLog, "invalid path glob '{}': {}", *rule.path,
                         glob.error().message);
      return std::nullopt;
    }
    compiled.path_glob = std::move(*glob);
  }
  if (rule.command) {
    RE2::Options options;
    // Errors are reported through log_warn below instead of RE2's own logging.
    options.set_log_errors(false);
    // RE2 objects cannot be copied, so the compiled regex is held by shared_ptr and copies of the
    // rule share it.
    auto regex = std::make_shared<re2::RE2>(*rule.command, options);
    if (!regex->ok()) {
      platform::log_warn(kCompiledRuleLog, "invalid command regex '{}': {}", *rule.command,
                         regex->error());
      return std::nullopt;
    }
    compiled.command_regex = std::move(regex);
  }
  // An unnamed rule is named after its position: position 3 gives "__policy_rule_3".
  compiled.name = rule.name ? *rule.name : fmt::format("__policy_rule_{}", position);
  compiled.action = rule.action;
  compiled.scope = rule.scope;
  return compiled;
}

bool CompiledRule::matches(std::string_view tool_name, const CallPathForms& path,
                           std::string_view command) const {
  if (tool_glob && !tool_glob->matches(tool_name)) return false;
  // An Allow action selects the stricter path matching of CallPathForms.
  if (path_glob && !path.matched_by(*path_glob, action == PolicyAction::Allow)) return false;
  // PartialMatch succeeds on a match anywhere in the command unless the pattern is anchored.
  // Example: "rm" matches "echo rm".
  if (command_regex &&
      !RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), *command_regex)) {
    return false;
  }
  // A rule with no tool, path or command pattern matches every call.
  return true;
}

}  // namespace quorvel::agent_core::permissions
