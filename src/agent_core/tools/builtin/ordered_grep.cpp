#include "agent_core/tools/builtin/ordered_grep.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "platform/cancel_flag.h"

namespace quorvel::agent_core {
namespace {

// Files searched ahead of the one whose turn it is, per thread.
constexpr std::size_t kWaitingPerThread = 16;
// Handing over a file costs about as much as searching a small one, so files go to and from the
// queue a few at a time.
constexpr std::size_t kAddBatch = 16;
constexpr std::size_t kTakeBatch = 8;
constexpr std::size_t kWakeBatch = 4;

}  // namespace

OrderedGrep::OrderedGrep(const GrepMatcher& matcher, std::uint64_t stop_count,
                         std::string working_dir, const platform::CancelFlag& cancel,
                         std::size_t threads)
    : matcher_(matcher),
      stop_count_(std::min<std::uint64_t>(stop_count, std::numeric_limits<std::size_t>::max())),
      working_dir_(std::move(working_dir)),
      cancel_(cancel),
      threads_(std::max<std::size_t>(threads, 1)),
      max_waiting_(threads_ == 1 ? 1 : threads_ * kWaitingPerThread),
      add_batch_(threads_ == 1 ? 1 : kAddBatch),
      caller_grep_(matcher, &abandon_, &cancel) {
  if (!working_dir_.empty() && working_dir_.back() != '/') working_dir_ += '/';
}

OrderedGrep::~OrderedGrep() {
  stop_workers();
}

bool OrderedGrep::add(std::string path) {
  if (abandon_.load(std::memory_order_relaxed)) return false;
  pending_.push_back(std::move(path));
  if (pending_.size() >= add_batch_) flush();
  return !abandon_.load(std::memory_order_relaxed);
}

void OrderedGrep::flush() {
  std::unique_lock lock(mutex_);
  if (!stopping_) {
    for (std::string& path : pending_) slots_.emplace_back().path = std::move(path);
  }
  pending_.clear();
  if (threads_ > 1 && workers_.empty() && slots_.size() > 1) {
    // Only once there is a second file: a search of one file needs no threads.
    lock.unlock();
    start_workers();
    lock.lock();
  }
  // Workers that empty the queue faster than the walk fills it would only sleep again: another
  // one is woken only when the queue outgrows those awake.
  const std::size_t awake = workers_.size() - sleeping_;
  if (sleeping_ > 0 && slots_.size() - untaken_ >= kWakeBatch * (awake + 1)) {
    work_ready_.notify_one();
  }
  collect(lock);
  while (!stopping_ && slots_.size() >= max_waiting_) {
    help_or_wait(lock);
    collect(lock);
  }
}

GrepRecords OrderedGrep::finish() {
  flush();
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    work_ready_.notify_all();
    collect(lock);
    while (!stopping_ && !slots_.empty()) {
      help_or_wait(lock);
      collect(lock);
    }
  }
  stop_workers();
  records_.truncate(stop_count_);
  return std::move(records_);
}

void OrderedGrep::work() {
  std::unique_ptr<GrepMatcher> own_matcher;
  try {
    own_matcher = matcher_.copy_for_thread();
  } catch (const std::exception&) {
    // Out of memory: the shared matcher does the same job, only slower.
  }
  FileGrep grep(own_matcher ? *own_matcher : matcher_, &abandon_, &cancel_);
  std::vector<Slot*> taken;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    const std::size_t waiting = slots_.size() - untaken_;
    if (waiting == 0) {
      if (closing_) return;
      ++sleeping_;
      work_ready_.wait(lock);
      --sleeping_;
      continue;
    }
    // An equal share of what waits, so one worker does not sit on files the others could take.
    const std::size_t share = std::clamp<std::size_t>(waiting / threads_, 1, kTakeBatch);
    taken.clear();
    for (std::size_t i = 0; i < share; ++i) taken.push_back(&slots_[untaken_++]);
    lock.unlock();
    for (Slot* slot : taken) {
      search(grep, *slot);
      mark_done(*slot);
    }
    lock.lock();
  }
}

void OrderedGrep::mark_done(Slot& slot) {
  // Set without the lock, so a file's turn comes as soon as it is searched, not when the rest of
  // its worker's share is; the lock is taken only to wake a caller that waits.
  slot.done.store(true);
  if (caller_waiting_.load()) {
    const std::lock_guard lock(mutex_);
    slot_done_.notify_one();
  }
}

void OrderedGrep::search(FileGrep& grep, Slot& slot) {
  if (cancel_.is_set()) return;
  std::string_view shown = slot.path;
  if (shown.starts_with(working_dir_)) shown.remove_prefix(working_dir_.size());
  try {
    slot.text = grep.search(slot.path, shown, stop_count_, slot.records);
  } catch (const std::exception&) {
    // Out of memory for one file's records: it counts as unreadable, like any other failure.
    slot.text = false;
  }
}

void OrderedGrep::collect(std::unique_lock<std::mutex>& /*lock*/) {
  while (!stopping_ && !slots_.empty() && slots_.front().done) {
    const Slot& front = slots_.front();
    if (front.text) records_.append(front.records, stop_count_);
    slots_.pop_front();
    --untaken_;
    if (records_.size() >= stop_count_) {
      stopping_ = true;
      abandon_.store(true, std::memory_order_relaxed);
      work_ready_.notify_all();
    }
  }
}

void OrderedGrep::help_or_wait(std::unique_lock<std::mutex>& lock) {
  if (untaken_ == slots_.size()) {
    // Announced before looking again, so a worker that marks the file done after the look
    // sees the announcement and wakes this wait.
    caller_waiting_.store(true);
    if (!slots_.front().done.load()) slot_done_.wait(lock);
    caller_waiting_.store(false);
    return;
  }
  Slot& slot = slots_[untaken_++];
  lock.unlock();
  search(caller_grep_, slot);
  slot.done.store(true);
  lock.lock();
}

void OrderedGrep::start_workers() {
  for (std::size_t i = 1; i < threads_; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads only make the search slower: the caller searches what is left.
      break;
    }
  }
}

void OrderedGrep::stop_workers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    abandon_.store(true, std::memory_order_relaxed);
    work_ready_.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

}  // namespace quorvel::agent_core
