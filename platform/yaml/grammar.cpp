#include "platform/yaml/grammar.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace vorn::platform::yaml::detail {

namespace {

// The position of a byte of `text`, for the scanner's own refusals, which
// give only an offset; columns count characters, as the parser's marks do.
Mark mark_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Mark mark;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++mark.line;
      mark.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++mark.column;
    }
  }
  return mark;
}

// The byte offset of the character at `index`.
std::size_t byte_of_char(std::string_view text, std::size_t index) {
  std::size_t b = 0;
  for (std::size_t c = 0; c < index && b < text.size(); ++c) {
    const auto lead = static_cast<unsigned char>(text[b]);
    b += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::min(b, text.size());
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of a "\uXXXX" escape at `at`, or nothing.
std::optional<unsigned> u_escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!is_hex(text[i])) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(text[i] <= '9' ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
  }
  return v;
}

bool flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// What may follow a ":" that begins a plain scalar in a flow collection.
bool plain_safe(char c) { return c != '\0' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && !flow_indicator(c); }

// An indicator right after a "?" in a flow collection: the two begin a
// plain scalar in YAML 1.2 ([??], [?#]), where libyaml's scanner reads a
// key's indicator and then refuses or misreads what follows. (A "?" glued
// to what can begin a plain scalar itself is glued_question's.)
bool question_indicator(char c) { return c != '\0' && std::strchr("?:#&*!|>'\"%@`", c) != nullptr; }

// The first character of [first, last] (all of three bytes in UTF-8) that
// `text` neither holds nor names in hex, as an escape would: empty when
// there is none.
std::string free_character(std::string_view text, char32_t first, char32_t last) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char32_t c = first; c <= last; ++c) {
    const std::string bytes{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                            static_cast<char>(0x80 | (c & 0x3F))};
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(c));
    if (text.find(bytes) == std::string_view::npos && lower.find(hex) == std::string::npos) return bytes;
  }
  return {};
}

// What ends an anchor's or an alias's name in YAML 1.2: a blank, a line's
// end, a flow indicator, the text's end.
bool ends_name(char c) { return !plain_safe(c); }

// The letters of a name libyaml's scanner reads.
bool name_letter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }

// The byte where the line that holds the byte `at` begins.
std::size_t line_start(std::string_view text, std::size_t at) {
  while (at > 0 && !is_break(text[at - 1])) --at;
  return at;
}

// The byte past the blanks from `at` on.
std::size_t past_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Blanks from `at` to the line's end, or to a comment.
bool blank_or_comment(std::string_view text, std::size_t at) {
  at = past_blanks(text, at);
  return at == text.size() || is_break(text[at]) || text[at] == '#';
}

// Whether the text holds what make_edits mends: a ":" or a tag right before
// a flow indicator somewhere, a ":" that may begin a plain scalar or that a
// "?" follows, a "\u" escape of a surrogate, a name after "&" or "*" that
// holds what libyaml's names do not, or a tab. Most texts hold none, and are
// scanned once.
bool may_need_edits(std::string_view text) {
  if (text.find('\t') != std::string_view::npos) return true;
  // Every case below begins at one of these: the rest is passed over with a
  // look-up, not a test of each case.
  static constexpr std::array<bool, 256> kBegins = [] {
    std::array<bool, 256> begins{};
    for (const char c : std::string_view(":&*\\?!")) begins[static_cast<unsigned char>(c)] = true;
    return begins;
  }();
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (!kBegins[static_cast<unsigned char>(text[i])]) continue;
    const char next = text[i + 1];
    if (text[i] == ':' && (flow_indicator(next) || next == '?')) return true;
    if (text[i] == '&' || text[i] == '*') {
      std::size_t end = i + 1;
      while (end < text.size() && name_letter(text[end])) ++end;
      if (end < text.size() && !ends_name(text[end])) return true;
    }
    // Not inside a word: "https://x" begins nothing.
    if (text[i] == ':' && plain_safe(next) && (i == 0 || std::strchr(" \t\r\n[{,?:", text[i - 1]) != nullptr))
      return true;
    if (text[i] == '\\' && next == 'u' && i + 2 < text.size() && (text[i + 2] | 0x20) == 'd') return true;
    if (text[i] == '?' && question_indicator(next)) return true;
    if (text[i] == '!') {
      std::size_t end = i + 1;
      while (end < text.size() && std::strchr(" \t\r\n,[]{}", text[end]) == nullptr) ++end;
      if (end < text.size() && flow_indicator(text[end])) return true;
      i = end - 1;  // what the tag spans holds no other
    }
  }
  return false;
}

// What libyaml's scanner reads otherwise than YAML 1.2 without refusing
// it: where, and whether a letter mends it (`letter`) or a name of its own
// (an anchor's or an alias's).
struct Misread {
  yaml_mark_t at{};
  bool letter = true;
};

