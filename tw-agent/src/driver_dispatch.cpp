// The driver front's dispatch and the time limits of send and interrupt.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "tw-agent/src/acp.hpp"
#include "tw-agent/src/claude.hpp"
#include "tw-agent/src/codex.hpp"
#include "tw-agent/src/driver.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tw_agent {

namespace {

// Longest wait for a driver's send before Driver::send shuts the provider down.
constexpr std::chrono::seconds kSendLimit{10};
constexpr std::chrono::seconds kInterruptLimit{5};

// Takes the variant by value, so the coroutine frame owns its own reference to the driver. bounded
// may stop waiting while this step is still suspended, and the driver then has to outlive the
// caller's interest in it.
Task<void> send_step(Driver::Variant v, TurnInput input) {
  if (const auto* c = std::get_if<Driver::Claude>(&v)) {
    co_await (*c)->send(std::move(input));
  } else if (const auto* x = std::get_if<Driver::Codex>(&v)) {
    co_await (*x)->send(std::move(input));
  } else {
    // Reached for the one remaining alternative; std::get throws std::bad_variant_access if the
    // variant ever holds something else, so a new driver type needs its own branch in each
    // dispatch here.
    co_await std::get<Driver::Acp>(v)->send(std::move(input));
  }
}

// Holds its own copy of the variant for the same reason as send_step.
Task<void> interrupt_step(Driver::Variant v) {
  if (const auto* c = std::get_if<Driver::Claude>(&v)) {
    co_await (*c)->interrupt();
  } else if (const auto* x = std::get_if<Driver::Codex>(&v)) {
    co_await (*x)->interrupt();
  } else {
    co_await std::get<Driver::Acp>(v)->interrupt();
  }
}

namespace asio = boost::asio;
using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

// Runs `op` and reports how it ended on `done`.
Task<void> run_and_report(Task<void> op, std::shared_ptr<Outcome> done) {
  // Stays null when the operation succeeds; receive_outcome passes that null on as success.
  std::exception_ptr error;
  try {
    co_await std::move(op);
  } catch (...) {
    // Catching everything here carries the failure to the waiting caller instead of letting it
    // escape into the spawned task.
    error = std::current_exception();
  }
  // try_send does not wait. The channel has room for one outcome and gets only this one, so the
  // report fits whether the waiter has not started yet or has already given up.
  done->try_send(boost::system::error_code{}, error);
}

// The outcome goes out through a shared pointer because within only tells whether the wait
// finished. If the receive fails, *error is left as it was.
Task<void> receive_outcome(std::shared_ptr<Outcome> done, std::shared_ptr<std::exception_ptr> error) {
  auto [ec, e] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) *error = e;
}

// Runs `op` on its own task and waits for it at most `limit`. False when the
// limit passed first: the operation is then abandoned where it stands (it
// ends once the caller has stopped the program). Errors of `op` propagate.
Task<bool> bounded(std::chrono::nanoseconds limit, Task<void> op) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Outcome>(ex, 1);
  auto error = std::make_shared<std::exception_ptr>();
  // The operation gets a task of its own so that the limit ends only the wait on the channel, not
  // the operation itself. Both sides share ownership of the channel, so a late report still has
  // somewhere to go.
  tw::spawn(ex, run_and_report(std::move(op), done), "driver operation");
  Task<void> wait = receive_outcome(done, error);
  const bool finished = co_await within(limit, std::move(wait));
  if (!finished) co_return false;
  // Looked at only after a finished wait, so a failure inside the limit reaches the caller as the
  // original exception and not as a timeout.
  if (*error) std::rethrow_exception(*error);
  co_return true;
}

}  // namespace

