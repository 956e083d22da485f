#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent_core/agent_loop/agent_error.h"
#include "agent_core/context/blob_store.h"
#include "agent_core/context/context_projector.h"
#include "agent_core/context/records_append.h"
#include "conversation/message.h"

namespace quorvel::platform {
class Clock;
}

namespace quorvel::agent_core {

// A tool result whose text is longer than this many bytes goes to a blob.
inline constexpr std::uint64_t kDefaultBlobThreshold = 2000;
// Above this many bytes of user text in the history, eviction spares the oldest user messages.
inline constexpr std::uint64_t kUserProtectionBytes = 80000;
// How many bytes of user text one eviction pass passes over while protection holds.
inline constexpr std::uint64_t kUserPassOverBytes = 8000;

// The conversation state of one agent: its history, system prompt, token limits, the optional
// records file with its blob store, and the messages not yet written to that file.
//
// Eviction never takes the current run's prompt, nor the newest tool calls with their results
// while the model has not answered them: a run would otherwise lose its task, or ask for the
// same results again and again. A tool result that alone does not fit the window is measured and
// sent as its beginning and a line saying how much of it went; the history, the records and the
// blob keep it whole.
//
// Every pushed message reaches the records file exactly once and in push order, also when it
// was evicted or compacted away before the next persist: such messages wait in a queue that only
// persist empties, line by line as each line is written.
//
// Used by one thread at a time; only the blob store's cache has a lock of its own.
class ConversationContext {
 public:
  // max_tokens = ⌊window × 9 / 10⌋ and trim_target = ⌊window × 5 / 10⌋, the products
  // saturating at 2^64 − 1.
  ConversationContext(std::string system_prompt, std::uint64_t context_window);

  ConversationContext(ConversationContext&&) noexcept;
  ConversationContext& operator=(ConversationContext&&) noexcept;
  ConversationContext(const ConversationContext&) = delete;
  ConversationContext& operator=(const ConversationContext&) = delete;
  ~ConversationContext();

  // Sets the records file and opens the blob store in its folder's "blobs" (the current folder
  // for a bare file name). A blob folder that cannot be created leaves the context without a
  // blob store; nothing is reported.
  void set_records_path(std::filesystem::path path);
  [[nodiscard]] ConversationContext with_records_path(std::filesystem::path path) &&;

  [[nodiscard]] const std::vector<conversation::Message>& history() const { return history_; }
  [[nodiscard]] const std::string& system_prompt() const { return system_prompt_; }
  void set_system_prompt(std::string prompt) { system_prompt_ = std::move(prompt); }
  [[nodiscard]] const std::optional<std::filesystem::path>& records_path() const {
    return records_path_;
  }
  [[nodiscard]] const BlobStore* blob_store() const { return blob_store_.get(); }
  [[nodiscard]] std::uint64_t context_window() const { return context_window_; }
  [[nodiscard]] std::uint64_t max_tokens() const { return max_tokens_; }
  [[nodiscard]] std::uint64_t trim_target() const { return trim_target_; }
  // The limits for another model's window, in the proportions of construction.
  void set_context_window(std::uint64_t window);
  [[nodiscard]] std::uint64_t blob_threshold() const { return blob_threshold_; }
  void set_blob_threshold(std::uint64_t bytes) { blob_threshold_ = bytes; }

  // How many leading history messages are already in the records file.
  [[nodiscard]] std::uint64_t persisted_count() const;
  // How many pushed messages still wait to be written, evicted ones included.
  [[nodiscard]] std::size_t unpersisted_count() const;

  // Appends to the history.
  void push(conversation::Message message);
  // A user message with one text part.
  void push_user_text(std::string text);
  // The prompt of a run that starts: a user message with one text part, kept from eviction
  // until the next run's prompt comes.
  void push_prompt(std::string text);
  // An assistant message with one text part.
  void push_assistant_text(std::string text);
  // One error tool result per call: "Error: tool exchange abandoned before a result was
  // received for {name}({arguments or {}})."
  void push_abandoned_results(std::span<const conversation::ToolCall> calls);
  // Pushes a tool result, first moving a text longer than the blob threshold into a blob and
  // leaving only the reference. A failed blob write pushes nothing.
  [[nodiscard]] tl::expected<void, AgentError> push_tool_result(conversation::Message message);

  // Bytes of the system prompt, of every text (blob references expanded) and reasoning, and of
  // every call's id, name and arguments, divided by 4. A tool result that alone does not fit the
  // window counts as what is sent of it.
  [[nodiscard]] std::uint64_t estimated_tokens() const;

  // Removes the oldest messages until the estimate is at most `target` or fewer than 3 messages
  // are left; an assistant message with calls goes together with the tool messages right after
  // it. Unless `tool_results_first`, the run's prompt and the newest calls that no assistant
  // message has followed yet stay. Returns the removed messages in removal order.
  std::vector<conversation::Message> evict_oldest(std::uint64_t target, bool tool_results_first);
  // Evicts to trim_target when the estimate exceeds max_tokens.
  void enforce_limit();
  // Evicts to trim_target.
  void trim_to_target();

