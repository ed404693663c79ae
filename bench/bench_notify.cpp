// Delivering one notification with `Notifier::deliver_to` to 1, 10 and 100
// phones (v1 and v2 seals): the per-phone filter with its away lookup, the
// agent counts, enrichment, sealing with the v2 counter write, and the
// per-phone tasks, whose posts are stubbed. The raw baseline does the same
// work with the libraries: raw sqlite3 reads the agents (counted), the named
// agent and each phone's away row; per phone (v2: the store's guarded
// counter bump) nlohmann writes the same content JSON and libsodium seals it
// (`tw_bench::raw_seal`), and the push's fields are filled. The old floor
// (a dump and a bare AEAD per phone, a bare bump for v2) stays as `floor_ns`.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>

#include "bench/push_phones.hpp"
#include "bench/ratio.hpp"
#include "tw-daemon/src/notify/detail.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace {

namespace gw = tw_protocol::push;
namespace crypto = tw_protocol::push::crypto;
namespace fs = std::filesystem;
using tarnwell::notify::Notifier;

// One database file shared by two sides: `notifier` works through `store`, while `raw` opens a
// connection of its own to the same t.db. `io` runs the notifier's tasks, but only when the
// benchmark calls run().
struct Rig {
  fs::path dir;
  tarnwell::store::Store store;
  boost::asio::io_context io;
  std::shared_ptr<Notifier> notifier;
  std::vector<tarnwell::store::PushTarget> phones;
  gw::NotificationContent content;
  std::unique_ptr<tw_bench::RawCounterBump> raw;

