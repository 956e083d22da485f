/*
 * Compiles a glob into a Thompson automaton and matches texts against it. The pattern is first
 * decoded into units: Unicode scalar values, plus one value above the Unicode range for each byte
 * that is not valid UTF-8. Parser turns those units into a Sequence of items and gathers the
 * character classes into the program's side vector. glob_simplify then folds empty groups and runs
 * of stars, and fill_fast_paths marks patterns that are pure literals or pure stars. Builder emits
 * nodes from back to front, ending at the Match node at index 0. matches either takes a fast path
 * or steps a set of live states through the text, one character at a time.
 */
#include "platform/glob_pattern.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "platform/utf8.h"

namespace quorvel::platform {
namespace {

// Bytes that are not valid UTF-8 become values above the Unicode range, one per byte, so they
// can only equal the same byte and never a real character.
constexpr char32_t kRawByteBase = 0x110000;

// Calls `unit` for every character of `text`, in order.
template <class F>
void for_each_unit(std::string_view text, F&& unit) {
  while (!text.empty()) {
    Utf8Char decoded = decode_utf8_char(text);
    if (decoded.valid) {
      unit(decoded.code_point);
    } else {
      // An invalid sequence of decoded.size bytes yields one unit per byte, so the byte 0xff
      // becomes 0x1100ff.
      for (std::size_t i = 0; i < decoded.size; ++i) {
        unit(kRawByteBase + static_cast<unsigned char>(text[i]));
      }
    }
    text.remove_prefix(decoded.size);
  }
}

// Ranges are inclusive pairs, scanned in order. The result is `in` XOR `negated`, so for [!a-c]
// the character 'b' is in the range and the test returns false.
struct CharClass {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;

  [[nodiscard]] bool contains(char32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) {
      if (c >= lo && c <= hi) {
        in = true;
        break;
      }
    }
    return in != negated;
  }
};

// The parsed pattern before it becomes a state machine.
struct Literal {
  char32_t c;
};
struct AnyOne {};
struct Star {};
struct LeadingDirs {};  // "**/" at a component start: empty, or anything that ends in "/"
struct ClassRef {
  // Index into the classes vector that parse fills, so a node stores a number rather than the
  // class.
  std::size_t index;
};
// Declared ahead so that Item can hold a pointer to it. The parser rejects nesting, so a Group's
// alternatives never hold another Group.
struct Group;
using Item = std::variant<Literal, AnyOne, Star, LeadingDirs, ClassRef, std::shared_ptr<Group>>;
using Sequence = std::vector<Item>;
struct Group {
  std::vector<Sequence> alternatives;
};

struct PatternUnit {
  char32_t c;
  std::size_t offset;  // byte offset in the pattern, for error texts
};

// Raw bytes are shown as \xNN, since they have no character to encode. It is used in the text of
// the reversed-range error.
std::string show_unit(char32_t c) {
  std::string out;
  if (c >= kRawByteBase) {
    return fmt::format("\\x{:02x}", static_cast<unsigned>(c - kRawByteBase));
  }
  append_utf8(out, c);
  return out;
}

class Parser {
 public:
  // The whole pattern is decoded up front so parse and parse_class can look ahead by index. Each
  // unit keeps its byte offset for error messages.
  explicit Parser(std::string_view pattern) {
    std::size_t offset = 0;
    while (offset < pattern.size()) {
      std::string_view rest = pattern.substr(offset);
      Utf8Char decoded = decode_utf8_char(rest);
      if (decoded.valid) {
        units_.push_back({decoded.code_point, offset});
      } else {
        for (std::size_t i = 0; i < decoded.size; ++i) {
          units_.push_back({kRawByteBase + static_cast<unsigned char>(rest[i]), offset + i});
        }
      }
      offset += decoded.size;
    }
  }

