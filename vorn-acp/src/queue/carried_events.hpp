#pragma once
// Every event one channel turn carries, each with where it stands: the
// turn's batch, the follow-ups held for its prompt while it sets up, and the
// events steered into the prompt once it is written. The turn owns the
// record; the main loop offers follow-ups and sends steers through it, the
// turn's client notes the agent's answer to each steer, the turn notes how
// its prompt ended, and the result handling settles every event from it
// alone. The main loop and the turn may run on threads of their own, so a
// lock guards it. Nothing here waits.
//
// An event is delivered when the prompt that carried it, or into which its
// steer was injected, was finished by the agent. Until every event of the
// record is in the prompt or injected into it, no newer event of the
// channel is steered: one that did not make it into the prompt goes back
// first, so none is answered before an older one.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-acp/src/queue/queue.hpp"

namespace vorn::acp {

enum class CarriedState {
  Offered,        // held for the prompt, which has not been written yet
  InPrompt,       // went out with the prompt
  SteerSent,      // steered into the running prompt, not answered yet
  SteerInjected,  // the agent took the steer into the prompt
  SteerRefused,   // the steer did not reach the prompt (refused, or not handed over)
  Finished,       // delivered: the prompt it was in was finished by the agent
};

// Where an event came to the turn from.
enum class CarriedOrigin {
  Batch,        // the batch's new events
  Redelivered,  // the batch's events of an earlier cancelled turn
  FollowUp,     // held for the prompt while the turn set up
  Steer,        // steered into the running prompt
};

std::string_view to_string(CarriedState state);

class CarriedEvents {
 public:
  // The batch's events are offered to the prompt; `room` more follow-ups
  // may join them.
  CarriedEvents(const FlushBatch& batch, std::size_t room);
  CarriedEvents(const CarriedEvents&) = delete;
  CarriedEvents& operator=(const CarriedEvents&) = delete;

  const Uuid& channel() const { return channel_; }

  enum class Offer {
    Joined,         // held for the turn's prompt
    NoRoom,         // the prompt is full: the event waits for the next turn
    PromptWritten,  // too late for the prompt
  };
  // The main loop: a follow-up for the prompt the turn has not written yet.
  Offer offer(const QueuedEvent& event);
  // The turn, while it sets up: the follow-ups offered so far.
  std::vector<BatchEvent> follow_ups() const;
  // The turn, in the one step that writes its prompt: every offered event
  // is in the prompt from now on, and no follow-up joins after them. Gives
  // the follow-ups (the batch the turn holds already).
  std::vector<BatchEvent> take_for_prompt();

  // The main loop: whether a newer event may be steered into the prompt
  // now. Only into a prompt written and still running, and only while every
  // event of the record is in it or injected into it.
  bool may_steer() const;
  // The main loop: the event is steered into the prompt.
  void steer_sent(QueuedEvent event);
  // The turn's client, as the agent answers (or the steer fails to go
  // out): the steer reached the prompt or not. An answer that comes after
  // the prompt ended changes nothing.
  void steer_answered(std::string_view event_id, bool injected);

  // The turn, once its prompt is over for good: whether the agent finished
  // it. Nothing moves after this.
  void prompt_ended(bool finished);

  // What the result handling makes of the record.
  struct Settled {
    std::vector<std::string> delivered;
    // In the prompt (or held for it) and not delivered: these share the
    // fate of the turn's batch, as its new and its re-delivered events. In
    // publish order.
    FlushBatch with_prompt;
    // Never reached the prompt: back to the front of the channel's queue.
    // In publish order.
    std::vector<QueuedEvent> back;
  };
  // Settles the record once; a second call gives nothing.
  Settled settle();

  // The events delivered so far (their prompt finished).
  std::vector<std::string> delivered() const;

  // Read-only views for logs and tests.
  std::optional<CarriedState> state_of(std::string_view event_id) const;
  std::size_t size() const;

 private:
  struct Entry {
    QueuedEvent event;
    CarriedOrigin origin;
    CarriedState state;
  };
  template <class Entries>
  static auto* find_in(Entries& entries, std::string_view event_id);

  mutable std::mutex m_;
  Uuid channel_;
  std::size_t room_;
  bool prompt_written_ = false;
  bool ended_ = false;
  bool settled_ = false;
  std::vector<Entry> entries_;
};

}  // namespace vorn::acp
