#pragma once
// The notifier: the one object through which the daemon tells the owner's
// phones what happens on this computer, and the one road every notification
// takes to them.
//
// Start-up builds one `Notifier` (`create`), shares it by reference count
// with everything that notifies (the request dispatcher, the phone link, away
// mode, its own tasks) and calls `start`. A composing caller builds a
// `NotificationContent` per language and hands it to `deliver` with its
// `DeliveryOptions`; `deliver` reads the push targets, keeps those the
// caller's filter accepts and hands each language group to `deliver_to`,
// which filters by the phones' switches and away modes, fills the counts,
// enriches the content, seals it per phone and starts one task per phone
// that posts it to the push gateway. Callers never wait for the network and
// never see a delivery failure: failures are logged (target
// "tarnwell::notify") and that phone is skipped.
//
// Locks: `state` guards all in-memory bookkeeping and is held only for short
// steps, never while enriching, sealing or waiting for the gateway; where a
// store call is made under it, the order is `state` first, then the store's
// own lock. `away_lock` is away mode's alone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/src/system_info.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/away/policy.hpp"  // away mode: the delivery value
#include "tw-daemon/src/notify/away.hpp"  // away mode: the phones' time zones
#include "tw-daemon/src/hub.hpp"
#include "tw-daemon/src/notify/live.hpp"
#include "tw-daemon/src/notify/live_content.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/language.hpp"
#include "tw-protocol/src/notify.hpp"
#include "tw-protocol/src/push.hpp"
#include "tw-protocol/src/push_gateway.hpp"
#include "tw-protocol/src/push_live.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tw_protocol::rpc::jobs {
struct JobRun;
}
namespace tw_protocol::system {
struct ReleaseNote;
}

namespace tarnwell::notify {

// The notifier's log target.
inline constexpr std::string_view kTarget = "tarnwell::notify";

namespace gw = tw_protocol::push;
using Instant = tw::SteadyClock::time_point;
using tw_protocol::language::Language;
using tw_protocol::notify::NotifyCategory;

// A permission, plan or question request announced and not yet resolved.
struct Announced {
  gw::NotificationContent tr;  // the announcement in Turkish
  gw::NotificationContent en;  // the same in English
  std::string agent_id;
  Instant at{};
  bool reminded = false;  // the one reminder went out
  bool question = false;  // a question, not a tool permission or a plan
};

// All the notifier's mutable bookkeeping, under its `state` lock. Nothing of
// it is stored: a restart begins empty.
struct State {
  std::map<std::string, Announced> announced;  // by request id
  std::map<std::string, Instant> sent_at;      // last throttled notification per key
  std::set<std::string> once;                  // outcomes told once
  std::map<std::string, std::uint32_t> counts;  // per-key counters of job-run notices
  std::map<std::string, std::string> marks;    // a remembered value per key
  live::LiveState live;
};

// How one notification is delivered, chosen by its composer.
struct DeliveryOptions {
  std::string key;        // collapse key; "task:..." passes away mode's task-only value
  std::uint64_t ttl = 0;  // seconds; 0: no expiry
  bool sound = false;     // asks for the sound "default"
  gw::InterruptionLevel level = gw::InterruptionLevel::Active;
  NotifyCategory category = NotifyCategory::Always;  // the switch consulted per phone
  std::uint8_t priority = 10;                        // 10 or 5
  // Told, once per phone, how its delivery ended: no failure when the
  // gateway said "sent", else why it failed; told with an empty device id
  // when the push targets cannot be read. Nothing is told of a phone left
  // out by its switches or away mode.
  std::function<void(const std::string& device_id, std::optional<std::string> failure)> outcome;
  // The notification's agent, when the caller has just read it: the
  // completion before sealing then uses it instead of reading it again.
  std::optional<tw_protocol::agent::AgentSummary> agent;
};

// A notification sealed for one phone: the fields of the same names of
// `GatewayPush` and `OfflinePayload`.
struct Sealed {
  std::string key_id;          // hex of the first 8 bytes of SHA-256 of the content key
  std::string ciphertext_b64;  // nonce, ciphertext and tag, standard base64
  std::string collapse_id;     // the collapse key, or its keyed hash
  std::optional<gw::SealV2> seal_v2;  // v2 seals only
};

// The current date in this computer's time zone, "%Y-%m-%d": the same day
// the usage rows use.
std::string local_day();

// The fallback keys of an alert.
inline constexpr std::string_view kFallback = "TW_FALLBACK";
inline constexpr std::string_view kFallbackAttention = "TW_FALLBACK_ATTENTION";

// ---- Live activities: the target of a dispatch ----

// What a live-activity dispatch is about: one agent (which may belong to a
// scheduled job: such activities are updated and ended but never started)
// or the computer-wide activity. `key` is the agent id or "computer".
struct LiveTarget {
  bool computer = false;
  std::string agent_id;  // agent targets only
  bool job = false;      // the agent runs a scheduled job
  static LiveTarget agent(std::string id, bool job) { return LiveTarget{false, std::move(id), job}; }
  static LiveTarget whole_computer() { return LiveTarget{true, {}, false}; }
  std::string key() const { return computer ? std::string(kComputerKey) : agent_id; }
  static constexpr std::string_view kComputerKey = "computer";
};

class Notifier : public service::Notifier, public std::enable_shared_from_this<Notifier> {
 public:
  // Posts one push to the gateway: "sent" or "unregistered", or throws.
  using Post = std::function<tw::Task<gw::PushOutcome>(std::shared_ptr<push::Gateway>, gw::GatewayPush)>;
  struct Seams {
    Post post;  // none: `Gateway::push`
    // Lists the mounted disks for the disk notice; none: the system's list.
    std::function<std::vector<tw::platform::DiskSample>()> disks;
    // Away mode: the phones' time zones by name; none: the system's tz database.
    ZoneLookup zones;
  };

