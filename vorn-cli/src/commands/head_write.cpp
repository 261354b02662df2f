/*
 * Submits a new version or a deletion of a record and reports success only after reading the
 * record back. The caller reads the first head and passes the time that read began;
 * write_successor then signs, submits, judges the relay's answer, waits and lets write_stands
 * decide on the head it finds. Repeated attempts pass through check_before_resend, which reads the
 * head before anything is sent again.
 */
#include "vorn-cli/src/commands/head_write.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"

namespace vorn::cli::commands {

namespace nostr = platform::nostr;

bool is_verified_by(const nostr::Event& event, std::string_view author_hex) {
  // The key is compared first, so the costlier signature check runs only for events that claim
  // this author.
  return event.pubkey == author_hex && nostr::verify(event).has_value();
}

std::optional<nostr::Event> verified_head(const std::vector<nostr::Event>& events, std::string_view author_hex) {
  const nostr::Event* head = nullptr;
  for (const nostr::Event& event : events) {
    // Skipping events that are no newer saves signature checks and lets the first of equal times
    // win: of times 5, 9, 9 the last is not verified if the first 9 passed. `head` moves only
    // after verification, so a newer event that fails it cannot hide a valid older one.
    if (head != nullptr && event.created_at <= head->created_at) continue;
    if (is_verified_by(event, author_hex)) head = &event;
  }
  if (head == nullptr) return std::nullopt;
  return *head;
}

// Negative spans count as zero and part of a millisecond rounds up. A span of 100 ms gives 150 + 2
// * 100 = 350 ms; from 925 ms on the result is the 2000 ms cap.
std::chrono::milliseconds settle_span(SteadyClock::duration read_to_accept) {
  const auto span =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(read_to_accept, SteadyClock::duration::zero()));
  if (span >= kSettleCap) return kSettleCap;
  return std::min(kSettleBase + 2 * span, kSettleCap);
}

bool write_stands(const nostr::Event& ours, const std::optional<nostr::Event>& head, WriteKind kind,
                  const HoldsChange& holds) {
  // For a deletion any remaining head means failure, even one older than the deletion.
  if (kind == WriteKind::Delete) return !head.has_value();
  if (!head) return false;
  if (head->id == ours.id) return true;
  // Of our own second it is a rival that read the head we read and won the
  // tie; an older one means ours is gone.
  if (head->created_at <= ours.created_at) return false;
  // With ours at 100, another event at 99 or 100 has already failed above; one at 101 stands only
  // if `holds` finds our change in it.
  return holds && holds(*head);
}

Result<client::Resend> resend_verdict(const nostr::Event& ours, const std::optional<nostr::Event>& head, WriteKind kind,
                                      const HoldsChange& holds, std::string_view conflict) {
  // With ours at 100, a head at 99 allows sending. At 100 our own id means stored and another id
  // the conflict; at 101 `holds` decides.
  if (!head || head->created_at < ours.created_at) return client::Resend::Send;
  // Deletions are left out because write_stands accepts them only without a head, a case the line
  // above has already answered.
  if (kind == WriteKind::Replace && write_stands(ours, head, kind, holds)) return client::Resend::Stored;
  return std::unexpected(CliError::conflict(std::string(conflict)));
}

platform::async::awaitable<void> settle_after(SteadyClock::time_point read_started) {
  // The span is measured when this coroutine starts, so work placed between the accept and this
  // call lengthens the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, settle_span(SteadyClock::now() - read_started));
  co_await timer.async_wait(platform::async::use_nothrow);
}

CliError read_back_failed(const nostr::Event& ours, const CliError& error) {
  return CliError::delivery_unknown(
      "stored event (kind " + std::to_string(ours.kind) +
      ") outcome unknown: the relay accepted it and reading its head back failed: " + error.message());
}

