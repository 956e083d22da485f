/*
 * Rewrites tool parameter schemas into the form sent to Kimi, and caches the rewrites. normalize
 * first inlines local "$ref"s through resolve_ref, which walks the value with one ResolveState
 * holding the root, the references open on the current path, a node count and a depth, and which
 * finds each target with find_pointer. It then drops a root "$defs" or "definitions" section that
 * no remaining reference points into. Last, normalize_node_at adds or repairs "type" and descends
 * through every subschema keyword. SchemaCache maps the CBOR of each schema to the CBOR of its
 * rewrite under a mutex, and calls normalize on a miss.
 */
#include "lm_bridge/kimi_schema.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/log.h"

namespace quorvel::lm_bridge {
namespace kimi_schema {
namespace {

using nlohmann::json;

constexpr std::string_view kKimiSchemaLog = "lm_bridge::providers::kimi_schema";
constexpr std::string_view kRootError = "JSON Schema root must normalize to an object";

// A node holding any of these gets no inferred or repaired type and keeps whatever "type" it has;
// its subschemas are still walked.
constexpr std::array<std::string_view, 8> kCombinatorKeywords{"$ref", "allOf", "anyOf", "oneOf",
                                                              "not",  "if",    "then",  "else"};

// Any of these makes a typeless node an object; when enum/const repair a type to anything but
// "object", all of them are erased.
constexpr std::array<std::string_view, 13> kObjectKeywords{"$defs",
                                                           "definitions",
                                                           "dependencies",
                                                           "dependentSchemas",
                                                           "patternProperties",
                                                           "properties",
                                                           "additionalProperties",
                                                           "propertyNames",
                                                           "unevaluatedProperties",
                                                           "dependentRequired",
                                                           "maxProperties",
                                                           "minProperties",
                                                           "required"};

// Any of these makes a typeless node an array; a repair to anything but "array" erases all of
// them.
constexpr std::array<std::string_view, 10> kArrayKeywords{
    "additionalItems", "contains", "prefixItems", "items",    "unevaluatedItems",
    "maxContains",     "maxItems", "minContains", "minItems", "uniqueItems"};

// The string and number lists only infer a type for a typeless node; unlike the object and array
// keywords, they are never erased.
constexpr std::array<std::string_view, 7> kStringKeywords{
    "format",        "pattern",         "maxLength",       "minLength",
    "contentSchema", "contentEncoding", "contentMediaType"};

constexpr std::array<std::string_view, 5> kNumberKeywords{"maximum", "minimum", "multipleOf",
                                                          "exclusiveMaximum", "exclusiveMinimum"};

// How a keyword holds schemas: Map is an object of named schemas, One a single schema, List an
// array of schemas, and Items either one schema or an array.
enum class Shape { Map, One, List, Items };

struct SubschemaKeyword {
  std::string_view keyword;
  Shape shape;
};

// The keywords the type pass descends into; a schema under any other key, such as "default" or
// "examples", is not walked.
constexpr std::array<SubschemaKeyword, 22> kSubschemaKeywords{{
    {"$defs", Shape::Map},
    {"definitions", Shape::Map},
    {"dependencies", Shape::Map},
    {"dependentSchemas", Shape::Map},
    {"patternProperties", Shape::Map},
    {"properties", Shape::Map},
    {"additionalItems", Shape::One},
    {"additionalProperties", Shape::One},
    {"contains", Shape::One},
    {"contentSchema", Shape::One},
    {"else", Shape::One},
    {"if", Shape::One},
    {"not", Shape::One},
    {"propertyNames", Shape::One},
    {"then", Shape::One},
    {"unevaluatedItems", Shape::One},
    {"unevaluatedProperties", Shape::One},
    {"allOf", Shape::List},
    {"anyOf", Shape::List},
    {"oneOf", Shape::List},
    {"prefixItems", Shape::List},
    {"items", Shape::Items},
}};

// Deeper than this the type pass and the section search stop; a schema from a peer may nest
// without bound.
constexpr std::size_t kMaxWalkDepth = 256;

template <std::size_t N>
bool has_any(const json& object, const std::array<std::string_view, N>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view key) { return object.contains(key); });
}

template <std::size_t N>
void erase_all(json& object, const std::array<std::string_view, N>& keywords) {
  for (auto key : keywords) {
    if (auto it = object.find(key); it != object.end()) {
      object.erase(it);
    }
  }
}

// Only references within the same document are local: "#" and "#/$defs/a" are, while
// "other.json#/a" and "#a" are not.
bool is_local_ref(std::string_view ref) {
  return ref == "#" || ref.starts_with("#/");
}

// Both integer kinds map to "integer" and floats to "number"; anything not listed, objects
// included, is named "object".
std::string_view type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    default:
      return "object";
  }
}

