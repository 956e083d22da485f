/*
 * Tests the file helpers against real files in a fresh temporary directory per test, under a fixed
 * umask of 022 that the fixture restores afterward. Atomic writes are checked for content, modes,
 * symbolic links, failures and a process killed between sync and rename, the last by a test-only
 * hook run inside a forked child. Appends are checked for whole lines under concurrency and for
 * refusing embedded line feeds; reads for size caps and for refusing FIFOs, devices and folders
 * without blocking. The last tests cover private directory creation and set_aside, which moves a
 * broken file to a name stamped with the clock's UTC time and logs a warning.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/fake_clock.h"
#include "platform/log.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "quorvel-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // Clears any hook a test installed so it cannot fire during a later test's writes.
    testing::set_before_rename_hook({});
    ::umask(old_umask_);
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing if removal fails.
    fs::remove_all(dir_, ec);
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the permission and setuid/setgid/sticky bits and drops the
    // file-type bits.
    return st.st_mode & 07777;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  // Initialising with ::umask(022) sets the umask before SetUp and stores the previous one for
  // TearDown to restore.
  mode_t old_umask_ = ::umask(022);
};

TEST_F(Files, AtomicWriteCreatesPrivateFileAndKeepsAnExistingMode) {
  const fs::path path = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(path, "one"));
  EXPECT_EQ(slurp(path), "one");
  // A new file is 0600 even though the umask of 022 would have let 0644 through.
  EXPECT_EQ(mode_of(path), 0600u);

  // The kept mode must survive a umask that would narrow it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ::umask(077);
  ASSERT_TRUE(write_file_atomic(path, "two"));
  EXPECT_EQ(slurp(path), "two");
  EXPECT_EQ(mode_of(path), 0644u);

  ASSERT_TRUE(write_file_atomic(dir_ / "script.sh", "#!/bin/sh\n", 0750));
  EXPECT_EQ(mode_of(dir_ / "script.sh"), 0750u);
  // Only the two targets remain: no temporary file is left beside them.
  EXPECT_EQ(names(), (std::set<std::string>{"store.json", "script.sh"}));
}

TEST_F(Files, AtomicWriteWorksForANameAtTheLengthLimit) {
  // 255 bytes is the usual limit for one name on Linux file systems, so the write must succeed for
  // a target whose name has no room left.
  const fs::path path = dir_ / std::string(255, 'n');
  ASSERT_TRUE(write_file_atomic(path, "long"));
  EXPECT_EQ(slurp(path), "long");
}

TEST_F(Files, AtomicWriteFollowsASymbolicLink) {
  ASSERT_TRUE(write_file_atomic(dir_ / "real", "old"));
  fs::create_symlink("real", dir_ / "link");
  ASSERT_TRUE(write_file_atomic(dir_ / "link", "new"));
  // The link itself is kept; only the file it points to gets the new contents.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(slurp(dir_ / "real"), "new");
}

TEST_F(Files, AtomicWriteFailureNamesPathAndReasonAndLeavesNothing) {
  const fs::path path = dir_ / "missing" / "store.json";
  auto result = write_file_atomic(path, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENOENT);
  EXPECT_EQ(result.error().message,
            "failed to write " + path.string() + ": No such file or directory");

  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0700), 0);
  auto into_dir = write_file_atomic(dir_ / "sub", "x");
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().code, EISDIR);
  // Neither failure leaves a temporary file behind.
  EXPECT_EQ(names(), std::set<std::string>{"sub"});
}

TEST_F(Files, ProcessKilledBeforeRenameLeavesTheOldFileWhole) {
  const fs::path path = dir_ / "todos.json";
  ASSERT_TRUE(write_file_atomic(path, "old contents"));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit in the hook ends the child between sync and rename, without running destructors or
    // cleanup, as a kill would.
    testing::set_before_rename_hook([] { ::_exit(42); });
    (void)write_file_atomic(path, "new contents that never land");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42) << "the hook did not run between sync and rename";
  EXPECT_EQ(slurp(path), "old contents");

  // A later save still succeeds next to the orphaned temporary file.
  ASSERT_TRUE(write_file_atomic(path, "newer"));
  EXPECT_EQ(slurp(path), "newer");
}

TEST_F(Files, AppendedLinesFromManyThreadsStayWhole) {
  const fs::path path = dir_ / "records.jsonl";
  auto shared = AppendFile::open(path);
  ASSERT_TRUE(shared);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread writes lines of its own letter with lengths of 2000 or more, so any
        // interleaving shows up as a line with two letters.
        const std::string line(2000 + t * 7 + i, static_cast<char>('a' + t));
        // Half through the shared descriptor, half opening the file each time.
        auto result = i % 2 == 0 ? shared->append_line(line) : append_line(path, line);
        EXPECT_TRUE(result) << result.error().message;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(mode_of(path), 0600u);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_GE(line.size(), 2000u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line";
  }
  // 8 threads times 200 lines gives 1600 lines, so no line was lost or split in two.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(Files, AppendRefusesALineWithALineFeed) {
  const fs::path path = dir_ / "records.jsonl";
  ASSERT_TRUE(append_line(path, "first"));
  auto result = append_line(path, "two\nlines");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr("line feed"));
  auto file = AppendFile::open(path);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->append_line("a\nb"));
  // Refused lines write nothing, not even a partial line.
  EXPECT_EQ(slurp(path), "first\n");

  // A block of lines must end with its line feed; an empty block writes nothing.
  EXPECT_FALSE(file->append_lines("x\ny"));
  EXPECT_TRUE(file->append_lines(""));
  EXPECT_TRUE(file->append_lines("x\ny\n"));
  EXPECT_EQ(slurp(path), "first\nx\ny\n");
}

TEST_F(Files, ReadHonoursTheCap) {
  const fs::path path = dir_ / "ten";
  ASSERT_TRUE(write_file_atomic(path, "0123456789"));
  // The cap is inclusive: a 10-byte file passes a cap of 10 but fails one of 9; SIZE_MAX checks
  // the cap arithmetic does not overflow.
  EXPECT_EQ(read_file(path, 10).value_or("?"), "0123456789");
  EXPECT_EQ(read_file(path, SIZE_MAX).value_or("?"), "0123456789");
  auto over = read_file(path, 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, EFBIG);
  EXPECT_THAT(over.error().message, HasSubstr(path.string()));

  // Files whose size the system does not report are capped by what is read.
  auto proc = read_file("/proc/self/status", 16);
  // /proc/self/status holds more than 16 bytes, so the cap still trips.
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().code, EFBIG);
}

TEST_F(Files, MissingFileIsAnErrorOrNothing) {
  const fs::path path = dir_ / "absent";
  auto strict = read_file(path, 100);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message,
            "failed to read " + path.string() + ": No such file or directory");
  auto lenient = read_file_if_exists(path, 100);
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->has_value());
  ASSERT_TRUE(write_file_atomic(path, ""));
  // An empty file that exists gives an engaged optional holding "", distinct from the nullopt for
  // a missing file.
  EXPECT_EQ(read_file_if_exists(path, 100).value(), std::optional<std::string>(""));
}

TEST_F(Files, OnlyRegularFilesAreReadAndAFifoNeverBlocks) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(dir_ / "plain", "text"));
  fs::create_symlink(dir_ / "plain", dir_ / "link");

  EXPECT_EQ(read_regular_file(dir_ / "plain", 100).value(), "text");
  EXPECT_EQ(read_regular_file(dir_ / "link", 100).value(), "text");
  // No writer ever opens the FIFO: a blocking open would hang here.
  EXPECT_EQ(read_regular_file(fifo, 100).value(), std::nullopt);
  EXPECT_EQ(read_regular_file("/dev/zero", 100).value(), std::nullopt);
  // A folder, unlike a FIFO or device, is reported as an error.
  EXPECT_EQ(read_regular_file(dir_, 100).error().code, EISDIR);
  EXPECT_EQ(read_regular_file(dir_ / "absent", 100).error().code, ENOENT);
  EXPECT_EQ(read_regular_file(dir_ / "plain", 3).error().code, EFBIG);
}

// What a call made of the path: "taken", "nothing", "folder", "not regular", or its error.
template <class T>
std::string outcome(const tl::expected<T, FileError>& result) {
  // Only results of type optional<string> can be engaged yet empty, so only they can yield
  // "nothing".
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (result && !*result) return "nothing";
  }
  if (result) return "taken";
  // Errors not flagged not_regular are real failures and carry their message into the comparison.
  if (!result.error().not_regular) return "error: " + result.error().message;
  return result.error().code == EISDIR ? "folder" : "not regular";
}

// Every read and append of a store goes through these: none of them may wait for a FIFO's other
// end or a terminal, read a device without end, or write into anything but a file.
TEST_F(Files, NoReadOrAppendTakesAnythingButARegularFileNorWaitsForIt) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  // Opening /dev/tty can block or fail depending on the session, which is why the calls run with a
  // timeout below.
  fs::create_symlink("/dev/tty", dir_ / "tty");
  fs::create_symlink("/dev/zero", dir_ / "zero");
  const std::set<std::string> before = names();

  const struct {
    const char* function;
    std::function<std::string(const fs::path&)> call;
    // For a FIFO or device; a folder is always "folder".
    std::string expected;
  } calls[] = {
      {"read_file", [](const fs::path& p) { return outcome(read_file(p, 100)); }, "not regular"},
      {"read_file_if_exists",
       [](const fs::path& p) { return outcome(read_file_if_exists(p, 100)); }, "not regular"},
      {"read_regular_file", [](const fs::path& p) { return outcome(read_regular_file(p, 100)); },
       "nothing"},
      {"append_line", [](const fs::path& p) { return outcome(append_line(p, "line")); },
       "not regular"},
      {"AppendFile::open", [](const fs::path& p) { return outcome(AppendFile::open(p)); },
       "not regular"},
      {"open_regular_file for writing",
       [](const fs::path& p) { return outcome(open_regular_file(p, O_RDWR)); }, "not regular"},
  };
  for (const auto& c : calls) {
    for (const char* kind : {"fifo", "folder", "tty", "zero"}) {
      // Each call runs on its own thread so a blocking open shows as a timeout instead of hanging
      // the test.
      auto done = std::async(std::launch::async, c.call, dir_ / kind);
      if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        ADD_FAILURE() << c.function << " of " << kind << " blocked";
        // Opening the FIFO's other end lets a waiting open go on.
        ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
      }
      // get() must come after any unblocking above, or it would wait forever on a stuck call.
      const std::string got = done.get();
      EXPECT_EQ(got, std::string(kind) == "folder" ? "folder" : c.expected)
          << c.function << " of " << kind;
    }
  }
  // Each is left as it was, and nothing was made beside it.
  EXPECT_EQ(names(), before);
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  // The device link is still a link to /dev/zero, so no write replaced it with a file.
  EXPECT_EQ(fs::read_symlink(dir_ / "zero"), "/dev/zero");
}

TEST_F(Files, PrivateDirsAreCreated0700AndExistingOnesLeftAlone) {
  ASSERT_EQ(::mkdir((dir_ / "a").c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dirs(dir_ / "a" / "b" / "c"));
  // The existing parent keeps its 0755; only directories the call creates get 0700, despite the
  // umask of 022.
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b" / "c"), 0700u);
  // Calling again on an existing path succeeds rather than failing with EEXIST.
  EXPECT_TRUE(create_private_dirs(dir_ / "a" / "b" / "c"));

  ASSERT_TRUE(write_file_atomic(dir_ / "file", "x"));
  auto blocked = create_private_dirs(dir_ / "file" / "sub");
  ASSERT_FALSE(blocked);
  // A regular file in the middle of the path gives ENOTDIR.
  EXPECT_EQ(blocked.error().code, ENOTDIR);
}

TEST_F(Files, SetAsideNamesTheCopyByUtcTimeAndNeverOverwritesOne) {
  const fs::path path = dir_ / "cron.json";
  // The clock reads 10:15:00.999, and the expected name below shows 101500, so the fraction of a
  // second is dropped, not rounded up.
  FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} +
                  std::chrono::hours{10} + std::chrono::minutes{15} +
                  std::chrono::milliseconds{999});
  testing::LogCapture capture;

  ASSERT_TRUE(write_file_atomic(path, "{broken"));
  auto first = set_aside(path, "expected a value at line 1", clock);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir_ / "cron.json.bad-20261214T101500Z");
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(write_file_atomic(path, "{also broken"));
  auto second = set_aside(path, "again", clock);
  ASSERT_TRUE(second);
  // Same clock, same stamp: the second copy takes the suffix -1 instead of replacing the first.
  EXPECT_EQ(*second, dir_ / "cron.json.bad-20261214T101500Z-1");
  EXPECT_EQ(slurp(*first), "{broken");
  EXPECT_EQ(slurp(*second), "{also broken");

  auto records = capture.records();
  // One warning per successful set_aside, naming both the reason and the new path.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_THAT(records[0].text, HasSubstr("expected a value at line 1"));
  EXPECT_THAT(records[0].text, HasSubstr(first->string()));

  // A missing file cannot be moved; the call fails and still logs a third record.
  EXPECT_FALSE(set_aside(dir_ / "absent.json", "gone", clock));
  ASSERT_EQ(capture.records().size(), 3u);
  EXPECT_THAT(capture.records()[2].text, HasSubstr("could not be moved aside"));
}

}  // namespace
}  // namespace quorvel::platform