// The provider kind is read before opts is moved into a driver's start. Every kind other than
// Claude and Codex is handled by the ACP driver. The started driver moves into a shared pointer,
// so copies of the variant refer to one driver.
Task<Driver> Driver::start(StartOptions opts, EventSender events) {
  if (opts.provider.kind() == Provider::Claude) {
    ClaudeDriver started = co_await ClaudeDriver::start(std::move(opts), std::move(events));
    auto claude = std::make_shared<ClaudeDriver>(std::move(started));
    co_return Driver(Variant(std::move(claude)));
  }
  if (opts.provider.kind() == Provider::Codex) {
    codex::CodexDriver started = co_await codex::CodexDriver::start(std::move(opts), std::move(events));
    auto driver = std::make_shared<codex::CodexDriver>(std::move(started));
    co_return Driver(Variant(std::move(driver)));
  }
  acp::AcpDriver started = co_await acp::AcpDriver::start(std::move(opts), std::move(events));
  auto driver = std::make_shared<acp::AcpDriver>(std::move(started));
  co_return Driver(Variant(std::move(driver)));
}

// A send that fails after 3 seconds rethrows its own error and leaves the program running. One
// still pending at 10 seconds shuts the driver down first, which lets the abandoned step end, and
// then throws the timeout error.
Task<void> Driver::send(TurnInput input) const {
  Task<void> step = send_step(v_, std::move(input));
  const bool done = co_await bounded(kSendLimit, std::move(step));
  if (done) co_return;
  co_await shutdown();
  throw tw::Error("provider send timed out; process stopped");
}

// Runs on the caller's task with no time limit, unlike send and interrupt.
Task<void> Driver::steer(TurnInput input) const {
  if (const auto* c = std::get_if<Claude>(&v_)) {
    co_await (*c)->steer(std::move(input));
  } else if (const auto* x = std::get_if<Codex>(&v_)) {
    co_await (*x)->steer(std::move(input));
  } else {
    co_await std::get<Acp>(v_)->steer(std::move(input));
  }
}

// Follows the same path as send with the shorter limit: errors raised within 5 seconds pass
// through and leave the driver running, while a timeout costs the whole provider process.
Task<void> Driver::interrupt() const {
  Task<void> step = interrupt_step(v_);
  const bool done = co_await bounded(kInterruptLimit, std::move(step));
  if (done) co_return;
  co_await shutdown();
  throw tw::Error("provider stop timed out; process stopped");
}

Task<void> Driver::respond(std::string request_id, tw_protocol::timeline::PermissionDecision decision) const {
  if (const auto* c = std::get_if<Claude>(&v_)) {
    co_await (*c)->respond(std::move(request_id), std::move(decision));
  } else if (const auto* x = std::get_if<Codex>(&v_)) {
    co_await (*x)->respond(std::move(request_id), std::move(decision));
  } else {
    co_await std::get<Acp>(v_)->respond(std::move(request_id), std::move(decision));
  }
}

Task<bool> Driver::set_model(std::optional<std::string> model, std::optional<std::string> effort) const {
  // Checked before dispatch, so a refused model or effort throws without reaching a driver.
  ensure_safe_selection(model, effort);
  // Only the Claude driver decides the result itself; the other two branches give true whenever
  // their call does not throw.
  if (const auto* c = std::get_if<Claude>(&v_)) co_return co_await (*c)->set_model(std::move(model), std::move(effort));
  if (const auto* x = std::get_if<Codex>(&v_)) {
    (*x)->set_model(std::move(model), std::move(effort));
    co_return true;
  }
  co_await std::get<Acp>(v_)->set_model(std::move(model), std::move(effort));
  co_return true;
}

// Also the last step of a timed-out send or interrupt, which await it before they throw.
Task<void> Driver::shutdown() const {
  if (const auto* c = std::get_if<Claude>(&v_)) {
    co_await (*c)->shutdown();
  } else if (const auto* x = std::get_if<Codex>(&v_)) {
    co_await (*x)->shutdown();
  } else {
    co_await std::get<Acp>(v_)->shutdown();
  }
}

}  // namespace tw_agent
