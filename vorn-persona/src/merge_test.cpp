/*
 * Checks the merge at three levels: the plain JSON merge, the JSON route to typed settings, and
 * the typed route the loader uses. The first two compare against values written out by hand. The
 * last has no expected values of its own; it runs both routes on the same records and requires
 * equal results, so it relies on the table before it to show that the JSON route is right.
 */
#include "vorn-persona/src/merge.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "vorn-persona/src/manifest.hpp"
#include "vorn-persona/src/persona.hpp"

namespace vorn::persona {
namespace {

using platform::json::Json;

// For literals known to be valid JSON only, as the parse result is dereferenced without a test.
Json j(const char* text) { return *platform::json::parse(text); }

TEST(MergeBehavioralConfig, ThePersonasNonNullValuesWinWhole) {
  // "a" keeps only the persona's x, with no y mixed in from the defaults. The null "b" gives way
  // to 3, while "c" and "d" each exist on one side and are carried over.
  EXPECT_EQ(merge_behavioral_config(j(R"({"a":{"x":1},"b":null,"c":[1]})"), j(R"({"a":{"y":2},"b":3,"d":4})")),
            j(R"({"a":{"x":1},"b":3,"c":[1],"d":4})"));
  EXPECT_EQ(merge_behavioral_config(j("[1]"), j(R"({"d":4})")), j(R"({"d":4})"));
  // With defaults that are no object the persona comes back untouched, its null "n" included.
  EXPECT_EQ(merge_behavioral_config(j(R"({"a":1,"n":null})"), j("7")), j(R"({"a":1,"n":null})"));
}

TEST(ResolvePersonaConfig, PersonaThenPackThenBuiltIn) {
  // Sets neither reply flag nor a token limit, so rows using these defaults also show the built-in
  // values.
  const Json defaults = j(R"({"model":"p:m","temperature":0.2,"subscribe":["#all"],
                              "triggers":{"mentions":false,"keywords":["pack"]}})");
  // The last three members start at the built-in results, so a row that does not touch them can
  // end at its triggers.
  struct Case {
    const char* persona;
    const Json* defaults;
    std::optional<std::string> model;
    std::optional<double> temperature;
    std::optional<std::vector<std::string>> subscribe;
    std::optional<TriggersData> triggers;
    bool thread_replies = true;
    bool broadcast_replies = false;
    std::optional<std::uint64_t> max_context_tokens = std::nullopt;
  };
  const std::vector<std::string> all{"#all"};
  const TriggersData pack_triggers{false, {"pack"}, false};
  // An empty subscribe list is a value and replaces the pack's, but a subscribe of the wrong type
  // hides the pack's list and leaves none. Own triggers with only keywords get mentions true,
  // although the pack says false. In the last row the wrongly typed mentions and keywords fall
  // back to their built-in values while all_messages is still taken.
  const Case cases[] = {
      {R"({"model":"other"})", &defaults, "other", 0.2, all, pack_triggers},
      {R"({})", nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"triggers":{"keywords":["own"]}})", &defaults, "p:m", 0.2, all, TriggersData{true, {"own"}, false}},
      {R"({"subscribe":[]})", &defaults, "p:m", 0.2, std::vector<std::string>{}, pack_triggers},
      {R"({"subscribe":"#x","triggers":"all"})", &defaults, "p:m", 0.2, std::nullopt, std::nullopt},
      {R"({"subscribe":["a",1,"b"],"thread_replies":false,"broadcast_replies":true,"temperature":1})", nullptr,
       std::nullopt, 1.0, std::vector<std::string>{"a", "b"}, std::nullopt, false, true},
      {R"({"max_context_tokens":4096.0,"model":7})", nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"max_context_tokens":4096,"triggers":{"mentions":"yes","keywords":"k","all_messages":true}})", nullptr,
       std::nullopt, std::nullopt, std::nullopt, TriggersData{true, {}, true}, true, false, 4096},
  };
  for (const auto& c : cases) {
    const MergedBehavior m = resolve_persona_config(j(c.persona), c.defaults);
    EXPECT_EQ(m.model, c.model) << c.persona;
    EXPECT_EQ(m.temperature, c.temperature) << c.persona;
    EXPECT_EQ(m.subscribe, c.subscribe) << c.persona;
    EXPECT_EQ(m.max_context_tokens, c.max_context_tokens) << c.persona;
    // Must be an ASSERT: the block below dereferences both records.
    ASSERT_EQ(m.triggers.has_value(), c.triggers.has_value()) << c.persona;
    if (c.triggers) {
      EXPECT_EQ(m.triggers->mentions, c.triggers->mentions) << c.persona;
      EXPECT_EQ(m.triggers->keywords, c.triggers->keywords) << c.persona;
      EXPECT_EQ(m.triggers->all_messages, c.triggers->all_messages) << c.persona;
    }
    EXPECT_EQ(m.thread_replies, c.thread_replies) << c.persona;
    EXPECT_EQ(m.broadcast_replies, c.broadcast_replies) << c.persona;
  }
}

