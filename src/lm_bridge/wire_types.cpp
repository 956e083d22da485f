#include "lm_bridge/wire_types.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cstddef>

#include "lm_bridge/strict_json_document.h"

namespace quorvel::lm_bridge {
namespace {

using Type = JsonNode::Type;

// Read values nest at most this deep; the document's outer object is level 1.
constexpr std::size_t kMaxReadDepth = 127;

// Thrown inside the readers only; parse_* turn it into a JsonError.
struct ReadFailure {
  std::string message;
  std::size_t offset;
};

[[noreturn]] void fail(std::string message, const JsonNode& at) {
  throw ReadFailure{std::move(message), at.end};
}

std::string describe(const JsonNode& node) {
  switch (node.type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return fmt::format("boolean `{}`", node.boolean);
    case Type::Unsigned:
      return fmt::format("integer `{}`", node.unsigned_value);
    case Type::Signed:
      return fmt::format("integer `{}`", node.signed_value);
    case Type::Float:
      return fmt::format("floating point `{}`", node.text);
    case Type::String:
      return fmt::format("string \"{}\"", node.text);
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

[[noreturn]] void wrong_type(const JsonNode& node, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe(node), expected), node);
}

void enter(const JsonNode& node, std::size_t depth) {
  if (depth > kMaxReadDepth || node.too_deep) {
    fail("recursion limit exceeded", node);
  }
}

std::string read_text(const JsonNode& node) {
  if (node.type != Type::String) {
    wrong_type(node, "a string");
  }
  return node.text;
}

std::uint64_t read_u64(const JsonNode& node) {
  if (node.type == Type::Unsigned) {
    return node.unsigned_value;
  }
  if (node.type == Type::Signed) {
    fail(fmt::format("invalid value: integer `{}`, expected u64", node.signed_value), node);
  }
  wrong_type(node, "u64");
}

nlohmann::json read_number(const JsonNode& node) {
  switch (node.type) {
    case Type::Unsigned:
      return nlohmann::json(node.unsigned_value);
    case Type::Signed:
      return nlohmann::json(node.signed_value);
    case Type::Float:
      return nlohmann::json(node.float_value);
    default:
      wrong_type(node, "a JSON number");
  }
}

nlohmann::json read_value(const JsonNode& node, std::size_t depth) {
  switch (node.type) {
    case Type::Null:
      return nullptr;
    case Type::Bool:
      return node.boolean;
    case Type::Unsigned:
    case Type::Signed:
    case Type::Float:
      return read_number(node);
    case Type::String:
      return node.text;
    case Type::Array: {
      enter(node, depth);
      auto out = nlohmann::json::array();
      for (const auto& item : node.items) {
        out.push_back(read_value(item, depth + 1));
      }
      return out;
    }
    case Type::Object: {
      enter(node, depth);
      auto out = nlohmann::json::object();
      for (const auto& [key, value] : node.members) {
        out[key] = read_value(value, depth + 1);
      }
      return out;
    }
  }
  return nullptr;
}

template <typename T, typename ReadItem>
std::vector<T> read_list(const JsonNode& node, std::size_t depth, ReadItem read_item) {
  if (node.type != Type::Array) {
    wrong_type(node, "a sequence");
  }
  enter(node, depth);
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    out.push_back(read_item(item, depth + 1));
  }
  return out;
}

// Walks one record's members: each known key at most once, unknown keys skipped, required keys
// checked at the closing brace in declared order.
template <std::size_t N>
class RecordReader {
 public:
  RecordReader(const JsonNode& node, std::size_t depth, std::string_view name,
               const std::array<std::string_view, N>& keys)
      : node_(node), keys_(keys) {
    if (node.type != Type::Object) {
      wrong_type(node, fmt::format("struct {}", name));
    }
    enter(node, depth);
  }

  // Calls visit(key_index, value) for every member whose key is one of the record's keys.
  template <typename Visit>
  void each(Visit visit) {
    for (const auto& [key, value] : node_.members) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key == keys_[i]) {
          if (seen_[i]) {
            fail(fmt::format("duplicate field `{}`", key), value);
          }
          seen_[i] = true;
          visit(i, value);
          break;
        }
      }
    }
  }

  void require(std::initializer_list<std::size_t> required) const {
    for (std::size_t i : required) {
      if (!seen_[i]) {
        fail(fmt::format("missing field `{}`", keys_[i]), node_);
      }
    }
  }

 private:
  const JsonNode& node_;
  const std::array<std::string_view, N>& keys_;
  std::bitset<N> seen_;
};

