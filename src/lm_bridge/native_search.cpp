/*
 * Builds the JSON body of a web-search call. The request's own values win over the client's
 * defaults, and those win over the built-in constants.
 */
#include "lm_bridge/native_search.h"

#include "lm_bridge/native_body.h"

namespace quorvel::lm_bridge {

nlohmann::json search_body(const ZaiSearchRequest& request, const ZaiSearchDefaults& defaults) {
  nlohmann::json body = nlohmann::json::object();
  body["search_query"] = request.search_query;
  // Example: the request names no engine and the defaults name "x", so "x" is sent. When neither
  // names one, "search_pro" is sent.
  body["search_engine"] =
      request.search_engine.value_or(defaults.search_engine.value_or(kDefaultSearchEngine));
  // value_or treats only an absent count as unset, so a count of 0 in the request is sent as 0.
  body["count"] = request.count.value_or(defaults.count.value_or(kDefaultSearchCount));
  // The intent flag has no client-level fallback.
  body["search_intent"] = request.search_intent.value_or(true);
  put_if_set(body, "request_id", request.request_id);
  put_if_set(body, "user_id", request.user_id);
  put_if_set(body, "search_domain_filter", request.search_domain_filter);
  put_if_set(body, "search_recency_filter", request.search_recency_filter);
  put_if_set(body, "content_size", request.content_size);
  put_if_set(body, "include_image", request.include_image);
  return body;
}

}  // namespace quorvel::lm_bridge
