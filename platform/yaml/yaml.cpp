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
#include "platform/yaml/grammar.hpp"

namespace vorn::platform::yaml {

namespace {

using detail::Raw;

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

}  // namespace

// The schema, the anchors and the bounds over the grammar's nodes, event
// by event.
class Reader::Impl {
 public:
  Impl(std::string_view text, Strictness strictness, Aliases aliases)
      : stand_ins_(text),
        grammar_(stand_ins_.active() ? std::string_view(stand_ins_.text()) : text, text,
                 strictness == Strictness::front_matter),
        strict_(strictness != Strictness::first_document),
        refer_(aliases == Aliases::refer) {
    if (grammar_.error()) error_ = grammar_.error();
    frames_.reserve(16);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  vorn::Result<Event, YamlError> next() {
    grammar_.release();
    if (error_) return std::unexpected(*error_);
    Event event;
    while (true) {
      if (replay_at_ < replay_end_) {
        if (!replayed(event)) return std::unexpected(*error_);
        return event;
      }
      if (done_) return Event{};
      Raw raw;
      if (!grammar_.produce(raw)) return refused();
      bool got = false;
      if (!on_raw(raw, event, got)) return refused();
      if (got) return event;
    }
  }

 private:
  // The refusal that stopped the reading: the grammar's, or the reader's own.
  [[gnu::cold, gnu::noinline]] std::unexpected<YamlError> refused() {
    if (!error_) error_ = grammar_.error();
    return std::unexpected(*error_);
  }

  void fail(YamlError error) {
    if (!error_) error_ = std::move(error);
  }
  bool fail(std::string what, const Mark& mark) {
    fail(YamlError{std::move(what) + at(mark)});
    return false;
  }

  // ---- the schema, the anchors and the bounds --------------------------------

  // A node's size with every alias in it expanded.
  struct Size {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
  };
  struct Anchored {
    bool complete = false;
    Event::Kind kind = Event::Kind::null;
    Mark mark;
    Size size;
    std::uint32_t number = 0;
    std::size_t begin = 0, end = 0;  // its events in record_, when expanding
  };
  struct Frame {
    bool mapping = false;
    bool key = false;  // the key of its parent's pair
    Mark mark;
    std::uint32_t children = 0;
    std::string anchor;  // its name when anchored
    std::uint32_t number = 0;
    Size before;  // the document's size when it opened
    std::size_t record_begin = 0;
  };
  // An event kept to be given again for an alias.
  struct Recorded {
    Event::Kind kind;
    bool plain;
    Tag tag;
    Mark mark;
    std::uint32_t offset, size;  // its text in record_text_
  };

  bool key_position() const { return !frames_.empty() && frames_.back().mapping && frames_.back().children % 2 == 0; }

  // A tag on a scalar: its type, or a refusal when the value cannot be one.
  // False when refused; `null` when the tag makes it a null.
  bool apply_scalar_tag(Event& event, std::string_view tag, std::string_view value, bool& null) {
    const auto core = core_tag(tag);
    if (!core) {
      if (strict_) return fail("the tag " + shown_tag(tag) + " is not one of the core schema's", event.mark);
      return true;
    }
    const auto not_one = [&] { return fail(text::quoted(value) + " is not a valid " + shown_tag(tag), event.mark); };
    switch (*core) {
      case CoreTag::str:
        event.scalar.tag = Tag::str;
        return true;
      case CoreTag::integer:
        event.scalar.tag = Tag::integer;
        return integer_form(value) ? true : not_one();
      case CoreTag::floating:
        event.scalar.tag = Tag::floating;
        return integer_form(value) || float_form(value) ? true : not_one();
      case CoreTag::boolean:
        event.scalar.tag = Tag::boolean;
        return bool_form(value) ? true : not_one();
      case CoreTag::null:
        null = true;
        return null_form(value) ? true : not_one();
      case CoreTag::seq:
      case CoreTag::map:
        return fail("the tag " + shown_tag(tag) + " cannot be on a scalar", event.mark);
    }
    return true;
  }

  bool on_raw(const Raw& raw, Event& event, bool& got) {
    switch (raw.kind) {
      case Raw::Kind::scalar:
        got = true;
        return on_scalar(raw, event);
      case Raw::Kind::sequence:
      case Raw::Kind::mapping:
        got = true;
        return on_open(raw, event);
      case Raw::Kind::end:
        got = true;
        event = Event{};
        event.kind = Event::Kind::end;
        event.mark = grammar_.mark(raw.start);
        return admit(event);
      case Raw::Kind::alias:
        return on_alias(raw, event, got);
      case Raw::Kind::document_end:
        if (!rooted_) {
          // An empty stream: its one document is a null.
          got = true;
          event = Event{};
          event.kind = Event::Kind::null;
          event.mark = grammar_.mark(raw.start);
          admit(event);
          return true;
        }
        done_ = true;
        return !strict_ || grammar_.only_document();
    }
    return true;
  }

  [[gnu::always_inline]] bool on_scalar(const Raw& raw, Event& event) {
    event = Event{};
    event.mark = grammar_.mark(raw.start);
    std::string_view value = raw.value;
    const std::string_view tag = raw.tag;
    // "!" alone makes a scalar a text.
    const bool tagged = !tag.empty() && tag != "!";
    // Untagged plain scalars are typed by the core schema, which makes
    // these nulls; an empty node is one too.
    const bool plain = raw.style == YAML_PLAIN_SCALAR_STYLE && tag.empty();
    bool copied = false;
    if (raw.question) {
      scratch_.assign(1, '?').append(value);
      value = scratch_;
      copied = true;
      --event.mark.column;
    } else if (raw.cut) {
      scratch_.assign(value).push_back('\n');
      value = scratch_;
      copied = true;
    }
    if (const std::string_view stand_in = grammar_.stand_in();
        !stand_in.empty() && value.find(stand_in) != std::string_view::npos) {
      if (!copied) scratch_.assign(value);
      for (std::size_t at = scratch_.find(stand_in); at != std::string::npos; at = scratch_.find(stand_in, at + 1))
        scratch_.replace(at, stand_in.size(), "?");
      value = scratch_;
      copied = true;
    }
    bool null = plain && null_form(value);
    if (tagged && !apply_scalar_tag(event, tag, value, null)) return false;
    if (null) {
      event.kind = Event::Kind::null;
      event.scalar = Scalar{};
    } else {
      event.kind = Event::Kind::scalar;
      if (stand_ins_.active()) {
        if (!copied) scratch_.assign(value);
        stand_ins_.restore(scratch_);
        value = scratch_;
      }
      event.scalar.value = value;
      event.scalar.plain = plain;
    }
    return on_node_start(raw.anchor, event) && admit(event);
  }

  [[gnu::always_inline]] bool on_open(const Raw& raw, Event& event) {
    event = Event{};
    const bool mapping = raw.kind == Raw::Kind::mapping;
    event.kind = mapping ? Event::Kind::mapping : Event::Kind::sequence;
    event.mark = grammar_.mark(raw.start);
    if (const std::string_view tag = raw.tag; !tag.empty() && tag != "!") {
      const auto core = core_tag(tag);
      const auto fits = mapping ? CoreTag::map : CoreTag::seq;
      if (core && *core != fits)
        return fail("the tag " + shown_tag(tag) + " cannot be on a " + (mapping ? "map" : "sequence"), event.mark);
      if (!core && strict_) return fail("the tag " + shown_tag(tag) + " is not one of the core schema's", event.mark);
    }
    return on_node_start(raw.anchor, event) && admit(event);
  }

  // Counts the node and notes its anchor; a scalar's is complete at once.
  [[gnu::always_inline]] bool on_node_start(std::string_view anchor, Event& event) {
    ++size_.nodes;
    if (event.kind == Event::Kind::scalar) size_.bytes += event.scalar.value.size();
    if (anchor.empty()) return true;
    return anchor_node(anchor, event);
  }

  bool anchor_node(std::string_view anchor, Event& event) {
    if (anchors_ == nullptr) anchors_ = std::make_unique<std::map<std::string, Anchored, std::less<>>>();
    event.anchor = ++anchor_count_;
    Anchored anchored;
    anchored.kind = event.kind;
    anchored.mark = event.mark;
    anchored.number = event.anchor;
    anchored.begin = record_.size();
    if (event.kind == Event::Kind::null || event.kind == Event::Kind::scalar) {
      anchored.complete = true;
      anchored.size = Size{1, event.scalar.value.size()};
      anchored.end = record_.size() + (refer_ ? 0 : 1);
    } else {
      pending_anchor_.assign(anchor);
    }
    anchors_->insert_or_assign(std::string(anchor), anchored);
    return true;
  }

  bool on_alias(const Raw& raw, Event& event, bool& got) {
    const Mark mark = grammar_.mark(raw.start);
    const auto found = anchors_ == nullptr ? nullptr : find_anchor(raw.value);
    if (found == nullptr) return fail("the referenced anchor is not defined", mark);
    if (!found->complete) return fail("an alias refers to a node that is not complete yet", mark);
    // What aliases add is what is bounded: whoever reads sees the node once
    // per alias.
    size_.nodes += found->size.nodes;
    size_.bytes += found->size.bytes;
    aliased_.nodes += found->size.nodes;
    aliased_.bytes += found->size.bytes;
    if (aliased_.nodes > kMaxAliasedNodes)
      return fail("aliases expand the document by more than " + std::to_string(kMaxAliasedNodes) + " nodes", mark);
    if (aliased_.bytes > kMaxAliasedBytes)
      return fail("aliases expand the document by more than " + std::to_string(kMaxAliasedBytes) + " bytes of text",
                  mark);
    if (!refer_) {
      replay_at_ = found->begin;
      replay_end_ = found->end;
      return true;
    }
    got = true;
    event = Event{};
    event.kind = Event::Kind::alias;
    event.mark = mark;
    event.anchor = found->number;
    if (key_position() && found->kind != Event::Kind::null && found->kind != Event::Kind::scalar)
      return fail("a mapping key must be a scalar", found->mark);
    return admit(event);
  }

  Anchored* find_anchor(std::string_view name) {
    const auto it = anchors_->find(name);
    return it == anchors_->end() ? nullptr : &it->second;
  }

  bool replayed(Event& event) {
    const Recorded& r = record_[replay_at_++];
    event = Event{};
    event.kind = r.kind;
    event.mark = r.mark;
    event.scalar = Scalar{std::string_view(record_text_).substr(r.offset, r.size), r.plain, r.tag};
    return admit(event);
  }

  // Every event given passes here: the nesting, the keys and what aliases
  // will repeat.
  [[gnu::always_inline]] bool admit(Event& event) {
    // Node starts carry their anchor; aliases come only when referring.
    if (!refer_ && (recording_ > 0 || event.anchor != 0)) record(event);
    switch (event.kind) {
      case Event::Kind::sequence:
      case Event::Kind::mapping: {
        if (frames_.size() >= kMaxDepth)
          return fail("collections nest deeper than " + std::to_string(kMaxDepth) + " levels", event.mark);
        Frame frame;
        frame.mapping = event.kind == Event::Kind::mapping;
        frame.key = key_position();
        frame.mark = event.mark;
        frame.number = event.anchor;
        if (event.anchor != 0 && !pending_anchor_.empty()) {
          frame.anchor = std::move(pending_anchor_);
          pending_anchor_.clear();
          frame.before = Size{size_.nodes - 1, size_.bytes};
          frame.record_begin = record_.size() - (refer_ ? 0 : 1);
          if (!refer_) ++recording_;
        }
        frames_.push_back(std::move(frame));
        return true;
      }
      case Event::Kind::end: {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        if (frame.key) return fail("a mapping key must be a scalar", frame.mark);
        if (!frame.anchor.empty()) {
          if (!refer_) --recording_;
          Anchored anchored;
          anchored.complete = true;
          anchored.kind = frame.mapping ? Event::Kind::mapping : Event::Kind::sequence;
          anchored.mark = frame.mark;
          anchored.size = Size{size_.nodes - frame.before.nodes, size_.bytes - frame.before.bytes};
          anchored.number = frame.number;
          anchored.begin = frame.record_begin;
          anchored.end = record_.size();
          anchors_->insert_or_assign(std::move(frame.anchor), anchored);
        }
        break;
      }
      default:
        break;
    }
    if (frames_.empty())
      rooted_ = true;
    else
      ++frames_.back().children;
    return true;
  }

  // Kept for the aliases to come (the bounds above keep it small). A
  // replayed scalar's text is in the record already, and may move as the
  // record grows: the event is pointed at its copy.
  void record(Event& event) {
    const std::string_view value = event.scalar.value;
    const char* base = record_text_.data();
    const std::less<const char*> before;
    const bool inside =
        !value.empty() && !before(value.data(), base) && before(value.data(), base + record_text_.size());
    const auto from = inside ? static_cast<std::size_t>(value.data() - base) : 0;
    const auto offset = static_cast<std::uint32_t>(record_text_.size());
    record_text_.reserve(record_text_.size() + value.size());
    record_text_.append(inside ? record_text_.data() + from : value.data(), value.size());
    if (inside) event.scalar.value = std::string_view(record_text_).substr(offset, value.size());
    record_.push_back(Recorded{event.kind, event.scalar.plain, event.scalar.tag, event.mark, offset,
                               static_cast<std::uint32_t>(value.size())});
  }

  const StandIns stand_ins_;
  detail::Grammar grammar_;
  const bool strict_;
  const bool refer_;
  std::optional<YamlError> error_;

  std::string scratch_;  // a scalar's text when it is not the token's
  std::vector<Frame> frames_;
  bool rooted_ = false;  // the root node is complete
  bool done_ = false;
  Size size_;     // the whole document so far, aliases expanded
  Size aliased_;  // what aliases added to it
  std::unique_ptr<std::map<std::string, Anchored, std::less<>>> anchors_;
  std::uint32_t anchor_count_ = 0;
  std::string pending_anchor_;  // a collection's anchor, until its frame opens
  int recording_ = 0;           // anchored collections open, when expanding
  std::vector<Recorded> record_;
  std::string record_text_;
  std::size_t replay_at_ = 0, replay_end_ = 0;
};

Reader::Reader(std::string_view text, Strictness strictness, Aliases aliases)
    : impl_(std::make_unique<Impl>(text, strictness, aliases)) {}

Reader::~Reader() = default;

vorn::Result<Event, YamlError> Reader::next() { return impl_->next(); }

std::string at(const Mark& mark) {
  return " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

vorn::Result<NodePtr, YamlError> parse(std::string_view text, Strictness strictness) {
  Reader reader(text, strictness, Aliases::refer);
  auto arena = std::make_shared<Arena>();
  // A collection's items gather on one stack shared by all open nodes and
  // move into it whole when it closes: one allocation of the right size.
  std::vector<std::pair<Node*, std::size_t>> open;  // with where its items start
  std::vector<NodeRef> children;
  std::vector<const Node*> anchored;  // by number
  const Node* root = nullptr;
  const auto place = [&](const Node* node) {
    if (open.empty())
      root = node;
    else
      children.emplace_back(node);
  };
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(std::move(event.error()));
    Node* node = nullptr;
    switch (event->kind) {
      case Event::Kind::done:
        if (root == nullptr) {
          static const Node kNull;
          return NodePtr(std::shared_ptr<void>(), &kNull);
        }
        return NodePtr(arena, root);
      case Event::Kind::alias:
        place(anchored.at(event->anchor - 1));
        continue;
      case Event::Kind::end: {
        auto [done, first_at] = open.back();
        open.pop_back();
        const auto first = children.begin() + static_cast<std::ptrdiff_t>(first_at);
        if (done->kind == Node::Kind::sequence) {
          done->items.assign(first, children.end());
        } else {
          done->pairs.reserve(static_cast<std::size_t>(children.end() - first) / 2);
          for (auto it = first; it != children.end(); it += 2) done->pairs.emplace_back(it[0], it[1]);
        }
        children.erase(first, children.end());
        place(done);
        continue;
      }
      case Event::Kind::null:
      case Event::Kind::scalar:
        node = arena->make();
        node->mark = event->mark;
        if (event->is_scalar()) {
          node->kind = Node::Kind::scalar;
          node->value.assign(event->scalar.value);
          node->plain = event->scalar.plain;
          node->tag = event->scalar.tag;
        }
        place(node);
        break;
      case Event::Kind::sequence:
      case Event::Kind::mapping:
        node = arena->make();
        node->kind = event->is_sequence() ? Node::Kind::sequence : Node::Kind::mapping;
        node->mark = event->mark;
        open.emplace_back(node, children.size());
        break;
    }
    if (event->anchor != 0) {
      if (anchored.size() < event->anchor) anchored.resize(event->anchor);
      anchored[event->anchor - 1] = node;
    }
  }
}

namespace {

// The integer a scalar stands for: plain in that form, or tagged !!int.
std::optional<IntegerForm> integer_of(const Scalar& scalar) {
  if (!(scalar.plain || scalar.tag == Tag::integer)) return std::nullopt;
  return integer_form(scalar.value);
}

}  // namespace

std::optional<bool> as_bool(const Scalar& scalar) {
  if (!(scalar.plain || scalar.tag == Tag::boolean)) return std::nullopt;
  return bool_form(scalar.value);
}

std::optional<long long> as_int(const Scalar& scalar) {
  const auto form = integer_of(scalar);
  if (!form || form->overflow) return std::nullopt;
  const unsigned long long m = form->magnitude;
  if (form->negative) {
    if (m > 9223372036854775808ULL) return std::nullopt;
    return m == 9223372036854775808ULL ? (-9223372036854775807LL - 1) : -static_cast<long long>(m);
  }
  if (m > 9223372036854775807ULL) return std::nullopt;
  return static_cast<long long>(m);
}

std::optional<unsigned long long> as_uint(const Scalar& scalar) {
  const auto form = integer_of(scalar);
  if (!form || form->overflow || (form->negative && form->magnitude != 0)) return std::nullopt;
  return form->magnitude;
}

bool is_integer(const Scalar& scalar) { return integer_of(scalar).has_value(); }

std::optional<double> as_float(const Scalar& scalar) {
  if (const auto form = integer_of(scalar)) {
    if (form->overflow && form->base != 10) return std::nullopt;
    return integer_value(*form, scalar.value);
  }
  if (!(scalar.plain || scalar.tag == Tag::floating)) return std::nullopt;
  if (scalar.tag == Tag::floating)
    if (const auto form = integer_form(scalar.value)) return integer_value(*form, scalar.value);
  return float_form(scalar.value);
}

std::optional<bool> as_bool(const Node& node) { return node.is_scalar() ? as_bool(node.scalar()) : std::nullopt; }
std::optional<long long> as_int(const Node& node) { return node.is_scalar() ? as_int(node.scalar()) : std::nullopt; }
std::optional<unsigned long long> as_uint(const Node& node) {
  return node.is_scalar() ? as_uint(node.scalar()) : std::nullopt;
}
std::optional<double> as_float(const Node& node) { return node.is_scalar() ? as_float(node.scalar()) : std::nullopt; }
bool is_integer(const Node& node) { return node.is_scalar() && is_integer(node.scalar()); }

namespace {

std::string describe_scalar(const Scalar& scalar) {
  if (const auto b = as_bool(scalar)) return std::string("boolean `") + (*b ? "true" : "false") + "`";
  if (scalar.tag != Tag::floating && is_integer(scalar)) return "integer `" + std::string(scalar.value) + "`";
  if (as_float(scalar)) return "floating point `" + std::string(scalar.value) + "`";
  return "string " + text::quoted(scalar.value);
}

}  // namespace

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
  return describe_scalar(node.scalar());
}

std::string describe(const Event& event) {
  switch (event.kind) {
    case Event::Kind::scalar:
      return describe_scalar(event.scalar);
    case Event::Kind::sequence:
      return "sequence";
    case Event::Kind::mapping:
      return "map";
    default:
      return "unit value";
  }
}

}  // namespace vorn::platform::yaml
