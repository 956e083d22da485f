/*
 * Defines the web_reader tool. Its schema asks for a required url and an optional return_format.
 * Each call hands the url to the context's reader client, and an empty url, a missing client or a
 * client failure becomes error output for the model.
 */
#include "agent_core/tools/builtin/web_reader_tool.h"

#include <fmt/format.h>

#include "agent_core/tools/builtin/tool_arguments.h"
#include "agent_core/tools/web_clients.h"

namespace quorvel::agent_core {

WebReaderTool::WebReaderTool()
    : ToolHandler(conversation::Tool::make(
          "web_reader",
          "Read a web page and return its main content. Uses a native reader client when "
          "available (GLM/Z.AI); otherwise no fallback.",
          {{"properties",
            {{"return_format",
              {{"description", "Preferred format such as 'markdown' or 'text' (provider-specific)"},
               {"type", "string"}}},
             {"url", {{"description", "URL of the page to read"}, {"type", "string"}}}}},
           {"required", {"url"}},
           {"type", "object"}})) {}

ToolOutput WebReaderTool::call(nlohmann::json arguments, const ToolContext& context,
                               const std::string& /*call_id*/,
                               const platform::CancelFlag& cancel) const {
  // return_format is accepted but never read: every read asks the service for markdown.
  const std::string url = string_argument(arguments, "url");
  // The text is empty for an absent url and for a url that is not a JSON string, so both get this
  // refusal.
  if (url.empty()) return ToolOutput::error("URL is required");
  if (!context.web_reader) {
    return ToolOutput::error(
        "No web reader client configured. Use the GLM/Z.AI provider or an MCP web-reader "
        "server.");
  }
  // The cancel flag goes to the client, which decides how soon a set flag ends the read.
  auto page = context.web_reader->read(url, cancel);
  // The client's own error text is passed on under a fixed prefix.
  if (!page) return ToolOutput::error(fmt::format("Native reader failed: {}", page.error()));
  return ToolOutput::success(std::move(*page));
}

}  // namespace quorvel::agent_core
