/*
 * Turns the JSON replies of the web-search and page-reader services into plain text for the model.
 * Both formatters read through small lookups that give a pointer to a string member or null. A
 * missing member, a wrong type or a non-object reply therefore drops a line rather than throwing.
 */
#include "lm_bridge/native_result_text.h"

#include <fmt/format.h>

#include "platform/unicode_text.h"

namespace quorvel::lm_bridge::zai_tools {
namespace {

// The member's text when the value is an object holding a string there.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  // The returned pointer refers into `object`, so it holds only while that JSON value lives
  // unchanged.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// An empty string counts as absent, so a label such as "URL: " is never written with nothing after
// it.
const std::string* non_empty_member(const nlohmann::json& object, const char* key) {
  const std::string* text = string_member(object, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// "search_intent" may be an object or a plain string. Example: {"query":"x"} gives "x", but
// {"intent":5,"query":"x"} gives null, because the object branch yields nothing and an object is
// not a string.
const std::string* intent_text(const nlohmann::json& reply) {
  if (!reply.is_object()) return nullptr;
  const auto intent = reply.find("search_intent");
  if (intent == reply.end()) return nullptr;
  if (intent->is_object()) {
    // A present "intent" member is the one taken, even when it is not a string.
    const char* key = intent->contains("intent") ? "intent" : "query";
    if (const std::string* text = string_member(*intent, key)) return text;
  }
  return intent->is_string() ? intent->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string format_search_result(const nlohmann::json& reply) {
  std::string out;
  if (const std::string* intent = intent_text(reply)) {
    out += fmt::format("Search intent: {}\n", *intent);
  }
  const nlohmann::json* results = nullptr;
  if (reply.is_object()) {
    const auto found = reply.find("search_result");
    // An empty array counts as no results, the same as a missing or non-array member.
    if (found != reply.end() && found->is_array() && !found->empty()) results = &*found;
  }
  if (results == nullptr) {
    out += "No search results returned.";
    return out;
  }
  std::size_t number = 0;
  for (const auto& entry : *results) {
    const std::string* title = string_member(entry, "title");
    // Every entry takes a number, even one with no string title or one that is not an object,
    // which prints as "[n] " alone.
    out += fmt::format("[{}] {}\n", ++number, title != nullptr ? *title : std::string());
    // The order within a block is fixed: URL, Source, Date, Summary, each only when non-empty.
    for (const auto& [key, label] :
         {std::pair{"link", "URL: "}, std::pair{"media", "Source: "},
          std::pair{"publish_date", "Date: "}, std::pair{"content", "Summary: "}}) {
      if (const std::string* text = non_empty_member(entry, key)) {
        out += label;
        out += *text;
        out += '\n';
      }
    }
    // A blank line ends each block, so the text ends with one after the last result.
    out += '\n';
  }
  return out;
}

std::string format_reader_result(const nlohmann::json& reply) {
  std::string out;
  const nlohmann::json* page = nullptr;
  if (reply.is_object()) {
    const auto found = reply.find("reader_result");
    if (found != reply.end() && found->is_object()) page = &*found;
  }
  if (page != nullptr) {
    if (const std::string* title = string_member(*page, "title")) out += "# " + *title + "\n";
    if (const std::string* url = string_member(*page, "url")) out += "URL: " + *url + "\n";
    if (const std::string* description = non_empty_member(*page, "description")) {
      out += "\n" + *description + "\n";
    }
    if (const std::string* content = non_empty_member(*page, "content")) {
      out += "\n" + *content + "\n";
    }
  }
  // The fallback is appended to what is already there. Example: a reply with no "reader_result"
  // object leaves `out` empty, so the text is just "No content returned.".
  if (platform::trim_white_space(out).empty()) out += "No content returned.";
  return out;
}

}  // namespace quorvel::lm_bridge::zai_tools
