#pragma once

#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "conversation/finish_reason.h"
#include "conversation/message.h"
#include "lm_bridge/llm_error.h"
#include "lm_bridge/token_usage.h"

namespace quorvel::lm_bridge {

// One event of a model reply.
class StreamEvent {
 public:
  // A piece of answer text (a Text part) or of reasoning (a Think part).
  struct Content {
    conversation::ContentPart part;
  };
  // Everything received so far for one tool call; replaces what the consumer held for its index.
  struct ToolCallDelta {
    conversation::ToolCall call;
  };
  // Only the new fragment of one call's arguments.
  struct ToolCallArguments {
    nlohmann::json index;
    std::optional<std::string> arguments;
  };
  struct Usage {
    TokenUsage usage;
  };
  struct Finish {
    std::optional<conversation::FinishReason> finish_reason;
    std::optional<std::string> finish_reason_text;
  };

  using Value = std::variant<Content, ToolCallDelta, ToolCallArguments, Usage, Finish>;

  template <typename T>
  requires std::is_constructible_v<Value, T&&> StreamEvent(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

 private:
  Value value_;
};

// A stream tool-call index as a map key. JSON numbers of different kinds are different keys
// (1 and 1.0 are two calls); floating-point values compare numerically (0.0 and -0.0 agree).
struct StreamIndexKey {
  enum class NumberKind : std::uint8_t { Unsigned, Signed, Float };
  NumberKind kind = NumberKind::Unsigned;
  std::uint64_t bits = 0;

  friend auto operator<=>(const StreamIndexKey&, const StreamIndexKey&) = default;
};

// The key of a JSON number; none for any other value.
std::optional<StreamIndexKey> stream_index_key(const nlohmann::json& index);

struct StreamIndexKeyHash {
  std::size_t operator()(const StreamIndexKey& key) const noexcept;
};

// One item of a reply's event stream.
using StreamItem = tl::expected<StreamEvent, LlmError>;

// The events of one reply, pulled one at a time by a single consumer.
class EventStream {
 public:
  virtual ~EventStream() = default;

  // Blocks until the next item is there. None once the reply has ended; an error item does not
  // end the stream by itself.
  virtual std::optional<StreamItem> next() = 0;
};

}  // namespace quorvel::lm_bridge
