/*
 * Installs the log filter from the environment, using the default filter when the variable is
 * unset, blank or not valid UTF-8. Each comma-separated directive is tried on its own, and a
 * refused one is reported on `warnings`. The accepted directives are then joined and installed as
 * one filter.
 */
#include "cli/logging_setup.h"

#include <iostream>
#include <vector>

#include "platform/log.h"
#include "platform/unicode_text.h"
#include "platform/utf8.h"

namespace quorvel::cli {

void init_logging(const Environment& env) {
  init_logging(env, std::cerr);
}

void init_logging(const Environment& env, std::ostream& warnings) {
  auto filter = env.nonempty(kLogFilterVariable);
  if (!filter || !platform::is_valid_utf8(*filter)) {
    (void)platform::set_log_filter(kDefaultLogFilter);
    return;
  }

  // The facade takes a whole filter or nothing; try each directive alone so one typo does not
  // throw away the rest.
  std::vector<std::string_view> kept;
  std::string_view rest = *filter;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view directive = platform::trim_white_space(rest.substr(0, comma));
    // Empty pieces, such as those from "a,,b" or a trailing comma, are skipped without a warning.
    if (!directive.empty()) {
      if (auto tried = platform::set_log_filter(directive)) {
        kept.push_back(directive);
      } else {
        warnings << "warning: ignoring log filter directive '" << directive
                 << "': " << tried.error() << '\n';
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  std::string joined;
  for (const auto directive : kept) {
    if (!joined.empty()) joined += ',';
    joined += directive;
  }
  // The loop leaves the last accepted single directive installed. When the joined filter is
  // refused, or nothing survived, the default replaces it.
  if (joined.empty() || !platform::set_log_filter(joined)) {
    (void)platform::set_log_filter(kDefaultLogFilter);
  }
}

}  // namespace quorvel::cli
