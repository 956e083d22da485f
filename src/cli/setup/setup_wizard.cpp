/*
 * Runs the set-up dialogue as one Wizard object that settles provider, plan, region, an optional
 * user base URL and the endpoint in that order, each step reading what the earlier ones set, then
 * checks the key and saves. The fixed menu and lookup helpers map a provider and plan to labels,
 * key pages and table endpoints. A step that fails returns its message through tl::expected, and
 * run passes it on at once, so no later question is asked after an error. needs_setup decides,
 * without any dialogue, whether a first run must start it.
 */
#include "cli/setup/setup_wizard.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>

#include "cli/base/endpoint_table.h"
#include "cli/base/endpoint_url.h"
#include "cli/base/mascot_glyph.h"
#include "cli/config/config_loading.h"
#include "cli/config/config_writer.h"
#include "cli/config/provider_resolution.h"
#include "cli/setup/setup_prompts.h"
#include "platform/files.h"
#include "platform/unicode_text.h"

namespace quorvel::cli::onboarding {

namespace {

template <typename T>
using Result = tl::expected<T, std::string>;

struct MenuEntry {
  std::string_view provider;
  std::string_view label;
};

// The preset numbers in ask_provider count on this order; an entry's index is what choose_number
// returns.
constexpr std::array<MenuEntry, 3> kProviderMenu = {{
    {"kimi", "Kimi   (Moonshot)  — kimi-for-coding / K2.7, 262k context"},
    {"glm", "GLM    (Z.ai)      — glm-5.2, 1M context"},
    {"openai", "OpenAI-compatible endpoint"},
}};

// "zai" is taken as another name for the same provider.
bool is_glm(std::string_view provider) {
  return provider == "glm" || provider == "zai";
}

// The providers whose keys belong to one of two plans with endpoints of their own.
bool has_plans(std::string_view provider) {
  return provider == "kimi" || is_glm(provider);
}

// Any billing other than Api gets the subscription label.
std::string_view billing_label(Billing billing) {
  return billing == Billing::Api ? "API credits (pay-per-token)" : "Coding Plan subscription";
}

Billing other_plan(Billing billing) {
  return billing == Billing::Api ? Billing::Subscription : Billing::Api;
}

// nullopt for a provider not listed here; run then shows no key page.
std::optional<std::string_view> key_page(std::string_view provider, Billing billing) {
  const bool api = billing == Billing::Api;
  if (provider == "kimi") {
    return api ? "https://platform.moonshot.ai/console/api-keys" : "https://www.kimi.com/code";
  }
  if (is_glm(provider)) {
    return api ? "https://z.ai/manage-apikey/apikey-list"
               : "https://z.ai/manage-apikey/subscription";
  }
  if (provider == "openai") return "https://platform.openai.com/api-keys";
  return std::nullopt;
}

// The built-in endpoint for provider, plan and region, copied into a string; nullopt when the
// table has none.
std::optional<std::string> table_endpoint(std::string_view provider, Billing billing,
                                          Region region) {
  const auto endpoint = endpoint_for(provider, billing == Billing::Api, region == Region::China);
  if (!endpoint) return std::nullopt;
  return std::string(*endpoint);
}

std::string no_endpoint(std::string_view provider) {
  return fmt::format("no endpoint for {}", provider);
}

std::string glyph(GlyphRole role) {
  return std::string(mascot_glyph(role));
}

// One run of the dialogue: its console and what it has settled so far.
class Wizard {
 public:
  Wizard(const Cli& options, const Config& config, const SetupWorld& world)
      : options_(options), config_(config), world_(world) {}

