/*
 * Tests SkillRegistry::load_dir, which reads skill files from a list of folders, in order, into a
 * name-keyed registry, plus the registry's names() and render(). Skipped files and replaced names
 * are reported through a warning callback. The SkillLoad fixture lays out a user folder and a
 * project folder in a TempDir and loads them with load_ok, collecting warnings in warnings_. The
 * tests show which file names count as skills and that later folders replace earlier names.
 * Unreadable or unparsable files are skipped with a warning, a folder that cannot be listed fails
 * the load, and project links leading outside their folder are skipped.
 */
#include "agent_core/skills/skill_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_core/context/context_fixture.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using skills::Skill;
using testing::TempDir;

// Missing parent folders are created first, so tests can write into folders that do not exist yet.
// Binary mode keeps bytes such as \xE9 and \r exactly as written.
void write_skill_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class SkillLoad : public ::testing::Test {
 protected:
  // All paths lie under temp_, so each test starts from an empty tree.
  fs::path user_dir() const { return temp_.path() / "user" / "skills"; }
  fs::path project() const { return temp_.path() / "project"; }
  fs::path project_dir() const { return project() / ".quorvel" / "skills"; }

  // The user folder, then the project's folder as a folder of the project.
  SkillRegistry load_ok() {
    // The second entry pairs the project's skill folder with the project root. Its links are
    // checked against the folder, the folder itself against the root, and its replacements of user
    // skills are warned about. The user folder, given with no root, may link anywhere.
    auto loaded = SkillRegistry::load_dir(
        {{user_dir()}, {project_dir(), project()}},
        [this](const std::string& warning) { warnings_.push_back(warning); });
    EXPECT_TRUE(loaded) << loaded.error().display();
    // On failure the EXPECT records it and an empty registry comes back, so the calling test goes
    // on and fails on its own checks.
    return loaded ? std::move(*loaded) : SkillRegistry();
  }

  TempDir temp_;
  std::vector<std::string> warnings_;
};

// Only files directly in the folder with the extension .md, in any case, load. The name is the
// file stem unless front matter sets one, so Zed.MD gives "Zed" and a.b.md gives "a.b". README and
// dot files load too. Files ending .markdown or .txt, a file named just ".md", and files in
// subfolders are skipped.
TEST_F(SkillLoad, FilesInNameOrderLaterFoldersWinAndMissingFoldersAreSkipped) {
  write_skill_file(user_dir() / "deploy.md", "user deploy");
  write_skill_file(user_dir() / "b.md", "---\nname: same\n---\nfrom b");
  write_skill_file(user_dir() / "a.md", "---\nname: same\n---\nfrom a");
  write_skill_file(user_dir() / "Zed.MD", "upper case extension");
  write_skill_file(user_dir() / "README.md", "readme");
  write_skill_file(user_dir() / ".hidden.md", "hidden");
  write_skill_file(user_dir() / "a.b.md", "two dots");
  write_skill_file(user_dir() / "notes.markdown", "not a skill");
  write_skill_file(user_dir() / "notes.txt", "not a skill");
  write_skill_file(user_dir() / ".md", "no extension");
  write_skill_file(user_dir() / "nested" / "inner.md", "not searched");
  write_skill_file(project_dir() / "deploy.md", "project deploy");

  const SkillRegistry registry = load_ok();
  // names() is in byte order, which puts ".hidden" and upper case names before lower case ones.
  EXPECT_EQ(registry.names(),
            (std::vector<std::string>{".hidden", "README", "Zed", "a.b", "deploy", "same"}));
  EXPECT_EQ(registry.find("deploy")->prompt, "project deploy");
  // Files in one folder load in name order, so b.md's "same" replaces a.md's without a warning.
  // Only a project skill replacing a user skill is reported.
  EXPECT_EQ(registry.find("same")->prompt, "from b");
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           "the project's skills replace your own skills of the same name: "
                           "\"deploy\""}));

  // No folder at all: an empty registry.
  auto none = SkillRegistry::load_dir({{temp_.path() / "missing"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
}

// Each skipped file gets one warning. They come in name order within a folder and in folder order
// across folders: bad_yaml, folder.md, latin1 and unclosed in the user folder, then pipe.md in the
// project's.
TEST_F(SkillLoad, ABrokenFileIsSkippedWithAWarningNamingItAndTheOthersLoad) {
  write_skill_file(user_dir() / "good.md", "fine");
  write_skill_file(user_dir() / "unclosed.md", "---\nname: x\n");
  write_skill_file(user_dir() / "bad_yaml.md", "---\ndisable_model_invocation: yes\n---\nx");
  // A lone \xE9 byte is not valid UTF-8, so reading fails before any parsing.
  write_skill_file(user_dir() / "latin1.md", "caf\xE9");
  fs::create_directories(user_dir() / "folder.md");
  fs::create_directories(project_dir());
  // A FIFO named pipe.md looks like a skill but is not a regular file. The load still returns and
  // reports it as a read failure.
  ASSERT_EQ(::mkfifo((project_dir() / "pipe.md").c_str(), 0600), 0);
  write_skill_file(project_dir() / "other.md", "also fine");

  const SkillRegistry registry = load_ok();
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"good", "other"}));
  ASSERT_EQ(warnings_.size(), 5u);
  const auto quoted = [](const fs::path& path) { return "\"" + path.string() + "\""; };
  EXPECT_EQ(warnings_[0], "failed to parse skill " + quoted(user_dir() / "bad_yaml.md") +
                              ": Configuration error: skill YAML frontmatter: "
                              "`disable_model_invocation`: expected a boolean (true or false), "
                              "found a scalar \"yes\" at line 1 column 27; the skill is skipped");
  // Only the prefix is compared, because the reason after it comes from the system.
  EXPECT_EQ(
      warnings_[1].rfind("failed to read skill " + quoted(user_dir() / "folder.md") + ": ", 0), 0u)
      << warnings_[1];
  EXPECT_EQ(warnings_[2], "failed to read skill " + quoted(user_dir() / "latin1.md") +
                              ": stream did not contain valid UTF-8; the skill is skipped");
  EXPECT_EQ(warnings_[3], "failed to parse skill " + quoted(user_dir() / "unclosed.md") +
                              ": Configuration error: skill frontmatter is missing closing ---; "
                              "the skill is skipped");
  // The reason for pipe.md's failure is likewise left unchecked.
  EXPECT_EQ(warnings_[4].rfind("failed to read skill " + quoted(project_dir() / "pipe.md"), 0), 0u)
      << warnings_[4];
}

