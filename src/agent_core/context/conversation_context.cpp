/*
 * Keeps a conversation's history together with a parallel entries_ vector that holds each
 * message's sequence number, byte estimate and prompt flag, plus a running byte total. Eviction
 * compares (system prompt + history bytes) / 4 with limits derived from the context window: 90%
 * triggers it, 50% is the target. push and its variants give new messages rising sequence numbers.
 * Eviction, compaction and clearing move unwritten messages into retired_, so persist can write
 * history and retired messages together in sequence order and advance written_seq_. Large tool
 * results may live in a blob store beside the records file; sent_form expands and cuts them before
 * project runs project_history and prepends the system prompt.
 */
#include "agent_core/context/conversation_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "agent_core/context/collection_helpers.h"
#include "agent_core/context/context_compaction.h"
#include "agent_core/context/records_append.h"
#include "conversation/records_line.h"
#include "lm_bridge/content_text.h"
#include "platform/clock.h"
#include "platform/notice.h"
#include "platform/utf8.h"

namespace quorvel::agent_core {
namespace {

using conversation::ContentPart;
using conversation::Message;
using conversation::Role;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kTranscriptBodyBytes = 400;

// Saturating sums and products: totals stop at the maximum value instead of wrapping to a small
// value.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  // The b != 0 test keeps the overflow check from dividing by zero.
  return b != 0 && a > kMax / b ? kMax : a * b;
}

// Counts stored text only (blob references stay unexpanded); eviction uses it to size user
// messages.
std::uint64_t text_bytes(const Message& message) {
  std::uint64_t bytes = 0;
  for (const auto& part : message.content) {
    if (const auto* text = part.as_text()) bytes += text->size();
  }
  return bytes;
}

// Follows the beginning of a tool result that alone does not fit the window.
std::string cut_result_line(std::uint64_t sent, std::uint64_t whole) {
  return fmt::format("[Tool result cut to fit the context window: {} of {} bytes sent]", sent,
                     whole);
}

std::string_view capitalised_role(Role role) {
  switch (role) {
    case Role::System:
      return "System";
    case Role::User:
      return "User";
    case Role::Assistant:
      return "Assistant";
    case Role::Tool:
      return "Tool";
  }
  // Reached only for a value outside the four listed roles.
  return "User";
}

// A blob folder belongs beside a records file this process can write: a device or pipe given as
// the records file (/dev/full, /dev/null) must not leave a "blobs" folder beside it.
bool may_hold_records(const std::filesystem::path& path) {
  struct stat info {};
  // A path that does not exist yet may still become the records file; an existing one must be a
  // regular file this process can write.
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode) && ::access(path.c_str(), W_OK) == 0;
}

}  // namespace

ConversationContext::ConversationContext(std::string system_prompt, std::uint64_t context_window)
    : system_prompt_(std::move(system_prompt)) {
  // The setter also derives the limits that depend on the window.
  set_context_window(context_window);
}

void ConversationContext::set_context_window(std::uint64_t window) {
  context_window_ = window;
  // Example: a window of 100000 gives max_tokens_ 90000 and trim_target_ 50000; multiplying first
  // with saturation keeps the product from wrapping.
  max_tokens_ = mul_sat(window, 9) / 10;
  trim_target_ = mul_sat(window, 5) / 10;
  // Which tool results are cut, and to what, follows the window.
  recount_bytes();
}

std::uint64_t ConversationContext::lone_result_limit() const {
  // The byte size that at 4 bytes per token fills max_tokens_; a window of 100000 gives 360000
  // bytes.
  return mul_sat(max_tokens_, 4);
}

std::uint64_t ConversationContext::cut_result_bytes() const {
  // Half of what eviction trims to: the cut result, the prompt and the calls around it stay
  // below that, so the next eviction leaves them and takes older messages first.
  return mul_sat(trim_target_ / 2, 4);
}

ConversationContext::ConversationContext(ConversationContext&&) noexcept = default;
ConversationContext& ConversationContext::operator=(ConversationContext&&) noexcept = default;
ConversationContext::~ConversationContext() = default;

