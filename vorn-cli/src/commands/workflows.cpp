/*
 * Carries out the `workflows` command group against a relay, where definitions, triggers,
 * approvals and runs are all events. The parsed arguments become one command value, which the
 * dispatcher hands to the matching step. Reads send a filter, take the answer apart as a JSON
 * array and print one line. Create, trigger and approve build an event, then sign and submit it.
 * Update and delete first read the caller's current definition, date the new event past it and
 * pass a description of the expected state to write_successor, so the read has to come before the
 * write.
 */
#include "vorn-cli/src/commands/workflows.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/query.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/head_write.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"
#include "vorn-cli/src/commands/replaceable.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/workflows.hpp"

namespace vorn::cli::commands::workflows {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
namespace json = platform::json;
using namespace arg_helpers;
using collab::Task;

// Used only for a trigger with inputs, which is put together here; one without inputs comes from
// the SDK builder.
constexpr std::uint32_t kTriggerKind = 46020;
// Shown for both update and delete when write_successor finds a conflict.
constexpr std::string_view kWorkflowConflict = "workflow changed concurrently; retry";
// The relay's refusal of an update whose expected revision is not the
// current definition: another update came first, or our own earlier
// attempt did.
constexpr std::string_view kStaleRevision = "invalid: expected-revision does not name the current definition";
// The default applies when no limit is given; a larger request is lowered to the maximum without
// an error.
constexpr std::uint32_t kDefaultRuns = 20;
constexpr std::uint32_t kMaxRuns = 100;

// Shared by the five subcommands that take a workflow, so that from_matches can read them under
// the one id "workflow".
args::Arg workflow_arg() { return required("workflow", "WORKFLOW", "Workflow UUID"); }

// The events of one filter; an answer that is no list is an error.
Task<Result<std::vector<Json>>> read_events(const VornClient& client, Json filter) {
  // A failed query keeps its own error; the messages below are only for an answer that arrived but
  // is not an array.
  auto body = co_await client.query(std::move(filter));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto parsed = platform::json::parse(*body);
  if (!parsed)
    co_return std::unexpected(CliError::other("failed to parse relay response: " + parsed.error().message()));
  if (!parsed->is_array())
    co_return std::unexpected(CliError::other("failed to parse relay response: expected a JSON array of events, got " +
                                              std::string(parsed->type_name())));
  std::vector<Json> events;
  // An element that is no object becomes an empty one and is not dropped, so the row count matches
  // the answer and the row functions are given objects only. Such a row shows 0 as its created_at.
  for (auto& event : *parsed) events.push_back(event.is_object() ? std::move(event) : Json::object());
  co_return events;
}

// The values of a query answer that read as events.
std::vector<collab::Event> events_of(const std::vector<Json>& values) {
  // Values that do not read as an event are skipped silently, so an update treats a definition it
  // cannot read like one that is not there.
  std::vector<collab::Event> events;
  for (const Json& value : values)
    if (auto event = platform::nostr::event_from_json(value)) events.push_back(std::move(*event));
  return events;
}

// The relay's own key when its information document names one.
Task<Result<std::optional<std::string>>> named_relay_key(const VornClient& client) {
  // Has three outcomes. The key is returned when the document names a well-formed one, and nothing
  // when the document is not a JSON object or has no string "self". A failed request is an error,
  // as is a "self" that is not a key.
  auto body = co_await client.get_public("/");
  if (!body) co_return std::unexpected(std::move(body.error()));
  const auto document = platform::json::parse(*body);
  if (!document || !document->is_object()) co_return std::optional<std::string>();
  const auto self = document->find("self");
  if (self == document->end() || !self->is_string()) co_return std::optional<std::string>();
  // Passed on as an error and not as "no key", because without a key the runs would be listed with
  // no check of their author.
  auto key = messages::normalize_relay_self_hex(self->get_ref<const std::string&>());
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return std::optional<std::string>(std::move(*key));
}

// Takes a plain function pointer, so a row function cannot carry state. No events print as "[]".
std::string items_line(const std::vector<Json>& events, Json (*item)(const Json&)) {
  Json out = Json::array();
  for (const Json& event : events) out.push_back(item(event));
  return platform::json::dump(out);
}

// For events that replace nothing, namely triggers and approvals; no current definition is read or
// compared. The event is taken by value so that it lives in the coroutine across the wait, while
// `client` is a reference and must outlive the task.
Task<CommandResult> publish(const VornClient& client, collab::UnsignedEvent built) {
  auto answer = co_await sign_and_submit(client, built);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_write_answer(*answer);
}

}  // namespace

