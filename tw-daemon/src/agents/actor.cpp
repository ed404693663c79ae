/*
 * Runs one agent as a single coroutine: `run` picks one ready input per pass, a command, a
 * provider event, a due text flush, a tick or the idle stop, and finishes it before the next.
 * Commands and events change the agent's card (`summary_`) and add timeline items, which go to the
 * store first and to the hub after that. `ensure_driver` starts the provider program and
 * `stop_driver` ends it with its open turn. A failed store write latches `storage_error_`: the
 * program is then shut down, its events are dropped, and a later command tries `recover_storage`
 * before it is served.
 */
#include "tw-daemon/src/agents/actor.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>

#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/agents/stamps.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::agents::actor {

namespace asio = boost::asio;
namespace tl = tw_protocol::timeline;
namespace ev = tw_protocol::rpc::event;
using tw_agent::ProviderEvent;

namespace {

// `storage_error_` holds the bare text of the failure; this prefix is added only on the way out,
// to callers and to the card's last error, so it is not stacked up when the failure is latched
// again.
tw::Error unavailable(const std::string& message) { return tw::Error("storage unavailable: " + message); }

template <class T>
void answer(Reply<T>& reply, Result<T> r) {
  reply.send(std::move(r));
}

void log_agent(tw::log::Level level, const std::string& agent, std::string message) {
  tw::log::write_event(level, kTarget, message, {tw::log::field("agent", agent)});
}

}  // namespace

// ---- Command ----------------------------------------------------------------------

void Command::fail(Command c, const std::string& message) {
  // A consent that cannot be asked counts as refused, and a `Close` counts as done because the
  // agent is stopped either way. The other commands get the message as a storage error.
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cmd::ComputerConsent>)
          v.reply.send(false);
        else if constexpr (std::is_same_v<T, cmd::Close>)
          v.reply.send(Unit{});
        else
          v.reply.send(unavailable(message));
      },
      c.value);
}

// ---- Construction -----------------------------------------------------------------

std::shared_ptr<Actor> Actor::load(std::shared_ptr<Ctx> ctx, const std::string& id) {
  // The store is read in full before `ctx` is moved into the new actor. Sequence numbers go on
  // from the highest stored one, so with 41 in the store the next item gets 42 and the order holds
  // across restarts.
  auto row = ctx->store.agent(id);
  if (!row) throw tw::Error("no agent " + id);
  const auto max_seq = ctx->store.max_seq(id);
  auto stored_changes = ctx->store.setting(changes::setting_key(id));
  auto a = std::make_shared<Actor>(std::move(ctx), std::move(row->first), std::move(row->second),
                                   static_cast<uint64_t>(max_seq) + 1);
  if (stored_changes) a->changes_ = changes::TurnChanges::from_json(*stored_changes);
  return a;
}

Actor::Actor(std::shared_ptr<Ctx> ctx, AgentSummary summary, std::optional<std::string> instructions,
             uint64_t next_seq)
    : ctx_(std::move(ctx)),
      summary_(std::move(summary)),
      instructions_(std::move(instructions)),
      next_seq_(next_seq) {
  // These two record the title and archived time last seen in the store's row. A difference from
  // `summary_` later means that the actor itself changed the field, which is how `card_owns`
  // decides whose value is kept.
  known_title_ = summary_.title;
  known_archived_at_ = summary_.archived_at;
  const auto now = Clock::now();
  last_flush_ = now - kFlushWindow;  // the first streamed text may flush at once
  last_event_at_ = now;
}

// ---- The loop ---------------------------------------------------------------------

std::chrono::nanoseconds Actor::idle_duration() const {
  // max(1, minutes) × 60 s, saturating.
  const uint64_t minutes = std::max<uint64_t>(1, ctx_->config.idle_agent_minutes);
  // This is 153,722,867, the whole minutes that fit in a signed 64-bit count of nanoseconds. From
  // there on half the range is returned, about 146 years, which leaves room for the clock reading
  // that `run` adds to it. A configured 0 counts as one minute.
  constexpr uint64_t kMaxMinutes = uint64_t(INT64_MAX) / 60'000'000'000ull;
  if (minutes >= kMaxMinutes) return std::chrono::nanoseconds(INT64_MAX / 2);
  return std::chrono::minutes(minutes);
}

// Only a running program that has nothing to do may be stopped: starting, running and waiting for
// input all rule it out, and so does one background task without an end time, since stopping the
// program marks such tasks as stopped.
bool Actor::idle_eligible() const {
  if (!driver_) return false;
  const auto s = summary_.status;
  if (s != AgentStatus::Idle && s != AgentStatus::Error && s != AgentStatus::Closed) return false;
  for (const auto& t : summary_.background)
    if (!t.ended_at) return false;
  return true;
}

// The wait of one pass: one bell that the command channel, the event
// channel and the timer of the pass's deadline all ring, so an input wakes
// the actor with one hand-over and no losing waits to unwind. Nothing is
// taken from a channel here; the pass that follows looks at every input.
struct Actor::Loop {
  // What the hooks and the timer's handler reach; the timer's handler may
  // run after the loop has gone, so none of it lives in the loop itself.
  struct Shared {
    tw::sync::Bell bell;
    bool timing = false;  // a wait for the armed deadline is pending (strand only)
    // The number of the latest wait. A handler whose timer had already expired can no longer be
    // cancelled by a new deadline; its older number keeps it from clearing `timing` for the wait
    // that replaced it.
    uint64_t generation = 0;
  };

  explicit Loop(asio::any_io_executor ex) : timer(std::move(ex)) {}

  // The channels ring the bell: the command channel from the start, the
  // event channel from each pass on, before the pass looks at it (a
  // driver's start brings a new one).
  std::function<void()> hook() const {
    // The hook holds the shared part and not the loop, so a channel that still has it cannot reach
    // into a finished coroutine frame.
    return [s = shared] { s->bell.ring(); };
  }
  void watch(Actor& a) const {
    if (a.events_) a.events_->on_ready(hook());
  }

