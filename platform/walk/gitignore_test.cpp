/*
 * Checks the wildcard matcher and the ignore-file rules through two tables of cases, each run by a
 * loop at the end of its test. Rules and paths are plain strings, so the file system is not
 * touched and a directory is simply a path passed with is_dir set. A new case is one more row.
 */
#include "platform/walk/gitignore.hpp"

#include <gtest/gtest.h>

namespace vorn::platform::walk {
namespace {

TEST(Wildmatch, GitSemantics) {
  struct Case {
    const char* pattern;
    const char* text;
    bool pathname;
    bool matches;
  };
  const Case cases[] = {
      {"foo", "foo", true, true},          {"foo", "fo", true, false},        {"*", "foo", true, true},
      {"*", "foo/bar", true, false},       {"*", "foo/bar", false, true},     {"f*o", "fxxo", true, true},
      {"*.c", "a/b.c", true, false},       {"*/b.c", "a/b.c", true, true},    {"a*/b", "abc/b", true, true},
      {"a*/b", "a/c/b", true, false},      {"**/foo", "foo", true, true},     {"**/foo", "a/b/foo", true, true},
      {"**/foo", "a/b/xfoo", true, false}, {"a/**/b", "a/b", true, true},     {"a/**/b", "a/x/y/b", true, true},
      {"a/**", "a/x/y", true, true},       {"a/**", "a", true, false},        {"**", "x/y/z", true, true},
      {"a**b", "a/b", true, false},  // not between slashes: a plain star
      {"a**b", "axyb", true, true},        {"?", "/", true, false},           {"?x", "ax", true, true},
      {"[a-c]x", "bx", true, true},        {"[a-c]x", "dx", true, false},     {"[!a-c]x", "dx", true, true},
      {"[^a-c]x", "ax", true, false},      {"[]]", "]", true, true},          {"[!]]", "a", true, true},
      {"[[:digit:]]z", "5z", true, true},  {"[[:upper:]]", "a", true, false}, {"[[:bogus:]]", "a", true, false},
      {"[a/]", "/", true, false},          {"\\*", "*", true, true},          {"\\*", "x", true, false},
      {"a\\", "a", true, false},           {"[abc", "a", true, false},        {"*.txt", "notes.txt", false, true},
      {"CASE", "case", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.matches)
        << c.pattern << " ~ " << c.text << (c.pathname ? " (pathname)" : "");
}

// Include and none are told apart because the walker stops at the first rule file that gives a
// verdict: include ends the search, none passes it on to the next file.
TEST(IgnoreRules, Verdicts) {
  struct Case {
    const char* rules;
    const char* path;
    bool is_dir;
    Verdict verdict;
  };
  const Case cases[] = {
      {"*.o\n", "a/b.o", false, Verdict::ignore},
      {"*.o\n", "a/b.c", false, Verdict::none},
      {"build/\n", "build", true, Verdict::ignore},
      {"build/\n", "build", false, Verdict::none},
      {"build/\n", "src/build", true, Verdict::ignore},
      {"/top\n", "top", false, Verdict::ignore},
      {"/top\n", "x/top", false, Verdict::none},
      {"doc/*.txt\n", "doc/a.txt", false, Verdict::ignore},
      {"doc/*.txt\n", "doc/x/a.txt", false, Verdict::none},
      {"doc/*.txt\n", "x/doc/a.txt", false, Verdict::none},
      {"*.log\n!keep.log\n", "keep.log", false, Verdict::include},
      {"*.log\n!keep.log\n", "a.log", false, Verdict::ignore},
      {"!keep.log\n*.log\n", "keep.log", false, Verdict::ignore},  // the last match wins
      {"# comment\n\n", "# comment", false, Verdict::none},
      {"\\#hash\n", "#hash", false, Verdict::ignore},
      {"\\!bang\n", "!bang", false, Verdict::ignore},
      {"a  \n", "a", false, Verdict::ignore},
      {"b\\ \n", "b ", false, Verdict::ignore},
      {"**/logs\n", "logs", true, Verdict::ignore},
      {"**/logs\n", "x/y/logs", true, Verdict::ignore},
      {"a/**/z\n", "a/z", false, Verdict::ignore},
      {"crlf\r\n", "crlf", false, Verdict::ignore},  // git drops the carriage return
      {"/\n!\n", "x", false, Verdict::none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IgnoreRules::parse(c.rules).match(c.path, c.is_dir), c.verdict) << c.rules << " ~ " << c.path;
}

}  // namespace
}  // namespace vorn::platform::walk