// The names and argument ids used here are looked up again as strings in from_matches, so a change
// to one must be made in both. The default "true" of `approved` is what lets from_matches require
// a value the user may leave out.
args::Command command() {
  // The help text varies because update needs to say that the channel is the one the workflow
  // belongs to.
  const auto channel = [](std::string help = "Channel UUID") {
    return required("channel", "CHANNEL", std::move(help));
  };
  return args::Command("workflows")
      .subcommand(args::Command("list").about("List workflows in a channel").arg(channel()))
      .subcommand(args::Command("get").about("Get details for a single workflow").arg(workflow_arg()))
      .subcommand(args::Command("create")
                      .about("Create a workflow from a YAML definition")
                      .arg(channel())
                      .arg(required("yaml", "YAML", "Workflow YAML definition")))
      .subcommand(args::Command("update")
                      .about("Update a workflow's YAML definition")
                      .arg(channel("Channel UUID the workflow belongs to"))
                      .arg(workflow_arg())
                      .arg(required("yaml", "YAML", "Updated workflow YAML definition")))
      .subcommand(args::Command("delete").about("Delete a workflow").arg(workflow_arg()))
      .subcommand(
          args::Command("trigger")
              .about("Trigger a workflow run")
              .arg(workflow_arg())
              .arg(option("inputs", "INPUTS", "JSON object of input variables passed to the workflow as event content"))
              .after_help("Examples:\n"
                          "  vorn workflows trigger --workflow <UUID>\n"
                          "  vorn workflows trigger --workflow <UUID> --inputs '{\"key\":\"value\"}'"))
      .subcommand(args::Command("runs")
                      .about("List runs for a workflow")
                      .arg(workflow_arg())
                      .arg(option("limit", "LIMIT", "Maximum number of results to return").value_u32()))
      .subcommand(
          args::Command("approve")
              .about("Approve or deny a workflow step")
              .arg(required("token", "TOKEN", "The approval token UUID (from the approval request)"))
              .arg(option("approved", "APPROVED", "Approve (true) or deny (false) the step")
                       .value_bool()
                       .default_value("true"))
              .arg(option("note", "NOTE", "Optional note to include with the approval/denial"))
              .after_help("Examples:\n"
                          "  vorn workflows approve --token <UUID>\n"
                          "  vorn workflows approve --token <UUID> --approved false --note \"needs revision\""));
}

// Arguments are read one at a time and the first missing one ends the parse with its error. UUIDs,
// YAML and JSON are still raw text here and are checked when the command runs.
MatchResult<WorkflowsCmd> from_matches(const args::Matches& matches) {
  const auto chosen = chosen_subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "approve") {
    auto token = need(m, "token");
    if (!token) return std::unexpected(token.error());
    auto approved = need(m, "approved");
    if (!approved) return std::unexpected(approved.error());
    // Only the exact text "true" approves; anything else denies. Leaving the option out approves
    // through its default.
    return Approve{std::move(*token), *approved == "true", text(m, "note")};
  }
  if (name == "list") {
    auto channel = need(m, "channel");
    if (!channel) return std::unexpected(channel.error());
    return List{std::move(*channel)};
  }
  if (name == "create") {
    auto channel = need(m, "channel");
    if (!channel) return std::unexpected(channel.error());
    auto yaml = need(m, "yaml");
    if (!yaml) return std::unexpected(yaml.error());
    return Create{std::move(*channel), std::move(*yaml)};
  }
  if (name == "update") {
    auto channel = need(m, "channel");
    if (!channel) return std::unexpected(channel.error());
    auto workflow = need(m, "workflow");
    if (!workflow) return std::unexpected(workflow.error());
    auto yaml = need(m, "yaml");
    if (!yaml) return std::unexpected(yaml.error());
    return Update{std::move(*channel), std::move(*workflow), std::move(*yaml)};
  }
  // Unknown names are refused before the workflow argument is read, so the error is about the
  // subcommand and not about a missing argument. A new subcommand that takes a workflow must be
  // added to this list, or it never reaches the code below; one added here without a branch of its
  // own would become Runs.
  if (name != "get" && name != "delete" && name != "trigger" && name != "runs") return unrecognized_subcommand(name);
  auto workflow = need(m, "workflow");
  if (!workflow) return std::unexpected(workflow.error());
  if (name == "get") return Get{std::move(*workflow)};
  if (name == "delete") return Delete{std::move(*workflow)};
  if (name == "trigger") return Trigger{std::move(*workflow), text(m, "inputs")};
  return Runs{std::move(*workflow), number<std::uint32_t>(m, "limit")};
}

