#include "tw-daemon/src/agents/context.hpp"

#include "tw-daemon/src/away/periods.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/src/system/policy.hpp"

#include <cstdlib>

#include "tw-agent/src/acp.hpp"
#include "tw-agent/src/claude.hpp"
#include "tw-agent/src/codex.hpp"

namespace tarnwell::agents {

namespace {

// The real drivers behind the port.
class RealDriver final : public DriverPort {
 public:
  explicit RealDriver(tw_agent::Driver d) : d_(std::move(d)) {}

  // Relies on the order of alternatives in the driver's variant: index 0 is claude, 1 is codex,
  // and any other index reports acp. Reordering the variant would change the answer without a
  // compile error, unlike `set_mode`, which selects by type.
  DriverKind kind() const override {
    switch (d_.value().index()) {
      case 0: return DriverKind::claude;
      case 1: return DriverKind::codex;
      default: return DriverKind::acp;
    }
  }
  tw::Task<void> send(tw_agent::TurnInput input) override {
    // The named task lives in this coroutine's frame, so it outlasts every suspension of the await
    // below.
    auto op = d_.send(std::move(input));
    co_await std::move(op);
  }
  tw::Task<void> steer(tw_agent::TurnInput input) override {
    auto op = d_.steer(std::move(input));
    co_await std::move(op);
  }
  tw::Task<void> interrupt() override { co_await d_.interrupt(); }
  tw::Task<void> respond(std::string request_id, tw_protocol::timeline::PermissionDecision decision) override {
    auto op = d_.respond(std::move(request_id), std::move(decision));
    co_await std::move(op);
  }
  tw::Task<bool> set_model(std::optional<std::string> model, std::optional<std::string> effort) override {
    auto op = d_.set_model(std::move(model), std::move(effort));
    co_return co_await std::move(op);
  }
  // Only the Claude branch suspends; for the other two the mode call has returned before this task
  // completes.
  tw::Task<void> set_mode(tw_protocol::agent::AccessMode mode) override {
    const auto& v = d_.value();
    if (const auto* c = std::get_if<tw_agent::Driver::Claude>(&v)) {
      co_await (*c)->set_mode(mode);
    } else if (const auto* x = std::get_if<tw_agent::Driver::Codex>(&v)) {
      (*x)->set_mode(mode);
    } else if (const auto* a = std::get_if<tw_agent::Driver::Acp>(&v)) {
      (*a)->set_mode(mode);
    }
  }
  tw::Task<nlohmann::json> control(nlohmann::json request) override {
    const auto* c = std::get_if<tw_agent::Driver::Claude>(&d_.value());
    // Control requests exist for Claude alone, so callers should check `kind()` first or be ready
    // for this error.
    if (!c) throw tw::Error("this agent takes no control requests");
    auto op = (*c)->control(std::move(request));
    co_return co_await std::move(op);
  }
  tw::Task<void> shutdown() override { co_await d_.shutdown(); }

 private:
  tw_agent::Driver d_;
};

// The wrapper is created only after the start has finished, so a start that throws yields no port
// at all.
tw::Task<std::shared_ptr<DriverPort>> start_real(tw_agent::StartOptions opts, tw_agent::EventSender events) {
  auto op = tw_agent::Driver::start(std::move(opts), std::move(events));
  auto d = co_await std::move(op);
  co_return std::make_shared<RealDriver>(std::move(d));
}

class NoConsents final : public ConsentRegistry {
 public:
  // Nothing is recorded: two calls for the same agent give two separate scopes, and `agent_of`
  // finds neither.
  std::shared_ptr<ConsentScope> issue(const std::string& agent_id) override {
    return std::make_shared<ConsentScope>(ConsentScope{agent_id, {}});
  }
  std::optional<std::string> agent_of(std::string_view) const override { return std::nullopt; }
};

}  // namespace

DriverStart real_drivers() { return &start_real; }

std::shared_ptr<ConsentRegistry> standin_consents() { return std::make_shared<NoConsents>(); }

AgentServers standin_agent_servers() {
  // All three arguments are ignored, so the list is empty whatever the access mode or scope.
  return [](bool, tw_protocol::agent::AccessMode, const std::shared_ptr<ConsentScope>&) {
    return std::vector<tw_agent::McpServer>{};
  };
}

TooBroad folder_rule() {
  return [](const std::filesystem::path& dir) { return tarnwell::system::too_broad(dir.native()); };
}

namespace {

// Keeps no answers of its own, so each call asks again. `classify` and `runner_files_changed` work
// from their arguments without the store.
class StoreAway final : public AwayRules {
 public:
  explicit StoreAway(store::Store store) : store_(std::move(store)) {}
  bool active() override { return away::active(store_); }
  std::optional<away::SafeStep> classify(const tw_protocol::timeline::PermissionItem& item,
                                         const std::string& folder) override {
    return away::safe::classify(item, folder);
  }
  std::optional<std::vector<Session>> safe_sessions() override { return away::safe_sessions(store_); }
  bool edited(const std::string& agent_id, int64_t since) override {
    return away::away_edited(store_, agent_id, since);
  }
  bool runner_files_changed(const std::string& folder, int64_t since) override {
    return away::safe::runner_files_changed(folder, since);
  }

 private:
  store::Store store_;
};

}  // namespace

std::shared_ptr<AwayRules> store_away(store::Store store) { return std::make_shared<StoreAway>(std::move(store)); }

HumanText notify_human() {
  // The language is fixed to Turkish here; an empty optional from the text function passes through
  // to the caller.
  return [](const tw_protocol::timeline::PermissionItem& item,
            const std::string& folder) -> std::optional<tw_protocol::timeline::PermissionHuman> {
    return notify::texts::human(tw_protocol::language::Language::Turkish, item, folder);
  };
}

}  // namespace tarnwell::agents
