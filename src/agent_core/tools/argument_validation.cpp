/*
 * Checks tool-call arguments against JSON Schema draft 7 with valijson, after rewriting each
 * schema so that "pattern" and "patternProperties" are matched by RE2 constraints of our own and
 * "format" is dropped. The public functions go through a process-wide SchemaCache keyed by the
 * schema's compact text. On a miss, CompiledSchema::compile bounds the depth, runs the Rewriter
 * over a copy (which moves compiled regexes and pattern-property rules into SideTables and leaves
 * integer indexes behind), and lets valijson parse the result with builders that turn those
 * indexes back into constraints. Each pattern-property subschema becomes a CompiledSchema of its
 * own, one document level deeper. check() then maps a compile failure, a throw during validation
 * or a violation onto AgentError.
 */
#include "agent_core/tools/argument_validation.h"

// valijson aborts the process on a bad schema unless it may throw.
#define VALIJSON_USE_EXCEPTIONS 1

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#include <vector>

#include "agent_core/tools/schema_references.h"
#include "conversation/outside_json.h"

namespace quorvel::agent_core {
namespace {

using nlohmann::json;

// Schemas from MCP servers are outside input: their nesting is bounded before anything recurses
// over them, and so are the values handed to nested pattern-property schemas.
constexpr std::size_t kMaxSchemaDepth = 128;
// Bounds the recursion of to_json when a member value is turned back into a tree for a nested
// schema; a deeper value throws, and check() reports that as InvalidSchema.
constexpr std::size_t kMaxInstanceDepth = 256;

// valijson checks "pattern" with std::regex, whose recursion a long string can drive off the
// stack. These private keywords carry the expressions to constraints of our own that use RE2.
constexpr const char* kPatternKeyword = "x-quorvel-re2-pattern";
// The values of both keywords are indexes into the document's SideTables, which is why the
// Rewriter erases any copy of them that arrives in the input schema.
constexpr const char* kPatternPropertiesKeyword = "x-quorvel-re2-pattern-properties";

using Regex = std::shared_ptr<const re2::RE2>;

class CompiledSchema;
using Compiled = std::shared_ptr<const CompiledSchema>;

// A member name that matches one or more patterns is checked against the schema of each of them; a
// name that matches none and is not under "properties" is checked against `additional`, if there
// is one. For example, with patterns {"^x_": S1}, properties {"a"} and additional S2, "x_1" goes
// to S1, "a" to neither and "b" to S2.
struct PatternPropertiesRule {
  std::vector<std::pair<Regex, Compiled>> patterns;
  std::set<std::string, std::less<>> known;  // names under "properties"
  Compiled additional;                       // null: no "additionalProperties"
};

// One table per compiled document, shared by its builders and the CompiledSchema; an entry's index
// is its position in its vector.
struct SideTables {
  std::vector<Regex> patterns;
  std::vector<std::shared_ptr<const PatternPropertiesRule>> pattern_properties;
};

// Walks with an explicit stack, so a very deep tree cannot overflow the call stack. Only objects
// and arrays count: in {"a":{"b":1}} the outer object is depth 1, the inner one 2, and the scalar
// is skipped, so with max_depth 128 a chain of 128 nested containers passes and 129 fails.
bool depth_exceeds(const json& value, std::size_t max_depth) {
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) {
      continue;
    }
    if (depth > max_depth) {
      return true;
    }
    for (const json& child : *node) {
      stack.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Rebuilds a nlohmann tree from a valijson adapter, because a nested CompiledSchema validates
// trees and not adapters. Integers are tried before doubles so that 3 stays an integer; any other
// kind becomes null.
json to_json(const valijson::adapters::Adapter& value, std::size_t depth) {
  if (depth > kMaxInstanceDepth) {
    throw std::runtime_error("value nests too deeply to validate");
  }
  if (value.isObject()) {
    json out = json::object();
    value.applyToObject([&](const std::string& name, const valijson::adapters::Adapter& member) {
      out[name] = to_json(member, depth + 1);
      return true;
    });
    return out;
  }
  if (value.isArray()) {
    json out = json::array();
    value.applyToArray([&](const valijson::adapters::Adapter& element) {
      out.push_back(to_json(element, depth + 1));
      return true;
    });
    return out;
  }
  if (value.isString()) {
    return value.getString();
  }
  if (value.isBool()) {
    return value.getBool();
  }
  if (value.isInteger()) {
    return value.getInteger();
  }
  if (value.isDouble()) {
    return value.getDouble();
  }
  return nullptr;
}

// The context parts are joined with no separator, then the description follows after a colon.
std::string describe(const valijson::ValidationResults::Error& error) {
  std::string where;
  for (const std::string& part : error.context) {
    where += part;
  }
  return fmt::format("{}: {}", where, error.description);
}

// The copy gains "[name]", so a violation found by a nested schema is reported under the member it
// came from.
std::vector<std::string> with_member(const std::vector<std::string>& context,
                                     const std::string& name) {
  std::vector<std::string> out = context;
  out.push_back("[" + name + "]");
  return out;
}

// Either a boolean schema (constant_ set, no parsed schema) or a valijson schema together with the
// side tables its constraints were built from.
class CompiledSchema {
 public:
  // Compiles a schema document; `depth` counts the documents nested through patternProperties.
  static tl::expected<Compiled, std::string> compile(const json& schema, std::size_t depth);

  // The first violation, or none.
  [[nodiscard]] std::optional<std::string> first_violation(const json& instance) const;

 private:
  std::optional<bool> constant_;  // a boolean schema
  std::shared_ptr<const SideTables> tables_;
  std::unique_ptr<valijson::Schema> schema_;
};

// Values other than strings pass. PartialMatch leaves the expression unanchored, so "abc" matches
// anywhere in the string unless the schema itself uses ^ and $.
class Re2PatternConstraint final : public valijson::constraints::PolyConstraint {
 public:
  explicit Re2PatternConstraint(Regex regex) : regex_(std::move(regex)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isString()) {
      return true;
    }
    if (RE2::PartialMatch(target.getString(), *regex_)) {
      return true;
    }
    // With no results the caller only wants yes or no; false is returned either way.
    if (results != nullptr) {
      results->pushError(context,
                         fmt::format("Failed to match regex '{}' of the 'pattern' constraint.",
                                     regex_->pattern()));
    }
    return false;
  }

 private:
  // valijson copies a constraint by placement into memory of sizeOf() bytes; the copy shares the
  // same compiled regex through the shared pointer.
  Constraint* cloneInto(void* memory) const override {
    return new (memory) Re2PatternConstraint(*this);
  }
  size_t sizeOf() const override { return sizeof(Re2PatternConstraint); }

  Regex regex_;
};

class Re2PatternPropertiesConstraint final : public valijson::constraints::PolyConstraint {
 public:
  explicit Re2PatternPropertiesConstraint(std::shared_ptr<const PatternPropertiesRule> rule)
      : rule_(std::move(rule)) {}

  bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
                valijson::ValidationResults* results) const override {
    if (!target.isObject()) {
      return true;
    }
    bool valid = true;
    // Each member is converted to a tree at most once, and only when some schema applies to it.
    target.applyToObject([&](const std::string& name, const valijson::adapters::Adapter& value) {
      bool matched = false;
      std::optional<json> member;
      auto check = [&](const CompiledSchema& schema) {
        if (!member) {
          member = to_json(value, 1);
        }
        if (auto violation = schema.first_violation(*member)) {
          valid = false;
          if (results != nullptr) {
            results->pushError(with_member(context, name), *violation);
          }
        }
      };
      for (const auto& [regex, schema] : rule_->patterns) {
        if (RE2::PartialMatch(name, *regex)) {
          matched = true;
          check(*schema);
        }
      }
      if (!matched && rule_->additional && rule_->known.find(name) == rule_->known.end()) {
        check(*rule_->additional);
      }
      // Returning false stops the walk over members: it goes on while everything is valid, or for
      // as long as errors are being collected.
      return valid || results != nullptr;
    });
    return valid;
  }

 private:
  Constraint* cloneInto(void* memory) const override {
    return new (memory) Re2PatternPropertiesConstraint(*this);
  }
  size_t sizeOf() const override { return sizeof(Re2PatternPropertiesConstraint); }

  std::shared_ptr<const PatternPropertiesRule> rule_;
};

// Rejects an index that is not an integer or lies outside the table; the throw ends the compile,
// which turns it into error text.
std::size_t table_index(const valijson::adapters::Adapter& value, std::size_t size) {
  int64_t index = -1;
  if (!value.getInteger(index) || index < 0 || static_cast<std::size_t>(index) >= size) {
    throw std::runtime_error("unknown internal keyword value");
  }
  return static_cast<std::size_t>(index);
}

// valijson calls make() for each occurrence of the private keyword it meets; the value is the
// index the Rewriter wrote there.
class PatternBuilder final : public valijson::ConstraintBuilder {
 public:
  explicit PatternBuilder(std::shared_ptr<const SideTables> tables) : tables_(std::move(tables)) {}
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    return new Re2PatternConstraint(
        tables_->patterns[table_index(value, tables_->patterns.size())]);
  }

