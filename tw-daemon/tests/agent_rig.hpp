/*
 * Builds a working agent manager whose provider side is replaced at its seams, so a test can run
 * turns without a provider's own program. The constructor opens a database in a temporary folder,
 * builds the registry on the harness and then links context and manager; the destructor shuts the
 * agents down on the same harness while folder and context still exist. A test writes cards
 * straight to the store, runs its coroutines through the rig and reads what its own hub
 * subscription gathered, so it must subscribe before it acts.
 */
#pragma once
// The agent tests' rig: a store, a hub, a provider registry with a fake
// Claude program, the scripted drivers and the manager on one virtual-clock
// harness, and helpers that read what the hub published.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/tests/fake_driver.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell::agents::testing {

using namespace std::chrono_literals;
using actor::Command;
using actor::Reply;
using actor::Unit;
using tw::Task;
using tw_protocol::agent::AgentStatus;
using tw_protocol::agent::ModelInfo;

// Keeps nothing: a read reports no value even after a write of the same key.
struct MemorySettings : providers::SettingsStore {
  std::optional<std::string> setting(std::string_view) override { return std::nullopt; }
  void set_setting(std::string_view, std::string_view) override {}
};

// A store, a hub, a provider registry with a fake Claude program, the
// scripted drivers and the manager, all on one virtual-clock harness.
struct Rig {
  // Declared first and so destroyed last: manager, context and folder go while the runtime they
  // worked on still exists.
  tw_agent_test::Harness h;
  tw::TempDir dir{"tw-agents"};
  std::shared_ptr<FakeDrivers> fakes = std::make_shared<FakeDrivers>();
  std::shared_ptr<Ctx> ctx;
  std::shared_ptr<AgentManager> manager;

  // `acp`: ids of installed Agent Client Protocol agents, each named "Agent {id}".
  explicit Rig(uint64_t idle_minutes = 60, bool install = true, std::vector<std::string> acp = {}) {
    auto store = store::Store::open((dir / "tarnwell.db").string());
    providers::ProvidersConfig pcfg;
    std::filesystem::create_directories(dir / "bin");
    if (install) {
      auto bin = dir / "bin" / "claude";
      tw::write_file_atomic(bin, "#!/bin/sh\n", 0755);
      pcfg.claude.binary = bin.string();
    }
    for (const auto& a : acp) {
      auto bin = dir / "bin" / a;
      tw::write_file_atomic(bin, "#!/bin/sh\n", 0755);
      pcfg.acp.push_back({a, "Agent " + a, bin.string(), {}, {}});
    }
    providers::Seams seams;
    auto env = tw_agent::EnvMap{{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
    seams.login_env = [env]() -> Task<tw_agent::EnvMap> { co_return env; };
    seams.signature = [](std::string_view, const std::filesystem::path&) { return false; };
    seams.probe = [](const tw_agent::Provider&, const std::filesystem::path&, const std::filesystem::path&,
                     const tw_agent::EnvMap&) -> Task<std::vector<ModelInfo>> {
      co_return std::vector<ModelInfo>{{"opus", "Opus", {"low", "high"}, std::nullopt, true},
                                       {"sonnet", "Sonnet", {"low", "high"}, std::nullopt, false}};
    };
    auto settings = std::make_shared<MemorySettings>();
    // May borrow the constructor's locals because h.run below finishes it before they go. It moves
    // `seams` out, so it can run once.
    std::function<Task<std::shared_ptr<providers::Providers>>()> init = [&]() {
      return providers::Providers::init(pcfg, settings, std::move(seams));
    };
    auto reg = h.run(init, 0ns);
    // The same two models the probe returns, given directly so that a test does not depend on a
    // probe having run.
    reg->learn_models(tw_agent::Provider::claude(),
                      {{"opus", "Opus", {"low", "high"}, std::nullopt, true},
                       {"sonnet", "Sonnet", {"low", "high"}, std::nullopt, false}});
    config::Config cfg;
    cfg.idle_agent_minutes = idle_minutes;
    ctx = std::make_shared<Ctx>(store, Hub(), cfg, reg, h.rt.executor());
    ctx->start_driver = FakeDrivers::starter(fakes);
    manager = std::make_shared<AgentManager>(ctx);
    // The manager is built from the context, so the link back can be made only now.
    ctx->set_manager(manager);
  }
  ~Rig() {
    std::function<Task<int>()> stop = [this]() -> Task<int> {
      co_await manager->shutdown_all();
      co_return 0;
    };
    h.run(stop, 1s);
  }

  // Writes a Closed Claude card in Ask mode. `edit` runs last and may replace any of these fields,
  // the id included; the id returned is the one after the edit.
  std::string add_agent(std::function<void(tw_protocol::agent::AgentSummary&)> edit = {},
                        std::optional<std::string> instructions = std::nullopt) {
    tw_protocol::agent::AgentSummary card;
    card.id = tw::uuid_v7();
    card.provider = tw_agent::Provider::claude();
    card.title = "t";
    card.cwd = dir.path().string();
    card.mode = tw_agent::AccessMode::Ask;
    card.status = AgentStatus::Closed;
    card.created_at = card.updated_at = tw::now_ms();
    if (edit) edit(card);
    // The insert keeps the job id; the update stores what the insert leaves out.
    ctx->store.insert_agent_queued(card, instructions, std::nullopt, std::nullopt);
    ctx->store.update_agent(card);
    return card.id;
  }

  template <class T>
  T run(std::function<Task<T>()> f, std::chrono::nanoseconds step = 5ms) {
    return h.run(std::move(f), step);
  }
};

// Every event published so far.
inline std::vector<tarnwell::hub::Event> drain(tarnwell::hub::Receiver& rx) {
  // Takes what is waiting and does not block. Entries that are not events are dropped, and a
  // second call on the same receiver returns just what came in between.
  std::vector<tarnwell::hub::Event> out;
  while (auto r = rx.try_recv())
    if (r->is_event()) out.push_back(r->event->event);
  return out;
}

// Copies the payloads of type T in publishing order; T must be an alternative of the event kind's
// variant.
template <class T>
std::vector<T> of(const std::vector<tarnwell::hub::Event>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* v = std::get_if<T>(&e.kind)) out.push_back(*v);
  return out;
}

inline Command update_cmd(std::function<void(tw_protocol::agent::AgentSummary&)> change, Reply<Unit> r) {
  return Command(actor::cmd::Update{std::move(change), std::move(r)});
}

}  // namespace tarnwell::agents::testing
