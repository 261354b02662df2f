#include "platform/yaml/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::yaml {

namespace {

Mark mark_of(const yaml_mark_t& m) { return Mark{static_cast<int>(m.line) + 1, static_cast<int>(m.column) + 1}; }

// The position of a byte of `text`, for the reader's errors, which give
// only an offset; columns count characters, as the parser's marks do.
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

// YAML 1.2 reads NEL, LS and PS (U+0085, U+2028, U+2029) as ordinary
// characters; libyaml, a YAML 1.1 reader, takes them for line breaks. A
// text holding any is read with each replaced by a stand-in of the same
// width in bytes and in characters, which libyaml reads as an ordinary
// character: one the text neither holds nor could write as an escape. The
// scalars get the originals back.
class StandIns {
 public:
  explicit StandIns(std::string_view text) {
    if (text.find("\xC2\x85") == std::string_view::npos && text.find("\xE2\x80\xA8") == std::string_view::npos &&
        text.find("\xE2\x80\xA9") == std::string_view::npos)
      return;
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Thaana letters for NEL's two bytes, private-use characters for the
    // three of LS and PS.
    const std::string nel = pick(text, lower, 0x0780, 0x07A5);
    const std::string ls = pick(text, lower, 0xE000, 0xE0FF);
    const std::string ps = ls.empty() ? std::string() : pick(text, lower, code_of(ls) + 1, 0xE0FF);
    if (nel.empty() || ls.empty() || ps.empty()) return;  // no free stand-in: read as libyaml reads it
    pairs_ = {{"\xC2\x85", nel}, {"\xE2\x80\xA8", ls}, {"\xE2\x80\xA9", ps}};
    text_.assign(text);
    for (const auto& [original, stand_in] : pairs_) replace(text_, original, stand_in);
  }

  bool active() const { return !pairs_.empty(); }
  // The text to read.
  const std::string& text() const { return text_; }
  void restore(std::string& value) const {
    for (const auto& [original, stand_in] : pairs_) replace(value, stand_in, original);
  }

 private:
  static void replace(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }
  static std::string utf8(char32_t c) {
    if (c < 0x800) return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
  }
  // Of a three-byte character.
  static char32_t code_of(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  }
  // The first character of [first, last] that the text does not hold, nor
  // names in hex as an escape would (`lower` is the text in lower case).
  static std::string pick(std::string_view text, std::string_view lower, char32_t first, char32_t last) {
    for (char32_t c = first; c <= last; ++c) {
      const std::string bytes = utf8(c);
      char hex[5];
      std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(c));
      if (text.find(bytes) == std::string_view::npos && lower.find(hex) == std::string_view::npos) return bytes;
    }
    return {};
  }

  std::vector<std::pair<std::string_view, std::string>> pairs_;
  std::string text_;
};

// ---- the core schema's forms ----------------------------------------------

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? c >= '0' && c <= '7'
                                : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return true;
}

// A core-schema integer: its sign, base and magnitude, or that it passes
// 64 bits.
struct IntegerForm {
  bool negative = false;
  int base = 10;
  bool overflow = false;
  unsigned long long magnitude = 0;
  std::string_view digits;
};

std::optional<IntegerForm> integer_form(std::string_view s) {
  IntegerForm form;
  if (s.starts_with("0x")) {
    form.base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    form.base = 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    form.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s, form.base)) return std::nullopt;
  form.digits = s;
  const auto base = static_cast<unsigned>(form.base);
  for (char c : s) {
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    if (form.magnitude > (~0ULL - digit) / base) {
      form.overflow = true;
      break;
    }
    form.magnitude = form.magnitude * base + digit;
  }
  return form;
}

double integer_value(const IntegerForm& form, std::string_view text) {
  if (!form.overflow) {
    const double m = static_cast<double>(form.magnitude);
    return form.negative && form.magnitude != 0 ? -m : m;
  }
  if (form.base == 10) return std::strtod(std::string(text).c_str(), nullptr);
  double m = 0;
  for (char c : form.digits) m = m * form.base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return m;
}

// A core-schema float that is no integer form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?,
// .inf and .nan.
std::optional<double> float_form(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return negative ? -HUGE_VAL : HUGE_VAL;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!all_digits(s.substr(i), 10)) return std::nullopt;
    i = s.size();
  }
  if (i != s.size()) return std::nullopt;
  const double v = std::strtod(std::string(s).c_str(), nullptr);
  return negative ? -v : v;
}

