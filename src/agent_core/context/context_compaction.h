#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/message.h"

namespace quorvel::agent_core {

// The per-message token estimate of compaction and of a request's completion-token limit. It is
// not the context's own estimate (bytes / 4), which decides eviction.

// ⌈ASCII characters / 4⌉ + one per other character.
[[nodiscard]] std::uint64_t text_estimated_tokens(std::string_view text);

// Role name, texts and reasoning, 2000 per media part, call ids and names, arguments one per
// byte, and the names and descriptions of the message's tools.
[[nodiscard]] std::uint64_t message_estimated_tokens(const conversation::Message& message);

// The messages' estimates plus the estimate of each request tool's name.
[[nodiscard]] std::uint64_t estimate_messages_tokens(
    std::span<const conversation::Message> messages, std::span<const conversation::Tool> tools);

// A copy of `message` whose content is one text part holding `text` and whose calls are dropped.
[[nodiscard]] conversation::Message message_with_text(const conversation::Message& message,
                                                      std::string text);

namespace compaction {

// Opens every summary message; earlier summaries are recognised by it (553 bytes).
extern const std::string_view kSummaryPreamble;

// The budgets of ConversationContext::compact_with_summary.
inline constexpr std::uint64_t kSummaryBudget = 20000;
inline constexpr std::uint64_t kSummaryHeadBudget = 2000;

struct UserMessageSelection {
  std::vector<conversation::Message> head;  // oldest first
  std::vector<conversation::Message> tail;  // oldest first
  // Present exactly when not all user messages fitted.
  std::optional<std::uint64_t> omitted_tokens;
};

// Copies of the user messages, earlier summaries left out.
[[nodiscard]] std::vector<conversation::Message> user_messages(
    std::span<const conversation::Message> history);

// The oldest user messages within `head_budget` and the newest within the rest of `budget`,
// the messages at the borders cut to fit.
[[nodiscard]] UserMessageSelection select_user_messages(
    std::span<const conversation::Message> users, std::uint64_t budget, std::uint64_t head_budget);

// The longest prefix / suffix (whole characters) whose estimate stays within `budget`.
[[nodiscard]] std::string truncate_head(std::string_view text, std::uint64_t budget);
[[nodiscard]] std::string truncate_tail(std::string_view text, std::uint64_t budget);

// The reminder that stands for the omitted middle.
[[nodiscard]] std::string omission_reminder(std::uint64_t omitted_tokens);

// The user message that closes a compacted history.
[[nodiscard]] conversation::Message summary_message(std::string_view summary);

// The new history: head, the reminder when something was omitted, tail, the summary message.
// `history` is not changed.
[[nodiscard]] std::vector<conversation::Message> compact(
    std::span<const conversation::Message> history, std::string_view summary, std::uint64_t budget,
    std::uint64_t head_budget);

}  // namespace compaction
}  // namespace quorvel::agent_core
