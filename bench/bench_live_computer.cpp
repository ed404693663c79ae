// The computer-wide live activity: `agent_upsert` events handled per second
// the way the notifier's hub subscriber handles them (`live_agent_own`, then
// `live_computer`), with 20 interactive agents and 3 phones that show the
// computer activity and each agent's own one (posts stubbed, every event 5 s
// after the last on a virtual clock, so none is held back by the pacing);
// against the same work with the libraries: the store's statements of one
// such event (the agent's update, the reads; recorded with their values) run
// again on raw sqlite3, and per phone and activity nlohmann writing the
// content, libsodium sealing it and Base64 (`tw_bench::raw_seal`); the agent
// rows read and a bare dump and AEAD per phone stay as `floor_ns`.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "bench/push_phones.hpp"
#include "bench/ratio.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace {

namespace gw = tw_protocol::push;
namespace ag = tw_protocol::agent;
namespace crypto = tw_protocol::push::crypto;
namespace fs = std::filesystem;
using tarnwell::notify::Notifier;

// With an agent's own activity and the computer's on each phone, one event concerns 2 * 3 = 6
// contents.
constexpr int kAgents = 20;
constexpr int kPhones = 3;

// Each event changes one agent's row, moves the clock, calls the notifier twice and then polls the
// io context, so that tasks ready by then run inside the measured round.
void BM_ComputerUpsert(benchmark::State& state) {
  tw::VirtualClock clock(1'750'000'000'000);
  const fs::path dir = fs::temp_directory_path() / ("tw-bench-computer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string db = (dir / "t.db").string();
  // Declared outside the block below because the post stub keeps a reference to it and must not
  // outlive it.
  std::atomic<std::uint64_t> posts{0};
  {
    auto store = tarnwell::store::Store::open(db);
    boost::asio::io_context io;
    Notifier::Seams seams;
    seams.post = [&posts](std::shared_ptr<tarnwell::push::Gateway>, gw::GatewayPush) -> tw::Task<gw::PushOutcome> {
      ++posts;
      co_return gw::PushOutcome::Sent;
    };
    // An empty list keeps the host's real disks out of the measurement.
    seams.disks = [] { return std::vector<tw::platform::DiskSample>{}; };
    auto gateway = tarnwell::push::Gateway::create("https://127.0.0.1:9", tarnwell::push::SigningKey(crypto::Key{}));
    auto notifier =
        Notifier::create(io.get_executor(), store, tarnwell::Hub(), gateway, "computer-1", "studio", {}, std::move(seams));
    const crypto::Key key = crypto::random<32>();
    tw_bench::add_push_phones(store, kPhones, key, {false, false, true, false});

    std::vector<ag::AgentSummary> agents;
    for (int i = 0; i < kAgents; ++i) {
      ag::AgentSummary a;
      a.id = "agent-" + std::to_string(i);
      a.short_name = "Fix the failing tests " + std::to_string(i);
      a.cwd = "/work/projects/tarnwell";
      a.status = ag::AgentStatus::Running;
      a.activity = ag::Activity{"edit", "src/parser/expression.cpp"};
      // Times one millisecond apart leave no ties when rows are ordered by updated_at; agent-19
      // starts as the newest.
      a.updated_at = 1'750'000'000'000 + i;
      store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
      store.update_agent(a);
      agents.push_back(a);
    }
    for (int p = 0; p < kPhones; ++p) {
      const std::string phone = "phone-" + std::to_string(p);
      store.set_setting("live.computer:" + phone, "true");
      // Each phone gets one token for the computer and one for each of the 20 agents, so whichever
      // agent's turn it is, every phone has two activities to update.
      store.set_live_activity(phone, "computer", std::string(64, 'c'));
      for (const auto& a : agents) store.set_live_activity(phone, a.id, std::string(64, 'a'));
    }

    sqlite3* raw = nullptr;
    // This connection serves only the floor loop; the replay is given the database path
    // separately.
    sqlite3_open(db.c_str(), &raw);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(raw, "SELECT * FROM agents WHERE archived_at IS NULL ORDER BY updated_at DESC", -1, &rows,
                       nullptr);
    const nlohmann::json content = {
        {"phase", "running"},   {"started", 1'750'000'000.0}, {"runningCount", kAgents}, {"waitingCount", 0},
        {"computer", "studio"}, {"agents", nlohmann::json::array({{{"id", "agent-0"}, {"title", "Fix the failing"}},
                                                                  {{"id", "agent-1"}, {"title", "Fix the failing"}},
                                                                  {{"id", "agent-2"}, {"title", "Fix the failing"}}})}};
    // Must hold the dumped content, under 300 bytes here, plus the 16-byte tag the AEAD appends.
    std::string sealed(1024, '\0');
    std::uint64_t n = 0;
    auto upsert = [&] {
      // The agents take turns: n = 21 picks agent-1 and gives it the target "src/file-21.cpp". The
      // new target makes every event's content differ from the last one.
      ag::AgentSummary& a = agents[n % kAgents];
      a.activity->target = "src/file-" + std::to_string(n++) + ".cpp";
      // The row is stored before the notifier is called, because live_computer takes no agent and
      // depends on what the store holds.
      store.update_agent(a);
      clock.advance(std::chrono::seconds(5));
      notifier->live_agent_own(a);
      notifier->live_computer();
      // A context that ran out of work stays stopped until restarted. poll runs only what is
      // ready, whereas run would also wait for pending timers.
      io.restart();
      io.poll();
    };
    tw_bench::StatementReplay replay(store, db);
    replay.record(upsert);
    // Recording runs a real event, whose posts must not count towards posts_per_event.
    posts = 0;
    // Read once, outside the timing: the loop needs only the phones' content keys, and the replay
    // already repeats the store's own reads.
    const auto targets = store.push_targets();
    tw_bench::against_raw(state, upsert, [&] {
      benchmark::DoNotOptimize(replay.replay());
      for (const auto& phone : targets)
        for (int k = 0; k < 2; ++k) {  // the agent's activity and the computer's
          const auto box = tw_bench::raw_seal(phone.content_key, content.dump(), std::nullopt, "", false);
          if (!box) continue;
          nlohmann::json content_state = {{"phase", "running"}, {"sealed", box->ciphertext_b64}};
          benchmark::DoNotOptimize(content_state);
        }
    });
    state.counters["statements"] = static_cast<double>(replay.statements());
    const auto floor_start = std::chrono::steady_clock::now();
    // Runs after the timed loop, when the iteration count is final, and repeats that many rounds
    // to get a mean per event.
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
      while (sqlite3_step(rows) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(rows, 0));
      sqlite3_reset(rows);
      for (int p = 0; p < 2 * kPhones; ++p) {
        const std::string text = content.dump();
        unsigned char nonce[12];
        // Every seal uses the same key, so each needs a fresh nonce.
        randombytes_buf(nonce, sizeof nonce);
        unsigned long long len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &len,
                                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                  nullptr, 0, nullptr, nonce, key.data());
        benchmark::DoNotOptimize(sealed.data());
      }
    }
    state.counters["floor_ns"] =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations());
    // Three phones with two activities each allow up to 6 posts per event; a lower figure means
    // some pushes were held back or skipped.
    state.counters["posts_per_event"] =
        state.iterations() > 0 ? static_cast<double>(posts) / static_cast<double>(state.iterations()) : 0;
    sqlite3_finalize(rows);
    sqlite3_close(raw);
    // The timers are stopped first because run returns only when no work is left, and a pending
    // timer would keep it waiting.
    notifier->stop_timers();
    io.restart();
    io.run();
  }
  // The block above has closed the store and both raw users of the file by now. With the error
  // code, a failed removal doesn't throw.
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ComputerUpsert)->Unit(benchmark::kMicrosecond);

}  // namespace
