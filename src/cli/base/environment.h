#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::cli {

// The process environment as the command line and configuration read it, so
// tests can hand in a map instead of mutating the real environment.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value exactly as set, or nothing when it is not set.
  [[nodiscard]] virtual std::optional<std::string> raw(std::string_view name) const = 0;
  // The value with surrounding white space removed; an empty result counts as unset.
  [[nodiscard]] std::optional<std::string> nonempty(std::string_view name) const;
};

// The real process environment.
const Environment& process_environment();

// A fixed set of variables, for tests and for callers that want a snapshot.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  [[nodiscard]] std::optional<std::string> raw(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace quorvel::cli