  // Takes everything it is given; does no input or output and cannot fail.
  // `labels`: display name by provider key ("claude", "codex", an ACP id).
  static std::shared_ptr<Notifier> create(boost::asio::any_io_executor ex, store::Store store, Hub hub,
                                          std::shared_ptr<push::Gateway> gateway, std::string computer_id,
                                          std::string host, std::map<std::string, std::string> labels,
                                          Seams seams = {});
  ~Notifier() override;

  // Starts the background tasks and returns at once with their names, in
  // the order they were started: the away clock always; with a gateway then
  // the hub subscriber, heartbeats, disks, the clock and the update notice.
  std::vector<std::string_view> start();

  std::shared_ptr<push::Gateway> gateway() const override { return gateway_; }
  const std::string& computer_id() const noexcept { return computer_id_; }
  const std::string& host() const noexcept { return host_; }
  const store::Store& store() const noexcept { return store_; }

  // (working agents, jobs due within the hour); a store failure counts 0.
  std::pair<std::uint32_t, std::uint32_t> work() const;
  // The provider's display name: its label, else "Claude Code", "Codex" or
  // the ACP agent's id.
  std::string provider_label(const tw_protocol::agent::Provider& provider) const;

  // Runs `f(state)` under the `state` lock. `f` must not wait, enrich or
  // seal; a store call inside it takes the store's lock after this one.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard<std::mutex> lock(state_mu_);
    return std::forward<F>(f)(state_);
  }
  // Serialises away mode's changes of a phone's away state.
  std::mutex& away_lock() noexcept { return away_mu_; }

  // Wakes the heartbeat task; at most one wake-up stays pending.
  void signal_changed() const noexcept override;
  // Takes the pending wake-up, if any.
  bool take_changed() noexcept;
  // Waits for a wake-up; false once the notifier is going away.
  tw::Task<bool> wait_changed();

  // ---- Content ----