  // The folder is named by process id, so every Rig of this process uses the same path. The
  // destructor's removal is what gives the next run an empty database, and two Rigs must not be
  // alive at once.
  static fs::path temp_dir() {
    fs::path d = fs::temp_directory_path() / ("tw-bench-notify-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }

  Rig(int count, bool v2) : dir(temp_dir()), store(tarnwell::store::Store::open((dir / "t.db").string())) {
    Notifier::Seams seams;
    // Completes at once with Sent, so no network time enters the measurement.
    seams.post = [](std::shared_ptr<tarnwell::push::Gateway>, gw::GatewayPush) -> tw::Task<gw::PushOutcome> {
      co_return gw::PushOutcome::Sent;
    };
    notifier = Notifier::create(io.get_executor(), store, tarnwell::Hub(), nullptr, "computer-1", "studio", {},
                                std::move(seams));
    tw_bench::add_push_phones(store, count, crypto::random<32>(), {false, true, v2});
    // Read after the phones are added and kept, so loading the targets stays outside the timed
    // part.
    phones = store.push_targets();
    content.kind = "turn_done";
    content.title = "Fix the failing tests";
    content.subtitle = "Done · 3m";
    content.body = "Fixed the flaky timer test and the parser's off-by-one. 4 files changed.";
    content.thread = "chat:a1";
    content.category = "TW_DONE";
    content.computer_id = "computer-1";
    content.agent_id = "a1";
    raw = std::make_unique<tw_bench::RawCounterBump>((dir / "t.db").string());
  }
  // `store` is destroyed only after this body, so its database file is unlinked while still open,
  // which POSIX allows.
  ~Rig() {
    raw.reset();
    notifier.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_DeliverTo(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool v2 = state.range(1) != 0;
  Rig rig(count, v2);
  tarnwell::notify::DeliveryOptions options;
  options.key = "chat:a1:done";
  options.category = tw_protocol::notify::NotifyCategory::TurnDone;
  const crypto::Key key = crypto::random<32>();
  const crypto::Nonce nonce = crypto::random<12>();
  // The cipher writes the text plus a 16-byte tag, so 4,096 bytes hold a text of at most 4,080.
  std::string out(4096, '\0');
  // The content as the path writes it, as the template of nlohmann's.
  gw::NotificationContent shaped = rig.content;
  // Placeholder values: each raw delivery overwrites the badge, and for v2 the counter, in its
  // copy of the parsed shape.
  shaped.badge = 0;
  shaped.digest = gw::StateDigest{0, 0};
  if (v2) {
    shaped.v = 2;
    shaped.counter = 1;
  }
  const nlohmann::json shape = nlohmann::json::parse(tarnwell::notify::detail::encode(shaped));
  sqlite3* db = rig.raw->db();
  // Prepared once and reused through reset, so SQL compilation is not timed.
  sqlite3_stmt *agents = nullptr, *agent = nullptr, *away = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM agents WHERE archived_at IS NULL ORDER BY updated_at DESC", -1, &agents, nullptr);
  sqlite3_prepare_v2(db, "SELECT * FROM agents WHERE id = ?1", -1, &agent, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT state_json, ended_at, edits, tests, summary_json, active_json FROM away_sessions "
                     "WHERE device_id = ?1",
                     -1, &away, nullptr);
  auto raw_delivery = [&] {
    std::size_t kept = 0;
    for (const auto& p : rig.phones) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying; the id lives in `rig.phones`,
      // which outlasts the step.
      sqlite3_bind_text(away, 1, p.device_id.data(), static_cast<int>(p.device_id.size()), SQLITE_STATIC);
      // Counts phones without an away row. The count filters nothing: the sealing loop below still
      // visits every phone.
      kept += sqlite3_step(away) != SQLITE_ROW;
      sqlite3_reset(away);
    }
    std::uint32_t listed = 0;
    while (sqlite3_step(agents) == SQLITE_ROW) ++listed;
    sqlite3_reset(agents);
    sqlite3_bind_text(agent, 1, "a1", -1, SQLITE_STATIC);
    listed += sqlite3_step(agent) == SQLITE_ROW;
    // A SELECT stopped on a row holds its read transaction open until reset, and the v2 counter
    // bumps below write to this database.
    sqlite3_reset(agent);
    nlohmann::json content = shape;
    content["badge"] = 0;
    for (const auto& p : rig.phones) {
      std::optional<tw_bench::RawV2Header> header;
      if (v2) {
        const auto counter = rig.raw->next(p.device_id, p.handle, p.content_key);
        // Without a counter the phone is skipped before sealing, so no v2 push is built without
        // one.
        if (!counter) continue;
        content["counter"] = *counter;
        // The header carries the same counter as the JSON; for v1 it stays empty.
        header = tw_bench::RawV2Header{rig.content.kind, rig.content.computer_id, static_cast<std::uint64_t>(*counter)};
      }
      const auto sealed = tw_bench::raw_seal(p.content_key, content.dump(), header, options.key, p.collapse_hmac);
      if (!sealed) continue;
      gw::GatewayPush push;
      push.handle = p.handle;
      push.push_type = gw::PushType::Alert;
      push.collapse_id = sealed->collapse_id;
      push.key_id = sealed->key_id;
      push.ciphertext_b64 = sealed->ciphertext_b64;
      benchmark::DoNotOptimize(push);
    }
    // Using the sum keeps the compiler from dropping the counts.
    benchmark::DoNotOptimize(kept + listed);
  };
  tw_bench::against_raw(
      state,
      [&] {
        rig.notifier->deliver_to(nullptr, rig.content, options, rig.phones);
        // run() leaves the context stopped once it is out of work. Without restart() the next
        // run() would return immediately and the queued per-phone tasks would pile up.
        rig.io.restart();
        rig.io.run();
      },
      raw_delivery);
  // The statements must be finalized before `rig` goes out of scope and its raw connection is
  // closed.
  sqlite3_finalize(agents);
  sqlite3_finalize(agent);
  sqlite3_finalize(away);
  const auto floor_start = std::chrono::steady_clock::now();
  // Runs after the main measurement, with the same number of iterations.
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    for (int i = 0; i < count; ++i) {
      nlohmann::json j = {{"v", 1},           {"kind", rig.content.kind}, {"title", rig.content.title},
                          {"subtitle", *rig.content.subtitle}, {"body", rig.content.body},
                          {"thread", rig.content.thread},     {"computer_id", rig.content.computer_id}};
      const std::string text = j.dump();
      unsigned long long n = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n,
                                                reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                nullptr, 0, nullptr, nonce.data(), key.data());
      benchmark::DoNotOptimize(out.data());
      if (v2) {
        // Reset keeps bindings, so each step repeats the bump with the values already bound.
        sqlite3_step(rig.raw->statement());
        sqlite3_reset(rig.raw->statement());
      }
    }
  }
  // Time per delivery, not per phone: with 10 phones one unit covers 10 seals. The max avoids
  // dividing by zero.
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  // Items are phones, so 50 iterations with 100 phones count as 5,000.
  state.SetItemsProcessed(state.iterations() * count);
}
// Six runs: each phone count with v2 off and on, read back as range(0) and range(1).
BENCHMARK(BM_DeliverTo)->ArgsProduct({{1, 10, 100}, {0, 1}})->ArgNames({"phones", "v2"});

}  // namespace
