// Short task names from an agent's first new message: the model-free name at
// once, on the actor's task, then a detached naming task that asks a small
// Claude model and hands its name to the agent through the manager.
#include <time.h>

#include "tw-daemon/src/agents/naming.hpp"

#include <nlohmann/json.hpp>

#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/agents/actor.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::agents::naming {

namespace {

// The wording only steers the model: a reply that ignores it still has to pass `names::validate`
// in `model_name` before it is used.
constexpr std::string_view kNamingPrompt =
    "Bu görev için 2–4 kelimelik kısa bir ad yaz. Kullanıcının dilinde, isim tamlaması, ilk harf büyük. Fiil, "
    "nokta, tırnak, emoji, dosya uzantısı yok. Ürün ve teknik adları koru (Stripe, PR #128, Docker). Sadece adı "
    "yaz.";

// Clamped at zero, so a passed deadline never turns into a negative limit; `model_name` tests for
// that zero before its second run.
std::chrono::nanoseconds left_until(tw::SteadyClock::time_point deadline) {
  const auto now = tw::SteadyClock::now();
  return deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                        : std::chrono::nanoseconds(0);
}

}  // namespace

// The empty strings after "--setting-sources" and "--tools" are arguments of their own; without
// them each option would take the next one as its value.
std::vector<std::string> naming_args(const std::string& text) {
  // The text comes last, after "--": the program reads a text starting with
  // "-" as its own options otherwise. ("--" right after "-p" would make every
  // later option prompt text.)
  return {"-p",
          "--model",
          "haiku",
          "--output-format",
          "text",
          "--system-prompt",
          std::string(kNamingPrompt),
          "--setting-sources",
          "",
          "--disable-slash-commands",
          "--tools",
          "",
          "--no-session-persistence",
          "--strict-mcp-config",
          "--mcp-config",
          R"({"mcpServers":{}})",
          "--",
          text};
}

tw::Task<std::optional<std::string>> model_name(std::filesystem::path program, std::string text,
                                                std::filesystem::path cwd, tw_agent::EnvMap env,
                                                std::chrono::nanoseconds limit) {
  // Fixed once, so the two runs share the time: with 15 s and a login check of 4 s, the naming run
  // gets the remaining 11 s.
  const auto deadline = tw::SteadyClock::now() + limit;
  tw_agent::EnvMap full = tw_agent::own_environment();
  // For a variable set in both, the provider's value replaces the daemon's.
  for (auto& [k, v] : env) full[k] = v;
  try {
    tw_agent::RunSpec login;
    login.program = program;
    login.args = {"auth", "status", "--json"};
    login.env = full;
    login.limit = left_until(deadline);
    auto op = tw_agent::run_collect(std::move(login));
    auto r = co_await std::move(op);
    if (r.timed_out || r.exit_code != 0) co_return std::nullopt;
    // With exceptions off, malformed output gives a discarded value, which fails the `is_object`
    // test below.
    const auto status = nlohmann::json::parse(r.out, nullptr, false);
    // The key is tested before it is read, because `[]` on a const object needs an existing key.
    // Only the JSON boolean passes; the string "true" does not.
    if (!status.is_object() || !status.contains("loggedIn") || status["loggedIn"] != true) co_return std::nullopt;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  // Claude Code sets this variable in the shells it starts, so a daemon launched from one would
  // pass it on. The login run above worked on its own copy and still had it.
  full.erase("CLAUDECODE");
  full["CLAUDE_CODE_MAX_OUTPUT_TOKENS"] = "16";
  try {
    tw_agent::RunSpec naming;
    naming.program = std::move(program);
    naming.args = naming_args(text);
    naming.env = std::move(full);
    naming.cwd = std::move(cwd);
    naming.limit = left_until(deadline);
    // The login check may have used up the whole bound; no second process is started then.
    if (naming.limit.count() == 0) co_return std::nullopt;
    auto op = tw_agent::run_collect(std::move(naming));
    auto r = co_await std::move(op);
    // Process output is raw bytes, so it is checked to be UTF-8 before `names::validate` reads it
    // as text.
    if (r.timed_out || r.exit_code != 0 || !tw::is_utf8(r.out)) co_return std::nullopt;
    co_return names::validate(r.out);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace tarnwell::agents::naming

namespace tarnwell::agents::actor {

namespace {

// The first `n` characters of `text`.
std::string first_chars(const std::string& text, size_t n) {
  // Counts UTF-8 characters and never cuts one in half: for "é" (C3 A9) the first step passes C3,
  // the inner loop passes A9, and `count` rises by one.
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
  // "23:59" needs five characters and the terminating null, so eight bytes are enough.
  char buf[8];
  ::strftime(buf, sizeof buf, "%H:%M", &local);
  return buf;
}

// All parameters are taken by value, because the detached task can outlive the message and the
// actor that started it.
tw::Task<void> name_by_model(std::shared_ptr<Ctx> ctx, std::filesystem::path program, std::string id,
                             std::string cwd, std::string text) {
  auto env = ctx->providers->env_for(tw_agent::Provider::claude());
  std::optional<std::string> name;
  {
    auto op = naming::model_name(std::move(program), std::move(text), cwd, std::move(env));
    name = co_await std::move(op);
  }
  if (!name) co_return;
  // The context holds the manager weakly, so it may be gone by the time the model has answered;
  // the name is dropped then.
  auto manager = ctx->manager();
  if (!manager) co_return;
  // Runs either under the registry lock in `update_closed` or on the actor's task. When the store
  // does not take the name, the card stays as it is; otherwise the short name is read back from
  // the row, so card and store agree.
  std::function<void(AgentSummary&)> change = [ctx, id, name = *name](AgentSummary& s) {
    const std::string folder = names::repo(s.cwd);
    if (!ctx->store.name_agent(id, name, folder, true)) return;
    if (auto row = ctx->store.agent(id)) s.short_name = row->first.short_name;
  };
  try {
    // False means that an actor is live and owns the card, so the same change goes to it as an
    // `Update`. If that actor ends in between, `call` starts a fresh one.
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

// An agent that already has a short name is left alone, so later messages do not rename it. The
// model-free name is set before the first wait, and it stays when the model is switched off or the
// program is not found.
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
  // The task gets copies of the id, folder and text and never touches `summary_`, which belongs to
  // the actor. 400 characters bound what is passed on the command line.
  auto task = name_by_model(ctx_, std::move(*program), summary_.id, summary_.cwd, first_chars(text, 400));
  tw::spawn(ctx_->executor, std::move(task), "task naming");
}

}  // namespace tarnwell::agents::actor
