/*
 * Turns a stored history into the message list of one request by passing a vector through a fixed
 * chain of passes, each taking its input by value and returning a new list. project_history always
 * runs clean_and_merge_users first and regroup_results after the optional strict_dedup;
 * merge_assistants, drop_orphan_tool_results and drop_leading_non_user follow only when their
 * switches are set. The order matters: orphan results are judged after regrouping has added
 * placeholders carrying their calls' ids, and leading non-user messages are cut last, once merging
 * can no longer change which message comes first.
 */
#include "agent_core/context/context_projector.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent_core/context/collection_helpers.h"
#include "lm_bridge/content_text.h"
#include "platform/log.h"
#include "platform/unicode_text.h"

namespace quorvel::agent_core {
namespace {

using conversation::ContentPart;
using conversation::Message;
using conversation::Role;

constexpr std::string_view kContextProjectorLog = "agent_core::context_projector";

// Blank: nothing but white space; the first other character settles it.
bool is_blank(std::string_view text) {
  // An empty string counts as blank as well, so an empty part is vacuous.
  return platform::trim_start(text).empty();
}

// Only text and think parts can be vacuous; a part of any other kind always counts as content.
bool is_vacuous_part(const ContentPart& part) {
  if (const auto* text = part.as_text()) return is_blank(*text);
  if (const auto* think = part.as_think()) return is_blank(*think);
  return false;
}

// A message with no content at all is vacuous; callers check the tool calls separately.
bool is_vacuous(const Message& message) {
  for (const auto& part : message.content) {
    if (!is_vacuous_part(part)) return false;
  }
  return true;
}

bool has_calls(const Message& message) {
  return message.role == Role::Assistant && !message.tool_calls.empty();
}

// The merged message is built fresh with only a role and content: one leading text part "A\n\nB"
// from the two texts (left out when blank, as for two empty texts giving "\n\n"), then every
// non-text part of the earlier message and then of the later one. Text therefore moves ahead of
// any media in the result.
Message merge_users(const Message& earlier, const Message& later) {
  std::string joined =
      fmt::format("{}\n\n{}", lm_bridge::message_text(earlier), lm_bridge::message_text(later));
  Message merged;
  merged.role = Role::User;
  if (!is_blank(joined)) merged.content.push_back(ContentPart::text(std::move(joined)));
  for (const Message* source : {&earlier, &later}) {
    for (const auto& part : source->content) {
      if (!part.as_text()) merged.content.push_back(part);
    }
  }
  return merged;
}

// Blank text parts, empty and hidden messages out; consecutive user messages merged.
std::vector<Message> clean_and_merge_users(std::vector<Message> messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    // Hidden messages never reach a request, and they cannot separate two user messages from being
    // merged.
    if (message.hidden) continue;
    std::vector<ContentPart> content;
    content.reserve(message.content.size());
    for (auto& part : message.content) {
      if (const auto* text = part.as_text(); text && is_blank(*text)) {
        // Empty parts are dropped silently; only whitespace-only ones are logged.
        if (!text->empty()) {
          platform::log_debug(kContextProjectorLog,
                              "dropping whitespace-only text part during projection");
        }
        continue;
      }
      content.push_back(std::move(part));
    }
    message.content = std::move(content);
    // A tool that answered with nothing (a command that printed nothing, an empty file) did
    // answer: left out, its call would get the placeholder that tells the model not to assume the
    // call succeeded. The history keeps the blank text as the tool gave it.
    if (message.role == Role::Tool && message.content.empty()) {
      message.content.push_back(ContentPart::text(std::string(kEmptyToolResultText)));
    }
    // A message with tool calls stays even with no content, because its calls still have to be
    // answered.
    if (message.tool_calls.empty() && is_vacuous(message)) continue;
    // Merging sees the cleaned list, so "user, hidden or blank message, user" becomes one user
    // message.
    if (message.role == Role::User && !out.empty() && out.back().role == Role::User) {
      out.back() = merge_users(out.back(), message);
      continue;
    }
    out.push_back(std::move(message));
  }
  return out;
}

// calls_seen and results_seen span the whole list, so an id counts as a duplicate even when its
// first occurrence is many messages earlier. Tool messages without a call id pass through
// untouched.
std::vector<Message> strict_dedup(std::vector<Message> messages) {
  IdSet calls_seen;
  std::unordered_set<std::string> results_seen;
  std::vector<Message> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    if (message.role == Role::Assistant) {
      auto [kept, removed] = tool_calls_partition_by_id(std::move(message.tool_calls), calls_seen);
      if (!removed.empty()) {
        platform::log_debug(kContextProjectorLog,
                            "dropped duplicate assistant tool_calls during strict projection "
                            "dropped={}",
                            removed.size());
      }
      // An assistant whose calls were all duplicates and whose content is vacuous is dropped whole
      // instead of being kept as an empty turn.
      if (kept.empty() && is_vacuous(message)) {
        if (!message.content.empty()) {
          platform::log_debug(
              kContextProjectorLog,
              "dropping duplicate-stripped assistant left with only vacuous content");
        }
        continue;
      }
      message.tool_calls = std::move(kept);
    } else if (message.role == Role::Tool && message.tool_call_id) {
      if (!results_seen.insert(*message.tool_call_id).second) {
        platform::log_debug(kContextProjectorLog,
                            "dropped duplicate tool result during strict projection "
                            "tool_call_id={}",
                            *message.tool_call_id);
        continue;
      }
    }
    out.push_back(std::move(message));
  }
  return out;
}

