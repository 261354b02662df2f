#include "platform/yaml/yaml.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::yaml {

namespace {

Mark mark_of(const YAML::Mark& m) {
  if (m.is_null()) return {};
  return Mark{m.line + 1, m.column + 1};
}

// Builds the tree from the parser's events. Errors found here (a refused
// alias, a key that is not a scalar) are kept and end the reading.
class TreeBuilder final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = std::make_shared<Node>();
    node->mark = mark_of(mark);
    ++size_.nodes;
    finish(std::move(node), anchor, Size{1, 0});
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      fail("an alias refers to a node that is not complete yet", mark_of(mark));
      finish(std::make_shared<Node>(), 0, Size{});
      return;
    }
    // The tree shares the anchored node, but whoever reads the tree sees it
    // once per alias: what aliases add is what is bounded.
    const Size added = found->second.size;
    size_.nodes += added.nodes;
    size_.bytes += added.bytes;
    aliased_.nodes += added.nodes;
    aliased_.bytes += added.bytes;
    if (error_) return place(found->second.node);
    if (aliased_.nodes > kMaxAliasedNodes)
      fail("aliases expand the document by more than " + std::to_string(kMaxAliasedNodes) + " nodes", mark_of(mark));
    if (aliased_.bytes > kMaxAliasedBytes)
      fail("aliases expand the document by more than " + std::to_string(kMaxAliasedBytes) + " bytes of text",
           mark_of(mark));
    place(found->second.node);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto node = std::make_shared<Node>();
    node->kind = Node::Kind::scalar;
    node->mark = mark_of(mark);
    node->value = value;
    node->plain = tag == "?";
    ++size_.nodes;
    size_.bytes += value.size();
    finish(std::move(node), anchor, Size{1, value.size()});
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node::Kind::sequence, mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node::Kind::mapping, mark, anchor);
  }
  void OnMapEnd() override { close(); }

  NodePtr root() const { return root_ ? root_ : std::make_shared<Node>(); }
  const std::optional<YamlError>& error() const { return error_; }

 private:
  // A node's size with every alias in it expanded.
  struct Size {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;  // of scalar text
  };
  struct Anchored {
    NodePtr node;
    Size size;
  };
  struct Open {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor;
    NodePtr pending_key;
    Size before;  // the document's size when the node opened
  };

  void fail(std::string what, const Mark& mark) {
    if (!error_) error_ = YamlError{std::move(what) + at(mark)};
  }

  void open(Node::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->mark = mark_of(mark);
    stack_.push_back(Open{std::move(node), anchor, nullptr, size_});
    ++size_.nodes;
  }

  void close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    finish(std::move(done.node), done.anchor, Size{size_.nodes - done.before.nodes, size_.bytes - done.before.bytes});
  }

  void finish(std::shared_ptr<Node> node, YAML::anchor_t anchor, Size size) {
    if (anchor != 0) anchors_[anchor] = Anchored{node, size};
    place(std::move(node));
  }

  void place(NodePtr node) {
    if (stack_.empty()) {
      if (!root_) root_ = std::move(node);
      return;
    }
    Open& parent = stack_.back();
    if (parent.node->kind == Node::Kind::sequence) {
      parent.node->items.push_back(std::move(node));
      return;
    }
    if (!parent.pending_key) {
      if (!node->is_scalar() && !node->is_null()) fail("a mapping key must be a scalar", node->mark);
      parent.pending_key = std::move(node);
      return;
    }
    parent.node->pairs.emplace_back(std::move(parent.pending_key), std::move(node));
    parent.pending_key = nullptr;
  }

  std::vector<Open> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  Size size_;     // the whole document so far, aliases expanded
  Size aliased_;  // what aliases added to it
  NodePtr root_;
  std::optional<YamlError> error_;
};

bool is_plain(const Node& node) { return node.is_scalar() && node.plain; }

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

// The magnitude of a core-schema integer and its sign.
std::optional<std::pair<bool, unsigned long long>> integer_parts(const Node& node) {
  if (!is_plain(node)) return std::nullopt;
  std::string_view s = node.value;
  int base = 10;
  bool negative = false;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s, base)) return std::nullopt;
  unsigned long long value = 0;
  for (char c : s) {
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    if (value > (~0ULL - digit) / static_cast<unsigned>(base)) return std::nullopt;
    value = value * static_cast<unsigned>(base) + digit;
  }
  return std::pair{negative, value};
}

}  // namespace

std::string at(const Mark& mark) {
  return " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

vorn::Result<NodePtr, YamlError> parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    return std::unexpected(YamlError{e.msg + at(mark_of(e.mark))});
  } catch (const std::exception& e) {
    return std::unexpected(YamlError{e.what()});
  }
  if (builder.error()) return std::unexpected(*builder.error());
  return builder.root();
}

std::optional<bool> as_bool(const Node& node) {
  if (!is_plain(node)) return std::nullopt;
  const std::string& v = node.value;
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

std::optional<long long> as_int(const Node& node) {
  const auto parts = integer_parts(node);
  if (!parts) return std::nullopt;
  const auto [negative, magnitude] = *parts;
  if (negative) {
    if (magnitude > 9223372036854775808ULL) return std::nullopt;
    return magnitude == 9223372036854775808ULL ? (-9223372036854775807LL - 1) : -static_cast<long long>(magnitude);
  }
  if (magnitude > 9223372036854775807ULL) return std::nullopt;
  return static_cast<long long>(magnitude);
}

std::optional<unsigned long long> as_uint(const Node& node) {
  const auto parts = integer_parts(node);
  if (!parts || (parts->first && parts->second != 0)) return std::nullopt;
  return parts->second;
}

std::optional<double> as_float(const Node& node) {
  if (!is_plain(node)) return std::nullopt;
  if (const auto parts = integer_parts(node)) {
    const double m = static_cast<double>(parts->second);
    return parts->first ? -m : m;
  }
  std::string_view s = node.value;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return negative ? -HUGE_VAL : HUGE_VAL;
  // [0-9]*(\.[0-9]*)?([eE][-+]?[0-9]+)? with at least one digit before the exponent.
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
  if (integer_parts(node)) return "integer `" + node.value + "`";
  if (as_float(node)) return "floating point `" + node.value + "`";
  return "string " + text::quoted(node.value);
}

}  // namespace vorn::platform::yaml
