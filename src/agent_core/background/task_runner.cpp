#include "agent_core/background/task_runner.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "agent_core/background/background_runtime.h"
#include "agent_core/background/task_files.h"
#include "agent_core/background/task_slots.h"
#include "platform/cancel_flag.h"
#include "platform/deadline.h"
#include "platform/files.h"
#include "platform/task_group.h"

namespace quorvel::agent_core {

namespace {

using namespace std::chrono_literals;

// How long each reader may go on after the process has ended before the notice is queued.
constexpr auto kReaderGrace = 2s;

// One flag that is set when the task's stop signal or the runtime's shutdown flag is, so every
// wait of a body watches both.
class HaltRelay {
 public:
  HaltRelay(std::shared_ptr<platform::CancelFlag> stop,
            std::shared_ptr<platform::CancelFlag> halting)
      : stop_(std::move(stop)), halting_(std::move(halting)) {
    stop_id_ = stop_->on_set([flag = flag_] { flag->set(); });
    halting_id_ = halting_->on_set([flag = flag_] { flag->set(); });
  }
  HaltRelay(const HaltRelay&) = delete;
  HaltRelay& operator=(const HaltRelay&) = delete;
  ~HaltRelay() {
    stop_->remove_callback(stop_id_);
    halting_->remove_callback(halting_id_);
  }

  platform::CancelFlag& flag() const { return *flag_; }
  bool shutting_down() const { return halting_->is_set(); }

 private:
  std::shared_ptr<platform::CancelFlag> flag_ = std::make_shared<platform::CancelFlag>();
  std::shared_ptr<platform::CancelFlag> stop_;
  std::shared_ptr<platform::CancelFlag> halting_;
  std::size_t stop_id_ = 0;
  std::size_t halting_id_ = 0;
};

// Writes the accepted lines of one stream. The file stays open between lines, and lines that
// arrive together are gathered into one write of whole lines: a stream of millions of short
// lines would otherwise cost a system call each. `flush` hands the gathered lines to the file;
// the reader calls it whenever the pipe has nothing more ready, so a line never waits in memory
// for output that may not come.
class LineSink {
 public:
  LineSink(TaskBoard& board, const std::string& id, OutputStream stream)
      : board_(board), id_(id), stream_(stream) {}
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;
  ~LineSink() { flush(); }

  void put(std::string_view line, bool overlong = false) {
    const TaskBoard::LineAction action = board_.account_line(id_, line.size(), stream_, overlong);
    if (action == TaskBoard::LineAction::Drop) return;
    if (!file_ && !open_failed_) open_file();
    if (!file_) return;
    pending_.append(action == TaskBoard::LineAction::Marker ? kTaskTruncatedMarker : line);
    pending_.push_back('\n');
    if (pending_.size() >= kBlockBytes) flush();
  }

  void flush() {
    if (pending_.empty()) return;
    if (file_) (void)file_->append_lines(pending_);
    pending_.clear();
  }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  // Lines are lost for the file when it cannot be opened; the counters keep them, as they would
  // for a failed write.
  void open_file() {
    open_failed_ = true;
    auto paths = board_.output_paths(id_);
    if (!paths) return;
    auto opened =
        platform::AppendFile::open(stream_ == OutputStream::Stdout ? paths->first : paths->second);
    if (!opened) return;
    file_.emplace(std::move(*opened));
    open_failed_ = false;
  }

