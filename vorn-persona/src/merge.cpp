/*
 * Resolves a persona's behavioral settings over the pack's defaults by two routes that end in the
 * same MergedBehavior. The JSON route merges the two objects key by key and then takes out the
 * values of the right type; the typed route picks between optionals field by field. In both, what
 * neither side sets ends at the built-in value or stays unset. A change to one route has to be
 * made in the other, or the two give different answers for the same settings.
 */
#include "vorn-persona/src/merge.hpp"

#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "vorn-persona/src/manifest.hpp"
#include "vorn-persona/src/persona.hpp"

namespace vorn::persona {

namespace {

using platform::json::Json;
using platform::json::member;

// An explicit null counts as not set, so {"triggers":null} still takes the pack's record.
bool set_and_not_null(const Json* v) { return v != nullptr && !v->is_null(); }

// Items that are not strings are dropped: ["a",1,"b"] gives a and b. A list without any string
// gives an empty list, which still counts as set.
std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

Json merge_behavioral_config(const Json& persona, const Json& defaults) {
  // Tested first, so when neither side is an object the defaults are returned.
  if (!persona.is_object()) return defaults;
  if (!defaults.is_object()) return persona;
  Json out = Json::object();
  // The first pass settles the keys the defaults have, the second adds those only the persona has.
  // A null on the persona never reaches the result from either pass.
  for (const auto& [key, value] : defaults.items()) {
    const auto own = persona.find(key);
    out[key] = own != persona.end() && !own->is_null() ? *own : value;
  }
  for (const auto& [key, value] : persona.items())
    if (!out.contains(key) && !value.is_null()) out[key] = value;
  return out;
}

MergedBehavior resolve_persona_config(const Json& persona, const Json* defaults) {
  const Json merged = merge_behavioral_config(persona, defaults != nullptr ? *defaults : Json::object());
  MergedBehavior out;
  // The type is tested after the merge, so a persona's "model":7 hides the pack's model and leaves
  // none.
  if (const Json* v = member(merged, "model"); v && v->is_string()) out.model = v->get<std::string>();
  if (const Json* v = member(merged, "temperature"); v && v->is_number()) out.temperature = v->get<double>();
  // Only a non-negative integer passes: 4096 is taken, 4096.0 is not.
  if (const Json* v = member(merged, "max_context_tokens"); v && v->is_number_unsigned())
    out.max_context_tokens = v->get<std::uint64_t>();
  if (const Json* v = member(merged, "thread_replies"); v && v->is_boolean()) out.thread_replies = v->get<bool>();
  if (const Json* v = member(merged, "broadcast_replies"); v && v->is_boolean()) out.broadcast_replies = v->get<bool>();

  // The persona's own value decides, even one of the wrong type; only an
  // absent or null one falls back to the pack's.
  auto chosen = [&](const char* key) -> const Json* {
    const Json* own = member(persona, key);
    if (set_and_not_null(own)) return own;
    return defaults != nullptr ? member(*defaults, key) : nullptr;
  };
  if (const Json* s = chosen("subscribe"); s && s->is_array()) out.subscribe = texts_of(*s);
  if (const Json* t = chosen("triggers"); t && t->is_object()) {
    // Starts from the built-in values, and the pack's record is not consulted once the persona has
    // one: {"keywords":["own"]} over {"mentions":false} gives mentions true.
    TriggersData triggers;
    if (const Json* m = member(*t, "mentions"); m && m->is_boolean()) triggers.mentions = m->get<bool>();
    if (const Json* k = member(*t, "keywords"); k && k->is_array()) triggers.keywords = texts_of(*k);
    if (const Json* a = member(*t, "all_messages"); a && a->is_boolean()) triggers.all_messages = a->get<bool>();
    out.triggers = std::move(triggers);
  }
  return out;
}

// Each setting from the persona when it has one, else from the defaults:
// both are typed, so no value can be of the wrong type, and a record set
// on the persona replaces the pack's whole.
MergedBehavior resolve_persona_config(const PersonaConfig& persona, const BehavioralDefaults* defaults) {
  // An empty record stands in for absent defaults, so the lines below need no null test.
  static const BehavioralDefaults kNone;
  const BehavioralDefaults& pack = defaults != nullptr ? *defaults : kNone;
  MergedBehavior out;
  // These test whether a value is present, not what it is: a persona temperature of 0.0 wins over
  // the pack's 0.2.
  out.model = persona.model ? persona.model : pack.model;
  out.temperature = persona.temperature ? persona.temperature : pack.temperature;
  out.max_context_tokens = persona.max_context_tokens ? persona.max_context_tokens : pack.max_context_tokens;
  // With the persona unset and the pack false this gives false; true is reached only when both are
  // unset.
  out.thread_replies = persona.thread_replies.value_or(pack.thread_replies.value_or(true));
  out.broadcast_replies = persona.broadcast_replies.value_or(pack.broadcast_replies.value_or(false));
  out.subscribe = persona.subscribe ? persona.subscribe : pack.subscribe;
  if (const auto& t = persona.triggers ? persona.triggers : pack.triggers)
    out.triggers = TriggersData{t->mentions.value_or(true), t->keywords, t->all_messages.value_or(false)};
  return out;
}

}  // namespace vorn::persona
