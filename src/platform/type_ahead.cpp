/*
 * Keeps one process-wide registry, under a single mutex, of drop callbacks, each tied to a
 * descriptor and keyed by an increasing id. discard_type_ahead flushes a terminal's pending input
 * and then runs every callback registered for that descriptor.
 */
#include "platform/type_ahead.h"

#include <termios.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace quorvel::platform {
namespace {

struct TypeAheadReaders {
  std::mutex mutex;
  std::size_t next_id = 1;
  std::map<std::size_t, std::pair<int, std::function<void()>>> drops;
};

TypeAheadReaders& type_ahead_readers() {
  static TypeAheadReaders readers;
  return readers;
}

}  // namespace

void discard_type_ahead(int fd) {
  // Non-terminals return here, so their registered drops never run.
  if (::isatty(fd) != 1) return;
  // A terminal that refuses the flush leaves the type-ahead in place; the prompt still works.
  (void)::tcflush(fd, TCIFLUSH);
  TypeAheadReaders& readers = type_ahead_readers();
  std::lock_guard lock(readers.mutex);
  for (auto& [id, entry] : readers.drops) {
    // Drops run with the registry mutex held, so a drop must not call on_type_ahead_discarded or
    // forget_read_ahead, which lock the same mutex.
    if (entry.first == fd) entry.second();
  }
}

std::size_t on_type_ahead_discarded(int fd, std::function<void()> drop) {
  TypeAheadReaders& readers = type_ahead_readers();
  std::lock_guard lock(readers.mutex);
  // Ids start at 1 and are not handed out twice.
  const std::size_t id = readers.next_id++;
  readers.drops.emplace(id, std::make_pair(fd, std::move(drop)));
  return id;
}

void forget_read_ahead(std::size_t id) {
  TypeAheadReaders& readers = type_ahead_readers();
  std::lock_guard lock(readers.mutex);
  // Erasing an unknown id does nothing.
  readers.drops.erase(id);
}

}  // namespace quorvel::platform
