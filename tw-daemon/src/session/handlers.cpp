// The handlers of the client, server, update, journal, past-session, trust,
// notification, job-list and share methods.
#include "tw-daemon/src/session/handlers.hpp"

#include <array>
#include <utility>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/release_notes.hpp"
#include "tw-daemon/src/sessions.hpp"
#include "tw-daemon/src/trust.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/rpc/records.hpp"
#include "tw-protocol/src/share.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;
using rpc::Method;

// Answers a set of request methods by turning raw JSON params into calls on the services of the
// application state, and their results into JSON text. Each handler decodes its params even when
// it uses none of them, so malformed input is refused, and a missing service becomes an error, a
// reason or a null answer. Handlers for the calling phone take its device id from the peer, not
// from the params. What a client announces through client_features stays in the shared caps, which
// the job list and two share methods read later. The table kMore ties methods to handlers, and
// more_handler_of searches it.
constexpr std::string_view kJournalTarget = "tarnwell::journal";

// The updater stays owned by the application state; callers get a reference and no null to check.
// They decode their params before calling this, so bad params are reported ahead of a missing
// updater.
service::Updater& updater(const Ctx& c) {
  if (!c.app->updater) throw tw::Error("self-update is not available");
  return *c.app->updater;
}

// ---- client, server, update ----

tw::Task<std::string> client_features(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SetClientFeatures>(raw);
  rpc::ClientFeaturesAck ack;
  // A caller without a device id has no push settings to store: it skips this block and gets the
  // default ack, but its caps are still set below.
  if (const std::string* id = c.peer->device_id()) {
    const store::Store& db = c.store();
    // Version 2 sealing is asked for when the phone announces it and either
    // already seals with it or the push gateway offers it.
    bool want_v2 = false;
    // A phone that does not announce seal_v2 leaves want_v2 false, and that false goes to the
    // store even if the phone sealed with version 2 before. The gateway is asked only when the
    // stored answer is no, which saves the wait for phones that already use it.
    if (p.has("seal_v2")) {
      want_v2 = db.device_seals_v2(*id);
      if (!want_v2 && c.app->notifier) {
        auto op = c.app->notifier->gateway_seals_v2();
        want_v2 = co_await std::move(op);
      }
    }
    // The ack carries what the store returns, not want_v2, so the client should go by the answer
    // rather than by what it announced. The write comes before signal_changed, so whoever wakes on
    // the signal can read the new settings.
    ack.seal_v2 =
        db.set_push_features(*id, p.has("collapse_hmac"), p.has("live_sealed"), p.has("command_len"), want_v2);
    // The heartbeat seals its went-offline notices again.
    if (want_v2 && c.app->notifier) c.app->notifier->signal_changed();
  }
  // Reached by phones and other callers alike, and last: if the store or the gateway call throws,
  // the caps keep their earlier value. A missing language counts as not English.
  c.caps->set(p.features, p.language && *p.language == tw_protocol::language::Language::English);
  co_return result(ack);
}

tw::Task<std::string> client_journal(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ClientJournal>(raw);
  // The log fields take a view of this string, so it has to outlive the loop.
  const std::string label = caller_label(*c.peer);
  for (const rpc::JournalEntry& e : rpc::journal_lines(p)) {
    // The client's text is the message: escaped (line breaks above all) so
    // that it stays on one line and cannot pose as lines of the daemon.
    const std::string quoted = json::debug_quoted(e.text);
    // Drops the quote mark at each end: the text ab is quoted to 4 characters, and substr(1, 2)
    // gives ab back. The view points into quoted, so it must not be kept beyond this pass of the
    // loop.
    const std::string_view message = std::string_view(quoted).substr(1, quoted.size() - 2);
    // The text is an argument to the fixed "{}" format, never the format itself, so braces written
    // by the client are printed as they are.
    tw::log::event(tw::log::Level::info, kJournalTarget,
                   {tw::log::field("device", std::string_view(label)), tw::log::field("at", e.at)}, "{}", message);
  }
  co_return empty();
}

