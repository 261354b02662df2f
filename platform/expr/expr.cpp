/*
 * Compiles a small expression language of integers, strings, booleans and tuples into a tree, then
 * evaluates that tree against the variables and functions of a Context. Source text passes through
 * tokenize(), then Parser, a recursive descent with one method per precedence group, which yields
 * a Node tree that evaluation only reads. Each evaluation walks the tree with its own Evaluator,
 * which counts steps against the limits. Failures are returned as ExprError values, and the first
 * one ends the stage it occurs in.
 */
#include "platform/expr/expr.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::expr {

// ------------------------------------------------------------------ values

Value Value::boolean(bool b) {
  // The factories set the type tag together with the one field that tag selects. Comparison reads
  // only that field, so the two must stay in step.
  Value v;
  v.type_ = Type::boolean;
  v.b_ = b;
  return v;
}
Value Value::integer(std::int64_t i) {
  Value v;
  v.type_ = Type::integer;
  v.i_ = i;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::string;
  v.s_ = std::move(s);
  return v;
}
Value Value::tuple(std::vector<Value> items) {
  Value v;
  v.type_ = Type::tuple;
  v.t_ = std::move(items);
  return v;
}

// Values of different types are unequal, which is an answer and not an error: 1 == "1" is false,
// whereas 1 < "1" fails in order().
bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::empty:
      return true;
    case Type::boolean:
      return b_ == other.b_;
    case Type::integer:
      return i_ == other.i_;
    case Type::string:
      return s_ == other.s_;
    case Type::tuple:
      // Compares lengths and then elements through this same operator, so nested tuples work too.
      return t_ == other.t_;
  }
  return false;
}

