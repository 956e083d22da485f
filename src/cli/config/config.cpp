/*
 * Turns the text of one TOML configuration file into a Config. Each key is bound to a FieldReader:
 * the key paired with a callback that converts the node through a config_toml reader and stores
 * the result in the matching Config member, which it holds by reference. from_toml builds all
 * readers over a local Config and passes them to read_fields, whose first error becomes the
 * result. The callbacks point into that local Config, so it is returned only after read_fields has
 * finished with them.
 */
#include "cli/config/config.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "cli/config/config_toml.h"

namespace quorvel::cli {

namespace {

using config_toml::FieldReader;
using config_toml::Result;

// TOML integers stop at the largest signed 64-bit value, so that is the ceiling of the 64-bit
// and pointer-width keys.
constexpr std::uint64_t kTomlIntegerMax = std::numeric_limits<std::int64_t>::max();
// Ceiling of the 32-bit keys max_tokens and max_turns: 4294967295.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// T is whatever the optional holds, a string or a filesystem path as for records, so the text is
// converted on assignment.
template <typename T>
FieldReader text_field(std::string_view key, std::optional<T>& out) {
  return {key, [&out](const toml::node& node, std::string_view where) -> Result<void> {
            auto text = config_toml::read_text(node, where);
            if (!text) return tl::unexpected(std::move(text.error()));
            // Stores only after a successful read, so a failed key leaves its field absent and the
            // error alone travels up.
            out = T(std::move(*text));
            return {};
          }};
}

FieldReader bool_field(std::string_view key, std::optional<bool>& out) {
  return {key, [&out](const toml::node& node, std::string_view where) -> Result<void> {
            auto flag = config_toml::read_bool(node, where);
            if (!flag) return tl::unexpected(std::move(flag.error()));
            out = *flag;
            return {};
          }};
}

template <typename T>
FieldReader unsigned_field(std::string_view key, std::optional<T>& out, std::uint64_t max) {
  return {key, [&out, max](const toml::node& node, std::string_view where) -> Result<void> {
            auto number = config_toml::read_unsigned(node, max, where);
            if (!number) return tl::unexpected(std::move(number.error()));
            // The cast cannot narrow, because read_unsigned has already rejected anything above
            // max, which each caller sets to the range of T.
            out = static_cast<T>(*number);
            return {};
          }};
}

FieldReader float_field(std::string_view key, std::optional<float>& out) {
  return {key, [&out](const toml::node& node, std::string_view where) -> Result<void> {
            auto number = config_toml::read_f32(node, where);
            if (!number) return tl::unexpected(std::move(number.error()));
            out = *number;
            return {};
          }};
}

FieldReader path_list_field(std::string_view key, std::vector<std::filesystem::path>& out) {
  return {key, [&out](const toml::node& node, std::string_view where) -> Result<void> {
            auto paths = config_toml::read_path_array(node, where);
            if (!paths) return tl::unexpected(std::move(paths.error()));
            out = std::move(*paths);
            return {};
          }};
}

// from_name maps the text read from the file to an enum value; a name it does not know becomes a
// value error at the same location.
template <typename E>
FieldReader enum_field(std::string_view key, std::optional<E>& out,
                       std::optional<E> (*from_name)(std::string_view)) {
  return {key, [&out, from_name](const toml::node& node, std::string_view where) -> Result<void> {
            auto name = config_toml::read_enum_name(node, where);
            if (!name) return tl::unexpected(std::move(name.error()));
            auto value = from_name(*name);
            // A string that is not a known name, such as "prepaid" for billing, fails here rather
            // than in read_enum_name.
            if (!value) return tl::unexpected(config_toml::value_error(where, "a known name"));
            out = *value;
            return {};
          }};
}

// Exact, case-sensitive names: "API" or "Subscription" give nothing and so fail the file.
std::optional<Billing> billing_from_file_name(std::string_view name) {
  if (name == "subscription") return Billing::Subscription;
  if (name == "api") return Billing::Api;
  return std::nullopt;
}

std::optional<Region> region_from_file_name(std::string_view name) {
  if (name == "global") return Region::Global;
  if (name == "china") return Region::China;
  return std::nullopt;
}

}  // namespace

tl::expected<Config, ConfigError> Config::from_toml(std::string_view text) {
  auto parsed = config_toml::parse_document_text(text);
  if (!parsed) return tl::unexpected(ConfigError{std::move(parsed.error())});
  const toml::table& root = *parsed;

  Config config;
  // The count must equal the number of readers listed. background_max_running_tasks is capped at
  // the smaller of the TOML ceiling and size_t, so on a 32-bit size_t its limit is 4294967295 and
  // the cast into size_t stays exact.
  const std::array<FieldReader, 26> fields = {
      text_field("provider", config.provider),
      text_field("model", config.model),
      text_field("base_url", config.base_url),
      enum_field("billing", config.billing, &billing_from_file_name),
      enum_field("region", config.region, &region_from_file_name),
      text_field("api_key", config.api_key),
      text_field("records", config.records),
      text_field("permission_mode", config.permission_mode),
      bool_field("plan", config.plan),
      FieldReader{"mcp_servers",
                  [&config](const toml::node& node, std::string_view where) -> Result<void> {
                    // mcp_servers and permissions are whole tables, so their readers replace the
                    // member in one step, with no per-field optional.
                    auto servers = config_toml::read_mcp_servers(node, where);
                    if (!servers) return tl::unexpected(std::move(servers.error()));
                    config.mcp_servers = std::move(*servers);
                    return {};
                  }},
      text_field("search_url", config.search_url),
      path_list_field("allowed_paths", config.allowed_paths),
      unsigned_field("timeout", config.timeout, kTomlIntegerMax),
      text_field("reasoning_effort", config.reasoning_effort),
      bool_field("thinking_keep", config.thinking_keep),
      unsigned_field("max_tokens", config.max_tokens, kU32Max),
      unsigned_field("max_turns", config.max_turns, kU32Max),
      float_field("temperature", config.temperature),
      float_field("top_p", config.top_p),
      bool_field("thinking", config.thinking),
      path_list_field("project_context_files", config.project_context_files),
      path_list_field("additional_dirs", config.additional_dirs),
      unsigned_field("project_context_budget_tokens", config.project_context_budget_tokens,
                     kTomlIntegerMax),
      unsigned_field(
          "background_max_running_tasks", config.background_max_running_tasks,
          std::min<std::uint64_t>(kTomlIntegerMax, std::numeric_limits<std::size_t>::max())),
      path_list_field("skill_dirs", config.skill_dirs),
      FieldReader{"permissions",
                  [&config](const toml::node& node, std::string_view where) -> Result<void> {
                    auto permissions = config_toml::read_permissions(node, where);
                    if (!permissions) return tl::unexpected(std::move(permissions.error()));
                    config.permissions = std::move(*permissions);
                    return {};
                  }},
  };
  // The root table is read with an empty location, so error locations name top-level keys
  // directly. Any failure discards the partly filled Config.
  auto read = config_toml::read_fields(root, "", fields, fields.size());
  if (!read) return tl::unexpected(std::move(read.error()));
  return config;
}

}  // namespace quorvel::cli
