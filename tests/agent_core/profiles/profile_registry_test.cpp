/*
 * Tests ProfileRegistry: the built-in profiles, loading YAML profiles from a user folder and then
 * a project folder, and the errors and warnings that loading can give. It also tests how extends
 * chains merge fields and the cost of resolving a very long chain. A folder entry paired with the
 * project root, when loaded with a warning callback, turns that folder's failures into warnings
 * and skips the broken profiles. Failures in the user's own folder always stop the load. get
 * resolves a profile's chain on lookup, while names lists every loaded profile.
 */
#include "agent_core/profiles/profile_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_core/context/context_fixture.h"
#include "support/child_usage.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The order of names() is not relied on; sorting makes the comparisons exact.
std::vector<std::string> sorted_names(const ProfileRegistry& registry) {
  auto names = registry.names();
  std::sort(names.begin(), names.end());
  return names;
}

// Parent folders are created first. Binary mode writes the text byte for byte, including the
// invalid UTF-8 some cases need.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ProfileLoad : public ::testing::Test {
 protected:
  fs::path user_dir() const { return temp_.path() / "user" / "profiles"; }
  fs::path project_dir() const { return temp_.path() / "project" / ".quorvel" / "profiles"; }

  // On failure this records a failed expectation and returns the built-ins, so the test can go on.
  std::shared_ptr<const ProfileRegistry> load_ok() {
    auto loaded = ProfileRegistry::load({user_dir(), project_dir()});
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : ProfileRegistry::builtin();
  }
  // Returns an empty string when the load unexpectedly succeeds, after the failed expectation.
  std::string load_error() {
    auto loaded = ProfileRegistry::load({user_dir(), project_dir()});
    EXPECT_FALSE(loaded);
    return loaded ? std::string() : loaded.error().display();
  }

  TempDir temp_;
};

TEST(ProfileRegistryBuiltin, HoldsTheThreeProfiles) {
  auto registry = ProfileRegistry::builtin();
  EXPECT_EQ(sorted_names(*registry), (std::vector<std::string>{"coder", "default", "explore"}));
  auto coder = registry->get("coder");
  ASSERT_TRUE(coder);
  EXPECT_EQ(coder->description, "Code-writing subagent");
  EXPECT_EQ(coder->system_prompt,
            "You are a code-writing subagent. Implement, refactor, or fix code with small, "
            "testable changes. Return a summary of what you changed and why.");
  EXPECT_EQ(registry->get("default")->system_prompt,
            "You are a helpful assistant subagent. Work autonomously and return a concise answer.");
  // Lookup is case-sensitive, and an empty name finds nothing.
  EXPECT_FALSE(registry->get("Default"));
  EXPECT_FALSE(registry->get(""));
}

TEST_F(ProfileLoad, MissingFoldersGiveTheBuiltins) {
  EXPECT_EQ(sorted_names(*load_ok()), (std::vector<std::string>{"coder", "default", "explore"}));
}

// Only lower-case .yaml and .yml files load, so x.YAML, x.json and the bare x are ignored. A
// non-empty name key wins over the file stem. An empty name or a document holding only a marker
// falls back to the stem.
TEST_F(ProfileLoad, NamesComeFromTheKeyOrTheFileStem) {
  write(user_dir() / "reviewer.yaml", "system_prompt: Review.\n");
  write(user_dir() / "renamed.yml", "name: critic\n");
  write(user_dir() / "blank.yaml", "name:\n");
  write(user_dir() / "marker.yaml", "---\n");
  write(user_dir() / "x.YAML", "name: upper\n");
  write(user_dir() / "x.json", "name: json\n");
  write(user_dir() / "x", "name: bare\n");
  auto registry = load_ok();
  EXPECT_EQ(sorted_names(*registry),
            (std::vector<std::string>{"blank", "coder", "critic", "default", "explore", "marker",
                                      "reviewer"}));
  EXPECT_EQ(registry->get("reviewer")->system_prompt, "Review.");
  // A profile without a system_prompt key has none, not an empty one.
  EXPECT_EQ(registry->get("marker")->system_prompt, std::nullopt);
}

