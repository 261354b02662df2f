/*
 * Tracks each event of a turn through its states under one mutex. Batch events and follow-ups
 * start as Offered, take_for_prompt() moves them to InPrompt, steers enter later as SteerSent, and
 * prompt_ended() turns what the prompt held into Finished. settle() then divides the entries by
 * state. The flags prompt_written_, ended_ and settled_ are set once and not cleared, which is how
 * late offers and answers come to change nothing.
 */
#include "vorn-acp/src/queue/carried_events.hpp"

#include <algorithm>
#include <utility>

namespace vorn::acp {

std::string_view to_string(CarriedState state) {
  switch (state) {
    case CarriedState::Offered:
      return "offered";
    case CarriedState::InPrompt:
      return "in_prompt";
    case CarriedState::SteerSent:
      return "steer_sent";
    case CarriedState::SteerInjected:
      return "steer_injected";
    case CarriedState::SteerRefused:
      return "steer_refused";
    case CarriedState::Finished:
      return "finished";
  }
  return "offered";
}

CarriedEvents::CarriedEvents(const FlushBatch& batch, std::size_t room) : channel_(batch.channel_id), room_(room) {
  entries_.reserve(batch.events.size() + batch.cancelled_events.size());
  for (const auto& e : batch.cancelled_events) {
    entries_.push_back({e.in_channel(channel_), CarriedOrigin::Redelivered, CarriedState::Offered});
  }
  for (const auto& e : batch.events) {
    entries_.push_back({e.in_channel(channel_), CarriedOrigin::Batch, CarriedState::Offered});
  }
}

// Entries deduces as const or not, so state_of gets a read-only entry and steer_answered a
// writable one. The pointer leads into entries_, where a push_back may reallocate, so use it only
// while m_ is held.
template <class Entries>
auto* CarriedEvents::find_in(Entries& entries, std::string_view event_id) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.event.event.id == event_id; });
  return it == entries.end() ? nullptr : &*it;
}

CarriedEvents::Offer CarriedEvents::offer(const QueuedEvent& event) {
  std::lock_guard lock(m_);
  if (prompt_written_ || ended_) return Offer::PromptWritten;
  // Counts follow-ups alone, so the batch uses up no room: with room_ at 2 and one batch event,
  // two offers join and the third gets NoRoom.
  const auto held = std::count_if(entries_.begin(), entries_.end(),
                                  [](const Entry& e) { return e.origin == CarriedOrigin::FollowUp; });
  if (static_cast<std::size_t>(held) >= room_) return Offer::NoRoom;
  entries_.push_back({event, CarriedOrigin::FollowUp, CarriedState::Offered});
  return Offer::Joined;
}

std::vector<BatchEvent> CarriedEvents::follow_ups() const {
  std::lock_guard lock(m_);
  std::vector<BatchEvent> out;
  for (const auto& e : entries_) {
    if (e.origin == CarriedOrigin::FollowUp) out.push_back(BatchEvent::from(e.event));
  }
  return out;
}

std::vector<BatchEvent> CarriedEvents::take_for_prompt() {
  std::lock_guard lock(m_);
  std::vector<BatchEvent> out;
  if (prompt_written_ || ended_) return out;
  // Set under the same lock that offer() takes, so a follow-up either joins before this and is
  // returned below, or is told PromptWritten.
  prompt_written_ = true;
  for (auto& e : entries_) {
    if (e.state != CarriedState::Offered) continue;
    e.state = CarriedState::InPrompt;
    if (e.origin == CarriedOrigin::FollowUp) out.push_back(BatchEvent::from(e.event));
  }
  return out;
}

bool CarriedEvents::may_steer() const {
  std::lock_guard lock(m_);
  if (!prompt_written_ || ended_) return false;
  // One SteerSent entry blocks until it is answered, and a SteerRefused one for good, as no
  // transition leads out of that state.
  return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) {
    return e.state == CarriedState::InPrompt || e.state == CarriedState::SteerInjected;
  });
}