  TaskBoard& board_;
  const std::string& id_;
  OutputStream stream_;
  std::optional<platform::AppendFile> file_;
  bool open_failed_ = false;
  std::string pending_;
};

void capture_text(TaskBoard& board, const std::string& id, std::string_view text,
                  OutputStream stream) {
  LineSink sink(board, id, stream);
  for (std::string_view line : split_output_lines(text)) sink.put(line);
}

void remove_folders(const TaskBoard& board, const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) remove_task_dir(board.tasks_root(), folder);
}

// Reads one pipe to its end on a runtime thread; `done` is set when it stops.
void start_reader(const TaskRunnerShared& shared, const std::string& id,
                  platform::LineReader reader, OutputStream stream,
                  const std::shared_ptr<platform::CancelFlag>& done) {
  auto owned = std::make_shared<platform::LineReader>(std::move(reader));
  const bool started = shared.runtime->spawn(
      [board = shared.board, halting = shared.runtime->halting(), id, owned, stream, done] {
        LineSink sink(*board, id, stream);
        for (;;) {
          // Lines longer than the cap are cut by the reader; such a line crosses the cap anyway.
          platform::LineRead read = owned->try_next(kTaskOutputCap);
          if (read.kind == platform::LineRead::Kind::Pending) {
            sink.flush();
            read = owned->next(kTaskOutputCap, {}, halting.get());
          }
          if (read.kind != platform::LineRead::Kind::Line) break;
          sink.put(read.text, read.cut);
        }
        // Everything read is in the file before the runner may queue the notice.
        sink.flush();
        done->set();
      });
  if (!started) done->set();
}

// Turns the end of the wait into the final status.
void record_exit(TaskBoard& board, const std::string& id,
                 const tl::expected<int, platform::ProcessError>& outcome,
                 const platform::CancelFlag& stop_signal) {
  if (!outcome) {
    board.set_status(id, TaskStatus::Failed);
    capture_output(board, id, fmt::format("wait failed: {}", outcome.error().message),
                   OutputStream::Stderr);
    return;
  }
  TaskStatus status = *outcome == 0 ? TaskStatus::Completed : TaskStatus::Failed;
  if (stop_signal.is_set()) status = TaskStatus::Stopped;
  board.set_status(id, status);
}

// From the start of the readers to the final status and the pruning, for a started process.
// False when the runtime shut down meanwhile: the process group is killed and nothing recorded.
bool follow_process(const TaskRunnerShared& shared, const std::string& id,
                    platform::Process& process, platform::LineReader stdout_reader,
                    platform::LineReader stderr_reader,
                    const std::optional<std::chrono::nanoseconds>& time_limit,
                    const platform::CancelFlag& stop_signal, const HaltRelay& halt,
                    std::vector<std::filesystem::path>& pruned) {
  auto stdout_done = std::make_shared<platform::CancelFlag>();
  auto stderr_done = std::make_shared<platform::CancelFlag>();
  start_reader(shared, id, std::move(stdout_reader), OutputStream::Stdout, stdout_done);
  start_reader(shared, id, std::move(stderr_reader), OutputStream::Stderr, stderr_done);

  const platform::Deadline deadline =
      time_limit ? platform::deadline_after(*time_limit) : platform::Deadline{};
  tl::expected<int, platform::ProcessError> outcome = 0;
  auto waited = process.wait(deadline, &halt.flag());
  if (!waited) {
    outcome = tl::unexpected(waited.error());
  } else if (waited->kind == platform::WaitOutcome::Kind::Exited) {
    outcome = waited->exit_code;
  } else {
    if (halt.shutting_down()) {
      (void)process.kill_and_wait();
      return false;
    }
    if (waited->kind == platform::WaitOutcome::Kind::TimedOut) {
      capture_output(*shared.board, id, "task timed out", OutputStream::Stderr);
    }
    // The whole group goes: a stop or a time-out must not leave the command's children behind.
    outcome = process.kill_and_wait();
  }
  if (halt.shutting_down()) return false;
  record_exit(*shared.board, id, outcome, stop_signal);

  stdout_done->wait_for(kReaderGrace);
  stderr_done->wait_for(kReaderGrace);
  pruned = shared.board->prune(shared.retention);
  return true;
}

void finish(const TaskRunnerShared& shared, const std::string& id,
            const std::shared_ptr<TaskSlots>& permit,
            const std::vector<std::filesystem::path>& pruned) {
  shared.board->notify_finished(id);
  // Released only after the notice, so the next queued task starts after it.
  if (permit) permit->release();
  remove_folders(*shared.board, pruned);
}

// Waits for the permit the task queued for at registration. The held slots, or none when there
// is no limit or the wait was given up (then `granted` is false).
std::shared_ptr<TaskSlots> take_permit(const SlotTicket& slot, const HaltRelay& halt,
                                       bool& granted) {
  granted = true;
  if (!slot.slots) return nullptr;
  granted = slot.slots->acquire(slot.ticket, halt.flag());
  return granted ? slot.slots : nullptr;
}

}  // namespace

void capture_output(TaskBoard& board, const std::string& id, std::string_view line,
                    OutputStream stream) {
  LineSink(board, id, stream).put(line);
}

