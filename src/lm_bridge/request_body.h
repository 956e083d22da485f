#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "conversation/message.h"
#include "lm_bridge/provider.h"

namespace quorvel::lm_bridge {

// The chat-completion request body. `extra` is the provider's own keys: when it is an object its
// members are set last and replace members of the same name; any other value is ignored. The
// cache key, reasoning effort and thinking settings reach the body only through `extra`.
nlohmann::json build_chat_body(std::string_view model, std::optional<std::string_view> system,
                               const std::vector<conversation::Tool>& tools,
                               const std::vector<conversation::Message>& messages,
                               const ChatSettings& settings, const nlohmann::json& extra);

// The limit the body sends: max_completion_tokens when present, else max_tokens.
std::optional<std::uint32_t> completion_token_limit(const ChatSettings& settings);

}  // namespace quorvel::lm_bridge
