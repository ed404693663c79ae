// One heartbeat pass's own work for 10, 100 and 1,000 phones on v2 seals
// (each needs a fresh notice at every pass): reading the push targets and
// each phone's away mode, counting the work, sealing the went-offline notice
// per phone (enrichment, the v2 counter write, the AEAD) and writing the
// heartbeat body; the POST itself is left out. The raw baseline does the
// same work with the libraries: raw sqlite3 reads the same targets, agents,
// jobs and away rows; per phone the store's guarded counter bump, nlohmann
// writing the notice, libsodium sealing it (`tw_bench::raw_seal`); then
// nlohmann writes the body. The old floor (a dump, a bare AEAD and a bare
// counter update per phone, one dump of the body) stays as `floor_ns`.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>

#include "bench/push_phones.hpp"
#include "bench/ratio.hpp"
#include "tw-daemon/src/away/policy.hpp"
#include "tw-daemon/src/notify/detail.hpp"
#include "tw-daemon/src/notify/heartbeat.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace {

namespace gw = tw_protocol::push;
namespace crypto = tw_protocol::push::crypto;
namespace fs = std::filesystem;
using tarnwell::notify::Notifier;

// One temporary database file with two ways into it: the store, which the notifier works through,
// and the raw connection the baseline reads and bumps counters on. Both sides therefore see the
// same phones.
struct Rig {
  fs::path dir;
  tarnwell::store::Store store;
  boost::asio::io_context io;
  std::shared_ptr<Notifier> notifier;
  std::unique_ptr<tw_bench::RawCounterBump> raw;

