/*
 * Converts between JSON text and nlohmann's value types, and reads typed values and fields out of
 * a parsed tree with errors that name the field at fault. A parse hands the library's SAX parser
 * an iterator that reports its place through a shared cursor; the handler builds the tree event by
 * event and turns the cursor into a line and column when it has to refuse something. It works
 * either plainly, on a stack of pointers to the open containers, or by a projection, on frames
 * that can skip values while still checking their member names. Both value types share one
 * recursive writer. The readers return errors as results, and the templates are instantiated
 * explicitly at the end.
 */
#include "platform/json/json.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <vector>

#include "platform/json/write.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::json {
namespace ascii = vorn::platform::text::ascii;

namespace {

// Iterator over the input that publishes how far the parser has read, so the
// SAX handler can say where a duplicate key or a too deep value sits.
struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // The address of one read position that belongs to parse_as. Copies of the iterator carry the
  // same address, so whichever copy moves last sets the position the handler sees.
  const char** cursor = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    *cursor = p;
    return *this;
  }
  // Goes through the prefix form, so the cursor is published here too; the returned copy keeps the
  // earlier position.
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // Two iterators are equal when they stand at the same byte; the cursor plays no part, so
  // comparing with the end iterator works.
  bool operator==(const TrackingIterator& other) const { return p == other.p; }
};

// A place as people count it: both numbers start at 1, and the column counts characters, not
// bytes.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

Position position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::string_view before = text.substr(0, offset);
  Position pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = text::count_chars(before.substr(line_start)) + 1;
  return pos;
}

// How far a parse that gives its text back has counted lines and
// characters: `offset` is where a character starts, `column` the characters
// of its line before it.
struct Counted {
  std::size_t offset = 0;
  std::size_t line = 1;
  // Starts at zero, unlike Position::column, so position_after adds one.
  std::size_t column = 0;
};

// What position_of gives, counted on from `from` (at least four bytes
// before `offset`, so no character read there runs into the part that
// position_of would cut off).
Position position_after(std::string_view text, const Counted& from, std::size_t offset) {
  // An error may point a little before the counted place; the lower bound keeps the subtraction on
  // the next line from wrapping round.
  offset = std::clamp(offset, from.offset, text.size());
  const std::string_view rest = text.substr(from.offset, offset - from.offset);
  const std::size_t newline = rest.rfind('\n');
  // Still on the counted line, so its characters so far are added: column 5 counted and 4 more
  // characters give column 10.
  if (newline == std::string_view::npos) return Position{from.line, from.column + text::count_chars(rest) + 1};
  Position pos;
  pos.line = from.line + static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
  // A newline lies in between, so the column counted before it no longer matters and counting
  // starts after the last newline.
  pos.column = text::count_chars(rest.substr(newline + 1)) + 1;
  return pos;
}

// Moves `at` on to `target` or just past it, a character at a time as
// count_chars reads them.
void count_to(std::string_view text, Counted& at, std::size_t target) {
  // Whole characters are stepped over, so a three-byte character at offset 4 with a target of 5
  // leaves the count at offset 7.
  while (at.offset < target && at.offset < text.size()) {
    const auto c = static_cast<unsigned char>(text[at.offset]);
    if (c == '\n') {
      ++at.line;
      at.column = 0;
      ++at.offset;
      continue;
    }
    if (c < 0x80) {
      ++at.offset;
    } else {
      const text::Decoded d = text::decode_utf8(text.substr(at.offset));
      // A byte that does not decode counts as one character, so the loop moves on through
      // malformed input as well.
      at.offset += d.valid ? d.length : 1;
    }
    ++at.column;
  }
}

