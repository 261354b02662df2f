/*
 * Answers one credential request from standard input with a signed NIP-98 event on standard
 * output. run() drives it: read_request() fills a CredRequest line by line, checks on that request
 * choose between no credential, an error and an answer, and only then is the key loaded, the URL
 * serialized and the event signed. A request that is not ours to answer ends with status 0 and no
 * credential, while report_failure() gives status 1 and a line on standard error.
 */
#include "git-credential-nostr/src/lib/credential.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>

#include "git-credential-nostr/src/lib/sources.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/held/registry.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip98.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace vorn::git_credential {

namespace nostr = platform::nostr;
namespace url = platform::url;

namespace {

constexpr std::string_view kScheme = "Nostr ";

int report_failure(std::string_view text) {
  const std::string shown = platform::held::shown_text(text);
  std::fprintf(stderr, "error: %s\n", shown.c_str());
  return 1;
}

// Lines up to an empty one, the end of input or a read error, read in
// blocks (git closes our input after its request, so reading ahead takes
// nothing from anyone). A line longer than the bound is refused.
vorn::Result<CredRequest, std::string> read_request() {
  const auto too_long = [] {
    return std::unexpected("credential request line longer than " + std::to_string(kMaxRequestLine) + " bytes");
  };
  CredRequest request;
  // Holds the bytes not yet ended by a line feed. Each pass takes the complete lines out and only
  // then reads another block, so a line split between two reads is joined before it is looked at.
  std::string pending;
  std::string block(64 * 1024, '\0');
  bool end = false;
  for (;;) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      // The CR goes before both tests below, so it does not count towards the bound and a lone
      // "\r\n" ends the request just as "\n" does.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > kMaxRequestLine) return too_long();
      if (line.empty()) return request;
      read_request_line(request, line);
    }
    pending.erase(0, start);
    // An unfinished line already past the bound (by more than the CR a line
    // end would drop) is refused before it grows further.
    if (pending.size() > kMaxRequestLine + 1) return too_long();
    if (end) return request;
    const ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The loop runs once more after the end, so that a last line such as "host=a" without a line
      // feed takes the same path as the others; the flag then stops it before another read.
      end = true;
      // The bytes after the last line end form a last line.
      if (!pending.empty()) pending.push_back('\n');
      continue;
    }
    pending.append(block.data(), static_cast<std::size_t>(n));
  }
}

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return Origin{parsed->scheme, *parsed->host, parsed->port ? parsed->port : url::default_port(parsed->scheme)};
}

}  // namespace

// A later protocol, host or path replaces an earlier one, but the first Nostr challenge stays.
// Lines that match nothing are ignored.
void read_request_line(CredRequest& request, std::string_view line) {
  auto value_of = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!line.starts_with(prefix)) return std::nullopt;
    return std::string(line.substr(prefix.size()));
  };
  if (line == "capability[]=authtype") {
    request.authtype = true;
  } else if (auto protocol = value_of("protocol=")) {
    request.protocol = std::move(protocol);
  } else if (auto host = value_of("host=")) {
    request.host = std::move(host);
  } else if (auto path = value_of("path=")) {
    request.path = std::move(path);
  } else if (auto challenge = value_of("wwwauth[]=")) {
    // The match is case-sensitive and includes the space. A bare "Nostr " also counts and takes
    // the place, so a later challenge that names a method is not looked at.
    if (!request.challenge && challenge->size() >= kScheme.size() && challenge->starts_with(kScheme)) {
      request.challenge = std::move(challenge);
    }
  }
}

