#include "cli/interactive/line_editor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <histedit.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <deque>
#include <iterator>
#include <vector>

#include "platform/cancel_flag.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/type_ahead.h"
#include "platform/unicode_text.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quorvel::cli {
namespace {

constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// The largest terminal the editor is given: it keeps buffers of rows × columns characters, and a
// terminal that reports 65,535 × 65,535 would cost it gigabytes.
constexpr unsigned kMaxEditorColumns = 4096;
constexpr unsigned kMaxEditorRows = 1024;

// What the editor's callbacks reach through its client data.
struct Callbacks {
  std::string prompt;
  bool interrupted = false;
  int input_fd = -1;
  const platform::CancelFlag* cancel = nullptr;
  // Bytes read from the terminal and not yet given to the editor: a paste is read in a few
  // large reads, not one read per byte. A discard of the type-ahead drops them too.
  std::string ahead;
  std::size_t ahead_used = 0;
  std::atomic<bool> drop_ahead{false};
  std::mbstate_t decoding{};
  // Bytes of the current line given to the editor so far; past kMaxLineBytes the rest of the
  // line is read and thrown away, and the line is reported as too long.
  std::size_t line_bytes = 0;
  bool too_long = false;
  // What the editor has drawn and not yet written to the terminal: it flushes its output after
  // every character, which for a paste would be one write per byte. It is written once no
  // input is left to handle, before a read could wait, and when the line is done.
  std::FILE* real_output = nullptr;
  std::string drawn;
};

ssize_t line_editor_draw(void* cookie, const char* data, std::size_t size) {
  static_cast<Callbacks*>(cookie)->drawn.append(data, size);
  return static_cast<ssize_t>(size);
}

void line_editor_show(Callbacks& callbacks) {
  if (callbacks.drawn.empty() || callbacks.real_output == nullptr) return;
  std::fwrite(callbacks.drawn.data(), 1, callbacks.drawn.size(), callbacks.real_output);
  (void)std::fflush(callbacks.real_output);
  callbacks.drawn.clear();
}

Callbacks& callbacks_of(EditLine* el) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  return *static_cast<Callbacks*>(data);
}

char* prompt_text(EditLine* el) {
  return callbacks_of(el).prompt.data();
}

unsigned char on_interrupt_key(EditLine* el, int /*key*/) {
  callbacks_of(el).interrupted = true;
  return CC_EOF;
}

