// Template mode of `channels create`: the roster of a desktop channel
// template resolved to agent keys, then the channel, its canvas and its
// members, and the report of what was done.

#include "vorn-cli/src/commands/roster.hpp"

#include <ctime>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/timeout.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/text/ascii.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/query.hpp"
#include "vorn-cli/src/commands/channels.hpp"
#include "vorn-cli/src/commands/channels_detail.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/identity_records.hpp"
#include "vorn-cli/src/commands/messages.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-sdk/builders/channels.hpp"
#include "vorn-sdk/builders/messages.hpp"

namespace vorn::cli::commands::roster {

namespace {

namespace json = platform::json;
namespace builders = sdk::builders;

// year-month-day of a Unix time, when the calendar can show it.
std::optional<std::string> utc_date(std::uint64_t seconds) {
  // The format below has room for four year digits; a larger value from a relay yields no date
  // instead of a longer text.
  if (seconds > static_cast<std::uint64_t>(253402300799)) return std::nullopt;  // past 9999-12-31
  const auto when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_r(&when, &parts) == nullptr) return std::nullopt;
  // "2024-01-02" takes ten characters and the terminator, so 16 is enough for the years let
  // through above.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return std::string(text);
}

// A presence answer is trusted only when every element is a kind-40902
// event with exactly one "p" tag naming a candidate.
bool presence_trusted(const Json& events, const std::set<std::string>& candidates) {
  // One bad element spoils the whole answer, since hints_from_results reads silence about a
  // candidate as "offline" and that holds only for an answer it can believe. An empty array passes
  // and so means that all candidates are offline.
  for (const Json& element : events) {
    auto event = platform::nostr::event_from_json(element);
    if (!event || event->kind != kPresenceKind || event->tags.empty()) return false;
    const platform::nostr::Tag* subject = nullptr;
    std::size_t p_tags = 0;
    for (const auto& tag : event->tags) {
      if (tag.size() >= 2 && tag[0] == "p") {
        ++p_tags;
        subject = &tag;
      }
    }
    // The count is tested first: with exactly one p tag, subject is known to be set before it is
    // dereferenced.
    if (p_tags != 1 || !candidates.contains((*subject)[1])) return false;
  }
  return true;
}

// Two layers of failure are told apart: when the outer wait fails, the caller's text becomes the
// error, while an error of the query itself passes through unchanged.
Task<Result<std::string>> bounded(Task<Result<std::string>> query, std::string timeout_text,
                                  platform::async::Clock& clock, std::chrono::steady_clock::duration limit) {
  auto result = co_await platform::async::with_timeout(clock, std::move(query), limit);
  if (!result) co_return std::unexpected(CliError::other(std::move(timeout_text)));
  co_return std::move(*result);
}

Json string_array(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

}  // namespace

// The snapshot lists keys as the relay wrote them; agents are compared in
// lower case.
std::set<std::string> archived_keys(const Result<std::vector<std::string>>& snapshot) {
  std::set<std::string> out;
  // A failed snapshot gives an empty set, which switches the filter off. The reason is not lost,
  // as finalize_roster_resolution reports it.
  if (!snapshot) return out;
  for (const auto& key : *snapshot) out.insert(platform::text::ascii::to_lower(key));
  return out;
}

// Keeps the first appearance of each id, the template's own personas before those of its teams:
// {p1, p2} with a team {p2, p3} gives p1, p2, p3. Without this a persona named twice would be
// resolved, and later added, twice.
std::vector<std::string> persona_list(const std::vector<std::string>& personas,
                                      const std::vector<std::vector<std::string>>& team_personas) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](const std::string& id) {
    if (seen.insert(id).second) out.push_back(id);
  };
  for (const auto& id : personas) take(id);
  for (const auto& team : team_personas) {
    for (const auto& id : team) take(id);
  }
  return out;
}

