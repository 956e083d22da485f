#include "agent_core/tools/schema_references.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::agent_core {
namespace {

using nlohmann::json;

// The validator resolves a pointer with a call per step, empty steps included, and tests a
// reference or an "id" for a URN with std::regex, which recurses once per character: both go as
// deep as the text is long, and real ones are short.
constexpr std::size_t kMaxReferenceBytes = 1024;
// Compiling recurses once per schema along the longest path the references allow; a chain as
// long as this costs well under a mebibyte of stack.
constexpr std::size_t kMaxReferenceDepth = 256;
// A schema that refers back to itself is checked again at every level of the value, so its
// longest run of schemas applied to one value multiplies with the value's depth.
constexpr std::size_t kMaxRecursiveRun = 32;

struct Edge {
  std::size_t to = 0;
  // allOf, anyOf, oneOf, not, if/then/else, schema dependencies and "$ref" apply to the value
  // itself; the others to a part of it.
  bool same_value = false;
};

class SchemaGraph {
 public:
  explicit SchemaGraph(const json& root) : root_(root) {}

  // Every schema reachable from the root, with its edges; a fault when a reference cannot be
  // followed safely.
  std::optional<std::string> build() {
    if (!root_.is_object()) return std::nullopt;
    node_of(root_);
    for (std::size_t next = 0; next < nodes_.size(); ++next) {
      if (auto fault = add_edges(next)) return fault;
    }
    return std::nullopt;
  }

  [[nodiscard]] std::size_t size() const { return nodes_.size(); }
  [[nodiscard]] const std::vector<Edge>& edges(std::size_t node) const { return edges_[node]; }

 private:
  std::size_t node_of(const json& schema) {
    auto [it, added] = index_.try_emplace(&schema, nodes_.size());
    if (added) {
      nodes_.push_back(&schema);
      edges_.emplace_back();
    }
    return it->second;
  }

  void link(std::size_t from, const json& to, bool same_value) {
    if (!to.is_object()) return;
    const std::size_t target = node_of(to);
    edges_[from].push_back({target, same_value});
  }

  std::optional<std::string> add_edges(std::size_t from) {
    const json& schema = *nodes_[from];
    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
      // The validator reads nothing else of a schema that refers elsewhere.
      const std::string& text = ref->get_ref<const std::string&>();
      if (text.size() > kMaxReferenceBytes) {
        return fmt::format("schema $ref is longer than {} bytes", kMaxReferenceBytes);
      }
      return follow(from, text);
    }
    if (auto id = schema.find("id");
        id != schema.end() && id->is_string() &&
        id->get_ref<const std::string&>().size() > kMaxReferenceBytes) {
      return fmt::format("schema id is longer than {} bytes", kMaxReferenceBytes);
    }
    for (const char* key : {"allOf", "anyOf", "oneOf", "not", "if", "then", "else"}) {
      link_all(from, schema, key, true);
    }
    for (const char* key :
         {"items", "additionalItems", "additionalProperties", "contains", "propertyNames"}) {
      link_all(from, schema, key, false);
    }
    for (const auto& [key, same_value] : {std::pair{"properties", false}, {"dependencies", true}}) {
      auto member = schema.find(key);
      if (member == schema.end() || !member->is_object()) continue;
      for (const auto& value : *member) link(from, value, same_value);
    }
    return std::nullopt;
  }

  void link_all(std::size_t from, const json& schema, const char* key, bool same_value) {
    auto member = schema.find(key);
    if (member == schema.end()) return;
    if (member->is_array()) {
      for (const auto& element : *member) link(from, element, same_value);
    } else {
      link(from, *member, same_value);
    }
  }

  // As the validator reads a reference: a URI that is not absolute leaves the pointer in this
  // document. A pointer that leads nowhere is the validator's to refuse.
  std::optional<std::string> follow(std::size_t from, std::string_view text) {
    const std::size_t hash = text.find('#');
    const std::string_view uri = text.substr(0, hash);
    if (uri.find("://") != std::string_view::npos || uri.starts_with("urn:") ||
        uri.starts_with("URN:")) {
      return std::nullopt;
    }
    std::string_view pointer = hash == std::string_view::npos ? "" : text.substr(hash + 1);
    while (pointer.ends_with('/')) pointer.remove_suffix(1);
    if (const json* target = resolve(pointer)) link(from, *target, true);
    return std::nullopt;
  }

  const json* resolve(std::string_view pointer) const {
    const json* at = &root_;
    while (!pointer.empty()) {
      if (pointer.front() != '/') return nullptr;
      pointer.remove_prefix(1);
      const std::size_t end = std::min(pointer.find('/'), pointer.size());
      const std::string token = decode(pointer.substr(0, end));
      pointer.remove_prefix(end);
      if (token.empty()) continue;
      if (at->is_object()) {
        auto member = at->find(token);
        if (member == at->end()) return nullptr;
        at = &*member;
      } else if (at->is_array()) {
        if (!std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            token.size() > 9) {
          return nullptr;
        }
        const std::size_t index = std::stoul(token);
        if (index >= at->size()) return nullptr;
        at = &(*at)[index];
      } else {
        return nullptr;
      }
    }
    return at;
  }