 private:
  std::shared_ptr<const SideTables> tables_;
};

class PatternPropertiesBuilder final : public valijson::ConstraintBuilder {
 public:
  explicit PatternPropertiesBuilder(std::shared_ptr<const SideTables> tables)
      : tables_(std::move(tables)) {}
  valijson::constraints::Constraint* make(const valijson::adapters::Adapter& value) const override {
    return new Re2PatternPropertiesConstraint(
        tables_->pattern_properties[table_index(value, tables_->pattern_properties.size())]);
  }

 private:
  std::shared_ptr<const SideTables> tables_;
};

// Error logging is turned off so that a bad pattern from outside only comes back as text. RE2
// syntax applies, so look-around fails here.
tl::expected<Regex, std::string> compile_regex(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_shared<const re2::RE2>(pattern, options);
  if (!regex->ok()) {
    return tl::make_unexpected(fmt::format("invalid pattern '{}': {}", pattern, regex->error()));
  }
  return regex;
}

// Moves "pattern" and "patternProperties" (with the "additionalProperties" that depends on it)
// onto the private keywords, drops "format", and walks every place that holds a subschema.
class Rewriter {
 public:
  // Holds references: the root (the unrewritten schema whose definitions go to nested documents)
  // and the tables must outlive the Rewriter.
  Rewriter(const json& root, std::size_t document_depth, SideTables& tables)
      : root_(root), document_depth_(document_depth), tables_(tables) {}

  // Visits only the keywords that hold subschemas; a node that is not an object, such as a boolean
  // schema, is left as it is.
  tl::expected<void, std::string> walk(json& node, std::size_t depth) {
    if (depth > kMaxSchemaDepth) {
      return tl::make_unexpected(
          fmt::format("schema nests more than {} levels deep", kMaxSchemaDepth));
    }
    if (!node.is_object()) {
      return {};
    }
    // A schema that carried its own private keyword could point at any table entry, so those
    // keywords are removed before new ones are written.
    node.erase(kPatternKeyword);
    node.erase(kPatternPropertiesKeyword);
    node.erase("format");

    // A "pattern" that is not a string stays where it is. The index written is size()-1 after the
    // push, the position of the regex just added.
    if (auto it = node.find("pattern"); it != node.end() && it->is_string()) {
      auto regex = compile_regex(it->get<std::string>());
      if (!regex) {
        return tl::make_unexpected(regex.error());
      }
      tables_.patterns.push_back(std::move(*regex));
      node.erase(it);
      node[kPatternKeyword] = tables_.patterns.size() - 1;
    }

    if (auto it = node.find("patternProperties"); it != node.end() && it->is_object()) {
      auto rule = std::make_shared<PatternPropertiesRule>();
      for (const auto& [pattern, subschema] : it->items()) {
        auto regex = compile_regex(pattern);
        if (!regex) {
          return tl::make_unexpected(regex.error());
        }
        auto compiled = compile_nested(subschema);
        if (!compiled) {
          return tl::make_unexpected(compiled.error());
        }
        rule->patterns.emplace_back(std::move(*regex), std::move(*compiled));
      }
      // Names under "properties" are exempt from "additionalProperties", so the rule records them.
      if (auto properties = node.find("properties");
          properties != node.end() && properties->is_object()) {
        for (const auto& [name, unused] : properties->items()) {
          rule->known.insert(name);
        }
      }
      // The rule applies "additionalProperties" itself, so it is erased here: once
      // "patternProperties" is gone, valijson would otherwise check names matched by a pattern
      // against it as well. Without "patternProperties" it stays and is walked below.
      if (auto additional = node.find("additionalProperties"); additional != node.end()) {
        auto compiled = compile_nested(*additional);
        if (!compiled) {
          return tl::make_unexpected(compiled.error());
        }
        rule->additional = std::move(*compiled);
        node.erase(additional);
      }
      tables_.pattern_properties.push_back(std::move(rule));
      node.erase("patternProperties");
      node[kPatternPropertiesKeyword] = tables_.pattern_properties.size() - 1;
    }

    // Keywords whose value is a single subschema.
    for (const char* key : {"additionalProperties", "additionalItems", "contains", "propertyNames",
                            "if", "then", "else", "not"}) {
      if (auto it = node.find(key); it != node.end()) {
        if (auto walked = walk(*it, depth + 1); !walked) {
          return walked;
        }
      }
    }
    // "items" may be one schema or an array of them; the others are arrays.
    for (const char* key : {"items", "allOf", "anyOf", "oneOf"}) {
      auto it = node.find(key);
      if (it == node.end()) {
        continue;
      }
      if (it->is_array()) {
        for (json& element : *it) {
          if (auto walked = walk(element, depth + 1); !walked) {
            return walked;
          }
        }
      } else if (auto walked = walk(*it, depth + 1); !walked) {
        return walked;
      }
    }
    // Maps of name to subschema. Values that are not objects, such as the string arrays of
    // "dependencies", return at once from walk.
    for (const char* key : {"properties", "definitions", "dependencies"}) {
      auto it = node.find(key);
      if (it == node.end() || !it->is_object()) {
        continue;
      }
      for (auto& [name, subschema] : it->items()) {
        if (auto walked = walk(subschema, depth + 1); !walked) {
          return walked;
        }
      }
    }
    return {};
  }