// The content of a team event is itself JSON text and needs a second parse. Anything of the wrong
// shape gives an empty list rather than an error, so such a team adds no personas; list entries
// that are not strings are skipped one by one.
std::vector<std::string> team_persona_ids(const Json& team_event) {
  std::vector<std::string> ids;
  if (!team_event.is_object()) return ids;
  const auto content = team_event.find("content");
  if (content == team_event.end() || !content->is_string()) return ids;
  const auto body = json::parse(content->get_ref<const std::string&>());
  if (!body || !body->is_object()) return ids;
  const auto list = body->find("persona_ids");
  if (list == body->end() || !list->is_array()) return ids;
  for (const Json& id : *list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// The d tag names the agent's key and the persona sits in the JSON text of the content. Records
// that cannot be read are passed over, so one of them does not block the rest. Several agents with
// one persona are all kept, because choosing among them is left to finalize_roster_resolution.
std::vector<ResolvedAgent> managed_agents(const std::vector<Json>& records, const std::set<std::string>& wanted) {
  std::vector<ResolvedAgent> found;
  for (const Json& record : records) {
    const std::string key = client::extract_d_tag(record);
    if (key.empty() || !record.is_object()) continue;
    const auto content = record.find("content");
    if (content == record.end() || !content->is_string()) continue;
    const auto body = json::parse(content->get_ref<const std::string&>());
    if (!body || !body->is_object()) continue;
    const auto persona = body->find("persona_id");
    if (persona == body->end() || !persona->is_string()) continue;
    std::string id = persona->get<std::string>();
    if (wanted.contains(id)) found.push_back({std::move(id), key});
  }
  return found;
}

// Hints are needed just to tell duplicates apart, so a persona with a single unarchived agent
// contributes nothing. With p1 on keys a and b and p2 on key c, the result is a, b; if b is
// archived, it is empty and the relay is not asked for hints at all.
std::vector<std::string> hint_candidates(const std::vector<ResolvedAgent>& found,
                                         const std::set<std::string>& archived) {
  std::map<std::string, std::vector<std::string>> by_persona;
  for (const auto& agent : found) {
    if (!archived.contains(agent.pubkey)) by_persona[agent.persona_id].push_back(agent.pubkey);
  }
  std::vector<std::string> keys;
  for (const auto& [persona, group] : by_persona) {
    if (group.size() >= 2) keys.insert(keys.end(), group.begin(), group.end());
  }
  return keys;
}

// Works in two passes: first the archived agents are set aside, then each persona is judged by how
// many live agents remain. One is taken, none is skipped with a reason, and two or more end the
// whole resolution with an error, as the code will not pick for the user. Personas are handled in
// their given order, so the first ambiguous one is the one reported.
Result<RosterResolution> finalize_roster_resolution(const std::vector<std::string>& personas,
                                                    const std::vector<ResolvedAgent>& found,
                                                    const Result<std::vector<std::string>>& snapshot,
                                                    const HintMap& hints, const WarningSink& warn) {
  RosterResolution resolution;
  if (!snapshot) {
    // Nothing is lost or exposed by leaving archived identities in: they are
    // the owner's own agents, and the report says the filter was off.
    resolution.archive_state_warning =
        "archived-identities snapshot untrusted, proceeding without archive filtering: " + snapshot.error().message();
    warn(json::dump(Json{{"warning", *resolution.archive_state_warning}}));
  }
  const std::set<std::string> archived = archived_keys(snapshot);
  std::vector<ResolvedAgent> live;
  for (const auto& agent : found) {
    if (archived.contains(agent.pubkey))
      resolution.archived_excluded.push_back({agent.persona_id, agent.pubkey});
    else
      live.push_back(agent);
  }
  for (const auto& persona : personas) {
    // These pointers refer into live, which must not grow or be reordered from here on.
    std::vector<const ResolvedAgent*> mine;
    for (const auto& agent : live) {
      if (agent.persona_id == persona) mine.push_back(&agent);
    }
    if (mine.size() == 1) {
      resolution.resolved.push_back(*mine.front());
      continue;
    }
    if (mine.empty()) {
      bool archived_only = false;
      for (const auto& gone : resolution.archived_excluded) archived_only = archived_only || gone.persona_id == persona;
      // The reason tells a persona whose agents were all archived from one that has none. It
      // relies on the archived list being complete before this loop starts.
      resolution.skipped.push_back({persona, archived_only ? "all instances archived" : "no live instances"});
      continue;
    }
    std::string lines;
    for (const ResolvedAgent* agent : mine) {
      // A missing hint is normal, for instance after a timeout; the candidate is then listed by
      // its key alone.
      const auto hint = hints.find(agent->pubkey);
      if (!lines.empty()) lines += ", ";
      lines += format_candidate(agent->pubkey, hint == hints.end() ? nullptr : &hint->second);
    }
    std::string message = "persona '" + persona + "' has " + std::to_string(mine.size()) +
                          " live instances for this owner (" + lines +
                          "); pass a template with a single instance per persona, or resolve the duplicate in Vorn "
                          "Desktop before creating the channel";
    // On this path the resolution is thrown away together with its warning, so the text is
    // repeated in the error. It matters here, since an archived agent that was not filtered out
    // may be the very duplicate.
    if (resolution.archive_state_warning) message += " (warning: " + *resolution.archive_state_warning + ")";
    return std::unexpected(CliError::user(std::move(message)));
  }
  return resolution;
}

// The two answers are used independently, so a failed or unreadable one costs its own half of the
// hints and nothing else. There is no error result: hints just make a message clearer and must not
// decide the outcome.
HintMap hints_from_results(const std::vector<std::string>& candidates, const Result<std::string>& presence,
                           const Result<std::string>& profiles) {
  HintMap hints;
  const std::set<std::string> wanted(candidates.begin(), candidates.end());
  if (presence) {
    const auto events = json::parse(*presence);
    if (events && events->is_array() && presence_trusted(*events, wanted)) {
      // Candidates start as offline, and those with an event are then overwritten. This comes
      // after the trust check, so without a believable answer the status stays unset instead of
      // claiming "offline".
      for (const auto& key : candidates) hints[key].status = "offline";
      for (const Json& event : *events) {
        const std::string subject = presence_subject(event);
        if (subject.empty()) continue;
        const auto content = event.find("content");
        if (content != event.end() && content->is_string()) hints[subject].status = content->get<std::string>();
      }
    }
  }
  if (profiles) {
    const auto events = json::parse(*profiles);
    if (events && events->is_array()) {
      for (const Json& event : *events) {
        if (!event.is_object()) continue;
        const auto pubkey = event.find("pubkey");
        if (pubkey == event.end() || !pubkey->is_string()) continue;
        // Indexing creates the entry if presence left none, so a profile date can stand without a
        // status.
        hints[pubkey->get<std::string>()].profile_date = json::unsigned_member(event, "created_at");
      }
    }
  }
  return hints;
}

// Gives for example "<key> [offline, profile updated 2024-01-02]". Parts that are unknown are left
// out, as is a date that utc_date cannot show, and with no parts left the brackets go too.
std::string format_candidate(std::string_view pubkey, const CandidateHint* hint) {
  std::string line(pubkey);
  if (hint == nullptr) return line;
  std::vector<std::string> parts;
  if (hint->status) parts.push_back(*hint->status);
  if (hint->profile_date) {
    if (const auto date = utc_date(*hint->profile_date)) parts.push_back("profile updated " + *date);
  }
  if (parts.empty()) return line;
  line += " [";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? ", " : "") + parts[i];
  return line + "]";
}

// Owner and team are taken by value because the coroutine still needs them after it has been
// suspended, for the not-found message. The client is held by reference and has to outlive the
// task.
Task<Result<std::vector<std::string>>> fetch_team_persona_slugs(const client::VornClient& client, std::string owner,
                                                                std::string team) {
  Json filter{{"#d", Json::array({team})},
              {"authors", Json::array({owner})},
              {"kinds", Json::array({kTeamKind})},
              {"limit", 1}};
  std::vector<Json> filters{std::move(filter)};
  auto body = co_await client.query_multi(std::move(filters));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto events = json::parse(*body);
  if (!events)
    co_return std::unexpected(CliError::other("failed to parse team query response: " + events.error().message()));
  if (!events->is_array())
    co_return std::unexpected(CliError::other("failed to parse team query response: expected an array of events"));
  // No event at all is an error, while a team event with unusable content merely yields no
  // personas. A template naming a team that does not exist therefore stops before a channel is
  // made.
  if (events->empty())
    co_return std::unexpected(CliError::not_found("team '" + team + "' not found for effective owner " + owner));
  co_return team_persona_ids(events->front());
}

// Asks for all of the owner's agent records and filters here, since the persona is inside the
// content, where the tag and author filters of a query do not reach.
Task<Result<std::vector<ResolvedAgent>>> scan_managed_agents_by_owner(const client::VornClient& client,
                                                                      std::string owner, std::set<std::string> wanted) {
  Json filter{{"authors", Json::array({owner})}, {"kinds", Json::array({kManagedAgentKind})}};
  auto records = co_await client.query_all(std::move(filter));
  if (!records) co_return std::unexpected(std::move(records.error()));
  co_return managed_agents(*records, wanted);
}

Task<std::pair<Result<std::string>, Result<std::string>>> join_bounded_queries(
    Task<Result<std::string>> first, std::string first_timeout, Task<Result<std::string>> second,
    std::string second_timeout, platform::async::Clock& clock, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both queries run at the same time, each under its own limit, so the wait is about one limit
  // and not two. A timeout arrives as an error value rather than an exception, so it does not make
  // the operator cancel the other query.
  auto both = co_await (bounded(std::move(first), std::move(first_timeout), clock, limit) &&
                        bounded(std::move(second), std::move(second_timeout), clock, limit));
  co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
}

// Never fails: errors and timeouts end up as missing hints. The limit of n allows one event per
// candidate in each of the two queries.
Task<HintMap> fetch_candidate_hints(const client::VornClient& client, std::vector<std::string> candidates,
                                    platform::async::Clock& clock) {
  const auto n = candidates.size();
  Json presence{{"authors", string_array(candidates)}, {"kinds", Json::array({kPresenceKind})}, {"limit", n}};
  // Kind 0 is the Nostr profile record; its creation time becomes the "profile updated" date.
  Json profiles{{"authors", string_array(candidates)}, {"kinds", Json::array({0})}, {"limit", n}};
  auto [presence_result, profile_result] =
      co_await join_bounded_queries(client.query(std::move(presence)), "presence hint timeout",
                                    client.query(std::move(profiles)), "profile hint timeout", clock, kHintTimeLimit);
  co_return hints_from_results(candidates, presence_result, profile_result);
}

// Runs in stages that feed one another: teams to persona ids, ids to the owner's agents, agents to
// duplicates, and duplicates to hints. Nothing is published here, so an error at any stage leaves
// the relay as it was.
Task<Result<RosterResolution>> build_roster_resolution(const client::VornClient& client, std::string owner,
                                                       channel_templates::TemplateAgentRoster roster) {
  std::vector<std::vector<std::string>> teams;
  for (const auto& team : roster.teams) {
    // Teams are asked for one after another, and the first failure ends the resolution, because a
    // roster with a team silently missing would look complete.
    auto ids = co_await fetch_team_persona_slugs(client, owner, team);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    teams.push_back(std::move(*ids));
  }
  const auto personas = persona_list(roster.personas, teams);
  // Without personas there is nothing to look up, so neither the agent scan nor the archive
  // snapshot is requested and the report's lists stay empty.
  if (personas.empty()) co_return RosterResolution{};

  using namespace boost::asio::experimental::awaitable_operators;
  const std::set<std::string> wanted(personas.begin(), personas.end());
  auto [scan, snapshot] =
      co_await (scan_managed_agents_by_owner(client, owner, wanted) && fetch_archived_snapshot(client));
  // The scan is essential and its error is returned. A failed snapshot is passed on instead, to be
  // turned into a warning.
  if (!scan) co_return std::unexpected(std::move(scan.error()));

  HintMap hints;
  // Uses the same archived set that the final step computes, so the hints are fetched for the
  // agents that will be compared there.
  auto candidates = hint_candidates(*scan, archived_keys(snapshot));
  if (!candidates.empty())
    hints = co_await fetch_candidate_hints(client, std::move(candidates), platform::async::steady_clock());
  co_return finalize_roster_resolution(personas, *scan, snapshot, hints,
                                       [](const std::string& line) { print_notice(line); });
}

// The lists are present even when empty, so a reader of the report need not test for them. The
// archive warning is the exception and appears just when the filter was off.
Json build_template_report(std::string_view channel_id, std::string_view template_name, std::string_view status,
                           bool canvas_applied, const std::vector<MemberOutcome>& added,
                           const std::vector<MemberOutcome>& failures, const RosterResolution& resolution) {
  Json report = Json::object();
  if (resolution.archive_state_warning) report["archive_state_warning"] = *resolution.archive_state_warning;
  Json excluded = Json::array();
  for (const auto& gone : resolution.archived_excluded)
    excluded.push_back(Json{{"persona_id", gone.persona_id}, {"pubkey", gone.pubkey}});
  report["archived_excluded"] = std::move(excluded);
  report["canvas_applied"] = canvas_applied;
  report["channel_id"] = std::string(channel_id);
  Json failed = Json::array();
  for (const auto& failure : failures)
    failed.push_back(
        Json{{"error", failure.error.value_or("")}, {"persona_id", failure.persona_id}, {"pubkey", failure.pubkey}});
  report["member_failures"] = std::move(failed);
  Json members = Json::array();
  for (const auto& member : added)
    members.push_back(Json{{"persona_id", member.persona_id}, {"pubkey", member.pubkey}});
  report["members_added"] = std::move(members);
  Json skipped = Json::array();
  for (const auto& skip : resolution.skipped)
    skipped.push_back(Json{{"persona_id", skip.persona_id}, {"reason", skip.reason}});
  report["skipped"] = std::move(skipped);
  report["status"] = std::string(status);
  report["template"] = std::string(template_name);
  return report;
}

std::string canvas_text(std::string_view canvas_template, std::string_view channel_name,
                        std::string_view template_name) {
  // Builds a new string and continues searching behind each match in the source, so inserted text
  // is not searched again in the same pass and a name containing its own placeholder cannot loop.
  // "{channel.name}/{channel.name}" with the name x becomes "x/x".
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
      out.append(text, start, at - start).append(to);
      start = at + from.size();
    }
    return out.append(text, start);
  };
  return replace_all(replace_all(std::string(canvas_template), "{channel.name}", channel_name), "{template.name}",
                     template_name);
}

}  // namespace vorn::cli::commands::roster

