#include "cli/base/program_folders.h"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

PasswdHome account_home(std::optional<fs::path> home) {
  return [home] { return home; };
}

TEST(ProgramFolders, ApplicationAndProfileFolders) {
  struct Case {
    const char* label;
    Vars env;
    std::optional<fs::path> account;
    std::optional<fs::path> application;
    std::optional<fs::path> profile;
  };
  const Case cases[] = {
      {"xdg absolute", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}}, "/pw", "/cfg/quorvel", "/h"},
      {"xdg relative is ignored",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}},
       "/pw",
       "/h/.config/quorvel",
       "/h"},
      {"xdg blank is unset",
       {{"XDG_CONFIG_HOME", "  "}, {"HOME", " /h "}},
       std::nullopt,
       "/h/.config/quorvel",
       "/h"},
      {"no HOME falls back to the account", {}, "/pw", "/pw/.config/quorvel", "/pw"},
      {"empty HOME counts as unset", {{"HOME", ""}}, "/pw", "/pw/.config/quorvel", "/pw"},
      {"nothing known", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MapEnvironment env(c.env);
    const FolderSources sources{env, account_home(c.account)};
    EXPECT_EQ(application_folder(sources), c.application) << c.label;
    EXPECT_EQ(user_profile_folder(sources), c.profile) << c.label;
  }
}

TEST(ProgramFolders, ExpandTilde) {
  struct Case {
    std::optional<std::string> home;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/home/u", "~", "/home/u"},      {"/home/u", "~/a/b", "/home/u/a/b"},
      {"/home/u", "~//a", "/home/u/a"}, {"/home/u", "~user/a", "~user/a"},
      {"/home/u", "a/~/b", "a/~/b"},    {"/home/u", "~a", "~a"},
      {"/home/u", "/abs", "/abs"},      {std::nullopt, "~/skills", "~/skills"},
      {"", "~/skills", "~/skills"},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    if (c.home) env.set("HOME", *c.home);
    EXPECT_EQ(expand_tilde(c.path, env), fs::path(c.expected))
        << c.home.value_or("<unset>") << " " << c.path;
  }
}

TEST(ProgramFolders, SkillDirectoriesInLoadOrder) {
  MapEnvironment env(Vars{{"HOME", "/h"}});
  const FolderSources sources{env, account_home(std::nullopt)};
  EXPECT_EQ(skill_directories("proj", {"~/mine", "rel"}, sources),
            (std::vector<fs::path>{"/h/.config/quorvel/skills", "/h/.agents/skills",
                                   "proj/.quorvel/skills", "/h/mine", "rel"}));
  EXPECT_EQ(profile_directories("proj", sources),
            (std::vector<fs::path>{"/h/.config/quorvel/profiles", "proj/.quorvel/profiles"}));

  MapEnvironment bare;
  const FolderSources none{bare, account_home(std::nullopt)};
  EXPECT_EQ(skill_directories(".", {"~/s"}, none),
            (std::vector<fs::path>{"./.quorvel/skills", "~/s"}));
  EXPECT_EQ(profile_directories(".", none), (std::vector<fs::path>{"./.quorvel/profiles"}));
}

TEST(ProgramFolders, AccountHomeIsAnAbsolutePath) {
  if (auto home = passwd_home()) {
    EXPECT_TRUE(home->is_absolute());
  }
}

}  // namespace
}  // namespace quorvel::cli
