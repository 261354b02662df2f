#pragma once
// The `agents` group: owner-review drafts that ask the running agent's
// owner to create or change an agent, archive and unarchive requests for an
// identity (with the target's own owner attestation where the signer is its
// owner), and the relay's verified list of archived identities. Every
// output is one compact line with sorted keys.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::agents {

struct DraftCreate {
  std::string channel;
  std::string display_name;
  std::string system_prompt;
};
struct DraftUpdate {
  std::string channel;
  std::string agent_name;
  std::optional<std::string> display_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> runtime;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<RespondToArg> respond_to;
};
struct Archive {
  std::string target_pubkey;
  std::optional<std::string> reason;
  std::optional<std::string> replaced_by;
  std::string content;
  bool admin = false;
};
struct Unarchive {
  std::string target_pubkey;
  std::optional<std::string> reason;
  std::string content;
  bool admin = false;
};
struct Archived {};

using AgentsCmd = std::variant<DraftCreate, DraftUpdate, Archive, Unarchive, Archived>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<AgentsCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(AgentsCmd cmd, VornClient& client);

template <class T>
using Task = platform::async::awaitable<T>;

// ---- the target's owner attestation -----------------------------------------

// The four texts of the target's "auth" tag, passed on as written.
struct TargetAttestation {
  std::string label;
  std::string owner;
  std::string conditions;
  std::string signature;

  bool operator==(const TargetAttestation&) const = default;
};

// Why no attestation could be taken from a profile, in detection order.
struct AuthFailure {
  enum class Kind {
    NoProfile,
    NoTagsArray,
    NoAuthTag,
    MultipleAuthTags,
    WrongArity,
    NonStringElement,
    BadOwnerHex,
    BadSignatureHex,
    OwnerMismatch
  };
  Kind kind = Kind::NoProfile;
  std::string text;       // the target or the owner text, where the message names one
  std::size_t count = 0;  // tags or elements

  std::string message() const;
  bool operator==(const AuthFailure&) const = default;
};

// The target's kind-0 profile: the first event of the answer whose id and
// signature hold and whose author is the target (nothing when there is
// none), so a forged profile never lends its attestation.
[[nodiscard]] Task<Result<std::optional<platform::json::Json>>> fetch_kind0(const VornClient& client,
                                                                            std::string target);

[[nodiscard]] vorn::Result<TargetAttestation, AuthFailure> extract_auth(
    const std::optional<platform::json::Json>& profile, std::string_view target, std::string_view own_key);

// None for the self path (no request); else the target's attestation, with
// one second try after a failed extraction. Still failing: a user error, or
// with `admin` a warning line on `diagnostics` and no attestation.
[[nodiscard]] Task<Result<std::optional<TargetAttestation>>> resolve_auth(const VornClient& client, std::string target,
                                                                          std::string own_key, bool admin,
                                                                          std::FILE* diagnostics);

// The owner of the configured attestation; drafts need one (Auth errors).
[[nodiscard]] Result<platform::nostr::PublicKey> require_owner(const VornClient& client);

// The printed line of a published draft: the relay's answer with
// request_id, action, saved false and the review message.
[[nodiscard]] Result<std::string> draft_answer_line(std::string_view answer, std::string_view request_id,
                                                    std::string_view action);

}  // namespace vorn::cli::commands::agents
