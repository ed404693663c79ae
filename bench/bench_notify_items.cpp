// Timeline items through `Notifier::on_item`, as the hub subscriber hands
// them on: a flood of items no notification is made of (tool calls and
// assistant text), and new permission requests to one phone, each read from
// the store, composed in both languages, remembered, enriched, sealed and
// posted (posts stubbed). The raw baselines: for the flood, the bare variant
// test of the item's kind; for a request, the same work with the libraries:
// raw sqlite3 reads the agent row, the push targets, the phone's away row,
// the agents (counted) and the agent again for the enrichment; nlohmann
// makes the content in both languages and writes the phone's; libsodium
// seals it (`tw_bench::raw_seal`). The old floor (one agent read, one dump,
// a bare AEAD) stays as `floor_ns`.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <filesystem>

#include "bench/push_phones.hpp"
#include "bench/ratio.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace {

namespace gw = tw_protocol::push;
namespace crypto = tw_protocol::push::crypto;
namespace tl = tw_protocol::timeline;
namespace fs = std::filesystem;
using tarnwell::notify::Notifier;

// A temporary database with one phone and one agent, a notifier whose posts are stubbed, and a
// second SQLite connection for the baselines. Nothing runs `io` by itself; a benchmark that wants
// queued work done has to run it.
struct Rig {
  fs::path dir;
  tarnwell::store::Store store;
  boost::asio::io_context io;
  std::shared_ptr<Notifier> notifier;
  sqlite3* raw = nullptr;
  sqlite3_stmt* read_agent = nullptr;

