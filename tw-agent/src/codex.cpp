// The Codex driver: start-up, requests, the reader task, the program's exit,
// and the operations the agent's actor calls (turns, steering, interrupts,
// answers to the program's requests).
#include "tw-agent/src/codex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <variant>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/json/lenient.hpp"
#include "tw-protocol/src/json/raw_text.hpp"
#include "tw-agent/src/models.hpp"
#include "tw-agent/src/tools.hpp"

namespace tw_agent::codex {

namespace asio = boost::asio;
namespace json = tw_protocol::json;
using tw_protocol::timeline::DecisionAllow;
using tw_protocol::timeline::DecisionAnswer;
using tw_protocol::timeline::DecisionDeny;

namespace {

// Runs a child program that exchanges one JSON message per line. CodexDriver::start spawns it,
// starts read_loop on its stdout and then does the handshake. A request stores a Waiter in
// `pending` under its id, writes its line and sleeps until the reader hands over the matching
// reply. handle_line sorts the other lines into notifications and requests from the program, which
// respond answers later. Pending requests, turn state and approvals each have their own mutex, and
// none is held across a co_await. When stdout ends, read_loop fails the waiting requests, closes a
// running turn and emits Exited last.
constexpr std::string_view kLog = "tw_agent::codex";

// State holds the mode as a plain byte. Values 0 to 3 convert back directly, and a larger one, say
// 4, falls back to Ask.
AccessMode mode_of(uint8_t byte) { return byte <= 3 ? AccessMode(AccessMode::Value(byte)) : AccessMode(AccessMode::Ask); }

Value initialize_params() {
  Value p = Value::object();
  p["capabilities"] = Value{{"experimentalApi", true}};
  p["clientInfo"] = Value{{"name", "tarnwell"}, {"title", "tarnwell"}, {"version", "1.0.0"}};
  return p;
}

// Errors are dropped, so a file that is already gone does not stop the rest from being removed.
// The same path can come here twice, from a failed send and from finish_dangling_turn.
void remove_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

using Reply = std::variant<Value, std::string>;  // a result, or an error text

// One-shot mailbox between a requester and the reader. Its capacity of 1 lets try_send store the
// reply even when the requester is still inside its write and has not begun to receive; with no
// buffer that early reply would be lost.
struct Waiter {
  asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)> ch;
  explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
};

namespace {

Task<void> receive_reply(std::shared_ptr<Waiter> w, std::optional<Reply>& out) {
  // as_tuple delivers a receive error as a value instead of throwing. `out` then stays empty,
  // which request tells apart from both an answer and a timeout.
  auto [ec, reply] = co_await w->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) out.emplace(std::move(reply));
}

}  // namespace

Shared::Shared(std::string prefix_, EventSender events_, std::shared_ptr<ChildProc> proc_, std::string cwd_)
    : prefix(std::move(prefix_)), events(std::move(events_)), proc(std::move(proc_)), cwd(std::move(cwd_)) {}

Task<void> Shared::emit(ProviderEvent ev) {
  // The offer comes first because it needs no suspension. The event is moved only into the awaited
  // send, after the offer was refused.
  if (!events.offer(ev)) co_await events.send(std::move(ev));
}

Task<void> Shared::write(const Value& message) { co_await proc->write_line(json::dump(message)); }

// Returns the result member of the answer. An error answer, a timeout and a closed channel all
// throw with the method name in front, such as "turn/start: no such model", while a failed write
// rethrows its own exception. Each path out leaves no entry for this id in `pending`.
Task<Value> Shared::request(std::string method, Value params) {
  auto ex = co_await asio::this_coro::executor;
  const uint64_t id = next_id.fetch_add(1);
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lk(pending_mu);
    // Registered before the line is written, since the reader may see the answer before write
    // returns, and handle drops an answer whose id it cannot find.
    pending[id] = waiter;
  }
  Value msg = Value::object();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  std::exception_ptr write_error;
  try {
    co_await write(msg);
  } catch (...) {
    write_error = std::current_exception();
  }
  if (write_error) {
    std::lock_guard lk(pending_mu);
    pending.erase(id);
    std::rethrow_exception(write_error);
  }
  std::optional<Reply> reply;
  const bool answered = co_await within(kRequestLimit, receive_reply(waiter, reply));
  if (!answered) {
    {
      std::lock_guard lk(pending_mu);
      // With the entry gone, an answer that arrives after the limit finds no waiter and is
      // ignored.
      pending.erase(id);
    }
    throw tw::errorf("{}: no answer within {}s", method, kRequestLimit.count());
  }
  // Reached when the receive itself ended with an error. Requests ended by fail_pending carry a
  // text instead and throw on the next line.
  if (!reply) throw tw::errorf("{}: Codex exited before answering", method);
  if (auto* text = std::get_if<std::string>(&*reply)) throw tw::errorf("{}: {}", method, *text);
  co_return std::move(std::get<Value>(*reply));
}

