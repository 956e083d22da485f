// What the file of agreements to a project's MCP servers is taken to hold.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/config/mcp_consent.h"

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;

// Writes each case as mcp_consent.json and asks a store about five keys. Only string items of the
// top-level agreed array count, and a leading byte-order mark is allowed. An agreed value that is
// not an array agrees to nothing.
TEST(McpConsentFile, OnlyTheStringsOfTheAgreedListAreAgreements) {
  std::string pattern = (fs::temp_directory_path() / "quorvel-consent-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path app = pattern;
  const struct {
    std::string text;
    std::vector<std::string> agreed;
    bool set_aside;
  } cases[] = {
      {R"({"agreed": ["a", "b"]})", {"a", "b"}, false},
      {R"({"other": 1, "agreed": ["a", 7, null, ["b"], {"agreed": ["c"]}, "d"], "x": "e"})",
       {"a", "d"},
       false},
      // Of a key given twice the last holds, as it always has.
      {R"({"agreed": ["a"], "agreed": ["b"]})", {"b"}, false},
      {R"({"agreed": ["a"], "agreed": "b"})", {}, false},
      {R"({"agreed": {"a": "b"}})", {}, false},
      {R"({"agreed": "a"})", {}, false},
      {R"({"nested": {"agreed": ["a"]}})", {}, false},
      {"{}", {}, false},
      {"\xEF\xBB\xBF{\"agreed\":[\"a\"]}", {"a"}, false},
      {R"(["a"])", {}, true},
      {R"("a")", {}, true},
      {R"({"agreed": ["a"])", {}, true},
      {R"({"agreed": ["a"]} x)", {}, true},
      {"{\"agreed\": [\"\xFF\"]}", {}, true},
  };
  for (const auto& c : cases) {
    const fs::path file = app / "mcp_consent.json";
    std::ofstream(file, std::ios::binary) << c.text;
    McpConsentStore store(app);
    for (const char* key : {"a", "b", "c", "d", "e"}) {
      const bool expected = std::find(c.agreed.begin(), c.agreed.end(), key) != c.agreed.end();
      EXPECT_EQ(store.agreed(ConsentSubject{key, {}}), expected) << c.text << " " << key;
    }
    // The set_aside cases hold text that is not one JSON object or not UTF-8. The store must take
    // such a file away from its path, while a readable file stays put.
    EXPECT_EQ(!fs::exists(file), c.set_aside) << c.text;
    // The folder is emptied and remade so that neither a set-aside copy nor the old file reaches
    // the next case.
    fs::remove_all(app);
    fs::create_directories(app);
  }
  fs::remove_all(app);
}

}  // namespace
}  // namespace quorvel::cli
