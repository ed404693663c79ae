// The control channel of the Claude Code driver: requests the daemon sends
// (with the waiter that receives each answer) and answers it gives to the
// program's own requests.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "tw-agent/src/claude.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tw_agent {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kControlLimit{90};

// Without indentation the dump has no line breaks, which keeps each message on one line. Invalid
// UTF-8 is replaced by U+FFFD, where the default handler would throw.
std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// What the waiter in ClaudeDriver::control receives. A timed-out reply also has ok false, so
// timed_out has to be tested before ok.
struct ControlReply {
  bool ok = false;
  Value value;        // ok
  std::string error;  // !ok
  bool timed_out = false;
};

using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, ControlReply)>;

}  // namespace

// The sending side of one waiting request. Dropping it without a reply
// closes the channel, which the waiter sees as "exited before answering".
struct ControlSlot {
  std::shared_ptr<ReplyChannel> channel;
  bool sent = false;

  explicit ControlSlot(std::shared_ptr<ReplyChannel> ch) : channel(std::move(ch)) {}
  // Not copyable, because a copy destroyed unsent would close the channel under the slot still
  // waiting.
  ControlSlot(const ControlSlot&) = delete;
  ControlSlot& operator=(const ControlSlot&) = delete;
  ~ControlSlot() {
    if (!sent) channel->close();
  }
  void send(ControlReply r) {
    sent = true;
    channel->try_send(error_code{}, std::move(r));  // capacity 1: never blocks; a gone waiter just leaves it
  }
};

std::string control_request_line(std::string_view id, const Value& request) {
  Value line = Value::object();
  line["request"] = request;
  line["request_id"] = std::string(id);
  line["type"] = "control_request";
  return compact(line);
}

// The variant's type alone decides the outcome: a std::string is sent as an error, so a successful
// text answer must be wrapped in a Value. The request id belongs in the inner object, the same
// place on_control_response reads it from.
std::string control_response_line(std::string_view request_id, const ControlResult& result) {
  Value response = Value::object();
  response["request_id"] = std::string(request_id);
  if (const auto* v = std::get_if<Value>(&result)) {
    response["subtype"] = "success";
    response["response"] = *v;
  } else {
    response["subtype"] = "error";
    response["error"] = std::get<std::string>(result);
  }
  Value line = Value::object();
  line["response"] = std::move(response);
  line["type"] = "control_response";
  return compact(line);
}

// Messages without a usable id are ignored, as are ids with no waiter, such as an answer that
// comes after the limit.
void ClaudeShared::on_control_response(const Value& msg) {
  if (!msg.is_object()) return;
  auto r = msg.find("response");
  if (r == msg.end() || !r->is_object()) return;
  auto id = r->find("request_id");
  if (id == r->end() || !id->is_string()) return;
  std::shared_ptr<ControlSlot> slot;
  {
    std::lock_guard lock(control_mu);
    auto it = control_waiters.find(id->get_ref<const std::string&>());
    if (it == control_waiters.end()) return;
    // Whoever removes the slot from the map under the lock owns the reply. That way only one of
    // answer, timeout, general failure and failed write settles a request.
    slot = std::move(it->second);
    control_waiters.erase(it);
  }
  ControlReply reply;
  auto subtype = r->find("subtype");
  // Anything but "success" counts as a rejection, a missing subtype included. A success without a
  // "response" leaves the value null.
  if (subtype != r->end() && subtype->is_string() && *subtype == "success") {
    reply.ok = true;
    auto v = r->find("response");
    if (v != r->end()) reply.value = *v;
  } else {
    auto e = r->find("error");
    reply.error = (e != r->end() && e->is_string()) ? e->get<std::string>() : "unknown error";
  }
  slot->send(std::move(reply));
}

// Empties the map in one swap and replies outside the lock. Since timed_out stays false, each
// waiter throws "Claude Code rejected the request: " followed by the text.
void ClaudeShared::fail_all_control(std::string_view text) {
  std::map<std::string, std::shared_ptr<ControlSlot>> waiters;
  {
    std::lock_guard lock(control_mu);
    waiters.swap(control_waiters);
  }
  for (auto& [id, slot] : waiters) slot->send(ControlReply{false, nullptr, std::string(text)});
}

