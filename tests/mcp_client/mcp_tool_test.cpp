// An MCP tool as the agent sees it: its approvals are its own, a path reaches the server only
// when it lies inside the allowed folders (after any renaming of the arguments), an answer the
// server marks as an error is an error for the model, and a huge answer is cut as the bash tool
// cuts a command's output.
#include "mcp_client/mcp_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent_core/permissions/permission_policy.h"
#include "agent_core/tools/builtin/bash_foreground.h"
#include "fake_mcp_server.h"
#include "mcp_client/server_handle.h"

namespace quorvel::mcp_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeMcpServer;

std::shared_ptr<ServerHandle> handle_for(const std::string& url) {
  McpServerConfig config;
  config.name = "srv";
  config.url = url;
  return std::make_shared<ServerHandle>(config, std::nullopt, std::nullopt, nullptr);
}

McpTool tool(const std::string& name, nlohmann::json schema, std::shared_ptr<ServerHandle> server) {
  return McpTool("mcp__srv__" + name, "", std::make_shared<const std::string>(schema.dump()), name,
                 std::nullopt, std::move(server));
}

class McpToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-mcp-tool-XXXXXX";
    root_ = fs::canonical(mkdtemp(pattern));
    context_.working_dir = root_;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  agent_core::ToolContext context_;
  platform::CancelFlag never_;
};

TEST_F(McpToolTest, ApprovalsAreKeyedToTheToolItself) {
  namespace perm = agent_core::permissions;
  auto server = handle_for("http://127.0.0.1:1/mcp");
  const auto writer = tool("write_notes", nlohmann::json::object(), server);
  const auto other = tool("write_other", nlohmann::json::object(), server);
  EXPECT_EQ(writer.approval_kind({}), "write_file");
  EXPECT_EQ(writer.approval_key({}), perm::ApprovalKey::tool("mcp__srv__write_notes"));

  // "Always" at the prompt of the MCP tool approves that tool, and neither the built-in
  // write_file kind nor another MCP tool of the same kind.
  auto policy = perm::PermissionPolicy::with_rejecting_handler(agent_core::PermissionMode::Default);
  auto decide = [&](const agent_core::ToolHandler& handler) {
    return policy->decide_call(handler.name(), handler.approval_kind({}), handler.approval_key({}),
                               nlohmann::json::object(), &root_);
  };
  const auto asked = decide(writer);
  ASSERT_EQ(asked.kind, perm::CallDecision::Kind::Ask);
  policy->remember_decision(perm::ApprovalDecision::ApproveAll, true, asked.key);
  EXPECT_EQ(decide(writer).kind, perm::CallDecision::Kind::Admit);
  EXPECT_EQ(decide(other).kind, perm::CallDecision::Kind::Ask);
  EXPECT_FALSE(policy->is_auto_approved("write_file"));
}

TEST_F(McpToolTest, EveryPathLikeArgumentIsCheckedAfterRenaming) {
  // Not connected: a call that passes the check fails as not connected, one that does not never
  // gets that far.
  auto server = handle_for("http://127.0.0.1:1/mcp");
  const auto reader = tool("read_file", nlohmann::json::object(), server);
  struct Case {
    nlohmann::json arguments;
    std::string output;
  };
  const std::string not_connected = "MCP configuration error: server is not connected";
  const Case cases[] = {
      {{{"path", "inside.txt"}}, not_connected},
      {{{"path", "/etc/passwd"}}, "path /etc/passwd is outside allowed directories"},
      {{{"file_path", "/etc/passwd"}}, "path /etc/passwd is outside allowed directories"},
      {{{"path", "ok"}, {"project_path", "/etc"}}, "path /etc is outside allowed directories"},
      {{{"cwd", "../.."}}, "path ../.. is outside allowed directories"},
      {nlohmann::json::array({"/etc/passwd"}), not_connected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reader.call(c.arguments, context_, "c", never_).text(), c.output) << c.arguments;
  }
  // A tool without targets (the network kind) is not path-checked.
  const auto search = tool("web_search", nlohmann::json::object(), server);
  EXPECT_EQ(search.call({{"path", "/etc"}}, context_, "c", never_).text(), not_connected);
}

