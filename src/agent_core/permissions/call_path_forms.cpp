/*
 * Matches the spellings of a call's path argument against rule globs. The constructor keeps the
 * raw text, a slash-normalized copy, and whether that text climbs with "..". resolved() computes
 * the absolute and working-directory-relative forms once and caches them in a mutable optional, so
 * const matching stays lazy. matched_by tries the given text first and resolves only when that
 * fails.
 */
#include "agent_core/permissions/call_path_forms.h"

#include <algorithm>
#include <system_error>

#include "agent_core/tools/path_resolution.h"

namespace quorvel::agent_core::permissions {
namespace fs = std::filesystem;
namespace {

std::string with_forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool climbs(std::string_view text) {
  // Backslashes are read as slashes first, so "a\..\b" also counts as climbing.
  for (const auto& part : fs::path(with_forward_slashes(std::string(text)))) {
    if (part == "..") return true;
  }
  return false;
}

// `path` relative to `base` when it lies below it (or is it: "."), else none. Both are absolute
// and free of "." and "..".
std::optional<std::string> below(const fs::path& path, const fs::path& base) {
  auto path_it = path.begin();
  for (auto base_it = base.begin(); base_it != base.end(); ++base_it, ++path_it) {
    // Example: the base "/w/" iterates as "/", "w", "", and the empty last part is skipped.
    if (base_it->empty()) continue;  // a trailing separator of the base
    if (path_it == path.end() || *path_it != *base_it) return std::nullopt;
  }
  fs::path rest;
  for (; path_it != path.end(); ++path_it) rest /= *path_it;
  // Example: path "/w/src/a" with base "/w" gives "src/a", path "/w" gives ".", and path "/x"
  // gives none.
  return rest.empty() ? std::string(".") : rest.native();
}

}  // namespace

CallPathForms::CallPathForms(std::string_view given, const fs::path* working_dir)
    : raw_(given),
      given_(with_forward_slashes(raw_)),
      given_climbs_(climbs(given)),
      working_dir_(working_dir) {}

const CallPathForms::Resolved& CallPathForms::resolved() const {
  if (resolved_) return *resolved_;
  // Set before the early return, so a missing working directory or empty text caches empty forms
  // and is never resolved again.
  resolved_ = Resolved{};
  if (working_dir_ == nullptr || raw_.empty()) return *resolved_;

  // Resolved as the tools see the text: "\" is an ordinary byte of a name on this system.
  const std::string_view raw = raw_;
  fs::path target;
  fs::path base = working_dir_->lexically_normal();
  if (auto leads = canonical_new_file_path(*working_dir_, raw)) {
    target = std::move(*leads);
    std::error_code error;
    // The base is made canonical as well, so that links in the working directory do not stop
    // below() from matching. If that fails, the lexical base stays.
    if (auto canonical_base = fs::canonical(*working_dir_, error); !error) base = canonical_base;
  } else {
    // Fallback: absolute text is used as it is, other text is joined onto the working directory,
    // and the result is normalized lexically without consulting the filesystem.
    const fs::path joined = raw.front() == '/' ? fs::path(std::string(raw)) : *working_dir_ / raw;
    target = joined.lexically_normal();
    resolved_->from_text_alone = true;
  }
  resolved_->forms.push_back(with_forward_slashes(target.native()));
  if (auto relative = below(target, base)) {
    resolved_->forms.push_back(with_forward_slashes(std::move(*relative)));
  }
  return *resolved_;
}

bool CallPathForms::matched_by(const platform::GlobPattern& glob, bool for_allow_rule) const {
  if (!(for_allow_rule && given_climbs_) && glob.matches(given_)) return true;
  const Resolved& forms = resolved();
  // An allow rule never matches through forms worked out from the text alone.
  if (for_allow_rule && forms.from_text_alone) return false;
  return std::any_of(forms.forms.begin(), forms.forms.end(),
                     [&](const std::string& form) { return glob.matches(form); });
}

}  // namespace quorvel::agent_core::permissions
