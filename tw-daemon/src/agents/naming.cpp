// Short task names from an agent's first new message: the model-free name at
// once, on the actor's task, then a detached naming task that asks a small
// Claude model and hands its name to the agent through the manager.
#include <time.h>

#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/agents/actor.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/notify/names.hpp"

namespace tarnwell::agents::actor {

namespace names = tarnwell::notify::names;

namespace {

// The first `n` characters of `text`.
std::string first_chars(const std::string& text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// The local time as "%H:%M".
std::string local_hhmm() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[8];
  ::strftime(buf, sizeof buf, "%H:%M", &local);
  return buf;
}

tw::Task<void> name_by_model(std::shared_ptr<Ctx> ctx, std::filesystem::path program, std::string id,
                             std::string cwd, std::string text) {
  auto env = ctx->providers->env_for(tw_agent::Provider::claude());
  std::optional<std::string> name;
  {
    auto op = names::model_name(std::move(program), std::move(text), cwd, std::move(env));
    name = co_await std::move(op);
  }
  if (!name) co_return;
  auto manager = ctx->manager();
  if (!manager) co_return;
  std::function<void(AgentSummary&)> change = [ctx, id, name = *name](AgentSummary& s) {
    const std::string folder = names::repo(s.cwd);
    if (!ctx->store.name_agent(id, name, folder, true)) return;
    if (auto row = ctx->store.agent(id)) s.short_name = row->first.short_name;
  };
  try {
    if (!manager->update_closed(id, change)) {
      std::function<Command(Reply<Unit>)> build = [&](Reply<Unit> r) {
        return Command(cmd::Update{change, std::move(r)});
      };
      auto op = manager->call<Unit>(id, std::move(build));
      co_await std::move(op);
    }
  } catch (const std::exception&) {
    // The model-free name stays.
  }
}

}  // namespace

tw::Task<void> Actor::on_message(std::string text) {
  if (summary_.short_name) co_return;
  const std::string folder = names::repo(summary_.cwd);
  const std::string name = names::fallback(text, folder, local_hhmm());
  if (ctx_->store.name_agent(summary_.id, name, folder, false)) {
    if (auto row = ctx_->store.agent(summary_.id)) summary_.short_name = row->first.short_name;
  }
  if (!ctx_->config.short_names_model) co_return;
  auto lookup = ctx_->providers->binary_async(tw_agent::Provider::claude());
  auto program = co_await std::move(lookup);
  if (!program) co_return;
  auto task = name_by_model(ctx_, std::move(*program), summary_.id, summary_.cwd, first_chars(text, 400));
  tw::spawn(ctx_->executor, std::move(task), "task naming");
}

}  // namespace tarnwell::agents::actor
