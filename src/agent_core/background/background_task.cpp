/*
 * Maps each task status to the lowercase name that texts show; a value outside the enumeration
 * falls past the switch to "unknown".
 */
#include "agent_core/background/background_task.h"

namespace quorvel::agent_core {

std::string_view task_status_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::Queued:
      return "queued";
    case TaskStatus::Running:
      return "running";
    case TaskStatus::Completed:
      return "completed";
    case TaskStatus::Failed:
      return "failed";
    case TaskStatus::Stopped:
      return "stopped";
  }
  return "unknown";
}

}  // namespace quorvel::agent_core
