/*
 * Wraps a handle of curl's URL API in a value type. parse and join build a handle and pass it to
 * normalised, which lowers the host. The getters read parts back through get_part, which copies
 * curl's string and frees it. A unique_ptr whose deleter calls curl_url_cleanup owns the handle,
 * copies duplicate it with curl_url_dup, and curl error codes become WHATWG-style reason texts.
 */
#include "agent_core/tools/builtin/web_url.h"

#include <curl/curl.h>

#include <algorithm>

namespace quorvel::agent_core {
namespace {

// Lets curl accept schemes it has no support for, so such URLs still parse and callers choose
// which schemes they take.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

CURLU* as_url(void* handle) {
  return static_cast<CURLU*>(handle);
}

// The WHATWG parser's words for what curl refused.
std::string reason_of(CURLUcode code) {
  // Codes not listed, such as malformed input, all map to the relative-URL text.
  switch (code) {
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_BAD_IPV6:
      return "invalid IPv6 address";
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
      return "invalid domain character";
    case CURLUE_OUT_OF_MEMORY:
      return "URLs more than 4 GB are not supported";
    default:
      return "relative URL without a base";
  }
}

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  // A curl error and an absent part, such as no port, both become nullopt rather than an empty
  // string.
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    // Only ASCII letters change, so the bytes of a UTF-8 host stay as they are.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

std::optional<std::uint16_t> port_number(const std::optional<std::string>& text) {
  // Text longer than five characters is refused, which keeps the sum at most 99999 and free of
  // overflow. "70000" passes this check and fails the range check below.
  if (!text || text->empty() || text->size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Strips bytes 0x00 through 0x20 from both ends only; the same bytes inside the text are kept.
std::string_view trim_c0_and_space(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

}  // namespace

void WebUrl::Deleter::operator()(void* handle) const {
  curl_url_cleanup(as_url(handle));
}

// Each copy owns its own duplicated curl handle, so changes through one never reach the other.
WebUrl::WebUrl(const WebUrl& other) : handle_(curl_url_dup(as_url(other.handle_.get()))) {}

WebUrl& WebUrl::operator=(const WebUrl& other) {
  if (this != &other) handle_.reset(curl_url_dup(as_url(other.handle_.get())));
  return *this;
}

// Takes ownership of raw at once, so the handle is freed on every return path, including the error
// path.
tl::expected<WebUrl, std::string> WebUrl::normalised(void* raw) {
  WebUrl url(raw);
  CURLU* handle = as_url(raw);
  if (auto host = get_part(handle, CURLUPART_HOST)) {
    const std::string lowered = lower_ascii(*host);
    // The host is written back only when lowering changed it. If curl refuses the lowered host,
    // the result is a domain-character error.
    if (lowered != *host && curl_url_set(handle, CURLUPART_HOST, lowered.c_str(), 0) != CURLUE_OK) {
      return tl::unexpected(std::string("invalid domain character"));
    }
  }
  return url;
}

tl::expected<WebUrl, std::string> WebUrl::parse(std::string_view text) {
  // Like the WHATWG parser: blanks and controls around the URL are ignored.
  const std::string input(trim_c0_and_space(text));
  // Empty text cannot be an absolute URL, and a NUL would end the C string handed to curl early.
  if (input.empty() || input.find('\0') != std::string::npos) {
    return tl::unexpected(std::string("relative URL without a base"));
  }
  CURLU* handle = curl_url();
  if (handle == nullptr) return tl::unexpected(reason_of(CURLUE_OUT_OF_MEMORY));
  const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, input.c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(handle);
    return tl::unexpected(reason_of(rc));
  }
  return normalised(handle);
}

tl::expected<WebUrl, std::string> WebUrl::join(std::string_view reference) const {
  std::string input;
  // After the ends are trimmed, tab, newline and carriage return are dropped anywhere in the
  // reference.
  for (const char c : trim_c0_and_space(reference)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  CURLU* handle = curl_url_dup(as_url(handle_.get()));
  if (handle == nullptr) return tl::unexpected(reason_of(CURLUE_OUT_OF_MEMORY));
  CURLUcode rc = CURLUE_OK;
  if (input.empty()) {
    rc = curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
  } else if (input.find('\0') != std::string::npos) {
    rc = CURLUE_MALFORMED_INPUT;
  } else {
    // Setting a full URL on a copy of this handle makes curl resolve a relative reference against
    // this URL, while an absolute reference replaces it.
    rc = curl_url_set(handle, CURLUPART_URL, input.c_str(), kParseFlags);
  }
  if (rc != CURLUE_OK) {
    curl_url_cleanup(handle);
    return tl::unexpected(reason_of(rc));
  }
  return normalised(handle);
}

std::string WebUrl::scheme() const {
  return lower_ascii(get_part(as_url(handle_.get()), CURLUPART_SCHEME).value_or(""));
}

std::string WebUrl::host() const {
  return get_part(as_url(handle_.get()), CURLUPART_HOST).value_or("");
}

std::optional<std::uint16_t> WebUrl::explicit_port() const {
  return port_number(get_part(as_url(handle_.get()), CURLUPART_PORT));
}

std::optional<std::uint16_t> WebUrl::default_port() const {
  const std::string name = scheme();
  if (name == "http") return 80;
  if (name == "https") return 443;
  return std::nullopt;
}

std::string WebUrl::path() const {
  std::string path = get_part(as_url(handle_.get()), CURLUPART_PATH).value_or("");
  return path.empty() ? "/" : path;
}

std::string WebUrl::text() const {
  return get_part(as_url(handle_.get()), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
}

std::string WebUrl::text_without_secrets() const {
  CURLU* copy = curl_url_dup(as_url(handle_.get()));
  // If duplication fails, the result is empty text rather than the full URL with its secrets.
  if (copy == nullptr) return {};
  curl_url_set(copy, CURLUPART_USER, nullptr, 0);
  curl_url_set(copy, CURLUPART_PASSWORD, nullptr, 0);
  // Login options from the user info are cleared along with user and password. The fragment is
  // kept.
  curl_url_set(copy, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(copy, CURLUPART_QUERY, nullptr, 0);
  std::string out = get_part(copy, CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
  curl_url_cleanup(copy);
  return out;
}

}  // namespace quorvel::agent_core
