// The agent's event channel and the access-mode tables of the drivers.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw-agent/src/lib.hpp"

namespace tw_agent {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Event channel

struct EventQueue {
  // Senders and the receiver share this through a shared pointer, so the channel object outlives
  // whichever side goes first.
  asio::experimental::concurrent_channel<void(boost::system::error_code, ProviderEvent)> ch;
  EventQueue(const asio::any_io_executor& ex, std::size_t capacity) : ch(ex, capacity) {}
};

EventChannel make_event_channel(const asio::any_io_executor& ex, std::size_t capacity) {
  auto q = std::make_shared<EventQueue>(ex, capacity);
  return EventChannel{EventSender(q), EventReceiver(q)};
}

tw::Task<void> EventSender::send(ProviderEvent ev) const {
  if (!q_) co_return;
  const boost::system::error_code none;
  // The quick attempt comes first, so a send with room finishes without suspending. When offer
  // returns false the event has not been moved from, which is what allows handing it to async_send
  // below.
  if (offer(ev)) co_return;
  auto [ec] = co_await q_->ch.async_send(none, std::move(ev), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // Any other error: the receiving side is gone; the event is dropped.
}

// False means just one thing: the channel is open but cannot take the event now, and the caller
// still holds it. True covers an event taken and one given up because nobody can receive it.
bool EventSender::offer(ProviderEvent& ev) const {
  if (!q_) return true;
  // The channel moves the event only when it takes it.
  if (q_->ch.try_send(boost::system::error_code{}, std::move(ev))) return true;
  return !q_->ch.is_open();
}

EventReceiver::EventReceiver(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}

// Closing, not destruction, is what senders notice: a later offer finds the channel closed and
// returns true.
EventReceiver::~EventReceiver() {
  if (q_) q_->ch.close();
}

tw::Task<std::optional<ProviderEvent>> EventReceiver::receive() {
  if (!q_) co_return std::nullopt;
  // Takes a buffered event at once and waits only when there is none.
  if (auto ready = try_receive()) co_return ready;
  auto [ec, ev] = co_await q_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  // A cancelled receive is not the end of the channel.
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled)
    throw boost::system::system_error(ec);
  // The remaining errors mean the channel has ended, which callers see as an empty result.
  if (ec) co_return std::nullopt;
  co_return std::move(ev);
}

std::optional<ProviderEvent> EventReceiver::try_receive() {
  std::optional<ProviderEvent> out;
  // The handler runs inside try_receive or not at all, so capturing out by reference is sound. An
  // empty result does not tell an idle channel from a closed one.
  if (q_) q_->ch.try_receive([&](boost::system::error_code ec, ProviderEvent ev) {
    if (!ec) out.emplace(std::move(ev));
  });
  return out;
}

// ---------------------------------------------------------------------------
// Access-mode tables

namespace {
// The three tables are indexed by the numeric value of AccessMode and must keep the same order.
// Index 2, for example, gives "acceptEdits", "on-request" and "workspace-write".
constexpr std::string_view kClaudeModes[] = {"plan", "default", "acceptEdits", "bypassPermissions"};
constexpr std::string_view kCodexApproval[] = {"on-request", "untrusted", "on-request", "never"};
constexpr std::string_view kCodexSandbox[] = {"read-only", "workspace-write", "workspace-write", "danger-full-access"};
}  // namespace

std::string_view claude_permission_mode(AccessMode mode) { return kClaudeModes[static_cast<int>(AccessMode::Value(mode))]; }
std::string_view codex_approval_policy(AccessMode mode) { return kCodexApproval[static_cast<int>(AccessMode::Value(mode))]; }
std::string_view codex_sandbox(AccessMode mode) { return kCodexSandbox[static_cast<int>(AccessMode::Value(mode))]; }

}  // namespace tw_agent
