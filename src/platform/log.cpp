/*
 * Filters log records by target and level, then writes them with secrets redacted, to standard
 * error (escaped) or to a test capture. set_log_filter builds an immutable Filter, which LogState
 * holds behind a shared pointer, and caches the most verbose level in an atomic. log_enabled
 * checks the cached level first, then matches the target against the filter. LogCapture registers
 * in the same state and diverts records away from the lazily built spdlog logger.
 */
#include "platform/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/console_escape.h"
#include "platform/secret_redaction.h"
#include "platform/unicode_text.h"

namespace quorvel::platform {

namespace testing {
struct LogCapture::Impl {
  bool apply_filter = false;
  mutable std::mutex mutex;
  std::vector<Record> records;
};
}  // namespace testing

namespace {

struct Directive {
  std::string target;
  LogLevel level;
};

struct Filter {
  LogLevel default_level = LogLevel::Error;
  // Longest target first, so the first match is the closest one.
  std::vector<Directive> directives;
};

struct LogState {
  std::mutex mutex;
  std::shared_ptr<const Filter> filter = std::make_shared<Filter>();
  // The most verbose level any directive allows, so disabled levels cost one atomic load.
  std::atomic<int> most_verbose{static_cast<int>(LogLevel::Error)};
  testing::LogCapture::Impl* capture = nullptr;
  std::atomic<bool> capture_all{false};
  std::shared_ptr<spdlog::logger> logger;
};

LogState& state() {
  static LogState s;
  return s;
}

std::optional<LogLevel> parse_level(std::string_view text) {
  // Matching lowers ASCII capitals in the input only, so "WARN" and "Warn" give Warn, while
  // "warning" fails on length.
  static constexpr std::pair<std::string_view, LogLevel> kLevels[] = {
      {"trace", LogLevel::Trace}, {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
      {"warn", LogLevel::Warn},   {"error", LogLevel::Error}, {"off", LogLevel::Off}};
  for (const auto& [name, level] : kLevels) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Off:
      break;
  }
  return "OFF";
}

// A directive covers the target itself and the targets under it: "net" matches "net" and
// "net::http" but not "network".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

bool filter_allows(const Filter& filter, std::string_view target, LogLevel level) {
  LogLevel allowed = filter.default_level;
  // Directives are sorted longest first, so the first match is the closest: with "a=warn" and
  // "a::b=debug", target "a::b::c" gets debug.
  for (const Directive& d : filter.directives) {
    if (target_matches(d.target, target)) {
      allowed = d.level;
      break;
    }
  }
  return allowed != LogLevel::Off && level >= allowed;
}

spdlog::logger& stderr_logger() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.logger) {
    s.logger = std::make_shared<spdlog::logger>("quorvel",
                                                std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // The pattern prints only the time and the message. So log_message puts the level name into
    // the message, and every record is passed at spdlog's info level.
    s.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %v", spdlog::pattern_time_type::utc);
    s.logger->set_level(spdlog::level::trace);
    s.logger->flush_on(spdlog::level::trace);
  }
  return *s.logger;
}

}  // namespace

bool log_enabled(std::string_view target, LogLevel level) {
  if (level == LogLevel::Off) return false;
  LogState& s = state();
  // A capture without filtering lets everything through before any filter is consulted.
  if (s.capture_all.load(std::memory_order_acquire)) return true;
  if (static_cast<int>(level) < s.most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_ptr<const Filter> filter;
  {
    std::lock_guard lock(s.mutex);
    // Only the pointer copy happens under the lock; a filter swapped in meanwhile leaves this copy
    // alive until the match is done.
    filter = s.filter;
  }
  return filter_allows(*filter, target, level);
}

void log_message(std::string_view target, LogLevel level, std::string_view text) {
  // Checked again because log_message may be called directly, not only through log_at.
  if (!log_enabled(target, level)) return;
  // Records quote requests, replies and provider errors, which can hold a key or token (a peer
  // may echo one back): none of them is written.
  std::string record = redact_secrets(text);
  LogState& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.capture != nullptr) {
      // The state mutex is held while the capture mutex is taken; records() takes only the capture
      // mutex.
      std::lock_guard records_lock(s.capture->mutex);
      s.capture->records.push_back({std::string(target), level, std::move(record)});
      return;
    }
  }
  // Log lines quote servers, providers and files: what reaches the console is escaped here, once
  // for every line.
  stderr_logger().log(spdlog::level::info, "{} {}: {}", level_name(level), target,
                      escape_for_console(record));
}

tl::expected<void, std::string> set_log_filter(std::string_view filter_text) {
  auto filter = std::make_shared<Filter>();
  std::size_t start = 0;
  // The <= makes the part after the last comma count: "a,,b" yields "a", an empty part that is
  // skipped, and "b".
  while (start <= filter_text.size()) {
    std::size_t comma = filter_text.find(',', start);
    if (comma == std::string_view::npos) comma = filter_text.size();
    const std::string_view directive = trim_white_space(filter_text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that names a level sets the default ("debug"); any other bare word enables
      // that target at trace ("net").
      if (auto level = parse_level(directive)) {
        filter->default_level = *level;
      } else {
        filter->directives.push_back({std::string(directive), LogLevel::Trace});
      }
      continue;
    }
    const std::string_view target = trim_white_space(directive.substr(0, eq));
    const std::string_view level_text = trim_white_space(directive.substr(eq + 1));
    const auto level = parse_level(level_text);
    if (!level) {
      return tl::unexpected(
          fmt::format("invalid log level \"{}\" in \"{}\"", level_text, directive));
    }
    if (target.empty()) {
      filter->default_level = *level;
    } else {
      filter->directives.push_back({std::string(target), *level});
    }
  }
  // A target named twice keeps its later level; a stable sort keeps the given order among equal
  // lengths, so reverse first to put the later one in front.
  std::reverse(filter->directives.begin(), filter->directives.end());
  std::stable_sort(
      filter->directives.begin(), filter->directives.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // For a default of error and "net=debug" this gives Debug, which lets debug records past the
  // quick check in log_enabled.
  LogLevel most_verbose = filter->default_level;
  for (const Directive& d : filter->directives) most_verbose = std::min(most_verbose, d.level);
  LogState& s = state();
  // The new filter is complete before this point, so a bad directive returned earlier leaves the
  // installed filter untouched.
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  s.most_verbose.store(static_cast<int>(most_verbose), std::memory_order_relaxed);
  return {};
}

namespace testing {

LogCapture::LogCapture(bool apply_filter) : impl_(std::make_unique<Impl>()) {
  impl_->apply_filter = apply_filter;
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.capture = impl_.get();
  // Any capture in place is replaced, and capture_all follows the newest capture's choice.
  s.capture_all.store(!apply_filter, std::memory_order_release);
}

LogCapture::~LogCapture() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  // A capture that a newer one has already replaced leaves the newer one installed.
  if (s.capture == impl_.get()) {
    s.capture = nullptr;
    s.capture_all.store(false, std::memory_order_release);
  }
}

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

}  // namespace testing

}  // namespace quorvel::platform
