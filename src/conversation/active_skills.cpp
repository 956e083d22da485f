#include "conversation/active_skills.h"

#include <array>

#include "conversation/pretty_json_writer.h"
#include "conversation/stored_fields.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace quorvel::conversation {
namespace {

using strict_json::Reader;

constexpr std::string_view kLogTarget = "conversation::active_skills";
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

bool read_activation(Reader& reader, std::size_t i, SkillActivation& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"name", "args", "activated_at"};
  strict_json::SeenKeys<kKeys.size()> keys(kKeys);
  const bool ok = reader.members(i, 3, "struct SkillActivation", [&](std::size_t k, std::size_t v) {
    switch (keys.claim(reader, k)) {
      case 0: {
        auto name = reader.read_string(v);
        if (!name) return false;
        out.name = std::move(*name);
        return true;
      }
      case 1: {
        auto args = reader.read_string_map(v, 4);
        if (!args) return false;
        out.args = std::move(*args);
        return true;
      }
      case 2: {
        auto seconds = reader.read_signed(v, "i64");
        if (!seconds) return false;
        auto time = platform::from_unix_seconds(*seconds);
        if (!time) return reader.fail(reader.at(v).end, time.error());
        out.activated_at = *time;
        return true;
      }
      case 3:
        return true;
      default:
        return false;
    }
  });
  if (!ok) return false;
  if (!keys.seen(0)) return reader.fail_missing(i, "name");
  if (!keys.seen(2)) return reader.fail_missing(i, "activated_at");
  return true;
}

bool read_active_skills(Reader& reader, ActiveSkills& out) {
  bool seen = false;
  const bool ok = reader.members(0, 1, "struct ActiveSkills", [&](std::size_t k, std::size_t v) {
    if (reader.at(k).text != "activations") return true;
    if (seen) return reader.fail_duplicate(k);
    seen = true;
    return reader.elements(v, 2, [&](std::size_t e) {
      SkillActivation activation;
      if (!read_activation(reader, e, activation)) return false;
      out.activations.push_back(std::move(activation));
      return true;
    });
  });
  if (!ok) return false;
  if (!seen) return reader.fail_missing(0, "activations");
  return true;
}

}  // namespace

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
  if (ec || !std::filesystem::exists(status)) return ActiveSkills{{}, path};

  auto text = platform::read_file(path, kMaxFileBytes);
  if (!text) return tl::unexpected(RecordError{text.error().message});
  std::string why;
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
  platform::log_warn(kLogTarget, "could not load the active skills of {}: {}",
                     platform::display_path(path), loaded.error().text);
  return ActiveSkills{{}, path};
}

tl::expected<void, RecordError> ActiveSkills::save() const {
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
  return save();
}

}  // namespace quorvel::conversation
