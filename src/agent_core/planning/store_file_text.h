#pragma once

#include <cstring>
#include <string>

#include "platform/files.h"

namespace quorvel::agent_core::planning_files {

// The operating system's text for a file failure ("No such file or directory"), or the whole
// message when there is no error number behind it.
inline std::string os_text(const platform::FileError& error) {
  if (error.code != 0) return std::strerror(error.code);
  return error.not_regular ? std::string("not a regular file") : error.message;
}

}  // namespace quorvel::agent_core::planning_files
