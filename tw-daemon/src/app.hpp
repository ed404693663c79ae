#pragma once
// The shared application state of the running daemon (`App`), the record of
// server information it gives clients, and the seams through which each
// service plugs into start-up (startup.cpp plugs in every one; a test sets
// only those it needs and leaves the others empty).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-daemon/src/approval.hpp"
#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/hub.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/push.hpp"
#include "tw-protocol/src/system.hpp"
#include "tw-protocol/src/update.hpp"

namespace tw_p2p {
class ProtocolHandler;  // tw-p2p/src/endpoint.hpp
}
namespace tw_protocol::share {  // sharing: share.hpp, share_params.hpp
struct ShareState;
struct ShareInvite;
// sharing: the session operations
struct ShareVerify;
struct ShareAccept;
struct ShareSetRules;
struct ShareExtend;
struct SharePeer;
struct UpdateSharePeer;
struct ShareLogPage;
struct GetShareLog;
// sharing, guest side: joining
struct ShareJoin;
}  // namespace tw_protocol::share

namespace tarnwell {

struct App;
namespace push {
class Gateway;  // push/gateway.hpp
}

namespace service {

// Panel password, sessions and one-time tickets.
class PanelAuth {
 public:
  virtual ~PanelAuth() = default;
  virtual bool password_is_set() = 0;
  // A fresh one-time login ticket for a browser opened on this computer (43 characters).
  virtual std::string mint_local_ticket() = 0;
  // Whether `ticket` can still be redeemed (minted, unused, unexpired).
  virtual bool ticket_live(std::string_view ticket) = 0;
};

// The job runs under way: run id -> the run's one-shot cancel signal. The
// scheduler adds a run when it starts and removes it when it ends; a cancel
// takes the signal out, so it fires at most once. One mutex, held only for
// the map operation itself (never while a signal fires).
class ActiveRuns {
 public:
  using Signal = tw::sync::ReplySender<bool>;
  void add(std::string run_id, Signal cancel);
  void remove(std::string_view run_id);
  // The run's signal, taken out of the table; none when the run is not
  // listed or its signal was taken before.
  std::optional<Signal> take(std::string_view run_id);
  // Job runs: one run per job. In one hold of the lock: false, adding
  // nothing, while a run of `job_id` is listed; else true, and the run is
  // listed with `cancel` when one is given.
  bool admit(std::string run_id, std::string job_id, std::optional<Signal> cancel);

 private:
  // Job runs: the run's job ("" for runs added without one) and its signal.
  struct Entry {
    std::string job_id;
    std::optional<Signal> cancel;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> runs_;
};

// Scheduled jobs.
class Jobs {
 public:
  virtual ~Jobs() = default;
  virtual void start() = 0;
  // The runs under way (empty until the scheduler runs jobs).
  ActiveRuns& active_runs() { return runs_; }

