#pragma once
// Internal to platform/yaml: the grammar over libyaml's tokens, state by
// state as libyaml's own event parser reads them (its messages too), with
// YAML 1.2's readings where the two part. It gives the nodes of one
// document as they come; the reader (yaml.cpp) applies the core schema,
// the anchors and the bounds to them.

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/yaml/yaml.hpp"

namespace vorn::platform::yaml::detail {

inline Mark mark_of(const yaml_mark_t& m) { return Mark{static_cast<int>(m.line) + 1, static_cast<int>(m.column) + 1}; }

// A node as the grammar gives it, before the schema and the bounds. Its
// texts stay valid until the grammar's next release().
struct Raw {
  enum class Kind : std::uint8_t { scalar, sequence, mapping, end, alias, document_end };
  Kind kind = Kind::document_end;
  // A plain scalar that began with the "?" a YAML 1.1 scanner took for a
  // key's indicator.
  bool question = false;
  // A block scalar whose content line the text's end cut, in a text whose
  // end ends its last line: that line's break is missing from `value`.
  bool cut = false;
  yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
  yaml_mark_t start{};
  std::string_view value;   // scalars; aliases: the anchor's name
  std::string_view anchor;  // node starts
  std::string_view tag;     // node starts, resolved; empty when none
};

// Where a character of the text begins: libyaml's marks count characters.
// Marks come in order, so a cursor moves forward through the text.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text), ascii_end_(first_non_ascii(text)) {}
  // The character at `index`, '\0' past the end.
  char at(std::size_t index) {
    const std::size_t b = byte_of(index);
    return b < text_.size() ? text_[b] : '\0';
  }

 private:
  std::size_t byte_of(std::size_t index) {
    // Up to the first byte past ASCII, characters are bytes.
    if (index <= ascii_end_) return index;
    if (index < char_ || char_ < ascii_end_) char_ = byte_ = ascii_end_;
    while (char_ < index && byte_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[byte_]);
      byte_ += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++char_;
    }
    return std::min(byte_, text_.size());
  }
  static std::size_t first_non_ascii(std::string_view text) {
    std::size_t i = 0;
    // Eight bytes at a time: a front matter is mostly ASCII.
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
  }

  std::string_view text_;
  std::size_t ascii_end_;
  std::size_t char_ = 0;
  std::size_t byte_ = 0;
};

class Grammar {
 public:
  // `input` is what the scanner reads, in place; `text` the text as given,
  // for the positions of the scanner's own refusals. `ends_line`: the
  // text's end ends its last line (see Raw::cut).
  Grammar(std::string_view input, std::string_view text, bool ends_line = false);
  ~Grammar();
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  // The refusal that stopped the grammar (one that could not start too).
  const std::optional<YamlError>& error() const { return error_; }

  // Where a mark of the scanner is in the text as given (see Edit).
  Mark mark(const yaml_mark_t& m) const;
  // What stands in the scalars' texts for a "?" the text holds (see Edit);
  // empty when nothing does.
  std::string_view stand_in() const { return stand_in_; }

  // The next node of the document, false when refused.
  bool produce(Raw& raw);
  // What follows the first document must be the end of the stream: a "---"
  // or anything after a "..." starts another. False when it does not.
  bool only_document();
  // Frees the tokens whose texts the nodes given so far show.
  void release();

 private:
  enum class State : std::uint8_t {
    stream_start,
    document_start,
    document_content,
    document_end,
    block_node,
    block_node_or_indentless_sequence,
    flow_node,
    block_sequence_first_entry,
    block_sequence_entry,
    indentless_sequence_entry,
    block_mapping_first_key,
    block_mapping_key,
    block_mapping_value,
    flow_sequence_first_entry,
    flow_sequence_entry,
    flow_sequence_entry_mapping_key,
    flow_sequence_entry_mapping_value,
    flow_sequence_entry_mapping_end,
    flow_mapping_first_key,
    flow_mapping_key,
    flow_mapping_value,
    flow_mapping_empty_value,
    end
  };

  // A set of token types: what may follow an indicator.
  class Tokens {
   public:
    constexpr Tokens(std::initializer_list<yaml_token_type_t> types) {
      for (const yaml_token_type_t type : types) bits_ |= 1U << type;
    }
    constexpr bool has(yaml_token_type_t type) const { return ((bits_ >> type) & 1U) != 0; }

   private:
    std::uint32_t bits_ = 0;
  };
  static_assert(YAML_SCALAR_TOKEN < 32);

  static constexpr std::size_t kQueue = 4;

  const yaml_token_t* peek();
  const yaml_token_t* peek(std::size_t ahead);
  bool scan(std::size_t ahead);
  bool scanner_refused();
  bool block_indentation_found(const yaml_token_t& scalar);
  void skip();