void run_shell_task(const TaskRunnerShared& shared, ShellTaskJob job) {
  HaltRelay halt(job.stop_signal, shared.runtime->halting());
  bool granted = false;
  std::shared_ptr<TaskSlots> permit = take_permit(job.slot, halt, granted);
  if (halt.shutting_down()) {
    if (permit) permit->release();
    return;
  }
  std::vector<std::filesystem::path> pruned;
  if (!granted || job.stop_signal->is_set()) {
    shared.board->set_status(job.id, TaskStatus::Stopped);
    pruned = shared.board->prune(shared.retention);
    finish(shared, job.id, permit, pruned);
    return;
  }
  shared.board->set_status(job.id, TaskStatus::Running);

  platform::ProcessOptions options = platform::shell_command(job.command);
  options.working_dir = job.cwd;
  // Background commands never read the agent's console.
  options.stdin_mode = platform::StdioMode::Null;
  options.environment = {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"GIT_TERMINAL_PROMPT", "0"}};
  for (auto& entry : job.environment) options.environment.push_back(std::move(entry));

  auto started = shared.launcher->start(options);
  if (!started) {
    shared.board->set_status(job.id, TaskStatus::Failed);
    capture_output(*shared.board, job.id, fmt::format("spawn failed: {}", started.error().message),
                   OutputStream::Stderr);
    pruned = shared.board->prune(shared.retention);
    finish(shared, job.id, permit, pruned);
    return;
  }
  platform::Process& process = *started;
  platform::LineReader stdout_reader(process.take_stdout());
  platform::LineReader stderr_reader(process.take_stderr());
  if (!follow_process(shared, job.id, process, std::move(stdout_reader), std::move(stderr_reader),
                      job.time_limit, *job.stop_signal, halt, pruned)) {
    if (permit) permit->release();
    return;
  }
  finish(shared, job.id, permit, pruned);
}

void run_adopted_task(const TaskRunnerShared& shared, AdoptedTaskJob job) {
  HaltRelay halt(job.stop_signal, shared.runtime->halting());
  capture_text(*shared.board, job.id, job.stdout_text, OutputStream::Stdout);
  capture_text(*shared.board, job.id, job.stderr_text, OutputStream::Stderr);
  std::vector<std::filesystem::path> pruned;
  if (!follow_process(shared, job.id, job.process, std::move(job.stdout_reader),
                      std::move(job.stderr_reader), job.time_limit, *job.stop_signal, halt,
                      pruned)) {
    return;
  }
  finish(shared, job.id, nullptr, pruned);
}

void run_subagent_task(const TaskRunnerShared& shared, SubagentTaskJob job) {
  HaltRelay halt(job.stop_signal, shared.runtime->halting());
  bool granted = false;
  std::shared_ptr<TaskSlots> permit = take_permit(job.slot, halt, granted);
  if (halt.shutting_down()) {
    if (permit) permit->release();
    return;
  }
  shared.board->set_status(job.id, TaskStatus::Running);

  // The run goes on a thread of its own so the time limit can be kept even when the run does
  // not return; once the stop signal is set it is expected to end soon.
  struct RunState {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<SubagentOutcome> outcome;
  };
  auto state = std::make_shared<RunState>();
  const bool started =
      shared.runtime->spawn([state, run = std::move(job.run), stop = job.stop_signal] {
        SubagentOutcome outcome;
        try {
          outcome = run(stop);
        } catch (...) {
          outcome = {false, fmt::format("subagent failed: {}",
                                        platform::describe_task_failure(std::current_exception()))};
        }
        std::lock_guard lock(state->mutex);
        state->outcome = std::move(outcome);
        state->done.notify_all();
      });

  SubagentOutcome outcome;
  if (!started) {
    outcome = {false, "subagent failed: no thread could be started for it"};
  } else {
    const std::size_t wake = shared.runtime->halting()->on_set([state] {
      std::lock_guard lock(state->mutex);
      state->done.notify_all();
    });
    const platform::Deadline deadline = platform::deadline_after(job.time_limit);
    std::optional<SubagentOutcome> finished;
    {
      std::unique_lock lock(state->mutex);
      auto ready = [&] { return state->outcome.has_value() || halt.shutting_down(); };
      if (deadline) {
        state->done.wait_until(lock, *deadline, ready);
      } else {
        state->done.wait(lock, ready);
      }
      finished = std::move(state->outcome);
    }
    shared.runtime->halting()->remove_callback(wake);
    if (halt.shutting_down()) {
      job.stop_signal->set();
      if (permit) permit->release();
      return;
    }
    if (finished) {
      outcome = std::move(*finished);
    } else {
      job.stop_signal->set();
      outcome = {
          false,
          fmt::format("sub-agent exceeded its {} s time limit and was cancelled",
                      std::chrono::duration_cast<std::chrono::seconds>(job.time_limit).count())};
    }
  }
  capture_text(*shared.board, job.id, outcome.text,
               outcome.succeeded ? OutputStream::Stdout : OutputStream::Stderr);
  shared.board->set_status(job.id, outcome.succeeded ? TaskStatus::Completed : TaskStatus::Failed);
  const auto pruned = shared.board->prune(shared.retention);
  finish(shared, job.id, permit, pruned);
}

}  // namespace quorvel::agent_core