// RFC 6901 token unescaping; none for a "~" not followed by 0 or 1.
std::optional<std::string> unescape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    // "~0" becomes "~" and "~1" becomes "/" in a single pass, so "~01" yields "~1", not "/".
    if (i + 1 >= token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) {
      return std::nullopt;
    }
    out.push_back(token[i + 1] == '0' ? '~' : '/');
    ++i;
  }
  return out;
}

std::optional<std::size_t> array_index(std::string_view token) {
  // Only plain decimal digits with no leading zero form an index: "0" and "12" do, while "01",
  // "+1", "-1" and "1a" name nothing.
  if (token.empty() || (token.size() > 1 && token[0] == '0')) {
    return std::nullopt;
  }
  std::size_t index = 0;
  const auto* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, index);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return index;
}

// Resolves every member value of `object` in place.
void resolve_members(json& object, ResolveState& state) {
  // Each member is moved into resolve_ref and the result is moved back, so the subtree is not
  // copied.
  for (auto& [key, member] : object.items()) {
    member = resolve_ref(std::move(member), state);
  }
}

// Nesting is the number of references open on the current path; reaching either limit records the
// cap, and the caller then leaves the reference in place.
bool may_expand(ResolveState& state) {
  if (state.expanding.size() >= state.limits.max_nesting || state.nodes >= state.limits.max_nodes) {
    state.capped = true;
    return false;
  }
  return true;
}

void normalize_node_at(json& value, std::size_t depth);

// All members of a Map and all elements of a List sit at the same depth; a Map value that is not
// an object, or a List value that is not an array, is skipped.
void normalize_each(json& value, Shape shape, std::size_t depth) {
  switch (shape) {
    case Shape::Map:
      if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
          normalize_node_at(member, depth);
        }
      }
      break;
    case Shape::List:
      if (value.is_array()) {
        for (auto& element : value) {
          normalize_node_at(element, depth);
        }
      }
      break;
    case Shape::Items:
      if (value.is_array()) {
        for (auto& element : value) {
          normalize_node_at(element, depth);
        }
      } else {
        normalize_node_at(value, depth);
      }
      break;
    case Shape::One:
      normalize_node_at(value, depth);
      break;
  }
}

void normalize_node_at(json& value, std::size_t depth) {
  // Depth counts subschema keywords crossed from the root. Non-objects, such as the boolean schema
  // true, have nothing to type.
  if (!value.is_object() || depth > kMaxWalkDepth) {
    return;
  }
  if (!has_any(value, kCombinatorKeywords)) {
    auto type = value.find("type");
    if (type == value.end()) {
      // This is the default when no rule below applies. enum/const are checked first, so {} gets
      // "string" while {"enum":[1,2],"properties":{}} gets "integer".
      std::string_view inferred = "string";
      if (auto from_values = enum_type(value)) {
        inferred = *from_values;
      } else if (has_any(value, kObjectKeywords)) {
        inferred = "object";
      } else if (has_any(value, kArrayKeywords)) {
        inferred = "array";
      } else if (has_any(value, kStringKeywords)) {
        inferred = "string";
      } else if (has_any(value, kNumberKeywords)) {
        inferred = "number";
      }
      value["type"] = inferred;
    } else if (type->is_string()) {
      const auto from_values = enum_type(value);
      // Example: {"type":"string","enum":[1,2]} becomes "integer", and both the object and array
      // keywords are erased, since the new type is neither.
      if (from_values && *from_values != type->get_ref<const std::string&>()) {
        *type = *from_values;
        if (*from_values != "object") {
          erase_all(value, kObjectKeywords);
        }
        if (*from_values != "array") {
          erase_all(value, kArrayKeywords);
        }
      }
    }
  }
  // This loop runs after the type step, so keywords erased there are not walked.
  for (const auto& [keyword, shape] : kSubschemaKeywords) {
    if (auto member = value.find(keyword); member != value.end()) {
      normalize_each(*member, shape, depth + 1);
    }
  }
}

// Every member is walked, not only subschema keywords, so a "$ref" under any key counts; members
// named like the section are skipped, so references from inside the section itself do not keep it.
bool references_section_at(const json& value, std::string_view section, std::string_view prefix,
                           std::size_t depth) {
  if (depth > kMaxWalkDepth) {
    return false;
  }
  if (value.is_object()) {
    // Matching is by prefix: for section "$defs" the prefix is "#/$defs/", which "#/$defs/a"
    // matches.
    if (auto ref = value.find("$ref"); ref != value.end() && ref->is_string() &&
                                       ref->get_ref<const std::string&>().starts_with(prefix)) {
      return true;
    }
    for (const auto& [key, member] : value.items()) {
      if (key != section && references_section_at(member, section, prefix, depth + 1)) {
        return true;
      }
    }
    return false;
  }
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [&](const json& element) {
      return references_section_at(element, section, prefix, depth + 1);
    });
  }
  return false;
}

}  // namespace

