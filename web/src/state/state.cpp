// The panel's client state and RPC line (see state.hpp).
#include "web/src/state/state.hpp"

#include "web/src/dom.hpp"

namespace web::state {

namespace {
// A missing key reads as undefined, which is not a string, so absent, null and wrongly typed
// fields all give nullopt, while an empty string still counts as a value.
std::optional<std::string> text_field(val object, const char* key) {
  val v = object[key];
  if (v.isString()) return v.as<std::string>();
  return std::nullopt;
}
}  // namespace

// Shows a message for five seconds. The id, not the position, marks the entry to remove, since
// other toasts may come and go before the timer fires.
void AppState::toast(const std::string& text, bool error) {
  static uint64_t next = 1;
  auto list = toasts.get();
  const uint64_t id = next++;
  list.push_back({id, text, error});
  toasts.set(std::move(list));
  dom::after(5000, [this, id] {
    // Reads the list afresh: the copy made above would bring back toasts removed since and lose
    // newer ones.
    auto list = toasts.get();
    std::erase_if(list, [id](const Toast& t) { return t.id == id; });
    toasts.set(std::move(list));
  });
}

// Builds the state from scratch, so a field absent from `info` falls back to its default instead
// of keeping its previous value. A non-object leaves the current state alone.
void AppState::set_update(val info) {
  if (!dom::is_object(info)) return;
  core::UpdateState s;
  s.status = text_field(info, "status").value_or("");
  s.latest = text_field(info, "latest");
  s.stage = text_field(info, "stage");
  if (info["progress"].isNumber()) s.progress = info["progress"].as<double>();
  val last = info["last"];
  if (dom::is_object(last)) {
    s.last_result = text_field(last, "result");
    s.last_from = text_field(last, "from");
    s.last_to = text_field(last, "to");
  }
  update.set(std::move(s));
}

void AppState::apply_event(val event) {
  if (!dom::is_object(event)) return;
  const std::string type = text_field(event, "type").value_or("");
  if (type == "update_changed") {
    set_update(event["update"]);
  } else if (type == "agent_upsert") {
    upsert_agent(event["agent"]);
  } else if (type == "agent_removed") {
    // The version moves only when an entry was really erased, so an unknown id causes no redraw.
    if (event["agent_id"].isString() && agents.erase(event["agent_id"].as<std::string>()) > 0)
      agents_version.set(agents_version.get() + 1);
  } else if (type == "timeline" || type == "text_delta") {
    if (timeline_listener) timeline_listener(event);
  } else if (type == "devices_changed" || type == "pairing_changed") {
    if (devices_listener) devices_listener(event);
  } else if (type == "job_upsert" || type == "job_removed" || type == "job_run_upsert") {
    if (jobs_listener) jobs_listener(event);
  }
}

// Replaces the whole map. Entries without a string id are skipped, and of two with the same id the
// later one wins.
void AppState::set_agents(val list) {
  agents.clear();
  if (list.isArray())
    for (int i = 0, n = list["length"].as<int>(); i < n; ++i) {
      val a = list[i];
      if (dom::is_object(a) && a["id"].isString()) agents.insert_or_assign(a["id"].as<std::string>(), a);
    }
  agent_count.set(static_cast<int>(agents.size()));
  agents_version.set(agents_version.get() + 1);
}

void AppState::upsert_agent(val summary) {
  if (!dom::is_object(summary) || !summary["id"].isString()) return;
  agents.insert_or_assign(summary["id"].as<std::string>(), summary);
  agent_count.set(static_cast<int>(agents.size()));
  // Replacing a known agent leaves the count unchanged, say 3 to 3, so the count alone would wake
  // no watcher; the version changes on each upsert.
  agents_version.set(agents_version.get() + 1);
}

// `protocol` includes its colon, as the page's location gives it, and `host` must already carry
// any port.
std::string socket_url(const std::string& protocol, const std::string& host) {
  return std::string(protocol == "https:" ? "wss" : "ws") + "://" + host + "/ws";
}

void Rpc::start() {
  stopped_ = false;
  open();
}

void Rpc::stop() {
  stopped_ = true;
  // Makes the old socket's handlers and any waiting reconnect timer stale, so a late close event
  // cannot start a new connection.
  ++generation_;
  if (!socket_.isNull()) socket_.call<void>("close");
  socket_ = val::null();
  open_ = false;
  // Emptied before the callbacks run, so one that issues another call cannot disturb this loop;
  // with `open_` already false, that call fails at once.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, done] : pending) done({false, val::undefined(), std::string(core::kConnectionLost)});
}

void Rpc::open() {
  if (stopped_) return;
  // Each attempt takes its own number, and the handlers below compare it with the current one, so
  // events from a replaced socket are ignored.
  const uint64_t gen = ++generation_;
  val location = val::global("location");
  const std::string url = socket_url(location["protocol"].as<std::string>(), location["host"].as<std::string>());
  socket_ = val::global("WebSocket").new_(url);
  dom::on(socket_, "open", [this, gen](val) {
    if (gen != generation_) return;
    open_ = true;
    attempts_ = 0;
    state_.connection.set(Connection::Connected);
    state_.dropped.set(false);
    if (on_open) on_open();
  });
  dom::on(socket_, "message", [this, gen](val e) {
    if (gen != generation_) return;
    val data = e["data"];
    if (data.isString()) message(data);
  });
  dom::on(socket_, "close", [this, gen](val) {
    if (gen != generation_) return;
    closed();
  });
}

void Rpc::closed() {
  const bool was_open = open_;
  open_ = false;
  socket_ = val::null();
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, done] : pending) done({false, val::undefined(), std::string(core::kConnectionLost)});
  if (stopped_) return;
  if (was_open) state_.dropped.set(true);
  // `dropped` stays true until a socket opens again: a first connection that keeps failing shows
  // Connecting, while a lost one shows Disconnected through all its retries.
  state_.connection.set(state_.dropped.get() ? Connection::Disconnected : Connection::Connecting);
  // The delay uses the count before the increment: the first retry after a successful open passes
  // 0, the next 1.
  const int delay = core::reconnect_delay_ms(attempts_++);
  const uint64_t gen = generation_;
  dom::after(delay, [this, gen] {
    if (gen == generation_) open();
  });
}

