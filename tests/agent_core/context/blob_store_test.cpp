/*
 * Tests the blob store that moves long tool results out of the history into files beside the
 * records file, and the reference text that points back to them. A context given a records path
 * opens a private blobs folder next to that file; a tool result longer than the threshold is
 * written under a fresh id and replaced in history by a reference, which resolve_blobs and the
 * token estimate expand back to the full text. The helpers read, write and stat files directly, so
 * the tests can check file contents and permissions and plant blobs of their own.
 */
#include "agent_core/context/blob_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent_core/context/context_fixture.h"
#include "agent_core/context/conversation_context.h"
#include "lm_bridge/content_text.h"

namespace quorvel::agent_core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The two ids differ only in their last character, and both pass as well-formed blob ids.
constexpr std::string_view kIdA = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kIdB = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// If stat fails, info stays zeroed and the mode reads 0, which fails every mode check below.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class BlobContext : public ::testing::Test {
 protected:
  ConversationContext make() {
    // Records at s/r.jsonl put the blobs folder at s/blobs, which is the path blobs() returns.
    return ConversationContext("sys", 128000).with_records_path(dir_.path() / "s" / "r.jsonl");
  }
  fs::path blobs() const { return dir_.path() / "s" / "blobs"; }

  TempDir dir_;
};

TEST_F(BlobContext, ToolResultsLongerThanTheThresholdBecomeReferences) {
  auto context = make();
  ASSERT_NE(context.blob_store(), nullptr);
  EXPECT_EQ(mode_of(blobs()), 0700u);
  // A result of 2000 bytes stays inline and one of 2001 is offloaded, so only text longer than
  // 2000 bytes moves out.
  const std::string inline_text(2000, 'i');
  const std::string long_text(2001, 'l');
  ASSERT_TRUE(context.push_tool_result(result("A", inline_text)));
  ASSERT_TRUE(context.push_tool_result(result("B", long_text)));
  EXPECT_EQ(context.history()[0], result("A", inline_text));

  const Message& offloaded = context.history()[1];
  ASSERT_EQ(offloaded.content.size(), 1u);
  const std::string reference = lm_bridge::message_text(offloaded);
  const auto match = find_blob_reference(reference);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->begin, 0u);
  EXPECT_EQ(match->end, reference.size());
  // The reference is the message's whole text from start to end, always 39 bytes long.
  EXPECT_EQ(reference.size(), 39u);
  EXPECT_TRUE(is_blob_id(match->id));
  EXPECT_EQ(offloaded.tool_call_id, "B");
  const fs::path file = blobs() / std::string(match->id);
  EXPECT_EQ(read_file(file), long_text);
  // Each blob file is readable only by its owner (0600), inside a folder open only to its owner
  // (0700).
  EXPECT_EQ(mode_of(file), 0600u);

  // The model and the estimate see the full text.
  EXPECT_EQ(lm_bridge::message_text(context.resolve_blobs(offloaded)), long_text);
  // "sys" is 3 bytes, and the two results count at full length even though one is stored as a
  // reference: 4004 ASCII bytes at a quarter token each give 1001.
  EXPECT_EQ(context.estimated_tokens(), (3 + 2000 + 2001) / 4);
}

TEST_F(BlobContext, OtherPartsOfAnOffloadedResultAreDropped) {
  auto context = make();
  // The image and think parts are discarded; only the single reference part remains.
  Message m = result("A", std::string(3000, 'x'));
  m.content.push_back(ContentPart::image_url("https://x/i.png"));
  m.content.push_back(ContentPart::think("why"));
  ASSERT_TRUE(context.push_tool_result(std::move(m)));
  ASSERT_EQ(context.history()[0].content.size(), 1u);
  EXPECT_TRUE(find_blob_reference(lm_bridge::message_text(context.history()[0])));
}

