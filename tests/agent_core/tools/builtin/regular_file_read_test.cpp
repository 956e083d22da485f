#include "agent_core/tools/builtin/regular_file_read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "agent_core/tools/builtin/file_tool_fixture.h"

namespace quorvel::agent_core::testing {
namespace {

using RegularFileReadTest = FileToolFixture;

TEST_F(RegularFileReadTest, CapIncludesItsOwnValue) {
  struct Case {
    std::size_t size;
    std::size_t cap;
    std::optional<std::uint64_t> over_cap;
  };
  const Case cases[] = {{0, 4, {}}, {4, 4, {}}, {5, 4, 5}, {70000, 65536, 70000}};
  for (const Case& c : cases) {
    put("f.txt", std::string(c.size, 'a'));
    auto bytes = read_capped_regular_file(at("f.txt"), c.cap);
    if (c.over_cap) {
      ASSERT_FALSE(bytes) << c.size;
      EXPECT_EQ(bytes.error().size_over_cap, c.over_cap);
      EXPECT_EQ(bytes.error().reason, "");
    } else {
      ASSERT_TRUE(bytes) << c.size;
      EXPECT_EQ(*bytes, std::string(c.size, 'a'));
    }
  }

  put("g.txt", "12345");
  EXPECT_EQ(read_regular_text_file(at("g.txt"), 4),
            tl::unexpected(std::string("file is larger than 4 bytes")));
  EXPECT_EQ(read_regular_text_file(at("g.txt"), 5), std::string("12345"));
}

// A /proc file is a regular file that reports no size and still has text: it is read to its end
// like a file that grew after it was opened, and stopped one byte past the cap.
TEST_F(RegularFileReadTest, FileLargerThanItsSizeIsReadToItsEndOrOnePastTheCap) {
  std::ifstream in("/proc/self/status", std::ios::binary);
  const std::string sample{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(sample.size(), 100u);

  auto whole = read_capped_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole) << whole.error().reason;
  EXPECT_EQ(whole->substr(0, 5), sample.substr(0, 5));
  EXPECT_GT(whole->size(), 100u);

  auto capped = read_capped_regular_file("/proc/self/status", 40);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().size_over_cap, 41u);
}

}  // namespace
}  // namespace quorvel::agent_core::testing
