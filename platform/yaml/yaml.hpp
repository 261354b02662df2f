#pragma once
// Strict YAML reading on libyaml's scanner: one document, either as a
// stream of events (Reader, for readers that type what they read as it
// comes) or as a small tree that keeps every mapping's pairs in order
// (duplicates included, so the typed reader above can refuse them by name),
// each node with its position. Scalars keep their text and whether they
// were plain, so the reader can tell `true` from "true"; what a plain scalar
// means (a boolean, a number, a null) is YAML 1.2's core schema, applied
// here. No libyaml type leaves this layer and nothing here throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::platform::yaml {

// 1-based, as people count.
struct Mark {
  int line = 1;
  int column = 1;
};

struct Node;

// The core schema's tag written on a scalar, its value checked to be one of
// the tag's (!!int "12" is the integer 12, !!str 12 the text).
enum class Tag : std::uint8_t { none, str, integer, floating, boolean };

// A scalar's text after YAML's own unquoting and folding; `plain` when it
// was written without quotes or a tag, so the core schema's booleans,
// numbers and nulls apply.
struct Scalar {
  std::string_view value;
  bool plain = false;
  Tag tag = Tag::none;
};

// A node inside a tree: a pointer in all but name (hence the implicit
// constructor). The tree's root (NodePtr) keeps every node of it alive, so
// the nodes need no count of their own.
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(const Node* node) : node_(node) {}
  const Node* get() const { return node_; }
  const Node& operator*() const { return *node_; }
  const Node* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  friend bool operator==(NodeRef, NodeRef) = default;

 private:
  const Node* node_ = nullptr;
};

// The root of a tree, owning all of it.
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { null, scalar, sequence, mapping };
  Kind kind = Kind::null;
  Mark mark;
  // Scalars: the text after YAML's own unquoting and folding.
  std::string value;
  // Scalars: written without quotes or a tag, so the core schema's
  // booleans, numbers and nulls apply.
  bool plain = false;
  // Scalars: the core schema's tag written on it.
  using Tag = yaml::Tag;
  Tag tag = Tag::none;
  std::vector<NodeRef> items;                      // sequences
  std::vector<std::pair<NodeRef, NodeRef>> pairs;  // mappings, in order

  bool is_null() const { return kind == Kind::null; }
  bool is_scalar() const { return kind == Kind::scalar; }
  bool is_sequence() const { return kind == Kind::sequence; }
  bool is_mapping() const { return kind == Kind::mapping; }
  Scalar scalar() const { return Scalar{value, plain, tag}; }
};

struct YamlError {
  std::string text;
  const std::string& message() const { return text; }
};

// What aliases may add to a document, counted as if each alias were a copy
// of its node: a few kilobytes of text can otherwise stand for gigabytes.
inline constexpr std::uint64_t kMaxAliasedNodes = 100000;
inline constexpr std::uint64_t kMaxAliasedBytes = 4194304;

// Collections nested deeper than this are refused: nothing real nests so
// deep, and a bound keeps a small hostile text from costing much memory.
inline constexpr std::size_t kMaxDepth = 512;

// How much a reader takes. `first_document`: the first document, a tag
// outside the core schema read as if absent (what Kubernetes' tools make of
// a kubeconfig). `one_document`: a second document is refused (a front
// matter is one), and so is a tag outside the core schema, by its name.
// `front_matter`: as `one_document`, for the text between a front matter's
// delimiters, whose end ends its last line (the closing delimiter's line
// follows it): a block scalar (| or >, but |- and >-) that the end cuts in a
// content line keeps that line's break.
enum class Strictness { first_document, one_document, front_matter };

// A document of `text`, read in place; an empty text or document is
// a null node, and so is a plain "~", "null", "Null" or "NULL" (or one
// tagged !!null). The core schema's tags (!!str, !!int, !!float, !!bool,
// !!null, !!seq, !!map) are honoured, a value its tag cannot hold refused.
// What YAML 1.1 readers take differently is read as YAML 1.2 reads it: a
// plain scalar may begin with "?" inside a flow collection ([?a] is the
// text "?a"), a comment needs a blank before its "#" ("a"#c is refused),
// and a key in a flow mapping may be longer than 1024 characters or span
// lines (as YAML 1.2 allows there alone). Syntax
// errors read "<problem> at line L column C", followed by "(<context> at
// line L column C)" when the reader names what it was in; columns count
// characters. Aliases share the anchored node (an alias of an unknown
// anchor or of a node still open is refused; aliases that expand the
// document past the bounds above are refused at the alias that crosses
// one), and keys must be scalars.
[[nodiscard]] vorn::Result<NodePtr, YamlError> parse(std::string_view text,
                                                     Strictness strictness = Strictness::first_document);

// One step through a document, depth first: a node (a null, a scalar, or
// the start of a collection, whose items follow up to its `end`), and after
// the root node `done`, at every later call.
struct Event {
  enum class Kind : std::uint8_t { null, scalar, sequence, mapping, end, alias, done };
  Kind kind = Kind::done;
  Mark mark;
  // Scalars: valid until the next call.
  Scalar scalar;
  // Node starts: 1 + the number of the anchor on them (anchors counted from
  // 0 in the order they are met), 0 when none. Aliases (Aliases::refer): 1
  // + the number of the anchored node they repeat.
  std::uint32_t anchor = 0;

  bool is_null() const { return kind == Kind::null; }
  bool is_scalar() const { return kind == Kind::scalar; }
  bool is_sequence() const { return kind == Kind::sequence; }
  bool is_mapping() const { return kind == Kind::mapping; }
};

// What an alias gives a reader: the anchored node's events again
// (`expand`), or one `alias` event naming it (`refer`, for a reader that
// shares the node). The bounds above hold either way.
enum class Aliases { expand, refer };

// The events of the document of `text`, read in place as parse() reads it,
// each as it comes: a reader that types the document as it goes needs no
// tree. A refusal ends the reading, every later call giving it again.
class Reader {
 public:
  explicit Reader(std::string_view text, Strictness strictness = Strictness::first_document,
                  Aliases aliases = Aliases::expand);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] vorn::Result<Event, YamlError> next();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// " at line L column C".
std::string at(const Mark& mark);

// The core schema on plain scalars and on those tagged with its tags;
// quoted ones, and those tagged !!str, are texts. A node that is no scalar
// is none of these.
std::optional<bool> as_bool(const Scalar& scalar);
// Decimal, 0o octal and 0x hex, with a sign for decimal; nullopt past 64
// bits (is_integer tells such an integer from a text).
std::optional<long long> as_int(const Scalar& scalar);
std::optional<unsigned long long> as_uint(const Scalar& scalar);
// Integers (-0 is 0; decimal ones past 64 bits as the nearest double) and
// floats, .inf and .nan included. A hex or octal integer past 64 bits names
// bits no number here holds: nullopt, though is_integer.
std::optional<double> as_float(const Scalar& scalar);
// An integer of the core schema, however large.
bool is_integer(const Scalar& scalar);

std::optional<bool> as_bool(const Node& node);
std::optional<long long> as_int(const Node& node);
std::optional<unsigned long long> as_uint(const Node& node);
std::optional<double> as_float(const Node& node);
bool is_integer(const Node& node);

// What a value is, for "invalid type: {}, expected ..." texts:
// "unit value", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe(const Node& node);
std::string describe(const Event& event);

}  // namespace vorn::platform::yaml