// The first ":" that libyaml's scanner takes for a value's indicator where
// YAML 1.2 reads it as the first character of a plain scalar: in a flow
// collection, followed by what a plain scalar may hold, and where a node
// may begin (after "[", "{", ",", a key's or a value's indicator, an anchor
// or a tag). After a node it stays an indicator ([a: b], {"a":b}). So is
// the first "?" that an indicator follows in a flow collection. And the
// first anchor or alias whose name libyaml's scanner ends before YAML 1.2
// does (at a ":" or a "?", [&a:b x]). Scans until then; `ended` when it
// scanned the whole text.
std::optional<Misread> first_misread(yaml_parser_t& scanner, std::string_view text, bool& ended) {
  Positions positions(text);
  yaml_token_type_t before = YAML_NO_TOKEN;
  // Counted from the tokens: the scanner's own count runs ahead of the
  // tokens it hands over where a flow collection may be a key (one that
  // begins a line of its own).
  std::size_t flow_depth = 0;
  const auto look = [&](const yaml_token_t& token) -> std::optional<Misread> {
    const yaml_token_type_t type = token.type;
    const yaml_mark_t start = token.start_mark;
    const yaml_token_type_t previous = std::exchange(before, type);
    if (type == YAML_FLOW_SEQUENCE_START_TOKEN || type == YAML_FLOW_MAPPING_START_TOKEN) ++flow_depth;
    if ((type == YAML_FLOW_SEQUENCE_END_TOKEN || type == YAML_FLOW_MAPPING_END_TOKEN) && flow_depth > 0) --flow_depth;
    if ((type == YAML_ANCHOR_TOKEN || type == YAML_ALIAS_TOKEN) && !ends_name(positions.at(token.end_mark.index)))
      return Misread{start, false};
    if (type == YAML_KEY_TOKEN && flow_depth > 0 && positions.at(start.index) == '?' &&
        question_indicator(positions.at(start.index + 1)))
      return Misread{start};
    if (type == YAML_VALUE_TOKEN && positions.at(start.index) == ':' && plain_safe(positions.at(start.index + 1))) {
      switch (previous) {
        case YAML_FLOW_SEQUENCE_START_TOKEN:
        case YAML_FLOW_MAPPING_START_TOKEN:
        case YAML_FLOW_ENTRY_TOKEN:
        case YAML_KEY_TOKEN:
        case YAML_VALUE_TOKEN:
        case YAML_ANCHOR_TOKEN:
        case YAML_TAG_TOKEN:
          return Misread{start};
        default:
          break;
      }
    }
    return std::nullopt;
  };
  yaml_token_t token{};
  while (!ended && yaml_parser_scan(&scanner, &token) != 0) {
    ended = token.type == YAML_STREAM_END_TOKEN;
    const std::optional<Misread> misread = look(token);
    yaml_token_delete(&token);
    if (misread) return misread;
  }
  // A refusal: the tokens the scanner had made but not handed over yet
  // (it holds them while what they begin may still be a key) may hold a
  // misread that the refused text follows ([?>] on a line of its own).
  if (!ended)
    for (const yaml_token_t* queued = scanner.tokens.head; queued != scanner.tokens.tail; ++queued)
      if (const std::optional<Misread> misread = look(*queued)) return misread;
  return std::nullopt;
}

}  // namespace

// The scanner's refusals that YAML 1.2 would not make, each mended in turn
// (a scan of the whole text per edit, which is why edits are bounded): the
// text is scanned again from its start after each, the scanner having no
// way to go on after a refusal. What is left is the scanner's own refusal,
// which the grammar meets and reports.
void Grammar::make_edits(std::string_view input) {
  if (!may_need_edits(input)) return;
  std::string text(input);
  while (edits_.size() < kMaxEdits) {
    yaml_parser_t scanner{};
    if (yaml_parser_initialize(&scanner) == 0) break;
    yaml_parser_set_input_string(&scanner, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    bool ended = false;
    if (const std::optional<Misread> misread = first_misread(scanner, text, ended)) {
      yaml_parser_delete(&scanner);
      if (!misread->letter) {
        if (!rename(text, misread->at)) break;
        continue;
      }
      const Edit edit{misread->at.index, byte_of_char(text, misread->at.index), misread->at.line, 1, 1, true};
      text.insert(edit.byte, 1, 'x');
      edits_.push_back(edit);
      continue;
    }
    const Refusal refusal{scanner.problem != nullptr ? scanner.problem : "",
                          scanner.context != nullptr ? scanner.context : "", scanner.problem_mark, scanner.context_mark,
                          scanner.indent};
    const bool scanner_error = scanner.error == YAML_SCANNER_ERROR;
    // The texts are libyaml's own constants, which outlive the scanner.
    yaml_parser_delete(&scanner);
    if (ended || !scanner_error || !mend(text, refusal)) break;
  }
  if (!edits_.empty()) edited_ = std::move(text);
}

// One refusal mended, as an edit made to `text`; false when it is one
// YAML 1.2 makes too.
bool Grammar::mend(std::string& text, const Refusal& refusal) {
  const yaml_mark_t& mark = refusal.problem_mark;
  const std::size_t at = byte_of_char(text, mark.index);
  const char here = at < text.size() ? text[at] : '\0';
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  const std::string_view problem = refusal.problem;
  const std::string_view context = refusal.context;
  Edit edit{mark.index, at, mark.line, 1, 1};
  if (problem == "found unexpected ':'" && context == "while scanning a plain scalar" && here == ':' &&
      flow_indicator(next)) {
    ++edit.index;
    ++edit.byte;
    text.insert(edit.byte, 1, ' ');
  } else if (problem == "found unexpected ':'" && context == "while scanning a plain scalar" && here == ':' &&
             next == '?') {
    // ":?" inside a flow collection's plain scalar is text in YAML 1.2.
    if (stand_in_.empty()) stand_in_ = free_character(text, 0xE100, 0xE1FF);
    if (stand_in_.empty()) return false;
    edit = Edit{mark.index + 1, at + 1, mark.line, 0, static_cast<std::ptrdiff_t>(stand_in_.size()) - 1};
    text.replace(edit.byte, 1, stand_in_);
  } else if (problem == "did not find expected whitespace or line break" && context == "while scanning a tag" &&
             flow_indicator(here)) {
    text.insert(edit.byte, 1, ' ');
  } else if (problem == "found invalid Unicode character escape code" && at >= 2) {
    const auto high = u_escape(text, at - 2);
    const auto low = u_escape(text, at + 4);
    if (!high || !low || *high < 0xD800 || *high > 0xDBFF || *low < 0xDC00 || *low > 0xDFFF) return false;
    const unsigned code = 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
    char escaped[11];
    std::snprintf(escaped, sizeof escaped, "\\U%08X", code);
    edit = Edit{mark.index - 2, at - 2, mark.line, -2, -2};
    text.replace(edit.byte, 12, escaped, 10);
  } else if (problem == "did not find expected alphabetic or numeric character" &&
             (context == "while scanning an anchor" || context == "while scanning an alias")) {
    return rename(text, refusal.context_mark);
  } else if (here == '\t') {
    return mend_tab(text, refusal);
  } else if (problem == "found character that cannot start any token") {
    // Right after an anchor's or an alias's name of libyaml's letters: a
    // character of the name in YAML 1.2 ([&a@ x]).
    std::size_t name = at;
    while (name > 0 && name_letter(text[name - 1])) --name;
    if (name == 0 || (text[name - 1] != '&' && text[name - 1] != '*')) return false;
    const std::size_t sign = name - 1;
    if (sign > 0 && !is_blank(text[sign - 1]) && !is_break(text[sign - 1]) && !flow_indicator(text[sign - 1]))
      return false;
    const auto back = static_cast<std::size_t>(at - sign);  // ASCII all the way
    return rename(text, yaml_mark_t{mark.index - back, mark.line, mark.column - back});
  } else {
    return false;
  }
  edits_.push_back(edit);
  return true;
}

// A tab the scanner refused where YAML 1.2 reads it: in the blanks that
// separate a node from the "-", "?" or ":" before it (- \ta), which become
// spaces (what follows may then be no block collection: a tab is no
// indentation); on a line of blanks, or of blanks and a comment, between
// nodes (which become spaces), or after a plain scalar less indented than
// its next line would be (whose first tab becomes the "#" of a comment,
// which ends the scalar as that line does in YAML 1.2); or as the first
// character of a block's first line of text.
bool Grammar::mend_tab(std::string& text, const Refusal& refusal) {
  const yaml_mark_t& mark = refusal.problem_mark;
  const std::size_t at = byte_of_char(text, mark.index);
  const std::size_t begins = line_start(text, at);
  const auto spaces_before = [&] {
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(begins),
                       text.begin() + static_cast<std::ptrdiff_t>(at), [](char c) { return c == ' '; });
  };
  Edit edit{mark.index, at, mark.line, 0, 0};
  edit.column = mark.column;
  if (refusal.problem == "found a tab character that violates indentation" &&
      refusal.context == "while scanning a plain scalar") {
    if (!spaces_before() || !blank_or_comment(text, at)) return false;
    text[at] = '#';
    edits_.push_back(edit);
    return true;
  }
  if (refusal.problem == "found a tab character where an indentation space is expected" &&
      refusal.context == "while scanning a block scalar")
    return mend_block_tab(text, refusal);
  if (refusal.problem != "found character that cannot start any token") return false;
  std::size_t indicator = at;
  while (indicator > begins && is_blank(text[indicator - 1])) --indicator;
  if (indicator == begins) {
    if (!blank_or_comment(text, at)) return false;
  } else {
    // Right after the indicator, itself after a blank or at the line's
    // start ("-" and "?"; a ":" may follow its key).
    const char c = text[--indicator];
    const bool alone = indicator == begins || is_blank(text[indicator - 1]);
    if (!(c == ':' || ((c == '-' || c == '?') && alone))) return false;
    edit.tab = true;
  }
  for (std::size_t i = at; i < text.size() && is_blank(text[i]); ++i) text[i] = ' ';
  edits_.push_back(edit);
  return true;
}