std::optional<bool> bool_form(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

bool null_form(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

// The tags of the core schema, as libyaml resolves "!!name".
enum class CoreTag { str, integer, floating, boolean, null, seq, map };

std::optional<CoreTag> core_tag(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (!tag.starts_with(kPrefix)) return std::nullopt;
  const std::string_view name = tag.substr(kPrefix.size());
  if (name == "str") return CoreTag::str;
  if (name == "int") return CoreTag::integer;
  if (name == "float") return CoreTag::floating;
  if (name == "bool") return CoreTag::boolean;
  if (name == "null") return CoreTag::null;
  if (name == "seq") return CoreTag::seq;
  if (name == "map") return CoreTag::map;
  return std::nullopt;
}

// A tag as it would be written: "!!int", "!local", "!<tag:example.com,2000:x>".
std::string shown_tag(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kPrefix)) return "!!" + std::string(tag.substr(kPrefix.size()));
  if (tag.starts_with('!')) return std::string(tag);
  return "!<" + std::string(tag) + ">";
}

// Where a character of the text begins: libyaml's marks count characters.
// Marks come in order, so a cursor moves forward through the text.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text), ascii_end_(first_non_ascii(text)) {}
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
  char at(std::size_t index) {
    const std::size_t b = byte_of(index);
    return b < text_.size() ? text_[b] : '\0';
  }
  std::string_view between(std::size_t from, std::size_t to) {
    const std::size_t a = byte_of(from);
    return text_.substr(a, byte_of(to) - a);
  }

 private:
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

// Every node of one tree, in blocks that never move: the tree points into
// them, and one allocation serves many nodes.
class Arena {
 public:
  Node* make() {
    if (left_ == 0) {
      block_size_ = std::min<std::size_t>(block_size_ * 2, 1024);
      blocks_.push_back(std::make_unique<Node[]>(block_size_));
      next_ = blocks_.back().get();
      left_ = block_size_;
    }
    --left_;
    return next_++;
  }

 private:
  std::vector<std::unique_ptr<Node[]>> blocks_;
  Node* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_size_ = 32;  // a small front matter fits the first block
};

// Builds the tree from the parser's events. Errors found here (a refused
// alias or tag, a key that is not a scalar) are kept and end the reading.
class TreeBuilder {
 public:
  TreeBuilder(const StandIns& stand_ins, std::string_view input, Strictness strictness)
      : stand_ins_(stand_ins), positions_(input), strict_(strictness == Strictness::one_document) {}

  // False once the tree is complete or refused: the events after the first
  // document are not read.
  bool on_event(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        on_scalar(event);
        break;
      case YAML_ALIAS_EVENT:
        on_alias(event);
        break;
      case YAML_SEQUENCE_START_EVENT: {
        const auto& start = event.data.sequence_start;
        open(Node::Kind::sequence, event, start.anchor, start.tag, start.style == YAML_FLOW_SEQUENCE_STYLE);
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        const auto& start = event.data.mapping_start;
        open(Node::Kind::mapping, event, start.anchor, start.tag, start.style == YAML_FLOW_MAPPING_STYLE);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        close(event);
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        return false;
      default:
        break;
    }
    return !error_;
  }

  NodePtr root() {
    if (root_ == nullptr) {
      static const Node kNull;
      return NodePtr(std::shared_ptr<void>(), &kNull);
    }
    return NodePtr(arena_, root_);
  }
  const std::optional<YamlError>& error() const { return error_; }

 private:
  // A node's size with every alias in it expanded.
  struct Size {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;  // of scalar text
  };
  struct Anchored {
    const Node* node = nullptr;  // null while the node is still open
    Size size;
  };
  struct Open {
    Node* node;
    std::string anchor;  // empty for none
    std::size_t first;   // where its items (keys and values in turn) start in `children_`
    Size before;         // the document's size when the node opened
    bool flow = false;
    // A pair a YAML 1.1 reader made of "?text" in a flow sequence: the
    // text alone unless a ":" follows its key.
    bool question = false;
    std::size_t key_end = 0;  // character index
  };

  static std::string_view text_of(const yaml_char_t* s) {
    return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
  }

  void fail(std::string what, const Mark& mark) {
    if (!error_) error_ = YamlError{std::move(what) + at(mark)};
  }