  // Replaces the history by its compaction around `summary`.
  void compact_with_summary(std::string_view summary);

  // The agent's clear: an empty history. Messages not yet written are still written.
  void clear_history();
  // The agent's undo: removes the history from `keep` messages on and gives how many went. What
  // was written stays in the records file; what was not, and any message pushed after the first
  // removed one but evicted meanwhile, is never written.
  std::size_t cut_history(std::size_t keep);
  // The agent's restore: appends messages read from the records file, which are not written
  // again.
  void restore_history(std::vector<conversation::Message> messages);

  // The text of the newest assistant message that has any.
  [[nodiscard]] std::optional<std::string> last_assistant_text() const;

  // The request's message list: the system prompt message, then the projected history with blob
  // references expanded and a tool result that alone does not fit the window cut to its
  // beginning. The history is not changed.
  [[nodiscard]] std::vector<conversation::Message> project(ProjectionOptions options) const;
  [[nodiscard]] std::vector<conversation::Message> project_default() const;
  [[nodiscard]] std::vector<conversation::Message> project_strict() const;

  // A copy whose text parts have their blob references expanded (a plain copy without a store).
  [[nodiscard]] conversation::Message resolve_blobs(const conversation::Message& message) const;

  // Appends the messages not yet written to the records file, in push order, one line each. A
  // failure keeps the unwritten rest for the next call. Without a records path: nothing.
  // The first append to a file moves an unreadable torn last line aside (see records_append.h).
  // The file stays open for the next calls (see RecordsWriter).
  [[nodiscard]] tl::expected<void, AgentError> persist();

  // What the last look at the records file's tail found (a set-aside names its side file).
  [[nodiscard]] const records::TailCheck& tail_check() const { return tail_check_; }

  // Tests: the clock that names the side file of a torn tail.
  void set_clock(platform::Clock& clock) { clock_ = &clock; }

 private:
  struct Entry {
    std::uint64_t seq = 0;    // 0: nothing to write (restored, or made by compaction)
    std::uint64_t bytes = 0;  // this message's share of the estimate
    bool prompt = false;      // the current run's prompt
  };

  [[nodiscard]] std::uint64_t message_bytes(const conversation::Message& message) const;
  // Above this many bytes of text a tool result does not fit the window on its own.
  [[nodiscard]] std::uint64_t lone_result_limit() const;
  // How many bytes of the beginning of such a result are sent.
  [[nodiscard]] std::uint64_t cut_result_bytes() const;
  // The form in which a history message is sent: blob references expanded, an oversized tool
  // result cut.
  [[nodiscard]] conversation::Message sent_form(const conversation::Message& message) const;
  void recount_bytes();
  void append(conversation::Message message, std::uint64_t seq, bool prompt = false);
  // Keeps a removed message for the records file when it was never written.
  void retire(std::uint64_t seq, conversation::Message message);
  std::vector<conversation::Message> evict(std::uint64_t target, bool tool_results_first,
                                           bool keep_removed);

  std::vector<conversation::Message> history_;
  std::vector<Entry> entries_;  // parallel to history_
  std::string system_prompt_;
  std::optional<std::filesystem::path> records_path_;
  std::unique_ptr<BlobStore> blob_store_;
  std::uint64_t context_window_ = 0;
  std::uint64_t max_tokens_ = 0;
  std::uint64_t trim_target_ = 0;
  std::uint64_t blob_threshold_ = kDefaultBlobThreshold;

  // Sum of entries_[i].bytes, saturating.
  std::uint64_t history_bytes_ = 0;
  // Sequence numbers of pushed messages start at 1; all below `written_seq_` are in the file.
  std::uint64_t next_seq_ = 1;
  std::uint64_t written_seq_ = 1;
  // Removed from the history before they were written, by sequence number.
  std::map<std::uint64_t, conversation::Message> retired_;
  // The records file, open from the first append; its tail is checked before that append and
  // again after a failed one.
  std::unique_ptr<records::RecordsWriter> writer_;
  bool tail_checked_ = false;
  records::TailCheck tail_check_;
  platform::Clock* clock_ = nullptr;
};

// Appends a user message with one text part to a message list.
void messages_push_user_text(std::vector<conversation::Message>& messages, std::string text);

// "{Role}: {text}", with " [tools: a, b]" after the text of a message with calls; a body over
// 400 bytes is cut at a character boundary and "..." appended.
[[nodiscard]] std::string transcript_line(const conversation::Message& message);
// The lines of all messages joined by "\n".
[[nodiscard]] std::string render_transcript(std::span<const conversation::Message> messages);
// Removes the first message and the tool messages then at the front; lists shorter than 2 stay.
[[nodiscard]] std::vector<conversation::Message> drop_oldest_exchange(
    std::vector<conversation::Message> messages);

}  // namespace quorvel::agent_core
