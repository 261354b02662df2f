// Who is assigned to an issue, and the assign and unassign notes. Nobody
// keeps the assignees in one record: every note is folded under the trust
// rule, and a self-operation of anyone but the repository's owner names the
// operation it follows, so that it does not undo a later trusted one.

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/issues.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/git_issues.hpp"

namespace vorn::cli::commands::issues {

namespace {

namespace ascii = platform::text::ascii;
namespace builders = sdk::builders;
using platform::json::Json;

constexpr std::size_t kMaxLabelChars = 128;
constexpr std::size_t kShortKeyChars = 8;

// An assignment note reduced to what the fold needs. The id, assignees and prior are lower-cased
// so that they compare as exact text, and prior is set only for a self-operation by someone who is
// neither the issue's author nor the repository's owner.
struct Operation {
  std::string id;
  std::vector<std::string> assignees;
  std::optional<std::string> prior;
  bool assign = true;
};

// A tag may be empty or hold a name alone, so the size is tested before either element is read.
bool named(const Tag& tag, std::string_view name) { return tag.size() >= 2 && tag[0] == name; }

// Accepts both letter cases; the caller lower-cases the value before it is compared with an
// operation id.
bool is_prior_value(std::string_view value) {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), ascii::is_hex_digit);
}

// The operation an event is, under the trust rule; nullopt drops it.
// `anchored` tells a self-operation that names its prior.
std::optional<Operation> parse_operation(const AssignmentEvent& event, std::string_view issue_id,
                                         std::string_view author, std::string_view owner, bool& trusted) {
  // The issue id is compared as exact text, so it has to arrive in the same letter case as the
  // notes' "e" tags.
  if (std::none_of(event.tags.begin(), event.tags.end(),
                   [&](const Tag& t) { return named(t, "e") && t[1] == issue_id; }))
    return std::nullopt;
  bool assigns = false;
  bool unassigns = false;
  for (const Tag& t : event.tags) {
    if (!named(t, "t")) continue;
    assigns = assigns || t[1] == "assignment";
    unassigns = unassigns || t[1] == "unassignment";
  }
  // Equal flags mean that the note has neither marker or both; its direction is then undecidable
  // and it is dropped.
  if (assigns == unassigns) return std::nullopt;

  Operation op;
  op.assign = assigns;
  op.id = ascii::to_lower(event.id);
  const std::string signer = ascii::to_lower(event.pubkey);
  for (const Tag& t : event.tags) {
    if (named(t, "p") && !t[1].empty()) op.assignees.push_back(ascii::to_lower(t[1]));
  }
  // The author and owner must already be lower-case, as only the signer is converted here. A
  // trusted note may name several assignees or none, and it returns before any "prior" tag is
  // looked at, so it can never be anchored.
  trusted = signer == author || signer == owner;
  if (trusted) return op;
  // Others may speak for themselves only: one "p" value, equal to the signer. Naming the own key
  // twice gives two assignees and drops the note as well.
  if (op.assignees.size() != 1 || op.assignees[0] != signer) return std::nullopt;

  std::vector<const Tag*> priors;
  for (const Tag& t : event.tags) {
    if (!t.empty() && t[0] == "prior") priors.push_back(&t);
  }
  if (priors.empty()) return op;
  // Once a "prior" tag is present it has to be the only one and well formed. A broken one drops
  // the note; treating it as absent would let it pass as an unanchored operation.
  if (priors.size() != 1 || priors[0]->size() < 2 || !is_prior_value((*priors[0])[1])) return std::nullopt;
  op.prior = ascii::to_lower((*priors[0])[1]);
  return op;
}

// Applies one operation to the running state. With a prior it takes effect only if the last
// operation recorded for that assignee is exactly the one named: if the owner assigned K in A, K's
// unassign with prior A removes K, but with an older prior it is ignored and leaves no trace.
void apply(AssignmentState& state, const Operation& op) {
  if (op.prior) {
    const auto last = op.assignees.empty() ? state.last_operation.end() : state.last_operation.find(op.assignees[0]);
    if (last == state.last_operation.end() || last->second != *op.prior) return;
  }
  for (const std::string& key : op.assignees) {
    if (op.assign) {
      state.assignees.insert(key);
    } else {
      state.assignees.erase(key);
    }
    // Recorded for an unassign too, and even when the set did not change, so that the next
    // anchored operation can name this one as its prior.
    state.last_operation[key] = op.id;
  }
}