  tl::expected<Sequence, GlobError> parse(std::vector<CharClass>& classes) {
    Sequence top;
    Sequence* current = &top;
    std::shared_ptr<Group> group;
    std::size_t group_offset = 0;
    bool group_at_component_start = false;
    bool at_component_start = true;

    while (pos_ < units_.size()) {
      const PatternUnit unit = units_[pos_];
      // A backslash is a separator, so it is stored as a literal "/" and, through the default
      // case, starts a new component.
      char32_t c = unit.c == U'\\' ? U'/' : unit.c;
      switch (c) {
        case U'*': {
          std::size_t run = 0;
          while (pos_ < units_.size() && units_[pos_].c == U'*') {
            ++run;
            ++pos_;
          }
          bool slash_follows =
              pos_ < units_.size() && (units_[pos_].c == U'/' || units_[pos_].c == U'\\');
          if (run == 2 && at_component_start && slash_follows) {
            ++pos_;
            current->emplace_back(LeadingDirs{});
            at_component_start = true;
          } else {
            current->emplace_back(Star{});
            at_component_start = false;
          }
          // pos_ already stands past the run, so the ++pos_ at the loop end is skipped.
          continue;
        }
        case U'?':
          current->emplace_back(AnyOne{});
          at_component_start = false;
          break;
        case U'[': {
          // parse_class moves pos_ past the closing bracket itself, hence the continue.
          auto parsed = parse_class(unit.offset);
          if (!parsed) {
            return tl::make_unexpected(parsed.error());
          }
          classes.push_back(std::move(*parsed));
          current->emplace_back(ClassRef{classes.size() - 1});
          at_component_start = false;
          continue;
        }
        case U'{':
          if (group) {
            return tl::make_unexpected(GlobError{fmt::format(
                "nested alternation '{{' at offset {} inside the group opened at offset {}",
                unit.offset, group_offset)});
          }
          group = std::make_shared<Group>();
          ++alternatives_;
          group->alternatives.emplace_back();
          current = &group->alternatives.back();
          group_offset = unit.offset;
          group_at_component_start = at_component_start;
          break;
        case U',':
          if (group) {
            ++alternatives_;
            group->alternatives.emplace_back();
            current = &group->alternatives.back();
            at_component_start = group_at_component_start;
          } else {
            current->emplace_back(Literal{c});
            at_component_start = false;
          }
          break;
        // The group can only have been opened at the top level, so it is appended to `top`.
        case U'}':
          if (group) {
            top.emplace_back(std::move(group));
            group.reset();
            current = &top;
          } else {
            current->emplace_back(Literal{c});
          }
          at_component_start = false;
          break;
        default:
          current->emplace_back(Literal{c});
          at_component_start = c == U'/';
          break;
      }
      ++pos_;
    }
    // Reaching the end with a group still open is an error, with the offset of its "{".
    if (group) {
      return tl::make_unexpected(GlobError{fmt::format(
          "unclosed alternation: '{{' at offset {} has no matching '}}'", group_offset)});
    }
    return top;
  }

  // Alternatives of every brace group, summed, as written.
  [[nodiscard]] std::size_t alternatives() const { return alternatives_; }

 private:
  // Called with pos_ on the opening bracket; leaves pos_ after the closing one.
  tl::expected<CharClass, GlobError> parse_class(std::size_t open_offset) {
    // After the bracket, an optional "!" or "^" negates the class. `first` lets a "]" in the first
    // member position be a member, so "[]a]" holds "]" and "a".
    CharClass cls;
    ++pos_;
    if (pos_ < units_.size() && (units_[pos_].c == U'!' || units_[pos_].c == U'^')) {
      cls.negated = true;
      ++pos_;
    }
    bool first = true;
    while (pos_ < units_.size()) {
      char32_t c = member(pos_);
      if (c == U']' && !first) {
        ++pos_;
        return cls;
      }
      first = false;
      // A range needs a "-" followed by something other than "]", so "[a-]" holds "a" and "-" as
      // single members.
      bool range =
          pos_ + 2 < units_.size() && units_[pos_ + 1].c == U'-' && units_[pos_ + 2].c != U']';
      if (range) {
        char32_t hi = member(pos_ + 2);
        // A reversed range such as "[z-a]" is rejected rather than left empty.
        if (hi < c) {
          return tl::make_unexpected(
              GlobError{fmt::format("invalid range '{}-{}' in character class at offset {}",
                                    show_unit(c), show_unit(hi), units_[pos_].offset)});
        }
        cls.ranges.emplace_back(c, hi);
        pos_ += 3;
      } else {
        cls.ranges.emplace_back(c, c);
        ++pos_;
      }
    }
    // The units ran out before a closing "]".
    return tl::make_unexpected(GlobError{fmt::format(
        "unclosed character class: '[' at offset {} has no matching ']'", open_offset)});
  }

  // Inside a class a backslash also stands for "/".
  [[nodiscard]] char32_t member(std::size_t at) const {
    return units_[at].c == U'\\' ? U'/' : units_[at].c;
  }

