/*
 * Turns the TOML tables for MCP servers, their OAuth settings and permission rules into records.
 * Each reader fills a fixed array of FieldReader entries, each pairing a key with a lambda that
 * writes into a local record captured by reference. It hands that array to read_fields, whose
 * result is indexed like the array and tells which keys were present. The record is returned only
 * after read_fields is done, because the lambdas point into it. Errors name a position built from
 * the parent's `where`, such as "rules[2]", never a value.
 */
#include <fmt/format.h>

#include <array>
#include <limits>

#include "cli/config/config_toml.h"

namespace quorvel::cli::config_toml {

namespace {

namespace perm = agent_core::permissions;

// Required text field: the lambda writes to `out` only after read_text succeeds, so on failure the
// record keeps its earlier value and the error goes up unchanged.
FieldReader text(std::string_view key, std::string& out) {
  return {key, [&out](const toml::node& node, std::string_view where) -> Result<void> {
            auto value = read_text(node, where);
            if (!value) return tl::unexpected(std::move(value.error()));
            out = std::move(*value);
            return {};
          }};
}

FieldReader optional_text(std::string_view key, std::optional<std::string>& out) {
  return {key, [&out](const toml::node& node, std::string_view where) -> Result<void> {
            auto value = read_text(node, where);
            if (!value) return tl::unexpected(std::move(value.error()));
            out = std::move(*value);
            return {};
          }};
}

// The cap handed to read_unsigned is the largest T (65535 for a 16-bit field), so the static_cast
// below keeps every value that read_unsigned accepted.
template <typename T>
FieldReader unsigned_number(std::string_view key, T& out) {
  return {key, [&out](const toml::node& node, std::string_view where) -> Result<void> {
            auto value = read_unsigned(node, std::numeric_limits<T>::max(), where);
            if (!value) return tl::unexpected(std::move(value.error()));
            out = static_cast<T>(*value);
            return {};
          }};
}

// Two-step read: read_enum_name must yield a name, then `from_name` must map it. An unmapped name
// gives the "a known name" error at the same `where`, and `out` keeps its prior value.
template <typename E>
FieldReader enumeration(std::string_view key, E& out,
                        std::optional<E> (*from_name)(std::string_view)) {
  return {key, [&out, from_name](const toml::node& node, std::string_view where) -> Result<void> {
            auto name = read_enum_name(node, where);
            if (!name) return tl::unexpected(std::move(name.error()));
            auto value = from_name(*name);
            if (!value) return tl::unexpected(value_error(where, "a known name"));
            out = *value;
            return {};
          }};
}

// A list of tables: an array (inline, or repeated [[...]] headers). A single table is refused,
// so `[mcp_servers.name]` sections fail instead of being read as something else.
template <typename T>
Result<std::vector<T>> read_table_list(const toml::node& node, std::string_view where,
                                       Result<T> (*read_one)(const toml::node&, std::string_view)) {
  // A plain table has no array view and ends here, so `[mcp_servers.name]` sections are refused
  // rather than read as a single entry.
  const auto* array = node.as_array();
  if (array == nullptr) return tl::unexpected(value_error(where, "an array of tables"));
  std::vector<T> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    // Each item is read at its own position, e.g. "mcp_servers[3]". The first failing item fails
    // the whole list, and no partial list is returned.
    auto item = read_one(*array->get(i), fmt::format("{}[{}]", where, i));
    if (!item) return tl::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

Result<McpOAuthConfig> read_oauth(const toml::node& node, std::string_view where) {
  McpOAuthConfig oauth;
  // The readers hold references to `oauth`, so it must outlive the read_fields call below.
  const std::array<FieldReader, 6> fields = {
      text("client_id", oauth.client_id), optional_text("client_secret", oauth.client_secret),
      text("auth_url", oauth.auth_url),   text("token_url", oauth.token_url),
      text("scopes", oauth.scopes),       unsigned_number("redirect_port", oauth.redirect_port),
  };
  auto seen = read_fields(node, where, fields, 0);
  if (!seen) return tl::unexpected(std::move(seen.error()));
  return oauth;
}

Result<McpServerConfig> read_mcp_server(const toml::node& node, std::string_view where) {
  McpServerConfig server;
  // The array has ten entries, and their order fixes the index of each key in the result of
  // read_fields. Index 0 is `name`, which the check after reading relies on.
  const std::array<FieldReader, 10> fields = {
      text("name", server.name),
      optional_text("command", server.command),
      FieldReader{"args",
                  [&server](const toml::node& value, std::string_view at) -> Result<void> {
                    auto args = read_text_array(value, at);
                    if (!args) return tl::unexpected(std::move(args.error()));
                    server.args = std::move(*args);
                    return {};
                  }},
      FieldReader{"env",
                  [&server](const toml::node& value, std::string_view at) -> Result<void> {
                    auto env = read_text_table(value, at);
                    if (!env) return tl::unexpected(std::move(env.error()));
                    server.env = std::move(*env);
                    return {};
                  }},
      optional_text("url", server.url),
      optional_text("token", server.token),
      unsigned_number("startup_timeout_ms", server.startup_timeout_ms),
      unsigned_number("tool_timeout_ms", server.tool_timeout_ms),
      FieldReader{"disabled",
                  [&server](const toml::node& value, std::string_view at) -> Result<void> {
                    auto flag = read_bool(value, at);
                    if (!flag) return tl::unexpected(std::move(flag.error()));
                    server.disabled = *flag;
                    return {};
                  }},
      FieldReader{"oauth",
                  [&server](const toml::node& value, std::string_view at) -> Result<void> {
                    auto oauth = read_oauth(value, at);
                    if (!oauth) return tl::unexpected(std::move(oauth.error()));
                    server.oauth = std::move(*oauth);
                    return {};
                  }},
  };
  auto seen = read_fields(node, where, fields, 5);
  if (!seen) return tl::unexpected(std::move(seen.error()));
  // Entry 0 is `name`; a server table without it is refused even when every other key parsed.
  if (!(*seen)[0]) return tl::unexpected(value_error(where, "a table with `name`"));
  return server;
}

Result<std::vector<McpServerConfig>> read_mcp_servers(const toml::node& node,
                                                      std::string_view where) {
  return read_table_list<McpServerConfig>(node, where, &read_mcp_server);
}

Result<perm::PolicyRule> read_policy_rule(const toml::node& node, std::string_view where) {
  perm::PolicyRule rule;
  // `action` and `scope` sit at positions 4 and 5; the checks after reading depend on this order.
  const std::array<FieldReader, 6> fields = {
      optional_text("name", rule.name),
      optional_text("tool", rule.tool),
      optional_text("path", rule.path),
      optional_text("command", rule.command),
      enumeration("action", rule.action, &perm::policy_action_from_name),
      enumeration("scope", rule.scope, &perm::policy_scope_from_name),
  };
  auto seen = read_fields(node, where, fields, 5);
  if (!seen) return tl::unexpected(std::move(seen.error()));
  // A rule must say what it does, so a missing `action` fails the rule and with it the whole rules
  // list.
  if (!(*seen)[4]) return tl::unexpected(value_error(where, "a table with `action`"));
  // A rule without `scope` falls back to Once, whatever default PolicyRule itself holds.
  if (!(*seen)[5]) rule.scope = perm::ApprovalScope::Once;
  return rule;
}

Result<PermissionsConfig> read_permissions(const toml::node& node, std::string_view where) {
  PermissionsConfig permissions;
  const std::array<FieldReader, 1> fields = {
      FieldReader{"rules",
                  [&permissions](const toml::node& value, std::string_view at) -> Result<void> {
                    // `rules` must be an array of tables. A failing rule fails the whole
                    // `permissions` table, so no partial rule set is kept.
                    auto rules = read_table_list<perm::PolicyRule>(value, at, &read_policy_rule);
                    if (!rules) return tl::unexpected(std::move(rules.error()));
                    permissions.rules = std::move(*rules);
                    return {};
                  }},
  };
  auto seen = read_fields(node, where, fields, 0);
  if (!seen) return tl::unexpected(std::move(seen.error()));
  return permissions;
}

}  // namespace quorvel::cli::config_toml