  // The announcement of a pending permission, plan or question, in `lang`,
  // titled `name`. Pure; cannot fail.
  gw::NotificationContent request_content(Language lang, const std::string& agent_id, const std::string& name,
                                          const tw_protocol::timeline::PermissionItem& item) const;
  // Completes `content` just before it is sealed: level word, relevance,
  // notification id, provider, the agent's notification name as title (the
  // name is made and locked only for agents that run no job), a detail when
  // it has none, and the lengths the phone shows. `level` 0 passive, 1
  // active, 2 time-sensitive. Store failures only leave fields unset.
  void enrich(gw::NotificationContent& content, std::uint8_t level) const;
  // What `enrich` reads of the store: the agent (`at_hand` when it names the
  // content's agent), its last assistant text and, for a request, the items
  // searched for its detail. Failures leave them empty.
  struct EnrichReads {
    std::optional<tw_protocol::agent::AgentSummary> agent;
    std::optional<std::string> last;
    std::vector<tw_protocol::timeline::TimelineItem> items;
  };
  EnrichReads enrich_reads(const gw::NotificationContent& content,
                           const std::optional<tw_protocol::agent::AgentSummary>& at_hand) const;
  // `enrich` with its reads already made.
  void enrich(gw::NotificationContent& content, std::uint8_t level, EnrichReads reads) const;
  // `content` sealed for one phone under `collapse_key` (v2 phones: the
  // content gets "v" 2 and its counter). None, and the phone is skipped,
  // when its content key is not 32 bytes of base64, the v2 counter cannot be
  // had, or the content does not fit the payload budget.
  std::optional<Sealed> seal_for(gw::NotificationContent& content, const store::PushTarget& target,
                                 std::string_view collapse_key) const;

  // ---- Delivery ----

  // The common fan-out: builds the content per language for the push
  // targets `keep` accepts (Turkish first) and delivers it. Nothing without
  // a gateway; never fails outward.
  void deliver(const std::function<gw::NotificationContent(Language)>& build,
               const std::function<bool(const store::PushTarget&)>& keep, DeliveryOptions options);
  // Delivers one content to `phones`: filters them, fills the counts,
  // enriches and seals, and starts one task per phone. Never waits on the
  // network.
  void deliver_to(std::shared_ptr<push::Gateway> gateway, gw::NotificationContent content, DeliveryOptions options,
                  std::vector<store::PushTarget> phones);

  // ---- The hub subscriber ----

  // Handles the receiver's events one at a time until the hub closes.
  tw::Task<void> follow(hub::Receiver rx);

  // What the subscriber hands on, one event at a time.
  virtual void on_item(const std::string& agent_id, const tw_protocol::timeline::TimelineItem& item);
  virtual void on_run(const tw_protocol::rpc::jobs::JobRun& run);
  virtual void live_agent_own(const tw_protocol::agent::AgentSummary& agent);
  virtual void live_computer();

  // ---- Live activities: registration and agent dispatch (live_register.cpp, live_dispatch.cpp) ----
  //
  // Settings and tokens are in the store; the bookkeeping of each activity
  // is `State::live`, under the `state` lock. Dispatching never waits on the
  // network: each push runs in a task of its own, failures are logged
  // (target "tarnwell::notify::live") and never surface.

