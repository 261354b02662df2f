#pragma once
// Why a receive or a send did not happen.

#include <cstdint>
#include <string>
#include <utility>

namespace vorn::platform::async {

struct RecvError {
  enum Kind {
    Empty,      // try_recv only: nothing there yet
    Closed,     // nothing more will come (every sender is gone, a one-shot
                // sender was dropped without sending)
    Lagged,     // broadcast only: `skipped` values were lost; go on reading
    Cancelled,  // the wait was cancelled
  };
  // Not an aggregate: GCC 12 mishandles aggregate temporaries in coroutines.
  RecvError(Kind k = Closed, std::uint64_t skipped_values = 0) : kind(k), skipped(skipped_values) {}

  Kind kind = Closed;
  std::uint64_t skipped = 0;

  bool operator==(const RecvError&) const = default;
  std::string message() const {
    switch (kind) {
      case Empty:
        return "nothing to receive yet";
      case Closed:
        return "closed";
      case Lagged:
        return "lagged behind; " + std::to_string(skipped) + " values lost";
      case Cancelled:
        return "cancelled";
    }
    return "closed";
  }
};

enum class SendFailure {
  Full,       // try_send only: no free slot
  Closed,     // the receiving end is gone or closed the queue
  Cancelled,  // the wait for room was cancelled
};

inline std::string message_of(SendFailure f) {
  switch (f) {
    case SendFailure::Full:
      return "queue full";
    case SendFailure::Closed:
      return "queue closed";
    case SendFailure::Cancelled:
      return "send cancelled";
  }
  return "queue closed";
}

// A send that did not happen hands its value back.
template <class T>
struct SendError {
  SendError(SendFailure r, T v) : reason(r), value(std::move(v)) {}

  SendFailure reason = SendFailure::Closed;
  T value;
  std::string message() const { return message_of(reason); }
};

}  // namespace vorn::platform::async
