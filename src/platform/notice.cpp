#include "platform/notice.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/log.h"

namespace quorvel::platform {
namespace {

std::mutex& notice_mutex() {
  static std::mutex mutex;
  return mutex;
}

NoticeSink& notice_sink() {
  static NoticeSink sink;
  return sink;
}

}  // namespace

void set_notice_sink(NoticeSink sink) {
  std::lock_guard lock(notice_mutex());
  notice_sink() = std::move(sink);
}

void notify_user(std::string_view target, std::string_view text) {
  // Held while the sink writes, so two notices never interleave on the console.
  std::lock_guard lock(notice_mutex());
  if (notice_sink()) {
    notice_sink()(text);
    return;
  }
  log_warn(target, "{}", text);
}

}  // namespace quorvel::platform
