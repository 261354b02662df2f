#include "platform/async/waiter.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace vorn::platform::async::detail {

using Handler = asio::any_completion_handler<void(bool)>;

namespace {

// Every suspended wait of one execution context. A context destroyed while
// tasks still wait destroys their handlers here, and with them the suspended
// coroutine frames, as it does for its own pending operations; otherwise the
// frame (which owns the waiter, which owns the handler) would never be freed.
class WaitService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx) : service(ctx) {}

  std::mutex m;
  std::vector<Waiter::Pending*> pending;

  void shutdown() override;
};

asio::execution_context::id WaitService::id;

WaitService& service_of(const asio::any_io_executor& ex) {
  return asio::use_service<WaitService>(asio::query(ex, asio::execution::context));
}

// Asio 1.81's move assignment of any_completion_handler recurses without
// end; handlers are only ever move-constructed here.
Handler take(std::optional<Handler>& slot) {
  Handler h(std::move(*slot));
  slot.reset();
  return h;
}

void complete(const asio::any_io_executor& ex, Handler h, bool value) {
  asio::post(ex, [h = std::move(h), value]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(value);
  });
}

}  // namespace

struct Waiter::Pending {
  std::optional<Handler> handler;
  asio::any_io_executor work;  // keeps the executor's run() going while we wait
  WaitService* service = nullptr;
};

void WaitService::shutdown() {
  std::vector<Handler> doomed;
  {
    std::lock_guard lk(m);
    for (Waiter::Pending* p : pending) {
      if (p->handler) doomed.push_back(take(p->handler));
      p->work = asio::any_io_executor();
    }
  }
  // Outside the lock: each destroyed frame unregisters its waiter.
  doomed.clear();
}

Waiter::Waiter(asio::any_io_executor ex) : ex_(std::move(ex)) {}

Waiter::~Waiter() {
  if (!pending_) return;
  std::lock_guard lk(pending_->service->m);
  std::erase(pending_->service->pending, pending_.get());
}

awaitable<bool> Waiter::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](Handler h) {
        auto slot = asio::get_associated_cancellation_slot(h);
        WaitService& svc = service_of(ex_);
        bool parked = false;
        {
          std::scoped_lock lk(svc.m, m_);
          if (!notified_) {
            if (!pending_) pending_ = std::make_unique<Pending>();
            pending_->handler.emplace(std::move(h));
            pending_->work = asio::prefer(ex_, asio::execution::outstanding_work.tracked);
            pending_->service = &svc;
            svc.pending.push_back(pending_.get());
            parked = true;
          }
          notified_ = false;
        }
        if (!parked) {
          complete(ex_, std::move(h), true);  // NOLINT(bugprone-use-after-move): moved only when parked
          return;
        }
        // The completion runs on our executor, after this returns, and clears
        // the slot before it resumes the coroutine.
        if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { cancel(); });
      },
      asio::use_awaitable);
}

void Waiter::notify() {
  std::optional<Handler> h;
  WaitService* svc = nullptr;
  {
    std::lock_guard lk(m_);
    if (!pending_ || !pending_->handler) {
      notified_ = true;
      return;
    }
    svc = pending_->service;
  }
  {
    std::scoped_lock lk(svc->m, m_);
    if (!pending_ || !pending_->handler) {
      notified_ = true;
      return;
    }
    h.emplace(take(pending_->handler));
    pending_->work = asio::any_io_executor();
    std::erase(svc->pending, pending_.get());
  }
  complete(ex_, take(h), true);
}

void Waiter::cancel() {
  std::optional<Handler> h;
  {
    std::lock_guard lk(m_);
    if (!pending_ || !pending_->handler) return;
  }
  WaitService* svc = pending_->service;
  {
    std::scoped_lock lk(svc->m, m_);
    if (!pending_->handler) return;
    h.emplace(take(pending_->handler));
    pending_->work = asio::any_io_executor();
    std::erase(svc->pending, pending_.get());
  }
  complete(ex_, take(h), false);
}

WaitNode::~WaitNode() {
  if (guard != nullptr) {
    std::lock_guard lk(*guard);
    if (linked && list != nullptr) list->remove(*this);
  } else if (linked && list != nullptr) {
    list->remove(*this);
  }
}

void WaitList::push_back(WaitNode& n) {
  if (n.linked) return;
  n.list = this;
  n.prev = tail_;
  n.next = nullptr;
  if (tail_) {
    tail_->next = &n;
  } else {
    head_ = &n;
  }
  tail_ = &n;
  n.linked = true;
}

void WaitList::remove(WaitNode& n) {
  if (!n.linked) return;
  if (n.prev) {
    n.prev->next = n.next;
  } else {
    head_ = n.next;
  }
  if (n.next) {
    n.next->prev = n.prev;
  } else {
    tail_ = n.prev;
  }
  n.prev = n.next = nullptr;
  n.linked = false;
  n.list = nullptr;
  n.guard = nullptr;  // removal happens under it; afterwards the node needs it no more
}

void WaitList::notify_all() const {
  for (WaitNode* n = head_; n; n = n->next) n->waiter->notify();
}

}  // namespace vorn::platform::async::detail
