#pragma once

// Readers of single TOML values for the configuration file and its tables. Internal to the
// configuration reader and writer: only their files include it, so toml++ stays out of every
// other translation unit.

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/config/config_error.h"
#include "cli/config/config_tables.h"

namespace quorvel::cli::config_toml {

template <typename T>
using Result = tl::expected<T, ConfigError>;

// The document a configuration file's text holds. A text nested too deep for the parser to be
// safe is refused before it is parsed ("TOML nested more than 128 levels deep at line {}"); a
// syntax error is told by its position alone ("TOML syntax error at line {}, column {}"), since
// the parser's own description can quote the offending text, which may be a secret.
[[nodiscard]] tl::expected<toml::table, std::string> parse_document_text(std::string_view text);

// `where` is the dotted key path of the value (for instance "mcp_servers[2].env"); it goes into
// the error text so a user can find the value without the value itself being repeated.
[[nodiscard]] ConfigError value_error(std::string_view where, std::string_view expected);

[[nodiscard]] Result<std::string> read_text(const toml::node& node, std::string_view where);
[[nodiscard]] Result<bool> read_bool(const toml::node& node, std::string_view where);
// A TOML integer in 0..max.
[[nodiscard]] Result<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max,
                                                  std::string_view where);
// A TOML float rounded to the nearest 32-bit value, or a TOML integer converted to it.
[[nodiscard]] Result<float> read_f32(const toml::node& node, std::string_view where);
[[nodiscard]] Result<std::vector<std::string>> read_text_array(const toml::node& node,
                                                               std::string_view where);
[[nodiscard]] Result<std::vector<std::filesystem::path>> read_path_array(const toml::node& node,
                                                                         std::string_view where);
[[nodiscard]] Result<std::map<std::string, std::string>> read_text_table(const toml::node& node,
                                                                         std::string_view where);
// The name of an enumeration value: a string, or a table with exactly one key (the name) whose
// value is an empty table or an empty array. Which names are valid is the caller's business.
[[nodiscard]] Result<std::string> read_enum_name(const toml::node& node, std::string_view where);

// One field of a table: its key and the reader that stores the value.
struct FieldReader {
  std::string_view key;
  std::function<Result<void>(const toml::node&, std::string_view where)> read;
};

// Reads a table, or the array that lists its field values in declaration order (at least
// `positional_minimum` of them; later elements beyond the fields are ignored). Unknown keys
// are skipped. Returns which fields were set, in `fields` order.
[[nodiscard]] Result<std::vector<bool>> read_fields(const toml::node& node, std::string_view where,
                                                    std::span<const FieldReader> fields,
                                                    std::size_t positional_minimum);

// Table readers; a failure ends the read of the whole file.
[[nodiscard]] Result<McpOAuthConfig> read_oauth(const toml::node& node, std::string_view where);
[[nodiscard]] Result<McpServerConfig> read_mcp_server(const toml::node& node,
                                                      std::string_view where);
[[nodiscard]] Result<std::vector<McpServerConfig>> read_mcp_servers(const toml::node& node,
                                                                    std::string_view where);
[[nodiscard]] Result<agent_core::permissions::PolicyRule> read_policy_rule(const toml::node& node,
                                                                           std::string_view where);
[[nodiscard]] Result<PermissionsConfig> read_permissions(const toml::node& node,
                                                         std::string_view where);

}  // namespace quorvel::cli::config_toml
