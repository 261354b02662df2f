#include "vorn-acp/src/relay/inbound.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"

namespace vorn::acp::relay::inbound_test {
namespace {

namespace nostr = platform::nostr;
namespace ws = platform::ws;

using Item = vorn::Result<ws::Message, ws::WsError>;

// Hands out a fixed list; `ready` of them count as arrived already, the
// rest come one per next().
class ListSource final : public FrameSource {
 public:
  ListSource(std::vector<Item> items, std::size_t ready) : items_(std::move(items)), ready_(ready) {}
  asio::awaitable<Item> next() override { co_return take(); }
  std::optional<Item> try_next() override {
    if (i_ >= ready_ || i_ >= items_.size()) return std::nullopt;
    return take();
  }
  std::size_t taken() const { return i_; }

 private:
  Item take() {
    if (i_ >= items_.size()) return std::unexpected(ws::WsError{});
    return std::move(items_[i_++]);
  }
  std::vector<Item> items_;
  std::size_t ready_;
  // Read by a test's other thread too.
  std::atomic<std::size_t> i_ = 0;
};

std::string event_frame(int n, bool break_signature) {
  static const auto key =
      *nostr::SecretKey::from_hex("7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a");
  nostr::UnsignedEvent draft{.kind = 9, .tags = {{"h", "x"}}, .content = "n" + std::to_string(n)};
  auto event = *nostr::sign(draft, key, 1700000000 + n);
  if (break_signature) event.sig[0] = event.sig[0] == '0' ? '1' : '0';
  return "[\"EVENT\",\"ch-1\"," + nostr::to_json(event) + "]";
}

// What the handler would see, one word per frame.
std::string describe(const InboundFrame& f) {
  switch (f.kind) {
    case InboundFrame::Kind::Message: {
      const auto* ev = f.message->get_if<RelayMessage::Event>();
      if (!ev) return "message";
      if (!f.verdict) return "unchecked:" + ev->event->content;
      return (*f.verdict ? "ok:" : "bad:") + ev->event->content;
    }
    case InboundFrame::Kind::Unparsable:
      return "unparsable";
    case InboundFrame::Kind::Ping:
      return "ping";
    case InboundFrame::Kind::Pong:
      return "pong";
    case InboundFrame::Kind::Binary:
      return "binary";
    case InboundFrame::Kind::Close:
      return "close";
    case InboundFrame::Kind::Ended:
      return "ended";
    case InboundFrame::Kind::Failed:
      return "failed";
  }
  return "?";
}

TEST(InboundReader, ChecksAheadAndHandsFramesOnInArrivalOrder) {
  // More frames than one check batch, arrived at once, with a bad signature,
  // a frame that does not parse and control frames among them; the rest
  // trickle in one by one.
  std::vector<Item> items;
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    const bool bad = i == 17;
    items.push_back(ws::Text{event_frame(i, bad)});
    want.push_back((bad ? "bad:n" : "ok:n") + std::to_string(i));
    if (i == 5) {
      items.push_back(ws::Text{"not json"});
      want.push_back("unparsable");
    }
    if (i == 20) {
      items.push_back(ws::Ping{"p"});
      want.push_back("ping");
      items.push_back(ws::Text{R"(["EOSE","ch-1"])"});
      want.push_back("message");
    }
  }
  items.push_back(ws::Close{1000, "bye"});
  want.push_back("close");
  const std::size_t total = items.size();
  auto source = std::make_shared<ListSource>(std::move(items), 30);

  asio::io_context io;
  asio::thread_pool pool(2);
  auto seen = platform::async::block_on(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    InboundReader reader(co_await asio::this_coro::executor, source, pool, 8);
    std::vector<std::string> out;
    for (;;) {
      auto frame = co_await reader.frames().recv();
      if (!frame) break;
      out.push_back(describe(*frame));
    }
    co_return out;
  }());
  pool.join();
  EXPECT_EQ(seen, want);
  // Nothing is read past the end of the stream.
  EXPECT_EQ(source->taken(), total);
}

// With the pool behind (its one thread held), the reader checks batches
// itself while the pool is still held; every frame still comes out checked,
// with its verdict, in arrival order, once the pool's own batch is done.
TEST(InboundReader, ChecksBatchesItselfWhileThePoolIsBehind) {
  std::vector<Item> items;
  std::vector<std::string> want;
  for (int i = 0; i < 5 * static_cast<int>(kCheckBatch); ++i) {
    const bool bad = i == 40;  // in the third batch: checked by the reader
    items.push_back(ws::Text{event_frame(i, bad)});
    want.push_back((bad ? "bad:n" : "ok:n") + std::to_string(i));
  }
  items.push_back(ws::Close{1000, "bye"});
  want.push_back("close");
  const std::size_t total = items.size();
  auto source = std::make_shared<ListSource>(std::move(items), total);

  asio::io_context io;
  asio::thread_pool pool(1);
  std::promise<void> let_go;
  asio::post(pool, [held = let_go.get_future().share()] { held.wait(); });
  std::atomic<const InboundReader*> live = nullptr;
  std::atomic<bool> checked_while_held = false;
  std::thread releaser([&] {
    // The third batch, past the two the pool holds, checked by the reader
    // while the pool is still held; a reader that waited for the pool would
    // leave it unchecked until the bound passes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const InboundReader* reader = live.load();
      if (reader != nullptr && reader->checked_here() >= 1) {
        checked_while_held = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    let_go.set_value();
  });
  auto seen = platform::async::block_on(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    InboundReader reader(co_await asio::this_coro::executor, source, pool, kCheckBatch);
    // The reader outlives the releaser's look: it ends only once every
    // frame, the pool's batches too, has come out.
    live = &reader;
    std::vector<std::string> out;
    for (;;) {
      auto frame = co_await reader.frames().recv();
      if (!frame) break;
      out.push_back(describe(*frame));
    }
    co_return out;
  }());
  releaser.join();
  pool.join();
  EXPECT_TRUE(checked_while_held) << "the reader waited for the pool instead of checking a batch itself";
  EXPECT_EQ(seen, want);
  EXPECT_EQ(source->taken(), total);
}

}  // namespace
}  // namespace vorn::acp::relay::inbound_test
