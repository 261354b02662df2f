/*
 * Turns the moderation command line into a typed command and runs it against the relay. The
 * argument tree from command() is read by from_matches, which fills one alternative of
 * ModerationCmd, and dispatch picks the coroutine for it. Reads fetch a path and print the body;
 * writes build an event, which is then published and its answer printed. The subcommand names and
 * argument ids are plain strings shared by command() and from_matches, so they must be changed
 * together.
 */
#include "vorn-cli/src/commands/moderation.hpp"

#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-sdk/builders/moderation.hpp"

namespace vorn::cli::commands::moderation {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
using namespace arg_helpers;

args::Arg pubkey_arg() { return required("pubkey", "PUBKEY", "Target member pubkey (hex)"); }
// Negative numbers are allowed so that a value like -5 is read as the limit and not as another
// flag.
args::Arg limit_arg(std::string help) {
  return option("limit", "LIMIT", std::move(help)).value_i64().allow_negative_numbers().default_value("50");
}
// Accepts negative numbers so that they get as far as resolve_expiry, which refuses them with a
// message that quotes the value. The id is the key under which from_matches reads the number.
args::Arg expiry_arg(std::string id, std::string value_name, std::string help) {
  return option(std::move(id), std::move(value_name), std::move(help)).value_i64().allow_negative_numbers();
}

// A clock before 1970 gives a negative time, which is clamped to 0; cast directly, -1 would become
// 2^64 - 1. The result therefore stays below 2^63, which the addition in resolve_expiry depends
// on.
std::uint64_t now_secs() {
  const std::int64_t now = platform::time::now_unix();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// The path is taken by value, so the coroutine owns it even when the caller passes a temporary.
// The parse serves as a check and its result is discarded; printing the body itself keeps the
// relay's key order and spacing.
CommandTask print_read(const VornClient& client, std::string path) {
  auto body = co_await client.get_authed(std::move(path));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Printed as the relay wrote it, once it reads as JSON at all.
  if (auto parsed = platform::json::parse(*body); !parsed)
    co_return std::unexpected(CliError::other("failed to parse response: " + parsed.error().message()));
  print_line(*body);
  co_return CommandResult{};
}

// The built event signed, submitted through the moderation road, and its
// normalized answer printed.
CommandTask write(const VornClient& client, std::string_view what, builders::Result<builders::UnsignedEvent> built) {
  // A build failure is reported as a user error, because the builder's input comes from the
  // command line. With what set to "ban" the text starts with "invalid ban: ".
  if (!built)
    co_return std::unexpected(CliError::user("invalid " + std::string(what) + ": " + built.error().message()));
  co_return co_await publish_and_print(client, std::move(*built));
}

// Only the report id is checked here. Status and action go to the builder as given, and a refusal
// comes back as "invalid resolution: " with the builder's reason.
CommandTask cmd_resolve(const VornClient& client, Resolve args) {
  if (auto hex = validate::validate_hex64(args.report); !hex) co_return std::unexpected(std::move(hex.error()));
  // This view points into args.reason. args is a by-value parameter and lives in the coroutine
  // frame, so the text stays valid until the build is done.
  std::optional<std::string_view> reason;
  if (args.reason) reason = *args.reason;
  co_return co_await write(client, "resolution",
                           builders::build_moderation_resolve_report(args.report, args.status, args.action, reason));
}

// Bans and timeouts share the pubkey check and the expiry handling; the ban flag picks the event.
// They differ in one rule: a ban may have no end, a timeout must have one.
CommandTask cmd_restrict(const VornClient& client, bool ban, std::string pubkey, std::optional<std::int64_t> expires_in,
                         std::optional<std::int64_t> expires_at, std::optional<std::string> reason_text) {
  if (auto hex = validate::validate_hex64(pubkey); !hex) co_return std::unexpected(std::move(hex.error()));
  auto expiry = resolve_expiry(expires_in, expires_at, now_secs());
  if (!expiry) co_return std::unexpected(std::move(expiry.error()));
  std::optional<std::string_view> reason;
  if (reason_text) reason = *reason_text;
  // The optional is passed on as it is, so an empty expiry reaches the builder as a ban without an
  // end.
  if (ban) co_return co_await write(client, "ban", builders::build_moderation_ban(pubkey, *expiry, reason));
  // A ban has returned by now, so this concerns timeouts alone. expiry is a result around an
  // optional: one star gives the optional, two give the number, and this check is what makes the
  // double dereference below valid.
  if (!*expiry) co_return std::unexpected(CliError::user("timeout requires --expires-in or --expires-at"));
  co_return co_await write(client, "timeout", builders::build_moderation_timeout(pubkey, **expiry, reason));
}

// Lifting needs just the pubkey. The flag chooses between unban and untimeout, which are separate
// events, so lifting a ban sends nothing about a timeout.
CommandTask cmd_lift(const VornClient& client, bool ban, std::string pubkey) {
  if (auto hex = validate::validate_hex64(pubkey); !hex) co_return std::unexpected(std::move(hex.error()));
  if (ban) co_return co_await write(client, "unban", builders::build_moderation_unban(pubkey));
  co_return co_await write(client, "untimeout", builders::build_moderation_untimeout(pubkey));
}

}  // namespace

// Turns either option into an absolute time in seconds. With now at 1000, an expires_in of 60
// gives 1060, while an expires_at of 1060 is returned unchanged. An empty optional means neither
// was given, which is not an error here; the caller decides. If both are set, expires_in wins.
// Taking now as a parameter keeps the result independent of the clock.
Result<std::optional<std::uint64_t>> resolve_expiry(std::optional<std::int64_t> expires_in,
                                                    std::optional<std::int64_t> expires_at, std::uint64_t now) {
  if (expires_in) {
    // Zero is accepted and gives an expiry equal to now. The sign has to be checked before the
    // cast below, which would turn a negative number into a huge one.
    if (*expires_in < 0) {
      return std::unexpected(CliError::user("--expires-in must be a non-negative number of seconds (got " +
                                            std::to_string(*expires_in) + ")"));
    }
    // now < 2^63 and expires_in < 2^63: the sum fits.
    return std::optional<std::uint64_t>(now + static_cast<std::uint64_t>(*expires_in));
  }
  if (expires_at) {
    if (*expires_at < 0) {
      return std::unexpected(CliError::user("--expires-at must be a non-negative unix timestamp (got " +
                                            std::to_string(*expires_at) + ")"));
    }
    // The timestamp is not compared with now, so a time in the past passes this function.
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*expires_at));
  }
  return std::optional<std::uint64_t>();
}

