// The actor's turns and message queue, and the provider reports that feed a
// turn: tool calls, to-do lists and background tasks. Everything here runs
// on the actor's task (see actor.hpp).
#include <algorithm>
#include <limits>

#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/agents/actor.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/agents/stamps.hpp"
#include "tw-daemon/src/agents/task_output.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell::agents::actor {

namespace tl = tw_protocol::timeline;
namespace ev = tw_protocol::rpc::event;
using tw_protocol::agent::BackgroundTask;

namespace {

void log_agent(tw::log::Level level, const std::string& agent, std::string message) {
  tw::log::write_event(level, kTarget, message, {tw::log::field("agent", agent)});
}

tw::Error unavailable(const std::string& message) { return tw::Error("storage unavailable: " + message); }

// What one turn hands the program: the non-blank texts joined by an empty
// line, and every image in order.
tw_agent::TurnInput turn_input(const std::vector<Outgoing>& messages) {
  tw_agent::TurnInput input;
  for (const auto& m : messages) {
    // The separator depends on the text gathered so far, so blank messages leave no gap: " ", "a",
    // "b" gives "a", an empty line, "b".
    if (!tw::is_blank_ascii(m.text)) input.text += (input.text.empty() ? "" : "\n\n") + m.text;
    input.images.insert(input.images.end(), m.images.begin(), m.images.end());
  }
  return input;
}

// The timeline gets a capped copy of the text and just the number of images. The program is given
// the full message by `turn_input`.
tl::KindUserMessage user_item(const Outgoing& m) {
  return tl::KindUserMessage{tl::truncate_text(m.text, kTextCap), static_cast<uint32_t>(m.images.size()), m.source};
}

// Counts one more turn with an unknown figure. An absent counter starts from `turns`, so all
// earlier turns count as unknown too: absent with 5 turns becomes 6, while 3 becomes 4. The
// largest value stays as it is instead of wrapping to 0.
void add_saturating(std::optional<uint32_t>& counter, uint32_t turns) {
  const uint32_t base = counter.value_or(turns);
  counter = base == std::numeric_limits<uint32_t>::max() ? base : base + 1;
}

// Removes by id instead of clearing the queue, so a message queued while the others were being
// sent stays.
void remove_ids(std::vector<tw_protocol::agent::QueuedMessage>& queued, const std::vector<std::string>& ids) {
  std::erase_if(queued, [&](const auto& q) { return std::find(ids.begin(), ids.end(), q.id) != ids.end(); });
}

// The stored item, or none when it is missing or cannot be read (the
// callers pass over both alike).
std::optional<tl::TimelineItem> stored_item(const store::Store& store, const std::string& agent,
                                            const std::string& id) {
  try {
    return store.item(agent, id);
  } catch (const tw::Error&) {
    return std::nullopt;
  }
}

// An open tool call's current version: the one the actor holds, else the
// stored one (none when missing or unreadable, as for `stored_item`).
std::optional<ItemKind> held_or_stored(const std::map<std::string, ItemKind>& held, const store::Store& store,
                                       const std::string& agent, const std::string& id) {
  // This is a copy. The held entry stays until the caller erases or replaces it.
  if (auto it = held.find(id); it != held.end()) return it->second;
  auto stored = stored_item(store, agent, id);
  if (!stored) return std::nullopt;
  return std::move(stored->kind);
}

// The TaskOutput reply, on a task of its own so the actor goes on.
tw::Task<void> reply_output(BackgroundTask task, std::optional<std::filesystem::path> file,
                            std::optional<uint32_t> max_bytes, Reply<tw_protocol::rpc::TaskOutput> reply) {
  // An exception is turned into an error reply, so the waiting client hears of it and it does not
  // end in this separate task.
  std::optional<tw::Error> failure;
  try {
    auto op = task_output::read(std::move(task), std::move(file), max_bytes);
    auto out = co_await std::move(op);
    reply.send(std::move(out));
    co_return;
  } catch (const tw::Error& e) {
    failure = tw::Error(e.chain());
  } catch (const std::exception& e) {
    failure = tw::Error(e.what());
  }
  reply.send(std::move(*failure));
}

}  // namespace

