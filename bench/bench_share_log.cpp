// The shared session's log: a line written here and a line received (each
// one immediate transaction with signing or verification inside), the
// integrity walk of a full 512-line session, one page of 50 and the whole
// share.log answer. The appends and the page stand beside raw sqlite3 doing
// the bare insert or read of the same rows; the walk and the answer beside
// the same work done with the libraries directly (raw sqlite3 reading the
// same rows of the same file, libsodium hashing each line and checking its
// Ed25519 signature, nlohmann writing the answer), the bare read kept as
// `floor_ns`.
#include <sodium.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio.hpp"
#include <boost/asio/io_context.hpp>

#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/json/json.hpp"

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

// Each log line in both databases carries this one time, so no clock read enters the timings and
// the signed digests come out the same on each run.
constexpr std::int64_t kNow = 1'700'000'000'000;

// All 32 seed bytes are `b`, so a number names a repeatable key: host lines are signed with
// key(1), guest lines with key(2).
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
  // The last seq written, raised before each insert, so rows start at 1. It restarts with each
  // object while the primary key refuses a repeated (session_id, seq), so a Raw needs a fresh
  // file.
  std::int64_t seq = 0;
  explicit Raw(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    // In WAL mode with synchronous=NORMAL a commit does not wait for a disk sync, so the insert
    // itself weighs most in the baseline.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS share_log("
                 "session_id TEXT NOT NULL, seq INTEGER NOT NULL, at INTEGER NOT NULL, origin TEXT NOT NULL, "
                 "origin_seq INTEGER NOT NULL, side TEXT NOT NULL, event TEXT NOT NULL, detail TEXT NOT NULL, "
                 "prev TEXT NOT NULL, hash TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY(session_id, seq))",
                 nullptr, nullptr, nullptr);
    // ?2 fills both seq and origin_seq, and the other text columns are literals, so five values
    // are bound per row.
    sqlite3_prepare_v2(db, "INSERT INTO share_log VALUES (?1, ?2, ?3, 'host', ?2, 'host', 'joined', '', '', ?4, ?5)",
                       -1, &insert, nullptr);
    // The primary key's index serves both the session filter and the descending order, so no sort
    // is timed.
    sqlite3_prepare_v2(db, "SELECT * FROM share_log WHERE session_id = ?1 ORDER BY seq DESC LIMIT ?2", -1, &select,
                       nullptr);
  }
  // The statements go first: sqlite3_close refuses a connection that still has unfinalized ones
  // and leaves it open.
  ~Raw() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  void add(const std::string& sid) {
    // Filler as long as a hex SHA-256 (64) and a hex Ed25519 signature (128), so a raw row weighs
    // about what a real one does.
    static const std::string hash(64, 'a'), sig(128, 'b');
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, sid.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, ++seq);
    sqlite3_bind_int64(insert, 3, kNow);
    sqlite3_bind_text(insert, 4, hash.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, sig.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    // A reset keeps the bindings, but each call binds all five again before stepping, so a pointer
    // to an earlier caller's `sid` is not read.
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Returns the summed length of all 11 columns, which makes sqlite3 produce each value. Integers
  // count as text, so seq 512 adds 3 bytes.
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
        // A new session starts after 256 appends, the most one writer may have in a session: n = 0
        // to 255 go to "s-0", n = 256 opens "s-1".
        slog::append_local(store, "s-" + std::to_string(n++ / 256), ShareSide::Host, k, LogEvent::Extended,
                           ShareSide::Host, "30", kNow);
      },
      [&] { raw.add("s-raw"); });
}
// A fixed count stops the library from calling the function again and again to find one, and keeps
// the final table size the same between runs.
BENCHMARK(BM_AppendLocal)->Iterations(2000);

void BM_AppendRemote(benchmark::State& state) {
  tw::TempDir dir{"tw-bench-share-log"};
  Store store = Store::open((dir / "log.db").string());
  Raw raw((dir / "raw.db").string());
  const auto guest = key(2);
  constexpr int kLines = 2000;
  std::vector<ShareLogEntry> lines;
  for (int i = 1; i <= kLines; ++i) {
    // Guest lines are digested and signed here, ahead of the timed part, so the measured call
    // holds the receiver's work alone.
    const auto d = slog::origin_digest("s-1", ShareSide::Guest, static_cast<std::uint64_t>(i), kNow, ShareSide::Guest,
                                       LogEvent::FileRead, "src/main.cpp");
    // The signature is over the raw digest bytes. The hash field carries that digest in hex, not a
    // chain hash, and prev stays empty, since the chain belongs to the receiving side's copy.
    lines.push_back({"s-1", static_cast<std::uint64_t>(i), kNow, Where::Here, LogEvent::FileRead, "src/main.cpp", "",
                     sas::hex(d), guest.sign(d)});
  }
  std::size_t i = 0;
  tw_bench::against_raw(
      state,
      [&] { slog::append_remote(store, "s-1", ShareSide::Host, guest.public_key(), lines[i++ % kLines], kNow); },
      [&] { raw.add("s-raw"); });
}
// The count equals kLines, so a signed line is ready for each iteration.
BENCHMARK(BM_AppendRemote)->Iterations(2000);

