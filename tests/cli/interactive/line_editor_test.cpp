#include "cli/interactive/line_editor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/context/context_fixture.h"
#include "cli/base/console_prompts.h"
#include "cli/saved_history.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"
#include "platform/type_ahead.h"
#include "platform/utf8.h"
#include "support/pseudo_terminal.h"

namespace quorvel::cli {
namespace {

using agent_core::testing::TempDir;
using testing::piped_editor;
using Kind = EditorRead::Kind;

// A pipe standing in for standard input; output goes to a scratch file.
class PipedEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    editor_.reset();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    std::fclose(out_);
  }
  void feed(const std::string& text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  LineEditor& editor() {
    if (!editor_) {
      // With a cancel flag, as the interactive loop makes it.
      auto made = LineEditor::create(LineEditorStreams{fds_[0], out_, out_}, cancel_);
      EXPECT_TRUE(made.has_value()) << made.error().message;
      editor_ = std::move(*made);
    }
    return *editor_;
  }

  int fds_[2] = {-1, -1};
  std::FILE* out_ = nullptr;
  std::shared_ptr<platform::CancelFlag> cancel_ = std::make_shared<platform::CancelFlag>();
  std::unique_ptr<LineEditor> editor_;
};

// The approval prompt reads its answer from the same descriptor between two lines of the loop:
// the editor must leave every byte after its own line where it is. Lines keep their inner and
// outer blanks and their non-ASCII text (the process runs in the "C" locale here); a last line
// without a line feed still counts.
TEST_F(PipedEditorTest, ReadsOneLineAtATimeLeavingTheRestForTheApprovalPrompt) {
  feed("line1\ny\n  h\xc3\xa9llo \xe2\x9c\x93  \r\nn\nlast");
  EditorRead read = editor().read_line("> ");
  EXPECT_EQ(read.kind, Kind::Line);
  EXPECT_EQ(read.text, "line1");

  ConsoleLine answer = read_console_line(fds_[0]);
  EXPECT_EQ(answer.kind, ConsoleLine::Kind::Line);
  EXPECT_EQ(answer.text, "y\n");

  read = editor().read_line("> ");
  EXPECT_EQ(read.kind, Kind::Line);
  EXPECT_EQ(read.text, "  h\xc3\xa9llo \xe2\x9c\x93  ");

  answer = read_console_line(fds_[0]);
  EXPECT_EQ(answer.text, "n\n");

  read = editor().read_line("> ");
  EXPECT_EQ(read.kind, Kind::Line);
  EXPECT_EQ(read.text, "last");
  EXPECT_EQ(editor().read_line("> ").kind, Kind::End);
  EXPECT_EQ(editor().read_line("> ").kind, Kind::End);
}

TEST_F(PipedEditorTest, EmptyAndUndecodableLinesAreLinesAndClosedInputIsTheEnd) {
  feed("\n\r\n\xffok\n");
  for (const char* expected : {"", "", "\xef\xbf\xbdok"}) {
    const EditorRead read = editor().read_line("> ");
    EXPECT_EQ(read.kind, Kind::Line);
    EXPECT_EQ(read.text, expected);
  }
  EXPECT_EQ(editor().read_line("> ").kind, Kind::End);
}

// A stop signal sets the flag while the prompt waits: the read ends as the end of input.
TEST_F(PipedEditorTest, CancelEndsAWaitingRead) {
  auto pending = std::async(std::launch::async, [this] { return editor().read_line("> "); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel_->set();
  EXPECT_EQ(pending.get().kind, Kind::End);
}

TEST(LineEditor, CannotBeMadeWithoutAnInput) {
  const auto made = LineEditor::create(LineEditorStreams{-1, stdout, stderr});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, "cannot use the input: Bad file descriptor");
}

TEST(LineEditorHistory, SavedPrivatelyAndLoadedBackInOrder) {
  TempDir dir;
  auto editor = piped_editor();
  ASSERT_TRUE(editor);
  const std::vector<std::string> lines = {"first", "   ", "with \\ backslash and \"quotes\"",
                                          "h\xc3\xa9llo \xe2\x9c\x93", "\ttab"};
  for (const auto& line : lines) ASSERT_TRUE(editor->add_history(line).has_value());
  EXPECT_EQ(editor->history_lines(), lines);

  const auto path = dir.path() / "app" / "quorvel" / "history";
  {
    const auto saved = editor->save_history(path);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& folder : {dir.path() / "app", dir.path() / "app" / "quorvel"}) {
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }

  // A second save replaces the file and leaves no temporary file behind, only the lock file
  // every session takes.
  ASSERT_TRUE(editor->add_history("later").has_value());
  ASSERT_TRUE(editor->save_history(path).has_value());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"history", "history.lock"}));

  auto reloaded = piped_editor();
  ASSERT_TRUE(reloaded);
  ASSERT_TRUE(reloaded->load_history(path).has_value());
  auto expected = lines;
  expected.push_back("later");
  EXPECT_EQ(reloaded->history_lines(), expected);
}