// Throws when the store fails. `begin_turn` and `on_tool_started` catch that and note it, while
// `start_turn` lets it through.
void Actor::save_changes() { ctx_->store.set_setting(changes::setting_key(summary_.id), changes_.to_json()); }

// ---- Queue ------------------------------------------------------------------------

void Actor::enqueue(const Outgoing& m) {
  // The store is written before the queue in memory, so `summary_.queued` does not list a message
  // the store refused.
  tw_protocol::agent::QueuedMessage q{m.id, m.text, static_cast<uint32_t>(m.images.size()), wall_ms()};
  try {
    ctx_->store.enqueue(summary_.id, q, m.images, m.source);
  } catch (const tw::Error& e) {
    // Must come before the throw, which reads the `storage_error_` set by it.
    storage_failed(e);
    throw unavailable(*storage_error_);
  }
  summary_.queued.push_back(std::move(q));
  summary_.updated_at = wall_ms();
  save_summary();
}

void Actor::unqueue(const std::string& message_id) {
  // The store decides whether the message still waits. The copy in memory is touched only after
  // the store has let it go.
  if (!ctx_->store.unqueue(summary_.id, message_id)) throw tw::Error("the message was already sent");
  std::erase_if(summary_.queued, [&](const auto& q) { return q.id == message_id; });
  summary_.updated_at = wall_ms();
  save_summary();
}

// Read from the store because the queue in memory holds only the number of images, not the images
// themselves.
std::vector<Outgoing> Actor::pending_messages() const {
  std::vector<Outgoing> out;
  for (auto& p : ctx_->store.pending_messages(summary_.id))
    out.push_back(Outgoing{std::move(p.message.id), std::move(p.message.text), std::move(p.images),
                           std::move(p.source)});
  return out;
}

// Returns true when the message is left waiting behind a busy turn, and false when it was
// delivered, now or by an earlier call. Sending an id that is still queued does not queue it twice
// but tries again to deliver the queue.
tw::Task<bool> Actor::send(Outgoing message) {
  storage_ok();
  const bool already = std::any_of(summary_.queued.begin(), summary_.queued.end(),
                                   [&](const auto& q) { return q.id == message.id; });
  if (!already) {
    // A message the timeline shows as delivered is a repeat. Any other item
    // with that id belongs to the daemon: refusing it keeps the message from
    // vanishing while the client reads it as delivered.
    if (auto item = ctx_->store.item(summary_.id, message.id)) {
      if (item->kind.get_if<tl::KindUserMessage>() && item->turn_id) co_return false;
      throw tw::Error("message id " + message.id + " is taken by another timeline item");
    }
  }
  {
    // Runs before the message is queued, so an exception from it leaves the queue without this
    // message.
    auto op = on_message(message.text);
    co_await std::move(op);
  }
  if (!already) enqueue(message);
  const auto s = summary_.status;
  if (s == AgentStatus::Idle || s == AgentStatus::Error || s == AgentStatus::Closed) {
    // The queue in memory mirrors the stored one: a message that waits
    // alone is this one, as just written, and its item was just found absent.
    std::vector<Outgoing> pending;
    if (!already && summary_.queued.size() == 1) {
      pending.push_back(message);
      unshown_ = {message.id};
    } else {
      pending = pending_messages();
    }
    // `unshown_` is cleared on both ways out. If it were left set, a later `start_turn` would skip
    // its look into the store and could commit the message's item a second time.
    try {
      auto op = start_turn(std::move(pending));
      co_await std::move(op);
    } catch (...) {
      unshown_.clear();
      throw;
    }
    unshown_.clear();
    co_return false;
  }
  // This offers the whole queue to the running program, with older messages ahead of the new one.
  const bool steered = co_await steer_queued();
  co_return !steered;
}