  // A phone's report of its live activities: stores the computer-wide
  // switch, notes the activities still running on the phone, then stores the
  // live switch and forgets the tokens the report drops (one transaction).
  // Throws the store's errors.
  void sync_live(const std::string& device_id, std::optional<bool> enabled, std::optional<bool> computer,
                 const std::optional<std::vector<std::string>>& active_agents);
  // Stores a phone's push-to-start token and an activity's update token
  // (key, token), lower-cased; nothing while the phone has live activities
  // off. Throws "start token must be hex" or "activity token must be hex"
  // (32 to 400 hex digits), or the store's errors; checks run in order.
  void register_live(const std::string& device_id, const std::optional<std::string>& start_token,
                     const std::optional<std::pair<std::string, std::string>>& activity);
  // Live activities are off only when the phone's setting is exactly "false".
  bool live_enabled(const std::string& device_id) const;
  // The phone wants the computer-wide activity: its setting is exactly "true".
  bool computer_mode(const std::string& device_id) const;
  // The gateway request carrying `live` to the phone, adjusted for its away
  // mode (a sleeping phone: no alert, no sound, priority 5).
  gw::GatewayPush live_message(const store::PushTarget& phone, gw::GatewayLive live, std::uint8_t priority) const;
  // Builds the agent's content and dispatches it.
  void live_send(const tw_protocol::agent::AgentSummary& agent, bool ending, bool urgent, bool allow_start);
  // Sends a changed content state to the phones showing the activity (at
  // most one recorded send per key every 5 s, later changes folded into one
  // deferred re-dispatch), ends it, or starts it on phones without it.
  void live_dispatch(LiveTarget target, tw_protocol::json::Value plain, gw::LiveSealed sealed, bool ending,
                     bool urgent, bool allow_start);
  // An agent activity's content state for one phone.
  tw_protocol::json::Value live_content_state(const tw_protocol::json::Value& plain, const gw::LiveSealed& sealed,
                                              const store::PushTarget& phone, const std::string& key) const;
  // Adds the phone's away mode to `sealed`.
  void add_away(const tw_protocol::json::Value& plain, gw::LiveSealed& sealed, const store::PushTarget& phone) const;
  // Sends one live push in the background; `key` absent for a "start".
  void live_push(const store::PushTarget& phone, gw::GatewayLive live, std::uint8_t priority,
                 std::optional<std::string> key);
  // Records that `token` reached the phone at `at`.
  void live_delivered(const std::string& device_id, const std::string& key, const std::string& token, Instant at);
  // The activity runs on the phone and was recently delivered there with
  // the token still stored (for "computer" also registered within 30 min).
  bool activity_fresh(const std::string& device_id, const std::string& key);
  // The computer-wide activity's content state for one phone.
  virtual tw_protocol::json::Value computer_content_state(const tw_protocol::json::Value& plain,
                                                          const gw::LiveSealed& sealed,
                                                          const store::PushTarget& phone) const;
  // ---- The computer-wide activity, requests shown in running activities,
  // reminders (live_computer.cpp, live_route.cpp, reminders.cpp) ----

  // The agent's summary; none when it is missing or cannot be read.
  std::optional<tw_protocol::agent::AgentSummary> find_agent(const std::string& id) const;
  // Forgets the computer activity's last sent content, features `agent_id`
  // when given, and runs `live_computer`; nothing while no activity runs.
  void computer_refresh(const std::optional<std::string>& agent_id);
  // The computer activity's content now (`focus`: the agent to feature);
  // none only when the agent list cannot be read.
  std::optional<live::LiveContent> computer_snapshot(bool ending, const std::optional<std::string>& focus);
  // A live-activity update carrying a pending request, and its activity key.
  struct RequestLive {
    gw::GatewayPush push;
    std::string key;  // the agent id, or "computer"
  };
  // The live route of a permission, plan or question for one phone: an
  // update of the computer activity or of the agent's own one the phone
  // shows, or none (the alert goes out alone). Never fails; it may feature
  // the agent in the computer activity and forget the last sent contents.
  std::optional<RequestLive> request_live_push(const store::PushTarget& phone,
                                               const gw::NotificationContent& content);

  // ---- Agent items, job runs and the test notification (items.cpp, runs.cpp, test_notice.cpp) ----

  // The steps of `on_item`; each reads the store without holding `state`
  // and never fails outward.
  void permission_requested(const std::string& agent_id, const tw_protocol::timeline::PermissionItem& item);
  void permission_resolved(const std::string& agent_id, const tw_protocol::timeline::PermissionItem& item);
  void turn_ended(const std::string& agent_id, const tw_protocol::timeline::TurnSummary& turn);
  // At most one agent-error notification per agent in any 600 s; `tr` and
  // `en` are the error text shown in each language.
  void agent_error(const std::string& agent_id, const std::optional<std::string>& tr,
                   const std::optional<std::string>& en);
  void rate_limited(const std::string& agent_id, const tw_protocol::timeline::KindNotice& notice);
  // Sends the test notification to the phone `device_id` and waits for the
  // gateway's answer (within the gateway's own time limit): none when it
  // says "sent", else the reason nothing arrives. Never throws.
  tw::Task<std::optional<std::string>> send_test(std::string device_id) override;
  // ---- Push registration, heartbeats, back-online and pairing notices,
  // revocation (registration.cpp, presence.cpp, heartbeat.hpp) ----

