#pragma once
// Task synchronisation for coroutines on the runtime: an asynchronous mutex,
// a writer-preferring read-write lock, a one-shot reply that notices a
// dropped sender, and a bounded many-sender channel that can be closed and
// still drained.
//
// Every primitive keeps its state behind one short std::mutex (never held
// across a suspension) and parks waiting tasks in a list; a woken task
// resumes on its own executor. Waits honour Asio per-operation cancellation
// (a cancelled wait throws boost::system::system_error operation_aborted and
// changes nothing), so they can take part in a race run on a strand.
// Nothing here throws otherwise.
//
// Parked tasks hold the primitive's state alive; a primitive whose waiters are
// never woken (the process ends with tasks suspended on it) keeps them until
// the runtime is dropped.
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tw-protocol/src/base/runtime.hpp"

namespace tw::sync {

// While one exists on a thread, the tasks that thread wakes are queued as
// the continuation of its current work (asio::defer): on a thread of the
// runtime they run on that same thread once its current handler returns,
// instead of waking another thread for them, which a request's hand-overs
// (the transport's reader to the session loop, a request task's answer to
// the writer) otherwise pay with a futex wake and a context switch each.
// For wakes whose caller is about to suspend or return, never across a
// co_await (it belongs to the thread, not to the task). Elsewhere, and on
// threads that do not run the runtime, wakes are posted as usual.
class ContinuationScope {
 public:
  ContinuationScope() noexcept;
  ~ContinuationScope();
  ContinuationScope(const ContinuationScope&) = delete;
  ContinuationScope& operator=(const ContinuationScope&) = delete;
  static bool active() noexcept;
};

namespace detail {

// The parked tasks of one primitive. Every member is called with the
// primitive's mutex held.
class WaitList {
 public:
  struct Node {
    std::mutex* mu = nullptr;
    WaitList* list = nullptr;
    bool linked = false;
    std::list<std::shared_ptr<Node>>::iterator it;
    // The parked task's completion; `resume` posts it to the task's executor.
    struct Resume {
      virtual ~Resume() = default;
      virtual void resume(boost::system::error_code ec) = 0;
    };
    std::unique_ptr<Resume> handler;
  };

  // Parks the calling task. `lk` (locked on entry) is released once the task
  // is parked and taken again before the call returns or throws; a cancelled
  // wait throws operation_aborted.
  Task<void> wait(std::unique_lock<std::mutex>& lk);
  // Wakes the longest-waiting task; false when none waits.
  bool wake_one();
  void wake_all();
  bool empty() const { return nodes_.empty(); }

  // Internal: unlinks `n` and resumes it with `ec`.
  void complete(const std::shared_ptr<Node>& n, boost::system::error_code ec);

 private:
  std::list<std::shared_ptr<Node>> nodes_;
};

}  // namespace detail

// ---- Asynchronous mutex -----------------------------------------------------------

class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    detail::WaitList waiters;
  };

 public:
  // Holds the lock until destroyed (or `unlock`ed).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();
    bool owns() const { return st_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  AsyncMutex() : st_(std::make_shared<State>()) {}
  Task<Guard> lock();
  // The lock if it is free now; an empty guard otherwise.
  Guard try_lock();

 private:
  std::shared_ptr<State> st_;
};

// ---- Read-write lock --------------------------------------------------------------

// Many readers or one writer. A waiting writer holds off new readers, so a
// writer gets in once the readers already inside have left.
class RwLock {
  struct State {
    std::mutex mu;
    size_t readers = 0;
    bool writer = false;
    size_t writers_waiting = 0;
    detail::WaitList read_waiters;
    detail::WaitList write_waiters;
  };

 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : st_(std::move(o.st_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock();
    bool owns() const { return st_ != nullptr; }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : st_(std::move(o.st_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock();

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  RwLock() : st_(std::make_shared<State>()) {}
  Task<ReadGuard> read();
  Task<WriteGuard> write();
  // A read hold if one can be had now; an empty guard (`owns()` false)
  // while a writer holds the lock or waits for it. Never waits.
  ReadGuard try_read();

 private:
  std::shared_ptr<State> st_;
};

// ---- One-shot reply ---------------------------------------------------------------

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  detail::WaitList waiters;
};

// Sends at most one value. Dropping it unsent tells the receiver that no
// answer will come.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<OneshotState<T>> st) : st_(std::move(st)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  // Delivers the value; dropped silently when the receiver is gone. The
  // sender is spent afterwards.
  void send(T value) {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      if (!st_->receiver_gone) st_->value.emplace(std::move(value));
      st_->sender_gone = true;
      st_->waiters.wake_all();
    }
    st_.reset();
  }
  // Delivers the value only while the receiver is still there; false (and
  // the value dropped) when it is gone. The sender is spent either way.
  bool try_send(T value) {
    if (!st_) return false;
    bool delivered = false;
    {
      std::lock_guard lk(st_->mu);
      if (!st_->receiver_gone) {
        st_->value.emplace(std::move(value));
        delivered = true;
      }
      st_->sender_gone = true;
      st_->waiters.wake_all();
    }
    st_.reset();
    return delivered;
  }
  // True once the receiving side is gone (or the sender is spent).
  bool receiver_gone() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->receiver_gone;
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  void drop() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->sender_gone = true;
    st_->waiters.wake_all();
  }
  std::shared_ptr<OneshotState<T>> st_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<OneshotState<T>> st) : st_(std::move(st)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->receiver_gone = true;
  }

  // The value; none when the sender was dropped without sending.
  Task<std::optional<T>> recv() {
    auto st = st_;
    std::unique_lock lk(st->mu);
    while (!st->value && !st->sender_gone) co_await st->waiters.wait(lk);
    std::optional<T> out = std::move(st->value);
    st->value.reset();
    co_return out;
  }

 private:
  std::shared_ptr<OneshotState<T>> st_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> oneshot() {
  auto st = std::make_shared<OneshotState<T>>();
  return {ReplySender<T>(st), ReplyReceiver<T>(st)};
}