// A block whose first line of text starts with a tab after its spaces,
// with no indicator of its indentation: that line's spaces are its
// indentation in YAML 1.2, where libyaml refuses the tab. Given as the
// indicator, which libyaml counts from the indentation around the block.
// Refused still where YAML 1.2 refuses: a leading empty line with more
// spaces, a line no deeper than the block around it.
bool Grammar::mend_block_tab(std::string& text, const Refusal& refusal) {
  const std::size_t at = byte_of_char(text, refusal.problem_mark.index);
  const std::size_t header = byte_of_char(text, refusal.context_mark.index);
  const std::size_t spaces = refusal.problem_mark.column;
  if (header + 1 >= text.size() || (text[header] != '|' && text[header] != '>')) return false;
  for (std::size_t i = header + 1; i < text.size() && !is_blank(text[i]) && !is_break(text[i]); ++i)
    if (text[i] >= '1' && text[i] <= '9') return false;
  std::size_t line = header;
  while (line < at && !is_break(text[line])) ++line;
  // The lines between the header and this one hold spaces alone.
  const std::size_t this_line = line_start(text, at);
  for (std::size_t i = line; i < this_line; ++i) {
    if (is_break(text[i])) {
      line = i + 1;
    } else if (text[i] != ' ' || i - line >= spaces) {
      return false;
    }
  }
  const std::size_t around = static_cast<std::size_t>(std::max(refusal.indent, 0));
  if (spaces < around + 1 || spaces < 1 || spaces - around > 9) return false;
  Edit edit{refusal.context_mark.index + 1, header + 1, refusal.context_mark.line, 1, 1};
  text.insert(edit.byte, 1, static_cast<char>('0' + (spaces - around)));
  edits_.push_back(edit);
  return true;
}

// The anchor or alias at `at` (its "&" or "*"), its name as YAML 1.2 ends
// it, given a name libyaml's scanner reads: the same one wherever it is
// used, and none that the text holds. False when the name is empty.
bool Grammar::rename(std::string& text, const yaml_mark_t& at) {
  const std::size_t begin = byte_of_char(text, at.index) + 1;
  std::size_t end = begin;
  while (end < text.size() && !ends_name(text[end])) ++end;
  if (end == begin) return false;
  const std::string name = text.substr(begin, end - begin);
  auto given = std::find_if(names_.begin(), names_.end(), [&](const auto& n) { return n.first == name; });
  if (given == names_.end()) {
    std::string fresh;
    for (std::size_t n = names_.size();; ++n) {
      fresh = "_" + std::to_string(n);
      if (text.find(fresh) == std::string::npos) break;
    }
    given = names_.emplace(names_.end(), name, std::move(fresh));
  }
  std::size_t characters = 0;
  for (const char c : name) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  const std::string& to = given->second;
  const Edit edit{at.index + 1, begin, at.line,
                  static_cast<std::ptrdiff_t>(to.size()) - static_cast<std::ptrdiff_t>(characters),
                  static_cast<std::ptrdiff_t>(to.size()) - static_cast<std::ptrdiff_t>(name.size())};
  text.replace(begin, name.size(), to);
  edits_.push_back(edit);
  return true;
}

bool Grammar::lettered(const yaml_mark_t& start) const {
  return std::any_of(edits_.begin(), edits_.end(), [&](const Edit& e) { return e.letter && e.index == start.index; });
}