// Ends each waiting request with the given text as its error. The map is swapped out under the
// lock and the waiters are woken after it is released, so resumed requesters can take pending_mu
// themselves.
void Shared::fail_pending(const std::string& text) {
  std::map<uint64_t, std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lk(pending_mu);
    taken.swap(pending);
  }
  for (auto& [id, w] : taken) {
    (void)id;
    w->ch.try_send(boost::system::error_code{}, Reply(text));
  }
}

// Builds the text key for a program's request id by stripping the JSON quotes and adding the
// prefix. With prefix "p-", the id 7 becomes "p-7" and the id "abc" becomes "p-abc".
std::string Shared::request_id(const Value& id) const {
  std::string text = json::dump(id);
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '"') ++b;
  while (e > b && text[e - 1] == '"') --e;
  return prefix + text.substr(b, e - b);
}

// ---------------------------------------------------------------------------
// Reader task

Task<void> Shared::handle(Value msg) {
  if (!msg.is_object()) co_return;
  std::optional<std::string> method;
  if (auto m = msg.find("method"); m != msg.end() && m->is_string()) method = m->get<std::string>();
  const Value* id = nullptr;
  // A null id counts as no id, so a message with a method and a null id is handled as a
  // notification.
  if (auto i = msg.find("id"); i != msg.end() && !i->is_null()) id = &*i;
  // Taken once, by the one branch that runs.
  auto params_of = [&msg]() -> Value {
    auto p = msg.find("params");
    return p == msg.end() ? Value(nullptr) : std::move(*p);
  };
  // The pair of method and id decides the kind of message: a method alone is a notification, both
  // together are a request the program wants answered, and an id alone is the answer to one of our
  // requests. Anything else is dropped.
  if (method && !id) {
    co_await on_notification(*method, params_of());
  } else if (method && id) {
    co_await on_server_request(*id, *method, params_of());
  } else if (!method && id && id->is_number_unsigned()) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(pending_mu);
      auto it = pending.find(id->get<uint64_t>());
      // The id is unknown when its request has timed out or was already answered.
      if (it == pending.end()) co_return;
      // The waiter is taken out under the lock, so a repeated answer with the same id finds
      // nothing and a waiter gets at most one reply.
      w = std::move(it->second);
      pending.erase(it);
    }
    Reply reply;
    // A non-null error wins over a result. Its message is used when that is a string, otherwise
    // the whole error is dumped as text, so {"code":5} reaches the requester as that JSON.
    if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
      auto m = e->is_object() ? e->find("message") : e->end();
      reply = (e->is_object() && m != e->end() && m->is_string()) ? m->get<std::string>() : json::dump(*e);
    } else {
      auto r = msg.find("result");
      // An answer with neither error nor result still completes the request, with null as its
      // value.
      reply = r == msg.end() ? Value(nullptr) : *r;
    }
    w->ch.try_send(boost::system::error_code{}, std::move(reply));
  }
}