// ---- Bounded channel --------------------------------------------------------------

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::deque<T> items;
  size_t capacity;
  bool closed = false;
  size_t senders = 0;
  uint64_t pokes = 0;        // `Receiver::poker` calls, ever
  detail::WaitList readers;  // receivers waiting for an item or the end
  detail::WaitList writers;  // senders waiting for room
};

// One of any number of sending handles; the channel ends for the receiver
// when it is closed or when the last sender is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    if (--st_->senders == 0) st_->readers.wake_all();
  }

  // Waits for room and queues the value. False (the value dropped) when the
  // channel is closed, also while waiting.
  Task<bool> send(T value) const {
    auto st = st_;
    if (!st) co_return false;
    std::unique_lock lk(st->mu);
    while (!st->closed && st->items.size() >= st->capacity) co_await st->writers.wait(lk);
    if (st->closed) co_return false;
    st->items.push_back(std::move(value));
    st->readers.wake_all();
    co_return true;
  }
  // Queues the value only if there is room now; false (the value dropped)
  // when the channel is full or closed. Never waits.
  bool try_send(T value) const {
    if (!st_) return false;
    std::lock_guard lk(st_->mu);
    if (st_->closed || st_->items.size() >= st_->capacity) return false;
    st_->items.push_back(std::move(value));
    st_->readers.wake_all();
    return true;
  }
  // True when the channel refuses sends.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }
  size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->items.size();
  }

 private:
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  std::shared_ptr<ChannelState<T>> st_;
};

// The one receiving handle. Dropping it closes the channel.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // An item queued now, without waiting.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->mu);
    return take_locked();
  }
  // The next item; none once the channel has ended and is empty.
  Task<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    std::unique_lock lk(st->mu);
    while (st->items.empty() && !ended_locked()) co_await st->readers.wait(lk);
    co_return take_locked();
  }
  // Returns once an item is queued or the channel has ended; takes nothing,
  // so a cancelled wait loses nothing.
  Task<void> wait_ready() {
    auto st = st_;
    if (!st) co_return;
    std::unique_lock lk(st->mu);
    while (st->items.empty() && !ended_locked()) co_await st->readers.wait(lk);
  }
  // `wait_ready` that also returns when the channel's poker (see `poker`)
  // is called after the wait began, with nothing queued then.
  Task<void> wait_ready_or_poked() {
    auto st = st_;
    if (!st) co_return;
    std::unique_lock lk(st->mu);
    const uint64_t pokes = st->pokes;
    while (st->items.empty() && !ended_locked() && st->pokes == pokes) co_await st->readers.wait(lk);
  }
  // A callable, safe from any thread and after the channel has gone, that
  // ends the receiver's current `wait_ready_or_poked` (a timer wakes a
  // waiting reader with it, without a race between two tasks).
  std::function<void()> poker() const {
    return [weak = std::weak_ptr<ChannelState<T>>(st_)] {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard lk(st->mu);
      ++st->pokes;
      st->readers.wake_all();
    };
  }
  bool ready() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->items.empty() || ended_locked();
  }
  // True when nothing is queued and nothing more can come.
  bool finished() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->items.empty() && ended_locked();
  }
  // Refuses further sends (waiting senders fail); queued items stay and can
  // still be taken.
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->writers.wake_all();
    st_->readers.wake_all();
  }

 private:
  bool ended_locked() const { return st_->closed || st_->senders == 0; }
  std::optional<T> take_locked() {
    if (st_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(st_->items.front()));
    st_->items.pop_front();
    st_->writers.wake_one();
    return out;
  }
  std::shared_ptr<ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto st = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tw::sync
