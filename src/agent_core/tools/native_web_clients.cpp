/*
 * Adapts the provider's tools client to the reader and search interfaces. Each method builds the
 * request and passes the cancel flag along. A failed reply becomes its display text, and a good
 * reply is formatted into text for the model.
 */
#include "agent_core/tools/native_web_clients.h"

#include "lm_bridge/native_result_text.h"

namespace quorvel::agent_core {

tl::expected<std::string, std::string> ZaiReader::read(const std::string& url,
                                                       const platform::CancelFlag& cancel) const {
  auto reply = client_->read(lm_bridge::ZaiReaderRequest::markdown(url), &cancel);
  if (!reply) return tl::unexpected(reply.error().display());
  return lm_bridge::zai_tools::format_reader_result(*reply);
}

tl::expected<std::string, std::string> ZaiSearch::search(const std::string& query,
                                                         const platform::CancelFlag& cancel) const {
  lm_bridge::ZaiSearchRequest request;
  request.search_query = query;
  auto reply = client_->search(request, &cancel);
  if (!reply) return tl::unexpected(reply.error().display());
  return lm_bridge::zai_tools::format_search_result(*reply);
}

}  // namespace quorvel::agent_core