Message placeholder_result(const std::string& call_id) {
  return Message::tool_result(call_id, std::string(kMissingToolResultText));
}

// The tool messages of one call id, by ascending position, and how many of them are used up.
struct ResultSlots {
  // The tool-message indices holding this id, ascending.
  std::vector<std::size_t> positions;
  // Index into positions of the first slot not yet passed over.
  std::size_t next = 0;
};

// Results moved behind their calls, in call order, then placeholders for the calls without one.
std::vector<Message> regroup_results(std::vector<Message> messages, bool synthesize) {
  const std::size_t n = messages.size();
  // Stays 0 when the list is empty or holds only tool messages. Calls of the message at this index
  // may still get their results, so placeholders go there only when synthesize is set.
  std::size_t last_non_tool = 0;
  for (std::size_t i = n; i-- > 0;) {
    if (messages[i].role != Role::Tool) {
      last_non_tool = i;
      break;
    }
  }
  // A position at or before the assistant message being answered can never be claimed later,
  // so the search for an id only ever moves forward through its positions.
  std::unordered_map<std::string, ResultSlots> results;
  // Only a size hint: most ids are expected to have a single result.
  results.reserve(n / 2 + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (messages[i].role == Role::Tool && messages[i].tool_call_id) {
      results[*messages[i].tool_call_id].positions.push_back(i);
    }
  }
  std::vector<bool> moved(n, false);
  std::vector<Message> out;
  out.reserve(n);
  std::vector<std::string> ids;
  std::vector<bool> pending;
  for (std::size_t i = 0; i < n; ++i) {
    // A result already emitted behind its call is skipped at its original place.
    if (moved[i]) continue;
    // Tool messages that no call claims keep their original position here;
    // drop_orphan_tool_results may remove them later.
    if (!has_calls(messages[i])) {
      out.push_back(std::move(messages[i]));
      continue;
    }
    ids.clear();
    for (const auto& call : messages[i].tool_calls) ids.push_back(call.id);
    out.push_back(std::move(messages[i]));
    // A call id repeated within the message is answered once, for its first call.
    pending.assign(ids.size(), true);
    // Example: ids [a, a, b] give pending [true, false, true], so the second a gets neither a
    // result nor a placeholder.
    for (std::size_t k = 0; k < ids.size(); ++k) {
      for (std::size_t e = 0; e < k; ++e) {
        if (ids[e] == ids[k]) {
          pending[k] = false;
          break;
        }
      }
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (!pending[k]) continue;
      auto found = results.find(ids[k]);
      if (found == results.end()) continue;
      auto& slots = found->second;
      // A result that stands before its call cannot answer it, so those positions are skipped for
      // good.
      while (slots.next < slots.positions.size() &&
             (slots.positions[slots.next] <= i || moved[slots.positions[slots.next]])) {
        ++slots.next;
      }
      if (slots.next == slots.positions.size()) continue;
      // The earliest usable result is claimed; further results with the same id stay where they
      // were.
      const std::size_t j = slots.positions[slots.next++];
      moved[j] = true;
      pending[k] = false;
      out.push_back(std::move(messages[j]));
    }
    // Example: [user, assistant(calls a, b), tool a] with synthesize false gives b no placeholder,
    // because the assistant is the last non-tool message; an assistant earlier in the list always
    // gets placeholders for every unanswered call.
    if (synthesize || i < last_non_tool) {
      for (std::size_t k = 0; k < ids.size(); ++k) {
        if (!pending[k]) continue;
        platform::log_debug(kContextProjectorLog,
                            "synthesizing missing tool result during projection "
                            "tool_call_id={} trailing={}",
                            ids[k], i == last_non_tool);
        out.push_back(placeholder_result(ids[k]));
      }
    }
  }
  return out;
}