// The place goes both into the message and into the fields, so a caller can show the text as it is
// or use the numbers without taking the text apart.
JsonError located(JsonErrorKind kind, std::string reason, Position pos) {
  JsonError e;
  e.text = std::move(reason) + " at line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column);
  e.line = pos.line;
  e.column = pos.column;
  e.kind = kind;
  return e;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, as an empty string is found at every place and the
  // loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// nlohmann writes "[json.exception.parse_error.101] parse error at line 1,
// column 4: syntax error while parsing value - invalid literal; last read:
// 'tru'; expected end of input". Keep the problem and what was expected;
// drop its own position (ours counts characters, not bytes).
std::string reword_parse_error(const std::string& what) {
  std::string detail = what;
  if (detail.rfind("[json.exception.", 0) == 0) {
    if (auto end = detail.find("] "); end != std::string::npos) detail.erase(0, end + 2);
  }
  if (detail.rfind("parse error", 0) == 0) {
    if (auto colon = detail.find(": "); colon != std::string::npos) detail.erase(0, colon + 2);
  }
  std::string context;
  bool syntax = false;
  if (detail.rfind("syntax error while parsing ", 0) == 0) {
    syntax = true;
    std::size_t dash = detail.find(" - ");
    if (dash != std::string::npos) {
      // 27 is the length of "syntax error while parsing ", so what lies between it and the dash is
      // the part being parsed, such as "object key".
      context = detail.substr(27, dash - 27);
      detail.erase(0, dash + 3);
    }
  } else if (detail.rfind("syntax error - ", 0) == 0) {
    syntax = true;
    detail.erase(0, 15);
  }
  if (!syntax) return detail;  // e.g. "number overflow parsing '1e400'"

  std::string expected;
  // Has to come before "last read" is cut: the expectation stands behind it and would go with it.
  // The message quoted above leaves "invalid literal" as the problem and "end of input" as the
  // expectation, and comes out as "syntax error: invalid literal (expected end of input)".
  if (auto at = detail.find("; expected "); at != std::string::npos) {
    expected = detail.substr(at + 11);
    detail.erase(at);
  }
  // "last read" repeats raw input, sometimes from before the fault.
  if (auto at = detail.find("; last read: "); at != std::string::npos) detail.erase(at);
  replace_all(expected, "'[', '{', or a literal", "a value");
  replace_all(expected, "string literal", "a string");

  std::string out = "syntax error";
  // "value" as the context tells the reader nothing, so it is left out.
  if (!context.empty() && context != "value") out += " in " + context;
  out += ": " + detail;
  if (!expected.empty()) out += " (expected " + expected + ")";
  return out;
}

// The SAX handler. Scalars arrive at add, containers at open and close, and a key prepares the
// slot that the next value fills; returning false from an event stops the parser. It keeps a view
// of the text and pointers into the options, so both must outlive it.
template <class J>
class DomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  DomBuilder(std::string_view text, const char** cursor, const ParseOptions& options)
      : text_(text),
        cursor_(cursor),
        max_depth_(options.max_depth),
        duplicates_(options.duplicate_keys),
        projection_(options.projection),
        give_back_(options.give_back ? &options.give_back : nullptr),
        give_back_step_(std::max<std::size_t>(options.give_back_step, 1)) {
    // Takes this thread's spare gathering places and leaves the spare empty, so a second parse
    // that starts on the same thread before this one ends gets its own instead of sharing these.
    if constexpr (std::is_same_v<J, OrderedJson>) members_.swap(kept_members());
  }
  // The stack and the pending slot point into this object's own tree; a copy would write into the
  // tree of the original.
  DomBuilder(const DomBuilder&) = delete;
  DomBuilder& operator=(const DomBuilder&) = delete;
  ~DomBuilder() {
    if constexpr (std::is_same_v<J, OrderedJson>) give_members_back();
  }

  bool null() { return add(J(nullptr)); }
  bool boolean(bool v) { return add(J(v)); }
  bool number_integer(number_integer_t v) { return add(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(J(v)); }
  // The number's source text is dropped, so writing the value later starts from the double and may
  // spell it differently.
  bool number_float(number_float_t v, const string_t&) { return add(J(v)); }
  // The SAX interface allows the parser's string to be moved from, which spares a copy of each
  // string value.
  bool string(string_t& v) { return add(J(std::move(v))); }
  bool binary(binary_t& v) { return add(J::binary(std::move(v))); }

  // The size is not used, since JSON text does not say beforehand how long a container is.
  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    moved_on();
    if (projection_ != nullptr) return projected_key(k);
    if constexpr (std::is_same_v<J, OrderedJson>) {
      return ordered_key(k);
    } else {
      J& object = *stack_.back();
      // `repeated` is asked when the name is already there. It either stops the parse or drops the
      // earlier member, so the line that adds the member finds the name free.
      if (object.contains(k) && !repeated(k, &object)) return false;
      // Copied before the next line moves the name away; open needs it for the path of a container
      // stored under this key.
      if (duplicates_ != nullptr) last_key_ = k;
      pending_ = &member(object, std::move(k));
      return true;
    }
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // The parser counts the characters it has read, so the last one read lies one before that
    // count.
    std::size_t offset = position > 0 ? position - 1 : 0;
    // A number too large is reported after it was read; point at its start.
    if (ex.id == 406 && position >= last_token.size()) offset = position - last_token.size();
    std::string reason = reword_parse_error(ex.what());
    // Once the root value is complete, the only thing left to fault is what
    // follows it, except for a digit right after a top-level number: the
    // lexer ends "01" after the zero, but it is one malformed number.
    JsonErrorKind kind = complete_ ? JsonErrorKind::trailing_data : JsonErrorKind::syntax;
    if (complete_ && root_.is_number() && position >= last_token.size()) {
      // For "01" the position is 2 and the token "1" is one long, so the token starts at 1 with a
      // digit on both sides of that border: a syntax error. In "0 1" a space comes before the
      // token, so it stays trailing data.
      const std::size_t token = position - last_token.size();
      if (token > 0 && token < text_.size() && ascii::is_digit(text_[token - 1]) && ascii::is_digit(text_[token]))
        kind = JsonErrorKind::syntax;
    }
    error_ = located(kind, std::move(reason), position_at(offset));
    return false;
  }

  // Holds the finished tree only after a parse without an error; parse_as checks that first and
  // then moves the tree out.
  J& result() { return root_; }
  std::optional<JsonError>& error() { return error_; }

 private:
  // An open container of a projected parse. Skipped ones (not built) have
  // no node; every object keeps its member names, so a duplicate is found
  // in a skipped part too.
  struct Frame {
    J* node = nullptr;
    const Projection* rule = nullptr;  // what to build below; null: all
    bool array = false;
    // Counted here because a skipped array has no node whose size could be asked; it gives the
    // index used in duplicate paths.
    std::size_t elements = 0;
    std::unordered_set<std::string> keys;
  };

  // The members of an open ordered object, gathered here and moved into it
  // when it closes: the object's own vector of const-keyed pairs copies
  // every member, values and all, each time it grows. Names are compared
  // one by one while there are few; a set answers for a large object.
  struct Members {
    std::vector<std::pair<string_t, J>> items;
    // Stays empty until an object has kLinearNames members; from then on it holds the name of each
    // gathered member.
    std::unordered_set<string_t> names;
  };
  static constexpr std::size_t kLinearNames = 16;

  bool ordered_key(string_t& k) {
    // Keys belong to the innermost open object, whose gathering place is the last one in use.
    Members& m = members_[open_objects_ - 1];
    bool duplicate = false;
    if (m.items.size() < kLinearNames) {
      duplicate = std::ranges::any_of(m.items, [&k](const auto& item) { return item.first == k; });
    } else {
      // The first key that finds 16 members gathered copies their names into the set; later keys
      // find it filled.
      if (m.names.empty()) {
        for (const auto& item : m.items) m.names.insert(item.first);
      }
      // Looks up and records the name in one step. A repeated name takes one member out and puts
      // one in, so the count does not fall below the limit again and the set keeps matching the
      // items.
      duplicate = !m.names.insert(k).second;
    }
    if (duplicate && !repeated_ordered(k, m)) return false;
    if (duplicates_ != nullptr) last_key_ = k;
    // The null holds the place until the value arrives. The name is moved here, after its last use
    // in the checks above.
    m.items.emplace_back(std::move(k), nullptr);
    // This pointer holds until the next key of the same object, which may make the vector grow; by
    // then the value has been placed and, if it is a container, closed.
    pending_ = &m.items.back().second;
    return true;
  }

  bool repeated_ordered(string_t& k, Members& m) {
    // No object is passed because the earlier member is not in it yet but among the gathered
    // items. When `repeated` agrees it leaves the name untouched, so it can still be used for the
    // erase.
    if (!repeated(k, nullptr)) return false;
    // The later member wins, in its own position.
    std::erase_if(m.items, [&k](const auto& item) { return item.first == k; });
    return true;
  }

  // The gathering places outlive the parse, so that a reader of many small
  // texts allocates them once; a large text's are not kept.
  static std::vector<Members>& kept_members() {
    // One spare set for each thread, so parses on different threads need no lock.
    static thread_local std::vector<Members> kept;
    return kept;
  }
  // Limits on what stays allocated between parses: at most 32 levels of nested objects, and room
  // for about 64 members or hash buckets in each.
  static constexpr std::size_t kKeptDepth = 32;
  static constexpr std::size_t kKeptMembers = 64;

  void give_members_back() {
    // Runs after failed parses too, when objects may still be open, so each place is emptied here
    // whatever state it is in.
    if (members_.size() > kKeptDepth) members_.resize(kKeptDepth);
    for (auto& m : members_) {
      m.items.clear();
      m.names.clear();
      // Clearing keeps the memory, so a place that grew large for one big object is asked to give
      // it up.
      if (m.items.capacity() > kKeptMembers) m.items.shrink_to_fit();
      if (m.names.bucket_count() > kKeptMembers) m.names.rehash(0);
    }
    auto& kept = kept_members();
    // An inner parse on this thread may have handed its places back first; then these are simply
    // freed with the builder.
    if (kept.empty()) kept.swap(members_);
  }

  // A new object's gathering place, reused from an earlier object at the
  // same depth.
  void open_members() {
    // Growth here has to move the gathered vectors and not copy them: stack_ and pending_ point at
    // values inside their buffers, and a moved vector keeps its buffer.
    if (open_objects_ == members_.size()) members_.emplace_back();
    ++open_objects_;
  }

  void close_members(J& object) {
    Members& m = members_[--open_objects_];
    auto& target = *object.template get_ptr<typename J::object_t*>();
    // Reserving the full count means the object's vector is allocated once and does not have to
    // copy its pairs while it fills.
    target.reserve(m.items.size());
    // Adds through the underlying vector, because the ordered map's own emplace would search the
    // names again for each member; ordered_key has already made them unique.
    for (auto& [name, value] : m.items) target.Container::emplace_back(std::move(name), std::move(value));
    // Clearing keeps the capacity for the next object at this depth.
    m.items.clear();
    m.names.clear();
  }

  // The number of bytes read so far, so the byte read last is at offset() - 1.
  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  Position position_at(std::size_t at) const {
    // Once text may have been given back, its beginning must not be read again, so the place is
    // counted on from the last counted point instead of from the start.
    return give_back_ != nullptr ? position_after(text_, counted_, at) : position_of(text_, at);
  }

  // Every place an error points at lies in the token the parser is in, or
  // just before it: never before where it stood at the event before this
  // one, less a byte it read ahead. What lies well before that is done
  // with.
  void moved_on() {
    if (give_back_ == nullptr) return;
    static constexpr std::size_t kMargin = 16;
    // With the previous event at byte 100, everything before 84 is done with. If 20 bytes were
    // counted before and the step is 50, then 84 reaches 70, so counting moves to 84 and the
    // callback is told 84.
    const std::size_t done = previous_event_ > kMargin ? previous_event_ - kMargin : 0;
    previous_event_ = offset();
    // Waits until at least a whole step has gathered, so the callback is not run for each small
    // token.
    if (done < counted_.offset + give_back_step_) return;
    // Must come before the callback: counting reads the very bytes that the callback is told are
    // no longer needed.
    count_to(text_, counted_, done);
    (*give_back_)(counted_.offset);
  }

  // A new member at the end of the object (no other member has its name).
  static J& member(J& object, string_t&& k) {
    if constexpr (std::is_same_v<J, OrderedJson>) {
      auto& members = *object.template get_ptr<typename J::object_t*>();
      // Goes past the ordered map's search for the name, so the caller must have ruled out a
      // duplicate. The returned reference holds until the object gets its next member.
      members.Container::emplace_back(std::move(k), nullptr);
      return members.back().second;
    } else {
      return object[std::move(k)];
    }
  }

  // A member name seen before in its object: refused, or noted and the
  // earlier member dropped. False stops the parse.
  bool repeated(string_t& k, J* object) {
    // Without a list to note duplicates in, a repeated name is an error.
    if (duplicates_ == nullptr) {
      error_ = located(JsonErrorKind::duplicate_member, "duplicate key " + text::quoted(k), position_at(key_start()));
      // Moved only now, after the message has been made from it.
      error_->member = std::move(k);
      return false;
    }
    duplicates_->push_back(pointer_to(k));
    // Null when there is no built object to drop it from: an ordered object's members are still
    // gathered apart, and a skipped object has none. If the projection left the earlier member
    // out, the erase finds nothing.
    if (object != nullptr) object->erase(k);  // the later member wins, in its own position
    return true;
  }

  // A rule that takes everything becomes null, which the frames read as "build all below".
  static const Projection* below(const Projection& rule) { return rule.whole ? nullptr : &rule; }

  bool projected_key(string_t& k) {
    Frame& f = frames_.back();
    // The name is recorded even in a skipped object, so a repeated name is refused or noted there
    // as well.
    if (!f.keys.insert(k).second && !repeated(k, f.node)) return false;
    if (duplicates_ != nullptr) last_key_ = k;
    // Cleared first, so a member that no rule names keeps a null slot and its value is dropped.
    next_ = Next{};
    if (f.node == nullptr) return true;
    if (f.rule == nullptr) {
      next_ = Next{&member(*f.node, std::move(k)), nullptr};
    } else if (const auto it = f.rule->members.find(k); it != f.rule->members.end()) {
      // If the rule keeps only "b" below "a", then in {"a":{"b":1,"c":2}} the member b gets a slot
      // and c does not, leaving {"a":{"b":1}}.
      next_ = Next{&member(*f.node, std::move(k)), below(it->second)};
    }
    return true;
  }

  // Where the value the parser has just begun goes (null: skipped) and the
  // rule for what is below it.
  struct Next {
    J* slot = nullptr;
    const Projection* rule = nullptr;
  };

  Next projected_place(J&& v) {
    if (frames_.empty()) {
      // The root value is stored whatever the projection says; the rules choose among the members
      // below it.
      root_ = std::move(v);
      return Next{&root_, below(*projection_)};
    }
    Frame& parent = frames_.back();
    if (!parent.array) {
      if (next_.slot != nullptr) *next_.slot = std::move(v);
      return next_;
    }
    ++parent.elements;
    if (parent.node == nullptr) return Next{nullptr, nullptr};
    parent.node->push_back(std::move(v));
    // Elements take over the array's rule unchanged, so an array adds no step to a projection's
    // path: keeping "items", "id" turns {"items":[{"id":1,"x":2}]} into {"items":[{"id":1}]}.
    return Next{&parent.node->back(), parent.rule};
  }

  bool projected_open(typename J::value_t type) {
    if (duplicates_ != nullptr) {
      if (frames_.empty()) {
        // The root has an empty segment, which keeps one segment for each open container;
        // pointer_to leaves it out.
        segments_.emplace_back();
      } else if (frames_.back().array) {
        // Read before projected_place counts the new element, so this is the index the container
        // is about to get.
        segments_.push_back(std::to_string(frames_.back().elements));
      } else {
        segments_.push_back(last_key_);
      }
    }
    // Must come before the new frame is pushed, as it looks at the last frame to find the parent.
    const Next at = projected_place(J(type));
    Frame f;
    f.node = at.slot;
    f.rule = at.rule;
    f.array = type == J::value_t::array;
    frames_.push_back(std::move(f));
    return true;
  }

  bool projected_close() {
    frames_.pop_back();
    if (duplicates_ != nullptr) segments_.pop_back();
    if (frames_.empty()) complete_ = true;
    return true;
  }

  // A parse uses one of the two stacks and leaves the other empty, so the limit applies to skipped
  // containers as well.
  std::size_t depth() const { return projection_ != nullptr ? frames_.size() : stack_.size(); }

  static void append_segment(std::string& out, std::string_view segment) {
    out += '/';
    // The escapes of JSON Pointer: a member named "a/b~c" becomes "/a~1b~0c", so a slash inside a
    // name is not taken for a separator.
    for (char c : segment) {
      if (c == '~') {
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out += c;
      }
    }
  }

  // The pointer of member `key` of the innermost open object.
  std::string pointer_to(std::string_view key) const {
    std::string out;
    // Starts at 1 to pass over the root. For the second x in {"a":[{"x":1,"x":2}]} the segments
    // are an empty one, "a" and "0", and the result is "/a/0/x".
    for (std::size_t i = 1; i < segments_.size(); ++i) append_segment(out, segments_[i]);
    append_segment(out, key);
    return out;
  }

  // The parser has just read the key's closing quote; walk back to the
  // opening one (a quote preceded by an even number of backslashes).
  std::size_t key_start() const {
    std::size_t close_quote = offset() - 1;
    for (std::size_t i = close_quote; i-- > 0;) {
      if (text_[i] != '"') continue;
      std::size_t slashes = 0;
      while (slashes < i && text_[i - 1 - slashes] == '\\') ++slashes;
      // An odd number of backslashes means the quote is escaped and belongs to the name: in "a\"b"
      // the walk passes the inner quote, which has one backslash before it, and stops at the
      // first.
      if (slashes % 2 == 0) return i;
    }
    return 0;
  }

  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      // Growing the array may move its earlier elements. Nothing points at them any more, because
      // a container among them has left the stack by the time the next element arrives.
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool add(J&& v) {
    moved_on();
    if (projection_ != nullptr) {
      projected_place(std::move(v));
      if (frames_.empty()) complete_ = true;
      return true;
    }
    place(std::move(v));
    // An empty stack after placing a scalar means the scalar was the root value itself.
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool open(typename J::value_t type) {
    moved_on();
    // Checked before the container is created, so max_depth_ levels may be open at once. With a
    // limit of 4, the fifth bracket of "[[[[[" is refused at column 5.
    if (depth() >= max_depth_) {
      error_ = located(JsonErrorKind::too_deep, "nesting deeper than " + std::to_string(max_depth_) + " levels",
                       position_at(offset() - 1));
      return false;
    }
    if (projection_ != nullptr) return projected_open(type);
    if (duplicates_ != nullptr) {
      // How the new container is reached from its parent: a member name or
      // an array index.
      if (stack_.empty()) {
        segments_.emplace_back();
      } else if (stack_.back()->is_array()) {
        // The array's size before the new container is added is the index it will get.
        segments_.push_back(std::to_string(stack_.back()->size()));
      } else {
        segments_.push_back(last_key_);
      }
    }
    // The empty container is put into its parent first and then filled through the pointer.
    stack_.push_back(place(J(type)));
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // Arrays take no gathering place, so members_ is indexed by the number of open objects and
      // not by the full depth.
      if (type == J::value_t::object) open_members();
    }
    return true;
  }

  bool close() {
    moved_on();
    if (projection_ != nullptr) return projected_close();
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // The members must go into the object while it is still on the stack; an array has nothing
      // gathered.
      if (stack_.back()->is_object()) close_members(*stack_.back());
    }
    stack_.pop_back();
    if (duplicates_ != nullptr) segments_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  std::string_view text_;
  const char** cursor_;
  std::size_t max_depth_;
  J root_;
  // Pointers to the open containers, outermost first. Each stays valid because a parent gets no
  // new element or member while a child of it is open.
  std::vector<J*> stack_;
  std::vector<Members> members_;
  std::size_t open_objects_ = 0;
  // The slot of the member whose key was read last; set by key and filled by place.
  J* pending_ = nullptr;
  bool complete_ = false;
  std::optional<JsonError> error_;
  std::vector<std::string>* duplicates_;
  // Filled only when duplicates are noted, since the paths are needed for nothing else: one
  // segment for each open container.
  std::vector<std::string> segments_;
  std::string last_key_;
  const Projection* projection_;
  std::vector<Frame> frames_;
  Next next_;
  const std::function<void(std::size_t)>* give_back_;
  std::size_t give_back_step_;
  Counted counted_;
  // Where the parser stood at the previous event, kept so that moved_on lags one event behind.
  std::size_t previous_event_ = 0;
};

