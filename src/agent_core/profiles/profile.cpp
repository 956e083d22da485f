/*
 * Turns the text of one profile YAML file into a Profile. The document is read into a node tree.
 * Each known top-level key has its value checked against the shape it needs and copied into the
 * matching field. The first wrong shape or repeated key ends the parse with a message naming the
 * field and its place. Unknown keys, and keys that are not scalars, are passed over with their
 * values unchecked.
 */
#include "agent_core/profiles/profile.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

#include "agent_core/yaml/yaml_document.h"

namespace quorvel::agent_core {

namespace {

using yaml::Node;

// Builds the message every shape check shares: the field, the shape wanted, the node's kind and
// its place.
std::string wrong_type(std::string_view field, const Node& node, std::string_view expected) {
  return fmt::format("`{}`: expected {}, found {} at {}", field, expected, yaml::kind_name(node),
                     node.where());
}

// Any scalar is taken as written; only a mapping or a sequence fails.
tl::expected<std::string, std::string> text_of(std::string_view field, const Node& node) {
  if (node.kind != Node::Kind::Scalar) return tl::unexpected(wrong_type(field, node, "a text"));
  return node.value;
}

// Unlike text_of, a null scalar gives none instead of a text, which leaves the field unset.
tl::expected<std::optional<std::string>, std::string> optional_text_of(std::string_view field,
                                                                       const Node& node) {
  if (node.kind != Node::Kind::Scalar) return tl::unexpected(wrong_type(field, node, "a text"));
  if (node.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(node.value);
}

tl::expected<std::map<std::string, std::string>, std::string> variables_of(const Node& node) {
  constexpr std::string_view kField = "prompt_variables";
  std::map<std::string, std::string> variables;
  // An empty plain value gives no variables rather than a type error.
  if (node.is_empty_plain()) return variables;
  if (node.kind != Node::Kind::Mapping) {
    return tl::unexpected(wrong_type(kField, node, "a mapping of texts"));
  }
  for (const auto& [key, value] : node.pairs) {
    auto key_text = text_of(kField, *key);
    if (!key_text) return tl::unexpected(key_text.error());
    auto value_text = text_of(kField, *value);
    if (!value_text) return tl::unexpected(value_text.error());
    // A variable named twice keeps its later value; unlike a repeated top-level field, this is not
    // an error.
    variables.insert_or_assign(std::move(*key_text), std::move(*value_text));
  }
  return variables;
}

tl::expected<std::vector<std::string>, std::string> tools_of(const Node& node) {
  constexpr std::string_view kField = "allowed_tools";
  std::vector<std::string> tools;
  // An empty plain value gives no tools; otherwise the listed tools keep their order and repeats.
  if (node.is_empty_plain()) return tools;
  if (node.kind != Node::Kind::Sequence) {
    return tl::unexpected(wrong_type(kField, node, "a sequence of texts"));
  }
  for (const auto& item : node.items) {
    auto text = text_of(kField, *item);
    if (!text) return tl::unexpected(text.error());
    tools.push_back(std::move(*text));
  }
  return tools;
}

tl::expected<void, std::string> apply_field(Profile& profile, std::string_view field,
                                            const Node& value) {
  // Copies a parsed value into its field only on success, so a failure leaves the profile as it
  // was and passes the message up.
  auto assign = [](auto& target, auto result) -> tl::expected<void, std::string> {
    if (!result) return tl::unexpected(result.error());
    target = std::move(*result);
    return {};
  };
  if (field == "name") return assign(profile.name, text_of(field, value));
  if (field == "extends") return assign(profile.extends, optional_text_of(field, value));
  if (field == "description") return assign(profile.description, optional_text_of(field, value));
  if (field == "system_prompt") {
    return assign(profile.system_prompt, optional_text_of(field, value));
  }
  if (field == "prompt_variables") return assign(profile.prompt_variables, variables_of(value));
  // Reached only for "allowed_tools", because callers pass only names that is_field accepts.
  return assign(profile.allowed_tools, tools_of(value));
}

bool is_field(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kFields{
      "name", "extends", "description", "system_prompt", "prompt_variables", "allowed_tools"};
  for (auto field : kFields) {
    if (key == field) return true;
  }
  return false;
}

}  // namespace

tl::expected<Profile, std::string> parse_profile(std::string_view text) {
  auto root = yaml::read_single_document(text, "a profile file");
  if (!root) return tl::unexpected(root.error());
  // A text that holds no document at all is an error here, while an empty top-level value is not.
  if (!*root) return tl::unexpected(std::string("the file holds no YAML document"));
  const Node& top = **root;
  Profile profile;
  // An empty top level gives a profile with every field at its default, the name included.
  if (top.is_empty_plain()) return profile;
  if (top.kind != Node::Kind::Mapping) {
    return tl::unexpected(fmt::format("expected a mapping of profile fields, found {} at {}",
                                      yaml::kind_name(top), top.where()));
  }
  // Only known keys enter the set, so repeats of unknown keys never fail.
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : top.pairs) {
    // A key that is a mapping or sequence, or an unknown text, is skipped, and its value is never
    // checked.
    if (key->kind != Node::Kind::Scalar || !is_field(key->value)) continue;
    // The second occurrence of a known key fails at its own place, even when both values would be
    // valid.
    if (!seen.insert(key->value).second) {
      return tl::unexpected(fmt::format("duplicate field `{}` at {}", key->value, key->where()));
    }
    if (auto applied = apply_field(profile, key->value, *value); !applied) {
      return tl::unexpected(applied.error());
    }
  }
  return profile;
}

}  // namespace quorvel::agent_core
