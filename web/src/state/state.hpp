#pragma once
// The panel's client state and its line to the daemon (WebAssembly build).
//
// `AppState` holds what the screens show; every piece is a `Signal`, so
// screens redraw when it changes. `Rpc` owns the one WebSocket at /ws
// ("wss" on an https page): each call is a request frame {id, method,
// params} and completes with the answer frame of the same id; event frames
// go to `AppState::apply_event`. A call while no connection is open fails at
// once with "bağlantı yok", one whose frame cannot be sent with
// "gönderilemedi", and calls still waiting when the connection drops with
// "bağlantı kesildi". A dropped connection is tried again after
// `web::core::reconnect_delay_ms` of the attempts since the last opening.
#include <emscripten/val.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web/src/core/panel.hpp"
#include "web/src/reactive.hpp"

namespace web::state {

using emscripten::val;

enum class Connection { Connecting, Connected, Disconnected };

struct Toast {
  uint64_t id = 0;
  std::string text;
  bool error = false;
  bool operator==(const Toast&) const = default;
};

struct AppState {
  Signal<Connection> connection{Connection::Connecting};
  // True once an open connection was lost (the banner then says so).
  Signal<bool> dropped{false};
  Signal<int> agent_count{0};
  Signal<core::UpdateState> update;
  Signal<std::vector<Toast>> toasts;
  // The agents by id (their summaries as the daemon sends them, archived
  // ones included); `agents_version` changes whenever one does.
  std::map<std::string, val> agents;
  Signal<uint64_t> agents_version{0};
  // The open conversation's handler of timeline and text_delta events.
  std::function<void(val)> timeline_listener;
  // The devices screen's handler of devices_changed and pairing_changed.
  std::function<void(val)> devices_listener;
  // The jobs screen's handler of job_upsert, job_removed and job_run_upsert.
  std::function<void(val)> jobs_listener;

  void toast(const std::string& text, bool error = false);
  void apply_event(val event);
  void set_update(val info);
  // Replaces the agents with an agents.list answer.
  void set_agents(val list);
  void upsert_agent(val summary);
};

// The result of one call: `result` when ok, else `error`'s text.
struct CallResult {
  bool ok = false;
  val result = val::undefined();
  std::string error;
};

class Rpc {
 public:
  explicit Rpc(AppState& state) : state_(state) {}
  // Opens the connection (again after a drop, on the reconnection schedule).
  void start();
  // Closes the connection for good (sign-out).
  void stop();
  // `params_json` is the params object's JSON text ("{}" at least).
  void call(const std::string& method, const std::string& params_json, std::function<void(CallResult)> done);
  // Whether the connection is open (calls go out now; `on_open` has run).
  bool is_open() const { return open_ && !socket_.isNull(); }
  // Runs after every opening (reload what the screens show).
  std::function<void()> on_open;

 private:
  void open();
  void closed();
  void message(const val& text);  // a text frame, as the browser gave it

  AppState& state_;
  val socket_ = val::null();
  bool open_ = false;
  bool stopped_ = false;
  int attempts_ = 0;
  uint64_t generation_ = 0;  // the socket the handlers belong to
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void(CallResult)>> pending_;
};

// The WebSocket address for the page at `protocol` ("https:" or else) and `host`.
std::string socket_url(const std::string& protocol, const std::string& host);

}  // namespace web::state
