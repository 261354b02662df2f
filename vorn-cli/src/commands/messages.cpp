/*
 * Turns the command line of the `messages` group into a running command in three steps. command()
 * declares the subcommands and their arguments, from_matches() packs the parsed values into one
 * alternative of MessagesCmd, and dispatch() starts the cmd_ coroutine for that alternative. The
 * steps are tied together by plain strings: subcommand names and argument ids declared in the
 * first must be spelled the same in the second. A new subcommand therefore needs a change in all
 * three and in the variant.
 */
#include "vorn-cli/src/commands/messages.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/result/result.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"

namespace vorn::cli::commands::messages {

namespace {

namespace args = platform::args;

using namespace arg_helpers;

// Shared by get, thread and search. The u32 type declared here has to agree with the
// number<std::uint32_t> reads in from_matches.
args::Arg limit_option(args::Arg arg = option("limit", "LIMIT", "Maximum number of results to return")) {
  return arg.value_u32();
}

// The dash is written as its UTF-8 bytes. A hex escape swallows every hex digit that follows, so
// the space after \x94 matters: a letter from a to f directly behind it would become part of the
// escape.
args::Arg since_option() {
  return option("since", "SINCE", "Unix timestamp \xE2\x80\x94 return messages after this time").value_u64();
}

// The '-' for stdin is only described here; from_matches passes the content on as typed. Kinds are
// u16 because Nostr event kinds run from 0 to 65535. The repeatable arguments are looked up by
// their first name, "files" and "mentions", not by the singular second one.
args::Command send_command() {
  return args::Command("send")
      .about("Send a message to a channel")
      .arg(required("channel", "CHANNEL", "Channel UUID (from 'vorn channels list')"))
      .arg(required("content", "CONTENT",
                    "Message text \xE2\x80\x94 supports @mentions and markdown. Use '-' to read from stdin"))
      .arg(option("kind", "KIND", "Nostr event kind (default: channel default)").value_u16())
      .arg(option("reply_to", "REPLY_TO", "Event ID to reply to (creates a thread)"))
      .arg(flag("broadcast", "Also publish to the Nostr network"))
      .arg(repeated("files", "file", "FILES", "Attach file(s) \xE2\x80\x94 uploads and includes as imeta tags"))
      .arg(repeated("mentions", "mention", "MENTIONS",
                    "Pubkey to mention (hex or npub; repeatable). Supplying any explicit identity permits "
                    "unresolved or ambiguous @Name text as presentation-only; uniquely resolved member names "
                    "still notify"))
      .after_help(
          "Examples:\n"
          "  vorn messages send --channel <uuid> --content \"hello\"\n"
          "  vorn messages send --channel <uuid> --content \"@zorvi check this\"\n"
          "  git log -1 --format=%s | vorn messages send --channel <uuid> --content -");
}

// Four arguments are required and the rest arrive as empty optionals when left out. Nothing here
// ties the two branch names together, so one can be present without the other.
args::Command send_diff_command() {
  return args::Command("send-diff")
      .about("Send a code diff / patch to a channel")
      .arg(required("channel", "CHANNEL", "Channel UUID"))
      .arg(required("diff", "DIFF", "Diff/patch content (use '-' to read from stdin)"))
      .arg(required("repo", "REPO", "Repository URL (e.g. https://github.com/example/project)"))
      .arg(required("commit", "COMMIT", "Commit SHA"))
      .arg(option("file", "FILE", "Single file path within the repo"))
      .arg(option("parent_commit", "PARENT_COMMIT", "Parent commit SHA for three-way diff context"))
      .arg(option("source_branch", "SOURCE_BRANCH", "Source branch name"))
      .arg(option("target_branch", "TARGET_BRANCH", "Target branch name"))
      .arg(option("pr", "PR", "Pull request number").value_u32())
      .arg(option("lang", "LANG", "Language hint (auto-detected from file extension if omitted)"))
      .arg(option("description", "DESCRIPTION", "Human-readable description of the change"))
      .arg(option("reply_to", "REPLY_TO", "Event ID to reply to (creates a thread)"));
}

// The 64-char form of the event ID is help text only; the ID reaches cmd_edit_message as the user
// typed it.
args::Command edit_command() {
  return args::Command("edit")
      .about("Edit a previously sent message")
      .arg(required("event", "EVENT", "Event ID of the message to edit (64-char hex)"))
      .arg(required("content", "CONTENT", "New message content"));
}

args::Command delete_command() {
  return args::Command("delete")
      .about("Delete a message by event ID")
      .arg(required("event", "EVENT", "Event ID to delete (64-char hex)"))
      .arg(option("action_id", "ACTION_ID", "Optional moderation audit action UUID for the public tombstone")
               .validator([](std::string_view text) -> vorn::Result<void, std::string> {
                 // Parsed only to reject a bad UUID while arguments are being read. The value is
                 // dropped, and from_matches parses the text again to keep it.
                 auto uuid = platform::uuid::Uuid::parse(text);
                 if (!uuid) return std::unexpected(uuid.error().message());
                 return {};
               }))
      .arg(option("reason_code", "REASON_CODE", "Optional machine-readable public reason code for the tombstone"))
      .arg(option("public_reason", "PUBLIC_REASON", "Optional human-readable public reason for the tombstone"));
}

// The kinds stay one comma-separated text at this stage. Both `before` and `since` may be given,
// and their order is not compared here.
args::Command get_command() {
  return args::Command("get")
      .about("Retrieve messages from a channel")
      .arg(required("channel", "CHANNEL", "Channel UUID"))
      .arg(limit_option())
      .arg(option("before", "BEFORE", "Unix timestamp \xE2\x80\x94 return messages before this time").value_u64())
      .arg(since_option())
      .arg(option("kinds", "KINDS", "Comma-separated event kinds to filter (e.g. 1,1984)"))
      .after_help(
          "Examples:\n"
          "  vorn messages get --channel <uuid>\n"
          "  vorn messages get --channel <uuid> --limit 50 --kinds 1,1984");
}

// The two required groups together allow exactly two forms. --link alone satisfies both; without
// it, --channel satisfies the first and --event the second, so --channel alone is refused. The
// conflicts_with rules stop --link from being mixed with either. All three fields of Thread are
// optional for that reason, and code that builds a Thread without this parser has to keep the same
// rule itself.
args::Command thread_command() {
  return args::Command("thread")
      .about("Get the containing thread for a message or Vorn message link")
      .arg(option("channel", "CHANNEL", "Channel UUID; required unless --link is supplied").conflicts_with("link"))
      .arg(option("event", "EVENT", "Message event ID (64-char hex); required unless --link is supplied")
               .conflicts_with("link"))
      .arg(option("link", "LINK", "Canonical vorn://message deep link; uses the configured relay and identity"))
      .arg(limit_option())
      .arg(option("depth_limit", "DEPTH_LIMIT", "Maximum reply nesting depth to include").value_u32())
      .group(args::ArgGroup("channel_or_link").args({"channel", "link"}).required())
      .group(args::ArgGroup("event_or_link").args({"event", "link"}).required())
      .after_help(
          "Examples:\n"
          "  vorn messages thread --channel <uuid> --event <event-id>\n"
          "  vorn messages thread --link \"vorn://message?channel=<uuid>&id=<event-id>&thread=<root-id>\"");
}

// Query and author are both optional to the parser and no group joins them, so a Search can leave
// from_matches with neither set.
args::Command search_command() {
  return args::Command("search")
      .about("Full-text search across messages")
      .arg(option("query", "QUERY", "Search query string (optional when --author is given)"))
      .arg(option("author", "AUTHOR", "Filter by author: 64-char hex pubkey, npub, or display name"))
      .arg(since_option())
      .arg(limit_option())
      .after_help(
          "Examples:\n"
          "  vorn messages search --query checkout\n"
          "  vorn messages search --author npub1... --since 1700000000\n"
          "  vorn messages search --author \"Selka\" --query checkout --limit 20");
}

// The direction is taken as free text; "up" and "down" are named only in the help.
args::Command vote_command() {
  return args::Command("vote")
      .about("Upvote or downvote a forum post")
      .arg(required("event", "EVENT", "Event ID of the post to vote on (64-char hex)"))
      .arg(required("direction", "DIRECTION", "Vote direction: \"up\" or \"down\""));
}

}  // namespace

// Subcommands stand in the same order as the alternatives of MessagesCmd. Each name must have its
// branch in from_matches.
args::Command command() {
  return args::Command("messages")
      .subcommand(send_command())
      .subcommand(send_diff_command())
      .subcommand(edit_command())
      .subcommand(delete_command())
      .subcommand(get_command())
      .subcommand(thread_command())
      .subcommand(search_command())
      .subcommand(vote_command());
}

// Errors come back as text: no subcommand chosen, a bad action id or an unknown name. The results
// are filled by position, so the values must follow the field order in the header; swapping two
// neighbours of the same type, such as channel and content, would still compile.
MatchResult<MessagesCmd> from_matches(const args::Matches& matches) {
  const auto chosen = subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "send") {
    return SendMessageParams{required_text(m, "channel"), required_text(m, "content"), number<std::uint16_t>(m, "kind"),
                             text(m, "reply_to"),         m.flag("broadcast"),         all(m, "files"),
                             all(m, "mentions")};
  }
  if (name == "send-diff") {
    // Twelve values by position, the first four all plain strings and most others optional
    // strings, so the compiler will not notice a wrong order.
    return SendDiffParams{required_text(m, "channel"),
                          required_text(m, "diff"),
                          required_text(m, "repo"),
                          required_text(m, "commit"),
                          text(m, "file"),
                          text(m, "parent_commit"),
                          text(m, "source_branch"),
                          text(m, "target_branch"),
                          number<std::uint32_t>(m, "pr"),
                          text(m, "lang"),
                          text(m, "description"),
                          text(m, "reply_to")};
  }
  if (name == "edit") return Edit{required_text(m, "event"), required_text(m, "content")};
  if (name == "delete") {
    // Stays empty when the option is absent, which is distinct from a value that fails to parse.
    std::optional<platform::uuid::Uuid> action_id;
    if (const auto value = m.get("action_id")) {
      auto uuid = platform::uuid::Uuid::parse(*value);
      // Names the option, since the parser's message alone would not say which argument was wrong.
      if (!uuid) return std::unexpected("invalid value for --action-id: " + uuid.error().message());
      action_id = *uuid;
    }
    return Delete{required_text(m, "event"), action_id, text(m, "reason_code"), text(m, "public_reason")};
  }
  if (name == "get") {
    return Get{required_text(m, "channel"), number<std::uint32_t>(m, "limit"), m.get_u64("before"), m.get_u64("since"),
               text(m, "kinds")};
  }
  if (name == "thread") {
    return Thread{text(m, "channel"), text(m, "event"), text(m, "link"), number<std::uint32_t>(m, "limit"),
                  number<std::uint32_t>(m, "depth_limit")};
  }
  if (name == "search") {
    return Search{text(m, "query"), text(m, "author"), m.get_u64("since"), number<std::uint32_t>(m, "limit")};
  }
  if (name == "vote") return Vote{required_text(m, "event"), required_text(m, "direction")};
  // Reached when a subcommand is declared in command() but has no branch above.
  return unknown_subcommand("messages", name);
}