 private:
  ActiveRuns runs_;
};

// The phone link (p2p/p2p.hpp).
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  virtual std::string endpoint_id() const = 0;
  virtual void start(std::shared_ptr<App> app) = 0;
  // Stops the link and waits for its serving task.
  virtual tw::Task<void> shutdown() = 0;
  // Paired devices with their online state, newest pairing first; throws
  // the store's error.
  virtual std::vector<tw_protocol::system::DeviceInfo> devices() = 0;
  // Publishes the device list as "devices_changed"; never fails.
  virtual void announce() = 0;
  // Cuts every live connection of the device off, then announces.
  virtual void disconnect_device(std::string_view device_id) = 0;
  // The pairing offer (code, URI, QR picture), or the closed answer while no
  // code is open or a phone waits; throws "pairing code does not fit in a QR code".
  virtual tw::Task<tw_protocol::system::PairingOfferInfo> offer(bool refresh, bool setup) = 0;
  // The phone waiting for the owner's decision, or none.
  virtual std::optional<tw_protocol::system::PendingDevice> pending_device() = 0;
  // Answers the waiting phone; throws "no pending phone with that id", "this
  // request was already answered" or "the phone is no longer waiting".
  virtual void decide_pairing(std::string_view id, bool approve) = 0;
};

// Watching shared computers.
class ShareManager {
 public:
  virtual ~ShareManager() = default;
  virtual void start() = 0;
  // Whether `agent_id` names the local watch chat of a shared session (its
  // read-only copy of another computer's agent); throws tw::Error when that
  // cannot be told.
  virtual bool is_watch_chat(const std::string& agent_id) {
    (void)agent_id;
    return false;
  }
  // The handler of the share link's protocol label on the phone link's
  // endpoint; none while the share link is not served.
  virtual std::shared_ptr<tw_p2p::ProtocolHandler> link_handler() { return nullptr; }
  // Sharing: the share methods (share/manager.hpp; these defaults, defined
  // there, answer as a daemon without a session would).
  // The current shared session's snapshot, or none.
  virtual std::optional<tw_protocol::share::ShareState> state() const;
  // A new invitation for the agent; throws the refusal.
  virtual tw_protocol::share::ShareState invite(const tw_protocol::share::ShareInvite& params,
                                                const tw_protocol::agent::AgentSummary& agent, bool english);
  // Sharing: the session operations of the share methods (the defaults
  // refuse with "shared sessions are unavailable").
  virtual void verify(const tw_protocol::share::ShareVerify& params);
  virtual tw_protocol::share::ShareState accept_terms(const tw_protocol::share::ShareAccept& params);
  virtual tw_protocol::share::ShareState set_rules(const tw_protocol::share::ShareSetRules& params);
  virtual tw_protocol::share::ShareState extend(const tw_protocol::share::ShareExtend& params);
  virtual void end();
  virtual void dismiss();
  virtual std::vector<tw_protocol::share::SharePeer> peers();
  virtual std::vector<tw_protocol::share::SharePeer> update_peer(const tw_protocol::share::UpdateSharePeer& params);
  virtual tw_protocol::share::ShareLogPage log_page(const tw_protocol::share::GetShareLog& params);
  // Sharing, guest side: joins another computer's session from its
  // invitation and answers the new snapshot (the default refuses with
  // "shared sessions are unavailable").
  virtual tw::Task<tw_protocol::share::ShareState> join_offer(const tw_protocol::share::ShareJoin& params,
                                                              bool english);
};

// Notifications (notify/notifier.hpp).
class Notifier {
 public:
  virtual ~Notifier() = default;
  // The push gateway client (push/gateway.hpp); none when push is not configured.
  virtual std::shared_ptr<push::Gateway> gateway() const = 0;
  // A phone waits for the owner's approval; tells the paired phones. Never fails.
  virtual void device_waiting(const tw_protocol::system::PendingDevice&) {}
  // A device was revoked; its push registration goes. Never fails.
  virtual void device_revoked(std::string_view) {}
  // Sends the test notification to one phone and waits for the outcome:
  // none when it was sent, else the reason it was not. Never throws.
  virtual tw::Task<std::optional<std::string>> send_test(std::string device_id);
  // push.register of the paired phone `device_id`: whether push is active
  // for it, or an error for the request.
  virtual tw::Task<tw_protocol::push::PushStatus> register_push(std::string device_id,
                                                                tw_protocol::push::RegisterPush request) {
    (void)device_id;
    (void)request;
    throw tw::Error("notifications are not available");
  }
  // Whether the push gateway takes version 2 seals; false on any failure.
  virtual tw::Task<bool> gateway_seals_v2() { co_return false; }
  // Wakes the heartbeat (a phone's registration or features changed).
  virtual void signal_changed() const noexcept {}
};

// Self-update. Every answer is a copy of the public state.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual void record_ready() = 0;
  virtual void start(std::weak_ptr<App> app) = 0;
  virtual tw_protocol::update::UpdateInfo state() = 0;
  // One check run. `may_install`: it may download and install a newer
  // release. `wait`: wait for a running check instead of answering at once.
  virtual tw::Task<tw_protocol::update::UpdateInfo> run(std::shared_ptr<App> app, bool may_install, bool wait) = 0;
  // A client asks to install now; answers the state with `requested` set.
  virtual tw_protocol::update::UpdateInfo request_install(std::shared_ptr<App> app) = 0;
};

}  // namespace service

namespace agents {
class AgentManager;  // agents/manager.hpp
}
namespace system {
class SystemMonitor;  // system/monitor.hpp
}
namespace providers {
class Providers;  // providers.hpp
}
// Usage limits of the agent subscriptions.
namespace limits {
class Limits;  // limits/limits.hpp
}
namespace setup {
class Setup;  // setup/setup.hpp
}

// What clients learn about this daemon in `hello` and `server.info`.
struct ServerInfo {
  int protocol = 1;
  std::string version;
  std::string hostname;
  std::string home_dir;
  int64_t started_at = 0;
  std::vector<std::string> features;
  std::optional<std::string> owner_name;
  std::optional<std::string> push_sender_key;
  std::string default_mode;

  // The record as a value tree (keys in ascending order; absent fields left out).
  nlohmann::json to_json() const;
  // The same as the RPC record of `hello` and `server.info`.
  tw_protocol::system::ServerInfo to_record() const;
};

struct App {
  // The database; none only in tests that need no store.
  std::optional<store::Store> store;
  // The event hub every session subscribes to (the agent context's copy).
  Hub hub;
  config::Config config;
  // The approval nonces of every session.
  std::shared_ptr<approval::Challenges> challenges = std::make_shared<approval::Challenges>();
  // The live agents and their operations (none in tests that need none).
  std::shared_ptr<agents::AgentManager> agents;
  std::shared_ptr<service::Jobs> jobs;
  std::shared_ptr<system::SystemMonitor> monitor;
  std::shared_ptr<providers::Providers> providers;  // the agent programs (none in tests that need none)
  std::shared_ptr<setup::Setup> setup;  // the setup page's status and actions (none: the routes answer 503)
  std::shared_ptr<service::PanelAuth> auth;
  std::shared_ptr<service::PhoneLink> p2p;
  std::shared_ptr<service::ShareManager> share;  // null when sharing is switched off
  std::shared_ptr<service::Notifier> notifier;
  std::shared_ptr<service::Updater> updater;
  std::string csp;
  std::string hostname;  // as read, a trailing ".local" kept; empty when unreadable
  std::optional<std::string> owner_name;
  int64_t started_at = 0;
  std::string default_mode = "ask";
  // Usage limits: the one cache of both programs' readouts (none in tests that need none).
  std::shared_ptr<limits::Limits> limits;

  ServerInfo server_info() const;
};

// The 28 feature words every daemon offers, in order.
const std::vector<std::string>& base_features();

// The owner's full name from `id -F`; none when it cannot run or prints only white space.
std::optional<std::string> owner_full_name();

}  // namespace tarnwell