Mark Grammar::mark(const yaml_mark_t& m) const {
  Mark shown = mark_of(m);
  for (const Edit& e : edits_)
    if (e.line == m.line && e.index < m.index) shown.column -= static_cast<int>(e.added);
  return shown;
}

std::size_t Grammar::original_offset(std::size_t offset) const {
  std::ptrdiff_t shift = 0;
  for (const Edit& e : edits_)
    if (e.byte < offset) shift += e.added_bytes;
  return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) - shift);
}

namespace {

std::string_view text_of(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

}  // namespace

Grammar::Grammar(std::string_view input, std::string_view text, bool ends_line)
    : text_(text), positions_(input), blocks_(input), ends_line_(ends_line), quoted_(input) {
  make_edits(input);
  if (!edits_.empty()) {
    input = edited_;
    positions_ = Positions(edited_);
    blocks_ = Positions(edited_);
    quoted_ = Positions(edited_);
  }
  if (yaml_parser_initialize(&parser_) == 0) {
    error_ = YamlError{"not enough memory to read the YAML"};
    return;
  }
  initialized_ = true;
  // Read where it lies: the scanner only ever reads the bytes.
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  spent_.reserve(8);
  states_.reserve(16);
}

Grammar::~Grammar() {
  release();
  for (std::size_t i = 0; i < count_; ++i) yaml_token_delete(&queue_[(head_ + i) % kQueue]);
  if (initialized_) yaml_parser_delete(&parser_);
}

// ---- tokens -----------------------------------------------------------------

// The next token; null when the scanner refuses the text.
[[gnu::always_inline]] inline const yaml_token_t* Grammar::peek() {
  return count_ > 0 || scan(0) ? &queue_[head_] : nullptr;
}

// The token `ahead` places after it.
[[gnu::always_inline]] inline const yaml_token_t* Grammar::peek(std::size_t ahead) {
  return count_ > ahead || scan(ahead) ? &queue_[(head_ + ahead) % kQueue] : nullptr;
}

bool Grammar::scan(std::size_t ahead) {
  while (count_ <= ahead) {
    const yaml_token_t& token = queue_[(head_ + count_) % kQueue];
    if (yaml_parser_scan(&parser_, &queue_[(head_ + count_) % kQueue]) == 0) return scanner_refused();
    ++count_;
    if (token.type == YAML_SCALAR_TOKEN && (!block_indentation_found(token) || !quoted_lines_indented(token)))
      return false;
  }
  return true;
}

// A block scalar whose indentation is found from its first line of text
// has no leading empty line with more spaces than that line: libyaml takes
// the deepest such line for the indentation and ends the block before the
// text, which it then reads as what follows the block (a comment, a key)
// where YAML 1.2 refuses. Checked as the scanner hands the scalar over,
// while its indentation is the block's around it.
bool Grammar::block_indentation_found(const yaml_token_t& scalar) {
  const yaml_scalar_style_t style = scalar.data.scalar.style;
  if (style != YAML_LITERAL_SCALAR_STYLE && style != YAML_FOLDED_SCALAR_STYLE) return true;
  std::size_t i = scalar.start_mark.index + 1;
  const auto is_break = [](char c) { return c == '\n' || c == '\r' || c == '\0'; };
  for (char c = blocks_.at(i); !is_break(c); c = blocks_.at(++i))
    if (c >= '1' && c <= '9' && i <= scalar.start_mark.index + 2) return true;
  yaml_mark_t deepest{};
  std::size_t line = scalar.start_mark.line;
  std::size_t most = 0;
  while (blocks_.at(i) != '\0') {
    i += blocks_.at(i) == '\r' && blocks_.at(i + 1) == '\n' ? 2 : 1;
    ++line;
    std::size_t spaces = 0;
    while (blocks_.at(i + spaces) == ' ') ++spaces;
    i += spaces;
    if (!is_break(blocks_.at(i))) {
      const auto least = static_cast<std::size_t>(std::max(1, parser_.indent + 1));
      if (spaces >= least && most > spaces)
        return refuse("while scanning a block scalar", scalar.start_mark,
                      "found a leading empty line with more spaces than the first line of text", deepest);
      return true;
    }
    if (spaces > most) {
      most = spaces;
      deepest = yaml_mark_t{i, line, spaces};
    }
  }
  return true;
}

// A quoted scalar over lines in a block has each line after its first
// indented past that block, by spaces (a tab is no indentation), or holds
// nothing but spaces: libyaml's scanner holds them to nothing. (A flow
// collection's lines are not held to its block's indentation either.)
// Checked as the scanner hands the scalar over, while its indentation is
// the block's around it.
bool Grammar::quoted_lines_indented(const yaml_token_t& scalar) {
  const yaml_scalar_style_t style = scalar.data.scalar.style;
  if (style != YAML_SINGLE_QUOTED_SCALAR_STYLE && style != YAML_DOUBLE_QUOTED_SCALAR_STYLE) return true;
  if (scalar.start_mark.line == scalar.end_mark.line || parser_.flow_level > 0 || parser_.indent < 0) return true;
  const auto least = static_cast<std::size_t>(parser_.indent + 1);
  std::size_t line = scalar.start_mark.line;
  for (std::size_t i = scalar.start_mark.index + 1; i < scalar.end_mark.index;) {
    const char c = quoted_.at(i++);
    if (c != '\n' && c != '\r') continue;
    if (c == '\r' && quoted_.at(i) == '\n') ++i;
    ++line;
    std::size_t spaces = 0;
    while (quoted_.at(i + spaces) == ' ') ++spaces;
    const char first = quoted_.at(i + spaces);
    if (spaces < least && first != '\n' && first != '\r')
      return refuse("while scanning a quoted scalar", scalar.start_mark,
                    "found a continuation line that is not indented enough", yaml_mark_t{i + spaces, line, spaces});
  }
  return true;
}

// The tab made a space that separated a node starting at `start` from the
// block indicator before it, with nothing but blanks between; null when
// there is none.
const Grammar::Edit* Grammar::tab_before(const yaml_mark_t& start) {
  for (const Edit& e : edits_) {
    if (!e.tab || e.line != start.line || e.index >= start.index) continue;
    bool blanks = true;
    for (std::size_t i = e.index; i < start.index && blanks; ++i) blanks = positions_.at(i) == ' ';
    if (blanks) return &e;
  }
  return nullptr;
}

// The scanner's refusal: what, where, and what it was reading.
[[gnu::cold, gnu::noinline]] bool Grammar::scanner_refused() {
  if (error_) return false;
  if (parser_.error == YAML_MEMORY_ERROR) {
    error_ = YamlError{"not enough memory to read the YAML"};
    return false;
  }
  const std::string problem = parser_.problem != nullptr ? parser_.problem : "unreadable YAML";
  if (parser_.error == YAML_READER_ERROR) {
    error_ = YamlError{problem + at(mark_at(text_, original_offset(parser_.problem_offset)))};
    return false;
  }
  std::string out = problem + at(mark(parser_.problem_mark));
  if (parser_.context != nullptr) out += std::string(" (") + parser_.context + at(mark(parser_.context_mark)) + ")";
  error_ = YamlError{std::move(out)};
  return false;
}

// A token with text stays alive until the next node is asked for: the node
// may show it. The others own nothing.
[[gnu::always_inline]] inline void Grammar::skip() {
  yaml_token_t& token = queue_[head_];
  switch (token.type) {
    case YAML_SCALAR_TOKEN:
    case YAML_ANCHOR_TOKEN:
    case YAML_TAG_TOKEN:
    case YAML_ALIAS_TOKEN:
      spent_.push_back(token);
      break;
    default:
      yaml_token_delete(&token);
      break;
  }
  head_ = (head_ + 1) % kQueue;
  --count_;
}

void Grammar::release() {
  for (auto& token : spent_) yaml_token_delete(&token);
  spent_.clear();
}

// ---- the grammar --------------------------------------------------------------

Grammar::State Grammar::pop_state() {
  const State s = states_.back();
  states_.pop_back();
  return s;
}

bool Grammar::fail(std::string what, const Mark& mark) {
  if (!error_) error_ = YamlError{std::move(what) + at(mark)};
  return false;
}

bool Grammar::refuse(const char* problem, const yaml_mark_t& where) { return fail(problem, mark(where)); }

bool Grammar::refuse(const char* context, const yaml_mark_t& context_mark, const char* problem,
                     const yaml_mark_t& where) {
  if (!error_)
    error_ = YamlError{std::string(problem) + at(mark(where)) + " (" + context + at(mark(context_mark)) + ")"};
  return false;
}

// A comment right after a quoted scalar, a flow collection's start or end,
// or a "," between entries is no comment in YAML 1.2, which wants a blank
// before the "#".
bool Grammar::comment_gap(const yaml_mark_t& end) {
  if (positions_.at(end.index) != '#') return true;
  return fail("a comment needs a blank before its `#`", mark(end));
}

// A node that no token of its own stands for: an empty scalar, a
// collection's implicit end.
[[gnu::always_inline]] inline bool Grammar::at_mark(Raw& raw, Raw::Kind kind, const yaml_mark_t& mark) {
  raw = Raw{};
  raw.kind = kind;
  raw.start = mark;
  return true;
}

// "?x" in a flow collection: libyaml's scanner reads a key indicator and
// then a plain scalar right behind it, where YAML 1.2 reads one plain
// scalar that begins with "?" (an indicator wants a blank after it).
bool Grammar::glued_question(const yaml_token_t& key) {
  if (key.end_mark.index != key.start_mark.index + 1 || positions_.at(key.start_mark.index) != '?') return false;
  // Not glued when a blank follows: no token is looked at beyond the key
  // then, so a refusal further on is met where libyaml's parser meets it.
  if (std::strchr(" \t\r\n", positions_.at(key.end_mark.index)) != nullptr) return false;
  const yaml_token_t* next = peek(1);
  return next != nullptr && next->type == YAML_SCALAR_TOKEN && next->data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
         next->start_mark.index == key.end_mark.index;
}

// A block scalar the text's end cut in a content line: libyaml gives that
// line no break then, where the chomping (but strip) keeps it. Only such a
// scalar can end short of one: any other line of it ended with its break.
bool Grammar::cut_at_end(const yaml_token_t& scalar) {
  const auto& s = scalar.data.scalar;
  if (s.style != YAML_LITERAL_SCALAR_STYLE && s.style != YAML_FOLDED_SCALAR_STYLE) return false;
  if (s.length == 0 || s.value[s.length - 1] == '\n' || positions_.at(scalar.end_mark.index) != '\0') return false;
  // The header: "|" or ">", then a chomping and an indentation in either
  // order.
  const std::size_t header = scalar.start_mark.index;
  const char first = positions_.at(header + 1);
  if (first == '-') return false;
  return !((first == '+' || (first >= '1' && first <= '9')) && positions_.at(header + 2) == '-');
}

bool Grammar::produce(Raw& raw) {
  while (true) {
    switch (state_) {
      case State::stream_start: {
        const yaml_token_t* token = peek();
        if (token == nullptr) return false;
        if (token->type != YAML_STREAM_START_TOKEN)
          return refuse("did not find expected <stream-start>", token->start_mark);
        skip();
        state_ = State::document_start;
        continue;
      }
      case State::document_start: {
        const yaml_token_t* token = peek();
        if (token == nullptr) return false;
        if (token->type == YAML_STREAM_END_TOKEN) {
          state_ = State::end;
          return at_mark(raw, Raw::Kind::document_end, token->start_mark);
        }
        const bool explicit_start = token->type == YAML_VERSION_DIRECTIVE_TOKEN ||
                                    token->type == YAML_TAG_DIRECTIVE_TOKEN || token->type == YAML_DOCUMENT_START_TOKEN;
        if (!directives()) return false;
        states_.push_back(State::document_end);
        if (!explicit_start) {
          state_ = State::block_node;
          continue;
        }
        token = peek();
        if (token == nullptr) return false;
        if (token->type != YAML_DOCUMENT_START_TOKEN)
          return refuse("did not find expected <document start>", token->start_mark);
        skip();
        state_ = State::document_content;
        continue;
      }
      case State::document_content: {
        const yaml_token_t* token = peek();
        if (token == nullptr) return false;
        switch (token->type) {
          case YAML_VERSION_DIRECTIVE_TOKEN:
          case YAML_TAG_DIRECTIVE_TOKEN:
          case YAML_DOCUMENT_START_TOKEN:
          case YAML_DOCUMENT_END_TOKEN:
          case YAML_STREAM_END_TOKEN:
            state_ = pop_state();
            return at_mark(raw, Raw::Kind::scalar, token->start_mark);
          default:
            return node(raw, true, false);
        }
      }
      case State::document_end: {
        const yaml_token_t* token = peek();
        if (token == nullptr) return false;
        at_mark(raw, Raw::Kind::document_end, token->start_mark);
        if (token->type == YAML_DOCUMENT_END_TOKEN) skip();
        state_ = State::end;
        return true;
      }
      case State::block_node:
        return node(raw, true, false);
      case State::block_node_or_indentless_sequence:
        return node(raw, true, true);
      case State::flow_node:
        return node(raw, false, false);
      case State::block_sequence_first_entry:
      case State::block_sequence_entry:
        return block_sequence_entry(raw, state_ == State::block_sequence_first_entry);
      case State::indentless_sequence_entry:
        return indentless_sequence_entry(raw);
      case State::block_mapping_first_key:
      case State::block_mapping_key:
        return block_mapping_key(raw, state_ == State::block_mapping_first_key);
      case State::block_mapping_value:
        return block_mapping_value(raw);
      case State::flow_sequence_first_entry:
      case State::flow_sequence_entry:
        return flow_sequence_entry(raw, state_ == State::flow_sequence_first_entry);
      case State::flow_sequence_entry_mapping_key:
        return flow_sequence_entry_mapping_key(raw);
      case State::flow_sequence_entry_mapping_value:
        return flow_value(raw, YAML_FLOW_SEQUENCE_END_TOKEN, State::flow_sequence_entry_mapping_end);
      case State::flow_sequence_entry_mapping_end: {
        const yaml_token_t* token = peek();
        if (token == nullptr) return false;
        state_ = State::flow_sequence_entry;
        return at_mark(raw, Raw::Kind::end, token->start_mark);
      }
      case State::flow_mapping_first_key:
      case State::flow_mapping_key:
        return flow_mapping_key(raw, state_ == State::flow_mapping_first_key);
      case State::flow_mapping_value:
        return flow_value(raw, YAML_FLOW_MAPPING_END_TOKEN, State::flow_mapping_key);
      case State::flow_mapping_empty_value: {
        const yaml_token_t* token = peek();
        if (token == nullptr) return false;
        // A key with no key indicator before it, then ":": libyaml's
        // scanner sets no indicator for a key longer than 1024 characters
        // or spanning lines, which YAML 1.2 bounds only outside flow
        // mappings.
        if (token->type == YAML_VALUE_TOKEN) {
          state_ = State::flow_mapping_value;
          continue;
        }
        state_ = State::flow_mapping_key;
        return at_mark(raw, Raw::Kind::scalar, token->start_mark);
      }
      case State::end:
        raw = Raw{};
        return true;
    }
  }
}

bool Grammar::only_document() {
  while (true) {
    const yaml_token_t* token = peek();
    if (token == nullptr) return false;
    if (token->type == YAML_STREAM_END_TOKEN) return true;
    if (token->type != YAML_DOCUMENT_END_TOKEN)
      return fail("expected one document, but another starts", mark(token->start_mark));
    skip();
  }
}

// %YAML and %TAG before a document, then the default handles.
bool Grammar::directives() {
  bool version = false;
  tag_directives_.clear();
  while (true) {
    const yaml_token_t* token = peek();
    if (token == nullptr) return false;
    if (token->type == YAML_VERSION_DIRECTIVE_TOKEN) {
      if (version) return refuse("found duplicate %YAML directive", token->start_mark);
      const auto& v = token->data.version_directive;
      if (v.major != 1 || (v.minor != 1 && v.minor != 2))
        return refuse("found incompatible YAML document", token->start_mark);
      version = true;
    } else if (token->type == YAML_TAG_DIRECTIVE_TOKEN) {
      const std::string_view handle = text_of(token->data.tag_directive.handle);
      for (const auto& [known, prefix] : tag_directives_)
        if (known == handle) return refuse("found duplicate %TAG directive", token->start_mark);
      tag_directives_.emplace_back(handle, text_of(token->data.tag_directive.prefix));
    } else {
      break;
    }
    skip();
  }
  for (const auto& [handle, prefix] : {std::pair<std::string_view, std::string_view>{"!", "!"},
                                       std::pair<std::string_view, std::string_view>{"!!", "tag:yaml.org,2002:"}}) {
    const bool given =
        std::any_of(tag_directives_.begin(), tag_directives_.end(), [&](const auto& d) { return d.first == handle; });
    if (!given) tag_directives_.emplace_back(handle, prefix);
  }
  return true;
}

bool Grammar::node(Raw& raw, bool block, bool indentless_sequence) {
  const yaml_token_t* token = peek();
  if (token == nullptr) return false;
  raw = Raw{};
  if (token->type == YAML_ALIAS_TOKEN) {
    state_ = pop_state();
    raw.kind = Raw::Kind::alias;
    raw.start = token->start_mark;
    raw.value = text_of(token->data.alias.value);
    skip();
    return true;
  }
  const yaml_mark_t start = token->start_mark;
  yaml_mark_t tag_mark{};
  const char* handle = nullptr;
  const char* suffix = nullptr;
  const auto take_anchor = [&] {
    raw.anchor = text_of(token->data.anchor.value);
    skip();
    token = peek();
  };
  const auto take_tag = [&] {
    handle = reinterpret_cast<const char*>(token->data.tag.handle);
    suffix = reinterpret_cast<const char*>(token->data.tag.suffix);
    tag_mark = token->start_mark;
    skip();
    token = peek();
  };
  if (token->type == YAML_ANCHOR_TOKEN) {
    take_anchor();
    if (token != nullptr && token->type == YAML_TAG_TOKEN) take_tag();
  } else if (token->type == YAML_TAG_TOKEN) {
    take_tag();
    if (token != nullptr && token->type == YAML_ANCHOR_TOKEN) take_anchor();
  }
  if (token == nullptr) return false;
  if (handle != nullptr) {
    if (*handle == '\0') {
      raw.tag = suffix;
    } else {
      const auto found = std::find_if(tag_directives_.begin(), tag_directives_.end(),
                                      [&](const auto& d) { return d.first == handle; });
      if (found == tag_directives_.end())
        return refuse("while parsing a node", start, "found undefined tag handle", tag_mark);
      tag_.assign(found->second).append(suffix);
      raw.tag = tag_;
    }
  }
  raw.start = start;
  // "?a" as a node in a flow collection (a pair's value, or after an
  // anchor or a tag): the plain scalar "?a" (glued_question).
  if (!block && token->type == YAML_KEY_TOKEN && glued_question(*token)) {
    question_ = true;
    skip();
    token = peek();
    if (token == nullptr) return false;
  }
  // A block collection on the line of the indicator before it is indented
  // by the spaces between them, which a tab cannot be.
  if (block && (token->type == YAML_BLOCK_SEQUENCE_START_TOKEN || token->type == YAML_BLOCK_MAPPING_START_TOKEN) &&
      !edits_.empty()) {
    if (const Edit* tab = tab_before(token->start_mark))
      return refuse("found a tab character that violates indentation", yaml_mark_t{tab->index, tab->line, tab->column});
  }
  if (indentless_sequence && token->type == YAML_BLOCK_ENTRY_TOKEN) {
    state_ = State::indentless_sequence_entry;
    raw.kind = Raw::Kind::sequence;
    return true;
  }
  switch (token->type) {
    case YAML_SCALAR_TOKEN: {
      state_ = pop_state();
      raw.kind = Raw::Kind::scalar;
      raw.style = token->data.scalar.style;
      raw.value = std::string_view(reinterpret_cast<const char*>(token->data.scalar.value), token->data.scalar.length);
      if (!block && raw.style == YAML_PLAIN_SCALAR_STYLE) {
        const std::size_t first = token->start_mark.index;
        // "-" alone, a flow indicator after it: a block sequence's entry,
        // which no flow collection holds ([-], [a, -]).
        if (!question_ && positions_.at(first) == '-' && flow_indicator(positions_.at(first + 1)))
          return refuse("while parsing a flow node", start, "did not find expected node content", token->start_mark);
        if (!edits_.empty() && lettered(token->start_mark)) raw.value.remove_prefix(1);
      }
      raw.question = question_;
      question_ = false;
      raw.cut = ends_line_ && cut_at_end(*token);
      const bool quoted = raw.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || raw.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
      const yaml_mark_t token_end = token->end_mark;
      skip();
      return !quoted || comment_gap(token_end);
    }
    case YAML_FLOW_SEQUENCE_START_TOKEN:
      state_ = State::flow_sequence_first_entry;
      raw.kind = Raw::Kind::sequence;
      return true;
    case YAML_FLOW_MAPPING_START_TOKEN:
      state_ = State::flow_mapping_first_key;
      raw.kind = Raw::Kind::mapping;
      return true;
    case YAML_BLOCK_SEQUENCE_START_TOKEN:
      if (!block) break;
      state_ = State::block_sequence_first_entry;
      raw.kind = Raw::Kind::sequence;
      return true;
    case YAML_BLOCK_MAPPING_START_TOKEN:
      if (!block) break;
      state_ = State::block_mapping_first_key;
      raw.kind = Raw::Kind::mapping;
      return true;
    default:
      break;
  }
  if (!raw.anchor.empty() || handle != nullptr) {
    // An anchor or a tag alone: an empty plain scalar that has them.
    state_ = pop_state();
    raw.kind = Raw::Kind::scalar;
    return true;
  }
  return refuse(block ? "while parsing a block node" : "while parsing a flow node", start,
                "did not find expected node content", token->start_mark);
}

// The collection's first token, its mark kept for the messages.
bool Grammar::open_collection() {
  const yaml_token_t* token = peek();
  if (token == nullptr) return false;
  marks_.push_back(token->start_mark);
  skip();
  return true;
}

bool Grammar::close_collection(Raw& raw, const yaml_token_t& token, bool flow) {
  state_ = pop_state();
  marks_.pop_back();
  at_mark(raw, Raw::Kind::end, token.start_mark);
  const bool ok = !flow || comment_gap(token.end_mark);
  skip();
  return ok;
}

// Past a block collection's indicator ("-", "?" or ":", the next token):
// the node after it, then `then`; or, where one of `empty` follows at once,
// an empty scalar at the indicator's end.
[[gnu::always_inline]] inline bool Grammar::after_indicator(Raw& raw, Tokens empty, State then,
                                                            bool indentless_sequence) {
  const yaml_mark_t mark = queue_[head_].end_mark;
  skip();
  const yaml_token_t* token = peek();
  if (token == nullptr) return false;
  if (!empty.has(token->type)) {
    states_.push_back(then);
    return node(raw, true, indentless_sequence);
  }
  state_ = then;
  return at_mark(raw, Raw::Kind::scalar, mark);
}

bool Grammar::block_sequence_entry(Raw& raw, bool first) {
  if (first && !open_collection()) return false;
  const yaml_token_t* token = peek();
  if (token == nullptr) return false;
  if (token->type == YAML_BLOCK_ENTRY_TOKEN)
    return after_indicator(raw, {YAML_BLOCK_ENTRY_TOKEN, YAML_BLOCK_END_TOKEN}, State::block_sequence_entry, false);
  if (token->type == YAML_BLOCK_END_TOKEN) return close_collection(raw, *token, false);
  return refuse("while parsing a block collection", marks_.back(), "did not find expected '-' indicator",
                token->start_mark);
}

bool Grammar::indentless_sequence_entry(Raw& raw) {
  const yaml_token_t* token = peek();
  if (token == nullptr) return false;
  if (token->type == YAML_BLOCK_ENTRY_TOKEN)
    return after_indicator(raw, {YAML_BLOCK_ENTRY_TOKEN, YAML_KEY_TOKEN, YAML_VALUE_TOKEN, YAML_BLOCK_END_TOKEN},
                           State::indentless_sequence_entry, false);
  state_ = pop_state();
  return at_mark(raw, Raw::Kind::end, token->start_mark);
}

bool Grammar::block_mapping_key(Raw& raw, bool first) {
  if (first && !open_collection()) return false;
  const yaml_token_t* token = peek();
  if (token == nullptr) return false;
  if (token->type == YAML_KEY_TOKEN)
    return after_indicator(raw, {YAML_KEY_TOKEN, YAML_VALUE_TOKEN, YAML_BLOCK_END_TOKEN}, State::block_mapping_value,
                           true);
  if (token->type == YAML_BLOCK_END_TOKEN) return close_collection(raw, *token, false);
  return refuse("while parsing a block mapping", marks_.back(), "did not find expected key", token->start_mark);
}

bool Grammar::block_mapping_value(Raw& raw) {
  const yaml_token_t* token = peek();
  if (token == nullptr) return false;
  if (token->type == YAML_VALUE_TOKEN)
    return after_indicator(raw, {YAML_KEY_TOKEN, YAML_VALUE_TOKEN, YAML_BLOCK_END_TOKEN}, State::block_mapping_key,
                           true);
  state_ = State::block_mapping_key;
  return at_mark(raw, Raw::Kind::scalar, token->start_mark);
}

// A flow collection's next entry: past its opening token on the first,
// past the "," before it on the others (a "]" or "}" needs none). The
// token the entry begins with; null when refused. A "#" right after the
// "[", "{" or "," is no comment (comment_gap).
[[gnu::always_inline]] inline const yaml_token_t* Grammar::flow_entry(bool first, yaml_token_type_t end,
                                                                      const char* context, const char* problem) {
  const yaml_token_t* token = peek();
  if (token == nullptr) return nullptr;
  if (first) {
    const yaml_mark_t opened = token->end_mark;
    if (!open_collection() || !comment_gap(opened)) return nullptr;
    return peek();
  }
  if (token->type == end) return token;
  if (token->type != YAML_FLOW_ENTRY_TOKEN) {
    refuse(context, marks_.back(), problem, token->start_mark);
    return nullptr;
  }
  const yaml_mark_t separated = token->end_mark;
  skip();
  if (!comment_gap(separated)) return nullptr;
  return peek();
}

// A flow pair's value: the node after its ":", then `then`; an empty
// scalar when no ":" came or nothing follows it before a "," or the
// collection's `end`.
[[gnu::always_inline]] inline bool Grammar::flow_value(Raw& raw, yaml_token_type_t end, State then) {
  const yaml_token_t* token = peek();
  if (token == nullptr) return false;
  if (token->type == YAML_VALUE_TOKEN) {
    skip();
    token = peek();
    if (token == nullptr) return false;
    if (token->type != YAML_FLOW_ENTRY_TOKEN && token->type != end) {
      states_.push_back(then);
      return node(raw, false, false);
    }
  }
  state_ = then;
  return at_mark(raw, Raw::Kind::scalar, token->start_mark);
}

bool Grammar::flow_sequence_entry(Raw& raw, bool first) {
  const yaml_token_t* token = flow_entry(first, YAML_FLOW_SEQUENCE_END_TOKEN, "while parsing a flow sequence",
                                         "did not find expected ',' or ']'");
  if (token == nullptr) return false;
  if (token->type == YAML_KEY_TOKEN) {
    if (glued_question(*token)) {
      question_ = true;
      const yaml_token_t* after = peek(2);
      if (after == nullptr) return false;
      // "?a" alone is an item; "?a: b" a pair whose key is "?a".
      if (after->type != YAML_VALUE_TOKEN) {
        skip();
        states_.push_back(State::flow_sequence_entry);
        return node(raw, false, false);
      }
    }
    // A pair as an item: a mapping of its own, which the key's token opens.
    state_ = State::flow_sequence_entry_mapping_key;
    at_mark(raw, Raw::Kind::mapping, token->start_mark);
    skip();
    return true;
  }
  if (token->type == YAML_FLOW_SEQUENCE_END_TOKEN) return close_collection(raw, *token, true);
  states_.push_back(State::flow_sequence_entry);
  return node(raw, false, false);
}

bool Grammar::flow_sequence_entry_mapping_key(Raw& raw) {
  const yaml_token_t* token = peek();
  if (token == nullptr) return false;
  if (token->type != YAML_VALUE_TOKEN && token->type != YAML_FLOW_ENTRY_TOKEN &&
      token->type != YAML_FLOW_SEQUENCE_END_TOKEN) {
    states_.push_back(State::flow_sequence_entry_mapping_value);
    return node(raw, false, false);
  }
  const yaml_mark_t mark = token->end_mark;
  skip();
  state_ = State::flow_sequence_entry_mapping_value;
  return at_mark(raw, Raw::Kind::scalar, mark);
}

bool Grammar::flow_mapping_key(Raw& raw, bool first) {
  const yaml_token_t* token = flow_entry(first, YAML_FLOW_MAPPING_END_TOKEN, "while parsing a flow mapping",
                                         "did not find expected ',' or '}'");
  if (token == nullptr) return false;
  if (token->type == YAML_KEY_TOKEN) {
    if (glued_question(*token)) question_ = true;
    skip();
    token = peek();
    if (token == nullptr) return false;
    if (token->type != YAML_VALUE_TOKEN && token->type != YAML_FLOW_ENTRY_TOKEN &&
        token->type != YAML_FLOW_MAPPING_END_TOKEN) {
      states_.push_back(State::flow_mapping_value);
      return node(raw, false, false);
    }
    state_ = State::flow_mapping_value;
    return at_mark(raw, Raw::Kind::scalar, token->start_mark);
  }
  if (token->type == YAML_FLOW_MAPPING_END_TOKEN) return close_collection(raw, *token, true);
  states_.push_back(State::flow_mapping_empty_value);
  return node(raw, false, false);
}

}  // namespace vorn::platform::yaml::detail
