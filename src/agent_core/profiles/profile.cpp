#include "agent_core/profiles/profile.h"

#include <fmt/format.h>
#include <yaml.h>

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

namespace quorvel::agent_core {

namespace {

// The reader works on libyaml's events rather than a node library because the format tells an
// empty value from "~" and needs to see a key given twice, both of which a node tree hides.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 100000;

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string value;
  // Written without quotes and not as a block: only such a scalar can be a null.
  bool plain = false;
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<NodePtr> items;
  std::vector<std::pair<NodePtr, NodePtr>> pairs;

  [[nodiscard]] bool is_empty_plain() const {
    return kind == Kind::Scalar && plain && value.empty();
  }
  [[nodiscard]] bool is_null() const {
    static constexpr std::array<std::string_view, 5> kNullForms{"", "~", "null", "Null", "NULL"};
    if (kind != Kind::Scalar || !plain) return false;
    for (auto form : kNullForms) {
      if (value == form) return true;
    }
    return false;
  }
  [[nodiscard]] std::string where() const { return fmt::format("line {} column {}", line, column); }
};

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  yaml_event_t* slot() { return &event_; }
  void mark_filled() { filled_ = true; }
  [[nodiscard]] const yaml_event_t& get() const { return event_; }
  [[nodiscard]] yaml_event_type_t type() const { return event_.type; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;
  ~DocumentReader() { yaml_parser_delete(&parser_); }

  // The root of the stream's only document.
  tl::expected<NodePtr, std::string> read() {
    Event start;
    if (!next(start)) return tl::unexpected(error_);
    NodePtr root;
    std::size_t documents = 0;
    for (;;) {
      Event event;
      if (!next(event)) return tl::unexpected(error_);
      if (event.type() == YAML_STREAM_END_EVENT) break;
      if (event.type() != YAML_DOCUMENT_START_EVENT) {
        return tl::unexpected(std::string("unexpected event between documents"));
      }
      if (++documents > 1) {
        return tl::unexpected(
            fmt::format("a profile file holds one YAML document, found a second at {}",
                        position(event.get().start_mark)));
      }
      Event content;
      if (!next(content)) return tl::unexpected(error_);
      root = node(content, 0);
      if (!root) return tl::unexpected(error_);
      Event end;
      if (!next(end)) return tl::unexpected(error_);
    }
    if (documents == 0) {
      return tl::unexpected(std::string("the file holds no YAML document"));
    }
    return root;
  }

 private:
  static std::string position(const yaml_mark_t& mark) {
    return fmt::format("line {} column {}", mark.line + 1, mark.column + 1);
  }

  bool next(Event& event) {
    if (yaml_parser_parse(&parser_, event.slot()) == 0) {
      const char* problem = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
      error_ = parser_.context != nullptr
                   ? fmt::format("{} {}, {} at {}", parser_.context, position(parser_.context_mark),
                                 problem, position(parser_.problem_mark))
                   : fmt::format("{} at {}", problem, position(parser_.problem_mark));
      return false;
    }
    event.mark_filled();
    return true;
  }

  NodePtr fail(std::string message) {
    error_ = std::move(message);
    return nullptr;
  }

  static std::string anchor_of(const unsigned char* anchor) {
    return anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
  }

  NodePtr node(const Event& event, std::size_t depth) {
    if (++nodes_ > kMaxNodes) return fail("the document has too many nodes");
    const yaml_event_t& e = event.get();
    auto built = std::make_shared<Node>();
    built->line = e.start_mark.line + 1;
    built->column = e.start_mark.column + 1;
    std::string anchor;
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        auto found = anchors_.find(anchor_of(e.data.alias.anchor));
        if (found == anchors_.end()) {
          return fail(fmt::format("unknown anchor at {}", position(e.start_mark)));
        }
        return found->second;
      }
      case YAML_SCALAR_EVENT:
        built->kind = Node::Kind::Scalar;
        built->value.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                            e.data.scalar.length);
        built->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        anchor = anchor_of(e.data.scalar.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
        if (depth >= kMaxDepth) return fail("the document is nested too deeply");
        built->kind = Node::Kind::Sequence;
        anchor = anchor_of(e.data.sequence_start.anchor);
        for (;;) {
          Event item;
          if (!next(item)) return nullptr;
          if (item.type() == YAML_SEQUENCE_END_EVENT) break;
          auto child = node(item, depth + 1);
          if (!child) return nullptr;
          built->items.push_back(std::move(child));
        }
        break;
      case YAML_MAPPING_START_EVENT:
        if (depth >= kMaxDepth) return fail("the document is nested too deeply");
        built->kind = Node::Kind::Mapping;
        anchor = anchor_of(e.data.mapping_start.anchor);
        for (;;) {
          Event key_event;
          if (!next(key_event)) return nullptr;
          if (key_event.type() == YAML_MAPPING_END_EVENT) break;
          auto key = node(key_event, depth + 1);
          if (!key) return nullptr;
          Event value_event;
          if (!next(value_event)) return nullptr;
          auto value = node(value_event, depth + 1);
          if (!value) return nullptr;
          built->pairs.emplace_back(std::move(key), std::move(value));
        }
        break;
      default:
        return fail(fmt::format("unexpected YAML event at {}", position(e.start_mark)));
    }
    NodePtr done = std::move(built);
    if (!anchor.empty()) anchors_[anchor] = done;
    return done;
  }

  yaml_parser_t parser_{};
  std::string error_;
  std::size_t nodes_ = 0;
  std::unordered_map<std::string, NodePtr> anchors_;
};

