/*
 * Tests the session export: which files belong to a session (export_items), the manifest text, the
 * DOS time of zip members, and export_session writing the archive. The SessionExport fixture
 * builds a home folder holding a records file and its side files, nested blobs with links of each
 * kind and a pipe, an app folder with tasks and cron.json, and a SessionStore holding the entry.
 * It also captures the success message in a temporary file. members_of reads each archive back
 * with libzip, and checks every member for deflate, a Unix origin and mode 0600, so every export
 * test checks those too.
 */
#include "cli/session/session_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <set>

#include "agent_core/context/context_fixture.h"
#include "cli/base/mascot_glyph.h"
#include "cli/program_runner.h"
#include "cli/session/zip_archive_writer.h"
#include "platform/files.h"
#include "platform/notice.h"

namespace quorvel::cli::session_export {

// Lets gtest print an ExportItem in a failure message as source and name, with "folder" added for
// folder items.
void PrintTo(const ExportItem& item, std::ostream* out) {
  *out << "{" << item.source << ", " << item.name << (item.folder ? ", folder}" : "}");
}

namespace {

namespace fs = std::filesystem;
using agent_core::testing::TempDir;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Dereferences the parse result without a check, so it is only given valid RFC 3339 text.
platform::UtcTime at(std::string_view text) {
  return *platform::parse_rfc3339(text);
}

// The members of an archive in their order, with their contents.
std::vector<std::pair<std::string, std::string>> members_of(const fs::path& archive_path) {
  std::vector<std::pair<std::string, std::string>> members;
  int code = 0;
  // Opened read-only. zip_discard below closes it without writing anything back.
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    ADD_FAILURE() << "cannot open " << archive_path;
    return members;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t info;
    zip_stat_index(archive, i, 0, &info);
    EXPECT_EQ(info.comp_method, ZIP_CM_DEFLATE) << info.name;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    EXPECT_EQ(zip_file_get_external_attributes(archive, i, 0, &system, &attributes), 0);
    EXPECT_EQ(system, ZIP_OPSYS_UNIX) << info.name;
    // The upper 16 bits of a Unix entry's external attributes hold its st_mode, which must be a
    // regular file with mode 0600.
    EXPECT_EQ(attributes >> 16, static_cast<zip_uint32_t>(S_IFREG | 0600)) << info.name;
    // Sized from the member's stat before reading, so zip_fread fills it exactly.
    std::string data(info.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    zip_fread(file, data.data(), data.size());
    zip_fclose(file);
    members.emplace_back(info.name, data);
  }
  zip_discard(archive);
  return members;
}

// "default.goals.json" must not be picked up, because a side file must start with the whole
// "default.jsonl". The blobs folder is taken from beside the records file, and tasks from the app
// folder.
TEST(ExportItems, SideFilesAreNamedAfterTheWholeRecordsFileName) {
  TempDir dir;
  const fs::path records = dir.path() / "default.jsonl";
  for (const char* name : {"default.jsonl", "default.jsonl.goals.json", "default.goals.json"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  fs::create_directories(dir.path() / "blobs");
  fs::create_directories(dir.path() / "app" / "tasks");
  SessionEntry entry;
  entry.records_path = records;
  EXPECT_THAT(
      export_items(entry, dir.path() / "app"),
      ElementsAre(ExportItem{records, "default.jsonl"},
                  ExportItem{dir.path() / "default.jsonl.goals.json", "default.jsonl.goals.json"},
                  ExportItem{dir.path() / "blobs", "blobs", true},
                  ExportItem{dir.path() / "app" / "tasks", "tasks", true}));
  // With no app folder, the tasks folder is not listed.
  EXPECT_THAT(
      export_items(entry, std::nullopt),
      ElementsAre(ExportItem{records, "default.jsonl"},
                  ExportItem{dir.path() / "default.jsonl.goals.json", "default.jsonl.goals.json"},
                  ExportItem{dir.path() / "blobs", "blobs", true}));
}

TEST(ExportItems, ABareNameLivesInTheCurrentFolderAndAPathWithoutANameUsesTheDefault) {
  TempDir dir;
  const fs::path old_cwd = fs::current_path();
  // The current folder changes so relative records paths can be tried. It is set back before any
  // expectation runs.
  fs::current_path(dir.path());
  std::ofstream("s.jsonl") << "x";
  std::ofstream("s.jsonl.todos.json") << "[]";
  fs::create_directories("sub");
  std::ofstream("sub/records.jsonl.skills.json") << "[]";
  SessionEntry bare;
  bare.records_path = "s.jsonl";
  SessionEntry nameless;
  // "sub/.." has no file name. The expected items show that the records member then defaults to
  // "records.jsonl", with side files looked up in its parent, "sub".
  nameless.records_path = "sub/..";
  const auto bare_items = export_items(bare, std::nullopt);
  const auto nameless_items = export_items(nameless, std::nullopt);
  fs::current_path(old_cwd);
  // A bare name's side files are looked up in "." and carry that folder in their source path.
  EXPECT_THAT(bare_items,
              ElementsAre(ExportItem{"s.jsonl", "s.jsonl"},
                          ExportItem{fs::path(".") / "s.jsonl.todos.json", "s.jsonl.todos.json"}));
  EXPECT_THAT(nameless_items, ElementsAre(ExportItem{"sub/..", "records.jsonl"},
                                          ExportItem{fs::path("sub") / "records.jsonl.skills.json",
                                                     "records.jsonl.skills.json"}));
}

// Expects keys in byte order, escaped quotes, two-space indent and no trailing newline. The file
// list keeps the order it was given, not sorted.
TEST(ExportManifest, KeysInByteOrderAndTheTimeWithAZeroOffset) {
  SessionEntry entry;
  entry.display_title = "fix \"the\" bug";
  entry.records_path = "/r/s.jsonl";
  EXPECT_EQ(manifest_text(entry, "s", at("2026-12-14T10:15:00Z"), {"s.jsonl", "blobs/b1"}),
            R"({
  "display_title": "fix \"the\" bug",
  "exported_at": "2026-12-14T10:15:00+00:00",
  "files": [
    "s.jsonl",
    "blobs/b1"
  ],
  "records_path": "/r/s.jsonl",
  "session_id": "s"
})");
  // Milliseconds, when given, are kept before the offset, and an empty file list prints as "[]".
  EXPECT_THAT(manifest_text(entry, "s", at("2026-12-14T10:15:00.250Z"), {}),
              HasSubstr("\"exported_at\": \"2026-12-14T10:15:00.250+00:00\",\n  \"files\": [],\n"));
}

// DOS dates pack year minus 1980 from bit 9, the month from bit 5, and the day. Times pack hours
// from bit 11, minutes from bit 5, and seconds halved: 55 s is stored as 27.
TEST(ExportDosTime, UtcFieldsAndTheEarliestDateOutsideTheRange) {
  const DosTime time = dos_time(at("2026-12-14T21:13:55Z"));
  EXPECT_EQ(time.date, ((2026 - 1980) << 9) | (12 << 5) | 14);
  EXPECT_EQ(time.time, (21 << 11) | (13 << 5) | (55 / 2));
  // A time before 1980 cannot be stored. It becomes 1980-01-01 00:00, a date of (1 << 5) | 1 = 33
  // and a time of 0.
  const DosTime early = dos_time(at("1979-12-31T23:59:59Z"));
  EXPECT_EQ(early.date, (1 << 5) | 1);
  EXPECT_EQ(early.time, 0);
}

// A session with everything an export can hold, in a home of its own.
class SessionExport : public ::testing::Test {
 protected:
  SessionExport() {
    fs::create_directories(records_dir() / "blobs" / "nested");
    fs::create_directories(app() / "tasks" / "task-1");
    write(records(), "{\"line\":1}\n");
    write(records_dir() / "s1.jsonl.todos.json", "[]");
    write(records_dir() / "blobs" / "b1", "blob one");
    write(records_dir() / "blobs" / "nested" / "b2", "blob two");
    write(app() / "tasks" / "task-1" / "stdout.txt", "out");
    write(app() / "cron.json", "{}");
    write(home_.path() / "secret.txt", "not for export");
    // A loop, a link out of the folder, a link that stays inside and a pipe.
    fs::create_directory_symlink(records_dir() / "blobs",
                                 records_dir() / "blobs" / "nested" / "loop");
    // Both of these links lead out of the records folder.
    fs::create_symlink(home_.path() / "secret.txt", records_dir() / "blobs" / "leak");
    fs::create_directory_symlink(home_.path(), records_dir() / "blobs" / "home");
    // A link that stays inside blobs. It is expected in the archive under its own name, with b1's
    // contents.
    fs::create_symlink(records_dir() / "blobs" / "b1", records_dir() / "blobs" / "alias");
    // A FIFO is not a regular file and must not appear as a member.
    EXPECT_EQ(::mkfifo((records_dir() / "blobs" / "pipe").c_str(), 0600), 0);

    entry_.id = "s1";
    entry_.display_title = "first";
    entry_.records_path = records();
    // The store is loaded from the records folder and given the entry. It is held by pointer, so
    // tests can add more entries before exporting.
    auto store = SessionStore::load(records_dir());
    EXPECT_TRUE(store.upsert(entry_));
    store_ = std::make_unique<SessionStore>(std::move(store));
    // A temporary file captures what the export prints, and said() reads it back.
    out_ = std::tmpfile();
  }
  ~SessionExport() override { std::fclose(out_); }

  fs::path app() const { return home_.path() / "app"; }
  fs::path records_dir() const { return app() / "records"; }
  fs::path records() const { return records_dir() / "s1.jsonl"; }
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    return platform::read_file(path, 1 << 20).value_or("<unreadable>");
  }
  std::string said() {
    // Rewinds first, because the export left the position at the end of what it wrote.
    std::rewind(out_);
    std::string text;
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out_)) text.append(buffer, n);
    return text;
  }

