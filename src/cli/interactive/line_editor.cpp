#include "cli/interactive/line_editor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <histedit.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "platform/cancel_flag.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quorvel::cli {
namespace {

// A history file is a hundred lines; anything far larger is not ours to load.
constexpr off_t kMaxHistoryFileBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// What the editor's callbacks reach through its client data.
struct Callbacks {
  std::string prompt;
  bool interrupted = false;
  int input_fd = -1;
  const platform::CancelFlag* cancel = nullptr;
};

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

// The editor's reads, which also watch the cancel flag: one character decoded from the input
// under the thread's locale, 0 at the end of input or once the flag is set, -1 on an error.
// Bytes that do not decode are dropped.
int read_char(EditLine* el, wchar_t* out) {
  const Callbacks& callbacks = callbacks_of(el);
  std::mbstate_t state{};
  for (;;) {
    if (!platform::wait_for_input(callbacks.input_fd, *callbacks.cancel)) return 0;
    char byte = 0;
    const ssize_t n = ::read(callbacks.input_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, &byte, 1, &state);
    if (used == static_cast<std::size_t>(-2)) continue;
    if (used == static_cast<std::size_t>(-1)) {
      state = std::mbstate_t{};
      continue;
    }
    *out = wide;
    return 1;
  }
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
  for (;;) {
    if (cancel && !platform::wait_for_input(fd, *cancel))
      return EditorRead{EditorRead::Kind::End, {}};
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EditorRead{EditorRead::Kind::Error, errno_text(errno)};
    if (n == 0) break;
    if (byte == '\n') {
      if (bytes.ends_with('\r')) bytes.pop_back();
      return EditorRead{EditorRead::Kind::Line, platform::lossy_utf8(bytes)};
    }
    if (bytes.size() >= kMaxLineBytes) {
      return EditorRead{EditorRead::Kind::Error, "input line too long"};
    }
    bytes.push_back(byte);
  }
  if (bytes.empty()) return EditorRead{EditorRead::Kind::End, {}};
  return EditorRead{EditorRead::Kind::Line, platform::lossy_utf8(bytes)};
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
    if (input != nullptr) std::fclose(input);
    if (locale != static_cast<locale_t>(0)) ::freelocale(locale);
  }

  int input_fd = -1;
  // Only when the input is a terminal: there is nothing to edit otherwise.
  EditLine* el = nullptr;
  History* history = nullptr;
  // A private unbuffered stream over a copy of the input descriptor for the editor, which reads
  // the descriptor itself; nothing may buffer ahead of it.
  std::FILE* input = nullptr;
  std::FILE* output = nullptr;
  locale_t locale = static_cast<locale_t>(0);
  Callbacks callbacks;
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
  if (::isatty(streams.input_fd) != 1) {
    return std::unique_ptr<LineEditor>(new LineEditor(std::move(state)));
  }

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

  state->el = el_init_fd("quorvel", state->input, streams.output, streams.error, streams.input_fd,
                         ::fileno(streams.output), ::fileno(streams.error));
  if (state->el == nullptr) {
    return tl::unexpected(
        LineEditorError{fmt::format("cannot create the line editor: {}", errno_text(errno))});
  }
  EditLine* el = state->el;
  el_set(el, EL_CLIENTDATA, &state->callbacks);
  el_set(el, EL_PROMPT, prompt_text);
  el_set(el, EL_EDITOR, "emacs");
  el_set(el, EL_HIST, history, state->history);
  el_set(el, EL_SETTY, "-d", "-isig", static_cast<const char*>(nullptr));
  // The wide form: the narrow one keeps converted copies of the names that are never freed.
  el_wset(el, EL_ADDFN, L"quorvel-interrupt", L"End the read as interrupted", on_interrupt_key);
  el_set(el, EL_BIND, "^C", "quorvel-interrupt", static_cast<const char*>(nullptr));
  if (state->cancel) el_wset(el, EL_GETCFN, read_char);
  return std::unique_ptr<LineEditor>(new LineEditor(std::move(state)));
}

EditorRead LineEditor::read_line(std::string_view prompt) {
  if (state_->el == nullptr) return read_plain_line(state_->input_fd, state_->cancel.get());
  ScopedLocale scoped(state_->locale);
  state_->callbacks.prompt.assign(prompt);
  state_->callbacks.interrupted = false;
  int count = 0;
  errno = 0;
  const char* line = el_gets(state_->el, &count);
  const int code = errno;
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
  std::string text(line, static_cast<std::size_t>(count));
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return EditorRead{EditorRead::Kind::Line, std::move(text)};
}

tl::expected<void, LineEditorError> LineEditor::add_history(std::string_view line) {
  ScopedLocale scoped(state_->locale);
  const std::string entry(line);
  HistEvent event{};
  if (history(state_->history, &event, H_ENTER, entry.c_str()) < 0) {
    return tl::unexpected(LineEditorError{fmt::format("cannot add to the line history: {}",
                                                      event.str ? event.str : "unknown error")});
  }
  return {};
}

tl::expected<void, LineEditorError> LineEditor::load_history(const std::filesystem::path& path) {
  // A fifo or device at the path would block or never end; a huge file is not a history.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return tl::unexpected(os_error("read", path, errno));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(os_error("read", path, EINVAL));
  if (info.st_size > kMaxHistoryFileBytes) return tl::unexpected(os_error("read", path, EFBIG));
  ScopedLocale scoped(state_->locale);
  HistEvent event{};
  if (history(state_->history, &event, H_LOAD, path.c_str()) < 0) {
    return tl::unexpected(LineEditorError{
        fmt::format("failed to read {}: not a line history", platform::display_path(path))});
  }
  return {};
}

tl::expected<void, LineEditorError> LineEditor::save_history(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (auto made = platform::create_private_dirs(folder); !made) {
    return tl::unexpected(LineEditorError{made.error().message});
  }
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = path;
    temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return tl::unexpected(os_error("create", temporary, errno));
  }
  if (fd < 0) return tl::unexpected(os_error("create", temporary, EEXIST));

  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    const int code = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return tl::unexpected(os_error("write", temporary, code));
  }
  auto fail = [&](std::string_view what, int code) {
    std::fclose(file);
    ::unlink(temporary.c_str());
    return tl::unexpected(os_error(what, temporary, code));
  };
  {
    ScopedLocale scoped(state_->locale);
    HistEvent event{};
    errno = 0;
    if (history(state_->history, &event, H_SAVE_FP, file) < 0) return fail("write", errno);
  }
  if (std::fflush(file) != 0 || std::ferror(file) != 0) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (std::fclose(file) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return tl::unexpected(os_error("write", temporary, code));
  }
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
  return {};
}

std::vector<std::string> LineEditor::history_lines() {
  ScopedLocale scoped(state_->locale);
  std::vector<std::string> lines;
  HistEvent event{};
  // The history is kept newest first.
  for (int rc = history(state_->history, &event, H_LAST); rc >= 0;
       rc = history(state_->history, &event, H_PREV)) {
    lines.emplace_back(event.str ? event.str : "");
  }
  return lines;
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
