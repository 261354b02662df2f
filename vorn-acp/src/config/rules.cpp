/*
 * Turns a TOML rule file into subscription rules and works out which filter a channel gets.
 * load_rules reads the file and hands the text to parse_rules, which works in two passes:
 * read_toml checks structure and types, then a loop checks contents and fills in each rule's
 * compiled filter and timeout counter. The two resolve functions use the result: in Config mode
 * they merge the rules that match a channel, in the other modes they derive one filter from the
 * Config and ignore the rules. Errors travel as strings inside the readers and become ConfigError
 * in parse_rules.
 */
#include "vorn-acp/src/config/rules.hpp"

#include <algorithm>
#include <set>

// toml++ compiled from its headers here, so that no C++ shared library is
// loaded for it at start-up.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::acp::config {

namespace log = platform::log;
namespace text = platform::text;
using filter::ChannelScope;
using filter::SubscriptionRule;
using platform::uuid::Uuid;

namespace {

constexpr std::string_view kRulesLogTarget = "vorn_acp::config";

// ------------------------------------------------------------------ reading

std::string at(const toml::source_region& where) {
  return " at line " + std::to_string(where.begin.line) + ", column " + std::to_string(where.begin.column);
}

using ReadResult = vorn::Result<void, std::string>;

// An absent key counts as success and leaves out untouched, so a caller that needs the key has to
// check for it first. Values are not converted: `name = 5` is an error, not "5".
ReadResult read_string(const toml::table& t, std::string_view key, std::optional<std::string>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const auto* s = n->as_string();
  if (s == nullptr)
    return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string" + at(n->source()));
  out = s->get();
  return {};
}

// Accepts a string or an array of strings. A string other than "all" passes here and is refused
// later by parse_rules, which can name the rule in its message.
ReadResult read_scope(const toml::node& n, ChannelScope& out) {
  if (const auto* s = n.as_string()) {
    out = ChannelScope{false, s->get(), {}};
    return {};
  }
  if (const auto* a = n.as_array()) {
    std::vector<std::string> entries;
    for (const toml::node& item : *a) {
      const auto* s = item.as_string();
      if (s == nullptr) break;
      // Written in canonical form so that subscribing (which compares
      // UUIDs) and admitting (which compares texts) agree on the entry;
      // entries that are no UUID stay as written and match nothing.
      const auto id = Uuid::parse(s->get());
      entries.push_back(id ? id->to_string() : s->get());
    }
    // The loop stops at the first entry that is no string, which leaves entries shorter than the
    // array: ["a", 5] gives 1 against 2 and falls through to the error. An empty array gives 0
    // against 0 and is accepted as an empty list.
    if (entries.size() == a->size()) {
      out = ChannelScope::list(std::move(entries));
      return {};
    }
  }
  return std::unexpected("data did not match any variant of untagged enum ChannelScope" + at(n.source()));
}

ReadResult read_kinds(const toml::node& n, std::vector<std::uint32_t>& out) {
  const auto* a = n.as_array();
  if (a == nullptr) return std::unexpected("invalid type for `kinds`: expected an array of integers" + at(n.source()));
  for (const toml::node& item : *a) {
    const auto* i = item.as_integer();
    if (i == nullptr) return std::unexpected("invalid type for `kinds` entry: expected an integer" + at(item.source()));
    const std::int64_t v = i->get();
    // Checked as 64-bit before the cast, which would otherwise wrap: 4294967295 passes, while -1
    // and 4294967296 are refused.
    if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX)) {
      return std::unexpected("invalid value for `kinds` entry: " + std::to_string(v) +
                             " is not an unsigned 32-bit integer" + at(item.source()));
    }
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return {};
}

