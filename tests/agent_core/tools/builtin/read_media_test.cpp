/*
 * Tests read_media: its schema, media type taken from the extension, size cap, error texts, and
 * what comes back for models with and without vision. A temporary tree with work and outside
 * folders is set up fresh for each test. run() builds the tool with an environment lookup backed
 * by environment_, and with_model() and the image analyzer field of context_ select the path
 * taken. Images for a vision model are scaled to a maximum edge (2000 px, or an environment
 * override), turned upright by their orientation tag, and sent as a base64 data URL after a text
 * note. Video, audio and GIF are sent whole. Without vision, images go to the analyzer when one is
 * set, and otherwise a plain notice is returned.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent_core/agent_loop/llm_adapter.h"
#include "agent_core/tools/builtin/read_media_tool.h"
#include "agent_core/tools/image_analyzer.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"
#include "platform/image/image_decode.h"
#include "platform/image/image_fixtures.h"
#include "platform/image/image_scale.h"

namespace quorvel::agent_core {
namespace {

namespace fs = std::filesystem;
using conversation::ContentPart;
namespace img = platform::image;
using img::testing::gradient_image;
using img::testing::jpeg_of;
using img::testing::png_of;

// A model whose only trait that matters here is whether it takes images.
class VisionModel final : public AgentModel {
 public:
  // Only supports_vision() matters to these tests. The generate calls fail with Cancelled and are
  // not expected to be reached.
  explicit VisionModel(bool vision) : vision_(vision) {}
  std::string model() const override { return "test-model"; }
  bool is_retryable(const lm_bridge::LlmError&) const override { return false; }
  bool supports_vision() const override { return vision_; }
  tl::expected<ModelReply, lm_bridge::LlmError> generate(std::vector<conversation::Message>,
                                                         std::vector<conversation::Tool>,
                                                         const StreamSinks&,
                                                         const CancelHandle&) const override {
    return tl::unexpected(lm_bridge::LlmError::Cancelled{});
  }
  tl::expected<std::string, lm_bridge::LlmError> generate_text(std::vector<conversation::Message>,
                                                               std::optional<std::uint32_t>,
                                                               const CancelHandle&) const override {
    return tl::unexpected(lm_bridge::LlmError::Cancelled{});
  }

 private:
  bool vision_;
};

class RecordingAnalyzer final : public ImageAnalyzer {
 public:
  explicit RecordingAnalyzer(tl::expected<std::string, std::string> answer)
      : answer_(std::move(answer)) {}
  // Each call's MIME type and base64 data are recorded, and the fixed answer, success or error, is
  // returned.
  tl::expected<std::string, std::string> analyze(const std::string& mime_type,
                                                 const std::string& base64_data,
                                                 const platform::CancelFlag&) override {
    // The lock guards calls_, so calls() can copy the list while analyze() appends to it.
    std::lock_guard lock(mutex_);
    calls_.emplace_back(mime_type, base64_data);
    return answer_;
  }
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  tl::expected<std::string, std::string> answer_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

std::string base64_of(const std::string& bytes) {
  // Each 3 input bytes take 4 output characters, and the extra byte holds the terminating NUL that
  // EVP_EncodeBlock writes. For 5 bytes that is 4*((5+2)/3)+1 = 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The text is trimmed to the returned count, 8 for 5 bytes, which drops the NUL.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string bytes_of_data_url(const std::string& url, const std::string& mime) {
  const std::string prefix = "data:" + mime + ";base64,";
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 60);
  if (!url.starts_with(prefix)) return {};
  const std::string text = url.substr(prefix.size());
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, so the result is
  // first sized as if it had none.
  std::string bytes(text.size() / 4 * 3, '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  // Padding bytes decode as extra zeros and are cut off: "MTIzNDU=" decodes to 6 bytes, and one
  // "=" trims that to 5.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(bytes.size() - padding);
  return bytes;
}

const std::string& image_url_of(const ContentPart& part) {
  const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value);
  EXPECT_NE(image, nullptr);
  // A static empty string lets the function still return a valid reference after the failed
  // expectation.
  static const std::string none;
  return image != nullptr ? image->image_url.url : none;
}

class ReadMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "read-media-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The canonical form has no symlinks, so at() builds the same resolved paths that the tool's
    // messages name.
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "outside");
    context_.working_dir = root_ / "work";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / "work" / name, std::ios::binary) << bytes;
    return at(name);
  }
  std::string at(const std::string& name) const { return (root_ / "work" / name).string(); }

  void with_model(bool vision) { context_.subagent_model = std::make_shared<VisionModel>(vision); }

  ToolOutput run(nlohmann::json arguments) {
    // Each call builds a fresh tool whose environment lookup reads environment_, so a test can set
    // variables before calling read().
    const ReadMediaTool tool([this](std::string_view name) -> std::optional<std::string> {
      auto it = environment_.find(std::string(name));
      if (it == environment_.end()) return std::nullopt;
      return it->second;
    });
    return tool.call(std::move(arguments), context_, "call-1", cancel_);
  }
  ToolOutput read(const std::string& name, bool full_resolution = false) {
    nlohmann::json arguments = {{"path", name}};
    if (full_resolution) arguments["full_resolution"] = true;
    return run(std::move(arguments));
  }

  // This is the notice for supported media that cannot be shown because the model lacks vision.
  static std::string no_vision_text(const std::string& path, const std::string& mime,
                                    std::size_t size) {
    return "Media file '" + path + "' (" + mime + ", " + std::to_string(size) +
           " bytes). The current model does not support vision, so the image/video content "
           "cannot be shown.";
  }

  fs::path root_;
  ToolContext context_;
  std::map<std::string, std::string> environment_;
  platform::CancelFlag cancel_;
};

TEST_F(ReadMediaTest, DefinitionAsTheModelSeesIt) {
  const ReadMediaTool tool;
  const conversation::Tool& definition = tool.definition();
  EXPECT_EQ(definition.name, "read_media");
  // Only the description's length is fixed here. The parameters are checked as exact text.
  EXPECT_EQ(definition.description.size(), 99u);
  EXPECT_EQ(definition.parameters.dump(),
            R"({"properties":{"full_resolution":{"description":"Skip image downscaling and )"
            R"(return the file at native resolution. Fails implicitly if it exceeds model )"
            R"(limits.","type":"boolean"},"path":{"description":"Path to the media file",)"
            R"("type":"string"}},"required":["path"],"type":"object"})");
  EXPECT_EQ(tool.approval_kind({}), "silent");
  EXPECT_EQ(tool.affected_paths({{"path", "a.png"}}),
            (std::vector<PathAccess>{{PathAccessKind::Read, "a.png"}}));
  EXPECT_EQ(tool.affected_paths({{"path", 7}}),
            (std::vector<PathAccess>{{PathAccessKind::Read, ""}}));
}

// Without vision every supported file comes back as the plain notice naming its type.
TEST_F(ReadMediaTest, MediaTypeComesFromTheExtension) {
  // No model is set, so each file yields the no-vision notice naming its type. The last extension
  // decides the type, matched without regard to case, as "q.tar.Png" shows.
  const std::map<std::string, std::string> supported = {
      {"a.png", "image/png"},       {"photo.JPG", "image/jpeg"},   {"b.jpeg", "image/jpeg"},
      {"c.gif", "image/gif"},       {"d.webp", "image/webp"},      {"e.bmp", "image/bmp"},
      {"f.svg", "image/svg+xml"},   {"g.mp4", "video/mp4"},        {"h.MOV", "video/quicktime"},
      {"i.avi", "video/x-msvideo"}, {"j.mkv", "video/x-matroska"}, {"k.webm", "video/webm"},
      {"l.mp3", "audio/mpeg"},      {"m.wav", "audio/wav"},        {"n.ogg", "audio/ogg"},
      {"o.m4a", "audio/mp4"},       {"p.flac", "audio/flac"},      {"q.tar.Png", "image/png"},
  };
  for (const auto& [name, mime] : supported) {
    const ToolOutput out = read(put(name, "12345"));
    EXPECT_FALSE(out.is_error) << name;
    EXPECT_EQ(out.text(), no_vision_text(at(name), mime, 5)) << name;
  }
  // A name that is only ".png", one ending in a dot, or one whose extension has an invalid byte
  // all count as unknown types.
  for (const std::string name :
       {"photo.jpe", "photo.tif", "noextension", ".png", "trailing.", "bad.\xFFpng"}) {
    const ToolOutput out = read(put(name, "12345"));
    EXPECT_TRUE(out.is_error) << name;
    // Shown lossily: an invalid byte of the name becomes U+FFFD.
    EXPECT_EQ(out.text(),
              "Unsupported or unknown media type for " + platform::display_path(fs::path(at(name))))
        << name;
  }
}

TEST_F(ReadMediaTest, FailuresNameTheResolvedPath) {
  // Not found is reported before the type check, so even a ".txt" name gives "File not found".
  EXPECT_EQ(read("missing.mp3"), ToolOutput::error("File not found: " + at("missing.mp3")));
  EXPECT_EQ(read("missing.txt"), ToolOutput::error("File not found: " + at("missing.txt")));

  std::ofstream(root_ / "outside" / "x.png") << "x";
  const ToolOutput outside = read((root_ / "outside" / "x.png").string());
  EXPECT_TRUE(outside.is_error);
  EXPECT_NE(outside.text().find("outside allowed directories"), std::string::npos)
      << outside.text();

  // A directory with a media extension fails on the read, not on its type.
  fs::create_directories(root_ / "work" / "folder.png");
  EXPECT_EQ(read("folder.png"),
            ToolOutput::error("Failed to read " + at("folder.png") + ": Is a directory"));

  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo(at("pipe.wav").c_str(), 0600), 0);
  EXPECT_EQ(read("pipe.wav"),
            ToolOutput::error("Failed to read " + at("pipe.wav") + ": not a regular file"));
}

TEST_F(ReadMediaTest, SizeCapIncludesItsOwnValue) {
  // The cap is inclusive: exactly 104857600 bytes passes, and one byte more fails.
  for (const std::uint64_t size : {kMaxMediaBytes, kMaxMediaBytes + 1}) {
    const std::string path = at("big.mp3");
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);  // sparse: no disk used
    const ToolOutput out = read("big.mp3");
    if (size == kMaxMediaBytes) {
      EXPECT_EQ(out, ToolOutput::success(no_vision_text(path, "audio/mpeg", size)));
    } else {
      EXPECT_EQ(out, ToolOutput::error("File " + path +
                                       " is too large (104857601 bytes; max 104857600 bytes)"));
    }
  }
}

TEST_F(ReadMediaTest, VisionModelGetsAJpegShrunkToTheMaxEdgeWithANote) {
  with_model(true);
  // At 4000x3000 the image is over the default edge, so it is halved to 2000x1500 and comes back
  // as a note plus the image.
  const std::string input = jpeg_of(gradient_image(4000, 3000));
  put("photo.jpg", input);
  const ToolOutput out = read("photo.jpg");
  ASSERT_FALSE(out.is_error) << out.text();
  ASSERT_EQ(out.content.size(), 2u);
  const std::string sent = bytes_of_data_url(image_url_of(out.content[1]), "image/jpeg");
  // The note gives the size of the bytes actually sent, which is measured from the decoded data
  // URL.
  EXPECT_EQ(out.content[0],
            ContentPart::text("<system>The image below was downsampled to 2000x1500 pixels "
                              "(image/jpeg, " +
                              std::to_string(sent.size()) +
                              " bytes) to fit model limits; fine detail may be lost.</system>"));
  auto header = img::probe_image(sent, img::kImageDecodeAllocLimit);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 2000u);
  EXPECT_EQ(header->height, 1500u);

  // full_resolution sends the file itself.
  const ToolOutput full = read("photo.jpg", true);
  // full_resolution skips scaling, so one part is returned and it holds the original bytes.
  EXPECT_EQ(full.content, std::vector<ContentPart>{ContentPart::image_url(
                              "data:image/jpeg;base64," + base64_of(input))});
}

TEST_F(ReadMediaTest, ExifRotatedPhotoArrivesUpright) {
  with_model(true);
  // Orientation 6 makes the 3000x2000 picture upright as 2000x3000. Scaled to a 2000 px edge that
  // is 2000*2000/3000 = 1333.33, shown as 1333x2000.
  put("turned.jpeg", img::testing::with_exif_orientation(jpeg_of(gradient_image(3000, 2000)), 6));
  const ToolOutput out = read("turned.jpeg");
  ASSERT_EQ(out.content.size(), 2u) << out.text();
  EXPECT_NE(out.text().find("downsampled to 1333x2000 pixels"), std::string::npos) << out.text();
  auto header = img::probe_image(bytes_of_data_url(image_url_of(out.content[1]), "image/jpeg"),
                                 img::kImageDecodeAllocLimit);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 1333u);
  EXPECT_EQ(header->height, 2000u);
}

TEST_F(ReadMediaTest, ScalingFollowsTheFileContentAndTheEnvironment) {
  with_model(true);
  // Surrounding spaces in the override are tolerated, and the edge becomes 500.
  environment_["QUORVEL_IMAGE_MAX_EDGE_PX"] = " 500 ";
  // A .png that holds JPEG data is decoded as JPEG; the data URL names what the scaler made.
  put("fake.png", jpeg_of(gradient_image(1000, 800)));
  // 1000x800 scaled to a 500 px edge gives 500x400. The data URL says image/jpeg, which follows
  // the content, not the ".png" name.
  const ToolOutput scaled = read("fake.png");
  ASSERT_EQ(scaled.content.size(), 2u) << scaled.text();
  EXPECT_NE(scaled.text().find("downsampled to 500x400 pixels (image/jpeg, "), std::string::npos)
      << scaled.text();
  EXPECT_TRUE(image_url_of(scaled.content[1]).starts_with("data:image/jpeg;base64,"));

  // A real PNG over the edge, sent whole with full_resolution.
  const std::string png = png_of(gradient_image(600, 100));
  put("wide.png", png);
  // At 600 px wide the image is over the 500 px edge, so it is scaled and gets a note (two parts).
  EXPECT_EQ(read("wide.png").content.size(), 2u);
  EXPECT_EQ(
      read("wide.png", true).content,
      std::vector<ContentPart>{ContentPart::image_url("data:image/png;base64," + base64_of(png))});

  // Within the edge and small: one part, the file unchanged, no note.
  const std::string small = png_of(gradient_image(300, 200));
  put("small.png", small);
  // At 300x200 the image is within the edge, so the original PNG comes back as the only part.
  EXPECT_EQ(read("small.png").content, std::vector<ContentPart>{ContentPart::image_url(
                                           "data:image/png;base64," + base64_of(small))});
  // A GIF is never scaled.
  put("anim.gif", "GIF89a-not-really");
  // The content is not a real GIF, yet it is still returned whole, because GIFs go unscaled.
  EXPECT_EQ(read("anim.gif").content,
            std::vector<ContentPart>{
                ContentPart::image_url("data:image/gif;base64," + base64_of("GIF89a-not-really"))});
}

TEST_F(ReadMediaTest, VisionModelGetsVideoAndAudioWhole) {
  with_model(true);
  // A 12-byte header followed by 1000 filler bytes, sent unchanged.
  const std::string video = std::string(
                                "\0\0\0\x18"
                                "ftypmp42",
                                12) +
                            std::string(1000, '\x7F');
  put("clip.mp4", video);
  put("sound.ogg", "OggS");
  // Video and audio each come back as one part of their own kind, with no note.
  EXPECT_EQ(read("clip.mp4"),
            ToolOutput{{ContentPart::video_url("data:video/mp4;base64," + base64_of(video))}});
  EXPECT_EQ(read("sound.ogg"),
            ToolOutput{{ContentPart::audio_url("data:audio/ogg;base64," + base64_of("OggS"))}});
}

TEST_F(ReadMediaTest, WithoutVisionImagesGoToTheAnalyzer) {
  const std::string png = png_of(gradient_image(8, 8));
  put("pic.png", png);
  put("clip.mp4", "video");
  put("song.ogg", "audio");

  // No model at all counts as no vision; without an analyzer only the notice comes back.
  auto analyzer = std::make_shared<RecordingAnalyzer>(std::string("a small gradient"));
  // No model has been set yet, so the analyzer is asked about the image.
  context_.image_analyzer = analyzer;
  EXPECT_EQ(read("pic.png"), ToolOutput::success("Image '" + at("pic.png") + "' (image/png, " +
                                                 std::to_string(png.size()) +
                                                 " bytes). Vision analysis: a small gradient"));
  ASSERT_EQ(analyzer->calls().size(), 1u);
  // The analyzer gets the image's MIME type and the base64 of the unscaled file.
  EXPECT_EQ(analyzer->calls()[0], std::make_pair(std::string("image/png"), base64_of(png)));

  // A model without vision behaves the same way. Video is never sent to the analyzer.
  with_model(false);
  EXPECT_EQ(read("clip.mp4"), ToolOutput::success(no_vision_text(at("clip.mp4"), "video/mp4", 5)));
  EXPECT_EQ(analyzer->calls().size(), 1u);  // the video never reached it

  context_.image_analyzer =
      std::make_shared<RecordingAnalyzer>(tl::unexpected(std::string("vision server missing")));
  // An analyzer error is folded into a successful notice, not returned as a tool error.
  EXPECT_EQ(read("pic.png"),
            ToolOutput::success("Media file '" + at("pic.png") + "' (image/png, " +
                                std::to_string(png.size()) +
                                " bytes). Vision fallback failed: vision server missing. The "
                                "current model does not support vision, so the image content "
                                "cannot be shown."));

  context_.image_analyzer = nullptr;
  EXPECT_EQ(read("song.ogg"), ToolOutput::success(no_vision_text(at("song.ogg"), "audio/ogg", 5)));
}

}  // namespace
}  // namespace quorvel::agent_core
