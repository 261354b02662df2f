/*
 * Pins the behaviour of config::parse, config_schema and image::parse with tables of inputs and
 * expected results. Refusals are compared as whole strings, so a reworded message in the code
 * under test fails here until the table follows. The tests of parse start from a config that
 * passes and change it through a helper, which ties a refusal to the field that was changed.
 * Accepted inputs are checked field by field, for trimming, defaults and the values passed on as
 * given. The image table covers the reference rules directly, without a config around them.
 */
#include "vorn-backend-kubernetes/src/config.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "vorn-backend-kubernetes/src/image.hpp"

namespace vorn::backend_kubernetes {
namespace {

using platform::json::Json;

// Parsing looks at the digest's shape, 64 lowercase hex characters, so a repeated 'a' passes and
// no real image is needed.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kImage = "reg.example/agent@" + kDigest;

// Lays extra over the two required fields. An entry under an existing name replaces the base
// value, which is how a test can swap the namespace or the image and still have a complete config.
// Taking extra by value keeps it alive while items() walks it.
Json with(Json extra) {
  Json base{{"namespace", "agents"}, {"image", kImage}};
  for (auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

TEST(ProviderConfigParse, RefusesWithOneLine) {
  struct Case {
    Json config;
    std::string error;
  };
  // A null config gets this text as well as a namespace of blanks: null counts as a form with
  // nothing filled in, while an array, a string or a boolean is refused for its type.
  const std::string ns_required =
      "provider_config.namespace is required: the info schema supplies a generated default, so an empty value means "
      "the form was cleared";
  const auto bad_ns = [](std::string shown) {
    return "provider_config.namespace " + shown +
           " is not a valid Kubernetes namespace (lowercase alphanumerics and '-', \u226463 characters)";
  };
  // The offending value follows as JSON text, untrimmed: the string " 1 2" appears with its quotes
  // and its leading blank, the number -1 without quotes.
  const std::string not_integer = "provider_config.inactivity_seconds must be a non-negative integer, got ";
  // Some rows also fix the order of the checks: {"namespace": 5} has no image either, yet the
  // namespace is what gets reported, and the missing image shows up once the namespace is "ns".
  // Others sit on an edge. A namespace of 64 characters is one too long, "++1" has one sign too
  // many, true does not count as 1, and 99999999999999999999 is above the 64-bit maximum of
  // 18446744073709551615 and must be refused, not wrapped. Zero has its own text, in number and in
  // string form.
  const std::vector<Case> cases = {
      {Json(), ns_required},
      {Json::array(), "provider_config must be a JSON object"},
      {Json("x"), "provider_config must be a JSON object"},
      {Json(true), "provider_config must be a JSON object"},
      {Json{{"namespace", "  "}}, ns_required},
      {Json{{"namespace", 5}}, "provider_config.namespace must be a string, got 5"},
      {Json{{"namespace", "Agents"}}, bad_ns("\"Agents\"")},
      {Json{{"namespace", "-agents"}}, bad_ns("\"-agents\"")},
      {Json{{"namespace", "agents-"}}, bad_ns("\"agents-\"")},
      {Json{{"namespace", std::string(64, 'a')}}, bad_ns("\"" + std::string(64, 'a') + "\"")},
      {Json{{"namespace", "a_b"}}, bad_ns("\"a_b\"")},
      {Json{{"namespace", "ns"}},
       "provider_config.image is required: no image is assumed at parse time, so the digest-pinned image to run must "
       "be given explicitly"},
      {Json{{"namespace", "ns"}, {"image", 3}}, "provider_config.image must be a string, got 3"},
      {with({{"cpu_limit", Json::array({1})}}), "provider_config.cpu_limit must be a string, got [1]"},
      {with({{"inactivity_seconds", 0}}),
       "provider_config.inactivity_seconds: 0 (indefinite lifetime) is not supported in this version: it requires "
       "restartPolicy OnFailure, which is gated on the harness exit-code contract. Set a positive number of "
       "seconds."},
      {with({{"inactivity_seconds", " 0 "}}),
       "provider_config.inactivity_seconds: 0 (indefinite lifetime) is not supported in this version: it requires "
       "restartPolicy OnFailure, which is gated on the harness exit-code contract. Set a positive number of "
       "seconds."},
      {with({{"inactivity_seconds", -1}}), not_integer + "-1"},
      {with({{"inactivity_seconds", 1.5}}), not_integer + "1.5"},
      {with({{"inactivity_seconds", "soon"}}), not_integer + "\"soon\""},
      {with({{"inactivity_seconds", " 1 2"}}), not_integer + "\" 1 2\""},
      {with({{"inactivity_seconds", "++1"}}), not_integer + "\"++1\""},
      {with({{"inactivity_seconds", "-5"}}), not_integer + "\"-5\""},
      {with({{"inactivity_seconds", "99999999999999999999"}}), not_integer + "\"99999999999999999999\""},
      {with({{"inactivity_seconds", true}}), not_integer + "true"},
      {with({{"context", 1}}), "provider_config.context must be a string, got 1"},
      {with({{"service_account", Json::object()}}), "provider_config.service_account must be a string, got {}"},
      {with({{"image_pull_secrets", Json::array({"a", " "})}}),
       "provider_config.image_pull_secrets contains an empty name; remove the entry instead"},
      {with({{"image_pull_secrets", Json::array({"a", 7})}}),
       "provider_config.image_pull_secrets must contain only strings, got 7"},
      {with({{"image_pull_secrets", "regcred"}}),
       "provider_config.image_pull_secrets must be an array of strings, got \"regcred\""},
  };
  // The trace names the failing config, as the rows share one assertion. ASSERT_FALSE leaves the
  // test on an accepted config, because error() may not be read from a result that holds a value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    auto parsed = config::parse(c.config);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(ProviderConfigParse, AcceptsAndDefaults) {
  // Blanks around the namespace and the image are trimmed, and the unknown field "password" is
  // ignored rather than refused.
  auto plain = config::parse(Json{{"namespace", "  agents "}, {"image", " " + kImage + " "}, {"password", "x"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->namespace_, "agents");
  EXPECT_EQ(plain->image, kImage);
  // The config gave no inactivity_seconds, so this is the default; it must agree with the default
  // the schema test expects in the form.
  EXPECT_EQ(plain->inactivity_seconds, 7200u);
  EXPECT_EQ(plain->resources.cpu_request, "1");
  EXPECT_EQ(plain->resources.memory_request, "2Gi");
  EXPECT_EQ(plain->resources.cpu_limit, "2");
  EXPECT_EQ(plain->resources.memory_limit, "4Gi");
  EXPECT_FALSE(plain->context);
  EXPECT_FALSE(plain->service_account);
  EXPECT_TRUE(plain->image_pull_secrets.empty());

  // The host may send the number as a number or as text. Text may have blanks around it and one
  // leading plus, so " +3600 " reads as 3600.
  for (const Json& seconds : {Json(3600), Json("3600"), Json(" +3600 ")}) {
    auto parsed = config::parse(with({{"inactivity_seconds", seconds}}));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->inactivity_seconds, 3600u);
  }
  // A cleared text field arrives as an empty string and must act like an absent one: the seconds
  // fall back to 7200 and the CPU limit to "2". A quantity such as "lots" goes through unjudged,
  // and a namespace of 63 characters is the longest accepted.
  auto full = config::parse(with({{"inactivity_seconds", ""},
                                  {"cpu_limit", ""},
                                  {"memory_limit", "lots"},
                                  {"context", " prod "},
                                  {"service_account", "runner"},
                                  {"image_pull_secrets", Json::array({" b ", "a", "b"})},
                                  {"namespace", std::string(63, 'a')}}));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->inactivity_seconds, 7200u);
  EXPECT_EQ(full->resources.cpu_limit, "2");
  EXPECT_EQ(full->resources.memory_limit, "lots");
  EXPECT_EQ(full->context, "prod");
  EXPECT_EQ(full->service_account, "runner");
  // Each name is trimmed, but order and duplicates stay: " b ", "a", "b" becomes b, a, b.
  EXPECT_EQ(full->image_pull_secrets, (std::vector<std::string>{"b", "a", "b"}));
  // A null list reads as an empty one, unlike the plain string "regcred", which is refused above.
  auto null_list = config::parse(with({{"image_pull_secrets", nullptr}}));
  ASSERT_TRUE(null_list);
  EXPECT_TRUE(null_list->image_pull_secrets.empty());
}

TEST(ProviderConfigSchema, HasTheFormFieldsAndAFreshNamespace) {
  // Two calls are needed to see that the namespace default is generated anew and not kept from the
  // first call.
  const Json a = config::config_schema();
  const Json b = config::config_schema();
  EXPECT_EQ(a["type"], "object");
  EXPECT_EQ(a["required"], Json::array({"namespace", "image"}));
  const std::regex ns("vorn-agents-[a-z0-9]{6}");
  const std::string da = a["properties"]["namespace"]["default"];
  EXPECT_TRUE(std::regex_match(da, ns)) << da;
  EXPECT_NE(da, b["properties"]["namespace"]["default"].get<std::string>());
  // The whole object is compared, so an added or missing key in this field fails as well as a
  // changed text.
  EXPECT_EQ(
      a["properties"]["inactivity_seconds"],
      (Json{{"type", "number"},
            {"title", "Stop after inactivity (seconds)"},
            {"description", "The agent exits after this long with no work, and can be started again at any time."},
            {"default", 7200}}));
  EXPECT_EQ(a["properties"]["cpu_request"], (Json{{"type", "string"}, {"title", "CPU request"}, {"default", "1"}}));
  EXPECT_EQ(a["properties"]["image_pull_secrets"]["items"], (Json{{"type", "string"}}));
  // An absent context has a meaning of its own, the kubeconfig's current one, so the form must not
  // suggest a value.
  EXPECT_FALSE(a["properties"]["context"].contains("default"));
  // The ten are the namespace, the image, four resource quantities, the context, the inactivity
  // time, the service account and the pull secrets. A field added to the form has to be counted
  // here.
  EXPECT_EQ(a["properties"].size(), 10u);
  // The maker's default is accepted and loses its tag.
  auto image = image::parse(config::kDefaultImage);
  ASSERT_TRUE(image) << image.error();
  // The digest is cut from the constant itself, so a new default digest needs no change here,
  // while a new repository name does.
  EXPECT_EQ(*image, "ghcr.io/tarvel/vorn-acp@" +
                        std::string(config::kDefaultImage).substr(std::string(config::kDefaultImage).find("sha256:")));
}

// Covers both outcomes of image::parse: what is dropped from an accepted reference, and which rule
// reports a broken one.
TEST(ImageReference, IsDigestPinned) {
  const std::string hex(64, 'c');
  struct Case {
    std::string input;
    std::string result;  // canonical, or the refusal
  };
  // A registry port and a tag both follow a ':', so the rows pair them: reg:5000/team/repo:v1
  // loses v1 and keeps 5000. "a@b@c" is refused for its second '@' before its digest is looked at.
  // In ":tag@..." the name becomes empty once the tag is gone. The tab in "re\tpo:x" must come out
  // escaped, which keeps the message on one line.
  const std::vector<Case> cases = {
      {"repo@sha256:" + hex, "repo@sha256:" + hex},
      {" repo:1.2@sha256:" + hex + "\n", "repo@sha256:" + hex},
      {"reg:5000/team/repo@sha256:" + hex, "reg:5000/team/repo@sha256:" + hex},
      {"reg:5000/team/repo:v1@sha256:" + hex, "reg:5000/team/repo@sha256:" + hex},
      {"",
       "provider_config.image is required: no image is assumed at parse time, so the digest-pinned image to run must "
       "be given explicitly"},
      {"repo:latest",
       "provider_config.image \"repo:latest\" is not digest-pinned: a tag is a mutable pointer, and this object runs "
       "with the agent's private key. Use name@sha256:<64 hex chars>"},
      {"a@b@c", "provider_config.image \"a@b@c\" contains more than one '@'"},
      {"repo@SHA256:" + hex, "provider_config.image digest \"SHA256:" + hex + "\" must start with 'sha256:'"},
      {"repo@", "provider_config.image digest \"\" must start with 'sha256:'"},
      {"repo@sha256:" + std::string(64, 'C'), "provider_config.image digest \"sha256:" + std::string(64, 'C') +
                                                  "\" must be exactly 64 lowercase hex characters"},
      {"repo@sha256:" + std::string(63, 'c'), "provider_config.image digest \"sha256:" + std::string(63, 'c') +
                                                  "\" must be exactly 64 lowercase hex characters"},
      {"@sha256:" + hex, "provider_config.image \"@sha256:" + hex + "\" has no repository name"},
      {":tag@sha256:" + hex, "provider_config.image \":tag@sha256:" + hex + "\" has no repository name"},
      {"re\tpo:x",
       "provider_config.image \"re\\tpo:x\" is not digest-pinned: a tag is a mutable pointer, and this "
       "object runs with the agent's private key. Use name@sha256:<64 hex chars>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = image::parse(c.input);
    // One column serves both outcomes without confusion, since the refusals begin with
    // "provider_config.image" and the accepted references in the table do not.
    EXPECT_EQ(parsed ? *parsed : parsed.error(), c.result);
  }
}

}  // namespace
}  // namespace vorn::backend_kubernetes