TEST_F(BlobContext, UserAndAssistantMessagesStayInline) {
  auto context = make();
  // push_tool_result takes user and assistant messages but never offloads them, even at 5000
  // bytes, so the blobs folder stays empty.
  ASSERT_TRUE(context.push_tool_result(user(std::string(5000, 'u'))));
  ASSERT_TRUE(context.push_tool_result(assistant(std::string(5000, 'a'))));
  EXPECT_EQ(context.history()[0], user(std::string(5000, 'u')));
  EXPECT_EQ(context.history()[1], assistant(std::string(5000, 'a')));
  EXPECT_TRUE(fs::is_empty(blobs()));
}

TEST(BlobWithoutRecords, NoStoreKeepsResultsInlineAndExpandsNothing) {
  // With no records path there is no store, so a reference inside a result stays literal text and
  // the estimate counts the text exactly as written.
  ConversationContext context("", 128000);
  EXPECT_EQ(context.blob_store(), nullptr);
  const std::string text = fmt::format("{} and {}", std::string(3000, 'x'), blob_reference(kIdA));
  ASSERT_TRUE(context.push_tool_result(result("A", text)));
  EXPECT_EQ(context.history()[0], result("A", text));
  EXPECT_EQ(context.resolve_blobs(context.history()[0]), result("A", text));
  EXPECT_EQ(context.estimated_tokens(), text.size() / 4);
}

TEST_F(BlobContext, ReferencesExpandOrSayTheBlobIsMissing) {
  auto context = make();
  const BlobStore& store = *context.blob_store();
  write_file(blobs() / std::string(kIdA), "AAA");
  // The byte 0xff is not valid UTF-8, and expansion replaces it with U+FFFD.
  write_file(blobs() / std::string(kIdB), "b\xff");
  write_file(dir_.path() / "s" / "secret", "SECRET");
  const std::string missing_id = "01ARZ3NDEKTSV4RRFFQ69G5FAX";
  struct Row {
    std::string text;
    std::string expanded;
  };
  // Text shaped like a reference is replaced by the "missing" notice when its id is malformed
  // (path-like, too short or lower-case), but an empty id leaves the text untouched. In the last
  // row an opening that never closes does not swallow the real reference that follows it.
  const std::vector<Row> rows = {
      {"plain", "plain"},
      {blob_reference(kIdA), "AAA"},
      {fmt::format("x{}y{}z", blob_reference(kIdA), blob_reference(kIdA)), "xAAAyAAAz"},
      {blob_reference(kIdB), "b\uFFFD"},
      {blob_reference(missing_id), fmt::format("[blob {} missing]", missing_id)},
      {"<blob id=\"\"/>", "<blob id=\"\"/>"},
      {"<blob id=\"../secret\"/>", "[blob ../secret missing]"},
      {"<blob id=\"a/b\"/>", "[blob a/b missing]"},
      {"<blob id=\"01ARZ3NDEKTSV4RRFFQ69G5FA\"/>", "[blob 01ARZ3NDEKTSV4RRFFQ69G5FA missing]"},
      {"<blob id=\"01arz3ndektsv4rrffq69g5fav\"/>", "[blob 01arz3ndektsv4rrffq69g5fav missing]"},
      // A quote inside the id ends it; the text does not match there and is kept.
      {"<blob id=\"ab\"c\"/>", "<blob id=\"ab\"c\"/>"},
      {fmt::format("<blob id=\"x{}", blob_reference(kIdA)), "<blob id=\"xAAA"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(expand_blob_refs(row.text, store), row.expanded) << row.text;
    // expanded_length must match the expansion byte for byte in every row, including the 3-byte
    // U+FFFD.
    EXPECT_EQ(expanded_length(row.text, store), row.expanded.size()) << row.text;
  }
  EXPECT_EQ(store.get("../secret"), std::nullopt);
  // path_for refuses ids that would leave the folder or name it, so get can never read the
  // "secret" file beside it.
  EXPECT_FALSE(store.path_for("../secret"));
  EXPECT_FALSE(store.path_for("."));
}

TEST_F(BlobContext, ExpandedContentIsNotScannedAgain) {
  auto context = make();
  // Blob A holds a reference to B, yet expansion runs one pass only and returns that reference
  // unchanged.
  write_file(blobs() / std::string(kIdA), blob_reference(kIdB));
  write_file(blobs() / std::string(kIdB), "inner");
  EXPECT_EQ(expand_blob_refs(blob_reference(kIdA), *context.blob_store()), blob_reference(kIdB));
}

TEST_F(BlobContext, MissingBlobCountsWithTheMissingTextInTheEstimate) {
  auto context = make();
  const std::string ref = blob_reference(kIdA);
  context.restore_history({calls({"A"}), result("A", ref)});
  const std::string missing = fmt::format("[blob {} missing]", kIdA);
  // "sys", then the call's id, name and arguments, then the expanded reference.
  EXPECT_EQ(context.estimated_tokens(), (3 + 1 + 9 + 2 + missing.size()) / 4);
  EXPECT_EQ(lm_bridge::message_text(context.project_default().back()), missing);
}

TEST_F(BlobContext, AWriteFailureLeavesTheHistoryWithoutTheResult) {
  auto context = make();
  // A plain file at the blobs path makes the write fail with "Not a directory"; the error is a
  // Config error and the result is not added to the history.
  fs::remove_all(blobs());
  write_file(blobs(), "in the way");
  const auto pushed = context.push_tool_result(result("A", std::string(2001, 'x')));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind(), AgentError::Kind::Config);
  EXPECT_TRUE(pushed.error().display().starts_with("Configuration error: failed to write blob "))
      << pushed.error().display();
  EXPECT_TRUE(pushed.error().display().ends_with(": Not a directory"));
  EXPECT_TRUE(context.history().empty());
}

