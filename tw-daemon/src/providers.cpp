/*
 * Finds the installed agent programs and supplies the environment, arguments, names and model
 * lists they run with. A refresh stores the login shell's environment first, then looks up each
 * known provider and rebuilds its entry in infos_; model probes and saved settings later fill in
 * the models of those entries. env_mu_ guards environment_ and infos_mu_ guards infos_, both held
 * only briefly and never across a co_await, while refresh_lock_ keeps whole refreshes apart.
 * Objects must come from init(), which creates that lock, and be owned by a shared_ptr, because
 * the coroutines call shared_from_this().
 */
#include "tw-daemon/src/providers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <cstdlib>

#include "tw-agent/src/acp_catalog.hpp"
#include "tw-agent/src/env.hpp"
#include "tw-agent/src/models.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tarnwell::providers {

namespace asio = boost::asio;
namespace json = tw_protocol::json;
constexpr std::string_view kLog = "tarnwell::providers";

namespace {

// Narrows the full store to the two settings calls used here. It shares ownership, so the store
// lives at least as long as this adapter.
class StoreSettings : public SettingsStore {
 public:
  explicit StoreSettings(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  std::optional<std::string> setting(std::string_view key) override { return s_->setting(key); }
  void set_setting(std::string_view key, std::string_view value) override { s_->set_setting(key, value); }

 private:
  std::shared_ptr<store::Store> s_;
};

// An id that parses to Claude Code or Codex is refused as well, so a configured entry cannot take
// over a built-in provider.
bool valid_custom_id(std::string_view id) {
  auto p = Provider::parse(id);
  return p && p->is_custom();
}

// Runs f() on the blocking pool.
template <class F>
Task<std::invoke_result_t<F>> on_pool(F f) {
  return tw::run_blocking(std::move(f));
}

}  // namespace

std::shared_ptr<SettingsStore> store_settings(std::shared_ptr<store::Store> store) {
  return std::make_shared<StoreSettings>(std::move(store));
}

// An async mutex, because refresh() holds it across co_await; a second refresh suspends until the
// first is done instead of blocking its thread.
struct Providers::RefreshLock {
  tw::sync::AsyncMutex mu;
};

// Seams left empty get the real implementations; those the caller supplied are kept.
Providers::Providers(ProvidersConfig config, std::shared_ptr<SettingsStore> store, Seams seams)
    : config_(std::move(config)), store_(std::move(store)), seams_(std::move(seams)) {
  if (!seams_.login_env) seams_.login_env = [] { return tw_agent::login_shell_env(); };
  if (!seams_.signature) seams_.signature = tw_agent::detect::verified;
  if (!seams_.probe)
    seams_.probe = [](const Provider& p, const fs::path& prog, const fs::path& cwd, const EnvMap& env) {
      return tw_agent::probe_models(p, prog, cwd, env);
    };
}

Task<std::shared_ptr<Providers>> Providers::init(ProvidersConfig config, std::shared_ptr<SettingsStore> store,
                                                 Seams seams) {
  // This only warns. The bad entry stays in config_, and known() leaves it out by the same check.
  for (const auto& e : config.acp) {
    if (!valid_custom_id(e.id))
      tw::log::write(tw::log::Level::warn, kLog, "ignoring [[providers.acp]] entry: invalid id", {{"id", e.id}});
  }
  auto self = std::make_shared<Providers>(std::move(config), std::move(store), std::move(seams));
  // Must come before refresh(), which locks it straight away.
  self->refresh_lock_ = std::make_shared<RefreshLock>();
  co_await self->refresh();
  // Saved model lists are loaded after the refresh because they attach only to entries it created.
  // A setting that cannot be read or parsed skips just that provider, and start-up goes on.
  if (self->store_) {
    const std::vector<Provider> providers = self->known();
    for (const Provider& p : providers) {
      std::optional<std::string> text;
      try {
        text = self->store_->setting("models." + std::string(p.id()));
      } catch (...) {
        continue;
      }
      if (!text) continue;
      std::vector<ModelInfo> models;
      try {
        models = json::read_text<std::vector<ModelInfo>>(*text);
      } catch (...) {
        continue;
      }
      std::lock_guard lk(self->infos_mu_);
      if (auto it = self->infos_.find(p); it != self->infos_.end()) it->second.models = std::move(models);
    }
  }
  co_return self;
}

// The order is fixed: Claude, Codex, catalog entries, then configured ones, with a duplicate
// keeping its first place. A catalog holding "x" and a config holding "x" and "y" give claude,
// codex, x, y.
std::vector<Provider> Providers::known() const {
  std::vector<Provider> out = {Provider::claude(), Provider::codex()};
  auto add = [&](std::string_view id) {
    if (!valid_custom_id(id)) return;
    auto p = *Provider::parse(id);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& e : tw_agent::acp::catalog_entries()) add(e.key);
  for (const auto& e : config_.acp) add(e.id);
  return out;
}

// Follows the order of known(), not that of the map. Custom providers whose program was not found
// have no entry and are left out, while Claude and Codex are listed even when not installed.
std::vector<ProviderInfo> Providers::list() const {
  auto ks = known();
  std::lock_guard lk(infos_mu_);
  std::vector<ProviderInfo> out;
  for (const auto& p : ks)
    if (auto it = infos_.find(p); it != infos_.end()) out.push_back(it->second);
  return out;
}

// If two entries share an id, the first one wins.
std::optional<AcpAgentConfig> Providers::custom(const Provider& p) const {
  // Only ACP agents consult the custom entries; an entry named after Claude
  // Code or Codex is refused at start and never used.
  if (!p.is_custom()) return std::nullopt;
  for (const auto& e : config_.acp)
    if (e.id == p.id()) return e;
  return std::nullopt;
}

// Built-in providers get no name here. A custom one takes its configured name, else the catalog
// title, else its bare id.
std::optional<std::string> Providers::name(const Provider& p) const {
  if (!p.is_custom()) return std::nullopt;
  if (auto c = custom(p); c && c->name) return c->name;
  if (const auto* e = tw_agent::acp::catalog(p.id())) return std::string(e->title);
  return std::string(p.id());
}

// The reference points into this object, so it must not outlive it. Custom providers share
// fallback_config_, which lets env_for() loop over the result without a special case.
const ProviderConfig& Providers::config_of(const Provider& p) const {
  if (p.kind() == Provider::Claude) return config_.claude;
  if (p.kind() == Provider::Codex) return config_.codex;
  return fallback_config_;
}

std::optional<fs::path> Providers::binary(const Provider& p) const {
  // The environment is copied under its lock; the search (which may run the
  // signature tool) runs without it.
  EnvMap env = shell_env();
  // A configured entry decides alone: if its command is not found, the result is empty and
  // detection is not tried. A command without a leading slash is searched for in the copied shell
  // environment, not in the daemon's own.
  if (auto c = custom(p)) {
    if (c->command.empty() || c->command.front() != '/') return tw_agent::which(tw_agent::lossy_utf8(c->command), env);
    struct stat st;
    if (::stat(c->command.c_str(), &st) == 0) return fs::path(c->command);
    return std::nullopt;
  }
  std::optional<std::string> configured = p.is_custom() ? std::nullopt : config_of(p).binary;
  return tw_agent::detect::find_with(p.id(), configured, env, seams_.signature);
}

// Runs the blocking lookup off the coroutine's thread. The job holds its own reference to this
// object, so the object survives until the lookup ends.
Task<std::optional<fs::path>> Providers::binary_async(Provider p) const {
  // Only shared pointers go into the pool's closure.
  auto self = shared_from_this();
  auto which = std::make_shared<const Provider>(std::move(p));
  auto job = [self, which] { return self->binary(*which); };
  co_return co_await on_pool(std::move(job));
}

// Later layers overwrite earlier ones: shell, then provider config, then custom entry. With
// PATH=/a from the shell and PATH=/b in the custom entry, the result has /b.
EnvMap Providers::env_for(const Provider& p) const {
  EnvMap env = shell_env();
  for (const auto& [k, v] : config_of(p).env) env[k] = v;
  if (auto c = custom(p))
    for (const auto& [k, v] : c->env) env[k] = v;
  return env;
}

// A configured entry replaces the catalog's arguments entirely, even with an empty list.
std::vector<std::string> Providers::args(const Provider& p) const {
  if (auto c = custom(p)) return c->args;
  if (!p.is_custom()) return {};
  std::vector<std::string> out;
  if (const auto* e = tw_agent::acp::catalog(p.id()))
    for (auto a : e->args) out.emplace_back(a);
  return out;
}

EnvMap Providers::shell_env() const {
  std::lock_guard lk(env_mu_);
  return environment_;
}

Task<void> Providers::refresh() {
  auto self = shared_from_this();
  auto held = co_await refresh_lock_->mu.lock();

  // The new environment is stored before the loop because binary_async() and env_for() read it; in
  // the other order they would search with the previous one.
  EnvMap env = co_await seams_.login_env();
  {
    std::lock_guard lk(env_mu_);
    environment_ = std::move(env);
  }
  const std::vector<Provider> providers = known();
  for (const Provider& p : providers) {
    auto found = co_await binary_async(p);
    ProviderInfo info;
    info.provider = p;
    info.name = name(p);
    if (!found) {
      // A custom provider that is gone loses its entry and its models with it. A built-in one
      // falls through and gets an entry without a version or path.
      if (p.is_custom()) {
        std::lock_guard lk(infos_mu_);
        infos_.erase(p);
        continue;
      }
    } else {
      auto l = tw_agent::launcher(*found);
      EnvMap penv = env_for(p);
      info.version = co_await tw_agent::detect::version(l, penv);
      info.installed = true;
      info.binary = tw_agent::lossy_utf8(found->string());
    }
    std::lock_guard lk(infos_mu_);
    // The fresh info has no models, so the known ones are carried over before the entry is
    // replaced. Reading them here, after the awaits, keeps a list learned while the version was
    // being queried.
    if (auto it = infos_.find(p); it != infos_.end()) info.models = it->second.models;
    infos_[p] = std::move(info);
  }
}

// A snapshot for watch_installations() to compare. stat follows links, so an update that repoints
// a link under an unchanged path still shows through the target's time or size. Programs that are
// missing or cannot be read are left out. It blocks, hence the pool there.
std::map<Provider, InstallStamp> Providers::installs() const {
  std::map<Provider, InstallStamp> out;
  for (const auto& p : known()) {
    auto b = binary(p);
    if (!b) continue;
    struct stat st;
    if (::stat(b->c_str(), &st) != 0) continue;
    InstallStamp s;
    s.path = tw_agent::lossy_utf8(b->string());
    s.modified = std::pair<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    s.size = static_cast<uint64_t>(st.st_size);
    out[p] = std::move(s);
  }
  return out;
}

void Providers::learn_models(const Provider& p, const std::vector<ModelInfo>& models) {
  // An empty result must not wipe out a list learned earlier, in the store or in memory.
  if (models.empty()) return;
  if (store_) {
    try {
      store_->set_setting("models." + std::string(p.id()), json::write_text(models));
    } catch (...) {
      // The list is still used for this run.
    }
  }
  std::lock_guard lk(infos_mu_);
  if (auto it = infos_.find(p); it != infos_.end()) it->second.models = models;
}

// Probes one provider after another. A failure is logged and the next one still gets its turn; the
// failed one keeps its previous models.
Task<void> Providers::probe_models(std::vector<Provider> which) {
  auto self = shared_from_this();
  const char* home = std::getenv("HOME");
  fs::path cwd = home ? fs::path(home) : fs::path("/");
  for (const auto& p : which) {
    auto program = co_await binary_async(p);
    if (!program) continue;
    try {
      EnvMap penv = env_for(p);
      auto models = co_await seams_.probe(p, *program, cwd, penv);
      std::vector<tw::log::Field> fields = {tw::log::field("provider", p.id()), tw::log::field("count", models.size())};
      tw::log::write_event(tw::log::Level::info, kLog, "model list refreshed", fields);
      learn_models(p, models);
    } catch (...) {
      auto e = tw::to_error(std::current_exception());
      tw::log::write(tw::log::Level::warn, kLog, fmt::format("model probe failed: {}", e.chain()),
                     {{"provider", std::string(p.id())}});
    }
  }
}

void Providers::validate_selection(const Provider& p, const std::optional<std::string>& model,
                                   const std::optional<std::string>& effort) const {
  // The list is copied so that validation runs without the lock. A provider with no entry is
  // checked against an empty list.
  std::vector<ModelInfo> models;
  {
    std::lock_guard lk(infos_mu_);
    if (auto it = infos_.find(p); it != infos_.end()) models = it->second.models;
  }
  tw_agent::validate_selection(models, model, effort);
}

Task<void> Providers::watch_installations() {
  auto self = shared_from_this();
  auto look = [self] { return self->installs(); };
  // The baseline is taken before the first probe, so an update made while probing shows up as a
  // change at the next look.
  auto last = co_await on_pool(look);
  std::vector<Provider> both = {Provider::claude(), Provider::codex()};
  co_await probe_models(std::move(both));
  tw::Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(seams_.watch_interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto now = co_await on_pool(look);
    // The comparison covers custom providers too, but only Claude and Codex are probed again. A
    // changed custom program thus leads to a refresh with nothing to probe.
    if (now == last) continue;
    std::vector<Provider> changed;
    for (const auto& p : {Provider::claude(), Provider::codex()}) {
      auto n = now.find(p);
      // A removed program has nothing to probe; the refresh below records that it is gone.
      if (n == now.end()) continue;
      auto l = last.find(p);
      if (l == last.end() || !(l->second == n->second)) changed.push_back(p);
    }
    co_await refresh();
    co_await probe_models(changed);
    // Keeps the snapshot taken before the refresh, so a change during the refresh or the probes is
    // noticed next time round.
    last = std::move(now);
  }
}

}  // namespace tarnwell::providers
