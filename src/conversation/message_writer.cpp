/*
 * Writes Message, ContentPart, ToolCall and Tool as compact JSON, appending to a caller's buffer,
 * with keys in a fixed order; message_to_json only wraps write_message. Strings and free JSON
 * values pass through append_json_string and append_json_value, so escaping and number form are
 * set there. Empty lists and absent optionals are left out, except arguments, which is written as
 * null. The output is the form that the strict readers read back.
 */
#include <variant>

#include "conversation/json_text.h"
#include "conversation/message.h"

namespace quorvel::conversation {
namespace {

// Merges the lambdas into one visitor, so that std::visit in write_content_part can pick a lambda
// by alternative type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void write_media(std::string_view url, const std::optional<std::string>& id, std::string& out) {
  out += "{\"url\":";
  append_json_string(out, url);
  // An absent id writes no key, e.g. {"url":"u"}.
  if (id) {
    out += ",\"id\":";
    append_json_string(out, *id);
  }
  out += '}';
}

template <class T, class F>
void write_list(const char* key, const std::vector<T>& items, F write_item, std::string& out) {
  // An empty list writes no key at all rather than []. The leading comma assumes a member has
  // already been written, which holds because role always comes first.
  if (items.empty()) return;
  out += ",\"";
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_item(items[i], out);
  }
  out += ']';
}

}  // namespace

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
  }
  // Reached only for a value outside the four enumerators.
  return "user";
}

std::string_view tool_call_kind_name(ToolCallKind kind) {
  // Every value other than BuiltinFunction is named "function".
  return kind == ToolCallKind::BuiltinFunction ? "builtin_function" : "function";
}

std::string_view content_type_name(const ContentPart& part) {
  static constexpr std::string_view kNames[] = {"text", "think", "image_url", "audio_url",
                                                "video_url"};
  // The variant's index picks the name, so this order must match ContentPart::Value.
  return kNames[part.value.index()];
}

void write_content_part(const ContentPart& part, std::string& out) {
  // The tag serves as both the type value and the payload key, e.g. {"type":"text","text":"hi"}.
  const std::string_view tag = content_type_name(part);
  out += "{\"type\":\"";
  out += tag;
  out += "\",\"";
  out += tag;
  out += "\":";
  std::visit(Overloaded{
                 [&](const ContentPart::Text& p) { append_json_string(out, p.text); },
                 [&](const ContentPart::Think& p) { append_json_string(out, p.think); },
                 [&](const ContentPart::ImageUrl& p) {
                   write_media(p.image_url.url, p.image_url.id, out);
                 },
                 [&](const ContentPart::AudioUrl& p) {
                   write_media(p.audio_url.url, p.audio_url.id, out);
                 },
                 [&](const ContentPart::VideoUrl& p) {
                   write_media(p.video_url.url, p.video_url.id, out);
                 },
             },
             part.value);
  out += '}';
}

void write_tool_call(const ToolCall& call, std::string& out) {
  out += "{\"id\":";
  append_json_string(out, call.id);
  out += ",\"type\":\"";
  out += tool_call_kind_name(call.type);
  out += "\",\"name\":";
  append_json_string(out, call.name);
  // arguments is always written, as null when absent, while extras is left out when absent.
  out += ",\"arguments\":";
  if (call.arguments) {
    append_json_string(out, *call.arguments);
  } else {
    out += "null";
  }
  if (call.extras) {
    out += ",\"extras\":";
    append_json_value(out, *call.extras);
  }
  out += '}';
}

void write_tool(const Tool& tool, std::string& out) {
  out += "{\"name\":";
  append_json_string(out, tool.name);
  out += ",\"description\":";
  append_json_string(out, tool.description);
  out += ",\"parameters\":";
  append_json_value(out, tool.parameters);
  out += '}';
}

void write_message(const Message& message, std::string& out) {
  // role opens the object with no comma, and each later member writes its own leading comma.
  out += "{\"role\":\"";
  out += role_name(message.role);
  out += '"';
  write_list("content", message.content, write_content_part, out);
  write_list("tool_calls", message.tool_calls, write_tool_call, out);
  if (message.tool_call_id) {
    out += ",\"tool_call_id\":";
    append_json_string(out, *message.tool_call_id);
  }
  write_list("tools", message.tools, write_tool, out);
  out += '}';
}

std::string message_to_json(const Message& message) {
  std::string out;
  write_message(message, out);
  return out;
}

}  // namespace quorvel::conversation
