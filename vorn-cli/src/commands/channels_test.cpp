/*
 * Checks the parts of channel creation, listing and search that can run without a relay: reading
 * channel tags, checking arguments, loading templates and resolving a template's personas to
 * agents. Most tests feed JSON literals to one function and compare the exact text or list that
 * comes back, so key order and message wording are held as well as values. The template file tests
 * write into a directory of their own that is removed afterwards. The last test drives coroutines
 * on a clock that it moves forward by hand.
 */
#include "vorn-cli/src/commands/channels.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/commands/channel_templates.hpp"
#include "vorn-cli/src/commands/replaceable.hpp"
#include "vorn-cli/src/commands/roster.hpp"

namespace vorn::cli::commands {
namespace {

using platform::json::Json;

// Dereferences the result unchecked, so it is only for literals known to be valid JSON.
Json parse(std::string_view text) { return *platform::json::parse(text); }

// Builds the smallest event the tag readers need: the given tags and a fixed time, with no id, key
// or kind.
Json event_with_tags(std::string_view tags) { return parse(R"({"created_at":5,"tags":)" + std::string(tags) + "}"); }

// ---- channel summaries and rows ---------------------------------------------

TEST(ChannelSummaryTest, LaterTagsDecideAndValuesAreTakenAsTheyStand) {
  struct Case {
    const char* tags;
    const char* json;  // nullptr: no summary
  };
  // The second row takes "+60" as 60, keeps the spaces of the name and lets the later public beat
  // private although it carries a value. In the third, unusable later tags undo good earlier ones.
  // The next two stand at the edges of the signed 64-bit range: the lowest value fits, one past
  // the highest does not. A later d without a value or a name that is a number leaves no summary.
  // The last row skips malformed tags and reads an archived tag without a value as false.
  const Case cases[] = {
      {R"([["d","c1"],["name","A"]])",
       R"({"channel_id":"c1","name":"A","channel_type":null,"visibility":null,"archived":false,"about":null,)"
       R"("topic":null,"purpose":null,"ttl_seconds":null})"},
      {R"([["d","c1"],["name"," A "],["t","forum"],["private"],["public","x"],["archived","true"],["about","a"],)"
       R"(["topic","t"],["purpose","p"],["ttl","+60"]])",
       R"({"channel_id":"c1","name":" A ","channel_type":"forum","visibility":"public","archived":true,"about":"a",)"
       R"("topic":"t","purpose":"p","ttl_seconds":60})"},
      {R"([["d","c1"],["name","A"],["ttl","60"],["ttl","60s"],["archived","true"],["archived","TRUE"]])",
       R"({"channel_id":"c1","name":"A","channel_type":null,"visibility":null,"archived":false,"about":null,)"
       R"("topic":null,"purpose":null,"ttl_seconds":null})"},
      {R"([["d","c1"],["name","A"],["ttl","-9223372036854775808"]])",
       R"({"channel_id":"c1","name":"A","channel_type":null,"visibility":null,"archived":false,"about":null,)"
       R"("topic":null,"purpose":null,"ttl_seconds":-9223372036854775808})"},
      {R"([["d","c1"],["name","A"],["ttl","9223372036854775808"],["ttl","-"]])",
       R"({"channel_id":"c1","name":"A","channel_type":null,"visibility":null,"archived":false,"about":null,)"
       R"("topic":null,"purpose":null,"ttl_seconds":null})"},
      {R"([["d","c1"],["d"],["name","A"]])", nullptr},
      {R"([["d","c1"],["name","A"],["name",5]])", nullptr},
      {R"([[],"x",[7],["d","c1"],["name","A"],["archived"]])",
       R"({"channel_id":"c1","name":"A","channel_type":null,"visibility":null,"archived":false,"about":null,)"
       R"("topic":null,"purpose":null,"ttl_seconds":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    const auto summary = channels::ChannelSummary::from_event(event_with_tags(c.tags));
    if (c.json == nullptr) {
      EXPECT_FALSE(summary);
    } else {
      ASSERT_TRUE(summary);
      // Compared as text, so the order of the keys and the explicit nulls are checked too.
      EXPECT_EQ(summary->to_json(), c.json);
    }
  }
  // Tags that are an object and not an array also give no summary.
  EXPECT_FALSE(channels::ChannelSummary::from_event(parse(R"({"tags":{}})")));
}

// The needles are passed in lowercased, as cmd_search_channels does before it calls this function.
TEST(ChannelSummaryTest, MatchesIgnoreAsciiCaseAndArchivedUnlessAsked) {
  // The fourth event has no name, so it makes no summary and cannot appear under any needle.
  const std::vector<Json> events = {
      event_with_tags(R"([["d","1"],["name","Design-Team"]])"),
      event_with_tags(R"([["d","2"],["name","design"],["archived","true"]])"),
      event_with_tags(R"([["d","3"],["name","DÉSIGN"]])"),
      event_with_tags(R"([["d","4"]])"),
  };
  auto ids = [](const std::vector<channels::ChannelSummary>& found) {
    std::vector<std::string> out;
    for (const auto& s : found) out.push_back(s.channel_id);
    return out;
  };
  EXPECT_EQ(ids(channels::collect_channel_matches(events, "design", false, false)), std::vector<std::string>{"1"});
  EXPECT_EQ(ids(channels::collect_channel_matches(events, "design", false, true)),
            (std::vector<std::string>{"1", "2"}));
  // An exact match compares the whole name, so Design-Team drops out and only the archived design
  // is left.
  EXPECT_EQ(ids(channels::collect_channel_matches(events, "design", true, true)), std::vector<std::string>{"2"});
  // Lowering touches ASCII letters alone: DÉSIGN becomes dÉsign, which a needle with the capital É
  // finds and plain "design" does not.
  EXPECT_EQ(ids(channels::collect_channel_matches(events, "dÉsign", false, false)), std::vector<std::string>{"3"});
  // The needle is not trimmed, so the leading space has to be part of the name.
  EXPECT_EQ(ids(channels::collect_channel_matches(events, " design", false, true)), std::vector<std::string>{});
  // An empty needle is in every name; the archived channel and the nameless event still stay out.
  EXPECT_EQ(ids(channels::collect_channel_matches(events, "", false, false)), (std::vector<std::string>{"1", "3"}));
}

TEST(ChannelMetadataTest, FirstTagDecidesAndOddTimesAreZero) {
  // The first d tag decides even though its value is a number, so the id is empty and not "late".
  // The first about likewise wins over the second.
  EXPECT_EQ(platform::json::dump(channels::extract_channel_metadata(
                parse(R"({"created_at":7,"tags":[["d",1],["d","late"],["name","n"],["about","a"],["about","b"]]})"))),
            R"({"channel_id":"","created_at":7,"description":"a","name":"n"})");
  // A negative, a fractional and a quoted time all read as 0. These events have no tags at all,
  // which gives empty strings and not a failure.
  for (const char* created : {"-1", "1.5", "\"9\""}) {
    SCOPED_TRACE(created);
    const Json row = channels::extract_channel_metadata(parse(std::string(R"({"created_at":)") + created + "}"));
    EXPECT_EQ(platform::json::dump(row), R"({"channel_id":"","created_at":0,"description":"","name":""})");
  }
  // The flag may stand after other tags, but it must be alone in its own tag, so the value in the
  // next case disqualifies it.
  EXPECT_TRUE(channels::has_flag_tag(event_with_tags(R"([["x"],["public"]])"), "public"));
  EXPECT_FALSE(channels::has_flag_tag(event_with_tags(R"([["public","x"]])"), "public"));
}

// ---- local checks ------------------------------------------------------------

TEST(ChannelChecksTest, TtlBounds) {
  // Both ends of the accepted range, 1 and the largest signed 32-bit value, come back unchanged.
  EXPECT_EQ(channels::validate_ttl_seconds(1).value(), 1u);
  EXPECT_EQ(channels::validate_ttl_seconds(2147483647).value(), 2147483647u);
  // Zero and -5 share the message that repeats the number, while 2147483648, one past the top,
  // gets the one that names the maximum.
  for (auto [value, message] :
       std::vector<std::pair<std::int64_t, std::string>>{{0, "--ttl must be a positive number of seconds (got: 0)"},
                                                         {-5, "--ttl must be a positive number of seconds (got: -5)"},
                                                         {2147483648, "--ttl is too large (max 2147483647 seconds)"}}) {
    auto checked = channels::validate_ttl_seconds(value);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), message);
    EXPECT_EQ(checked.error().category(), CliError::Category::User);
  }
}

TEST(ChannelChecksTest, AddPolicyWordsAndAllowList) {
  // Words are split at commas and trimmed, and empty pieces are dropped, so stray commas do no
  // harm.
  EXPECT_EQ(channels::parse_policy_allow_list(" anyone , ,owner_only,"),
            (std::vector<std::string>{"anyone", "owner_only"}));
  struct Case {
    const char* policy;
    std::optional<std::string> allowed;
    const char* message;  // nullptr: allowed
  };
  // No list, an empty list and a list of blanks all leave no words, and then no policy is ruled
  // out. "everyone" is a word like any other, so it makes a real list that lacks nobody, and the
  // refusal quotes that list. "Nobody" fails although the list contains it: the policy word is
  // checked with its case, whatever the list allows.
  const Case cases[] = {
      {"owner_only", "anyone, owner_only", nullptr},
      {"nobody", std::nullopt, nullptr},
      {"nobody", "", nullptr},
      {"nobody", " , ", nullptr},
      {"nobody", "everyone",
       "channel_add_policy 'nobody' is not permitted on this deployment "
       "(VORN_ACP_ALLOWED_CHANNEL_ADD_POLICIES=everyone)"},
      {"Nobody", "Nobody", "--policy must be 'anyone', 'owner_only', or 'nobody' (got: Nobody)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    auto checked = channels::check_add_policy(c.policy, c.allowed);
    if (c.message == nullptr) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
}

// The id is drawn on the client's side, so the answer line has to show it whatever the relay sent
// back.
TEST(ChannelChecksTest, CreateAnswerAlwaysCarriesTheId) {
  EXPECT_EQ(channels::create_answer_line(R"({"accepted":true,"event_id":"e","message":""})", "c"),
            R"({"accepted":true,"channel_id":"c","event_id":"e","message":""})");
  // A refusal keeps its own fields and gains the id beside them.
  EXPECT_EQ(channels::create_answer_line(R"({"accepted":false,"message":"no"})", "c"),
            R"({"accepted":false,"channel_id":"c","message":"no"})");
  // An answer that is not a JSON object has nowhere to put the id, so it is replaced by an object
  // that holds the id alone. The same goes for the array below.
  EXPECT_EQ(channels::create_answer_line("stored", "c"), R"({"channel_id":"c"})");
  EXPECT_EQ(channels::create_answer_line("[1]", "c"), R"({"channel_id":"c"})");
}

TEST(ReplaceableTest, NewHeadIsLaterThanTheOneItReplaces) {
  // The result is the current time unless the old head is as late or later, and then one second
  // past that head: 100 against 100 gives 101, against 500 gives 501. The lowest possible head
  // leaves the current time as it is.
  EXPECT_EQ(created_at_after(100, 50), 100);
  EXPECT_EQ(created_at_after(100, 100), 101);
  EXPECT_EQ(created_at_after(100, 500), 501);
  EXPECT_EQ(created_at_after(100, INT64_MIN), 100);
}

// ---- templates ------------------------------------------------------------------

namespace templates = channel_templates;

TEST(ChannelTemplatesTest, RecordsWithDefaultsAndRefusals) {
  // Leading blanks and an unknown key are accepted. The first record gives only a name and so
  // shows the defaults; the second sets every field, with null for its description.
  auto records = templates::parse_templates(
      R"( [{"name":"A","future_key":{"x":1}},
           {"name":"B","description":null,"channel_type":"forum","visibility":"private","canvas_template":"c",
            "agents":{"teams":[{"teamId":"t1"}],"personas":[{"personaId":"p1"},{"personaId":"p2"}]}}] )");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].channel_type, "stream");
  EXPECT_EQ((*records)[0].visibility, "open");
  EXPECT_TRUE((*records)[0].agents.teams.empty());
  EXPECT_EQ((*records)[1].agents.teams, std::vector<std::string>{"t1"});
  EXPECT_EQ((*records)[1].agents.personas, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ((*records)[1].canvas_template, "c");
  // A null description counts as absent, whereas a null channel_type is refused in the list below.
  EXPECT_FALSE((*records)[1].description);

  // One bad record fails the whole list. Refused are a null or wrongly typed field, a missing
  // name, a team or persona entry without its id, a repeated key, a second document after the
  // first, and a top level that is not an array.
  for (const char* bad :
       {R"([{"name":"A","channel_type":null}])", R"([{"description":"no name"}])",
        R"([{"name":"A","agents":{"teams":[{}]}}])", R"([{"name":"A","agents":{"personas":[{"x":1}]}}])",
        R"([{"name":"A","name":"B"}])", R"([] [])", R"({"name":"A"})", R"([{"name":"A","visibility":1}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(templates::parse_templates(bad));
  }
}

// Gives each test a directory of its own on disk, made before the test body and removed with its
// contents afterwards.
class TemplateFileTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the test name keeps tests of one run apart. The
  // name can be read here because the fixture object is built while its test is already the
  // current one.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorn-templates-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stream is a temporary, so the file is flushed and closed before the path is returned. The
  // file name is fixed: a second call replaces the content of the first.
  std::string write(std::string_view text) {
    const auto path = (dir / "channel-templates.json").string();
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(TemplateFileTest, LookupIgnoresAsciiCaseOnly) {
  const std::string path =
      write(R"([{"name":"Vorn Team"},{"name":"vorn team","channel_type":"forum"},{"name":"ÉQUIPE"}])");
  // Two templates have this name once case is ignored, and the first in the file wins: it has the
  // default type stream, not forum.
  EXPECT_EQ(templates::find_template(path, "VORN TEAM")->channel_type, "stream");
  EXPECT_EQ(templates::find_template(path, "ÉQUIPE")->name, "ÉQUIPE");
  // A trailing space is not trimmed and é is not folded to É, so both names miss.
  for (const char* missing : {"vorn team ", "éQUIPE"}) {
    SCOPED_TRACE(missing);
    auto found = templates::find_template(path, missing);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().category(), CliError::Category::NotFound);
    // The message repeats the name as asked for and lists the templates in file order, including
    // those that differ only in case.
    EXPECT_EQ(found.error().message(),
              std::string("no channel template named '") + missing + "' (available: Vorn Team, vorn team, ÉQUIPE)");
  }
  auto none = templates::find_template(write("[]"), "x");
  EXPECT_EQ(none.error().message(), "no channel template named 'x' (available: <none>)");
}

TEST_F(TemplateFileTest, FileFailures) {
  // A file that does not exist is NotFound, while a path that exists but cannot be read as a file,
  // here the directory itself, is Other.
  auto missing = templates::load_templates((dir / "nope.json").string());
  EXPECT_EQ(missing.error().category(), CliError::Category::NotFound);
  auto directory = templates::load_templates(dir.string());
  EXPECT_EQ(directory.error().category(), CliError::Category::Other);
  EXPECT_TRUE(directory.error().message().starts_with("failed to read " + dir.string() + ": "))
      << directory.error().message();
  // The null type makes the record unusable, and the error must name the file as well as the
  // cause.
  const std::string path = write(R"([{"name":"A","channel_type":null}])");
  auto bad = templates::load_templates(path);
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse " + path + ": ")) << bad.error().message();

  // An explicit path is used as given, even a relative one. Without it the path is built below the
  // configuration directory, and with neither there is nothing to build from, which is an error.
  EXPECT_EQ(templates::templates_path_in("rel/t.json", std::nullopt).value(), "rel/t.json");
  EXPECT_EQ(templates::templates_path_in(std::nullopt, "/home/u/.config").value(),
            "/home/u/.config/" + std::string(templates::kDesktopBundleId) + "/templates/channel-templates.json");
  EXPECT_EQ(templates::templates_path_in(std::nullopt, std::nullopt).error().message(),
            "could not resolve platform app-data directory");
}

// ---- roster resolution -----------------------------------------------------------

namespace r = roster;

TEST(RosterTest, PersonaListAndRecords) {
  // The template's own personas come first, then those of each team in order, and a repeat is
  // dropped at its later place: a, b, a with c, b and a, d gives a, b, c, d.
  EXPECT_EQ(r::persona_list({"a", "b", "a"}, {{"c", "b"}, {"a", "d"}}), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The content is JSON text inside a JSON string, hence the escaped quotes. Entries that are not
  // strings are left out without failing the list.
  EXPECT_EQ(r::team_persona_ids(parse(R"({"content":"{\"persona_ids\":[\"x\",5,\"y\"]}"})")),
            (std::vector<std::string>{"x", "y"}));
  // Content that does not parse, lacks the list, is not a string or is missing altogether means a
  // team without personas, not an error.
  for (const char* team : {R"({"content":"not json"})", R"({"content":"{}"})", R"({"content":5})", "{}"}) {
    EXPECT_TRUE(r::team_persona_ids(parse(team)).empty()) << team;
  }
  // Only records with a non-empty d tag and a requested persona count, so the blank key, the null
  // persona and the other persona drop out. The two records for k1 both stay, as repeats are not
  // merged at this step.
  const std::vector<Json> records = {
      parse(R"({"tags":[["d","k1"]],"content":"{\"persona_id\":\"a\"}"})"),
      parse(R"({"tags":[["d",""]],"content":"{\"persona_id\":\"a\"}"})"),
      parse(R"({"tags":[["d","k2"]],"content":"{\"persona_id\":null}"})"),
      parse(R"({"tags":[["d","k3"]],"content":"{\"persona_id\":\"other\"}"})"),
      parse(R"({"tags":[["d","k1"]],"content":"{\"persona_id\":\"a\",\"x\":1}"})"),
  };
  EXPECT_EQ(r::managed_agents(records, {"a"}), (std::vector<r::ResolvedAgent>{{"a", "k1"}, {"a", "k1"}}));
}

// Takes the requested personas, the agents found for them, the archived keys and the hints, and
// sorts each persona into resolved or skipped.
TEST(RosterTest, FinalizeResolvesSkipsAndExcludes) {
  const std::vector<r::ResolvedAgent> found = {{"a", "k1"}, {"b", "k2"}, {"b", "k3"}, {"c", "k4"}};
  std::vector<std::string> warnings;
  const r::WarningSink warn = [&](const std::string& line) { warnings.push_back(line); };
  // Of the agents for b, k3 is archived, which leaves k2 alone and so resolves b. The only agent
  // of c is archived and d has none, and the two are skipped with different reasons.
  auto resolution =
      r::finalize_roster_resolution({"a", "b", "c", "d"}, found, std::vector<std::string>{"k3", "k4"}, {}, warn);
  ASSERT_TRUE(resolution) << resolution.error().message();
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(resolution->resolved, (std::vector<r::ResolvedAgent>{{"a", "k1"}, {"b", "k2"}}));
  EXPECT_EQ(resolution->archived_excluded, (std::vector<r::ArchivedExclusion>{{"b", "k3"}, {"c", "k4"}}));
  EXPECT_EQ(resolution->skipped,
            (std::vector<r::SkippedSlug>{{"c", "all instances archived"}, {"d", "no live instances"}}));
  EXPECT_FALSE(resolution->archive_state_warning);
}

// Two live agents for one persona cannot be chosen between, so the whole resolution fails.
TEST(RosterTest, FinalizeRefusesAmbiguity) {
  const std::vector<r::ResolvedAgent> found = {{"a", "k1"}, {"b", "k2"}, {"b", "k3"}, {"c", "k4"}, {"c", "k5"}};
  r::HintMap hints;
  // Only k2 has a hint, so the message shows a status after that key and the bare key for k3.
  hints["k2"].status = "away";
  std::vector<std::string> warnings;
  const r::WarningSink warn = [&](const std::string& line) { warnings.push_back(line); };
  // Both b and c have two live agents; the message names b, the first in the requested order.
  auto ambiguous = r::finalize_roster_resolution({"a", "b", "c"}, found, std::vector<std::string>{}, hints, warn);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().category(), CliError::Category::User);
  EXPECT_EQ(ambiguous.error().message(),
            "persona 'b' has 2 live instances for this owner (k2 [away], k3); pass a template with a single instance "
            "per persona, or resolve the duplicate in Vorn Desktop before creating the channel");
  EXPECT_TRUE(warnings.empty());
  // Hints are wanted only for keys that a message about ambiguity could list. With k5 archived, c
  // is down to one agent and a had one from the start, so just the two keys of b remain.
  EXPECT_EQ(r::hint_candidates(found, {"k5"}), (std::vector<std::string>{"k2", "k3"}));
}

// A snapshot that cannot be trusted leaves archived identities in: the
// roster still resolves, with the warning on stderr and in the result.
TEST(RosterTest, FinalizeGoesOnWithoutAnUntrustedSnapshot) {
  // The text is a fixed lead followed by the message of the error that the snapshot gave.
  const std::string warning = "archived-identities snapshot untrusted, proceeding without archive filtering: bad sig";
  const Result<std::vector<std::string>> untrusted = std::unexpected(CliError::other("bad sig"));
  std::vector<std::string> warnings;
  const r::WarningSink warn = [&](const std::string& line) { warnings.push_back(line); };

  // k3 is archived, but no one can tell: it counts as live.
  auto resolution = r::finalize_roster_resolution({"a", "c", "d"}, {{"a", "k1"}, {"c", "k3"}}, untrusted, {}, warn);
  ASSERT_TRUE(resolution) << resolution.error().message();
  EXPECT_EQ(resolution->resolved, (std::vector<r::ResolvedAgent>{{"a", "k1"}, {"c", "k3"}}));
  EXPECT_TRUE(resolution->archived_excluded.empty());
  EXPECT_EQ(resolution->skipped, (std::vector<r::SkippedSlug>{{"d", "no live instances"}}));
  EXPECT_EQ(resolution->archive_state_warning, warning);
  // The sink receives the warning as a one-line JSON object, while the resolution holds the plain
  // text.
  EXPECT_EQ(warnings, (std::vector<std::string>{R"({"warning":")" + warning + R"("})"}));
  // A failed snapshot yields no archived keys, which is why nothing is filtered.
  EXPECT_TRUE(r::archived_keys(untrusted).empty());

  // A live agent and an archived one of a persona are then two live ones.
  warnings.clear();
  // The failure carries the warning at its end, since one of the two agents may be archived
  // without this being known.
  auto ambiguous = r::finalize_roster_resolution({"b"}, {{"b", "k2"}, {"b", "k3"}}, untrusted, {}, warn);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().category(), CliError::Category::User);
  EXPECT_EQ(ambiguous.error().message(),
            "persona 'b' has 2 live instances for this owner (k2, k3); pass a template with a single instance per "
            "persona, or resolve the duplicate in Vorn Desktop before creating the channel (warning: " +
                warning + ")");
  // The warning also goes to the sink once when the resolution fails.
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(RosterTest, HintsTrustPresenceOnlyWhenEveryRecordChecksOut) {
  // Keys of 64 characters, as the public keys in Nostr events have in hex.
  const std::vector<std::string> keys = {std::string(64, 'a'), std::string(64, 'b')};
  // Builds an answer with one presence event from the first key. The id and signature are filler,
  // so the cases below turn on the kind, the tags and the shape of the answer.
  auto presence = [&](std::string_view tags, int kind = 40902, std::string_view content = "away") {
    return std::string(R"([{"id":")") + std::string(64, '1') + R"(","pubkey":")" + keys[0] +
           R"(","created_at":1,"kind":)" + std::to_string(kind) + R"(,"tags":)" + std::string(tags) +
           R"(,"content":")" + std::string(content) + R"(","sig":")" + std::string(128, '2') + R"("}])";
  };
  const std::string p_a = R"([["p",")" + keys[0] + R"("]])";
  // Gives nullopt both for a key without a hint and for a hint without a status.
  auto status_of = [&](const r::HintMap& hints, const std::string& key) -> std::optional<std::string> {
    const auto it = hints.find(key);
    return it == hints.end() ? std::nullopt : it->second.status;
  };
  // The profile query has failed here, yet the presence answer still counts: the two are used
  // independently.
  auto accepted = r::hints_from_results(keys, presence(p_a), std::unexpected(CliError::other("x")));
  EXPECT_EQ(status_of(accepted, keys[0]), "away");
  // In an accepted answer, a key without an event is offline.
  EXPECT_EQ(status_of(accepted, keys[1]), "offline");
  // An empty array is an accepted answer too, so all keys are offline. The unreadable profile text
  // does not change that.
  auto empty = r::hints_from_results(keys, std::string("[]"), std::string("nope"));
  EXPECT_EQ(status_of(empty, keys[1]), "offline");
  // Another kind, no p tag, two p tags, a p tag for a key that was not asked about, and an answer
  // that is not an array. Each voids the presence answer as a whole, so the second key is not
  // called offline either.
  for (const std::string& bad :
       {presence(p_a, 1), presence("[]"), presence(R"([["p",")" + keys[0] + R"("],["p",")" + keys[1] + R"("]])"),
        presence(R"([["p",")" + std::string(64, 'c') + R"("]])"), std::string("{}")}) {
    SCOPED_TRACE(bad);
    auto hints = r::hints_from_results(keys, bad, std::string("[]"));
    EXPECT_FALSE(status_of(hints, keys[0]));
    EXPECT_FALSE(status_of(hints, keys[1]));
  }
  // With the presence query failed, the profile times are all there is to show. A time of 0 is
  // valid and prints as 1970-01-01, while -1 yields no date.
  auto profiles = r::hints_from_results(
      keys, std::unexpected(CliError::other("presence hint timeout")),
      R"([{"pubkey":")" + keys[0] + R"(","created_at":0},{"pubkey":")" + keys[1] + R"(","created_at":-1}])");
  EXPECT_EQ(r::format_candidate(keys[0], &profiles.at(keys[0])), keys[0] + " [profile updated 1970-01-01]");
  EXPECT_EQ(r::format_candidate(keys[1], &profiles.at(keys[1])), keys[1]);
  // With both hints the status comes first; 1700000000 seconds falls on 2023-11-14 in UTC.
  r::CandidateHint both{"busy", 1700000000};
  EXPECT_EQ(r::format_candidate("k", &both), "k [busy, profile updated 2023-11-14]");
  // A time too large to be written as a date is left out, and the key then stands alone, as it
  // does without any hint.
  r::CandidateHint far{std::nullopt, UINT64_MAX};
  EXPECT_EQ(r::format_candidate("k", &far), "k");
  EXPECT_EQ(r::format_candidate("k", nullptr), "k");
}

TEST(RosterTest, CanvasPlaceholdersInSequence) {
  // The channel name goes in first, then the template name, over the text as it stands by then. A
  // {template.name} inside the channel name is therefore filled in as well, while the
  // {channel.name} that the template name brings along stays as written.
  EXPECT_EQ(
      r::canvas_text("# {channel.name} / {template.name} / {channel.name}", " x {template.name} ", "T {channel.name}"),
      "#  x T {channel.name}  / T {channel.name} /  x T {channel.name} ");
}

// The base supplies the clock, start and advance that the test uses to run coroutines without real
// waiting.
class HintBoundTest : public platform::async::testing::AsyncTest {};

TEST_F(HintBoundTest, EachQueryIsCutAtTheLimitWithItsOwnText) {
  namespace async = platform::async;
  // The coroutine reads the captured this through the lambda object, so slow has to outlive the
  // tasks it makes. The delay and the body are parameters and are kept in each coroutine's own
  // frame.
  auto slow = [this](std::chrono::seconds after, std::string body) -> r::Task<Result<std::string>> {
    co_await async::sleep_for(clock, after);
    co_return body;
  };
  // The first query answers after one second, well within the limit of three; the second would
  // need sixty.
  auto joined = start(r::join_bounded_queries(slow(std::chrono::seconds(1), "[1]"), "presence hint timeout",
                                              slow(std::chrono::seconds(60), "[2]"), "profile hint timeout", clock,
                                              std::chrono::seconds(3)));
  // The first answer has been there for almost two seconds, but the join waits for both queries or
  // the limit.
  advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(joined->done());
  // Reaches three seconds exactly, at which point the slower query is given up.
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(joined->done());
  auto& [presence, profile] = joined->get();
  // The finished answer survives the other query's timeout, and the error bears the text given for
  // the query that was cut.
  EXPECT_EQ(presence.value(), "[1]");
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(), "profile hint timeout");
  EXPECT_EQ(profile.error().category(), CliError::Category::Other);
}

}  // namespace
}  // namespace vorn::cli::commands