// Tries the mildest way first: hand the queue to the running turn, else interrupt that turn, else
// start a new one.
tw::Task<void> Actor::send_queued_now() {
  storage_ok();
  if (summary_.queued.empty()) co_return;
  auto busy = [this] {
    const auto s = summary_.status;
    return s == AgentStatus::Starting || s == AgentStatus::Running || s == AgentStatus::NeedsInput;
  };
  if (busy()) {
    if (co_await steer_queued()) co_return;
    // Asked again because the turn may have ended while steering waited; the queue then starts a
    // turn directly. The flag has to be set before the interrupt, since `on_turn_ended` lets an
    // interrupted turn continue only if it finds it set.
    if (busy() && driver_) {
      // The interrupted turn's end starts the next turn with the queue.
      send_after_interrupt_ = true;
      auto d = driver_;
      co_await d->interrupt();
      co_return;
    }
  }
  auto pending = pending_messages();
  {
    auto op = start_turn(std::move(pending));
    co_await std::move(op);
  }
}

// ---- Turns ------------------------------------------------------------------------

tw::Task<void> Actor::start_turn(std::vector<Outgoing> messages) {
  // The order below matters: baseline, turn id, timeline items, card, program, and last the
  // delivered mark. Since that mark follows a successful hand-over, a failure on the way leaves
  // the messages in the queue for another try.
  if (messages.empty()) co_return;
  if (restart_driver_) {
    co_await stop_driver(AgentStatus::Closed);
    restart_driver_ = false;
  }
  const Outgoing& last = messages.back();
  // Messages sent together share one baseline; re-sending the same last
  // message does not take a new one.
  if (changes_.work_id != last.id) {
    // For messages A and B the baseline carries B's id. If the turn fails and both are sent again,
    // the id matches and the baseline stays, so files changed by the failed attempt are still
    // counted.
    auto op = changes::TurnChanges::begin(summary_.cwd);
    changes_ = co_await std::move(op);
    changes_.work_id = last.id;
    save_changes();
  }
  // Normally only assigns the turn id here, because a baseline with a `work_id` is already in
  // place.
  co_await begin_turn();
  // An images-only message keeps the preview it found.
  if (auto p = tw_protocol::agent::message_preview(last.text)) summary_.preview = std::move(p);
  catch_up_card();
  if (tw::is_blank_ascii(summary_.title)) summary_.title = title_from_prompt(messages.front().text);
  for (const auto& m : messages) {
    // A message is never shown twice.
    if (unshown_.count(m.id) || !ctx_->store.item(summary_.id, m.id)) commit_new(m.id, user_item(m));
  }
  // A message to an archived agent brings it back, and the audit log records that.
  if (summary_.archived_at) {
    summary_.archived_at.reset();
    ctx_->store.audit("user", "agent.unarchive", summary_.id);
  }
  summary_.updated_at = wall_ms();
  // With the program already running nothing waits before the card's next
  // change (`running`): both reach the store in one write, before the
  // message is handed over.
  if (driver_) open_card_batch();
  try {
    save_summary();
  } catch (const tw::Error&) {
    // The batch opened just above is closed before the error leaves, as no later step would do it.
    close_card_batch();
    throw;
  }

  std::optional<tw::Error> failure;
  try {
    co_await ensure_driver();  // no wait while a program runs
    set_status(AgentStatus::Running);
    close_card_batch();
    // Asked after the batch is closed and before the hand-over, so the program gets no message
    // when the card could not be stored.
    storage_ok();
    if (!driver_) throw tw::Error("no provider process");
    auto d = driver_;
    auto op = d->send(turn_input(messages));
    co_await std::move(op);
  } catch (const tw::Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = tw::Error(e.what());
  }
  if (failure) {
    // The failure may have come before or after the close in the try block, so this can be the
    // second close.
    close_card_batch();
    // The messages stay queued; their items stay in the timeline.
    const std::string message = failure->chain();
    // Ending the turn as failed clears the turn id and sets the status to Error, from which `send`
    // can start a turn again. A failed turn does not continue with the queue, so a program that
    // cannot start is not retried in a loop.
    tl::TurnSummary s;
    s.outcome = tl::TurnOutcome::Failed;
    s.error = message;
    {
      auto op = on_turn_ended(std::move(s));
      co_await std::move(op);
    }
    throw tw::Error(message);
  }
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  try {
    ctx_->store.mark_delivered(summary_.id, ids);
  } catch (const tw::Error& e) {
    storage_failed(e);
    throw unavailable(*storage_error_);
  }
  // The queue in memory follows the store, and only these ids leave it.
  remove_ids(summary_.queued, ids);
  summary_.updated_at = wall_ms();
  save_summary();
}

