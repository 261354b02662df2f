/*
 * Turns a batch of events, together with standing instructions and fetched history, into the text
 * blocks of one agent turn. format_prompt() is the main path: it adds the standing sections when
 * the session lacks them, then a context section with scope and reply instruction, then earlier
 * messages, then the events. Text that comes from messages, profiles or channels goes through
 * neutralize_framing_tags() before it is wrapped in a section, so that order has to be kept.
 * slash_command_for_batch() is a separate path that looks for a command behind leading mentions.
 * Apart from an error log line for an empty batch, the functions work only on their arguments.
 */
#include "vorn-acp/src/prompt_framing/framing.hpp"

#include <algorithm>
#include <array>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-core/nip10.hpp"

namespace vorn::acp {

namespace ascii = platform::text::ascii;
namespace text = platform::text;
namespace log = platform::log;
using platform::nostr::Event;

namespace {

constexpr std::string_view kFramingLogTarget = "vorn_acp::prompt_framing";
// Both limits count characters, not bytes, because they are applied with truncate_chars().
constexpr std::size_t kLabelChars = 64;
constexpr std::size_t kDescriptionChars = 500;

// The names that opens_framing_tag() looks for in foreign text. A section added to the prompt must
// be added here as well, or a message could imitate its tag. Keep the array size in step: a
// missing entry would become an empty name, which matches after nearly any "<".
constexpr std::array<std::string_view, 15> kSectionNames = {
    section::kBase,
    section::kSystem,
    section::kTeamInstructions,
    section::kCoreMemory,
    section::kHuddleInstructions,
    section::kChannelCanvas,
    section::kContext,
    section::kThreadContext,
    section::kConversationContext,
    section::kEvent,
    section::kEvents,
    section::kSteerCancelled,
    section::kSteerNew,
    section::kInterruptCancelled,
    section::kInterruptNew,
};

// Starts with its own line feed because it is appended straight to the scope text; the hints from
// scope_hint() do not, and their callers add one.
constexpr std::string_view kChannelHint =
    "\nHint: Use `vorn messages get --channel <UUID>` for recent messages if needed.";

constexpr std::string_view kSteerNote =
    "Note: A new message arrived while you were working. Continue your in-progress work and incorporate the new "
    "message if it's relevant; if it's unrelated, you may briefly acknowledge it and carry on.";
constexpr std::string_view kInterruptNote =
    "Note: The previous request was interrupted. Please address the new request.\nIf the new request is unrelated to "
    "the previous one, you may briefly acknowledge the interruption.";

// The order of the values is the row order of kHints in scope_hint(), so a new value needs a row
// at the same place.
enum class ContextMode { Included, Partial, AlreadyDelivered, NotIncluded };
// The order is the column order of kHints.
enum class HintColumn { DmFlat, DmThreaded, ChannelThread };

// Looks the hint up by position: Partial with DmFlat is row 1, column 0, the conversation text
// that names `vorn messages get` for full history. No bounds check is made, so the enums and the
// table must change together.
std::string_view scope_hint(ContextMode mode, HintColumn column) {
  static constexpr std::array<std::array<std::string_view, 3>, 4> kHints = {{
      {"Conversation context included below.", "Thread context included below.", "Thread context included below."},
      {"Conversation context included below. Use `vorn messages get --channel <UUID>` for full history if "
       "truncated.",
       "Thread context included below. Use `vorn messages thread --channel <UUID> --event <ID>` for full history if "
       "truncated.",
       "Thread context included below. Use `vorn messages thread --channel <UUID> --event <ID>` for full history if "
       "truncated."},
      {"Earlier conversation context was already delivered in this session. Use `vorn messages get --channel "
       "<UUID>` to re-read it.",
       "Earlier thread context was already delivered in this session. Use `vorn messages thread --channel <UUID> "
       "--event <ID>` to re-read the reply chain.",
       "Earlier thread context was already delivered in this session. Use `vorn messages thread --channel <UUID> "
       "--event <ID>` to re-read it."},
      {"Use `vorn messages get --channel <UUID>` for conversation context.",
       "Use `vorn messages thread --channel <UUID> --event <ID>` to fetch the reply chain.",
       "Use `vorn messages thread --channel <UUID> --event <ID>` to fetch thread context."},
  }};
  return kHints[static_cast<std::size_t>(mode)][static_cast<std::size_t>(column)];
}

// The characters that continue a tag name. Counting the hyphen means that "context-x" is not taken
// for a section named "context".
bool is_name_char(char c) { return ascii::is_alnum(c) || c == '-' || c == '_'; }

std::size_t skip_ascii_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && ascii::is_white_space(s[i])) ++i;
  return i;
}