// A definition as `list` prints it. The tags are passed on as they came, and an event without them
// gets an empty array.
Json list_item(const Json& event) {
  const auto tags = event.find("tags");
  return Json{{"content", json::text_or(event, "content")},
              {"created_at", json::unsigned_member(event, "created_at").value_or(0)},
              {"event_id", json::text_or(event, "id")},
              {"kind", json::unsigned_member(event, "kind").value_or(0)},
              {"tags", tags != event.end() ? *tags : Json::array()}};
}

// Used for runs and also for the single definition that `get` prints, so a change of members shows
// in both outputs. The workflow's id comes from the "d" tag, not from the event's own id.
Json run_item(const Json& event) {
  return Json{{"content", json::text_or(event, "content")},
              {"created_at", json::unsigned_member(event, "created_at").value_or(0)},
              {"pubkey", json::text_or(event, "pubkey")},
              {"workflow_id", client::extract_d_tag(event)}};
}

// No limit gives 20, 50 stays 50 and 500 becomes 100. An explicit 0 is passed on as 0 and does not
// turn into the default.
std::uint32_t runs_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultRuns;
  return std::min(*limit, kMaxRuns);
}

// Returns the object written anew in compact form and not the text as typed: `{ "a" : 1 }` becomes
// `{"a":1}`. Valid JSON of another type, such as `[1]`, is refused as a user error just like a
// syntax error.
Result<std::string> trigger_content(std::string_view inputs) {
  auto parsed = platform::json::parse(inputs);
  if (!parsed) return std::unexpected(CliError::user("--inputs is not valid JSON: " + parsed.error().message()));
  if (!parsed->is_object()) return std::unexpected(CliError::user("--inputs must be a JSON object"));
  return platform::json::dump(*parsed);
}

Result<std::string> approval_token_hash(std::string_view token) {
  // Hashed in its one canonical form: the same token typed in another
  // letter case or UUID form must answer the same approval request.
  auto canonical = collab::canonical_uuid(token);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return platform::nostr::sha256_hex(*canonical);
}

// The command is taken by value, so the member moved out of it belongs to this coroutine and not
// to the caller. Every alternative but Get is tested in turn, and what is left falls through to
// the end.
CommandTask dispatch(WorkflowsCmd cmd, VornClient& client) {
  if (auto* create = std::get_if<Create>(&cmd)) co_return co_await cmd_create_workflow(client, std::move(*create));
  if (auto* update = std::get_if<Update>(&cmd)) co_return co_await cmd_update_workflow(client, std::move(*update));
  if (auto* del = std::get_if<Delete>(&cmd)) co_return co_await cmd_delete_workflow(client, std::move(*del));
  if (auto* trigger = std::get_if<Trigger>(&cmd)) co_return co_await cmd_trigger_workflow(client, std::move(*trigger));
  if (auto* runs = std::get_if<Runs>(&cmd)) co_return co_await cmd_get_workflow_runs(client, std::move(*runs));
  if (auto* approve = std::get_if<Approve>(&cmd)) {
    // The builder is given the hash and not the token. A malformed token ends the command here,
    // before anything is sent.
    auto hash = approval_token_hash(approve->token);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    auto built = builders::build_workflow_approval(*hash, approve->approved, approve->note.value_or(""));
    if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
    co_return co_await publish(client, std::move(*built));
  }
  if (auto* list = std::get_if<List>(&cmd)) {
    // Brought to canonical form because the filter compares tag values as text; a UUID typed in
    // capitals would otherwise match nothing.
    auto channel = collab::canonical_uuid(list->channel);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    auto events =
        co_await read_events(client, Json{{"#h", Json::array({*channel})}, {"kinds", Json::array({kDefinitionKind})}});
    if (!events) co_return std::unexpected(std::move(events.error()));
    print_line(items_line(*events, list_item));
    co_return CommandResult{};
  }
  // Relies on each other alternative having returned above: std::get throws when the variant holds
  // something else, so a new command needs its own branch before this line.
  auto workflow = collab::canonical_uuid(std::get<Get>(cmd).workflow);
  if (!workflow) co_return std::unexpected(std::move(workflow.error()));
  auto events =
      co_await read_events(client, Json{{"#d", Json::array({*workflow})}, {"kinds", Json::array({kDefinitionKind})}});
  if (!events) co_return std::unexpected(std::move(events.error()));
  // Prints the first event of the answer, or "null" when there is none. An unknown workflow is
  // therefore still a success, unlike in update, which reports it as not found.
  print_line(events->empty() ? "null" : platform::json::dump(run_item(events->front())));
  co_return CommandResult{};
}

