#include "agent_core/tools/builtin/required_literal.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "agent_core/tools/builtin/byte_frequency.h"

namespace quorvel::agent_core {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Just past the class opening at `i`, skipping members the way RE2 reads them: a "]" right after
// the opening (or its "^") is a member, and "[:name:]" runs to the first ":]" after it.
std::size_t skip_class(std::string_view p, std::size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size()) {
    if (p[i] == '\\') {
      i += 2;
    } else if (p.substr(i).starts_with("[:") && p.find(":]", i + 2) != kNone) {
      i = p.find(":]", i + 2) + 2;
    } else if (p[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return kNone;
}

// Just past the group opening at `i`, counting nested groups and skipping classes and escapes.
std::size_t skip_group(std::string_view p, std::size_t i) {
  std::size_t depth = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '[') {
      i = skip_class(p, i);
      if (i == kNone) return kNone;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i + 1;
    ++i;
  }
  return kNone;
}

// The length of a counted repetition ("{2}", "{2,}", "{2,5}") starting at `i`; 0 when the brace
// is not one. Anything brace-like is taken as a repetition, which only ever ends a run sooner.
std::size_t repetition_length(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  while (j < p.size() && (is_digit(p[j]) || p[j] == ',')) ++j;
  return j < p.size() && p[j] == '}' && j > i + 1 ? j + 1 - i : 0;
}

// The number of bytes of the escape at `i` (a backslash) and whether it stands for its own byte.
struct Escape {
  std::size_t length = 0;
  bool literal = false;
};

Escape read_escape(std::string_view p, std::size_t i) {
  if (i + 1 >= p.size()) return {};
  const auto c = static_cast<unsigned char>(p[i + 1]);
  if (c >= 0x80 || c == 'Q') return {};
  if (std::ispunct(c) != 0) return {2, true};
  std::size_t j = i + 2;
  if (c == 'p' || c == 'P' || c == 'x') {
    if (j < p.size() && p[j] == '{') {
      const std::size_t close = p.find('}', j);
      if (close == kNone) return {};
      j = close + 1;
    } else {
      j += c == 'x' ? 2 : 1;
    }
  } else if (is_octal(static_cast<char>(c))) {
    for (int extra = 0; extra < 2 && j < p.size() && is_octal(p[j]); ++extra) ++j;
  }
  return {std::min(j, p.size()) - i, false};
}

// A flag group such as "(?i)" or "(?s-m)" at `i`: its length, or 0 when `i` opens something else.
std::size_t flag_group_length(std::string_view p, std::size_t i) {
  if (!p.substr(i).starts_with("(?")) return 0;
  std::size_t j = i + 2;
  while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) != 0 || p[j] == '-')) {
    ++j;
  }
  return j < p.size() && p[j] == ')' ? j + 1 - i : 0;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

std::uint8_t rarest_rank(std::string_view text) {
  std::uint8_t rank = 255;
  for (const char c : text)
    rank = std::min(rank, kByteFrequencyRank[static_cast<unsigned char>(c)]);
  return rank;
}

// The run whose rarest byte is rarer, the longer one where they tie.
bool better_literal(std::string_view run, std::string_view best) {
  if (run.empty()) return false;
  if (best.empty()) return true;
  const std::uint8_t run_rank = rarest_rank(run);
  const std::uint8_t best_rank = rarest_rank(best);
  return run_rank != best_rank ? run_rank < best_rank : run.size() > best.size();
}

}  // namespace

std::size_t rarest_byte_offset(std::string_view literal) {
  std::size_t offset = 0;
  for (std::size_t i = 1; i < literal.size(); ++i) {
    if (kByteFrequencyRank[static_cast<unsigned char>(literal[i])] <
        kByteFrequencyRank[static_cast<unsigned char>(literal[offset])]) {
      offset = i;
    }
  }
  return offset;
}

std::vector<std::string> required_literals(std::string_view p) {
  std::vector<std::string> literals;
  std::string best;
  std::string run;
  // The bytes the last piece added to `run`, which a following repetition takes back.
  std::size_t last_piece = 0;
  auto close_run = [&] {
    if (better_literal(run, best)) best = run;
    run.clear();
    last_piece = 0;
  };
  auto other_piece = [&](std::size_t& i, std::size_t length) {
    close_run();
    i += length;
  };
  auto repeat = [&](std::size_t& i, std::size_t length) {
    run.resize(run.size() - last_piece);
    close_run();
    i += length;
  };

  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    switch (c) {
      case '|':
        // One branch without a run leaves nothing every match must hold.
        close_run();
        if (best.empty()) return {};
        literals.push_back(std::exchange(best, {}));
        ++i;
        break;
      case ')':
        return {};
      case '.':
      case '^':
      case '$':
        other_piece(i, 1);
        break;
      case '*':
      case '+':
      case '?':
        repeat(i, 1);
        break;
      case '{': {
        const std::size_t length = repetition_length(p, i);
        if (length > 0) {
          repeat(i, length);
        } else {
          other_piece(i, 1);
        }
        break;
      }
      case '[': {
        const std::size_t end = skip_class(p, i);
        if (end == kNone) return {};
        other_piece(i, end - i);
        break;
      }
      case '(': {
        const std::size_t flags = flag_group_length(p, i);
        // Case folding from here on: no byte run is certain any more.
        if (flags > 0 && p.substr(i, flags).find('i') != kNone) return {};
        const std::size_t end = flags > 0 ? i + flags : skip_group(p, i);
        if (end == kNone) return {};
        other_piece(i, end - i);
        break;
      }
      case '\\': {
        const Escape escape = read_escape(p, i);
        if (escape.length == 0) return {};
        if (escape.literal) {
          run += p[i + 1];
          last_piece = 1;
          i += 2;
        } else {
          other_piece(i, escape.length);
        }
        break;
      }
      default: {
        const std::size_t length = utf8_length(static_cast<unsigned char>(c));
        if (length == 0 || i + length > p.size()) return {};
        run.append(p.substr(i, length));
        last_piece = length;
        i += length;
        break;
      }
    }
  }
  close_run();
  if (best.empty()) return {};
  literals.push_back(std::move(best));
  return literals;
}

}  // namespace quorvel::agent_core