  tl::expected<void, std::string> export_to(const fs::path& output, std::string_view id = "s1") {
    // The app folder, a fixed export time, and the stream that receives the success message.
    return export_session(*store_, id, output, {app(), at("2026-12-14T21:13:55Z"), out_});
  }

  TempDir home_;
  SessionEntry entry_;
  std::unique_ptr<SessionStore> store_;
  std::FILE* out_ = nullptr;
};

TEST_F(SessionExport, AFolderNameCannotDriveTheTerminal) {
  // An escape sequence in the output path must be printed escaped, as the text "\x1b", not sent to
  // the terminal.
  const fs::path output = home_.path() / "clone\x1b[2J" / "s1.zip";
  auto exported = export_to(output);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(said(), std::string(mascot_glyph(GlyphRole::Success)) + " Exported session 's1' to " +
                        (home_.path() / "clone\\x1b[2J" / "s1.zip").string() + "\n");
}

TEST_F(SessionExport, HoldsTheSessionsFilesAndOnlyWhatLiesInsideItsFolders) {
  const fs::path output = home_.path() / "out" / "deeper" / "s1.zip";
  auto exported = export_to(output);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(said(), std::string(mascot_glyph(GlyphRole::Success)) + " Exported session 's1' to " +
                        output.string() + "\n");

  std::map<std::string, std::string> contents;
  std::vector<std::string> names;
  for (auto& [name, data] : members_of(output)) {
    names.push_back(name);
    contents[name] = data;
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "manifest.json");
  // Every member name except the final manifest.
  std::vector<std::string> files(names.begin(), names.end() - 1);
  std::vector<std::string> sorted = files;
  std::sort(sorted.begin(), sorted.end());
  // Sorted, the list must be exactly these. The leak, the home link, the loop's copies and the
  // pipe are absent, and secret.txt never appears.
  EXPECT_THAT(sorted, ElementsAre("blobs/alias", "blobs/b1", "blobs/nested/b2", "cron.json",
                                  "s1.jsonl", "s1.jsonl.todos.json", "tasks/task-1/stdout.txt"));
  EXPECT_EQ(contents["blobs/alias"], "blob one");
  EXPECT_EQ(contents["tasks/task-1/stdout.txt"], "out");
  // The list's own order, and a folder's files before its subfolders.
  EXPECT_EQ(files[0], "s1.jsonl");
  EXPECT_EQ(files[1], "s1.jsonl.todos.json");
  EXPECT_EQ(files.back(), "tasks/task-1/stdout.txt");
  // cron.json from the app folder comes after every blob and before the tasks files.
  EXPECT_EQ(files[files.size() - 2], "cron.json");
  EXPECT_EQ(files[files.size() - 3], "blobs/nested/b2");
  // The manifest lists the other members in archive order, and does not list itself.
  EXPECT_EQ(contents["manifest.json"],
            manifest_text(entry_, "s1", at("2026-12-14T21:13:55Z"), files));

  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  // The archive itself is made owner-only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto checked = testing::run_program({"/usr/bin/unzip", "-t", output.string()});
  EXPECT_EQ(checked.status, 0) << checked.out;
}

