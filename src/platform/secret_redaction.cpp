#include "platform/secret_redaction.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/unicode_text.h"

namespace quorvel::platform {
namespace {

// Tokens are renewed during a long session; past this many the oldest (long replaced) go.
constexpr std::size_t kMaxSecrets = 256;

struct Secrets {
  std::mutex mutex;
  // Longest first, so a secret that holds another one is replaced whole. Replaced, never
  // changed, so a reader holds its copy without the lock.
  std::shared_ptr<const std::vector<std::string>> list =
      std::make_shared<const std::vector<std::string>>();
  // In the order they were added, for dropping the oldest.
  std::vector<std::string> added;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

}  // namespace

void add_secret(std::string_view secret) {
  if (secret.size() < kMinRedactedSecretBytes) return;
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  if (std::find(s.added.begin(), s.added.end(), secret) != s.added.end()) return;
  if (s.added.size() == kMaxSecrets) s.added.erase(s.added.begin());
  s.added.emplace_back(secret);
  auto list = std::make_shared<std::vector<std::string>>(s.added);
  std::stable_sort(list->begin(), list->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  s.list = std::move(list);
}

std::string redact_secrets(std::string_view text) {
  std::shared_ptr<const std::vector<std::string>> list;
  {
    Secrets& s = secrets();
    std::lock_guard lock(s.mutex);
    list = s.list;
  }
  std::string out(text);
  for (const std::string& secret : *list) {
    if (out.find(secret) != std::string::npos) out = replace_all(out, secret, kRedactedSecret);
  }
  return out;
}

namespace testing {
void forget_secrets() {
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  s.added.clear();
  s.list = std::make_shared<const std::vector<std::string>>();
}
}  // namespace testing

}  // namespace quorvel::platform