  std::vector<PatternUnit> units_;
  std::size_t pos_ = 0;
  // Incremented on every "{" and every "," inside a group, so {a,b}{c,d,e} counts 5.
  std::size_t alternatives_ = 0;
};

// Any run of characters: a star, or a leading-directories item, which next to a star adds
// nothing to what the star alone matches.
bool glob_is_any_run(const Item& item) {
  return std::holds_alternative<Star>(item) || std::holds_alternative<LeadingDirs>(item);
}

// A group whose alternatives are all empty, such as "{,}", matches only the empty text, so
// dropping it changes nothing.
bool glob_is_empty_group(const Item& item) {
  const auto* group = std::get_if<std::shared_ptr<Group>>(&item);
  if (group == nullptr) return false;
  for (const Sequence& alternative : (*group)->alternatives) {
    if (!alternative.empty()) return false;
  }
  return true;
}

// Rewrites the parsed pattern into one that matches the same texts with fewer states: groups
// whose alternatives are all empty go, and a run of stars (with any "**/" among them) becomes one
// star, or one "**/" when that is all the run holds. Each star stays live once the matcher
// reaches it, so without this `*{,}*{,}...` would keep every star live for the whole text.
void glob_simplify(Sequence& items) {
  Sequence out;
  out.reserve(items.size());
  for (Item& item : items) {
    if (glob_is_empty_group(item)) continue;
    if (auto* group = std::get_if<std::shared_ptr<Group>>(&item)) {
      for (Sequence& alternative : (*group)->alternatives) glob_simplify(alternative);
    }
    if (!out.empty() && glob_is_any_run(item) && glob_is_any_run(out.back())) {
      if (std::holds_alternative<Star>(item)) out.back() = Star{};
      continue;
    }
    out.push_back(std::move(item));
  }
  items = std::move(out);
}

enum class NodeKind : std::uint8_t { Char, Any, Class, Split, Match };

// `out` is the successor state; a Split also has `out2`. Match has no successor, and the Match
// node sits at index 0.
struct Node {
  NodeKind kind = NodeKind::Match;
  char32_t value = 0;  // the character of Char, the class index of Class
  std::uint32_t out = 0;
  std::uint32_t out2 = 0;  // Split only
};

}  // namespace

// A Thompson automaton: matching keeps the set of live states, so no input can make it
// backtrack.
struct GlobPattern::Program {
  std::vector<Node> nodes;
  std::vector<CharClass> classes;
  std::uint32_t start = 0;
  // Fast paths: a pattern that is only literal characters, or only stars.
  std::optional<std::u32string> literal;
  // After simplification an all-star pattern is one Star, which matches any text.
  bool matches_everything = false;
  std::size_t alternatives = 0;
};

namespace {

// Works from back to front: each item receives the state that follows it and returns its own entry
// state. Only the star loop needs a patch after the fact.
class Builder {
 public:
  explicit Builder(GlobPattern::Program& program) : program_(program) {}

  std::uint32_t build(const Sequence& items, std::uint32_t next) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      next = std::visit([&](const auto& item) { return build_item(item, next); }, *it);
    }
    return next;
  }

 private:
  std::uint32_t add(Node node) {
    program_.nodes.push_back(node);
    return static_cast<std::uint32_t>(program_.nodes.size() - 1);
  }

  std::uint32_t build_item(const Literal& item, std::uint32_t next) {
    return add({NodeKind::Char, item.c, next, 0});
  }
  std::uint32_t build_item(const AnyOne&, std::uint32_t next) {
    return add({NodeKind::Any, 0, next, 0});
  }
  std::uint32_t build_item(const ClassRef& item, std::uint32_t next) {
    return add({NodeKind::Class, static_cast<char32_t>(item.index), next, 0});
  }
  // Loop: split -> (any -> split) | next.
  std::uint32_t build_item(const Star&, std::uint32_t next) { return star_before(next); }
  // Empty, or anything followed by "/".
  std::uint32_t build_item(const LeadingDirs&, std::uint32_t next) {
    std::uint32_t slash = add({NodeKind::Char, U'/', next, 0});
    std::uint32_t loop = star_before(slash);
    return add({NodeKind::Split, 0, loop, next});
  }
  // Every alternative ends at the same `next`, and Splits chain them with the first on `out`.
  // {a,b,c} gives split(a, split(b, c)). An empty alternative returns `next` itself.
  std::uint32_t build_item(const std::shared_ptr<Group>& group, std::uint32_t next) {
    std::uint32_t chain = build(group->alternatives.back(), next);
    for (auto it = group->alternatives.rbegin() + 1; it != group->alternatives.rend(); ++it) {
      std::uint32_t start = build(*it, next);
      chain = add({NodeKind::Split, 0, start, chain});
    }
    return chain;
  }

  // The Split is added with a placeholder `out`; the Any node points back to it, and then `out` is
  // patched to close the cycle. `out2` leaves the loop.
  std::uint32_t star_before(std::uint32_t next) {
    std::uint32_t split = add({NodeKind::Split, 0, 0, next});
    std::uint32_t any = add({NodeKind::Any, 0, split, 0});
    program_.nodes[split].out = any;
    return split;
  }

  GlobPattern::Program& program_;
};

