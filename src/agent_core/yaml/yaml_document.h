#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace quorvel::agent_core::yaml {

// One node of a YAML document as written: scalars keep their text and whether they were plain,
// mappings keep every pair in order, a key given twice included. The file formats read with it
// (profiles, skill front matter) follow the YAML 1.2 core schema, which a node tree that resolves
// tags by the older rules (yes/on as booleans) or folds repeated keys would hide.
struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string value;
  // Written without quotes and not as a block: only such a scalar can be a null or a boolean.
  bool plain = false;
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<NodePtr> items;
  std::vector<std::pair<NodePtr, NodePtr>> pairs;

  [[nodiscard]] bool is_empty_plain() const {
    return kind == Kind::Scalar && plain && value.empty();
  }
  // The core schema's null: an empty plain value, "~", "null", "Null" or "NULL".
  [[nodiscard]] bool is_null() const;
  // "line L column C", counted from 1.
  [[nodiscard]] std::string where() const;
};

// "a scalar", "a sequence" or "a mapping".
[[nodiscard]] std::string kind_name(const Node& node);

// The root of the stream's only document, or null when the stream holds no document at all
// (empty, or comments only). `what` names the text in the message about a second document
// ("a profile file holds one YAML document, found a second at ..."). Aliases are resolved;
// nesting and the number of nodes are capped, and so is the document as it reads with its aliases
// expanded: past 16 MiB of text or 1,000,000 values it fails ("the document expands past ...").
[[nodiscard]] tl::expected<NodePtr, std::string> read_single_document(std::string_view text,
                                                                      std::string_view what);

}  // namespace quorvel::agent_core::yaml