  // Waits until an input may be ready or `deadline` has passed.
  tw::Task<void> wait(Clock::time_point deadline) {
    // A wait that is still pending for the same deadline is kept. A pass woken by a channel
    // therefore costs no new timer wait unless the deadline moved.
    if (!shared->timing || deadline != armed) {
      armed = deadline;
      shared->timing = true;
      const uint64_t gen = ++shared->generation;
      timer.expires_at(deadline);  // a wait for an earlier deadline ends cancelled
      // Runs on the actor's strand, the timer's executor.
      timer.async_wait([s = shared, gen](const boost::system::error_code& ec) {
        if (ec) return;
        if (gen == s->generation) s->timing = false;
        // An outdated handler rings as well. That costs one extra pass, which looks at the inputs,
        // finds nothing due and waits again.
        s->bell.ring();
      });
    }
    auto op = shared->bell.wait();
    co_await std::move(op);
  }

  void stop(Actor& a, CommandReceiver& commands) {
    commands.on_ready(nullptr);
    if (a.events_) a.events_->on_ready(nullptr);
    timer.cancel();
  }

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  tw::Timer timer;
  Clock::time_point armed{};
};

// `self` is held by value in the coroutine frame, so the actor lives until its ending is complete,
// even when the other owners have let go of it.
tw::Task<void> Actor::run(std::shared_ptr<Actor> self, CommandReceiver commands) {
  Actor& a = *self;
  const std::string id = a.summary_.id;
  const auto idle = a.idle_duration();
  auto next_tick = Clock::now();  // the first tick is due at once
  std::mt19937 rng(std::random_device{}());
  // The values index `ready` below, so the two must list the inputs in the same order.
  enum Input { command, event, flush, tick, idle_stop, kInputs };

  Loop loop(co_await asio::this_coro::executor);
  commands.on_ready(loop.hook());
  bool closed_by_command = false;
  for (;;) {
    if (a.storage_error_) {
      // After a store failure the actor keeps no agent program.
      if (auto d = std::exchange(a.driver_, nullptr)) co_await d->shutdown();
      a.drop_driver_state();
      a.flush_at_.reset();
    }
    loop.watch(a);
    // An event is taken out ahead of time and kept in `stashed_`, at most one at a time. It stays
    // there over later passes until the event input is chosen, so provider order is kept.
    if (!a.stashed_ && !a.events_ended_ && a.events_) {
      if (auto got = a.events_->try_receive()) a.stashed_ = std::move(got);
    }
    const auto now = Clock::now();
    const auto idle_at = a.last_event_at_ + idle;
    const bool idle_in = a.idle_eligible();
    bool ready[kInputs] = {
        commands.ready(),
        a.stashed_.has_value() || a.events_ended_,
        a.flush_at_ && *a.flush_at_ <= now,
        next_tick <= now,
        idle_in && idle_at <= now,
    };
    int chosen = -1;
    // A random start keeps a busy input from starving the others. With start 3 the order is tick,
    // idle stop, command, event, flush, and the first ready one wins.
    const int start = static_cast<int>(rng() % kInputs);
    for (int i = 0; i < kInputs; ++i) {
      const int k = (start + i) % kInputs;
      if (ready[k]) {
        chosen = k;
        break;
      }
    }
    if (chosen < 0) {
      // The next tick is a bound in each case, so the actor sleeps no longer than about a second,
      // and less when a flush or the idle stop comes earlier.
      auto deadline = next_tick;
      if (a.flush_at_) deadline = std::min(deadline, *a.flush_at_);
      if (idle_in) deadline = std::min(deadline, idle_at);
      auto op = loop.wait(deadline);
      co_await std::move(op);
      continue;
    }
    if (chosen == command) {
      auto c = commands.try_recv();
      if (!c) break;  // every sender is gone
      auto op = a.on_command(std::move(*c));
      // True comes back for `Close` alone; its reply is kept in `close_reply_` and sent at the
      // very end.
      if (co_await std::move(op)) {
        closed_by_command = true;
        break;
      }
    } else if (chosen == event) {
      if (a.stashed_) {
        auto e = std::move(*a.stashed_);
        a.stashed_.reset();
        auto op = a.on_event(std::move(e));
        co_await std::move(op);
      } else {
        a.events_ended_ = false;
        co_await a.stop_driver(AgentStatus::Closed);
      }
    } else if (chosen == flush) {
      a.flush_text();
    } else if (chosen == tick) {
      // The step is added to the planned time and not to the present one, so ticks do not drift.
      // After a long await the missed ticks follow one another until the plan has caught up.
      next_tick += std::chrono::seconds(1);
      a.tick();
    } else {
      log_agent(tw::log::Level::info, id, "stopping idle provider process");
      co_await a.stop_driver(AgentStatus::Closed);
      break;
    }
  }
  (void)closed_by_command;
  // The hooks come off before the ending, which awaits several times and must no longer be tied to
  // this loop's bell.
  loop.stop(a, commands);

  // Ending: the same for `Close`, the end of the senders and the idle stop.
  // The `Close` is answered last, so that its caller finds the card as the
  // actor left it and no actor in the registry.
  co_await a.stop_driver(AgentStatus::Closed);
  // The order matters: closing the channel first fixes what is still queued, and `forget` then
  // takes this actor out of the registry, so that the lookup below does not lead back to it.
  commands.close();
  std::optional<Reply<Unit>> close_reply = std::move(a.close_reply_);
  auto manager = a.ctx_->manager();
  // Without a manager there is nobody to pass queued commands on to, so only the `Close` is
  // answered.
  if (!manager) {
    if (close_reply) close_reply->send(Unit{});
    co_return;
  }
  manager->forget(id);
  // Commands that came in during the ending are passed on to the agent's next actor. A further
  // `Close` is answered here, because the agent has just been stopped and needs no new actor for
  // that.
  while (auto c = commands.try_recv()) {
    if (c->is_close()) {
      Command::fail(std::move(*c), "");
      continue;
    }
    try {
      auto tx = manager->actor(id);
      auto op = tx.send(std::move(*c));
      if (!co_await std::move(op)) throw tw::Error("agent stopped");
    } catch (const tw::Error& e) {
      log_agent(tw::log::Level::warn, id, "dropping queued command: " + e.chain());
    }
  }
  if (close_reply) close_reply->send(Unit{});
}

