// The agent's event channel and the access-mode tables of the drivers.
#include <deque>
#include <mutex>

#include "tw-agent/src/driver.hpp"
#include "tw-protocol/src/base/sync.hpp"

namespace tw_agent {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Event channel
//
// Built on the runtime's wait lists rather than an Asio channel: a receive
// that loses a race (the actor waits for a command, an event or a deadline
// at once) must leave the channel as it was. Asio 1.81's channel marks a
// buffered channel full once its only waiting receiver is cancelled, so the
// next send waits for a receiver, which deadlocks a driver that reports
// events from inside a call the actor is awaiting.

struct EventQueue {
  explicit EventQueue(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::deque<ProviderEvent> items;
  std::size_t capacity;
  bool closed = false;                // the receiver is gone
  tw::sync::detail::WaitList readers;  // the receiver, waiting for an event
  tw::sync::detail::WaitList writers;  // senders waiting for room
  std::function<void()> ready;         // the receiver's hook

  // With `mu` held: an event was queued.
  void queued() {
    readers.wake_all();
    if (ready) ready();
  }
};

EventChannel make_event_channel(const asio::any_io_executor&, std::size_t capacity) {
  auto q = std::make_shared<EventQueue>(capacity);
  return EventChannel{EventSender(q), EventReceiver(q)};
}

tw::Task<void> EventSender::send(ProviderEvent ev) const {
  auto q = q_;
  if (!q) co_return;
  std::unique_lock lk(q->mu);
  // A cancelled wait throws operation_aborted and queues nothing.
  while (!q->closed && q->items.size() >= q->capacity) co_await q->writers.wait(lk);
  if (q->closed) co_return;  // the receiving side is gone: dropped
  q->items.push_back(std::move(ev));
  q->queued();
}

bool EventSender::offer(ProviderEvent& ev) const {
  if (!q_) return true;
  std::lock_guard lk(q_->mu);
  if (q_->closed) return true;
  if (q_->items.size() >= q_->capacity) return false;
  q_->items.push_back(std::move(ev));
  q_->queued();
  return true;
}

EventReceiver::EventReceiver(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}

EventReceiver::~EventReceiver() {
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  q_->closed = true;
  q_->ready = nullptr;
  q_->items.clear();
  q_->writers.wake_all();
  q_->readers.wake_all();
}

tw::Task<std::optional<ProviderEvent>> EventReceiver::receive() {
  auto q = q_;
  if (!q) co_return std::nullopt;
  std::unique_lock lk(q->mu);
  // A cancelled wait throws operation_aborted and takes nothing.
  while (q->items.empty() && !q->closed) co_await q->readers.wait(lk);
  if (q->items.empty()) co_return std::nullopt;
  std::optional<ProviderEvent> out(std::move(q->items.front()));
  q->items.pop_front();
  q->writers.wake_one();
  co_return out;
}

void EventReceiver::on_ready(std::function<void()> f) {
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  if (!q_->closed) q_->ready = std::move(f);
}

std::optional<ProviderEvent> EventReceiver::try_receive() {
  std::optional<ProviderEvent> out;
  if (!q_) return out;
  std::lock_guard lk(q_->mu);
  if (q_->items.empty()) return out;
  out.emplace(std::move(q_->items.front()));
  q_->items.pop_front();
  q_->writers.wake_one();
  return out;
}

// ---------------------------------------------------------------------------
// Access-mode tables

namespace {
constexpr std::string_view kClaudeModes[] = {"plan", "default", "acceptEdits", "bypassPermissions"};
constexpr std::string_view kCodexApproval[] = {"on-request", "untrusted", "on-request", "never"};
constexpr std::string_view kCodexSandbox[] = {"read-only", "workspace-write", "workspace-write", "danger-full-access"};
}  // namespace

std::string_view claude_permission_mode(AccessMode mode) { return kClaudeModes[static_cast<int>(AccessMode::Value(mode))]; }
std::string_view codex_approval_policy(AccessMode mode) { return kCodexApproval[static_cast<int>(AccessMode::Value(mode))]; }
std::string_view codex_sandbox(AccessMode mode) { return kCodexSandbox[static_cast<int>(AccessMode::Value(mode))]; }

}  // namespace tw_agent
