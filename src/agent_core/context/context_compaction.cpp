/*
 * Estimates token counts for messages and shrinks a history to its user messages plus a summary
 * when context must be freed. Estimates count ASCII characters four to a token and every other
 * character as one token, with a flat cost for media parts. compact keeps only user messages that
 * are not earlier summaries, lets select_user_messages fit them to a budget split between the
 * oldest (head) and newest (tail), and emits head, an omission reminder when anything was cut,
 * tail, and the summary last. truncate_head and truncate_tail cut at character boundaries using
 * the same counting as the estimates.
 */
#include "agent_core/context/context_compaction.h"

#include <algorithm>
#include <limits>

#include "lm_bridge/content_text.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

using conversation::ContentPart;
using conversation::Message;
using conversation::Role;

// Flat estimate for each content part that is neither text nor think.
constexpr std::uint64_t kMediaTokens = 2000;

// Caps at the largest value instead of wrapping, so huge histories still compare as over budget.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The running counts of est(): ASCII characters and other characters.
struct Counts {
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;

  // Example: "héllo" has 4 ASCII characters and 1 other, giving (4+3)/4 + 1 = 2 tokens.
  [[nodiscard]] std::uint64_t tokens() const { return (ascii + 3) / 4 + other; }
  [[nodiscard]] Counts with(bool is_ascii) const {
    return is_ascii ? Counts{ascii + 1, other} : Counts{ascii, other + 1};
  }
};

// Character boundaries of `text` in order: (offset, size, ascii). Ill-formed bytes count as
// one character each, as a lossy reading shows them.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = platform::decode_utf8_char(text.substr(at));
    // A byte the decoder rejects is counted as a non-ASCII character, costing a whole token.
    const bool ascii = c.valid && c.code_point < 0x80;
    f(at, c.size, ascii);
    at += c.size;
  }
}

}  // namespace

std::uint64_t text_estimated_tokens(std::string_view text) {
  Counts counts;
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII bytes skip the decoder; any other byte starts a decoded character, ill-formed ones
    // included, counted as one.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++counts.ascii;
      ++at;
      continue;
    }
    const auto c = platform::decode_utf8_char(text.substr(at));
    ++counts.other;
    at += c.size;
  }
  return counts.tokens();
}

std::uint64_t message_estimated_tokens(const Message& message) {
  std::uint64_t total = text_estimated_tokens(conversation::role_name(message.role));
  for (const auto& part : message.content) {
    if (const auto* text = part.as_text()) {
      total = add_saturating(total, text_estimated_tokens(*text));
    } else if (const auto* think = part.as_think()) {
      total = add_saturating(total, text_estimated_tokens(*think));
    } else {
      total = add_saturating(total, kMediaTokens);
    }
  }
  for (const auto& call : message.tool_calls) {
    total = add_saturating(total, text_estimated_tokens(call.id));
    total = add_saturating(total, text_estimated_tokens(call.name));
    // Arguments are added by their byte length rather than passed through text_estimated_tokens.
    if (call.arguments) total = add_saturating(total, call.arguments->size());
  }
  for (const auto& tool : message.tools) {
    total = add_saturating(total, text_estimated_tokens(tool.name));
    total = add_saturating(total, text_estimated_tokens(tool.description));
  }
  return total;
}

std::uint64_t estimate_messages_tokens(std::span<const Message> messages,
                                       std::span<const conversation::Tool> tools) {
  std::uint64_t total = 0;
  for (const auto& message : messages)
    total = add_saturating(total, message_estimated_tokens(message));
  // Tool definitions given here add only their names, while tools attached to a message also add
  // their descriptions.
  for (const auto& tool : tools) total = add_saturating(total, text_estimated_tokens(tool.name));
  return total;
}

// The copy carries one text part only; other content parts and the message's tool calls are not
// copied.
Message message_with_text(const Message& message, std::string text) {
  Message copy;
  copy.role = message.role;
  copy.content.push_back(ContentPart::text(std::move(text)));
  copy.tools = message.tools;
  copy.tool_call_id = message.tool_call_id;
  copy.hidden = message.hidden;
  return copy;
}