std::string kind_name(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Scalar:
      return "a scalar";
    case Node::Kind::Sequence:
      return "a sequence";
    case Node::Kind::Mapping:
      return "a mapping";
  }
  return "a value";
}

std::string wrong_type(std::string_view field, const Node& node, std::string_view expected) {
  return fmt::format("`{}`: expected {}, found {} at {}", field, expected, kind_name(node),
                     node.where());
}

tl::expected<std::string, std::string> text_of(std::string_view field, const Node& node) {
  if (node.kind != Node::Kind::Scalar) return tl::unexpected(wrong_type(field, node, "a text"));
  return node.value;
}

tl::expected<std::optional<std::string>, std::string> optional_text_of(std::string_view field,
                                                                       const Node& node) {
  if (node.kind != Node::Kind::Scalar) return tl::unexpected(wrong_type(field, node, "a text"));
  if (node.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(node.value);
}

tl::expected<std::map<std::string, std::string>, std::string> variables_of(const Node& node) {
  constexpr std::string_view kField = "prompt_variables";
  std::map<std::string, std::string> variables;
  if (node.is_empty_plain()) return variables;
  if (node.kind != Node::Kind::Mapping) {
    return tl::unexpected(wrong_type(kField, node, "a mapping of texts"));
  }
  for (const auto& [key, value] : node.pairs) {
    auto key_text = text_of(kField, *key);
    if (!key_text) return tl::unexpected(key_text.error());
    auto value_text = text_of(kField, *value);
    if (!value_text) return tl::unexpected(value_text.error());
    variables.insert_or_assign(std::move(*key_text), std::move(*value_text));
  }
  return variables;
}

tl::expected<std::vector<std::string>, std::string> tools_of(const Node& node) {
  constexpr std::string_view kField = "allowed_tools";
  std::vector<std::string> tools;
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
  DocumentReader reader(text);
  auto root = reader.read();
  if (!root) return tl::unexpected(root.error());
  const Node& top = **root;
  Profile profile;
  if (top.is_empty_plain()) return profile;
  if (top.kind != Node::Kind::Mapping) {
    return tl::unexpected(fmt::format("expected a mapping of profile fields, found {} at {}",
                                      kind_name(top), top.where()));
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : top.pairs) {
    if (key->kind != Node::Kind::Scalar || !is_field(key->value)) continue;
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
