/*
 * Reads an image, video or audio file for the model. run_read_media resolves the path, maps the
 * extension to a MIME type, enforces kMaxMediaBytes and reads the bytes. It then branches on
 * whether the subagent model supports vision. With vision, images are downscaled unless
 * full_resolution is set, and the bytes go out as a Base64 data URL content part. Without vision,
 * the context's image analyzer describes images, and every other case gets a text note that the
 * content cannot be shown. Cancellation is checked after the read and after scaling.
 */
#include "agent_core/tools/builtin/read_media_run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "agent_core/agent_loop/llm_adapter.h"
#include "agent_core/agent_loop/single_call.h"
#include "agent_core/tools/builtin/regular_file_read.h"
#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/image_analyzer.h"
#include "agent_core/tools/path_resolution.h"
#include "platform/base64.h"
#include "platform/cancel_flag.h"
#include "platform/files.h"
#include "platform/image/image_scale.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

struct MediaType {
  std::string_view extension;
  std::string_view mime;
};

// Searched by lower-cased extension, first match wins. The MIME prefix later decides which kind of
// content part is built.
constexpr std::array<MediaType, 17> kMediaTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
}};

// Text of an errno value from the system error category.
std::string media_os_reason(int code) {
  return std::system_category().message(code);
}

// The Base64 text is written straight into the URL: near the size cap a second copy of it would
// cost another 130 MiB.
conversation::ContentPart media_part(std::string_view mime, std::string_view bytes) {
  // The prefix comes first, such as "data:image/png;base64,", and the Base64 text is appended to
  // the same string.
  std::string url = fmt::format("data:{};base64,", mime);
  platform::append_base64(url, bytes);
  if (mime.starts_with("image/")) return conversation::ContentPart::image_url(std::move(url));
  if (mime.starts_with("video/")) return conversation::ContentPart::video_url(std::move(url));
  // Anything that is neither image nor video is sent as audio; the table's remaining types are all
  // audio.
  return conversation::ContentPart::audio_url(std::move(url));
}

ToolOutput media_too_large(const std::string& shown, std::uint64_t size) {
  return ToolOutput::error(
      fmt::format("File {} is too large ({} bytes; max {} bytes)", shown, size, kMaxMediaBytes));
}

ToolOutput with_vision(const std::string& shown, std::string_view mime, std::string bytes,
                       bool full_resolution, const EnvironmentLookup& environment,
                       const platform::CancelFlag& cancel) {
  ToolOutput output;
  // Video, audio and full_resolution images are sent as read, without scaling.
  if (!mime.starts_with("image/") || full_resolution) {
    output.content.push_back(media_part(mime, bytes));
    return output;
  }
  // An unset variable passes nullopt, which leaves the edge choice to image_max_edge.
  const std::optional<std::string> raw_edge = environment("QUORVEL_IMAGE_MAX_EDGE_PX");
  const std::uint32_t max_edge = platform::image::image_max_edge(
      raw_edge ? std::optional<std::string_view>(*raw_edge) : std::nullopt);
  platform::image::ScaledImage scaled;
  try {
    // Any exception from scaling becomes a tool error naming the file.
    scaled = platform::image::downscale_image(bytes, mime, max_edge, &cancel);
  } catch (const std::exception& failure) {
    return ToolOutput::error(
        fmt::format("Image compression failed for {}: {}", shown, failure.what()));
  }
  // Checked after scaling, since scaling watches the same flag and may have stopped partway.
  if (cancel.is_set()) return ToolOutput::error(std::string(tool_call::kCancelledText));
  if (!scaled.resized) {
    // The scaler's copy is the file itself; send the bytes already held and drop the copy.
    scaled = {};
    output.content.push_back(media_part(mime, bytes));
    return output;
  }
  // Once a scaled copy exists, the original is cleared so its memory is freed before the data URL
  // is built.
  bytes = {};
  // A note ahead of the image tells the model the new size and format.
  output.content.push_back(conversation::ContentPart::text(fmt::format(
      "<system>The image below was downsampled to {}x{} pixels ({}, {} bytes) to fit model "
      "limits; fine detail may be lost.</system>",
      scaled.width, scaled.height, scaled.media_type, scaled.data.size())));
  // Sent under the scaled image's own media type, which may differ from the file's.
  output.content.push_back(media_part(scaled.media_type, scaled.data));
  return output;
}