void ConversationContext::set_records_path(std::filesystem::path path) {
  // An empty or root-only path only replaces records_path_ and keeps the current blob store.
  const bool has_parent = !path.empty() && path != path.root_path();
  if (has_parent) {
    // The old store is dropped first, so a folder that fails to open leaves no store instead of a
    // stale one.
    blob_store_ = nullptr;
    if (may_hold_records(path)) {
      auto store = BlobStore::open(path.parent_path() / "blobs");
      if (store) blob_store_ = std::move(*store);
    }
    // Byte counts depend on whether references can be expanded, so they are redone for the new
    // store.
    recount_bytes();
  }
  records_path_ = std::move(path);
}

ConversationContext ConversationContext::with_records_path(std::filesystem::path path) && {
  set_records_path(std::move(path));
  return std::move(*this);
}

// Counts from the front until the first unwritten message; entries with seq 0 (restored or
// compacted copies) count as persisted.
std::uint64_t ConversationContext::persisted_count() const {
  std::uint64_t count = 0;
  for (const auto& entry : entries_) {
    if (entry.seq != 0 && entry.seq >= written_seq_) break;
    ++count;
  }
  return count;
}

std::size_t ConversationContext::unpersisted_count() const {
  std::size_t count = retired_.size();
  for (const auto& entry : entries_) {
    if (entry.seq != 0 && entry.seq >= written_seq_) ++count;
  }
  return count;
}

// Text is counted at its expanded length when a blob store exists, think parts are counted, and
// media parts are not. A tool result over lone_result_limit() is counted as what sent_form sends:
// with a window of 100000, a 500000-byte result counts as 100000 + 1 + the length of the cut line.
std::uint64_t ConversationContext::message_bytes(const Message& message) const {
  std::uint64_t text_total = 0;
  std::uint64_t bytes = 0;
  for (const auto& part : message.content) {
    if (const auto* text = part.as_text()) {
      text_total =
          add_sat(text_total, blob_store_ ? expanded_length(*text, *blob_store_) : text->size());
    } else if (const auto* think = part.as_think()) {
      bytes = add_sat(bytes, think->size());
    }
  }
  if (message.role == Role::Tool && text_total > lone_result_limit()) {
    const std::uint64_t sent = cut_result_bytes();
    text_total = add_sat(sent, 1 + cut_result_line(sent, text_total).size());
  }
  bytes = add_sat(bytes, text_total);
  for (const auto& call : message.tool_calls) {
    bytes = add_sat(bytes, call.id.size());
    bytes = add_sat(bytes, call.name.size());
    if (call.arguments) bytes = add_sat(bytes, call.arguments->size());
  }
  return bytes;
}

void ConversationContext::recount_bytes() {
  history_bytes_ = 0;
  // entries_ matches history_ index for index, so the two are walked together.
  for (std::size_t i = 0; i < history_.size(); ++i) {
    entries_[i].bytes = message_bytes(history_[i]);
    history_bytes_ = add_sat(history_bytes_, entries_[i].bytes);
  }
}

void ConversationContext::append(Message message, std::uint64_t seq, bool prompt) {
  const std::uint64_t bytes = message_bytes(message);
  // seq 0 marks a message that persist never writes.
  entries_.push_back(Entry{seq, bytes, prompt});
  history_bytes_ = add_sat(history_bytes_, bytes);
  history_.push_back(std::move(message));
}

void ConversationContext::retire(std::uint64_t seq, Message message) {
  // Written messages and seq-0 messages are dropped; only those persist still owes are kept.
  if (seq != 0 && seq >= written_seq_) retired_.emplace(seq, std::move(message));
}

void ConversationContext::push(Message message) {
  append(std::move(message), next_seq_++);
}

void ConversationContext::push_user_text(std::string text) {
  push(Message::text(Role::User, std::move(text)));
}

void ConversationContext::push_prompt(std::string text) {
  // Only the newest prompt stays protected from eviction.
  for (auto& entry : entries_) entry.prompt = false;
  append(Message::text(Role::User, std::move(text)), next_seq_++, true);
}

void ConversationContext::push_assistant_text(std::string text) {
  push(Message::text(Role::Assistant, std::move(text)));
}

// One error result for each call, so every abandoned call is answered; missing arguments are shown
// as {}.
void ConversationContext::push_abandoned_results(std::span<const conversation::ToolCall> calls) {
  for (const auto& call : calls) {
    push(Message::tool_result(
        call.id,
        fmt::format("Error: tool exchange abandoned before a result was received for {}({}).",
                    call.name, call.arguments ? *call.arguments : std::string("{}"))));
  }
}