// A full session: 256 lines of each writer.
struct FullLog {
  // Declared first because the next two members open files inside it, and so destroyed last, after
  // both of them.
  tw::TempDir dir{"tw-bench-share-log"};
  Store store = Store::open((dir / "log.db").string());
  Raw raw{(dir / "raw.db").string()};
  keys::SessionKey host = key(1), guest = key(2);
  // Each round adds a host line, then a guest line, so seq alternates between writers while
  // origin_seq counts per writer: round 3 gives seq 5 and 6, both with origin_seq 3.
  FullLog() {
    for (std::uint64_t i = 1; i <= 256; ++i) {
      slog::append_local(store, "s-1", ShareSide::Host, host, LogEvent::Extended, ShareSide::Host, "30", kNow);
      const auto d = slog::origin_digest("s-1", ShareSide::Guest, i, kNow, ShareSide::Guest, LogEvent::Asked, "");
      slog::append_remote(store, "s-1", ShareSide::Host, guest.public_key(),
                          {"s-1", i, kNow, Where::Here, LogEvent::Asked, "", "", sas::hex(d), guest.sign(d)}, kNow);
      // Two raw rows per round bring the bare table to the same 512 rows.
      raw.add("s-1");
      raw.add("s-1");
    }
  }
};

// The walk written with the libraries alone, over the project's own file:
// every line read back with raw sqlite3, its digest hashed with libsodium
// (the same labelled, length-prefixed fields), its Ed25519 signature checked
// against its writer's key, the chain hash recomputed and compared.
class RawChain {
 public:
  explicit RawChain(const std::string& path) {
    // A read-only open does not create a file, so the log must already exist when this object is
    // made.
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    // The walk and page queries list the same columns in the same order, so index 3 is origin and
    // 9 is hash in both. The walk goes oldest first, as each chain hash needs the one before it.
    sqlite3_prepare_v2(db_,
                       "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig "
                       "FROM share_log WHERE session_id = ?1 ORDER BY seq",
                       -1, &walk_, nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig "
                       "FROM share_log WHERE session_id = ?1 ORDER BY seq DESC LIMIT ?2",
                       -1, &page_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT state FROM share_session WHERE id = ?1", -1, &state_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT id, state FROM share_session ORDER BY updated_at DESC, id", -1, &sessions_,
                       nullptr);
  }
  ~RawChain() {
    for (auto* st : {walk_, page_, state_, sessions_}) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  // A copy would finalize the same statements and close the same connection twice.
  RawChain(const RawChain&) = delete;
  RawChain& operator=(const RawChain&) = delete;

  // Walks the session from its first line and stops at the first one that fails a check. A session
  // without lines counts as intact.
  bool intact(const std::string& sid, const unsigned char* host, const unsigned char* guest) {
    if (crypto_core_ed25519_is_valid_point(host) != 1 || crypto_core_ed25519_is_valid_point(guest) != 1) return false;
    sqlite3_bind_text(walk_, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_STATIC);
    bool ok = true;
    std::int64_t line = 0, hosts = 0, guests = 0;
    // The link to the line before is kept twice, as bytes for hashing and as text for comparing.
    // They differ at the start: the first line hashes 32 zero bytes, yet its stored prev must be
    // empty.
    unsigned char prev[32] = {};
    std::string prev_text;
    while (ok && sqlite3_step(walk_) == SQLITE_ROW) {
      const std::string_view origin = text(walk_, 3), hash = text(walk_, 9), sig = text(walk_, 10);
      const bool by_host = origin == "host";
      std::int64_t& count = by_host ? hosts : guests;
      const std::int64_t seq = sqlite3_column_int64(walk_, 1), origin_seq = sqlite3_column_int64(walk_, 4);
      // seq must rise by one over the session and origin_seq by one per writer: host, guest, host
      // gives seq 1, 2, 3 and origin_seq 1, 1, 2. A gap, repeat or swap fails here.
      ok = (by_host || origin == "guest") && seq == line + 1 && text(walk_, 8) == prev_text && origin_seq == ++count;
      unsigned char digest[32], signature[64], chained[32];
      crypto_hash_sha256_state st;
      // The field order is part of the digest. Neither seq nor prev goes in, so a writer can sign
      // a line without knowing its place in the other side's chain.
      begin(st, "tarnwell-share-log/1");
      prefixed(st, text(walk_, 0));
      prefixed(st, origin);
      number(st, origin_seq);
      number(st, sqlite3_column_int64(walk_, 2));
      prefixed(st, text(walk_, 5));
      prefixed(st, text(walk_, 6));
      prefixed(st, text(walk_, 7));
      crypto_hash_sha256_final(&st, digest);
      // The length test comes before decoding, so exactly 64 bytes are expected, and a line that
      // has already failed skips the costly signature check.
      ok = ok && sig.size() == 128 &&
           sodium_hex2bin(signature, 64, sig.data(), sig.size(), nullptr, nullptr, nullptr) == 0 &&
           crypto_sign_verify_detached(signature, digest, 32, by_host ? host : guest) == 0;
      // These three parts have fixed sizes (32, 32 and 64 bytes), so they need no length prefix.
      begin(st, "tarnwell-share-chain/1");
      crypto_hash_sha256_update(&st, prev, 32);
      crypto_hash_sha256_update(&st, digest, 32);
      crypto_hash_sha256_update(&st, signature, 64);
      crypto_hash_sha256_final(&st, chained);
      char hex[65];
      sodium_bin2hex(hex, sizeof hex, chained, 32);
      ok = ok && hash == std::string_view(hex, 64);
      std::memcpy(prev, chained, 32);
      // Copied, because `hash` points into sqlite3's row and is gone after the next step.
      prev_text.assign(hash);
      line = seq;
    }
    // Also reached after a failed line, where the statement is part-way through; without the reset
    // the next call could not rebind it or start from the first row.
    sqlite3_reset(walk_);
    return ok;
  }

  // share.log's answer: the newest session's stored identity read, the
  // chain walked, the first page of 50 written as the answer's JSON.
  std::string answer() {
    std::string sid;
    // Copied into `sid` before the reset, which ends the life of the column's text.
    if (sqlite3_step(sessions_) == SQLITE_ROW) sid = text(sessions_, 0);
    sqlite3_reset(sessions_);
    sqlite3_bind_text(state_, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_STATIC);
    nlohmann::json identity;
    // Without a stored session `identity` stays null and the first key read below throws, so
    // answer() needs a share_session row.
    if (sqlite3_step(state_) == SQLITE_ROW) identity = nlohmann::json::parse(text(state_, 0));
    sqlite3_reset(state_);
    unsigned char host[32], guest[32];
    for (std::size_t i = 0; i < 32; ++i) {
      host[i] = identity["host"][i].get<unsigned char>();
      guest[i] = identity["guest"][i].get<unsigned char>();
    }
    // Decides "on" for each entry: with a host viewer, lines whose side is "host" are "here" and
    // the others "there".
    const std::string viewer = identity["side"].get<std::string>();
    const bool ok = intact(sid, host, guest);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    sqlite3_bind_text(page_, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_STATIC);
    // One row more than the page shows, so older lines are noticed without a count query.
    sqlite3_bind_int(page_, 2, 51);
    while (sqlite3_step(page_) == SQLITE_ROW) {
      if (entries.size() == 50) break;
      entries.push_back({{"session_id", text(page_, 0)},
                         {"seq", sqlite3_column_int64(page_, 1)},
                         {"at", sqlite3_column_int64(page_, 2)},
                         {"on", text(page_, 5) == viewer ? "here" : "there"},
                         {"event", text(page_, 6)},
                         {"detail", text(page_, 7)},
                         {"prev", text(page_, 8)},
                         {"hash", text(page_, 9)},
                         {"sig", text(page_, 10)}});
    }
    // A statement is busy after returning a row and idle once it has run out, so this must be read
    // before the reset. With 51 or more lines the loop breaks on row 51 and the result is true;
    // with exactly 50 the last step ends the query and it is false.
    const bool older = entries.size() == 50 && sqlite3_stmt_busy(page_);
    sqlite3_reset(page_);
    return nlohmann::ordered_json{{"entries", std::move(entries)}, {"has_older", older}, {"intact", ok}}.dump();
  }

 private:
  // The view lasts until the statement's next step or reset. The text is fetched before its length
  // because fetching may convert the value.
  static std::string_view text(sqlite3_stmt* st, int c) {
    return {reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
            static_cast<std::size_t>(sqlite3_column_bytes(st, c))};
  }
  static void u32(crypto_hash_sha256_state& st, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    crypto_hash_sha256_update(&st, b, 4);
  }
  // The zero byte closes the label, so one label cannot run on into the data hashed after it.
  static void begin(crypto_hash_sha256_state& st, std::string_view label) {
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    const unsigned char zero = 0;
    crypto_hash_sha256_update(&st, &zero, 1);
  }
  // The length in front keeps field borders in the hash: without it "ab", "c" and "a", "bc" would
  // give the same digest.
  static void prefixed(crypto_hash_sha256_state& st, std::string_view field) {
    u32(st, static_cast<std::uint32_t>(field.size()));
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(field.data()), field.size());
  }
  // Hashed as an 8-byte field, highest byte first, whatever the machine's byte order: 256 becomes
  // six zero bytes, 1, 0.
  static void number(crypto_hash_sha256_state& st, std::int64_t v) {
    u32(st, 8);
    const auto u = static_cast<std::uint64_t>(v);
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(u >> (56 - 8 * i));
    crypto_hash_sha256_update(&st, b, 8);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *walk_ = nullptr, *page_ = nullptr, *state_ = nullptr, *sessions_ = nullptr;
};

// The path, then the same work with the libraries (`ratio`), then the bare
// read of the rows (`floor_ns`, `floor_ratio`).
template <class Ours, class Raw, class Floor>
void against_raw_and_floor(benchmark::State& state, Ours&& ours, Raw&& raw, Floor&& floor) {
  // Has to come first: it runs the timed loop that fixes the iteration count and sets the `ratio`
  // and `raw_ns` counters used below.
  tw_bench::against_raw(state, std::forward<Ours>(ours), std::forward<Raw>(raw));
  const auto n = static_cast<std::int64_t>(state.iterations());
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < n; ++i) floor();
  const double floor_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(std::max<std::int64_t>(n, 1));
  state.counters["floor_ns"] = floor_ns;
  // `ratio` times `raw_ns` gives back our own time per iteration: 1.5 × 2000 ns over a floor of
  // 500 ns is 6. A zero floor reports 0 instead of dividing.
  state.counters["floor_ratio"] = floor_ns > 0 ? state.counters["ratio"] * state.counters["raw_ns"] / floor_ns : 0;
}

