#include "cli/session/session_records.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "agent_core/agent/agent_session.h"
#include "agent_core/planning/goal_store.h"
#include "cli/base/mascot_glyph.h"
#include "cli/base/program_folders.h"
#include "conversation/records_file.h"
#include "platform/files.h"

namespace quorvel::cli {

tl::expected<void, std::string> check_records_path(
    const std::optional<std::filesystem::path>& records_file) {
  if (!records_file) return {};
  const std::filesystem::path path = expand_tilde(*records_file);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if (S_ISREG(info.st_mode) || S_ISCHR(info.st_mode)) return {};
  const char* kind = S_ISFIFO(info.st_mode)   ? "a FIFO"
                     : S_ISDIR(info.st_mode)  ? "a folder"
                     : S_ISSOCK(info.st_mode) ? "a socket"
                     : S_ISBLK(info.st_mode)  ? "a block device"
                                              : "not a regular file";
  return tl::unexpected(fmt::format(
      "cannot keep the records in {}: it is {}; name a regular file, or /dev/null to keep none",
      platform::display_path(path), kind));
}

tl::expected<agent_core::Agent, MainError> attach_records(
    agent_core::Agent agent, const std::optional<std::filesystem::path>& records_file, bool resume,
    std::ostream& warnings) {
  if (!records_file) return agent;
  const std::filesystem::path path = expand_tilde(*records_file);
  if (resume) {
    std::error_code error;
    // A session that has no records yet starts empty; its first message creates the file.
    if (std::filesystem::exists(path, error) && !error) {
      auto read = conversation::records::read_records_file(path);
      if (!read) return tl::unexpected(MainError{read.error().display(), {}});
      if (read->dropped_torn_line) {
        warnings << fmt::format(
            "{} The last line of {} was cut short and is left out of the resumed session: {}\n",
            mascot_glyph(GlyphRole::Notice), platform::display_path(path),
            *read->dropped_torn_line);
        warnings.flush();
      }
      agent.restore_history(std::move(read->messages));
    }
  }
  agent = agent_core::session_sidecars::open(std::move(agent), path);
  // A goal left active by an earlier run of these records is that session's business: a fresh
  // prompt must not be followed by passes that pursue it. It stays stored for a resume.
  if (!resume) agent.tool_context.goals->hold_active();
  return agent;
}

}  // namespace quorvel::cli