namespace {

// Ends the wait of request `id` after the control limit, unless it was
// answered first. Runs as its own task, so the waiting caller awaits only
// its reply channel and can be abandoned at any moment.
tw::Task<void> expire_control(std::weak_ptr<ClaudeShared> weak, std::string id) {
  tw::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kControlLimit);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // The weak pointer lets the shared state go away during the wait. An early answer does not stop
  // the timer; the task then wakes to find its id gone and ends. Ids come from a counter, so it
  // can't hit a newer request.
  auto sh = weak.lock();
  if (!sh) co_return;
  std::shared_ptr<ControlSlot> slot;
  {
    std::lock_guard lock(sh->control_mu);
    auto it = sh->control_waiters.find(id);
    if (it == sh->control_waiters.end()) co_return;
    slot = std::move(it->second);
    sh->control_waiters.erase(it);
  }
  ControlReply reply;
  reply.timed_out = true;
  slot->send(std::move(reply));
}

}  // namespace

// Registers a waiter, writes the request, starts the limit and then waits on its own channel.
// Every outcome other than a success answer is thrown.
tw::Task<Value> ClaudeDriver::control(Value request) const {
  // Local copies keep the shared state and the process alive across the suspensions, even if the
  // driver value goes away.
  auto sh = shared;
  auto proc = process;
  const std::string id = sh->next_control_id();
  auto ex = co_await asio::this_coro::executor;
  // Room for one reply lets an answer that arrives before async_receive starts wait in the
  // channel.
  auto channel = std::make_shared<ReplyChannel>(ex, 1);
  {
    std::lock_guard lock(sh->control_mu);
    // Must come before the write, or a quick answer would find no waiter and be lost.
    sh->control_waiters[id] = std::make_shared<ControlSlot>(channel);
  }
  try {
    std::string line = control_request_line(id, request);
    co_await proc->write_line(std::move(line));
  } catch (...) {
    // Declared outside the lock's scope, so the slot is destroyed, and its channel closed, only
    // after control_mu is released. The write error itself goes on to the caller.
    std::shared_ptr<ControlSlot> slot;
    {
      std::lock_guard lock(sh->control_mu);
      auto it = sh->control_waiters.find(id);
      if (it != sh->control_waiters.end()) {
        slot = std::move(it->second);
        sh->control_waiters.erase(it);
      }
    }
    throw;
  }
  // Started only once the line is written, so the 90 seconds don't include the time the write
  // took.
  tw::spawn(ex, expire_control(std::weak_ptr<ClaudeShared>(sh), id), "claude control limit");
  auto [ec, reply] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  // Cancellation of the waiting caller is passed on as such, not reported as an exit of the
  // program.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw tw::Error("Claude Code exited before answering");
  if (reply.timed_out) throw tw::errorf("Claude Code did not answer within {}s", kControlLimit.count());
  if (!reply.ok) throw tw::errorf("Claude Code rejected the request: {}", reply.error);
  co_return std::move(reply.value);
}

tw::Task<void> ClaudeDriver::set_mode(AccessMode mode) const {
  Value request = {{"subtype", "set_permission_mode"}, {"mode", std::string(claude_permission_mode(mode))}};
  co_await control(std::move(request));
  // Reached only when the program accepted the change; if control throws, the stored mode stays as
  // it was.
  std::lock_guard lock(shared->state_mu);
  shared->state.mode = mode;
}

tw::Task<bool> ClaudeDriver::set_model(std::optional<std::string> model, std::optional<std::string> effort) const {
  ensure_safe_selection(model, effort);
  bool model_changed, effort_changed;
  {
    // Compared under the lock, which is released before the request is awaited.
    std::lock_guard lock(shared->state_mu);
    model_changed = shared->state.model != model;
    effort_changed = shared->state.effort != effort;
  }
  if (model_changed) {
    Value request = {{"subtype", "set_model"}, {"model", model ? Value(*model) : Value(nullptr)}};
    co_await control(std::move(request));
    std::lock_guard lock(shared->state_mu);
    shared->state.model = model;
  }
  // The stored effort is not updated here. Going from "low" to "high" with the same model sends
  // nothing and returns false, and so does repeating that call.
  co_return !effort_changed;
}

// The process is taken by reference and must outlive the task; the id and result are owned by the
// coroutine.
tw::Task<void> write_control_response(ChildProc& proc, std::string request_id, ControlResult result) {
  std::string line = control_response_line(request_id, result);
  co_await proc.write_line(std::move(line));
}

}  // namespace tw_agent