std::string_view type_name(Value::Type type) {
  switch (type) {
    case Value::Type::empty:
      return "empty";
    case Value::Type::boolean:
      return "boolean";
    case Value::Type::integer:
      return "integer";
    case Value::Type::string:
      return "string";
    case Value::Type::tuple:
      return "tuple";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new type is left out.
  return "empty";
}

void Context::set_variable(std::string name, Value value) {
  // Setting a name again replaces its earlier value.
  variables_.insert_or_assign(std::move(name), std::move(value));
}
void Context::set_function(std::string name, Function function) {
  functions_.insert_or_assign(std::move(name), std::move(function));
}
const Value* Context::variable(std::string_view name) const {
  const auto it = variables_.find(name);
  // The pointer leads into the context's own map, so it is meant for immediate use; the evaluator
  // copies the value at once.
  return it == variables_.end() ? nullptr : &it->second;
}
const Function* Context::function(std::string_view name) const {
  const auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}

// ------------------------------------------------------------------ tree

enum class Op {
  constant,
  variable,
  call,
  tuple,
  chain,
  orr,
  andd,
  eq,
  ne,
  // lt, gt, le and ge must stay adjacent and in this order, because order() finds the operator's
  // text by subtracting lt.
  lt,
  gt,
  le,
  ge,
  // add through pow are bound in the same way to the name table in arithmetic(): rem minus add is
  // 4, which selects "%".
  add,
  sub,
  mul,
  div,
  rem,
  pow,
  neg,
  nott,
  fold,
};

// A run of one binary level's operators ("a || b || c", "1 + 2 - 3") is one
// node with all its operands, however long the run: its length is no
// nesting, and evaluating it needs no recursion per operator.
struct Node {
  // The default makes a plain Node{} a constant holding the empty value; the parser relies on this
  // for "()" and for a trailing ";".
  Op op = Op::constant;
  Value constant;          // Op::constant
  std::string name;        // Op::variable, Op::call
  std::vector<Node> kids;  // operands, in order
  std::vector<Op> ops;     // Op::fold: ops[i] joins the value so far and kids[i + 1]
};

namespace {

// Nesting (parentheses, prefix operators, call arguments, exponents) deeper
// than this is refused, so that parsing and evaluating never exhaust a
// thread's stack. Runs of binary operators do not nest.
constexpr int kMaxDepth = 200;

// ------------------------------------------------------------------ tokens

enum class Tok {
  end,
  integer,
  string,
  name,
  lparen,
  rparen,
  comma,
  semicolon,
  plus,
  minus,
  star,
  slash,
  percent,
  caret,
  bang,
  eq,
  ne,
  lt,
  gt,
  le,
  ge,
  andand,
  oror,
};

// at is a byte offset into the source. An integer token also keeps its digits in text, because
// describe() needs their length to quote them.
struct Token {
  Tok kind = Tok::end;
  std::size_t at = 0;
  std::string text;  // names and decoded strings
  std::int64_t number = 0;
};

std::string describe(const Token& t, std::string_view source) {
  if (t.kind == Tok::end) return "end of expression";
  std::size_t len = 1;
  if (t.kind == Tok::name || t.kind == Tok::integer) len = t.text.size();
  if (t.kind == Tok::eq || t.kind == Tok::ne || t.kind == Tok::le || t.kind == Tok::ge || t.kind == Tok::andand ||
      t.kind == Tok::oror) {
    len = 2;
  }
  // A string is named by position only, since its decoded text can be shorter than what stands in
  // the source.
  if (t.kind == Tok::string) return "string at byte " + std::to_string(t.at);
  return "'" + std::string(source.substr(t.at, len)) + "' at byte " + std::to_string(t.at);
}

bool is_name_start(char c) { return text::ascii::is_alpha(c) || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || text::ascii::is_digit(c); }

// On success the list ends with exactly one Tok::end, which the parser needs as its stop mark.
vorn::Result<std::vector<Token>, ExprError> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto fail = [](std::string why) { return std::unexpected(ExprError{std::move(why)}); };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    Token t;
    t.at = i;
    if (text::ascii::is_digit(c)) {
      std::size_t j = i;
      std::uint64_t n = 0;
      while (j < s.size() && text::ascii::is_digit(s[j])) {
        const auto d = static_cast<std::uint64_t>(s[j] - '0');
        // Tests before multiplying, so n * 10 + d cannot pass the int64 maximum,
        // 9223372036854775807. With n = 922337203685477580, a 7 gives the limit 922337203685477580
        // and is accepted; an 8 lowers the limit to ...579 and is refused. A minus sign is a token
        // of its own, so the smallest int64 cannot be written as a literal; -9223372036854775807 -
        // 1 reaches it.
        if (n > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / 10) {
          return fail("integer too large at byte " + std::to_string(i));
        }
        n = n * 10 + d;
        ++j;
      }
      // Refuses "12ab" and "1.5" as a whole instead of splitting off the 12 or the 1.
      if (j < s.size() && (is_name_char(s[j]) || s[j] == '.')) {
        return fail("invalid number at byte " + std::to_string(i));
      }
      t.kind = Tok::integer;
      t.number = static_cast<std::int64_t>(n);
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (is_name_start(c)) {
      std::size_t j = i;
      while (j < s.size() && is_name_char(s[j])) ++j;
      t.kind = Tok::name;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        const char d = s[j];
        if (d == '"') {
          closed = true;
          ++j;
          break;
        }
        if (d == '\\') {
          // A backslash as the very last byte leaves closed false, so it is reported as an
          // unterminated string.
          if (j + 1 >= s.size()) break;
          const char e = s[j + 1];
          switch (e) {
            case '"':
              t.text.push_back('"');
              break;
            case '\\':
              t.text.push_back('\\');
              break;
            case 'n':
              t.text.push_back('\n');
              break;
            case 'r':
              t.text.push_back('\r');
              break;
            case 't':
              t.text.push_back('\t');
              break;
            default:
              return fail("unknown escape '\\" + std::string(1, e) + "' at byte " + std::to_string(j));
          }
          j += 2;
          continue;
        }
        // Other bytes are kept as they are, line breaks included.
        t.text.push_back(d);
        ++j;
      }
      if (!closed) return fail("unterminated string starting at byte " + std::to_string(i));
      t.kind = Tok::string;
      i = j;
    } else {
      // At the end of input '\0' stands for the next character; it matches none of the second
      // characters tested below.
      const char n = i + 1 < s.size() ? s[i + 1] : '\0';
      auto two = [&](Tok k) {
        t.kind = k;
        i += 2;
      };
      auto one = [&](Tok k) {
        t.kind = k;
        i += 1;
      };
      switch (c) {
        case '(':
          one(Tok::lparen);
          break;
        case ')':
          one(Tok::rparen);
          break;
        case ',':
          one(Tok::comma);
          break;
        case ';':
          one(Tok::semicolon);
          break;
        case '+':
          one(Tok::plus);
          break;
        case '-':
          one(Tok::minus);
          break;
        case '*':
          one(Tok::star);
          break;
        case '/':
          one(Tok::slash);
          break;
        case '%':
          one(Tok::percent);
          break;
        case '^':
          one(Tok::caret);
          break;
        case '!':
          n == '=' ? two(Tok::ne) : one(Tok::bang);
          break;
        case '<':
          n == '=' ? two(Tok::le) : one(Tok::lt);
          break;
        case '>':
          n == '=' ? two(Tok::ge) : one(Tok::gt);
          break;
        case '=':
          if (n != '=') return fail("'=' at byte " + std::to_string(i) + ": assignment is not supported, use '=='");
          two(Tok::eq);
          break;
        case '&':
          if (n != '&') return fail("unexpected '&' at byte " + std::to_string(i) + ", use '&&'");
          two(Tok::andand);
          break;
        case '|':
          if (n != '|') return fail("unexpected '|' at byte " + std::to_string(i) + ", use '||'");
          two(Tok::oror);
          break;
        default:
          return fail("unexpected character at byte " + std::to_string(i));
      }
    }
    out.push_back(std::move(t));
  }
  // Placed just past the last byte. Parser::peek() does no bounds check and depends on this token
  // being there.
  Token end;
  end.at = s.size();
  out.push_back(end);
  return out;
}