// Whatever characters a line holds, the next session gets it back byte for byte. Before, the
// editor's own writer saved a character it did not take as printable as one truncated byte: a
// C1 control became a lone byte, U+2028 came back as " -(", and U+3000 as "-0" and a NUL that
// cut the line.
TEST(LineEditorHistory, EveryLineLoadsBackByteForByte) {
  std::string latin;  // U+0080..U+00FF: every byte 0x80..0xBF after 0xC2 and 0xC3
  std::string controls;
  for (char32_t c = 0x80; c <= 0xFF; ++c) platform::append_utf8(latin, c);
  for (char c = 1; c < 0x20; ++c) controls += c;
  controls += '\x7f';
  const std::vector<std::string> lines = {
      "/title A\u0085G",
      "line\u2028separator\u2029paragraph",
      "fix\u3000the bug",
      "unassigned \u0378 \U000E0080 and nonchar \uFFFF \U0010FFFF",
      "\u4eca\u65e5\u306f\u30d0\u30b0\u3092\u76f4\u3057\u307e\u3059\u3002\u8c22\u8c22\uff01",
      "\x1b[31mred\x1b[0m",
      "C:\\path\\to\\ \\\\ end\\",
      "\\040 and \\M^E and \\^@ are typed text",
      " two  blanks\tand a tab ",
      "two\nlines\r",
      "soft\u00adhyphen zero\u200bwidth \u202eright to left\u202c \ufeffbom",
      latin,
      controls,
  };
  TempDir dir;
  const auto path = dir.path() / "history";
  auto editor = piped_editor();
  for (const auto& line : lines) ASSERT_TRUE(editor->add_history(line).has_value());
  ASSERT_TRUE(editor->save_history(path).has_value());
  const auto loaded = testing::saved_history(path);
  ASSERT_EQ(loaded.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(loaded[i], lines[i]) << i;

  // Still the editor's own file: its header and one line per line of the history.
  auto other = piped_editor();
  ASSERT_TRUE(other->add_history("/title A\u0085G").has_value());
  ASSERT_TRUE(other->add_history("fix\u3000the bug \\ \u4e2d").has_value());
  ASSERT_TRUE(other->save_history(dir.path() / "small").has_value());
  EXPECT_EQ(platform::read_file(dir.path() / "small", 1 << 20).value_or(""),
            "_HiStOrY_V2_\n/title\\040A\\302\\205G\nfix\\343\\200\\200the\\040bug\\040\\134\\040"
            "\u4e2d\n");
}

// Every code point below U+30000 (surrogates aside) survives a save and a load. Before, tens of
// thousands of them came back altered or cut their line short.
TEST(LineEditorHistory, EveryCodePointLoadsBack) {
  std::vector<std::string> lines(1);
  for (char32_t c = 1; c < 0x30000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (lines.back().size() > 16 * 1024) lines.emplace_back();
    platform::append_utf8(lines.back(), c);
  }
  ASSERT_LE(lines.size(), static_cast<std::size_t>(LineEditor::kHistorySize));
  TempDir dir;
  auto editor = piped_editor();
  for (const auto& line : lines) ASSERT_TRUE(editor->add_history(line).has_value());
  ASSERT_TRUE(editor->save_history(dir.path() / "history").has_value());
  const auto loaded = testing::saved_history(dir.path() / "history");
  ASSERT_EQ(loaded.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto differ =
        std::mismatch(lines[i].begin(), lines[i].end(), loaded[i].begin(), loaded[i].end());
    if (differ.first != lines[i].end() || differ.second != loaded[i].end()) {
      ADD_FAILURE() << "line " << i << " differs from byte " << differ.first - lines[i].begin();
    }
  }
}

// A file an older save left with a character written as one lone byte loads as UTF-8, the
// byte as U+FFFD; the lines before and after it are all there. Before, the line kept its lone
// byte, and recall at the terminal stopped at it.
TEST(LineEditorHistory, ALoneByteOfAnOlderSaveLoadsAsAReplacementCharacter) {
  TempDir dir;
  const auto path = dir.path() / "history";
  ASSERT_TRUE(platform::write_file_atomic(path,
                                          "_HiStOrY_V2_\nolder\\040line\n/title\\040A\\M^EG\n"
                                          "\\377\\300\\200x\xe2\x82\nnewest\n")
                  .has_value());
  const std::vector<std::string> expected = {"older line", "/title A\uFFFDG",
                                             "\uFFFD\uFFFD\uFFFDx\uFFFD", "newest"};
  auto editor = piped_editor();
  ASSERT_TRUE(editor->load_history(path).has_value());
  EXPECT_EQ(editor->history_lines(), expected);
  // Saved again under the lock, they stay as loaded.
  ASSERT_TRUE(editor->add_history("typed").has_value());
  ASSERT_TRUE(editor->save_history(path).has_value());
  auto with_typed = expected;
  with_typed.push_back("typed");
  EXPECT_EQ(testing::saved_history(path), with_typed);
}

TEST(LineEditorHistory, KeepsTheNewestHundredLines) {
  TempDir dir;
  auto editor = piped_editor();
  ASSERT_TRUE(editor);
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(editor->add_history(std::to_string(i)).has_value());
  ASSERT_TRUE(editor->save_history(dir.path() / "history").has_value());
  auto reloaded = piped_editor();
  ASSERT_TRUE(reloaded->load_history(dir.path() / "history").has_value());
  const auto lines = reloaded->history_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(LineEditor::kHistorySize));
  EXPECT_EQ(lines.front(), "30");
  EXPECT_EQ(lines.back(), "129");
}