void Actor::tick() {
  expire_consents();
  // Ended background tasks leave the card 10 minutes after their end.
  const int64_t now = wall_ms();
  auto& bg = summary_.background;
  const auto before = bg.size();
  std::erase_if(bg, [&](const auto& t) {
    if (!t.ended_at) return false;
    // If the wall clock was set back, an end time can lie in the future. The age is then 0 and the
    // task stays on the card.
    const int64_t age = now > *t.ended_at ? now - *t.ended_at : 0;
    if (age < kEndedTaskKeepMs) return false;
    output_files_.erase(t.id);
    return true;
  });
  // The card is saved only when a task was removed, so a quiet tick writes nothing. A failed save
  // is swallowed here because `storage_failed` has already latched it for the loop.
  if (bg.size() != before) {
    summary_.updated_at = now;
    try {
      save_summary();
    } catch (const tw::Error&) {
    }
  }
}

// ---- Commands ---------------------------------------------------------------------

tw::Task<bool> Actor::on_command(Command c) {
  // While the store is failing, `Interrupt` and `TaskOutput` go straight through, `Close` tries a
  // recovery but is served whatever comes of it, and the rest are refused if the recovery fails.
  const bool gated = !std::holds_alternative<cmd::Interrupt>(c.value) &&
                     !std::holds_alternative<cmd::TaskOutput>(c.value) && !c.is_close();
  if (storage_error_ && (gated || c.is_close())) {
    // The store may work again (space came back): what the failure left
    // unwritten is written first. A `Close` is served either way.
    auto recovering = recover_storage();
    const bool back = co_await std::move(recovering);
    if (!back && gated) {
      // A recovery that returns false has latched the failure again, so `storage_error_` holds a
      // value here.
      Command::fail(std::move(c), *storage_error_);
      co_return false;
    }
  }
  if (auto* close = std::get_if<cmd::Close>(&c.value)) {
    co_await stop_driver(AgentStatus::Closed);
    close_reply_ = std::move(close->reply);  // answered when `run` has ended
    co_return true;
  }
  co_await serve(c);
  co_return false;
}

// The command stays in the frame of `on_command`, so the pointers into it remain valid over the
// awaits. Errors go back as one message with the whole chain of causes, and a failed command does
// not end the loop.
tw::Task<void> Actor::serve(Command& c) {
  if (auto* m = std::get_if<cmd::Send>(&c.value)) {
    std::optional<tw::Error> failure;
    try {
      auto op = send(Outgoing{std::move(m->client_message_id), std::move(m->text), std::move(m->images),
                              std::move(m->source)});
      const bool queued = co_await std::move(op);
      m->reply.send(queued);
    } catch (const tw::Error& e) {
      failure = tw::Error(e.chain());
    }
    if (failure) m->reply.send(std::move(*failure));
  } else if (auto* m = std::get_if<cmd::Unqueue>(&c.value)) {
    try {
      unqueue(m->message_id);
      m->reply.send(Unit{});
    } catch (const tw::Error& e) {
      m->reply.send(tw::Error(e.chain()));
    }
  } else if (auto* m = std::get_if<cmd::SendQueuedNow>(&c.value)) {
    std::optional<tw::Error> failure;
    try {
      co_await send_queued_now();
      m->reply.send(Unit{});
    } catch (const tw::Error& e) {
      failure = tw::Error(e.chain());
    }
    if (failure) m->reply.send(std::move(*failure));
  } else if (auto* m = std::get_if<cmd::Interrupt>(&c.value)) {
    const auto s = summary_.status;
    // With no program or no work going on there is nothing to interrupt, and the caller gets
    // success.
    if (driver_ && (s == AgentStatus::Starting || s == AgentStatus::Running || s == AgentStatus::NeedsInput)) {
      try {
        co_await driver_->interrupt();
        m->reply.send(Unit{});
      } catch (const tw::Error& e) {
        m->reply.send(tw::Error(e.chain()));
      }
    } else {
      m->reply.send(Unit{});
    }
  } else if (auto* m = std::get_if<cmd::ComputerConsent>(&c.value)) {
    auto op = computer_consent(std::move(m->request), std::move(m->reply));
    co_await std::move(op);
  } else if (auto* m = std::get_if<cmd::Respond>(&c.value)) {
    std::optional<tw::Error> failure;
    try {
      auto op = respond(std::move(m->request_id), std::move(m->decision), std::move(m->digest));
      co_await std::move(op);
      m->reply.send(Unit{});
    } catch (const tw::Error& e) {
      failure = tw::Error(e.chain());
    }
    if (failure) m->reply.send(std::move(*failure));
  } else if (auto* m = std::get_if<cmd::SetMode>(&c.value)) {
    try {
      const AccessMode old = summary_.mode;
      if (driver_) {
        // The driver is told first: if it refuses, the exception skips the lines below and the
        // card keeps the mode that is really in force.
        co_await driver_->set_mode(m->mode);
        // `ensure_driver` passes the mode when it asks for the agent's servers, so with computer
        // tools a change into or out of read-only needs a new start. A change between two modes
        // that both may write does not set the flag.
        const bool crosses = (old == AccessMode::ReadOnly) != (m->mode == AccessMode::ReadOnly);
        if (ctx_->config.computer_tools && crosses) restart_driver_ = true;
      }
      summary_.mode = m->mode;
      summary_.updated_at = wall_ms();
      save_summary();
      m->reply.send(Unit{});
    } catch (const tw::Error& e) {
      m->reply.send(tw::Error(e.chain()));
    }
  } else if (auto* m = std::get_if<cmd::SetModel>(&c.value)) {
    try {
      ctx_->providers->validate_selection(summary_.provider, m->model, m->effort);
      // Compared before the card takes the new values; afterwards the two would be equal and the
      // notice in the timeline would never be written.
      const bool changed = m->model != summary_.model || m->effort != summary_.effort;
      if (driver_) {
        auto op = driver_->set_model(m->model, m->effort);
        const bool applied = co_await std::move(op);
        // False means that the running program could not take over the selection, so it is marked
        // for a restart.
        if (!applied) restart_driver_ = true;
      }
      summary_.model = m->model;
      summary_.effort = m->effort;
      summary_.updated_at = wall_ms();
      save_summary();
      if (changed) {
        // `model_label` reads the model from the card, so this has to come after the assignment
        // above.
        std::string text = model_label();
        if (m->effort) text += " · " + *m->effort;
        commit_new("notice-" + tw::uuid_v7(), tl::KindNotice{tl::NoticeLevel::Info, "model_changed", text});
      }
      m->reply.send(Unit{});
    } catch (const tw::Error& e) {
      m->reply.send(tw::Error(e.chain()));
    }
  } else if (auto* m = std::get_if<cmd::SwitchProvider>(&c.value)) {
    std::optional<tw::Error> failure;
    try {
      auto op = switch_provider(std::move(m->provider), std::move(m->model), std::move(m->effort), m->now);
      const bool applied = co_await std::move(op);
      m->reply.send(applied);
    } catch (const tw::Error& e) {
      failure = tw::Error(e.chain());
    }
    if (failure) m->reply.send(std::move(*failure));
  } else if (auto* m = std::get_if<cmd::Update>(&c.value)) {
    try {
      // Without this a change could be lost. Say the card has title A and the row was renamed B
      // outside: setting A again would look like no change of the actor's own, and B would stay.
      // After catching up the actor knows B, so A counts as its change.
      catch_up_card();
      if (m->change) m->change(summary_);
      summary_.updated_at = wall_ms();
      save_summary();
      m->reply.send(Unit{});
    } catch (const tw::Error& e) {
      m->reply.send(tw::Error(e.chain()));
    }
  } else if (auto* m = std::get_if<cmd::TaskOutput>(&c.value)) {
    task_output(*m);
  } else if (auto* m = std::get_if<cmd::StopTask>(&c.value)) {
    // A task that has already ended is treated like an unknown one. The running check comes first,
    // so the caller hears about the task before it hears about the state of the program.
    const bool running = std::any_of(summary_.background.begin(), summary_.background.end(),
                                     [&](const auto& t) { return t.id == m->task_id && !t.ended_at; });
    if (!running) {
      m->reply.send(tw::Error("no running background task " + m->task_id));
    } else if (!driver_) {
      m->reply.send(tw::Error("the agent is not running"));
    } else if (driver_->kind() != DriverKind::claude) {
      m->reply.send(tw::Error("this agent has no background tasks to stop"));
    } else {
      try {
        nlohmann::json request = {{"subtype", "stop_task"}, {"task_id", m->task_id}};
        auto op = driver_->control(std::move(request));
        co_await std::move(op);
        m->reply.send(Unit{});
      } catch (const tw::Error& e) {
        m->reply.send(tw::Error(e.chain()));
      }
    }
  }
}