// The project folder loads after the user folder, and within a folder files load in byte order of
// their names. So b.yml replaces a.yaml, and c.yaml replaces B.yaml because "B" sorts before "c".
// mine.yaml replaces the user's default through its name key.
TEST_F(ProfileLoad, LaterFilesAndFoldersReplaceEarlierOnes) {
  write(user_dir() / "default.yaml", "system_prompt: user default\n");
  write(project_dir() / "mine.yaml", "name: default\nsystem_prompt: project default\n");
  write(project_dir() / "a.yaml", "name: dup\nsystem_prompt: from a\n");
  write(project_dir() / "b.yml", "name: dup\nsystem_prompt: from b\n");
  write(project_dir() / "B.yaml", "name: order\nsystem_prompt: from B\n");
  write(project_dir() / "c.yaml", "name: order\nsystem_prompt: from c\n");
  auto registry = load_ok();
  EXPECT_EQ(registry->get("default")->system_prompt, "project default");
  EXPECT_EQ(registry->get("dup")->system_prompt, "from b");
  EXPECT_EQ(registry->get("order")->system_prompt, "from c");
}

TEST_F(ProfileLoad, FailuresNameTheFile) {
  struct Case {
    std::string file;
    std::string text;
    std::string prefix;
  };
  // An empty file, two documents, a top-level list and a repeated key fail to parse. Invalid UTF-8
  // fails earlier, at reading. Each error names the file's full path.
  const std::vector<Case> cases{
      {"empty.yaml", "", "Configuration error: failed to parse profile \""},
      {"two.yaml", "name: a\n---\nname: b\n", "Configuration error: failed to parse profile \""},
      {"list.yml", "- a\n", "Configuration error: failed to parse profile \""},
      {"dup.yaml", "name: a\nname: a\n", "Configuration error: failed to parse profile \""},
      {"bytes.yaml", "name: \xff\n", "Configuration error: failed to read profile \""},
  };
  for (const auto& c : cases) {
    // The user folder is rebuilt for each case, so it holds only a good file and the case's file,
    // and the good file does not rescue the load.
    fs::remove_all(temp_.path() / "user");
    write(user_dir() / "good.yaml", "name: good\n");
    write(user_dir() / c.file, c.text);
    const std::string error = load_error();
    EXPECT_EQ(error.rfind(c.prefix, 0), 0U) << error;
    EXPECT_NE(error.find((user_dir() / c.file).string()), std::string::npos) << error;
  }
}

TEST_F(ProfileLoad, AFolderThatCannotBeListedOrReadFails) {
  // A folder with a .yaml name is read as a profile and fails with the system's message.
  fs::create_directories(user_dir() / "sub.yaml");
  EXPECT_EQ(load_error(), "Configuration error: failed to read profile \"" +
                              (user_dir() / "sub.yaml").string() + "\": Is a directory");

  fs::remove_all(temp_.path() / "user");
  // A user folder path that is a plain file fails the listing itself.
  write(user_dir(), "not a folder");
  EXPECT_EQ(load_error(), "Configuration error: failed to read profile dir \"" +
                              user_dir().string() + "\": Not a directory");
}

// A repository's broken profile would stop every start in its clones: it is skipped, named in a
// warning, and the rest loads.
TEST_F(ProfileLoad, AProjectsBrokenFileOrFolderIsSkippedWithAWarning) {
  // This project root is paired with the project's profile folder to mark that folder's failures
  // as warnings.
  const fs::path project = temp_.path() / "project";
  auto load_with_project = [&](std::vector<std::string>& warnings) {
    return ProfileRegistry::load(
        {{user_dir()}, {project_dir(), project}},
        [&warnings](const std::string& warning) { warnings.push_back(warning); });
  };
  write(user_dir() / "mine.yaml", "name: mine\n");
  write(project_dir() / "good.yaml", "name: good\n");
  write(project_dir() / "x.yaml", "name: [unclosed\n");
  write(project_dir() / "bytes.yml", "name: \xff\n");
  std::vector<std::string> warnings;
  auto loaded = load_with_project(warnings);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(sorted_names(**loaded),
            (std::vector<std::string>{"coder", "default", "explore", "good", "mine"}));
  // Here the warning for bytes.yml comes before the one for x.yaml; the good profiles in both
  // folders still load.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("failed to read profile \"" + (project_dir() / "bytes.yml").string() +
                                  "\": stream did not contain valid UTF-8",
                              0),
            0u)
      << warnings[0];
  EXPECT_EQ(warnings[1].rfind(
                "failed to parse profile \"" + (project_dir() / "x.yaml").string() + "\": ", 0),
            0u)
      << warnings[1];
  EXPECT_TRUE(warnings[1].ends_with("; the profile is skipped")) << warnings[1];

  fs::remove_all(project_dir());
  // A project folder path that is a plain file gives one warning, and the user's profiles still
  // load.
  write(project_dir(), "not a folder");
  warnings.clear();
  loaded = load_with_project(warnings);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE((*loaded)->get("mine"));
  EXPECT_EQ(warnings,
            std::vector<std::string>{"failed to read profile dir \"" + project_dir().string() +
                                     "\": Not a directory; its profiles are skipped"});

  // The user's own broken file still stops the load: it is the user's to mend.
  write(user_dir() / "x.yaml", "name: [unclosed\n");
  // The same callback is given, yet a broken user file still fails the load.
  EXPECT_FALSE(load_with_project(warnings));
}

