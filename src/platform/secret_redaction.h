#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::platform {

// What a secret is shown as.
inline constexpr std::string_view kRedactedSecret = "[redacted]";

// Shorter secrets are not looked for: a short one would blank out ordinary words and numbers.
inline constexpr std::size_t kMinRedactedSecretBytes = 8;

// Makes `secret` (an API key, a bearer or OAuth token, a client secret) one that
// redact_secrets() hides from here on. Call it before the secret is sent anywhere: a peer may
// echo it back in an error. Secrets shorter than kMinRedactedSecretBytes are ignored.
void add_secret(std::string_view secret);

// `text` with every secret added so far replaced by kRedactedSecret. Safe from any thread.
[[nodiscard]] std::string redact_secrets(std::string_view text);

namespace testing {
// Forgets every secret added so far.
void forget_secrets();
}  // namespace testing

}  // namespace quorvel::platform