tw::Task<void> Actor::begin_turn() {
  // A turn already open keeps its id, so calling this again is harmless.
  if (turn_id_) co_return;
  turn_id_ = tw::uuid_v7();
  // A baseline tied to a message is kept. One is taken here when there is none yet, as can happen
  // with a hand-off turn, which has no message of its own.
  if (!changes_.work_id.empty()) co_return;
  auto op = changes::TurnChanges::begin(summary_.cwd);
  changes_ = co_await std::move(op);
  try {
    save_changes();
  } catch (const tw::Error& e) {
    // Noted instead of thrown. Both callers ask `storage_ok` before they hand anything to the
    // program.
    storage_failed(e);
  }
}

tw::Task<bool> Actor::steer_queued() {
  // Only a turn in full run can take more input. A program due for a restart and drivers of the
  // `acp` kind are passed over, and the messages wait for the turn's end.
  if (summary_.status != AgentStatus::Running || restart_driver_ || !driver_ || driver_->kind() == DriverKind::acp)
    co_return false;
  std::vector<Outgoing> pending;
  try {
    // Up to the hand-over, a failure just means "not steered": the queue is unchanged and the
    // caller takes its next way.
    pending = pending_messages();
  } catch (const tw::Error&) {
    co_return false;
  }
  if (pending.empty()) co_return false;
  std::optional<tw::Error> failure;
  try {
    auto d = driver_;
    auto op = d->steer(turn_input(pending));
    // The limit keeps a program that does not respond from holding up the caller. Running out of
    // time is treated like a refusal.
    auto limited = tw_agent::within(kSteerLimit, std::move(op));
    if (!co_await std::move(limited)) throw tw::Error("the provider did not take the message in time");
  } catch (const tw::Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = tw::Error(e.what());
  }
  if (failure) {
    log_agent(tw::log::Level::info, summary_.id, "message stays queued: " + failure->chain());
    co_return false;
  }
  if (auto p = tw_protocol::agent::message_preview(pending.back().text)) summary_.preview = std::move(p);
  std::vector<std::string> ids;
  for (const auto& m : pending) {
    // An unreadable item counts as not shown. The program already has the message, so giving up
    // here would not take it back.
    bool shown = false;
    try {
      shown = ctx_->store.item(summary_.id, m.id).has_value();
    } catch (const tw::Error&) {
    }
    if (!shown) commit_new(m.id, user_item(m));
    ids.push_back(m.id);
  }
  try {
    ctx_->store.mark_delivered(summary_.id, ids);
  } catch (const tw::Error& e) {
    // The result stays true even if the mark fails, because the message did reach the program.
    storage_failed(e);
  }
  remove_ids(summary_.queued, ids);
  touch_summary();
  co_return true;
}

