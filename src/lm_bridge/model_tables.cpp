/*
 * Keeps the GLM and Kimi model tables and answers per-model questions from them: context window,
 * vision, thinking support, the Kimi KeepFamily and Kimi's built-in tool. Each table is a
 * constexpr array of id and window rows. lookup_map turns a table into a function-local static
 * hash map on first use, and context_window queries it through model_version::lookup, which falls
 * back to lower minor versions. Map lookups are case-sensitive, while the capability checks
 * lower-case the id first and match prefixes, so they accept any letter case.
 */
#include "lm_bridge/model_tables.h"

#include <array>

#include "platform/unicode_text.h"

namespace quorvel::lm_bridge {
namespace {

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// On a duplicate id, emplace keeps the first row's window.
ModelLookupMap map_of(std::span<const ModelRow> rows) {
  ModelLookupMap map;
  for (const auto& row : rows) {
    map.emplace(std::string(row.id), row.context_window);
  }
  return map;
}

constexpr std::array<ModelRow, 10> kGlmModels{{
    {"glm-5.1", 128000},
    {"glm-5-turbo", 128000},
    {"glm-5v-turbo", 200000},
    {"glm-4.7", 200000},
    {"glm-4.5-air", 128000},
    {"glm-4.6", 200000},
    {"glm-5.2", 1048576},
    {"glm-5.1[1m]", 1048576},
    {"glm-5v-turbo[1m]", 1048576},
    {"glm-5.2[1m]", 1048576},
}};
// Only the first seven rows go into the map, leaving out the three "[1m]" rows at the end. Those
// rows must stay last, or the map loses or gains the wrong entries.
constexpr std::size_t kGlmMappedRows = 7;

constexpr std::array<ModelRow, 12> kKimiModels{{
    {"moonshot-v1-8k", 8192},
    {"moonshot-v1-32k", 32768},
    {"moonshot-v1-128k", 131072},
    {"moonshot-v1-1m", 1048576},
    {"kimi-k2-0", 256000},
    {"kimi-k2.5", 256000},
    {"kimi-k2-0711-preview", 256000},
    {"kimi-k2.6", 262144},
    {"kimi-k2.7-code", 262144},
    {"kimi-for-coding", 262144},
    {"kimi-for-coding-highspeed", 262144},
    {"k3", 1048576},
}};

template <typename VisionRule>
std::vector<ModelInfo> infos_of(std::span<const ModelRow> rows, VisionRule supports_vision) {
  std::vector<ModelInfo> infos;
  infos.reserve(rows.size());
  for (const auto& row : rows) {
    infos.push_back(ModelInfo{std::string(row.id), row.context_window, supports_vision(row.id)});
  }
  return infos;
}

}  // namespace

namespace glm {

std::span<const ModelRow> model_table() {
  return kGlmModels;
}

const ModelLookupMap& lookup_map() {
  static const ModelLookupMap map = map_of(std::span(kGlmModels).first(kGlmMappedRows));
  return map;
}

bool supports_thinking(std::string_view model) {
  const std::string lower = platform::to_lower(model);
  const std::string_view id = lower;
  return id.starts_with("glm-4.5") || id.starts_with("glm-4.6") || id.starts_with("glm-4.7") ||
         id.starts_with("glm-5");
}

bool supports_vision(std::string_view model) {
  return platform::to_lower(model).starts_with("glm-5v");
}

std::optional<std::uint64_t> context_window(std::string_view model) {
  const auto& map = lookup_map();
  // An exact hit wins before the "[1m]" rule is tried. For example, "glm-4.8" misses the map, has
  // no "[1m]", and lookup then tries "glm-4.7", which gives 200000.
  if (auto hit = map.find(model); hit != map.end()) {
    return hit->second;
  }
  // Any id containing "[1m]" gets 1048576, listed or not. For example, "glm-5.1[1m]" misses the
  // map and still gives 1048576.
  if (model.find("[1m]") != std::string_view::npos) {
    return 1048576;
  }
  return model_version::lookup(model, map);
}

std::vector<ModelInfo> known_models() {
  return infos_of(model_table(), [](std::string_view id) { return supports_vision(id); });
}

}  // namespace glm

namespace kimi {

std::span<const ModelRow> model_table() {
  return kKimiModels;
}

const ModelLookupMap& lookup_map() {
  static const ModelLookupMap map = map_of(kKimiModels);
  return map;
}

bool is_k_series(std::string_view lower_model) {
  // The caller must pass a lower-cased id. "K3" fails and "k3" passes.
  return lower_model.size() >= 2 && lower_model[0] == 'k' && is_ascii_digit(lower_model[1]);
}

KeepFamily keep_family(std::string_view model) {
  const std::string lower = platform::to_lower(model);
  const std::string_view id = lower;
  // These prefixes are checked first, so "kimi-k2-0711-preview" returns Never before the version
  // rule could read "2" as a major.
  if (id.starts_with("moonshot-") || id.starts_with("kimi-k2-")) {
    return KeepFamily::Never;
  }
  if (id.starts_with("kimi-for-coding") || is_k_series(id)) {
    return KeepFamily::DefaultOn;
  }
  // The version rule needs the prefix "kimi-k". "kimi-k2.6" gives DefaultOn and "kimi-k2.5" gives
  // Never. A major too long for 32 bits falls through to OnRequest.
  if (const auto version = model_version::parse(id); version && version->prefix == "kimi-k") {
    if (const auto major = version->major_value()) {
      const bool new_enough = *major >= 3 || (*major == 2 && version->minor >= 6);
      return new_enough ? KeepFamily::DefaultOn : KeepFamily::Never;
    }
  }
  return KeepFamily::OnRequest;
}

bool supports_vision(std::string_view model) {
  const std::string lower = platform::to_lower(model);
  const std::string_view id = lower;
  if (id.starts_with("moonshot-")) {
    return id.find("-vision") != std::string_view::npos;
  }
  if (id.starts_with("kimi-k2-")) {
    return false;
  }
  if (is_k_series(id)) {
    return true;
  }
  if (const auto version = model_version::parse(id); version && version->prefix == "kimi-k") {
    const auto major = version->major_value();
    // The vision threshold is minor 5, one lower than the keep threshold, so "kimi-k2.5" has
    // vision.
    return major && (*major >= 3 || (*major == 2 && version->minor >= 5));
  }
  // Any remaining "kimi" id counts as vision-capable, for example "kimi-for-coding".
  return id.starts_with("kimi");
}

std::uint64_t context_window(std::string_view model) {
  // The table lookup uses the caller's case. Only the suffix fallback below lower-cases, so
  // "Moonshot-V1-128K" misses the table and gets 131072 from the "-128k" suffix.
  if (const auto window = model_version::lookup(model, lookup_map())) {
    return *window;
  }
  const std::string lower = platform::to_lower(model);
  const std::string_view id = lower;
  static constexpr std::array<ModelRow, 4> kSuffixes{{
      {"-1m", 1048576},
      {"-128k", 131072},
      {"-32k", 32768},
      {"-8k", 8192},
  }};
  for (const auto& suffix : kSuffixes) {
    if (id.ends_with(suffix.id)) {
      return suffix.context_window;
    }
  }
  // This default is used when neither the table nor a size suffix matches, so the result is never
  // 0.
  return 128000;
}

std::vector<ModelInfo> known_models() {
  return infos_of(model_table(), [](std::string_view id) { return supports_vision(id); });
}

// Declares one tool, "$web_search", with a required string query and an optional integer timeout.
std::vector<conversation::Tool> builtin_tools() {
  nlohmann::json parameters = {
      {"type", "object"},
      {"properties",
       {{"query", {{"type", "string"}, {"description", "Search query"}}},
        {"timeout", {{"type", "integer"}, {"description", "Timeout in seconds (default 30)"}}}}},
      {"required", nlohmann::json::array({"query"})},
  };
  return {conversation::Tool::make(
      "$web_search",
      "Search the web. Requires a configured search URL template (set QUORVEL_SEARCH_URL or "
      "config.search_url).",
      std::move(parameters))};
}

}  // namespace kimi
}  // namespace quorvel::lm_bridge