template <class J>
vorn::Result<J, JsonError> parse_as(std::string_view text, const ParseOptions& options) {
  // Lives here so that the iterators and the builder share it; it starts at the beginning of the
  // text because it is only written once an iterator moves.
  const char* cursor = text.data();
  DomBuilder<J> builder(text, &cursor, options);
  TrackingIterator first{text.data(), &cursor};
  TrackingIterator last{text.data() + text.size(), &cursor};
  bool ok;
  try {
    // The last argument tells the parser to insist on the end of the input after the root value;
    // with first_value_only, what follows the value is not checked.
    ok = J::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, !options.first_value_only);
  } catch (const std::exception& ex) {
    // Only allocation failures can get here.
    JsonError e{std::string("cannot parse JSON: ") + ex.what()};
    e.kind = JsonErrorKind::resource;
    return std::unexpected(std::move(e));
  }
  if (!ok || builder.error()) {
    // Set by a syntax error and also when the handler itself stopped the parse, for a repeated
    // name or too deep a value.
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    return std::unexpected(JsonError{"invalid JSON"});
  }
  // The move is needed because result() gives a reference; returning it plainly would copy the
  // whole tree.
  return std::move(builder.result());
}

// Strings built in memory may hold invalid UTF-8; it is written as U+FFFD.
void append_valid_string(std::string& out, const std::string& s) {
  // Checked first so that valid text is written straight from the value, without making a repaired
  // copy.
  if (text::is_valid_utf8(s)) {
    append_string(out, s);
  } else {
    append_string(out, text::to_valid_utf8(s));
  }
}