// ------------------------------------------------------------------ parser

class Parser {
 public:
  // The source is only viewed and serves error messages, so it must outlive the parser. The nodes
  // own their strings.
  Parser(std::string_view source, std::vector<Token> tokens) : src_(source), toks_(std::move(tokens)) {}

  vorn::Result<Node, ExprError> parse() {
    auto n = chain(0);
    if (!n) return n;
    // chain() stops at the first token it cannot use; without this check "1 2" or "1)" would pass
    // as 1.
    if (peek().kind != Tok::end) return unexpected_here();
    return n;
  }

 private:
  using Result = vorn::Result<Node, ExprError>;

  const Token& peek() const { return toks_[pos_]; }
  // Called only after peek() has shown a token other than end, so pos_ cannot move past the list.
  // Keep to that when adding syntax.
  const Token& next() { return toks_[pos_++]; }
  std::unexpected<ExprError> unexpected_here() const {
    return std::unexpected(ExprError{"unexpected " + describe(peek(), src_)});
  }
  std::unexpected<ExprError> too_deep() const { return std::unexpected(ExprError{"expression nested too deeply"}); }
  static bool starts_operand(Tok k) {
    return k == Tok::integer || k == Tok::string || k == Tok::name || k == Tok::lparen || k == Tok::minus ||
           k == Tok::bang;
  }

  Result make(Op op, std::vector<Node> kids) {
    Node n;
    n.op = op;
    n.kids = std::move(kids);
    return n;
  }

  Result chain(int depth) {
    // Depth grows by one for each parenthesis, prefix operator, exponent and call argument. 200
    // nested parentheses pass and the 201st fails; a call written f(...) uses two levels, one for
    // the argument and one for its parenthesis.
    if (depth > kMaxDepth) return too_deep();
    std::vector<Node> items;
    auto first = tuple(depth);
    if (!first) return first;
    items.push_back(std::move(*first));
    while (peek().kind == Tok::semicolon) {
      next();
      // A closing parenthesis counts as an end too, so "(a;)" is allowed. "a;;b" is not, because
      // tuple() then finds no operand.
      if (peek().kind == Tok::end || peek().kind == Tok::rparen) {
        items.emplace_back();  // a trailing ";" leaves the empty value
        break;
      }
      auto more = tuple(depth);
      if (!more) return more;
      items.push_back(std::move(*more));
    }
    // A single item is returned unwrapped, so "(1)" is the integer 1 and not a chain or a tuple.
    if (items.size() == 1) return std::move(items.front());
    return make(Op::chain, std::move(items));
  }