// Walks the comma-separated parameters: in `Nostr realm="vorn", method="GET"` the first item is
// passed over and the second gives GET. The first method parameter settles the result, even when
// its value is refused.
std::optional<std::string> challenge_method(std::string_view challenge) {
  // substr() throws when it starts past the end, so the offset is capped for a text shorter than
  // the scheme.
  std::string_view params = challenge.substr(std::min(challenge.size(), kScheme.size()));
  for (;;) {
    const std::size_t comma = params.find(',');
    const std::string_view item = platform::text::trim(params.substr(0, comma));
    if (item.starts_with("method=\"")) {
      const std::string_view rest = item.substr(8);
      const std::size_t quote = rest.find('"');
      if (quote == std::string_view::npos) return std::nullopt;
      const std::string_view method = rest.substr(0, quote);
      for (std::string_view allowed : {"GET", "POST", "PUT", "PATCH"}) {
        if (method == allowed) return std::string(method);
      }
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    params.remove_prefix(comma + 1);
  }
}

std::string repository_path(std::string_view path) {
  // Looked for first and anywhere in the path, so "org/repo.git/info/refs/git-upload-pack" is cut
  // to "org/repo.git". The service endpoints below count only at the very end.
  if (const std::size_t at = path.find("/info/refs"); at != std::string_view::npos)
    return std::string(path.substr(0, at));
  for (std::string_view endpoint : {"/git-upload-pack", "/git-receive-pack"}) {
    if (path.ends_with(endpoint)) return std::string(path.substr(0, path.size() - endpoint.size()));
  }
  return std::string(path);
}

// Nothing is returned only for a relay URL that gives no origin, which run() warns about; a
// request that gives none is simply not the relay's, hence false.
std::optional<bool> is_relay_origin(std::string_view relay_url, std::string_view protocol, std::string_view host) {
  auto relay = origin_of(nostr::http_base_url(relay_url));
  if (!relay) return std::nullopt;
  auto request = origin_of(std::string(protocol) + "://" + std::string(host) + "/");
  return request && *request == *relay;
}

std::optional<std::string> serialize_url(std::string_view text, std::string* reason) {
  auto parsed = url::parse(text);
  if (!parsed) {
    if (reason) *reason = parsed.error().message();
    return std::nullopt;
  }
  return parsed->href();
}

int run(const std::vector<std::string>& args) {
  // No argument at all is treated as "get". Other operations end before standard input is read.
  if (!args.empty() && args[0] != "get") return 0;
  // A reader that went away makes the answer's write fail quietly, as a
  // failed flush is ignored, rather than ending us by signal.
  std::signal(SIGPIPE, SIG_IGN);
  const auto read = read_request();
  if (!read) return report_failure(read.error());
  const CredRequest& request = *read;
  if (!request.authtype) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  if (!request.challenge) return 0;
  auto method = challenge_method(*request.challenge);
  if (!method) return 0;
  if (!request.protocol) return report_failure("missing protocol in credential request");
  if (!request.host) return report_failure("missing host in credential request");
  // Sign only for the relay we were configured for: a login for any other
  // host that answers with the Nostr scheme would hand it the agent's
  // identity.
  if (const char* relay_url = std::getenv("VORN_RELAY_URL"); relay_url != nullptr && *relay_url != '\0') {
    auto ours = is_relay_origin(relay_url, *request.protocol, *request.host);
    if (!ours) std::fputs("warning: VORN_RELAY_URL is not a URL with a host; no credential given\n", stderr);
    if (!ours || !*ours) return 0;
  }
  // Comes after the origin check, so a request for another host ends quietly instead of with this
  // error.
  if (!request.path) return report_failure("credential.useHttpPath must be true for NIP-98 auth");
  const std::string url = *request.protocol + "://" + *request.host + "/" + repository_path(*request.path);

  auto key_text = load_key();
  if (!key_text) return report_failure(key_text.error());
  auto key = nostr::SecretKey::parse(*key_text);
  // Wiped before the parse result is looked at, so the text is cleared on the failure path too.
  nostr::secure_wipe(*key_text);
  if (!key) return report_failure("invalid nostr private key: " + key.error().text);
  (void)platform::held::hold_key(key->secret_bytes());

  std::string reason;
  auto u = serialize_url(url, &reason);
  if (!u) return report_failure("invalid URL " + platform::text::quoted(url) + ": " + reason);

  auto auth_tag = load_auth_tag();
  if (!auth_tag) return report_failure(auth_tag.error());

  nostr::nip98::HttpAuthRequest auth;
  auth.url = *u;
  auth.method = *method;
  // The outer value is the result, the inner one the optional tag: having none configured is no
  // error, and the event then carries no extra tag.
  if (*auth_tag) auth.extra_tags.push_back(std::move(**auth_tag));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto event = nostr::sign(nostr::nip98::http_auth_event(auth), *key, now);
  if (!event) return report_failure("failed to sign NIP-98 event: " + event.error().text);

  // The event is bound to one URL, method and time, so "ephemeral" tells git not to store it. The
  // empty line ends the answer.
  const std::string answer =
      "capability[]=authtype\nauthtype=Nostr\ncredential=" + platform::encoding::base64_encode(nostr::to_json(*event)) +
      "\nephemeral=true\nquit=true\n\n";
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace vorn::git_credential
