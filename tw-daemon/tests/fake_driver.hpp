#pragma once
// A scriptable agent driver for the actor's tests: what a start reports and
// how long it takes, which calls fail, and a log of every call with the
// (virtual) time of the stop.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "tw-daemon/src/agents/context.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tarnwell::agents::testing {

struct FakeScript {
  DriverKind kind = DriverKind::claude;
  std::vector<tw_agent::ProviderEvent> on_start;  // reported during the start
  std::chrono::nanoseconds start_delay{0};
  std::optional<std::string> start_error;
  bool set_model_applies = true;                 // false: the program must restart
  std::optional<std::string> failing;            // the name of a call that fails with "fake failure"
  int slow_steers = 0;                           // the first steers of a driver take 30 s each
  bool answer_in_send = false;                   // `send` reports a whole turn before it returns
};

struct FakeLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<tw_agent::StartOptions> starts;
  std::optional<tw::SteadyClock::time_point> shutdown_at;
  std::vector<tw_protocol::timeline::PermissionDecision> decisions;  // every `respond`, in order

  void add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class FakeDriver final : public DriverPort {
 public:
  FakeDriver(std::shared_ptr<FakeLog> log, FakeScript script, tw_agent::EventSender events)
      : events(std::move(events)), log_(std::move(log)), script_(std::move(script)) {}

  tw_agent::EventSender events;  // the driver's side of the agent's event channel

  DriverKind kind() const override { return script_.kind; }
  // Each call builds its awaited operation as a named local first (g++ 12
  // destroys temporaries of a co_await expression wrongly).
  tw::Task<void> send(tw_agent::TurnInput input) override {
    co_await named(call("send:" + shown(input)));
    if (!script_.answer_in_send) co_return;
    namespace tl = tw_protocol::timeline;
    using E = tw_agent::ProviderEvent;
    for (auto& e : std::vector<E>{E::TurnStarted{}, E::TextDelta{"k", "Hi", false}, E::TextDone{"k", std::nullopt, false},
                                  E::TurnEnded{tl::TurnSummary{}}}) {
      auto op = events.send(std::move(e));
      co_await std::move(op);
    }
  }
  tw::Task<void> steer(tw_agent::TurnInput input) override {
    if (steers_++ < script_.slow_steers) {
      tw::Timer t(co_await boost::asio::this_coro::executor);
      t.expires_after(std::chrono::seconds(30));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_await named(call("steer:" + shown(input)));
  }
  tw::Task<void> interrupt() override { co_await named(call("interrupt")); }
  tw::Task<void> respond(std::string id, tw_protocol::timeline::PermissionDecision decision) override {
    {
      std::lock_guard lk(log_->mu);
      log_->decisions.push_back(decision);
    }
    co_await named(call("respond:" + id + ":" + std::string(decision.tag())));
  }
  tw::Task<bool> set_model(std::optional<std::string> model, std::optional<std::string> effort) override {
    co_await named(call("set_model:" + model.value_or("-") + "/" + effort.value_or("-")));
    co_return script_.set_model_applies;
  }
  tw::Task<void> set_mode(tw_protocol::agent::AccessMode mode) override {
    co_await named(call("set_mode:" + std::string(mode.name())));
  }
  tw::Task<nlohmann::json> control(nlohmann::json request) override {
    co_await named(call("control:" + request.dump()));
    co_return nlohmann::json::object();
  }
  tw::Task<void> shutdown() override {
    log_->add("shutdown");
    std::lock_guard lk(log_->mu);
    log_->shutdown_at = tw::SteadyClock::now();
    co_return;
  }

 private:
  // Logs the call; throws when the script fails it.
  bool call(std::string what) {
    const std::string name = what.substr(0, what.find(':'));
    log_->add(std::move(what));
    if (script_.failing == name) throw tw::Error("fake failure");
    return true;
  }
  static tw::Task<void> named(bool) { co_return; }
  // The text, and the number of images when there are any.
  static std::string shown(const tw_agent::TurnInput& input) {
    if (input.images.empty()) return input.text;
    return input.text + " [" + std::to_string(input.images.size()) + " images]";
  }
  int steers_ = 0;
  std::shared_ptr<FakeLog> log_;
  FakeScript script_;
};

struct FakeDrivers {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  FakeScript script;
  std::shared_ptr<FakeDriver> last;

  static tw::Task<std::shared_ptr<DriverPort>> start_one(std::shared_ptr<FakeDrivers> self,
                                                         tw_agent::StartOptions opts, tw_agent::EventSender events) {
    {
      std::lock_guard lk(self->log->mu);
      self->log->starts.push_back(opts);
      self->log->calls.push_back("start");
    }
    for (const auto& e : self->script.on_start) {
      auto op = events.send(e);
      co_await std::move(op);
    }
    if (self->script.start_delay.count() > 0) {
      tw::Timer t(co_await boost::asio::this_coro::executor);
      t.expires_after(self->script.start_delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (self->script.start_error) throw tw::Error(*self->script.start_error);
    self->last = std::make_shared<FakeDriver>(self->log, self->script, std::move(events));
    co_return self->last;
  }

  static DriverStart starter(std::shared_ptr<FakeDrivers> self) {
    return [self](tw_agent::StartOptions opts, tw_agent::EventSender events) {
      return start_one(self, std::move(opts), std::move(events));
    };
  }
};

}  // namespace tarnwell::agents::testing
