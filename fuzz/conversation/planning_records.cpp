// Reads the text of a planning store file as each of the four kinds. Besides not crashing:
// whatever is read writes back to a text that reads to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conversation/active_skills.h"
#include "conversation/cron_job_record.h"
#include "conversation/goal_record.h"
#include "conversation/todo_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::conversation;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto jobs = cron_store::parse_jobs(text)) {
    auto written = cron_store::write_jobs_pretty(*jobs);
    if (!written) std::abort();
    auto again = cron_store::parse_jobs(*written);
    if (!again || *again != *jobs) std::abort();
  }
  if (auto goals = goal_store::parse_goals(text)) {
    auto again = goal_store::parse_goals(goal_store::write_goals_pretty(*goals));
    if (!again || *again != *goals) std::abort();
  }
  if (auto list = todo_store::parse_list(text)) {
    auto again = todo_store::parse_list(todo_store::write_list_pretty(*list));
    if (!again || *again != *list) std::abort();
  }
  if (auto skills = ActiveSkills::parse(text)) {
    auto again = ActiveSkills::parse(skills->to_pretty_json());
    if (!again || again->activations != skills->activations) std::abort();
  }
  return 0;
}
