#include "agent_core/skills/skill_parser.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "agent_core/yaml/yaml_document.h"
#include "platform/unicode_text.h"

namespace quorvel::agent_core::skills {

namespace {

using yaml::Node;

constexpr std::string_view kMarker = "---";

// The keys the front matter knows; any other key is passed over.
constexpr std::array<std::string_view, 5> kFields{"name", "description", "type", "when_to_use",
                                                  "disable_model_invocation"};

bool is_skill_field(std::string_view key) {
  for (auto field : kFields) {
    if (key == field) return true;
  }
  return false;
}

std::string wrong_form(std::string_view field, const Node& node, std::string_view expected) {
  std::string found = yaml::kind_name(node);
  if (node.kind == Node::Kind::Scalar) found += fmt::format(" \"{}\"", node.value);
  return fmt::format("`{}`: expected {}, found {} at {}", field, expected, found, node.where());
}

// YAML 1.2 booleans only: "yes", "on", "1" and a quoted "true" are not among them.
std::optional<bool> plain_boolean(const Node& node) {
  if (node.kind != Node::Kind::Scalar || !node.plain) return std::nullopt;
  static constexpr std::array<std::string_view, 3> kTrue{"true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 3> kFalse{"false", "False", "FALSE"};
  for (auto form : kTrue) {
    if (node.value == form) return true;
  }
  for (auto form : kFalse) {
    if (node.value == form) return false;
  }
  return std::nullopt;
}

// Checks every known key's value and gives the name (empty when none is given).
tl::expected<std::string, std::string> read_front_matter(std::string_view text) {
  auto root = yaml::read_single_document(text, "the front matter");
  if (!root) return tl::unexpected(root.error());
  // Comments alone make no document: every value is absent.
  if (!*root) return std::string();
  const Node& top = **root;
  if (top.kind != Node::Kind::Mapping) {
    return tl::unexpected(fmt::format("expected struct SkillFrontmatter, found {} at {}",
                                      yaml::kind_name(top), top.where()));
  }
  std::string name;
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : top.pairs) {
    if (key->kind != Node::Kind::Scalar || !is_skill_field(key->value)) continue;
    if (!seen.insert(key->value).second) {
      return tl::unexpected(fmt::format("duplicate field `{}` at {}", key->value, key->where()));
    }
    const std::string& field = key->value;
    if (field == "disable_model_invocation") {
      if (!value->is_null() && !plain_boolean(*value)) {
        return tl::unexpected(wrong_form(field, *value, "a boolean (true or false)"));
      }
      continue;
    }
    if (value->kind != Node::Kind::Scalar) {
      return tl::unexpected(wrong_form(field, *value, "a text"));
    }
    // The name is taken as written, so "~" names a skill "~"; the other texts are only checked.
    if (field == "name") name = value->value;
  }
  return name;
}

}  // namespace

tl::expected<Skill, AgentError> parse_skill(std::optional<std::string_view> fallback_name,
                                            std::string_view content) {
  const std::string_view text = platform::trim_start(content);
  Skill skill;
  if (!text.starts_with(kMarker)) {
    skill.prompt = text;
  } else {
    // A plain search: the closing marker need not stand on a line of its own.
    const std::string_view rest = text.substr(kMarker.size());
    const std::size_t close = rest.find(kMarker);
    if (close == std::string_view::npos) {
      return tl::unexpected(AgentError::config("skill frontmatter is missing closing ---"));
    }
    const std::string_view front = platform::trim_white_space(rest.substr(0, close));
    skill.prompt = platform::trim_start(rest.substr(close + kMarker.size()));
    if (!front.empty()) {
      auto name = read_front_matter(front);
      if (!name) {
        return tl::unexpected(AgentError::config("skill YAML frontmatter: " + name.error()));
      }
      skill.name = std::move(*name);
    }
  }
  if (skill.name.empty()) {
    if (!fallback_name) return tl::unexpected(AgentError::config("skill is missing a name"));
    skill.name = *fallback_name;
  }
  return skill;
}

}  // namespace quorvel::agent_core::skills
