#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mcp_client {

// A server name becomes part of file names and of tool names, so it may hold only ASCII letters,
// digits, "_" and "-", and at least one of them.
[[nodiscard]] bool is_valid_server_name(std::string_view name);

// "mcp__{server}__{tool}", both as they are.
[[nodiscard]] std::string qualified_tool_name(std::string_view server, std::string_view tool);

// "mcp__{server}__": the beginning of every tool name of the server.
[[nodiscard]] std::string qualified_prefix(std::string_view server);

// The member names of the "properties" object of a schema given as JSON text, in byte order and
// each once (as a tree of the schema would hold them: of repeated "properties" members the last
// counts); none when the schema is no object or its "properties" no object. Read without making
// the schema's tree.
[[nodiscard]] std::vector<std::string> schema_property_names(std::string_view schema_text);

// A server's tool name made fit to be announced to the model: lossy UTF-8, no control
// characters, none of the catalogue's own tags.
[[nodiscard]] std::string clean_announced_text(std::string_view text);

// A tool's description cleaned like a name, except that its line feeds and tabs stay: the model
// reads its lines as the server wrote them. A carriage return ends a line like a line feed.
[[nodiscard]] std::string clean_announced_description(std::string_view text);

}  // namespace quorvel::mcp_client
