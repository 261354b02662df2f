/*
 * Holds follow-ups until the turn's prompt is written, then gives them out. take_for_prompt() and
 * untaken() share taken_, so whichever runs first gets the events and the other gets an empty
 * list; both also close the record to new offers.
 */
#include "vorn-acp/src/queue/follow_ups.hpp"

#include <utility>

namespace vorn::acp {

namespace {

std::vector<BatchEvent> copies(const std::vector<QueuedEvent>& events) {
  std::vector<BatchEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(BatchEvent{e.event, e.prompt_tag, e.received_at});
  return out;
}

}  // namespace

FollowUps::Offer FollowUps::offer(const QueuedEvent& event) {
  std::lock_guard lock(m_);
  if (!open_) return Offer::PromptWritten;
  if (offered_.size() >= room_) return Offer::NoRoom;
  offered_.push_back(event);
  return Offer::Joined;
}

std::vector<BatchEvent> FollowUps::peek() const {
  std::lock_guard lock(m_);
  return copies(offered_);
}

std::vector<BatchEvent> FollowUps::take_for_prompt() {
  std::lock_guard lock(m_);
  open_ = false;
  if (taken_) return {};
  taken_ = true;
  // Copies, so offered_ keeps the events and everything() can still return them after the prompt
  // took them.
  return copies(offered_);
}

std::vector<QueuedEvent> FollowUps::untaken() {
  std::lock_guard lock(m_);
  open_ = false;
  if (taken_) return {};
  taken_ = true;
  return std::exchange(offered_, {});
}

std::vector<QueuedEvent> FollowUps::everything() {
  std::lock_guard lock(m_);
  open_ = false;
  taken_ = true;
  return std::exchange(offered_, {});
}

}  // namespace vorn::acp
