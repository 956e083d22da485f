#include "lm_bridge/native_search.h"

namespace quorvel::lm_bridge {
namespace {

template <typename T>
void put(nlohmann::json& body, const char* key, const std::optional<T>& value) {
  if (value) body[key] = *value;
}

}  // namespace

nlohmann::json search_body(const ZaiSearchRequest& request, const ZaiSearchDefaults& defaults) {
  nlohmann::json body = nlohmann::json::object();
  body["search_query"] = request.search_query;
  body["search_engine"] =
      request.search_engine.value_or(defaults.search_engine.value_or(kDefaultSearchEngine));
  body["count"] = request.count.value_or(defaults.count.value_or(kDefaultSearchCount));
  body["search_intent"] = request.search_intent.value_or(true);
  put(body, "request_id", request.request_id);
  put(body, "user_id", request.user_id);
  put(body, "search_domain_filter", request.search_domain_filter);
  put(body, "search_recency_filter", request.search_recency_filter);
  put(body, "content_size", request.content_size);
  put(body, "include_image", request.include_image);
  return body;
}

}  // namespace quorvel::lm_bridge