TEST(LineEditorHistory, LoadRefusesWhatIsNotAHistoryFile) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "text", "just some text\n").has_value());
  auto editor = piped_editor();
  ASSERT_TRUE(editor);
  // A fifo would block the start of the session for ever if it were opened.
  for (const auto& path : {dir.path() / "missing", dir.path(), fifo, dir.path() / "text"}) {
    EXPECT_FALSE(editor->load_history(path).has_value()) << path;
  }
  EXPECT_TRUE(editor->history_lines().empty());
}

TEST(LineEditorHistory, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  auto editor = piped_editor();
  ASSERT_TRUE(editor);
  ASSERT_TRUE(editor->add_history("kept").has_value());
  const auto path = dir.path() / "history";
  ASSERT_TRUE(editor->save_history(path).has_value());
  const auto before = platform::read_file(path, 1 << 20);
  ASSERT_TRUE(before.has_value());

  // A folder where the history's parent should be, and a read-only folder.
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "plain", "x").has_value());
  EXPECT_FALSE(editor->save_history(dir.path() / "plain" / "history").has_value());
  ASSERT_TRUE(editor->add_history("lost").has_value());
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::access(dir.path().c_str(), W_OK) != 0) {  // root writes regardless
    EXPECT_FALSE(editor->save_history(path).has_value());
    EXPECT_EQ(platform::read_file(path, 1 << 20).value_or(""), *before);
  }
}

// Two sessions on one history: the one that saves second keeps the first one's lines, and the
// hundred newest lines of both are kept. Before, each save wrote what its session had loaded
// plus its own lines, so the first session's lines were lost.
TEST(LineEditorHistory, TwoSessionsAtOnceKeepEachOthersLines) {
  TempDir dir;
  const auto path = dir.path() / "history";
  {
    auto first = piped_editor();
    ASSERT_TRUE(first->add_history("old").has_value());
    ASSERT_TRUE(first->save_history(path).has_value());
  }
  auto a = piped_editor();
  auto b = piped_editor();
  ASSERT_TRUE(a->load_history(path).has_value());
  ASSERT_TRUE(b->load_history(path).has_value());
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(a->add_history("a" + std::to_string(i)).has_value());
    ASSERT_TRUE(b->add_history("b" + std::to_string(i)).has_value());
  }
  for (int i = 20; i < 60; ++i) expected.push_back("a" + std::to_string(i));
  for (int i = 0; i < 60; ++i) expected.push_back("b" + std::to_string(i));
  ASSERT_TRUE(a->save_history(path).has_value());
  ASSERT_TRUE(b->save_history(path).has_value());
  EXPECT_EQ(testing::saved_history(path), expected);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "history.lock"));
}