// Optional members: absent and null both give none.
template <typename T, typename Read>
std::optional<T> optional(const JsonNode& node, Read read) {
  if (node.type == Type::Null) {
    return std::nullopt;
  }
  return read(node);
}

OpenAiTokenDetails read_token_details(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 3> keys = {"cached_tokens", "reasoning_tokens",
                                                           "audio_tokens"};
  RecordReader reader(node, depth, "OpenAiTokenDetails", keys);
  OpenAiTokenDetails out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    auto count = optional<std::uint64_t>(v, read_u64);
    (i == 0 ? out.cached_tokens : i == 1 ? out.reasoning_tokens : out.audio_tokens) = count;
  });
  return out;
}

OpenAiUsage read_usage(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 5> keys = {"prompt_tokens", "completion_tokens",
                                                           "total_tokens", "prompt_tokens_details",
                                                           "completion_tokens_details"};
  RecordReader reader(node, depth, "OpenAiUsage", keys);
  OpenAiUsage out;
  auto details = [depth](const JsonNode& v) { return read_token_details(v, depth + 1); };
  reader.each([&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
        out.prompt_tokens = optional<std::uint64_t>(v, read_u64);
        break;
      case 1:
        out.completion_tokens = optional<std::uint64_t>(v, read_u64);
        break;
      case 2:
        out.total_tokens = optional<std::uint64_t>(v, read_u64);
        break;
      case 3:
        out.prompt_tokens_details = optional<OpenAiTokenDetails>(v, details);
        break;
      default:
        out.completion_tokens_details = optional<OpenAiTokenDetails>(v, details);
        break;
    }
  });
  return out;
}

std::optional<OpenAiUsage> optional_usage(const JsonNode& v, std::size_t depth) {
  return optional<OpenAiUsage>(v, [depth](const JsonNode& n) { return read_usage(n, depth + 1); });
}

std::optional<std::string> optional_text(const JsonNode& v) {
  return optional<std::string>(v, read_text);
}

OpenAiToolCallFunction read_tool_call_function(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 2> keys = {"name", "arguments"};
  RecordReader reader(node, depth, "OpenAiToolCallFunction", keys);
  OpenAiToolCallFunction out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    (i == 0 ? out.name : out.arguments) = read_text(v);
  });
  reader.require({0, 1});
  return out;
}

OpenAiToolCall read_tool_call(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 3> keys = {"id", "type", "function"};
  RecordReader reader(node, depth, "OpenAiToolCall", keys);
  OpenAiToolCall out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    if (i == 0) {
      out.id = read_text(v);
    } else if (i == 1) {
      out.type = read_text(v);
    } else {
      out.function = read_tool_call_function(v, depth + 1);
    }
  });
  reader.require({0, 1, 2});
  return out;
}

OpenAiFunction read_function(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 3> keys = {"name", "description", "parameters"};
  RecordReader reader(node, depth, "OpenAiFunction", keys);
  OpenAiFunction out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    if (i == 0) {
      out.name = read_text(v);
    } else if (i == 1) {
      out.description = optional_text(v);
    } else {
      out.parameters = optional<nlohmann::json>(
          v, [depth](const JsonNode& n) { return read_value(n, depth + 1); });
    }
  });
  reader.require({0});
  return out;
}

OpenAiTool read_tool(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 2> keys = {"type", "function"};
  RecordReader reader(node, depth, "OpenAiTool", keys);
  OpenAiTool out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    if (i == 0) {
      out.type = read_text(v);
    } else {
      out.function = read_function(v, depth + 1);
    }
  });
  reader.require({0, 1});
  return out;
}

OpenAiMessage read_message(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 6> keys = {
      "role", "content", "tool_calls", "tool_call_id", "reasoning_content", "tools"};
  RecordReader reader(node, depth, "OpenAiMessage", keys);
  OpenAiMessage out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
        out.role = read_text(v);
        break;
      case 1:
        out.content = optional<nlohmann::json>(
            v, [depth](const JsonNode& n) { return read_value(n, depth + 1); });
        break;
      case 2:
        out.tool_calls = optional<std::vector<OpenAiToolCall>>(v, [depth](const JsonNode& n) {
          return read_list<OpenAiToolCall>(n, depth + 1, read_tool_call);
        });
        break;
      case 3:
        out.tool_call_id = optional_text(v);
        break;
      case 4:
        out.reasoning_content = optional_text(v);
        break;
      default:
        out.tools = optional<std::vector<OpenAiTool>>(v, [depth](const JsonNode& n) {
          return read_list<OpenAiTool>(n, depth + 1, read_tool);
        });
        break;
    }
  });
  reader.require({0});
  return out;
}

