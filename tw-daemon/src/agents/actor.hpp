#pragma once
// The agent actor: one task per live agent (`Actor::run`) that owns the
// agent's in-memory state and is the only place where it changes. It serves,
// one at a time, the commands the manager sends over its command channel
// (capacity 64), the provider events of the agent's driver (capacity 1024),
// the text flush deadline, a one-second tick and the idle deadline. While a
// handler waits (a driver start, a store call), every other input waits in
// its channel. The task runs on a strand of its own.
//
// Timeline rule: every item and every change of the card is written to the
// store first and published on the hub only after the write succeeded. The
// first failed store operation latches (`storage_error`): from then on
// nothing is stored or published, provider events are dropped and the driver
// is ended at the next pass. The card alone still reaches the clients: its
// status `error` and last error "storage unavailable: {}" are published as
// `agent_upsert` and held by the manager in place of the stored card. The
// next command but `Interrupt` and `TaskOutput` first tries the store again
// (`recover_storage`): it writes the end of the turn the failure cut off
// (failed, with that error) or else the card; when that succeeds the latch
// is cleared and the command is served, otherwise it is answered
// "storage unavailable: {}".
//
// Card ownership: while an actor runs, it is the one writer of its agent's
// row, and `save_summary` writes the whole card. Changes from outside reach
// it as commands; the manager writes a stored card only while no actor runs
// (see `AgentManager::update_closed`). `Close` is answered only after the
// actor's last write, once it has left the registry. The title and the
// archived time may still be written beside a live actor (a renamed or
// followed session title, an archive racing a new start): a save keeps the
// stored value of those two unless the actor changed them itself.
//
// Errors: commands are answered through their one-shot replies, carrying a
// tw::Error whose message is the whole cause chain; nothing escapes `run`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tw-daemon/src/agents/changes.hpp"
#include "tw-daemon/src/agents/context.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/rpc/results.hpp"

namespace tarnwell::agents::actor {

// The agents' log target.
inline constexpr const char* kTarget = "tarnwell::agents";

using tw_protocol::agent::AccessMode;
using tw_protocol::agent::AgentStatus;
using tw_protocol::agent::AgentSummary;
using tw_protocol::agent::ImageAttachment;
using tw_protocol::agent::Provider;
using tw_protocol::timeline::ItemKind;
using tw_protocol::timeline::PermissionDecision;

// Streamed text stops growing at this many bytes; final texts are cut here.
inline constexpr size_t kTextCap = 262'144;
// At most one store write and one text_delta per text item per this window.
inline constexpr std::chrono::milliseconds kFlushWindow{60};
// Ended background tasks stay on the card this long.
inline constexpr int64_t kEndedTaskKeepMs = 600'000;
// The driver start bound.
inline constexpr std::chrono::seconds kStartLimit{20};
inline constexpr size_t kCommandCapacity = 64;
// How long a running turn may take to accept steered messages.
inline constexpr std::chrono::seconds kSteerLimit{10};
// Tool output and tool errors in an item are cut here.
inline constexpr size_t kToolTextCap = 65'536;

struct Unit {};
template <class T>
using Result = std::variant<T, tw::Error>;
template <class T>
using Reply = tw::sync::ReplySender<Result<T>>;

// A computer-use consent request of the local consent endpoint.
struct ConsentRequest {
  std::string identity;
  std::string name;
  bool control = false;
};

namespace cmd {
struct Send {
  std::string text;
  std::vector<ImageAttachment> images;
  std::string client_message_id;
  std::optional<std::string> source;
  Reply<bool> reply;  // true: the message waits in the queue
};
struct Unqueue {
  std::string message_id;
  Reply<Unit> reply;
};
struct SendQueuedNow {
  Reply<Unit> reply;
};
struct Interrupt {
  Reply<Unit> reply;
};
struct ComputerConsent {
  ConsentRequest request;
  tw::sync::ReplySender<bool> reply;
};
struct Respond {
  std::string request_id;
  PermissionDecision decision;
  std::optional<std::string> digest;
  Reply<Unit> reply;
};
struct SetMode {
  AccessMode mode;
  Reply<Unit> reply;
};
struct SetModel {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  Reply<Unit> reply;
};
struct SwitchProvider {
  Provider provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool now = false;
  Reply<bool> reply;  // true: applied now
};
struct Update {
  std::function<void(AgentSummary&)> change;
  Reply<Unit> reply;
};
struct TaskOutput {
  std::string task_id;
  std::optional<uint32_t> max_bytes;
  Reply<tw_protocol::rpc::TaskOutput> reply;
};
struct StopTask {
  std::string task_id;
  Reply<Unit> reply;
};
struct Close {
  Reply<Unit> reply;
};
}  // namespace cmd

// The requests an actor serves, each with its own one-shot reply.
struct Command {
  using Variant = std::variant<cmd::Send, cmd::Unqueue, cmd::SendQueuedNow, cmd::Interrupt, cmd::ComputerConsent,
                               cmd::Respond, cmd::SetMode, cmd::SetModel, cmd::SwitchProvider, cmd::Update,
                               cmd::TaskOutput, cmd::StopTask, cmd::Close>;
  Variant value;

