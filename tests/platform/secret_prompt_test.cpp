#include "platform/secret_prompt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace quorvel::platform {
namespace {

using Kind = SecretRead::Kind;
using namespace std::chrono_literals;

class SecretPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    std::fclose(out_);
    ::close(slave_);
    ::close(master_);
  }

  termios mode() const {
    termios current{};
    EXPECT_EQ(::tcgetattr(slave_, &current), 0);
    return current;
  }

  // Waits until the prompt has the terminal in its quiet mode.
  bool wait_until_quiet() {
    for (int i = 0; i < 500; ++i) {
      drain();
      if ((mode().c_lflag & ICANON) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  SecretRead type_at_prompt(const std::string& keys) {
    auto pending =
        std::async(std::launch::async, [this] { return read_secret_line(slave_, out_, "Key: "); });
    EXPECT_TRUE(wait_until_quiet());
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    while (pending.wait_for(10ms) != std::future_status::ready) drain();
    drain();
    return pending.get();
  }

  // What the terminal showed (its echo), read so its buffer never fills.
  void drain() {
    pollfd fd{master_, POLLIN, 0};
    char buffer[4096];
    while (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      shown_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string written() const {
    std::rewind(out_);
    std::string text;
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out_)) text.append(buffer, n);
    return text;
  }

  int master_ = -1;
  int slave_ = -1;
  std::FILE* out_ = nullptr;
  std::string shown_;
};

TEST_F(SecretPrompt, KeysAreNeverShownAndTheModeComesBack) {
  struct Case {
    const char* keys;
    Kind kind;
    const char* text;
  };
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
  const termios before = mode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const SecretRead read = type_at_prompt(c.keys);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.text, c.text);
    const termios after = mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
  EXPECT_EQ(shown_.find("sk"), std::string::npos) << shown_;
  std::string prompts;
  for (std::size_t i = 0; i < std::size(cases); ++i) prompts += "Key: \n";
  EXPECT_EQ(written(), prompts);
}

TEST_F(SecretPrompt, ASignalWhileWaitingRestoresTheTerminalBeforeItEndsTheProcess) {
  const termios before = mode();
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)read_secret_line(slave_, stdout, "");
    ::_exit(0);
  }
  ASSERT_TRUE(wait_until_quiet());
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(mode().c_lflag, before.c_lflag);
}

TEST_F(SecretPrompt, NotATerminalIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const SecretRead read = read_secret_line(fds[0], out_, "Key: ");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(read.kind, Kind::Error);
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace quorvel::platform