  // Parentheses keep tuples apart: "1, 2, 3" has three items, while "(1, 2), 3" has two, the first
  // being a tuple. A trailing comma is an error, unlike a trailing semicolon.
  Result tuple(int depth) {
    std::vector<Node> items;
    auto first = binary(depth, 0);
    if (!first) return first;
    items.push_back(std::move(*first));
    while (peek().kind == Tok::comma) {
      next();
      auto more = binary(depth, 0);
      if (!more) return more;
      items.push_back(std::move(*more));
    }
    if (items.size() == 1) return std::move(items.front());
    return make(Op::tuple, std::move(items));
  }

  // Binary levels, loosest first: || && comparisons + - * / %.
  static std::optional<Op> binary_op(int level, Tok k) {
    switch (level) {
      case 0:
        if (k == Tok::oror) return Op::orr;
        break;
      case 1:
        if (k == Tok::andand) return Op::andd;
        break;
      case 2:
        switch (k) {
          case Tok::eq:
            return Op::eq;
          case Tok::ne:
            return Op::ne;
          case Tok::lt:
            return Op::lt;
          case Tok::gt:
            return Op::gt;
          case Tok::le:
            return Op::le;
          case Tok::ge:
            return Op::ge;
          default:
            break;
        }
        break;
      case 3:
        if (k == Tok::plus) return Op::add;
        if (k == Tok::minus) return Op::sub;
        break;
      case 4:
        if (k == Tok::star) return Op::mul;
        if (k == Tok::slash) return Op::div;
        if (k == Tok::percent) return Op::rem;
        break;
    }
    return std::nullopt;
  }

  // Each level takes its operands from the next tighter one, which is what gives precedence. For
  // "1 + 2 * 3" level 3 reads 1, and level 4 then consumes "2 * 3" whole as the right operand.
  Result binary(int depth, int level) {
    if (level == 5) return unary(depth);
    auto left = binary(depth, level + 1);
    if (!left) return left;
    if (!binary_op(level, peek().kind)) return left;
    Node run;
    // || and && keep their own ops (they short-circuit); the other levels
    // fold left to right.
    run.op = level == 0 ? Op::orr : level == 1 ? Op::andd : Op::fold;
    run.kids.push_back(std::move(*left));
    while (auto op = binary_op(level, peek().kind)) {
      next();
      auto right = binary(depth, level + 1);
      if (!right) return right;
      // "1 + 2 - 3" gives kids 1, 2, 3 and ops add, sub. A run of || or && repeats a single
      // operator, so its ops stay empty.
      if (run.op == Op::fold) run.ops.push_back(*op);
      run.kids.push_back(std::move(*right));
    }
    return run;
  }

  Result unary(int depth) {
    if (depth > kMaxDepth) return too_deep();
    const Tok k = peek().kind;
    if (k == Tok::minus || k == Tok::bang) {
      next();
      // The operand may be another prefix operator or a power, so "-2 ^ 2" is -(2 ^ 2) = -4.
      // Raising the depth bounds a long row of "-" or "!".
      auto operand = unary(depth + 1);
      if (!operand) return operand;
      std::vector<Node> kids;
      kids.push_back(std::move(*operand));
      return make(k == Tok::minus ? Op::neg : Op::nott, std::move(kids));
    }
    return power(depth);
  }

  Result power(int depth) {
    // The base is a primary, which leaves a minus in front of it to unary(). The exponent goes
    // back through unary(), so "2 ^ 3 ^ 2" is 2 ^ 9 = 512.
    auto base = primary(depth);
    if (!base) return base;
    if (peek().kind != Tok::caret) return base;
    next();
    auto exponent = unary(depth + 1);  // right to left, and 2 ^ -1 reads as written
    if (!exponent) return exponent;
    std::vector<Node> kids;
    kids.push_back(std::move(*base));
    kids.push_back(std::move(*exponent));
    return make(Op::pow, std::move(kids));
  }