tw::Task<bool> Actor::on_turn_ended(tl::TurnSummary summary) {
  // Without an open turn there is nothing to end, so a second report of the same end changes
  // nothing.
  if (storage_error_ || !turn_id_) co_return false;
  // Taken over now, because `last_error` is overwritten further down.
  if (summary.outcome == tl::TurnOutcome::Failed && !summary.error) summary.error = summary_.last_error;
  bool continues = false;
  // Tells the caller whether to go on with the queue; the next turn is not started here. A
  // completed turn goes on, an interrupted one only when `send_queued_now` asked for it, and a
  // failed one does not.
  if (!summary_.queued.empty()) {
    if (summary.outcome == tl::TurnOutcome::Completed)
      continues = true;
    else if (summary.outcome == tl::TurnOutcome::Interrupted)
      continues = send_after_interrupt_;
  }
  send_after_interrupt_ = false;
  summary.continues = continues;
  flush_text();
  finish_streaming_items();

  // Calls still open are shown canceled; a to-do entry still in progress
  // goes back to pending. Unreadable items are left as they are.
  for (const auto& [call_id, item_id] : std::exchange(tool_items_, {})) {
    // The lookup reads `tool_kinds_`, so the entry may be erased only after it.
    auto kind = held_or_stored(tool_kinds_, ctx_->store, summary_.id, item_id);
    tool_kinds_.erase(item_id);
    if (!kind) continue;
    if (auto* call = kind->get_if<tl::ToolCall>()) call->status = tl::ToolStatus::Canceled;
    commit_upsert(item_id, std::move(*kind));
  }
  // A consent given without "remember" lasts for its turn only.
  granted_consents_.clear();
  resolve_all_turn_ended();
  if (auto todo = std::exchange(todo_item_, std::nullopt)) {
    auto stored = stored_item(ctx_->store, summary_.id, *todo);
    if (stored) {
      if (auto* list = stored->kind.get_if<tl::KindTodo>()) {
        for (auto& entry : list->items)
          if (entry.status == tl::TodoStatus::InProgress) entry.status = tl::TodoStatus::Pending;
        commit_upsert(*todo, std::move(stored->kind));
      }
    }
  }

  // This value stands if `observe` throws: the turn then ends with no files listed instead of not
  // ending at all.
  changes::Observation seen{{}, 1, false};
  try {
    auto op = changes_.observe();
    seen = co_await std::move(op);
  } catch (const std::exception&) {
  }
  summary.files = std::move(seen.files);
  summary.files_complete = seen.complete;
  summary.files_unknown = seen.skipped;
  if (!changes_.work_id.empty()) summary.files_work_id = changes_.work_id;
  // Asked again, because the commits and the wait above may have met a storage failure.
  if (storage_error_) co_return false;

  summary_.activity.reset();
  summary_.progress.reset();
  auto& u = summary_.usage;
  // These must run before `turns` is raised, since an absent counter starts from the number of
  // earlier turns.
  if (!summary.input_tokens) add_saturating(u.input_unknown_turns, u.turns);
  if (!summary.output_tokens) add_saturating(u.output_unknown_turns, u.turns);
  if (!summary.cache_read_tokens) add_saturating(u.cache_read_unknown_turns, u.turns);
  if (!summary.cost_usd) add_saturating(u.cost_unknown_turns, u.turns);
  if (u.turns < std::numeric_limits<uint32_t>::max()) ++u.turns;
  // A missing figure adds 0, so the totals are lower bounds. The unknown-turn counters tell how
  // many turns they leave out.
  u.input_tokens += summary.input_tokens.value_or(0);
  u.output_tokens += summary.output_tokens.value_or(0);
  u.cache_read_tokens += summary.cache_read_tokens.value_or(0);
  u.cost_usd += summary.cost_usd.value_or(0);
  // An interrupted turn counts as idle, not as an error. A turn that ends without an error text
  // also clears the previous one.
  summary_.status = summary.outcome == tl::TurnOutcome::Failed ? AgentStatus::Error : AgentStatus::Idle;
  summary_.last_error = summary.error;
  const int64_t now = wall_ms();
  summary_.updated_at = now;

  const uint64_t seq = next_seq_++;
  tl::TimelineItem item{"turn-" + tw::uuid_v7(), summary_.id, seq, seq, turn_id_, now, now, ItemKind(summary),
                        std::nullopt};
  // The store is written before the hub is told, so clients do not see a turn's end that the store
  // refused.
  try {
    // An agent deleted meanwhile has no row to take back; its turn still ends.
    if (auto row = ctx_->store.finish_turn(summary_, card_owns(), item, summary)) card_stored(*row);
  } catch (const tw::Error& e) {
    storage_failed(e);
    co_return false;
  }
  std::string agent = summary_.id;
  ctx_->hub.agent(std::move(agent), {ev::Timeline{summary_.id, {std::move(item)}}});
  ctx_->hub.global({ev::AgentUpsert{summary_}});
  // Cleared only after the closing item has taken the id. From here on `begin_turn` opens a new
  // turn.
  turn_id_.reset();
  todo_item_.reset();
  placed_.clear();  // later rewrites of this turn's items read them back
  co_return continues;
}