  template <class T>
  Command(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: any variant converts
  Command(Command&&) noexcept = default;
  Command& operator=(Command&&) noexcept = default;

  bool is_close() const { return std::holds_alternative<cmd::Close>(value); }
  // Answers without serving: "storage unavailable: {message}" for replies
  // that carry errors, false for a consent, the empty reply for `Close`.
  static void fail(Command c, const std::string& message);
};

using CommandSender = tw::sync::Sender<Command>;
using CommandReceiver = tw::sync::Receiver<Command>;

// One user message on its way to the agent program: from a `Send`, or read
// back from the agent's persistent queue.
struct Outgoing {
  std::string id;  // the client's message id
  std::string text;
  std::vector<ImageAttachment> images;
  std::optional<std::string> source;
};

// What a provider announced for a background task the card does not list yet.
struct BackgroundDetails {
  std::optional<std::string> command;
  std::optional<std::string> output_file;
};

// A computer-use consent request waiting for the user.
struct PendingConsent {
  std::string key;
  std::vector<tw::sync::ReplySender<bool>> waiters;
  tw::SteadyClock::time_point deadline;
  bool control = false;  // operate the application, not only see it
};

// A provider switch waiting for the running turn to end.
struct Switch {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  Provider provider;
};

// One streaming text.
struct TextItem {
  std::string id;
  std::string text;     // flushed to the store and to clients
  std::string pending;  // received since the last flush
  bool reasoning = false;
};

class Actor {
 public:
  using Clock = tw::SteadyClock;

  // A fresh record for a stored agent: `next_seq` one above its highest
  // stored seq. Errors: the store's; "no agent {id}".
  static std::shared_ptr<Actor> load(std::shared_ptr<Ctx> ctx, const std::string& id);
  Actor(std::shared_ptr<Ctx> ctx, AgentSummary summary, std::optional<std::string> instructions, uint64_t next_seq);

  // The actor task: serves its inputs until `Close`, the end of the command
  // channel or the idle stop; then stops the driver, closes the channel,
  // leaves the registry and hands the commands left over to a fresh actor.
  static tw::Task<void> run(std::shared_ptr<Actor> self, CommandReceiver commands);

  // ---- Driver lifecycle ----
  // Starts the agent program unless one is live (bounded at 20 s). Throws
  // tw::Error with the message the card shows.
  tw::Task<void> ensure_driver();
  // Stops the program and everything of the running provider; the card
  // takes `status` (an `error` stays when `closed` is asked).
  tw::Task<void> stop_driver(AgentStatus status);
  std::string start_instructions() const;
  std::string model_label() const;

  // ---- Serving ----
  // True after `Close`.
  tw::Task<bool> on_command(Command c);
  tw::Task<void> on_event(tw_agent::ProviderEvent ev);
  void tick();

  // ---- Timeline and card ----
  void commit_new(std::string id, ItemKind kind);
  void commit_upsert(std::string id, ItemKind kind);
  void publish(tw_protocol::timeline::TimelineItem item);
  void set_status(AgentStatus status, std::optional<std::string> error = std::nullopt);
  void touch_summary();
  // Throws "storage unavailable: {}" once the store failed, or on a failed save.
  // Inside a card batch it only checks the store and keeps the card as saved.
  void save_summary();
  // A card batch: card changes that follow one another without a wait are
  // written once, when the batch closes, and each save's `agent_upsert` goes
  // out after that write, with the card as it was saved, in order. Anything
  // else the actor stores or publishes, and a store failure, closes the batch
  // first, so the store sees the writes in their order and nothing reaches
  // the hub before it is stored. A failed write at the close latches the
  // store failure as a failed save does; its callers learn it from
  // `storage_ok`.
  void open_card_batch() { card_batch_ = true; }
  void close_card_batch();
  void storage_ok() const;
  // Takes the stored title and archived time where the actor has not
  // changed them since it last read or wrote the row; `remember_written`
  // marks the card as that row.
  void take_outside_changes(const AgentSummary& stored);
  void remember_written();
  // What a write of the whole card may overwrite: the title and archived
  // time only where the actor changed them since it last read or wrote them.
  store::CardOwns card_owns() const;
  // After the whole card was written: takes the row's title, archived time
  // and short name, remembers them as written, and the manager no longer
  // holds an unsaved card of the agent.
  void card_stored(const store::CardFields& row);
  // Before a change that reads or sets the title or the archived time: takes
  // the stored ones in, so that the change applies to the current card.
  void catch_up_card();
  void storage_failed(const tw::Error& e);
  // After a store failure: writes what the failure left unwritten (the cut
  // turn's end, else the card) and clears the latch when the store took it.
  // True when the store works again; false, with the latch set anew, when not.
  tw::Task<bool> recover_storage();
  // Takes the status and last error of a card an earlier actor could not store.
  void adopt_unsaved(const AgentSummary& held);
  void on_text_delta(const std::string& key, bool reasoning, const std::string& delta);
  void on_text_done(const std::string& key, bool reasoning, const std::optional<std::string>& text);
  void flush_text();
  void finish_streaming_items();
  void finish_background(const std::string& status);
  // Stores the change-tracking state; throws the store's error.
  void save_changes();

