// Delivering one notification with `Notifier::deliver_to` to 1, 10 and 100
// phones (v1 and v2 seals): the per-phone filter with its away lookup, the
// agent counts, enrichment, sealing with the v2 counter write, and the
// per-phone tasks, whose posts are stubbed. The raw baseline does per phone
// what sealing must at least do: nlohmann's dump of the content, the bare
// libsodium AEAD and, for v2, one raw sqlite3 counter update.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "bench/push_phones.hpp"
#include "bench/ratio.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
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
  std::vector<tarnwell::store::PushTarget> phones;
  gw::NotificationContent content;
  std::unique_ptr<tw_bench::RawCounterBump> raw;

  static fs::path temp_dir() {
    fs::path d = fs::temp_directory_path() / ("tw-bench-notify-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }

  Rig(int count, bool v2) : dir(temp_dir()), store(tarnwell::store::Store::open((dir / "t.db").string())) {
    Notifier::Seams seams;
    seams.post = [](std::shared_ptr<tarnwell::push::Gateway>, gw::GatewayPush) -> tw::Task<gw::PushOutcome> {
      co_return gw::PushOutcome::Sent;
    };
    notifier = Notifier::create(io.get_executor(), store, tarnwell::Hub(), nullptr, "computer-1", "studio", {},
                                std::move(seams));
    tw_bench::add_push_phones(store, count, crypto::random<32>(), {false, true, v2});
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
  std::string out(4096, '\0');
  tw_bench::against_raw(
      state,
      [&] {
        rig.notifier->deliver_to(nullptr, rig.content, options, rig.phones);
        rig.io.restart();
        rig.io.run();
      },
      [&] {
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
            sqlite3_step(rig.raw->statement());
            sqlite3_reset(rig.raw->statement());
          }
        }
      });
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DeliverTo)->ArgsProduct({{1, 10, 100}, {0, 1}})->ArgNames({"phones", "v2"});

}  // namespace
