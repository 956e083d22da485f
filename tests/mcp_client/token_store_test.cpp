// The token file of a server: its exact form, what a reader accepts, where it lives and with what
// modes, that no link in the credentials folder is gone through, and which stored token a server
// may use.
#include "mcp_client/token_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mcp_client/oauth_urls.h"

namespace quorvel::mcp_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every literal given here parses, so the result is dereferenced directly.
platform::UtcTime at(const char* text) {
  return *platform::parse_rfc3339(text);
}

// Only the permission bits are kept, so a file compares equal to 0600 whatever its type bits. A
// failed stat leaves the zeroed struct and gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// The writer emits every member in a fixed order with two-space indentation, writing null for
// absent ones and escaping quotes. Times keep their full precision: 123 ms gives ".123", and 100
// ns gives ".000000100".
TEST(TokenFileTest, ItIsWrittenMemberByMemberAndReadsBackEqual) {
  OAuthToken full{"a\"b", "Bearer", "r", at("2026-12-14T10:15:00.123Z"),
                  "https://mcp.example:443/mcp"};
  EXPECT_EQ(token_file_text(full),
            "{\n  \"access_token\": \"a\\\"b\",\n  \"token_type\": \"Bearer\",\n  "
            "\"refresh_token\": \"r\",\n  \"expires_at\": \"2026-12-14T10:15:00.123Z\",\n  "
            "\"url\": \"https://mcp.example:443/mcp\"\n}");
  OAuthToken bare{"t", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(token_file_text(bare),
            "{\n  \"access_token\": \"t\",\n  \"token_type\": null,\n  \"refresh_token\": null,\n"
            "  \"expires_at\": null,\n  \"url\": null\n}");
  for (const auto& token : {full, bare}) EXPECT_EQ(token_from_json(token_file_text(token)), token);
  OAuthToken nanos = bare;
  nanos.expires_at = at("2026-01-01T00:00:00Z") + 100ns;
  EXPECT_THAT(token_file_text(nanos), ::testing::HasSubstr("2026-01-01T00:00:00.000000100Z"));
}

// The reader takes surrounding whitespace, unknown members even when nested, nulls for optional
// members, and times with offsets. It rejects trailing text, repeated keys, wrongly typed known
// members, a missing access token, an unreadable time, a non-object and empty input. "origin" is
// accepted only because the reader ignores it as unknown.
TEST(TokenFileTest, WhatAReaderAccepts) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"access_token":"t"})", true},
      {" {\"access_token\":\"t\",\"extra\":[1,{}],\"token_type\":null} \r\n\t", true},
      {R"({"access_token":"t","expires_at":"2030-01-01T00:00:00+02:00"})", true},
      {R"({"access_token":"t"} x)", false},
      {R"({"access_token":"t","access_token":"u"})", false},
      {R"({"access_token":7})", false},
      {R"({"token_type":"Bearer"})", false},
      {R"({"access_token":"t","refresh_token":1})", false},
      {R"({"access_token":"t","url":true})", false},
      {R"({"access_token":"t","origin":true})", true},
      {R"({"access_token":"t","expires_at":"soon"})", false},
      {R"(["t"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto token = token_from_json(c.text);
    EXPECT_EQ(token.has_value(), c.valid) << c.text;
    // The kind is checked only when the reader also failed. A case accepted by mistake is reported
    // by the check above instead.
    if (!c.valid && !token) {
      EXPECT_EQ(token.error().kind, OAuthError::Kind::Json) << c.text;
    }
  }
  // An offset is folded into UTC: midnight at +02:00 becomes 22:00 on the previous day.
  auto shifted =
      token_from_json(R"({"access_token":"t","expires_at":"2030-01-01T00:00:00+02:00"})");
  EXPECT_EQ(platform::format_rfc3339(*shifted->expires_at), "2029-12-31T22:00:00Z");
}

// Each test gets a fresh directory. `folder_` lies two levels below it and is not created here, so
// the store must create it.
class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-token-store-XXXXXX";
    root_ = mkdtemp(pattern);
    folder_ = root_ / "credentials" / "mcp";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path folder_;
};