// A file at the history's place that the editor cannot load is the user's: saving leaves it
// byte for byte. Before, it was replaced by this session's few lines.
TEST(LineEditorHistory, AFileThatCannotBeLoadedIsNeverWrittenOver) {
  TempDir dir;
  const struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"plain text without the editor's header", "ls -la\ncd project\nmake test\n"},
      {"larger than a history can be",
       "_HiStOrY_V2_\n" + std::string(LineEditor::kMaxHistoryFileBytes, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.path() / "history";
    ASSERT_TRUE(platform::write_file_atomic(path, c.text).has_value());
    auto editor = piped_editor();
    const auto loaded = editor->load_history(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, LineEditorError::Kind::Unloadable);
    ASSERT_TRUE(editor->add_history("typed now").has_value());
    const auto saved = editor->save_history(path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, LineEditorError::Kind::Unloadable);
    EXPECT_EQ(platform::read_file(path, 32 << 20).value_or(""), c.text);
  }
  auto editor = piped_editor();
  const auto missing = editor->load_history(dir.path() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LineEditorError::Kind::Missing);
}

// What is saved loads back: a line over 64 KiB is left out (adding it is no failure), and a
// hundred long lines that the file escapes to several bytes a character are cut, oldest first,
// to a file under the load limit. Before, two 9 MB lines made a history that no later session
// could load, and the third session wiped it.
TEST(LineEditorHistoryHeavy, WhatIsSavedCanBeLoadedBack) {
  TempDir dir;
  const auto path = dir.path() / "history";
  auto editor = piped_editor();
  const std::string longest(LineEditor::kMaxHistoryLineBytes, 'k');
  ASSERT_TRUE(editor->add_history(longest).has_value());
  ASSERT_TRUE(editor->add_history(std::string(LineEditor::kMaxHistoryLineBytes + 1, 'x')));
  ASSERT_TRUE(editor->add_history(std::string(9 << 20, 'y')).has_value());
  EXPECT_EQ(editor->history_lines(), std::vector<std::string>{longest});
  ASSERT_TRUE(editor->save_history(path).has_value());
  EXPECT_EQ(testing::saved_history(path), std::vector<std::string>{longest});

  // Control characters are written escaped, several bytes each.
  for (int i = 0; i < LineEditor::kHistorySize; ++i) {
    std::string line = std::to_string(i) + ":";
    line.resize(LineEditor::kMaxHistoryLineBytes, '\x01');
    ASSERT_TRUE(editor->add_history(line).has_value());
  }
  ASSERT_TRUE(editor->save_history(path).has_value());
  EXPECT_LE(std::filesystem::file_size(path), LineEditor::kMaxHistoryFileBytes);
  const auto lines = testing::saved_history(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), static_cast<std::size_t>(LineEditor::kHistorySize));
  EXPECT_TRUE(lines.back().starts_with("99:"));
  EXPECT_TRUE(lines.front().starts_with(std::to_string(100 - lines.size()) + ":"));
}

// A line over 16 MiB is read to its end and dropped; the next line is read as usual.
TEST(LineEditorHeavy, AnOverLongPipedLineIsDroppedAndTheNextOneRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1]] {
    const std::string text = std::string((16 << 20) + 1, 'x') + "\nnext\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto made = LineEditor::create(LineEditorStreams{fds[0], stdout, stderr});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->read_line("> ").kind, Kind::TooLong);
  const EditorRead next = (*made)->read_line("> ");
  EXPECT_EQ(next.kind, Kind::Line);
  EXPECT_EQ(next.text, "next");
  writer.join();
  ::close(fds[0]);
}

// A pseudo-terminal: the editor edits, so keys arrive one by one in raw mode.
class TerminalEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.open());
    out_ = ::fdopen(::fcntl(pty_.terminal(), F_DUPFD_CLOEXEC, 0), "w");
    ASSERT_NE(out_, nullptr);
    // With a cancel flag, as the interactive loop makes it: the editor then reads the keys
    // itself.
    auto made = LineEditor::create(LineEditorStreams{pty_.terminal(), out_, out_}, cancel_);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    editor_ = std::move(*made);
  }
  void TearDown() override {
    editor_.reset();
    if (out_) std::fclose(out_);
  }

  // Starts a read, waits until the editor has the terminal in its own mode, types `keys`.
  EditorRead type_at_prompt(const std::string& keys) {
    auto pending = start_read();
    EXPECT_TRUE(pty_.type(keys));
    return pty_.finish(pending);
  }

  std::future<EditorRead> start_read() {
    auto pending = std::async(std::launch::async, [this] { return editor_->read_line("> "); });
    EXPECT_TRUE(pty_.wait_until_raw()) << "the editor never switched the terminal";
    // Ctrl-C must reach the editor as a key, never as SIGINT.
    EXPECT_EQ(pty_.mode().c_lflag & ISIG, 0u);
    return pending;
  }

  test_support::PseudoTerminal pty_;
  std::FILE* out_ = nullptr;
  std::shared_ptr<platform::CancelFlag> cancel_ = std::make_shared<platform::CancelFlag>();
  std::unique_ptr<LineEditor> editor_;
};