namespace vorn::cli::commands::channels {

namespace {

namespace builders = sdk::builders;
using roster::MemberOutcome;

}  // namespace

// Everything that can be refused is settled before the first write: the template, its words, the
// lifetime and the roster. An ambiguous persona therefore leaves no half-made channel behind. Once
// the channel exists, trouble with the canvas or a member goes into the report and no longer ends
// the command. The caller must have set template_name, which is dereferenced unchecked.
CommandTask cmd_create_channel_from_template(const VornClient& client, Create args) {
  auto path = channel_templates::resolve_templates_path(args.templates_file);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto found = channel_templates::find_template(*path, *args.template_name);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const channel_templates::ChannelTemplateRecord& record = *found;

  // A value from the command line wins over the template's. Both go through the same word check
  // below, since the template file may hold any text.
  const std::string type_word = args.channel_type ? std::string(to_string(*args.channel_type)) : record.channel_type;
  const std::string visibility_word = args.visibility ? std::string(to_string(*args.visibility)) : record.visibility;
  std::optional<std::string> description = args.description ? args.description : record.description;
  const auto type = detail::sdk_type(type_word);
  if (!type)
    co_return std::unexpected(
        CliError::user("template channel_type must be 'stream' or 'forum' (got: " + type_word + ")"));
  const auto visibility = detail::sdk_visibility(visibility_word);
  if (!visibility) {
    co_return std::unexpected(
        CliError::user("template visibility must be 'open' or 'private' (got: " + visibility_word + ")"));
  }
  std::optional<std::int32_t> ttl;
  if (args.ttl) {
    auto seconds = detail::creation_ttl(*args.ttl);
    if (!seconds) co_return std::unexpected(std::move(seconds.error()));
    ttl = *seconds;
  }
  // When the client has an auth tag, its owner's teams and agents are the ones searched; otherwise
  // the client's own key counts as the owner.
  const std::string owner = client.auth_tag_owner_hex().value_or(client.public_key_hex());
  auto resolution = co_await roster::build_roster_resolution(client, owner, record.agents);
  if (!resolution) co_return std::unexpected(std::move(resolution.error()));

  // The id is chosen here rather than by the relay, so the canvas and member events can refer to
  // the channel by the same uuid.
  const auto uuid = platform::uuid::Uuid::v4();
  const std::string channel_id = messages::canonical_channel(uuid);
  // Merely a view of description, which has to stay alive and unchanged until the event has been
  // built.
  std::optional<std::string_view> about;
  if (description) about = *description;
  auto created = builders::build_create_channel(uuid, args.name, visibility, type, about, ttl);
  if (!created) co_return std::unexpected(build_failed("build_create_channel", created.error()));
  auto creation = co_await detail::submit_creation(client, *created, channel_id, false);
  // The last point at which the command fails outright. Canvas and members are not attempted for a
  // channel whose creation was not accepted.
  if (!creation) co_return std::unexpected(std::move(creation.error()));

  // Stays false both when the template has no canvas and when building or publishing it failed;
  // the report does not tell these apart.
  bool canvas_applied = false;
  if (record.canvas_template) {
    auto canvas =
        builders::build_set_canvas(uuid, roster::canvas_text(*record.canvas_template, args.name, record.name));
    if (canvas) canvas_applied = (co_await detail::publish(client, *canvas)).has_value();
  }

  std::vector<MemberOutcome> added;
  std::vector<MemberOutcome> failures;
  // Members are added one at a time, and a failure is recorded before moving on, so one rejected
  // agent does not keep the others out. Build and publish errors share one outcome and look alike
  // in the report.
  for (const auto& agent : resolution->resolved) {
    auto member = builders::build_add_member(uuid, agent.pubkey, builders::MemberRole::Bot);
    Result<void> outcome;
    if (!member) {
      outcome = std::unexpected(build_failed("build_add_member", member.error()));
    } else {
      outcome = co_await detail::publish(client, *member);
    }
    if (outcome)
      added.push_back({agent.persona_id, agent.pubkey, std::nullopt});
    else
      failures.push_back({agent.persona_id, agent.pubkey, outcome.error().message()});
  }
  // The status reflects members alone: one failure among three gives "partial" with two entries in
  // members_added. A canvas that was not applied, or a skipped persona, still leaves "ok" and
  // shows in its own field.
  const auto report = roster::build_template_report(channel_id, record.name, failures.empty() ? "ok" : "partial",
                                                    canvas_applied, added, failures, *resolution);
  print_line(platform::json::dump(report));
  // Success is returned for "partial" too, so scripts have to read the printed status to notice
  // missing members.
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::channels
