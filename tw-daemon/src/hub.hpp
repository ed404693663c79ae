#pragma once
// The event hub: one broadcast channel of the daemon's events. Publishing
// stores the event once in a ring of 8192 slots and never waits; each
// receiver reads at its own pace, and one that falls more than the ring
// behind learns how many events it lost and continues with the oldest kept.
// Each event carries the texts written from it (`EventTexts`), so the
// sessions that forward it write its frame once and share the bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace tarnwell::hub {

// The server-to-client event the hub carries unchanged; the hub never looks
// inside it.
using Event = tw_protocol::rpc::Event;

// The texts written from one event, kept beside it so that every reader
// that sends the same bytes shares one text: the first reader to ask for a
// variant writes it (under a lock of this event alone), the others take the
// same text. A reader decides what a variant means; the hub only keeps them.
// A copied event starts without texts.
class EventTexts {
 public:
  static constexpr std::size_t kVariants = 2;

  EventTexts() = default;
  EventTexts(const EventTexts&) noexcept {}
  EventTexts& operator=(const EventTexts&) noexcept { return *this; }

  // The text of `variant` (below kVariants); `write()` makes it on the first
  // call. An exception from `write` leaves the variant unwritten and passes
  // to the caller.
  template <class Write>
  std::shared_ptr<const std::string> get(std::size_t variant, Write&& write) const {
    std::lock_guard lk(mu_);
    std::shared_ptr<const std::string>& text = texts_.at(variant);
    if (!text) text = std::make_shared<const std::string>(write());
    return text;
  }

 private:
  mutable std::mutex mu_;
  mutable std::array<std::shared_ptr<const std::string>, kVariants> texts_;
};

struct HubEvent {
  std::optional<std::string> agent_id;  // absent for events of no single agent
  Event event;
  EventTexts texts;  // the frames written from `event`, shared by the sessions
};

inline constexpr size_t kCapacity = 8192;

// What a receive gives.
struct Received {
  enum class Kind { event, lagged, closed };
  Kind kind = Kind::closed;
  std::shared_ptr<const HubEvent> event;  // Kind::event: the event (shared, immutable)
  uint64_t missed = 0;                    // Kind::lagged: how many events were lost

  bool is_event() const { return kind == Kind::event; }
  bool is_lagged() const { return kind == Kind::lagged; }
  bool is_closed() const { return kind == Kind::closed; }
};

struct State;

// The receiving side: sees every event published after it subscribed, in
// publishing order. Owned by one task.
class Receiver {
 public:
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();

  // The next result if one is ready now; nothing when the receiver must wait.
  std::optional<Received> try_recv();
  // Waits for the next event, a lag report, or the end of the channel (every
  // hub handle gone and nothing left to take).
  tw::Task<Received> recv();

 private:
  friend class Hub;
  struct Impl;
  explicit Receiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A cloneable handle on the sending side; all copies send into one channel,
// which closes when the last copy is gone.
class Hub {
 public:
  explicit Hub(size_t capacity = kCapacity);

  // Publishes an event of one agent.
  void agent(std::string agent_id, Event event) const;
  // Publishes an event of no single agent.
  void global(Event event) const;
  void publish(HubEvent event) const;

  Receiver subscribe() const;
  size_t receiver_count() const;

  // A publishing handle that does not keep the channel open: a service
  // that must let the hub close (it follows the hub itself) publishes
  // through it; once every `Hub` copy is gone its events are dropped.
  class Weak {
   public:
    Weak() = default;
    // Publishes an event of no single agent; false when the hub has closed.
    bool global(Event event) const;

   private:
    friend class Hub;
    std::weak_ptr<State> state_;
    std::weak_ptr<void> sender_;
  };
  Weak weak() const;

 private:
  struct Sender;
  Hub(std::shared_ptr<State> state, std::shared_ptr<Sender> sender);
  std::shared_ptr<State> state_;
  std::shared_ptr<Sender> sender_;
};

}  // namespace tarnwell::hub

namespace tarnwell {
using hub::Hub;
using hub::HubEvent;
}  // namespace tarnwell