// Only tool results whose text exceeds blob_threshold_ go to the store, replaced by one reference
// part. If storing fails, the error is returned and nothing is pushed.
tl::expected<void, AgentError> ConversationContext::push_tool_result(Message message) {
  if (!blob_store_ || message.role != Role::Tool) {
    push(std::move(message));
    return {};
  }
  std::string text = lm_bridge::message_text(message);
  if (text.size() <= blob_threshold_) {
    push(std::move(message));
    return {};
  }
  auto id = blob_store_->store(text);
  if (!id) return tl::unexpected(std::move(id.error()));
  message.content.clear();
  message.content.push_back(ContentPart::text(blob_reference(*id)));
  push(std::move(message));
  return {};
}

std::uint64_t ConversationContext::estimated_tokens() const {
  // The eviction estimate: 4 bytes per token over the system prompt and the history.
  return add_sat(system_prompt_.size(), history_bytes_) / 4;
}

std::vector<Message> ConversationContext::evict(std::uint64_t target, bool tool_results_first,
                                                bool keep_removed) {
  const std::size_t n = history_.size();
  std::uint64_t user_bytes = 0;
  for (const auto& message : history_) {
    if (message.role == Role::User) user_bytes = add_sat(user_bytes, text_bytes(message));
  }
  // User messages are protected only when their text together exceeds kUserProtectionBytes.
  const bool protect_user = user_bytes > kUserProtectionBytes;

  // The newest assistant message, when it holds calls, and the results right after it: the
  // model has not seen them yet.
  std::size_t unseen_begin = n;
  std::size_t unseen_end = n;
  for (std::size_t i = n; i-- > 0;) {
    // Only the newest assistant message is looked at; when it has no calls, nothing counts as
    // unseen.
    if (history_[i].role != Role::Assistant) continue;
    if (!history_[i].tool_calls.empty()) {
      unseen_begin = i;
      unseen_end = i + 1;
      while (unseen_end < n && history_[unseen_end].role == Role::Tool) ++unseen_end;
    }
    break;
  }
  // System messages, the current prompt and the unseen exchange are never chosen as victims.
  auto stays = [&](std::size_t i) {
    return history_[i].role == Role::System || entries_[i].prompt ||
           (i >= unseen_begin && i < unseen_end);
  };

  // Messages are only marked during the passes and the history is rebuilt once at the end, so a
  // long eviction stays linear in the history's length.
  std::vector<bool> removed(n, false);
  std::vector<std::size_t> order;
  std::size_t live = n;
  auto remove = [&](std::size_t i) {
    removed[i] = true;
    --live;
    history_bytes_ -= entries_[i].bytes;
    order.push_back(i);
  };

  std::uint64_t passed_user_bytes = 0;
  // The user messages that earlier passes passed over, oldest first, with their text lengths.
  // Every pass scans them again before it goes on from `cursor`.
  std::vector<std::pair<std::size_t, std::uint64_t>> passed_users;
  std::size_t cursor = 0;
  std::size_t tool_cursor = 0;
  // Stops once the estimate is at or below target, or when fewer than three messages remain.
  while (live >= 3 && add_sat(system_prompt_.size(), history_bytes_) / 4 > target) {
    std::optional<std::size_t> victim;
    // In this mode only tool messages are taken, oldest first; eviction stops when none are left,
    // even if the target is not reached.
    if (tool_results_first) {
      while (tool_cursor < n &&
             (removed[tool_cursor] || history_[tool_cursor].role != Role::Tool)) {
        ++tool_cursor;
      }
      if (tool_cursor == n) break;
      victim = tool_cursor;
    } else {
      // User messages passed over earlier become victims again, oldest first, once
      // passed_user_bytes has reached kUserPassOverBytes.
      for (std::size_t p = 0; p < passed_users.size(); ++p) {
        if (passed_user_bytes < kUserPassOverBytes) {
          passed_user_bytes = add_sat(passed_user_bytes, passed_users[p].second);
          continue;
        }
        victim = passed_users[p].first;
        passed_users.erase(passed_users.begin() + static_cast<std::ptrdiff_t>(p));
        break;
      }
      while (!victim && cursor < n) {
        const Message& message = history_[cursor];
        if (removed[cursor] || stays(cursor)) {
          ++cursor;
        } else if (message.role == Role::User && protect_user &&
                   passed_user_bytes < kUserPassOverBytes) {
          const std::uint64_t bytes = text_bytes(message);
          passed_user_bytes = add_sat(passed_user_bytes, bytes);
          passed_users.emplace_back(cursor, bytes);
          ++cursor;
        } else {
          victim = cursor;
        }
      }
      if (!victim) break;
    }
    const std::size_t v = *victim;
    remove(v);
    // Removing an assistant with calls also takes the tool messages right after it, so no result
    // is left without its call.
    if (history_[v].role == Role::Assistant && !history_[v].tool_calls.empty()) {
      for (std::size_t j = v + 1; j < n; ++j) {
        if (removed[j]) continue;
        if (history_[j].role != Role::Tool) break;
        remove(j);
      }
    }
  }
  if (order.empty()) return {};

  std::vector<Message> result;
  // With keep_removed, the caller gets the messages, and unwritten ones are also copied into
  // retired_ so persist still writes them.
  if (keep_removed) result.reserve(order.size());
  for (const std::size_t i : order) {
    const std::uint64_t seq = entries_[i].seq;
    if (keep_removed) {
      if (seq != 0 && seq >= written_seq_) retired_.emplace(seq, history_[i]);
      result.push_back(std::move(history_[i]));
    } else {
      retire(seq, std::move(history_[i]));
    }
  }
  // Compacts history_ and entries_ in place with the same moves, so they stay parallel.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (removed[i]) continue;
    if (kept != i) {
      history_[kept] = std::move(history_[i]);
      entries_[kept] = entries_[i];
    }
    ++kept;
  }
  history_.resize(kept);
  entries_.resize(kept);
  return result;
}

