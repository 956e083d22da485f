/*
 * Renders and classifies the bridge's errors. display() and debug() visit the variant with one
 * lambda per alternative, giving user text and a field-by-field debug form. cause(),
 * is_retryable() and is_permanent() switch on kind() to pull out a wrapped payload or to decide
 * whether another attempt can help. is_tool_sequence_error lower-cases an ApiStatus or
 * ApiBusinessError message and looks for fixed phrases. The header helpers read a lower-cased
 * header name and turn its value into a retry flag or a capped delay. status_display joins a code
 * with the phrase from status_reason_phrase.
 */
#include "lm_bridge/llm_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/debug_text.h"
#include "platform/unicode_text.h"

namespace quorvel::lm_bridge {
namespace {

// Merges several lambdas into one callable with an overloaded operator(), so std::visit picks the
// lambda whose parameter matches the active alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduction guide so Overloaded{...} can be written without spelling out the lambda types.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// 408, 409, 429 and every 5xx count as transient. For example, 503 gives true and 404 gives false.
// is_retryable and is_permanent both use it, so for ApiStatus the two answers are exact opposites.
bool is_transient_status(std::uint16_t status) {
  return status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// An empty delay gives "None" and 30 seconds gives "Some(30s)", matching the Option form used in
// debug().
std::string retry_after_debug(const std::optional<std::chrono::seconds>& delay) {
  if (!delay) {
    return "None";
  }
  return fmt::format("Some({}s)", delay->count());
}

// Visible ASCII and tabs only: anything else makes a header value unreadable as text.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // The cast makes bytes of 0x80 and above compare as 128 to 255, so they fall outside 32 to 126
    // and are rejected.
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

}  // namespace

// Overloaded needs a lambda for every alternative of Value, otherwise std::visit does not compile.
// A new alternative therefore needs a case here and in debug().
std::string LlmError::display() const {
  return std::visit(
      Overloaded{
          [](const Request& e) { return fmt::format("HTTP request failed: {}", e.error.message); },
          [](const EventSource& e) { return fmt::format("SSE stream failed: {}", e.text); },
          [](const Json& e) {
            return fmt::format("JSON (de)serialization failed: {}", e.error.display());
          },
          [](const ApiStatus& e) {
            // For example, status 429 with message "slow down" gives "API returned 429 Too Many
            // Requests: slow down".
            return fmt::format("API returned {}: {}", status_display(e.status), e.message);
          },
          [](const ApiConnection& e) { return fmt::format("API connection error: {}", e.text); },
          [](const ApiTimeout&) { return std::string("API timeout"); },
          [](const ApiEmptyResponse&) { return std::string("API returned empty response"); },
          [](const ApiContextOverflow&) { return std::string("Context overflow"); },
          [](const ApiBusinessError& e) {
            return fmt::format("API business error ({}): {}", e.code, e.message);
          },
          [](const Provider& e) { return fmt::format("Provider error: {}", e.text); },
          [](const Cancelled&) { return std::string("Streaming was cancelled"); },
          [](const Config& e) { return fmt::format("Invalid configuration: {}", e.text); },
          [](const SchemaNormalization& e) {
            return fmt::format("Tool schema normalization failed: {}", e.text);
          },
          [](const ToolExecution& e) { return fmt::format("Tool execution failed: {}", e.text); },
          [](const Mcp& e) { return fmt::format("MCP error: {}", e.text); },
          [](const NotEventStream& e) {
            return fmt::format("{} answered {}, not an event stream; is the base URL right?", e.url,
                               e.content_type);
          },
      },
      value_);
}

std::string LlmError::debug() const {
  using platform::debug_quote;
  // Every text field goes through debug_quote, and the doubled braces in the format strings are
  // fmt's escape for literal { and }.
  return std::visit(
      Overloaded{
          [](const Request& e) {
            return fmt::format("Request(HttpError {{ kind: {}, message: {} }})",
                               http_error_kind_name(e.error.kind), debug_quote(e.error.message));
          },
          [](const EventSource& e) { return fmt::format("EventSource({})", debug_quote(e.text)); },
          [](const Json& e) { return fmt::format("Json({})", debug_quote(e.error.display())); },
          [](const ApiStatus& e) {
            // For example, 429 with message x, no hint and a 30 second delay gives ApiStatus {
            // status: 429, message: "x", retry_hint: false, retry_after: Some(30s) }.
            return fmt::format(
                "ApiStatus {{ status: {}, message: {}, retry_hint: {}, retry_after: {} }}",
                e.status, debug_quote(e.message), e.retry_hint, retry_after_debug(e.retry_after));
          },
          [](const ApiConnection& e) {
            return fmt::format("ApiConnection({})", debug_quote(e.text));
          },
          [](const ApiTimeout&) { return std::string("ApiTimeout"); },
          [](const ApiEmptyResponse&) { return std::string("ApiEmptyResponse"); },
          [](const ApiContextOverflow&) { return std::string("ApiContextOverflow"); },
          [](const ApiBusinessError& e) {
            return fmt::format("ApiBusinessError {{ code: {}, message: {} }}", debug_quote(e.code),
                               debug_quote(e.message));
          },
          [](const Provider& e) { return fmt::format("Provider({})", debug_quote(e.text)); },
          [](const Cancelled&) { return std::string("Cancelled"); },
          [](const Config& e) { return fmt::format("Config({})", debug_quote(e.text)); },
          [](const SchemaNormalization& e) {
            return fmt::format("SchemaNormalization({})", debug_quote(e.text));
          },
          [](const ToolExecution& e) {
            return fmt::format("ToolExecution({})", debug_quote(e.text));
          },
          [](const Mcp& e) { return fmt::format("Mcp({})", debug_quote(e.text)); },
          [](const NotEventStream& e) {
            return fmt::format("NotEventStream {{ url: {}, content_type: {} }}", debug_quote(e.url),
                               debug_quote(e.content_type));
          },
      },
      value_);
}

// Only Request and Json wrap another error, so every other alternative gives none.
std::optional<std::string> LlmError::cause() const {
  if (const auto* e = get_if<Request>()) {
    return e->error.message;
  }
  if (const auto* e = get_if<Json>()) {
    return e->error.display();
  }
  return std::nullopt;
}

// ApiStatus retries on the hint flag alone, even for a status such as 400. Request retries only on
// a timeout or connect failure. EventSource, ApiEmptyResponse, ApiContextOverflow and Cancelled
// fall to the default and are not retryable.
bool LlmError::is_retryable() const {
  switch (kind()) {
    case Kind::ApiConnection:
    case Kind::ApiTimeout:
      return true;
    case Kind::ApiStatus: {
      const auto& e = std::get<ApiStatus>(value_);
      return e.retry_hint || is_transient_status(e.status);
    }
    case Kind::Request: {
      const auto& e = std::get<Request>(value_);
      return e.error.is_timeout() || e.error.is_connect();
    }
    default:
      return false;
  }
}

// This is not the negation of is_retryable. EventSource, ApiEmptyResponse, ApiContextOverflow and
// Cancelled are neither retryable nor permanent. Only ApiStatus and Request get exactly opposite
// answers from the two methods.
bool LlmError::is_permanent() const {
  switch (kind()) {
    case Kind::Json:
    case Kind::ApiBusinessError:
    case Kind::Provider:
    case Kind::Config:
    case Kind::SchemaNormalization:
    case Kind::ToolExecution:
    case Kind::Mcp:
    case Kind::NotEventStream:
      return true;
    case Kind::ApiStatus: {
      const auto& e = std::get<ApiStatus>(value_);
      return !e.retry_hint && !is_transient_status(e.status);
    }
    case Kind::Request: {
      const auto& e = std::get<Request>(value_);
      return !(e.error.is_timeout() || e.error.is_connect());
    }
    default:
      return false;
  }
}

// Any other alternative gives false without reading a message.
bool is_tool_sequence_error(const LlmError& error) {
  const std::string* message = nullptr;
  if (const auto* e = error.get_if<LlmError::ApiStatus>()) {
    message = &e->message;
  } else if (const auto* e = error.get_if<LlmError::ApiBusinessError>()) {
    message = &e->message;
  } else {
    return false;
  }
  // Lower-casing first lets the fixed lower-case phrases below match any letter case.
  const std::string text = platform::to_lower(*message);
  // Both a tool-role mention and one of the four phrases must appear. For example, "Messages with
  // role 'tool' must be a response to a preceding message with 'tool_calls'" gives true.
  if (contains(text, "role 'tool'") || contains(text, "tool message")) {
    for (std::string_view phrase :
         {"preceding message with 'tool_calls'", "must be a response to",
          "must be followed by tool messages", "tool_calls' must be followed"}) {
      if (contains(text, phrase)) {
        return true;
      }
    }
  }
  if (contains(text, "tool_use ids must be unique")) {
    return true;
  }
  // Both words are needed: "tool_call_id abc not found" gives true, while a message with only "not
  // found" gives false.
  return contains(text, "tool_call_id") && contains(text, "not found");
}

std::optional<std::string_view> first_header(const HeaderMap& headers, std::string_view name) {
  // HeaderMap uses the default std::less<std::string>, so find needs a std::string key. The
  // returned view points into the map and lives only as long as that entry.
  auto it = headers.find(std::string(name));
  if (it == headers.end()) {
    return std::nullopt;
  }
  return std::string_view(it->second);
}

bool parse_should_retry(const HeaderMap& headers) {
  auto value = first_header(headers, "x-should-retry");
  // The length check makes leading or trailing blanks fail: " true" has five characters and gives
  // false.
  if (!value || !is_visible_ascii(*value) || value->size() != 4) {
    return false;
  }
  return std::equal(value->begin(), value->end(), std::string_view("true").begin(),
                    [](char a, char b) {
                      // Only A to Z are folded, so "TRUE" and "True" match "true".
                      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                    });
}

std::optional<std::chrono::seconds> parse_retry_after(const HeaderMap& headers) {
  auto value = first_header(headers, "retry-after");
  if (!value || !is_visible_ascii(*value)) {
    return std::nullopt;
  }
  std::string_view text = *value;
  // Surrounding spaces and tabs are trimmed, and then one leading "+" is allowed. For example, "
  // +300 " becomes "300".
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // Digits only, so the date form and negative values such as "-5" give none.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A value too large for 64 bits makes from_chars report out of range, and the result is none
  // rather than the cap.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // The cap turns 300 into 120 seconds, while 45 stays 45.
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, 120));
}

// Codes missing from the switch, such as 306 or 599, give none.
std::optional<std::string_view> status_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

std::string status_display(std::uint16_t status) {
  auto phrase = status_reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

}  // namespace quorvel::lm_bridge