// The loader resolves the typed records; they must come out as their JSON
// forms do, whichever side sets what.
TEST(ResolvePersonaConfig, TypedRecordsResolveAsTheirJsonForms) {
  // Each record leaves a different flag unset, so the built-in value has to fill the gap on both
  // routes.
  const RespondTo own{std::nullopt, {"own"}, true};
  const RespondTo pack{false, {"pack"}, std::nullopt};
  PersonaConfig bare;
  PersonaConfig full = bare;
  // Zero, an empty list and false are all set values here. A route that tested the value instead
  // of its presence would wrongly fall back to the pack.
  full.model = "p:own";
  full.temperature = 0.0;
  full.max_context_tokens = 0;
  full.subscribe = std::vector<std::string>{};
  full.triggers = own;
  full.thread_replies = false;
  full.broadcast_replies = true;
  PersonaConfig some = bare;
  some.temperature = 1.5;
  some.triggers = own;
  BehavioralDefaults none;
  // Filled by position, so the order must follow the fields of BehavioralDefaults.
  BehavioralDefaults defaults{"p:m", 0.2, 4096, std::vector<std::string>{"#all"}, pack, true, true};
  BehavioralDefaults partial;
  partial.subscribe = std::vector<std::string>{"#a", "#b"};
  partial.thread_replies = false;
  const PersonaConfig* personas[] = {&bare, &full, &some};
  // A null pointer and an empty record are separate cases that must resolve alike. With three
  // personas this makes twelve pairs.
  const BehavioralDefaults* packs[] = {nullptr, &none, &defaults, &partial};
  for (const PersonaConfig* persona : personas) {
    for (const BehavioralDefaults* d : packs) {
      // The null value made for absent defaults only serves the failure text; the JSON route is
      // handed a null pointer instead.
      const Json d_json = d != nullptr ? to_json(*d) : Json();
      const MergedBehavior typed = resolve_persona_config(*persona, d);
      const MergedBehavior json = resolve_persona_config(to_json(*persona), d != nullptr ? &d_json : nullptr);
      // Names the failing pair, since the loops give no other sign of it.
      const std::string which = platform::json::dump(to_json(*persona)) + " over " + platform::json::dump(d_json);
      EXPECT_EQ(typed.model, json.model) << which;
      EXPECT_EQ(typed.temperature, json.temperature) << which;
      EXPECT_EQ(typed.max_context_tokens, json.max_context_tokens) << which;
      EXPECT_EQ(typed.subscribe, json.subscribe) << which;
      // Presence has to agree before the fields of both records are read.
      ASSERT_EQ(typed.triggers.has_value(), json.triggers.has_value()) << which;
      if (typed.triggers) {
        EXPECT_EQ(typed.triggers->mentions, json.triggers->mentions) << which;
        EXPECT_EQ(typed.triggers->keywords, json.triggers->keywords) << which;
        EXPECT_EQ(typed.triggers->all_messages, json.triggers->all_messages) << which;
      }
      EXPECT_EQ(typed.thread_replies, json.thread_replies) << which;
      EXPECT_EQ(typed.broadcast_replies, json.broadcast_replies) << which;
    }
  }
}

}  // namespace
}  // namespace vorn::persona
