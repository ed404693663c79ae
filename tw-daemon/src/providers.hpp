#pragma once
// The registry of agent providers: Claude Code, Codex, the catalogue's ACP
// agents and the custom agents of the configuration. It keeps the owner's
// login-shell environment, where each program is, its version and the
// models it offers, refreshes all of that on request, and watches the
// installed programs so that an updated agent is noticed without a restart.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tw-agent/src/detect.hpp"
#include "tw-agent/src/driver.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/config.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell::providers {

namespace fs = std::filesystem;
using tw::Task;
using tw_agent::EnvMap;
using tw_protocol::agent::ModelInfo;
using tw_protocol::agent::Provider;
using tw_protocol::agent::ProviderInfo;

// The configuration's providers table.
using config::AcpAgentConfig;
using config::ProviderConfig;
using config::ProvidersConfig;

// Where the registry keeps learned model lists ("models.<provider>").
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::optional<std::string> setting(std::string_view key) = 0;
  virtual void set_setting(std::string_view key, std::string_view value) = 0;
};
// The daemon's store as the registry's settings.
std::shared_ptr<SettingsStore> store_settings(std::shared_ptr<store::Store> store);

// What identifies one installed program file.
struct InstallStamp {
  std::string path;
  std::optional<std::pair<int64_t, int64_t>> modified;  // seconds, nanoseconds
  uint64_t size = 0;
  bool operator==(const InstallStamp&) const = default;
};

// The registry's seams; the defaults are the real ones.
struct Seams {
  std::function<Task<EnvMap>()> login_env;  // default: tw_agent::login_shell_env
  tw_agent::detect::SignatureCheck signature;  // default: tw_agent::detect::verified
  std::function<Task<std::vector<ModelInfo>>(const Provider&, const fs::path&, const fs::path&, const EnvMap&)>
      probe;  // default: tw_agent::probe_models
  std::chrono::nanoseconds watch_interval = std::chrono::seconds(60);
};

class Providers : public std::enable_shared_from_this<Providers> {
 public:
  // Builds the registry, refreshes it once and restores stored model lists.
  static Task<std::shared_ptr<Providers>> init(ProvidersConfig config, std::shared_ptr<SettingsStore> store,
                                               Seams seams = {});

  std::vector<Provider> known() const;
  std::vector<ProviderInfo> list() const;
  std::optional<std::string> name(const Provider& p) const;
  std::optional<AcpAgentConfig> custom(const Provider& p) const;
  // May run the signature tool: call it from the blocking pool (or use binary_async).
  std::optional<fs::path> binary(const Provider& p) const;
  Task<std::optional<fs::path>> binary_async(Provider p) const;
  EnvMap env_for(const Provider& p) const;
  std::vector<std::string> args(const Provider& p) const;
  EnvMap shell_env() const;

  Task<void> refresh();
  // Blocking like `binary`.
  std::map<Provider, InstallStamp> installs() const;
  void learn_models(const Provider& p, const std::vector<ModelInfo>& models);
  Task<void> probe_models(std::vector<Provider> which);
  void validate_selection(const Provider& p, const std::optional<std::string>& model,
                          const std::optional<std::string>& effort) const;
  // Compares the installed programs every interval; never returns.
  Task<void> watch_installations();

  Providers(ProvidersConfig config, std::shared_ptr<SettingsStore> store, Seams seams);

 private:
  const ProviderConfig& config_of(const Provider& p) const;

  ProvidersConfig config_;
  ProviderConfig fallback_config_;
  std::shared_ptr<SettingsStore> store_;
  Seams seams_;
  mutable std::mutex env_mu_;
  EnvMap environment_;
  struct RefreshLock;
  std::shared_ptr<RefreshLock> refresh_lock_;  // held for a whole refresh
  mutable std::mutex infos_mu_;
  std::map<Provider, ProviderInfo> infos_;
};

}  // namespace tarnwell::providers