platform::async::awaitable<Result<std::optional<nostr::Event>>> fetch_own_head(const client::VornClient& client,
                                                                               std::uint32_t kind, std::string d_tag) {
  const std::string own = client.public_key_hex();
  auto body = co_await client.query(client::head_filter(kind, own, "", d_tag));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto parsed = platform::json::parse(*body);
  if (!parsed)
    co_return std::unexpected(CliError::other("failed to parse relay response: " + parsed.error().message()));
  // Another kind of answer must not pass for "no head": resend_verdict would then allow a resend,
  // and a deletion would be taken to stand. An empty array does mean no head.
  if (!parsed->is_array())
    co_return std::unexpected(CliError::other("failed to parse relay response: expected a JSON array of events"));
  std::vector<nostr::Event> events;
  for (const auto& value : *parsed) {
    // What does not read as an event is no head.
    if (auto event = nostr::event_from_json(value)) events.push_back(std::move(*event));
  }
  co_return verified_head(events, own);
}

platform::async::awaitable<Result<void>> confirm_stands(const client::VornClient& client, nostr::Event ours,
                                                        SteadyClock::time_point read_started, HeadCheck check) {
  // Reading before the wait could show our event while a rival's write is still on its way, and so
  // confirm a write about to be replaced.
  co_await settle_after(read_started);
  auto head = co_await fetch_own_head(client, check.kind, check.d_tag);
  if (!head) co_return std::unexpected(read_back_failed(ours, head.error()));
  if (!write_stands(ours, *head, check.write, check.holds))
    co_return std::unexpected(CliError::conflict(std::move(check.conflict)));
  co_return Result<void>{};
}

namespace {

platform::async::awaitable<Result<client::Resend>> check_before_resend(const client::VornClient& client,
                                                                       nostr::Event ours, HeadCheck check) {
  auto head = co_await fetch_own_head(client, check.kind, check.d_tag);
  // A failed read gives an error, not leave to send, since without the head nobody knows whether
  // an earlier attempt was stored.
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return resend_verdict(ours, *head, check.write, check.holds, check.conflict);
}

bool is_stale_refusal(std::string_view answer, std::string_view stale) {
  // Every string starts with the empty one, so without this line each refusal with a message would
  // count as stale.
  if (stale.empty()) return false;
  const auto parsed = platform::json::parse(answer);
  if (!parsed || !parsed->is_object()) return false;
  const auto accepted = parsed->find("accepted");
  const auto message = parsed->find("message");
  // A missing or wrongly typed field gives false, which leaves the answer to parse_write_response.
  // The end checks come before each iterator is read.
  return accepted != parsed->end() && accepted->is_boolean() && !accepted->get<bool>() && message != parsed->end() &&
         message->is_string() && message->get_ref<const std::string&>().starts_with(stale);
}

}  // namespace

platform::async::awaitable<Result<Submitted>> sign_and_submit_successor(const client::VornClient& client,
                                                                        const nostr::UnsignedEvent& built,
                                                                        const HeadCheck& check,
                                                                        std::optional<std::int64_t> created_at) {
  auto signed_event = client.sign_event(built, created_at);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  // The callback owns copies of the event and the check and can run more than once; `client` is
  // captured by reference and must outlive the submission.
  auto answer = co_await client.submit_event(
      *signed_event, [&client, ours = *signed_event, check] { return check_before_resend(client, ours, check); });
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Submitted{std::move(*signed_event), std::move(*answer)};
}

platform::async::awaitable<Result<Submitted>> write_successor(const client::VornClient& client,
                                                              nostr::UnsignedEvent built,
                                                              SteadyClock::time_point read_started, HeadCheck check,
                                                              std::optional<std::int64_t> created_at) {
  auto submitted = co_await sign_and_submit_successor(client, built, check, created_at);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  // Tested ahead of parse_write_response, which would turn this refusal into an error. The
  // substituted answer reaches the caller only if confirm_stands agrees below.
  if (is_stale_refusal(submitted->answer, check.stale_refusal)) {
    // Refused as built on a head that is gone: a rival's write replaced it,
    // or our own earlier attempt did and its answer was lost.
    submitted->answer = client::accepted_answer(submitted->event.id);
  } else if (auto read = parse_write_response(submitted->answer, check.conflict); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  // The event is copied because it is returned afterwards, while `check` has its last use here and
  // is moved.
  if (auto stands = co_await confirm_stands(client, submitted->event, read_started, std::move(check)); !stands)
    co_return std::unexpected(std::move(stands.error()));
  co_return std::move(*submitted);
}

}  // namespace vorn::cli::commands