TEST_F(TerminalEditorTest, KeysEndTheReadAsLineInterruptOrEnd) {
  struct Case {
    const char* keys;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"hello\r", Kind::Line, "hello"},
      {"abc\x7f\x7f"
       "d\r",
       Kind::Line, "ad"},
      {"h\xc3\xa9\r", Kind::Line, "h\xc3\xa9"},
      {"\x03", Kind::Interrupted, ""},
      {"half typed\x03", Kind::Interrupted, ""},
      {"\x04", Kind::End, ""},
      {"\r", Kind::Line, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const EditorRead read = type_at_prompt(c.keys);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.text, c.text);
  }
  EXPECT_NE(pty_.shown().find("> "), std::string::npos);
  // Between reads the terminal is back in its own mode, signals included.
  const termios mode = pty_.mode();
  EXPECT_NE(mode.c_lflag & ISIG, 0u);
  EXPECT_NE(mode.c_lflag & ICANON, 0u);
}

TEST_F(TerminalEditorTest, UpArrowRecallsTheHistory) {
  ASSERT_TRUE(editor_->add_history("older").has_value());
  ASSERT_TRUE(editor_->add_history("newer").has_value());
  EXPECT_EQ(type_at_prompt("\x1b[A\x1b[A\r").text, "older");
  EXPECT_EQ(type_at_prompt("\x10\r").text, "newer");  // Ctrl-P
}

// A stop signal sets the flag while keys are half typed: the read ends as the end of input and
// the terminal is given back in its own mode.
TEST_F(TerminalEditorTest, CancelEndsAWaitingReadAndGivesTheTerminalBack) {
  auto pending = start_read();
  ASSERT_TRUE(pty_.type("half"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel_->set();
  const EditorRead read = pty_.finish(pending);
  EXPECT_EQ(read.kind, Kind::End);
  EXPECT_EQ(read.text, "");
  EXPECT_NE(pty_.mode().c_lflag & ICANON, 0u);
}

// A paste is read ahead in one call: its next line is the next read's, unless the type-ahead
// was discarded meanwhile (an approval prompt was shown), and then only what is typed after.
TEST_F(TerminalEditorTest, WhatWasReadAheadIsDroppedWithTheTypeAhead) {
  EXPECT_EQ(type_at_prompt("first\rsecond\rthird\r").text, "first");
  // Nothing is left to type: the line is in what was read ahead.
  EXPECT_EQ(editor_->read_line("> ").text, "second");
  platform::discard_type_ahead(pty_.terminal());
  EXPECT_EQ(type_at_prompt("fourth\r").text, "fourth");
}

// While the terminal reports more than 4,096 columns or 1,024 rows the editor is not used (it
// would keep buffers of that size, or crash): the line is read as the terminal edits it.
TEST_F(TerminalEditorTest, AHugeTerminalIsReadWithoutTheEditor) {
  const auto resize = [this](unsigned short rows, unsigned short cols) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    ASSERT_EQ(::ioctl(pty_.terminal(), TIOCSWINSZ, &size), 0);
  };
  resize(65535, 65535);
  auto pending = std::async(std::launch::async, [this] { return editor_->read_line("> "); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(pty_.mode().c_lflag & ICANON, 0u);
  ASSERT_TRUE(pty_.type("plain line\n"));
  EXPECT_EQ(pty_.finish(pending).text, "plain line");

  resize(24, 4096);
  EXPECT_EQ(type_at_prompt("edited\r").text, "edited");
  resize(1025, 80);
  pending = std::async(std::launch::async, [this] { return editor_->read_line("> "); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(pty_.mode().c_lflag & ICANON, 0u);
  ASSERT_TRUE(pty_.type("plain again\n"));
  EXPECT_EQ(pty_.finish(pending).text, "plain again");
}

}  // namespace
}  // namespace quorvel::cli