tw::Task<void> Actor::after_turn(tl::TurnSummary summary) {
  auto ending = on_turn_ended(std::move(summary));
  const bool continues = co_await std::move(ending);
  std::optional<tw::Error> failure;
  // A waiting switch goes before the queue: the hand-off turn starts first, and queued messages
  // follow when it completes. The request is taken out before the attempt, so a failed switch is
  // not repeated at the next turn's end.
  if (auto change = std::exchange(pending_switch_, std::nullopt)) {
    try {
      auto op = apply_switch(std::move(*change));
      co_await std::move(op);
    } catch (const tw::Error& e) {
      failure = e;
    }
    if (failure) log_agent(tw::log::Level::warn, summary_.id, "provider switch failed: " + failure->chain());
    co_return;
  }
  if (!continues) co_return;
  // No caller waits for this turn, so a failure is just logged. If the hand-over failed,
  // `start_turn` has already recorded a failed turn.
  try {
    auto pending = pending_messages();
    {
      auto op = start_turn(std::move(pending));
      co_await std::move(op);
    }
  } catch (const tw::Error& e) {
    failure = e;
  }
  if (failure)
    log_agent(tw::log::Level::warn, summary_.id, "queued messages could not start a turn: " + failure->chain());
}

// ---- Tool calls -------------------------------------------------------------------

tw::Task<void> Actor::on_tool_started(tl::ToolCall call) {
  if (turn_id_) {
    // The tool may work in a repository the turn has no baseline of yet.
    auto op = changes_.tool(call.detail, summary_.cwd);
    if (co_await std::move(op)) {
      try {
        save_changes();
      } catch (const tw::Error& e) {
        storage_failed(e);
        co_return;
      }
    }
  }
  std::string id = "tool-" + call.call_id;
  tool_items_[call.call_id] = id;
  // Calls made inside another call do not change the card's activity. The detail must be read
  // here, before `call` is moved away below.
  if (!call.parent_call_id) {
    summary_.activity = tw_protocol::agent::activity_of(call.detail);
    touch_summary();
  }
  ItemKind kind(std::move(call));
  commit_new(id, kind);
  // The call's stored version is kept from now on (see `publish`).
  if (!storage_error_) tool_kinds_[id] = std::move(kind);
}

void Actor::on_tool_output(const std::string& call_id, const std::string& delta) {
  auto it = tool_items_.find(call_id);
  // Output for an unknown or finished call is dropped.
  if (it == tool_items_.end()) return;
  // The held version is taken, not copied: the version published next takes
  // its place (see `publish`); when none is published the stored one serves.
  std::optional<ItemKind> kind;
  if (auto held = tool_kinds_.find(it->second); held != tool_kinds_.end())
    kind = std::move(held->second);
  else
    kind = held_or_stored(tool_kinds_, ctx_->store, summary_.id, it->second);
  if (!kind) return;
  if (auto* call = kind->get_if<tl::ToolCall>()) {
    if (auto* shell = call->detail.get_if<tl::ToolDetail::Shell>()) {
      // The text is moved out, which spares a copy of a growing output with each delta. It is put
      // back on both branches below.
      std::string output = std::move(shell->output).value_or("");
      if (output.size() + delta.size() <= kToolTextCap) {
        output += delta;  // within the cap: the cut changes nothing
        shell->output = std::move(output);
      } else {
        shell->output = tl::truncate_text(output + delta, kToolTextCap);
      }
    }
  }
  // Republished even when nothing changed.
  commit_upsert(it->second, std::move(*kind));
  // The entry was emptied by the move above. If no new version replaced it, it must go, or a later
  // lookup would take the empty shell for the call.
  if (storage_error_) tool_kinds_.erase(it->second);
}

