#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quorvel::agent_core {

// An absolute URL as the web tools see it: parsed by curl's URL API, with scheme and host in
// lower case and the default port left out of its text. Failures carry the reason texts of the
// WHATWG URL parser ("relative URL without a base", "invalid port number", ...).
class WebUrl {
 public:
  [[nodiscard]] static tl::expected<WebUrl, std::string> parse(std::string_view text);

  WebUrl(const WebUrl& other);
  WebUrl& operator=(const WebUrl& other);
  WebUrl(WebUrl&&) noexcept = default;
  WebUrl& operator=(WebUrl&&) noexcept = default;
  ~WebUrl() = default;

  // `reference` resolved against this URL (a redirect's Location). Tabs are dropped and blanks
  // around it trimmed first; an empty reference gives this URL without its fragment.
  [[nodiscard]] tl::expected<WebUrl, std::string> join(std::string_view reference) const;

  [[nodiscard]] std::string scheme() const;
  // The host as the URL writes it (an IPv6 address in brackets); empty when there is none.
  [[nodiscard]] std::string host() const;
  [[nodiscard]] std::optional<std::uint16_t> explicit_port() const;
  // 80 for http, 443 for https; none for other schemes.
  [[nodiscard]] std::optional<std::uint16_t> default_port() const;
  // The path as the URL writes it, "/" at least.
  [[nodiscard]] std::string path() const;
  [[nodiscard]] std::string text() const;
  // The text without user name, password and query, for messages that must not show secrets.
  [[nodiscard]] std::string text_without_secrets() const;

 private:
  struct Deleter {
    void operator()(void* handle) const;
  };
  explicit WebUrl(void* handle) : handle_(handle) {}
  static tl::expected<WebUrl, std::string> normalised(void* handle);

  std::unique_ptr<void, Deleter> handle_;
};

}  // namespace quorvel::agent_core