  Result primary(int depth) {
    if (depth > kMaxDepth) return too_deep();
    const Token& t = peek();
    switch (t.kind) {
      case Tok::integer: {
        Node n;
        n.constant = Value::integer(next().number);
        return n;
      }
      case Tok::string: {
        Node n;
        n.constant = Value::string(next().text);
        return n;
      }
      case Tok::lparen: {
        next();
        if (peek().kind == Tok::rparen) {
          next();
          return Node{};  // "()" is the empty value
        }
        auto inner = chain(depth + 1);
        if (!inner) return inner;
        if (peek().kind != Tok::rparen) return unexpected_here();
        next();
        return inner;
      }
      case Tok::name: {
        const std::string name = next().text;
        // Tested before names and calls, so a variable or function registered as "true" or "false"
        // cannot be reached.
        if (name == "true" || name == "false") {
          Node n;
          n.constant = Value::boolean(name == "true");
          return n;
        }
        // A name directly followed by an operand is a call of that name.
        if (const Tok k = peek().kind; k == Tok::lparen || k == Tok::integer || k == Tok::string || k == Tok::name) {
          // The argument is one primary, so "f 1 + 2" is f(1) + 2 and "f g 1" is f(g(1)). "f(1,
          // 2)" passes one tuple and "f()" the empty value. Minus is not in the list above, so "f
          // -1" subtracts 1 from the variable f.
          auto argument = primary(depth + 1);
          if (!argument) return argument;
          Node n;
          n.op = Op::call;
          n.name = name;
          n.kids.push_back(std::move(*argument));
          return n;
        }
        Node n;
        n.op = Op::variable;
        n.name = name;
        return n;
      }
      default:
        return unexpected_here();
    }
  }

  std::string_view src_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
};

// ------------------------------------------------------------------ evaluator

class Evaluator {
 public:
  // Keeps references to both arguments, so they must outlive the evaluator.
  Evaluator(const Context& ctx, const EvalLimits& limits) : ctx_(ctx), limits_(limits) {}

