#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace quorvel::platform {

// Log lines go to standard error only: standard output carries the JSON event stream.
enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

// Targets are module paths such as "quorvel" or "lm_bridge::providers::openai_compat".
bool log_enabled(std::string_view target, LogLevel level);
void log_message(std::string_view target, LogLevel level, std::string_view text);

// Installs a filter from comma-separated directives: `level` sets the default, `target=level`
// sets a target and the targets below it ("a" covers "a::b"), a bare `target` means trace. The
// longest matching target wins; targets no directive names use the default, which is "error"
// unless the text gives one. Levels: trace, debug, info, warn, error, off (any case). On error
// the filter in place stays.
[[nodiscard]] tl::expected<void, std::string> set_log_filter(std::string_view filter_text);

template <class... Args>
void log_at(std::string_view target, LogLevel level, fmt::format_string<Args...> format,
            Args&&... args) {
  if (log_enabled(target, level)) {
    log_message(target, level, fmt::format(format, std::forward<Args>(args)...));
  }
}

template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(target, LogLevel::Trace, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(target, LogLevel::Debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(target, LogLevel::Info, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(target, LogLevel::Warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(target, LogLevel::Error, format, std::forward<Args>(args)...);
}

namespace testing {
// While alive, receives every record that passes the filter (instead of standard error), and
// lets every level through unless `apply_filter`. One capture at a time.
class LogCapture {
 public:
  struct Record {
    std::string target;
    LogLevel level;
    std::string text;
  };
  explicit LogCapture(bool apply_filter = false);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<Record> records() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
}  // namespace testing

}  // namespace quorvel::platform