  bool in_flow() const { return !stack_.empty() && stack_.back().flow; }

  // A comment right after a quoted scalar or a flow collection's end is no
  // comment in YAML 1.2, which wants a blank before the "#".
  void check_comment_gap(const yaml_mark_t& end) {
    if (positions_.at(end.index) == '#') fail("a comment needs a blank before its `#`", mark_of(end));
  }

  // A tag on a scalar: its type, or a refusal when the value cannot be one.
  // False when the scalar is null.
  bool apply_scalar_tag(Node& node, std::string_view tag, std::string_view value) {
    const auto core = core_tag(tag);
    const auto refuse = [&](std::string why) {
      fail(std::move(why), node.mark);
      return true;
    };
    if (!core) {
      if (strict_) return refuse("the tag " + shown_tag(tag) + " is not one of the core schema's");
      return true;
    }
    const auto not_one = [&] { return refuse(text::quoted(value) + " is not a valid " + shown_tag(tag)); };
    switch (*core) {
      case CoreTag::str:
        node.tag = Node::Tag::str;
        return true;
      case CoreTag::integer:
        node.tag = Node::Tag::integer;
        return integer_form(value) ? true : not_one();
      case CoreTag::floating:
        node.tag = Node::Tag::floating;
        return integer_form(value) || float_form(value) ? true : not_one();
      case CoreTag::boolean:
        node.tag = Node::Tag::boolean;
        return bool_form(value) ? true : not_one();
      case CoreTag::null:
        return null_form(value) ? false : not_one();
      case CoreTag::seq:
      case CoreTag::map:
        return refuse("the tag " + shown_tag(tag) + " cannot be on a scalar");
    }
    return true;
  }