  // Charges one step before doing any work. The recursion is bounded by the depth the parser
  // accepted.
  vorn::Result<Value, ExprError> eval(const Node& n) {
    if (auto spent = step(1); !spent) return std::unexpected(std::move(spent.error()));
    switch (n.op) {
      case Op::constant:
        return n.constant;
      case Op::variable: {
        const Value* v = ctx_.variable(n.name);
        if (v == nullptr) return fail("variable not found: " + n.name);
        return *v;
      }
      case Op::call: {
        const Function* f = ctx_.function(n.name);
        // The name is looked up before the argument is evaluated, so an unknown function is
        // reported ahead of an error in its argument.
        if (f == nullptr) return fail("function not found: " + n.name);
        auto arg = eval(n.kids[0]);
        if (!arg) return arg;
        auto r = (*f)(*arg);
        if (!r) return fail(n.name + ": " + r.error());
        return std::move(*r);
      }
      case Op::tuple: {
        std::vector<Value> items;
        items.reserve(n.kids.size());
        for (const Node& k : n.kids) {
          auto v = eval(k);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return Value::tuple(std::move(items));
      }
      case Op::chain: {
        Value last;
        for (const Node& k : n.kids) {
          auto v = eval(k);
          if (!v) return v;
          // Only the last value survives, but an error in an earlier item still ends the chain.
          last = std::move(*v);
        }
        return last;
      }
      case Op::orr:
      case Op::andd:
        return logical(n);
      case Op::fold:
        return fold(n);
      case Op::nott: {
        auto v = eval(n.kids[0]);
        if (!v) return v;
        // There is no conversion to boolean: "!0" is an error.
        if (!v->is_boolean()) return type_error("!", *v);
        return Value::boolean(!v->as_boolean());
      }
      case Op::neg: {
        auto v = eval(n.kids[0]);
        if (!v) return v;
        if (!v->is_integer()) return type_error("-", *v);
        // The smallest int64 has no positive counterpart, so negating it would overflow.
        if (v->as_integer() == std::numeric_limits<std::int64_t>::min()) return overflow();
        return Value::integer(-v->as_integer());
      }
      default:
        // In a parsed tree only pow arrives here; the other binary operators occur inside a fold.
        return binary(n);
    }
  }

 private:
  static std::unexpected<ExprError> fail(std::string why) { return std::unexpected(ExprError{std::move(why)}); }
  static std::unexpected<ExprError> overflow() { return fail("integer overflow"); }
  static std::unexpected<ExprError> type_error(std::string_view op, const Value& v) {
    return fail("'" + std::string(op) + "' cannot be applied to " + std::string(type_name(v.type())));
  }
  static std::unexpected<ExprError> type_error(std::string_view op, const Value& a, const Value& b) {
    return fail("'" + std::string(op) + "' cannot be applied to " + std::string(type_name(a.type())) + " and " +
                std::string(type_name(b.type())));
  }

  // Every operator of a run costs its step, as it would as a node of its own.
  vorn::Result<void, ExprError> step(std::uint64_t count) {
    steps_ += count;
    // A budget of N allows exactly N steps.
    if (steps_ > limits_.max_steps) return fail("step budget of " + std::to_string(limits_.max_steps) + " exhausted");
    // Polled at each step, so a stop takes effect between steps and does not interrupt a function
    // already running. Relaxed order is enough because the flag publishes no other data.
    if (limits_.stop != nullptr && limits_.stop->load(std::memory_order_relaxed)) return fail("evaluation abandoned");
    return {};
  }

  // Left to right, stopping at the first operand that decides.
  vorn::Result<Value, ExprError> logical(const Node& n) {
    const bool is_or = n.op == Op::orr;
    const char* op = is_or ? "||" : "&&";
    // k operands mean k - 1 operators, one of which eval() has already charged. The parser builds
    // a run with at least two operands, so the unsigned subtraction cannot wrap. The charge is
    // made up front, even if a later operand is skipped.
    if (auto spent = step(n.kids.size() - 2); !spent) return std::unexpected(std::move(spent.error()));
    Value last;
    for (const Node& k : n.kids) {
      auto v = eval(k);
      if (!v) return v;
      if (!v->is_boolean()) return type_error(op, *v);
      // True decides ||, false decides &&. Operands after that point are neither evaluated nor
      // type-checked: "true || 1" is true, "1 || true" is an error.
      if (v->as_boolean() == is_or) return v;
      last = std::move(*v);
    }
    // Nothing decided, so this is false for || and true for &&.
    return last;
  }

  vorn::Result<Value, ExprError> fold(const Node& n) {
    // One operator is already paid for by eval(). "1 + 2 - 3" costs five steps in all: two
    // operators and three operands.
    if (auto spent = step(n.ops.size() - 1); !spent) return std::unexpected(std::move(spent.error()));
    auto acc = eval(n.kids[0]);
    if (!acc) return acc;
    for (std::size_t i = 0; i < n.ops.size(); ++i) {
      auto b = eval(n.kids[i + 1]);
      if (!b) return b;
      // "1 + 2 - 3" runs 1, 3, 0. Comparisons fold in the same way, so "1 < 2 < 3" becomes true <
      // 3 and fails on its types.
      auto joined = apply(n.ops[i], *acc, *b);
      if (!joined) return joined;
      acc = std::move(joined);
    }
    return acc;
  }

  vorn::Result<Value, ExprError> binary(const Node& n) {
    auto a = eval(n.kids[0]);
    if (!a) return a;
    auto b = eval(n.kids[1]);
    if (!b) return b;
    return apply(n.op, *a, *b);
  }

  static vorn::Result<Value, ExprError> apply(Op op, const Value& a, const Value& b) {
    switch (op) {
      case Op::eq:
        return Value::boolean(a == b);
      case Op::ne:
        return Value::boolean(!(a == b));
      case Op::lt:
      case Op::gt:
      case Op::le:
      case Op::ge:
        return order(op, a, b);
      case Op::add:
        // Two strings are joined; any other pair falls through to arithmetic(), which refuses
        // everything but two integers, so "a" + 1 is an error.
        if (a.is_string() && b.is_string()) return Value::string(a.as_string() + b.as_string());
        [[fallthrough]];
      default:
        return arithmetic(op, a, b);
    }
  }

  static vorn::Result<Value, ExprError> order(Op op, const Value& a, const Value& b) {
    static constexpr const char* kNames[] = {"<", ">", "<=", ">="};
    const char* name = kNames[static_cast<int>(op) - static_cast<int>(Op::lt)];
    int c = 0;
    if (a.is_integer() && b.is_integer()) {
      c = a.as_integer() < b.as_integer() ? -1 : a.as_integer() > b.as_integer() ? 1 : 0;
    } else if (a.is_string() && b.is_string()) {
      // Compares byte by byte, without regard to language or numeric value: "Z" < "a" and "10" <
      // "9". Only the sign of the result has a meaning.
      const int r = a.as_string().compare(b.as_string());
      c = r < 0 ? -1 : r > 0 ? 1 : 0;
    } else {
      return type_error(name, a, b);
    }
    switch (op) {
      case Op::lt:
        return Value::boolean(c < 0);
      case Op::gt:
        return Value::boolean(c > 0);
      case Op::le:
        return Value::boolean(c <= 0);
      default:
        return Value::boolean(c >= 0);
    }
  }

  static vorn::Result<Value, ExprError> arithmetic(Op op, const Value& a, const Value& b) {
    static constexpr const char* kNames[] = {"+", "-", "*", "/", "%", "^"};
    const char* name = kNames[static_cast<int>(op) - static_cast<int>(Op::add)];
    // Checked before the values are read, so the cases below deal with integers alone.
    if (!a.is_integer() || !b.is_integer()) return type_error(name, a, b);
    const std::int64_t x = a.as_integer();
    const std::int64_t y = b.as_integer();
    std::int64_t r = 0;
    switch (op) {
      case Op::add:
        // The builtin returns true when the exact result does not fit, which avoids the undefined
        // behaviour of signed overflow.
        if (__builtin_add_overflow(x, y, &r)) return overflow();
        return Value::integer(r);
      case Op::sub:
        if (__builtin_sub_overflow(x, y, &r)) return overflow();
        return Value::integer(r);
      case Op::mul:
        if (__builtin_mul_overflow(x, y, &r)) return overflow();
        return Value::integer(r);
      case Op::div:
      case Op::rem:
        if (y == 0) return fail("division by zero");
        // The quotient would be 2^63, one above the maximum. The remainder needs the same check,
        // as C++ leaves it undefined whenever the quotient does not fit.
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) return overflow();
        // Rounds toward zero, and the remainder takes the sign of x: -7 / 2 is -3 and -7 % 2 is
        // -1.
        return Value::integer(op == Op::div ? x / y : x % y);
      default: {
        if (y < 0) return fail("negative exponent");
        // An exponent of 0 skips the loop and gives 1, for base 0 as well.
        std::int64_t result = 1;
        std::int64_t base = x;
        std::int64_t e = y;
        // Square-and-multiply: at most 63 rounds whatever the exponent.
        while (e > 0) {
          // For 3 ^ 5, the lowest bit of 5 sets result to 3 and base becomes 9; the next bit is 0
          // and base becomes 81; the last bit gives 3 * 81 = 243.
          if (e & 1) {
            if (__builtin_mul_overflow(result, base, &result)) return overflow();
          }
          e >>= 1;
          // The base is squared only while bits remain. Otherwise 4294967296 ^ 1 would report an
          // overflow from a square that nobody uses.
          if (e > 0 && __builtin_mul_overflow(base, base, &base)) return overflow();
        }
        return Value::integer(result);
      }
    }
  }