  // The questions must go in this order: ask_billing depends on the provider, ask_region looks up
  // endpoints with the plan, and ask_base_url looks up the table with both.
  Result<std::filesystem::path> run() {
    // A file that cannot take the settings would only fail the save, after every question.
    if (auto usable = check_config_file(world_.folders); !usable) {
      return tl::unexpected(usable.error());
    }
    say(console(), fmt::format("\n  {} Quorvel setup\n\n", glyph(GlyphRole::Success)));
    if (auto asked = ask_provider(); !asked) return tl::unexpected(asked.error());
    if (auto asked = ask_billing(); !asked) return tl::unexpected(asked.error());
    if (auto asked = ask_region(); !asked) return tl::unexpected(asked.error());
    if (auto asked = ask_base_url(); !asked) return tl::unexpected(asked.error());

    // A user base URL wins over the table; for a provider with plans none is ever set, so its
    // endpoint always comes from the table.
    if (user_base_url_) {
      endpoint_ = *user_base_url_;
    } else if (auto endpoint = table_endpoint(provider_, billing_, region_)) {
      endpoint_ = *endpoint;
    } else {
      return tl::unexpected(no_endpoint(provider_));
    }
    say(console(), fmt::format("\n  endpoint  {}\n  model     {}\n\n", shown(endpoint_), model()));
    // The provider's key pages are no use for a server of someone else's.
    if (auto page = key_page(provider_, billing_); page && !user_base_url_) {
      say(console(), fmt::format("  Create a key: {}\n", *page));
    }
    if (auto agreed = agree_to_plain_http(); !agreed) return tl::unexpected(agreed.error());

    auto key = ask_key();
    if (!key) return tl::unexpected(key.error());

    // An empty key, accepted only for a user base URL, is saved as no key at all.
    std::optional<std::string> saved_key;
    if (!key->empty()) saved_key = std::move(*key);
    auto saved = save_config(
        SavedSettings{provider_, billing_, region_, std::move(saved_key), user_base_url_},
        console().output, world_.folders);
    if (!saved) return tl::unexpected(saved.error());
    say(console(), fmt::format("\n  {} saved to {}\n  {} using {} on {}\n\n",
                               glyph(GlyphRole::Success), platform::display_path(*saved),
                               glyph(GlyphRole::Success), model(), shown(endpoint_)));
    // Gives the path save_config returned, which was also shown above.
    return *saved;
  }

 private:
  const ConsoleStreams& console() const { return world_.console; }

  static std::string shown(std::string_view url) { return url_for_display(url); }

  // Empty when default_model knows no model for this provider and plan.
  std::string model() const {
    return std::string(default_model(provider_, billing_ == Billing::Api).value_or(""));
  }

  Result<void> ask_provider() {
    // A provider from the options is taken as given, even one not on the menu; a later step then
    // fails with "no endpoint" if the table lacks it.
    if (options_.provider) {
      provider_ = *options_.provider;
      return {};
    }
    say(console(), "  Which provider?\n");
    for (std::size_t i = 0; i < kProviderMenu.size(); ++i) {
      say(console(), fmt::format("    {}) {}\n", i + 1, kProviderMenu[i].label));
    }
    const std::size_t preset = config_.provider == "glm" ? 2 : config_.provider == "openai" ? 3 : 1;
    auto chosen = choose_number(console(), "  Provider", kProviderMenu.size(), preset);
    if (!chosen) return tl::unexpected(chosen.error());
    provider_ = std::string(kProviderMenu[*chosen].provider);
    return {};
  }

  Result<void> ask_billing() {
    // A provider without plans always gets Subscription, whatever the options say.
    if (!has_plans(provider_)) {
      billing_ = Billing::Subscription;
      return {};
    }
    if (options_.billing) {
      billing_ = *options_.billing;
      return {};
    }
    say(console(), fmt::format("\n  Which key do you have? (they are not interchangeable)\n"
                               "    1) {}\n    2) {}\n",
                               billing_label(Billing::Subscription), billing_label(Billing::Api)));
    auto chosen =
        choose_number(console(), "  Key type", 2, config_.billing == Billing::Api ? 2 : 1);
    if (!chosen) return tl::unexpected(chosen.error());
    // chosen is zero-based: 1 is the second entry, API credits.
    billing_ = *chosen == 1 ? Billing::Api : Billing::Subscription;
    return {};
  }

  Result<void> ask_region() {
    const bool api = billing_ == Billing::Api;
    // Equal lookups, two nullopts included, mean the region changes nothing, so Global is set
    // without asking and the region option is ignored.
    if (endpoint_for(provider_, api, false) == endpoint_for(provider_, api, true)) {
      region_ = Region::Global;
      return {};
    }
    if (options_.region) {
      region_ = *options_.region;
      return {};
    }
    say(console(), "\n  Which region?\n    1) Global\n    2) Mainland China\n");
    auto chosen = choose_number(console(), "  Region", 2, config_.region == Region::China ? 2 : 1);
    if (!chosen) return tl::unexpected(chosen.error());
    // chosen 1 is the second entry, Mainland China.
    region_ = *chosen == 1 ? Region::China : Region::Global;
    return {};
  }

