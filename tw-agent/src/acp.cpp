// The ACP driver: the JSON-RPC connection (requests, notifications,
// answers, the reader of the program's output, the exit sequence), session
// start with configuration options, prompts and turns, interrupts and
// permission requests.
#include "tw-agent/src/acp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include <fmt/format.h>

#include "tw-agent/src/tools.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/json/members.hpp"

namespace tw_agent::acp {

namespace asio = boost::asio;
using tw_protocol::timeline::DecisionAllow;
using tw_protocol::timeline::DecisionAnswer;
using tw_protocol::timeline::DecisionDeny;

namespace {

constexpr std::string_view kTarget = "tw_agent::acp";

using tw_protocol::json::member;

std::string dump(const Value& v) { return tw_protocol::json::dump(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Wire lines and small readers

std::string request_line(uint64_t id, std::string_view method, const Value& params) {
  // The id is what ties an answer to its caller: handle looks it up in the pending table. Callers
  // therefore register a waiter under this id before they write the line.
  Value v = Value::object();
  v["id"] = id;
  v["jsonrpc"] = "2.0";
  v["method"] = std::string(method);
  v["params"] = params;
  return dump(v);
}

// Without an id the other side sends no answer, so no waiter is registered and a caller learns
// nothing beyond the write having succeeded.
std::string notification_line(std::string_view method, const Value& params) {
  Value v = Value::object();
  v["jsonrpc"] = "2.0";
  v["method"] = std::string(method);
  v["params"] = params;
  return dump(v);
}

// The id is echoed back as the JSON value the agent sent, not as a number, because JSON-RPC lets
// the requesting side use strings as well.
std::string answer_line(const Value& id, const Value& result) {
  Value v = Value::object();
  v["id"] = id;
  v["jsonrpc"] = "2.0";
  v["result"] = result;
  return dump(v);
}

std::string refusal_line(const Value& id, std::string_view method) {
  Value v = Value::object();
  // -32601 is JSON-RPC's "method not found". Refusing with it, instead of staying silent, keeps
  // the agent from waiting on a request that nobody here will serve.
  v["error"] = Value{{"code", -32601}, {"message", fmt::format("tarnwell does not offer {}", method)}};
  v["id"] = id;
  v["jsonrpc"] = "2.0";
  return dump(v);
}

// The code stays 0 when it is absent or not an integer, the same value that failures raised on
// this side carry (write error, timeout, exit). Without a message string the whole error object is
// dumped in its place, so the text still shows what the agent sent.
RpcFailure failure_of(const Value& error) {
  int64_t code = 0;
  const Value& c = member(error, "code");
  if (c.is_number_integer()) {
    if (c.is_number_unsigned()) {
      uint64_t u = c.get<uint64_t>();
      // An unsigned code above INT64_MAX would come out of the cast as a different number, so it
      // is left at 0.
      if (u <= static_cast<uint64_t>(INT64_MAX)) code = static_cast<int64_t>(u);
    } else {
      code = c.get<int64_t>();
    }
  }
  const Value& m = member(error, "message");
  return RpcFailure(code, m.is_string() ? m.get<std::string>() : dump(error));
}

// Either sign is enough: the code -32000, or "auth" anywhere in the message regardless of ASCII
// case, as in "Authentication required". The lowered copy serves the search alone; the text shown
// quotes the message as it came.
std::string explain_text(std::string_view agent_name, const RpcFailure& failure) {
  std::string lower = failure.message();
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (failure.code == -32000 || lower.find("auth") != std::string::npos)
    return fmt::format("{} needs you to sign in: run it once in a terminal on this computer, then try again ({})",
                       agent_name, failure.message());
  return failure.message();
}

// File and terminal access are declared as not offered because handle serves a single agent
// request, session/request_permission, and refuses the others. Switching a capability on here
// needs a matching branch there.
Value initialize_params() {
  return Value{
      {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
      {"clientInfo", {{"name", "tarnwell"}, {"title", "Tarnwell"}, {"version", "1.0.0"}}},
      {"protocolVersion", 1},
  };
}

Handshake read_handshake(const Value& answer) {
  Handshake hs;
  const Value& caps = member(answer, "agentCapabilities");
  const Value& info = member(answer, "agentInfo");
  // The title is preferred to the name. If the chosen member is not a string, agent_name stays
  // unset and open_session keeps the provider id that start put there.
  const Value& name = info.is_object() && info.contains("title") ? member(info, "title") : member(info, "name");
  if (name.is_string()) hs.agent_name = name.get<std::string>();
  hs.images = member(member(caps, "promptCapabilities"), "image") == Value(true);
  // Resume is announced by the member being present, so an empty object counts as yes, whereas
  // images and loadSession need a literal true.
  hs.can_resume = !member(member(caps, "sessionCapabilities"), "resume").is_null();
  hs.can_load = member(caps, "loadSession") == Value(true);
  return hs;
}

namespace {
// JSON text has to be UTF-8 while a path can hold other bytes. Checking here gives a clear error,
// and start does it before the program is spawned.
std::string utf8_path(const fs::path& p) {
  std::string s = p.string();
  if (!valid_utf8(s)) throw tw::Error("path contains invalid UTF-8 characters");
  return s;
}
}  // namespace

Value mcp_servers(const std::vector<McpServer>& servers) {
  Value list = Value::array();
  for (const auto& s : servers) {
    Value args = Value::array();
    for (const auto& a : s.args) args.push_back(a);
    Value env = Value::array();
    // The environment goes out as a list of name and value objects, not as one object: A=1 becomes
    // [{"name": "A", "value": "1"}].
    for (const auto& [name, value] : s.env) env.push_back(Value{{"name", name}, {"value", value}});
    list.push_back(Value{{"args", std::move(args)}, {"command", utf8_path(s.command)}, {"env", std::move(env)},
                         {"name", s.name}});
  }
  return list;
}

std::vector<std::pair<std::string, std::string>> option_choices(const Value& option) {
  std::vector<std::pair<std::string, std::string>> out;
  const Value& options = member(option, "options");
  if (!options.is_array()) return out;
  auto take = [&](const Value& entry) {
    auto value = str_field(entry, "value");
    if (!value) return;
    out.emplace_back(*value, str_field(entry, "name").value_or(*value));
  };
  // Choices come either flat or in groups that hold their own "options" list. Groups are flattened
  // one level deep in the order given, so a group with a and b followed by a plain c yields a, b,
  // c. An entry without a string value is dropped, and one without a name is labelled with its
  // value.
  for (const auto& entry : options) {
    const Value& group = member(entry, "options");
    if (group.is_array()) {
      for (const auto& inner : group) take(inner);
    } else {
      take(entry);
    }
  }
  return out;
}

ConfigOptions read_config_options(const Value& session_answer) {
  ConfigOptions out;
  const Value& list = member(session_answer, "configOptions");
  // Both pointers point into session_answer, so they hold only while the caller keeps it alive.
  // The first option of each category wins; later ones of the same category are ignored.
  const Value* model = nullptr;
  const Value* effort = nullptr;
  if (list.is_array()) {
    for (const auto& opt : list) {
      auto category = str_field(opt, "category");
      if (!model && category == "model") model = &opt;
      if (!effort && category == "thought_level") effort = &opt;
    }
  }
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  if (effort) {
    out.effort_option = str_field(*effort, "id");
    // The effort choices belong to the session, not to a model, so they are read first and then
    // copied into every model below.
    for (auto& [value, name] : option_choices(*effort)) efforts.push_back(value);
    default_effort = str_field(*effort, "currentValue");
  }
  if (model) {
    out.model_option = str_field(*model, "id");
    out.current_model = str_field(*model, "currentValue");
    for (auto& [value, name] : option_choices(*model)) {
      ModelInfo m;
      m.id = value;
      m.label = name;
      m.efforts = efforts;
      m.default_effort = default_effort;
      // The default is the model the session currently runs. When the agent names no current
      // value, no model is marked.
      m.is_default = out.current_model == value;
      out.models.push_back(std::move(m));
    }
  }
  return out;
}

// The text block comes first and is present even when the text is empty. With with_images false
// the attachments are left out silently; send reports that to the user.
Value prompt_blocks(const std::string& text, const std::vector<ImageAttachment>& images, bool with_images) {
  Value blocks = Value::array();
  blocks.push_back(Value{{"text", text}, {"type", "text"}});
  if (with_images)
    for (const auto& img : images)
      blocks.push_back(Value{{"data", img.data_base64}, {"mimeType", img.media_type}, {"type", "image"}});
  return blocks;
}

// The refusal and cancelled reasons are judged before the interrupted flag, so a refusal gives
// Failed either way and "cancelled" gives Interrupted even if nobody here asked for it. Any other
// reason, including the empty string on_prompt_done passes when stopReason is missing, counts as
// Completed unless the turn was interrupted. "max_tokens" without an interrupt is thus Completed
// plus a notice.
StopResult stop_result(std::string_view stop_reason, bool interrupted) {
  StopResult r;
  if (stop_reason == "refusal") {
    r.outcome = TurnOutcome::Failed;
    r.error = "The agent refused to continue";
    return r;
  }
  if (stop_reason == "cancelled") {
    r.outcome = TurnOutcome::Interrupted;
    return r;
  }
  r.outcome = interrupted ? TurnOutcome::Interrupted : TurnOutcome::Completed;
  if (stop_reason == "max_tokens" || stop_reason == "max_turn_requests")
    r.notice = fmt::format("The agent stopped early ({})", stop_reason);
  return r;
}

std::optional<double> turn_cost(std::optional<double> cost, std::optional<double> base) {
  if (!cost || !base) return std::nullopt;
  double d = *cost - *base;
  return d < 0 ? 0.0 : d;
}

// An empty result means the user has to be asked. Reading kinds pass in every mode and Full passes
// everything. An edit is denied in ReadOnly, allowed in Auto and asked about in Ask, while a move
// or delete is still asked about in Auto. Kinds such as "execute" are asked about in each mode but
// Full.
std::optional<PermissionDecision> auto_decision(uint8_t mode, std::string_view kind) {
  // The mode is stored as a plain number, so a value past the last mode falls back to asking.
  if (mode > AccessMode::Full) mode = AccessMode::Ask;
  const PermissionDecision allow = DecisionAllow{false};
  const PermissionDecision deny = DecisionDeny{std::nullopt, false};
  if (kind == "read" || kind == "search" || kind == "think" || kind == "fetch") return allow;
  if (mode == AccessMode::Full) return allow;
  if (kind == "edit") {
    if (mode == AccessMode::ReadOnly) return deny;
    if (mode == AccessMode::Auto) return allow;
    return std::nullopt;
  }
  if (kind == "move" || kind == "delete") {
    if (mode == AccessMode::ReadOnly) return deny;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<PermissionDecision> auto_decision(AccessMode mode, std::string_view kind) {
  return auto_decision(static_cast<uint8_t>(AccessMode::Value(mode)), kind);
}

// Maps a decision to one of the options the agent offered, since the answer must name an option
// id. A decision that is neither a remembered allow nor a denial takes the allow_once order.
Value choose(const std::vector<std::pair<std::string, std::string>>& options, const PermissionDecision& decision) {
  std::string_view first = "allow_once", second = "allow_always";
  if (const auto* allow = decision.get_if<DecisionAllow>(); allow && allow->remember) {
    first = "allow_always";
    second = "allow_once";
  } else if (decision.get_if<DecisionDeny>()) {
    first = "reject_once";
    second = "reject_always";
  }
  // The outer loop runs over the kinds, so preference beats the agent's order. A plain allow with
  // options (x, allow_always) and (y, reject_once) finds no allow_once and then selects x. If
  // neither sought kind is offered, the outcome is "cancelled".
  for (std::string_view sought : {first, second})
    for (const auto& [id, kind] : options)
      if (kind == sought) return Value{{"optionId", id}, {"outcome", "selected"}};
  return Value{{"outcome", "cancelled"}};
}

std::vector<std::pair<std::string, std::string>> read_options(const Value& options) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!options.is_array()) return out;
  for (const auto& o : options) {
    auto id = str_field(o, "optionId");
    auto kind = str_field(o, "kind");
    // An option lacking its id or kind is skipped: choose matches by kind and answers with the id,
    // so it needs both.
    if (id && kind) out.emplace_back(*id, *kind);
  }
  return out;
}

// The dumped id loses its surrounding quotes before it is joined to the prefix: with prefix "p-",
// the number 7 gives "p-7" and the string "ab" gives "p-ab". The result is a key for the table
// only; the agent is answered with the original id kept in PendingPermission.
std::string permission_request_id(std::string_view prefix, const Value& id) {
  std::string text = dump(id);
  std::string_view v = text;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(prefix) + std::string(v);
}

// ---------------------------------------------------------------------------
// Waiters

struct Waiter {
  // Room for one result lets deliver return at once, even before anyone receives: the result waits
  // in the channel. A further result would find it full and be dropped.
  asio::experimental::concurrent_channel<void(boost::system::error_code, RpcResult)> ch;
  explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
  void deliver(RpcResult r) { ch.try_send(boost::system::error_code{}, std::move(r)); }
};

// An aborted operation is passed on as an exception. Any other channel error becomes an empty
// result, which the callers read as the agent having exited.
tw::Task<std::optional<RpcResult>> receive(std::shared_ptr<Waiter> w) {
  auto [ec, r] = co_await w->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::nullopt;
  co_return std::move(r);
}

namespace {

// Lets request run the wait under within, which reports only whether the task finished in time.
// The result comes out through the reference, so the variable behind it must outlive this task.
tw::Task<void> receive_into(std::shared_ptr<Waiter> w, std::optional<RpcResult>& out) {
  out = co_await receive(std::move(w));
}

}  // namespace

std::shared_ptr<Waiter> Shared::register_waiter(const asio::any_io_executor& ex, uint64_t id) {
  auto w = std::make_shared<Waiter>(ex);
  std::lock_guard lk(pending_mu);
  pending[id] = w;
  return w;
}

// Finding and removing happen under one lock, so whoever gets the waiter is the one to deliver.
// The answer in handle, the cancel watch and the exit sequence may compete for it; null tells the
// loser that there is nothing left to do.
std::shared_ptr<Waiter> Shared::take_waiter(uint64_t id) {
  std::lock_guard lk(pending_mu);
  auto it = pending.find(id);
  if (it == pending.end()) return nullptr;
  auto w = std::move(it->second);
  pending.erase(it);
  return w;
}

// ---------------------------------------------------------------------------
// Connection

tw::Task<void> Shared::emit(ProviderEvent ev) { co_await events.send(std::move(ev)); }

// Must not be awaited from within handle: the answer is read by the same loop that is waiting for
// handle to return, so the call could only run into its time limit.
tw::Task<Value> Shared::request(std::string method, Value params) {
  auto ex = co_await asio::this_coro::executor;
  uint64_t id = next_id.fetch_add(1);
  // Registered before the line is written, because the agent may answer before write_line has
  // returned here.
  auto w = register_waiter(ex, id);
  std::optional<tw::Error> write_error;
  try {
    co_await proc->write_line(request_line(id, method, params));
  } catch (...) {
    write_error = tw::to_error(std::current_exception());
  }
  if (write_error) {
    take_waiter(id);
    throw RpcFailure(0, fmt::format("{}: {}", method, write_error->chain()));
  }
  std::optional<RpcResult> got;
  bool in_time = co_await within(kRequestLimit, receive_into(w, got));
  if (!in_time) {
    // With the waiter gone, an answer that comes after the limit finds no entry in handle and is
    // dropped.
    take_waiter(id);
    throw RpcFailure(0, fmt::format("{}: no answer within {}s", method, kRequestLimit.count()));
  }
  if (!got) throw RpcFailure(0, fmt::format("{}: the agent exited ({})", method, proc->stderr_tail()));
  // The method is put before the message for the reader, but the code is kept as it was, since
  // explain_text still tests it for -32000.
  if (auto* f = std::get_if<RpcFailure>(&*got)) throw RpcFailure(f->code, fmt::format("{}: {}", method, f->message()));
  co_return std::move(std::get<Value>(*got));
}

tw::Task<void> Shared::notify(std::string method, Value params) {
  co_await proc->write_line(notification_line(method, params));
}

tw::Task<void> Shared::respond_rpc(Value id, Value result) { co_await proc->write_line(answer_line(id, result)); }

// Three shapes are told apart: a method without an id is a notification, a method with an id is a
// request from the agent, and no method means an answer to one of ours. The message is taken by
// value so that the references into it stay valid across the suspensions below.
tw::Task<void> Shared::handle(Value msg) {
  auto method = str_field(msg, "method");
  const Value& id = member(msg, "id");
  if (method) {
    if (id.is_null()) {
      if (*method == "session/update") co_await on_update(member(member(msg, "params"), "update"));
      co_return;
    }
    if (*method == "session/request_permission") {
      co_await on_agent_request(id, member(msg, "params"));
    } else {
      co_await proc->write_line(refusal_line(id, *method));
    }
    co_return;
  }
  if (!id.is_number_unsigned()) co_return;  // non-negative integers only
  auto w = take_waiter(id.get<uint64_t>());
  // No waiter means the answer is late (the request timed out or the cancel watch ended it) or
  // carries an id that was not pending.
  if (!w) co_return;
  const Value& error = member(msg, "error");
  if (!error.is_null())
    w->deliver(failure_of(error));
  else
    w->deliver(member(msg, "result"));
}

namespace {

// Lines are handled strictly one after another: the next is not read until handle has finished, so
// events leave in the order the agent wrote them. A bad line costs only itself, whereas the end of
// output or any other read failure leads to the exit sequence.
tw::Task<void> read_output(std::shared_ptr<Shared> sh, StdoutLines out) {
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await out.next();
    } catch (const LineTooLong& e) {
      // Read past without being kept; the lines after it are read as usual.
      tw::log::warn(kTarget, "acp: {}, skipped", e.message());
      continue;
    } catch (...) {
      tw::log::warn(kTarget, "acp: stdout read failed: {}", tw::to_error(std::current_exception()).chain());
      break;
    }
    if (!line) break;
    if (line->find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    Value msg;
    try {
      msg = tw_protocol::json::parse(*line);
    } catch (const std::exception& e) {
      tw::log::warn(kTarget, "acp: unparseable line ({})", e.what());
      continue;
    }
    try {
      co_await sh->handle(std::move(msg));
    } catch (...) {
      // A line the agent should have had (a refusal, an automatic answer)
      // could not be written; the program is stopping or stopped.
      tw::log::warn(kTarget, "acp: {}", tw::to_error(std::current_exception()).chain());
    }
  }
  // Reached after the loop, so answers already read have gone to their waiters before the exit
  // sequence fails the remaining ones.
  std::optional<std::string> exit = co_await sh->proc->wait_exit();
  co_await sh->finish_dangling_turn(std::move(exit));
}

}  // namespace

tw::Task<void> Shared::finish_dangling_turn(std::optional<std::string> exit) {
  // Set before the waiters are failed: on_prompt_done checks it when it wakes with a failure and
  // then leaves the turn to this function, which has the exit text.
  exited = true;
  std::map<uint64_t, std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lk(pending_mu);
    // Swapped out so that the deliveries run without the lock held.
    waiting.swap(pending);
  }
  for (auto& [id, w] : waiting) w->deliver(RpcFailure(0, "agent process exited"));
  bool was_running = false;
  {
    std::lock_guard lk(state_mu);
    // The exchange decides who reports the end of the turn. If on_prompt_done got there first this
    // yields false, and only the exit is reported.
    was_running = std::exchange(state.turn_running, false);
    state.prompt_id.reset();
  }
  // Open requests are reported resolved before the turn's end, so none of them outlives its turn.
  co_await cancel_permissions();
  if (was_running) {
    co_await close_text();
    TurnSummary summary;
    summary.outcome = TurnOutcome::Failed;
    summary.error = exit.value_or("the agent exited mid-turn");
    ProviderEvent::TurnEnded ended{std::move(summary)};
    co_await emit(std::move(ended));
  }
  ProviderEvent::Exited done{std::move(exit)};
  co_await emit(std::move(done));
}

// ---------------------------------------------------------------------------
// Session start

namespace {

tw::Task<Value> resume_session(const AcpDriver& d, const Handshake& hs, Value params) {
  std::string method;
  if (hs.can_resume) {
    method = "session/resume";
  } else if (hs.can_load) {
    method = "session/load";
  } else {
    throw tw::Error("this agent cannot resume sessions");
  }
  bool load = method == "session/load";
  if (load) {
    std::lock_guard lk(d.shared->state_mu);
    // Set before the request goes out, because the agent can send updates of the old conversation
    // ahead of its answer. The failure is held back below so that the flag is cleared on both
    // outcomes.
    d.shared->state.replaying = true;
  }
  std::optional<RpcFailure> failure;
  Value answer;
  try {
    answer = co_await d.request(method, std::move(params));
  } catch (const RpcFailure& f) {
    failure = f;
  }
  if (load) {
    std::lock_guard lk(d.shared->state_mu);
    d.shared->state.replaying = false;
  }
  if (failure) throw d.explain(*failure);
  co_return answer;
}

tw::Task<Value> new_session(const AcpDriver& d, Value params) {
  Value answer;
  std::optional<RpcFailure> failure;
  try {
    answer = co_await d.request("session/new", std::move(params));
  } catch (const RpcFailure& f) {
    failure = f;
  }
  if (failure) throw d.explain(*failure);
  co_return answer;
}

// The session is opened in a fixed order: handshake, resume if asked for, a new session if there
// is none yet, then the options and last the started event. Each later step needs what an earlier
// one stored in the shared state.
tw::Task<void> open_session(AcpDriver d, StartOptions opts, Value mcp, std::string cwd) {
  Value init;
  std::optional<RpcFailure> failure;
  try {
    init = co_await d.request("initialize", initialize_params());
  } catch (const RpcFailure& f) {
    failure = f;
  }
  if (failure) throw d.explain(*failure).context("the agent did not answer the ACP handshake");

  Handshake hs = read_handshake(init);
  {
    std::lock_guard lk(d.shared->state_mu);
    if (hs.agent_name) d.shared->state.agent_name = *hs.agent_name;
    d.shared->state.images = hs.images;
  }

  Value answer;
  std::optional<std::string> session_id;
  if (opts.resume) {
    Value params{{"cwd", cwd}, {"mcpServers", mcp}, {"sessionId", *opts.resume}};
    // A failed resume is not fatal: it becomes a warning and the code below opens a new session.
    // The error is carried out of the handler because C++ does not allow co_await inside one.
    std::optional<tw::Error> resume_error;
    try {
      answer = co_await resume_session(d, hs, std::move(params));
      session_id = *opts.resume;
    } catch (...) {
      resume_error = tw::to_error(std::current_exception());
    }
    if (resume_error) {
      tw::log::warn(kTarget, "acp: resume {} failed: {}", *opts.resume, resume_error->chain());
      ProviderEvent::Notice notice{"resume_failed",
                                   fmt::format("Could not resume the previous session: {}", resume_error->message()),
                                   NoticeLevel::Warning};
      co_await d.shared->emit(std::move(notice));
    }
  }
  if (!session_id) {
    Value params{{"cwd", cwd}, {"mcpServers", mcp}};
    answer = co_await new_session(d, std::move(params));
    session_id = str_field(answer, "sessionId");
    if (!session_id) throw tw::Error("session/new returned no sessionId");
  }

  ConfigOptions config = read_config_options(answer);
  {
    std::lock_guard lk(d.shared->state_mu);
    // Stored before the option calls below, since set_option reads the session and option ids from
    // here and throws without them.
    d.shared->state.session_id = session_id;
    d.shared->state.model_option = config.model_option;
    d.shared->state.effort_option = config.effort_option;
  }
  if (!config.models.empty()) {
    ProviderEvent::Models models{config.models};
    co_await d.shared->emit(std::move(models));
  }

  std::optional<std::string> current = config.current_model;
  // Sent only when the session names a current model and another one was asked for.
  if (opts.model && current && *opts.model != *current) {
    std::optional<tw::Error> err;
    try {
      co_await d.set_option(OptionKind::Model, *opts.model);
      // Changed only once the agent has accepted it, so SessionStarted names the model in effect
      // even when the request failed.
      current = opts.model;
    } catch (...) {
      err = tw::to_error(std::current_exception());
    }
    if (err) tw::log::warn(kTarget, "acp: setting model {} failed: {}", *opts.model, err->chain());
  }
  if (opts.effort) {
    std::optional<tw::Error> err;
    try {
      co_await d.set_option(OptionKind::Effort, *opts.effort);
    } catch (...) {
      err = tw::to_error(std::current_exception());
    }
    if (err) tw::log::debug(kTarget, "acp: setting effort {} failed: {}", *opts.effort, err->chain());
  }
  ProviderEvent::SessionStarted started{*session_id, current};
  co_await d.shared->emit(std::move(started));
}

}  // namespace

tw::Task<AcpDriver> AcpDriver::start(StartOptions opts, EventSender events) {
  // The selection, the working directory and the server list are checked before the spawn, so an
  // error in them leaves no process behind.
  ensure_safe_selection(opts.model, opts.effort);
  std::string cwd = utf8_path(opts.cwd);
  Value mcp = mcp_servers(opts.mcp_servers);

  auto ex = co_await asio::this_coro::executor;
  auto spawned = ChildProc::spawn(ex, opts.program, opts.args, opts.cwd, opts.env);

  State st;
  st.agent_name = std::string(opts.provider.id());
  // Kept until the first send, which puts them in front of its prompt. Blank instructions are
  // dropped so they do not add empty lines there.
  if (opts.instructions && !tw::is_blank_ascii(*opts.instructions)) st.instructions = opts.instructions;
  st.mode = static_cast<uint8_t>(AccessMode::Value(opts.mode));
  auto sh = std::make_shared<Shared>(std::move(events), request_prefix("acp", opts.agent_id), std::move(st));
  sh->proc = spawned.proc;
  // The reader has to run before open_session, because the answers that function awaits arrive
  // through it. It uses sh->proc, which is therefore set first.
  tw::spawn(ex, read_output(sh, std::move(spawned.out)), "acp reader");

  AcpDriver d{spawned.proc, sh};
  std::exception_ptr failed;
  try {
    co_await open_session(d, std::move(opts), std::move(mcp), std::move(cwd));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // The whole process group is killed, so that helpers the agent started in it go too. The
    // caller gets no driver on this path and could not stop them itself.
    d.process->signal_group(SIGKILL);
    std::rethrow_exception(failed);
  }
  co_return d;
}

tw::Task<Value> AcpDriver::request(std::string method, Value params) const {
  co_return co_await shared->request(std::move(method), std::move(params));
}

tw::Task<void> AcpDriver::notify(std::string method, Value params) const {
  co_await shared->notify(std::move(method), std::move(params));
}

tw::Task<void> AcpDriver::respond_rpc(Value id, Value result) const {
  co_await shared->respond_rpc(std::move(id), std::move(result));
}

tw::Error AcpDriver::explain(const RpcFailure& failure) const {
  std::string name;
  {
    std::lock_guard lk(shared->state_mu);
    name = shared->state.agent_name;
  }
  return tw::Error(explain_text(name, failure));
}

tw::Task<void> AcpDriver::set_option(OptionKind which, std::string value) const {
  // Copied out under the lock and used after it: a mutex must not be held across a co_await, where
  // the coroutine may resume on another thread.
  std::optional<std::string> session, option;
  {
    std::lock_guard lk(shared->state_mu);
    session = shared->state.session_id;
    option = which == OptionKind::Model ? shared->state.model_option : shared->state.effort_option;
  }
  if (!session || !option) throw tw::Error("the agent has no such option");
  Value params{{"configId", *option}, {"sessionId", *session}, {"value", value}};
  std::optional<RpcFailure> failure;
  try {
    co_await request("session/set_config_option", std::move(params));
  } catch (const RpcFailure& f) {
    failure = f;
  }
  if (failure) throw explain(*failure);
}

// A model that cannot be set is an error for the caller, while an effort that cannot be set is
// merely logged. The model goes first, so its failure leaves the effort untouched.
tw::Task<void> AcpDriver::set_model(std::optional<std::string> model, std::optional<std::string> effort) const {
  ensure_safe_selection(model, effort);
  if (model) co_await set_option(OptionKind::Model, *model);
  if (effort) {
    std::optional<tw::Error> err;
    try {
      co_await set_option(OptionKind::Effort, *effort);
    } catch (...) {
      err = tw::to_error(std::current_exception());
    }
    if (err) tw::log::debug(kTarget, "acp: effort {} not applied: {}", *effort, err->chain());
  }
}

// ---------------------------------------------------------------------------
// Prompts and turns

namespace {

// Waits for a prompt's answer and ends the turn. Only the path that takes the
// turn from running to ended reports TurnEnded, so a turn is never reported
// twice: when the program exits, the exit sequence ends the turn instead.
tw::Task<void> on_prompt_done(std::shared_ptr<Shared> sh, std::shared_ptr<Waiter> w) {
  std::optional<RpcResult> got = co_await receive(w);
  if (!got) got = RpcFailure(0, "agent exited");
  const RpcFailure* failure = std::get_if<RpcFailure>(&*got);
  if (failure && sh->exited) co_return;  // the exit sequence ends this turn

  co_await sh->close_text();
  bool interrupted = false;
  std::optional<double> cost;
  std::optional<uint64_t> duration_ms;
  {
    std::lock_guard lk(sh->state_mu);
    // Pairs with the exchange in finish_dangling_turn: the second to arrive finds the turn already
    // ended and reports nothing.
    if (!std::exchange(sh->state.turn_running, false)) co_return;
    sh->state.prompt_id.reset();
    cost = turn_cost(sh->state.cost, sh->state.turn_cost_base);
    interrupted = std::exchange(sh->state.interrupted, false);
    if (auto started = std::exchange(sh->state.turn_started, std::nullopt)) {
      auto d = tw::SteadyClock::now() - *started;
      duration_ms = static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
  }
  co_await sh->cancel_permissions();

  TurnSummary summary;
  summary.duration_ms = duration_ms;
  summary.cost_usd = cost;
  std::optional<std::string> notice;
  if (failure) {
    // A failure after an interrupt is how the cancel watch ends a prompt, so it counts as
    // Interrupted and carries no error text.
    summary.outcome = interrupted ? TurnOutcome::Interrupted : TurnOutcome::Failed;
    if (!interrupted) summary.error = failure->message();
  } else {
    const Value& answer = std::get<Value>(*got);
    const Value& reason = member(answer, "stopReason");
    StopResult r = stop_result(reason.is_string() ? reason.get<std::string>() : std::string(), interrupted);
    summary.outcome = r.outcome;
    summary.error = r.error;
    notice = r.notice;
    const Value& usage = member(answer, "usage");
    const Value& in = member(usage, "inputTokens");
    const Value& out = member(usage, "outputTokens");
    if (in.is_number_unsigned()) summary.input_tokens = in.get<uint64_t>();
    if (out.is_number_unsigned()) summary.output_tokens = out.get<uint64_t>();
  }
  if (notice) {
    ProviderEvent::Notice n{"turn_limit", std::move(*notice), NoticeLevel::Warning};
    co_await sh->emit(std::move(n));
  }
  ProviderEvent::TurnEnded ended{std::move(summary)};
  co_await sh->emit(std::move(ended));
}

// Ends a cancelled prompt that the agent does not finish within the grace
// period: its waiter gets a failure, and the turn ends as interrupted.
tw::Task<void> cancel_watch(std::weak_ptr<Shared> weak, uint64_t prompt_id) {
  tw::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kCancelGrace);
  co_await timer.async_wait(asio::use_awaitable);
  // The weak pointer keeps a waiting watch from holding the shared state alive through the grace
  // period. Prompt ids come from a counter, so a watch that wakes late cannot hit a newer prompt;
  // it finds no waiter and stops.
  auto sh = weak.lock();
  if (!sh) co_return;
  auto w = sh->take_waiter(prompt_id);
  if (!w) co_return;
  tw::log::warn(kTarget, "acp: the agent did not end the cancelled prompt within {}s; ending the turn",
                kCancelGrace.count());
  w->deliver(RpcFailure(0, fmt::format("session/prompt: no answer within {}s of the cancel", kCancelGrace.count())));
}

}  // namespace

tw::Task<void> AcpDriver::send(TurnInput input) const {
  std::optional<std::string> instructions;
  std::string session;
  bool images = false;
  {
    std::lock_guard lk(shared->state_mu);
    auto& st = shared->state;
    // Tested and set under the same lock, so of two sends at once one throws instead of both
    // starting a turn.
    if (st.turn_running) throw tw::Error("a turn is already running");
    if (!st.session_id) throw tw::Error("no ACP session");
    st.turn_running = true;
    st.interrupted = false;
    st.turn += 1;
    st.turn_started = tw::SteadyClock::now();
    st.turn_cost_base = st.cost;
    // Taken out, not copied, so the instructions go with one prompt only. "Be brief" and the input
    // "Hi" are sent as "Be brief", an empty line, then "Hi".
    instructions = std::exchange(st.instructions, std::nullopt);
    images = st.images;
    session = *st.session_id;
  }
  std::string text = instructions ? fmt::format("{}\n\n{}", *instructions, input.text) : input.text;
  if (!input.images.empty() && !images) {
    ProviderEvent::Notice notice{"images_unsupported", "This agent does not accept images; sent the text only",
                                 NoticeLevel::Warning};
    co_await shared->emit(std::move(notice));
  }
  ProviderEvent started = ProviderEvent::TurnStarted();
  // Reported before the prompt is written, so no update the agent sends for this turn can precede
  // its start.
  co_await shared->emit(std::move(started));

  auto ex = co_await asio::this_coro::executor;
  uint64_t id = shared->next_id.fetch_add(1);
  auto w = shared->register_waiter(ex, id);
  {
    std::lock_guard lk(shared->state_mu);
    shared->state.prompt_id = id;
  }
  Value params{{"prompt", prompt_blocks(text, input.images, images)}, {"sessionId", session}};
  std::exception_ptr failed;
  try {
    co_await process->write_line(request_line(id, "session/prompt", params));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // on_prompt_done has not been spawned on this path, so the waiter and the running mark are
    // undone here; otherwise the next send would be told that a turn is still running.
    shared->take_waiter(id);
    {
      std::lock_guard lk(shared->state_mu);
      shared->state.turn_running = false;
      shared->state.prompt_id.reset();
    }
    std::rethrow_exception(failed);
  }
  // The wait goes on in the background, so send returns once the prompt is written. Unlike request
  // it has no time limit, as a turn may take long. An answer that comes before the task starts is
  // held in the waiter.
  tw::spawn(ex, on_prompt_done(shared, std::move(w)), "acp prompt");
}

tw::Task<void> AcpDriver::steer(TurnInput) const {
  throw tw::Error("ACP agents take one prompt at a time");
  // Makes this function a coroutine, so the error is thrown when the task is awaited and not at
  // the call.
  co_return;
}

namespace {

// Marks the running turn interrupted: however it ends from now on, it ends
// as interrupted. Yields what cancel_turn needs, or nothing when no turn runs.
struct Cancel {
  std::string session;
  std::optional<uint64_t> prompt;
  bool first = false;  // the turn's first interrupt: it starts the cancel watch
};
std::optional<Cancel> mark_interrupted(Shared& sh) {
  std::lock_guard lk(sh.state_mu);
  auto& st = sh.state;
  if (!st.turn_running || !st.session_id) return std::nullopt;
  // The last member is read before the flag is set on the next line, so it is true for the first
  // interrupt of a turn and false for later ones.
  Cancel c{*st.session_id, st.prompt_id, !st.interrupted};
  st.interrupted = true;
  return c;
}

tw::Task<void> cancel_turn(const AcpDriver& d, Cancel c) {
  // The open requests are taken and reported resolved before the cancel goes
  // out: once it is out the agent may end the turn at any moment, and a
  // request reported after the turn's end would outlive its turn.
  std::map<std::string, PendingPermission> entries;
  {
    std::lock_guard lk(d.shared->permissions_mu);
    entries.swap(d.shared->permissions);
  }
  for (auto& [request_id, entry] : entries) {
    ProviderEvent::PermissionResolved resolved{request_id};
    co_await d.shared->emit(std::move(resolved));
  }
  Value params{{"sessionId", c.session}};
  co_await d.notify("session/cancel", std::move(params));
  // A repeated interrupt sends the cancel again but starts no second watch; the grace period runs
  // from the first one.
  if (c.first && c.prompt) {
    auto ex = co_await asio::this_coro::executor;
    tw::spawn(ex, cancel_watch(d.shared, *c.prompt), "acp cancel watch");
  }
  for (auto& [request_id, entry] : entries) {
    // The agent's requests still need their JSON-RPC answers, which is why the entries were kept
    // after being reported. The nesting is that of the other answers: "outcome" holds the object
    // choose would have built.
    Value result{{"outcome", {{"outcome", "cancelled"}}}};
    co_await d.respond_rpc(entry.id, std::move(result));
  }
}

}  // namespace

tw::Task<void> AcpDriver::interrupt() const {
  if (auto c = mark_interrupted(*shared)) co_await cancel_turn(*this, std::move(*c));
}

// Takes effect for requests that arrive from now on; those already waiting for the user stay open.
void AcpDriver::set_mode(AccessMode mode) const {
  std::lock_guard lk(shared->state_mu);
  shared->state.mode = static_cast<uint8_t>(AccessMode::Value(mode));
}

tw::Task<void> AcpDriver::respond(std::string request_id, PermissionDecision decision) const {
  // The request leaves the table before its answer goes out: the agent may
  // end the turn as soon as it has the answer, and the turn's end reports
  // whatever is still in the table as resolved.
  PendingPermission entry;
  {
    std::lock_guard lk(shared->permissions_mu);
    auto it = shared->permissions.find(request_id);
    if (it == shared->permissions.end()) throw tw::Error("permission request is no longer pending");
    // Leaving the table under the lock also means that a second answer to the same request throws
    // instead of reaching the agent.
    entry = std::move(it->second);
    shared->permissions.erase(it);
  }
  // A denial that stops the turn marks it first, so the turn ends interrupted
  // even when the agent finishes before the cancel reaches it.
  const auto* deny = decision.get_if<DecisionDeny>();
  std::optional<Cancel> cancel;
  if (deny && deny->interrupt) cancel = mark_interrupted(*shared);
  Value result{{"outcome", choose(entry.options, decision)}};
  std::exception_ptr failed;
  try {
    co_await respond_rpc(entry.id, std::move(result));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Not delivered: the request is still open.
    std::lock_guard lk(shared->permissions_mu);
    // The original id and options go back under the same key, so the user's answer can be tried
    // again.
    shared->permissions.emplace(request_id, std::move(entry));
    std::rethrow_exception(failed);
  }
  if (!cancel) co_return;
  std::optional<tw::Error> err;
  try {
    co_await cancel_turn(*this, std::move(*cancel));
  } catch (...) {
    err = tw::to_error(std::current_exception());
  }
  // The denial itself has reached the agent, so a cancel that fails is logged and not thrown; an
  // error would suggest that the answer was lost.
  if (err) tw::log::warn(kTarget, "denial delivered, but interrupt failed: {}", err->chain());
}

tw::Task<void> AcpDriver::shutdown() const { co_await process->kill(); }

// ---------------------------------------------------------------------------
// Permission requests of the agent

tw::Task<void> Shared::cancel_permissions() {
  // Reports the requests as resolved but sends the agent no answers, unlike cancel_turn: its
  // callers run once the turn is over or the program has exited.
  std::map<std::string, PendingPermission> entries;
  {
    std::lock_guard lk(permissions_mu);
    entries.swap(permissions);
  }
  for (auto& [request_id, entry] : entries) {
    ProviderEvent::PermissionResolved resolved{request_id};
    co_await emit(std::move(resolved));
  }
}

tw::Task<void> Shared::on_agent_request(Value id, const Value& params) {
  const Value& tool_call = member(params, "toolCall");
  std::string call_id = str_field(tool_call, "toolCallId").value_or("");
  auto options = read_options(member(params, "options"));

  std::string kind;
  ToolDetail detail;
  uint8_t mode = AccessMode::Ask;
  {
    std::lock_guard lk(state_mu);
    // The request may give just part of what is known about the call. Its own kind wins, then the
    // one recorded for this call id, then "other"; the detail is merged into the recorded one in
    // the same way and stored back.
    auto it = state.tools.find(call_id);
    auto given = str_field(tool_call, "kind");
    if (given)
      kind = *given;
    else if (it != state.tools.end())
      kind = it->second.kind;
    else
      kind = "other";
    detail = it != state.tools.end() ? merge_detail(it->second.detail, tool_call) : detail_for(kind, tool_call);
    state.tools[call_id] = OpenTool{kind, detail};
    mode = state.mode;
  }

  // A request settled by the mode is answered at once and does not show up as an event or in the
  // table. With mode Auto, kind "edit" and an option (ok, allow_once), the agent gets "ok" as
  // selected.
  if (auto decision = auto_decision(mode, kind)) {
    Value result{{"outcome", choose(options, *decision)}};
    co_await respond_rpc(std::move(id), std::move(result));
    co_return;
  }

  PermissionItem item;
  item.request_id = permission_request_id(prefix, id);
  item.kind = tw_protocol::timeline::PermissionKind::Tool;
  item.tool_name = kind == "execute" ? "commandExecution" : kind;
  if (const auto* shell = detail.get_if<ToolDetail::Shell>())
    item.title = shell->command;
  else if (const auto* read = detail.get_if<ToolDetail::Read>())
    item.title = read->path;
  else if (const auto* edit = detail.get_if<ToolDetail::Edit>())
    item.title = edit->path;
  else if (const auto* write = detail.get_if<ToolDetail::Write>())
    item.title = write->path;
  else
    item.title = str_field(tool_call, "title").value_or(kind);
  item.detail = detail;
  item.input = params;
  {
    std::lock_guard lk(permissions_mu);
    // Entered before the event goes out, so that a respond made as soon as the event is seen finds
    // the request.
    permissions[item.request_id] = PendingPermission{std::move(id), std::move(options)};
  }
  ProviderEvent::Permission ev{std::move(item)};
  co_await emit(std::move(ev));
}

}  // namespace tw_agent::acp