// nlohmann's layout (compact, or `indent` spaces a level with ": " after
// keys) with strings and numbers as JSON.stringify writes them.
template <class J>
void write_value(std::string& out, const J& value, int indent, int level) {
  const auto newline = [&](int at) {
    out += '\n';
    // Must be called only with an indent of zero or more; a negative one would turn into a huge
    // count in the conversion.
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(at), ' ');
  };
  switch (value.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      return;
    case J::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case J::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case J::value_t::number_float:
      append_number(out, value.template get<double>());
      return;
    case J::value_t::string:
      append_valid_string(out, value.template get_ref<const std::string&>());
      return;
    case J::value_t::binary:
      // JSON has no binary type, so the library's own representation is written, compact whatever
      // `indent` is.
      out += value.dump(-1, ' ', false, J::error_handler_t::replace);
      return;
    case J::value_t::array:
    case J::value_t::object:
      break;
  }
  const bool object = value.is_object();
  // An empty container stays on one line even in indented output.
  if (value.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    // An indent of 0 still breaks the lines, just without spaces; a negative indent gives the
    // compact form.
    if (indent >= 0) newline(level + 1);
    if (object) {
      append_valid_string(out, it.key());
      out += indent >= 0 ? ": " : ":";
    }
    write_value(out, *it, indent, level + 1);
  }
  // The closing bracket goes back to this value's own level: with an indent of 2, {"a":[1]} has
  // its 1 behind four spaces, the square bracket closes behind two and the brace behind none.
  if (indent >= 0) newline(level);
  out += object ? '}' : ']';
}

