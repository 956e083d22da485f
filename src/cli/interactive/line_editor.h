#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace quorvel::platform {
class CancelFlag;
}

namespace quorvel::cli {

// Where the editor reads and writes: the process's standard streams unless a test hands in a
// pipe or a pseudo-terminal.
struct LineEditorStreams {
  int input_fd = 0;
  std::FILE* output = stdout;
  std::FILE* error = stderr;
};

// One read at the prompt.
struct EditorRead {
  enum class Kind {
    Line,         // `text` holds the line without its line end
    End,          // end of input (Ctrl-D on an empty line, or the input closed)
    Interrupted,  // Ctrl-C typed at the prompt
    Error,        // `text` holds the reason
    TooLong,      // a line over the limit was read to its end and dropped
  };
  Kind kind = Kind::End;
  std::string text;
};

struct LineEditorError {
  enum class Kind {
    Other,
    Missing,     // load_history: there is no file at the path
    Unloadable,  // a file is there that the editor cannot load: it must not be written over
  };
  std::string message;
  Kind kind = Kind::Other;
};

// The interactive prompt: emacs key bindings and an in-memory history of the last
// kHistorySize lines.
//
// Ctrl-C typed at the prompt ends the read as Interrupted without raising SIGINT: the process's
// SIGINT handler cancels the current run, and a cancel set between runs would end the session
// at its next prompt.
//
// When the input is not a terminal the editor reads it without editing, one byte at a time, so
// an approval prompt that reads the same descriptor between two lines gets its own answer and
// nothing more. A terminal is read in large reads (a paste costs a few calls, not one per
// byte); what was read ahead counts as type-ahead, dropped where that is discarded. The editor
// is never given a terminal larger than 4,096 columns by 1,024 rows: while the terminal reports
// more, lines are read as the terminal itself edits them. A line over 16 MiB, on either path,
// is read to its end and given as TooLong.
//
// Not thread-safe: one thread at a time (see SharedLineEditor).
class LineEditor {
 public:
  static constexpr int kHistorySize = 100;

  // With `cancel`, a read still waiting when the flag is set ends as End, what was typed of the
  // line dropped, so a stop signal ends the session without a key being pressed.
  [[nodiscard]] static tl::expected<std::unique_ptr<LineEditor>, LineEditorError> create(
      LineEditorStreams streams = {}, std::shared_ptr<const platform::CancelFlag> cancel = nullptr);

  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;
  ~LineEditor();

  [[nodiscard]] EditorRead read_line(std::string_view prompt);

  // A history file larger than this is not loaded: a hundred lines are far smaller.
  static constexpr std::size_t kMaxHistoryFileBytes = 16 * 1024 * 1024;
  // A longer line is left out of the history (adding it still succeeds), so that a hundred of
  // them, escaped as the file holds them, can be loaded back.
  static constexpr std::size_t kMaxHistoryLineBytes = 64 * 1024;

  // Appends a line to the in-memory history, dropping the oldest beyond kHistorySize. The line
  // counts as one of this session's new lines, which save_history adds to the file.
  [[nodiscard]] tl::expected<void, LineEditorError> add_history(std::string_view line);

  // Replaces nothing: the file's lines are added after those already held, each made valid
  // UTF-8 (U+FFFD for what does not decode).
  [[nodiscard]] tl::expected<void, LineEditorError> load_history(const std::filesystem::path& path);

  // Adds this session's new lines to the history file, under the lock file "<path>.lock" held
  // by every session: the file is read again under the lock, the new lines follow its lines,
  // and the newest kHistorySize lines are kept, fewer when they would make a file over
  // kMaxHistoryFileBytes. Every line is saved so that it loads back byte for byte. The result
  // is written as a new private file (0600) beside `path` and renamed over it, creating missing
  // parent folders 0700; the lines may hold secrets the user typed. A file there that cannot be
  // loaded is left as it is (Unloadable).
  [[nodiscard]] tl::expected<void, LineEditorError> save_history(const std::filesystem::path& path);

  // The history's lines, oldest first.
  [[nodiscard]] std::vector<std::string> history_lines();

 private:
  struct State;
  explicit LineEditor(std::unique_ptr<State> state);
  // Makes the terminal's editor, at its first read on a terminal of a size it is given.
  static tl::expected<void, LineEditorError> start_editing(State& state);

  std::unique_ptr<State> state_;
};

// The one editor of the interactive loop. A line is read under `mutex` on a worker thread; the
// loop takes the same mutex afterwards for the history.
struct SharedLineEditor {
  explicit SharedLineEditor(std::unique_ptr<LineEditor> made) : editor(std::move(made)) {}

  std::mutex mutex;
  std::unique_ptr<LineEditor> editor;
};

// The prompt of the interactive loop.
inline constexpr std::string_view kLinePrompt = "> ";

// Reads one line with kLinePrompt, holding the editor's mutex for the read only. Gives the
// read unchanged: neither trimmed nor added to the history.
[[nodiscard]] EditorRead read_line_blocking(const std::shared_ptr<SharedLineEditor>& shared);

}  // namespace quorvel::cli