void BM_Verify512(benchmark::State& state) {
  FullLog log;
  RawChain chain((log.dir / "log.db").string());
  const std::string sid = "s-1";
  const auto host = log.host.public_key(), guest = log.guest.public_key();
  // A walk that refused the log would stop early and time fewer than 512 lines, so the run is
  // marked as failed.
  if (!chain.intact(sid, host.data(), guest.data())) state.SkipWithError("the raw walk refused the log");
  against_raw_and_floor(
      state, [&] { benchmark::DoNotOptimize(slog::verify(log.store, sid, host, guest)); },
      [&] { benchmark::DoNotOptimize(chain.intact(sid, host.data(), guest.data())); },
      [&] { benchmark::DoNotOptimize(log.raw.read(sid, 512)); });
}
BENCHMARK(BM_Verify512);

void BM_Page50(benchmark::State& state) {
  FullLog log;
  // The raw side reads 51 rows: the page of 50 and the one that shows whether older lines exist.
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
// chain walked, then the first page of 50 and the answer's JSON written.
void BM_ShareLogMethod512(benchmark::State& state) {
  FullLog log;
  // The log was filled without a session row, so one is added with the identity text that answer()
  // parses. As the sole row it is also the newest.
  log.store.with([&](tarnwell::store::sql::Connection& c) {
    auto st = c.prepare("INSERT INTO share_session(id, state, updated_at) VALUES ('s-1', ?1, 1)");
    st.bind_all(slog::identity_text({ShareSide::Host, log.host.public_key(), log.guest.public_key()}));
    st.run();
  });
  // The loop is not run here: log_page is called directly on this thread, and the manager gets no
  // endpoint.
  boost::asio::io_context io;
  auto m = tarnwell::share::manager::Manager::create(io.get_executor(), nullptr, "Studio", log.store,
                                                     tarnwell::hub::Hub());
  const tw_protocol::share::GetShareLog params{};
  RawChain chain((log.dir / "log.db").string());
  // Both answers are compared once before timing, as parsed JSON, so key order and spacing do not
  // matter but any differing value does.
  if (nlohmann::json::parse(chain.answer()) != nlohmann::json::parse(tw_protocol::json::write_text(m->log_page(params))))
    state.SkipWithError("the raw answer differs from the manager's");
  against_raw_and_floor(
      state, [&] { benchmark::DoNotOptimize(tw_protocol::json::write_text(m->log_page(params))); },
      [&] { benchmark::DoNotOptimize(chain.answer()); },
      [&] { benchmark::DoNotOptimize(log.raw.read("s-1", 512)); });
}
BENCHMARK(BM_ShareLogMethod512);

}  // namespace
