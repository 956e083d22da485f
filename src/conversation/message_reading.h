#pragma once

#include <cstddef>

#include "conversation/message.h"
#include "conversation/strict_json.h"

// Reading a Message from tokens that are already cut, for readers that hold a Message inside a
// larger value (the records-file line).
namespace quorvel::conversation {

// Reads the Message whose value starts at token `i`, nested at `depth` (1 for a whole text).
bool read_message_at(strict_json::Reader& reader, std::size_t i, std::size_t depth, Message& out);

}  // namespace quorvel::conversation
