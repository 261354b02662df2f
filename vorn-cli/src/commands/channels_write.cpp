// The write side of `channels` and `canvas`: administration and membership
// of an existing channel, the add policy, the canvas, and plain creation.
// Each runs its local checks first and sends nothing when one fails.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/channels.hpp"
#include "vorn-cli/src/commands/channels_detail.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/messages.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"
#include "vorn-cli/src/commands/replaceable.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/channels.hpp"
#include "vorn-sdk/builders/messages.hpp"

namespace vorn::cli::commands::channels {

namespace {

namespace builders = sdk::builders;
namespace json = platform::json;
using platform::nostr::UnsignedEvent;

// Equals the largest signed 32-bit integer. validate_ttl_seconds enforces it, and that is what
// keeps the casts to std::int32_t in creation_ttl and cmd_update_channel from losing anything.
constexpr std::int64_t kMaxTtlSeconds = 2147483647;
// Goes into the event and into created_at_after_head, so the timestamp is worked out for the same
// kind that is sent.
constexpr std::uint16_t kAddPolicyKind = 10100;
// Used to read the environment and again in the refusal text of check_add_policy, so the user
// learns which setting blocked the policy.
constexpr const char* kAllowedPoliciesVariable = "VORN_ACP_ALLOWED_CHANNEL_ADD_POLICIES";

using Built = builders::Result<UnsignedEvent>;

// Builds with `build` (named `builder` in its failure) and runs the rest of
// the write flow.
template <class Build>
CommandTask write(const VornClient& client, std::string_view builder, Build build) {
  // The commands pass lambdas that capture their own locals by reference. This holds because each
  // command awaits write directly, which keeps its frame alive until write finishes. A write that
  // was started and left to run on its own would read dead references.
  Built built = build();
  if (!built) co_return std::unexpected(build_failed(builder, built.error()));
  co_return co_await publish_and_print(client, std::move(*built));
}

}  // namespace

namespace detail {

// Matches exact lower-case text, so "Stream" gives nullopt. The error wording is left to the
// caller, as cmd_create_channel does for --type.
std::optional<builders::ChannelType> sdk_type(std::string_view word) {
  if (word == "stream") return builders::ChannelType::Stream;
  if (word == "forum") return builders::ChannelType::Forum;
  return std::nullopt;
}

// Exact match as in sdk_type; nullopt becomes the --visibility error in cmd_create_channel.
std::optional<builders::ChannelVisibility> sdk_visibility(std::string_view word) {
  if (word == "open") return builders::ChannelVisibility::Open;
  if (word == "private") return builders::ChannelVisibility::Private;
  return std::nullopt;
}

// Lets the unsigned count given at creation go through the same signed range check that updates
// use, so both report the same limits.
Result<std::int32_t> creation_ttl(std::uint64_t seconds) {
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The clamp must come before the cast. Without it 18446744073709551615 would turn into -1 and be
  // refused as not positive; clamped to the signed 64-bit maximum it gets the "too large" error
  // instead.
  auto checked = validate_ttl_seconds(static_cast<std::int64_t>(std::min(seconds, kSignedMax)));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return static_cast<std::int32_t>(*checked);
}

// Prints nothing and drops the relay's answer on success. An answer that arrives but does not
// accept the event is turned into an error too, so a successful result means the relay accepted
// the write.
Task<Result<void>> publish(const VornClient& client, const UnsignedEvent& built) {
  auto answer = co_await sign_and_submit(client, built);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto refusal = write_refusal(*answer)) co_return std::unexpected(std::move(*refusal));
  co_return Result<void>{};
}

// Sends an already built creation event and reports the channel's id. With print_answer false a
// successful creation prints nothing, which leaves the output to the caller.
Task<Result<void>> submit_creation(const VornClient& client, const UnsignedEvent& built, std::string channel_id,
                                   bool print_answer) {
  auto answer = co_await sign_and_submit(client, built);
  if (!answer) {
    // Here the relay may have created the channel although no answer confirms it. The id was
    // chosen on this side, so it is printed before the error is returned; otherwise the user could
    // not find out whether the channel exists. Other failures print no id.
    if (answer.error().category() == CliError::Category::DeliveryUnknown)
      print_line(json::dump(Json{{"channel_id", channel_id}}));
    co_return std::unexpected(std::move(answer.error()));
  }
  // Checked before printing, so a refused creation never shows a channel_id as if the channel
  // existed.
  if (auto refusal = write_refusal(*answer)) co_return std::unexpected(std::move(*refusal));
  if (print_answer) print_line(create_answer_line(*answer, channel_id));
  co_return Result<void>{};
}

}  // namespace detail

