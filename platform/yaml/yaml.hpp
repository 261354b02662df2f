#pragma once
// Strict YAML reading on yaml-cpp's event API: one document becomes a small
// tree that keeps every mapping's pairs in order (duplicates included, so
// the typed reader above can refuse them by name), each node with its
// position. Scalars keep their text and whether they were plain, so the
// reader can tell `true` from "true". No yaml-cpp type leaves this layer and
// nothing here throws.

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
  std::vector<NodePtr> items;                      // sequences
  std::vector<std::pair<NodePtr, NodePtr>> pairs;  // mappings, in order

  bool is_null() const { return kind == Kind::null; }
  bool is_scalar() const { return kind == Kind::scalar; }
  bool is_sequence() const { return kind == Kind::sequence; }
  bool is_mapping() const { return kind == Kind::mapping; }
};

struct YamlError {
  std::string text;
  const std::string& message() const { return text; }
};

// What aliases may add to a document, counted as if each alias were a copy
// of its node: a few kilobytes of text can otherwise stand for gigabytes.
inline constexpr std::uint64_t kMaxAliasedNodes = 100000;
inline constexpr std::uint64_t kMaxAliasedBytes = 4194304;

// The first document of `text`; an empty text or document is a null node.
// Syntax errors read "<problem> at line L column C". Aliases share the
// anchored node (an alias of a node still open is refused; aliases that
// expand the document past the bounds above are refused at the alias that
// crosses one), and keys must be scalars.
[[nodiscard]] vorn::Result<NodePtr, YamlError> parse(std::string_view text);

// " at line L column C".
std::string at(const Mark& mark);

// The core schema on plain scalars; quoted or tagged ones are texts.
std::optional<bool> as_bool(const Node& node);
// Decimal, 0o octal and 0x hex, with a sign for decimal.
std::optional<long long> as_int(const Node& node);
std::optional<unsigned long long> as_uint(const Node& node);
// Integers and floats, .inf and .nan included.
std::optional<double> as_float(const Node& node);

// What a value is, for "invalid type: {}, expected ..." texts:
// "unit value", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe(const Node& node);

}  // namespace vorn::platform::yaml
