/*
 * Stores a session's skill activations as a pretty JSON side file and reads it back through strict
 * record readers. load() turns a missing file into an empty list bound to the path, and sets aside
 * text that is not UTF-8 or does not parse. load_or_empty() logs any such error and carries on
 * with an empty list. activate() first appends in memory and counts the entry as unsaved. Then,
 * under a lock file, it reloads the stored list, appends the unsaved tail, saves the merged list
 * and adopts it.
 */
#include "conversation/active_skills.h"

#include <fmt/format.h>

#include <array>

#include "conversation/pretty_json_writer.h"
#include "conversation/stored_fields.h"
#include "conversation/strict_record.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace quorvel::conversation {
namespace {

using strict_json::Field;
using strict_json::kRequired;
using strict_json::Reader;
using strict_json::value_into;

constexpr std::string_view kActiveSkillsLog = "conversation::active_skills";
// 16 << 20 = 16,777,216 bytes, the size limit handed to platform::read_file when loading.
constexpr std::size_t kMaxSkillsFileBytes = std::size_t{16} << 20;

// Wraps Reader::read_string_map in the (reader, index, depth) shape that value_into takes for the
// "args" member.
std::optional<std::map<std::string, std::string>> string_map(Reader& reader, std::size_t i,
                                                             std::size_t depth) {
  return reader.read_string_map(i, depth);
}

// Whole seconds since 1970.
bool read_activated_at(Reader& reader, std::size_t i, std::size_t, SkillActivation& out) {
  auto seconds = reader.read_signed(i, "i64");
  if (!seconds) return false;
  auto time = platform::from_unix_seconds(*seconds);
  // A number the time type cannot hold fails with from_unix_seconds' message, placed at the end of
  // the value's token.
  if (!time) return reader.fail(reader.at(i).end, time.error());
  out.activated_at = *time;
  return true;
}

bool read_activation(Reader& reader, std::size_t i, std::size_t depth, SkillActivation& out) {
  using T = SkillActivation;
  // Only name and activated_at are marked kRequired.
  static constexpr std::array<Field<T>, 3> kFields = {{
      {"name", value_into<&T::name, strict_json::string_value>, kRequired},
      {"args", value_into<&T::args, string_map>},
      {"activated_at", read_activated_at, kRequired},
  }};
  return read_record(reader, i, depth, "struct SkillActivation", kFields, out);
}

bool read_active_skills(Reader& reader, ActiveSkills& out) {
  static constexpr std::array<Field<ActiveSkills>, 1> kFields = {{
      {"activations", strict_json::list_into<&ActiveSkills::activations, read_activation>,
       kRequired},
  }};
  // The whole text is a single object at token index 0.
  return read_record(reader, 0, 1, "struct ActiveSkills", kFields, out);
}

}  // namespace

