/*
 * Classifies a failed API reply and offers probes of its JSON error body. classify_api_error tries
 * the cheapest tests first: status 413, then overflow phrases in any case, and then a stand-alone
 * 1261 anywhere in the raw body. Only after those does it parse the body once and inspect
 * error.code and error.type. Overflow wins over a business code, and anything unmatched becomes a
 * plain ApiStatus. The public probes each parse the body themselves, while the helpers in the
 * anonymous namespace share one parsed document.
 */
#include "lm_bridge/api_error_classifier.h"

#include <array>
#include <nlohmann/json.hpp>

#include "conversation/outside_json.h"
#include "platform/unicode_text.h"

namespace quorvel::lm_bridge {
namespace {

using nlohmann::json;

// These are matched against the lowercased body, so each must be written in lowercase to ever
// match.
constexpr std::array<std::string_view, 5> kOverflowPhrases = {
    "context length", "too long", "maximum context", "exceeds the model specification",
    "exceeded model token limit"};

// Each is compared only with a string error.code, so a numeric code never matches here.
constexpr std::array<std::string_view, 4> kOverflowCodes = {"1261", "context_length_exceeded",
                                                            "context_overflow", "max_tokens"};

// These codes produce ApiBusinessError and are tried in this order before the quota type.
constexpr std::array<std::string_view, 15> kBusinessCodes = {
    "1113", "1308", "1309", "1310", "1311", "1312", "1313", "1314",
    "1315", "1316", "1317", "1318", "1319", "1320", "1321"};

constexpr std::string_view kQuotaType = "exceeded_current_quota_error";

// The body parsed once for all probes; discarded (not an object) when it is not JSON.
json parse_body(std::string_view body) {
  auto parsed = conversation::parse_outside_json(body);
  // A discarded value is not an object, so error_member returns null and every probe answers none
  // or false.
  return parsed ? std::move(*parsed) : json(json::value_t::discarded);
}

const json* error_member(const json& doc, std::string_view key) {
  if (!doc.is_object()) {
    return nullptr;
  }
  auto error = doc.find("error");
  if (error == doc.end() || !error->is_object()) {
    return nullptr;
  }
  auto member = error->find(std::string(key));
  // The pointer points into doc, so it is valid only while doc lives.
  return member == error->end() ? nullptr : &*member;
}

bool field_is(const json& doc, std::string_view key, std::string_view expected) {
  const json* value = error_member(doc, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::optional<std::string> message_of(const json& doc) {
  const json* value = error_member(doc, "message");
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<std::string> business_code_of(const json& doc) {
  for (auto code : kBusinessCodes) {
    if (field_is(doc, "code", code)) {
      return std::string(code);
    }
  }
  // A quota error is recognised by error.type, and only when none of the listed codes matched.
  if (field_is(doc, "type", kQuotaType)) {
    return std::string(kQuotaType);
  }
  return std::nullopt;
}

bool overflow_code_of(const json& doc) {
  for (auto code : kOverflowCodes) {
    if (field_is(doc, "code", code)) {
      return true;
    }
  }
  return false;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool contains_overflow_number(std::string_view text) {
  constexpr std::string_view kNumber = "1261";
  // The search resumes at pos + 1, so a later hit is still seen after a rejected one. In "id 41261
  // code 1261" the first hit follows a 4 and is skipped, and the second stands alone.
  for (auto pos = text.find(kNumber); pos != std::string_view::npos;
       pos = text.find(kNumber, pos + 1)) {
    bool digit_before = pos > 0 && is_digit(text[pos - 1]);
    auto after = pos + kNumber.size();
    bool digit_after = after < text.size() && is_digit(text[after]);
    if (!digit_before && !digit_after) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> api_error_message(std::string_view body) {
  return message_of(parse_body(body));
}

bool api_error_field_is(std::string_view body, std::string_view key, std::string_view expected) {
  return field_is(parse_body(body), key, expected);
}

std::optional<std::string> business_error_code(std::string_view body) {
  return business_code_of(parse_body(body));
}

bool is_context_overflow_code(std::string_view body) {
  return overflow_code_of(parse_body(body));
}

LlmError classify_api_error(std::uint16_t status, std::string_view body, bool retry_hint) {
  if (status == 413) {
    return LlmError::ApiContextOverflow{};
  }
  // The body is lowercased once for all the phrases, while the digit test below works on the raw
  // body.
  const std::string lower = platform::to_lower(body);
  for (auto phrase : kOverflowPhrases) {
    if (lower.find(phrase) != std::string::npos) {
      return LlmError::ApiContextOverflow{};
    }
  }
  // This test also catches 1261 in a body that is not JSON, and in any field or message.
  if (contains_overflow_number(body)) {
    return LlmError::ApiContextOverflow{};
  }
  const json doc = parse_body(body);
  if (overflow_code_of(doc)) {
    return LlmError::ApiContextOverflow{};
  }
  if (auto code = business_code_of(doc)) {
    auto message = message_of(doc);
    // Without a string error.message, the whole body becomes the message.
    return LlmError::ApiBusinessError{std::move(*code),
                                      message ? std::move(*message) : std::string(body)};
  }
  return LlmError::ApiStatus{status, std::string(body), retry_hint, std::nullopt};
}

}  // namespace quorvel::lm_bridge
