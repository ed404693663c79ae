// The agent methods, the providers and the past sessions: thin calls into
// the agent manager (agents/manager.hpp), the store, the provider registry
// and the transcript reader (sessions.hpp). The manager does the work,
// takes the work-drain lock where a message is handed over, and writes the
// audit entries of answers and mode changes; the handlers add the client's
// view (features, language). An agent's image and the past sessions read
// the disk, so each runs once on the blocking pool with its own copy of the
// store handle.
#include <algorithm>
#include <utility>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/computer/records.hpp"
#include "tw-daemon/src/images/images.hpp"
#include "tw-daemon/src/providers.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-daemon/src/sessions.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;
using tw_protocol::agent::AgentSummary;
using tw_protocol::agent::Provider;

// Agents of Agent Client Protocol programs are shown only to clients that
// announced they can show them.
bool shows(const Provider& provider, const Caps& caps) { return !provider.is_custom() || caps.acp(); }

}  // namespace

// ---- listing, creation, messages ----

tw::Task<std::string> agents_list(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ListAgents>(raw);
  std::vector<AgentSummary> shown;
  // The manager's list shows a card it holds while the store cannot be
  // written; without a manager (a session over the store alone) the store's.
  auto listed = c.app->agents ? c.agents().list(p.include_archived) : c.store().list_agents(p.include_archived);
  for (auto& a : listed)
    if (shows(a.provider, *c.caps)) shown.push_back(c.caps->agent(std::move(a)));
  co_return result(shown);
}

tw::Task<std::string> agents_create(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::CreateAgent>(raw);
  auto op = c.agents().create(std::move(p.spec), std::move(p.images), std::move(p.prompt), std::nullopt,
                              std::move(p.client_request_id));
  const AgentSummary made = co_await std::move(op);
  co_return result(made);
}

tw::Task<std::string> agents_send(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SendMessage>(raw);
  auto op = c.agents().send(std::move(p.agent_id), std::move(p.text), std::move(p.images),
                            std::move(p.client_message_id), std::nullopt);
  const bool queued = co_await std::move(op);
  co_return result(rpc::SendOutcome{queued});
}

tw::Task<std::string> agents_unqueue(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::UnqueueMessage>(raw);
  auto op = c.agents().unqueue(std::move(p.agent_id), std::move(p.message_id));
  co_await std::move(op);
  co_return empty();
}

// The manager holds the work-drain lock for reading across the whole hand-over.
tw::Task<std::string> agents_send_queued_now(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SendQueuedNow>(raw);
  auto op = c.agents().send_queued_now(std::move(p.agent_id));
  co_await std::move(op);
  co_return empty();
}

// An agent without a live actor is left alone: nothing starts, nothing is looked up.
tw::Task<std::string> agents_interrupt(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::InterruptAgent>(raw);
  auto op = c.agents().interrupt(std::move(p.agent_id));
  co_await std::move(op);
  co_return empty();
}

tw::Task<std::string> providers_list(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ListProviders>(raw);
  auto registry = c.app->providers;
  if (!registry) throw tw::Error("providers are not available");
  // The list answers whatever a new detection came to: its failure is only logged.
  if (p.refresh) {
    try {
      auto op = registry->refresh();
      co_await std::move(op);
    } catch (const tw::Error& e) {
      tw::log::warn("session", "providers.list: refreshing the providers failed: {}", e.what());
    }
  }
  std::vector<tw_protocol::agent::ProviderInfo> shown;
  for (auto& info : registry->list())
    if (shows(info.provider, *c.caps)) shown.push_back(std::move(info));
  co_return result(shown);
}

// ---- permissions, settings, lifecycle ----

// Liveness is checked first ("the agent is no longer running; the request
// expired"); the manager writes "permission.respond" only after the actor
// took the answer.
tw::Task<std::string> agents_respond(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::RespondPermission>(raw);
  auto op = c.agents().respond(std::move(p.agent_id), std::move(p.request_id), std::move(p.decision),
                               std::move(p.digest));
  co_await std::move(op);
  co_return empty();
}

