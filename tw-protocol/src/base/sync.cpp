#include "tw-protocol/src/base/sync.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <type_traits>

namespace tw::sync {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
thread_local int continuation_depth = 0;
}  // namespace

ContinuationScope::ContinuationScope() noexcept { ++continuation_depth; }
ContinuationScope::~ContinuationScope() { --continuation_depth; }
bool ContinuationScope::active() noexcept { return continuation_depth > 0; }

namespace detail {

namespace {

// The io_context under `ex` when it is one's executor or a strand on one;
// null for anything else (the blocking pool).
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<asio::io_context::executor_type>()) return &e->context();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return &s->get_inner_executor().context();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_of(s->get_inner_executor());
  return nullptr;
}

template <class Handler>
struct ResumeImpl final : WaitList::Node::Resume {
  explicit ResumeImpl(Handler h) : handler(std::move(h)) {}
  // Called with the primitive's mutex held. A strand that has shut down
  // (its io_context being dropped) destroys what is posted to it at once,
  // and with it the parked task, whose frame may reach for that same mutex
  // (a receiver closing its channel). So the task goes through the
  // io_context's own queue, which only ever queues, and from there to its
  // executor.
  void resume(error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::io_context* io = nullptr;
    if constexpr (std::is_convertible_v<decltype(ex), asio::any_io_executor>) io = io_context_of(ex);
    if (!io) {
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      return;
    }
    auto resumed = [ex, h = std::move(handler), ec]() mutable {
      asio::dispatch(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    if (ContinuationScope::active())
      asio::defer(*io, std::move(resumed));
    else
      asio::post(*io, std::move(resumed));
  }
  Handler handler;
};

struct Initiate {
  template <class Handler>
  void operator()(Handler&& handler, WaitList* list, std::list<std::shared_ptr<WaitList::Node>>* nodes,
                  std::shared_ptr<WaitList::Node> node, std::unique_lock<std::mutex>* lk) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    node->handler = std::make_unique<ResumeImpl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    nodes->push_back(node);
    node->it = std::prev(nodes->end());
    node->linked = true;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<WaitList::Node>(node)](asio::cancellation_type) {
        auto n = weak.lock();
        if (!n) return;
        std::lock_guard g(*n->mu);
        if (!n->linked) return;
        n->list->complete(n, asio::error::operation_aborted);
      });
    }
    (void)list;
    // Give up the lock object's ownership before the mutex itself: once the
    // mutex is free another thread may wake this task and resume it, and the
    // resumed task must find the lock object already released. (Unlocking
    // through the object would clear its owner flag only after the mutex is
    // free, racing with the resumed task.)
    lk->release()->unlock();
  }
};

}  // namespace

Task<void> WaitList::wait(std::unique_lock<std::mutex>& lk) {
  auto node = std::make_shared<Node>();
  node->mu = lk.mutex();
  node->list = this;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto op = asio::async_initiate<decltype(token), void(error_code)>(Initiate{}, token, this, &nodes_, node, &lk);
  auto [ec] = co_await std::move(op);
  lk = std::unique_lock<std::mutex>(*node->mu);
  if (ec) throw boost::system::system_error(ec);
}

void WaitList::complete(const std::shared_ptr<Node>& n, error_code ec) {
  nodes_.erase(n->it);
  n->linked = false;
  auto h = std::move(n->handler);
  h->resume(ec);
}

bool WaitList::wake_one() {
  if (nodes_.empty()) return false;
  auto n = nodes_.front();
  complete(n, error_code{});
  return true;
}

void WaitList::wake_all() {
  while (wake_one()) {
  }
}

}  // namespace detail

// ---- AsyncMutex -------------------------------------------------------------------

void AsyncMutex::Guard::unlock() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    st_->locked = false;
    st_->waiters.wake_one();
  }
  st_.reset();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = st_;
  std::unique_lock lk(st->mu);
  while (st->locked) co_await st->waiters.wait(lk);
  st->locked = true;
  co_return Guard(st);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lk(st_->mu);
  if (st_->locked) return Guard();
  st_->locked = true;
  return Guard(st_);
}

// ---- RwLock -----------------------------------------------------------------------

void RwLock::ReadGuard::unlock() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    if (--st_->readers == 0) st_->write_waiters.wake_one();
  }
  st_.reset();
}

void RwLock::WriteGuard::unlock() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    st_->writer = false;
    if (st_->writers_waiting > 0)
      st_->write_waiters.wake_one();
    else
      st_->read_waiters.wake_all();
  }
  st_.reset();
}

Task<RwLock::ReadGuard> RwLock::read() {
  auto st = st_;
  std::unique_lock lk(st->mu);
  while (st->writer || st->writers_waiting > 0) co_await st->read_waiters.wait(lk);
  ++st->readers;
  co_return ReadGuard(st);
}

RwLock::ReadGuard RwLock::try_read() {
  std::lock_guard lk(st_->mu);
  if (st_->writer || st_->writers_waiting > 0) return ReadGuard();
  ++st_->readers;
  return ReadGuard(st_);
}

Task<RwLock::WriteGuard> RwLock::write() {
  auto st = st_;
  std::unique_lock lk(st->mu);
  ++st->writers_waiting;
  bool cancelled = false;
  while (st->writer || st->readers > 0) {
    try {
      co_await st->write_waiters.wait(lk);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (cancelled) break;
  }
  --st->writers_waiting;
  if (cancelled) {
    // Readers held off for this writer may go in now; another writer may too.
    if (st->writers_waiting == 0 && !st->writer)
      st->read_waiters.wake_all();
    else if (!st->writer && st->readers == 0)
      st->write_waiters.wake_one();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  st->writer = true;
  co_return WriteGuard(st);
}

}  // namespace tw::sync
