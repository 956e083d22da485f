/*
 * Reads and writes the JSON-RPC 2.0 messages of an MCP peer, keeping no state between calls. parse
 * turns a peer's text into a tree through the bounded outside-JSON reader and maps that reader's
 * failures onto ParseFailure. classify sorts one parsed value into a request, notification,
 * result, error or invalid message. unbatch splits an array into its messages, and the builders
 * make the outgoing objects that write turns into wire text.
 */
#include "mcp_client/json_rpc.h"

#include <fmt/format.h>

#include <array>

#include "conversation/outside_json.h"
#include "platform/utf8.h"

namespace quorvel::mcp_client::json_rpc {
namespace {

// A tool's input schema is kept, sent and checked against as text: its tree is made for the one
// request or check that needs it, never for a whole page of tools at once.
constexpr std::array<std::string_view, 3> kSchemaPlace = {"result", "tools", "inputSchema"};

}  // namespace

tl::expected<nlohmann::json, ParseFailure> parse(std::string_view text,
                                                 const platform::CancelFlag* stop) {
  // A copy only where bytes must be replaced: a text may be tens of megabytes.
  std::string decoded;
  if (!platform::is_valid_utf8(text)) {
    // `text` is rebound to `decoded`, which lives until the function returns, so the view stays
    // valid while parsing.
    decoded = platform::lossy_utf8(text);
    text = decoded;
  }
  auto value = conversation::parse_outside_json(
      text, {.max_depth = kMaxDepth, .stop = stop, .text_at = kSchemaPlace});
  if (value) return std::move(*value);
  using Kind = ParseFailure::Kind;
  // Only Invalid breaks out to the shared return below, and any kind the switch does not name ends
  // there too.
  switch (value.error().kind) {
    case conversation::OutsideJsonError::Kind::TooDeep:
      return tl::unexpected(ParseFailure{Kind::TooDeep, "message nested too deeply"});
    case conversation::OutsideJsonError::Kind::TooManyValues:
      return tl::unexpected(ParseFailure{
          Kind::TooManyValues,
          fmt::format("message holds more than {} values", conversation::kMaxStoredNodes)});
    case conversation::OutsideJsonError::Kind::Stopped:
      return tl::unexpected(ParseFailure{Kind::Stopped, "reading stopped"});
    case conversation::OutsideJsonError::Kind::Invalid:
      break;
  }
  return tl::unexpected(ParseFailure{Kind::Invalid, "message is not valid JSON"});
}

std::string write(const nlohmann::json& message) {
  // -1 means no indentation, false keeps non-ASCII characters as UTF-8 rather than escaping them,
  // and the replace handler substitutes invalid bytes where dump would otherwise throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A request's id may only be a string or an integer; null, a fraction or an object leaves that
// request Invalid.
bool valid_id(const nlohmann::json& id) {
  return id.is_string() || id.is_number_integer();
}

}  // namespace

// The checks run in a fixed order. A non-object is Invalid. Any "method" key makes the message a
// request or a notification, whatever else it holds, and a method that is not a string is Invalid.
// Without a method, the message needs an id of any type. A "result" key wins over "error", and the
// error must be an object. Its code and message are optional, so {"id":3,"error":{"code":"x"}}
// gives Error with code 0 and an empty message.
Incoming classify(const nlohmann::json& message) {
  Incoming in;
  if (!message.is_object()) return in;
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string()) return in;
    in.method = method->get<std::string>();
    if (auto params = message.find("params"); params != message.end()) in.params = *params;
    if (id == message.end()) {
      in.kind = Incoming::Kind::Notification;
      return in;
    }
    // An id that is present but invalid makes the message Invalid, not a notification.
    if (!valid_id(*id)) return in;
    in.id = *id;
    in.kind = Incoming::Kind::Request;
    return in;
  }
  if (id == message.end()) return in;
  in.id = *id;
  if (auto result = message.find("result"); result != message.end()) {
    in.result = *result;
    in.kind = Incoming::Kind::Result;
    return in;
  }
  const auto error = message.find("error");
  if (error == message.end() || !error->is_object()) return in;
  in.kind = Incoming::Kind::Error;
  if (auto code = error->find("code"); code != error->end() && code->is_number_integer()) {
    in.error_code = code->get<std::int64_t>();
  }
  if (auto text = error->find("message"); text != error->end() && text->is_string()) {
    in.error_message = text->get<std::string>();
  }
  return in;
}

// An empty array gives no messages, and an array nested inside a batch stays one element.
std::vector<nlohmann::json> unbatch(nlohmann::json value) {
  std::vector<nlohmann::json> messages;
  if (value.is_array()) {
    for (auto& element : value) messages.push_back(std::move(element));
  } else {
    messages.push_back(std::move(value));
  }
  return messages;
}

nlohmann::json request(std::int64_t id, std::string_view method, const nlohmann::json& params) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Only null leaves "params" out; an empty object is still sent as "params": {}.
  if (!params.is_null()) message["params"] = params;
  return message;
}

nlohmann::json notification(std::string_view method, const nlohmann::json& params) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message;
}

nlohmann::json result(const nlohmann::json& id, nlohmann::json value) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}};
}

nlohmann::json error(const nlohmann::json& id, std::int64_t code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

bool is_notification(const nlohmann::json& message) {
  // The method's type is not checked; only which keys are present counts.
  return message.is_object() && message.contains("method") && !message.contains("id");
}

}  // namespace quorvel::mcp_client::json_rpc
