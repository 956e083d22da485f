#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent_core/background/background_fixture.h"
#include "agent_core/background/task_files.h"
#include "agent_core/context/blob_store.h"
#include "agent_core/tools/builtin/task_list_tool.h"
#include "agent_core/tools/builtin/task_output_tool.h"
#include "agent_core/tools/builtin/task_stop_tool.h"
#include "platform/cancel_flag.h"
#include "support/child_usage.h"

namespace quorvel::agent_core::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(TaskToolDefinitions, NamesDescriptionsAndSortedSchemas) {
  EXPECT_EQ(TaskListTool().definition().name, "task_list");
  EXPECT_EQ(TaskListTool().definition().parameters.dump(),
            R"({"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(TaskOutputTool().definition().description,
            "Return the captured stdout/stderr of a background task.");
  EXPECT_EQ(
      TaskOutputTool().definition().parameters.dump(),
      R"({"properties":{"id":{"description":"Task id","type":"string"},"limit":{"description":"Maximum lines to return","type":"integer"},"offset":{"description":"0-based line offset","type":"integer"}},"required":["id"],"type":"object"})");
  EXPECT_EQ(TaskStopTool().definition().description, "Stop a running background task by id.");
  EXPECT_EQ(
      TaskStopTool().definition().parameters.dump(),
      R"({"properties":{"id":{"description":"Task id","type":"string"}},"required":["id"],"type":"object"})");
  EXPECT_EQ(TaskListTool().approval_kind({}), "silent");
  EXPECT_TRUE(TaskStopTool().affected_paths({{"id", "task-1"}}).empty());
}

TEST(TaskOutputListing, OffsetAndLimitCountAcrossBothStreams) {
  struct Case {
    std::uint64_t offset;
    std::optional<std::uint64_t> limit;
    std::string listing;
  };
  const Case cases[] = {
      {0, std::nullopt, "stdout:\n  0: a\n  1: b\nstderr:\n  2: x"},
      {2, std::nullopt, "stdout:\nstderr:\n  2: x"},
      {5, std::nullopt, "stdout:\nstderr:"},
      {0, 2, "stdout:\n  0: a"},
      {0, 0, ""},
      {1, 3, "stdout:\n  1: b\nstderr:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task_output_listing("a\r\nb\n", "x\n", c.offset, c.limit), c.listing)
        << c.offset << " " << c.limit.value_or(99);
  }
  EXPECT_EQ(task_output_listing("", "e", 0, std::nullopt), "stderr:\n  0: e");
  EXPECT_EQ(task_output_listing("", "", 0, std::nullopt), "");
}

TEST(TaskOutputListing, LineEndsAndNumbersOfSeveralDigits) {
  const struct {
    std::string out;
    std::string err;
    std::uint64_t offset;
    std::string listing;
  } cases[] = {
      {"\n", "", 0, "stdout:\n  0: "},
      {"a\n\nb", "", 1, "stdout:\n  1: \n  2: b"},
      // A carriage return counts only right before a line feed.
      {"a\r", "\r\n", 0, "stdout:\n  0: a\r\nstderr:\n  1: "},
      {"0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n", "e\n", 9, "stdout:\n  9: 9\nstderr:\n  10: e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task_output_listing(c.out, c.err, c.offset, std::nullopt), c.listing) << c.out;
  }
}

class TaskToolsTest : public BackgroundFixture {
 protected:
  void SetUp() override {
    BackgroundFixture::SetUp();
    context_.working_dir = dir_;
    context_.background = manager_;
  }

  ToolOutput call(const ToolHandler& tool, json arguments) {
    return tool.call(std::move(arguments), context_, "call-1", cancel_);
  }

  ToolContext context_;
  platform::CancelFlag cancel_;
};

TEST_F(TaskToolsTest, IdIsRequiredAndUnknownIdsAreNotFound) {
  const TaskOutputTool output;
  const TaskStopTool stop;
  for (const ToolHandler* tool :
       {static_cast<const ToolHandler*>(&output), static_cast<const ToolHandler*>(&stop)}) {
    for (const json& arguments :
         {json::object(), json{{"id", 3}}, json{{"id", ""}}, json(nullptr)}) {
      EXPECT_EQ(call(*tool, arguments), ToolOutput::error("id is required")) << arguments.dump();
    }
    EXPECT_EQ(call(*tool, {{"id", "task-9"}}), ToolOutput::error("Task task-9 not found"));
    EXPECT_EQ(call(*tool, {{"id", "TASK-1"}}), ToolOutput::error("Task TASK-1 not found"));
  }
}

TEST_F(TaskToolsTest, ListOutputAndStopATask) {
  EXPECT_EQ(call(TaskListTool(), json::object()), ToolOutput::success("No background tasks."));

  const std::string running = shell("sleep 100");
  ASSERT_TRUE(eventually([&] { return manager_->status(running) == TaskStatus::Running; }));
  EXPECT_EQ(
      call(TaskListTool(), json::object()),
      ToolOutput::success(fmt::format("{} [running] sleep 100 (cwd: {})", running, dir_.string())));
  EXPECT_EQ(call(TaskOutputTool(), {{"id", running}}), ToolOutput::success(""));
  EXPECT_EQ(call(TaskStopTool(), {{"id", running}}),
            ToolOutput::success("Stopped task " + running));
  notices(1);

  const std::string done = shell("printf 'a\\r\\nb\\n'; echo x >&2");
  notices(1);
  EXPECT_EQ(call(TaskOutputTool(), {{"id", done}}),
            ToolOutput::success("stdout:\n  0: a\n  1: b\nstderr:\n  2: x"));
  EXPECT_EQ(call(TaskOutputTool(), {{"id", done}, {"offset", -4}, {"limit", -1}}),
            ToolOutput::success("stdout:\n  0: a\n  1: b\nstderr:\n  2: x"));
  EXPECT_EQ(call(TaskOutputTool(), {{"id", done}, {"offset", 2.0}, {"limit", 2}}),
            ToolOutput::success("stdout:\n  0: a"));
  // Stopping an ended task is accepted and leaves its status.
  EXPECT_EQ(call(TaskStopTool(), {{"id", done}}), ToolOutput::success("Stopped task " + done));
  EXPECT_EQ(manager_->status(done), TaskStatus::Completed);

  EXPECT_EQ(
      call(TaskListTool(), json::object()).text(),
      fmt::format("{} [stopped] sleep 100 (cwd: {})\n{} [completed] printf 'a\\r\\nb\\n'; echo "
                  "x >&2 (cwd: {})",
                  running, dir_.string(), done, dir_.string()));
}

TEST_F(TaskToolsTest, OutputFileWithForeignBytesIsShownLossily) {
  const std::string id = shell("true");
  notices(1);
  { std::ofstream(root_ / id / "stdout.txt", std::ios::binary) << "ok\n\xff\xfe\nend"; }
  EXPECT_EQ(call(TaskOutputTool(), {{"id", id}}),
            ToolOutput::success("stdout:\n  0: ok\n  1: \uFFFD\uFFFD\n  2: end"));
}

class TaskToolsHeavy : public TaskToolsTest {};

// 16 MiB of kept output in two-byte lines lists as about 110 MB; a string per line or a
// vector of line views would hold several times that.
TEST_F(TaskToolsHeavy, ListingOfAFullOutputCostsAboutItsOwnSize) {
  const std::string id = shell("yes | head -n 20000000");
  notices(1, std::chrono::minutes(3));
  ASSERT_GE(std::filesystem::file_size(root_ / id / "stdout.txt"), kTaskOutputCap);
  BlobStore* blobs = nullptr;
  auto store = BlobStore::open(dir_ / "blobs");
  ASSERT_TRUE(store);
  blobs = store->get();
  const auto usage = quorvel::testing::run_measured([&] {
    ToolOutput output = call(TaskOutputTool(), {{"id", id}});
    if (output.is_error || output.content.size() != 1) return false;
    const std::string* text = output.content.front().as_text();
    if (text == nullptr || !text->starts_with("stdout:\n  0: y\n  1: y\n")) return false;
    if (text->find("  8388607: y\n") == std::string::npos) return false;
    // As the context does: the text goes to a blob, the message keeps a reference.
    auto blob = blobs->store(*text);
    output = {};
    return blob.has_value();
  });
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->succeeded);
  usage->print("task_output of 16 MiB");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(usage->peak_mib, 250.0);
#endif
}

TEST(TaskToolsWithoutManager, ListIsEmptyAndIdsAreUnknown) {
  ToolContext context;
  platform::CancelFlag cancel;
  EXPECT_EQ(TaskListTool().call(json::object(), context, "c", cancel),
            ToolOutput::success("No background tasks."));
  EXPECT_EQ(TaskStopTool().call({{"id", "task-1"}}, context, "c", cancel),
            ToolOutput::error("Task task-1 not found"));
}

}  // namespace
}  // namespace quorvel::agent_core::testing