// Accepts 1 to 2147483647 inclusive: 0 and -5 get the "positive number" error, 2147483648 the "too
// large" one. The signed parameter is what lets a negative entry be reported with the value the
// user typed.
Result<std::uint32_t> validate_ttl_seconds(std::int64_t seconds) {
  if (seconds < 1)
    return std::unexpected(
        CliError::user("--ttl must be a positive number of seconds (got: " + std::to_string(seconds) + ")"));
  if (seconds > kMaxTtlSeconds)
    return std::unexpected(CliError::user("--ttl is too large (max " + std::to_string(kMaxTtlSeconds) + " seconds)"));
  return static_cast<std::uint32_t>(seconds);
}

// Splits at commas, trims each piece and drops empty ones, keeping order and duplicates. For
// example "anyone, ,nobody" gives "anyone" and "nobody", while an empty text or " , " gives an
// empty list, which check_add_policy treats as no restriction.
std::vector<std::string> parse_policy_allow_list(std::string_view value) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // The bound includes value.size() because a trailing comma leaves start exactly there: for
  // "anyone," the second round starts at 7, the size, takes an empty piece and stops at the break.
  while (start <= value.size()) {
    const std::size_t comma = value.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? value.size() : comma;
    const std::string_view word = platform::text::trim(value.substr(start, end - start));
    if (!word.empty()) words.emplace_back(word);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return words;
}

// Checks the word itself first, then the deployment's list, so a misspelt policy gets the list of
// valid words even when a restriction is set. Taking the variable's value as an argument keeps the
// function independent of the environment.
Result<void> check_add_policy(std::string_view policy, const std::optional<std::string>& allowed) {
  if (policy != "anyone" && policy != "owner_only" && policy != "nobody") {
    return std::unexpected(
        CliError::user("--policy must be 'anyone', 'owner_only', or 'nobody' (got: " + std::string(policy) + ")"));
  }
  if (!allowed) return {};
  const auto words = parse_policy_allow_list(*allowed);
  // A list without words restricts nothing. Otherwise the policy must equal an entry exactly,
  // including letter case: with "owner_only,nobody" the policy "anyone" is refused.
  if (words.empty() || std::find(words.begin(), words.end(), policy) != words.end()) return {};
  return std::unexpected(CliError::user("channel_add_policy '" + std::string(policy) +
                                        "' is not permitted on this deployment (" + kAllowedPoliciesVariable + "=" +
                                        *allowed + ")"));
}

// Adds the channel id to the relay's answer, replacing a channel_id the answer may already carry.
// The id therefore always comes from the caller.
std::string create_answer_line(std::string_view answer, std::string_view channel_id) {
  auto parsed = json::parse(answer);
  // An answer that does not parse or is not an object cannot take a key, so the output falls back
  // to an object holding only channel_id. The parse result is tested first because is_object may
  // only be asked of a parsed value.
  Json out = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  out["channel_id"] = std::string(channel_id);
  return json::dump(out);
}

// ---- administration --------------------------------------------------------

CommandTask cmd_update_channel(const VornClient& client, Update args) {
  // Three outcomes are needed, since an optional number could not tell "not mentioned" from
  // "remove the limit". If both ttl and no_ttl are present, ttl wins because it is tested first.
  builders::TtlChange ttl = builders::TtlChange::leave();
  if (args.ttl) {
    auto seconds = validate_ttl_seconds(*args.ttl);
    if (!seconds) co_return std::unexpected(std::move(seconds.error()));
    ttl = builders::TtlChange::set(static_cast<std::int32_t>(*seconds));
  } else if (args.no_ttl) {
    ttl = builders::TtlChange::clear();
  }
  // Tests whether an option was given, not what it contains. Clearing the TTL counts as a change,
  // so --no-ttl alone is enough; only an untouched TTL with no other field is refused.
  if (!args.name && !args.description && !args.visibility && ttl.op == builders::TtlChange::Op::Leave) {
    co_return std::unexpected(
        CliError::user("at least one field required (--name, --description, --visibility, --ttl, --no-ttl)"));
  }
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  std::optional<std::string_view> visibility;
  if (args.visibility) visibility = to_string(*args.visibility);
  co_return co_await write(client, "build_update_channel", [&] {
    return builders::build_update_channel(*channel, args.name, args.description, visibility, ttl);
  });
}