std::vector<Message> ConversationContext::evict_oldest(std::uint64_t target,
                                                       bool tool_results_first) {
  return evict(target, tool_results_first, true);
}

void ConversationContext::enforce_limit() {
  // Evicts only above 90% of the window but then trims to 50%, so eviction does not run again on
  // each small push.
  if (estimated_tokens() > max_tokens_) evict(trim_target_, false, false);
}

void ConversationContext::trim_to_target() {
  evict(trim_target_, false, false);
}

// compact reads the history before it is retired. The summary is the last compacted message and
// the only one that gets a new sequence number; the others get 0 and are never written again.
void ConversationContext::compact_with_summary(std::string_view summary) {
  auto compacted = compaction::compact(history_, summary, compaction::kSummaryBudget,
                                       compaction::kSummaryHeadBudget);
  std::optional<std::string> prompt;
  for (std::size_t i = 0; i < history_.size(); ++i) {
    // The prompt text is taken before the history is moved out.
    if (entries_[i].prompt) prompt = lm_bridge::message_text(history_[i]);
  }
  for (std::size_t i = 0; i < history_.size(); ++i) retire(entries_[i].seq, std::move(history_[i]));
  history_.clear();
  entries_.clear();
  history_bytes_ = 0;
  // The kept user messages are copies of messages that are recorded (or still queued) already,
  // and the reminder describes this history only; the summary is the one new message.
  const std::size_t summary_at = compacted.size() - 1;
  // The run's prompt stays protected when compaction kept it whole.
  std::optional<std::size_t> prompt_at;
  for (std::size_t i = 0; prompt && i < summary_at; ++i) {
    // Matched by exact text, so a prompt that compaction cut no longer matches and loses its
    // protection; with equal texts, the last match wins.
    if (compacted[i].role == Role::User && lm_bridge::message_text(compacted[i]) == *prompt) {
      prompt_at = i;
    }
  }
  for (std::size_t i = 0; i < compacted.size(); ++i) {
    append(std::move(compacted[i]), i == summary_at ? next_seq_++ : 0, i == prompt_at);
  }
}

void ConversationContext::clear_history() {
  for (std::size_t i = 0; i < history_.size(); ++i) retire(entries_[i].seq, std::move(history_[i]));
  history_.clear();
  entries_.clear();
  history_bytes_ = 0;
}

