/*
 * Keeps at most one open actor per agent and routes operations to it. `live_` maps an agent to its
 * actor's command sender; an operation wraps its arguments and a reply in a command and awaits the
 * answer through `call`. Settings of an agent without an open actor are written straight to the
 * store by `update_closed`, under the same `live_mu_` that `actor` holds while it starts one.
 * Cards the store did not take wait in `unsaved_` and take precedence over stored rows when read.
 * `removed_` bars a deleted agent from being started again.
 */
#include "tw-daemon/src/agents/manager.hpp"

#include <boost/asio/strand.hpp>

#include <filesystem>

#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/agents/stamps.hpp"
#include "tw-daemon/src/agents/task_output.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ev = tw_protocol::rpc::event;
using actor::Command;
using actor::Reply;
using actor::Unit;

// The first line that is not blank, trimmed and cut to 60 characters, with "…" when more followed.
// "\n\r\n  Fix login  \nmore" gives "Fix login"; a blank prompt gives an empty title.
std::string title_from_prompt(std::string_view prompt) {
  size_t start = 0;
  // After a trailing newline `start` equals the size; `substr` then gives an empty view, and the
  // missing newline ends the loop.
  while (start <= prompt.size()) {
    size_t nl = prompt.find('\n', start);
    std::string_view line = prompt.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = tw::trim_ascii(line);
    if (!line.empty()) {
      auto [head, more] = tw::first_chars(line, 60);
      std::string title(head);
      if (more) title += "\u2026";
      return title;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

// ---- Reading ----------------------------------------------------------------------

AgentSummary AgentManager::get(const std::string& id) const {
  // The held card is newer than the row, so it is looked up first.
  if (auto held = unsaved(id)) return std::move(*held);
  auto row = ctx_->store.agent(id);
  if (!row) throw tw::Error("no agent " + id);
  return std::move(row->first);
}

// Held cards replace rows the store returned but add none, so whether an archived agent is listed
// depends on its stored row.
std::vector<AgentSummary> AgentManager::list(bool include_archived) const {
  auto cards = ctx_->store.list_agents(include_archived);
  std::lock_guard lk(unsaved_mu_);
  if (unsaved_.empty()) return cards;
  for (auto& card : cards)
    if (auto it = unsaved_.find(card.id); it != unsaved_.end()) card = it->second;
  return cards;
}

// A later card for the same agent replaces the held one. It stays until `update_closed` stores a
// card or `remove` deletes the agent.
void AgentManager::hold_unsaved(const AgentSummary& card) {
  std::lock_guard lk(unsaved_mu_);
  unsaved_.insert_or_assign(card.id, card);
}

void AgentManager::drop_unsaved(const std::string& id) {
  std::lock_guard lk(unsaved_mu_);
  unsaved_.erase(id);
}

std::optional<AgentSummary> AgentManager::unsaved(const std::string& id) const {
  std::lock_guard lk(unsaved_mu_);
  if (auto it = unsaved_.find(id); it != unsaved_.end()) return it->second;
  return std::nullopt;
}

// Pages by position. When both `after` and `before` are given, `after` wins; with neither, the
// page holds the newest rows.
AgentManager::PageRows AgentManager::page_rows(const std::string& id, std::optional<int64_t> before,
                                               std::optional<int64_t> after, std::optional<uint32_t> limit) const {
  uint32_t n = limit.value_or(kDefaultPage);
  // A limit of 0 becomes 1, and one above the maximum is cut to it.
  n = std::clamp<uint32_t>(n, 1, kMaxPage);
  PageRows out;
  out.agent_id = id;
  out.max_seq = static_cast<uint64_t>(ctx_->store.max_seq(id));
  if (after) {
    auto p = ctx_->store.item_rows_after(id, *after, n);
    out.rows = std::move(p.rows);
    // Reading after 0 starts at the beginning, so nothing older exists; any other position implies
    // rows the caller has passed.
    out.has_older = *after != 0;
    out.has_newer = p.has_more;
  } else {
    auto p = ctx_->store.item_rows_before(id, before, n);
    out.rows = std::move(p.rows);
    out.has_older = p.has_more;
    // A `before` position means the caller came from newer rows; without it this is the newest
    // page.
    out.has_newer = before.has_value();
  }
  return out;
}

tw_protocol::rpc::TimelinePage AgentManager::page(const std::string& id, std::optional<int64_t> before,
                                                  std::optional<int64_t> after,
                                                  std::optional<uint32_t> limit) const {
  PageRows rows = page_rows(id, before, after, limit);
  tw_protocol::rpc::TimelinePage out;
  out.agent_id = std::move(rows.agent_id);
  out.max_seq = rows.max_seq;
  out.has_older = rows.has_older;
  out.has_newer = rows.has_newer;
  out.items.reserve(rows.rows.size());
  // A row that does not decode is skipped, so a page can hold fewer items than its limit. The
  // older and newer flags come from the rows, so paging still goes on.
  for (const auto& r : rows.rows)
    if (auto item = store::Store::decode_item(r.json, r.pos)) out.items.push_back(std::move(*item));
  return out;
}

// ---- Registry ---------------------------------------------------------------------

actor::CommandSender AgentManager::actor(const std::string& id) {
  // Held across the store reads and the start of the task, so one agent
  // never gets two actors.
  std::lock_guard lk(live_mu_);
  // Checked under the lock in which `remove` marks the agent, so no actor starts once the mark is
  // set.
  if (removed_.count(id)) throw tw::Error("no agent " + id);
  // A closed sender belongs to an actor that has ended; it is passed over here and replaced below.
  if (auto it = live_.find(id); it != live_.end() && !it->second.is_closed()) return it->second;
  auto a = actor::Actor::load(ctx_, id);
  // An earlier actor's card that the store did not take: its status and error stand.
  if (auto held = unsaved(id)) a->adopt_unsaved(*held);
  auto [tx, rx] = tw::sync::channel<Command>(actor::kCommandCapacity);
  // The strand keeps one actor's handlers from running at the same time, even when several threads
  // serve the executor.
  auto strand = asio::make_strand(ctx_->executor);
  tw::spawn(strand, actor::Actor::run(std::move(a), std::move(rx)), "agent actor");
  // Reached only after a successful load; if `load` throws, no sender is registered and the next
  // call tries again.
  live_.insert_or_assign(id, tx);
  return tx;
}

// The closed check matters when a new actor has already taken the ended one's place: its open
// sender must stay.
void AgentManager::forget(const std::string& id) {
  std::lock_guard lk(live_mu_);
  if (auto it = live_.find(id); it != live_.end() && it->second.is_closed()) live_.erase(it);
}

// True while the map has an entry, even one whose channel has closed; `actor` and `update_closed`
// test `is_closed()` as well. The answer can be outdated as soon as the lock is released.
bool AgentManager::is_live(const std::string& id) const {
  std::lock_guard lk(live_mu_);
  return live_.count(id) > 0;
}

// ---- Creation ---------------------------------------------------------------------

tw::Task<AgentSummary> AgentManager::create(AgentSpec spec, std::vector<ImageAttachment> images,
                                            std::optional<std::string> prompt, std::optional<std::string> job_id,
                                            std::string client_request_id) {
  // Images without text still make a first message, so the text becomes empty rather than absent.
  // A blank prompt without images sends nothing.
  if (!prompt && !images.empty()) prompt = std::string();
  const bool has_first = prompt && (!images.empty() || !tw::is_blank_ascii(*prompt));
  // Derived from the request, so a repeated creation sends its first message under the same id.
  const std::string first_id = client_request_id + "-prompt";
  auto drain = co_await ctx_->work_drain.read();
  // Makes the lookup by request id and the insert one step: of two equal requests at once, the
  // second waits and then finds the first one's agent.
  auto guard = co_await create_lock_.lock();

  // A repeated request finds its agent and completes the first message.
  if (auto existing = ctx_->store.agent_by_request_id(client_request_id)) {
    // Both are released before `send`, which takes `work_drain` for reading itself. Asking for it
    // again while holding it could deadlock with a writer waiting in between.
    guard.unlock();
    drain.unlock();
    if (has_first) {
      auto op = send(existing->id, *prompt, images, first_id, std::nullopt);
      co_await std::move(op);
    }
    co_return get(existing->id);
  }

  // An empty string means no choice and is cleared before the selection is validated and stored.
  if (spec.model && spec.model->empty()) spec.model.reset();
  if (spec.effort && spec.effort->empty()) spec.effort.reset();
  ctx_->providers->validate_selection(spec.provider, spec.model, spec.effort);

  const std::string cwd(tw::trim_ascii(spec.cwd));
  std::error_code ec;
  if (cwd.empty() || !fs::is_directory(cwd, ec) || ec) throw tw::Error("folder does not exist: " + cwd);
  // An agent made by a job skips the breadth rule; its folder must still exist.
  if (!job_id && ctx_->too_broad(cwd))
    throw tw::Error("choose a project folder: " + cwd + " is too broad for an agent");

  const int64_t now = wall_ms();
  const bool user_titled = spec.title && !tw::is_blank_ascii(*spec.title);
  // The user's title is kept as typed; otherwise the prompt's first line serves, and without a
  // prompt the title stays empty.
  std::string title = user_titled ? *spec.title : prompt ? title_from_prompt(*prompt) : std::string();

  AgentSummary card;
  card.id = tw::uuid_v7();
  card.provider = spec.provider;
  card.title = title;
  card.cwd = cwd;
  card.model = spec.model;
  card.effort = spec.effort;
  card.mode = spec.mode;
  // No actor exists yet; sending the first message below is what brings one up.
  card.status = tw_protocol::agent::AgentStatus::Closed;
  card.job_id = job_id;
  card.created_at = card.updated_at = now;

  std::optional<store::FirstMessage> first;
  if (has_first) first = store::FirstMessage{first_id, *prompt, images};
  // Written before `create_lock_` is released, so a repeated request finds the agent from then on.
  // The first message goes in with the card.
  ctx_->store.insert_agent_queued(card, spec.instructions, client_request_id, first);
  guard.unlock();
  drain.unlock();

  if (user_titled) {
    ctx_->store.rename_agent(card.id, title);
    // Set on the local card too, so the event below carries the name just stored.
    card.short_name = title;
  }
  ctx_->store.audit("user", "agent.create", card.id + " " + std::string(card.provider.id()) + " " + cwd);
  ctx_->hub.global({ev::AgentUpsert{card}});
  if (has_first) {
    auto op = send(card.id, *prompt, images, first_id, std::nullopt);
    co_await std::move(op);
  }
  // Read again, because sending the first message may have changed the card.
  co_return get(card.id);
}

// ---- Operations through the actor ------------------------------------------------

tw::Task<bool> AgentManager::send(std::string id, std::string text, std::vector<ImageAttachment> images,
                                  std::string client_message_id, std::optional<std::string> source) {
  // Held until the actor has answered, so the updater cannot get its write lock in the middle of a
  // send.
  auto drain = co_await ctx_->work_drain.read();
  if (tw::is_blank_ascii(text) && images.empty()) throw tw::Error("message is empty");
  // The builder captures this coroutine's parameters by reference and moves them out. It can
  // therefore build one command only, and must run before the coroutine ends. The other builders
  // that move captured arguments follow the same rule.
  std::function<Command(Reply<bool>)> build = [&](Reply<bool> r) {
    return Command(actor::cmd::Send{std::move(text), std::move(images), std::move(client_message_id),
                                    std::move(source), std::move(r)});
  };
  auto op = call<bool>(id, std::move(build));
  co_return co_await std::move(op);
}

tw::Task<void> AgentManager::send_queued_now(std::string id) {
  // Sending the queue starts work just as `send` does, so it holds off the updater in the same
  // way.
  auto drain = co_await ctx_->work_drain.read();
  std::function<Command(Reply<Unit>)> build = [](Reply<Unit> r) {
    return Command(actor::cmd::SendQueuedNow{std::move(r)});
  };
  auto op = call<Unit>(id, std::move(build));
  co_await std::move(op);
}

tw::Task<void> AgentManager::unqueue(std::string id, std::string message_id) {
  std::function<Command(Reply<Unit>)> build = [&](Reply<Unit> r) {
    return Command(actor::cmd::Unqueue{std::move(message_id), std::move(r)});
  };
  auto op = call<Unit>(id, std::move(build));
  co_await std::move(op);
}

tw::Task<void> AgentManager::interrupt(std::string id) {
  // With no actor registered there is no turn to stop, and that counts as success.
  if (!is_live(id)) co_return;
  std::function<Command(Reply<Unit>)> build = [](Reply<Unit> r) { return Command(actor::cmd::Interrupt{std::move(r)}); };
  auto op = call<Unit>(id, std::move(build));
  co_await std::move(op);
}

tw::Task<void> AgentManager::respond(std::string id, std::string request_id,
                                     tw_protocol::timeline::PermissionDecision decision,
                                     std::optional<std::string> digest) {
  // A permission request lives with the running program, so an answer cannot be delivered later to
  // a newly started one.
  if (!is_live(id)) throw tw::Error("the agent is no longer running; the request expired");
  // Copied before the decision is moved into the command; the audit entry needs it. `request_id`
  // is copied into the command for the same reason.
  const std::string kind(decision.tag());
  std::function<Command(Reply<Unit>)> build = [&](Reply<Unit> r) {
    return Command(actor::cmd::Respond{request_id, std::move(decision), std::move(digest), std::move(r)});
  };
  auto op = call<Unit>(id, std::move(build));
  co_await std::move(op);
  // Written after the actor's answer, so a call that throws leaves no entry. `set_mode` differs:
  // it records the request before trying it.
  ctx_->store.audit("user", "permission.respond", id + " " + request_id + " " + kind);
}

tw::Task<void> AgentManager::set_mode(std::string id, AccessMode mode) {
  ctx_->store.audit("user", "agent.set_mode", id + " " + std::string(mode.name()));
  // True means the card was stored and the work is done; false means an open actor owns the card
  // and must make the change itself.
  if (update_closed(id, [mode](AgentSummary& s) { s.mode = mode; })) co_return;
  std::function<Command(Reply<Unit>)> build = [mode](Reply<Unit> r) {
    return Command(actor::cmd::SetMode{mode, std::move(r)});
  };
  auto op = call<Unit>(id, std::move(build));
  co_await std::move(op);
}

tw::Task<void> AgentManager::set_model(std::string id, std::optional<std::string> model,
                                       std::optional<std::string> effort) {
  if (!is_live(id)) {
    const auto card = get(id);
    ctx_->providers->validate_selection(card.provider, model, effort);
    // The lambda copies `model` and `effort` instead of moving them. If an actor started since the
    // `is_live` check, this returns false and the command below still needs both.
    const bool stored = update_closed(id, [&](AgentSummary& s) {
      s.model = model;
      s.effort = effort;
    });
    if (stored) co_return;
  }
  std::function<Command(Reply<Unit>)> build = [&](Reply<Unit> r) {
    return Command(actor::cmd::SetModel{std::move(model), std::move(effort), std::move(r)});
  };
  auto op = call<Unit>(id, std::move(build));
  co_await std::move(op);
}

// Has no direct path to the store: the command goes to the actor whether or not the agent was
// running, and the result is the actor's answer.
tw::Task<bool> AgentManager::switch_provider(std::string id, Provider provider, std::optional<std::string> model,
                                             std::optional<std::string> effort, bool now) {
  std::function<Command(Reply<bool>)> build = [&](Reply<bool> r) {
    return Command(actor::cmd::SwitchProvider{std::move(provider), std::move(model), std::move(effort), now,
                                              std::move(r)});
  };
  auto op = call<bool>(id, std::move(build));
  co_return co_await std::move(op);
}

tw::Task<void> AgentManager::update(std::string id, std::function<void(AgentSummary&)> change) {
  // `change` is passed by reference here and stays intact, so it can be moved into the command
  // when an actor is open.
  if (update_closed(id, change)) co_return;
  std::function<Command(Reply<Unit>)> build = [&](Reply<Unit> r) {
    return Command(actor::cmd::Update{std::move(change), std::move(r)});
  };
  auto op = call<Unit>(id, std::move(build));
  co_await std::move(op);
}

// Returns false without touching anything when an open actor owns the card. `change` runs with
// `live_mu_` held, so it should be short and not call back into the manager. `get` takes
// `unsaved_mu_` inside this lock, so code holding `unsaved_mu_` must not ask for `live_mu_`.
bool AgentManager::update_closed(const std::string& id, const std::function<void(AgentSummary&)>& change) {
  // Held across the read, the write and the event: no actor loads the card
  // meanwhile, and none is left to overwrite it with an older copy.
  std::lock_guard lk(live_mu_);
  if (removed_.count(id)) throw tw::Error("no agent " + id);
  if (auto it = live_.find(id); it != live_.end() && !it->second.is_closed()) return false;
  // Starts from the held card if there is one, so a status or error the store missed is written
  // along with the change.
  auto card = get(id);
  if (change) change(card);
  card.updated_at = wall_ms();
  // If this throws, the held card is kept and no event goes out.
  ctx_->store.update_agent(card);
  drop_unsaved(id);  // the card it held is stored now
  ctx_->hub.global({ev::AgentUpsert{std::move(card)}});
  return true;
}

tw::Task<void> AgentManager::stop_task(std::string id, std::string task_id) {
  if (!is_live(id)) throw tw::Error("the agent is not running");
  std::function<Command(Reply<Unit>)> build = [&](Reply<Unit> r) {
    return Command(actor::cmd::StopTask{std::move(task_id), std::move(r)});
  };
  auto op = call<Unit>(id, std::move(build));
  co_await std::move(op);
}

tw::Task<tw_protocol::rpc::TaskOutput> AgentManager::task_output(std::string id, std::string task_id,
                                                                 std::optional<uint32_t> max_bytes) {
  if (!is_live(id)) {
    // Without an actor only the stored card is known: its tasks' output
    // files lived in the actor, so the text is the task's summary.
    const auto card = get(id);
    auto task = std::find_if(card.background.begin(), card.background.end(),
                             [&](const auto& t) { return t.id == task_id; });
    if (task == card.background.end()) throw tw::Error("no background task " + task_id);
    // `card` belongs to this coroutine, so the task found in it stays valid while the read is
    // awaited.
    auto op = task_output::read(*task, std::nullopt, max_bytes);
    co_return co_await std::move(op);
  }
  std::function<Command(Reply<tw_protocol::rpc::TaskOutput>)> build = [&](Reply<tw_protocol::rpc::TaskOutput> r) {
    return Command(actor::cmd::TaskOutput{std::move(task_id), max_bytes, std::move(r)});
  };
  auto op = call<tw_protocol::rpc::TaskOutput>(id, std::move(build));
  co_return co_await std::move(op);
}

// ---- Closing ----------------------------------------------------------------------

tw::Task<void> AgentManager::close(std::string id) {
  // The sender is copied out so that the mutex is not held across an await, where the coroutine
  // may resume on another thread. `actor` is not used, since it would start an actor just to close
  // it.
  actor::CommandSender tx;
  {
    std::lock_guard lk(live_mu_);
    auto it = live_.find(id);
    if (it == live_.end()) co_return;
    tx = it->second;
  }
  auto [reply_tx, reply_rx] = tw::sync::oneshot<actor::Result<Unit>>();
  Command c(actor::cmd::Close{std::move(reply_tx)});
  auto op = tx.send(std::move(c));
  // A failed send means the actor has already ended. Otherwise this waits for its reply but does
  // not pass on an error in it.
  if (co_await std::move(op)) co_await reply_rx.recv();
}

namespace {

// Reports through the shared flag, which starts false and changes only when a reply arrives; a
// failed send or a dropped reply leaves it a refusal.
tw::Task<void> ask_consent(actor::CommandSender tx, actor::ConsentRequest request, std::shared_ptr<bool> granted) {
  auto [reply_tx, reply_rx] = tw::sync::oneshot<bool>();
  Command c(actor::cmd::ComputerConsent{std::move(request), std::move(reply_tx)});
  auto op = tx.send(std::move(c));
  if (!co_await std::move(op)) co_return;
  auto got = co_await reply_rx.recv();
  *granted = got.value_or(false);
}

}  // namespace

// Anything but a clear yes is a refusal: no actor, no answer within 75 seconds, or an exception
// all give false.
tw::Task<bool> AgentManager::computer_consent(std::string id, actor::ConsentRequest request) {
  actor::CommandSender tx;
  {
    std::lock_guard lk(live_mu_);
    auto it = live_.find(id);
    if (it == live_.end()) co_return false;
    tx = it->second;
  }
  // Shared with the asking task, so the flag stays valid for whichever of the two ends last.
  auto granted = std::make_shared<bool>(false);
  try {
    auto op = ask_consent(std::move(tx), std::move(request), granted);
    auto limited = tw_agent::within(std::chrono::seconds(75), std::move(op));
    if (!co_await std::move(limited)) co_return false;
  } catch (const std::exception&) {
    co_return false;
  }
  co_return *granted;
}

// Works on a copy of the ids, because `close` takes `live_mu_` itself and entries can go while it
// waits. Agents are closed one after another, and one registered after the copy is not included.
tw::Task<void> AgentManager::shutdown_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(live_mu_);
    for (const auto& [id, tx] : live_) ids.push_back(id);
  }
  for (auto& id : ids) {
    auto op = close(id);
    co_await std::move(op);
  }
}

tw::Task<void> AgentManager::remove(std::string id) {
  {
    std::lock_guard lk(live_mu_);
    // Marked first: from here neither `actor` nor `update_closed` accepts the agent. The running
    // actor is then closed before the rows are deleted, so it is not still working on them.
    removed_.insert(id);
  }
  auto op = close(id);
  co_await std::move(op);
  ctx_->store.delete_agent(id);
  // Comes after the close, since the ending actor may have left a held card that `get` would
  // otherwise still return.
  drop_unsaved(id);
}

}  // namespace tarnwell::agents