CommandTask cmd_set_channel_topic(const VornClient& client, Topic args) {
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return co_await write(client, "build_set_topic", [&] { return builders::build_set_topic(*channel, args.topic); });
}

CommandTask cmd_set_channel_purpose(const VornClient& client, Purpose args) {
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return co_await write(client, "build_set_purpose",
                           [&] { return builders::build_set_purpose(*channel, args.purpose); });
}

// Serves the operations whose only input is the channel, so the id is checked once before the
// choice of builder.
CommandTask cmd_channel_only(const VornClient& client, ChannelOnly args) {
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  using Op = ChannelOnly::Op;
  switch (args.op) {
    case Op::join:
      co_return co_await write(client, "build_join", [&] { return builders::build_join(*channel); });
    case Op::leave:
      co_return co_await write(client, "build_leave", [&] { return builders::build_leave(*channel); });
    case Op::archive:
      co_return co_await write(client, "build_archive", [&] { return builders::build_archive(*channel); });
    case Op::unarchive:
      co_return co_await write(client, "build_unarchive", [&] { return builders::build_unarchive(*channel); });
    // Deletion is the code after the switch, which gives the function a return on every path. A
    // new Op needs its own case here, because whatever leaves the switch is sent as a delete.
    case Op::remove:
      break;
  }
  co_return co_await write(client, "build_delete_channel", [&] { return builders::build_delete_channel(*channel); });
}

// Local checks run in the order key, channel, role, and the first failure is the one reported.
CommandTask cmd_add_channel_member(const VornClient& client, AddMember args) {
  if (auto hex = validate::validate_hex64(args.pubkey); !hex) co_return std::unexpected(std::move(hex.error()));
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // Stays empty when no role was given, and the builder receives that absence instead of a default
  // chosen here.
  std::optional<builders::MemberRole> role;
  if (args.role) {
    auto parsed = builders::MemberRole::from_str(*args.role);
    if (!parsed)
      co_return std::unexpected(
          CliError::user("--role must be owner/admin/member/guest/bot (got: " + *args.role + ")"));
    role = *parsed;
  }
  co_return co_await write(client, "build_add_member",
                           [&] { return builders::build_add_member(*channel, args.pubkey, role); });
}

CommandTask cmd_remove_channel_member(const VornClient& client, RemoveMember args) {
  if (auto hex = validate::validate_hex64(args.pubkey); !hex) co_return std::unexpected(std::move(hex.error()));
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return co_await write(client, "build_remove_member",
                           [&] { return builders::build_remove_member(*channel, args.pubkey); });
}

