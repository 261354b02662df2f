/*
 * Decides whether a rule's channel scope covers a channel, and prepares what a filter expression
 * can see. from_event() copies the needed fields of an event into a FilterContext, and
 * build_eval_context() binds these to variable names next to four string functions. Those
 * functions check their argument when the expression calls them, so a wrong type is reported then
 * and not while the context is built.
 */
#include "vorn-acp/src/filter.hpp"

#include <algorithm>

namespace vorn::acp::filter {

namespace expr = platform::expr;

bool ChannelScope::matches(const platform::uuid::Uuid& channel) const {
  if (!is_list) return text == "all";
  const std::string id = channel.to_string();
  // The search compares exact text, so an empty list covers no channel and an entry with capital
  // hex digits is not found.
  return std::ranges::find(channels, id) != channels.end();
}

FilterContext FilterContext::from_event(const platform::nostr::Event& event, const platform::uuid::Uuid& channel) {
  FilterContext c;
  c.content = event.content;
  c.author = event.pubkey;
  c.kind = static_cast<std::int64_t>(event.kind);
  c.channel_id = channel.to_string();
  c.timestamp = event.created_at;
  return c;
}

namespace {

using FnResult = std::expected<expr::Value, std::string>;

// The two strings of a pair argument, or the reason the call is refused.
std::expected<std::pair<const std::string*, const std::string*>, std::string> string_pair(
    const expr::Value& arg) {
  // The size is checked before items[0] and items[1] are read. A call with one argument, such as
  // str_contains(content), arrives as a plain string and is refused here.
  if (!arg.is_tuple() || arg.as_tuple().size() != 2) {
    return std::unexpected(std::string("expected a tuple of two strings"));
  }
  const auto& items = arg.as_tuple();
  if (!items[0].is_string() || !items[1].is_string()) {
    return std::unexpected("expected two strings, got " + std::string(expr::type_name(items[0].type())) +
                           " and " + std::string(expr::type_name(items[1].type())));
  }
  // The pointers lead into arg and hold only while it lives; pair_predicate() uses them within the
  // same call.
  return std::pair{&items[0].as_string(), &items[1].as_string()};
}

template <class Test>
expr::Function pair_predicate(Test test) {
  return [test](const expr::Value& arg) -> FnResult {
    auto p = string_pair(arg);
    if (!p) return std::unexpected(std::move(p.error()));
    return expr::Value::boolean(test(*p->first, *p->second));
  };
}

}  // namespace

std::expected<expr::Context, std::string> build_eval_context(const FilterContext& context) {
  expr::Context c;
  // An empty second string is found at position 0, so the test is then true for any content.
  c.set_function("str_contains", pair_predicate([](const std::string& s, const std::string& part) {
                   return s.find(part) != std::string::npos;
                 }));
  c.set_function("str_starts_with", pair_predicate([](const std::string& s, const std::string& prefix) {
                   return s.starts_with(prefix);
                 }));
  c.set_function("str_ends_with", pair_predicate([](const std::string& s, const std::string& suffix) {
                   return s.ends_with(suffix);
                 }));
  c.set_function("str_len", [](const expr::Value& arg) -> FnResult {
    if (!arg.is_string()) {
      return std::unexpected("expected a string, got " + std::string(expr::type_name(arg.type())));
    }
    return expr::Value::integer(static_cast<std::int64_t>(arg.as_string().size()));
  });
  c.set_variable("content", expr::Value::string(context.content));
  c.set_variable("author", expr::Value::string(context.author));
  c.set_variable("kind", expr::Value::integer(context.kind));
  c.set_variable("channel_id", expr::Value::string(context.channel_id));
  c.set_variable("timestamp", expr::Value::integer(context.timestamp));
  return c;
}

std::string FilterError::message() const {
  switch (kind) {
    case Kind::TooLong:
      return "expression too long (" + std::to_string(length) + " bytes, max " + std::to_string(limit) + ")";
    case Kind::Timeout: return "evaluation timed out";
    case Kind::Eval: return "evaluation error: " + text;
  }
  // Reached only when kind holds none of the three enumerators.
  return text;
}

}  // namespace vorn::acp::filter