// The channel is checked before the YAML is read, so a mistyped UUID fails without consuming
// standard input.
CommandTask cmd_create_workflow(const VornClient& client, Create args) {
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto yaml = validate::read_or_stdin(args.yaml);
  if (!yaml) co_return std::unexpected(std::move(yaml.error()));
  // The id is chosen on this side, so the command knows what it created even when the answer does
  // not say.
  const platform::uuid::Uuid workflow = platform::uuid::Uuid::v4();
  auto built = builders::build_workflow_def(*channel, workflow, *yaml);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  auto answer = co_await sign_and_submit(client, *built);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An id named by the relay wins over the generated one, which serves only as the fallback.
  const std::string id = client::extract_relay_response_field(*answer, "workflow_id").value_or(workflow.to_string());
  co_return collab::print_created(*answer, "workflow_id", id);
}

// Replaces a definition in three steps: read the caller's current one, build a successor that
// names it, and hand both the event and the expected state to write_successor. Both ids are
// checked before the YAML is read, and the YAML before the relay is asked.
CommandTask cmd_update_workflow(const VornClient& client, Update args) {
  auto channel = validate::parse_uuid(args.channel);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto workflow = validate::parse_uuid(args.workflow);
  if (!workflow) co_return std::unexpected(std::move(workflow.error()));
  auto yaml = validate::read_or_stdin(args.yaml);
  if (!yaml) co_return std::unexpected(std::move(yaml.error()));
  // Taken before the query, so the time given to write_successor is never later than the state the
  // query saw.
  const auto read_started = SteadyClock::now();
  auto events = co_await read_events(
      client, Json{{"#d", Json::array({workflow->to_string()})}, {"kinds", Json::array({kDefinitionKind})}});
  if (!events) co_return std::unexpected(std::move(events.error()));
  // Only the caller's own definition is one it can replace.
  const auto head = verified_head(events_of(*events), client.public_key_hex());
  // Also reached when the workflow exists but was defined under another key. The message repeats
  // the id as the user typed it.
  if (!head) co_return std::unexpected(CliError::not_found("workflow " + args.workflow + " not found"));
  // Naming the id of the definition just read ties the update to it. If another update gets in
  // between, the relay answers with the stale-revision refusal.
  auto built = builders::build_workflow_update(*channel, *workflow, *yaml, head->id);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  // Between two definitions with the same "d" the later created_at stands. With the local clock at
  // 990 and the current one dated 1000, an update dated 990 would lose to what it replaces.
  built->created_at = created_at_after(platform::time::now_unix(), head->created_at);
  // The content is copied now because `built` is moved away below. A later definition counts as
  // this update being in place when its content is the same.
  auto holds = [content = built->content](const collab::Event& later) { return later.content == content; };
  // The kind and "d" must name the definition that was read above. The refusal text is given so
  // that this one answer can be told from other refusals.
  HeadCheck check{.kind = kDefinitionKind,
                  .d_tag = workflow->to_string(),
                  .write = WriteKind::Replace,
                  .holds = std::move(holds),
                  .conflict = std::string(kWorkflowConflict),
                  .stale_refusal = std::string(kStaleRevision)};
  // `check` and `built` are both given up here; only the answer is used afterwards.
  auto written = co_await write_successor(client, std::move(*built), read_started, std::move(check));
  if (!written) co_return std::unexpected(std::move(written.error()));
  print_line(client::normalize_write_response(written->answer));
  co_return CommandResult{};
}