void Rpc::message(const val& text) {
  val frame = dom::parse_json(text);
  if (!dom::is_object(frame)) return;
  const std::string kind = frame["kind"].isString() ? frame["kind"].as<std::string>() : "";
  if (kind == "event") {
    state_.apply_event(frame["event"]);
    return;
  }
  if (!frame["id"].isNumber()) return;
  const auto id = static_cast<uint64_t>(frame["id"].as<double>());
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto done = std::move(it->second);
  // Removed before `done` runs, because the callback may add calls to the map; a second answer
  // with the same id then finds nothing and is dropped.
  pending_.erase(it);
  if (kind == "response") {
    done({true, frame["result"], {}});
  } else if (kind == "error") {
    val err = frame["error"];
    std::string message = dom::is_object(err) && err["message"].isString() ? err["message"].as<std::string>() : "";
    done({false, val::undefined(), message.empty() ? core::unexpected_answer("error without a message") : message});
  } else {
    done({false, val::undefined(), core::unexpected_answer("unknown frame kind")});
  }
}

// `done` runs exactly once per answered or failed call, and before this returns if nothing can be
// sent. `params_json` is pasted in unescaped, so it must be valid JSON; empty means no parameters.
void Rpc::call(const std::string& method, const std::string& params_json, std::function<void(CallResult)> done) {
  if (!open_ || socket_.isNull()) {
    done({false, val::undefined(), std::string(core::kNoConnection)});
    return;
  }
  const uint64_t id = next_id_++;
  const std::string frame = "{\"id\":" + std::to_string(id) + ",\"method\":" + dom::json_string(method) +
                            ",\"params\":" + (params_json.empty() ? std::string("{}") : params_json) + "}";
  // 1 is the WebSocket OPEN state. A socket can already be closing before its close event arrives,
  // so `open_` alone is not enough.
  if (socket_["readyState"].as<int>() != 1) {
    done({false, val::undefined(), std::string(core::kSendFailed)});
    return;
  }
  pending_.emplace(id, std::move(done));
  socket_.call<void>("send", frame);
}

}  // namespace web::state