// Expects lt to be the index of a "<". Blanks after it, a slash, blanks after the slash and any
// letter case are accepted, and no closing ">" is required, so loosely written tags such as "< /
// Context" count too. The index i stays at or below the size, which keeps the subtraction in the
// loop from wrapping.
bool opens_framing_tag(std::string_view s, std::size_t lt) {
  std::size_t i = skip_ascii_blanks(s, lt + 1);
  if (i < s.size() && s[i] == '/') i = skip_ascii_blanks(s, i + 1);
  for (const auto name : kSectionNames) {
    if (s.size() - i < name.size() || !ascii::iequals(s.substr(i, name.size()), name)) continue;
    const auto end = i + name.size();
    // A match must end where the name ends. When one section name begins another, the shorter one
    // fails here on the next letter and the loop goes on to the longer one.
    if (end == s.size() || !is_name_char(s[end])) return true;
  }
  return false;
}

std::string lower_key(std::string_view key) { return ascii::to_lower(text::trim(key)); }

// Lookups use the trimmed, lower-case key, so the map's own keys must be lower case to be found.
// The pointer refers into the map and is good only as long as that entry lives.
const PromptProfile* find_profile(std::string_view key, const ProfileMap& profiles) {
  const auto it = profiles.find(lower_key(key));
  return it == profiles.end() ? nullptr : &it->second;
}

