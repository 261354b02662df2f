/*
 * Turns ignore-file text into an ordered list of patterns and decides whether a path is ignored.
 * Parsing reduces each line to a glob plus flags, and matching walks the list backwards so that
 * the last fitting pattern decides. Patterns without special characters are compared as plain
 * strings; the others go to a recursive glob matcher. That matcher returns more than yes or no, so
 * that outer stars can stop retrying when no later start could succeed.
 */
#include "platform/walk/gitignore.hpp"

#include "platform/text/ascii.hpp"

namespace vorn::platform::walk {

namespace {

namespace ascii = text::ascii;

// kNoMatch lets an enclosing star try a later position. kAbortAll says the text ran out or the
// pattern is malformed, so no retry helps. kAbortToStarStar says a single star hit a slash, which
// only a star able to cross slashes can get past.
enum Outcome { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

// `known` separates a character outside the class from a class name that does not exist; the
// caller gives up on the whole pattern for the latter.
bool in_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  const char ch = static_cast<char>(c);
  if (name == "alnum") return ascii::is_alnum(ch);
  if (name == "alpha") return ascii::is_alpha(ch);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return ascii::is_digit(ch);
  if (name == "graph") return c > 0x20 && c < 0x7f;
  if (name == "lower") return ascii::is_lower(ch);
  if (name == "print") return c >= 0x20 && c < 0x7f;
  if (name == "punct") return c > 0x20 && c < 0x7f && !ascii::is_alnum(ch);
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return ascii::is_upper(ch);
  if (name == "xdigit") return ascii::is_hex_digit(ch);
  known = false;
  return false;
}

// The matcher works on positions; reading past the end gives 0, which no
// file name contains.
class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view text, bool pathname)
      : p_(pattern), t_(text), pathname_(pathname) {}

  Outcome run(std::size_t p, std::size_t t) {
    for (; p < p_.size(); ++p, ++t) {
      unsigned char pc = pat(p);
      const unsigned char tc = txt(t);
      // Pattern is left but the text is used up. Only a star can still match, since it may stand
      // for nothing.
      if (t >= t_.size() && pc != '*') return kAbortAll;
      switch (pc) {
        case '\\':
          pc = pat(++p);
          if (tc != pc) return kNoMatch;
          continue;
        case '?':
          if (pathname_ && tc == '/') return kNoMatch;
          continue;
        case '*': {
          bool match_slash;
          if (pat(p + 1) == '*') {
            const std::size_t first = p;
            while (pat(p + 1) == '*') ++p;
            const std::size_t after = p + 1;
            // Two or more stars cross slashes in pathname mode only when they fill a whole
            // component. In "a**b" they act like a single star.
            const bool starts_component = first == 0 || pat(first - 1) == '/';
            const bool ends_component =
                after >= p_.size() || pat(after) == '/' || (pat(after) == '\\' && pat(after + 1) == '/');
            if (starts_component && ends_component) {
              // "**/" may stand for no directory at all.
              if (pat(after) == '/' && run(after + 1, t) == kMatch) return kMatch;
              match_slash = true;
            } else {
              match_slash = !pathname_;
            }
          } else {
            match_slash = !pathname_;
          }
          ++p;
          if (p >= p_.size()) {
            // A trailing "**" takes everything; a trailing "*" only what
            // has no more slash.
            if (!match_slash && t_.find('/', t) != std::string_view::npos) return kNoMatch;
            return kMatch;
          }
          if (!match_slash && pat(p) == '/') {
            // One star and a slash: the rest of this component.
            const std::size_t slash = t_.find('/', t);
            if (slash == std::string_view::npos) return kNoMatch;
            t = slash;
            // The loop's increment steps over the slash on both sides.
            break;
          }
          // Tries the remaining pattern at each position from here on, beginning with the star
          // taking nothing.
          for (;; ++t) {
            if (t >= t_.size()) break;
            const Outcome o = run(p, t);
            if (o != kNoMatch) {
              if (!match_slash || o != kAbortToStarStar) return o;
            } else if (!match_slash && txt(t) == '/') {
              return kAbortToStarStar;
            }
          }
          return kAbortAll;
        }
        case '[': {
          pc = pat(++p);
          if (pc == '^') pc = '!';
          const bool negated = pc == '!';
          if (negated) pc = pat(++p);
          unsigned char prev = 0;
          bool matched = false;
          // The closing bracket is tested after the first member, so in "[]a]" the first "]" is an
          // ordinary member.
          do {
            if (p >= p_.size()) return kAbortAll;
            if (pc == '\\') {
              pc = pat(++p);
              if (p >= p_.size()) return kAbortAll;
              // Finding a member does not end the loop, because the position must still reach the
              // closing bracket.
              if (tc == pc) matched = true;
            } else if (pc == '-' && prev != 0 && p + 1 < p_.size() && pat(p + 1) != ']') {
              pc = pat(++p);
              if (pc == '\\') {
                pc = pat(++p);
                if (p >= p_.size()) return kAbortAll;
              }
              if (tc <= pc && tc >= prev) matched = true;
              pc = 0;  // a range does not start another one
            } else if (pc == '[' && pat(p + 1) == ':') {
              const std::size_t s = p + 2;
              std::size_t e = s;
              while (e < p_.size() && pat(e) != ']') ++e;
              if (e >= p_.size()) return kAbortAll;
              if (e == s || pat(e - 1) != ':') {
                // No ":]": an ordinary "[" inside the set.
                p = s - 2;
                pc = '[';
                if (tc == pc) matched = true;
              } else {
                bool known;
                // In "[[:alpha:]]" s is 3 and e is 9, so the name is the 9 - 1 - 3 = 5 characters
                // of "alpha".
                if (in_class(p_.substr(s, e - 1 - s), tc, known)) matched = true;
                if (!known) return kAbortAll;
                p = e;
                pc = 0;
              }
            } else if (tc == pc) {
              matched = true;
            }
            prev = pc;
            pc = pat(++p);
          } while (p < p_.size() && pc != ']');
          if (p >= p_.size()) return kAbortAll;
          // In pathname mode a set never matches a slash, not even a negated one such as [!a].
          if (matched == negated || (pathname_ && tc == '/')) return kNoMatch;
          continue;
        }
        default:
          if (tc != pc) return kNoMatch;
          continue;
      }
    }
    // Leftover text is kNoMatch rather than an abort, as an earlier star may still take more of
    // it.
    return t >= t_.size() ? kMatch : kNoMatch;
  }