  // ---- Turns and the message queue ----
  // Every message waits in the persistent queue (and the card's `queued`
  // list) until a turn or a steer delivers it or the user takes it back.
  // These throw tw::Error; store failures that latch come out as
  // "storage unavailable: {}".
  //
  // Names the agent from its first new message while it has no short name
  // (naming.cpp); store errors are thrown.
  tw::Task<void> on_message(std::string text);
  // A `Send`: true when the message waits for the running turn to end.
  tw::Task<bool> send(Outgoing message);
  // `SendQueuedNow`: the queue into the running turn, else an interrupt that
  // continues with the queue, else a new turn.
  tw::Task<void> send_queued_now();
  void enqueue(const Outgoing& message);
  // "the message was already sent" when it no longer waits.
  void unqueue(const std::string& message_id);
  // The waiting messages, oldest first (store errors unchanged).
  std::vector<Outgoing> pending_messages() const;
  // Starts a turn with the messages; a failed start ends the turn `failed`
  // and throws its message, the messages staying queued.
  tw::Task<void> start_turn(std::vector<Outgoing> messages);
  // Opens a turn unless one is current.
  tw::Task<void> begin_turn();
  // Hands the waiting messages to the running turn; false when they stay
  // queued (not running, a restart pending, an ACP program, a refusal or
  // the 10 s bound).
  tw::Task<bool> steer_queued();
  // Closes the current turn with its summary item and usage; true when the
  // queue should start the next turn. Nothing without a current turn or
  // after a store failure.
  tw::Task<bool> on_turn_ended(tw_protocol::timeline::TurnSummary summary);
  // The provider reported the end of a turn: close it, then start the next
  // turn with the queue when it continues (failures are logged).
  tw::Task<void> after_turn(tw_protocol::timeline::TurnSummary summary);

  // ---- Tool calls ----
  void on_tool_output(const std::string& call_id, const std::string& delta);
  void on_tool_finished(const std::string& call_id, tw_protocol::timeline::ToolStatus status,
                        std::optional<tw_protocol::timeline::ToolDetail> detail, std::optional<std::string> output,
                        std::optional<std::string> error);

  // ---- Permission requests and consents (permissions.cpp) ----
  // Every request waits in `pending` until `resolve_permission`; while one
  // waits that was not approved automatically the card shows `needs_input`
  // and its `attention` is the oldest request's.
  tw::Task<void> on_permission(tw_protocol::timeline::PermissionItem item);
  // True when the request was approved without the user (away mode's safe
  // step, then the trust rules).
  tw::Task<bool> auto_allow(const tw_protocol::timeline::PermissionItem& item);
  tw::Task<bool> allow_safe_step(const tw_protocol::timeline::PermissionItem& item);
  // The user's answer; throws the texts the client shows.
  tw::Task<void> respond(std::string request_id, PermissionDecision decision, std::optional<std::string> digest);
  // Closes a request with its decision; never fails.
  void resolve_permission(const std::string& request_id, const PermissionDecision& decision, const std::string& by);
  // Closes every pending request as ended with the turn.
  void resolve_all_turn_ended();
  PermissionDecision with_exact_questions(const std::string& request_id, PermissionDecision decision);
  void learn_from_answer(const std::string& request_id, const PermissionDecision& decision);
  // The answer goes to `reply`, now or when the user answers.
  tw::Task<void> computer_consent(ConsentRequest request, tw::sync::ReplySender<bool> reply);
  // Closes consent requests past their deadline or with nobody waiting.
  void expire_consents();

