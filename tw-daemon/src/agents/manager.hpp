#pragma once
// The agent manager: the one object through which the daemon works with
// agents. It keeps the registry of live agents (one actor task each, see
// actor.hpp) and offers the agent operations; everything an agent does
// happens in its actor, to which the manager hands `Command`s and whose
// one-shot reply it awaits.
//
// Ownership and tasks: built at start-up over the shared `Ctx` and kept for
// the daemon's life; actors reach it through the context's weak handle. Every
// operation runs on the caller's task. `live` is a plain mutex held only for
// map work, in `actor` across the store reads and the start of the task (so
// one agent never gets two actors), and in `update_closed` across the read
// and write of the stored card (so no actor starts from an older copy). Creation is serialised by `create_lock`.
//
// Errors: tw::Error whose message carries the whole cause chain. Texts:
// "no agent {id}", "message is empty", "folder does not exist: {cwd}",
// "choose a project folder: {cwd} is too broad for an agent", "agent
// stopped" (the actor closed its channel first), "agent stopped before
// answering" (the actor dropped the reply), "the agent is no longer running;
// the request expired", "the agent is not running"; store and actor errors
// pass through.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tw-daemon/src/agents/actor.hpp"
#include "tw-daemon/src/agents/context.hpp"
#include "tw-protocol/src/rpc/results.hpp"

namespace tarnwell::agents {

using tw_protocol::agent::AccessMode;
using tw_protocol::agent::AgentSpec;
using tw_protocol::agent::AgentSummary;
using tw_protocol::agent::ImageAttachment;
using tw_protocol::agent::Provider;

// An agent title from a message: the first non-blank line, trimmed, at most
// 60 characters, with "…" appended when it was longer.
std::string title_from_prompt(std::string_view prompt);

inline constexpr uint32_t kDefaultPage = 200;
inline constexpr uint32_t kMaxPage = 1000;

class AgentManager : public std::enable_shared_from_this<AgentManager> {
 public:
  explicit AgentManager(std::shared_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}

  const std::shared_ptr<Ctx>& ctx() const { return ctx_; }

  // The stored card ("no agent {id}"), or the card an actor could not store
  // (see `hold_unsaved`).
  AgentSummary get(const std::string& id) const;
  // The stored cards, archived ones with `include_archived`, each replaced by
  // the card its actor could not store when there is one. Throws the store's error.
  std::vector<AgentSummary> list(bool include_archived) const;

  // Cards that an actor changed but could not store (the store failed, for
  // example on a full disk): listed in place of the stored card, so that
  // clients see the agent's `error` status and its last error, and taken by
  // a fresh actor for the agent. `drop_unsaved` forgets the card once the
  // actor stored one again. Never fail.
  void hold_unsaved(const AgentSummary& card);
  void drop_unsaved(const std::string& id);
  std::optional<AgentSummary> unsaved(const std::string& id) const;
  // A page of the timeline; an unknown id gives an empty page.
  tw_protocol::rpc::TimelinePage page(const std::string& id, std::optional<int64_t> before,
                                      std::optional<int64_t> after, std::optional<uint32_t> limit) const;
  // The same page with its items still as the stored rows, oldest first:
  // `page` is this with every row that decodes (`Store::decode_item`) in
  // `items`, in order. Lets a caller write the page's text row by row.
  struct PageRows {
    std::string agent_id;
    std::vector<store::ItemRow> rows;
    uint64_t max_seq = 0;
    bool has_older = false;
    bool has_newer = false;
  };
  PageRows page_rows(const std::string& id, std::optional<int64_t> before, std::optional<int64_t> after,
                     std::optional<uint32_t> limit) const;

  // The live actor's sender, starting an actor when none runs.
  actor::CommandSender actor(const std::string& id);
  // Removes a registry entry whose channel is closed (called by an ending actor).
  void forget(const std::string& id);
  bool is_live(const std::string& id) const;

  // Sends the command `build` makes around a reply sender to the agent's
  // actor and awaits the answer.
  template <class T>
  tw::Task<T> call(std::string id, std::function<actor::Command(actor::Reply<T>)> build);

  tw::Task<AgentSummary> create(AgentSpec spec, std::vector<ImageAttachment> images, std::optional<std::string> prompt,
                                std::optional<std::string> job_id, std::string client_request_id);
  // True when the message waits in the queue.
  tw::Task<bool> send(std::string id, std::string text, std::vector<ImageAttachment> images,
                      std::string client_message_id, std::optional<std::string> source);
  tw::Task<void> send_queued_now(std::string id);
  tw::Task<void> unqueue(std::string id, std::string message_id);
  tw::Task<void> interrupt(std::string id);
  tw::Task<void> respond(std::string id, std::string request_id, tw_protocol::timeline::PermissionDecision decision,
                         std::optional<std::string> digest);
  tw::Task<void> set_mode(std::string id, AccessMode mode);
  tw::Task<void> set_model(std::string id, std::optional<std::string> model, std::optional<std::string> effort);
  tw::Task<bool> switch_provider(std::string id, Provider provider, std::optional<std::string> model,
                                 std::optional<std::string> effort, bool now);
  // The change applied to the stored card while no actor runs, else by the
  // actor (its `Update`).
  tw::Task<void> update(std::string id, std::function<void(AgentSummary&)> change);
  // The change applied to the stored card, with its agent_upsert event, when
  // the agent has no live actor; false, changing nothing, while one runs
  // (the actor owns the card then: send it the change instead). Checked and
  // written under the registry lock, so no actor starts from the old card.
  bool update_closed(const std::string& id, const std::function<void(AgentSummary&)>& change);
  tw::Task<void> stop_task(std::string id, std::string task_id);
  tw::Task<tw_protocol::rpc::TaskOutput> task_output(std::string id, std::string task_id,
                                                     std::optional<uint32_t> max_bytes);
  // Returns once the actor has made its last write and left the registry
  // (at once without one). Never fails.
  tw::Task<void> close(std::string id);
  // False on every failure and after 75 s.
  tw::Task<bool> computer_consent(std::string id, actor::ConsentRequest request);
  // Closes the live agents one after another.
  tw::Task<void> shutdown_all();
  // Deletes an agent: marks the id so that no actor starts for it again,
  // closes it, then deletes its rows.
  tw::Task<void> remove(std::string id);

 private:
  std::shared_ptr<Ctx> ctx_;
  mutable std::mutex live_mu_;
  std::unordered_map<std::string, actor::CommandSender> live_;
  std::set<std::string, std::less<>> removed_;  // guarded by live_mu_
  tw::sync::AsyncMutex create_lock_;
  mutable std::mutex unsaved_mu_;  // taken after live_mu_ when both are held
  std::unordered_map<std::string, AgentSummary> unsaved_;
};

template <class T>
tw::Task<T> AgentManager::call(std::string id, std::function<actor::Command(actor::Reply<T>)> build) {
  auto tx = actor(id);
  auto [reply_tx, reply_rx] = tw::sync::oneshot<actor::Result<T>>();
  actor::Command c = build(std::move(reply_tx));
  auto op = tx.send(std::move(c));
  const bool sent = co_await std::move(op);
  if (!sent) throw tw::Error("agent stopped");
  auto got = co_await reply_rx.recv();
  if (!got) throw tw::Error("agent stopped before answering");
  if (auto* e = std::get_if<tw::Error>(&*got)) throw *e;
  co_return std::get<T>(std::move(*got));
}

}  // namespace tarnwell::agents
