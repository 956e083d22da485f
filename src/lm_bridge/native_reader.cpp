#include "lm_bridge/native_reader.h"

namespace quorvel::lm_bridge {
namespace {

template <typename T>
void put(nlohmann::json& body, const char* key, const std::optional<T>& value) {
  if (value) body[key] = *value;
}

}  // namespace

ZaiReaderRequest ZaiReaderRequest::markdown(std::string url) {
  ZaiReaderRequest request;
  request.url = std::move(url);
  request.return_format = "markdown";
  return request;
}

nlohmann::json reader_body(const ZaiReaderRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  body["url"] = request.url;
  put(body, "request_id", request.request_id);
  put(body, "user_id", request.user_id);
  put(body, "timeout", request.timeout);
  put(body, "no_cache", request.no_cache);
  put(body, "return_format", request.return_format);
  put(body, "retain_images", request.retain_images);
  put(body, "no_gfm", request.no_gfm);
  put(body, "keep_img_data_url", request.keep_img_data_url);
  put(body, "with_images_summary", request.with_images_summary);
  put(body, "with_links_summary", request.with_links_summary);
  return body;
}

}  // namespace quorvel::lm_bridge