 private:
  // A pattern-property schema is compiled as a document of its own; the root's definitions go
  // with it so that "#/definitions/..." references still resolve.
  tl::expected<Compiled, std::string> compile_nested(const json& subschema) {
    // A subschema that has its own "definitions" keeps them, and the root's are not added.
    json document = subschema;
    if (document.is_object() && !document.contains("definitions") && root_.is_object()) {
      if (auto definitions = root_.find("definitions"); definitions != root_.end()) {
        document["definitions"] = *definitions;
      }
    }
    // One level deeper, so a chain of nested patternProperties ends at kMaxSchemaDepth documents.
    return CompiledSchema::compile(document, document_depth_ + 1);
  }

  const json& root_;
  std::size_t document_depth_;
  SideTables& tables_;
};

tl::expected<Compiled, std::string> CompiledSchema::compile(const json& schema, std::size_t depth) {
  // Both bounds are checked before anything recurses over the schema.
  if (depth > kMaxSchemaDepth || depth_exceeds(schema, kMaxSchemaDepth)) {
    return tl::make_unexpected(
        fmt::format("schema nests more than {} levels deep", kMaxSchemaDepth));
  }
  auto compiled = std::make_shared<CompiledSchema>();
  if (schema.is_boolean()) {
    compiled->constant_ = schema.get<bool>();
    return compiled;
  }
  if (!schema.is_object()) {
    return tl::make_unexpected(std::string("a schema must be an object or a boolean"));
  }

  auto tables = std::make_shared<SideTables>();
  // The parsed schema copies what it needs of the document: the document (as large as the
  // schema's tree) goes once it is parsed.
  json document = schema;
  // The Rewriter reads definitions from the untouched schema while it rewrites the copy.
  if (auto rewritten = Rewriter(schema, depth, *tables).walk(document, 1); !rewritten) {
    return tl::make_unexpected(rewritten.error());
  }
  // A fault reported by schema_reference_fault stops the compile before valijson parses anything.
  if (auto fault = schema_reference_fault(document)) return tl::make_unexpected(std::move(*fault));
  // Set before parsing; the builders hold the same tables.
  compiled->tables_ = tables;
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    // The parser owns and deletes its builders.
    parser.addConstraintBuilder(kPatternKeyword, new PatternBuilder(tables));
    parser.addConstraintBuilder(kPatternPropertiesKeyword, new PatternPropertiesBuilder(tables));
    compiled->schema_ = std::make_unique<valijson::Schema>();
    valijson::adapters::NlohmannJsonAdapter adapter(document);
    parser.populateSchema(adapter, *compiled->schema_);
  } catch (const std::exception& error) {
    // Throws from the parser, including table_index's, become the error text.
    return tl::make_unexpected(std::string(error.what()));
  } catch (...) {
    return tl::make_unexpected(std::string("schema could not be compiled"));
  }
  return compiled;
}

std::optional<std::string> CompiledSchema::first_violation(const json& instance) const {
  if (constant_) {
    if (*constant_) {
      return std::nullopt;
    }
    return std::string("<root>: the schema false admits no value.");
  }
  // The validator collects errors into the results; one is popped and described. If none was
  // recorded, a generic message for the root is returned.
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter adapter(instance);
  if (validator.validate(*schema_, adapter, &results)) {
    return std::nullopt;
  }
  valijson::ValidationResults::Error error;
  if (results.popError(error)) {
    return describe(error);
  }
  return std::string("<root>: the value does not match the schema.");
}

// The same text as the depth errors of compile and the Rewriter, so every depth failure reads
// alike.
std::string too_deep_text() {
  return fmt::format("schema nests more than {} levels deep", kMaxSchemaDepth);
}