template <class J>
std::string dump_as(const J& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

std::string subject(std::string_view path) {
  return path.empty() ? std::string("value") : "field `" + std::string(path) + "`";
}

std::unexpected<JsonError> reader_error(JsonErrorKind kind, std::string text) {
  JsonError e{std::move(text)};
  e.kind = kind;
  return std::unexpected(std::move(e));
}

// At the root there is no field to name: "expected a string" there, and "field `a.b` must be a
// string" for a path.
std::unexpected<JsonError> type_error(std::string_view path, std::string_view what) {
  if (path.empty()) return reader_error(JsonErrorKind::wrong_type, "expected " + std::string(what));
  return reader_error(JsonErrorKind::wrong_type, subject(path) + " must be " + std::string(what));
}

// The bounds come as text because the signed and the unsigned readers share this function, and no
// single integer type holds both ranges.
std::unexpected<JsonError> range_error(std::string_view path, std::string min, std::string max) {
  return reader_error(JsonErrorKind::out_of_range,
                      subject(path) + " is out of range (must be between " + min + " and " + max + ")");
}

}  // namespace

std::unexpected<JsonError> missing_field_error(std::string_view path, std::string_view field) {
  return reader_error(JsonErrorKind::missing_field, "missing field `" + join_path(path, field) + "`");
}