// ---- Provider events --------------------------------------------------------------

tw::Task<void> Actor::on_event(ProviderEvent e) {
  // What a provider still sends after a store failure is dropped, since it could not be recorded;
  // the next pass of `run` shuts the program down.
  if (storage_error_) co_return;
  last_event_at_ = Clock::now();
  auto& v = e.value;
  if (auto* s = std::get_if<ProviderEvent::SessionStarted>(&v)) {
    const bool changed = summary_.session_ref != s->session_ref;
    summary_.session_ref = s->session_ref;
    // A model the person selected is kept; the provider's own choice only fills an empty field.
    if (!summary_.model) summary_.model = s->model;
    if (changed) touch_summary();
  } else if (auto* m = std::get_if<ProviderEvent::Models>(&v)) {
    ctx_->providers->learn_models(summary_.provider, m->models);
  } else if (std::holds_alternative<ProviderEvent::TurnStarted>(v)) {
    co_await begin_turn();
    // An agent that is waiting for an answer keeps that status, so the start of a turn does not
    // hide the open question.
    if (summary_.status != AgentStatus::NeedsInput) set_status(AgentStatus::Running);
  } else if (auto* t = std::get_if<ProviderEvent::ToolStarted>(&v)) {
    {
      auto op = on_tool_started(std::move(t->call));
      co_await std::move(op);
    }
  } else if (auto* o = std::get_if<ProviderEvent::ToolOutput>(&v)) {
    on_tool_output(o->call_id, o->delta);
  } else if (auto* f = std::get_if<ProviderEvent::ToolFinished>(&v)) {
    on_tool_finished(f->call_id, f->status, std::move(f->detail), std::move(f->output), std::move(f->error));
  } else if (auto* t = std::get_if<ProviderEvent::Todos>(&v)) {
    on_todos(std::move(t->items));
  } else if (auto* b = std::get_if<ProviderEvent::BackgroundTasks>(&v)) {
    on_background_tasks(std::move(b->tasks));
  } else if (auto* b = std::get_if<ProviderEvent::BackgroundUpdated>(&v)) {
    on_background_updated(*b);
  } else if (auto* b = std::get_if<ProviderEvent::BackgroundFinished>(&v)) {
    on_background_finished(*b);
  } else if (auto* t = std::get_if<ProviderEvent::TurnEnded>(&v)) {
    {
      auto op = after_turn(std::move(t->summary));
      co_await std::move(op);
    }
  } else if (auto* d = std::get_if<ProviderEvent::TextDelta>(&v)) {
    on_text_delta(d->key, d->reasoning, d->delta);
  } else if (auto* d = std::get_if<ProviderEvent::TextDone>(&v)) {
    on_text_done(d->key, d->reasoning, d->text);
  } else if (auto* m = std::get_if<ProviderEvent::ModeChanged>(&v)) {
    summary_.mode = m->mode;
    touch_summary();
  } else if (auto* b = std::get_if<ProviderEvent::CostBaseline>(&v)) {
    std::string text;
    try {
      text = tw_protocol::json::write_text(b->baseline);
    } catch (const std::exception&) {
      co_return;
    }
    try {
      // `ensure_driver` reads this setting back at the next start. A failed write is only logged
      // and does not latch the storage error, so the agent goes on working.
      ctx_->store.set_setting("claude_cost_baseline:" + summary_.id, text);
    } catch (const tw::Error& err) {
      tw::log::warn(kTarget, "Claude cost baseline write failed: {}", err.chain());
    }
  } else if (auto* n = std::get_if<ProviderEvent::Notice>(&v)) {
    commit_new("notice-" + tw::uuid_v7(), tl::KindNotice{n->level, n->code, n->text});
  } else if (auto* er = std::get_if<ProviderEvent::Error>(&v)) {
    commit_new("error-" + tw::uuid_v7(), tl::KindError{er->text});
    summary_.last_error = er->text;
    touch_summary();
  } else if (auto* p = std::get_if<ProviderEvent::Permission>(&v)) {
    auto op = on_permission(std::move(p->item));
    co_await std::move(op);
  } else if (auto* r = std::get_if<ProviderEvent::PermissionResolved>(&v)) {
    resolve_permission(r->request_id, tl::DecisionDeny{std::nullopt, false}, "provider");
  } else if (auto* x = std::get_if<ProviderEvent::Exited>(&v)) {
    // The saves that follow are gathered into one write, until a timeline item closes the batch
    // early. The program has already gone, so the driver is dropped without a shutdown. An exit
    // without a description is a normal end and leaves an earlier error status alone; one with a
    // description ends in error.
    open_card_batch();
    finish_background(x->description ? "failed" : "stopped");
    driver_.reset();
    drop_driver_state();
    finish_streaming_items();
    if (!x->description) {
      if (summary_.status != AgentStatus::Error) set_status(AgentStatus::Closed);
    } else {
      commit_new("error-" + tw::uuid_v7(), tl::KindError{"Provider process exited: " + *x->description});
      set_status(AgentStatus::Error, *x->description);
    }
    close_card_batch();
  }
}

