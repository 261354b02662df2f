#pragma once
// A small expression language for filters: integer and string constants,
// booleans, variables, function calls, tuples and chains.
//
//   kind == 9 && str_contains(content, "deploy")
//
// Operators, from loosest to tightest binding:
//   ;                  chain: evaluate both, keep the right value
//   ,                  tuple
//   ||                 boolean or          (short-circuit)
//   &&                 boolean and         (short-circuit)
//   == != < > <= >=    comparisons         (left to right)
//   + -                add (or join two strings), subtract
//   * / %              multiply, divide (towards zero), remainder
//   - !                negation, boolean not (prefix)
//   ^                  power (right to left; binds tighter than prefix -)
// A name followed by a value is a call: `f(a, b)` passes the tuple (a, b),
// `f x` passes x. Strings are written in double quotes with the escapes
// \" \\ \n \r \t. Integers are 64-bit and checked: overflow and division by
// zero are evaluation errors.
//
// Type rules are checked when evaluating: arithmetic wants integers; ==
// and != compare any two values (values of different types are unequal);
// ordering compares two integers or two strings (byte order); && || !
// want booleans.
//
// A compiled Expression is immutable and may be evaluated from several
// threads at once. Evaluation takes a step budget and an optional stop flag,
// so a caller can abandon an evaluation it no longer waits for.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::platform::expr {

struct ExprError {
  std::string text;
  const std::string& message() const { return text; }
};

class Value {
 public:
  enum class Type { empty, boolean, integer, string, tuple };

  Value() = default;  // empty
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value string(std::string s);
  static Value tuple(std::vector<Value> items);

  Type type() const { return type_; }
  bool is_boolean() const { return type_ == Type::boolean; }
  bool is_integer() const { return type_ == Type::integer; }
  bool is_string() const { return type_ == Type::string; }
  bool is_tuple() const { return type_ == Type::tuple; }
  bool as_boolean() const { return b_; }
  std::int64_t as_integer() const { return i_; }
  const std::string& as_string() const { return s_; }
  const std::vector<Value>& as_tuple() const { return t_; }

  bool operator==(const Value& other) const;

 private:
  Type type_ = Type::empty;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::string s_;
  std::vector<Value> t_;
};

// "empty", "boolean", "integer", "string", "tuple".
std::string_view type_name(Value::Type type);

// A function receives its argument as one value (a tuple for several).
using Function = std::function<vorn::Result<Value, std::string>(const Value& argument)>;

// The variables and functions an evaluation can see.
class Context {
 public:
  void set_variable(std::string name, Value value);
  void set_function(std::string name, Function function);
  const Value* variable(std::string_view name) const;
  const Function* function(std::string_view name) const;

 private:
  std::map<std::string, Value, std::less<>> variables_;
  std::map<std::string, Function, std::less<>> functions_;
};

struct EvalLimits {
  // Every operator, constant, read and call takes one step.
  std::uint64_t max_steps = 100000;
  // Checked at every step; set it to abandon the evaluation.
  const std::atomic<bool>* stop = nullptr;
};

struct Node;

class Expression {
 public:
  // Parses `source`; the error names what was wrong and where (byte offset).
  [[nodiscard]] static vorn::Result<Expression, ExprError> compile(std::string_view source);

  [[nodiscard]] vorn::Result<Value, ExprError> evaluate(const Context& context, const EvalLimits& limits) const;
  [[nodiscard]] vorn::Result<Value, ExprError> evaluate(const Context& context) const {
    return evaluate(context, EvalLimits{});
  }
  // Evaluates and requires a boolean result.
  [[nodiscard]] vorn::Result<bool, ExprError> evaluate_boolean(const Context& context, const EvalLimits& limits) const;

 private:
  explicit Expression(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace vorn::platform::expr
