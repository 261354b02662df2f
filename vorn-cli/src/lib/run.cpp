#include "vorn-cli/src/lib/run.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::cli {

namespace {

namespace c = commands;
namespace nip_oa = sdk::nip_oa;

void wipe(std::optional<std::string>& secret) {
  if (!secret) return;
  OPENSSL_cleanse(secret->data(), secret->size());
  secret.reset();
}

struct Attestation {
  nip_oa::ParsedAuthTag tag;
  std::string header;
};

std::expected<std::optional<Attestation>, CliError> prepare_attestation(
    const std::optional<std::string>& auth_tag, const platform::nostr::PublicKey& own_key) {
  // An empty value is no attestation; blanks only are not empty.
  if (!auth_tag || auth_tag->empty()) return std::nullopt;
  const std::string repaired = normalize_auth_tag_input(*auth_tag);
  auto parsed = nip_oa::parse_auth_tag(repaired);
  if (!parsed)
    return std::unexpected(CliError::auth("VORN_AUTH_TAG is malformed: " + parsed.error().message()));
  if (auto verified = nip_oa::verify_auth_tag(repaired, own_key); !verified)
    return std::unexpected(CliError::auth("VORN_AUTH_TAG verification failed for pubkey " + own_key.to_hex() +
                                          ": " + verified.error().message()));
  std::string header = auth_tag_header_text(*parsed);
  return Attestation{std::move(*parsed), std::move(header)};
}

}  // namespace

std::string auth_tag_header_text(const nip_oa::ParsedAuthTag& tag) {
  platform::json::Json array = platform::json::Json::array();
  for (const auto& part : tag.tag()) array.push_back(part);
  return platform::json::dump(array);
}

CommandTask run(Cli cli) {
  std::string base_url = client::normalize_relay_url(cli.relay);

  // Commands without an identity never look at the key.
  if (auto* login = std::get_if<c::login::LoginCmd>(&cli.command)) {
    wipe(cli.private_key);
    co_return co_await c::login::dispatch(std::move(*login));
  }
  if (auto* agent = std::get_if<c::agent::AgentCmd>(&cli.command)) {
    wipe(cli.private_key);
    co_return co_await c::agent::cmd_add(std::move(agent->add), std::move(base_url));
  }
  if (auto* onboard = std::get_if<c::agent::OnboardArgs>(&cli.command)) {
    wipe(cli.private_key);
    co_return co_await c::agent::cmd_onboard(std::move(*onboard), std::move(base_url));
  }
  if (auto* pack = std::get_if<c::pack::PackCmd>(&cli.command)) {
    wipe(cli.private_key);
    co_return pack->action == c::pack::PackCmd::Action::Inspect ? c::pack::cmd_inspect(pack->dir)
                                                                : c::pack::cmd_validate(pack->dir);
  }

  if (!cli.private_key)
    co_return std::unexpected(
        CliError::auth("VORN_PRIVATE_KEY is required (use --private-key or set env var)"));
  auto keys = platform::nostr::SecretKey::parse(*cli.private_key);
  wipe(cli.private_key);
  if (!keys) co_return std::unexpected(CliError::key("invalid VORN_PRIVATE_KEY: " + keys.error().message()));

  auto attestation = prepare_attestation(cli.auth_tag, keys->public_key());
  if (!attestation) co_return std::unexpected(std::move(attestation.error()));
  std::optional<nip_oa::ParsedAuthTag> tag;
  std::optional<std::string> header;
  if (*attestation) {
    tag = std::move((*attestation)->tag);
    header = std::move((*attestation)->header);
  }

  auto made =
      client::VornClient::create(std::move(base_url), std::move(*keys), std::move(tag), std::move(header));
  if (!made) co_return std::unexpected(std::move(made.error()));
  client::VornClient& vorn = *made;
  const OutputFormat format = cli.format;

  // One handler per command word; the client is released when `run` returns.
  Cmd& cmd = cli.command;
  if (auto* x = std::get_if<c::agents::AgentsCmd>(&cmd))
    co_return co_await c::agents::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::messages::MessagesCmd>(&cmd))
    co_return co_await c::messages::dispatch(std::move(*x), vorn, format);
  if (auto* x = std::get_if<c::channels::ChannelsCmd>(&cmd))
    co_return co_await c::channels::dispatch(std::move(*x), vorn, format);
  if (auto* x = std::get_if<c::channels::CanvasCmd>(&cmd))
    co_return co_await c::channels::dispatch_canvas(std::move(*x), vorn);
  if (auto* x = std::get_if<c::reactions::ReactionsCmd>(&cmd))
    co_return co_await c::reactions::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::emoji::EmojiCmd>(&cmd))
    co_return co_await c::emoji::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::gifs::GifsCmd>(&cmd))
    co_return co_await c::gifs::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::dms::DmsCmd>(&cmd)) co_return co_await c::dms::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::users::UsersCmd>(&cmd))
    co_return co_await c::users::dispatch(std::move(*x), vorn, format);
  if (auto* x = std::get_if<c::workflows::WorkflowsCmd>(&cmd))
    co_return co_await c::workflows::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::feed::FeedCmd>(&cmd))
    co_return co_await c::feed::dispatch(std::move(*x), vorn, format);
  if (auto* x = std::get_if<c::social::SocialCmd>(&cmd))
    co_return co_await c::social::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::notes::NotesCmd>(&cmd))
    co_return co_await c::notes::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::repos::ReposCmd>(&cmd))
    co_return co_await c::repos::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::projects::ProjectsCmd>(&cmd))
    co_return co_await c::projects::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::patches::PatchesCmd>(&cmd))
    co_return co_await c::patches::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::issues::IssuesCmd>(&cmd))
    co_return co_await c::issues::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::pr::PrCmd>(&cmd)) co_return co_await c::pr::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::upload::MediaCmd>(&cmd))
    co_return co_await c::upload::dispatch_media(std::move(*x), vorn);
  if (auto* x = std::get_if<c::upload::UploadCmd>(&cmd))
    co_return co_await c::upload::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::mem::MemCmd>(&cmd)) co_return co_await c::mem::dispatch(std::move(*x), vorn);
  if (auto* x = std::get_if<c::moderation::ModerationCmd>(&cmd))
    co_return co_await c::moderation::dispatch(std::move(*x), vorn, format);
  co_return std::unexpected(CliError::other("internal error: command without a handler"));
}

}  // namespace vorn::cli