// ---- Driver lifecycle -------------------------------------------------------------

namespace {

// The driver comes back through a shared cell because the time limit around this call reports only
// whether it finished. Both sides own the cell, so it exists as long as either of them needs it.
tw::Task<void> start_into(DriverStart* start, tw_agent::StartOptions opts, tw_agent::EventSender sender,
                          std::shared_ptr<std::shared_ptr<DriverPort>> out) {
  auto op = (*start)(std::move(opts), std::move(sender));
  *out = co_await std::move(op);
}

}  // namespace

// Does nothing when a program is running. Otherwise it prepares the options, starts the program
// under a time limit, and fills the members only after success, so a failed start leaves no
// half-set driver, consent scope or channel behind.
tw::Task<void> Actor::ensure_driver() {
  if (driver_) co_return;
  const Provider provider = summary_.provider;
  auto lookup = ctx_->providers->binary_async(provider);
  auto binary = co_await std::move(lookup);
  if (!binary) throw tw::Error(fmt::format("{} CLI is not installed or not on PATH", provider.id()));
  std::optional<std::string> resume;
  // A session is resumed only when the card has counted at least one turn; a reference noted
  // before that is ignored and a new session begins.
  if (summary_.usage.turns > 0) resume = summary_.session_ref;
  auto ex = co_await asio::this_coro::executor;
  auto channel = tw_agent::make_event_channel(ex, tw_agent::kEventCapacity);
  set_status(AgentStatus::Starting);
  // `set_status` swallows a failed save, so the latch is the only sign that the store refused the
  // card. The program must not be started then.
  if (storage_error_) throw unavailable(*storage_error_);
  auto scope = ctx_->consents->issue(summary_.id);

  tw_agent::StartOptions opts;
  opts.provider = provider;
  opts.agent_id = summary_.id;
  opts.program = *binary;
  opts.args = ctx_->providers->args(provider);
  opts.cwd = summary_.cwd;
  opts.mode = summary_.mode;
  opts.model = summary_.model;
  opts.effort = summary_.effort;
  opts.instructions = start_instructions();
  // A store error reading the baseline is returned unchanged.
  if (auto stored = ctx_->store.setting("claude_cost_baseline:" + summary_.id)) {
    // A stored baseline that cannot be parsed is left out, and the program starts without one.
    try {
      opts.cost_baseline = tw_protocol::json::read_text<tw_agent::ClaudeCostBaseline>(*stored);
    } catch (const tw::Error&) {
    }
  }
  opts.env = ctx_->providers->env_for(provider);
  opts.mcp_servers = ctx_->agent_servers(ctx_->config.computer_tools, summary_.mode, scope);
  opts.no_questions = summary_.job_id.has_value();
  opts.resume = std::move(resume);

  auto out = std::make_shared<std::shared_ptr<DriverPort>>();
  std::optional<tw::Error> failure;
  try {
    auto op = start_into(&ctx_->start_driver, std::move(opts), channel.sender, out);
    auto limited = tw_agent::within(kStartLimit, std::move(op));
    const bool finished = co_await std::move(limited);
    if (!finished) throw tw::Error("provider startup timed out");
    if (!*out) throw tw::Error("provider startup failed");
  } catch (const tw::Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = tw::Error(e.what());
  }
  if (failure) {
    const std::string message = failure->chain();
    set_status(AgentStatus::Error, message);
    // A start that failed may still have reported its models. They are taken from the channel
    // before it goes away; its other events are dropped.
    while (auto e = channel.receiver.try_receive()) {
      if (auto* m = e->get_if<ProviderEvent::Models>()) ctx_->providers->learn_models(provider, m->models);
    }
    throw tw::Error(message);
  }
  driver_ = std::move(*out);
  consent_scope_ = std::move(scope);
  // This replaces the channel of an earlier program. The loop hooks its bell to the new one on its
  // next pass, before it looks for events.
  events_.emplace(std::move(channel.receiver));
  stashed_.reset();
  events_ended_ = false;
}

void Actor::drop_driver_state() {
  events_.reset();
  stashed_.reset();
  events_ended_ = false;
}