  void on_scalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
    const std::string_view tag = text_of(scalar.tag);
    // "!" alone makes a scalar a text.
    const bool tagged = !tag.empty() && tag != "!";
    // Untagged plain scalars are typed by the core schema, which makes
    // these nulls; an empty node is one too.
    const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE && tag.empty();
    Node* node = arena_->make();
    node->mark = mark_of(event.start_mark);
    // A "?" right before a plain scalar is its first character in YAML 1.2;
    // libyaml took it for a key's indicator, which wants a blank after it.
    const bool question = scalar.style == YAML_PLAIN_SCALAR_STYLE && in_flow() && event.start_mark.index > 0 &&
                          positions_.at(event.start_mark.index - 1) == '?';
    std::string with_question;
    if (question) {
      with_question = "?" + std::string(value);
      value = with_question;
      --node->mark.column;
    }
    if (scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE)
      check_comment_gap(event.end_mark);
    bool is_null = plain && null_form(value);
    if (tagged && !apply_scalar_tag(*node, tag, value)) is_null = true;
    if (!is_null) {
      node->kind = Node::Kind::scalar;
      node->value.assign(value);
      if (stand_ins_.active()) stand_ins_.restore(node->value);
      node->plain = plain;
    }
    const Size size{1, node->value.size()};
    size_.nodes += size.nodes;
    size_.bytes += size.bytes;
    if (scalar.anchor != nullptr) anchors_.insert_or_assign(std::string(text_of(scalar.anchor)), Anchored{node, size});
    if (!stack_.empty() && stack_.back().question && children_.size() == stack_.back().first)
      stack_.back().key_end = event.end_mark.index;
    place(node);
  }

  void on_alias(const yaml_event_t& event) {
    const Mark mark = mark_of(event.start_mark);
    const auto found = anchors_.find(text_of(event.data.alias.anchor));
    if (found == anchors_.end() || found->second.node == nullptr) {
      fail(found == anchors_.end() ? "the referenced anchor is not defined"
                                   : "an alias refers to a node that is not complete yet",
           mark);
      return;
    }
    // The tree shares the anchored node, but whoever reads the tree sees it
    // once per alias: what aliases add is what is bounded.
    const Size added = found->second.size;
    size_.nodes += added.nodes;
    size_.bytes += added.bytes;
    aliased_.nodes += added.nodes;
    aliased_.bytes += added.bytes;
    if (aliased_.nodes > kMaxAliasedNodes)
      fail("aliases expand the document by more than " + std::to_string(kMaxAliasedNodes) + " nodes", mark);
    if (aliased_.bytes > kMaxAliasedBytes)
      fail("aliases expand the document by more than " + std::to_string(kMaxAliasedBytes) + " bytes of text", mark);
    place(found->second.node);
  }

  void open(Node::Kind kind, const yaml_event_t& event, const yaml_char_t* anchor, const yaml_char_t* tag_text,
            bool flow) {
    Node* node = arena_->make();
    node->kind = kind;
    node->mark = mark_of(event.start_mark);
    if (stack_.size() == kMaxDepth) {
      fail("collections nest deeper than " + std::to_string(kMaxDepth) + " levels", node->mark);
      return;
    }
    if (const std::string_view tag = text_of(tag_text); !tag.empty() && tag != "!") {
      const auto core = core_tag(tag);
      const auto fits = kind == Node::Kind::sequence ? CoreTag::seq : CoreTag::map;
      if (core && *core != fits)
        fail("the tag " + shown_tag(tag) + " cannot be on a " + (kind == Node::Kind::sequence ? "sequence" : "map"),
             node->mark);
      else if (!core && strict_)
        fail("the tag " + shown_tag(tag) + " is not one of the core schema's", node->mark);
    }
    std::string name(text_of(anchor));
    // Known from here on, so that an alias inside the node is told apart
    // from one of an anchor never defined.
    if (anchor != nullptr) anchors_.insert_or_assign(name, Anchored{});
    const bool question = kind == Node::Kind::mapping && in_flow() && !stack_.back().node->is_mapping() &&
                          positions_.at(event.start_mark.index) == '?' &&
                          !is_blank(positions_.at(event.start_mark.index + 1));
    stack_.push_back(Open{node, std::move(name), children_.size(), size_, flow, question});
    ++size_.nodes;
  }

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

  // A collection's items gather on one stack shared by all open nodes and
  // move into it whole when it closes: one allocation of the right size.
  void close(const yaml_event_t& event) {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    if (done.flow) check_comment_gap(event.end_mark);
    const auto first = children_.begin() + static_cast<std::ptrdiff_t>(done.first);
    // "[?a]": the text "?a", not a pair with an empty value.
    if (done.question && children_.end() - first == 2 && first[1]->is_null() && first[0]->is_scalar() &&
        positions_.between(done.key_end, event.start_mark.index).find(':') == std::string_view::npos) {
      const NodeRef text = first[0];
      children_.erase(first, children_.end());
      if (!done.anchor.empty())
        anchors_.insert_or_assign(std::move(done.anchor), Anchored{text.get(), {1, text->value.size()}});
      place(text.get());
      return;
    }
    if (done.node->kind == Node::Kind::sequence) {
      done.node->items.assign(first, children_.end());
    } else {
      done.node->pairs.reserve(static_cast<std::size_t>(children_.end() - first) / 2);
      for (auto it = first; it != children_.end(); it += 2) done.node->pairs.emplace_back(it[0], it[1]);
    }
    children_.erase(first, children_.end());
    const Size size{size_.nodes - done.before.nodes, size_.bytes - done.before.bytes};
    if (!done.anchor.empty()) anchors_.insert_or_assign(std::move(done.anchor), Anchored{done.node, size});
    place(done.node);
  }

  void place(const Node* node) {
    if (stack_.empty()) {
      if (root_ == nullptr) root_ = node;
      return;
    }
    const Open& parent = stack_.back();
    const bool key = parent.node->kind == Node::Kind::mapping && (children_.size() - parent.first) % 2 == 0;
    if (key && !node->is_scalar() && !node->is_null()) fail("a mapping key must be a scalar", node->mark);
    children_.emplace_back(node);
  }

  const StandIns& stand_ins_;
  Positions positions_;
  bool strict_;
  std::shared_ptr<Arena> arena_ = std::make_shared<Arena>();
  std::vector<Open> stack_;
  std::vector<NodeRef> children_;
  std::map<std::string, Anchored, std::less<>> anchors_;
  Size size_;     // the whole document so far, aliases expanded
  Size aliased_;  // what aliases added to it
  const Node* root_ = nullptr;
  std::optional<YamlError> error_;
};