// The project's skills that take the place of the user's are named together, once; a user's
// folder after the project's wins back its names without a word.
TEST_F(SkillLoad, TheUsersSkillsAProjectReplacesAreNamedInOneWarning) {
  // The later folder comes after the project's and has no root, so its test.md takes back "test"
  // without a warning. The single warning, built after all folders load, lists only deploy and
  // review, sorted. mine and theirs replace nothing.
  const fs::path later = temp_.path() / "later";
  for (const char* name : {"review", "deploy", "test", "mine"}) {
    write_skill_file(user_dir() / (std::string(name) + ".md"), "user's");
  }
  for (const char* name : {"review", "deploy", "test", "theirs"}) {
    write_skill_file(project_dir() / (std::string(name) + ".md"), "project's");
  }
  write_skill_file(later / "test.md", "user's again");
  auto loaded =
      SkillRegistry::load_dir({{user_dir()}, {project_dir(), project()}, {later}},
                              [this](const std::string& warning) { warnings_.push_back(warning); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->find("review")->prompt, "project's");
  EXPECT_EQ(loaded->find("test")->prompt, "user's again");
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           "the project's skills replace your own skills of the same name: "
                           "\"deploy\", \"review\""}));
}

// A path that exists but is not a folder fails the whole load with the system's reason, unlike a
// missing folder.
TEST_F(SkillLoad, AFolderThatCannotBeListedFailsTheLoad) {
  write_skill_file(temp_.path() / "plain-file", "x");
  auto loaded = SkillRegistry::load_dir({{user_dir()}, {temp_.path() / "plain-file"}});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "Configuration error: failed to read skill dir \"" +
                                          (temp_.path() / "plain-file").string() +
                                          "\": Not a directory");
}

// A link in the project's skill folder that resolves outside that folder is skipped. This holds
// even when, like guide.md, it points elsewhere inside the project. The user folder's link to the
// same secret file loads as "mine".
TEST_F(SkillLoad, AProjectFileOrFolderLeadingOutOfItsFolderIsNotRead) {
  const fs::path secret = temp_.path() / "home" / "private.md";
  write_skill_file(secret, "a secret of the user");
  write_skill_file(temp_.path() / "home" / "skills" / "outside.md", "outside");
  write_skill_file(project() / "docs" / "guide.md", "inside the project");
  fs::create_directories(project_dir());
  fs::create_symlink(secret, project_dir() / "leak.md");
  fs::create_symlink("../../docs/guide.md", project_dir() / "guide.md");
  write_skill_file(project_dir() / "plain.md", "plain");
  // The user's own folder may link anywhere.
  fs::create_directories(user_dir());
  fs::create_symlink(secret, user_dir() / "mine.md");

  SkillRegistry registry = load_ok();
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"mine", "plain"}));
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0], "skill file \"" + (project_dir() / "guide.md").string() +
                              "\" leads out of its folder; it is skipped");
  EXPECT_EQ(warnings_[1], "skill file \"" + (project_dir() / "leak.md").string() +
                              "\" leads out of its folder; it is skipped");

  // The project's skill folder itself a link out of the project.
  warnings_.clear();
  fs::remove_all(project() / ".quorvel");
  fs::create_directories(project() / ".quorvel");
  // When the skill folder itself links out of the project root, the whole folder is skipped with
  // one warning and no warnings for its files.
  fs::create_directory_symlink(temp_.path() / "home" / "skills", project_dir());
  registry = load_ok();
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"mine"}));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "skill folder \"" + project_dir().string() +
                              "\" leads out of the project folder; its skills are skipped");
}

TEST(SkillRender, PlaceholdersAreReplacedByTheirArguments) {
  // render replaces only the exact {{name}} form for names given. Placeholders with no argument,
  // and spaced ones like {{ who }}, stay as written.
  const SkillRegistry registry(
      {Skill{"greet", "Hi {{who}}, {{who}}! {{other}} {{ who }}"}, Skill{"braces", "a{{}}b{{x}}"}});
  EXPECT_EQ(registry.render("greet", {{"who", "Ann"}}), "Hi Ann, Ann! {{other}} {{ who }}");
  EXPECT_EQ(registry.render("greet", {{"unused", "x"}}),
            "Hi {{who}}, {{who}}! {{other}} {{ who }}");
  // An argument with an empty name fills {{}}.
  EXPECT_EQ(registry.render("braces", {{"", "-"}, {"x", "{{x}}"}}), "a-b{{x}}");
  // Lookup is case-sensitive: "Greet" finds no skill and gives nullopt.
  EXPECT_EQ(registry.render("Greet", {}), std::nullopt);
}

TEST(SkillRender, NamesAreInByteOrder) {
  const SkillRegistry registry({Skill{"review", ""}, Skill{"Deploy", ""}, Skill{"audit", ""}});
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"Deploy", "audit", "review"}));
}

}  // namespace
}  // namespace quorvel::agent_core