// The next byte of the terminal, reading what is available in one call when nothing is held:
// 1 with the byte, 0 at the end of input or once the flag is set, -1 on an error.
int line_editor_next_byte(Callbacks& callbacks, char& byte) {
  if (callbacks.drop_ahead.exchange(false)) {
    callbacks.ahead.clear();
    callbacks.ahead_used = 0;
  }
  while (callbacks.ahead_used == callbacks.ahead.size()) {
    callbacks.ahead.clear();
    callbacks.ahead_used = 0;
    line_editor_show(callbacks);
    if (callbacks.cancel != nullptr &&
        !platform::wait_for_input(callbacks.input_fd, *callbacks.cancel)) {
      return 0;
    }
    char buffer[64 * 1024];
    const ssize_t n = ::read(callbacks.input_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    callbacks.ahead.assign(buffer, static_cast<std::size_t>(n));
  }
  byte = callbacks.ahead[callbacks.ahead_used++];
  return 1;
}

// The editor's reads, which also watch the cancel flag: one character decoded from the input
// under the thread's locale, 0 at the end of input or once the flag is set, -1 on an error.
// Bytes that do not decode are given as U+FFFD, as the lines of a plain input are. A NUL
// (Ctrl-Space, Ctrl-@) is dropped: the editor would take the key after it literally, so an
// Enter would become part of the line.
int read_char(EditLine* el, wchar_t* out) {
  Callbacks& callbacks = callbacks_of(el);
  for (;;) {
    char byte = 0;
    if (const int got = line_editor_next_byte(callbacks, byte); got != 1) return got;
    const bool line_end = byte == '\r' || byte == '\n';
    if (line_end) {
      callbacks.line_bytes = 0;
    } else if (callbacks.too_long) {
      continue;
    } else if (++callbacks.line_bytes > kMaxLineBytes) {
      callbacks.too_long = true;
      continue;
    }
    wchar_t wide = 0;
    const bool fresh = std::mbsinit(&callbacks.decoding) != 0;
    const std::size_t used = std::mbrtowc(&wide, &byte, 1, &callbacks.decoding);
    if (used == static_cast<std::size_t>(-2)) continue;
    if (used == static_cast<std::size_t>(-1)) {
      callbacks.decoding = std::mbstate_t{};
      // A sequence cut short by this byte: the byte may be a key of its own (an Enter), so it
      // is read again after the replacement character.
      if (!fresh) {
        --callbacks.ahead_used;
        if (!line_end) --callbacks.line_bytes;
      }
      *out = L'\uFFFD';
      return 1;
    }
    if (wide == L'\0') continue;
    *out = wide;
    return 1;
  }
}

// Whether the terminal reports more rows or columns than the editor is given.
bool line_editor_terminal_too_large(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return false;
  return size.ws_col > kMaxEditorColumns || size.ws_row > kMaxEditorRows;
}

// The editor converts between bytes and wide characters with the thread's locale. Under the
// "C" locale that every program starts in, any byte above 0x7f is dropped as undecodable, so
// the editor's calls run under a UTF-8 character type, on this thread only.
class ScopedLocale {
 public:
  explicit ScopedLocale(locale_t locale)
      : previous_(locale != static_cast<locale_t>(0) ? ::uselocale(locale)
                                                     : static_cast<locale_t>(0)) {}
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  ~ScopedLocale() {
    if (previous_ != static_cast<locale_t>(0)) ::uselocale(previous_);
  }

 private:
  locale_t previous_;
};

std::string errno_text(int code) {
  return code != 0 ? std::strerror(code) : "unknown error";
}

LineEditorError os_error(std::string_view what, const std::filesystem::path& path, int code) {
  return LineEditorError{
      fmt::format("failed to {} {}: {}", what, platform::display_path(path), errno_text(code))};
}

// Input that is not a terminal is read as it comes, one byte at a time: nothing after the line
// feed is taken, so a prompt that reads the same descriptor next gets its own answer. Only a
// line feed ends a line (a carriage return before it is dropped); bytes that are not UTF-8
// become U+FFFD.
EditorRead read_plain_line(int fd, const platform::CancelFlag* cancel) {
  std::string bytes;
  bool too_long = false;
  for (;;) {
    if (cancel && !platform::wait_for_input(fd, *cancel))
      return EditorRead{EditorRead::Kind::End, {}};
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EditorRead{EditorRead::Kind::Error, errno_text(errno)};
    if (n == 0) break;
    if (byte == '\n') {
      if (too_long) return EditorRead{EditorRead::Kind::TooLong, {}};
      if (bytes.ends_with('\r')) bytes.pop_back();
      return EditorRead{EditorRead::Kind::Line, platform::lossy_utf8(bytes)};
    }
    if (too_long) continue;
    if (bytes.size() >= kMaxLineBytes) {
      // The rest of the line is read to its end, so the next read starts at the next line.
      too_long = true;
      std::string().swap(bytes);
      continue;
    }
    bytes.push_back(byte);
  }
  if (too_long) return EditorRead{EditorRead::Kind::TooLong, {}};
  if (bytes.empty()) return EditorRead{EditorRead::Kind::End, {}};
  return EditorRead{EditorRead::Kind::Line, platform::lossy_utf8(bytes)};
}

// Ends a history the editor made, however the function that made it returns.
struct HistoryEnd {
  History* lines;
  ~HistoryEnd() { history_end(lines); }
};

// The lines of `lines`, oldest first.
std::vector<std::string> line_editor_lines(History* lines) {
  std::vector<std::string> held;
  HistEvent event{};
  // The history is kept newest first.
  for (int rc = history(lines, &event, H_LAST); rc >= 0; rc = history(lines, &event, H_PREV)) {
    held.emplace_back(event.str ? event.str : "");
  }
  return held;
}

// Loads the history file at `path` into `into`, adding its lines after those held. A line that
// is not UTF-8 (older saves wrote some characters as one lone byte) is made so with U+FFFD: the
// editor cannot decode such a line, and recall would stop at it.
tl::expected<void, LineEditorError> line_editor_load(History* into,
                                                     const std::filesystem::path& path) {
  // A fifo or device at the path would block or never end; a huge file is not a history.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int code = errno;
    LineEditorError error = os_error("read", path, code);
    error.kind =
        code == ENOENT ? LineEditorError::Kind::Missing : LineEditorError::Kind::Unloadable;
    return tl::unexpected(std::move(error));
  }
  const auto unloadable = [&path](int code) {
    LineEditorError error = os_error("read", path, code);
    error.kind = LineEditorError::Kind::Unloadable;
    return tl::unexpected(std::move(error));
  };
  if (!S_ISREG(info.st_mode)) return unloadable(EINVAL);
  if (static_cast<std::uintmax_t>(info.st_size) > LineEditor::kMaxHistoryFileBytes) {
    return unloadable(EFBIG);
  }
  if (::access(path.c_str(), R_OK) != 0) return unloadable(errno);
  History* read = history_init();
  if (read == nullptr) return tl::unexpected(LineEditorError{"cannot create the line history"});
  HistoryEnd read_end{read};
  HistEvent event{};
  history(read, &event, H_SETSIZE, LineEditor::kHistorySize);
  if (history(read, &event, H_LOAD, path.c_str()) < 0) {
    return tl::unexpected(LineEditorError{
        fmt::format("failed to read {}: not a line history", platform::display_path(path)),
        LineEditorError::Kind::Unloadable});
  }
  for (const std::string& line : line_editor_lines(read)) {
    const std::string valid = platform::lossy_utf8(line);
    if (history(into, &event, H_ENTER, valid.c_str()) < 0) {
      return tl::unexpected(LineEditorError{"cannot add to the line history"});
    }
  }
  return {};
}