// Trims before cutting, so leading blanks do not use up the limit: a name of 70 characters gives
// its first 64. A blank value gives none, which lets resolve_prompt_label() go on to the next
// choice.
std::optional<std::string> usable_label(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto cut = text::truncate_chars(text::trim(*value), kLabelChars);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

// A key that is not 32 bytes of hex is returned as it came, so the prompt still shows something
// for a malformed author.
std::string npub_of(std::string_view hex) {
  auto bytes = platform::encoding::hex_decode_fixed<32>(hex);
  if (!bytes) return std::string(hex);
  return platform::encoding::encode_npub(*bytes);
}

std::string channel_display(const Uuid& channel, const std::optional<PromptChannelInfo>& info) {
  if (!info) return channel.to_string();
  return info->name + " (#" + channel.to_string() + ")";
}

// Writes compact JSON with commas between items but not after the last; no tags at all give "[]",
// and an empty tag gives an inner "[]".
std::string tags_json(const std::vector<platform::nostr::Tag>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (std::size_t j = 0; j < tags[i].size(); ++j) {
      if (j) out += ',';
      platform::json::append_string(out, tags[i][j]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

// Numbers start at 1 in each call, so in an interrupted turn the earlier events and the new ones
// both begin with "Event 1". The tag line is added outside format_event_block(), which neutralizes
// only its own block.
std::string event_entries(const std::vector<BatchEvent>& events, const Uuid& channel, const PromptInputs& inputs) {
  std::string body;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) body += '\n';
    body += "--- Event " + std::to_string(i + 1) + " (" + events[i].prompt_tag + ") ---\n";
    body += format_event_block(channel, inputs.channel_info, events[i].event, inputs.profiles);
  }
  return body;
}

// Chooses how much the hint may promise. Included is returned only when the history is
// untruncated, was not delivered before and covers the events of the turn, cancelled ones too.
// Without fetched history the choice is between delivered earlier and not included.
ContextMode context_mode(const FlushBatch& batch, const PromptInputs& inputs, const ThreadTags& newest) {
  if (!inputs.context)
    return inputs.context_previously_delivered ? ContextMode::AlreadyDelivered : ContextMode::NotIncluded;
  const auto& context = *inputs.context;
  bool partial = context.truncated || inputs.context_previously_delivered;
  // True as soon as one event, cancelled or new, meets the predicate; the rest are then not
  // parsed.
  auto each_event = [&](auto&& predicate) {
    for (const auto* list : {&batch.cancelled_events, &batch.events}) {
      for (const auto& e : *list) {
        if (predicate(parse_thread_tags(e.event))) return true;
      }
    }
    return false;
  };
  if (context.kind == ConversationContext::Kind::Conversation) {
    // A flat conversation history does not stand for a reply chain, so one threaded event is
    // enough to make it partial.
    partial = partial || each_event([](const ThreadTags& t) { return t.threaded(); });
  } else {
    // A thread history covers one root. With events under roots a and b and the newest under b,
    // the event under a makes the result Partial, as does a missing root message or an event
    // outside a thread.
    partial = partial || !context.root_included || !newest.threaded() ||
              each_event([&](const ThreadTags& t) { return !t.threaded() || t.root != newest.root; });
  }
  return partial ? ContextMode::Partial : ContextMode::Included;
}

// Gives lines such as "[1] Ann (key) (time): text", or an empty body for no messages. Nothing is
// neutralized here; format_prompt() does that for the whole body before wrapping it.
std::string context_messages_body(const ConversationContext& context, const std::optional<ProfileMap>& profiles) {
  std::string body;
  for (std::size_t i = 0; i < context.messages.size(); ++i) {
    const auto& m = context.messages[i];
    if (i) body += '\n';
    body += "[" + std::to_string(i + 1) + "] " + format_prompt_actor(m.author, profiles) + " (" + m.time +
            "): " + m.content;
  }
  return body;
}

// For a message that starts a thread: reply_to is the ID of that message itself, so the wording
// also warns against replying into an older thread.
void append_top_level_instruction(std::string& text, std::string_view reply_to) {
  text += "\nIMPORTANT: This is a new top-level message. For ordinary replies in this turn, use `--reply-to ";
  text += reply_to;
  text +=
      "` on `vorn messages send` — the triggering message is the thread root. Do NOT reply into any other (older) "
      "thread. If the human explicitly asks for a channel-root, top-level, or broadcast post, send that message "
      "without `--reply-to`.";
}

// Decodes a whole UTF-8 character, so white space outside ASCII can be recognised as well; empty
// text is not blank.
bool starts_with_blank(std::string_view s) { return !s.empty() && text::is_white_space(text::decode_utf8(s).value); }

// Offset of the first white-space character, or the size.
std::size_t first_blank(std::string_view s) {
  std::size_t i = 0;
  // Steps by whole characters, and by at least one byte so that the loop always moves forward.
  while (i < s.size() && !starts_with_blank(s.substr(i)))
    i += std::max<std::size_t>(1, text::decode_utf8(s.substr(i)).length);
  return i;
}

// The text after leading mentions, or nothing when a mention cannot be
// taken apart.
std::optional<std::string_view> strip_leading_mentions(std::string_view rest, const std::vector<std::string>& names) {
  // Removes one mention per pass until the text starts with something else. The result is a view
  // into the caller's text, and names should come longest first, as slash_command_for_batch()
  // sorts them.
  for (;;) {
    if ((rest.size() > 10 && rest.starts_with("nostr:npub1")) ||
        (rest.size() > 14 && rest.starts_with("nostr:nprofile1"))) {
      // The key is not decoded: everything up to the next white space goes, including punctuation
      // stuck to it.
      rest = text::trim_start(rest.substr(first_blank(rest)));
      continue;
    }
    if (!rest.starts_with('@')) return rest;
    const auto after = rest.substr(1);
    // Known names are tried first because they may contain blanks, which the fallback below would
    // stop at. The name must be followed by white space or the end, so "Ann" does not match
    // "@Anna".
    const auto name = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      if (n.empty() || after.size() < n.size() || !ascii::iequals(after.substr(0, n.size()), n)) return false;
      const auto tail = after.substr(n.size());
      return tail.empty() || starts_with_blank(tail);
    });
    if (name != names.end()) {
      rest = text::trim_start(after.substr(name->size()));
      continue;
    }
    std::size_t run = 0;
    while (run < after.size() &&
           (ascii::is_alnum(after[run]) || after[run] == '_' || after[run] == '-' || after[run] == '.')) {
      ++run;
    }
    // An "@" with no usable character after it cannot be skipped as a mention, so the caller finds
    // no command.
    if (run == 0) return std::nullopt;
    rest = text::trim_start(after.substr(run));
  }
}

}  // namespace

std::string semantic_section(std::string_view name, std::string_view body) {
  return semantic_section_with_attributes(name, {}, body);
}

// Only attribute values are escaped. Name, keys and body are written as given, so foreign text in
// a body must be neutralized before the call.
std::string semantic_section_with_attributes(std::string_view name,
                                             const std::vector<std::pair<std::string, std::string>>& attributes,
                                             std::string_view body) {
  std::string out = "<";
  out += name;
  for (const auto& [key, value] : attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    out += escape_attribute(value);
    out += '"';
  }
  out += ">\n";
  out += body;
  out += "\n</";
  out += name;
  out += '>';
  return out;
}

