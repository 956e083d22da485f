/*
 * Turns the JSON value of a stream tool-call index into a hashable map key, folding the number
 * forms that mean the same call into one key and leaving every non-number without a key.
 */
#include "lm_bridge/stream_events.h"

#include <bit>
#include <functional>

namespace quorvel::lm_bridge {

std::optional<StreamIndexKey> stream_index_key(const nlohmann::json& index) {
  using Kind = StreamIndexKey::NumberKind;
  switch (index.type()) {
    case nlohmann::json::value_t::number_unsigned:
      return StreamIndexKey{Kind::Unsigned, index.get<std::uint64_t>()};
    case nlohmann::json::value_t::number_integer: {
      auto value = index.get<std::int64_t>();
      // A non-negative value stored as a signed integer gets the Unsigned kind, so 5 read either
      // way is one key.
      if (value >= 0) {
        return StreamIndexKey{Kind::Unsigned, static_cast<std::uint64_t>(value)};
      }
      // Negative values keep their two's-complement bits under Signed, so -1 and
      // 18446744073709551615 stay different keys.
      return StreamIndexKey{Kind::Signed, static_cast<std::uint64_t>(value)};
    }
    case nlohmann::json::value_t::number_float: {
      double value = index.get<double>();
      // True for both 0.0 and -0.0; assigning 0 clears the sign bit before the bits are taken.
      if (value == 0) {
        value = 0;  // -0.0 and 0.0 are one key
      }
      return StreamIndexKey{Kind::Float, std::bit_cast<std::uint64_t>(value)};
    }
    default:
      return std::nullopt;
  }
}

std::size_t StreamIndexKeyHash::operator()(const StreamIndexKey& key) const noexcept {
  // The kind is mixed into the hash so keys with equal bits but different kinds usually land in
  // different buckets.
  return std::hash<std::uint64_t>{}(key.bits) ^ (static_cast<std::size_t>(key.kind) << 1);
}

}  // namespace quorvel::lm_bridge