// Consents end first, so none granted to this program outlives it. Streamed text is flushed before
// the shutdown, and the open turn, open questions and unfinished items are settled after it. It
// may be called with no driver, as `run` does after an idle stop; the steps then find little left
// to do.
tw::Task<void> Actor::stop_driver(AgentStatus status) {
  consent_scope_.reset();
  granted_consents_.clear();
  flush_text();
  if (auto d = std::exchange(driver_, nullptr)) co_await d->shutdown();
  drop_driver_state();
  if (turn_id_) {
    // The open turn ends interrupted, without counts, and does not continue.
    send_after_interrupt_ = false;
    tl::TurnSummary s;
    s.outcome = tl::TurnOutcome::Interrupted;
    {
      auto op = on_turn_ended(std::move(s));
      co_await std::move(op);
    }
    turn_id_.reset();  // also after a store failure
  }
  resolve_all_turn_ended();
  finish_streaming_items();
  attentions_.clear();
  summary_.attention.reset();
  summary_.activity.reset();
  // `finish_background` and `set_status` may each save the card. Inside the batch this becomes one
  // store write, while clients still get an event for each save.
  open_card_batch();
  finish_background("stopped");
  // An agent that failed stays shown as failed: closing it does not replace the error status,
  // whereas another target status does.
  if (!(summary_.status == AgentStatus::Error && status == AgentStatus::Closed)) set_status(status);
  close_card_batch();
}