// Only a name usable as one plain file name yields a path. Empty names, dots, slashes and spaces
// give none, as does having no folder.
TEST_F(TokenStoreTest, FilesAreNamedOnlyForValidServerNames) {
  EXPECT_EQ(token_file_path(folder_, "github"), folder_ / "github.json");
  for (const char* name : {"", "..", "../x", "a/b", "a b", "a.json"}) {
    EXPECT_EQ(token_file_path(folder_, name), std::nullopt) << name;
  }
  EXPECT_EQ(token_file_path(std::nullopt, "github"), std::nullopt);
}

// A missing file loads as success holding no token, which callers can tell apart from a read
// error. Saving creates the folder with mode 0700 and the file with 0600.
TEST_F(TokenStoreTest, SavingCreatesPrivateFoldersAndReplacesTheFile) {
  const fs::path path = folder_ / "s.json";
  auto missing = load_token(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  OAuthToken first{"one", std::nullopt, std::nullopt, std::nullopt, "https://a:443/"};
  ASSERT_TRUE(save_token(path, first));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(folder_), 0700u);
  // Loosened by hand, closed again by the next save.
  ::chmod(path.c_str(), 0644);
  OAuthToken second = first;
  second.access_token = "two";
  ASSERT_TRUE(save_token(path, second));
  EXPECT_EQ(mode_of(path), 0600u);
  auto loaded = load_token(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, second);

  // A byte that is not valid UTF-8 is reported as an I/O error, not a JSON error.
  std::ofstream(path, std::ios::trunc) << "{\"access_token\":\"\xff\"}";
  EXPECT_EQ(load_token(path).error().kind, OAuthError::Kind::Io);
}

// A sign-in never writes over a token file that cannot be read; one that cannot be parsed is
// set aside first.
TEST_F(TokenStoreTest, ASignInLeavesAFileThatCannotBeReadInPlace) {
  const fs::path path = folder_ / "s.json";
  const OAuthToken token{"new", std::nullopt, std::nullopt, std::nullopt, "https://a:443/"};
  // A directory standing at the token path cannot be read. Saving refuses with an I/O error and
  // leaves it in place.
  fs::create_directories(path);
  auto refused = save_token(path, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OAuthError::Kind::Io);
  EXPECT_NE(refused.error().display().find("so it is left as it is"), std::string::npos)
      << refused.error().display();
  EXPECT_TRUE(fs::is_directory(path));

  fs::remove(path);
  // Cut-off JSON is moved aside under an "s.json.bad-" name, and the new token is then written
  // normally.
  std::ofstream(path) << "{\"access_token\":";
  ASSERT_TRUE(save_token(path, token));
  EXPECT_EQ(*load_token(path), token);
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    set_aside |= entry.path().filename().string().starts_with("s.json.bad-");
  }
  EXPECT_TRUE(set_aside);
}

