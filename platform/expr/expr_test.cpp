/*
 * Checks the filter language end to end through its public calls: source text is compiled, then
 * evaluated against a small context with fixed variables and two functions. Most tests are tables
 * of source text beside the exact value or error text wanted, so a reworded message breaks them.
 * Errors in the text are asserted on compile alone, type and arithmetic errors on evaluation. The
 * remaining tests cover nesting depth, long operator runs, the step budget, the stop flag and one
 * expression shared by several threads.
 */
#include "platform/expr/expr.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/result/result.hpp"

namespace vorn::platform::expr {
namespace {

// The tables rely on these values: kind is 9, and content is 14 bytes long and contains "deploy"
// and "api" in lower case only.
Context sample_context() {
  Context c;
  c.set_variable("content", Value::string("deploy the api"));
  c.set_variable("kind", Value::integer(9));
  c.set_variable("author", Value::string("ab"));
  c.set_function("str_contains", [](const Value& arg) -> vorn::Result<Value, std::string> {
    // The order matters: the tuple and size checks come before the indexing. A call with one
    // argument passes the bare value, not a tuple of one, so str_contains(content) is refused
    // here.
    if (!arg.is_tuple() || arg.as_tuple().size() != 2 || !arg.as_tuple()[0].is_string() ||
        !arg.as_tuple()[1].is_string()) {
      // The evaluator puts the function's name in front of this text; the error table expects
      // "str_contains: expected (string, string)".
      return std::unexpected(std::string("expected (string, string)"));
    }
    return Value::boolean(arg.as_tuple()[0].as_string().find(arg.as_tuple()[1].as_string()) != std::string::npos);
  });
  c.set_function("str_len", [](const Value& arg) -> vorn::Result<Value, std::string> {
    if (!arg.is_string()) return std::unexpected(std::string("expected a string"));
    return Value::integer(static_cast<std::int64_t>(arg.as_string().size()));
  });
  return c;
}

// Errors of both stages come back in the same type, so only the text tells whether compiling or
// evaluating refused the source.
vorn::Result<Value, ExprError> run(std::string_view source) {
  auto e = Expression::compile(source);
  if (!e) return std::unexpected(e.error());
  return e->evaluate(sample_context());
}

TEST(Expr, EvaluatesTheOperatorsWithTheirUsualMeaning) {
  struct Case {
    const char* source;
    Value expected;
  };
  const Case cases[] = {
      {"1 + 2 * 3", Value::integer(7)},
      {"(1 + 2) * 3", Value::integer(9)},
      {"7 / 2", Value::integer(3)},
      {"-7 / 2", Value::integer(-3)},
      {"7 % 3", Value::integer(1)},
      {"2 ^ 3 ^ 2", Value::integer(512)},  // right to left
      {"-2 ^ 2", Value::integer(-4)},      // power binds tighter than negation
      {"10 - 4 - 3", Value::integer(3)},   // left to right
      {"--5", Value::integer(5)},
      {"\"a\" + \"b\"", Value::string("ab")},
      {"1 == 1", Value::boolean(true)},
      {"1 != 1", Value::boolean(false)},
      {"1 == \"1\"", Value::boolean(false)},  // different types are unequal
      {"\"abc\" < \"abd\"", Value::boolean(true)},
      {"3 >= 3 && 2 <= 1", Value::boolean(false)},
      {"true || false && false", Value::boolean(true)},  // && binds tighter
      {"!true", Value::boolean(false)},
      {"!(kind == 9)", Value::boolean(false)},
      {"1, \"x\"", Value::tuple({Value::integer(1), Value::string("x")})},
      {"1; 2", Value::integer(2)},
      {"1;", Value()},
      {"()", Value()},
      {"kind == 9 && str_contains(content, \"deploy\")", Value::boolean(true)},
      {"str_contains(content, \"Deploy\")", Value::boolean(false)},  // case-sensitive
      {"str_len content", Value::integer(14)},                       // a call without parentheses
      {"str_len(\"\\\"\\\\\\n\")", Value::integer(3)},
      {"false && undefined_name", Value::boolean(false)},  // short-circuit
      {"9223372036854775807", Value::integer(INT64_MAX)},
      {"1 < 2 == true", Value::boolean(true)},
  };
  for (const Case& c : cases) {
    auto v = run(c.source);
    ASSERT_TRUE(v) << c.source << ": " << v.error().text;
    EXPECT_TRUE(*v == c.expected) << c.source;
  }
}

TEST(Expr, RefusesBadTextWhenCompiling) {
  struct Case {
    const char* source;
    const char* error;
  };
  // Offsets count bytes from 0: in "kind = 9" the '=' is byte 5, and in the unknown escape byte 1
  // is the backslash after the opening quote. 9223372036854775808 is one more than a signed 64-bit
  // integer holds. "1 2" is no call, because only a name can be called.
  const Case cases[] = {
      {"", "unexpected end of expression"},
      {"1 +", "unexpected end of expression"},
      {"(1", "unexpected end of expression"},
      {"1)", "unexpected ')' at byte 1"},
      {"kind = 9", "'=' at byte 5: assignment is not supported, use '=='"},
      {"a & b", "unexpected '&' at byte 2, use '&&'"},
      {"\"open", "unterminated string starting at byte 0"},
      {"\"\\q\"", "unknown escape '\\q' at byte 1"},
      {"1.5", "invalid number at byte 0"},
      {"9223372036854775808", "integer too large at byte 0"},
      {"kind # 1", "unexpected character at byte 5"},
      {"1 2", "unexpected '2' at byte 2"},
  };
  for (const Case& c : cases) {
    auto e = Expression::compile(c.source);
    ASSERT_FALSE(e) << c.source;
    EXPECT_EQ(e.error().text, c.error) << c.source;
  }
}

TEST(Expr, TypeAndArithmeticErrorsSurfaceWhenEvaluating) {
  struct Case {
    const char* source;
    const char* error;
  };
  // The overflow rows sit at the edges: -9223372036854775807 - 2 is one below the smallest 64-bit
  // integer, and 2 ^ 63 is one above the largest.
  const Case cases[] = {
      {"kind + \"x\"", "'+' cannot be applied to integer and string"},
      {"content < 1", "'<' cannot be applied to string and integer"},
      {"!kind", "'!' cannot be applied to integer"},
      {"kind && true", "'&&' cannot be applied to integer"},
      {"-content", "'-' cannot be applied to string"},
      {"1 / 0", "division by zero"},
      {"1 % 0", "division by zero"},
      {"9223372036854775807 + 1", "integer overflow"},
      {"-9223372036854775807 - 2", "integer overflow"},
      {"2 ^ 63", "integer overflow"},
      {"2 ^ -1", "negative exponent"},
      {"missing == 1", "variable not found: missing"},
      {"nope(1)", "function not found: nope"},
      {"str_contains(content)", "str_contains: expected (string, string)"},
  };
  for (const Case& c : cases) {
    auto v = run(c.source);
    ASSERT_FALSE(v) << c.source;
    EXPECT_EQ(v.error().text, c.error) << c.source;
  }
}

TEST(Expr, BooleanResultIsRequiredWhenAsked) {
  // The evaluation itself succeeds with the integer 14; only the demand for a boolean fails.
  auto e = Expression::compile("str_len(content)");
  ASSERT_TRUE(e);
  auto r = e->evaluate_boolean(sample_context(), EvalLimits{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "expected a boolean result, got integer");
}

TEST(Expr, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
  // Parentheses and prefix operators must both count towards the depth limit. The test leaves the
  // exact limit open: 50 levels pass and 5000 do not.
  const std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_EQ(Expression::compile(deep).error().text, "expression nested too deeply");
  EXPECT_EQ(Expression::compile(std::string(5000, '!') + "true").error().text, "expression nested too deeply");
  EXPECT_TRUE(Expression::compile(std::string(50, '(') + "1" + std::string(50, ')')));
}

TEST(Expr, TheLengthOfAnOperatorRunIsNoNesting) {
  // 201 terms joined by ||, 2,609 bytes: well inside a filter's size limit.
  std::string ors = "kind == 1";
  // Only the last term is true, so every earlier one has to be evaluated. The size is 9 bytes for
  // the first term plus 200 times 13 for the others, 2609 in all.
  for (int i = 2; i <= 201; ++i) ors += i == 201 ? " || kind == 9" : " || kind == 1";
  ASSERT_EQ(ors.size(), 2609u);
  auto any = Expression::compile(ors);
  ASSERT_TRUE(any) << any.error().text;
  EXPECT_EQ(any->evaluate_boolean(sample_context(), EvalLimits{}), true);

  struct Case {
    std::string joiner;
    int terms;
    Value want;
  };
  const Case cases[] = {
      {" + ", 3000, Value::integer(3000)}, {" - ", 3, Value::integer(-1)},  // left to right: (1 - 1) - 1
      {" * ", 3000, Value::integer(1)},    {" && ", 1500, Value::boolean(true)},
      {" == ", 3, Value::boolean(false)},  // (1 == 1) == 1 compares a boolean with an integer
  };
  for (const auto& c : cases) {
    // && accepts only booleans, while the other joiners here work on integers.
    const std::string operand = c.joiner == " && " ? "true" : "1";
    std::string run = operand;
    for (int i = 1; i < c.terms; ++i) run += c.joiner + operand;
    auto e = Expression::compile(run);
    ASSERT_TRUE(e) << c.joiner << e.error().text;
    // The longest runs have 3000 constants and 2999 operators, about 6000 steps, well inside the
    // default budget of 100000.
    auto v = e->evaluate(sample_context(), EvalLimits{});
    ASSERT_TRUE(v) << c.joiner << v.error().text;
    EXPECT_EQ(*v, c.want) << c.joiner;
  }

  // Mixed operators of one level still fold left to right, and a tighter
  // level still binds first.
  for (const auto& [source, want] : std::vector<std::pair<std::string, std::int64_t>>{
           {"10 - 2 + 3", 11}, {"2 + 3 * 4 - 6 / 2", 11}, {"100 / 10 / 5 % 3", 2}}) {
    // Grouping from the right would show: 10 - (2 + 3) is 5, not 11. The last source goes 100 / 10
    // = 10, 10 / 5 = 2, 2 % 3 = 2.
    auto e = Expression::compile(source);
    ASSERT_TRUE(e) << source;
    EXPECT_EQ(e->evaluate(sample_context()), Value::integer(want)) << source;
  }
  // The first operand that decides stops a run: the error after it is never met.
  auto stops = Expression::compile("false && 1 / 0 == 1 && true");
  ASSERT_TRUE(stops);
  EXPECT_EQ(stops->evaluate(sample_context()), Value::boolean(false));
  // A true left operand decides nothing, so the integer in the middle is reached and refused.
  EXPECT_EQ(Expression::compile("true && 1 && true")->evaluate(sample_context()).error().text,
            "'&&' cannot be applied to integer");
}

TEST(Expr, StepBudgetAndStopFlagAbandonAnEvaluation) {
  // The sum has 101 constants and 100 additions, 201 steps: too many for a budget of 50, few for
  // the default.
  std::string sum = "1";
  for (int i = 0; i < 100; ++i) sum += "+1";
  auto e = Expression::compile(sum);
  ASSERT_TRUE(e);
  EvalLimits tight;
  tight.max_steps = 50;
  EXPECT_EQ(e->evaluate(sample_context(), tight).error().text, "step budget of 50 exhausted");
  // The same expression still completes after the exhausted run, since the budget belongs to one
  // evaluation.
  EXPECT_EQ(e->evaluate(sample_context())->as_integer(), 101);

  // Set before the evaluation starts, so the outcome does not depend on timing. EvalLimits keeps
  // only a pointer, so the flag must outlive the call.
  std::atomic<bool> stop{true};
  EvalLimits stopped;
  stopped.stop = &stop;
  EXPECT_EQ(e->evaluate(sample_context(), stopped).error().text, "evaluation abandoned");
}

TEST(Expr, OneCompiledFormServesManyThreads) {
  auto e = Expression::compile("kind == 9 && str_contains(content, \"api\")");
  ASSERT_TRUE(e);
  const Context ctx = sample_context();
  std::atomic<int> trues{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // An error counts as false, so a failed or wrong evaluation in any thread leaves the total
        // below 4 * 200 = 800.
        if (e->evaluate_boolean(ctx, EvalLimits{}).value_or(false)) ++trues;
      }
    });
  }
  // The threads use e, ctx and trues by reference, so they must end before the count is read and
  // those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(trues.load(), 800);
}

}  // namespace
}  // namespace vorn::platform::expr
