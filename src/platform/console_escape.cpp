#include "platform/console_escape.h"

#include <fmt/format.h>

#include <mutex>
#include <streambuf>

#include "platform/secret_redaction.h"
#include "platform/utf8.h"

namespace quorvel::platform {

namespace {

bool kept_as_is(char32_t c, KeptControls kept) {
  switch (kept) {
    case KeptControls::LineLayout:
      return c == U'\n' || c == U'\t' || c == U'\r';
    case KeptControls::LineFeed:
    case KeptControls::AsItRuns:
      return c == U'\n';
    case KeptControls::None:
      break;
  }
  return false;
}

// Format characters that reorder or hide what follows them on the line.
bool hides_how_a_line_reads(char32_t c) {
  return c == 0x061c || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) ||
         c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

// The bytes at the end of `text` that begin a character not yet whole.
std::size_t unfinished_tail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

class EscapingBuffer final : public std::streambuf {
 public:
  explicit EscapingBuffer(std::streambuf* target) : target_(target) {}

 protected:
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    std::lock_guard lock(mutex_);
    held_.append(text, static_cast<std::size_t>(size));
    const std::size_t whole = held_.size() - unfinished_tail(held_);
    // A key written in one piece is hidden too (warnings quote configuration values).
    const std::string shown =
        escape_for_console(redact_secrets(std::string_view(held_).substr(0, whole)));
    held_.erase(0, whole);
    if (target_->sputn(shown.data(), static_cast<std::streamsize>(shown.size())) !=
        static_cast<std::streamsize>(shown.size())) {
      return 0;
    }
    return size;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

  // A character still unfinished stays held: written now, it would be shown as broken.
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  std::mutex mutex_;
  std::string held_;
};

}  // namespace

std::string escape_for_console(std::string_view text, KeptControls kept) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t plain_from = 0;
  std::size_t i = 0;
  // Runs of printable text are copied whole, so a long line costs one pass and few appends.
  auto flush_plain = [&] { shown.append(text.substr(plain_from, i - plain_from)); };
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_char(text.substr(i));
    const bool c0 = c.valid && (c.code_point < 0x20 || c.code_point == 0x7f);
    const bool c1 = c.valid && c.code_point >= 0x80 && c.code_point < 0xa0;
    const bool hidden =
        c.valid && kept == KeptControls::AsItRuns && hides_how_a_line_reads(c.code_point);
    if (c.valid && !c1 && !hidden && !(c0 && !kept_as_is(c.code_point, kept))) {
      i += c.size;
      continue;
    }
    flush_plain();
    if (!c.valid) {
      shown += "\uFFFD";
    } else if (c0) {
      fmt::format_to(std::back_inserter(shown), "\\x{:02x}", static_cast<unsigned>(c.code_point));
    } else {
      fmt::format_to(std::back_inserter(shown), "\\u{:04x}", static_cast<unsigned>(c.code_point));
    }
    i += c.size;
    plain_from = i;
  }
  flush_plain();
  return shown;
}

void escape_stream_for_console(std::ostream& stream) {
  // Left alive on purpose: the standard streams are written until the process ends.
  auto* buffer = new EscapingBuffer(stream.rdbuf());
  stream.rdbuf(buffer);
}

}  // namespace quorvel::platform