// Accepts a body in three forms: already wrapped, headed by the old bracketed line, or bare. With
// name N and heading H, both "[H]", a line feed and "x", and plain "x" give the same section
// around "x". An already wrapped body is returned unchanged, which avoids a second pair of tags.
std::string normalize_semantic_section(std::string_view name, std::string_view legacy_heading, std::string_view body) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  if (body.starts_with(open) && body.ends_with(close)) return std::string(body);
  const std::string heading = "[" + std::string(legacy_heading) + "]\n";
  if (body.starts_with(heading)) body.remove_prefix(heading.size());
  return semantic_section(name, body);
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. An
// ampersand that was already part of an entity is escaped like the others.
std::string escape_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Replaces only the "<" that opens or closes a section name, so "a < b" and other tags stay
// readable. A second pass changes nothing more, since the replaced signs are gone. Real section
// tags must be added afterwards, or they would be replaced too.
std::string neutralize_framing_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' && opens_framing_tag(s, i)) {
      out += "&lt;";
    } else {
      out += s[i];
    }
  }
  return out;
}

// The order of the blocks is the order written here. Team and huddle instructions are left out
// when blank, while the other four are written whenever they are set, even if empty.
std::vector<std::string> StandingContext::sections() const {
  std::vector<std::string> out;
  if (base) out.push_back(semantic_section(section::kBase, text::trim_end(*base)));
  if (system) out.push_back(semantic_section(section::kSystem, *system));
  if (team_instructions) {
    if (const auto t = text::trim(*team_instructions); !t.empty()) {
      out.push_back(semantic_section(section::kTeamInstructions, t));
    }
  }
  if (core_memory) {
    out.push_back(normalize_semantic_section(section::kCoreMemory, kCoreMemoryLegacyHeading, *core_memory));
  }
  if (huddle_instructions) {
    if (const auto t = text::trim(*huddle_instructions); !t.empty()) {
      out.push_back(semantic_section(section::kHuddleInstructions, t));
    }
  }
  if (channel_canvas) {
    out.push_back(normalize_semantic_section(section::kChannelCanvas, kChannelCanvasLegacyHeading, *channel_canvas));
  }
  return out;
}

// Mentions keep tag order, spelling and duplicates. Root and parent are set together or not at
// all, and are lowered in case so that comparing them with each other or across events does not
// depend on how a sender wrote the hex.
ThreadTags parse_thread_tags(const Event& event) {
  ThreadTags t;
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == "p") t.mentions.push_back(tag[1]);
  }
  if (const auto resolved = core::parse_thread_markers(event).resolve()) {
    t.root = ascii::to_lower(resolved->first);
    t.parent = ascii::to_lower(resolved->second);
  }
  return t;
}

std::optional<std::string> resolve_prompt_label(std::string_view pubkey, const std::optional<ProfileMap>& profiles) {
  if (!profiles) return std::nullopt;
  const auto* profile = find_profile(pubkey, *profiles);
  if (profile == nullptr) return std::nullopt;
  if (auto name = usable_label(profile->name)) return name;
  return usable_label(profile->nip05);
}

std::string format_prompt_actor(std::string_view pubkey, const std::optional<ProfileMap>& profiles) {
  if (auto label = resolve_prompt_label(pubkey, profiles)) return *label + " (" + std::string(pubkey) + ")";
  return std::string(pubkey);
}

// A key without a profile counts as human, so missing data leans towards true. An agent's message
// with no mentions gives false, because all_of() holds for an empty list; one mention of someone
// who is not a known agent makes it true.
bool turn_is_human_facing(std::string_view author, const std::vector<std::string>& mentions,
                          const ProfileMap& profiles) {
  auto is_agent = [&](std::string_view key) {
    const auto* profile = find_profile(key, profiles);
    return profile != nullptr && profile->is_agent;
  };
  if (!is_agent(author)) return true;
  return !std::all_of(mentions.begin(), mentions.end(), is_agent);
}