namespace {

// One line's members read straight from its text by the strict reader (same
// rules as a parse: nesting limit, the last of repeated keys), so the common
// lines build no tree: a delta notification whose method comes before its
// params reads them into a DeltaParams, an item notification into an
// ItemParams; params of another known method are taken as a value; params
// before any method are kept as text until the method is known.
struct Incoming {
  bool object = true;
  std::optional<std::string> method;  // when a string
  // Counted even when the value is not a string. More than one means that params read early may
  // have been read for the wrong method.
  int methods = 0;                    // how many "method" members
  Value id;                           // null when missing
  // Tells which of the members below holds the params; the others keep their defaults or what an
  // earlier, repeated params member left there.
  enum class Form : uint8_t { Missing, Delta, Item, Text, Tree } form = Form::Missing;
  DeltaParams delta;
  ItemParams item;
  json::RawText text;
  Value params;
  std::optional<Value> result, error;
};

void read_json(json::Reader& r, Incoming& m) {
  if (r.peek() != json::Token::Object) {
    m.object = false;
    // The value is still read to its end, and handle_line then ignores the line because `object`
    // is false.
    return r.skip_value(true);
  }
  r.begin_object("");
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "method") {
      m.method = json::string_or_none(r);
      ++m.methods;
    } else if (key == "id") {
      m.id = r.take_value();
    } else if (key == "params") {
      // The form depends on member order: a delta method followed by params gives Delta, while the
      // same params placed before the method give Text, because the method is not known yet.
      if (m.method && is_delta_method(*m.method)) {
        // Emptied first so that, when params is repeated, nothing of the earlier one shows through
        // and the last one wins.
        m.delta = {};
        read_json(r, m.delta);
        m.form = Incoming::Form::Delta;
      } else if (m.method && is_item_method(*m.method)) {
        m.item = {};
        read_json(r, m.item);
        m.form = Incoming::Form::Item;
      } else if (m.method) {
        m.params = r.take_value();
        m.form = Incoming::Form::Tree;
      } else {
        read_json(r, m.text);
        m.form = Incoming::Form::Text;
      }
    } else if (key == "result") {
      m.result = r.take_value();
    } else if (key == "error") {
      m.error = r.take_value();
    } else {
      r.skip_value(true);
    }
  }
}

}  // namespace

// Handles one line and keeps its failures to itself: a line that does not parse, or whose handler
// throws, is logged and dropped, so read_loop goes on with the next one. Blank lines are skipped
// silently.
Task<void> Shared::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return;
  Incoming m;
  try {
    // Read in place: the record is large, and a moved copy costs a share of a line.
    json::read_text_with(line, json::Options{json::Duplicates::LastWins}, &m,
                         [](json::Reader& r, void* out) { read_json(r, *static_cast<Incoming*>(out)); });
  } catch (const std::exception& e) {
    tw::log::warn(kLog, "codex: unparseable line ({})", e.what());
    co_return;
  }
  if (!m.object) co_return;
  std::exception_ptr failure;
  try {
    using Form = Incoming::Form;
    const bool read_early = m.form == Form::Delta || m.form == Form::Item;
    if ((read_early && (m.methods > 1 || !m.id.is_null())) ||
        (m.form == Form::Item && m.item.kind == ItemParams::Kind::Other)) {
      // The params were read for a method that came again, or an id came
      // after them, or they hold an item other than a command: the line is
      // read once more as a whole.
      Value v = json::parse(line);
      co_await handle(std::move(v));
    } else if (m.form == Form::Item) {
      // The kind Other was sent through the full parse above, so an item that is not a command
      // here needs no action.
      if (m.item.kind == ItemParams::Kind::Command)
        co_await on_command_item(std::move(m.item.item), *m.method == "item/completed");
    } else if (m.method && m.id.is_null() && is_delta_method(*m.method) && m.form != Form::Tree) {
      // Text means the params stood before the method, so they are read into DeltaParams only now.
      // With no params at all, the default DeltaParams is passed on.
      if (m.form == Form::Text) m.delta = json::read_text<DeltaParams>(m.text.text, json::Options{json::Duplicates::LastWins});
      co_await on_delta(*m.method, std::move(m.delta));
    } else {
      // The remaining lines are put back together as a plain message for handle: answers, requests
      // from the program, other notifications, and item notifications whose params came before
      // their method.
      Value msg = Value::object();
      if (m.method) msg["method"] = std::move(*m.method);
      if (!m.id.is_null()) msg["id"] = std::move(m.id);
      if (m.form == Form::Tree) msg["params"] = std::move(m.params);
      else if (m.form == Form::Text) msg["params"] = json::parse(m.text.text);
      if (m.result) msg["result"] = std::move(*m.result);
      if (m.error) msg["error"] = std::move(*m.error);
      co_await handle(std::move(msg));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) tw::log::warn(kLog, "codex: handling a line failed: {}", tw::to_error(failure).chain());
}