// A process-wide cache of compiled schemas and of compile errors alike, so a bad schema is not
// compiled again on each call.
class SchemaCache {
 public:
  // The compiled schema whose compact text is `key`; `tree` is its tree when the caller has one,
  // else the tree is made from the text, and only when the schema is not compiled yet.
  tl::expected<Compiled, std::string> get(std::string key, const json* tree) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = entries_.find(key); it != entries_.end()) {
        return it->second;
      }
    }
    // Compiled outside the lock so that other lookups are not held up. Two threads that miss on
    // the same key both compile; emplace keeps the first result, and the second caller returns its
    // own.
    tl::expected<Compiled, std::string> compiled = compile(key, tree);
    std::lock_guard lock(mutex_);
    if (key.size() > kMaxCachedSchemaBytes) return compiled;
    // Passing either bound drops the whole cache: with 256 entries already held, a 257th key
    // clears them and the cache then holds 1.
    if (entries_.size() >= kMaxCachedSchemas || key_bytes_ + key.size() > kMaxCachedSchemaBytes) {
      entries_.clear();
      key_bytes_ = 0;
    }
    const std::size_t size = key.size();
    if (entries_.emplace(std::move(key), compiled).second) key_bytes_ += size;
    return compiled;
  }

  SchemaCacheSize size() const {
    std::lock_guard lock(mutex_);
    return {entries_.size(), key_bytes_};
  }

 private:
  static tl::expected<Compiled, std::string> compile(std::string_view text, const json* tree) {
    if (tree != nullptr) return CompiledSchema::compile(*tree, 1);
    // The parse is depth-bounded, and a TooDeep failure gets the same text as the other depth
    // errors.
    auto parsed = conversation::parse_outside_json(text, {.max_depth = kMaxSchemaDepth});
    if (!parsed) {
      if (parsed.error().kind == conversation::OutsideJsonError::Kind::TooDeep) {
        return tl::make_unexpected(too_deep_text());
      }
      return tl::make_unexpected("the schema is not JSON: " + parsed.error().message);
    }
    return CompiledSchema::compile(*parsed, 1);
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, tl::expected<Compiled, std::string>> entries_;
  // The sum of the sizes of the keys now held.
  std::size_t key_bytes_ = 0;
};

SchemaCache& schema_cache() {
  // A function-local static, so it is created once, on first use, with thread-safe initialisation.
  static SchemaCache cache;
  return cache;
}

// A schema that did not compile, or that throws while being applied (a member value nesting too
// deeply in to_json, for example), gives InvalidSchema; only a real violation gives
// InvalidArguments.
tl::expected<void, AgentError> check(const tl::expected<Compiled, std::string>& compiled,
                                     const json& instance) {
  if (!compiled) {
    return tl::make_unexpected(AgentError::invalid_schema(compiled.error()));
  }
  std::optional<std::string> violation;
  try {
    violation = (*compiled)->first_violation(instance);
  } catch (const std::exception& error) {
    return tl::make_unexpected(AgentError::invalid_schema(error.what()));
  } catch (...) {
    return tl::make_unexpected(AgentError::invalid_schema("schema could not be applied"));
  }
  if (violation) {
    return tl::make_unexpected(AgentError::invalid_arguments(std::move(*violation)));
  }
  return {};
}

}  // namespace

tl::expected<void, AgentError> validate_against_schema(const json& schema, const json& instance) {
  // Checked before dump(), which recurses over the tree. The key is the compact dump, with invalid
  // UTF-8 replaced rather than thrown on, and the tree is passed along so a miss does not parse
  // the text again.
  if (depth_exceeds(schema, kMaxSchemaDepth)) {
    return tl::make_unexpected(AgentError::invalid_schema(too_deep_text()));
  }
  return check(
      schema_cache().get(schema.dump(-1, ' ', false, json::error_handler_t::replace), &schema),
      instance);
}

tl::expected<void, AgentError> validate_arguments(const conversation::Tool& definition,
                                                  const json& arguments) {
  return validate_against_schema(definition.parameters, arguments);
}

tl::expected<void, AgentError> validate_arguments(const ToolHandler& tool, const json& arguments) {
  const std::string_view text = tool.parameters_text();
  // A tool with no schema text falls back to its definition's tree.
  if (text.empty()) return validate_arguments(tool.definition(), arguments);
  return check(schema_cache().get(std::string(text), nullptr), arguments);
}

SchemaCacheSize schema_cache_size() {
  return schema_cache().size();
}

}  // namespace quorvel::agent_core