tw::Task<std::string> server_release_notes(Ctx&, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::GetReleaseNotes>(raw);
  co_return result(release_notes::since(p.since));
}

tw::Task<std::string> update_get(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::GetUpdate>(raw);
  co_return result(updater(c).state());
}

tw::Task<std::string> update_check(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::CheckUpdate>(raw);
  auto op = updater(c).run(c.app, false, false);
  const auto info = co_await std::move(op);
  co_return result(info);
}

tw::Task<std::string> update_install(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::InstallUpdate>(raw);
  service::Updater& u = updater(c);
  const auto offered = u.state().latest;
  // The audit row is written before the install is requested, so a request that throws still
  // leaves its trace. With no version on offer the detail is an empty string.
  c.store().audit(caller_label(*c.peer), "update.install", offered.value_or(""));
  co_return result(u.request_install(c.app));
}

// ---- past sessions (transcript reading blocks: on the blocking pool) ----

tw::Task<std::string> sessions_list(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ListSessions>(raw);
  // The work runs on another thread, so it captures its own store handle, hub and cwd and nothing
  // that refers to the request context. A closed database throws here, on the request's task,
  // before anything is queued.
  auto work = [db = c.store(), hub = c.app->hub, cwd = std::move(p.cwd)] { return sessions::list(db, hub, cwd); };
  auto op = tw::run_blocking(std::move(work));
  const auto found = co_await std::move(op);
  co_return result(found);
}

tw::Task<std::string> sessions_import(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ImportSession>(raw);
  auto work = [db = c.store(), hub = c.app->hub, p = std::move(p)] {
    return sessions::import(db, hub, p.session_id, p.mode, p.provider);
  };
  auto op = tw::run_blocking(std::move(work));
  const auto agent = co_await std::move(op);
  co_return result(agent);
}

// ---- notifications and live activities of the calling phone ----

tw::Task<std::string> notify_set_prefs(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::notify::SetNotifyPrefs>(raw);
  // phone_id throws for callers that are not phones, so a phone can change its own preferences and
  // no other caller gets this far.
  c.store().set_notify_prefs(phone_id(c), p.prefs);
  co_return empty();
}

tw::Task<std::string> notify_test(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<tw_protocol::notify::SendTestNotification>(raw);
  // phone_id returns a reference into the peer; the copy gives send_test a string of its own to
  // take over.
  std::string device_id = phone_id(c);
  tw_protocol::notify::TestNotificationResult answer;
  if (c.app->notifier) {
    auto op = c.app->notifier->send_test(std::move(device_id));
    answer.reason = co_await std::move(op);
  } else {
    answer.reason = "push is turned off on this computer";
  }
  // An empty reason means the test went out. Push being turned off is therefore an ordinary answer
  // with sent false, not a request error as it is in push_register.
  answer.sent = !answer.reason;
  co_return result(answer);
}

tw::Task<std::string> push_register(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::push::RegisterPush>(raw);
  std::string id = phone_id(c);
  // Checked after phone_id, so a caller that is not a phone hears about its missing identity even
  // when there is no notifier.
  if (!c.app->notifier) throw tw::Error("notifications are not available");
  auto op = c.app->notifier->register_push(std::move(id), std::move(p));
  const tw_protocol::push::PushStatus status = co_await std::move(op);
  co_return result(status);
}

tw::Task<std::string> push_live_end(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::EndLive>(raw);
  c.store().delete_live_activity(phone_id(c), p.agent_id);
  co_return empty();
}

