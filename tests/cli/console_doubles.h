#pragma once

// Stand-ins for what the front end writes to and registers: a console stream kept in memory, a
// tool that only has a name.

#include <stdio.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent_core/tools/tool_handler.h"

namespace quorvel::cli::testing {

// A memory stream standing in for a console stream.
class Captured {
 public:
  Captured() : stream_(::open_memstream(&buffer_, &size_)) {}
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  ~Captured() {
    std::fclose(stream_);
    std::free(buffer_);
  }
  std::FILE* stream() const { return stream_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

// A tool with a name and nothing else; calling it succeeds with no output.
class NamedTool final : public agent_core::ToolHandler {
 public:
  explicit NamedTool(std::string name)
      : ToolHandler(conversation::Tool{std::move(name), "", nlohmann::json::object()}) {}
  agent_core::ToolOutput call(nlohmann::json, const agent_core::ToolContext&, const std::string&,
                              const platform::CancelFlag&) const override {
    return agent_core::ToolOutput::success("");
  }
};

inline agent_core::ToolHandle named(const std::string& name) {
  return std::make_shared<const NamedTool>(name);
}

}  // namespace quorvel::cli::testing
