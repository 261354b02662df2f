#pragma once
// The follow-ups of a channel turn that has not written its prompt yet:
// events of its channel accepted while it sets up (opens its session, reads
// the channel's context). The turn takes them all, and closes the door to
// more, in the one step in which it writes its prompt; a follow-up that
// comes after that is no longer the prompt's (it is steered in, or waits
// for the channel's next turn). Shared by the main loop, which offers, and
// the turn, which takes; each may run on its own thread, so a lock guards
// it. Nothing here waits.

#include <cstddef>
#include <mutex>
#include <vector>

#include "vorn-acp/src/queue/queue.hpp"

namespace vorn::acp {

class FollowUps {
 public:
  // `room`: how many events the prompt may still take besides its batch.
  explicit FollowUps(std::size_t room) : room_(room) {}
  FollowUps(const FollowUps&) = delete;
  FollowUps& operator=(const FollowUps&) = delete;

  enum class Offer {
    Joined,         // the event goes out with the turn's prompt
    NoRoom,         // the prompt is full: the event waits for the next turn
    PromptWritten,  // too late for the prompt
  };
  // The main loop: a follow-up for the turn's prompt (a copy is kept when it
  // joins).
  Offer offer(const QueuedEvent& event);

  // The turn, while it sets up: the follow-ups so far, which stay offered.
  std::vector<BatchEvent> peek() const;
  // The turn, as it writes its prompt: every follow-up offered, and none
  // after them.
  std::vector<BatchEvent> take_for_prompt();

  // The main loop, once the turn is over: the follow-ups the turn never
  // took into a prompt (it ended before writing one).
  std::vector<QueuedEvent> untaken();
  // The main loop, for a turn that ended without reporting back: every
  // follow-up offered, taken or not.
  std::vector<QueuedEvent> everything();

 private:
  mutable std::mutex m_;
  std::size_t room_;
  bool open_ = true;
  bool taken_ = false;
  std::vector<QueuedEvent> offered_;
};

}  // namespace vorn::acp
