/*
 * Checks resolving a pack from its files on disk to the finished record, with the exact
 * environment list. The pack tests call resolve_pack on the full fixture or on a ScratchPack
 * written for the case, so loading and resolving run together; the last two tests call
 * parse_mcp_server_config and plain_number directly. Env is a list of pairs, so comparing it
 * checks order as well as content. Tables hold inputs beside their expected results.
 */
#include "vorn-persona/src/resolve.hpp"

#include <charconv>

#include <gtest/gtest.h>

#include "vorn-persona/src/test_pack.hpp"

namespace vorn::persona {
namespace {

using testing::ScratchPack;
using Env = std::vector<std::pair<std::string, std::string>>;

TEST(ResolvePack, TheFixturePacksEffectiveConfiguration) {
  const auto pack = resolve_pack(testing::fixture("full"));
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->id, "acme.review");
  EXPECT_EQ(pack->description, "Reviewers and a helper");
  ASSERT_EQ(pack->personas.size(), 2u);
  const auto& r = pack->personas[0];
  EXPECT_EQ(r.model, "gpt-5");
  EXPECT_FALSE(r.provider);
  // A model without a colon gives no provider, and no provider variable is set. The model goes out
  // under VORN_AGENT_MODEL here, while temperature and context limit keep their FERLIN_ names.
  EXPECT_EQ(r.env,
            (Env{{"VORN_AGENT_MODEL", "gpt-5"}, {"FERLIN_TEMPERATURE", "1"}, {"FERLIN_CONTEXT_LIMIT", "200000"}}));
  EXPECT_EQ(r.instructions, "Follow the house style.");
  EXPECT_EQ(r.pack_version, "1.4.0");
  EXPECT_TRUE(r.triggers.mentions);  // the persona's record replaces the pack's whole
  EXPECT_EQ(r.triggers.keywords, (std::vector<std::string>{"lgtm", "needs \"review\""}));
  ASSERT_EQ(r.mcp_servers.size(), 3u);
  EXPECT_EQ(r.mcp_servers[0].name, "docs");
  EXPECT_EQ(r.mcp_servers[0].args, (std::vector<std::string>{"--port", "serve"}));
  EXPECT_EQ(r.mcp_servers[0].env, (Env{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(r.mcp_servers[1].name, "github");
  EXPECT_EQ(r.mcp_servers[1].env, (Env{{"A_FIRST", "1"}, {"GH_HOST", "github.example"}}));
  EXPECT_EQ(r.mcp_servers[2].name, "search");
  EXPECT_EQ(r.mcp_servers[2].command, "rg-mcp");  // the persona's own wins over the pack's
  ASSERT_TRUE(r.hooks);
  EXPECT_EQ(r.hooks->on_start, "echo start");
  const auto& h = pack->personas[1];
  EXPECT_EQ(h.provider, "anthropic");
  EXPECT_EQ(h.model, "claude-sonnet");
  EXPECT_EQ(h.env, (Env{{"FERLIN_PROVIDER", "anthropic"},
                        {"FERLIN_MODEL", "claude-sonnet"},
                        {"FERLIN_TEMPERATURE", "0.2"},
                        {"FERLIN_CONTEXT_LIMIT", "200000"}}));
  EXPECT_FALSE(h.triggers.mentions);
  EXPECT_EQ(h.triggers.keywords, std::vector<std::string>{"review"});
  EXPECT_FALSE(h.hooks);
}

TEST(ResolvePack, SplitsTheModelForTheRecordAndTheEnvironment) {
  struct Case {
    std::string extra;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    Env env;
  };
  // The split is at the first colon, so a:b:c gives provider a and model b:c. Record and
  // environment differ at the edges: ":gpt" has no provider in the record but an empty
  // FERLIN_PROVIDER, and a model of two spaces is none in the record yet reaches VORN_AGENT_MODEL
  // unchanged. "p:" keeps an empty model, which is not the same as none. With the vorn-agent
  // runtime the model comes before the provider, otherwise after it.
  const Case cases[] = {
      {"model: openai:gpt\n", "openai", "gpt", {{"FERLIN_PROVIDER", "openai"}, {"FERLIN_MODEL", "gpt"}}},
      {"model: openai:gpt\nruntime: vorn-agent\n",
       "openai",
       "gpt",
       {{"VORN_AGENT_MODEL", "gpt"}, {"VORN_AGENT_PROVIDER", "openai"}}},
      {"model: gpt\n", std::nullopt, "gpt", {{"FERLIN_MODEL", "gpt"}}},
      {"model: \":gpt\"\n", std::nullopt, "gpt", {{"FERLIN_PROVIDER", ""}, {"FERLIN_MODEL", "gpt"}}},
      {"model: \"p:\"\n", "p", "", {{"FERLIN_PROVIDER", "p"}, {"FERLIN_MODEL", ""}}},
      {"model: \"  \"\nruntime: vorn-agent\n", std::nullopt, std::nullopt, {{"VORN_AGENT_MODEL", "  "}}},
      {"model: a:b:c\nruntime: other\n", "a", "b:c", {{"FERLIN_PROVIDER", "a"}, {"FERLIN_MODEL", "b:c"}}},
      {"temperature: 0.7\nmax_context_tokens: 200000\nruntime: vorn-agent\n",
       std::nullopt,
       std::nullopt,
       {{"FERLIN_TEMPERATURE", "0.7"}, {"FERLIN_CONTEXT_LIMIT", "200000"}}},
      {"temperature: 1e-7\n", std::nullopt, std::nullopt, {{"FERLIN_TEMPERATURE", "0.0000001"}}},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so no file of an earlier row is left behind.
    ScratchPack pack;
    pack.manifest(R"({"id":"p","name":"P","version":"1","personas":["a.md"]})");
    pack.persona("a.md", "a", c.extra);
    const auto resolved = resolve_pack(pack.dir);
    ASSERT_TRUE(resolved) << resolved.error().message();
    const auto& p = resolved->personas.at(0);
    EXPECT_EQ(p.provider, c.provider) << c.extra;
    EXPECT_EQ(p.model, c.model) << c.extra;
    EXPECT_EQ(p.env, c.env) << c.extra;
  }
}

TEST(ResolvePack, RefusesNoPersonasAndBadNames) {
  ScratchPack pack;
  pack.manifest(R"({"id":"p","name":"P","version":"1","personas":[]})");
  EXPECT_EQ(resolve_pack(pack.dir).error().message(), "failed to parse manifest: pack contains zero personas");
  const std::string long_name(65, 'n');
  struct Case {
    std::string first, second, message;
  };
  // {a} and {b} stand for the path of the file the error names; a duplicate is reported against
  // the later file. Names of 64 and 65 bytes sit on either side of kMaxPersonaNameBytes, and an
  // empty message means the pack must resolve.
  const Case cases[] = {
      {"same", "same", "invalid file {b}: duplicate persona name \"same\""},
      {"a.b", "ok", "invalid file {a}: persona name \"a.b\" contains invalid characters (allowed: [a-zA-Z0-9_-])"},
      {long_name, "ok", "invalid file {a}: persona name \"" + long_name + "\" exceeds 64 characters (got 65)"},
      {std::string(64, 'n'), "ok", ""},
  };
  for (const auto& c : cases) {
    // The rows share one directory, but the manifest and both persona files are overwritten before
    // each resolve.
    pack.manifest(R"({"id":"p","name":"P","version":"1","personas":["a.md","b.md"]})");
    pack.persona("a.md", c.first);
    pack.persona("b.md", c.second);
    const auto resolved = resolve_pack(pack.dir);
    if (c.message.empty()) {
      EXPECT_TRUE(resolved);
      continue;
    }
    std::string expected = c.message;
    expected.replace(expected.find('{'), 3, pack.path(c.message.find("{a}") != std::string::npos ? "a.md" : "b.md"));
    EXPECT_EQ(resolved.error().message(), expected);
  }
}

TEST(ParseMcpServerConfig, NeedsATextCommandAndKeepsOnlyTexts) {
  const auto server = parse_mcp_server_config(
      "s", *platform::json::parse(R"({"command":"c","args":["a",1,"b"],"env":{"Z":"z","A":1,"B":"b"}})"));
  ASSERT_TRUE(server);
  // The number 1 is dropped from args and A from env without refusing the server. Env comes out in
  // key order, B before Z, though the JSON text has Z first.
  EXPECT_EQ(server->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server->env, (Env{{"B", "b"}, {"Z", "z"}}));
  EXPECT_FALSE(parse_mcp_server_config("s", *platform::json::parse(R"({"command":5})")));
  EXPECT_FALSE(parse_mcp_server_config("s", *platform::json::parse(R"("c")")));
}

TEST(PlainNumber, ShortestDecimalThatReadsBackWithoutExponent) {
  // 0.1 + 0.2 needs 17 digits to read back, so it cannot be shortened to 0.3. The extremes show
  // the exponent written out as zeros: 1e308 is a 1 and 308 zeros, and 5e-324 has 323 zeros
  // between the point and the 5.
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {0.7, "0.7"},
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {200000, "200000"},
      {1.5, "1.5"},
      {-1.25, "-1.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {1e308, "1" + std::string(308, '0')},
      {-1.7976931348623157e308, "-17976931348623157" + std::string(292, '0')},
      {0.001, "0.001"},
      {1e-7, "0.0000001"},
      {-2.5e-10, "-0.00000000025"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    const std::string text = plain_number(c.value);
    EXPECT_EQ(text, c.text) << c.value;
    double back = 0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), back).ec, std::errc{}) << text;
    // Zero and minus zero compare equal as doubles, so the sign of -0.0 is checked by the text
    // comparison alone.
    EXPECT_EQ(back, c.value) << text;
  }
}

}  // namespace
}  // namespace vorn::persona
