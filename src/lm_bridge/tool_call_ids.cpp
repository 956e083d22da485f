/*
 * Cleans tool-call ids taken from a reply to ASCII letters, digits, "_" and "-" of bounded length,
 * makes a list of them unique by numbered suffixes, and replaces blank argument text with an empty
 * object.
 */
#include "lm_bridge/tool_call_ids.h"

#include <fmt/format.h>

#include <unordered_set>

#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::lm_bridge {

std::string filter_id_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes are tested one by one, so every byte of a multi-byte character is dropped and the result
  // is pure ASCII.
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out.push_back(c);
    }
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  return std::string(platform::first_chars(text, n));
}

std::string clean_tool_call_id(std::string_view id) {
  return truncate_chars(filter_id_chars(id), kMaxToolCallIdChars);
}

std::vector<std::string> sanitize_tool_call_ids(std::vector<std::string> ids) {
  std::unordered_set<std::string> given;
  for (auto& id : ids) {
    std::string base = clean_tool_call_id(id);
    std::string candidate = base;
    // Suffixed names are also recorded, so ["ab", "ab", "ab_1"] becomes "ab", "ab_1", "ab_1_1";
    // two empty ids become "" and "_1".
    for (std::size_t n = 1; !given.insert(candidate).second; ++n) {
      candidate = fmt::format("{}_{}", base, n);
    }
    id = std::move(candidate);
  }
  return ids;
}

conversation::ToolCall normalize_tool_call_arguments(conversation::ToolCall call) {
  // Trimming from the front alone stops at the first other character: a big argument text is not
  // walked to its end.
  if (call.arguments && platform::trim_start(*call.arguments).empty()) {
    call.arguments = "{}";
  }
  return call;
}

}  // namespace quorvel::lm_bridge