// The status is free text, so characters outside the unreserved set are percent-encoded; otherwise
// "a&b" would start a second query parameter instead of becoming "a%26b". Without a status the
// parameter is left out, giving "/moderation/reports?limit=50" for a limit of 50.
std::string reports_path(std::int64_t limit, const std::optional<std::string>& status) {
  std::string path = "/moderation/reports?limit=" + std::to_string(limit);
  if (status) path += "&status=" + boost::urls::encode(*status, boost::urls::unreserved_chars);
  return path;
}

// Describes the arguments without running anything. The allowed statuses and actions appear here
// as help text alone, so other words get through parsing. A subcommand added here also needs a
// branch in from_matches, or it ends in unknown_subcommand.
args::Command command() {
  return args::Command("moderation")
      .about("Community moderation commands")
      .long_about(
          "Community moderation commands.\n\nThe community (tenant) is selected by the relay host in `--relay` "
          "/ `VORN_RELAY_URL` \xE2\x80\x94 moderation commands are community-global and carry no channel "
          "scope. The signing key must be a community owner/admin; the relay authorizes every command.")
      .subcommand(args::Command("reports")
                      .about("List reports in the moderation queue (newest first)")
                      .arg(option("status", "STATUS",
                                  "Filter by status: open | resolved | dismissed | escalated (default: all)"))
                      .arg(limit_arg("Maximum number of reports to return"))
                      .after_help("Examples:\n"
                                  "  vorn moderation reports\n"
                                  "  vorn moderation reports --status open --limit 20"))
      .subcommand(
          args::Command("resolve")
              .about("Resolve or dismiss a report (kind 9044)")
              .arg(required("report", "REPORT", "Hex event id of the kind:1984 report being resolved"))
              .arg(required("status", "STATUS", "Resolution status: resolved | dismissed"))
              .arg(required("action", "ACTION", "Action taken: delete | kick | ban | timeout | dismiss | escalate"))
              .arg(option("reason", "REASON",
                          "Optional reason \xE2\x80\x94 relayed to the reporter, so keep it tombstone-safe"))
              .after_help("Examples:\n"
                          "  vorn moderation resolve --report <REPORT_EVENT_ID> --status dismissed --action dismiss\n"
                          "  vorn moderation resolve --report <REPORT_EVENT_ID> --status resolved --action ban "
                          "--reason \"Violation of rule 3\""))
      .subcommand(
          args::Command("ban")
              .about("Ban a member from the community (kind 9040)")
              .arg(pubkey_arg())
              .arg(expiry_arg("expires_in", "EXPIRES_IN", "Ban duration in seconds from now (omit for a permanent ban)")
                       .conflicts_with("expires_at"))
              .arg(expiry_arg("expires_at", "EXPIRES_AT", "Absolute ban expiry as a unix timestamp (seconds)"))
              .arg(option("reason", "REASON", "Optional private ban reason (audit only)"))
              .after_help("Examples:\n"
                          "  vorn moderation ban --pubkey <HEX>\n"
                          "  vorn moderation ban --pubkey <HEX> --expires-in 604800 --reason \"Repeated spam\""))
      .subcommand(args::Command("unban").about("Lift a member's ban (kind 9041)").arg(pubkey_arg()))
      .subcommand(
          args::Command("timeout")
              .about("Time out a member \xE2\x80\x94 a write-block, not a disconnect (kind 9042)")
              .arg(pubkey_arg())
              .arg(expiry_arg("expires_in", "EXPIRES_IN", "Timeout duration in seconds from now")
                       .conflicts_with("expires_at"))
              .arg(expiry_arg("expires_at", "EXPIRES_AT", "Absolute timeout expiry as a unix timestamp (seconds)"))
              .arg(option("reason", "REASON", "Optional private timeout reason (audit only)"))
              .after_help("Examples:\n"
                          "  vorn moderation timeout --pubkey <HEX> --expires-in 3600\n"
                          "  vorn moderation timeout --pubkey <HEX> --expires-at 1783500000 --reason \"Cool off\""))
      .subcommand(args::Command("untimeout").about("Clear a member's timeout early (kind 9043)").arg(pubkey_arg()))
      .subcommand(args::Command("restricted").about("List currently-restricted members (active ban or timeout)"))
      .subcommand(args::Command("audit")
                      .about("Read the moderation audit trail (newest first)")
                      .arg(limit_arg("Maximum number of audit rows to return")));
}