std::string short_key(std::string_view key) {
  return std::string(platform::text::truncate_chars(key, kShortKeyChars)) + "\xE2\x80\xA6";
}

std::string signer_key(const VornClient& client) { return client.public_key_hex(); }

// The context query's answer: the prior of a self-operation and the time.
struct Context {
  // Empty when the signer is not acting on itself or when no earlier operation on its key was
  // found.
  std::optional<std::string> prior;
  std::uint64_t created_at = 0;
};

// Gathers in one query what the new note depends on, and confirms that the issue belongs to the
// repository before anything is signed. The arguments are references held across a suspension, so
// the caller has to keep them alive until the task is done.
Task<Result<Context>> issue_assignment_context(const VornClient& client, const std::string& issue_id,
                                               const builders::GitRepoCoord& repo, const std::string& signer,
                                               bool self_operation) {
  std::vector<Json> filters;
  filters.push_back(Json{{"ids", Json::array({issue_id})}, {"kinds", Json::array({1621})}, {"limit", 1}});
  filters.push_back(Json{{"#e", Json::array({issue_id})},
                         {"#t", Json::array({"assignment", "unassignment"})},
                         {"kinds", Json::array({1})},
                         {"limit", 500}});
  // Asks separately for one note by the signer on this issue, whatever its "t" tags, since the
  // operations filter above is limited to 500 and to assignment notes. It feeds the choice of
  // created_at.
  filters.push_back(Json{
      {"#e", Json::array({issue_id})}, {"authors", Json::array({signer})}, {"kinds", Json::array({1})}, {"limit", 1}});
  auto body = co_await client.query_multi(std::move(filters));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto events = parse_assignment_events(*body);
  if (!events) co_return std::unexpected(CliError::other("parse issue assignment context: " + events.error()));

  const auto issue = std::find_if(events->begin(), events->end(),
                                  [&](const AssignmentEvent& e) { return e.kind == 1621 && e.id == issue_id; });
  if (issue == events->end()) co_return std::unexpected(CliError::other("issue root was not returned by the relay"));
  // The issue's "a" tag must equal this text exactly, which is why the owner has to be lower-case
  // already.
  const std::string coordinate = "30617:" + repo.owner + ":" + repo.repo_id;
  if (std::none_of(issue->tags.begin(), issue->tags.end(),
                   [&](const Tag& t) { return t.size() >= 2 && t[0] == "a" && t[1] == coordinate; }))
    co_return std::unexpected(CliError::other("issue root does not match the requested repository"));

  const std::int64_t now = platform::time::now_unix();
  // A negative time cast to unsigned would become a huge timestamp, so it is refused first.
  if (now < 0) co_return std::unexpected(CliError::other("read system clock: the clock is before 1970"));
  Context context;
  context.created_at = assignment_created_at(*events, signer, static_cast<std::uint64_t>(now));
  if (self_operation) {
    // The prior comes from the same fold that readers use, so it names the operation they will
    // find last for this key. A note ignored by the fold is never chosen, even if it is newer.
    const AssignmentState state = reduce_assignment_operations(issue_id, issue->pubkey, repo.owner, *events);
    if (const auto last = state.last_operation.find(signer); last != state.last_operation.end())
      context.prior = last->second;
  }
  co_return context;
}

}  // namespace

std::string assignment_content(IssueAssignmentOperation op, std::string_view label) {
  if (op == IssueAssignmentOperation::Assign) return "Assigned this issue to " + std::string(label);
  return "Unassigned " + std::string(label) + " from this issue";
}

