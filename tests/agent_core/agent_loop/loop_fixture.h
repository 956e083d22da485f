#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/agent_loop/llm_adapter.h"
#include "lm_bridge/openai_compat_provider.h"
#include "platform/cancel_flag.h"
#include "platform/clock.h"
#include "support/fake_provider.h"

namespace quorvel::agent_core::testing {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Sets `name`, or unsets it when `value` is none.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Unsets every KIMI_MODEL_ variable that the adapter reads.
  void clear_model_variables() {
    for (const char* name :
         {"KIMI_MODEL_MAX_COMPLETION_TOKENS", "KIMI_MODEL_MAX_TOKENS", "KIMI_MODEL_TEMPERATURE",
          "KIMI_MODEL_TOP_P", "KIMI_MODEL_THINKING_EFFORT", "KIMI_MODEL_THINKING_KEEP"}) {
      set(name, std::nullopt);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// An adapter over the OpenAI-compatible provider talking to the fake provider. "test-model"
// takes no images and has a window of 128000 tokens.
inline std::shared_ptr<LlmAdapter> adapter_for(const test_support::FakeProvider& server,
                                               GenerationSettings settings = {},
                                               std::string model = "test-model") {
  auto provider = lm_bridge::OpenAiCompatProvider::create(
      std::move(model), server.base_url(), std::string("test-key"), std::chrono::seconds(30));
  return std::make_shared<LlmAdapter>(std::move(*provider), std::move(settings));
}

// A streamed reply with this answer text and a stop.
inline test_support::ScriptedReply text_reply(std::string_view text) {
  return test_support::sse_reply(
      test_support::sse_body({test_support::text_chunk(text), test_support::finish_chunk("stop"),
                              test_support::usage_chunk(10, 5, 15)}));
}

// A streamed reply with one call and the finish reason tool_calls.
inline test_support::ScriptedReply tool_call_reply(std::string id, std::string name,
                                                   std::string arguments) {
  return test_support::sse_reply(test_support::sse_body(
      {test_support::tool_call_chunk(0, std::move(id), std::move(name), std::move(arguments)),
       test_support::finish_chunk("tool_calls")}));
}

// The "messages" of a recorded request.
inline const nlohmann::json& request_messages(const test_support::RecordedRequest& request) {
  return request.json.at("messages");
}

// Records each requested wait without waiting; can set a cancel flag during a wait, as a user's
// interrupt during a back-off would.
class RecordingClock final : public platform::Clock {
 public:
  system_time now() override { return system_time{}; }
  steady_time steady_now() override { return steady_time{}; }
  bool sleep_for(duration d, const platform::CancelFlag* cancel) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    if (cancel_on_sleep_) {
      cancel_on_sleep_->set();
    }
    return cancel == nullptr || !cancel->is_set();
  }

  // The first wait sets `flag`.
  void cancel_on_sleep(CancelHandle flag) { cancel_on_sleep_ = std::move(flag); }
  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<duration> sleeps_;
  CancelHandle cancel_on_sleep_;
};

}  // namespace quorvel::agent_core::testing