// Reads until stdout ends or fails. An overlong line costs only that line, while any other read
// error ends the loop just as the end of output does. Holding `shared` by shared_ptr keeps the
// state alive however long the driver lives.
Task<void> read_loop(std::shared_ptr<Shared> shared, StdoutLines out) {
  while (true) {
    std::optional<std::string> line;
    std::string read_error;
    try {
      line = co_await out.next();
    } catch (const LineTooLong& e) {
      // Read past without being kept; the lines after it are read as usual.
      tw::log::warn(kLog, "codex: {}, skipped", e.message());
      continue;
    } catch (const std::exception& e) {
      read_error = e.what();
    }
    if (!read_error.empty()) {
      tw::log::warn(kLog, "codex: stdout read failed: {}", read_error);
      break;
    }
    if (!line) break;
    co_await shared->handle_line(*line);
  }
  // The exit is awaited first because its text becomes the dangling turn's error. Requests are
  // failed next so that no caller sits out its time limit, and Exited follows TurnEnded so a
  // listener sees the turn close before the program does.
  auto exit_text = co_await shared->proc->wait_exit();
  shared->fail_pending("provider process exited");
  co_await shared->finish_dangling_turn(exit_text);
  ProviderEvent::Exited exited{exit_text};
  co_await shared->emit(std::move(exited));
}

Task<void> Shared::finish_dangling_turn(const std::optional<std::string>& exit_text) {
  bool running;
  std::vector<std::string> images;
  {
    std::lock_guard lk(state_mu);
    // Reads and clears the flag in one locked step. If no turn was running, approvals and images
    // are still cleaned up but no TurnEnded is sent.
    running = std::exchange(state.turn_running, false);
    state.turn_id.reset();
    images.swap(state.images);
  }
  co_await cancel_approvals();
  remove_files(images);
  if (running) {
    TurnSummary s;
    s.outcome = TurnOutcome::Failed;
    s.error = exit_text.value_or("Codex exited mid-turn");
    ProviderEvent::TurnEnded ended{std::move(s)};
    co_await emit(std::move(ended));
  }
}

// ---------------------------------------------------------------------------
// Start

Task<CodexDriver> CodexDriver::start(StartOptions opts, EventSender events) {
  ensure_safe_selection(opts.model, opts.effort);
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> args{"app-server"};
  for (auto& a : mcp_overrides(opts.mcp_servers)) args.push_back(std::move(a));
  // The servers' variables are passed on by name (`env_vars`), so Codex holds them.
  std::map<std::string, std::string> env = opts.env;
  for (const auto& s : opts.mcp_servers)
    for (const auto& [name, value] : s.env) env[name] = value;
  auto spawned = ChildProc::spawn(ex, opts.program, args, opts.cwd, env);
  auto proc = spawned.proc;
  auto shared = std::make_shared<Shared>(request_prefix("codex", opts.agent_id), std::move(events), proc,
                                         lossy_utf8(opts.cwd.string()));
  {
    std::lock_guard lk(shared->state_mu);
    State& st = shared->state;
    // A fresh thread counts tokens from zero. For a resume the totals are left alone here, and
    // handshake zeroes them if the resume fails.
    if (!opts.resume) {
      st.input_total = st.output_total = st.cached_total = 0;
      st.input_base = st.output_base = st.cached_base = 0;
    }
    st.model = opts.model;
    st.effort = opts.effort;
    st.mode = static_cast<uint8_t>(AccessMode::Value(opts.mode));
  }
  // Must run before the handshake, whose requests are answered only through this reader; without
  // it they would wait until their time limit.
  tw::spawn(ex, read_loop(shared, std::move(spawned.out)), "codex reader");
  CodexDriver d(opts.cwd, proc, shared);
  std::exception_ptr failure;
  try {
    co_await d.handshake(opts);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The signal goes to the whole process group, so children that the program started in that
    // group end too.
    proc->signal_group(SIGKILL);
    std::rethrow_exception(failure);
  }
  co_return d;
}

