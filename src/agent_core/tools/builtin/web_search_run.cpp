/*
 * Runs the web_search tool in one of two ways. A native search client in the context gets the
 * query directly. Otherwise the query is form-encoded into every {query} of the configured
 * template, and that URL is fetched with redirects followed and the body capped at kSearchBodyCap.
 * The status and length are judged by a head check during the transfer and again on the finished
 * reply. Failure texts show the URL without user info or query, and success returns the query,
 * status, content type and the body as lossy UTF-8.
 */
#include "agent_core/tools/builtin/web_search_run.h"

#include <fmt/format.h>

#include "agent_core/tools/builtin/fetch_run.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/builtin/web_url.h"
#include "agent_core/tools/web_clients.h"
#include "lm_bridge/web_transfer.h"
#include "platform/net/form_urlencode.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

// The template may carry a key (in user info or the query), so failure texts, which reach the
// model and the records, show the URL without them.
std::string shown_search_url(const std::string& url) {
  // A URL that does not parse is shown as empty text rather than raw, since the raw text could
  // hold the key.
  auto parsed = WebUrl::parse(url);
  return parsed ? parsed->text_without_secrets() : std::string();
}

std::string search_too_large(std::uint64_t length) {
  return fmt::format("Search response too large: {} bytes (max {})", length, kSearchBodyCap);
}

}  // namespace

std::string search_request_url(std::string_view search_template, std::string_view query) {
  const std::string encoded = platform::net::form_urlencode(query);
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = search_template.find(kSearchPlaceholder, from);
    if (at == std::string_view::npos) break;
    out.append(search_template.substr(from, at - from));
    out += encoded;
    // Searching resumes in the template after the placeholder and never in the inserted text, so a
    // query that itself contains "{query}" is not expanded again.
    from = at + kSearchPlaceholder.size();
  }
  // The tail after the last placeholder is kept. A template with no placeholder comes back
  // unchanged, and the query is dropped.
  out.append(search_template.substr(from));
  return out;
}

ToolOutput run_web_search(const nlohmann::json& arguments, const ToolContext& context,
                          const platform::CancelFlag& cancel) {
  const std::string query = string_argument(arguments, "query");
  if (query.empty()) return ToolOutput::error("Query is required");

  // A native client wins even when a search URL is also configured.
  if (context.web_search) {
    auto result = context.web_search->search(query, cancel);
    if (!result) return ToolOutput::error(fmt::format("Native search failed: {}", result.error()));
    return ToolOutput::success(std::move(*result));
  }
  if (!context.search_url) {
    return ToolOutput::error(
        "No search URL configured. Set QUORVEL_SEARCH_URL or config.search_url, or use an MCP "
        "web-search server.");
  }

  lm_bridge::WebRequest request;
  request.url = search_request_url(*context.search_url, query);
  // A timeout that is absent, negative, fractional or not a number falls back to the default
  // seconds.
  request.timeout = lm_bridge::seconds_limit(
      count_argument(arguments, "timeout").value_or(kDefaultWebTimeoutSeconds));
  request.user_agent = std::string(kWebUserAgent);
  request.follow_redirects = true;
  request.max_body_bytes = kSearchBodyCap;
  // Given to the transfer, this check is false for any status outside 200 to 299 or for a declared
  // length above the cap.
  const auto head_check = [](const lm_bridge::WebHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    return !(head.content_length && *head.content_length > kSearchBodyCap);
  };
  auto reply = lm_bridge::perform_web_request(request, head_check, &cancel);
  if (!reply) {
    lm_bridge::RequestFailure failure = reply.error();
    failure.url = shown_search_url(failure.url);
    // Body and decode failures are worded as a failed read, and every other failure kind as a
    // failed search.
    if (failure.kind == lm_bridge::RequestFailureKind::Body ||
        failure.kind == lm_bridge::RequestFailureKind::Decode) {
      return ToolOutput::error(fmt::format("Failed to read response: {}", failure.text()));
    }
    return ToolOutput::error(fmt::format("Failed to search: {}", failure.text()));
  }

  const std::uint16_t status = reply->head.status;
  const std::string content_type = lm_bridge::shown_content_type(reply->head.headers);
  if (status < 200 || status > 299) {
    return ToolOutput::error(fmt::format("Search endpoint returned HTTP {} (content-type: {})",
                                         lm_bridge::status_display(status), content_type));
  }
  if (reply->head.content_length && *reply->head.content_length > kSearchBodyCap) {
    return ToolOutput::error(search_too_large(*reply->head.content_length));
  }
  // An overflow flag or a held body above the cap is refused, and the message gives the size of
  // the body actually held.
  if (reply->body_overflow || reply->body.size() > kSearchBodyCap) {
    return ToolOutput::error(search_too_large(reply->body.size()));
  }
  return ToolOutput::success(fmt::format("Search: {}\nStatus: {}\nContent-Type: {}\n\n{}", query,
                                         lm_bridge::status_display(status), content_type,
                                         platform::lossy_utf8(reply->body)));
}

}  // namespace quorvel::agent_core