vorn::Result<SubscriptionRule, std::string> read_rule(const toml::table& t) {
  SubscriptionRule r;
  const toml::node* name = t.get("name");
  if (name == nullptr) return std::unexpected("missing field `name`" + at(t.source()));
  std::optional<std::string> name_text;
  if (auto ok = read_string(t, "name", name_text); !ok) return std::unexpected(ok.error());
  // The key was found above and read_string succeeded, so name_text holds a value here.
  r.name = std::move(*name_text);
  const toml::node* channels = t.get("channels");
  if (channels == nullptr) return std::unexpected("missing field `channels`" + at(t.source()));
  if (auto ok = read_scope(*channels, r.channels); !ok) return std::unexpected(ok.error());
  // An empty array has the same effect as a missing key: r.kinds gains nothing, and merged_filter
  // treats an empty list as a rule without a kinds limit.
  if (const toml::node* kinds = t.get("kinds")) {
    if (auto ok = read_kinds(*kinds, r.kinds); !ok) return std::unexpected(ok.error());
  }
  if (const toml::node* mention = t.get("require_mention")) {
    const auto* b = mention->as_boolean();
    if (b == nullptr) {
      return std::unexpected("invalid type for `require_mention`: expected a boolean" + at(mention->source()));
    }
    r.require_mention = b->get();
  }
  if (auto ok = read_string(t, "filter", r.filter); !ok) return std::unexpected(ok.error());
  if (auto ok = read_string(t, "prompt_tag", r.prompt_tag); !ok) return std::unexpected(ok.error());
  return r;
}