// Example: "/a~1b/0" looks up key "a/b", then element 0 of the array found there. "" is the root
// itself, and any other pointer not starting with "/" names nothing.
const json* find_pointer(const json& root, std::string_view pointer) {
  if (pointer.empty()) {
    return &root;
  }
  if (pointer.front() != '/') {
    return nullptr;
  }
  const json* current = &root;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = pointer.find('/', start);
    // A token runs to the next slash or to the end, so "/" gives one empty token, looked up as the
    // key "".
    const std::string_view raw = pointer.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const auto token = unescape_token(raw);
    if (!token) {
      return nullptr;
    }
    if (current->is_object()) {
      auto it = current->find(*token);
      if (it == current->end()) {
        return nullptr;
      }
      current = &*it;
    } else if (current->is_array()) {
      const auto index = array_index(*token);
      if (!index || *index >= current->size()) {
        return nullptr;
      }
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) {
      return current;
    }
    start = slash + 1;
  }
}

json resolve_ref(json value, ResolveState& state) {
  // Every call counts toward max_nodes, including each array element and each member.
  ++state.nodes;
  // This check comes before the guard, so a value at the depth limit is returned whole, with any
  // "$ref" inside it left as written.
  if (state.depth >= state.limits.max_depth) {
    state.capped = true;
    return value;
  }
  // The guard undoes its increment on every return path below, so depth measures only the current
  // chain of calls.
  struct DepthGuard {
    std::size_t& depth;
    explicit DepthGuard(std::size_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } guard(state.depth);

  if (value.is_array()) {
    for (auto& element : value) {
      element = resolve_ref(std::move(element), state);
    }
    return value;
  }
  if (!value.is_object()) {
    return value;
  }
  auto ref_member = value.find("$ref");
  // A non-string or non-local "$ref" is kept as written, but the node's members are still
  // resolved, since siblings may hold local references.
  if (ref_member == value.end() || !ref_member->is_string() ||
      !is_local_ref(ref_member->get_ref<const std::string&>())) {
    resolve_members(value, state);
    return value;
  }
  const std::string ref = ref_member->get<std::string>();
  // A reference already open on this path is a cycle. The node is returned as it is, siblings
  // unresolved, so a tree whose children refer back to "#/$defs/node" keeps that "$ref".
  if (state.expanding.contains(ref)) {
    return value;
  }
  // Dropping the "#" turns the reference into a pointer: "#" becomes "" (the whole root), and
  // "#/$defs/a" becomes "/$defs/a".
  const json* target = find_pointer(state.root, std::string_view(ref).substr(1));
  // A reference with no target, or past a limit, stays in place while its siblings are resolved.
  if (target == nullptr || !may_expand(state)) {
    resolve_members(value, state);
    return value;
  }
  // The reference is open only while its own target is resolved, so the same reference used twice
  // side by side is inlined both times.
  state.expanding.insert(ref);
  // The target is copied from the root into the by-value parameter, so the root is never changed
  // while it is read.
  json resolved = resolve_ref(*target, state);
  state.expanding.erase(ref);
  // A target that is not an object, such as a boolean schema, replaces the whole node, and the
  // node's other keys are dropped.
  if (!resolved.is_object()) {
    return resolved;
  }
  // Keys beside "$ref" override same-named keys of the target:
  // {"$ref":"#/$defs/a","description":"x"} gets the target's fields, with description "x".
  for (auto& [key, member] : value.items()) {
    if (key != "$ref") {
      resolved[key] = resolve_ref(std::move(member), state);
    }
  }
  return resolved;
}

bool references_section(const json& value, std::string_view section) {
  // The trailing slash means only references into an entry of the section count; "#/$defs" alone
  // does not match.
  const std::string prefix = "#/" + std::string(section) + "/";
  return references_section_at(value, section, prefix, 0);
}

void normalize_node(json& value) {
  normalize_node_at(value, 0);
}

std::optional<std::string_view> enum_type(const json& object) {
  if (auto values = object.find("enum");
      values != object.end() && values->is_array() && !values->empty()) {
    return type_of_values(values->get_ref<const json::array_t&>());
  }
  if (auto constant = object.find("const"); constant != object.end()) {
    // A "const" is wrapped in a one-element list so that the same rule applies: {"const": 3} gives
    // "integer".
    return type_of_values(json::array_t{*constant});
  }
  return std::nullopt;
}

std::optional<std::string_view> type_of_values(const json::array_t& values) {
  std::vector<std::string_view> names;
  for (const auto& value : values) {
    const auto name = type_name(value);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  // Example: [1, 2.5] gives "number", [1, "a"] gives none, and an empty list gives none.
  if (std::find(names.begin(), names.end(), "number") != names.end()) {
    std::erase(names, std::string_view("integer"));
  }
  if (names.size() == 1) {
    return names.front();
  }
  return std::nullopt;
}

tl::expected<json, LlmError> normalize(const json& schema, const ResolveLimits& limits) {
  ResolveState state{schema, {}, limits};
  // Passing `schema` to the by-value parameter copies it, so the caller's schema stays as given.
  json resolved = resolve_ref(schema, state);
  // The cap only logs a warning; the partly inlined result is still returned.
  if (state.capped) {
    platform::log_warn(kKimiSchemaLog, "{}",
                       "tool schema too deep or too large to inline every $ref; the rest are left "
                       "in place");
  }
  if (!resolved.is_object()) {
    return tl::make_unexpected(LlmError(LlmError::SchemaNormalization{std::string(kRootError)}));
  }
  // This runs after inlining, so a section used only by inlined references is dropped, while one
  // still named by a remaining reference, such as a cycle or a capped expansion, stays.
  for (std::string_view section : {"$defs", "definitions"}) {
    if (!references_section(resolved, section)) {
      if (auto it = resolved.find(section); it != resolved.end()) {
        resolved.erase(it);
      }
    }
  }
  // The type pass runs last, so it also covers subschemas brought in by inlining.
  normalize_node(resolved);
  return resolved;
}

}  // namespace kimi_schema

namespace kimi {

tl::expected<std::vector<conversation::Tool>, LlmError> convert_tools(
    const std::vector<conversation::Tool>& tools) {
  std::vector<conversation::Tool> converted;
  converted.reserve(tools.size());
  for (const auto& tool : tools) {
    // Tools whose names start with "$", such as the builtin "$web_search", carry no schema to
    // rewrite and are copied unchanged.
    if (tool.name.starts_with('$')) {
      converted.push_back(tool);
      continue;
    }
    auto parameters = kimi_schema::normalize(tool.parameters);
    if (!parameters) {
      return tl::make_unexpected(std::move(parameters.error()));
    }
    converted.push_back(conversation::Tool{tool.name, tool.description, std::move(*parameters)});
  }
  return converted;
}

tl::expected<std::vector<conversation::Tool>, LlmError> SchemaCache::convert_tools(
    const std::vector<conversation::Tool>& tools) const {
  std::vector<conversation::Tool> converted;
  converted.reserve(tools.size());
  for (const auto& tool : tools) {
    if (tool.name.starts_with('$')) {
      converted.push_back(tool);
      continue;
    }
    // The key is the schema's CBOR bytes. Tool name and description are not part of it, so two
    // tools with equal parameters share one entry.
    const auto bytes = nlohmann::json::to_cbor(tool.parameters);
    std::string key(bytes.begin(), bytes.end());
    // The lock is held only for the lookup, and the rewrite below runs unlocked, so two threads
    // may rewrite the same schema at once.
    std::optional<std::string> kept;
    {
      std::lock_guard lock(mutex_);
      if (auto hit = entries_.find(key); hit != entries_.end()) kept = hit->second;
    }
    // A hit is decoded afresh from its bytes, so each request gets its own tree.
    if (kept) {
      converted.push_back(
          conversation::Tool{tool.name, tool.description, nlohmann::json::from_cbor(*kept)});
      continue;
    }
    auto parameters = kimi_schema::normalize(tool.parameters);
    if (!parameters) {
      return tl::make_unexpected(std::move(parameters.error()));
    }
    const auto rewritten = nlohmann::json::to_cbor(*parameters);
    const std::size_t size = key.size() + rewritten.size();
    // A key and rewrite larger than the whole budget are never stored.
    if (size <= max_bytes_) {
      std::lock_guard lock(mutex_);
      // Reaching either limit drops every entry, not one: with max_entries 512 and 512 entries
      // kept, the next new schema leaves a cache of one.
      if (entries_.size() >= max_entries_ || bytes_ + size > max_bytes_) {
        entries_.clear();
        bytes_ = 0;
      }
      // A thread that rewrote a schema another thread stored first finds the key present; emplace
      // keeps the first entry, and its bytes are not counted twice.
      if (entries_.emplace(std::move(key), std::string(rewritten.begin(), rewritten.end()))
              .second) {
        bytes_ += size;
      }
    }
    converted.push_back(conversation::Tool{tool.name, tool.description, std::move(*parameters)});
  }
  return converted;
}

std::size_t SchemaCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t SchemaCache::size_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace kimi
}  // namespace quorvel::lm_bridge