  Result<void> ask_base_url() {
    // Only a provider without plans is asked for a base URL; user_base_url_ stays empty for the
    // others.
    if (has_plans(provider_)) return {};
    const auto endpoint = table_endpoint(provider_, billing_, region_);
    if (!endpoint) return tl::unexpected(no_endpoint(provider_));
    const std::string in_effect = base_url_in_effect();
    say(console(), fmt::format("\n  Endpoint — any OpenAI-protocol server. Enter for OpenAI "
                               "itself.\n  Base URL [{}]: ",
                               shown(in_effect)));
    auto line = read_line(console());
    if (!line) return tl::unexpected(line.error());
    std::string_view answer = platform::trim_white_space(*line);
    if (answer.empty()) answer = in_effect;
    // An answer equal to the table endpoint counts as no user base URL, so the endpoint stays the
    // table's and the provider's key page is still shown.
    if (answer != *endpoint) user_base_url_ = std::string(answer);
    return {};
  }

  // What a run would send to for the chosen provider and plan. The options of `init` hold only
  // the command line and its variables, so the configuration counts here as a run takes it.
  std::string base_url_in_effect() const {
    const Environment& env = world_.folders.env;
    // Copies the options, fills in the configuration's defaults as a run would, then puts the
    // dialogue's own plan and region over them; same_provider tells choose_base_url whether the
    // provider a run would resolve is the one chosen here.
    Cli effective = options_;
    apply_config_defaults(effective, config_, env);
    effective.billing = billing_;
    effective.region = region_;
    const bool same_provider = resolve_provider_name(effective.provider, env) == provider_;
    return choose_base_url(effective, provider_, same_provider, env).url;
  }

  // The key check itself would send the key: over plain http to another machine, only when
  // the user says so.
  Result<void> agree_to_plain_http() {
    // exposes_key judges endpoint_, which run has already settled.
    if (!exposes_key(endpoint_)) return {};
    say(console(), fmt::format("  {} warning: {} is plain http; the key would cross the network "
                               "unencrypted\n  Send it there anyway? [y/N] ",
                               glyph(GlyphRole::Notice), shown(endpoint_)));
    auto agreed = confirm(console(), false);
    if (!agreed) return tl::unexpected(agreed.error());
    if (!*agreed) {
      return tl::unexpected(
          fmt::format("the key was not sent to {} over plain http", shown(endpoint_)));
    }
    return {};
  }

  // The key, or the empty text for an endpoint of the user's that answers without one.
  Result<std::string> ask_key() {
    // Each rejection uses one of three tries; Unreachable ends the dialogue at once, and Unchecked
    // ends the loop with the user's answer.
    constexpr int kTries = 3;
    for (int attempt = 1;; ++attempt) {
      auto key = prompt_line(console(), "  Paste your API key");
      if (!key) return tl::unexpected(key.error());
      // A run sends no key to an endpoint other than the provider's own (a local server, say),
      // so none is needed there; the listing is then asked without one.
      if (key->empty() && !user_base_url_) return tl::unexpected(std::string("no API key given"));
      say(console(), "  checking… ");
      const KeyCheck check = world_.verify(endpoint_, *key);
      switch (check.kind) {
        case KeyCheck::Kind::Accepted:
          say(console(), key->empty()
                             ? fmt::format("{} the endpoint answers without a key\n",
                                           glyph(GlyphRole::Success))
                             : fmt::format("{} key accepted\n", glyph(GlyphRole::Success)));
          return key;
        case KeyCheck::Kind::Unreachable:
          say(console(), fmt::format("{} could not reach {}: {}\n", glyph(GlyphRole::Error),
                                     shown(endpoint_), check.reason));
          return tl::unexpected(std::string("endpoint unreachable"));
        case KeyCheck::Kind::Unchecked:
          if (auto saved = save_unchecked(check); !saved) return tl::unexpected(saved.error());
          return key;
        case KeyCheck::Kind::Rejected:
          break;
      }
      // A provider without plans has no second endpoint to try, so the key is simply asked again,
      // up to three times in all.
      if (!has_plans(provider_)) {
        say(console(), fmt::format("{} {} {}\n", glyph(GlyphRole::Error), shown(endpoint_),
                                   key->empty() ? "asks for a key" : "rejected that key"));
        if (attempt == kTries) {
          return tl::unexpected(fmt::format("key rejected by {}", shown(endpoint_)));
        }
        say(console(), "  Check the key and try again.\n\n");
        continue;
      }
      auto other = try_other_plan(*key);
      if (!other) return tl::unexpected(other.error());
      // A switch to the other plan has already changed billing_ and endpoint_, so the save uses
      // them.
      if (*other) return key;
      // After the other plan also rejects the key, billing_ and endpoint_ keep the first plan for
      // the next try.
      if (attempt == kTries) return tl::unexpected(std::string("key rejected by both endpoints"));
      say(console(), "  Check the key and try again.\n\n");
    }
  }