// The file's structure: every rule read, nothing checked beyond types.
vorn::Result<std::vector<SubscriptionRule>, std::string> read_toml(std::string_view source, const std::string& path) {
  toml::table root;
  // toml++ reports syntax errors by throwing, and both handlers turn that into an error value.
  // parse_error derives from std::exception, so it has to be caught first to keep its position in
  // the message.
  try {
    root = toml::parse(source, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()) + at(e.source()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::vector<SubscriptionRule> rules;
  const toml::node* node = root.get("rules");
  if (node == nullptr) return rules;
  const auto* array = node->as_array();
  if (array == nullptr)
    return std::unexpected("invalid type for `rules`: expected an array of tables" + at(node->source()));
  for (const toml::node& item : *array) {
    const auto* table = item.as_table();
    if (table == nullptr)
      return std::unexpected("invalid type for `rules` entry: expected a table" + at(item.source()));
    auto rule = read_rule(*table);
    if (!rule) return std::unexpected(std::move(rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// ------------------------------------------------------------------ filters

std::optional<ChannelFilter> merged_filter(const Uuid& channel, std::span<const SubscriptionRule> rules) {
  bool matched = false;
  std::optional<std::vector<std::uint32_t>> kinds{std::in_place};
  bool require_mention = true;
  for (const SubscriptionRule& rule : rules) {
    if (!rule.channels.matches(channel)) continue;
    matched = true;
    if (rule.kinds.empty()) {
      // One matching rule without kinds removes the list for good; later rules cannot bring it
      // back, because the branch below needs a list to add to.
      kinds.reset();
    } else if (kinds) {
      for (std::uint32_t k : rule.kinds) {
        if (std::ranges::find(*kinds, k) == kinds->end()) kinds->push_back(k);
      }
    }
    if (!rule.require_mention) require_mention = false;
  }
  if (!matched) return std::nullopt;
  return ChannelFilter{std::move(kinds), require_mention};
}

// Mentions and all modes give every channel the same filter.
ChannelFilter mode_filter(const Config& c) {
  // In Mentions mode a missing kinds setting falls back to kMentionKinds. Otherwise it stays
  // missing, and no_mention_filter has no say because no mention is required. Both callers deal
  // with Config mode before coming here.
  if (c.subscribe == SubscribeMode::Mentions) {
    return ChannelFilter{
        c.kinds ? *c.kinds : std::vector<std::uint32_t>(std::begin(kMentionKinds), std::end(kMentionKinds)),
        !c.no_mention_filter};
  }
  return ChannelFilter{c.kinds, false};
}

bool contains(std::span<const Uuid> channels, const Uuid& id) {
  return std::ranges::find(channels, id) != channels.end();
}

}  // namespace

vorn::Result<std::vector<SubscriptionRule>, ConfigError> parse_rules(std::string_view source, const std::string& path) {
  auto parsed = read_toml(source, path);
  if (!parsed) return std::unexpected(ConfigError::config_file(std::move(parsed.error())));
  std::vector<SubscriptionRule> rules = std::move(*parsed);
  if (rules.size() > kMaxRules) {
    return std::unexpected(ConfigError::config_file("too many rules (" + std::to_string(rules.size()) + ", max 100)"));
  }
  if (rules.empty()) {
    log::warn(kRulesLogTarget, "config file contains zero rules — agent will receive no events in Config mode",
              {{"path", path}});
    return rules;
  }
  std::set<std::string> names;
  for (SubscriptionRule& rule : rules) {
    if (text::trim(rule.name).empty()) return std::unexpected(ConfigError::config_file("rule name must not be empty"));
    // Names are compared exactly as written: "a" and "a " pass as two rules, although the blank
    // check above trims.
    if (!names.insert(rule.name).second) {
      return std::unexpected(ConfigError::config_file("duplicate rule name: " + rule.name));
    }
    if (rule.filter) {
      // The length is tested first, so an overlong filter never reaches the expression compiler.
      if (rule.filter->size() > filter::kMaxFilterBytes) {
        return std::unexpected(ConfigError::config_file("rule '" + rule.name + "': filter too long (" +
                                                        std::to_string(rule.filter->size()) + " bytes, max 4096)"));
      }
      auto compiled = platform::expr::Expression::compile(*rule.filter);
      if (!compiled) {
        return std::unexpected(ConfigError::config_file("rule '" + rule.name +
                                                        "': invalid filter expression: " + compiled.error().message()));
      }
      rule.compiled = std::make_shared<const platform::expr::Expression>(std::move(*compiled));
    }
    if (!rule.channels.is_list && rule.channels.text != "all") {
      return std::unexpected(ConfigError::config_file(
          "rule '" + rule.name + "': channels must be \"all\" or a list, got " + text::quoted(rule.channels.text)));
    }
    // Each parse starts a new counter at zero. It is held through a shared pointer, so copies of a
    // rule count into the same atomic.
    rule.timeouts = std::make_shared<std::atomic<std::uint32_t>>(0);
  }
  return rules;
}

vorn::Result<std::vector<SubscriptionRule>, ConfigError> load_rules(const std::string& path) {
  auto source = platform::fs::read_text_file(path);
  if (!source) return std::unexpected(ConfigError::io(std::move(source.error())));
  return parse_rules(*source, path);
}

ChannelFilters resolve_channel_filters(const Config& config, std::span<const Uuid> channels,
                                       std::span<const SubscriptionRule> rules) {
  ChannelFilters out;
  // The first filter for a channel wins, so a channel listed twice yields one entry.
  auto add = [&out](const Uuid& id, ChannelFilter f) {
    if (find_filter(out, id) == nullptr) out.emplace_back(id, std::move(f));
  };
  if (config.subscribe == SubscribeMode::Config) {
    if (channels.empty() || rules.empty()) return out;
    for (const Uuid& id : channels) {
      if (auto f = merged_filter(id, rules)) add(id, std::move(*f));
    }
    return out;
  }
  const ChannelFilter f = mode_filter(config);
  if (config.channels) {
    // Entries that are no UUID, or that name a channel outside channels, are skipped without an
    // error. The output follows the order of the configured list, not that of channels.
    for (const std::string& entry : *config.channels) {
      const auto id = Uuid::parse(entry);
      if (id && contains(channels, *id)) add(*id, f);
    }
  } else {
    for (const Uuid& id : channels) add(id, f);
  }
  return out;
}

// Answers for one channel what resolve_channel_filters answers for a set, with the same split
// between rules, configured list and mode. There is no set of known channels to check against
// here, so channel is taken as given.
std::optional<ChannelFilter> resolve_dynamic_channel_filter(const Config& config, const Uuid& channel,
                                                            std::span<const SubscriptionRule> rules) {
  if (config.subscribe == SubscribeMode::Config) {
    if (rules.empty()) return std::nullopt;
    return merged_filter(channel, rules);
  }
  if (config.channels) {
    const bool listed = std::ranges::any_of(*config.channels, [&](const std::string& entry) {
      const auto id = Uuid::parse(entry);
      return id && *id == channel;
    });
    if (!listed) return std::nullopt;
  }
  return mode_filter(config);
}

}  // namespace vorn::acp::config