TEST_F(BlobContext, ATakenIdIsNeverOverwritten) {
  std::vector<std::string> ids = {std::string(kIdA), std::string(kIdB)};
  std::size_t next = 0;
  // The generator hands out kIdA first and kIdB second; because kIdA is already a file, store
  // moves on to kIdB rather than overwriting it.
  auto store = BlobStore::open(blobs(), [&] { return ids[next++]; });
  ASSERT_TRUE(store);
  write_file(blobs() / std::string(kIdA), "older");
  const auto id = (*store)->store("newer");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kIdB);
  EXPECT_EQ(read_file(blobs() / std::string(kIdA)), "older");
  EXPECT_EQ((*store)->get(kIdB), "newer");

  // write with an explicit id creates the file only if it does not exist yet, so an existing id
  // fails with "File exists", and a path-like id is refused outright.
  const auto again = (*store)->write(kIdA, "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), fmt::format("failed to write blob {}: File exists", kIdA));
  EXPECT_FALSE((*store)->write("../escape", "x"));
  EXPECT_FALSE(fs::exists(dir_.path() / "s" / "escape"));
}

TEST_F(BlobContext, ResumedBlobsAreReadFromDisk) {
  auto context = make();
  write_file(blobs() / std::string(kIdA), "from disk");
  EXPECT_EQ(context.blob_store()->get(kIdA), "from disk");
  fs::remove(blobs() / std::string(kIdA));
  // get reads from disk on every call, so a removed file is missing at once.
  EXPECT_EQ(context.blob_store()->get(kIdA), std::nullopt);  // not cached
}

TEST(BlobRecordsPath, UncreatableBlobFolderLeavesNoStoreButSetsThePath) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // The blobs folder cannot be created below a regular file, so the context has no store but still
  // keeps the records path it was given.
  auto context = ConversationContext("", 1000).with_records_path(dir.path() / "file" / "r.jsonl");
  EXPECT_EQ(context.blob_store(), nullptr);
  EXPECT_EQ(context.records_path(), dir.path() / "file" / "r.jsonl");
  EXPECT_FALSE(BlobStore::open(dir.path() / "file" / "blobs"));
}

TEST(BlobRecordsPath, BareFileNameUsesBlobsInTheCurrentFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // The current folder is shared by the whole process, so the results are saved into bools and the
  // folder is restored before any check runs.
  fs::current_path(dir.path());
  auto context = ConversationContext("", 1000).with_records_path("r.jsonl");
  const bool has_store = context.blob_store() != nullptr;
  const bool made = fs::is_directory(dir.path() / "blobs");
  fs::current_path(before);
  EXPECT_TRUE(has_store);
  EXPECT_TRUE(made);
}

}  // namespace
}  // namespace quorvel::agent_core