  // ---- Provider switch (switching.cpp) ----
  // True when applied now; a switch asked while the agent works waits for
  // the turn's end (interrupting it first when `now`).
  tw::Task<bool> switch_provider(Provider provider, std::optional<std::string> model,
                                 std::optional<std::string> effort, bool now);
  // Stops the old provider, takes the new one and starts a turn with the
  // hand-off text.
  tw::Task<void> apply_switch(Switch change);
  tw::Task<void> start_handoff_turn(std::string prompt);
  // "Claude Code", "Codex", or an ACP agent's configured name (else its id).
  std::string provider_name(const Provider& provider) const;
  const std::optional<Switch>& pending_switch() const { return pending_switch_; }

  const std::map<std::string, std::string>& pending() const { return pending_; }
  const std::map<std::string, PendingConsent>& pending_consents() const { return pending_consents_; }
  const std::set<std::string>& granted_consents() const { return granted_consents_; }

  const AgentSummary& summary() const { return summary_; }
  const std::optional<std::string>& storage_error() const { return storage_error_; }
  bool has_driver() const { return driver_ != nullptr; }
  const std::shared_ptr<DriverPort>& driver() const { return driver_; }
  bool restart_driver() const { return restart_driver_; }
  const std::optional<std::string>& turn_id() const { return turn_id_; }
  const changes::TurnChanges& changes() const { return changes_; }
  std::optional<Clock::time_point> flush_at() const { return flush_at_; }

 private:
  struct Loop;
  tw::Task<void> serve(Command& c);
  std::chrono::nanoseconds idle_duration() const;
  bool idle_eligible() const;
  void drop_driver_state();
  tw::Task<void> on_tool_started(tw_protocol::timeline::ToolCall call);
  void on_todos(std::vector<tw_protocol::timeline::TodoItem> items);
  void on_background_tasks(std::vector<tw_agent::BackgroundWork> tasks);
  void on_background_updated(const tw_agent::ProviderEvent::BackgroundUpdated& u);
  void on_background_finished(const tw_agent::ProviderEvent::BackgroundFinished& f);
  void task_output(cmd::TaskOutput& c);
  // Writes the whole card; a failure latches and throws "storage unavailable: {}".
  void store_card();
  // Where an item this actor wrote lies: its position, first write time and
  // turn, which every later write keeps.
  struct Placement {
    uint64_t pos = 0;
    int64_t created_at = 0;
    std::optional<std::string> turn_id;
  };
  // The placement of item `id`: remembered from this actor's writes, else
  // read from the store; none when the item is not stored. Throws the
  // store's error.
  std::optional<Placement> placement(const std::string& id);

  std::shared_ptr<Ctx> ctx_;
  AgentSummary summary_;
  std::optional<std::string> instructions_;
  uint64_t next_seq_ = 1;
  std::optional<std::string> storage_error_;
  // The card changed in memory is held by the manager, not stored (see hold_unsaved).
  bool card_unsaved_ = false;
  // The open card batch and the cards saved in it, not yet written.
  bool card_batch_ = false;
  std::vector<AgentSummary> batched_cards_;
  std::optional<std::string> turn_id_;
  std::shared_ptr<DriverPort> driver_;
  std::optional<tw_agent::EventReceiver> events_;
  std::shared_ptr<ConsentScope> consent_scope_;
  bool restart_driver_ = false;
  bool send_after_interrupt_ = false;
  changes::TurnChanges changes_;
  std::map<std::string, std::string> tool_items_;  // call id -> item id, calls not finished
  std::optional<std::string> todo_item_;           // the current turn's to-do item
  std::map<std::string, BackgroundDetails> background_details_;
  std::map<std::string, std::string> output_files_;  // background task id -> its output file
  std::map<std::string, TextItem> text_items_;
  // Placements of the items written since the current turn began (emptied
  // when it ends), so that rewrites and streamed flushes read nothing back.
  std::map<std::string, Placement> placed_;
  // The stored version of each open tool call's item (item id -> kind).
  std::map<std::string, ItemKind> tool_kinds_;
  // Ids of messages that a `Send` just found absent from the timeline.
  std::set<std::string> unshown_;
  Clock::time_point last_flush_;
  std::optional<Clock::time_point> flush_at_;
  Clock::time_point last_event_at_;
  // An event taken while waiting for several inputs; served next.
  std::optional<tw_agent::ProviderEvent> stashed_;
  bool events_ended_ = false;
  std::map<std::string, std::string> pending_;  // request id -> item id
  std::vector<tw_protocol::agent::Attention> attentions_;  // oldest first
  std::map<std::string, PendingConsent> pending_consents_;
  std::set<std::string> granted_consents_;
  std::optional<Switch> pending_switch_;
  // The title and archived time as last read from or written to the row.
  std::string known_title_;
  std::optional<int64_t> known_archived_at_;
  // The `Close` being served: answered once the task has ended its work.
  std::optional<Reply<Unit>> close_reply_;
};

}  // namespace tarnwell::agents::actor