// The phone's live-activity switches, its running activities and tokens:
// the switches apply first and stay applied when a token is refused.
tw::Task<std::string> push_live_register(Ctx& c, const json::RawText& raw) {
  // The identity check comes before decoding here, so a caller that is not a phone gets that error
  // even when its params are malformed too.
  const std::string& device = phone_id(c);
  auto p = rpc::decode_params<rpc::RegisterLive>(raw);
  // The live-activity calls need the concrete Notifier. The cast gives null both when no notifier
  // is set and when it is of another type, and both end in the same error.
  auto notifier = std::dynamic_pointer_cast<notify::Notifier>(c.app->notifier);
  if (!notifier) throw tw::Error("notifications are not available");
  notifier->sync_live(device, p.enabled, p.computer, p.active_agents);
  std::optional<std::pair<std::string, std::string>> activity;
  // An activity is passed on only when agent id and token are both given; with one alone it stays
  // empty and register_live gets just the start token.
  if (p.agent_id && p.activity_token) activity.emplace(std::move(*p.agent_id), std::move(*p.activity_token));
  notifier->register_live(device, p.start_token, activity);
  co_return empty();
}

// ---- trust rules ----

tw::Task<std::string> trust_list(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<tw_protocol::trust::ListTrust>(raw);
  co_return result(trust::list(c.store()));
}

tw::Task<std::string> trust_add(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::trust::AddTrust>(raw);
  // The source is derived from the connection, so a client cannot choose what is recorded for its
  // rule.
  const std::string_view source = c.peer->is_device() ? "phone" : "manual";
  co_return result(trust::add(c.store(), p.cwd, p.command, source));
}

tw::Task<std::string> trust_remove(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::trust::RemoveTrust>(raw);
  trust::remove(c.store(), p.id);
  co_return empty();
}

tw::Task<std::string> trust_dismiss(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::trust::DismissTrust>(raw);
  trust::dismiss(c.store(), p.cwd, p.command);
  co_return empty();
}

// ---- jobs: listing, runs, cancelling a run ----

tw::Task<std::string> jobs_list(Ctx& c, const json::RawText& raw) {
  decode_job_params<rpc::jobs::ListJobs>(raw);
  std::vector<rpc::jobs::Job> shown;
  // Jobs that the client's announced caps do not cover are left out silently, so the list can be
  // shorter than what the store holds.
  for (auto& job : c.store().list_jobs())
    if (shows_job(job, *c.caps)) shown.push_back(std::move(job));
  co_return result(shown);
}

tw::Task<std::string> jobs_runs(Ctx& c, const json::RawText& raw) {
  auto p = decode_job_params<rpc::jobs::ListJobRuns>(raw);
  co_return result(c.store().list_runs(p.job_id, p.effective_limit()));
}

tw::Task<std::string> jobs_cancel_run(Ctx& c, const json::RawText& raw) {
  auto p = decode_job_params<rpc::jobs::CancelJobRun>(raw);
  // Fetched before the cancel, so a closed database fails the request while the run is still
  // untouched.
  const store::Store& db = c.store();
  // The signal leaves the table under its lock; it fires after that.
  job_service(c).cancel(p.run_id);
  // Written after the cancel, the reverse of update_install: a cancel that throws leaves no row.
  db.audit("user", "job.cancel", p.run_id);
  co_return empty();
}

// Sharing: the share manager's snapshot, and its invitations (the agent
// looked up first, so an unknown one answers not_found).
tw::Task<std::string> share_state(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::params_t<Method::ShareState>>(raw);
  // Having no share manager and having no state to report look the same to the client: both answer
  // null, where the other share methods throw.
  const auto state = c.app->share ? c.app->share->state() : std::nullopt;
  co_return state ? result(*state) : std::string("null");
}

tw::Task<std::string> share_invite(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareInvite>>(raw);
  if (!c.app->share) throw tw::Error("shared sessions are unavailable");
  const auto agent = c.agents().get(p.agent_id);
  co_return result(c.app->share->invite(p, agent, c.caps->english()));
}

// ---- sharing: the session operations of the share manager ----

service::ShareManager& share_of(const Ctx& c) {
  // The one check for the share manager used by the handlers below; each decodes its params first,
  // so invalid params win over this error.
  if (!c.app->share) throw tw::Error("shared sessions are unavailable");
  return *c.app->share;
}

tw::Task<std::string> share_verify(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareVerify>>(raw);
  share_of(c).verify(p);
  co_return empty();
}

