// The shared session's log: a line written here and a line received (each
// one immediate transaction with signing or verification inside), the
// integrity walk of a full 512-line session, one page of 50 and the whole
// share.log answer, each beside raw sqlite3 doing the bare insert or read of
// the same rows.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/ratio.hpp"
#include <boost/asio/io_context.hpp>

#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace {

namespace slog = tarnwell::share::log;
namespace keys = tarnwell::share::keys;
namespace sas = tarnwell::share::sas;
using tarnwell::store::Store;
using tw_protocol::share::LogEvent;
using tw_protocol::share::LogFilter;
using tw_protocol::share::ShareLogEntry;
using tw_protocol::share::ShareSide;
using tw_protocol::share::Where;

constexpr std::int64_t kNow = 1'700'000'000'000;

keys::SessionKey key(std::uint8_t b) {
  sas::Bytes32 s{};
  s.fill(b);
  return keys::SessionKey::from_seed(s);
}

// The bare table and statements the raw baseline uses.
struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  std::int64_t seq = 0;
  explicit Raw(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS share_log("
                 "session_id TEXT NOT NULL, seq INTEGER NOT NULL, at INTEGER NOT NULL, origin TEXT NOT NULL, "
                 "origin_seq INTEGER NOT NULL, side TEXT NOT NULL, event TEXT NOT NULL, detail TEXT NOT NULL, "
                 "prev TEXT NOT NULL, hash TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY(session_id, seq))",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO share_log VALUES (?1, ?2, ?3, 'host', ?2, 'host', 'joined', '', '', ?4, ?5)",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM share_log WHERE session_id = ?1 ORDER BY seq DESC LIMIT ?2", -1, &select,
                       nullptr);
  }
  ~Raw() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  void add(const std::string& sid) {
    static const std::string hash(64, 'a'), sig(128, 'b');
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, sid.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, ++seq);
    sqlite3_bind_int64(insert, 3, kNow);
    sqlite3_bind_text(insert, 4, hash.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, sig.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  std::size_t read(const std::string& sid, int limit) {
    std::size_t bytes = 0;
    sqlite3_bind_text(select, 1, sid.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(select, 2, limit);
    while (sqlite3_step(select) == SQLITE_ROW)
      for (int c = 0; c < 11; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, c));
    sqlite3_reset(select);
    return bytes;
  }
};

void BM_AppendLocal(benchmark::State& state) {
  tw::TempDir dir{"tw-bench-share-log"};
  Store store = Store::open((dir / "log.db").string());
  Raw raw((dir / "raw.db").string());
  const auto k = key(1);
  int n = 0;
  tw_bench::against_raw(
      state,
      [&] {
        slog::append_local(store, "s-" + std::to_string(n++ / 256), ShareSide::Host, k, LogEvent::Extended,
                           ShareSide::Host, "30", kNow);
      },
      [&] { raw.add("s-raw"); });
}
BENCHMARK(BM_AppendLocal)->Iterations(2000);

void BM_AppendRemote(benchmark::State& state) {
  tw::TempDir dir{"tw-bench-share-log"};
  Store store = Store::open((dir / "log.db").string());
  Raw raw((dir / "raw.db").string());
  const auto guest = key(2);
  constexpr int kLines = 2000;
  std::vector<ShareLogEntry> lines;
  for (int i = 1; i <= kLines; ++i) {
    const auto d = slog::origin_digest("s-1", ShareSide::Guest, static_cast<std::uint64_t>(i), kNow, ShareSide::Guest,
                                       LogEvent::FileRead, "src/main.cpp");
    lines.push_back({"s-1", static_cast<std::uint64_t>(i), kNow, Where::Here, LogEvent::FileRead, "src/main.cpp", "",
                     sas::hex(d), guest.sign(d)});
  }
  std::size_t i = 0;
  tw_bench::against_raw(
      state,
      [&] { slog::append_remote(store, "s-1", ShareSide::Host, guest.public_key(), lines[i++ % kLines], kNow); },
      [&] { raw.add("s-raw"); });
}
BENCHMARK(BM_AppendRemote)->Iterations(2000);

// A full session: 256 lines of each writer.
struct FullLog {
  tw::TempDir dir{"tw-bench-share-log"};
  Store store = Store::open((dir / "log.db").string());
  Raw raw{(dir / "raw.db").string()};
  keys::SessionKey host = key(1), guest = key(2);
  FullLog() {
    for (std::uint64_t i = 1; i <= 256; ++i) {
      slog::append_local(store, "s-1", ShareSide::Host, host, LogEvent::Extended, ShareSide::Host, "30", kNow);
      const auto d = slog::origin_digest("s-1", ShareSide::Guest, i, kNow, ShareSide::Guest, LogEvent::Asked, "");
      slog::append_remote(store, "s-1", ShareSide::Host, guest.public_key(),
                          {"s-1", i, kNow, Where::Here, LogEvent::Asked, "", "", sas::hex(d), guest.sign(d)}, kNow);
      raw.add("s-1");
      raw.add("s-1");
    }
  }
};

void BM_Verify512(benchmark::State& state) {
  FullLog log;
  tw_bench::against_raw(
      state,
      [&] {
        benchmark::DoNotOptimize(slog::verify(log.store, "s-1", log.host.public_key(), log.guest.public_key()));
      },
      [&] { benchmark::DoNotOptimize(log.raw.read("s-1", 512)); });
}
BENCHMARK(BM_Verify512);

void BM_Page50(benchmark::State& state) {
  FullLog log;
  tw_bench::against_raw(
      state,
      [&] {
        benchmark::DoNotOptimize(
            slog::page(log.store, "s-1", ShareSide::Host, LogFilter::All, std::nullopt, std::nullopt, true));
      },
      [&] { benchmark::DoNotOptimize(log.raw.read("s-1", 51)); });
}
BENCHMARK(BM_Page50);

// share.log as the manager answers it: the stored identity read, the whole
// chain walked, then the first page of 50; the baseline reads the 512 rows.
void BM_ShareLogMethod512(benchmark::State& state) {
  FullLog log;
  log.store.with([&](tarnwell::store::sql::Connection& c) {
    auto st = c.prepare("INSERT INTO share_session(id, state, updated_at) VALUES ('s-1', ?1, 1)");
    st.bind_all(slog::identity_text({ShareSide::Host, log.host.public_key(), log.guest.public_key()}));
    st.run();
  });
  boost::asio::io_context io;
  auto m = tarnwell::share::manager::Manager::create(io.get_executor(), nullptr, "Studio", log.store,
                                                     tarnwell::hub::Hub());
  const tw_protocol::share::GetShareLog params{};
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(m->log_page(params)); },
      [&] { benchmark::DoNotOptimize(log.raw.read("s-1", 512)); });
}
BENCHMARK(BM_ShareLogMethod512);

}  // namespace
