#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::lm_bridge {

// One request to the provider's web-search service. The engine, count and intent flag are always
// sent (defaults filled in); the other optional fields only when set.
struct ZaiSearchRequest {
  std::string search_query;
  std::optional<std::string> search_engine;
  std::optional<std::uint32_t> count;
  std::optional<bool> search_intent;
  std::optional<std::string> request_id;
  std::optional<std::string> user_id;
  std::optional<std::string> search_domain_filter;
  std::optional<std::string> search_recency_filter;
  std::optional<std::string> content_size;
  std::optional<bool> include_image;
};

// The client's fallbacks for a request that names no engine or count.
struct ZaiSearchDefaults {
  std::optional<std::string> search_engine;
  std::optional<std::uint32_t> count;
};

inline constexpr const char* kDefaultSearchEngine = "search_pro";
inline constexpr std::uint32_t kDefaultSearchCount = 10;

// The JSON body: engine from the request, else the defaults, else "search_pro"; count likewise,
// else 10; the intent flag from the request, else true.
[[nodiscard]] nlohmann::json search_body(const ZaiSearchRequest& request,
                                         const ZaiSearchDefaults& defaults);

}  // namespace quorvel::lm_bridge
