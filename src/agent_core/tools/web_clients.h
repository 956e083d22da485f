#pragma once

#include <string>
#include <tl/expected.hpp>

#include "platform/cancel_flag.h"

namespace quorvel::agent_core {

// A provider's native web-search service. Shared between calls: safe to use from several threads
// at once.
class WebSearchClient {
 public:
  virtual ~WebSearchClient() = default;

  // The result text for `query` (sent as given), or an error text. A set `cancel` abandons the
  // search.
  [[nodiscard]] virtual tl::expected<std::string, std::string> search(
      const std::string& query, const platform::CancelFlag& cancel) const = 0;
};

// A provider's native page-reader service. Shared between calls: safe to use from several
// threads at once.
class WebReaderClient {
 public:
  virtual ~WebReaderClient() = default;

  // The main content of the page at `url` (sent as given) as text, or an error text. A set
  // `cancel` abandons the read.
  [[nodiscard]] virtual tl::expected<std::string, std::string> read(
      const std::string& url, const platform::CancelFlag& cancel) const = 0;
};

}  // namespace quorvel::agent_core
