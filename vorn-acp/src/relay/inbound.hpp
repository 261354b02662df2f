#pragma once
// Inbound frames: the socket's reader, which has each frame parsed once and
// each event's id and signature checked on the pool (or by the reader
// itself while the pool is behind), in batches of what has arrived, ahead
// of the handler (so checks run in parallel while effects stay in arrival
// order), and the handler that acts on one frame.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async/queue.hpp"
#include "platform/async/task_set.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/link.hpp"

namespace vorn::acp::relay {

// Frames read ahead of the handler (and checks under way) at most.
inline constexpr std::size_t kReadAhead = 64;
// Frames taken per wake-up, and events checked by one job on the pool, at most.
inline constexpr std::size_t kCheckBatch = 16;

// Where frames come from: the socket, or a benchmark's list.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  [[nodiscard]] virtual boost::asio::awaitable<vorn::Result<platform::ws::Message, platform::ws::WsError>> next() = 0;
  // A frame that has arrived already, without waiting.
  [[nodiscard]] virtual std::optional<vorn::Result<platform::ws::Message, platform::ws::WsError>> try_next() = 0;
};

std::shared_ptr<FrameSource> socket_source(SocketPtr socket);

class InboundReader {
 public:
  InboundReader(const boost::asio::any_io_executor& ex, std::shared_ptr<FrameSource> source,
                boost::asio::thread_pool& pool, std::size_t depth = kReadAhead);
  // Closes the queue and aborts the reading and ordering tasks: the link
  // drops its reader only together with the socket.
  ~InboundReader();
  InboundReader(const InboundReader&) = delete;
  InboundReader& operator=(const InboundReader&) = delete;

  platform::async::Receiver<InboundFrame>& frames() { return frames_; }
  // Batches the reader checked itself because the pool was behind; may be
  // read from any thread.
  std::size_t checked_here() const { return checked_here_->load(std::memory_order_acquire); }

 private:
  platform::async::Receiver<InboundFrame> frames_;
  std::shared_ptr<std::atomic<std::size_t>> checked_here_;
  platform::async::TaskSet<void> tasks_;
};

// A parsed frame, not checked yet.
InboundFrame frame_of(RelayMessage message);

// Acts on one frame. False: the connection is to be treated as lost.
boost::asio::awaitable<bool> handle_ws_message(Link& link, InboundFrame frame);
// Hands the channel's held stored answer to the main loop, oldest first,
// as far as the queue has room; the rest waits for room (hand_on_held).
// False when the main loop's queue has closed.
bool release_stored_answer(Link& link, const Uuid& channel);
// Hands on the events waiting for room, in order, until the queue is full.
// False when the main loop's queue has closed.
bool hand_on_held(Link& link);
// The messages that arrived while authenticating, handled as if they had
// just been read (AUTH challenges skipped). False on a drop signal: a
// message demanded a new link; the rest is then discarded.
boost::asio::awaitable<bool> process_handshake_buffer(Link& link, std::vector<RelayMessage> buffer);

}  // namespace vorn::acp::relay