// Members are written in a fixed order, with args in map order (sorted by key) and activated_at as
// whole Unix seconds. Sub-second parts are dropped, so a reloaded list can differ from the one in
// memory.
std::string ActiveSkills::to_pretty_json() const {
  PrettyJsonWriter out;
  out.begin_object();
  out.key("activations");
  out.begin_array();
  for (const auto& activation : activations) {
    out.begin_object();
    out.key("name");
    out.string(activation.name);
    out.key("args");
    out.begin_object();
    for (const auto& [key, value] : activation.args) {
      out.key(key);
      out.string(value);
    }
    out.end_object();
    out.key("activated_at");
    out.number(platform::to_unix_seconds(activation.activated_at));
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

tl::expected<ActiveSkills, ReadError> ActiveSkills::parse(std::string_view text) {
  return stored_fields::read_file_text<ActiveSkills>(text, read_active_skills);
}

tl::expected<ActiveSkills, RecordError> ActiveSkills::load(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A failure to stat is treated like absence: both give an empty list still bound to `path`, so a
  // later save creates the file.
  if (ec || !std::filesystem::exists(status)) return ActiveSkills{{}, path};

  auto text = platform::read_file(path, kMaxSkillsFileBytes);
  if (!text) {
    // Read failures return before set_aside, so such a file stays where it is.
    if (text.error().not_regular) platform::notify_not_regular_store(path);
    return tl::unexpected(RecordError{text.error().message});
  }
  std::string why;
  // Both the UTF-8 failure and the parse failure fall through to set_aside with their reason.
  if (!platform::is_valid_utf8(*text)) {
    why = "stream did not contain valid UTF-8";
  } else if (auto parsed = parse(*text)) {
    parsed->path = path;
    return std::move(*parsed);
  } else {
    why = parsed.error().text();
  }
  // The caller goes on with an empty list that the next activation saves; keep the old file.
  platform::set_aside(path, why);
  return tl::unexpected(RecordError{std::move(why)});
}

ActiveSkills ActiveSkills::load_or_empty(const std::filesystem::path& path) {
  auto loaded = load(path);
  if (loaded) return std::move(*loaded);
  platform::log_warn(kActiveSkillsLog, "could not load the active skills of {}: {}",
                     platform::display_path(path), loaded.error().text);
  // load() has already set aside a file that did not parse, so the next save writes a fresh file
  // instead of overwriting it.
  return ActiveSkills{{}, path};
}

tl::expected<void, RecordError> ActiveSkills::save() const {
  // Without a path the list lives in memory only, and saving succeeds without doing anything.
  if (!path) return {};
  auto written = platform::write_file_atomic(*path, to_pretty_json());
  if (!written) return tl::unexpected(RecordError{written.error().message});
  return {};
}

tl::expected<void, RecordError> ActiveSkills::activate(std::string_view name,
                                                       std::map<std::string, std::string> args,
                                                       platform::Clock& clock) {
  activations.push_back(
      SkillActivation{std::string(name), std::move(args),
                      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now())});
  // The entry is counted before any save. If the save fails, the entry stays in the unsaved tail
  // and the next activate() merges it again.
  ++unsaved;
  if (!path) return {};
  // Another run of the session may have activated skills since this one loaded the file: they
  // are read again under the file's lock and this run's new activations added after them.
  std::filesystem::path lock_path = *path;
  // For example, skills.json is locked through skills.json.lock. The += appends to the file name
  // instead of adding a path element.
  lock_path += ".lock";
  auto held = platform::FileLock::acquire(lock_path);
  if (!held) return tl::unexpected(RecordError{held.error().message});
  // Reloading under the lock picks up what other runs saved after this list was loaded.
  auto stored = load(*path);
  if (!stored) {
    // load() has set aside a file that cannot be parsed; one that cannot be read is still there
    // and must not be written over.
    std::error_code ec;
    // symlink_status looks at the link itself. If anything still sits at the path after load()
    // failed, it was not set aside (a read error, such as a folder there), so writing is refused.
    if (std::filesystem::symlink_status(*path, ec).type() !=
        std::filesystem::file_type::not_found) {
      return tl::unexpected(
          RecordError{fmt::format("{} cannot be read ({}), so it is left as it is",
                                  platform::display_path(*path), stored.error().text)});
    }
    stored = ActiveSkills{{}, path};
  }
  // The last `unsaved` entries are the ones the file lacks. For example, 5 activations with
  // unsaved = 2 copy entries 3 and 4 (0-based) after the stored ones.
  const auto first_new = activations.end() - static_cast<std::ptrdiff_t>(unsaved);
  stored->activations.insert(stored->activations.end(), first_new, activations.end());
  if (auto saved = stored->save(); !saved) return saved;
  // Adopting the stored list brings in other runs' activations. On a failed save the function
  // returned earlier, so the list and the counter stay as they were.
  activations = std::move(stored->activations);
  unsaved = 0;
  return {};
}

}  // namespace quorvel::conversation
