// Live activities: content states built and sealed per phone by
// `Notifier::live_dispatch` for 10 and 100 phones holding an update token
// (the dispatch's store reads, the per-phone name, away mode and sealing,
// and the per-phone tasks, whose posts are stubbed), against the same work
// with the libraries: the store's statements of one dispatch (recorded with
// their values) run again on raw sqlite3, and per phone nlohmann writing
// the sealed part, libsodium sealing it and Base64 (`tw_bench::raw_seal`),
// and the content state written with it; a bare dump and AEAD per phone
// stays as `floor_ns`. And the pacing: how many pushes 1,000 changes of one
// agent within 10 s (virtual time) cause.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>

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
using tarnwell::notify::LiveTarget;
using tarnwell::notify::Notifier;
using tarnwell::notify::State;

struct Rig {
  fs::path dir;
  tarnwell::store::Store store;
  boost::asio::io_context io;
  std::shared_ptr<Notifier> notifier;
  std::atomic<std::uint64_t> posts{0};
  crypto::Key key = crypto::random<32>();

  static fs::path temp_dir() {
    fs::path d = fs::temp_directory_path() / ("tw-bench-live-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }

  explicit Rig(int phones) : dir(temp_dir()), store(tarnwell::store::Store::open((dir / "t.db").string())) {
    Notifier::Seams seams;
    seams.post = [this](std::shared_ptr<tarnwell::push::Gateway>, gw::GatewayPush) -> tw::Task<gw::PushOutcome> {
      ++posts;
      co_return gw::PushOutcome::Sent;
    };
    auto gateway = tarnwell::push::Gateway::create("https://127.0.0.1:9", tarnwell::push::SigningKey(crypto::Key{}));
    notifier = Notifier::create(io.get_executor(), store, tarnwell::Hub(), gateway, "computer-1", "studio", {},
                                std::move(seams));
    tw_bench::add_push_phones(store, phones, key, {false, true, true, false});
    for (int i = 0; i < phones; ++i) store.set_live_activity("phone-" + std::to_string(i), "a1", std::string(64, 'a'));
  }
  ~Rig() {
    notifier.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void run() {
    io.restart();
    io.run();
  }
};

gw::LiveSealed sealed_part() {
  gw::LiveSealed s;
  s.title = "Fix the failing tests";
  s.computer = "studio";
  s.kind = "edit";
  s.target = "src/parser/expression.cpp";
  s.provider = "claude";
  return s;
}

void BM_LiveDispatch(benchmark::State& state) {
  const int phones = static_cast<int>(state.range(0));
  Rig rig(phones);
  rig.notifier->with_state([](State& s) { s.live.agents["a1"].started = 1'750'000'000.0; });
  tw_protocol::json::Value plain = tw_protocol::json::Value::object();
  plain["phase"] = "running";
  plain["started"] = 1'750'000'000.0;
  const gw::LiveSealed sealed = sealed_part();
  const nlohmann::json raw_sealed = {{"title", "Fix the failing tests"}, {"computer", "studio"}, {"kind", "edit"},
                                     {"target", "src/parser/expression.cpp"}, {"provider", "claude"},
                                     {"agent", "a1"}, {"phase", "running"}};
  std::string out(512, '\0');
  auto dispatch = [&] {
    // Forgetting the last content lets every dispatch send.
    rig.notifier->with_state([](State& s) { s.live.agents["a1"].last.reset(); });
    rig.notifier->live_dispatch(LiveTarget::agent("a1", false), plain, sealed, false, false, false);
    rig.run();
  };
  tw_bench::StatementReplay replay(rig.store, (rig.dir / "t.db").string());
  replay.record(dispatch);
  const auto targets = rig.store.push_targets();
  const nlohmann::json raw_plain = {{"phase", "running"}, {"started", 1'750'000'000.0}};
  tw_bench::against_raw(
      state, dispatch,
      [&] {
        benchmark::DoNotOptimize(replay.replay());
        for (const auto& phone : targets) {
          const auto box = tw_bench::raw_seal(phone.content_key, raw_sealed.dump(), std::nullopt, "", false);
          if (!box) continue;
          nlohmann::json content_state = raw_plain;
          content_state["sealed"] = box->ciphertext_b64;
          benchmark::DoNotOptimize(content_state);
        }
      });
  state.counters["statements"] = static_cast<double>(replay.statements());
  const auto floor_start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount k = 0; k < state.iterations(); ++k) {
    for (int i = 0; i < phones; ++i) {
      const std::string text = raw_sealed.dump();
      unsigned char nonce[12];
      randombytes_buf(nonce, sizeof nonce);
      unsigned long long len = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                                reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                nullptr, 0, nullptr, nonce, rig.key.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["floor_ns"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations() * phones);
}
BENCHMARK(BM_LiveDispatch)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// 1,000 changes of one agent, 10 ms apart on the virtual clock: the pushes
// they cause (one phone): the five-second pacing keeps them to one per 5 s.
void BM_LivePacing(benchmark::State& state) {
  tw::VirtualClock clock(1'750'000'000'000);
  Rig rig(1);
  ag::AgentSummary a;
  a.id = "a1";
  a.short_name = "Fix the failing tests";
  a.cwd = "/work/projects/tarnwell";
  a.status = ag::AgentStatus::Running;
  rig.store.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
  std::uint64_t pushes = 0;
  for (auto _ : state) {
    rig.posts = 0;
    for (int i = 0; i < 1000; ++i) {
      a.activity = ag::Activity{"edit", "file-" + std::to_string(i)};
      rig.store.update_agent(a);
      rig.notifier->live_agent_own(a);
      clock.advance(std::chrono::milliseconds(10));
      rig.io.restart();
      rig.io.poll();
    }
    clock.advance(std::chrono::seconds(5));
    rig.run();
    pushes = rig.posts;
  }
  state.counters["pushes"] = static_cast<double>(pushes);
}
BENCHMARK(BM_LivePacing)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
