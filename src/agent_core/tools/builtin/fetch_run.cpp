/*
 * Fetches one web page for the "fetch" tool. fetch_url loops over at most kFetchRedirectLimit + 1
 * requests. On each pass it checks scheme, host and port, resolves the host, and refuses the URL
 * if any resolved address is private. It then sends a request that may connect only to those
 * addresses, with redirects and environment proxies turned off. A redirect with a usable Location
 * is joined onto the current URL and checked again on the next pass; any other reply is
 * size-checked and returned. run_fetch wraps this for the tool: it requires a URL, turns a status
 * outside 200–299 into an error and converts the body to UTF-8 lossily.
 */
#include "agent_core/tools/builtin/fetch_run.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/builtin/web_url.h"
#include "lm_bridge/web_transfer.h"
#include "platform/net/address_guard.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

// Only these five statuses are followed. A 300 or 304 reply is returned as the page, and run_fetch
// then reports it as an HTTP error.
bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Rejects control characters and any byte outside printable ASCII. Such a Location counts as no
// redirect, so the 3xx reply itself becomes the result.
bool is_visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The Location value that a redirect reply points on with, when it has a usable one.
std::optional<std::string> redirect_location(const lm_bridge::WebHead& head) {
  if (!is_redirect_status(head.status)) return std::nullopt;
  const auto location = lm_bridge::first_header(head.headers, "location");
  if (!location || !is_visible_ascii_or_tab(*location)) return std::nullopt;
  return std::string(*location);
}

// Strips the brackets of an IPv6 literal, so "[::1]" becomes "::1" for the resolver and the
// address parser. A single "[" is kept as it is.
std::string without_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string fetch_too_large(std::uint64_t length, std::size_t cap) {
  return fmt::format("Response too large: {} bytes (max {})", length, cap);
}

}  // namespace