// After regrouping, an assistant with answered calls is followed by its results, so it only merges
// with a later assistant when nothing stands between them; content and calls are appended in their
// original order.
std::vector<Message> merge_assistants(std::vector<Message> messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    if (message.role == Role::Assistant && !out.empty() && out.back().role == Role::Assistant) {
      auto& into = out.back();
      for (auto& part : message.content) into.content.push_back(std::move(part));
      for (auto& call : message.tool_calls) into.tool_calls.push_back(std::move(call));
      continue;
    }
    out.push_back(std::move(message));
  }
  return out;
}

std::vector<Message> drop_leading_non_user(std::vector<Message> messages) {
  std::size_t first_user = 0;
  while (first_user < messages.size() && messages[first_user].role != Role::User) ++first_user;
  // With no user message at all, nothing is kept.
  if (first_user == messages.size()) return {};
  if (first_user == 0) return messages;
  platform::log_debug(kContextProjectorLog, "dropped leading non-user messages dropped={}",
                      first_user);
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first_user));
  return messages;
}

}  // namespace

// All call ids are gathered before filtering, so a result is kept even when its call appears later
// in the list.
std::vector<Message> drop_orphan_tool_results(std::vector<Message> messages) {
  std::unordered_set<std::string> called;
  for (const auto& message : messages) {
    if (message.role != Role::Assistant) continue;
    for (const auto& call : message.tool_calls) called.insert(call.id);
  }
  std::vector<Message> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    if (message.role == Role::Tool && message.tool_call_id &&
        !called.contains(*message.tool_call_id)) {
      platform::log_debug(kContextProjectorLog,
                          "dropped orphan tool result during projection tool_call_id={}",
                          *message.tool_call_id);
      continue;
    }
    out.push_back(std::move(message));
  }
  return out;
}

// Each pass takes over the previous pass's list, so no message is copied along the chain.
std::vector<Message> project_history(std::vector<Message>&& messages, ProjectionOptions options) {
  auto list = clean_and_merge_users(std::move(messages));
  if (options.strict_dedup) list = strict_dedup(std::move(list));
  list = regroup_results(std::move(list), options.synthesize_missing_results);
  if (options.merge_consecutive_assistant) list = merge_assistants(std::move(list));
  if (options.drop_orphan_results) list = drop_orphan_tool_results(std::move(list));
  if (options.drop_leading_non_user) list = drop_leading_non_user(std::move(list));
  return list;
}

// Copies the span once, then the move overload does the rest.
std::vector<Message> project_history(std::span<const Message> messages, ProjectionOptions options) {
  return project_history(std::vector<Message>(messages.begin(), messages.end()), options);
}

}  // namespace quorvel::agent_core