// Order matters: initialize, then the initialized notification, then the model list, then a
// thread. A failed initialize ends the start, a failed model list is only logged, and a failed
// resume falls back to a new thread.
Task<void> CodexDriver::handshake(const StartOptions& opts) const {
  std::exception_ptr init_error;
  try {
    co_await request("initialize", initialize_params());
  } catch (...) {
    init_error = std::current_exception();
  }
  if (init_error) throw tw::to_error(init_error).context("Codex app-server did not initialize");

  Value initialized = Value{{"method", "initialized"}, {"params", Value::object()}};
  co_await shared_->write(initialized);

  std::exception_ptr list_error;
  Value list;
  try {
    list = co_await request("model/list", Value::object());
  } catch (...) {
    list_error = std::current_exception();
  }
  if (list_error) {
    tw::log::warn(kLog, "codex: model/list failed: {}", tw::to_error(list_error).chain());
  } else {
    ProviderEvent::Models models{codex_model_list(list)};
    co_await shared_->emit(std::move(models));
  }

  // shared_->cwd holds a lossy text form of this path. Stopping here keeps a thread from being
  // opened in a directory whose name was altered by that conversion.
  if (!valid_utf8(opts.cwd.string())) throw tw::Error("path contains invalid UTF-8 characters");

  Value answer;
  bool have_answer = false;
  if (opts.resume) {
    // The exception is carried out of the handler because co_await is not allowed inside a catch
    // block, and the notice below has to be awaited.
    std::exception_ptr resume_error;
    try {
      answer = co_await resume_thread(*opts.resume, opts.mode);
      have_answer = true;
    } catch (...) {
      resume_error = std::current_exception();
    }
    if (resume_error) {
      tw::log::warn(kLog, "codex: resume {} failed: {}", *opts.resume, tw::to_error(resume_error).chain());
      ProviderEvent::Notice notice{"resume_failed",
                                   "Could not resume the previous Codex thread: " +
                                       tw::to_error(resume_error).message(),
                                   NoticeLevel::Warning};
      co_await shared_->emit(std::move(notice));
      // The new thread's token totals start from zero.
      std::lock_guard lk(shared_->state_mu);
      State& st = shared_->state;
      st.input_total = st.output_total = st.cached_total = 0;
      st.input_base = st.output_base = st.cached_base = 0;
    }
  }
  if (!have_answer) answer = co_await start_thread(opts);

  std::optional<std::string> thread_id;
  // Both thread/resume and thread/start are read the same way: {"thread":{"id":"t1"},"model":"m"}
  // gives the id "t1" and the model "m". Only the id is required.
  if (auto t = answer.is_object() ? answer.find("thread") : answer.end();
      answer.is_object() && t != answer.end() && t->is_object())
    thread_id = str_field(*t, "id");
  if (!thread_id) throw tw::Error("thread response has no id");
  std::optional<std::string> model = str_field(answer, "model");
  {
    std::lock_guard lk(shared_->state_mu);
    // Stored before SessionStarted goes out, so a turn sent in reply to that event already finds
    // its thread.
    shared_->state.thread_id = thread_id;
  }
  ProviderEvent::SessionStarted started{*thread_id, model};
  co_await shared_->emit(std::move(started));
}

// Tries to resume, and on failure unarchives the thread and tries once more. If unarchiving fails
// too, the first error is thrown, since it tells why the resume was refused. The params are copied
// into the first call because the second needs them again.
Task<Value> CodexDriver::resume_thread(const std::string& thread_id, AccessMode mode) const {
  Value params = Value::object();
  params["threadId"] = thread_id;
  params["cwd"] = shared_->cwd;
  params["approvalPolicy"] = std::string(codex_approval_policy(mode));
  params["sandbox"] = std::string(codex_sandbox(mode));
  params["excludeTurns"] = true;
  std::exception_ptr first;
  try {
    co_return co_await request("thread/resume", params);
  } catch (...) {
    first = std::current_exception();
  }
  bool unarchived = false;
  try {
    Value p = Value{{"threadId", thread_id}};
    co_await request("thread/unarchive", std::move(p));
    unarchived = true;
  } catch (...) {
  }
  if (!unarchived) std::rethrow_exception(first);
  co_return co_await request("thread/resume", params);
}

Task<Value> CodexDriver::start_thread(const StartOptions& opts) const {
  Value params = Value::object();
  params["cwd"] = shared_->cwd;
  params["approvalPolicy"] = std::string(codex_approval_policy(opts.mode));
  params["sandbox"] = std::string(codex_sandbox(opts.mode));
  if (opts.model) params["model"] = *opts.model;
  if (opts.instructions) params["developerInstructions"] = *opts.instructions;
  co_return co_await request("thread/start", std::move(params));
}

Task<Value> CodexDriver::request(std::string method, Value params) const {
  co_return co_await shared_->request(std::move(method), std::move(params));
}

// ---------------------------------------------------------------------------
// Settings

