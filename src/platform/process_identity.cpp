/*
 * Builds a ProcessIdentity by reading a process's start time from /proc/<pid>/stat and the boot id
 * from /proc, then compares identities and turns them into text and back. first_line, fields and
 * number do the parsing for both the /proc reading and parse_identity_text. is_running re-reads
 * the pid and compares the whole identity.
 */
#include "platform/process_identity.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <vector>

namespace quorvel::platform {
namespace {

// A stat line is a few hundred bytes; a boot id is 36.
constexpr std::size_t kMaxProcLine = 4096;

// Reads up to the first newline, stopping after kMaxProcLine bytes. A file that cannot be opened,
// or whose first line is empty, gives none.
std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  line.reserve(256);
  char c = 0;
  while (line.size() < kMaxProcLine && in.get(c) && c != '\n') line.push_back(c);
  if (line.empty()) return std::nullopt;
  return line;
}

template <class Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "12x", an empty text or a value that overflows Number all
  // give none.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Splits on single spaces and drops empty pieces, so "a  b" gives two fields, "a" and "b".
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(' ', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > start) out.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return out;
}

bool plain_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = first_line(fmt::format("/proc/{}/stat", pid));
  const auto boot = first_line("/proc/sys/kernel/random/boot_id");
  // The boot id must be one token without blanks, so that identity_text output splits back into
  // exactly three fields.
  if (!stat || !boot || !plain_token(*boot)) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses itself: the fields that
  // follow start after the last ")". The first of them is field 3 (the state).
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto rest = fields(std::string_view(*stat).substr(close + 1));
  // rest[0] is stat field 3, so field 22 is rest[19].
  constexpr std::size_t kStartTimeField = 22 - 3;
  if (rest.size() <= kStartTimeField) return std::nullopt;
  const auto ticks = number<std::uint64_t>(rest[kStartTimeField]);
  if (!ticks) return std::nullopt;
  return ProcessIdentity{pid, *ticks, *boot};
}

std::optional<ProcessIdentity> current_process_identity() {
  return process_identity(::getpid());
}

bool is_running(const ProcessIdentity& identity) {
  const auto now = process_identity(identity.pid);
  // A pid reused by a later process has other start ticks, so it counts as not running.
  return now && *now == identity;
}

std::string identity_text(const ProcessIdentity& identity) {
  return fmt::format("{} {} {}", identity.pid, identity.start_ticks, identity.boot_id);
}

std::optional<ProcessIdentity> parse_identity_text(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto parts = fields(text);
  // fields would merge a double space away, so this check rejects it explicitly.
  if (parts.size() != 3 || text.find("  ") != std::string_view::npos) return std::nullopt;
  const auto pid = number<pid_t>(parts[0]);
  const auto ticks = number<std::uint64_t>(parts[1]);
  if (!pid || *pid <= 0 || !ticks || !plain_token(parts[2])) return std::nullopt;
  return ProcessIdentity{*pid, *ticks, std::string(parts[2])};
}

}  // namespace quorvel::platform