// `token_binding_url` lower-cases the host, adds the default port and drops credentials, query and
// fragment. A stored token is used only when its address equals that text exactly and its expiry
// is strictly after now: now + 1 s passes, now itself does not.
TEST_F(TokenStoreTest, AServerUsesOnlyAnUnexpiredTokenIssuedForItsExactAddress) {
  const auto now = at("2026-06-01T12:00:00Z");
  McpServerConfig config;
  config.name = "remote";
  config.url = "https://user:pw@MCP.example/mcp?x=1#top";
  EXPECT_EQ(token_binding_url(*config.url), "https://mcp.example:443/mcp");
  // Each call overwrites the same file, so each case sees only its own token.
  auto store = [&](std::optional<std::string> url, std::optional<platform::UtcTime> expires) {
    ASSERT_TRUE(save_token(folder_ / "remote.json",
                           {"stored", std::nullopt, std::nullopt, expires, std::move(url)}));
  };
  const struct {
    std::optional<std::string> url;
    std::optional<platform::UtcTime> expires;
    bool used;
  } cases[] = {
      {"https://mcp.example:443/mcp", std::nullopt, true},
      {"https://mcp.example:443/mcp", now + 1s, true},
      {"https://mcp.example:443/mcp", now, false},
      // Another path on the same origin, another port, another scheme.
      {"https://mcp.example:443/mcp/other", std::nullopt, false},
      {"https://mcp.example:443/", std::nullopt, false},
      {"https://mcp.example:8443/mcp", std::nullopt, false},
      {"http://mcp.example:443/mcp", std::nullopt, false},
      // A file from before tokens were bound to their address.
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    store(c.url, c.expires);
    auto token = usable_stored_token(config, folder_, now);
    EXPECT_EQ(token.has_value(), c.used) << c.url.value_or("(none)");
  }
  // A file that has only the older "origin" member has no bound address and is not used.
  std::ofstream(folder_ / "remote.json", std::ios::trunc)
      << R"({"access_token":"old","origin":"https://mcp.example:443"})";
  EXPECT_FALSE(usable_stored_token(config, folder_, now));

  // A stored token that would match is still ignored when the server has its own token, is started
  // by command without a URL, or has no credentials folder.
  store("https://mcp.example:443/mcp", std::nullopt);
  McpServerConfig own_token = config;
  own_token.token = "configured";
  EXPECT_FALSE(usable_stored_token(own_token, folder_, now));
  McpServerConfig local = config;
  local.url.reset();
  local.command = "server";
  EXPECT_FALSE(usable_stored_token(local, folder_, now));
  EXPECT_FALSE(usable_stored_token(config, std::nullopt, now));

  // A broken file is moved aside rather than left for the next sign-in to overwrite.
  std::ofstream(folder_ / "remote.json", std::ios::trunc) << "{\"access_token\":";
  EXPECT_FALSE(usable_stored_token(config, folder_, now));
  EXPECT_FALSE(fs::exists(folder_ / "remote.json"));
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    set_aside |= entry.path().filename().string().starts_with("remote.json.bad-");
  }
  EXPECT_TRUE(set_aside);
}

// The names in `folder` that begin with `stem` and a set-aside suffix.
bool set_aside_in(const fs::path& folder, const std::string& stem) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(stem + ".bad-")) return true;
  }
  return false;
}

// A link may stand in three places: the token file, its folder or the credentials folder. In each
// case saving must not write through the link. Instead it moves the link aside, creates real
// entries with private modes and writes the token there. `target_untouched` checks that the
// target's text and mode are unchanged and that nothing new appears beside it.
TEST_F(TokenStoreTest, NoLinkInTheCredentialsFolderIsGoneThrough) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path target = elsewhere / "target";
  std::ofstream(target) << "someone else's file";
  ::chmod(target.c_str(), 0644);
  const OAuthToken token{"secret", std::nullopt, std::nullopt, std::nullopt, "https://a:443/"};
  const fs::path credentials = folder_.parent_path();
  auto target_untouched = [&] {
    std::ifstream in(target);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "someone else's file");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  };

  // A link in place of the token file, of its folder, or of the credentials folder.
  const struct {
    fs::path link;
    fs::path points_to;
  } cases[] = {
      {folder_ / "s.json", target},
      {folder_, elsewhere},
      {credentials, elsewhere},
  };
  for (const auto& c : cases) {
    // `remove_all` removes a link without following it, so `elsewhere` and its target survive from
    // case to case.
    fs::remove_all(credentials);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.points_to, c.link);
    ASSERT_TRUE(save_token(folder_ / "s.json", token)) << c.link;
    target_untouched();
    EXPECT_TRUE(set_aside_in(c.link.parent_path(), c.link.filename().string())) << c.link;
    EXPECT_FALSE(fs::is_symlink(folder_ / "s.json"));
    EXPECT_FALSE(fs::is_symlink(folder_));
    EXPECT_FALSE(fs::is_symlink(credentials));
    EXPECT_EQ(mode_of(folder_ / "s.json"), 0600u);
    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_EQ(mode_of(credentials), 0700u);
    auto loaded = load_token(folder_ / "s.json");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->access_token, "secret");
  }

  // Nor is a link read as a token file: it is set aside and there is no token.
  fs::remove_all(credentials);
  fs::create_directories(folder_);
  std::ofstream(elsewhere / "planted.json")
      << R"({"access_token":"planted","url":"https://a:443/"})";
  fs::create_symlink(elsewhere / "planted.json", folder_ / "s.json");
  auto loaded = load_token(folder_ / "s.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_TRUE(set_aside_in(folder_, "s.json"));
  EXPECT_TRUE(fs::exists(elsewhere / "planted.json"));
}

}  // namespace
}  // namespace quorvel::mcp_client