// Maps the chosen subcommand to its struct without checking key formats or expiry ranges; the
// coroutines behind dispatch do that.
MatchResult<ModerationCmd> from_matches(const args::Matches& matches) {
  const auto chosen = subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  // Read before the name is looked at, though only reports and audit use it. Where no value is
  // found, kDefaultLimit steps in.
  const std::int64_t limit = m.get_i64("limit").value_or(kDefaultLimit);
  if (name == "reports") return Reports{text(m, "status"), limit};
  if (name == "resolve") {
    return Resolve{required_text(m, "report"), required_text(m, "status"), required_text(m, "action"),
                   text(m, "reason")};
  }
  // Both expiry options are carried unresolved, so a duration counts from the moment the command
  // runs, not from parsing.
  if (name == "ban")
    return Ban{required_text(m, "pubkey"), m.get_i64("expires_in"), m.get_i64("expires_at"), text(m, "reason")};
  if (name == "unban") return Unban{required_text(m, "pubkey")};
  // A timeout without either expiry still parses here; cmd_restrict refuses it later.
  if (name == "timeout") {
    return Timeout{required_text(m, "pubkey"), m.get_i64("expires_in"), m.get_i64("expires_at"), text(m, "reason")};
  }
  if (name == "untimeout") return Untimeout{required_text(m, "pubkey")};
  if (name == "restricted") return Restricted{};
  if (name == "audit") return Audit{limit};
  return unknown_subcommand("moderation", name);
}

// Tests the alternatives one by one and moves the strings out of the match. cmd is taken by value,
// so the command lives in the coroutine frame while the chosen task runs. The client is a
// reference and must outlive the task.
CommandTask dispatch(ModerationCmd cmd, VornClient& client) {
  if (auto* reports = std::get_if<Reports>(&cmd))
    co_return co_await print_read(client, reports_path(reports->limit, reports->status));
  if (auto* resolve = std::get_if<Resolve>(&cmd)) co_return co_await cmd_resolve(client, std::move(*resolve));
  if (auto* ban = std::get_if<Ban>(&cmd)) {
    // The true selects the ban path in cmd_restrict; the timeout branch below passes false to the
    // same function.
    co_return co_await cmd_restrict(client, true, std::move(ban->pubkey), ban->expires_in, ban->expires_at,
                                    std::move(ban->reason));
  }
  if (auto* unban = std::get_if<Unban>(&cmd)) co_return co_await cmd_lift(client, true, std::move(unban->pubkey));
  if (auto* timeout = std::get_if<Timeout>(&cmd)) {
    co_return co_await cmd_restrict(client, false, std::move(timeout->pubkey), timeout->expires_in, timeout->expires_at,
                                    std::move(timeout->reason));
  }
  if (auto* untimeout = std::get_if<Untimeout>(&cmd))
    co_return co_await cmd_lift(client, false, std::move(untimeout->pubkey));
  if (std::holds_alternative<Restricted>(cmd)) co_return co_await print_read(client, "/moderation/restricted");
  // Audit is what remains once the other alternatives have been tested. A new alternative needs
  // its own branch above, since std::get throws std::bad_variant_access when the variant holds
  // something else.
  co_return co_await print_read(client, "/moderation/audit?limit=" + std::to_string(std::get<Audit>(cmd).limit));
}

}  // namespace vorn::cli::commands::moderation