// `cmd` is taken by value so that it lives in the coroutine frame; the pointers from get_if below
// point into it. `client` is only a reference and must outlive the returned task. The format goes
// to the three reading commands alone, as the others take none.
CommandTask dispatch(MessagesCmd cmd, VornClient& client, OutputFormat format) {
  if (auto* send = std::get_if<SendMessageParams>(&cmd)) co_return co_await cmd_send_message(client, std::move(*send));
  if (auto* diff = std::get_if<SendDiffParams>(&cmd))
    co_return co_await cmd_send_diff_message(client, std::move(*diff));
  if (auto* edit = std::get_if<Edit>(&cmd)) {
    // Moving both in one call is fine because they are separate members.
    co_return co_await cmd_edit_message(client, std::move(edit->event), std::move(edit->content));
  }
  if (auto* del = std::get_if<Delete>(&cmd)) {
    // Copied first, because the call below also moves the whole Delete. The order in which
    // arguments are evaluated is not fixed, so moving del->event beside *del could leave one of
    // the two with an emptied string.
    std::string event = del->event;
    co_return co_await cmd_delete_message(client, std::move(event), std::move(*del));
  }
  if (auto* get = std::get_if<Get>(&cmd)) co_return co_await cmd_get_messages(client, std::move(*get), format);
  if (auto* thread = std::get_if<Thread>(&cmd)) co_return co_await cmd_get_thread(client, std::move(*thread), format);
  if (auto* search = std::get_if<Search>(&cmd)) co_return co_await cmd_search(client, std::move(*search), format);
  // Seven alternatives are ruled out by now, leaving Vote. If the variant gains a type without a
  // branch above, std::get throws std::bad_variant_access here.
  auto& vote = std::get<Vote>(cmd);
  co_return co_await cmd_vote_on_post(client, std::move(vote.event), std::move(vote.direction));
}

}  // namespace vorn::cli::commands::messages
