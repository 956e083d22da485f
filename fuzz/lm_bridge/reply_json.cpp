// Reads a whole reply and a stream chunk from the same text. Besides not crashing: what the
// strict reader accepts is well-formed JSON, and a whole reply always turns into events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "lm_bridge/non_streamed.h"
#include "lm_bridge/sse_chunk_stream.h"
#include "lm_bridge/wire_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::lm_bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = parse_openai_response(text);
  auto chunk = parse_stream_chunk(text);
  if ((response || chunk) && !nlohmann::json::accept(text)) {
    std::abort();
  }
  if (response) {
    ChatStream stream = response_to_events(std::move(*response));
    while (auto item = stream.next()) {
      if (!*item) {
        std::abort();
      }
    }
  }
  StreamChunkDecoder decoder;
  (void)decoder.decode_stream_chunk(text);
  return 0;
}