ToolOutput without_vision(const std::string& shown, std::string_view mime, const std::string& bytes,
                          const ToolContext& context, const platform::CancelFlag& cancel) {
  // Only images go to the analyzer, which receives them Base64-encoded. Video and audio get the
  // generic note below.
  if (context.image_analyzer && mime.starts_with("image/")) {
    auto analysis =
        context.image_analyzer->analyze(std::string(mime), platform::base64(bytes), cancel);
    if (analysis) {
      return ToolOutput::success(fmt::format("Image '{}' ({}, {} bytes). Vision analysis: {}",
                                             shown, mime, bytes.size(), *analysis));
    }
    // A failed analysis still returns success, with the failure text in the message.
    return ToolOutput::success(fmt::format(
        "Media file '{}' ({}, {} bytes). Vision fallback failed: {}. The current model does not "
        "support vision, so the image content cannot be shown.",
        shown, mime, bytes.size(), analysis.error()));
  }
  return ToolOutput::success(fmt::format(
      "Media file '{}' ({}, {} bytes). The current model does not support vision, so the "
      "image/video content cannot be shown.",
      shown, mime, bytes.size()));
}

}  // namespace

// Uses the filename's last dot: "a.tar.PNG" gives "png" and so "image/png". A name like ".png" has
// its only dot first and gets no type.
std::optional<std::string_view> media_type_for(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  // An empty or non-UTF-8 extension matches nothing.
  if (extension.empty() || !platform::is_valid_utf8(extension)) return std::nullopt;
  const std::string lower = platform::to_lower(extension);
  for (const MediaType& type : kMediaTypes) {
    if (type.extension == lower) return type.mime;
  }
  return std::nullopt;
}

ToolOutput run_read_media(const nlohmann::json& arguments, const ToolContext& context,
                          const platform::CancelFlag& cancel,
                          const EnvironmentLookup& environment) {
  auto resolved = resolve_tool_path(context, string_argument(arguments, "path"));
  if (!resolved) return ToolOutput::error(resolved.error());
  const std::string shown = platform::display_path(*resolved);

  struct stat info {};
  // This stat only tests that the path exists.
  if (::stat(resolved->c_str(), &info) != 0) {
    return ToolOutput::error(fmt::format("File not found: {}", shown));
  }
  const auto mime = media_type_for(*resolved);
  // An unknown extension is rejected before any bytes are read.
  if (!mime)
    return ToolOutput::error(fmt::format("Unsupported or unknown media type for {}", shown));

  // Asked again: the file may have changed since the existence check.
  if (::stat(resolved->c_str(), &info) != 0) {
    return ToolOutput::error(
        fmt::format("Failed to read metadata for {}: {}", shown, media_os_reason(errno)));
  }
  // A file already over the cap is refused without being read. The capped read below reports the
  // size it saw if the file grew in the meantime.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxMediaBytes) {
    return media_too_large(shown, static_cast<std::uint64_t>(info.st_size));
  }
  auto bytes = read_capped_regular_file(*resolved, kMaxMediaBytes);
  if (!bytes) {
    if (bytes.error().size_over_cap) return media_too_large(shown, *bytes.error().size_over_cap);
    return ToolOutput::error(fmt::format("Failed to read {}: {}", shown, bytes.error().reason));
  }
  // Scaling and analysis are the slow steps; a call whose run was cancelled has no one waiting.
  if (cancel.is_set()) return ToolOutput::error(std::string(tool_call::kCancelledText));

  // Vision requires a subagent model that exists and supports it; with no such model the
  // non-vision path is taken.
  const bool vision = context.subagent_model && context.subagent_model->supports_vision();
  if (vision) {
    // The bytes are moved so that with_vision can release them once a scaled copy exists.
    return with_vision(shown, *mime, std::move(*bytes), flag_argument(arguments, "full_resolution"),
                       environment, cancel);
  }
  return without_vision(shown, *mime, *bytes, context, cancel);
}

}  // namespace quorvel::agent_core
