#include "agent_core/yaml/yaml_document.h"

#include <fmt/format.h>
#include <yaml.h>

#include <array>
#include <unordered_map>

namespace quorvel::agent_core::yaml {

namespace {

// The reader works on libyaml's events rather than a node library because the formats tell an
// empty value from "~" and need to see a key given twice, both of which a node tree hides.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 100000;
// An alias stands for its anchor's whole value: a few bytes of text can repeat a large value
// many times over, and whoever reads the tree copies it once per alias. These bound the document
// as it reads with every alias expanded.
constexpr std::size_t kMaxExpandedText = std::size_t{16} << 20U;
constexpr std::size_t kMaxExpandedValues = 1000000;

// What a node stands for with its aliases expanded: the bytes of its scalars and the number of
// its values. Each node's figure is made once from its children's, so an alias costs a lookup,
// not a walk of what it repeats.
struct YamlExpansion {
  std::size_t text = 0;
  std::size_t values = 0;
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
  DocumentReader(std::string_view text, std::string_view what) : what_(what) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;
  ~DocumentReader() { yaml_parser_delete(&parser_); }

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
        return tl::unexpected(fmt::format("{} holds one YAML document, found a second at {}", what_,
                                          position(event.get().start_mark)));
      }
      Event content;
      if (!next(content)) return tl::unexpected(error_);
      YamlExpansion expansion;
      root = node(content, 0, expansion);
      if (!root) return tl::unexpected(error_);
      Event end;
      if (!next(end)) return tl::unexpected(error_);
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

  // Adds a child's expansion to its parent's, failing once either passes its cap. Each figure
  // is below its cap before the sum, so the sum cannot wrap.
  bool add_expansion(YamlExpansion& total, const YamlExpansion& part) {
    total.text += part.text;
    total.values += part.values;
    if (total.text > kMaxExpandedText) {
      error_ = fmt::format("the document expands past {} MiB of text with its aliases",
                           kMaxExpandedText >> 20U);
      return false;
    }
    if (total.values > kMaxExpandedValues) {
      error_ =
          fmt::format("the document expands past {} values with its aliases", kMaxExpandedValues);
      return false;
    }
    return true;
  }

  // Builds the node and adds what it expands to into `expansion`.
  NodePtr node(const Event& event, std::size_t depth, YamlExpansion& expansion) {
    YamlExpansion own;
    NodePtr built = build(event, depth, own);
    if (!built) return nullptr;
    if (!add_expansion(expansion, own)) return nullptr;
    return built;
  }

  static std::string anchor_of(const unsigned char* anchor) {
    return anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
  }

  NodePtr build(const Event& event, std::size_t depth, YamlExpansion& expansion) {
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
        expansion = found->second.expansion;
        return found->second.node;
      }
      case YAML_SCALAR_EVENT:
        built->kind = Node::Kind::Scalar;
        built->value.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                            e.data.scalar.length);
        built->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        anchor = anchor_of(e.data.scalar.anchor);
        if (!add_expansion(expansion, {built->value.size(), 1})) return nullptr;
        break;
      case YAML_SEQUENCE_START_EVENT:
        if (depth >= kMaxDepth) return fail("the document is nested too deeply");
        built->kind = Node::Kind::Sequence;
        anchor = anchor_of(e.data.sequence_start.anchor);
        expansion.values = 1;
        for (;;) {
          Event item;
          if (!next(item)) return nullptr;
          if (item.type() == YAML_SEQUENCE_END_EVENT) break;
          auto child = node(item, depth + 1, expansion);
          if (!child) return nullptr;
          built->items.push_back(std::move(child));
        }
        break;
      case YAML_MAPPING_START_EVENT:
        if (depth >= kMaxDepth) return fail("the document is nested too deeply");
        built->kind = Node::Kind::Mapping;
        anchor = anchor_of(e.data.mapping_start.anchor);
        expansion.values = 1;
        for (;;) {
          Event key_event;
          if (!next(key_event)) return nullptr;
          if (key_event.type() == YAML_MAPPING_END_EVENT) break;
          auto key = node(key_event, depth + 1, expansion);
          if (!key) return nullptr;
          Event value_event;
          if (!next(value_event)) return nullptr;
          auto value = node(value_event, depth + 1, expansion);
          if (!value) return nullptr;
          built->pairs.emplace_back(std::move(key), std::move(value));
        }
        break;
      default:
        return fail(fmt::format("unexpected YAML event at {}", position(e.start_mark)));
    }
    NodePtr done = std::move(built);
    if (!anchor.empty()) anchors_[anchor] = Anchored{done, expansion};
    return done;
  }

  std::string_view what_;
  yaml_parser_t parser_{};
  std::string error_;
  std::size_t nodes_ = 0;
  struct Anchored {
    NodePtr node;
    YamlExpansion expansion;
  };
  std::unordered_map<std::string, Anchored> anchors_;
};

}  // namespace

bool Node::is_null() const {
  static constexpr std::array<std::string_view, 5> kNullForms{"", "~", "null", "Null", "NULL"};
  if (kind != Kind::Scalar || !plain) return false;
  for (auto form : kNullForms) {
    if (value == form) return true;
  }
  return false;
}

std::string Node::where() const {
  return fmt::format("line {} column {}", line, column);
}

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

tl::expected<NodePtr, std::string> read_single_document(std::string_view text,
                                                        std::string_view what) {
  DocumentReader reader(text, what);
  return reader.read();
}

}  // namespace quorvel::agent_core::yaml