  // push.register of the paired phone `device_id`: checks the token, the
  // keys and (with a gateway) the phone's signature over the registration
  // for this computer's push key, registers the token with the gateway and
  // stores the registration (without handle when the gateway failed or
  // there is none). Request errors are thrown; a gateway failure is
  // answered {false, why}.
  tw::Task<gw::PushStatus> register_push(std::string device_id, gw::RegisterPush request) override;
  // The gateway's health probe: false without a gateway or on any failure.
  tw::Task<bool> gateway_seals_v2() override;
  // The heartbeat task (see heartbeat.hpp); ends once the notifier stops.
  static tw::Task<void> heartbeats(std::shared_ptr<Notifier> self);
  // The went-offline notice sealed for each phone that can be sealed for,
  // in order. `due` (jobs due) does not change the notice.
  std::vector<gw::OfflinePayload> offline_payloads(const std::vector<store::PushTarget>& phones,
                                                   std::uint32_t working, std::uint32_t due) const;
  // Tells every phone this computer is back online (the gateway delivered
  // the went-offline notices). Never fails outward.
  void back_online();
  // Tells every paired phone but the asking one that a phone waits for the
  // owner's approval. Never fails outward.
  void device_waiting(const tw_protocol::system::PendingDevice& pending) override;
  // Starts a task that forgets the revoked device's live activities and
  // push registration and unregisters its handle at the gateway; returns
  // at once.
  void device_revoked(std::string_view device_id) override;
  // Ends the notifier's timer tasks at their next wait (a heartbeat pass
  // waiting for the gateway at once, its request cancelled); later wake-ups
  // are dropped. The hub subscriber calls it when the daemon's hub closes.
  void stop() noexcept;
  // Whether `stop` was called (and no wake-up is left to take).
  bool stopped() const noexcept;
  // Returns once a wake-up is pending or the notifier stopped; takes
  // nothing, so a cancelled wait loses nothing.
  tw::Task<void> changed_ready();
  // Returns once `stop` has been called, whatever wake-ups are pending.
  tw::Task<void> until_stopped();

 protected:
  Notifier(boost::asio::any_io_executor ex, store::Store store, Hub hub, std::shared_ptr<push::Gateway> gateway,
           std::string computer_id, std::string host, std::map<std::string, std::string> labels, Seams seams);

 private:
  static tw::Task<void> events(std::shared_ptr<Notifier> self);
  static tw::Task<void> deliver_one(std::shared_ptr<Notifier> self, std::shared_ptr<push::Gateway> gateway,
                                    gw::GatewayPush push, std::string device_id, std::string kind,
                                    std::optional<std::pair<std::string, std::string>> disk_mark,
                                    std::optional<std::string> update_key,
                                    std::function<void(const std::string&, std::optional<std::string>)> told = {});
  // A request's delivery to one phone: the live update first; the alert
  // only when that fails while the request is still pending.
  static tw::Task<void> deliver_request(std::shared_ptr<Notifier> self, std::shared_ptr<push::Gateway> gateway,
                                        RequestLive live, std::string request_id,
                                        gw::GatewayPush alert, std::string device_id, std::string kind,
                                        std::function<void(const std::string&, std::optional<std::string>)> told);
  // Live activities: one push's task, and the deferred re-dispatch of a key.
  static tw::Task<void> live_one(std::shared_ptr<Notifier> self, std::shared_ptr<push::Gateway> gateway,
                                 gw::GatewayPush push, std::string device_id, std::optional<std::string> key,
                                 std::string event);
  static tw::Task<void> live_later(std::shared_ptr<Notifier> self, std::string key, tw::SteadyClock::duration delay);
  // The delivery value of `kind` for the phone's current away mode.
  away::AwayDelivery away_value(const std::string& device_id, const away::policy::Kind& kind) const;

  boost::asio::any_io_executor ex_;
  store::Store store_;
  std::optional<Hub> hub_;  // taken by the hub subscriber, so the hub can close
  std::shared_ptr<push::Gateway> gateway_;
  std::string computer_id_;
  std::string host_;
  std::map<std::string, std::string> labels_;
  Post post_;