TEST_F(ProfileLoad, AnAliasBombIsSkippedInTheProjectAndStopsTheUsersLoad) {
  const fs::path project = temp_.path() / "project";
  // One scalar of 1,048,576 characters is anchored and then referenced 20 times, which expands to
  // about 21 MiB. That is past the 16 MiB limit the loader enforces.
  std::string bomb =
      "description: &a " + std::string(std::size_t{1} << 20U, 'x') + "\nallowed_tools:\n";
  for (int i = 0; i < 20; ++i) bomb += " - *a\n";
  write(project_dir() / "x.yaml", bomb);
  std::vector<std::string> warnings;
  auto loaded = ProfileRegistry::load(
      {{user_dir()}, {project_dir(), project}},
      [&warnings](const std::string& warning) { warnings.push_back(warning); });
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_FALSE((*loaded)->get("x"));
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "failed to parse profile \"" + (project_dir() / "x.yaml").string() +
                          "\": the document expands past 16 MiB of text with its aliases; the "
                          "profile is skipped"});

  fs::create_directories(user_dir());
  // The same file moved into the user folder turns the warning into a load error.
  fs::rename(project_dir() / "x.yaml", user_dir() / "x.yaml");
  EXPECT_NE(load_error().find("the document expands past 16 MiB"), std::string::npos);
}

TEST_F(ProfileLoad, ExtendsChainsMergeFields) {
  // The chain is child, then base, then the built-in coder, so three links are merged.
  write(user_dir() / "base.yaml", R"(extends: coder
allowed_tools: [grep, bash]
prompt_variables: {a: 1, b: 2}
)");
  write(user_dir() / "child.yaml", R"(extends: base
description: Child
allowed_tools: [read_file, grep, read_file]
prompt_variables: {b: 3}
)");
  write(user_dir() / "nulled.yaml", "extends: child\nsystem_prompt: ~\n");
  write(user_dir() / "emptied.yaml", "extends: child\nsystem_prompt: ''\n");
  auto registry = load_ok();

  auto child = registry->get("child");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->name, "child");
  // A resolved profile keeps its own name and no longer has an extends value.
  EXPECT_EQ(child->extends, std::nullopt);
  EXPECT_EQ(child->description, "Child");
  EXPECT_EQ(child->system_prompt, registry->get("coder")->system_prompt);
  // base gives grep and bash. The child then adds read_file once, and grep is not added again
  // because it is already there.
  EXPECT_EQ(child->allowed_tools, (std::vector<std::string>{"grep", "bash", "read_file"}));
  // Variables merge key by key, and the child's b=3 replaces base's b=2.
  EXPECT_EQ(child->prompt_variables, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  // A null value counts as unset, so the prompt and description are taken from the chain. An empty
  // string is a set value and is kept.
  EXPECT_EQ(registry->get("nulled")->system_prompt, child->system_prompt);
  EXPECT_EQ(registry->get("nulled")->description, "Child");
  EXPECT_EQ(registry->get("emptied")->system_prompt, "");
}

TEST_F(ProfileLoad, BrokenChainsLoadButDoNotResolve) {
  // A self loop, a two-profile cycle, a missing parent and a profile above a cycle all fail get,
  // yet their names are still listed.
  write(user_dir() / "self.yaml", "extends: self\n");
  write(user_dir() / "ping.yaml", "extends: pong\n");
  write(user_dir() / "pong.yaml", "extends: ping\n");
  write(user_dir() / "orphan.yaml", "extends: nowhere\n");
  write(user_dir() / "above.yaml", "extends: ping\n");
  auto registry = load_ok();
  for (const char* name : {"self", "ping", "pong", "orphan", "above"}) {
    EXPECT_FALSE(registry->get(name)) << name;
  }
  auto names = registry->names();
  EXPECT_NE(std::find(names.begin(), names.end(), "self"), names.end());
}