namespace {

// Joins two rules so that whatever either one keeps is kept. A whole rule wins over narrower ones
// and has no members of its own.
void merge(Projection& into, Projection from) {
  if (into.whole) return;
  if (from.whole) {
    into.members.clear();
    into.whole = true;
    return;
  }
  // The lookup creates an empty rule for a new name, so the same step adds and joins: "a", "b"
  // joined with "a", "c" keeps both members below "a".
  for (auto& [name, rule] : from.members) merge(into.members[name], std::move(rule));
}

}  // namespace

Projection& Projection::keep(std::initializer_list<std::string_view> path) {
  Projection whole_member;
  whole_member.whole = true;
  return keep(path, std::move(whole_member));
}

Projection& Projection::keep(std::initializer_list<std::string_view> path, Projection below) {
  Projection* at = this;
  for (std::string_view name : path) {
    // A whole rule on the way already covers the rest of the path; adding members below it would
    // break the rule that it has none.
    if (at->whole) return *this;
    at = &at->members[std::string(name)];
  }
  // Joined and not assigned, so what earlier calls kept at this place stays. An empty path joins
  // `below` into this rule itself.
  merge(*at, std::move(below));
  return *this;
}

vorn::Result<Json, JsonError> parse(std::string_view text, const ParseOptions& options) {
  return parse_as<Json>(text, options);
}

vorn::Result<OrderedJson, JsonError> parse_ordered(std::string_view text, const ParseOptions& options) {
  return parse_as<OrderedJson>(text, options);
}

std::string dump(const Json& value, int indent) { return dump_as(value, indent); }
std::string dump(const OrderedJson& value, int indent) { return dump_as(value, indent); }
// Appends, so what `out` already holds stays in front.
void dump_to(std::string& out, const Json& value, int indent) { write_value(out, value, indent, 0); }

std::string join_path(std::string_view prefix, std::string_view field) {
  // A field of the root has no leading dot: "a" alone, but "a.b" below a prefix.
  if (prefix.empty()) return std::string(field);
  std::string out(prefix);
  out += '.';
  out += field;
  return out;
}

std::string index_path(std::string_view prefix, std::size_t index) {
  // Puts no dot before the index: "a.b" and 2 give "a.b[2]", which can serve as a prefix in turn.
  return std::string(prefix) + "[" + std::to_string(index) + "]";
}

// ---- value readers ----------------------------------------------------------

template <class J>
vorn::Result<std::string, JsonError> as_string(const J& value, std::string_view path) {
  if (!value.is_string()) return type_error(path, "a string");
  return value.template get_ref<const std::string&>();
}