// Some unpackers split member names at a backslash: "x\..\..\evil.jsonl" would be written two
// folders above where the archive is unpacked.
TEST_F(SessionExport, NoMemberNameHoldsABackslash) {
  // In C++ each "\\" is one backslash, so these are real backslashes in file names. The expected
  // names replace each one with "_".
  const fs::path records = records_dir() / "x\\..\\..\\evil.jsonl";
  write(records, "{}\n");
  write(records_dir() / "x\\..\\..\\evil.jsonl.goals.json", "{}");
  write(records_dir() / "blobs" / "b\\..\\..\\b3", "blob three");
  SessionEntry entry = entry_;
  entry.id = "x\\..\\..\\evil";
  entry.records_path = records;
  ASSERT_TRUE(store_->upsert(entry));
  const fs::path output = home_.path() / "evil.zip";
  auto exported = export_to(output, entry.id);
  ASSERT_TRUE(exported) << exported.error();
  std::vector<std::string> names;
  for (auto& [name, data] : members_of(output)) names.push_back(name);
  for (const std::string& name : names) EXPECT_EQ(name.find('\\'), std::string::npos) << name;
  EXPECT_THAT(names, ::testing::IsSupersetOf({"x_.._.._evil.jsonl", "x_.._.._evil.jsonl.goals.json",
                                              "blobs/b_.._.._b3", "manifest.json"}));
}

