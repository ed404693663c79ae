// Moving an agent to another provider: the switch itself (now, or at the end
// of the running turn) and the hand-off turn that tells the new provider what
// happened so far. Runs on the actor's task.
#include <fmt/format.h>

#include "tw-daemon/src/agents/actor.hpp"
#include "tw-daemon/src/agents/handoff.hpp"
#include "tw-daemon/src/agents/stamps.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell::agents::actor {

namespace tl = tw_protocol::timeline;

namespace {

// The most items a hand-off reads.
constexpr uint32_t kHandoffItems = 2000;

}  // namespace

// Two providers have fixed names here. The rest are looked up in the provider list, and one that
// is absent there or listed without a name goes by its id.
std::string Actor::provider_name(const Provider& provider) const {
  if (provider.kind() == Provider::Claude) return "Claude Code";
  if (provider.kind() == Provider::Codex) return "Codex";
  for (const auto& info : ctx_->providers->list())
    if (info.provider == provider && info.name) return *info.name;
  return std::string(provider.id());
}

// Returns true when the switch has been made, false when it waits in `pending_switch_` for the end
// of the running turn, where `after_turn` takes it up. The selection and the program are checked
// before either path, so a bad choice is reported to the caller instead of failing later.
tw::Task<bool> Actor::switch_provider(Provider provider, std::optional<std::string> model,
                                      std::optional<std::string> effort, bool now) {
  storage_ok();
  if (provider == summary_.provider) throw tw::Error("same provider: change the model instead");
  ctx_->providers->validate_selection(provider, model, effort);
  {
    auto lookup = ctx_->providers->binary_async(provider);
    auto binary = co_await std::move(lookup);
    if (!binary) throw tw::Error(fmt::format("{} is not installed on this computer", provider.id()));
  }
  const auto s = summary_.status;
  if (s == AgentStatus::Starting || s == AgentStatus::Running || s == AgentStatus::NeedsInput) {
    // A second request during the same turn replaces the first.
    pending_switch_ = Switch{std::move(model), std::move(effort), std::move(provider)};
    if (now && driver_) {
      auto op = driver_->interrupt();
      co_await std::move(op);
    }
    co_return false;
  }
  auto op = apply_switch(Switch{std::move(model), std::move(effort), std::move(provider)});
  co_await std::move(op);
  co_return true;
}

tw::Task<void> Actor::apply_switch(Switch change) {
  // Names, old id and hand-off prompt are gathered while `summary_` still describes the old
  // provider. A failed read of the items also throws here, before the old program is stopped.
  const std::string from = provider_name(summary_.provider);
  const std::string to = provider_name(change.provider);
  const std::string from_id(summary_.provider.id());
  auto page = ctx_->store.items_before(summary_.id, std::nullopt, kHandoffItems);
  std::string prompt = handoff::prompt(page.items, from, to, summary_.cwd);
  {
    auto op = stop_driver(AgentStatus::Closed);
    co_await std::move(op);
  }
  summary_.provider = std::move(change.provider);
  summary_.model = std::move(change.model);
  summary_.effort = std::move(change.effort);
  // The session reference belongs to the old provider. The restart flag is lowered because the
  // program was just stopped, so `start_turn` need not stop it again.
  summary_.session_ref.reset();
  restart_driver_ = false;
  summary_.updated_at = wall_ms();
  save_summary();
  const std::string text = fmt::format("{} → {} · {}", from_id, summary_.provider.id(), model_label());
  commit_new("notice-" + tw::uuid_v7(), tl::KindNotice{tl::NoticeLevel::Info, "provider_changed", text});
  auto op = start_handoff_turn(std::move(prompt));
  co_await std::move(op);
}

// Unlike `start_turn`, this commits no user message: the prompt goes to the program only, and the
// timeline shows the notice.
tw::Task<void> Actor::start_handoff_turn(std::string prompt) {
  {
    // The turn must be open before anything can fail, because `on_turn_ended` does nothing without
    // a turn id.
    auto op = begin_turn();
    co_await std::move(op);
  }
  // `begin_turn` notes a storage failure without throwing it, so it is asked about here.
  storage_ok();
  // The failure is kept for later because a coroutine cannot await inside a catch block, and
  // ending the turn has to wait.
  std::optional<std::string> failure;
  try {
    {
      auto op = ensure_driver();
      co_await std::move(op);
    }
    set_status(AgentStatus::Running);
    storage_ok();
    auto driver = driver_;
    if (!driver) throw tw::Error("no provider process");
    tw_agent::TurnInput input;
    input.text = std::move(prompt);
    auto op = driver->send(std::move(input));
    co_await std::move(op);
  } catch (const tw::Error& e) {
    failure = e.chain();
  }
  if (!failure) co_return;
  tl::TurnSummary s;
  s.outcome = tl::TurnOutcome::Failed;
  s.error = *failure;
  {
    auto op = on_turn_ended(std::move(s));
    co_await std::move(op);
  }
  throw tw::Error(*failure);
}

}  // namespace tarnwell::agents::actor