std::size_t ConversationContext::cut_history(std::size_t keep) {
  // Returns 0 and changes nothing when keep is at least the history's size.
  if (keep >= history_.size()) return 0;
  const std::size_t removed = history_.size() - keep;
  std::uint64_t first_seq = 0;
  for (std::size_t i = keep; i < entries_.size(); ++i) {
    const std::uint64_t seq = entries_[i].seq;
    // The smallest nonzero seq among the cut messages; example: seqs 0, 12 and 15 give 12.
    if (seq != 0 && (first_seq == 0 || seq < first_seq)) first_seq = seq;
  }
  history_.resize(keep);
  entries_.resize(keep);
  history_bytes_ = 0;
  for (const auto& entry : entries_) history_bytes_ = add_sat(history_bytes_, entry.bytes);
  // Messages of the cut turn that eviction took out of the history before they were written
  // belong to it as well.
  if (first_seq != 0) retired_.erase(retired_.lower_bound(first_seq), retired_.end());
  return removed;
}

void ConversationContext::restore_history(std::vector<Message> messages) {
  history_.reserve(history_.size() + messages.size());
  entries_.reserve(entries_.size() + messages.size());
  // Restored messages get seq 0, so persist does not write them again.
  for (auto& message : messages) append(std::move(message), 0);
}

std::optional<std::string> ConversationContext::last_assistant_text() const {
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->role != Role::Assistant) continue;
    std::string text = lm_bridge::message_text(*it);
    // Skips assistant messages without text, such as those holding only calls.
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

Message ConversationContext::sent_form(const Message& message) const {
  Message copy = resolve_blobs(message);
  if (copy.role != Role::Tool) return copy;
  std::uint64_t whole = 0;
  for (const auto& part : copy.content) {
    if (const auto* text = part.as_text()) whole = add_sat(whole, text->size());
  }
  // Only tool results over lone_result_limit() are cut; the test uses the expanded text, as
  // message_bytes does.
  if (whole <= lone_result_limit()) return copy;

  const std::uint64_t room = cut_result_bytes();
  // A few bytes past the cut show whether a character straddles it.
  const std::uint64_t taken = add_sat(room, 4);
  std::string head;
  std::vector<ContentPart> parts;
  std::optional<std::size_t> text_at;
  // Non-text parts keep their places; the joined text takes the place of the first text part.
  for (auto& part : copy.content) {
    const auto* text = part.as_text();
    if (text == nullptr) {
      parts.push_back(std::move(part));
      continue;
    }
    if (!text_at) {
      text_at = parts.size();
      parts.push_back(ContentPart::text(""));
    }
    if (head.size() < taken) {
      // Only enough of the text parts is copied to fill taken, so a huge result is never joined
      // whole.
      head.append(text->substr(0, std::min<std::uint64_t>(taken - head.size(), text->size())));
    }
  }
  // Cuts back to at most room bytes without splitting a character. Example: window 100000 and a
  // 500000-byte result send about 100000 bytes, then "[Tool result cut to fit the context window:
  // 100000 of 500000 bytes sent]".
  head.resize(platform::cut_utf8(head, room).size());
  const std::size_t sent = head.size();
  // When nothing fits, only the cut line is sent, with no leading newline.
  if (!head.empty()) head += '\n';
  head += cut_result_line(sent, whole);
  parts[*text_at] = ContentPart::text(std::move(head));
  copy.content = std::move(parts);
  return copy;
}

Message ConversationContext::resolve_blobs(const Message& message) const {
  Message copy = message;
  if (!blob_store_) return copy;
  for (auto& part : copy.content) {
    if (auto* text = std::get_if<ContentPart::Text>(&part.value)) {
      // Only text parts that hold a reference are rewritten.
      if (find_blob_reference(text->text)) text->text = expand_blob_refs(text->text, *blob_store_);
    }
  }
  return copy;
}

std::vector<Message> ConversationContext::project(ProjectionOptions options) const {
  std::vector<Message> sent;
  sent.reserve(history_.size());
  for (const auto& message : history_) sent.push_back(sent_form(message));
  auto projected = project_history(std::move(sent), options);
  std::vector<Message> out;
  out.reserve(projected.size() + 1);
  // The system prompt is added after projection, so no projection pass ever sees or removes it.
  out.push_back(Message::text(Role::System, system_prompt_));
  for (auto& message : projected) out.push_back(std::move(message));
  return out;
}

