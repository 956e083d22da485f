/*
 * Wraps dlopen and dlsym: the constructor opens the library once, lookups note the first missing
 * symbol, and failure builds a message from whichever step went wrong.
 */
#include "platform/on_demand_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace quorvel::platform {

OnDemandLibrary::OnDemandLibrary(const char* file_name) : file_name_(file_name) {
  // RTLD_LOCAL keeps its symbols out of the resolution of libraries loaded later.
  handle_ = ::dlopen(file_name, RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    open_error_ = reason != nullptr ? reason : "unknown reason";
  }
}

void* OnDemandLibrary::find(const char* name) {
  if (handle_ == nullptr) return nullptr;
  // dlsym on the library's own handle finds its definition, never the caller's.
  void* address = ::dlsym(handle_, name);
  // Only the first missing name is kept, so the message names one.
  if (address == nullptr && missing_.empty()) missing_ = name;
  return address;
}

// An open error is reported first; otherwise the first missing name.
std::string OnDemandLibrary::failure(std::string_view description) const {
  return fmt::format("the {} {} could not be loaded: {}", description, file_name_,
                     handle_ == nullptr ? open_error_ : "it has no " + missing_);
}

}  // namespace quorvel::platform