void Actor::on_tool_finished(const std::string& call_id, tl::ToolStatus status, std::optional<tl::ToolDetail> detail,
                             std::optional<std::string> output, std::optional<std::string> error) {
  // The call leaves the open ones first, so the search below does not find it and a repeated
  // report returns here.
  auto node = tool_items_.extract(call_id);
  if (!node) return;
  const std::string id = node.mapped();
  auto kind = held_or_stored(tool_kinds_, ctx_->store, summary_.id, id);
  tool_kinds_.erase(id);
  if (!kind) return;
  if (auto* call = kind->get_if<tl::ToolCall>()) {
    call->status = status;
    // A new detail replaces the whole old one and wins over plain output. Plain output is used for
    // the `Other` kind alone, so a shell call without a new detail keeps what was streamed.
    if (detail) {
      call->detail = std::move(*detail);
    } else if (output) {
      if (auto* other = call->detail.get_if<tl::ToolDetail::Other>())
        other->output = tl::truncate_text(*output, kToolTextCap);
    }
    if (error)
      call->error = tl::truncate_text(*error, kToolTextCap);
    else
      call->error.reset();
  }
  commit_upsert(id, std::move(*kind));

  // The activity of the newest top-level call still open.
  std::optional<tw_protocol::agent::Activity> activity;
  // With open calls at positions 12 and 15, the card shows the one at 15, and when that ends it
  // goes back to the one at 12. Testing `activity` as well lets a call at position 0 count.
  uint64_t newest = 0;
  for (const auto& [open_id, item_id] : tool_items_) {
    std::optional<ItemKind> open;
    uint64_t pos = 0;
    auto held = tool_kinds_.find(item_id);
    auto at = placed_.find(item_id);
    // The held version has no position of its own, so both maps must know the item. Otherwise
    // version and position come from the store.
    if (held != tool_kinds_.end() && at != placed_.end()) {
      open = held->second;
      pos = at->second.pos;
    } else if (auto stored = stored_item(ctx_->store, summary_.id, item_id)) {
      open = std::move(stored->kind);
      pos = stored->pos;
    }
    if (!open) continue;
    const auto* call = open->get_if<tl::ToolCall>();
    if (!call || call->parent_call_id) continue;
    if (!activity || pos > newest) {
      newest = pos;
      activity = tw_protocol::agent::activity_of(call->detail);
    }
  }
  summary_.activity = std::move(activity);
  touch_summary();
}

// ---- To-do lists ------------------------------------------------------------------

void Actor::on_todos(std::vector<tl::TodoItem> items) {
  // Counted before the list is moved into the item below. Five entries with two completed give a
  // progress of 2 of 5.
  const auto done = std::count_if(items.begin(), items.end(),
                                  [](const auto& i) { return i.status == tl::TodoStatus::Completed; });
  summary_.progress = tw_protocol::agent::Progress{static_cast<uint32_t>(done), static_cast<uint32_t>(items.size())};
  touch_summary();
  // One to-do item per turn, replaced in place.
  if (!todo_item_) todo_item_ = "todo-" + tw::uuid_v7();
  commit_upsert(*todo_item_, tl::KindTodo{std::move(items)});
}

// ---- Background tasks -------------------------------------------------------------

void Actor::on_background_tasks(std::vector<tw_agent::BackgroundWork> tasks) {
  // Merges the provider's list into the known tasks. Reported tasks come first, in the order of
  // the report; matches are taken out of `old`, so what remains there was not reported.
  auto old = std::move(summary_.background);
  summary_.background.clear();
  const int64_t now = wall_ms();
  for (auto& w : tasks) {
    BackgroundTask t;
    auto prev = std::find_if(old.begin(), old.end(), [&](const auto& o) { return o.id == w.task_id; });
    if (prev != old.end()) {
      t = std::move(*prev);
      old.erase(prev);
      // A known task keeps its kind, start time and end state; the report renews just the
      // description.
      t.description = std::move(w.description);
    } else {
      t.id = w.task_id;
      t.kind = std::move(w.kind);
      t.description = std::move(w.description);
      t.started_at = now;
    }
    // Details that arrived before the task was listed were set aside by `on_background_updated`.
    // They are claimed once, here or when the task finishes.
    if (auto d = background_details_.extract(t.id)) {
      if (d.mapped().command) t.command = d.mapped().command;
      if (d.mapped().output_file) output_files_[t.id] = *d.mapped().output_file;
    }
    // A late report does not bring a finished task back to "running".
    if (!t.ended_at) t.status = "running";
    summary_.background.push_back(std::move(t));
  }
  for (auto& t : old) {
    if (!t.ended_at) {
      // Running before, missing now: the provider no longer says.
      if (!t.status || *t.status == "running") t.status = "unknown";
    } else if (now - *t.ended_at >= kEndedTaskKeepMs) {
      // The file path is forgotten together with the task.
      output_files_.erase(t.id);
      continue;
    }
    summary_.background.push_back(std::move(t));
  }
  touch_summary();
}