tw::Task<std::string> share_accept(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareAccept>>(raw);
  co_return result(share_of(c).accept_terms(p));
}

tw::Task<std::string> share_set_rules(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareSetRules>>(raw);
  co_return result(share_of(c).set_rules(p));
}

tw::Task<std::string> share_extend(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareExtend>>(raw);
  co_return result(share_of(c).extend(p));
}

tw::Task<std::string> share_end(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::params_t<Method::ShareEnd>>(raw);
  share_of(c).end();
  co_return empty();
}

tw::Task<std::string> share_dismiss(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::params_t<Method::ShareDismiss>>(raw);
  share_of(c).dismiss();
  co_return empty();
}

tw::Task<std::string> share_peers(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<rpc::params_t<Method::SharePeers>>(raw);
  co_return result(share_of(c).peers());
}

tw::Task<std::string> share_peer_update(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::SharePeerUpdate>>(raw);
  co_return result(share_of(c).update_peer(p));
}

// Sharing, guest side: the join runs as this request's task; other
// requests of the client go on meanwhile.
tw::Task<std::string> share_join(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareJoin>>(raw);
  // This reference is held across the wait below, so the share manager must stay in place until
  // the join has finished.
  auto& share = share_of(c);
  auto joined = co_await share.join_offer(p, c.caps->english());
  co_return result(joined);
}

tw::Task<std::string> share_log(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::params_t<Method::ShareLog>>(raw);
  co_return result(share_of(c).log_page(p));
}

// The size must match the rows: one row too many does not compile, but one too few leaves a last
// entry with a null handler. Raise the number together with each row added.
constexpr std::array<std::pair<Method, Handler>, 32> kMore{{
    {Method::ClientFeatures, &client_features},
    {Method::ClientJournal, &client_journal},
    {Method::ServerReleaseNotes, &server_release_notes},
    {Method::UpdateGet, &update_get},
    {Method::UpdateCheck, &update_check},
    {Method::UpdateInstall, &update_install},
    {Method::SessionsList, &sessions_list},
    {Method::SessionsImport, &sessions_import},
    {Method::NotifySetPrefs, &notify_set_prefs},
    {Method::PushLiveRegister, &push_live_register},
    {Method::NotifyTest, &notify_test},
    {Method::PushRegister, &push_register},
    {Method::PushLiveEnd, &push_live_end},
    {Method::TrustList, &trust_list},
    {Method::TrustAdd, &trust_add},
    {Method::TrustRemove, &trust_remove},
    {Method::TrustDismiss, &trust_dismiss},
    {Method::JobsList, &jobs_list},
    {Method::JobsRuns, &jobs_runs},
    {Method::JobsCancelRun, &jobs_cancel_run},
    {Method::ShareState, &share_state},
    {Method::ShareInvite, &share_invite},
    {Method::ShareJoin, &share_join},
    {Method::ShareVerify, &share_verify},
    {Method::ShareAccept, &share_accept},
    {Method::ShareEnd, &share_end},
    {Method::ShareDismiss, &share_dismiss},
    {Method::ShareExtend, &share_extend},
    {Method::ShareSetRules, &share_set_rules},
    {Method::ShareLog, &share_log},
    {Method::SharePeers, &share_peers},
    {Method::SharePeerUpdate, &share_peer_update},
}};

}  // namespace

std::string caller_label(const Peer& peer) {
  const std::string* id = peer.device_id();
  if (!id) return "panel";
  // The cut means that two phones whose ids share their first 10 bytes get the same label, so it
  // is for reading and not for looking a device up.
  return id->substr(0, 10);
}

// Null means that the method is not in this table, not that it is unknown; job_handler_of and
// insight_handler_of answer the same way for theirs. The first matching row wins, so a second row
// for a method would never be reached.
Handler more_handler_of(Method m) {
  for (const auto& [method, h] : kMore)
    if (method == m) return h;
  return nullptr;
}

}  // namespace tarnwell::session
