/*
 * Drives read_secret_line through a pseudo-terminal. A helper thread runs the read while the
 * fixture waits until the terminal is raw, types keys and collects the result, and prompts go to a
 * temporary file so the test can read back exactly what was written. The cases check that typed
 * keys are never echoed, that editing and control keys take effect, and that the terminal mode
 * comes back after every read, even when a signal ends the reading process.
 */
#include "platform/secret_prompt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <string>

#include "support/pseudo_terminal.h"

namespace quorvel::platform {
namespace {

using Kind = SecretRead::Kind;

class SecretPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.open());
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override { std::fclose(out_); }

  // Keys are typed only once the read has put the terminal in raw mode; typed earlier, the
  // terminal's own line mode could handle and echo them.
  SecretRead type_at_prompt(const std::string& keys) {
    auto pending = std::async(std::launch::async,
                              [this] { return read_secret_line(pty_.terminal(), out_, "Key: "); });
    EXPECT_TRUE(pty_.wait_until_raw());
    EXPECT_TRUE(pty_.type(keys));
    return pty_.finish(pending);
  }

  std::string written() const {
    // Writing left the file position at the end, so it is moved back before reading everything
    // written.
    std::rewind(out_);
    std::string text;
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out_)) text.append(buffer, n);
    return text;
  }

  test_support::PseudoTerminal pty_;
  std::FILE* out_ = nullptr;
};

TEST_F(SecretPrompt, KeysAreNeverShownAndTheModeComesBack) {
  struct Case {
    const char* keys;
    Kind kind;
    const char* text;
  };
  // Per the cases, 0x7f erases the whole two-byte é, 0x15 clears the line, an escape byte is
  // dropped while the rest stays, Ctrl-C interrupts, Ctrl-D on an empty line ends, and a stray
  // 0xff is an error.
  const Case cases[] = {
      {"sk-secret\r", Kind::Line, "sk-secret"},
      {"ab\xc3\xa9\x7f"
       "c\r",
       Kind::Line, "abc"},
      {"junk\x15sk\x1b[A-1\r", Kind::Line, "sk[A-1"},
      {"half\x03", Kind::Interrupted, ""},
      {"\x04", Kind::End, ""},
      {"\xff\r", Kind::Error, "the line is not UTF-8 text"},
  };
  const termios before = pty_.mode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const SecretRead read = type_at_prompt(c.keys);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.text, c.text);
    const termios after = pty_.mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
  EXPECT_EQ(pty_.shown().find("sk"), std::string::npos) << pty_.shown();
  std::string prompts;
  // Each prompt is followed by a newline after the read, whatever its outcome.
  for (std::size_t i = 0; i < std::size(cases); ++i) prompts += "Key: \n";
  EXPECT_EQ(written(), prompts);
}

TEST_F(SecretPrompt, ASignalWhileWaitingRestoresTheTerminalBeforeItEndsTheProcess) {
  const termios before = pty_.mode();
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child blocks in the read with the terminal raw; SIGTERM must put the mode back before the
  // process dies.
  if (child == 0) {
    (void)read_secret_line(pty_.terminal(), stdout, "");
    ::_exit(0);
  }
  ASSERT_TRUE(pty_.wait_until_raw());
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The parent sees echo and the other local flags as they were before the child's read.
  EXPECT_EQ(pty_.mode().c_lflag, before.c_lflag);
}

TEST_F(SecretPrompt, NotATerminalIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is no terminal, so the read fails before writing even the prompt.
  const SecretRead read = read_secret_line(fds[0], out_, "Key: ");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(read.kind, Kind::Error);
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace quorvel::platform