  static bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

  static std::string decode(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        out += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (token[i] == '%' && i + 2 < token.size() && is_hex(token[i + 1]) &&
                 is_hex(token[i + 2])) {
        out += static_cast<char>(std::stoi(std::string(token.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += token[i];
      }
    }
    return out;
  }

  const json& root_;
  std::vector<const json*> nodes_;
  std::vector<std::vector<Edge>> edges_;
  std::unordered_map<const json*, std::size_t> index_;
};

// The longest run of schemas applied to one value; none when such a run comes back to where it
// started, which the validator would follow forever.
std::optional<std::size_t> longest_same_value_run(const SchemaGraph& graph) {
  enum class Mark : std::uint8_t { New, Open, Done };
  std::vector<Mark> marks(graph.size(), Mark::New);
  std::vector<std::size_t> run(graph.size(), 1);
  std::size_t longest = 0;
  // Each entry: a node and the next of its edges to look at.
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  for (std::size_t start = 0; start < graph.size(); ++start) {
    if (marks[start] != Mark::New) continue;
    stack.emplace_back(start, 0);
    marks[start] = Mark::Open;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const auto& edges = graph.edges(node);
      if (next < edges.size()) {
        const Edge edge = edges[next++];
        if (!edge.same_value) continue;
        if (marks[edge.to] == Mark::Open) return std::nullopt;
        if (marks[edge.to] == Mark::New) {
          marks[edge.to] = Mark::Open;
          stack.emplace_back(edge.to, 0);
        }
        continue;
      }
      for (const Edge& edge : edges) {
        if (edge.same_value) run[node] = std::max(run[node], run[edge.to] + 1);
      }
      longest = std::max(longest, run[node]);
      marks[node] = Mark::Done;
      stack.pop_back();
    }
  }
  return longest;
}

struct Components {
  // The most schemas a path without repetition can pass, counting every schema of each group
  // of schemas that refer to one another in a circle along it.
  std::size_t longest_path = 0;
  bool recursive = false;
};

// Tarjan's strongly connected components, with a stack of our own; they come out sinks first,
// so each one's longest path is known from those it leads to.
Components components(const SchemaGraph& graph) {
  constexpr std::size_t kUnset = SIZE_MAX;
  const std::size_t size = graph.size();
  std::vector<std::size_t> order(size, kUnset);
  std::vector<std::size_t> low(size, 0);
  std::vector<std::size_t> component(size, kUnset);
  std::vector<std::size_t> path_from;  // by component
  std::vector<std::size_t> open;
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  std::size_t counter = 0;
  Components result;
  for (std::size_t start = 0; start < size; ++start) {
    if (order[start] != kUnset) continue;
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == 0) {
        order[node] = low[node] = counter++;
        open.push_back(node);
      }
      const auto& edges = graph.edges(node);
      if (next < edges.size()) {
        const std::size_t to = edges[next++].to;
        if (to == node) result.recursive = true;
        if (order[to] == kUnset) {
          stack.emplace_back(to, 0);
        } else if (component[to] == kUnset) {
          low[node] = std::min(low[node], order[to]);
        }
        continue;
      }
      const std::size_t done = node;
      stack.pop_back();
      if (!stack.empty()) low[stack.back().first] = std::min(low[stack.back().first], low[done]);
      if (low[done] != order[done]) continue;
      const std::size_t id = path_from.size();
      std::vector<std::size_t> members;
      for (;;) {
        const std::size_t member = open.back();
        open.pop_back();
        component[member] = id;
        members.push_back(member);
        if (member == done) break;
      }
      if (members.size() > 1) result.recursive = true;
      std::size_t beyond = 0;
      for (std::size_t member : members) {
        for (const Edge& edge : graph.edges(member)) {
          if (component[edge.to] != id) beyond = std::max(beyond, path_from[component[edge.to]]);
        }
      }
      path_from.push_back(members.size() + beyond);
      result.longest_path = std::max(result.longest_path, path_from.back());
    }
  }
  return result;
}

}  // namespace

std::optional<std::string> schema_reference_fault(const json& document) {
  SchemaGraph graph(document);
  if (auto fault = graph.build()) return fault;
  const auto run = longest_same_value_run(graph);
  if (!run) return "schema refers back to itself through $ref without descending into the value";
  const Components found = components(graph);
  if (found.longest_path > kMaxReferenceDepth) {
    return fmt::format("schema nests more than {} levels deep through its $refs",
                       kMaxReferenceDepth);
  }
  if (found.recursive && *run > kMaxRecursiveRun) {
    return fmt::format(
        "schema refers back to itself and applies more than {} schemas in a row "
        "to one value",
        kMaxRecursiveRun);
  }
  return std::nullopt;
}

}  // namespace quorvel::agent_core