// The reader's own refusal: what, where, and what it was reading.
YamlError reader_error(const yaml_parser_t& parser, std::string_view text) {
  if (parser.error == YAML_MEMORY_ERROR) return YamlError{"not enough memory to read the YAML"};
  const std::string problem = parser.problem != nullptr ? parser.problem : "unreadable YAML";
  if (parser.error == YAML_READER_ERROR) return YamlError{problem + at(mark_at(text, parser.problem_offset))};
  std::string out = problem + at(mark_of(parser.problem_mark));
  if (parser.context != nullptr) out += std::string(" (") + parser.context + at(mark_of(parser.context_mark)) + ")";
  return YamlError{std::move(out)};
}

}  // namespace

std::string at(const Mark& mark) {
  return " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

vorn::Result<NodePtr, YamlError> parse(std::string_view text, Strictness strictness) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return std::unexpected(YamlError{"not enough memory to read the YAML"});
  const std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> owned(&parser, yaml_parser_delete);
  // Read where it lies: the parser only ever reads the bytes.
  const StandIns stand_ins(text);
  const std::string_view input = stand_ins.active() ? std::string_view(stand_ins.text()) : text;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  TreeBuilder builder(stand_ins, input, strictness);
  bool ended = false;
  while (true) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return std::unexpected(reader_error(parser, text));
    const bool more = builder.on_event(event);
    ended = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (!more) break;
  }
  if (builder.error()) return std::unexpected(*builder.error());
  if (strictness == Strictness::one_document && !ended) {
    // What follows the first document must be the end of the stream: a
    // "---" or anything after a "..." starts another.
    yaml_event_t event;
    const auto another = [](const Mark& mark) {
      return std::unexpected(YamlError{"expected one document, but another starts" + at(mark)});
    };
    if (yaml_parser_parse(&parser, &event) == 0) {
      if (parser.error == YAML_PARSER_ERROR && parser.problem != nullptr &&
          std::string_view(parser.problem) == "did not find expected <document start>")
        return another(mark_of(parser.problem_mark));
      return std::unexpected(reader_error(parser, text));
    }
    const bool second = event.type == YAML_DOCUMENT_START_EVENT;
    const Mark mark = mark_of(event.start_mark);
    yaml_event_delete(&event);
    if (second) return another(mark);
  }
  return builder.root();
}

namespace {

// The integer a scalar stands for: plain in that form, or tagged !!int.
std::optional<IntegerForm> integer_of(const Node& node) {
  if (!node.is_scalar() || !(node.plain || node.tag == Node::Tag::integer)) return std::nullopt;
  return integer_form(node.value);
}

}  // namespace

std::optional<bool> as_bool(const Node& node) {
  if (!node.is_scalar() || !(node.plain || node.tag == Node::Tag::boolean)) return std::nullopt;
  return bool_form(node.value);
}

std::optional<long long> as_int(const Node& node) {
  const auto form = integer_of(node);
  if (!form || form->overflow) return std::nullopt;
  const unsigned long long m = form->magnitude;
  if (form->negative) {
    if (m > 9223372036854775808ULL) return std::nullopt;
    return m == 9223372036854775808ULL ? (-9223372036854775807LL - 1) : -static_cast<long long>(m);
  }
  if (m > 9223372036854775807ULL) return std::nullopt;
  return static_cast<long long>(m);
}

std::optional<unsigned long long> as_uint(const Node& node) {
  const auto form = integer_of(node);
  if (!form || form->overflow || (form->negative && form->magnitude != 0)) return std::nullopt;
  return form->magnitude;
}

bool is_integer(const Node& node) { return integer_of(node).has_value(); }

std::optional<double> as_float(const Node& node) {
  if (const auto form = integer_of(node)) return integer_value(*form, node.value);
  if (!node.is_scalar() || !(node.plain || node.tag == Node::Tag::floating)) return std::nullopt;
  if (node.tag == Node::Tag::floating)
    if (const auto form = integer_form(node.value)) return integer_value(*form, node.value);
  return float_form(node.value);
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return "unit value";
    case Node::Kind::sequence:
      return "sequence";
    case Node::Kind::mapping:
      return "map";
    case Node::Kind::scalar:
      break;
  }
  if (const auto b = as_bool(node)) return std::string("boolean `") + (*b ? "true" : "false") + "`";
  if (node.tag != Node::Tag::floating && is_integer(node)) return "integer `" + node.value + "`";
  if (as_float(node)) return "floating point `" + node.value + "`";
  return "string " + text::quoted(node.value);
}

}  // namespace vorn::platform::yaml
