/*
 * Builds the provider registry from a temporary folder of small shell scripts and checks what it
 * lists, remembers and probes. The fixture supplies the outside world as seams: a fixed login
 * environment, a signature check and a model probe, the last two without touching real programs or
 * the network. Calls are recorded in shared objects, so a test can read them after the seams have
 * been moved into the registry. Settings and configuration must be filled in before init, which
 * reads them; coroutines then run on the harness, and the assertions follow outside.
 */
#include "tw-daemon/src/providers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "tw-agent/tests/harness.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell::providers;
using namespace tw_agent_test;
using tw::Task;

// A missing key gives nullopt, which is different from a stored empty string. The transparent
// comparator lets find take the string_view without building a string first.
struct MemorySettings : SettingsStore {
  std::map<std::string, std::string, std::less<>> values;
  std::optional<std::string> setting(std::string_view key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set_setting(std::string_view key, std::string_view value) override { values[std::string(key)] = value; }
};

// Fake programs in a folder, a fixed login environment and recorded probes.
struct Fixture {
  tw::TempDir dir;
  std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
  // Shared rather than plain members: the seam closures keep their own references, and the test
  // still sees what they record.
  std::shared_ptr<std::vector<std::string>> probed = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<int> captures = std::make_shared<int>(0);
  EnvMap login;

  // PATH names only the fixture's bin folder, so a bare command such as my-agent resolves to a
  // script written there by program().
  Fixture() { login = {{"HOME", dir.path().string()}, {"PATH", (dir / "bin").string()}, {"SHELLVAR", "shell"}}; }

  // The script prints the version whatever its arguments are. It names its shell by absolute path
  // and uses the built-in echo, so it runs even though PATH holds nothing but the fixture's
  // folder.
  fs::path program(const std::string& name, const std::string& version = "1.0") {
    auto p = dir / "bin" / name;
    fs::create_directories(p.parent_path());
    tw::write_file_atomic(p, "#!/bin/sh\necho " + version + "\n", 0755);
    return p;
  }