template <class J>
vorn::Result<bool, JsonError> as_bool(const J& value, std::string_view path) {
  if (!value.is_boolean()) return type_error(path, "a boolean");
  return value.template get<bool>();
}

template <class J>
vorn::Result<std::int64_t, JsonError> as_int_in(const J& value, std::string_view path, std::int64_t min,
                                                std::int64_t max) {
  // True for both the signed and the unsigned form, but not for a float, so 1.0 is refused even
  // though its value is whole.
  if (!value.is_number_integer()) return type_error(path, "an integer");
  bool in_range;
  std::int64_t result = 0;
  if (value.is_number_unsigned()) {
    auto u = value.template get<std::uint64_t>();
    // Compared as unsigned, so the signed bounds need care: a negative max admits nothing, where
    // its conversion would give a huge bound and admit nearly everything, and a min of zero or
    // less is met by every unsigned value.
    in_range = max >= 0 && u <= static_cast<std::uint64_t>(max) && (min <= 0 || u >= static_cast<std::uint64_t>(min));
    // May not fit when the value is out of range; the result is returned only after the check
    // below.
    result = static_cast<std::int64_t>(u);
  } else {
    result = value.template get<std::int64_t>();
    in_range = result >= min && result <= max;
  }
  if (!in_range) return range_error(path, std::to_string(min), std::to_string(max));
  return result;
}

template <class J>
vorn::Result<std::uint64_t, JsonError> as_uint_in(const J& value, std::string_view path, std::uint64_t max) {
  if (!value.is_number_integer()) return type_error(path, "an integer");
  // Refused before the conversion, which would turn -1 into the largest 64-bit value. A
  // non-negative value held in signed form goes on.
  if (!value.is_number_unsigned() && value.template get<std::int64_t>() < 0) {
    return range_error(path, "0", std::to_string(max));
  }
  auto u = value.template get<std::uint64_t>();
  if (u > max) return range_error(path, "0", std::to_string(max));
  return u;
}