// One line of the history file as the editor's loader reads it back byte for byte: printable
// characters as they are, every other byte as an octal escape. The blank and the backslash are
// escaped too, so that blanks at a line's ends stay visible and an escape is never misread.
void append_history_file_line(std::string& out, std::string_view line) {
  for (std::size_t at = 0; at < line.size();) {
    const platform::Utf8Char c = platform::decode_utf8_char(line.substr(at));
    if (c.valid && c.code_point != U' ' && c.code_point != U'\\' &&
        platform::is_printable(c.code_point)) {
      out.append(line, at, c.size);
    } else {
      for (std::size_t i = at; i < at + c.size; ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        out += '\\';
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
      }
    }
    at += c.size;
  }
  out += '\n';
}

// The history file's text, cut to what may be loaded back: the newest lines whose file stays
// within the load limit. Each line of the history is one line of the file, after the header.
std::string line_editor_file_text(History* lines) {
  static constexpr std::string_view kHeader = "_HiStOrY_V2_\n";
  std::vector<std::string> file_lines;
  for (const std::string& line : line_editor_lines(lines)) {
    append_history_file_line(file_lines.emplace_back(), line);
  }
  std::size_t size = kHeader.size();
  auto keep_from = file_lines.end();
  while (keep_from != file_lines.begin() &&
         size + std::prev(keep_from)->size() <= LineEditor::kMaxHistoryFileBytes) {
    --keep_from;
    size += keep_from->size();
  }
  std::string text;
  text.reserve(size);
  text += kHeader;
  for (auto line = keep_from; line != file_lines.end(); ++line) text += *line;
  return text;
}

}  // namespace

struct LineEditor::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    {
      ScopedLocale scoped(locale);
      // Puts the terminal back as it was before the first read.
      if (el != nullptr) el_end(el);
      if (history != nullptr) history_end(history);
    }
    line_editor_show(callbacks);
    if (drawing != nullptr) std::fclose(drawing);
    if (input != nullptr) std::fclose(input);
    if (locale != static_cast<locale_t>(0)) ::freelocale(locale);
    if (read_ahead_hook != 0) platform::forget_read_ahead(read_ahead_hook);
  }

  int input_fd = -1;
  std::FILE* error = nullptr;
  // Whether the input is a terminal: there is nothing to edit otherwise.
  bool terminal = false;
  // Made at the first read on a terminal of a size the editor is given.
  EditLine* el = nullptr;
  std::size_t read_ahead_hook = 0;
  History* history = nullptr;
  // A private unbuffered stream over a copy of the input descriptor for the editor, which reads
  // the descriptor itself; nothing may buffer ahead of it.
  std::FILE* input = nullptr;
  std::FILE* output = nullptr;
  // The editor's output stream, which collects what it draws (see Callbacks::drawn).
  std::FILE* drawing = nullptr;
  locale_t locale = static_cast<locale_t>(0);
  Callbacks callbacks;
  // The lines added in this session, oldest first: what save_history adds to the file.
  std::deque<std::string> new_lines;
  // Keeps the flag the callbacks watch alive.
  std::shared_ptr<const platform::CancelFlag> cancel;
};

LineEditor::LineEditor(std::unique_ptr<State> state) : state_(std::move(state)) {}
LineEditor::~LineEditor() = default;

