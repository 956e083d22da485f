#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lm_bridge/http_error.h"
#include "lm_bridge/json_error.h"

namespace quorvel::lm_bridge {

// The one error type of the model bridge: every failed chat call and every failed item of a
// reply stream is one LlmError. The alternatives keep their order: callers and tests may rely on
// kind() matching it.
class LlmError {
 public:
  struct Request {
    HttpError error;
  };
  struct EventSource {
    std::string text;
  };
  struct Json {
    JsonError error;
  };
  struct ApiStatus {
    std::uint16_t status = 0;
    std::string message;
    bool retry_hint = false;
    std::optional<std::chrono::seconds> retry_after;
  };
  struct ApiConnection {
    std::string text;
  };
  struct ApiTimeout {};
  struct ApiEmptyResponse {};
  struct ApiContextOverflow {};
  struct ApiBusinessError {
    std::string code;
    std::string message;
  };
  struct Provider {
    std::string text;
  };
  struct Cancelled {};
  struct Config {
    std::string text;
  };
  struct SchemaNormalization {
    std::string text;
  };
  struct ToolExecution {
    std::string text;
  };
  struct Mcp {
    std::string text;
  };
  // A successful answer to a streamed request that is neither an event stream nor JSON: a
  // proxy's or a web server's page, not a model's reply. Another attempt gets the same page.
  struct NotEventStream {
    std::string url;  // without user info, query or fragment
    std::string content_type;
  };

  enum class Kind {
    Request,
    EventSource,
    Json,
    ApiStatus,
    ApiConnection,
    ApiTimeout,
    ApiEmptyResponse,
    ApiContextOverflow,
    ApiBusinessError,
    Provider,
    Cancelled,
    Config,
    SchemaNormalization,
    ToolExecution,
    Mcp,
    NotEventStream,
  };

  using Value =
      std::variant<Request, EventSource, Json, ApiStatus, ApiConnection, ApiTimeout,
                   ApiEmptyResponse, ApiContextOverflow, ApiBusinessError, Provider, Cancelled,
                   Config, SchemaNormalization, ToolExecution, Mcp, NotEventStream>;

  template <typename T>
  requires std::is_constructible_v<Value, T&&> LlmError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  Value& value() { return value_; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The text shown to a user or wrapped by another error, e.g. "API returned 429 Too Many
  // Requests: slow down".
  std::string display() const;

  // The derived debug form: `ApiTimeout`, `Provider("x")`,
  // `ApiStatus { status: 429, message: "x", retry_hint: false, retry_after: None }`.
  std::string debug() const;

  // The display text of the payload that caused this error (Request and Json), else none.
  std::optional<std::string> cause() const;

  // Transient: worth trying again.
  bool is_retryable() const;
  // Retrying cannot help.
  bool is_permanent() const;

 private:
  Value value_;
};

// Whether a rejected request complains about the order or pairing of tool calls and results.
bool is_tool_sequence_error(const LlmError& error);

// Response headers as the HTTP client hands them over: names lower-cased, values in arrival
// order.
using HeaderMap = std::multimap<std::string, std::string>;

// The first value of a header; `name` must be lower case.
std::optional<std::string_view> first_header(const HeaderMap& headers, std::string_view name);

// "x-should-retry": true only for a visible-ASCII value that is "true" in any letter case.
bool parse_should_retry(const HeaderMap& headers);

// "retry-after" in whole seconds (delta form only), capped at 120.
std::optional<std::chrono::seconds> parse_retry_after(const HeaderMap& headers);

// The standard reason phrase of a status code, or none.
std::optional<std::string_view> status_reason_phrase(std::uint16_t status);

// "429 Too Many Requests", or "599 <unknown status code>".
std::string status_display(std::uint16_t status);

}  // namespace quorvel::lm_bridge
