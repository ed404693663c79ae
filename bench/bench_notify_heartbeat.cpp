// One heartbeat pass's own work for 10, 100 and 1,000 phones on v2 seals
// (each needs a fresh notice at every pass): reading the push targets and
// each phone's away mode, counting the work, sealing the went-offline notice
// per phone (enrichment, the v2 counter write, the AEAD) and writing the
// heartbeat body; the POST itself is left out. The raw baseline does per
// phone what must at least happen: nlohmann's dump of the notice, the bare
// libsodium AEAD and one raw sqlite3 counter update, then one dump of the
// body.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "bench/push_phones.hpp"
#include "bench/ratio.hpp"
#include "tw-daemon/src/away/policy.hpp"
#include "tw-daemon/src/notify/heartbeat.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace {

namespace gw = tw_protocol::push;
namespace crypto = tw_protocol::push::crypto;
namespace fs = std::filesystem;
using tarnwell::notify::Notifier;

struct Rig {
  fs::path dir;
  tarnwell::store::Store store;
  boost::asio::io_context io;
  std::shared_ptr<Notifier> notifier;
  std::unique_ptr<tw_bench::RawCounterBump> raw;

  explicit Rig(int count)
      : dir(fs::temp_directory_path() / ("tw-bench-heartbeat-" + std::to_string(::getpid()))),
        store((fs::create_directories(dir), tarnwell::store::Store::open((dir / "t.db").string()))) {
    notifier = Notifier::create(io.get_executor(), store, tarnwell::Hub(), nullptr, "computer-1", "studio", {});
    tw_bench::add_push_phones(store, count, crypto::random<32>(), {false, false, true});
    raw = std::make_unique<tw_bench::RawCounterBump>((dir / "t.db").string());
  }
  ~Rig() {
    raw.reset();
    notifier.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_HeartbeatPass(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Rig rig(count);
  const crypto::Key key = crypto::random<32>();
  const crypto::Nonce nonce = crypto::random<12>();
  std::string out(4096, '\0');
  tw_bench::against_raw(
      state,
      [&] {
        const auto targets = rig.store.push_targets();
        const auto [working, due] = rig.notifier->work();
        std::vector<tarnwell::store::PushTarget> phones;
        for (const auto& t : targets) {
          const auto mode = tarnwell::away::mode(rig.store, t.device_id);
          if (!mode || *mode == tw_protocol::away::AwayMode::ShortBreak) phones.push_back(t);
        }
        gw::GatewayHeartbeat body;
        body.interval_s = tarnwell::notify::kHeartbeatIntervalS;
        body.grace_s = tarnwell::notify::kHeartbeatGraceS;
        body.offline = rig.notifier->offline_payloads(phones, working + 1, due);
        const std::string text = tw_protocol::json::write_text(body);
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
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
          sqlite3_step(rig.raw->statement());
          sqlite3_reset(rig.raw->statement());
          std::string b64(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
          sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(out.data()), n,
                            sodium_base64_VARIANT_ORIGINAL);
          b64.pop_back();  // the terminating zero
          offline.push_back({{"handle", "h"}, {"ciphertext_b64", std::move(b64)}});
        }
        const std::string text = nlohmann::json{{"interval_s", 30}, {"grace_s", 120}, {"offline", offline}}.dump();
        benchmark::DoNotOptimize(text.data());
      });
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_HeartbeatPass)->Arg(10)->Arg(100)->Arg(1000)->ArgName("phones");

}  // namespace
