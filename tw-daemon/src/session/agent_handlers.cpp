// The handlers of the agent, provider and timeline methods: thin calls into
// the agent manager (agents/manager.hpp), the store and the provider
// registry. The manager does the work, takes the work-drain lock where a
// message is handed over, and writes the audit entries of answers and mode
// changes; the handlers add the client's view (features, language), the
// page limits and the session's timeline subscriptions.
#include <array>
#include <limits>
#include <utility>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/computer/records.hpp"
#include "tw-daemon/src/providers.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;
using rpc::Method;
using tw_protocol::agent::AgentSummary;
using tw_protocol::agent::Provider;

// Agents of Agent Client Protocol programs are shown only to clients that
// announced they can show them.
bool shows(const Provider& provider, const Caps& caps) { return !provider.is_custom() || caps.acp(); }

// A wire position or sequence number as the store's signed form; one beyond
// every stored value stays beyond all of them.
std::optional<int64_t> stored_number(std::optional<uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(std::min<uint64_t>(*v, std::numeric_limits<int64_t>::max()));
}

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

// ---- timeline ----

// Whether the id names a shared session's watch chat here: asked only when
// the daemon shares and the client shows shared sessions.
bool watch_chat(const Ctx& c, const std::string& id) {
  return c.app->share && c.caps->shared() && c.app->share->is_watch_chat(id);
}

std::string page_text(const Ctx& c, rpc::TimelinePage page) {
  c.caps->localize_items(page.items);
  return result(page);
}

// The subscription is recorded before the page is read (and stays when the
// read fails), so no event falls between the page and the live stream.
tw::Task<std::string> timeline_subscribe(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SubscribeTimeline>(raw);
  const bool watched = watch_chat(c, p.agent_id);
  agents::AgentManager& manager = c.agents();
  if (!watched) manager.get(p.agent_id);
  c.subs->add(p.agent_id);
  const uint32_t limit = rpc::timeline_page_size(p.limit, watched);
  co_return page_text(c, manager.page(p.agent_id, std::nullopt, stored_number(p.after_seq), limit));
}

tw::Task<std::string> timeline_unsubscribe(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::UnsubscribeTimeline>(raw);
  c.subs->remove(p.agent_id);
  co_return empty();
}

// Only ids that begin with "share-" are tested; any other id is paged as it
// is (an id without items answers an empty page).
tw::Task<std::string> timeline_fetch(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::FetchTimeline>(raw);
  const bool shared_id = p.agent_id.starts_with("share-");
  if (shared_id && !watch_chat(c, p.agent_id)) throw tw::Error("unknown shared chat");
  const uint32_t limit = rpc::timeline_page_size(p.limit, shared_id);
  co_return page_text(c, c.agents().page(p.agent_id, stored_number(p.before_pos), stored_number(p.after_seq), limit));
}

constexpr std::array<std::pair<Method, Handler>, 19> kAgentHandlers{{
    {Method::AgentsList, &agents_list},
    {Method::AgentsCreate, &agents_create},
    {Method::AgentsSend, &agents_send},
    {Method::AgentsUnqueue, &agents_unqueue},
    {Method::AgentsSendQueuedNow, &agents_send_queued_now},
    {Method::AgentsInterrupt, &agents_interrupt},
    {Method::ProvidersList, &providers_list},
    {Method::AgentsRespond, &agents_respond},
    {Method::AgentsSetMode, &agents_set_mode},
    {Method::AgentsSwitchProvider, &agents_switch_provider},
    {Method::AgentsSetModel, &agents_set_model},
    {Method::AgentsRename, &agents_rename},
    {Method::AgentsArchive, &agents_archive},
    {Method::AgentsDelete, &agents_delete},
    {Method::AgentsStopTask, &agents_stop_task},
    {Method::AgentsTaskOutput, &agents_task_output},
    {Method::TimelineSubscribe, &timeline_subscribe},
    {Method::TimelineUnsubscribe, &timeline_unsubscribe},
    {Method::TimelineFetch, &timeline_fetch},
}};

}  // namespace

Handler agent_handler_of(Method m) {
  for (const auto& [method, h] : kAgentHandlers)
    if (method == m) return h;
  return nullptr;
}

}  // namespace tarnwell::session
