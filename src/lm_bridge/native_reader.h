#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::lm_bridge {

// One request to the provider's page-reader service. Optional fields are sent only when set.
struct ZaiReaderRequest {
  std::string url;
  std::optional<std::string> request_id;
  std::optional<std::string> user_id;
  std::optional<std::string> timeout;
  std::optional<bool> no_cache;
  std::optional<std::string> return_format;
  std::optional<bool> retain_images;
  std::optional<bool> no_gfm;
  std::optional<bool> keep_img_data_url;
  std::optional<bool> with_images_summary;
  std::optional<bool> with_links_summary;

  // What a page read asks for: the URL as given, as markdown.
  [[nodiscard]] static ZaiReaderRequest markdown(std::string url);
};

// The JSON body: "url" and every set optional field.
[[nodiscard]] nlohmann::json reader_body(const ZaiReaderRequest& request);

}  // namespace quorvel::lm_bridge
