// A small MCP server over standard streams (one JSON-RPC message per line) that stands in for a
// vision server: it lists an unrelated tool and a vision tool, and the vision tool answers with a
// description made from the PNG it is given, so a test can tell the image arrived whole.
//   quorvel_fake_vision_server [--tool NAME] [--member image|image_url] [--also NAME]
// --also lists one more tool after the vision tool, which knows no call.
#include <openssl/evp.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/stdio_mcp_server.h"

namespace {

std::optional<std::string> decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The description of a data URL holding a PNG, or why there is none.
std::pair<bool, std::string> describe(const nlohmann::json& value) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!value.is_string() || !value.get<std::string>().starts_with(kPrefix)) {
    return {false, "expected a PNG data URL"};
  }
  const auto bytes = decode_base64(value.get<std::string>().substr(kPrefix.size()));
  if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    return {false, "not a PNG image"};
  }
  return {true, "A fake description of a " + std::to_string(big_endian(*bytes, 16)) + "x" +
                    std::to_string(big_endian(*bytes, 20)) + " PNG image."};
}

nlohmann::json tool(const std::string& name, const std::string& member) {
  return {{"name", name},
          {"description", "the " + name + " tool"},
          {"inputSchema", {{"type", "object"}, {"properties", {{member, {{"type", "string"}}}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool_name = "image_analysis";
  std::string member = "image";
  std::string also;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--tool") tool_name = argv[i + 1];
    if (flag == "--member") member = argv[i + 1];
    if (flag == "--also") also = argv[i + 1];
  }
  return quorvel::test_support::serve_stdio("fake-vision", [&](const std::string& method,
                                                               const nlohmann::json& request,
                                                               nlohmann::json& answer) {
    if (method == "tools/list") {
      nlohmann::json tools = {tool("extract_text", "image"), tool(tool_name, member)};
      if (!also.empty()) tools.push_back(tool(also, member));
      answer["result"] = {{"tools", std::move(tools)}};
    } else if (method == "tools/call" && request["params"].value("name", "") == tool_name) {
      const auto arguments = request["params"].value("arguments", nlohmann::json::object());
      const auto [ok, text] = describe(arguments.contains(member) ? arguments[member] : nullptr);
      answer["result"] = {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", !ok}};
    } else {
      answer["error"] = quorvel::test_support::method_not_found();
    }
    return true;
  });
}