OpenAiChoice read_choice(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 3> keys = {"message", "finish_reason", "usage"};
  RecordReader reader(node, depth, "OpenAiChoice", keys);
  OpenAiChoice out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    if (i == 0) {
      out.message = read_message(v, depth + 1);
    } else if (i == 1) {
      out.finish_reason = optional_text(v);
    } else {
      out.usage = optional_usage(v, depth);
    }
  });
  reader.require({0});
  return out;
}

OpenAiResponse read_response(const JsonNode& node) {
  static constexpr std::array<std::string_view, 3> keys = {"id", "choices", "usage"};
  RecordReader reader(node, 1, "OpenAiResponse", keys);
  OpenAiResponse out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    if (i == 0) {
      out.id = read_text(v);
    } else if (i == 1) {
      out.choices = read_list<OpenAiChoice>(v, 2, read_choice);
    } else {
      out.usage = optional_usage(v, 1);
    }
  });
  reader.require({0, 1});
  return out;
}

StreamFunctionDelta read_function_delta(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 2> keys = {"name", "arguments"};
  RecordReader reader(node, depth, "StreamFunctionDelta", keys);
  StreamFunctionDelta out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    (i == 0 ? out.name : out.arguments) = optional_text(v);
  });
  return out;
}

StreamToolCallDelta read_tool_call_delta(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 4> keys = {"index", "id", "type", "function"};
  RecordReader reader(node, depth, "StreamToolCallDelta", keys);
  StreamToolCallDelta out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
        out.index = read_number(v);
        break;
      case 1:
        out.id = optional_text(v);
        break;
      case 2:
        out.type = optional_text(v);
        break;
      default:
        out.function = optional<StreamFunctionDelta>(
            v, [depth](const JsonNode& n) { return read_function_delta(n, depth + 1); });
        break;
    }
  });
  reader.require({0});
  return out;
}

StreamDelta read_delta(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 4> keys = {"role", "content", "reasoning_content",
                                                           "tool_calls"};
  RecordReader reader(node, depth, "StreamDelta", keys);
  StreamDelta out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0:
        out.role = optional_text(v);
        break;
      case 1:
        out.content = optional_text(v);
        break;
      case 2:
        out.reasoning_content = optional_text(v);
        break;
      default:
        out.tool_calls = optional<std::vector<StreamToolCallDelta>>(v, [depth](const JsonNode& n) {
          return read_list<StreamToolCallDelta>(n, depth + 1, read_tool_call_delta);
        });
        break;
    }
  });
  return out;
}

StreamChoice read_stream_choice(const JsonNode& node, std::size_t depth) {
  static constexpr std::array<std::string_view, 3> keys = {"delta", "finish_reason", "usage"};
  RecordReader reader(node, depth, "StreamChoice", keys);
  StreamChoice out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    if (i == 0) {
      out.delta = read_delta(v, depth + 1);
    } else if (i == 1) {
      out.finish_reason = optional_text(v);
    } else {
      out.usage = optional_usage(v, depth);
    }
  });
  reader.require({0});
  return out;
}

StreamChunk read_chunk(const JsonNode& node) {
  static constexpr std::array<std::string_view, 3> keys = {"id", "choices", "usage"};
  RecordReader reader(node, 1, "StreamChunk", keys);
  StreamChunk out;
  reader.each([&](std::size_t i, const JsonNode& v) {
    if (i == 0) {
      out.id = optional_text(v);
    } else if (i == 1) {
      out.choices = read_list<StreamChoice>(v, 2, read_stream_choice);
    } else {
      out.usage = optional_usage(v, 1);
    }
  });
  return out;
}

template <typename T, typename Read>
tl::expected<T, JsonError> parse_with(std::string_view text, Read read) {
  auto doc = read_json_document(text);
  if (!doc) {
    return tl::unexpected(std::move(doc.error()));
  }
  try {
    return read(doc->root);
  } catch (ReadFailure& failure) {
    return tl::unexpected(doc->error_at(std::move(failure.message), failure.offset));
  }
}

}  // namespace

tl::expected<OpenAiResponse, JsonError> parse_openai_response(std::string_view text) {
  return parse_with<OpenAiResponse>(text, read_response);
}

tl::expected<StreamChunk, JsonError> parse_stream_chunk(std::string_view text) {
  return parse_with<StreamChunk>(text, read_chunk);
}

}  // namespace quorvel::lm_bridge