// Does not go through write, because its timestamp depends on an awaited lookup and the event is
// put together by hand. The policy check comes before that lookup, so a forbidden policy causes no
// traffic.
CommandTask cmd_set_add_policy(const VornClient& client, SetAddPolicy args) {
  if (auto allowed = check_add_policy(args.policy, env_text(kAllowedPoliciesVariable)); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  UnsignedEvent event;
  event.kind = kAddPolicyKind;
  // Serialised through the JSON library; for owner_only the content is
  // {"channel_add_policy":"owner_only"}.
  event.content = json::dump(Json{{"channel_add_policy", args.policy}});
  // Kind 10100 is in Nostr's replaceable range, where the newest event of an author takes the
  // place of older ones. An event stamped earlier than the stored one would lose to it, so the
  // time is taken relative to that one, and a failed lookup ends the command without publishing.
  auto created_at = co_await created_at_after_head(client, kAddPolicyKind);
  if (!created_at) co_return std::unexpected(std::move(created_at.error()));
  event.created_at = *created_at;
  co_return co_await publish_and_print(client, std::move(event));
}

// ---- canvas ----------------------------------------------------------------

CommandTask cmd_set_canvas(const VornClient& client, CanvasSet args) {
  // Content is obtained before the channel is checked, so a failure to read it is reported first.
  // Both results stay in this frame while the builder lambda refers to them.
  auto content = validate::read_or_stdin(args.content);
  if (!content) co_return std::unexpected(std::move(content.error()));
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return co_await write(client, "build_set_canvas", [&] { return builders::build_set_canvas(*channel, *content); });
}

// ---- creation --------------------------------------------------------------

CommandTask cmd_create_channel(const VornClient& client, Create args) {
  // Type and visibility are optional in Create, so their absence has to be caught here, before the
  // dereferences below.
  if (!args.channel_type) co_return std::unexpected(CliError::user("--type is required"));
  if (!args.visibility) co_return std::unexpected(CliError::user("--visibility is required"));
  // The command's own type goes through its text form to the SDK's type. A word sdk_type does not
  // know ends in the error below, which quotes it.
  const auto type = detail::sdk_type(to_string(*args.channel_type));
  if (!type) {
    co_return std::unexpected(
        CliError::user("--type must be 'stream' or 'forum' (got: " + std::string(to_string(*args.channel_type)) + ")"));
  }
  const auto visibility = detail::sdk_visibility(to_string(*args.visibility));
  if (!visibility) {
    co_return std::unexpected(CliError::user(
        "--visibility must be 'open' or 'private' (got: " + std::string(to_string(*args.visibility)) + ")"));
  }
  std::optional<std::int32_t> ttl;
  if (args.ttl) {
    auto seconds = detail::creation_ttl(*args.ttl);
    if (!seconds) co_return std::unexpected(std::move(seconds.error()));
    ttl = *seconds;
  }
  // The id is generated here and not by the relay. That is why submit_creation can still name the
  // channel when the answer is lost.
  const auto uuid = platform::uuid::Uuid::v4();
  // A view into args.description, valid because args lives in this coroutine's frame until the
  // command ends.
  std::optional<std::string_view> about;
  if (args.description) about = *args.description;
  auto built = builders::build_create_channel(uuid, args.name, visibility, type, about, ttl);
  if (!built) co_return std::unexpected(build_failed("build_create_channel", built.error()));
  co_return co_await detail::submit_creation(client, *built, messages::canonical_channel(uuid), true);
}

// ---- the groups' entries ------------------------------------------------------

CommandTask dispatch(ChannelsCmd cmd, VornClient& client, OutputFormat format) {
  // dispatch is not a coroutine, so cmd is destroyed when it returns, possibly before the returned
  // task has run. Arguments are therefore moved into the commands' by-value parameters; a
  // reference into cmd would dangle. The client is passed by reference and must outlive the task.
  return std::visit(
      [&](auto& args) -> CommandTask {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, List>)
          return cmd_list_channels(client, std::move(args), format);
        else if constexpr (std::is_same_v<T, Get>)
          return cmd_get_channel(client, std::move(args.channel));
        else if constexpr (std::is_same_v<T, Search>)
          return cmd_search_channels(client, std::move(args));
        else if constexpr (std::is_same_v<T, Create>) {
          // A template name has to be looked at here, because cmd_create_channel does not read it
          // and would create a plain channel.
          if (args.template_name) return cmd_create_channel_from_template(client, std::move(args));
          return cmd_create_channel(client, std::move(args));
        } else if constexpr (std::is_same_v<T, Update>)
          return cmd_update_channel(client, std::move(args));
        else if constexpr (std::is_same_v<T, Topic>)
          return cmd_set_channel_topic(client, std::move(args));
        else if constexpr (std::is_same_v<T, Purpose>)
          return cmd_set_channel_purpose(client, std::move(args));
        else if constexpr (std::is_same_v<T, ChannelOnly>)
          return cmd_channel_only(client, std::move(args));
        else if constexpr (std::is_same_v<T, Members>)
          return cmd_list_channel_members(client, std::move(args.channel));
        else if constexpr (std::is_same_v<T, AddMember>)
          return cmd_add_channel_member(client, std::move(args));
        else if constexpr (std::is_same_v<T, RemoveMember>)
          return cmd_remove_channel_member(client, std::move(args));
        else
          return cmd_set_add_policy(client, std::move(args));
      },
      cmd);
}

CommandTask dispatch_canvas(CanvasCmd cmd, VornClient& client, OutputFormat /*format*/) {
  if (auto* get = std::get_if<CanvasGet>(&cmd)) return cmd_get_canvas(client, std::move(get->channel));
  // std::get throws for anything but CanvasSet, so a further alternative needs its own branch
  // above this line.
  return cmd_set_canvas(client, std::move(std::get<CanvasSet>(cmd)));
}

}  // namespace vorn::cli::commands::channels