  // A server without a model listing (many local ones) cannot judge the key: saving it
  // unchecked is the user's call.
  Result<void> save_unchecked(const KeyCheck& check) {
    say(console(), fmt::format("{} {} has no model listing to check the key against: {}\n"
                               "  Save anyway? [y/N] ",
                               glyph(GlyphRole::Error), shown(endpoint_), check.reason));
    auto agreed = confirm(console(), false);
    if (!agreed) return tl::unexpected(agreed.error());
    if (!*agreed) return tl::unexpected(fmt::format("key not checked by {}", shown(endpoint_)));
    return {};
  }

  // After the chosen plan's endpoint rejected `key`: true when the other plan's accepted it (and
  // that plan is taken), false when it was rejected there too.
  Result<bool> try_other_plan(const std::string& key) {
    // Uses the same region as the first plan; the region is not asked again.
    const Billing other = other_plan(billing_);
    const auto other_endpoint = table_endpoint(provider_, other, region_);
    if (!other_endpoint) return tl::unexpected(no_endpoint(provider_));
    say(console(),
        fmt::format("{} the {} endpoint rejected that key\n\n  That usually means it "
                    "belongs to the other plan.\n  Try it as a {}? [Y/n] ",
                    glyph(GlyphRole::Error), billing_label(billing_), billing_label(other)));
    auto agreed = confirm(console());
    if (!agreed) return tl::unexpected(agreed.error());
    if (!*agreed) return tl::unexpected(fmt::format("key rejected by {}", shown(endpoint_)));
    say(console(), "  checking… ");
    // Only Accepted counts here: an Unreachable or Unchecked answer from the other endpoint is
    // treated like a rejection.
    if (world_.verify(*other_endpoint, key).kind == KeyCheck::Kind::Accepted) {
      say(console(), fmt::format("{} key accepted as a {}\n", glyph(GlyphRole::Success),
                                 billing_label(other)));
      billing_ = other;
      endpoint_ = *other_endpoint;
      return true;
    }
    say(console(), fmt::format("{} that endpoint rejected it too\n", glyph(GlyphRole::Error)));
    return false;
  }

  // References to the caller's objects; run builds the Wizard as a temporary, so they outlive it.
  const Cli& options_;
  const Config& config_;
  const SetupWorld& world_;
  std::string provider_;
  Billing billing_ = Billing::Subscription;
  Region region_ = Region::Global;
  // Set only when the user typed a base URL that differs from the table's.
  std::optional<std::string> user_base_url_;
  // Where the key is checked; run sets it, and try_other_plan may replace it with the other plan's
  // endpoint.
  std::string endpoint_;
};

}  // namespace

// The checks go from cheapest to dearest: options and terminal, an explicit key, then the
// provider's key variable. A provider with no known variables then needs the set-up.
bool needs_setup(const Cli& options, bool console_is_terminal, const Environment& env) {
  if (options.command || options.prompt || !console_is_terminal) return false;
  if (options.api_key) return false;
  const std::string provider = resolve_provider_name(options.provider, env);
  const auto variables = provider_variables(provider);
  if (!variables) return true;
  if (env_nonempty(env, variables->api_key)) return false;
  // A run goes keyless to any endpoint but the provider's own, a local server say: nothing to
  // set up there.
  return requires_api_key(options, provider, choose_base_url(options, provider, true, env).url);
}

// Both standard input and standard output must be terminals.
bool needs_setup(const Cli& options) {
  return needs_setup(options, ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1);
}

tl::expected<std::filesystem::path, std::string> run(const Cli& options, const Config& config,
                                                     const SetupWorld& world) {
  // A fresh Wizard per call, so no answer carries over between runs.
  return Wizard(options, config, world).run();
}

}  // namespace quorvel::cli::onboarding