  const Context& ctx_;
  const EvalLimits& limits_;
  std::uint64_t steps_ = 0;
};

}  // namespace

vorn::Result<Expression, ExprError> Expression::compile(std::string_view source) {
  auto tokens = tokenize(source);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  Parser parser(source, std::move(*tokens));
  auto root = parser.parse();
  if (!root) return std::unexpected(std::move(root.error()));
  // The tree is const from here on, so repeated evaluations can read the same nodes.
  return Expression(std::make_shared<const Node>(std::move(*root)));
}

vorn::Result<Value, ExprError> Expression::evaluate(const Context& context, const EvalLimits& limits) const {
  // A new evaluator for each call starts its step count at zero, so no call spends another's
  // budget.
  Evaluator e(context, limits);
  return e.eval(*root_);
}

vorn::Result<bool, ExprError> Expression::evaluate_boolean(const Context& context, const EvalLimits& limits) const {
  auto v = evaluate(context, limits);
  if (!v) return std::unexpected(std::move(v.error()));
  // A result such as 1 or the empty value is an error here and is not read as true or false.
  if (!v->is_boolean()) {
    return std::unexpected(ExprError{"expected a boolean result, got " + std::string(type_name(v->type()))});
  }
  return v->as_boolean();
}

}  // namespace vorn::platform::expr