std::string Actor::start_instructions() const {
  std::vector<std::string> parts;
  if (instructions_ && !tw::is_blank_ascii(*instructions_)) parts.push_back(*instructions_);
  if (summary_.job_id) {
    std::string routine =
        "You are running as a scheduled routine. Nobody is watching this session and nobody will answer questions, "
        "so do not ask any: make sensible choices and finish the task. If something blocks you (a sign-in, a "
        "permission, a missing file), stop and say exactly what is needed in your final message.";
    if (ctx_->config.computer_tools)
      routine +=
          " For mail, calendars and other web accounts, use the computer tools on the browser the person is already "
          "signed in to, not a separate browser.";
    parts.push_back(std::move(routine));
  }
  parts.push_back(
      "The person follows this conversation on a phone app. Write the short descriptions of shell commands and "
      "background tasks (the description you give a command, a task's name) in the language the person writes in, "
      "short and plain, keeping file names, commands and technical terms as they are.");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

// Falls back step by step: the label of the selected model, its bare id if the provider does not
// list it, the label of the default model, and last the word "default".
std::string Actor::model_label() const {
  std::vector<tw_protocol::agent::ModelInfo> models;
  for (const auto& info : ctx_->providers->list())
    if (info.provider == summary_.provider) models = info.models;
  if (summary_.model) {
    for (const auto& m : models)
      if (m.id == *summary_.model) return m.label;
    return *summary_.model;
  }
  for (const auto& m : models)
    if (m.is_default) return m.label;
  return "default";
}

// Tasks that already ended keep their status and end time. The card is saved even if no task was
// open.
void Actor::finish_background(const std::string& status) {
  const int64_t now = wall_ms();
  for (auto& t : summary_.background) {
    if (t.ended_at) continue;
    t.status = status;
    t.ended_at = now;
  }
  background_details_.clear();
  summary_.updated_at = now;
  try {
    save_summary();
  } catch (const tw::Error&) {
  }
}

// ---- Timeline and card ------------------------------------------------------------

void Actor::publish(tl::TimelineItem item) {
  // Card changes made before this item must reach clients before it, so an open batch is written
  // and sent first. That write can fail, which is why the latch is checked after it.
  if (card_batch_) close_card_batch();
  if (storage_error_) return;
  try {
    ctx_->store.upsert_item(item);
  } catch (const tw::Error& e) {
    storage_failed(e);
    return;
  }
  // Later writes keep this placement, and an open tool call's next version
  // starts from this one: neither is read back from the store. A first
  // write (pos = seq) is the row's placement only where no row can have
  // been there: the store keeps the position of a row written before.
  const bool fresh = item.id.starts_with("msg-") || item.id.starts_with("think-");
  // An item other than a message or a reasoning text is remembered from its second version on:
  // first written with seq 12 and pos 12 it is left out, and its next version with seq 15 and pos
  // 12 is kept.
  if (item.pos != item.seq || fresh) placed_[item.id] = Placement{item.pos, item.created_at, item.turn_id};
  if (auto open = tool_kinds_.find(item.id); open != tool_kinds_.end()) open->second = item.kind;
  // Moved in, not listed: a braced list would copy the item (up to 64 KiB
  // of a tool call's output).
  ev::Timeline event{summary_.id, {}};
  event.items.push_back(std::move(item));
  std::string agent = summary_.id;
  ctx_->hub.agent(std::move(agent), {std::move(event)});
}

// Answers from memory where it can and asks the store otherwise. No value means that the item was
// never written. A store error is thrown, and the callers latch it.
std::optional<Actor::Placement> Actor::placement(const std::string& id) {
  if (auto it = placed_.find(id); it != placed_.end()) return it->second;
  auto stored = ctx_->store.item(summary_.id, id);
  if (!stored) return std::nullopt;
  return Placement{stored->pos, stored->created_at, stored->turn_id};
}

void Actor::commit_new(std::string id, ItemKind kind) {
  const uint64_t seq = next_seq_++;
  const int64_t now = wall_ms();
  publish(tl::TimelineItem{std::move(id), summary_.id, seq, seq, turn_id_, now, now, std::move(kind), std::nullopt});
}

// Writes a new version of an item in its old place. An item first stored with seq 7 and pos 7 that
// is updated when the counter stands at 12 gets seq 12 but keeps pos 7, its creation time and its
// turn. An unknown id becomes a new item at the end.
void Actor::commit_upsert(std::string id, ItemKind kind) {
  const uint64_t seq = next_seq_++;  // taken before the read, always
  if (storage_error_) return;
  std::optional<Placement> at;
  try {
    at = placement(id);
  } catch (const tw::Error& e) {
    storage_failed(e);
    return;
  }
  const int64_t now = wall_ms();
  tl::TimelineItem item{std::move(id), summary_.id, seq, seq, turn_id_, now, now, std::move(kind), std::nullopt};
  if (at) {
    item.pos = at->pos;
    item.created_at = at->created_at;
    if (at->turn_id) item.turn_id = at->turn_id;
  }
  publish(std::move(item));
}

void Actor::storage_ok() const {
  if (storage_error_) throw unavailable(*storage_error_);
}

// The batch is closed while the latch is still open, as its cards could not be written later. If
// that write fails too, this method is entered again, but the batch flag is off by then, so it
// goes no deeper.
void Actor::storage_failed(const tw::Error& e) {
  if (card_batch_) close_card_batch();  // the saves before the failing write stay before it
  const std::string text = e.chain();
  log_agent(tw::log::Level::error, summary_.id, "storage failure; stopping work: " + text);
  // Compared before the latch is overwritten. The same failure on a card already held as unsaved
  // is not announced to the manager and the clients a second time.
  const bool told = storage_error_ == text && card_unsaved_;
  storage_error_ = text;
  summary_.status = AgentStatus::Error;
  summary_.last_error = unavailable(text).message();
  if (told) return;
  // The card cannot be stored, but the clients learn the state from the hub
  // and from the manager, which lists this card until a save succeeds.
  summary_.updated_at = wall_ms();
  card_unsaved_ = true;
  if (auto manager = ctx_->manager()) manager->hold_unsaved(summary_);
  ctx_->hub.global({ev::AgentUpsert{summary_}});
}

tw::Task<bool> Actor::recover_storage() {
  if (!storage_error_) co_return true;
  const std::string cause = unavailable(*storage_error_).message();
  // The latch has to be lifted for the attempt, since `save_summary` refuses to write while it is
  // set. A failing write sets it again.
  storage_error_.reset();
  // The card first: a cheap write that tells whether the store takes writes
  // again, before the cut turn's texts are written out of memory.
  summary_.last_error = cause;
  summary_.updated_at = wall_ms();
  try {
    save_summary();
  } catch (const tw::Error&) {
    co_return false;  // storage_failed latched it again
  }
  if (turn_id_) {
    // The turn the failure cut off ends now, failed, with what was streamed
    // so far; its end also stores the card.
    send_after_interrupt_ = false;
    tl::TurnSummary s;
    s.outcome = tl::TurnOutcome::Failed;
    s.error = cause;
    auto op = on_turn_ended(std::move(s));
    co_await std::move(op);
    // If ending the turn failed, its id is kept, so that the next recovery finds the turn open and
    // ends it then.
    if (!storage_error_) turn_id_.reset();
  } else {
    finish_streaming_items();  // texts the failure cut off outside a turn
  }
  if (storage_error_) co_return false;
  log_agent(tw::log::Level::info, summary_.id, "storage works again; resuming");
  co_return true;
}

// Takes over only the status and error of a card the store did not accept. The flag makes the next
// successful save release the copy that the manager holds.
void Actor::adopt_unsaved(const AgentSummary& held) {
  summary_.status = held.status;
  summary_.last_error = held.last_error;
  card_unsaved_ = true;
}

// Throws while the store is latched, in a batch as well. In a batch the card is only copied for
// later; otherwise clients hear of it after it has been stored.
void Actor::save_summary() {
  storage_ok();
  if (card_batch_) {
    batched_cards_.push_back(summary_);
    return;
  }
  store_card();
  ctx_->hub.global({ev::AgentUpsert{summary_}});
}

// A row that is missing counts as a store failure: the exception is caught just below, latched and
// passed on with the storage prefix.
void Actor::store_card() {
  try {
    auto row = ctx_->store.write_card(summary_, card_owns());
    if (!row) throw tw::Error("agent disappeared");
    card_stored(*row);
  } catch (const tw::Error& e) {
    storage_failed(e);
    throw unavailable(*storage_error_);
  }
}

// Writes the card once, as it stands now, and then sends one event for each gathered copy in the
// order of the saves. The flag is cleared first, so that a failure in here does not close the
// batch again.
void Actor::close_card_batch() {
  card_batch_ = false;
  auto saved = std::exchange(batched_cards_, {});
  if (saved.empty() || storage_error_) return;
  // Taken before the write, which may replace them in `summary_`. If the copies say A and the row
  // was renamed B outside, they are sent with B; a copy that had another title at its save keeps
  // it.
  const std::string title = summary_.title;
  const std::optional<int64_t> archived_at = summary_.archived_at;
  try {
    store_card();
  } catch (const tw::Error&) {
    return;  // latched: the saves' events are not sent, as after a failed save
  }
  // Each save would have taken what the row holds beside the actor's own
  // changes: the title and archived time it did not set, the short name.
  for (auto& card : saved) {
    if (card.title == title) card.title = summary_.title;
    if (card.archived_at == archived_at) card.archived_at = summary_.archived_at;
    card.short_name = summary_.short_name;
    ctx_->hub.global({ev::AgentUpsert{std::move(card)}});
  }
}

// Merges by comparing with the value last known. With A known and A on the card, a stored B is
// taken over; with C on the card, the actor's own change wins and C stays.
void Actor::take_outside_changes(const AgentSummary& stored) {
  if (summary_.title == known_title_) summary_.title = stored.title;
  if (summary_.archived_at == known_archived_at_) summary_.archived_at = stored.archived_at;
}

void Actor::remember_written() {
  known_title_ = summary_.title;
  known_archived_at_ = summary_.archived_at;
}

// Tells the store which of the two shared fields the actor changed since it last saw the row, so
// that a rename from outside is not overwritten with an old title.
store::CardOwns Actor::card_owns() const {
  return store::CardOwns{summary_.title != known_title_, summary_.archived_at != known_archived_at_};
}

// The row as written is taken back whole, with changes from outside, and becomes the new base for
// comparison. The first success after a failure also ends the manager's hold on the unsaved card.
void Actor::card_stored(const store::CardFields& row) {
  summary_.title = row.title;
  summary_.archived_at = row.archived_at;
  summary_.short_name = row.short_name;
  remember_written();
  if (std::exchange(card_unsaved_, false)) {
    if (auto manager = ctx_->manager()) manager->drop_unsaved(summary_.id);
  }
}

void Actor::catch_up_card() {
  if (storage_error_) return;
  std::optional<std::pair<AgentSummary, std::optional<std::string>>> row;
  try {
    row = ctx_->store.agent(summary_.id);
  } catch (const tw::Error&) {
    return;  // the write that follows reports the store's failure
  }
  if (!row) return;
  take_outside_changes(row->first);
  remember_written();
}

// For callers that cannot do much about a failed save. The failure is not lost: it stays in
// `storage_error_`, where they or the loop can check it.
void Actor::touch_summary() {
  summary_.updated_at = wall_ms();
  try {
    save_summary();
  } catch (const tw::Error&) {
  }
}

void Actor::set_status(AgentStatus status, std::optional<std::string> error) {
  if (status == AgentStatus::Starting || status == AgentStatus::Running || status == AgentStatus::NeedsInput)
    summary_.last_error.reset();
  if (error) summary_.last_error = std::move(error);
  // An error is saved even if the status was already an error, since its text may be new. Other
  // statuses are saved only on a change.
  if (status == AgentStatus::Error || status != summary_.status) {
    summary_.status = status;
    touch_summary();
  }
}

// ---- Streaming text ---------------------------------------------------------------

void Actor::on_text_delta(const std::string& key, bool reasoning, const std::string& delta) {
  if (delta.empty()) return;
  auto it = text_items_.find(key);
  if (it == text_items_.end()) {
    // The first piece creates an empty, still streaming item, so that clients have something to
    // attach the following pieces to and the text gets its place in the timeline now.
    std::string id = std::string(reasoning ? "think-" : "msg-") + tw::uuid_v7();
    if (reasoning)
      commit_new(id, tl::KindReasoning{"", true});
    else
      commit_new(id, tl::KindAssistantMessage{"", true});
    it = text_items_.emplace(key, TextItem{id, "", "", reasoning}).first;
  }
  // The cap counts what waits for the next flush as well, so one window
  // cannot pile up more than the cap.
  auto& item = it->second;
  // A piece that would pass the cap is left out whole, and what was gathered before it stays as it
  // is.
  if (item.text.size() + item.pending.size() + delta.size() > kTextCap) return;
  item.pending += delta;
  const auto now = Clock::now();
  // The first piece after a quiet time goes out at once. A piece that comes sooner sets the
  // deadline one window after the last flush, and later pieces join it without moving it, so
  // steady streaming cannot put the flush off.
  if (now - last_flush_ >= kFlushWindow)
    flush_text();
  else if (!flush_at_)
    flush_at_ = last_flush_ + kFlushWindow;
}

// Stores each changed item with its full text but sends clients only the new piece and the byte
// offset where it belongs: with 5 bytes already out, the next piece has offset 5. Items with
// nothing waiting take no sequence number.
void Actor::flush_text() {
  flush_at_.reset();
  last_flush_ = Clock::now();
  for (auto& [key, item] : text_items_) {
    if (item.pending.empty()) continue;
    if (storage_error_) return;
    const uint64_t seq = next_seq_++;
    const auto offset = static_cast<uint32_t>(item.text.size());
    std::string delta = std::move(item.pending);
    item.pending.clear();
    // Added before the store is touched: if the write fails, the piece is still in memory for
    // `finish_streaming_items` to store after a recovery.
    item.text += delta;
    std::optional<Placement> at;
    try {
      at = placement(item.id);
    } catch (const tw::Error& e) {
      storage_failed(e);
      return;
    }
    const int64_t now = wall_ms();
    ItemKind kind = item.reasoning ? ItemKind(tl::KindReasoning{item.text, true})
                                   : ItemKind(tl::KindAssistantMessage{item.text, true});
    tl::TimelineItem row{item.id, summary_.id, seq, seq, turn_id_, now, now, std::move(kind), std::nullopt};
    if (at) {
      row.pos = at->pos;
      row.created_at = at->created_at;
      if (at->turn_id) row.turn_id = at->turn_id;
    }
    try {
      ctx_->store.upsert_item(row);
    } catch (const tw::Error& e) {
      storage_failed(e);
      return;
    }
    placed_[row.id] = Placement{row.pos, row.created_at, row.turn_id};
    std::string agent = summary_.id;
    ctx_->hub.agent(std::move(agent), {ev::TextDelta{summary_.id, item.id, seq, offset, std::move(delta)}});
  }
}

void Actor::on_text_done(const std::string& key, bool reasoning, const std::optional<std::string>& text) {
  // The waiting pieces go out first, so that clients see them before the final version. The entry
  // is then taken out of the map, and later text under the same key starts a new item.
  flush_text();
  auto node = text_items_.extract(key);
  std::string id;
  std::string final_text;
  if (node) {
    id = node.mapped().id;
    // The provider's complete text wins over the gathered pieces; if it is missing or empty, the
    // pieces are the result.
    final_text = text && !text->empty() ? *text : node.mapped().text;
  } else {
    // No piece was ever streamed under this key, so the text has to stand alone, and a blank one
    // leaves no item.
    if (!text || tw::is_blank_ascii(*text)) return;
    id = std::string(reasoning ? "think-" : "msg-") + tw::uuid_v7();
    final_text = *text;
  }
  // Reasoning does not appear in the card's preview, and a blank message leaves the previous
  // preview in place.
  if (!reasoning && !tw::is_blank_ascii(final_text)) {
    summary_.preview = tw_protocol::agent::message_preview(final_text);
    touch_summary();
  }
  std::string cut = tl::truncate_text(final_text, kTextCap);
  if (reasoning)
    commit_upsert(std::move(id), tl::KindReasoning{std::move(cut), false});
  else
    commit_upsert(std::move(id), tl::KindAssistantMessage{std::move(cut), false});
}

void Actor::finish_streaming_items() {
  // An item leaves the map once its final version is stored: after a store
  // failure the rest stay in memory, for the turn's end written when the
  // store works again.
  while (!text_items_.empty() && !storage_error_) {
    auto it = text_items_.begin();
    TextItem& item = it->second;
    // Pieces still waiting for a flush are added here, so the final version is complete even if no
    // flush took place.
    item.text += item.pending;
    item.pending.clear();
    // The text is copied and not moved, because the entry has to keep it in case this write fails.
    if (item.reasoning)
      commit_upsert(item.id, tl::KindReasoning{item.text, false});
    else
      commit_upsert(item.id, tl::KindAssistantMessage{item.text, false});
    if (storage_error_) break;
    text_items_.erase(it);
  }
}

}  // namespace tarnwell::agents::actor
