/*
 * Converts wire usage into TokenUsage, adds usages together and writes them as the compact JSON
 * object. Required counts become plain integers with 0 for absent; optional counts stay optional
 * through adding and are written only when present.
 */
#include "lm_bridge/token_usage.h"

#include <fmt/format.h>

#include "lm_bridge/wire_types.h"

namespace quorvel::lm_bridge {
namespace {

// Absent plus absent stays absent; an absent total takes the first present value, e.g. none + 4
// gives 4, then 4 + 3 gives 7.
void add_optional(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& more) {
  if (more) {
    total = total.value_or(0) + *more;
  }
}

void append_optional(std::string& out, std::string_view key,
                     const std::optional<std::uint64_t>& value) {
  if (value) {
    fmt::format_to(std::back_inserter(out), ",\"{}\":{}", key, *value);
  }
}

}  // namespace

TokenUsage token_usage_from_wire(const OpenAiUsage& usage) {
  TokenUsage out;
  // An absent count becomes 0, so a reply without usage data reads as all zeros.
  out.input_tokens = usage.prompt_tokens.value_or(0);
  out.output_tokens = usage.completion_tokens.value_or(0);
  out.total_tokens = usage.total_tokens.value_or(0);
  if (usage.prompt_tokens_details) {
    out.cached_tokens = usage.prompt_tokens_details->cached_tokens;
  }
  if (usage.completion_tokens_details) {
    out.reasoning_tokens = usage.completion_tokens_details->reasoning_tokens;
  }
  // The cache-read count mirrors cached_tokens; input_cache_creation is never set from the wire
  // and stays absent.
  out.input_cache_read = out.cached_tokens;
  return out;
}

void add_token_usage(TokenUsage& total, const TokenUsage& more) {
  total.input_tokens += more.input_tokens;
  total.output_tokens += more.output_tokens;
  total.total_tokens += more.total_tokens;
  add_optional(total.cached_tokens, more.cached_tokens);
  add_optional(total.reasoning_tokens, more.reasoning_tokens);
  add_optional(total.input_cache_read, more.input_cache_read);
  add_optional(total.input_cache_creation, more.input_cache_creation);
}

std::string usage_to_json(const TokenUsage& usage) {
  // The doubled brace writes one literal "{"; the object is left open so the optional members can
  // follow, and it is closed at the end.
  std::string out = fmt::format(R"({{"input_tokens":{},"output_tokens":{},"total_tokens":{})",
                                usage.input_tokens, usage.output_tokens, usage.total_tokens);
  // Example: totals 10, 5, 15 and cached 3 give
  // {"input_tokens":10,"output_tokens":5,"total_tokens":15,"cached_tokens":3}.
  append_optional(out, "cached_tokens", usage.cached_tokens);
  append_optional(out, "reasoning_tokens", usage.reasoning_tokens);
  append_optional(out, "input_cache_read", usage.input_cache_read);
  append_optional(out, "input_cache_creation", usage.input_cache_creation);
  out.push_back('}');
  return out;
}

}  // namespace quorvel::lm_bridge
