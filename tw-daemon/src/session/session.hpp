#pragma once
// Client sessions: the daemon's side of one connected client (the panel's
// WebSocket or a paired phone's control stream). The transport owns the
// bytes; a session sees whole texts on two queues the transport makes:
//
//   inbound   request texts, at most 256 queued and a byte budget of 64 MiB
//             (queued texts plus texts whose requests still run); the
//             transport's reader waits on `Inbound::send` while either is
//             spent, so a flooding client is slowed, never answered out of
//             order. One text of up to 32 MiB always fits an idle budget.
//   outbound  frame texts, 2048 queued; the session never waits on it: a
//             full or closed queue ends the session.
//
// `run` greets the client with a hello event, subscribes to the hub, then
// `pump` loops over three sources, tried in an order drawn anew each pass:
// finished request tasks, the inbound queue (only while fewer than 32
// requests run) and the hub. Each request text runs as a task of its own
// through `dispatch`; answers may leave in another order than requests came.
// The session ends when the inbound queue ends, a push fails, a task fails,
// the hub reports a lag or closes, or the caller cancels it; running request
// tasks and the hub reader are then cancelled and awaited before `run`
// returns, so `run` may be raced against a transport's end.
//
// Events: the hub reader hands the loop what the hub holds in batches of
// up to 64, so a burst wakes the loop once; the loop still takes one event
// per pass and checks it against the subscriptions and flags at that
// moment. An event's frame is written once per event and per variant of
// the client's flags (`event_text`) and shared by every session that sends
// it; an event a client does not see costs no writing.
//
// Threads: the loop, its request tasks and its hub reader run on one strand
// of the caller's executor; blocking work inside handlers goes to the
// blocking pool. `Caps` flags are atomics and the subscription set has its
// own mutex, so handlers and the loop share them without other locks.
//
// Errors: nothing escapes `run`. Request failures become error frames
// (see `dispatch`), and a refused request never ends the session.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw-daemon/src/hub.hpp"
#include "tw-daemon/src/session/peer.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/rpc/events.hpp"
#include "tw-protocol/src/rpc/frames.hpp"

namespace tarnwell {
struct App;
}

namespace tarnwell::session {

inline constexpr std::size_t kOutboundCapacity = 2048;
inline constexpr std::size_t kInboundCapacity = 256;
inline constexpr std::size_t kInboundByteBudget = std::size_t{64} << 20;
inline constexpr std::size_t kMaxRunning = 32;

// ---- Queues ---------------------------------------------------------------------

// The frames a session writes; the transport drains the receiving end.
using Outbound = tw::sync::Sender<std::string>;
using OutboundReceiver = tw::sync::Receiver<std::string>;
inline std::pair<Outbound, OutboundReceiver> outbound_queue(std::size_t capacity = kOutboundCapacity) {
  return tw::sync::channel<std::string>(capacity);
}

struct InboundState;

// One request text taken from the inbound queue. Its bytes count against
// the queue's budget until this is dropped (the request task holds it).
class InboundText {
 public:
  InboundText() = default;
  InboundText(std::string text, std::shared_ptr<InboundState> owner);
  InboundText(InboundText&& o) noexcept = default;
  InboundText& operator=(InboundText&& o) noexcept;
  ~InboundText();
  const std::string& text() const { return text_; }

 private:
  void release();
  std::string text_;
  std::shared_ptr<InboundState> owner_;
};

// The receiving end, owned by the session.
class InboundReceiver {
 public:
  InboundReceiver() = default;
  explicit InboundReceiver(std::shared_ptr<InboundState> st) : st_(std::move(st)) {}
  InboundReceiver(InboundReceiver&&) noexcept = default;
  InboundReceiver& operator=(InboundReceiver&&) noexcept;
  ~InboundReceiver();

  // A text queued now, without waiting.
  std::optional<InboundText> try_recv();
  // True when nothing is queued and nothing more can come (closed, or the
  // sender is gone).
  bool finished() const;
  // Called (outside the queue's lock) after each text queued and when the
  // queue ends; the session uses it to wake its loop.
  void on_ready(std::function<void()> f);
  // Texts queued now.
  std::size_t size() const;

