/*
 * Turns a parsed command line into a running handler. Commands that need no client get a context
 * with just the URL, and their key is wiped unread. For the others the key is parsed, the
 * attestation is checked against its public key, and both are moved into one client. The key text
 * is wiped as soon as it has served, before any handler runs.
 */
#include "vorn-cli/src/lib/run.hpp"

#include <utility>

#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/secret/secret.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::cli {

namespace {

namespace nip_oa = sdk::nip_oa;

// Overwrites before the reset, since releasing a string does not clear its buffer.
void wipe(std::optional<std::string>& secret) {
  if (!secret) return;
  platform::secret::secure_wipe(*secret);
  secret.reset();
}

// Both fields come from the same parse, so the header cannot disagree with the tag.
struct Attestation {
  nip_oa::ParsedAuthTag tag;
  std::string header;
};

// Has three outcomes: an error, an empty optional when no attestation was given, or a verified
// attestation. Callers must test the result first and the optional second.
Result<std::optional<Attestation>> prepare_attestation(const std::optional<std::string>& auth_tag,
                                                       const platform::nostr::PublicKey& own_key) {
  // An empty value is no attestation; blanks only are not empty.
  if (!auth_tag || auth_tag->empty()) return std::nullopt;
  const std::string repaired = normalize_auth_tag_input(*auth_tag);
  auto parsed = nip_oa::parse_auth_tag(repaired);
  if (!parsed) return std::unexpected(CliError::auth("VORN_AUTH_TAG is malformed: " + parsed.error().message()));
  if (auto verified = nip_oa::verify_auth_tag(repaired, own_key); !verified)
    return std::unexpected(CliError::auth("VORN_AUTH_TAG verification failed for pubkey " + own_key.to_hex() + ": " +
                                          verified.error().message()));
  std::string header = auth_tag_header_text(*parsed);
  return Attestation{std::move(*parsed), std::move(header)};
}

}  // namespace

// Built from the parsed parts and not from the input text, so line breaks or lost quotes in the
// input never reach the header.
std::string auth_tag_header_text(const nip_oa::ParsedAuthTag& tag) {
  platform::json::Json array = platform::json::Json::array();
  for (const auto& part : tag.tag()) array.push_back(part);
  return platform::json::dump(array);
}

// Takes the command line by value: the coroutine frame then owns the command across every
// suspension.
CommandTask run(Cli cli) {
  if (cli.own_key_given_as) {
    wipe(cli.private_key);
    co_return std::unexpected(
        CliError::user(platform::nostr::signing_key_refusal("the value of " + *cli.own_key_given_as)));
  }
  std::string base_url = platform::nostr::http_base_url(cli.relay);

  // Commands without an identity never look at the key.
  if (cli.command.needs() != Needs::client) {
    wipe(cli.private_key);
    RunContext context(std::move(base_url), nullptr, cli.format);
    context.relay_given = cli.relay_given;
    co_return co_await cli.command.run(context);
  }

  // Only an absent key ends here; an empty one goes on to the parser and is reported as an invalid
  // key.
  if (!cli.private_key)
    co_return std::unexpected(CliError::auth("VORN_PRIVATE_KEY is required (use --private-key or set env var)"));
  auto keys = platform::nostr::SecretKey::parse(*cli.private_key);
  // Wiped before the result is looked at, so that a refused key is overwritten too.
  wipe(cli.private_key);
  if (!keys) co_return std::unexpected(CliError::key("invalid VORN_PRIVATE_KEY: " + keys.error().message()));

  // Has to come before the client is made, which moves the keys away.
  auto attestation = prepare_attestation(cli.auth_tag, keys->public_key());
  if (!attestation) co_return std::unexpected(std::move(attestation.error()));
  std::optional<nip_oa::ParsedAuthTag> tag;
  std::optional<std::string> header;
  if (*attestation) {
    tag = std::move((*attestation)->tag);
    header = std::move((*attestation)->header);
  }

  auto made = client::VornClient::create(std::move(base_url), std::move(*keys), std::move(tag), std::move(header));
  if (!made) co_return std::unexpected(std::move(made.error()));
  // The client is released when `run` returns.
  RunContext context({}, &*made, cli.format);
  // Awaited here and not handed back as a task, because the context and the client it points to
  // live in this frame.
  co_return co_await cli.command.run(context);
}

}  // namespace vorn::cli