TEST_F(McpToolTest, AnAnswerMarkedAsAnErrorIsAnError) {
  FakeMcpServer fake;
  fake.on("tools/list", [](const nlohmann::json& message, httplib::Response& res) {
    testing::json_answer(
        res,
        testing::result_of(
            message,
            {{"tools",
              {{{"name", "lookup"},
                {"inputSchema",
                 {{"type", "object"}, {"properties", {{"path", nlohmann::json::object()}}}}}}}}}));
  });
  fake.on("tools/call", [](const nlohmann::json& message, httplib::Response& res) {
    const bool fail = message["params"]["arguments"].value("path", "") == "bad";
    testing::json_answer(
        res, testing::result_of(
                 message,
                 {{"isError", fail},
                  {"content", {{{"type", "text"}, {"text", fail ? "no such thing" : "found"}}}}}));
  });
  auto server = handle_for(fake.url());
  std::thread supervisor([server] { server->run(); });
  while (server->status().kind != ServerStatus::Kind::Connected) {
    std::this_thread::sleep_for(10ms);
  }
  // The model wrote file_path; the schema knows path.
  const auto lookup = tool("lookup", nlohmann::json::object(), server);
  EXPECT_EQ(lookup.call({{"file_path", "good"}}, context_, "c", never_),
            agent_core::ToolOutput::success("found"));
  EXPECT_EQ(lookup.call({{"file_path", "bad"}}, context_, "c", never_),
            agent_core::ToolOutput::error("no such thing"));
  EXPECT_EQ(fake.posts_of("tools/call").back().message["params"]["arguments"],
            nlohmann::json({{"path", "bad"}}));
  server->shutdown();
  supervisor.join();
}

TEST(McpToolResultTest, AnAnswerIsCutAtTheBashToolsBudgetOnACharacterBoundary) {
  const std::size_t budget = agent_core::bash::kOutputBudget;
  const std::string marker(agent_core::bash::kTruncatedMarker);
  EXPECT_EQ(marker, "\n[Output truncated after 16 MiB]");
  const std::string full(budget, 'a');
  EXPECT_EQ(capped_result_text(full), full);
  EXPECT_EQ(capped_result_text(full + "b"), full + marker);
  // "x" then two-byte characters: the budget ends inside one, which is left out whole.
  std::string wide = "x";
  while (wide.size() <= budget) wide += "\xC3\xA9";
  const std::string cut = capped_result_text(wide);
  EXPECT_EQ(cut.size(), budget - 1 + marker.size());
  EXPECT_EQ(cut.substr(0, budget - 1), wide.substr(0, budget - 1));
  EXPECT_TRUE(cut.ends_with("\xC3\xA9" + marker));
}

TEST_F(McpToolTest, AHugeAnswerReachesTheModelCut) {
  FakeMcpServer fake;
  const std::string huge(agent_core::bash::kOutputBudget + 4096, 'z');
  fake.on("tools/call", [&](const nlohmann::json& message, httplib::Response& res) {
    testing::json_answer(
        res, testing::result_of(message, {{"content", {{{"type", "text"}, {"text", huge}}}}}));
  });
  auto server = handle_for(fake.url());
  std::thread supervisor([server] { server->run(); });
  while (server->status().kind != ServerStatus::Kind::Connected) {
    std::this_thread::sleep_for(10ms);
  }
  const auto output = tool("echo", nlohmann::json::object(), server)
                          .call(nlohmann::json::object(), context_, "c", never_);
  EXPECT_EQ(output,
            agent_core::ToolOutput::success(std::string(agent_core::bash::kOutputBudget, 'z') +
                                            std::string(agent_core::bash::kTruncatedMarker)));
  server->shutdown();
  supervisor.join();
}

}  // namespace
}  // namespace quorvel::mcp_client
