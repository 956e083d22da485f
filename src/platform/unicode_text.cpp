/*
 * Unicode text helpers built on ICU character properties and UTF-8 case mapping, with decoding
 * taken from utf8.h. Trimming walks code points with decode_utf8_char and treats every ill-formed
 * unit as non-white. Case mapping first repairs ill-formed input with lossy_utf8, and returns that
 * repaired text unchanged whenever ICU cannot map it.
 */
#include "platform/unicode_text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <climits>
#include <memory>

#include "platform/utf8.h"

namespace quorvel::platform {

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8_char(text.substr(i));
    if (!c.valid || !is_white_space(c.code_point)) break;
    i += c.size;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // Walk forwards, remembering where the trailing run of white space began, since a backwards
  // walk cannot tell a character from the tail of an ill-formed sequence.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = decode_utf8_char(text.substr(i));
    i += c.size;
    // `end` moves past each character that stays, so for "a\xFF  " it ends after the \xFF and only
    // the spaces are cut.
    if (!c.valid || !is_white_space(c.code_point)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end(trim_start(text));
}

namespace {

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

std::string map_case(std::string_view text, CaseMapFn fn) {
  const std::string input = lossy_utf8(text);
  // ICU measures text in 32-bit lengths.
  if (input.size() > static_cast<std::size_t>(INT32_MAX / 3)) return input;
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return input;
  // First guess at the output size is 1.5 times the input plus 8 bytes; when it is too small, ICU
  // reports the needed length.
  std::string out(input.size() + input.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t length = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                              static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // The second attempt uses exactly the length ICU asked for.
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return input;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  // Reached only if the second attempt also overflows; the input is returned unmapped.
  return input;
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string replaced;
  replaced.reserve(text.size());
  std::size_t done = 0;
  // An empty `from` ends the loop at once, giving `text` unchanged. Searching resumes at `done`,
  // so replace_all("aaa", "aa", "b") gives "ba".
  for (std::size_t at = text.find(from); at != std::string_view::npos && !from.empty();
       at = text.find(from, done)) {
    replaced.append(text, done, at - done);
    replaced += to;
    done = at + from.size();
  }
  replaced.append(text, done);
  return replaced;
}

std::string to_lower(std::string_view text) {
  return map_case(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  return map_case(text, ucasemap_utf8ToUpper);
}

bool is_printable(char32_t c) {
  // Values past U+10FFFF are refused before the cast to ICU's signed type.
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      // Among space separators only U+0020 counts, so U+00A0 and U+3000 are not printable.
      return c == U' ';
    default:
      return true;
  }
}

bool is_grapheme_extend(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

}  // namespace quorvel::platform