// Must come before the agent's answer is noted: steer_answered drops an id it cannot find, and the
// entry added afterwards would stay SteerSent and hold back further steers.
void CarriedEvents::steer_sent(QueuedEvent event) {
  std::lock_guard lock(m_);
  entries_.push_back({std::move(event), CarriedOrigin::Steer, CarriedState::SteerSent});
}

void CarriedEvents::steer_answered(std::string_view event_id, bool injected) {
  std::lock_guard lock(m_);
  if (ended_) return;
  Entry* e = find_in(entries_, event_id);
  if (e == nullptr || e->state != CarriedState::SteerSent) return;
  e->state = injected ? CarriedState::SteerInjected : CarriedState::SteerRefused;
}

void CarriedEvents::prompt_ended(bool finished) {
  std::lock_guard lock(m_);
  if (ended_) return;
  ended_ = true;
  // States stay as they are when the prompt was not finished; settle() then finds InPrompt and
  // SteerInjected and returns those events with the batch.
  if (!finished) return;
  for (auto& e : entries_) {
    if (e.state == CarriedState::InPrompt || e.state == CarriedState::SteerInjected) e.state = CarriedState::Finished;
  }
}

CarriedEvents::Settled CarriedEvents::settle() {
  std::lock_guard lock(m_);
  // Closes the record even if prompt_ended() was never called, so no offer or answer can alter
  // entries already handed out.
  ended_ = true;
  Settled out;
  out.with_prompt.channel_id = channel_;
  if (settled_) return out;
  settled_ = true;
  for (auto& e : entries_) {
    switch (e.state) {
      case CarriedState::Finished:
        // Copied, not moved, because delivered() still reads these ids after settling. The other
        // branches move their events out, so those entries' ids cannot be relied on afterwards.
        out.delivered.push_back(e.event.event.id);
        break;
      case CarriedState::Offered:
        // Held for a prompt that was never written: the batch's own events
        // stay with it; a follow-up goes back.
        if (e.origin == CarriedOrigin::FollowUp) {
          out.back.push_back(std::move(e.event));
          break;
        }
        [[fallthrough]];
      case CarriedState::InPrompt:
      case CarriedState::SteerInjected:
        if (e.origin == CarriedOrigin::Redelivered) {
          out.with_prompt.cancelled_events.push_back(BatchEvent::from(std::move(e.event)));
        } else {
          out.with_prompt.events.push_back(BatchEvent::from(std::move(e.event)));
        }
        break;
      case CarriedState::SteerSent:
      case CarriedState::SteerRefused:
        out.back.push_back(std::move(e.event));
        break;
    }
  }
  auto& prompt = out.with_prompt;
  // Entries lie in the order they joined, not by publish time: batch 0 and 2 with follow-up 1 are
  // stored as 0, 2, 1 and leave as 0, 1, 2.
  std::stable_sort(prompt.events.begin(), prompt.events.end(), published_before<BatchEvent>);
  std::stable_sort(prompt.cancelled_events.begin(), prompt.cancelled_events.end(), published_before<BatchEvent>);
  std::stable_sort(out.back.begin(), out.back.end(), published_before<QueuedEvent>);
  return out;
}

std::vector<std::string> CarriedEvents::delivered() const {
  std::lock_guard lock(m_);
  std::vector<std::string> ids;
  for (const auto& e : entries_) {
    if (e.state == CarriedState::Finished) ids.push_back(e.event.event.id);
  }
  return ids;
}

std::optional<CarriedState> CarriedEvents::state_of(std::string_view event_id) const {
  std::lock_guard lock(m_);
  const Entry* e = find_in(entries_, event_id);
  if (e == nullptr) return std::nullopt;
  return e->state;
}

std::size_t CarriedEvents::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

}  // namespace vorn::acp