void CodexDriver::set_model(std::optional<std::string> model, std::optional<std::string> effort) const {
  std::lock_guard lk(shared_->state_mu);
  // Changes only the stored choice. A running turn keeps what send gave it, and the next send
  // picks up the new values.
  shared_->state.model = std::move(model);
  shared_->state.effort = std::move(effort);
}

void CodexDriver::set_mode(AccessMode mode) const {
  std::lock_guard lk(shared_->state_mu);
  shared_->state.mode = static_cast<uint8_t>(AccessMode::Value(mode));
}

Task<void> CodexDriver::shutdown() const { co_await process_->kill(); }

// ---------------------------------------------------------------------------
// Turns

Value CodexDriver::turn_input(const TurnInput& input, std::vector<std::string>& written) const {
  Value items = Value::array();
  items.push_back(Value{{"type", "text"}, {"text", input.text}, {"text_elements", Value::array()}});
  for (const auto& image : input.images) {
    std::string path = write_temp_image(image);
    // Recorded file by file, so if the third image cannot be written, the caller still knows the
    // first two and can remove them.
    written.push_back(path);
    items.push_back(Value{{"type", "localImage"}, {"path", path}});
  }
  return items;
}

// Remembers the image files of the running turn; they are removed when it ends.
void CodexDriver::keep_images(const std::vector<std::string>& written) const {
  if (written.empty()) return;
  std::lock_guard lk(shared_->state_mu);
  auto& kept = shared_->state.images;
  kept.insert(kept.end(), written.begin(), written.end());
}

Task<void> CodexDriver::send(TurnInput input) const {
  std::optional<std::string> thread;
  AccessMode mode;
  std::optional<std::string> model, effort;
  {
    std::lock_guard lk(shared_->state_mu);
    State& st = shared_->state;
    // Marked as running before the request goes out, so steer and interrupt see the turn while
    // turn/start is unanswered. The old id is cleared in the same step, or an interrupt could name
    // the previous turn.
    st.turn_running = true;
    st.interrupt_requested = false;
    st.turn_id.reset();
    // The bases freeze the thread's totals at the start of the turn. With input_total at 1200 here
    // and 1500 later, the difference of 300 belongs to this turn.
    st.input_base = st.input_total;
    st.output_base = st.output_total;
    st.cached_base = st.cached_total;
    st.usage_seen = false;
    thread = st.thread_id;
    mode = mode_of(st.mode);
    model = st.model;
    effort = st.effort;
  }
  std::vector<std::string> written;
  std::exception_ptr failure;
  Value answer;
  try {
    if (!thread) throw tw::Error("no Codex thread");
    Value params = Value::object();
    params["threadId"] = *thread;
    params["input"] = turn_input(input, written);
    params["cwd"] = shared_->cwd;
    params["approvalPolicy"] = std::string(codex_approval_policy(mode));
    params["sandboxPolicy"] = sandbox_policy(mode);
    if (model) params["model"] = *model;
    if (effort) params["effort"] = *effort;
    // Kept before the request so that a turn ending before its answer still removes them.
    keep_images(written);
    answer = co_await request("turn/start", std::move(params));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    {
      std::lock_guard lk(shared_->state_mu);
      shared_->state.turn_running = false;
      auto& kept = shared_->state.images;
      // Drops only this call's files from the shared list: with a, b and c kept and b written
      // here, a and c stay.
      std::erase_if(kept, [&](const std::string& p) { return std::find(written.begin(), written.end(), p) != written.end(); });
    }
    remove_files(written);
    std::rethrow_exception(failure);
  }
  if (answer.is_object())
    if (auto t = answer.find("turn"); t != answer.end() && t->is_object())
      if (auto id = str_field(*t, "id")) {
        std::lock_guard lk(shared_->state_mu);
        // An id stored while the request was waiting is kept; the answer only fills a gap.
        if (!shared_->state.turn_id) shared_->state.turn_id = std::move(id);
      }
}

