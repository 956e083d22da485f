#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "conversation/message.h"
#include "lm_bridge/llm_error.h"

namespace quorvel::lm_bridge {

// The Kimi rewrite of tool schemas: local "$ref"s inlined, unused root "$defs"/"definitions"
// dropped, an explicit "type" on every plain object subschema, and a "type" that contradicts
// "enum"/"const" replaced by the values' type.
namespace kimi_schema {

// Schemas come from MCP peers, so inlining is bounded: past these limits the remaining
// references stay in place, as an unresolvable one would, and a warning is logged.
struct ResolveLimits {
  // References being expanded inside one another.
  std::size_t max_nesting = 32;
  // JSON values produced while resolving one schema.
  std::size_t max_nodes = 100'000;
  // Nesting of the values walked; deeper values are passed through as they are.
  std::size_t max_depth = 256;
};

// The state of resolving one schema.
struct ResolveState {
  const nlohmann::json& root;
  // The "$ref" texts being inlined on the path from the root to the current value.
  std::unordered_set<std::string> expanding;
  ResolveLimits limits;
  std::size_t nodes = 0;
  std::size_t depth = 0;
  // Set when a limit stopped an expansion.
  bool capped = false;
};

// Fails only with SchemaNormalization "JSON Schema root must normalize to an object".
[[nodiscard]] tl::expected<nlohmann::json, LlmError> normalize(const nlohmann::json& schema,
                                                               const ResolveLimits& limits = {});

// `value` with its local references ("#" or "#/...") inlined from `state.root`.
nlohmann::json resolve_ref(nlohmann::json value, ResolveState& state);

// Whether any "$ref" below `value` points into the root section `section`; members named like
// the section are skipped at every depth.
bool references_section(const nlohmann::json& value, std::string_view section);

// Type inference and enum/const type repair, in place, then down into every subschema.
void normalize_node(nlohmann::json& value);

// The type of the "enum" values, else of "const", else none.
std::optional<std::string_view> enum_type(const nlohmann::json& object);

// The one JSON type name of all `values` ("number" absorbs "integer"), else none.
std::optional<std::string_view> type_of_values(const nlohmann::json::array_t& values);

// The RFC 6901 pointer `pointer` (without the leading "#") looked up in `root`; null when it
// names nothing.
const nlohmann::json* find_pointer(const nlohmann::json& root, std::string_view pointer);

}  // namespace kimi_schema

namespace kimi {

// Every ordinary tool with its parameters normalised; "$" tools copied unchanged. The first
// failure is the result.
[[nodiscard]] tl::expected<std::vector<conversation::Tool>, LlmError> convert_tools(
    const std::vector<conversation::Tool>& tools);

// convert_tools with the rewrite of each parameters schema remembered: the same tools go out on
// every request of a session. Schemas and rewrites are kept as bytes (CBOR), not as trees, which
// can cost tens of times their text: at most `max_entries` of them and `max_bytes` together
// (keys and rewrites), the whole cache let go when one more would pass either; a schema larger
// than that is rewritten for its request only. Thread-safe; the lock covers only the lookup and
// the update.
class SchemaCache {
 public:
  static constexpr std::size_t kMaxEntries = 512;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  explicit SchemaCache(std::size_t max_entries = kMaxEntries, std::size_t max_bytes = kMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  [[nodiscard]] tl::expected<std::vector<conversation::Tool>, LlmError> convert_tools(
      const std::vector<conversation::Tool>& tools) const;

  std::size_t size() const;
  // The bytes of the keys and rewrites kept.
  std::size_t size_bytes() const;

 private:
  std::size_t max_entries_;
  std::size_t max_bytes_;
  mutable std::mutex mutex_;
  // The CBOR of a schema to the CBOR of its rewrite: CBOR keeps every byte of every string and
  // the kind of every number, so equal keys mean equal schemas.
  mutable std::unordered_map<std::string, std::string> entries_;
  mutable std::size_t bytes_ = 0;
};

}  // namespace kimi
}  // namespace quorvel::lm_bridge