TEST_F(SessionExport, RefusesAnOutputItWouldReadAndCreatesNothing) {
  // Second names for files and folders the export reads, made outside them. Refusals must
  // therefore go by which file a path is, not by its text.
  fs::create_hard_link(records_dir() / "s1.jsonl.todos.json", home_.path() / "todos-link");
  fs::create_directory_symlink(records_dir() / "blobs" / "nested", home_.path() / "into-blobs");
  fs::create_hard_link(records_dir() / "blobs" / "nested" / "b2", home_.path() / "blob-link");
  struct Case {
    fs::path output;
    std::string error;
  };
  const Case cases[] = {
      {records(), "that file is part of the export"},
      {home_.path() / "todos-link", "that file is part of the export"},
      {app() / "cron.json", "that file is part of the export"},
      {records_dir() / "blobs" / "new" / "s1.zip", "lies inside"},
      {home_.path() / "into-blobs" / "s1.zip", "lies inside"},
      {app() / "tasks" / "s1.zip", "lies inside"},
      // Found only while the folder is walked: a second name of a blob.
      {home_.path() / "blob-link", "that file is part of the export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Noted first, so the test can show a refused export neither created the output nor changed
    // it.
    const bool existed = fs::exists(c.output);
    const std::string before = existed ? read(c.output) : "";
    auto exported = export_to(c.output);
    ASSERT_FALSE(exported);
    EXPECT_THAT(exported.error(),
                StartsWith("refusing to write the archive to " + c.output.string()));
    EXPECT_THAT(exported.error(), HasSubstr(c.error));
    EXPECT_EQ(fs::exists(c.output), existed);
    if (existed) {
      EXPECT_EQ(read(c.output), before);
    }
  }
  // Refusal comes before any folder of the output path is made.
  EXPECT_FALSE(fs::exists(records_dir() / "blobs" / "new"));
  EXPECT_EQ(read(records()), "{\"line\":1}\n");
}

TEST_F(SessionExport, AFailureLeavesNoArchiveAndAnEarlierFileAlone) {
  const fs::path fresh = home_.path() / "fresh.zip";
  const fs::path earlier = home_.path() / "earlier.zip";
  write(earlier, "an older archive");
  // A regular file that opens but cannot be read from its start, whoever reads it.
  SessionEntry unreadable = entry_;
  unreadable.id = "unreadable";
  // The expected error shows that reading it fails with EIO.
  unreadable.records_path = "/proc/self/mem";
  ASSERT_TRUE(store_->upsert(unreadable));
  // Once with no file at the output and once over an existing one. The existing file must keep its
  // contents after the failure.
  for (const fs::path& output : {fresh, earlier}) {
    auto exported = export_to(output, "unreadable");
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), "failed to read /proc/self/mem: Input/output error");
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(read(earlier), "an older archive");
  // A failed export prints no success message.
  EXPECT_EQ(said(), "");
}