// Adds input to the running turn. It needs a thread and a known turn id, and sends that id as
// expectedTurnId so the input is tied to the turn seen under the lock.
Task<void> CodexDriver::steer(TurnInput input) const {
  std::string thread, turn;
  {
    std::lock_guard lk(shared_->state_mu);
    const State& st = shared_->state;
    if (!st.turn_running) throw tw::Error("no turn is running");
    if (!st.thread_id) throw tw::Error("no Codex thread");
    if (!st.turn_id) throw tw::Error("the turn has no id yet");
    thread = *st.thread_id;
    turn = *st.turn_id;
  }
  std::vector<std::string> written;
  Value items;
  try {
    items = turn_input(input, written);
  } catch (...) {
    remove_files(written);
    throw;
  }
  // From here the files belong to the turn: if turn/steer fails they stay on its list, whereas a
  // failure while building the input removes them at once.
  keep_images(written);
  Value params = Value::object();
  params["expectedTurnId"] = turn;
  params["input"] = std::move(items);
  params["threadId"] = thread;
  co_await request("turn/steer", std::move(params));
}

// A turn counts as running before its id is known, so this polls until the id appears. The state
// is read afresh on each pass: a turn that ends meanwhile makes the call return quietly, and
// kInterruptWait bounds the waiting, though not the request itself.
Task<void> CodexDriver::interrupt() const {
  const auto deadline = tw::SteadyClock::now() + kInterruptWait;
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    bool running;
    std::optional<std::string> thread, turn;
    {
      std::lock_guard lk(shared_->state_mu);
      State& st = shared_->state;
      running = st.turn_running;
      if (running) st.interrupt_requested = true;
      thread = st.thread_id;
      turn = st.turn_id;
    }
    if (!running) co_return;
    if (thread && turn) {
      Value params = Value{{"threadId", *thread}, {"turnId", *turn}};
      co_await request("turn/interrupt", std::move(params));
      co_return;
    }
    if (tw::SteadyClock::now() >= deadline) throw tw::Error("Codex has not reported the turn id yet; try again");
    tw::Timer timer(ex);
    timer.expires_after(kInterruptPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ---------------------------------------------------------------------------
// Answers

namespace {

// Allow gives "accept", or "acceptForSession" when remembered; Deny gives "decline", or "cancel"
// when it should also interrupt. Any other decision gives "accept".
std::string_view decision_word(const PermissionDecision& d) {
  if (auto* a = d.get_if<DecisionAllow>()) return a->remember ? "acceptForSession" : "accept";
  if (auto* n = d.get_if<DecisionDeny>()) return n->interrupt ? "cancel" : "decline";
  return "accept";
}

}  // namespace

// Shapes the result by the method of the stored request, since command and file approvals,
// permission requests and user questions each expect a different object. An unknown method throws
// before respond has written anything, so its entry stays pending.
Value answer_result(const PendingApproval& entry, const PermissionDecision& decision) {
  if (entry.method == "item/commandExecution/requestApproval" || entry.method == "item/fileChange/requestApproval")
    return Value{{"decision", std::string(decision_word(decision))}};
  if (entry.method == "item/permissions/requestApproval") {
    Value result = Value::object();
    if (auto* a = decision.get_if<DecisionAllow>()) {
      auto p = entry.params.is_object() ? entry.params.find("permissions") : entry.params.end();
      // Allowing grants exactly the permissions that were asked for, copied from the request. Any
      // other decision returns an empty object, which grants none of them.
      result["permissions"] = (entry.params.is_object() && p != entry.params.end()) ? *p : Value::object();
      result["scope"] = a->remember ? "session" : "turn";
    } else {
      result["permissions"] = Value::object();
    }
    return result;
  }
  if (entry.method == "item/tool/requestUserInput") return user_input_answers(decision, entry.params);
  throw tw::errorf("cannot answer {}", entry.method);
}

Task<void> CodexDriver::respond(std::string request_id, PermissionDecision decision) const {
  PendingApproval entry;
  {
    std::lock_guard lk(shared_->approvals_mu);
    auto it = shared_->approvals.find(request_id);
    if (it == shared_->approvals.end()) throw tw::Error("approval request is no longer pending");
    // Copied rather than taken out. The entry is erased only after the write succeeds, so a failed
    // write leaves the request pending and it can be answered again.
    entry = it->second;
  }
  Value result = answer_result(entry, decision);
  Value line = Value::object();
  // The answer carries the program's own id value, not the prefixed text that serves as the map
  // key here.
  line["id"] = entry.id;
  line["result"] = std::move(result);
  co_await shared_->write(line);
  std::lock_guard lk(shared_->approvals_mu);
  shared_->approvals.erase(request_id);
}

}  // namespace tw_agent::codex
