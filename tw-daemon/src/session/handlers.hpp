#pragma once
// Inside the session dispatcher (dispatch.cpp): what a method handler gets
// besides its params, the handler of every method by the file of its area,
// and the one table (methods.cpp) that finds a method's handler. Nothing
// outside the session code includes this.
//
// A handler decodes its own params (failing with "invalid params: ..." as
// an RpcFailure), runs on the request's own task, and answers its result's
// compact text with sorted keys. Failures are thrown (tw::Error, or an
// RpcFailure that carries its own code) and become the request's error
// through `internal`. Work that blocks goes to the blocking pool.
//
// Each handler is named for its method, the dot written as an underscore
// (`agents.send` is `agents_send`).
#include <memory>
#include <optional>
#include <string>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/catalogue.hpp"
#include "tw-protocol/src/rpc/frames.hpp"

namespace tarnwell::session {

// What a handler may use besides its params.
struct Ctx {
  std::shared_ptr<App> app;
  std::shared_ptr<Subscriptions> subs;
  std::shared_ptr<const Peer> peer;
  std::shared_ptr<Caps> caps;
  std::optional<store::DeviceAccess> access;

  const store::Store& store() const {
    if (!app->store) throw tw::Error("the database is not open");
    return *app->store;
  }
  // The agent manager (the application state keeps it for the daemon's life).
  agents::AgentManager& agents() const {
    if (!app->agents) throw tw::Error("agents are not available");
    return *app->agents;
  }
};

using Handler = tw::Task<std::string> (*)(Ctx&, const tw_protocol::json::RawText&);

// The calling phone's device id; callers that are not phones are refused
// with "paired phone identity missing".
inline const std::string& phone_id(const Ctx& c) {
  const std::string* id = c.peer->device_id();
  if (!id) throw tw::Error("paired phone identity missing");
  return *id;
}

template <class R>
std::string result(const R& r) {
  return tw_protocol::json::write_sorted_text(r);
}
inline std::string empty() { return "{}"; }

// Who the caller is in audit entries and journal lines: "panel" for any
// caller that is not a paired phone, else the phone's device id cut to its
// first 10 bytes (whole when shorter).
std::string caller_label(const Peer& peer);

// The handler of a method; every method of the catalogue has one, and no
// handler serves two methods (methods.cpp checks both when it compiles).
Handler handler_of(tw_protocol::rpc::Method m);

// The share methods, host and guest side (share.cpp).
tw::Task<std::string> share_state(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_invite(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_join(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_verify(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_accept(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_end(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_dismiss(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_extend(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_set_rules(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_log(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_peers(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> share_peer_update(Ctx&, const tw_protocol::json::RawText&);

// The daemon and the computer: server, self-update, folders, system
// snapshot (system.cpp).
tw::Task<std::string> server_info(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> server_release_notes(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> update_get(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> update_check(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> update_install(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> fs_list_dir(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> fs_search_dirs(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> system_snapshot(Ctx&, const tw_protocol::json::RawText&);

// What the client announces and writes to the daemon's journal (client.cpp).
tw::Task<std::string> client_features(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> client_journal(Ctx&, const tw_protocol::json::RawText&);

// The agents, their images, the providers and the past sessions
// (agents.cpp).
tw::Task<std::string> agents_list(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_create(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_send(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_unqueue(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_send_queued_now(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_interrupt(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_stop_task(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_task_output(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_respond(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_set_mode(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_switch_provider(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_set_model(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_rename(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_archive(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_delete(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> agents_image(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> providers_list(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> sessions_list(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> sessions_import(Ctx&, const tw_protocol::json::RawText&);

// The timeline pages and subscriptions (timeline.cpp).
tw::Task<std::string> timeline_subscribe(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> timeline_unsubscribe(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> timeline_fetch(Ctx&, const tw_protocol::json::RawText&);

// Usage limits, the interest profile and today's figures (insights.cpp).
tw::Task<std::string> profile_interests(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> usage_limits(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> stats_today(Ctx&, const tw_protocol::json::RawText&);

// The screen and the clipboard (screen.cpp).
tw::Task<std::string> screen_frame(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> screen_click(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> screen_type(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> screen_clipboard_get(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> screen_clipboard_set(Ctx&, const tw_protocol::json::RawText&);

// Scheduled jobs (jobs.cpp).
tw::Task<std::string> jobs_list(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> jobs_save(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> jobs_delete(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> jobs_run_now(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> jobs_cancel_run(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> jobs_runs(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> jobs_preview_schedule(Ctx&, const tw_protocol::json::RawText&);

// Paired devices, approval keys and pairing (devices.cpp).
tw::Task<std::string> devices_list(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> auth_challenge(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> devices_approval_status(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> devices_register_approval_key(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> devices_set_role(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> devices_revoke(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> devices_pairing_offer(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> pairing_open(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> pairing_pending(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> pairing_confirm(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> pairing_refuse(Ctx&, const tw_protocol::json::RawText&);

// Away mode of the calling phone (away.cpp).
tw::Task<std::string> away_set(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> away_end(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> away_get(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> away_summary(Ctx&, const tw_protocol::json::RawText&);

// The calling phone's notifications and live activities (notify.cpp).
tw::Task<std::string> notify_set_prefs(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> notify_test(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> push_register(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> push_live_register(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> push_live_end(Ctx&, const tw_protocol::json::RawText&);

// Trust rules (trust.cpp).
tw::Task<std::string> trust_list(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> trust_add(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> trust_remove(Ctx&, const tw_protocol::json::RawText&);
tw::Task<std::string> trust_dismiss(Ctx&, const tw_protocol::json::RawText&);

}  // namespace tarnwell::session
