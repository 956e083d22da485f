// Splits an event-stream body into events and stream events. Besides not crashing: the items do
// not depend on where the body was cut into pieces, and every tool-call id is clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lm_bridge/sse_chunk_stream.h"
#include "lm_bridge/sse_parser.h"

namespace {

using namespace quorvel::lm_bridge;

std::vector<SseItem> parse(std::string_view body, std::size_t piece) {
  SseParser parser;
  std::vector<SseItem> items;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    parser.feed(body.substr(at, piece), items);
  }
  parser.finish(items);
  return items;
}

std::string describe(const std::vector<SseItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (const auto* event = std::get_if<SseEvent>(&item)) {
      out += "E" + event->event + "\x1f" + event->data + "\x1f" + event->id + "\x1e";
    } else {
      out += "X" + std::get<SseError>(item).display() + "\x1e";
    }
  }
  return out;
}

bool is_clean_id(std::string_view id) {
  if (id.size() > 64) {
    return false;
  }
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = parse(body, body.size() + 1);
  auto split = parse(body, piece);
  if (describe(whole) != describe(split)) {
    std::abort();
  }
  StreamChunkDecoder decoder;
  for (const auto& item : split) {
    for (const auto& out : decoder.on_event(item)) {
      if (!out) {
        continue;
      }
      if (const auto* delta = out->get_if<StreamEvent::ToolCallDelta>()) {
        if (!is_clean_id(delta->call.id)) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
