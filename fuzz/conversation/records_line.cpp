// Reads one records line. Besides not crashing: whatever is read encodes to a line that reads
// back to the same message and encodes to the same bytes again.
#include "conversation/records_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::conversation;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = records::parse_envelope(line);
  if (!message) {
    if (message.error().text.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  if (message->hidden) std::abort();
  const std::string encoded = records::encode_message_line(*message);
  if (encoded.find('\n') != std::string::npos) std::abort();
  auto again = records::parse_envelope(encoded);
  if (!again || !(*again == *message)) std::abort();
  if (records::encode_message_line(*again) != encoded) std::abort();
  return 0;
}
