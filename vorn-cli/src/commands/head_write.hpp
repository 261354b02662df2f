#pragma once
// Writes that replace the head of a replaceable or addressable record: the
// writer reads its head, writes the successor, and reports success only
// once the successor is seen to stand.
//
// "Accepted" alone does not mean kept. A NIP-01 relay keeps, of two
// versions with the same created_at, the one with the lower id, so two
// writers that read the same head and date their successors alike both hear
// "accepted" while only one survives, and a writer whose clock is a second
// ahead replaces the other's version outright. So after an accepted write
// the writer waits out the settle span, by which every writer that read the
// same head has arrived, and reads the head once more: the write stands when
// the head is its own event, or a later one that still holds its change
// (a writer that read ours and built on it). Anything else is the conflict.
//
// A head is only an event of the writer's own whose id and signature check:
// anything else the relay returns is not built on (its tags would be
// re-signed under the writer's key).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli::commands {

using SteadyClock = std::chrono::steady_clock;

// ---- heads -------------------------------------------------------------------

// The event is the author's (64 lowercase hex) and its id and signature check.
bool is_verified_by(const platform::nostr::Event& event, std::string_view author_hex);
// The newest of the author's verified events; of equal created_at the first
// in the given order. Every other event is passed over.
std::optional<platform::nostr::Event> verified_head(const std::vector<platform::nostr::Event>& events,
                                                    std::string_view author_hex);

// ---- the settle span ---------------------------------------------------------

inline constexpr std::chrono::milliseconds kSettleBase{150};
inline constexpr std::chrono::milliseconds kSettleCap{2000};

// How long after its accept a write waits before it reads the head back:
// kSettleBase plus twice its own read-to-accept span, at most kSettleCap. A
// rival that read the same head read it before our write was stored, and
// takes about as long as ours from its read to the relay.
std::chrono::milliseconds settle_span(SteadyClock::duration read_to_accept);

// ---- the verdict -------------------------------------------------------------

enum class WriteKind {
  // A new version of the record.
  Replace,
  // A deletion of the record's coordinate: it stands when no version remains.
  Delete,
};

// Whether a later head still holds the change of our write.
using HoldsChange = std::function<bool(const platform::nostr::Event& head)>;

// The verdict on a write read back: a replacement stands when the head is
// our event, or a later one for which `holds` is true (no `holds`: only our
// own event); another event with our created_at, an older one or none is a
// lost write. A deletion stands when there is no head.
bool write_stands(const platform::nostr::Event& ours, const std::optional<platform::nostr::Event>& head, WriteKind kind,
                  const HoldsChange& holds);

// ---- confirming a write --------------------------------------------------------

// Waits the settle span of a write accepted now whose head read began at
// `read_started`.
[[nodiscard]] platform::async::awaitable<void> settle_after(SteadyClock::time_point read_started);

// Whether a write may be sent again, from the head its record shows now: a
// head that is our event, or a later one that holds our change, means an
// earlier attempt stored it (Stored); any other head at or after our
// created_at is the conflict, since the relay would let our event replace
// it; an older head or none lets it be sent (a deletion: any head at or
// after its time is the conflict; an older one or none lets it be sent).
Result<client::Resend> resend_verdict(const platform::nostr::Event& ours,
                                      const std::optional<platform::nostr::Event>& head, WriteKind kind,
                                      const HoldsChange& holds, std::string_view conflict);

// DeliveryUnknown: the write was accepted and its head could not be read
// back, so whether it stands is not known.
CliError read_back_failed(const platform::nostr::Event& ours, const CliError& error);

// The record a write replaces: the writer's own coordinate of `kind`
// (and `d_tag` for an addressable kind), how the write is judged and the
// conflict it reports when it does not stand.
struct HeadCheck {
  std::uint32_t kind = 0;
  std::string d_tag;
  WriteKind write = WriteKind::Replace;
  HoldsChange holds;
  std::string conflict;
  // A refusal whose message starts with this says the write was built on a
  // head that is no longer current: the write is judged by reading its
  // record back (it may be our own earlier attempt that stands). Empty: none.
  std::string stale_refusal;
};

// The writer's verified head of a coordinate (kind, own key, d), read with
// one query; an answer that is not an array of events is an error.
[[nodiscard]] platform::async::awaitable<Result<std::optional<platform::nostr::Event>>> fetch_own_head(
    const client::VornClient& client, std::uint32_t kind, std::string d_tag);

// After an accepted write `ours`: settle_after, fetch_own_head, and the
// verdict, as nothing or Conflict `check.conflict`; a failed read is
// read_back_failed.
[[nodiscard]] platform::async::awaitable<Result<void>> confirm_stands(const client::VornClient& client,
                                                                      platform::nostr::Event ours,
                                                                      SteadyClock::time_point read_started,
                                                                      HeadCheck check);

struct Submitted;

// Signs (at `created_at` when given) and submits a write of the record
// `check` names; every later attempt of it first reads the record
// (resend_verdict). The signed event and the answer.
[[nodiscard]] platform::async::awaitable<Result<Submitted>> sign_and_submit_successor(
    const client::VornClient& client, const platform::nostr::UnsignedEvent& built, const HeadCheck& check,
    std::optional<std::int64_t> created_at = std::nullopt);

// The write of a head's successor from its read at `read_started`:
// sign_and_submit_successor, read the answer (a refusal is write_refusal's
// error, unless it is `check.stale_refusal`; "duplicate" Conflict
// `check.conflict`), then confirm_stands. The signed event and the answer.
[[nodiscard]] platform::async::awaitable<Result<Submitted>> write_successor(
    const client::VornClient& client, platform::nostr::UnsignedEvent built, SteadyClock::time_point read_started,
    HeadCheck check, std::optional<std::int64_t> created_at = std::nullopt);

}  // namespace vorn::cli::commands