 private:
  void close();
  std::shared_ptr<InboundState> st_;
};

// The sending end, owned by the transport's reader. Dropping it ends the
// queue (the session ends once it has taken what was queued).
class InboundSender {
 public:
  InboundSender() = default;
  explicit InboundSender(std::shared_ptr<InboundState> st) : st_(std::move(st)) {}
  InboundSender(InboundSender&&) noexcept = default;
  InboundSender& operator=(InboundSender&&) noexcept;
  ~InboundSender();

  // Waits while 256 texts are queued or the byte budget is spent, then
  // queues the text. False (the text dropped) once the session has ended.
  tw::Task<bool> send(std::string text) const;
  // Bytes queued or held by running requests.
  std::size_t bytes_in_use() const;
  // Texts queued and not yet taken by the session.
  std::size_t queued() const;

 private:
  void close();
  std::shared_ptr<InboundState> st_;
};

std::pair<InboundSender, InboundReceiver> inbound_queue(std::size_t capacity = kInboundCapacity,
                                                         std::size_t byte_budget = kInboundByteBudget);

// ---- Session state shared with request tasks -------------------------------------

// The agent ids whose timeline events this client follows.
class Subscriptions {
 public:
  void add(std::string agent_id);
  void remove(std::string_view agent_id);
  bool contains(std::string_view agent_id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

// The client's language and announced feature flags. Each flag is a single
// atomic boolean; no ordering between flags.
class Caps {
 public:
  // `all_on`: every feature flag starts set (the panel); English starts clear.
  explicit Caps(bool all_on);

  // English from the announced language; each flag from whether its exact
  // word ("away", "acp", "background_history", "update", "shared",
  // "pairing_confirm") is in the list. Other words are ignored.
  void set(const std::vector<std::string>& features, bool english);
  void set_english(bool english) { english_.store(english); }

  bool english() const { return english_.load(); }
  bool away() const { return away_.load(); }
  bool acp() const { return acp_.load(); }
  bool background_history() const { return background_history_.load(); }
  bool update() const { return update_.load(); }
  bool shared() const { return shared_.load(); }
  bool pairing_confirm() const { return pairing_confirm_.load(); }

  // The flags `adapt` looks at, read together once: an event's text is
  // written from one reading, so the text and the variant it is shared
  // under agree even while `set` runs.
  struct Reading {
    bool english = false;
    bool background_history = false;
  };
  Reading reading() const { return {english(), background_history()}; }

  // The event as this client should see it: agent records cut to running
  // background tasks without `background_history`, timeline items localised.
  tw_protocol::rpc::Event adapt(tw_protocol::rpc::Event event) const { return adapt(std::move(event), reading()); }
  static tw_protocol::rpc::Event adapt(tw_protocol::rpc::Event event, Reading r);
  // One agent record adapted (the running-tasks filter when
  // `background_history` is clear).
  tw_protocol::agent::AgentSummary agent(tw_protocol::agent::AgentSummary a) const;
  // Rewrites computer-use permission texts in the client's language,
  // completes older stored permission texts with their codes, and puts the
  // trusted-command notice in English when the client reads English.
  void localize_items(std::vector<tw_protocol::timeline::TimelineItem>& items) const {
    localize_items(items, english());
  }
  static void localize_items(std::vector<tw_protocol::timeline::TimelineItem>& items, bool english);
  // The same for one item.
  static void localize_item(tw_protocol::timeline::TimelineItem& item, bool english);

 private:
  std::atomic<bool> english_{false};
  std::atomic<bool> away_, acp_, background_history_, update_, shared_, pairing_confirm_;
};

// Keeps the background tasks that are still running (no `ended_at`, and a
// status that is absent or exactly "running").
std::vector<tw_protocol::agent::BackgroundTask> running_tasks(std::vector<tw_protocol::agent::BackgroundTask> tasks);

// ---- Frames and errors ----------------------------------------------------------

// A frame ready for `push`: an already written text (responses and errors
// are written by the request task) or an event to serialise.
using Frame = std::variant<std::string, tw_protocol::rpc::Event>;

// Serialises the frame and offers it to the queue without waiting; false
// when the queue is full or closed or the frame could not be written
// (logged as "frame serialization failed: {}").
bool push(const Outbound& out, const Frame& frame);
bool push(const Outbound& out, Frame&& frame);

// The event frame this client receives for a hub event: exactly
// `rpc::event_frame(caps.adapt(event))`, but written once per event and
// per variant of what `adapt` changes for its kind (the English flag for
// timeline items, `background_history` for agent records, nothing for the
// other kinds) and shared, through the event's `texts`, by every session
// that sends it. Throws when the event cannot be written.
std::shared_ptr<const std::string> event_text(const hub::HubEvent& event, const Caps& caps);
// `push` for a hub event, through `event_text`.
bool push_event(const Outbound& out, const hub::HubEvent& event, const Caps& caps);

// The one conversion of a handler or store failure into an RpcError: the
// message with its causes joined by ": "; not_found when it begins with
// "no agent", "no job" or "no trust", else bad_request. A refusal that
// carries its own error (tw_protocol::rpc::RpcFailure) keeps it.
tw_protocol::rpc::RpcError internal(const std::exception_ptr& e);
tw_protocol::rpc::RpcError internal(const tw::Error& e);

// Whether a job is shown to this client: an agent job of an Agent Client
// Protocol agent only after the client announced "acp".
bool shows_job(const tw_protocol::rpc::jobs::Job& job, const Caps& caps);

// Whether a hub event reaches this client (before adaptation): the agent's
// subscription, the feature flags and, for away events, the phone's own id.
bool forwards(const tw_protocol::rpc::Event& event, const std::optional<std::string>& agent_id, const Peer& peer,
              const Caps& caps, const Subscriptions& subs);

// ---- Dispatch ---------------------------------------------------------------------

// What one request comes to: a result value (keys in ascending byte order at
// every depth) or an error.
struct Outcome {
  // The result's compact text, keys in ascending byte order at every depth.
  std::string result;
  std::optional<tw_protocol::rpc::RpcError> error;
};

// Runs one request: access check, device authorisation (phones only),
// method lookup, params decoding, the method's handler, result encoding.
// Never fails; every failure is an Outcome with its error.
tw::Task<Outcome> dispatch(std::shared_ptr<App> app, std::shared_ptr<Subscriptions> subs, std::shared_ptr<const Peer> peer,
                           std::shared_ptr<Caps> caps, tw_protocol::rpc::RequestFrame frame);

// Whether this phone may make this request now: reads its device row fresh,
// applies the role matrix (a phone may always revoke itself) and demands a
// signed approval where one is needed. Returns the device's access record;
// throws tw_protocol::rpc::RpcFailure with the refusal ("device access was
// removed", "device role does not allow this action", "update Tarnwell on
// this phone to confirm this action", the approval texts; all
// unauthorized) or, for a store failure, with `internal`'s error.
store::DeviceAccess authorize_device(const App& app, const std::string& device_id, std::string_view method,
                                     const tw_protocol::json::Value& params,
                                     const std::optional<tw_protocol::approval::ApprovalProof>& proof);
// The same for a request's params as they came (empty: absent). Only the
// texts the rules look at are read from it; it is parsed into a value only
// when a signature must be checked, after the role check.
store::DeviceAccess authorize_device(const App& app, const std::string& device_id, std::string_view method,
                                     const tw_protocol::json::RawText& params,
                                     const std::optional<tw_protocol::approval::ApprovalProof>& proof);

// ---- The session --------------------------------------------------------------

// How a request text becomes an Outcome; `dispatch` in a real session.
using Dispatcher = std::function<tw::Task<Outcome>(tw_protocol::rpc::RequestFrame)>;

struct Pump {
  std::shared_ptr<const Peer> peer;
  std::shared_ptr<Caps> caps;
  std::shared_ptr<Subscriptions> subs;
  InboundReceiver in;
  Outbound out;
  Dispatcher dispatcher;
};

// Runs one session to its end; the transport awaits it (or races it against
// its own end) and then tears down. Returns normally also when cancelled.
tw::Task<void> run(std::shared_ptr<App> app, Peer peer, InboundReceiver in, Outbound out);

// The loop of a session whose hello is already queued, with its hub
// receiver taken; returns when the session ends, after its request tasks
// and hub reader have finished. Cancelled from outside, it ends the same way
// and then throws operation_aborted (`run` keeps that to itself). A caller
// that awaits it directly finds its cancellation state reset.
tw::Task<void> pump(Pump session, hub::Receiver hub);

}  // namespace tarnwell::session