tl::expected<std::unique_ptr<LineEditor>, LineEditorError> LineEditor::create(
    LineEditorStreams streams, std::shared_ptr<const platform::CancelFlag> cancel) {
  auto state = std::make_unique<State>();
  state->input_fd = streams.input_fd;
  state->output = streams.output;
  state->cancel = std::move(cancel);
  state->callbacks.input_fd = streams.input_fd;
  state->callbacks.cancel = state->cancel.get();
  if (::fcntl(streams.input_fd, F_GETFD) < 0) {
    return tl::unexpected(
        LineEditorError{fmt::format("cannot use the input: {}", errno_text(errno))});
  }
  state->locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  ScopedLocale scoped(state->locale);

  state->history = history_init();
  if (state->history == nullptr) {
    return tl::unexpected(LineEditorError{"cannot create the line history"});
  }
  HistEvent event{};
  history(state->history, &event, H_SETSIZE, kHistorySize);
  state->error = streams.error;
  state->terminal = ::isatty(streams.input_fd) == 1;
  if (!state->terminal) return std::unique_ptr<LineEditor>(new LineEditor(std::move(state)));

  const int input_copy = ::fcntl(streams.input_fd, F_DUPFD_CLOEXEC, 0);
  if (input_copy < 0) {
    return tl::unexpected(
        LineEditorError{fmt::format("cannot use the input: {}", errno_text(errno))});
  }
  state->input = ::fdopen(input_copy, "r");
  if (state->input == nullptr) {
    const int code = errno;
    ::close(input_copy);
    return tl::unexpected(
        LineEditorError{fmt::format("cannot use the input: {}", errno_text(code))});
  }
  std::setvbuf(state->input, nullptr, _IONBF, 0);
  // A paste read ahead must not answer the approval prompt's question, nor the next prompt's.
  state->read_ahead_hook = platform::on_type_ahead_discarded(
      streams.input_fd, [callbacks = &state->callbacks] { callbacks->drop_ahead = true; });
  if (!line_editor_terminal_too_large(streams.input_fd)) {
    if (auto started = start_editing(*state); !started) return tl::unexpected(started.error());
  }
  return std::unique_ptr<LineEditor>(new LineEditor(std::move(state)));
}

tl::expected<void, LineEditorError> LineEditor::start_editing(State& state) {
  ScopedLocale scoped(state.locale);
  state.callbacks.real_output = state.output;
  if (state.drawing == nullptr) {
    state.drawing = ::fopencookie(
        &state.callbacks, "w", cookie_io_functions_t{nullptr, line_editor_draw, nullptr, nullptr});
    if (state.drawing == nullptr) {
      return tl::unexpected(
          LineEditorError{fmt::format("cannot create the line editor: {}", errno_text(errno))});
    }
    // Collected already: a buffer of the stream's own would only be copied once more.
    std::setvbuf(state.drawing, nullptr, _IONBF, 0);
  }
  state.el = el_init_fd("quorvel", state.input, state.drawing, state.error, state.input_fd,
                        ::fileno(state.output), ::fileno(state.error));
  if (state.el == nullptr) {
    return tl::unexpected(
        LineEditorError{fmt::format("cannot create the line editor: {}", errno_text(errno))});
  }
  EditLine* el = state.el;
  el_set(el, EL_CLIENTDATA, &state.callbacks);
  el_set(el, EL_PROMPT, prompt_text);
  el_set(el, EL_EDITOR, "emacs");
  el_set(el, EL_HIST, history, state.history);
  el_set(el, EL_SETTY, "-d", "-isig", static_cast<const char*>(nullptr));
  // The wide form: the narrow one keeps converted copies of the names that are never freed.
  el_wset(el, EL_ADDFN, L"quorvel-interrupt", L"End the read as interrupted", on_interrupt_key);
  el_set(el, EL_BIND, "^C", "quorvel-interrupt", static_cast<const char*>(nullptr));
  el_wset(el, EL_GETCFN, read_char);
  return {};
}