namespace compaction {

const std::string_view kSummaryPreamble =
    "The conversation so far has been compacted to free up context. What follows is your own "
    "working summary of this task \u2014 use it to continue your train of thought rather than "
    "starting over. Treat it as notes, not proof: where it says a step was done, tests passed, or "
    "a fix worked, verify that yourself before relying on it. Any user messages earlier in this "
    "context are preserved verbatim from the compacted conversation; where a system-reminder "
    "note among them marks an omitted middle section, the user messages it replaced are covered "
    "by this summary.";

std::vector<Message> user_messages(std::span<const Message> history) {
  std::vector<Message> users;
  for (const auto& message : history) {
    if (message.role != Role::User) continue;
    // A summary from an earlier compaction is recognised by its preamble and dropped, so it is not
    // kept again as a user message.
    if (lm_bridge::message_text(message).starts_with(kSummaryPreamble)) continue;
    users.push_back(message);
  }
  return users;
}

std::string truncate_head(std::string_view text, std::uint64_t budget) {
  if (budget == 0 || text.empty()) return {};
  Counts counts;
  std::size_t end = 0;
  bool stopped = false;
  for_each_char(text, [&](std::size_t at, std::size_t size, bool ascii) {
    if (stopped) return;
    const Counts next = counts.with(ascii);
    // Stops at the first character that would push the count over the budget. Example: budget 1 on
    // "abcdef" keeps "abcd", since four ASCII characters are 1 token and a fifth makes 2.
    if (next.tokens() > budget) {
      stopped = true;
      return;
    }
    counts = next;
    end = at + size;
  });
  return std::string(text.substr(0, end));
}

std::string truncate_tail(std::string_view text, std::uint64_t budget) {
  if (budget == 0 || text.empty()) return {};
  std::vector<std::pair<std::size_t, bool>> starts;  // (offset, ascii) of each character
  for_each_char(text,
                [&](std::size_t at, std::size_t, bool ascii) { starts.emplace_back(at, ascii); });
  // The last character is always taken, whatever the budget.
  Counts counts = Counts{}.with(starts.back().second);
  std::size_t begin = starts.back().first;
  for (std::size_t k = starts.size() - 1; k-- > 0;) {
    const Counts next = counts.with(starts[k].second);
    if (next.tokens() > budget) break;
    counts = next;
    begin = starts[k].first;
  }
  return std::string(text.substr(begin));
}

UserMessageSelection select_user_messages(std::span<const Message> users, std::uint64_t budget,
                                          std::uint64_t head_budget) {
  UserMessageSelection selection;
  if (users.empty()) return selection;
  std::vector<std::uint64_t> estimates;
  estimates.reserve(users.size());
  std::uint64_t total = 0;
  for (const auto& user : users) {
    estimates.push_back(message_estimated_tokens(user));
    total = add_saturating(total, estimates.back());
  }
  // When everything fits, all messages go to the tail and omitted_tokens stays unset, so compact
  // adds no reminder.
  if (total <= budget) {
    selection.tail.assign(users.begin(), users.end());
    return selection;
  }
  const std::uint64_t head_room = std::min(budget, head_budget);
  // The head's share comes out of the budget first; the tail gets what remains.
  std::uint64_t room = budget - head_room;

  std::size_t border = users.size();
  std::optional<Message> leftover;
  // Walks from the newest message back, keeping whole messages while they fit. The first that does
  // not is cut to its end within the remaining room; its cut-off front becomes the leftover, and
  // messages before it are left to the head loop.
  for (std::size_t k = users.size(); k-- > 0;) {
    if (estimates[k] <= room) {
      selection.tail.push_back(users[k]);
      room -= estimates[k];
      continue;
    }
    border = k;
    const std::string text = lm_bridge::message_text(users[k]);
    std::string cut = truncate_tail(text, room);
    if (cut.size() < text.size()) {
      leftover = message_with_text(users[k], text.substr(0, text.size() - cut.size()));
    }
    if (!cut.empty()) selection.tail.push_back(message_with_text(users[k], std::move(cut)));
    break;
  }
  // The tail was gathered newest first and is put back into conversation order.
  std::reverse(selection.tail.begin(), selection.tail.end());

  room = head_room;
  for (std::size_t k = 0; k < border; ++k) {
    if (estimates[k] <= room) {
      selection.head.push_back(users[k]);
      room -= estimates[k];
      continue;
    }
    std::string cut = truncate_head(lm_bridge::message_text(users[k]), room);
    if (!cut.empty()) selection.head.push_back(message_with_text(users[k], std::move(cut)));
    // Once a message has been cut the head room is spent, so the leftover below gets nothing.
    room = 0;
    break;
  }
  if (leftover) {
    // Only when every message before the border fit whole does the leftover's start get the head
    // room that is still free. Example: estimates 30, 50, 40, budget 60, head budget 20: the tail
    // keeps the 40, the 50 becomes the leftover, and the 30 is cut to 20 tokens, leaving the
    // leftover out.
    std::string cut = truncate_head(lm_bridge::message_text(*leftover), room);
    if (!cut.empty()) selection.head.push_back(message_with_text(*leftover, std::move(cut)));
  }

  std::uint64_t kept = 0;
  for (const auto& message : selection.head)
    kept = add_saturating(kept, message_estimated_tokens(message));
  for (const auto& message : selection.tail)
    kept = add_saturating(kept, message_estimated_tokens(message));
  // What was dropped is measured as the original total minus the re-estimated kept messages, and
  // is never below zero.
  selection.omitted_tokens = total > kept ? total - kept : 0;
  return selection;
}

std::string omission_reminder(std::uint64_t omitted_tokens) {
  return fmt::format(
      "<system-reminder>\nSome of this conversation's user messages were omitted here during "
      "compaction: roughly {} tokens in between were dropped.\n</system-reminder>",
      omitted_tokens);
}

Message summary_message(std::string_view summary) {
  const std::string_view trimmed = platform::trim_white_space(summary);
  return Message::text(Role::User, trimmed.empty()
                                       ? fmt::format("{}\n(no summary available)", kSummaryPreamble)
                                       : fmt::format("{}\n{}", kSummaryPreamble, trimmed));
}

std::vector<Message> compact(std::span<const Message> history, std::string_view summary,
                             std::uint64_t budget, std::uint64_t head_budget) {
  const auto users = user_messages(history);
  auto selection = select_user_messages(users, budget, head_budget);
  std::vector<Message> out;
  out.reserve(selection.head.size() + selection.tail.size() + 2);
  for (auto& message : selection.head) out.push_back(std::move(message));
  // The optional is set on every path that had to cut, so the reminder appears even when the count
  // works out to zero.
  if (selection.omitted_tokens) {
    out.push_back(Message::text(Role::User, omission_reminder(*selection.omitted_tokens)));
  }
  for (auto& message : selection.tail) out.push_back(std::move(message));
  // The summary always comes last, after all kept user messages.
  out.push_back(summary_message(summary));
  return out;
}

}  // namespace compaction
}  // namespace quorvel::agent_core