 private:
  unsigned char pat(std::size_t i) const { return i < p_.size() ? static_cast<unsigned char>(p_[i]) : 0; }
  unsigned char txt(std::size_t i) const { return i < t_.size() ? static_cast<unsigned char>(t_[i]) : 0; }

  std::string_view p_, t_;
  bool pathname_;
};

// A backslash counts as special, because the escape has to be resolved by the matcher and a plain
// comparison would see it literally.
bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return Matcher(pattern, text, pathname).run(0, 0) == kMatch;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // git drops the carriage return of a CRLF line end.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing spaces go unless a backslash keeps one.
    while (line.ends_with(' ')) {
      std::size_t backslashes = 0;
      for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
      if (backslashes % 2 == 1) break;
      line.remove_suffix(1);
    }
    Pattern p;
    if (line.starts_with('!')) {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // Decided after the trailing slash is gone and before the leading one is. "build/" can
    // therefore match at any depth, while "/build" is tied to the top.
    p.basename_only = line.find('/') == std::string_view::npos;
    // A slash at the start or inside anchors the pattern to this directory.
    if (line.starts_with('/')) line.remove_prefix(1);
    // A line such as "//" has lost both slashes by now and yields no pattern.
    if (line.empty()) continue;
    p.glob = std::string(line);
    p.literal = !has_wildcard(p.glob);
    rules.patterns_.push_back(std::move(p));
  }
  return rules;
}

Verdict IgnoreRules::match(std::string_view relative_path, bool is_dir) const {
  const auto slash = relative_path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  // With "*.log" followed by "!keep.log", the path "keep.log" meets the negated pattern first and
  // is included.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& p = *it;
    if (p.dir_only && !is_dir) continue;
    bool hit;
    if (p.basename_only) {
      hit = p.literal ? base == p.glob : wildmatch(p.glob, base, false);
    } else {
      hit = p.literal ? relative_path == p.glob : wildmatch(p.glob, relative_path, true);
    }
    if (hit) return p.negated ? Verdict::include : Verdict::ignore;
  }
  // No pattern applied, which is kept distinct from an explicit include.
  return Verdict::none;
}

}  // namespace vorn::platform::walk