std::vector<Message> ConversationContext::project_default() const {
  return project(ProjectionOptions::default_set());
}

std::vector<Message> ConversationContext::project_strict() const {
  return project(ProjectionOptions::strict_set());
}

tl::expected<void, AgentError> ConversationContext::persist() {
  if (!records_path_) return {};
  // Unwritten messages live in two places: evicted or compacted ones in `retired_`, the others
  // in the history, both in ascending sequence order. Writing the merge of the two keeps the
  // push order.
  auto retired = retired_.begin();
  std::size_t i = 0;
  auto next_in_history = [&] {
    while (i < entries_.size() && (entries_[i].seq == 0 || entries_[i].seq < written_seq_)) ++i;
  };
  next_in_history();
  // With nothing unwritten, returns before opening the writer or checking the file.
  if (retired == retired_.end() && i == entries_.size()) return {};

  // A new path gets a new writer, and its file tail is checked again before the first append.
  if (!writer_ || writer_->path() != *records_path_) {
    writer_ = std::make_unique<records::RecordsWriter>(*records_path_);
    tail_checked_ = false;
  }
  if (!tail_checked_) {
    auto checked =
        records::prepare_for_append(*records_path_, clock_ ? *clock_ : platform::real_clock());
    if (!checked) return tl::unexpected(AgentError::config(std::move(checked.error().message)));
    tail_check_ = std::move(*checked);
    tail_checked_ = true;
  }
  while (retired != retired_.end() || i < entries_.size()) {
    // Picks the lower seq of the two sources. Example: unwritten history seqs 5 and 8 with retired
    // seqs 6 and 7 are written as 5, 6, 7, 8.
    const bool from_history =
        retired == retired_.end() || (i < entries_.size() && entries_[i].seq < retired->first);
    const Message& message = from_history ? history_[i] : retired->second;
    const std::uint64_t seq = from_history ? entries_[i].seq : retired->first;
    if (conversation::records::line_values(message) > conversation::records::kMaxLineValues) {
      // Its line would fail every later resume of the file. One provider reply is bounded
      // below this, but a streamed one gathers its tool calls over many events.
      platform::notify_user(
          "quorvel::conversation",
          fmt::format("not recording a message of more than {} values in {}: no resume could "
                      "read its line back",
                      conversation::records::kMaxLineValues,
                      platform::display_path(*records_path_)));
    } else if (auto appended = writer_->append(message); !appended) {
      // A fragment the writer could not take out again is set aside by the next look.
      tail_checked_ = false;
      return tl::unexpected(AgentError::config(std::move(appended.error().message)));
    }
    // Advances after a write and after a skipped oversized message, so the skipped one is never
    // retried. After a failed append the function has already returned, so the next persist starts
    // with that message.
    written_seq_ = seq + 1;
    if (from_history) {
      ++i;
      next_in_history();
    } else {
      retired = retired_.erase(retired);
    }
  }
  return {};
}

void messages_push_user_text(std::vector<Message>& messages, std::string text) {
  messages.push_back(Message::text(Role::User, std::move(text)));
}

// Example: "Assistant: checking [tools: read_file, grep]". Bodies over 400 bytes are cut at a
// character boundary and end in "...".
std::string transcript_line(const Message& message) {
  std::string body = lm_bridge::message_text(message);
  if (!message.tool_calls.empty()) {
    std::string names;
    for (const auto& call : message.tool_calls) {
      if (!names.empty()) names += ", ";
      names += call.name;
    }
    body = fmt::format("{} [tools: {}]", body, names);
  }
  if (body.size() > kTranscriptBodyBytes) {
    body = fmt::format("{}...", platform::cut_utf8(body, kTranscriptBodyBytes));
  }
  return fmt::format("{}: {}", capitalised_role(message.role), body);
}

std::string render_transcript(std::span<const Message> messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += '\n';
    out += transcript_line(messages[i]);
  }
  return out;
}

std::vector<Message> drop_oldest_exchange(std::vector<Message> messages) {
  // Drops the first message and the tool messages right after it; lists of fewer than two messages
  // are returned unchanged.
  if (messages.size() < 2) return messages;
  std::size_t first_kept = 1;
  while (first_kept < messages.size() && messages[first_kept].role == Role::Tool) ++first_kept;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first_kept));
  return messages;
}

}  // namespace quorvel::agent_core