// Runs on the simplified items. Any class, "?", group or LeadingDirs rules out both fast paths.
void fill_fast_paths(const Sequence& items, GlobPattern::Program& program) {
  std::u32string literal;
  bool only_literals = true;
  bool only_stars = !items.empty();
  for (const auto& item : items) {
    if (const auto* lit = std::get_if<Literal>(&item)) {
      literal.push_back(lit->c);
      only_stars = false;
    } else {
      only_literals = false;
      if (!std::holds_alternative<Star>(item)) {
        only_stars = false;
      }
    }
  }
  if (only_literals) {
    program.literal = std::move(literal);
  }
  program.matches_everything = only_stars;
}

// Adds `state` and every state reachable from it without consuming input.
void add_closure(const GlobPattern::Program& program, std::uint32_t state,
                 std::vector<std::uint32_t>& set, std::vector<std::uint32_t>& mark,
                 std::uint32_t generation, std::vector<std::uint32_t>& stack) {
  // An explicit stack, cleared and reused between calls. mark[s] == generation means the state was
  // already added in this step, so each state enters the set at most once per character. Split
  // states are followed but never stored.
  stack.clear();
  stack.push_back(state);
  while (!stack.empty()) {
    std::uint32_t s = stack.back();
    stack.pop_back();
    if (mark[s] == generation) {
      continue;
    }
    mark[s] = generation;
    const Node& node = program.nodes[s];
    if (node.kind == NodeKind::Split) {
      stack.push_back(node.out2);
      stack.push_back(node.out);
    } else {
      set.push_back(s);
    }
  }
}

}  // namespace

// The alternatives are counted before glob_simplify drops empty groups, as the header promises.
// The Match node is pushed first so that it is index 0, the target handed to the builder.
tl::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
  auto program = std::make_shared<Program>();
  Parser parser(pattern);
  auto items = parser.parse(program->classes);
  if (!items) {
    return tl::make_unexpected(items.error());
  }
  program->alternatives = parser.alternatives();
  glob_simplify(*items);
  fill_fast_paths(*items, *program);
  std::uint32_t match = 0;
  program->nodes.push_back({NodeKind::Match, 0, 0, 0});
  program->start = Builder(*program).build(*items, match);
  return GlobPattern(std::string(pattern), std::move(program));
}

std::size_t GlobPattern::alternatives() const {
  return program_->alternatives;
}

// On the literal path, units are compared in order and the length must agree. Literal "ab" against
// "abc" ends with i == 3, which is not 2, so it fails.
bool GlobPattern::matches(std::string_view text) const {
  const Program& program = *program_;
  if (program.matches_everything) {
    return true;
  }
  if (program.literal) {
    std::size_t i = 0;
    bool equal = true;
    for_each_unit(text, [&](char32_t c) {
      if (!equal) {
        return;
      }
      if (i >= program.literal->size() || (*program.literal)[i] != c) {
        equal = false;
      }
      ++i;
    });
    return equal && i == program.literal->size();
  }

  // Marks start at 0 and the generation at 1, and the generation rises with each character. Marks
  // therefore never need clearing.
  std::vector<std::uint32_t> mark(program.nodes.size(), 0);
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> stack;
  std::uint32_t generation = 1;
  add_closure(program, program.start, current, mark, generation, stack);

  for_each_unit(text, [&](char32_t c) {
    // With no live states left no match is possible, so the rest of the text is skipped.
    if (current.empty()) {
      return;
    }
    ++generation;
    next.clear();
    // Split never appears in the set. Match consumes nothing and drops out of the next set.
    for (std::uint32_t s : current) {
      const Node& node = program.nodes[s];
      bool consumes = false;
      switch (node.kind) {
        case NodeKind::Char:
          consumes = node.value == c;
          break;
        case NodeKind::Any:
          consumes = true;
          break;
        case NodeKind::Class:
          consumes = program.classes[node.value].contains(c);
          break;
        case NodeKind::Split:
        case NodeKind::Match:
          break;
      }
      if (consumes) {
        add_closure(program, node.out, next, mark, generation, stack);
      }
    }
    current.swap(next);
  });

  // The text matches only if Match is live after its last character.
  for (std::uint32_t s : current) {
    if (program.nodes[s].kind == NodeKind::Match) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvel::platform