EditorRead LineEditor::read_line(std::string_view prompt) {
  if (!state_->terminal) return read_plain_line(state_->input_fd, state_->cancel.get());
  // The editor reads the terminal's size again at each read. While the terminal reports more
  // than the editor is given, the line is read as the terminal itself edits it.
  if (line_editor_terminal_too_large(state_->input_fd)) {
    state_->callbacks.drop_ahead = true;
    std::fwrite(prompt.data(), 1, prompt.size(), state_->output);
    std::fflush(state_->output);
    return read_plain_line(state_->input_fd, state_->cancel.get());
  }
  if (state_->el == nullptr) {
    if (auto started = start_editing(*state_); !started) {
      return EditorRead{EditorRead::Kind::Error, started.error().message};
    }
  }
  ScopedLocale scoped(state_->locale);
  state_->callbacks.prompt.assign(prompt);
  state_->callbacks.interrupted = false;
  state_->callbacks.too_long = false;
  state_->callbacks.line_bytes = 0;
  // A character cut short at the end of the last read does not join the first key of this one.
  state_->callbacks.decoding = std::mbstate_t{};
  int count = 0;
  errno = 0;
  const char* line = el_gets(state_->el, &count);
  const int code = errno;
  line_editor_show(state_->callbacks);
  // A stop signal ends the read however the editor took the end of its input.
  if (state_->cancel && state_->cancel->is_set()) {
    std::fputc('\n', state_->output);
    std::fflush(state_->output);
    return EditorRead{EditorRead::Kind::End, {}};
  }
  if (count < 0 && !state_->callbacks.interrupted) {
    return EditorRead{EditorRead::Kind::Error, errno_text(code)};
  }
  if (state_->callbacks.interrupted || line == nullptr || count == 0) {
    // The cursor still sits on the prompt line; whatever comes next starts on a line of its own.
    std::fputc('\n', state_->output);
    std::fflush(state_->output);
    return EditorRead{
        state_->callbacks.interrupted ? EditorRead::Kind::Interrupted : EditorRead::Kind::End, {}};
  }
  if (state_->callbacks.too_long) return EditorRead{EditorRead::Kind::TooLong, {}};
  std::string text(line, static_cast<std::size_t>(count));
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return EditorRead{EditorRead::Kind::Line, std::move(text)};
}

tl::expected<void, LineEditorError> LineEditor::add_history(std::string_view line) {
  if (line.size() > kMaxHistoryLineBytes) return {};
  ScopedLocale scoped(state_->locale);
  const std::string entry(line);
  HistEvent event{};
  if (history(state_->history, &event, H_ENTER, entry.c_str()) < 0) {
    return tl::unexpected(LineEditorError{fmt::format("cannot add to the line history: {}",
                                                      event.str ? event.str : "unknown error")});
  }
  state_->new_lines.push_back(entry);
  if (state_->new_lines.size() > static_cast<std::size_t>(kHistorySize)) {
    state_->new_lines.pop_front();
  }
  return {};
}

tl::expected<void, LineEditorError> LineEditor::load_history(const std::filesystem::path& path) {
  ScopedLocale scoped(state_->locale);
  return line_editor_load(state_->history, path);
}

tl::expected<void, LineEditorError> LineEditor::save_history(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (auto made = platform::create_private_dirs(folder); !made) {
    return tl::unexpected(LineEditorError{made.error().message});
  }
  // Another session may have saved since this one loaded the file: its lines stay, and this
  // session's follow them.
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  auto lock = platform::FileLock::acquire(lock_path);
  if (!lock) return tl::unexpected(LineEditorError{lock.error().message});

  ScopedLocale scoped(state_->locale);
  History* merged = history_init();
  if (merged == nullptr) return tl::unexpected(LineEditorError{"cannot create the line history"});
  HistoryEnd merged_end{merged};
  HistEvent event{};
  history(merged, &event, H_SETSIZE, kHistorySize);
  if (auto loaded = line_editor_load(merged, path);
      !loaded && loaded.error().kind != LineEditorError::Kind::Missing) {
    return tl::unexpected(std::move(loaded.error()));
  }
  for (const std::string& line : state_->new_lines) {
    if (history(merged, &event, H_ENTER, line.c_str()) < 0) {
      return tl::unexpected(LineEditorError{"cannot add to the line history"});
    }
  }
  const std::string text = line_editor_file_text(merged);

  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = path;
    temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    fd = platform::UniqueFd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) return tl::unexpected(os_error("create", temporary, errno));
  }
  if (!fd) return tl::unexpected(os_error("create", temporary, EEXIST));
  auto fail = [&](std::string_view what, int code) {
    fd = platform::UniqueFd();
    ::unlink(temporary.c_str());
    return tl::unexpected(os_error(what, temporary, code));
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("write", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return tl::unexpected(os_error("replace", path, code));
  }
  // The rename itself survives a crash only once the folder is synced.
  const int folder_fd =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  // Saved: a second save adds nothing twice.
  state_->new_lines.clear();
  return {};
}

std::vector<std::string> LineEditor::history_lines() {
  ScopedLocale scoped(state_->locale);
  return line_editor_lines(state_->history);
}

EditorRead read_line_blocking(const std::shared_ptr<SharedLineEditor>& shared) {
  std::lock_guard lock(shared->mutex);
  return shared->editor->read_line(kLinePrompt);
}

}  // namespace quorvel::cli

#if defined(__SANITIZE_ADDRESS__)
// The terminal library behind the editor keeps a string from its set-up for the life of the
// process; leak checks of sanitized builds are about our own allocations.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_nc_trim_sgr0\n";
}
#endif