void Actor::on_background_updated(const tw_agent::ProviderEvent::BackgroundUpdated& u) {
  auto it = std::find_if(summary_.background.begin(), summary_.background.end(),
                         [&](const auto& t) { return t.id == u.task_id; });
  if (it == summary_.background.end()) {
    // Set aside until the task is listed or finishes. The card is not touched, as nothing on it
    // changed.
    auto& d = background_details_[u.task_id];
    if (u.command) d.command = u.command;
    if (u.output_file) d.output_file = u.output_file;
    return;
  }
  if (u.command) it->command = u.command;
  if (u.output_file) output_files_[u.task_id] = *u.output_file;
  touch_summary();
}

void Actor::on_background_finished(const tw_agent::ProviderEvent::BackgroundFinished& f) {
  // A word not known here counts as failed: "killed" becomes "stopped", but "timeout" would become
  // "failed" and raise a warning.
  const std::string status = f.status == "completed"                        ? "completed"
                             : f.status == "stopped" || f.status == "killed" ? "stopped"
                                                                             : "failed";
  const int64_t now = wall_ms();
  auto it = std::find_if(summary_.background.begin(), summary_.background.end(),
                         [&](const auto& t) { return t.id == f.task_id; });
  std::string description;
  if (it != summary_.background.end()) {
    it->status = status;
    it->ended_at = now;
    it->summary = f.summary;
    if (f.output_file) output_files_[f.task_id] = *f.output_file;
    description = it->description;
  } else {
    // A task can finish without having been listed. It then gets an entry of its own, with the
    // summary as its description and no start time.
    BackgroundTask t;
    t.id = f.task_id;
    t.kind = "other";
    t.description = f.summary;
    t.status = status;
    t.ended_at = now;
    t.summary = f.summary;
    auto d = background_details_.extract(f.task_id);
    if (d) t.command = d.mapped().command;
    // A file named by this report wins over one set aside earlier.
    if (f.output_file)
      output_files_[f.task_id] = *f.output_file;
    else if (d && d.mapped().output_file)
      output_files_[f.task_id] = *d.mapped().output_file;
    description = t.description;
    summary_.background.push_back(std::move(t));
  }
  touch_summary();
  const bool warn = status == "failed";
  const char* code = status == "completed" ? "background_done" : status == "stopped" ? "background_stopped"
                                                                                     : "background_failed";
  commit_new("notice-" + tw::uuid_v7(),
             tl::KindNotice{warn ? tl::NoticeLevel::Warning : tl::NoticeLevel::Info, code, std::move(description)});
}

void Actor::task_output(cmd::TaskOutput& c) {
  const int64_t now = wall_ms();
  std::optional<BackgroundTask> task;
  // An ended task leaves the list only when the next provider report arrives, so its age is
  // checked here too. A task past its keeping time is refused even while still listed.
  for (const auto& t : summary_.background)
    if (t.id == c.task_id && (!t.ended_at || now - *t.ended_at < kEndedTaskKeepMs)) task = t;
  if (!task) {
    c.reply.send(tw::Error("no background task " + c.task_id));
    return;
  }
  std::optional<std::filesystem::path> file;
  // Without a known file the reply falls back to the task's summary.
  if (auto f = output_files_.find(task->id); f != output_files_.end()) file = f->second;
  tw::spawn(ctx_->executor, reply_output(std::move(*task), std::move(file), c.max_bytes, std::move(c.reply)),
            "task output");
}

}  // namespace tarnwell::agents::actor
