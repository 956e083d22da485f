// Lossy decoding must always give valid UTF-8, leave valid input alone, and agree with the
// strict decoder, the character counter, the cutter and the diagnostic quoting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/debug_text.h"
#include "platform/utf8.h"

using namespace quorvel::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string lossy = lossy_utf8(input);
  if (!is_valid_utf8(lossy)) std::abort();
  const bool valid = is_valid_utf8(input);
  if (valid != (lossy == input)) std::abort();
  if (valid != decode_utf8(input).has_value()) std::abort();
  if (count_chars(input) != count_chars(lossy)) std::abort();

  const std::size_t cut_at = size == 0 ? 0 : data[0] % (size + 1);
  const std::string_view cut = cut_utf8(input, cut_at);
  if (cut.size() > cut_at || input.substr(0, cut.size()) != cut) std::abort();
  if (valid && !is_valid_utf8(cut)) std::abort();

  if (!is_valid_utf8(debug_quote(input))) std::abort();
  return 0;
}
