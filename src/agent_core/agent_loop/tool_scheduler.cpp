#include "agent_core/agent_loop/tool_scheduler.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "agent_core/agent_loop/agent_error.h"
#include "platform/task_group.h"

namespace quorvel::agent_core::tool_scheduler {

namespace {

namespace fs = std::filesystem;

// The canonical form of a declared path; a missing final component is kept by name below its
// canonical parent. Relative paths resolve against the process's current directory.
fs::path comparable_path(const std::string& declared) {
  const fs::path path(declared);
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (!error) {
    return canonical;
  }
  const fs::path name = path.filename();
  if (!name.empty() && name != "." && name != "..") {
    const fs::path parent = path.parent_path();
    fs::path base = parent.empty() ? fs::current_path(error) : fs::canonical(parent, error);
    if (!error) {
      return base / name;
    }
  }
  return path;
}

std::vector<fs::path> path_components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  return parts;
}

// Whether one path equals the other or lies below it, component by component.
bool nested(const fs::path& a, const fs::path& b) {
  const auto left = path_components(a);
  const auto right = path_components(b);
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (left[i] != right[i]) {
      return false;
    }
  }
  return true;
}

CallResult failed_task(const std::string& call_id, const std::string& why) {
  return CallResult{call_id, ToolOutput::error(AgentError::tool_execution(why).display())};
}

}  // namespace

bool overlaps(const PathAccess& a, const PathAccess& b) {
  if (a.kind == PathAccessKind::Read && b.kind == PathAccessKind::Read) {
    return false;
  }
  return nested(comparable_path(a.path), comparable_path(b.path));
}

bool conflicts(const std::vector<PathAccess>& member, const std::vector<PathAccess>& candidate) {
  for (const auto& left : member) {
    for (const auto& right : candidate) {
      if (overlaps(left, right) || overlaps(right, left)) {
        return true;
      }
    }
  }
  return false;
}

WaveSplit form_wave(const std::vector<std::size_t>& pending,
                    const std::vector<std::vector<PathAccess>>& accesses) {
  WaveSplit split;
  for (const std::size_t item : pending) {
    bool blocked = false;
    for (const std::size_t member : split.wave) {
      if (conflicts(accesses[member], accesses[item])) {
        blocked = true;
        break;
      }
    }
    (blocked ? split.deferred : split.wave).push_back(item);
  }
  return split;
}

std::vector<CallResult> run_waves(std::vector<Entry> entries) {
  std::vector<std::vector<PathAccess>> accesses;
  accesses.reserve(entries.size());
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    accesses.push_back(std::move(entries[i].accesses));
    pending.push_back(i);
  }

  std::vector<std::optional<CallResult>> results(entries.size());
  while (!pending.empty()) {
    WaveSplit split = form_wave(pending, accesses);
    platform::TaskGroup group;
    for (const std::size_t item : split.wave) {
      accesses[item].clear();
      group.spawn([&entry = entries[item], &slot = results[item]] {
        try {
          slot = entry.pending();
        } catch (const std::exception& error) {
          slot = failed_task(entry.call_id, fmt::format("tool task panicked: {}", error.what()));
        } catch (...) {
          slot = failed_task(entry.call_id, "tool task panicked");
        }
      });
    }
    const std::vector<std::string> failures = group.join();
    for (const std::size_t item : split.wave) {
      if (!results[item].has_value()) {
        // Only a task that could not even be started leaves no result behind.
        results[item] =
            failed_task(entries[item].call_id,
                        failures.empty() ? std::string("tool task did not run") : failures.front());
      }
    }
    pending = std::move(split.deferred);
  }

  std::vector<CallResult> ordered;
  ordered.reserve(results.size());
  for (auto& result : results) {
    ordered.push_back(std::move(*result));
  }
  return ordered;
}

}  // namespace quorvel::agent_core::tool_scheduler