std::string format_event_block(const Uuid& channel, const std::optional<PromptChannelInfo>& channel_info,
                               const Event& event, const std::optional<ProfileMap>& profiles) {
  const auto npub = npub_of(event.pubkey);
  std::string from;
  if (auto label = resolve_prompt_label(event.pubkey, profiles)) {
    from = *label + " (npub: " + npub + ", hex: " + event.pubkey + ")";
  } else {
    from = npub + " (hex: " + event.pubkey + ")";
  }
  std::string block = "Event ID: " + event.id + "\nChannel: " + channel_display(channel, channel_info) +
                      "\nKind: " + std::to_string(event.kind) + "\nFrom: " + from +
                      "\nTime: " + prompt_time_text(event.created_at) + "\nContent: " + event.content;
  block += "\nTags: " + tags_json(event.tags);

  const auto thread = parse_thread_tags(event);
  std::vector<std::string> parsed;
  // A direct reply has the root as its parent, so only the root is listed; a deeper reply gives
  // "parent=b, root=a".
  if (thread.threaded() && thread.parent != thread.root) parsed.push_back("parent=" + *thread.parent);
  if (thread.threaded()) parsed.push_back("root=" + *thread.root);
  if (!thread.mentions.empty()) {
    std::string list;
    for (std::size_t i = 0; i < thread.mentions.size(); ++i) {
      if (i) list += ", ";
      list += format_prompt_actor(thread.mentions[i], profiles);
    }
    parsed.push_back("mentions=[" + list + "]");
  }
  if (!parsed.empty()) {
    block += "\nParsed: ";
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      if (i) block += ", ";
      block += parsed[i];
    }
  }
  // Covers the whole block at once, so names, tags and content are all neutralized before callers
  // put the real section tags around it.
  return neutralize_framing_tags(block);
}

void append_reply_instruction(std::string& text, std::string_view reply_to) {
  text += "\nIMPORTANT: For ordinary replies in this turn, use `--reply-to ";
  text += reply_to;
  text +=
      "` on `vorn messages send` so the conversation stays threaded. If the human explicitly asks for a "
      "channel-root, top-level, or broadcast post, send that message without `--reply-to`. If the requested "
      "destination is ambiguous, ask before sending.";
}

