#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::cli::onboarding {

// What an endpoint said to a key.
struct KeyCheck {
  // Unchecked: the server answered, but has no model listing to judge the key by.
  enum class Kind { Accepted, Rejected, Unreachable, Unchecked };
  Kind kind = Kind::Unreachable;
  // Unreachable and Unchecked: one line telling why ("HTTP 404 Not Found", a connection
  // failure). Never holds the key or the URL's user info.
  std::string reason;
};

// GETs the base URL's "/models" (appended to its path, before any query) with the key as a
// bearer token (no Authorization header for an empty key), within 20 seconds and without following
// redirects: 2xx accepts the key, 401 and 403 reject it, 404 leaves it unchecked, anything else is
// Unreachable. The body is not read.
[[nodiscard]] KeyCheck verify_key(std::string_view base_url, std::string_view key);

// The check the set-up runs; tests hand in their own.
using KeyVerifier = std::function<KeyCheck(std::string_view base_url, std::string_view key)>;

}  // namespace quorvel::cli::onboarding