tl::expected<FetchedPage, std::string> fetch_url(std::string_view url,
                                                 std::uint64_t timeout_seconds,
                                                 std::string_view user_agent, std::size_t body_cap,
                                                 const platform::net::Resolver& resolver,
                                                 const platform::CancelFlag* cancel) {
  auto parsed = WebUrl::parse(url);
  if (!parsed) return tl::unexpected(fmt::format("Invalid URL {}: {}", url, parsed.error()));
  WebUrl current = std::move(*parsed);

  // Pass 0 is the original URL and each redirect takes one more pass. With a limit of N, N
  // redirects are followed, and a redirect on pass N fails.
  for (int pass = 0; pass <= kFetchRedirectLimit; ++pass) {
    const std::string shown = current.text();
    const std::string scheme = current.scheme();
    if (scheme != "http" && scheme != "https") {
      return tl::unexpected(
          fmt::format("Unsupported URL scheme '{}': only http and https are allowed", scheme));
    }
    const std::string host = current.host();
    if (host.empty()) return tl::unexpected(fmt::format("URL has no host: {}", shown));
    // An explicit port wins; otherwise the scheme's default port is used.
    const auto port =
        current.explicit_port().has_value() ? current.explicit_port() : current.default_port();
    if (!port) return tl::unexpected(fmt::format("URL has no port: {}", shown));

    const std::string bare_host = without_brackets(host);
    auto addresses = resolver.resolve(bare_host, *port);
    if (!addresses) {
      return tl::unexpected(fmt::format("Could not resolve {}: {}", host, addresses.error()));
    }
    if (addresses->empty()) return tl::unexpected(fmt::format("Could not resolve {}", host));
    // One private address rejects the whole host, not just that address, because the connection
    // may use any of them.
    std::vector<std::string> pinned;
    for (const auto& address : *addresses) {
      if (platform::net::is_private_address(address)) {
        return tl::unexpected(fmt::format(
            "Refusing to fetch {}: {} resolves to the private or loopback address {} \u2014 "
            "blocked to prevent server-side request forgery",
            shown, host, platform::net::to_string(address)));
      }
      pinned.push_back(platform::net::to_string(address));
    }

    lm_bridge::WebRequest request;
    request.url = shown;
    request.timeout = lm_bridge::seconds_limit(timeout_seconds);
    request.user_agent = std::string(user_agent);
    // Automatic redirects are off, so every hop comes back to this loop and passes the scheme and
    // address checks again.
    request.follow_redirects = false;
    request.environment_proxy = false;
    request.max_body_bytes = body_cap;
    // The transfer may connect only to the addresses checked above, so a second lookup cannot lead
    // it elsewhere.
    request.connect_only_to = *addresses;
    // An address literal is never looked up, so only a name needs its answer pinned.
    if (!platform::net::parse_ip_address(bare_host)) {
      request.pinned_host = bare_host;
      request.pinned_port = *port;
      request.pinned_addresses = std::move(pinned);
    }
    // Judges each reply head. It returns false for a redirect with a usable Location or for a
    // declared Content-Length above the cap, and true otherwise. A redirect is followed and an
    // oversize length is rejected below, so neither body is needed.
    const auto head_check = [body_cap](const lm_bridge::WebHead& head) {
      if (redirect_location(head)) return false;
      return !(head.content_length && *head.content_length > body_cap);
    };
    auto reply = lm_bridge::perform_web_request(request, head_check, cancel);
    if (!reply) {
      // Builder failures and body or decode failures get their own wording; every other failure
      // names the URL that was being fetched.
      const auto kind = reply.error().kind;
      if (kind == lm_bridge::RequestFailureKind::Builder) {
        return tl::unexpected(fmt::format("Failed to build HTTP client: {}", reply.error().text()));
      }
      if (kind == lm_bridge::RequestFailureKind::Body ||
          kind == lm_bridge::RequestFailureKind::Decode) {
        return tl::unexpected(fmt::format("Failed to read response: {}", reply.error().text()));
      }
      return tl::unexpected(fmt::format("Failed to fetch {}: {}", shown, reply.error().text()));
    }

    if (const auto location = redirect_location(reply->head)) {
      // A relative Location is resolved against the current URL, not the original one.
      auto target = current.join(*location);
      if (!target) {
        return tl::unexpected(
            fmt::format("Invalid redirect target '{}': {}", *location, target.error()));
      }
      current = std::move(*target);
      // current has already moved to the target, but the message names the URL the caller gave.
      if (pass == kFetchRedirectLimit) {
        return tl::unexpected(fmt::format("Too many redirects while fetching {} (limit {})", url,
                                          kFetchRedirectLimit));
      }
      continue;
    }

    FetchedPage page;
    page.status = reply->head.status;
    page.content_type = lm_bridge::shown_content_type(reply->head.headers);
    // A declared length above the cap fails with the declared size, even when less was read.
    // Otherwise, an overflow flag or a body longer than the cap fails with the number of bytes
    // actually held.
    if (reply->head.content_length && *reply->head.content_length > body_cap) {
      return tl::unexpected(fetch_too_large(*reply->head.content_length, body_cap));
    }
    if (reply->body_overflow || reply->body.size() > body_cap) {
      return tl::unexpected(fetch_too_large(reply->body.size(), body_cap));
    }
    page.body = std::move(reply->body);
    return page;
  }
  // The last pass either returns or fails on its redirect.
  return tl::unexpected(
      fmt::format("Too many redirects while fetching {} (limit {})", url, kFetchRedirectLimit));
}

ToolOutput run_fetch(const nlohmann::json& arguments, const platform::net::Resolver& resolver,
                     const platform::CancelFlag& cancel) {
  const std::string url = string_argument(arguments, "url");
  if (url.empty()) return ToolOutput::error("URL is required");
  // A missing or unusable "timeout" falls back to kDefaultWebTimeoutSeconds.
  const std::uint64_t timeout =
      count_argument(arguments, "timeout").value_or(kDefaultWebTimeoutSeconds);
  auto page = fetch_url(url, timeout, kWebUserAgent, kFetchBodyCap, resolver, &cancel);
  if (!page) return ToolOutput::error(std::move(page.error()));
  const std::string status = lm_bridge::status_display(page->status);
  // Any status outside 2xx is an error, including a 3xx that carried no usable Location.
  if (page->status < 200 || page->status > 299) {
    return ToolOutput::error(
        fmt::format("HTTP {} for {} (content-type: {})", status, url, page->content_type));
  }
  // Bytes that are not valid UTF-8 are converted lossily, so binary or wrongly encoded bodies
  // still produce text.
  return ToolOutput::success(fmt::format("URL: {}\nStatus: {}\nContent-Type: {}\n\n{}", url, status,
                                         page->content_type, platform::lossy_utf8(page->body)));
}

}  // namespace quorvel::agent_core
