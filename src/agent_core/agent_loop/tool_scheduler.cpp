#include "agent_core/agent_loop/tool_scheduler.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "agent_core/agent_loop/agent_error.h"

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

// Whether one path's components begin the other's.
bool scheduler_prefix_of(const std::vector<fs::path>& left, const std::vector<fs::path>& right) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (left[i] != right[i]) {
      return false;
    }
  }
  return true;
}

// Whether one path equals the other or lies below it, component by component.
bool nested(const fs::path& a, const fs::path& b) {
  return scheduler_prefix_of(path_components(a), path_components(b));
}

CallResult failed_task(const std::string& call_id, const std::string& why) {
  return CallResult{call_id, ToolOutput::error(AgentError::tool_execution(why).display())};
}

// The places of one wave and the threads of its running calls. A call's thread marks itself
// done as its last step under the lock; the wave's own thread joins it soon after, so a finished
// call's stack is given back while later calls still run.
struct SchedulerWave {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  std::size_t running_subagents = 0;
  std::vector<std::size_t> done;
};

void scheduler_run_call(Entry& entry, std::optional<CallResult>& slot) {
  try {
    slot = entry.pending();
  } catch (const std::exception& error) {
    slot = failed_task(entry.call_id, fmt::format("tool task panicked: {}", error.what()));
  } catch (...) {
    slot = failed_task(entry.call_id, "tool task panicked");
  }
}

void scheduler_join_done(SchedulerWave& wave, std::unique_lock<std::mutex>& lock,
                         std::vector<std::thread>& threads) {
  std::vector<std::size_t> done;
  done.swap(wave.done);
  lock.unlock();
  for (const std::size_t item : done) threads[item].join();
  lock.lock();
}

// Starts the wave's calls in call order as places free up and returns once every call has ended.
// Subagent calls queue apart from the others, so a subagent call waiting for a subagent place
// never keeps a plain call behind it from starting.
void scheduler_run_wave(std::vector<Entry>& entries, const std::vector<std::size_t>& members,
                        std::vector<std::optional<CallResult>>& results) {
  std::vector<std::size_t> plain;
  std::vector<std::size_t> subagents;
  for (const std::size_t item : members) {
    (entries[item].subagent ? subagents : plain).push_back(item);
  }
  std::size_t next_plain = 0;
  std::size_t next_subagent = 0;

  SchedulerWave wave;
  std::vector<std::thread> threads(entries.size());
  std::unique_lock lock(wave.mutex);
  for (;;) {
    scheduler_join_done(wave, lock, threads);
    const bool plain_ready = next_plain < plain.size() && wave.running < kMaxRunningCalls;
    const bool subagent_ready = next_subagent < subagents.size() &&
                                wave.running < kMaxRunningCalls &&
                                wave.running_subagents < kMaxRunningSubagents;
    if (!plain_ready && !subagent_ready) {
      const bool all_started = next_plain == plain.size() && next_subagent == subagents.size();
      if (all_started && wave.running == 0 && wave.done.empty()) break;
      wave.changed.wait(lock, [&] { return !wave.done.empty(); });
      continue;
    }
    const bool take_subagent =
        subagent_ready && (!plain_ready || subagents[next_subagent] < plain[next_plain]);
    const std::size_t item = take_subagent ? subagents[next_subagent++] : plain[next_plain++];
    ++wave.running;
    if (take_subagent) ++wave.running_subagents;
    try {
      threads[item] =
          std::thread([&wave, &entry = entries[item], &slot = results[item], item, take_subagent] {
            scheduler_run_call(entry, slot);
            std::lock_guard finished(wave.mutex);
            --wave.running;
            if (take_subagent) --wave.running_subagents;
            wave.done.push_back(item);
            wave.changed.notify_one();
          });
    } catch (const std::system_error& error) {
      --wave.running;
      if (take_subagent) --wave.running_subagents;
      results[item] =
          failed_task(entries[item].call_id, fmt::format("failed to start task: {}", error.what()));
    }
  }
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
  // Each declared path is resolved once per wave rather than once per pair compared: a batch of
  // commands in one folder forms a wave per command, and each wave compares all that remain.
  std::unordered_map<std::string, std::vector<fs::path>> resolved;
  auto components = [&](const std::string& declared) -> const std::vector<fs::path>& {
    auto it = resolved.find(declared);
    if (it == resolved.end()) {
      it = resolved.emplace(declared, path_components(comparable_path(declared))).first;
    }
    return it->second;
  };
  auto clash = [&](const std::vector<PathAccess>& member, const std::vector<PathAccess>& other) {
    for (const auto& left : member) {
      for (const auto& right : other) {
        if (left.kind == PathAccessKind::Read && right.kind == PathAccessKind::Read) continue;
        if (scheduler_prefix_of(components(left.path), components(right.path))) return true;
      }
    }
    return false;
  };

  WaveSplit split;
  for (const std::size_t item : pending) {
    bool blocked = false;
    for (const std::size_t member : split.wave) {
      if (clash(accesses[member], accesses[item])) {
        blocked = true;
        break;
      }
    }
    (blocked ? split.deferred : split.wave).push_back(item);
  }
  return split;
}

bool runs_subagents(std::string_view tool_name) {
  return tool_name == "agent" || tool_name == "agent_swarm";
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
    for (const std::size_t item : split.wave) accesses[item].clear();
    scheduler_run_wave(entries, split.wave, results);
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