  // Creates the directory as it returns the path, so the file's parent exists by the time `store`,
  // declared after `dir`, is opened.
  static fs::path temp_dir() {
    fs::path d = fs::temp_directory_path() / ("tw-bench-notify-items-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }

  Rig() : dir(temp_dir()), store(tarnwell::store::Store::open((dir / "t.db").string())) {
    Notifier::Seams seams;
    // Replaces the network post with a coroutine that reports `Sent` at once, so the notifier's
    // path runs to its end without any traffic.
    seams.post = [](std::shared_ptr<tarnwell::push::Gateway>, gw::GatewayPush) -> tw::Task<gw::PushOutcome> {
      co_return gw::PushOutcome::Sent;
    };
    auto gateway = tarnwell::push::Gateway::create("https://127.0.0.1:9", tarnwell::push::SigningKey(crypto::Key{}));
    notifier = Notifier::create(io.get_executor(), store, tarnwell::Hub(), gateway, "computer-1", "studio", {},
                                std::move(seams));
    // The targets query joins the device row with its push row, so the phone needs both this
    // pairing and the `save_push` below.
    store.record_device_pairing("phone", "Phone", "ios", false);
    tarnwell::store::DevicePush p;
    p.apns_token = "t";
    p.env = "production";
    p.topic = "topic";
    p.phone_key = "pk";
    // Random for each run and stored as base64; the baseline reads it back from the database, so
    // both sides seal with the same key.
    p.content_key = crypto::encode_b64(crypto::bytes(crypto::random<32>()));
    // The targets query skips phones whose handle is NULL; without this line the baseline would
    // seal nothing.
    p.handle = "h-phone";
    store.save_push("phone", p);

    // The baselines repeat these values as literals ("a1", and "Fix tests" from the short name),
    // so a change here has to be made there as well.
    tw_protocol::agent::AgentSummary a;
    a.id = "a1";
    a.title = "Fix the tests";
    a.short_name = "Fix tests";
    a.cwd = "/work/projects/tarnwell";
    a.status = tw_protocol::agent::AgentStatus::NeedsInput;
    a.created_at = a.updated_at = 1'750'000'000'000;
    store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
    store.update_agent(a);

    sqlite3_open((dir / "t.db").string().c_str(), &raw);
    // Waits up to 5,000 ms for a lock held by the store's connection instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, 5000);
    // Prepared only after the store has opened the file and the agent is in it, since preparing
    // fails when the table does not exist.
    sqlite3_prepare_v2(raw, "SELECT * FROM agents WHERE id = 'a1'", -1, &read_agent, nullptr);
  }
  // The statement is finalized before its connection closes, because `sqlite3_close` refuses while
  // one is outstanding. The notifier goes before the files do, and the error code keeps a failed
  // removal from throwing.
  ~Rig() {
    sqlite3_finalize(read_agent);
    sqlite3_close(raw);
    notifier.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Wraps a kind in an item of agent "a1", the one agent in the store. Every item has the same id,
// so requests are told apart by `request_id`.
tl::TimelineItem item_of(tl::ItemKind kind) {
  tl::TimelineItem it;
  it.id = "i";
  it.agent_id = "a1";
  it.kind = std::move(kind);
  return it;
}

// Measures how quickly `on_item` turns away items it makes no notification of. `io` is not run, so
// only the call itself is timed.
void BM_IgnoredItems(benchmark::State& state) {
  Rig rig;
  tl::ToolCall call;
  call.detail = tl::ToolDetail::Shell{"npm test", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const std::vector<tl::TimelineItem> flood = {item_of(std::move(call)),
                                               item_of(tl::KindAssistantMessage{"Running the tests now.", false}),
                                               item_of(tl::KindReasoning{"The parser is off by one.", false})};
  // Shared by both lambdas and never reset. The remainder cycles through the three items: 0 is the
  // tool call, 1 the assistant message, 2 the reasoning, and 3 the tool call again.
  std::size_t i = 0;
  tw_bench::against_raw(
      state,
      [&] {
        rig.notifier->on_item("a1", flood[i++ % flood.size()]);
      },
      [&] {
        const auto& kind = flood[i++ % flood.size()].kind;
        // None of the flood's kinds matches, so the `||` chain never stops early and all four
        // tests run for each item.
        const bool wanted = kind.get_if<tl::PermissionItem>() || kind.get_if<tl::TurnSummary>() ||
                            kind.get_if<tl::KindError>() || kind.get_if<tl::KindNotice>();
        benchmark::DoNotOptimize(wanted);
      });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IgnoredItems);

// Measures a permission request from `on_item` to the stubbed post. Each side numbers its own
// requests from "r0", so no id repeats within a side.
void BM_NewRequests(benchmark::State& state) {
  Rig rig;
  tl::PermissionItem p;
  p.kind = tl::PermissionKind::Tool;
  p.tool_name = "Bash";
  p.title = "npm test -- --runInBand";
  p.detail = tl::ToolDetail::Shell{"npm test -- --runInBand", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // `p` is copied into the item, so it stays intact for the baselines, which read its title and
  // tool name.
  tl::TimelineItem it = item_of(p);
  // Points into `it`, letting the loop change the request id in place. Giving `it.kind` another
  // value would leave the pointer dangling.
  auto* pending = it.kind.get_if<tl::PermissionItem>();
  // Used by the floor loop alone; the raw request seals with the phone's stored key.
  const crypto::Key key = crypto::random<32>();
  const crypto::Nonce nonce = crypto::random<12>();
  std::string out(4096, '\0');
  std::uint64_t n = 0;
  sqlite3_stmt *targets = nullptr, *agents = nullptr, *agent = nullptr, *away = nullptr;
  sqlite3_prepare_v2(rig.raw,
                     "SELECT d.id, p.handle, p.content_key, n.prefs_json, p.language, "
                     "d.collapse_hmac, d.live_sealed, d.command_len, d.seal_v2 "
                     "FROM devices d JOIN device_push p ON p.device_id = d.id "
                     "LEFT JOIN device_notify n ON n.device_id = d.id "
                     "WHERE d.revoked_at IS NULL AND p.handle IS NOT NULL",
                     -1, &targets, nullptr);
  sqlite3_prepare_v2(rig.raw, "SELECT * FROM agents WHERE archived_at IS NULL ORDER BY updated_at DESC", -1, &agents,
                     nullptr);
  sqlite3_prepare_v2(rig.raw, "SELECT * FROM agents WHERE id = ?1", -1, &agent, nullptr);
  sqlite3_prepare_v2(rig.raw,
                     "SELECT state_json, ended_at, edits, tests, summary_json, active_json FROM away_sessions "
                     "WHERE device_id = ?1",
                     -1, &away, nullptr);
  std::size_t r = 0;
  auto raw_request = [&] {
    const std::string id = "r" + std::to_string(r++);
    sqlite3_step(rig.read_agent);
    // Copied before the reset, which invalidates SQLite's pointer. The row must exist, as a NULL
    // here could not become a string; `Rig` inserts it.
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(rig.read_agent, 0));
    sqlite3_reset(rig.read_agent);
    // Builds the notice for one language; only the subtitle differs. `command_len` is the byte
    // length of the title, 23 for "npm test -- --runInBand".
    auto content = [&](const char* subtitle) {
      return nlohmann::json{{"v", 1},           {"kind", "permission"},         {"title", "Fix tests"},
                            {"subtitle", subtitle}, {"body", p.title},          {"thread", "chat:a1"},
                            {"category", "TW_PERMISSION"}, {"computer_id", "computer-1"}, {"agent_id", "a1"},
                            {"request_id", id}, {"tool", p.tool_name},          {"command_len", p.title.size()}};
    };
    // Both languages are built for each request, but only the English one is sealed. The Turkish
    // one feeds `DoNotOptimize` so that its cost still counts.
    const nlohmann::json tr = content("İzin isteniyor"), en = content("Permission requested");
    benchmark::DoNotOptimize(name.size() + tr.size());
    std::vector<std::array<std::string, 3>> phones;
    while (sqlite3_step(targets) == SQLITE_ROW) {
      auto text = [&](int c) {
        const auto* t = sqlite3_column_text(targets, c);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      phones.push_back({text(0), text(1), text(2)});
    }
    sqlite3_reset(targets);
    for (const auto& [device, handle, content_key] : phones) {
      sqlite3_bind_text(away, 1, device.data(), static_cast<int>(device.size()), SQLITE_STATIC);
      // The column is read before the reset, and an away row does not exclude the phone here.
      if (sqlite3_step(away) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(away, 0));
      sqlite3_reset(away);
    }
    std::uint32_t listed = 0;
    while (sqlite3_step(agents) == SQLITE_ROW) ++listed;
    sqlite3_reset(agents);
    sqlite3_bind_text(agent, 1, "a1", -1, SQLITE_STATIC);
    // The comparison adds 1 when the agent is found, so one listed agent gives 1 + 1 = 2. The sum
    // goes into the badge, which keeps both reads in use.
    listed += sqlite3_step(agent) == SQLITE_ROW;
    sqlite3_reset(agent);
    nlohmann::json told = en;
    told["badge"] = listed;
    const std::string collapse = "req:" + id;
    for (const auto& [device, handle, content_key] : phones) {
      // No v2 header is passed, unlike the heartbeat baseline, in keeping with the content's "v"
      // of 1. The collapse text is "req:" and the id, such as "req:r0".
      const auto sealed = tw_bench::raw_seal(content_key, told.dump(), std::nullopt, collapse, false);
      if (!sealed) continue;
      // Filled in as for a post and then dropped, matching the stubbed post on the measured side.
      gw::GatewayPush push;
      push.handle = handle;
      push.push_type = gw::PushType::Alert;
      push.collapse_id = sealed->collapse_id;
      push.key_id = sealed->key_id;
      push.ciphertext_b64 = sealed->ciphertext_b64;
      push.sound = "default";
      benchmark::DoNotOptimize(push);
    }
  };
  tw_bench::against_raw(
      state,
      [&] {
        // A new id on every iteration makes each call a new request rather than a repeat of the
        // last one.
        pending->request_id = "r" + std::to_string(n++);
        rig.notifier->on_item("a1", it);
        // Once `run` has finished for lack of work the context counts as stopped, and a later
        // `run` would return at once. Restarting first lets this iteration's work be done, and
        // timed, in this iteration.
        rig.io.restart();
        rig.io.run();
      },
      raw_request);
  // `read_agent` is left out because the floor loop still steps it and `Rig` finalizes it.
  for (auto* st : {targets, agents, agent, away}) sqlite3_finalize(st);
  const auto floor_start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    sqlite3_step(rig.read_agent);
    benchmark::DoNotOptimize(sqlite3_column_text(rig.read_agent, 0));
    sqlite3_reset(rig.read_agent);
    // Built once with a fixed request id, and sealed without base64 or a collapse id, so it stays
    // below the work of the raw request.
    nlohmann::json j = {{"v", 1},           {"kind", "permission"},  {"title", "Fix tests"},
                        {"subtitle", "Permission requested"},         {"body", p.title},
                        {"thread", "chat:a1"}, {"computer_id", "computer-1"}, {"request_id", "r"}};
    const std::string text = j.dump();
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                              reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                              nullptr, 0, nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Average nanoseconds per request, with `max` guarding against a division by zero.
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewRequests);

}  // namespace
