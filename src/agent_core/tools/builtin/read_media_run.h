#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::agent_core {

// The largest media file a call reads: 100 MiB, that size itself included.
inline constexpr std::uint64_t kMaxMediaBytes = 104'857'600;

// The value of an environment variable, nothing when it is unset. Injected so tests can set the
// image size limit without touching the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The MIME type for the extension of the path's last component (lower-cased; none when the name
// has no dot, only a leading one, or an extension that is not valid UTF-8), or nothing when the
// extension is not a supported image, video or audio type.
[[nodiscard]] std::optional<std::string_view> media_type_for(const std::filesystem::path& path);

// One read_media call: resolves "path", reads the file whole (a regular file of at most
// kMaxMediaBytes) and returns it as one Base64 data-URL part when the context's model takes
// images, JPEG and PNG images shrunk first (with a note) unless "full_resolution" is true.
// Without vision it returns a short text, for images the context's image analyzer's description
// when there is one. The image size limit is read from QUORVEL_IMAGE_MAX_EDGE_PX on every call.
[[nodiscard]] ToolOutput run_read_media(const nlohmann::json& arguments, const ToolContext& context,
                                        const platform::CancelFlag& cancel,
                                        const EnvironmentLookup& environment);

}  // namespace quorvel::agent_core