// Strict on purpose of the result: the first malformed event fails the whole body, with its
// zero-based position in the message, so no assignee state is built from part of an answer. An
// empty array is valid and gives an empty list; empty tags are kept as they are.
vorn::Result<std::vector<AssignmentEvent>, std::string> parse_assignment_events(std::string_view body) {
  auto parsed = platform::json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (!parsed->is_array())
    return std::unexpected("expected an array of events, got " + std::string(parsed->type_name()));
  std::vector<AssignmentEvent> events;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const Json& value = (*parsed)[i];
    const std::string at = "event " + std::to_string(i) + ": ";
    if (!value.is_object()) return std::unexpected(at + "not an object");
    AssignmentEvent event;
    const auto id = value.find("id");
    const auto pubkey = value.find("pubkey");
    const auto kind = value.find("kind");
    const auto created_at = value.find("created_at");
    const auto tags = value.find("tags");
    if (id == value.end() || !id->is_string()) return std::unexpected(at + "\"id\" must be a string");
    if (pubkey == value.end() || !pubkey->is_string()) return std::unexpected(at + "\"pubkey\" must be a string");
    // The range is tested on the 64-bit value, because the later cast to 16 bits would turn 65537
    // into 1.
    if (kind == value.end() || !kind->is_number_unsigned() || kind->get<std::uint64_t>() > 65535)
      return std::unexpected(at + "\"kind\" must be an unsigned 16-bit number");
    if (created_at == value.end() || !created_at->is_number_unsigned())
      return std::unexpected(at + "\"created_at\" must be an unsigned 64-bit number");
    if (tags == value.end() || !tags->is_array()) return std::unexpected(at + "\"tags\" must be an array");
    for (const Json& tag : *tags) {
      if (!tag.is_array()) return std::unexpected(at + "every tag must be an array of strings");
      Tag parts;
      for (const Json& part : tag) {
        if (!part.is_string()) return std::unexpected(at + "every tag must be an array of strings");
        parts.push_back(part.get<std::string>());
      }
      event.tags.push_back(std::move(parts));
    }
    event.id = id->get<std::string>();
    event.pubkey = pubkey->get<std::string>();
    event.kind = static_cast<std::uint16_t>(kind->get<std::uint64_t>());
    event.created_at = created_at->get<std::uint64_t>();
    events.push_back(std::move(event));
  }
  return events;
}

// Folds the notes in three passes: unanchored self-operations, then trusted ones, then anchored
// self-operations. A self-operation without a prior therefore loses to a trusted one on the same
// key even when it is dated later. If the owner assigns K at 10 and K unassigns without a prior at
// 20, K stays assigned; with the owner's operation as prior, K is removed.
AssignmentState reduce_assignment_operations(std::string_view issue_id, std::string_view issue_author,
                                             std::string_view repo_owner, const std::vector<AssignmentEvent>& events) {
  const std::string author = ascii::to_lower(issue_author);
  const std::string owner = ascii::to_lower(repo_owner);
  std::vector<const AssignmentEvent*> ordered;
  ordered.reserve(events.size());
  for (const auto& event : events) ordered.push_back(&event);
  // Sorts pointers to spare copying the events; equal times fall back to the id, so the result
  // does not depend on the order of the relay's answer. Within the anchored pass this order lets a
  // chain work, each operation finding its predecessor already applied.
  std::stable_sort(ordered.begin(), ordered.end(), [](const AssignmentEvent* a, const AssignmentEvent* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return a->id < b->id;
  });

  std::vector<Operation> unanchored, trusted_ops, anchored;
  for (const AssignmentEvent* event : ordered) {
    bool trusted = false;
    auto op = parse_operation(*event, issue_id, author, owner, trusted);
    if (!op) continue;
    if (trusted) {
      trusted_ops.push_back(std::move(*op));
    } else if (op->prior) {
      anchored.push_back(std::move(*op));
    } else {
      unanchored.push_back(std::move(*op));
    }
  }
  AssignmentState state;
  for (const auto* pass : {&unanchored, &trusted_ops, &anchored}) {
    for (const Operation& op : *pass) apply(state, op);
  }
  return state;
}