template <class J>
vorn::Result<std::int64_t, JsonError> as_int64(const J& value, std::string_view path) {
  // The widest bounds still refuse something: 9223372036854775808 is held as unsigned and lies one
  // above the maximum.
  return as_int_in(value, path, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

template <class J>
vorn::Result<std::uint64_t, JsonError> as_uint64(const J& value, std::string_view path) {
  return as_uint_in(value, path, std::numeric_limits<std::uint64_t>::max());
}

template <class J>
vorn::Result<double, JsonError> as_number(const J& value, std::string_view path) {
  // Integers count as numbers too; beyond 2 to the power of 53 the conversion to double may round
  // them.
  if (!value.is_number()) return type_error(path, "a number");
  return value.template get<double>();
}

template <class J>
vorn::Result<const J*, JsonError> as_array(const J& value, std::string_view path) {
  if (!value.is_array()) return type_error(path, "an array");
  // Points at the caller's value and copies nothing, so it holds only as long as that value does.
  return &value;
}

template <class J>
vorn::Result<const J*, JsonError> as_object(const J& value, std::string_view path) {
  if (!value.is_object()) return type_error(path, "an object");
  return &value;
}

// ---- field readers ----------------------------------------------------------

template <class J>
vorn::Result<const J*, JsonError> find_field(const J& object, std::string_view field, std::string_view path) {
  if (!object.is_object()) {
    if (path.empty()) return reader_error(JsonErrorKind::wrong_type, "expected a JSON object");
    return type_error(path, "an object");
  }
  auto it = object.find(field);
  // A missing field is no error here but a null pointer in a successful result; the callers decide
  // what absence means. An error means `object` is not an object.
  if (it == object.end()) return nullptr;
  return &*it;
}

namespace {

// Looks the field up and hands it to `read` with its full path; `Optional`
// maps absence and null to an empty result instead of an error.
template <bool Optional, class J, class Read>
auto read_field(const J& object, std::string_view field, std::string_view path, Read read)
    -> vorn::Result<std::conditional_t<Optional, std::optional<typename decltype(read(object, path))::value_type>,
                                       typename decltype(read(object, path))::value_type>,
                    JsonError> {
  auto member = find_field(object, field, path);
  if (!member) return std::unexpected(std::move(member.error()));
  if constexpr (Optional) {
    if (*member == nullptr || (*member)->is_null()) return std::nullopt;
  } else {
    // Only absence counts as missing. A member that is null goes on to `read`, whose type check
    // then reports the wrong type.
    if (*member == nullptr) return missing_field_error(path, field);
  }
  auto v = read(**member, join_path(path, field));
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(*v);
}

}  // namespace

// Makes the required and the optional reader of a type from its value reader: NAME string gives
// get_string and get_optional_string, both calling as_string. The lambdas are needed because a
// template's name alone cannot be passed as the `read` argument.
#define VORN_JSON_FIELD_READERS(NAME, TYPE)                                                                        \
  template <class J>                                                                                               \
  vorn::Result<TYPE, JsonError> get_##NAME(const J& object, std::string_view field, std::string_view path) {       \
    return read_field<false>(object, field, path, [](const J& v, std::string_view p) { return as_##NAME(v, p); }); \
  }                                                                                                                \
  template <class J>                                                                                               \
  vorn::Result<std::optional<TYPE>, JsonError> get_optional_##NAME(const J& object, std::string_view field,        \
                                                                   std::string_view path) {                        \
    return read_field<true>(object, field, path, [](const J& v, std::string_view p) { return as_##NAME(v, p); });  \
  }

VORN_JSON_FIELD_READERS(string, std::string)
VORN_JSON_FIELD_READERS(bool, bool)
VORN_JSON_FIELD_READERS(int64, std::int64_t)
VORN_JSON_FIELD_READERS(uint64, std::uint64_t)
VORN_JSON_FIELD_READERS(number, double)
#undef VORN_JSON_FIELD_READERS

template <class J>
vorn::Result<const J*, JsonError> get_array(const J& object, std::string_view field, std::string_view path) {
  return read_field<false>(object, field, path, [](const J& v, std::string_view p) { return as_array(v, p); });
}

template <class J>
vorn::Result<const J*, JsonError> get_object(const J& object, std::string_view field, std::string_view path) {
  return read_field<false>(object, field, path, [](const J& v, std::string_view p) { return as_object(v, p); });
}

template <class J>
vorn::Result<const J*, JsonError> get_optional_array(const J& object, std::string_view field, std::string_view path) {
  auto v = read_field<true>(object, field, path, [](const J& v, std::string_view p) { return as_array(v, p); });
  if (!v) return std::unexpected(std::move(v.error()));
  // Folds the optional pointer into a plain one: null stands for an absent or null field, and an
  // array that was found is never null.
  return v->value_or(nullptr);
}

template <class J>
vorn::Result<const J*, JsonError> get_optional_object(const J& object, std::string_view field, std::string_view path) {
  auto v = read_field<true>(object, field, path, [](const J& v, std::string_view p) { return as_object(v, p); });
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(nullptr);
}

// The template bodies live in this source file, so code elsewhere can link only to what is
// instantiated here. A new reader needs a line in this list to be usable from outside.
#define VORN_JSON_INSTANTIATE(J)                                                                                    \
  template vorn::Result<std::string, JsonError> as_string(const J&, std::string_view);                              \
  template vorn::Result<bool, JsonError> as_bool(const J&, std::string_view);                                       \
  template vorn::Result<std::int64_t, JsonError> as_int64(const J&, std::string_view);                              \
  template vorn::Result<std::uint64_t, JsonError> as_uint64(const J&, std::string_view);                            \
  template vorn::Result<std::int64_t, JsonError> as_int_in(const J&, std::string_view, std::int64_t, std::int64_t); \
  template vorn::Result<std::uint64_t, JsonError> as_uint_in(const J&, std::string_view, std::uint64_t);            \
  template vorn::Result<double, JsonError> as_number(const J&, std::string_view);                                   \
  template vorn::Result<const J*, JsonError> as_array(const J&, std::string_view);                                  \
  template vorn::Result<const J*, JsonError> as_object(const J&, std::string_view);                                 \
  template vorn::Result<const J*, JsonError> find_field(const J&, std::string_view, std::string_view);              \
  template vorn::Result<std::string, JsonError> get_string(const J&, std::string_view, std::string_view);           \
  template vorn::Result<bool, JsonError> get_bool(const J&, std::string_view, std::string_view);                    \
  template vorn::Result<std::int64_t, JsonError> get_int64(const J&, std::string_view, std::string_view);           \
  template vorn::Result<std::uint64_t, JsonError> get_uint64(const J&, std::string_view, std::string_view);         \
  template vorn::Result<double, JsonError> get_number(const J&, std::string_view, std::string_view);                \
  template vorn::Result<const J*, JsonError> get_array(const J&, std::string_view, std::string_view);               \
  template vorn::Result<const J*, JsonError> get_object(const J&, std::string_view, std::string_view);              \
  template vorn::Result<std::optional<std::string>, JsonError> get_optional_string(const J&, std::string_view,      \
                                                                                   std::string_view);               \
  template vorn::Result<std::optional<bool>, JsonError> get_optional_bool(const J&, std::string_view,               \
                                                                          std::string_view);                        \
  template vorn::Result<std::optional<std::int64_t>, JsonError> get_optional_int64(const J&, std::string_view,      \
                                                                                   std::string_view);               \
  template vorn::Result<std::optional<std::uint64_t>, JsonError> get_optional_uint64(const J&, std::string_view,    \
                                                                                     std::string_view);             \
  template vorn::Result<std::optional<double>, JsonError> get_optional_number(const J&, std::string_view,           \
                                                                              std::string_view);                    \
  template vorn::Result<const J*, JsonError> get_optional_array(const J&, std::string_view, std::string_view);      \
  template vorn::Result<const J*, JsonError> get_optional_object(const J&, std::string_view, std::string_view);

VORN_JSON_INSTANTIATE(Json)
VORN_JSON_INSTANTIATE(OrderedJson)
#undef VORN_JSON_INSTANTIATE

std::string describe(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  // Has to come before the next test, which is true for integers as well.
  if (v.is_number_integer()) return "integer `" + dump(v) + "`";
  if (v.is_number()) return "floating point `" + dump(v) + "`";
  if (v.is_string()) return "string " + text::quoted(v.get<std::string>());
  if (v.is_array()) return "sequence";
  // The kinds tested above leave objects for this line, along with the library's binary and
  // discarded values.
  return "map";
}

}  // namespace vorn::platform::json
