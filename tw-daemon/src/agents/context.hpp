#pragma once
// The agent context (`Ctx`): what the agent manager, every actor, scheduled
// jobs and notifications share. Built once at start-up, before the manager,
// and kept for the daemon's life; the manager's weak handle is set right
// after the manager is built and before any actor starts.
//
// Also here: the driver port, the one face of a live agent program that an
// actor talks to (the real drivers behind `tw_agent::Driver`, or a test's
// scripted driver), the seams of the services an actor calls (the
// folder-breadth rule, the computer-use consent registry and its MCP
// servers, the request descriptions), and away mode's view of permission
// requests. Start-up plugs in the computer tools' registry and servers;
// without them (tests, a context without the computer tools) no scope
// grants anything and no server is started.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-agent/src/driver.hpp"
#include "tw-daemon/src/away/safe.hpp"
#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/hub.hpp"
#include "tw-daemon/src/providers.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"

namespace tarnwell::agents {

class AgentManager;

// Which protocol a live driver speaks.
enum class DriverKind { claude, codex, acp };

// One live agent program. Owned by its agent's actor; every call runs on the
// actor's task. Errors come out as exceptions (tw::Error) with the driver's
// own text.
class DriverPort {
 public:
  virtual ~DriverPort() = default;
  virtual DriverKind kind() const = 0;
  // Starts a turn (the driver bounds it at 10 s).
  virtual tw::Task<void> send(tw_agent::TurnInput input) = 0;
  // Adds a message to the running turn (the caller bounds it).
  virtual tw::Task<void> steer(tw_agent::TurnInput input) = 0;
  // Stops the running turn (bounded at 5 s by the driver).
  virtual tw::Task<void> interrupt() = 0;
  virtual tw::Task<void> respond(std::string request_id, tw_protocol::timeline::PermissionDecision decision) = 0;
  // False when the program must be started again for the change to apply.
  virtual tw::Task<bool> set_model(std::optional<std::string> model, std::optional<std::string> effort) = 0;
  // Claude Code: a control request to the program (its error is the call's);
  // the others: taken by the next request.
  virtual tw::Task<void> set_mode(tw_protocol::agent::AccessMode mode) = 0;
  // A control request to a Claude Code program; the others refuse it.
  virtual tw::Task<nlohmann::json> control(nlohmann::json request) = 0;
  // Ends the program; never fails.
  virtual tw::Task<void> shutdown() = 0;
};

// Starts a driver for the options, reporting into `events`. The caller
// bounds the whole start.
using DriverStart =
    std::function<tw::Task<std::shared_ptr<DriverPort>>(tw_agent::StartOptions, tw_agent::EventSender)>;

// The real drivers (`tw_agent::Driver::start`).
DriverStart real_drivers();

// ---- Seams of services -----------------------------------------------------------

// A computer-use consent scope issued for one agent's program start;
// dropping the last handle releases it.
struct ConsentScope {
  std::string agent_id;
  std::string handle;  // the approval handle the computer tools present; empty without them
};

// Computer-use consent scopes, issued when a driver starts.
class ConsentRegistry {
 public:
  virtual ~ConsentRegistry() = default;
  virtual std::shared_ptr<ConsentScope> issue(const std::string& agent_id) = 0;
  // The agent a live handle was issued for; none when unknown.
  virtual std::optional<std::string> agent_of(std::string_view handle) const = 0;
};
// Without the computer tools: hands out scopes that grant nothing.
std::shared_ptr<ConsentRegistry> standin_consents();

// The MCP servers an agent program starts with for computer use: (the
// configuration's `computer_tools`, the access mode, the scope just issued).
using AgentServers = std::function<std::vector<tw_agent::McpServer>(bool, tw_protocol::agent::AccessMode,
                                                                    const std::shared_ptr<ConsentScope>&)>;
// Without the computer tools: no computer-use servers.
AgentServers standin_agent_servers();

// True when a folder is too broad to hand to an agent (the file-system root,
// the home folder's parents, the data folder, ...).
using TooBroad = std::function<bool(const std::filesystem::path&)>;
// The folder-breadth rule of `system::too_broad`.
TooBroad folder_rule();

// Away mode's view of a permission request: whether the owner is away,
// whether a request is a safe step, the away periods an approval counts in,
// and the two checks a test run needs. All run on an actor's task except
// `runner_files_changed`, which reads the disk and is run on a blocking
// worker. Store errors are thrown as tw::Error; the caller counts an error
// as "not safe".
class AwayRules {
 public:
  using Session = away::SafeSession;
  virtual ~AwayRules() = default;
  // At least one paired phone is away now.
  virtual bool active() = 0;
  // What the request is when it is safe in the agent's `folder`; none otherwise.
  virtual std::optional<away::SafeStep> classify(const tw_protocol::timeline::PermissionItem& item,
                                                 const std::string& folder) = 0;
  // The periods an approval counts in; none when no phone is away or one vetoes.
  virtual std::optional<std::vector<Session>> safe_sessions() = 0;
  // An edit or write of the agent was approved by away mode at or after `since`.
  virtual bool edited(const std::string& agent_id, int64_t since) = 0;
  // Test-runner files of `folder` changed since `since` (ms since the epoch).
  virtual bool runner_files_changed(const std::string& folder, int64_t since) = 0;
};
// Away mode's rules over the stored away periods and timelines.
std::shared_ptr<AwayRules> store_away(store::Store store);

// The plain-language description of a tool request for the agent's folder,
// in the language of stored records.
using HumanText = std::function<std::optional<tw_protocol::timeline::PermissionHuman>(
    const tw_protocol::timeline::PermissionItem&, const std::string&)>;
// The notification texts' description, in Turkish.
HumanText notify_human();

// ---- The context -------------------------------------------------------------------

struct Ctx {
  store::Store store;
  Hub hub;
  config::Config config;
  std::shared_ptr<providers::Providers> providers;
  std::shared_ptr<ConsentRegistry> consents = standin_consents();
  AgentServers agent_servers = standin_agent_servers();
  TooBroad too_broad = folder_rule();
  std::shared_ptr<AwayRules> away = store_away(store);
  HumanText human = notify_human();
  DriverStart start_driver = real_drivers();
  // Held for reading by agent creation, sends and "send the queue now"; the
  // updater takes it for writing before it installs.
  tw::sync::RwLock work_drain;
  // Where actors run.
  tw::asio::any_io_executor executor;

  Ctx(store::Store s, Hub h, config::Config c, std::shared_ptr<providers::Providers> p,
      tw::asio::any_io_executor ex)
      : store(std::move(s)), hub(std::move(h)), config(std::move(c)), providers(std::move(p)), executor(std::move(ex)) {}

  // Set once at start-up, right after the manager is built.
  void set_manager(const std::shared_ptr<AgentManager>& m) {
    std::lock_guard lk(manager_mu_);
    if (manager_.expired()) manager_ = m;
  }
  std::shared_ptr<AgentManager> manager() const {
    std::lock_guard lk(manager_mu_);
    return manager_.lock();
  }

 private:
  mutable std::mutex manager_mu_;
  std::weak_ptr<AgentManager> manager_;
};

}  // namespace tarnwell::agents