  Seams seams() {
    Seams s;
    // A copy: changing login after this call does not reach seams already made.
    auto env = login;
    auto captures = this->captures;
    // The coroutine reads its captures through the closure, so the closure stored in the seams
    // must outlive every call still running.
    s.login_env = [env, captures]() -> Task<EnvMap> {
      ++*captures;
      co_return env;
    };
    s.signature = [](std::string_view, const fs::path&) { return false; };
    auto probed = this->probed;
    s.probe = [probed](const Provider& p, const fs::path&, const fs::path&,
                       const EnvMap&) -> Task<std::vector<ModelInfo>> {
      // Recorded before the throw below, so a failed probe counts as an attempt too.
      probed->push_back(std::string(p.id()));
      if (p.id() == "codex") throw tw::Error("no network");
      co_return std::vector<ModelInfo>{{"m-" + std::string(p.id()), "M", {}, std::nullopt, true}};
    };
    return s;
  }
};

// The id must be one that parses, because the result is dereferenced without a check.
Provider P(std::string_view id) { return *Provider::parse(id); }

TEST(Providers, ListsKnownProvidersNamesArgsAndEnvironments) {
  Fixture f;
  f.program("gemini", "0.9");
  f.program("my-agent");
  ProvidersConfig cfg;
  cfg.codex.env = {{"HOME", "/configured"}, {"CODEX_ONLY", "1"}};
  // Of these five entries two are dropped and gemini takes over an existing place, so only mine
  // and gone lengthen the list of known providers.
  cfg.acp = {
      {"Gemini", std::nullopt, "x", {}, {}},                                  // invalid id
      {"claude", std::nullopt, "/bin/true", {}, {}},                          // names a built-in provider
      {"gemini", std::string("My Gemini"), "gemini", {"--fast"}, {{"G", "1"}}},  // replaces the catalogue's
      {"mine", std::nullopt, "my-agent", {"serve"}, {{"SHELLVAR", "mine"}}},
      {"gone", std::nullopt, "/nonexistent/agent", {}, {}},
  };
  Harness h;
  auto reg = h.run<std::shared_ptr<Providers>>([&]() -> Task<std::shared_ptr<Providers>> {
    auto seams = f.seams();
    co_return co_await Providers::init(cfg, f.settings, std::move(seams));
  });
  auto known = reg->known();
  // Two built-in providers, eleven from the catalogue and two new ones make 15. The configured
  // gemini keeps its catalogue position, index 3, and the new ones follow at 13 and 14 in
  // configuration order.
  ASSERT_EQ(known.size(), 2u + 11u + 2u);
  EXPECT_EQ(known[0], Provider::claude());
  EXPECT_EQ(known[1], Provider::codex());
  EXPECT_EQ(known[3], P("gemini"));
  EXPECT_EQ(known[13], P("mine"));
  EXPECT_EQ(known[14], P("gone"));

  auto list = reg->list();
  // The built-in two are listed even when not installed; others appear only when their program is
  // found, which leaves out gone.
  ASSERT_EQ(list.size(), 4u);  // claude, codex (not installed), gemini, mine
  EXPECT_EQ(list[0].provider, Provider::claude());
  EXPECT_FALSE(list[0].installed);
  EXPECT_FALSE(list[1].installed);
  EXPECT_EQ(list[2].provider, P("gemini"));
  EXPECT_TRUE(list[2].installed);
  EXPECT_EQ(list[2].name, "My Gemini");
  EXPECT_EQ(list[2].version, "0.9");
  EXPECT_EQ(list[2].binary, (f.dir / "bin/gemini").string());
  EXPECT_EQ(list[3].provider, P("mine"));

  // Names come from the configuration, then the catalogue, then the id: qwen has a catalogue name
  // without being installed, while mine has no name at all and shows its id.
  EXPECT_EQ(reg->name(Provider::claude()), std::nullopt);
  EXPECT_EQ(reg->name(P("qwen")), "Qwen Code");
  EXPECT_EQ(reg->name(P("mine")), "mine");
  EXPECT_EQ(reg->args(P("gemini")), (std::vector<std::string>{"--fast"}));
  EXPECT_EQ(reg->args(P("droid")), (std::vector<std::string>{"exec", "--output-format", "acp-daemon"}));
  EXPECT_EQ(reg->args(Provider::claude()), std::vector<std::string>{});
  EXPECT_EQ(reg->custom(Provider::claude()), std::nullopt);
  // A provider's own variables are laid over the login environment for that provider alone: Codex
  // sees the configured HOME, Claude the login one, and shell_env keeps its SHELLVAR although mine
  // overrides it.
  EXPECT_EQ(reg->env_for(Provider::codex())["HOME"], "/configured");
  EXPECT_EQ(reg->env_for(Provider::codex())["CODEX_ONLY"], "1");
  EXPECT_EQ(reg->env_for(Provider::claude())["HOME"], f.dir.path().string());
  EXPECT_EQ(reg->env_for(P("mine"))["SHELLVAR"], "mine");
  EXPECT_EQ(reg->env_for(P("gemini"))["G"], "1");
  EXPECT_EQ(reg->shell_env()["SHELLVAR"], "shell");
}

TEST(Providers, ModelsAreRestoredLearnedAndChecked) {
  Fixture f;
  ProvidersConfig cfg;
  cfg.claude.binary = f.program("claude").string();
  // Stored before init, since the list is restored there. The unreadable Codex value must end as
  // an empty list, not as a failed start.
  f.settings->values["models.claude"] = R"([{"id":"opus","label":"Opus","efforts":["high"],"default_effort":null,"is_default":false}])";
  f.settings->values["models.codex"] = "not json";
  Harness h;
  auto reg = h.run<std::shared_ptr<Providers>>([&]() -> Task<std::shared_ptr<Providers>> {
    auto seams = f.seams();
    co_return co_await Providers::init(cfg, f.settings, std::move(seams));
  });
  auto list = reg->list();
  ASSERT_EQ(list[0].models.size(), 1u);
  EXPECT_EQ(list[0].models[0].id, "opus");
  EXPECT_TRUE(list[1].models.empty());
  EXPECT_NO_THROW(reg->validate_selection(Provider::claude(), std::string("opus"), std::string("high")));
  EXPECT_THROW(reg->validate_selection(Provider::claude(), std::string("sonnet"), std::nullopt), tw::Error);
  // Codex has no known models, so there is nothing to check against and any name passes; Claude
  // has a list, so sonnet is refused above.
  EXPECT_NO_THROW(reg->validate_selection(Provider::codex(), std::string("gpt-5"), std::nullopt));

  reg->learn_models(Provider::claude(), {});  // nothing changes
  EXPECT_EQ(reg->list()[0].models.size(), 1u);
  // The new list replaces the old one as a whole, in memory and in the setting, so opus is gone
  // afterwards.
  reg->learn_models(Provider::claude(), {{"sonnet", "Sonnet", {}, std::nullopt, true}});
  EXPECT_EQ(reg->list()[0].models[0].id, "sonnet");
  EXPECT_EQ(f.settings->values["models.claude"],
            R"([{"id":"sonnet","label":"Sonnet","efforts":[],"default_effort":null,"is_default":true}])");
  // A provider without an entry keeps only the setting.
  reg->learn_models(P("goose"), {{"g", "G", {}, std::nullopt, false}});
  EXPECT_TRUE(f.settings->values.count("models.goose"));
}

TEST(Providers, WatcherRefreshesAndProbesOnlyAChangedProgram) {
  Fixture f;
  ProvidersConfig cfg;
  auto claude = f.program("claude", "2.0");
  cfg.claude.binary = claude.string();
  cfg.codex.binary = f.program("codex", "0.1").string();
  Harness h;
  // Snapshots taken while the watcher runs, because the shared records go on changing; they are
  // compared once the run is over.
  struct Seen {
    std::vector<std::string> probed_at_start, probed_after_idle, probed_after_change;
    int captures_before, captures_after_idle, captures_after_change;
    std::optional<std::string> version;
  };
  auto seen = h.run<Seen>([&]() -> Task<Seen> {
    auto seams = f.seams();
    auto reg = co_await Providers::init(cfg, f.settings, std::move(seams));
    Seen s;
    // Taken after init, so captures made during the start do not count in the comparisons.
    s.captures_before = *f.captures;
    auto ex = co_await boost::asio::this_coro::executor;
    // The registry is passed as a parameter, not captured: the coroutine frame then owns it, while
    // the temporary closure dies at the end of this statement.
    tw::spawn(ex, [](std::shared_ptr<Providers> r) -> Task<void> { co_await r->watch_installations(); }(reg), "watch");
    tw::Timer t(ex);
    auto wait = [&](std::chrono::seconds d) -> Task<void> {
      t.expires_after(d);
      co_await t.async_wait(boost::asio::use_awaitable);
    };
    // The first pass looks at the programs on the blocking pool, then probes.
    for (int i = 0; i < 50 && f.probed->size() < 2; ++i) co_await wait(1s);
    s.probed_at_start = *f.probed;
    co_await wait(150s);  // two passes without a change
    s.probed_after_idle = *f.probed;
    s.captures_after_idle = *f.captures;
    // The new text has another length, so the file's size differs even if its time stamp should
    // not.
    tw::write_file_atomic(claude, "#!/bin/sh\necho 2.1 a longer version\n", 0755);
    // The bound makes a watcher that misses the change fail the assertions below instead of
    // hanging the test.
    for (int i = 0; i < 120 && f.probed->size() < 3; ++i) co_await wait(1s);
    s.probed_after_change = *f.probed;
    s.captures_after_change = *f.captures;
    s.version = reg->list()[0].version;
    co_return s;
  }, 100ms);
  EXPECT_EQ(seen.probed_at_start, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(seen.probed_after_idle, seen.probed_at_start);
  EXPECT_EQ(seen.captures_after_idle, seen.captures_before);
  // Only Claude is probed again. Codex is not retried, although its first probe failed, because
  // its program is unchanged.
  EXPECT_EQ(seen.probed_after_change, (std::vector<std::string>{"claude", "codex", "claude"}));
  // The login environment is captured once more for the change, and not at all during the idle
  // passes.
  EXPECT_EQ(seen.captures_after_change, seen.captures_before + 1);
  EXPECT_EQ(seen.version, "2.1 a longer version");
  // The failed Codex probe left its models alone; Claude's were learned.
  EXPECT_TRUE(f.settings->values.count("models.claude"));
  EXPECT_FALSE(f.settings->values.count("models.codex"));
}

}  // namespace

}  // namespace TW_UNIT_ID