  std::mutex state_mu_;
  State state_;
  std::mutex away_mu_;
  tw::sync::Sender<std::monostate> changed_tx_;
  tw::sync::Receiver<std::monostate> changed_rx_;
  // Never sent to: `stop` closes it, which ends `until_stopped`.
  tw::sync::Sender<std::monostate> stop_tx_;
  tw::sync::Receiver<std::monostate> stop_rx_;

  // ---- The clock, the daily digest, the disk and update notices (timers.cpp) ----
 public:
  // The timer tasks. They run on a strand of their own (`timer_executor`)
  // until `stop_timers`: the clock (a tick at once, then every 60 s, late
  // ticks made up one after another: `remind`, then `digest`), the disk
  // pass (at once, then every 600 s) and the update notice (a first check
  // 20 s after it starts, then every 300 s for at most a day).
  static tw::Task<void> clock(std::shared_ptr<Notifier> self);
  static tw::Task<void> disks(std::shared_ptr<Notifier> self);
  static tw::Task<void> updates(std::shared_ptr<Notifier> self);
  boost::asio::any_io_executor timer_executor() const;
  // Ends the timer tasks at their next wait (the hub subscriber calls it
  // when the daemon's hub closes). Safe from any thread.
  void stop_timers();

  // Reminds the phones, once, of each request still waiting after 30 min
  // (reminders.cpp). Never fails outward.
  virtual void remind();
  // One digest pass: every phone in its own 18:00 hour that has not had
  // today's digest gets the computer's figures of the day (a quiet day
  // sends nothing); each is recorded in "notify.digest_sent". Never fails.
  void digest();
  // Warns every phone of a mount more than 90 % full, once per mount and
  // local day (the mark is kept when the gateway accepts). Never fails.
  void disk_warning(const std::string& mount, std::uint64_t free_bytes, const std::string& today, double fraction);
  // Tells the phones not yet told of `note` (its "update" switch on); true
  // when some phone still had to be told, or the push targets could not be
  // read (try again later).
  bool announce(const tw_protocol::system::ReleaseNote& note);

  struct Timers;  // the timer tasks' strand and waits (timers.cpp)

 private:
  std::shared_ptr<Timers> timers_;  // made by the constructor
  static std::shared_ptr<Timers> make_timers(boost::asio::any_io_executor ex,
                                             std::function<std::vector<tw::platform::DiskSample>()> disks);

  // ---- Away mode: sessions, the away clock and its outbox (away.cpp,
  // away_clock.cpp; see notify/away.hpp) ----
 public:
  // Starts or changes the phone's away session and answers its status; a
  // request identical to the running session changes nothing. Throws "until
  // must be in the future", "invalid phone timezone", the 08:00 search's
  // errors or the store's; what the steps before a failure wrote stays.
  tw_protocol::away::AwayStatus set_away(const std::string& device_id, const tw_protocol::away::SetAway& request);
  // Ends the phone's running session; nothing without one. Throws the store's errors.
  void end_away(const std::string& device_id);
  // `end_away` for a caller that holds the away lock.
  void end_away_inner(const std::string& device_id);
  // Ends each paired phone's session whose `until` has passed, at that
  // `until`. Never throws: failures are logged and the next phone is tried.
  void expire_away();
  // Follows every change of the phone's session, under the away lock: wakes
  // the heartbeat, publishes `away_changed`, sends the running agents' live
  // activities again and refreshes the computer's. Throws the store's errors.
  void away_changed(const std::string& device_id);
  // The away clock: a pass at once, then every 5 s until `stop_timers`
  // (ticks missed by a slow pass are dropped, not made up).
  static tw::Task<void> away_clock(std::shared_ptr<Notifier> self);
  // One pass over the outbox, oldest first: each summary pushed to the first
  // push target of its phone and deleted once sent. Never throws.
  tw::Task<void> retry_away_summaries();
  // The short-break notices: one "Done" per finished agent task of each
  // phone on a short break, once per session. Never throws.
  void away_notices();
  // `deliver` to the push targets of one phone.
  void deliver(const std::function<gw::NotificationContent(Language)>& build, DeliveryOptions options,
               const std::string& device_id);

 private:
  hub::Hub::Weak away_hub_;  // publishes `away_changed` without keeping the hub open
  ZoneLookup zones_;
};

}  // namespace tarnwell::notify
