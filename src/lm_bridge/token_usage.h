#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::lm_bridge {

struct OpenAiUsage;

// The token counts of one reply. Field order is also the order of its JSON form.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> input_cache_read;
  std::optional<std::uint64_t> input_cache_creation;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The wire usage as counts: absent totals are 0, never computed from the other counts.
TokenUsage token_usage_from_wire(const OpenAiUsage& usage);

// Adds `more` field by field; an absent optional count plus a present one gives the present one.
void add_token_usage(TokenUsage& total, const TokenUsage& more);

// The compact "usage" object of the JSON event stream: the three totals always, each optional
// count only when present.
std::string usage_to_json(const TokenUsage& usage);

}  // namespace quorvel::lm_bridge