  // The comma expression creates the directory before the store opens its file there. `dir` must
  // stay declared ahead of `store`, because members initialise in declaration order. The process
  // id keeps two simultaneous runs out of each other's database.
  explicit Rig(int count)
      : dir(fs::temp_directory_path() / ("tw-bench-heartbeat-" + std::to_string(::getpid()))),
        store((fs::create_directories(dir), tarnwell::store::Store::open((dir / "t.db").string()))) {
    notifier = Notifier::create(io.get_executor(), store, tarnwell::Hub(), nullptr, "computer-1", "studio", {});
    tw_bench::add_push_phones(store, count, crypto::random<32>(), {false, false, true, true});
    raw = std::make_unique<tw_bench::RawCounterBump>((dir / "t.db").string());
  }
  // The raw connection and the notifier go before the directory is deleted. `remove_all` takes an
  // error code so that a failed cleanup does not throw out of the destructor.
  ~Rig() {
    raw.reset();
    notifier.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Prepares the template and the statements untimed, compares the daemon's pass with `raw_pass`
// through `against_raw`, then times the floor loop for the same number of iterations.
void BM_HeartbeatPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Rig rig(count);
  const crypto::Key key = crypto::random<32>();
  const crypto::Nonce nonce = crypto::random<12>();
  // Receives the floor's ciphertext, which is the notice plus a 16-byte tag, so 4096 bytes must
  // stay above the longest notice dumped there.
  std::string out(4096, '\0');
  // The notice as the path writes it, as the template of nlohmann's.
  gw::NotificationContent shaped;
  shaped.v = 2;
  shaped.counter = 1;
  shaped.kind = "host_offline";
  shaped.title = "studio";
  shaped.subtitle = "Offline";
  shaped.body = "1 agent was working when it went offline.";
  shaped.thread = "pc:computer-1";
  shaped.category = "TW_HOST_OFFLINE";
  shaped.computer_id = "computer-1";
  // Encoded and parsed once, outside the timing, so the baseline's notices start from the fields
  // the daemon's own encoder writes. Only the counter changes per phone.
  const nlohmann::json shape = nlohmann::json::parse(tarnwell::notify::detail::encode(shaped));
  sqlite3* db = rig.raw->db();
  sqlite3_stmt *targets = nullptr, *agents = nullptr, *jobs = nullptr, *away = nullptr;
  // The LEFT JOIN keeps phones that have no notify row; their `prefs_json` is NULL, which the raw
  // pass checks before parsing. The pass reads columns by position (0 to 3 and 5), so a reordered
  // list must be matched there.
  sqlite3_prepare_v2(db,
                     "SELECT d.id, p.handle, p.content_key, n.prefs_json, p.language, "
                     "d.collapse_hmac, d.live_sealed, d.command_len, d.seal_v2 "
                     "FROM devices d JOIN device_push p ON p.device_id = d.id "
                     "LEFT JOIN device_notify n ON n.device_id = d.id "
                     "WHERE d.revoked_at IS NULL AND p.handle IS NOT NULL",
                     -1, &targets, nullptr);
  sqlite3_prepare_v2(db, "SELECT * FROM agents WHERE archived_at IS NULL ORDER BY updated_at DESC", -1, &agents, nullptr);
  sqlite3_prepare_v2(db, "SELECT spec_json, next_run_at FROM jobs ORDER BY created_at", -1, &jobs, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT state_json, ended_at, edits, tests, summary_json, active_json FROM away_sessions "
                     "WHERE device_id = ?1",
                     -1, &away, nullptr);
  struct Phone {
    std::string id, handle, content_key;
    bool hmac;
  };
  auto raw_pass = [&] {
    std::vector<Phone> phones;
    while (sqlite3_step(targets) == SQLITE_ROW) {
      // Copies the text out, since SQLite's pointer is good only until the next step or reset.
      // NULL becomes an empty string.
      auto text = [&](int c) {
        const auto* p = sqlite3_column_text(targets, c);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
      };
      if (sqlite3_column_type(targets, 3) != SQLITE_NULL) benchmark::DoNotOptimize(nlohmann::json::parse(text(3)));
      phones.push_back({text(0), text(1), text(2), sqlite3_column_int64(targets, 5) != 0});
    }
    // Rewinds the query for the next pass and ends its read; a statement left mid-way would hold
    // its read transaction open across the counter writes below.
    sqlite3_reset(targets);
    // Counts every unarchived agent whatever its status. The number only reaches `DoNotOptimize`;
    // the notice text stays that of the template.
    std::uint32_t working = 0;
    while (sqlite3_step(agents) == SQLITE_ROW) ++working;
    sqlite3_reset(agents);
    while (sqlite3_step(jobs) == SQLITE_ROW)
      benchmark::DoNotOptimize(nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(jobs, 0))));
    sqlite3_reset(jobs);
    nlohmann::json offline = nlohmann::json::array();
    for (const auto& p : phones) {
      // SQLITE_STATIC means SQLite keeps the pointer without copying. That holds because `phones`
      // outlives the step, and the next phone binds its own id before stepping again.
      sqlite3_bind_text(away, 1, p.id.data(), static_cast<int>(p.id.size()), SQLITE_STATIC);
      const bool away_row = sqlite3_step(away) == SQLITE_ROW;
      sqlite3_reset(away);
      // Only the presence of a row counts here; its state is not parsed.
      if (away_row) continue;
      // An empty result leaves the phone out of the body. The counter is taken before sealing, so
      // a seal that fails afterwards has already used its number.
      const auto counter = rig.raw->next(p.id, p.handle, p.content_key);
      if (!counter) continue;
      // A fresh copy for each phone, so the shared template is never changed.
      nlohmann::json notice = shape;
      notice["counter"] = *counter;
      // The same counter goes into the notice, this header and the body's `seal_v2` object, and
      // the kind and computer id are repeated likewise. Change them together.
      const auto sealed =
          tw_bench::raw_seal(p.content_key, notice.dump(),
                             tw_bench::RawV2Header{"host_offline", "computer-1", static_cast<std::uint64_t>(*counter)},
                             "pc:computer-1:conn", p.hmac);
      if (!sealed) continue;
      offline.push_back({{"handle", p.handle},
                         {"key_id", sealed->key_id},
                         {"ciphertext_b64", sealed->ciphertext_b64},
                         {"seal_v2", {{"kind", "host_offline"}, {"computer_id", "computer-1"}, {"counter", *counter}}},
                         {"fallback_key", "TW_FALLBACK"},
                         {"collapse_id", sealed->collapse_id}});
    }
    // `offline` is moved in to spare a deep copy of every payload; the next pass builds a new
    // array. The interval and grace are literals here, so changing the constants used by the
    // measured pass does not change this body.
    const std::string text =
        nlohmann::json{{"interval_s", 30}, {"grace_s", 120}, {"offline", std::move(offline)}}.dump();
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(working);
  };
  tw_bench::against_raw(
      state,
      [&] {
        // This local `targets` hides the SQLite statement of the same name outside the lambda.
        const auto targets = rig.store.push_targets();
        const auto [working, due] = rig.notifier->work();
        std::vector<tarnwell::store::PushTarget> phones;
        for (const auto& t : targets) {
          const auto mode = tarnwell::away::mode(rig.store, t.device_id);
          // A phone gets the notice when it has no away mode or is on a short break; any other
          // mode drops it.
          if (!mode || *mode == tw_protocol::away::AwayMode::ShortBreak) phones.push_back(t);
        }
        gw::GatewayHeartbeat body;
        body.interval_s = tarnwell::notify::kHeartbeatIntervalS;
        body.grace_s = tarnwell::notify::kHeartbeatGraceS;
        // Adding one keeps the working count above zero even with no agent at work: 0 becomes 1,
        // the case the template's body text describes.
        body.offline = rig.notifier->offline_payloads(phones, working + 1, due);
        const std::string text = tw_protocol::json::write_text(body);
        benchmark::DoNotOptimize(text.data());
      },
      raw_pass);
  // Finalized while the raw connection is still open, as `rig` closes it only when the function
  // returns.
  for (auto* st : {targets, agents, jobs, away}) sqlite3_finalize(st);
  // Starts after the measured loop, when `state.iterations()` holds the final count to repeat.
  const auto floor_start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    nlohmann::json offline = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      nlohmann::json j = {{"v", 2},
                          {"kind", "host_offline"},
                          {"title", "studio"},
                          {"subtitle", "Offline"},
                          {"body", "1 agent was working when it went offline."},
                          {"thread", "pc:computer-1"},
                          {"computer_id", "computer-1"}};
      const std::string text = j.dump();
      unsigned long long n = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n,
                                                reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                nullptr, 0, nullptr, nonce.data(), key.data());
      // Nothing is bound here: the prepared update is stepped as it stands, then reset so that the
      // next phone can step it again.
      sqlite3_step(rig.raw->statement());
      sqlite3_reset(rig.raw->statement());
      // The length macro counts the terminating zero: 200 bytes of ciphertext need 268 characters,
      // so it gives 269 and `pop_back` leaves 268.
      std::string b64(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(out.data()), n,
                        sodium_base64_VARIANT_ORIGINAL);
      b64.pop_back();  // the terminating zero
      offline.push_back({{"handle", "h"}, {"ciphertext_b64", std::move(b64)}});
    }
    const std::string text = nlohmann::json{{"interval_s", 30}, {"grace_s", 120}, {"offline", offline}}.dump();
    benchmark::DoNotOptimize(text.data());
  }
  // Nanoseconds per whole pass over all phones, not per phone. The `max` avoids dividing by zero.
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  // Items are phones, so the reported rate can be compared across the three sizes.
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_HeartbeatPass)->Arg(10)->Arg(100)->Arg(1000)->ArgName("phones");

}  // namespace