  State pop_state();
  bool fail(std::string what, const Mark& mark);
  bool refuse(const char* problem, const yaml_mark_t& where);
  bool refuse(const char* context, const yaml_mark_t& context_mark, const char* problem, const yaml_mark_t& where);
  bool comment_gap(const yaml_mark_t& end);
  static bool at_mark(Raw& raw, Raw::Kind kind, const yaml_mark_t& mark);
  bool glued_question(const yaml_token_t& key);
  bool cut_at_end(const yaml_token_t& scalar);

  bool directives();
  bool node(Raw& raw, bool block, bool indentless_sequence);
  bool open_collection();
  bool close_collection(Raw& raw, const yaml_token_t& token, bool flow);
  bool after_indicator(Raw& raw, Tokens empty, State then, bool indentless_sequence);
  bool block_sequence_entry(Raw& raw, bool first);
  bool indentless_sequence_entry(Raw& raw);
  bool block_mapping_key(Raw& raw, bool first);
  bool block_mapping_value(Raw& raw);
  const yaml_token_t* flow_entry(bool first, yaml_token_type_t end, const char* context, const char* problem);
  bool flow_value(Raw& raw, yaml_token_type_t end, State then);
  bool flow_sequence_entry(Raw& raw, bool first);
  bool flow_sequence_entry_mapping_key(Raw& raw);
  bool flow_mapping_key(Raw& raw, bool first);

  // A change made to the text before it is scanned, where libyaml's
  // scanner refuses or misreads what YAML 1.2 reads: a blank after a ":"
  // that a flow collection's indicator follows ({a:[b]}) or before the
  // indicator that follows a tag ([!!str]), a surrogate pair of "\u" escapes
  // written as one "\U" escape, a letter before a ":" that begins a plain
  // scalar in a flow collection ([:a], which libyaml takes for a value's
  // indicator), a stand-in for a "?" after a ":" in a flow collection's
  // plain scalar ([a:?b]), a name of libyaml's letters for an anchor's or
  // an alias's ([&a.b x, *a.b]), and in place of tabs that separate (after
  // "-", "?" or ":") or stand on a line of blanks, spaces or a comment's
  // "#", or an indentation indicator for a block whose first line of text
  // starts with a tab. In the scanned text's terms: where (a character
  // index, its column and the byte offset), on which line (an edit never
  // spans lines), and how many characters and bytes it added; `letter`: the
  // scalar that begins there drops its first character; `tab`: a tab that
  // separated what follows it from a block indicator.
  struct Edit {
    std::size_t index = 0;
    std::size_t byte = 0;
    std::size_t line = 0;
    std::ptrdiff_t added = 0;
    std::ptrdiff_t added_bytes = 0;
    bool letter = false;
    bool tab = false;
    std::size_t column = 0;
  };
  // What the scanner refused, as the mending pass sees it.
  struct Refusal {
    std::string_view problem;
    std::string_view context;
    yaml_mark_t problem_mark{};
    yaml_mark_t context_mark{};
    int indent = -1;
  };
  static constexpr std::size_t kMaxEdits = 256;
  void make_edits(std::string_view input);
  bool mend(std::string& text, const Refusal& refusal);
  bool mend_tab(std::string& text, const Refusal& refusal);
  bool mend_block_tab(std::string& text, const Refusal& refusal);
  bool rename(std::string& text, const yaml_mark_t& at);
  bool lettered(const yaml_mark_t& start) const;
  const Edit* tab_before(const yaml_mark_t& start);
  bool quoted_lines_indented(const yaml_token_t& scalar);
  std::size_t original_offset(std::size_t offset) const;

  const std::string_view text_;  // as given, for the scanner's offsets
  std::string edited_;           // the text scanned, when edits_ are made
  std::vector<Edit> edits_;
  Positions positions_;
  // For the block scalars' lines alone, which come in order.
  Positions blocks_;
  std::optional<YamlError> error_;
  const bool ends_line_;

  yaml_parser_t parser_{};
  bool initialized_ = false;
  std::array<yaml_token_t, kQueue> queue_{};
  std::size_t head_ = 0, count_ = 0;
  std::vector<yaml_token_t> spent_;

  State state_ = State::stream_start;
  std::vector<State> states_;
  std::vector<yaml_mark_t> marks_;
  std::vector<std::pair<std::string, std::string>> tag_directives_;
  std::string tag_;        // the last tag resolved
  bool question_ = false;  // the next scalar began with a glued "?"
  // The anchors' and aliases' names given in the text scanned, by their own.
  std::vector<std::pair<std::string, std::string>> names_;
  std::string stand_in_;  // for a "?" after a ":" in a flow collection's plain scalar
  Positions quoted_;      // for the quoted scalars' lines alone
};

}  // namespace vorn::platform::yaml::detail