// A given label is trimmed and must fit the limit; it is never shortened. Otherwise the label is
// built from short keys of nine characters, the ellipsis included, leaving out one more from the
// end until it fits. Eleven keys take 119 characters and twelve take 130. For twelve, leaving out
// one still gives 132, so the label becomes ten keys and ", and 2 others", 122 characters. An
// empty list ends in the error.
Result<std::string> assignment_note_label(const std::vector<std::string>& assignees,
                                          const std::optional<std::string>& label) {
  if (label) {
    const std::string_view trimmed = platform::text::trim(*label);
    const std::size_t chars = platform::text::count_chars(trimmed);
    if (chars == 0 || chars > kMaxLabelChars)
      return std::unexpected(CliError::user("--label must be between 1 and 128 characters"));
    return std::string(trimmed);
  }
  for (std::size_t left_out = 0; left_out <= assignees.size(); ++left_out) {
    std::string joined;
    for (std::size_t i = 0; i + left_out < assignees.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += short_key(assignees[i]);
    }
    if (left_out > 0) {
      if (!joined.empty()) joined += ", and ";
      joined += std::to_string(left_out) + " other" + (left_out == 1 ? "" : "s");
    }
    const std::size_t chars = platform::text::count_chars(joined);
    if (chars >= 1 && chars <= kMaxLabelChars) return joined;
  }
  return std::unexpected(CliError::user("Unable to generate an assignee label between 1 and 128 characters"));
}

// Picks a time later than everything the signer has among these events, so that its new note sorts
// after its own earlier ones even within one second or after the clock went back: with the newest
// at 100 and now at 100 the answer is 101. Without an event of the signer it is now, but at least
// 1.
std::uint64_t assignment_created_at(const std::vector<AssignmentEvent>& events, std::string_view signer,
                                    std::uint64_t now) {
  std::uint64_t floor = 1;
  bool wrote = false;
  std::uint64_t newest = 0;
  for (const auto& event : events) {
    if (!ascii::iequals(event.pubkey, signer)) continue;
    newest = wrote ? std::max(newest, event.created_at) : event.created_at;
    wrote = true;
  }
  // At the largest value, adding one would wrap to 0 and put the note first, so the value is kept.
  if (wrote) floor = newest == std::numeric_limits<std::uint64_t>::max() ? newest : newest + 1;
  return std::max(now, floor);
}

// Checks the ids, the keys, the repository id and the label before the first request, so bad input
// fails without touching the relay. The context query comes next, as the note's prior and time
// depend on it, and signing comes last.
CommandTask publish_issue_assignment_operation(const VornClient& client, Assign args, IssueAssignmentOperation op) {
  // Ids and keys are used lower-cased from here on: the relay compares the
  // filter values as exact text.
  auto issue_id = collab::lower_hex64(args.issue);
  if (!issue_id) co_return std::unexpected(std::move(issue_id.error()));
  auto owner = collab::lower_hex64(args.repo_owner);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (auto valid = validate::validate_repo_id(args.repo_id); !valid)
    co_return std::unexpected(std::move(valid.error()));
  std::vector<std::string> assignees;
  for (const std::string& value : args.assignee) {
    auto key = collab::lower_hex64(value);
    if (!key) co_return std::unexpected(std::move(key.error()));
    assignees.push_back(std::move(*key));
  }
  auto label = assignment_note_label(assignees, args.label);
  if (!label) co_return std::unexpected(std::move(label.error()));
  const std::string content = assignment_content(op, *label);
  const std::string signer = signer_key(client);
  // The owner is excluded because the fold trusts its notes without a prior. The issue's author is
  // not excluded; a prior on such a note is simply not read.
  const bool self_operation = assignees.size() == 1 && assignees[0] == signer && signer != *owner;

  const builders::GitRepoCoord repo{*owner, args.repo_id};
  auto context = co_await issue_assignment_context(client, *issue_id, repo, signer, self_operation);
  if (!context) co_return std::unexpected(std::move(context.error()));

  const auto kind = op == IssueAssignmentOperation::Assign ? builders::GitIssueAssigneeOp::Assign
                                                           : builders::GitIssueAssigneeOp::Unassign;
  std::optional<std::string_view> prior;
  // This is a view into context, which has to outlive the builder call that uses it.
  if (self_operation && context->prior) prior = *context->prior;
  auto built = builders::build_git_issue_assignee_operation(repo, *issue_id, assignees, content, kind, prior);
  if (!built) co_return std::unexpected(validate::sdk_err(built.error()));
  // Signing takes a signed 64-bit time, so larger values are capped at its maximum before the cast
  // instead of turning negative.
  const auto created_at =
      static_cast<std::int64_t>(std::min<std::uint64_t>(context->created_at, std::numeric_limits<std::int64_t>::max()));
  auto answer = co_await collab::sign_and_submit_at(client, std::move(*built), created_at);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return collab::print_answer(*answer);
}

}  // namespace vorn::cli::commands::issues
