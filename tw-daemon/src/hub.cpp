#include "tw-daemon/src/hub.hpp"

#include <mutex>
#include <variant>
#include <vector>

#include "tw-protocol/src/base/sync.hpp"

namespace tarnwell::hub {


// A waiting receiver's wake-up: one queued ring at most, so a publish between
// the receiver's last look and its wait is not lost. Built on our own channel,
// which keeps the parked task itself: an Asio channel whose wait the runtime
// throws away while shutting down (Boost 1.81) still believes a task is
// parked, and ringing it then, as a hub dropped by one of the tasks being
// destroyed does, follows a null wait.
struct Doorbell {
  Doorbell() {
    auto [tx, rx] = tw::sync::channel<std::monostate>(1);
    ring_tx = std::move(tx);
    ring_rx = std::move(rx);
  }
  void ring() const { ring_tx.try_send(std::monostate{}); }
  tw::Task<void> wait() {
    auto rung = co_await ring_rx.recv();
    (void)rung;
  }
  tw::sync::Sender<std::monostate> ring_tx;
  tw::sync::Receiver<std::monostate> ring_rx;
};

struct Slot {
  std::shared_ptr<const HubEvent> event;
  size_t remaining = 0;  // receivers that have yet to take it
};

struct State {
  explicit State(size_t cap) : capacity(cap), ring(cap) {}
  std::mutex mu;
  const size_t capacity;
  std::vector<Slot> ring;
  uint64_t tail = 0;  // sequence number of the next publish
  size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Doorbell>> waiting;

  Slot& slot(uint64_t seq) { return ring[seq % capacity]; }

  // Called with `mu` held: the waiting receivers' doorbells, emptied.
  std::vector<std::shared_ptr<Doorbell>> take_waiting() {
    std::vector<std::shared_ptr<Doorbell>> out;
    out.swap(waiting);
    return out;
  }
};

namespace {
void ring_all(const std::vector<std::shared_ptr<Doorbell>>& bells) {
  for (const auto& bell : bells) bell->ring();
}
}  // namespace

struct Hub::Sender {
  explicit Sender(std::shared_ptr<State> s) : state(std::move(s)) {}
  ~Sender() {
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
      bells = state->take_waiting();
    }
    ring_all(bells);
  }
  std::shared_ptr<State> state;
};

struct Receiver::Impl {
  std::shared_ptr<State> state;
  uint64_t next = 0;
  std::shared_ptr<Doorbell> bell;  // made on the first wait

  // With state->mu held.
  std::optional<Received> take_locked() {
    State& s = *state;
    if (s.tail - next > s.capacity) {
      uint64_t oldest = s.tail - s.capacity;
      Received r{Received::Kind::lagged, nullptr, oldest - next};
      next = oldest;
      return r;
    }
    if (next < s.tail) {
      Slot& slot = s.slot(next);
      Received r{Received::Kind::event, slot.event, 0};
      if (slot.remaining > 0 && --slot.remaining == 0) slot.event.reset();
      ++next;
      return r;
    }
    if (s.closed) return Received{Received::Kind::closed, nullptr, 0};
    return std::nullopt;
  }

  void release() {
    if (!state) return;
    std::lock_guard lock(state->mu);
    State& s = *state;
    // Give up this receiver's claim on every event it has not taken.
    uint64_t from = std::max(next, s.tail > s.capacity ? s.tail - s.capacity : 0);
    for (uint64_t seq = from; seq < s.tail; ++seq) {
      Slot& slot = s.slot(seq);
      if (slot.remaining > 0 && --slot.remaining == 0) slot.event.reset();
    }
    --s.receivers;
    if (bell) std::erase(s.waiting, bell);
  }
};

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->release();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Receiver::~Receiver() {
  if (impl_) impl_->release();
}

std::optional<Received> Receiver::try_recv() {
  std::lock_guard lock(impl_->state->mu);
  return impl_->take_locked();
}

tw::Task<Received> Receiver::recv() {
  for (;;) {
    {
      std::lock_guard lock(impl_->state->mu);
      if (auto r = impl_->take_locked()) co_return *r;
      if (!impl_->bell) impl_->bell = std::make_shared<Doorbell>();
      impl_->state->waiting.push_back(impl_->bell);
    }
    // A publish between unlocking and waiting leaves its ring in the bell.
    auto bell = impl_->bell;
    co_await bell->wait();
  }
}

Hub::Hub(size_t capacity)
    : state_(std::make_shared<State>(capacity)), sender_(std::make_shared<Sender>(state_)) {}

void Hub::publish(HubEvent event) const {
  auto shared = std::make_shared<const HubEvent>(std::move(event));
  std::vector<std::shared_ptr<Doorbell>> bells;
  {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    // With nobody listening the event is simply dropped.
    if (s.receivers == 0) return;
    Slot& slot = s.slot(s.tail);
    std::swap(slot.event, shared);
    slot.remaining = s.receivers;
    ++s.tail;
    if (!s.waiting.empty()) bells = s.take_waiting();
  }
  ring_all(bells);
  // `shared` may still hold the previous occupant's event: freed here, outside the lock.
}

void Hub::agent(std::string agent_id, Event event) const { publish(HubEvent{std::move(agent_id), std::move(event)}); }

void Hub::global(Event event) const { publish(HubEvent{std::nullopt, std::move(event)}); }

Hub::Hub(std::shared_ptr<State> state, std::shared_ptr<Sender> sender)
    : state_(std::move(state)), sender_(std::move(sender)) {}

Hub::Weak Hub::weak() const {
  Weak w;
  w.state_ = state_;
  w.sender_ = sender_;
  return w;
}

bool Hub::Weak::global(Event event) const {
  // A locked sender keeps the channel open for the length of this publish.
  std::shared_ptr<void> sender = sender_.lock();
  std::shared_ptr<State> state = state_.lock();
  if (!sender || !state) return false;
  const Hub h(std::move(state), std::static_pointer_cast<Sender>(sender));
  h.publish(HubEvent{std::nullopt, std::move(event)});
  return true;
}

Receiver Hub::subscribe() const {
  auto impl = std::make_unique<Receiver::Impl>();
  impl->state = state_;
  std::lock_guard lock(state_->mu);
  impl->next = state_->tail;
  ++state_->receivers;
  return Receiver(std::move(impl));
}

size_t Hub::receiver_count() const {
  std::lock_guard lock(state_->mu);
  return state_->receivers;
}

}  // namespace tarnwell::hub
