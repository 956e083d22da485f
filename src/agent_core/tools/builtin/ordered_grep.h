#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/tools/builtin/grep_file_search.h"

namespace quorvel::agent_core {

// Searches files on several threads while the caller goes on finding them, and collects their
// records in the order the files were added, as a search of one file after another would, up to
// `stop_count` records. A file is searched ahead of its turn only while few enough are waiting
// for theirs, so a search that ends early wastes little.
class OrderedGrep {
 public:
  // `threads` counts the caller, which searches too whenever it would otherwise wait; with 1 the
  // files are searched one after another on the caller's thread.
  OrderedGrep(const GrepMatcher& matcher, std::uint64_t stop_count, std::string working_dir,
              const platform::CancelFlag& cancel, std::size_t threads);
  OrderedGrep(const OrderedGrep&) = delete;
  OrderedGrep& operator=(const OrderedGrep&) = delete;
  ~OrderedGrep();

  // Queues the file at `path`; false once `stop_count` records are in, so the caller can stop.
  bool add(std::string path);

  // Waits for every queued file and returns the first `stop_count` records.
  GrepRecords finish();

 private:
  struct Slot {
    std::string path;
    // Set by the thread that searched the file once `text` and `records` are final.
    std::atomic<bool> done = false;
    bool text = false;
    GrepRecords records;
  };

  // Moves the files added since the last call into the queue, then searches while too many wait.
  void flush();
  void work();
  void search(FileGrep& grep, Slot& slot);
  void mark_done(Slot& slot);
  // Moves finished files at the front into the result, in order.
  void collect(std::unique_lock<std::mutex>& lock);
  // Searches the next queued file on the caller's thread, or waits for a worker to finish one.
  void help_or_wait(std::unique_lock<std::mutex>& lock);
  void start_workers();
  void stop_workers();

  const GrepMatcher& matcher_;
  const std::uint64_t stop_count_;
  std::string working_dir_;
  const platform::CancelFlag& cancel_;
  const std::size_t threads_;
  const std::size_t max_waiting_;
  const std::size_t add_batch_;
  // Added but not yet queued: the caller takes the lock once for a few files.
  std::vector<std::string> pending_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable slot_done_;
  std::deque<Slot> slots_;
  std::size_t untaken_ = 0;   // index in slots_ of the first file nobody has started
  std::size_t sleeping_ = 0;  // workers waiting for a file
  std::atomic<bool> caller_waiting_ = false;
  bool stopping_ = false;
  bool closing_ = false;
  std::vector<std::thread> workers_;

  // Set once the result is complete: the walk stops, and a file being searched ahead of its turn
  // is dropped between blocks instead of read to its end.
  std::atomic<bool> abandon_ = false;

  FileGrep caller_grep_;
  GrepRecords records_;
};

}  // namespace quorvel::agent_core