// A link in place of a session's own file could lead anywhere: the user's keys, or a whole
// folder of them.
TEST_F(SessionExport, TheSessionsOwnFilesAreTakenOnlyWhenTheyAreNotLinks) {
  fs::create_directories(home_.path() / ".ssh");
  write(home_.path() / ".ssh" / "id_rsa", "not for export");
  fs::remove(records_dir() / "s1.jsonl.todos.json");
  fs::create_symlink(home_.path() / ".ssh" / "id_rsa", records_dir() / "s1.jsonl.todos.json");
  // A folder link in place of a side file's name.
  fs::create_directory_symlink(home_.path() / ".ssh", records_dir() / "s1.jsonl.goals.json");
  fs::remove(app() / "cron.json");
  fs::create_symlink(home_.path() / "secret.txt", app() / "cron.json");
  // The records file itself is a link, for a second session.
  fs::create_symlink(home_.path() / "secret.txt", records_dir() / "linked.jsonl");
  SessionEntry linked = entry_;
  linked.id = "linked";
  linked.records_path = records_dir() / "linked.jsonl";
  ASSERT_TRUE(store_->upsert(linked));

  std::vector<std::string> notices;
  // Collects the notices the export gives, and the sink is removed right after both exports.
  platform::set_notice_sink([&](std::string_view text) { notices.emplace_back(text); });
  const fs::path output = home_.path() / "s1.zip";
  auto exported = export_to(output);
  auto exported_linked = export_to(home_.path() / "linked.zip", "linked");
  platform::set_notice_sink(nullptr);
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_TRUE(exported_linked) << exported_linked.error();

  std::vector<std::string> names;
  for (const auto& [name, data] : members_of(output)) {
    names.push_back(name);
    EXPECT_THAT(data, Not(HasSubstr("not for export"))) << name;
  }
  for (const auto& [name, data] : members_of(home_.path() / "linked.zip")) {
    names.push_back(name);
    EXPECT_THAT(data, Not(HasSubstr("not for export"))) << name;
  }
  // None of the linked names may appear as members in either archive.
  EXPECT_THAT(names, Each(Not(AnyOf(HasSubstr("todos"), HasSubstr("goals"), HasSubstr("cron"),
                                    HasSubstr("linked.jsonl")))));
  const auto left_out = [](const fs::path& path, std::string_view why) {
    return path.string() + " is left out of the export: " + std::string(why);
  };
  EXPECT_THAT(
      notices,
      ::testing::IsSupersetOf({
          left_out(records_dir() / "s1.jsonl.todos.json", "it is a link"),
          left_out(records_dir() / "s1.jsonl.goals.json", "it is a link"),
          left_out(app() / "cron.json", "it is a link"),
          left_out(records_dir() / "linked.jsonl", "it is a link"),
          left_out(records_dir() / "blobs" / "leak", "it is a link that leads out of its folder"),
      }));
}

