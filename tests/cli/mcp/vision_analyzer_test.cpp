// Images described for a model without vision: which tool of the vision server is asked, with
// what argument, and what comes back, against a small vision server of our own over its
// standard streams.
#include "cli/mcp/vision_analyzer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "mcp_client/mcp_manager.h"
#include "platform/cancel_flag.h"
#include "platform/image/image_fixtures.h"

namespace quorvel::cli {
namespace {

using namespace std::chrono_literals;
using Kind = mcp_client::ServerStatus::Kind;
using mcp_client::McpServerConfig;

std::string base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return text;
}

std::string png_base64(std::uint32_t width, std::uint32_t height) {
  return base64(platform::image::testing::png_of(
      width, height, {}, [](std::uint32_t, std::uint32_t, int) { return 90u; }));
}

TEST(VisionToolTest, TheExactNameThenTheFirstNameHoldingImageVisionOrAnalysis) {
  const struct {
    std::vector<std::string> names;
    std::optional<std::string> chosen;
  } cases[] = {
      {{}, "image_analysis"},
      {{"extract_text", "image_analysis"}, "image_analysis"},
      {{"analyze_image", "image_analysis"}, "image_analysis"},
      {{"ui_to_code", "analyze_image"}, "analyze_image"},
      {{"extract_text", "video_analysis"}, "video_analysis"},
      {{"diagnose_vision", "analyze_image"}, "analyze_image"},
      {{"video_analysis", "diagnose_vision"}, "diagnose_vision"},
      // In the server's order, whatever the names' byte order.
      {{"zoom_image", "analyze_image"}, "zoom_image"},
      {{"Image_Analysis"}, "Image_Analysis"},
      {{"extract_text"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vision_tool_name(c.names), c.chosen) << ::testing::PrintToString(c.names);
  }
}

// The vision server started by a manager of its own, as the program starts it.
class VisionServer {
 public:
  explicit VisionServer(std::vector<std::string> args = {}) {
    McpServerConfig config;
    config.name = "zai_vision";
    config.command = QUORVEL_FAKE_VISION_SERVER;
    config.args = std::move(args);
    manager_ = std::make_unique<mcp_client::McpManager>(std::vector{config});
    manager_->start();
  }
  ~VisionServer() { manager_->shutdown_and_wait(); }

  bool connected() {
    for (int i = 0; i < 500; ++i) {
      if (manager_->server("zai_vision")->status().kind == Kind::Connected) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  McpVisionAnalyzer analyzer() const {
    return McpVisionAnalyzer(manager_->servers(), "zai_vision");
  }

 private:
  std::unique_ptr<mcp_client::McpManager> manager_;
};

TEST(VisionAnalyzerTest, TheVisionServerDescribesTheImage) {
  platform::CancelFlag never;
  for (const char* member : {"image", "image_url"}) {
    VisionServer server({"--member", member});
    ASSERT_TRUE(server.connected());
    auto analysis = server.analyzer().analyze("image/png", png_base64(7, 3), never);
    ASSERT_TRUE(analysis) << member << ": " << analysis.error();
    EXPECT_EQ(*analysis, "A fake description of a 7x3 PNG image.") << member;
  }
  // What the server marks as an error is still its answer.
  VisionServer server;
  ASSERT_TRUE(server.connected());
  EXPECT_EQ(server.analyzer().analyze("image/png", base64("not a png"), never),
            std::string("not a PNG image"));
}

TEST(VisionAnalyzerTest, WithoutAServerOrItsToolTheAnalysisFailsAtOnce) {
  platform::CancelFlag never;
  McpVisionAnalyzer none({}, "zai_vision");
  EXPECT_EQ(none.analyze("image/png", "", never),
            tl::unexpected(std::string("vision server 'zai_vision' not found")));

  McpServerConfig config;
  config.name = "zai_vision";
  config.command = "never-started";
  auto idle =
      std::make_shared<mcp_client::ServerHandle>(config, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(McpVisionAnalyzer(std::vector{idle}, "zai_vision").analyze("image/png", "", never),
            tl::unexpected(std::string(
                "vision MCP call failed: MCP configuration error: server is not connected")));

  VisionServer no_vision({"--tool", "ocr"});
  ASSERT_TRUE(no_vision.connected());
  EXPECT_EQ(no_vision.analyzer().analyze("image/png", png_base64(1, 1), never),
            tl::unexpected(std::string("no vision analysis tool found on MCP server")));
}

TEST(VisionAnalyzerTest, ANameHoldingImageIsTakenInTheServersOrder) {
  platform::CancelFlag never;
  // Listed extract_text, zoom_image, analyze_image: only zoom_image describes images, and it
  // comes first in the listing though not in byte order.
  VisionServer server({"--tool", "zoom_image", "--also", "analyze_image"});
  ASSERT_TRUE(server.connected());
  EXPECT_EQ(server.analyzer().analyze("image/png", png_base64(2, 5), never),
            std::string("A fake description of a 2x5 PNG image."));
}

}  // namespace
}  // namespace quorvel::cli
