/*
 * Supplies the two Environment sources and the trimming rule shared by both. ProcessEnvironment
 * reads the real process environment through getenv, and MapEnvironment looks names up in its own
 * map. nonempty sits on top of either raw lookup, so a variable set only to white space reads as
 * unset.
 */
#include "cli/base/environment.h"

#include <cstdlib>

#include "platform/unicode_text.h"

namespace quorvel::cli {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  [[nodiscard]] std::optional<std::string> raw(std::string_view name) const override {
    // getenv needs a terminated name; a name with a NUL inside can never be set.
    std::string key(name);
    if (key.find('\0') != std::string::npos) return std::nullopt;
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

// For example "  /tmp " yields "/tmp", while "   " or an unset name yields nothing.
std::optional<std::string> Environment::nonempty(std::string_view name) const {
  auto value = raw(name);
  if (!value) return std::nullopt;
  const std::string_view text = platform::trim_white_space(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

std::optional<std::string> MapEnvironment::raw(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvel::cli
