#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "conversation/message.h"
#include "lm_bridge/model_version.h"
#include "lm_bridge/provider.h"

namespace quorvel::lm_bridge {

// One row of a provider's model table.
struct ModelRow {
  std::string_view id;
  std::uint64_t context_window = 0;
};

namespace glm {

// The ten known GLM models, in table order.
std::span<const ModelRow> model_table();
// The first seven rows by id; the "[1m]" rows are answered by rule instead. Built once.
const ModelLookupMap& lookup_map();

// Ids beginning with glm-4.5, glm-4.6, glm-4.7 or glm-5 (any case).
bool supports_thinking(std::string_view model);
// Ids beginning with glm-5v (any case).
bool supports_vision(std::string_view model);
// Exact table hit, then 1048576 for any "[1m]" id, then the nearest lower minor version.
std::optional<std::uint64_t> context_window(std::string_view model);
// The table as ModelInfo entries.
std::vector<ModelInfo> known_models();

}  // namespace glm

namespace kimi {

// Whether the thinking object carries "keep": "all".
enum class KeepFamily {
  Never,
  // Sent unless thinking_keep is false.
  DefaultOn,
  // Sent only when thinking_keep is true.
  OnRequest,
};

// The twelve known Kimi and Moonshot models, in table order.
std::span<const ModelRow> model_table();
// All rows by id. Built once.
const ModelLookupMap& lookup_map();

KeepFamily keep_family(std::string_view model);
bool supports_vision(std::string_view model);
// Table (with lower minor versions), then size suffixes, then 128000: never 0.
std::uint64_t context_window(std::string_view model);
std::vector<ModelInfo> known_models();

// The provider-executed web search that the Kimi provider declares.
std::vector<conversation::Tool> builtin_tools();

// Lower-cased id whose first character is "k" and second an ASCII digit ("k3").
bool is_k_series(std::string_view lower_model);

}  // namespace kimi
}  // namespace quorvel::lm_bridge
