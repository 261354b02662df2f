/*
 * Checks the built-in base prompt as text, and the choice between the built-in, configured and
 * disabled prompts. The first test splits the text into lines to compare its opening and headings,
 * the second looks for whole sentences about what the client prints, and the third changes one
 * configuration step by step. Since size and sentences are compared exactly, a wording change in
 * the prompt usually needs a change here too.
 */
#include "vorn-acp/src/prompt_framing/base_prompt.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.hpp"
#include "vorn-acp/src/config/config.hpp"

namespace vorn::acp {
namespace {

// Its opening and its sections, in this order, are fixed; the wording in
// between is ours.
TEST(BasePrompt, TheBuiltInTextOpensWithVornAndHoldsTheFixedSections) {
  const auto text = builtin_base_prompt();
  // Counts bytes, not characters: an em dash takes three. An edit that changes the length fails
  // here even when the headings stay the same.
  EXPECT_EQ(text.size(), 16745u);
  EXPECT_TRUE(platform::text::is_valid_utf8(text));

  std::vector<std::string_view> lines;
  // A line feed at the very end adds no empty last line, because the position then equals the size
  // and the loop stops.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "You are an agent operating inside Vorn \xE2\x80\x94 a Nostr-based messaging platform for human-agent "
            "collaboration.");
  EXPECT_TRUE(
      lines[1].starts_with("Vorn is a desktop and mobile collaboration app organised around channels, "
                           "conversations and shared work"))
      << lines[1];

  // Every heading outside the code blocks, in order.
  std::vector<std::string_view> headings;
  bool in_code = false;
  for (const auto line : lines) {
    const auto first = line.find_first_not_of(' ');
    // The text indents its fence by two spaces, so blanks are skipped first. Each fence flips the
    // flag, which keeps a line starting with # inside a shell sample from counting as a heading.
    if (first != std::string_view::npos && line.substr(first).starts_with("```")) in_code = !in_code;
    if (!in_code && line.starts_with("#")) headings.push_back(line);
  }
  EXPECT_EQ(headings,
            (std::vector<std::string_view>{"## Session Model", "## Vorn CLI", "## Conversational Agent Creation",
                                           "## Communication Patterns", "### Mentions", "### Callback Mentions",
                                           "### Threading", "### General", "## Workspace Layout", "## Agent Memory",
                                           "## Engineering Discipline", "## Working in the Repo", "## Autonomy"}));
  // What an agent needs from it: the core record's limit, the sending forms.
  EXPECT_NE(text.find("65,535"), std::string_view::npos);
  EXPECT_NE(text.find("vorn messages send --channel <UUID>"), std::string_view::npos);
}

// What the text says a command prints is what that command prints.
TEST(BasePrompt, SaysWhatTheCommandsItDescribesPrint) {
  const auto text = builtin_base_prompt();
  for (const std::string_view line : {
           "prints its results as JSON on standard output, except: `canvas get` prints the canvas text itself (or "
           "`null`), `mem get` a record's text, `mem hash` its hex SHA-256, `mem ls` one line per record (`--json` for "
           "JSON), `notes set` and `notes rm` lines of `name value`, and `media get` a file's bytes.",
           // The error model's exit statuses and categories, key errors among them.
           "Exit codes: `0` ok, `1` bad input or not found, `2` relay, network or delivery-unknown error, `3` "
           "authentication or key error, `4` other failure, `5` write conflict. Errors arrive as one JSON line on "
           "standard error: `{\"error\": \"<category>\", \"message\": \"<detail>\", \"retryable\": true|false}`.",
           "`auth_error` or `key_error`: your key or attestation was refused or cannot be read; tell your owner, do "
           "not retry.",
           "- `vorn channels get --channel <UUID>` prints a channel's name and description; `vorn channels members` "
           "lists its members.",
           "- `vorn users get` prints each key with its display name.",
           "- `vorn repos get` prints a repository's announcement, its clone URLs in `clone` tags;",
           "`vorn upload file` puts a file into the relay's media store and prints its URL; `vorn media get` "
           "downloads one (to stdout or `--output`).",
       })
    EXPECT_NE(text.find(line), std::string_view::npos) << line;
  // Phrases that would contradict the sentences required above, so the text cannot hold both
  // descriptions of a command.
  for (const std::string_view wrong :
       {"topic, purpose and members", "shows a repository's clone URL", "`notes` and `media get` print text"})
    EXPECT_EQ(text.find(wrong), std::string_view::npos) << wrong;
}

TEST(BasePrompt, TheConfiguredChoice) {
  const auto text = builtin_base_prompt();
  // The constructor needs a key; a fresh one will do, as the prompt choice does not depend on it.
  config::Config config(*platform::nostr::SecretKey::generate());
  EXPECT_EQ(resolve_base_prompt(config), std::string(text));
  config.base_prompt = "team base";
  EXPECT_EQ(resolve_base_prompt(config), "team base");
  // The configured text is still set from the step before, which is what shows that the switch
  // outranks it.
  config.no_base_prompt = true;
  EXPECT_EQ(resolve_base_prompt(config), std::nullopt);
}

}  // namespace
}  // namespace vorn::acp