TEST(ProfileRegistryChain, MergesEveryLinkFromTheRootDown) {
  auto profile = [](std::string name, std::optional<std::string> extends,
                    std::vector<std::string> tools, std::map<std::string, std::string> variables) {
    Profile made;
    made.name = std::move(name);
    made.extends = std::move(extends);
    made.allowed_tools = std::move(tools);
    made.prompt_variables = std::move(variables);
    return made;
  };
  std::vector<Profile> profiles{
      profile("root", std::nullopt, {"grep", "grep", "bash"}, {{"a", "root"}, {"b", "root"}}),
      profile("middle", "root", {"bash", "read", "read"}, {{"b", "middle"}, {"c", "middle"}}),
      profile("leaf", "middle", {"read", "grep", "write"}, {{"c", "leaf"}})};
  profiles[0].system_prompt = "from the root";
  profiles[0].description = "root";
  profiles[1].description = "middle";
  auto resolved = ProfileRegistry(profiles).get("leaf");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->name, "leaf");
  EXPECT_EQ(resolved->extends, std::nullopt);
  // Fields are taken from the nearest link that sets them: leaf sets no description, so the middle
  // one is used.
  EXPECT_EQ(resolved->description, "middle");
  EXPECT_EQ(resolved->system_prompt, "from the root");
  // The root's own repeat stays; every later name is added once.
  EXPECT_EQ(resolved->allowed_tools,
            (std::vector<std::string>{"grep", "grep", "bash", "read", "write"}));
  EXPECT_EQ(resolved->prompt_variables,
            (std::map<std::string, std::string>{{"a", "root"}, {"b", "middle"}, {"c", "leaf"}}));
}

// A call per link overflowed the stack near 10,000 links, and the visited names were searched
// one by one.
TEST(ProfileRegistryChainHeavy, AHundredThousandLinksResolve) {
  // The c chain runs c0, c1 and on to c99999, the root, which holds the prompt "end". The d
  // chain's last link points back to d0, so it never reaches a root.
  constexpr int kLinks = 100'000;
  std::vector<Profile> profiles(2 * kLinks);
  for (int i = 0; i < kLinks; ++i) {
    Profile& profile = profiles[i];
    profile.name = "c" + std::to_string(i);
    if (i + 1 < kLinks) profile.extends = "c" + std::to_string(i + 1);
    profile.allowed_tools = {"tool" + std::to_string(i % 1000), "shared"};
    profile.prompt_variables = {{"link", std::to_string(i)}};
    // A second chain as long, whose root comes back to its start.
    profiles[kLinks + i].name = "d" + std::to_string(i);
    profiles[kLinks + i].extends = "d" + std::to_string((i + 1) % kLinks);
  }
  profiles[kLinks - 1].system_prompt = "end";
  profiles[kLinks / 2].description = "half way";
  const ProfileRegistry registry(std::move(profiles));
  // run_measured runs the check and reports whether it returned true and how much CPU time it
  // used.
  const auto usage = quorvel::testing::run_measured([&] {
    auto resolved = registry.get("c0");
    if (!resolved) return false;
    std::vector<std::string> tools;
    // The expected tools start from the root c99999 with tool999 and shared. Each link toward c0
    // then adds its own tool until tool0 appears at c99000. Every link after that repeats a name
    // already present, giving tool999, shared, tool998 and on down to tool0.
    for (int i = 999; i >= 0; --i) {
      tools.push_back("tool" + std::to_string(i));
      if (i == 999) tools.push_back("shared");
    }
    // The variable link ends as "0" because c0, the leaf, overrides every link above it.
    return resolved->system_prompt == "end" && resolved->description == "half way" &&
           resolved->allowed_tools == tools &&
           resolved->prompt_variables == std::map<std::string, std::string>{{"link", "0"}} &&
           !registry.get("d0");
  });
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->succeeded);
  usage->print("two chains of 100,000 profiles");
#if !defined(__SANITIZE_ADDRESS__)
  // The time limit is skipped under AddressSanitizer, which slows the run.
  EXPECT_LT(usage->cpu_seconds, 2.0);
#endif
}

}  // namespace
}  // namespace quorvel::agent_core
