#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "conversation/read_error.h"

namespace quorvel::conversation {

enum class Role { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view role_name(Role role);

// A media reference of an image part.
struct ImageUrl {
  std::string url;  // a URL or a data URL
  std::optional<std::string> id;

  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// A media reference of an audio or video part: same fields as ImageUrl, a type of its own.
struct UrlRef {
  std::string url;
  std::optional<std::string> id;

  friend bool operator==(const UrlRef&, const UrlRef&) = default;
};

// One piece of message content, tagged by "type" in JSON.
struct ContentPart {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // Reasoning of the model, kept in the history.
  struct Think {
    std::string think;
    friend bool operator==(const Think&, const Think&) = default;
  };
  struct ImageUrl {
    conversation::ImageUrl image_url;
    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
  };
  struct AudioUrl {
    UrlRef audio_url;
    friend bool operator==(const AudioUrl&, const AudioUrl&) = default;
  };
  struct VideoUrl {
    UrlRef video_url;
    friend bool operator==(const VideoUrl&, const VideoUrl&) = default;
  };
  using Value = std::variant<Text, Think, ImageUrl, AudioUrl, VideoUrl>;

  Value value;

  static ContentPart text(std::string text) { return {Text{std::move(text)}}; }
  static ContentPart think(std::string think) { return {Think{std::move(think)}}; }
  static ContentPart image_url(std::string url, std::optional<std::string> id = std::nullopt) {
    return {ImageUrl{{std::move(url), std::move(id)}}};
  }
  static ContentPart audio_url(std::string url, std::optional<std::string> id = std::nullopt) {
    return {AudioUrl{{std::move(url), std::move(id)}}};
  }
  static ContentPart video_url(std::string url, std::optional<std::string> id = std::nullopt) {
    return {VideoUrl{{std::move(url), std::move(id)}}};
  }

  // The text of a Text part; nullptr for every other variant.
  const std::string* as_text() const {
    const auto* t = std::get_if<Text>(&value);
    return t ? &t->text : nullptr;
  }
  // The reasoning of a Think part; nullptr for every other variant.
  const std::string* as_think() const {
    const auto* t = std::get_if<Think>(&value);
    return t ? &t->think : nullptr;
  }

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// The tag of a content part: "text", "think", "image_url", "audio_url", "video_url".
std::string_view content_type_name(const ContentPart& part);

enum class ToolCallKind { Function, BuiltinFunction };

// "function", "builtin_function".
std::string_view tool_call_kind_name(ToolCallKind kind);

// One call of a tool by the model.
struct ToolCall {
  std::string id;
  ToolCallKind type = ToolCallKind::Function;
  std::string name;
  // The JSON text the model produced, held as text and never parsed here.
  std::optional<std::string> arguments;
  // A JSON object when present; stored and read back unchanged.
  std::optional<nlohmann::json> extras;
  // Transient: the position in a streamed reply's list of calls; never written or read.
  std::optional<nlohmann::json> index;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// A tool definition as the model sees it. Copying copies the schema in depth.
struct Tool {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // the JSON Schema of the arguments, as a rule an object

  static Tool make(std::string_view name, std::string_view description, nlohmann::json parameters) {
    return Tool{std::string(name), std::string(description), std::move(parameters)};
  }

  friend bool operator==(const Tool&, const Tool&) = default;
};

struct Message {
  Role role = Role::User;
  std::vector<ContentPart> content;
  std::vector<ToolCall> tool_calls;
  // On a tool message: the id of the call it answers.
  std::optional<std::string> tool_call_id;
  std::vector<Tool> tools;
  // Transient: kept in the history but left out of requests; never written, false when read.
  bool hidden = false;

  // A message of `role` holding one text part.
  static Message text(Role role, std::string text) {
    Message m;
    m.role = role;
    m.content.push_back(ContentPart::text(std::move(text)));
    return m;
  }
  // A tool result: one text part answering the call `call_id`.
  static Message tool_result(std::string call_id, std::string text) {
    Message m = Message::text(Role::Tool, std::move(text));
    m.tool_call_id = std::move(call_id);
    return m;
  }

  friend bool operator==(const Message&, const Message&) = default;
};

// Compact JSON writers (the stored form). Appending to a buffer cannot fail; text that is not
// valid UTF-8 is written with U+FFFD in place of each ill-formed sequence.
void write_message(const Message& message, std::string& out);
void write_content_part(const ContentPart& part, std::string& out);
void write_tool_call(const ToolCall& call, std::string& out);
void write_tool(const Tool& tool, std::string& out);
std::string message_to_json(const Message& message);

// Strict readers of the stored form: one JSON value, only white space around it, duplicate own
// keys rejected, unknown keys skipped, 127 levels of nesting at most. Nothing partial is returned.
[[nodiscard]] tl::expected<Message, ReadError> read_message(std::string_view json_text);
[[nodiscard]] tl::expected<ContentPart, ReadError> read_content_part(std::string_view json_text);
[[nodiscard]] tl::expected<ToolCall, ReadError> read_tool_call(std::string_view json_text);
[[nodiscard]] tl::expected<Tool, ReadError> read_tool(std::string_view json_text);

}  // namespace quorvel::conversation
