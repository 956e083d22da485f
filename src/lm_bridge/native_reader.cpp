/*
 * Builds the JSON body of a page-reader call from a ZaiReaderRequest. markdown() gives the usual
 * request, and reader_body() turns any request into the object the tools client posts.
 */
#include "lm_bridge/native_reader.h"

#include "lm_bridge/native_body.h"

namespace quorvel::lm_bridge {

// Only url and return_format are set; every other optional stays unset and so stays out of the
// body.
ZaiReaderRequest ZaiReaderRequest::markdown(std::string url) {
  ZaiReaderRequest request;
  request.url = std::move(url);
  request.return_format = "markdown";
  return request;
}

nlohmann::json reader_body(const ZaiReaderRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  // "url" is written with no condition, so an empty URL still goes out as "".
  body["url"] = request.url;
  put_if_set(body, "request_id", request.request_id);
  put_if_set(body, "user_id", request.user_id);
  put_if_set(body, "timeout", request.timeout);
  put_if_set(body, "no_cache", request.no_cache);
  put_if_set(body, "return_format", request.return_format);
  put_if_set(body, "retain_images", request.retain_images);
  put_if_set(body, "no_gfm", request.no_gfm);
  put_if_set(body, "keep_img_data_url", request.keep_img_data_url);
  put_if_set(body, "with_images_summary", request.with_images_summary);
  put_if_set(body, "with_links_summary", request.with_links_summary);
  return body;
}

}  // namespace quorvel::lm_bridge