// "agent.set_mode" is written first, whatever comes of the change.
tw::Task<std::string> agents_set_mode(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SetAgentMode>(raw);
  auto op = c.agents().set_mode(std::move(p.agent_id), p.mode);
  co_await std::move(op);
  co_return empty();
}

tw::Task<std::string> agents_switch_provider(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SwitchProvider>(raw);
  auto op = c.agents().switch_provider(std::move(p.agent_id), std::move(p.provider), std::move(p.model),
                                       std::move(p.effort), p.now);
  const bool applied = co_await std::move(op);
  co_return result(rpc::SwitchOutcome{applied});
}

tw::Task<std::string> agents_set_model(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SetAgentModel>(raw);
  auto op = c.agents().set_model(std::move(p.agent_id), std::move(p.model), std::move(p.effort));
  co_await std::move(op);
  co_return empty();
}

// The stored title and short name change (and the short name is locked
// against automatic naming) before the card, live or not, follows.
tw::Task<std::string> agents_rename(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::RenameAgent>(raw);
  std::string title(tw::trim_unicode(p.title));
  if (title.empty()) throw tw::Error("title is empty");
  c.store().rename_agent(p.agent_id, title);
  auto op = c.agents().update(std::move(p.agent_id), [title](AgentSummary& s) {
    s.title = title;
    s.short_name = title;
  });
  co_await std::move(op);
  co_return empty();
}

// Archiving closes the agent first: `close` returns once the actor has made
// its last write and left, so the archived time goes to the stored card (or,
// when something started the agent again meanwhile, to its new actor).
tw::Task<std::string> agents_archive(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ArchiveAgent>(raw);
  agents::AgentManager& manager = c.agents();
  if (!p.archived) {
    auto op = manager.update(std::move(p.agent_id), [](AgentSummary& s) { s.archived_at.reset(); });
    co_await std::move(op);
    co_return empty();
  }
  {
    auto op = manager.close(p.agent_id);
    co_await std::move(op);
  }
  const int64_t now = std::max<int64_t>(tw::now_ms(), 0);
  auto op = manager.update(std::move(p.agent_id), [now](AgentSummary& s) { s.archived_at = now; });
  co_await std::move(op);
  co_return empty();
}

// Close, delete the rows, audit, then tell every session (also for an id the
// store did not hold).
tw::Task<std::string> agents_delete(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::DeleteAgent>(raw);
  {
    auto op = c.agents().remove(p.agent_id);
    co_await std::move(op);
  }
  c.store().audit("user", "agent.delete", p.agent_id);
  c.app->hub.global({rpc::event::AgentRemoved{p.agent_id}});
  co_return empty();
}

tw::Task<std::string> agents_stop_task(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::StopBackgroundTask>(raw);
  auto op = c.agents().stop_task(std::move(p.agent_id), std::move(p.task_id));
  co_await std::move(op);
  co_return empty();
}

tw::Task<std::string> agents_task_output(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::GetTaskOutput>(raw);
  auto op = c.agents().task_output(std::move(p.agent_id), std::move(p.task_id), p.max_bytes);
  const auto out = co_await std::move(op);
  co_return result(out);
}

tw::Task<std::string> agents_image(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::GetAgentImage>(raw);
  // The client gets the error's own message, without its causes.
  auto work = [db = c.store(), p = std::move(p)] {
    try {
      return images::agent_image(db, p.agent_id, p.path);
    } catch (const tw::Error& e) {
      throw tw::Error(e.message());
    }
  };
  auto image = co_await tw::run_blocking(std::move(work));
  co_return result(image);
}

// ---- past sessions (transcript reading blocks: on the blocking pool) ----

tw::Task<std::string> sessions_list(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ListSessions>(raw);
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

}  // namespace tarnwell::session