// Deletes by naming the caller's own key and the workflow's id, so the definition meant is the
// caller's own.
CommandTask cmd_delete_workflow(const VornClient& client, Delete args) {
  auto workflow = validate::parse_uuid(args.workflow);
  if (!workflow) co_return std::unexpected(std::move(workflow.error()));
  auto built = builders::build_workflow_delete(client.public_key_hex(), *workflow);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  // Dated past the own definition, which a deletion covers only up to its
  // own time.
  const auto read_started = SteadyClock::now();
  auto head = co_await fetch_own_head(client, kDefinitionKind, workflow->to_string());
  // Only a failed read ends the command. Finding no definition is no error here: the deletion is
  // still sent, with no earlier date to get past.
  if (!head) co_return std::unexpected(std::move(head.error()));
  built->created_at = created_at_after(platform::time::now_unix(),
                                       *head ? std::optional<std::int64_t>((*head)->created_at) : std::nullopt);
  // There is no successor content to compare, so `holds` stays empty. No refusal text is set
  // either, as the deletion was built without an expected revision.
  HeadCheck check{.kind = kDefinitionKind,
                  .d_tag = workflow->to_string(),
                  .write = WriteKind::Delete,
                  .holds = {},
                  .conflict = std::string(kWorkflowConflict)};
  auto written = co_await write_successor(client, std::move(*built), read_started, std::move(check));
  if (!written) co_return std::unexpected(std::move(written.error()));
  print_line(client::normalize_write_response(written->answer));
  co_return CommandResult{};
}

// Publishes a request to run the workflow. It does not look up the definition first, so an id that
// names none is left for the relay to judge.
CommandTask cmd_trigger_workflow(const VornClient& client, Trigger args) {
  auto workflow = validate::parse_uuid(args.workflow);
  if (!workflow) co_return std::unexpected(std::move(workflow.error()));
  // Without inputs the SDK builds the whole event. An empty string given as inputs does not take
  // this path: it is parsed as JSON and refused.
  if (!args.inputs) co_return co_await publish(client, builders::build_workflow_trigger(*workflow));
  auto content = trigger_content(*args.inputs);
  if (!content) co_return std::unexpected(std::move(content.error()));
  // Names the workflow by its "d" tag, in the form the parsed UUID prints and not as it was typed.
  auto tag = builders::tag({"d", workflow->to_string()});
  if (!tag) co_return std::unexpected(CliError::other("tag error: " + tag.error().message()));
  collab::UnsignedEvent event;
  event.kind = kTriggerKind;
  event.tags.push_back(std::move(*tag));
  event.content = std::move(*content);
  co_return co_await publish(client, std::move(event));
}

// Lists runs, held to the relay's own key when its information document names one. That key has to
// be fetched first, because the filter depends on it.
CommandTask cmd_get_workflow_runs(const VornClient& client, Runs args) {
  auto workflow = collab::canonical_uuid(args.workflow);
  if (!workflow) co_return std::unexpected(std::move(workflow.error()));
  auto relay_key = co_await named_relay_key(client);
  if (!relay_key) co_return std::unexpected(std::move(relay_key.error()));
  // The limit is always sent, so the relay gets a bound even when the user gave none.
  Json filter{{"#d", Json::array({*workflow})},
              {"kinds", Json::array({46001, 46002, 46003})},
              {"limit", runs_limit(args.limit)}};
  // Asking for this author keeps events by others from using up the limit. The answer is still
  // checked below, since a filter is only a request; rows dropped there are not fetched again, so
  // fewer than the limit may be printed.
  if (*relay_key) filter["authors"] = Json::array({**relay_key});
  auto events = co_await read_events(client, std::move(filter));
  if (!events) co_return std::unexpected(std::move(events.error()));
  // Anyone can publish an event of a run's kind and "d"; only the relay runs
  // workflows.
  if (*relay_key) std::erase_if(*events, [&](const Json& run) { return !messages::is_signed_by(run, **relay_key); });
  // Rows keep the order of the answer, and a workflow without runs prints "[]".
  print_line(items_line(*events, run_item));
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::workflows