// The archive library refuses a name holding a control character, and unpackers would write
// one to the terminal; made safe, names may meet, and none may be lost.
TEST_F(SessionExport, NamesAreMadeSafeAndTwoSourcesOfOneNameAreBothKept) {
  // The literal is split so "\x1b" is not read together with the following "b" as one longer hex
  // escape.
  const std::pair<std::string, std::string> blobs[] = {
      {"a\x1b"
       "b",
       "escape"},
      {"a_b", "plain"},
      {"a\tb", "tab"},
      {"c\xc2\x9b.txt", "csi"},
      {"c_.txt", "underscore"},
      {".hidden\x7f", "hidden"},
  };
  for (const auto& [name, data] : blobs) write(records_dir() / "blobs" / name, data);
  // Sessions whose records file is named like the manifest or the scheduled-job store.
  for (const std::string name : {"manifest.json", "cron.json"}) {
    write(records_dir() / name, "records of " + name);
    SessionEntry entry = entry_;
    entry.id = name;
    entry.records_path = records_dir() / name;
    ASSERT_TRUE(store_->upsert(entry));
  }

  ASSERT_TRUE(export_to(home_.path() / "s1.zip"));
  std::map<std::string, std::string> contents;
  for (auto& [name, data] : members_of(home_.path() / "s1.zip")) {
    // Keeps only blob members, with the "blobs/" prefix (six characters) removed.
    if (name.starts_with("blobs/")) contents[name.substr(6)] = data;
  }
  // Which of two sources gets the number follows the folder's listing order.
  const auto pair = [&](const std::string& first, const std::string& second) {
    return std::set<std::string>{contents[first], contents[second]};
  };
  // Three sources all become "a_b" once made safe. The later ones get "~2" and "~3", so none is
  // lost.
  EXPECT_EQ(std::set<std::string>({contents["a_b"], contents["a_b~2"], contents["a_b~3"]}),
            std::set<std::string>({"escape", "plain", "tab"}));
  // The number goes before the extension: "c_.txt" and "c_~2.txt".
  EXPECT_EQ(pair("c_.txt", "c_~2.txt"), std::set<std::string>({"csi", "underscore"}));
  EXPECT_EQ(contents[".hidden_"], "hidden");
  // With the fixture's b1, alias and nested/b2.
  EXPECT_EQ(contents.size(), 6u + 3u);

  for (const std::string name : {"manifest.json", "cron.json"}) {
    SCOPED_TRACE(name);
    auto exported = export_to(home_.path() / (name + ".zip"), name);
    ASSERT_TRUE(exported) << exported.error();
    const auto members = members_of(home_.path() / (name + ".zip"));
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members.back().first, "manifest.json");
    EXPECT_THAT(members.back().second, HasSubstr("\"session_id\": \"" + name + "\""));
    std::map<std::string, std::string> named(members.begin(), members.end());
    // The manifest keeps its own name, so records named manifest.json become "manifest~2.json".
    // For cron.json, the records file keeps the name and the app folder's cron.json becomes
    // "cron~2.json".
    const std::string numbered = name == "cron.json" ? "cron~2.json" : "manifest~2.json";
    EXPECT_EQ(named[name == "cron.json" ? "cron.json" : numbered], "records of " + name);
    if (name == "cron.json") {
      EXPECT_EQ(named[numbered], "{}");
    }
  }
}

// The output path is a link to a file that already holds data.
TEST_F(SessionExport, AnOutputLinkIsReplacedAndItsTargetLeftAlone) {
  const fs::path target = home_.path() / "target.txt";
  write(target, "mine");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const fs::path output = home_.path() / "out.zip";
  fs::create_symlink(target, output);
  auto exported = export_to(output);
  ASSERT_TRUE(exported) << exported.error();
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The link's target keeps its own mode and contents.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(read(target), "mine");
  // lstat looks at the output path itself, which must now be a regular 0600 file, not the link.
  ASSERT_EQ(::lstat(output.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(members_of(output).front().first, "s1.jsonl");
}

// Errors from the archive library name the member, with control characters shown escaped.
TEST(ZipArchiveWriterErrors, NameTheMemberTheLibraryRefused) {
  TempDir dir;
  auto writer = ZipArchiveWriter::open(dir.path() / "a.zip", at("2026-12-14T21:13:55Z"));
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->add_text("x", "1"));
  struct Case {
    std::string name;
    std::string error;
  };
  // A control character is refused, and so is a second member named "x" after the one added above.
  const Case cases[] = {
      {"a\x1b[2Jb", "failed to add a\\x1b[2Jb: Invalid argument"},
      {"x", "failed to add x: File already exists"},
  };
  for (const Case& c : cases) {
    auto added = writer->add_text(c.name, "2");
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(added.error(), c.error);
  }
}

TEST_F(SessionExport, AnUnknownIdCreatesNothing) {
  const fs::path output = home_.path() / "none" / "x.zip";
  auto exported = export_to(output, "S1");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(),
            std::string(mascot_glyph(GlyphRole::Error)) + " session 'S1' not found in index");
  // An unknown id fails before the output's parent folder is made.
  EXPECT_FALSE(fs::exists(output.parent_path()));
}

TEST_F(SessionExport, AMissingRecordsFileStillExportsTheRest) {
  fs::remove(records());
  const fs::path output = home_.path() / "s1.zip";
  ASSERT_TRUE(export_to(output));
  const auto members = members_of(output);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.front().first, "s1.jsonl.todos.json");
  EXPECT_THAT(members.back().second, HasSubstr("\"records_path\": \"" + records().string() + "\""));
}

}  // namespace
}  // namespace quorvel::cli::session_export
