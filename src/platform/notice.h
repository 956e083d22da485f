#pragma once

#include <functional>
#include <string_view>

namespace quorvel::platform {

// Some warnings must reach the user whatever the log filter says: a store of theirs moved aside,
// a lock the file system would not take. The platform has no console, so the program's entry
// installs a sink that writes them to standard error; without one (tests, tools) they are logged
// as warnings under `target`. The sink may be called from any thread.
using NoticeSink = std::function<void(std::string_view text)>;

void set_notice_sink(NoticeSink sink);
void notify_user(std::string_view target, std::string_view text);

}  // namespace quorvel::platform