// Adds nothing when the description is missing or holds only white space. Otherwise it becomes a
// single line, so its line breaks cannot start what looks like another scope field.
void append_channel_description(std::string& out, const std::optional<PromptChannelInfo>& channel_info) {
  if (!channel_info || !channel_info->about || channel_info->about->empty()) return;
  std::string joined;
  std::string_view rest = *channel_info->about;
  while (true) {
    // Each carriage return or line feed ends a piece, and empty pieces are skipped: "a", CR, LF,
    // LF, "b" becomes "a b".
    const auto cut = rest.find_first_of("\n\r");
    const auto piece = text::trim(rest.substr(0, cut));
    if (!piece.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += piece;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (joined.empty()) return;
  // A description of 501 characters or more is cut to 500 and gets an ellipsis; one of exactly 500
  // stays whole.
  if (text::count_chars(joined) > kDescriptionChars)
    joined = std::string(text::truncate_chars(joined, kDescriptionChars)) + "…";
  out += "\nDescription: " + joined;
}

// Needs exactly one new event and no cancelled ones, since a command cannot stand for several
// messages. With "Ann" among the names, "@Ann /deploy now" gives "/deploy now", arguments
// included.
std::optional<std::string> slash_command_for_batch(const FlushBatch& batch,
                                                   const std::vector<std::string>& mention_names) {
  if (batch.events.size() != 1 || !batch.cancelled_events.empty()) return std::nullopt;
  std::vector<std::string> names = mention_names;
  // Longest first, so that for "@Ann Lee /x" the name "Ann Lee" is taken before "Ann", which would
  // leave "Lee /x" and hide the command.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const auto rest = strip_leading_mentions(text::trim_start(batch.events.front().event.content), names);
  // The slash must be followed by an ASCII letter or digit, so a lone "/", "//" or "/ x" is not a
  // command.
  if (!rest || rest->size() < 2 || (*rest)[0] != '/' || !ascii::is_alnum((*rest)[1])) return std::nullopt;
  return std::string(*rest);
}

std::vector<std::string> format_prompt(const FlushBatch& batch, const PromptInputs& inputs) {
  std::vector<std::string> blocks;
  // Has to come first, because back() and front() below are undefined on an empty vector.
  // Cancelled events alone do not make a turn.
  if (batch.events.empty()) {
    log::error(kFramingLogTarget, "format_prompt called with empty batch — returning empty prompt");
    return blocks;
  }
  // The last event counts as the newest and decides scope, thread and reply target, so the batch
  // must be in time order.
  const auto& newest = batch.events.back().event;
  const auto thread = parse_thread_tags(newest);
  const bool threaded = thread.threaded();
  const bool dm = inputs.channel_info && inputs.channel_info->is_dm();

  if (!inputs.standing_via_system_prompt && !inputs.standing_in_session) {
    for (auto& s : inputs.standing.sections()) blocks.push_back(std::move(s));
  }

  // Stays empty for a flat direct message and for an agent's channel message that concerns only
  // known agents; the scope then carries no reply instruction. Without profiles, a channel message
  // is treated as facing a human. In a channel thread the target is the root, while a threaded
  // direct message uses the newest event's own ID.
  std::optional<std::string> reply_target;
  if (dm) {
    if (threaded) reply_target = newest.id;
  } else if (!inputs.profiles || turn_is_human_facing(newest.pubkey, thread.mentions, *inputs.profiles)) {
    reply_target = threaded ? *thread.root : newest.id;
  }

  const auto mode = context_mode(batch, inputs, thread);
  const auto display = channel_display(batch.channel_id, inputs.channel_info);
  std::string scope;
  if (dm) {
    scope = "Scope: dm\nChannel: " + display + "\n" +
            std::string(scope_hint(mode, threaded ? HintColumn::DmThreaded : HintColumn::DmFlat));
    if (threaded) {
      scope += "\nThread root: " + *thread.root;
      if (thread.parent != thread.root) scope += "\nParent: " + *thread.parent;
    }
    if (reply_target) append_reply_instruction(scope, *reply_target);
  } else if (threaded) {
    scope = "Scope: thread\nChannel: " + display;
    append_channel_description(scope, inputs.channel_info);
    scope += "\nThread root: " + *thread.root;
    if (thread.parent != thread.root) scope += "\nParent: " + *thread.parent;
    scope += "\n" + std::string(scope_hint(mode, HintColumn::ChannelThread));
    if (reply_target) append_reply_instruction(scope, *reply_target);
  } else {
    scope = "Scope: channel\nChannel: " + display;
    append_channel_description(scope, inputs.channel_info);
    scope += kChannelHint;
    if (reply_target) append_top_level_instruction(scope, *reply_target);
  }
  // The scope holds channel names and descriptions that people wrote, so it is neutralized before
  // the section tags go on.
  blocks.push_back(semantic_section(section::kContext, neutralize_framing_tags(scope)));

  if (inputs.context) {
    const auto& context = *inputs.context;
    const auto name =
        context.kind == ConversationContext::Kind::Thread ? section::kThreadContext : section::kConversationContext;
    blocks.push_back(
        semantic_section_with_attributes(name,
                                         {{"included", std::to_string(context.messages.size())},
                                          {"total", std::to_string(context.total)},
                                          {"truncated", context.truncated ? "true" : "false"}},
                                         neutralize_framing_tags(context_messages_body(context, inputs.profiles))));
  }

  if (batch.cancelled_events.empty()) {
    // A single event carries its prompt tag as an attribute and has no numbered heading; several
    // events get a count and headings instead.
    if (batch.events.size() == 1) {
      blocks.push_back(semantic_section_with_attributes(
          section::kEvent, {{"type", batch.events.front().prompt_tag}},
          format_event_block(batch.channel_id, inputs.channel_info, newest, inputs.profiles)));
    } else {
      blocks.push_back(semantic_section_with_attributes(section::kEvents,
                                                        {{"count", std::to_string(batch.events.size())}},
                                                        event_entries(batch.events, batch.channel_id, inputs)));
    }
    return blocks;
  }

  // An unset choice counts as steering, so section names and closing note tell the agent to carry
  // on with its work.
  const bool steer = batch.steer_framing.value_or(true);
  blocks.push_back(semantic_section(steer ? section::kSteerCancelled : section::kInterruptCancelled,
                                    event_entries(batch.cancelled_events, batch.channel_id, inputs)));
  const auto new_name = steer ? section::kSteerNew : section::kInterruptNew;
  if (batch.events.size() == 1) {
    blocks.push_back(semantic_section(new_name, event_entries(batch.events, batch.channel_id, inputs)));
  } else {
    blocks.push_back(semantic_section_with_attributes(new_name, {{"count", std::to_string(batch.events.size())}},
                                                      event_entries(batch.events, batch.channel_id, inputs)));
  }
  // The note stands last and outside any section, after both the earlier and the new events.
  blocks.emplace_back(steer ? kSteerNote : kInterruptNote);
  return blocks;
}

}  // namespace vorn::acp
