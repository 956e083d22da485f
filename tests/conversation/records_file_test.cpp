/*
 * Checks reading and appending message history files in which each line holds one encoded message.
 * read_records_text is tested on strings. Lines split on line feeds with a carriage return
 * allowed, blank or whitespace-only lines are skipped, and any bad middle line fails the whole
 * read. A cut final line is dropped, and its start offset is reported. The fixture gives each file
 * test a temporary directory named by process id and test name, so append_message and
 * read_records_file run against real files: permissions, appending after a torn tail, and errors
 * naming the file and line.
 */
#include "conversation/records_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "conversation/records_line.h"

namespace quorvel::conversation::records {
namespace {

// Returns the encoded line without a line feed, so each test adds its own separators.
std::string line_of(const std::string& text) {
  return encode_message_line(Message::text(Role::User, text));
}

class RecordsFileTest : public ::testing::Test {
 protected:
  // The directory is removed before it is created so that leftovers from an earlier run with the
  // same pid and test name cannot leak in.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-records-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps line feeds and carriage returns as written, so comparisons are exact.
  std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void spit(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
};

// Lines of only ASCII, ideographic or no-break spaces count as blank, and so does the "\r\n" line.
// Three messages remain, and since the text ends in a line feed, neither tail flag is set. Empty
// input gives zero messages, not an error.
TEST(RecordsText, SplitsLinesAndSkipsBlankOnes) {
  const std::string text = line_of("a") + "\r\n\n   \t\n \u3000\u00a0\n" + line_of("b") + "\n" +
                           encode_message_line(Message::text(Role::Assistant, "c")) + "\n";
  auto read = read_records_text(text);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_EQ(read->messages.size(), 3u);
  EXPECT_EQ(*read->messages[1].content[0].as_text(), "b");
  EXPECT_EQ(read->messages[2].role, Role::Assistant);
  EXPECT_FALSE(read->missing_final_line_feed);
  EXPECT_FALSE(read->dropped_torn_line);

  auto empty = read_records_text("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->messages.empty());
}

// Lines are numbered from 1, so the bad line is 3. Its column equals bad.size() because the
// missing role is only noticed at the closing brace. The good line after it does not rescue the
// read.
TEST(RecordsText, ABadMiddleLineFailsTheWholeHistory) {
  const std::string bad = R"({"version":1,"event":{"type":"Message","data":{}}})";
  auto read = read_records_text(line_of("a") + "\n" + line_of("b") + "\n" + bad + "\n" +
                                line_of("d") + "\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(),
            "Configuration error: line 3: missing field `role` at line 1 column " +
                std::to_string(bad.size()));
}

TEST(RecordsText, TornLastLine) {
  // A complete last line without its line feed is kept; a cut one is left out, not fatal.
  auto complete = read_records_text(line_of("a") + "\n" + line_of("b"));
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->messages.size(), 2u);
  EXPECT_TRUE(complete->missing_final_line_feed);
  EXPECT_FALSE(complete->dropped_torn_line);

  const std::string first = line_of("a") + "\n";
  const std::string second = line_of("b");
  // Twenty bytes of the second line cannot parse, so that line is dropped. torn_tail_offset points
  // where it begins, which is the length of the first line plus its line feed.
  auto cut = read_records_text(first + second.substr(0, 20));
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->messages.size(), 1u);
  EXPECT_TRUE(cut->missing_final_line_feed);
  ASSERT_TRUE(cut->dropped_torn_line);
  EXPECT_NE(cut->dropped_torn_line->find("EOF while parsing"), std::string::npos);
  EXPECT_EQ(cut->torn_tail_offset, first.size());
}

// The argument is the file's last byte, if any. With no byte or a line feed, the line is appended
// as is; with any other byte, a line feed goes first so the new record starts on its own line.
TEST(RecordsText, BytesToAppendTerminateATornLine) {
  const Message message = Message::text(Role::User, "x");
  const std::string line = encode_message_line(message);
  EXPECT_EQ(bytes_to_append(std::nullopt, message), line + "\n");
  EXPECT_EQ(bytes_to_append('\n', message), line + "\n");
  EXPECT_EQ(bytes_to_append('}', message), "\n" + line + "\n");
}

// A newly created file gets mode 0600 (owner read and write only), and each append adds exactly
// one line in call order.
TEST_F(RecordsFileTest, AppendCreatesAPrivateFileAndReadsBack) {
  const auto path = dir_ / "s.jsonl";
  ASSERT_TRUE(append_message(path, Message::text(Role::User, "one")).has_value());
  ASSERT_TRUE(append_message(path, Message::tool_result("c", "two")).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path),
            line_of("one") + "\n" + encode_message_line(Message::tool_result("c", "two")) + "\n");
  auto read = read_records_file(path);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[1].tool_call_id, "c");
}

// The torn bytes are left in the file and only closed off by the inserted line feed, so a later
// read sees them as a bad middle line rather than a dropped tail.
TEST_F(RecordsFileTest, AnAppendAfterATornLineIsNeverGluedToIt) {
  const auto path = dir_ / "s.jsonl";
  const std::string torn = line_of("b").substr(0, 30);
  spit(path, line_of("a") + "\n" + torn);
  ASSERT_TRUE(append_message(path, Message::text(Role::User, "c")).has_value());
  EXPECT_EQ(slurp(path), line_of("a") + "\n" + torn + "\n" + line_of("c") + "\n");
}

// Column 34 is the last byte of the cut line, where the string was still open. The final check
// shows that a failed read leaves the file unchanged.
TEST_F(RecordsFileTest, ABadLineIsNamedByFileAndLine) {
  const auto path = dir_ / "s.jsonl";
  // Blank lines count: the number is the one an editor shows.
  const std::string text =
      line_of("a") + "\n\n" + R"({"version":1,"message":{"role":"us)" + "\n" + line_of("d") + "\n";
  spit(path, text);
  auto read = read_records_file(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(), "Configuration error: " + path.string() +
                                        " line 3: EOF while parsing a string at line 1 column 34");
  EXPECT_EQ(slurp(path), text);
}

// Appending in a directory that does not exist fails rather than creating the directory.
TEST_F(RecordsFileTest, UnreadableFileIsAnErrorNamingIt) {
  auto read = read_records_file(dir_ / "missing.jsonl");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().text.find("missing.jsonl"), std::string::npos);
  auto append = append_message(dir_ / "no-such-dir" / "s.jsonl", Message::text(Role::User, "x"));
  EXPECT_FALSE(append.has_value());
}

}  // namespace
}  // namespace quorvel::conversation::records
