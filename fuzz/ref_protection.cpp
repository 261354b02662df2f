// Ref-protection rules: the input is a tag list, one tag a line and the
// elements of a tag separated by tabs.

#include "fuzz/fuzz.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-core/git_perms.hpp"

// Turns the input into tags and runs the rule parser over the whole list, where each accepted
// pattern must parse again from its own text to an equal value. Then each tag alone goes through
// the pattern and warning parsers, whose results are dropped, so there only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vorn::core;
  const auto text = vorn::fuzz::as_text(data, size);

  std::vector<vorn::platform::nostr::Tag> tags;
  for (const auto& line : vorn::fuzz::split_lines(text)) {
    vorn::platform::nostr::Tag tag;
    std::size_t start = 0;
    // An empty element is kept: "a\t\tb" gives "a", "" and "b". A line without a tab gives one
    // element, so tag.front() below has something to return.
    while (true) {
      const auto tab = line.find('\t', start);
      tag.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    tags.push_back(std::move(tag));
  }

  if (auto rules = core::parse_protection_tags(tags)) {
    for (const auto& rule : rules->rules) {
      auto again = core::RefPattern::parse(rule.pattern.as_str());
      vorn::fuzz::check(again.has_value() && *again == rule.pattern, "pattern not stable", rule.pattern.as_str());
    }
  } else {
    (void)rules.error().message();
  }
  for (const auto& tag : tags) {
    if (auto pattern = core::RefPattern::parse(tag.front()); !pattern) {
      (void)pattern.error().message();
    }
    if (tag.size() > 1) {
      (void)core::parse_protection_tag_with_warnings(std::span(tag).subspan(1));
    }
  }
  return 0;
}
