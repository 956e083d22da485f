#include "lm_bridge/strict_json_document.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

namespace quorvel::lm_bridge {
namespace {

// A byte iterator that publishes how far the JSON lexer has read, so that SAX events know their
// position in the source.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *cursor_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** cursor_;
};

using Json = nlohmann::json;

class TreeBuilder {
 public:
  TreeBuilder(const char* begin, const char** cursor) : begin_(begin), cursor_(cursor) {}

  JsonNode root;
  std::string error;
  std::size_t error_offset = 0;

  bool null() { return scalar(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode node;
    node.type = JsonNode::Type::Bool;
    node.boolean = value;
    return scalar(std::move(node));
  }
  bool number_integer(Json::number_integer_t value) {
    JsonNode node;
    // "-0" is no negative number: it joins the unsigned kind as 0 does.
    if (value >= 0) {
      node.type = JsonNode::Type::Unsigned;
      node.unsigned_value = static_cast<std::uint64_t>(value);
    } else {
      node.type = JsonNode::Type::Signed;
      node.signed_value = value;
    }
    return scalar(std::move(node));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    JsonNode node;
    node.type = JsonNode::Type::Unsigned;
    node.unsigned_value = value;
    return scalar(std::move(node));
  }
  bool number_float(Json::number_float_t value, const std::string& text) {
    JsonNode node;
    node.type = JsonNode::Type::Float;
    node.float_value = value;
    node.text = text;
    return scalar(std::move(node));
  }
  bool string(std::string& value) {
    JsonNode node;
    node.type = JsonNode::Type::String;
    node.text = std::move(value);
    return scalar(std::move(node));
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(JsonNode::Type::Object); }
  bool start_array(std::size_t) { return open(JsonNode::Type::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    if (skipping_ > 0) {
      return true;
    }
    pending_key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>": keep the
    // reason.
    if (auto colon = error.find(": "); colon != std::string::npos) {
      error.erase(0, colon + 2);
    }
    error_offset = position;
    return false;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - begin_); }

  // Inserts `node` at the current place: the root, an array's next item, or an object's member.
  JsonNode* place(JsonNode node) {
    if (stack_.empty()) {
      root = std::move(node);
      return &root;
    }
    JsonNode* parent = stack_.back();
    if (parent->type == JsonNode::Type::Array) {
      parent->items.push_back(std::move(node));
      return &parent->items.back();
    }
    parent->members.push_back(JsonMember{std::move(pending_key_), std::move(node)});
    return &parent->members.back().value;
  }

  bool count_node() {
    if (++stored_nodes_ <= kMaxStoredNodes) {
      return true;
    }
    error = fmt::format("more than {} values in one document", kMaxStoredNodes);
    error_offset = offset();
    return false;
  }

  bool scalar(JsonNode node) {
    if (skipping_ > 0) {
      return true;
    }
    if (!count_node()) {
      return false;
    }
    node.end = offset();
    const bool is_number = node.type == JsonNode::Type::Unsigned ||
                           node.type == JsonNode::Type::Signed ||
                           node.type == JsonNode::Type::Float;
    // The lexer reads one byte past a number to see it end, unless the input ended first.
    if (is_number && node.end > 0 && !is_number_byte(begin_[node.end - 1])) {
      node.end -= 1;
    }
    place(std::move(node));
    return true;
  }

  static bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  bool open(JsonNode::Type type) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (!count_node()) {
      return false;
    }
    JsonNode node;
    node.type = type;
    if (stack_.size() + 1 > kMaxStoredDepth) {
      node.too_deep = true;
      skipped_node_ = place(std::move(node));
      skipping_ = 1;
      return true;
    }
    stack_.push_back(place(std::move(node)));
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      if (--skipping_ == 0) {
        skipped_node_->end = offset();
      }
      return true;
    }
    stack_.back()->end = offset();
    stack_.pop_back();
    return true;
  }

  const char* begin_;
  const char** cursor_;
  // Pointers into parents' vectors stay valid: a parent gains no sibling while a child is open.
  std::vector<JsonNode*> stack_;
  JsonNode* skipped_node_ = nullptr;
  std::string pending_key_;
  std::size_t skipping_ = 0;
  std::size_t stored_nodes_ = 0;
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

JsonError JsonDocument::error_at(std::string message, std::size_t offset) const {
  return make_json_error(source, std::move(message), offset);
}

JsonError make_json_error(std::string_view source, std::string message, std::size_t offset) {
  if (offset > source.size()) {
    offset = source.size();
  }
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, offset - line_start};
}

tl::expected<JsonDocument, JsonError> read_json_document(std::string_view text) {
  const char* begin = text.data();
  const char* cursor = begin;
  TreeBuilder builder(begin, &cursor);
  CountingIterator first(begin, &cursor);
  CountingIterator last(begin + text.size(), &cursor);
  bool ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, /*strict=*/false);
  if (!ok) {
    return tl::unexpected(make_json_error(text, builder.error, builder.error_offset));
  }
  for (std::size_t i = builder.root.end; i < text.size(); ++i) {
    if (!is_json_space(text[i])) {
      return tl::unexpected(make_json_error(text, "trailing characters", i + 1));
    }
  }
  return JsonDocument{std::move(builder.root), text};
}

}  // namespace quorvel::lm_bridge
