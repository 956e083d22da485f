#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::platform {

// A shared library opened when the program first needs it, not at start: the dynamic loader maps
// and relocates a library and everything it brings for every run that links it, also for the
// runs that never call it. Callers define the library's functions with its own signatures and
// forward them to the addresses found here, so the linker drops the library from the program's
// list. Opened for the life of the process: what it hands out may outlive every caller.
class OnDemandLibrary {
 public:
  // Opens `file_name` (a soname such as "libzip.so.4").
  explicit OnDemandLibrary(const char* file_name);

  // Sets `slot` to the library's own definition of `name` (never the caller's forwarding one);
  // leaves it null, and notes the first name missing, when there is none.
  template <typename Function>
  void resolve(const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(find(name));
  }

  // Whether the library opened and every name resolved so far was found.
  [[nodiscard]] bool complete() const { return handle_ != nullptr && missing_.empty(); }

  // "the `description` FILE could not be loaded: REASON", for a library that is not complete.
  [[nodiscard]] std::string failure(std::string_view description) const;

 private:
  void* find(const char* name);

  std::string file_name_;
  void* handle_ = nullptr;
  std::string open_error_;
  std::string missing_;
};

// What a caller keeps of an OnDemandLibrary: whether every function it needs was found, and if
// not, why. Tables of function addresses derive from it.
struct OnDemandFunctions {
  bool loaded = false;
  std::string load_error;

  // Notes the outcome of opening `library` and resolving the table's functions in it.
  void note(const OnDemandLibrary& library, std::string_view description) {
    loaded = library.complete();
    if (!loaded) load_error = library.failure(description);
  }
};

// The `Table` of a library, filled by `fill` on the first call from any thread. Never destroyed:
// calls may still come in while the process runs its exit handlers.
template <typename Table, void (*fill)(Table&)>
const Table& functions_once() {
  static Table* const table = new Table;
  static std::once_flag once;
  std::call_once(once, [] { fill(*table); });
  return *table;
}

}  // namespace quorvel::platform
