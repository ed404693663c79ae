#pragma once
// What the notifier benchmarks share: paired phones registered for push in
// a store, the raw baseline of the one store write a v2 seal adds (the
// counter bump, by bare sqlite3 on the same database file), and a phone's
// seal written with libsodium alone.
#include <sodium.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-daemon/src/store/sqlite.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tw_bench {

struct PushFeatures {
  bool collapse_hmac = false;
  bool live_sealed = false;
  bool command_len = false;
  bool seal_v2 = false;
};

// Pairs "phone-0" .. "phone-{count-1}", each registered for push with
// handle "h-{id}", content key `key` and `features`.
inline void add_push_phones(const tarnwell::store::Store& store, int count, const tw_protocol::push::crypto::Key& key,
                            PushFeatures features) {
  namespace crypto = tw_protocol::push::crypto;
  for (int i = 0; i < count; ++i) {
    const std::string id = "phone-" + std::to_string(i);
    store.record_device_pairing(id, "Phone", "ios", false);
    tarnwell::store::DevicePush p;
    p.apns_token = "t";
    p.env = "production";
    p.topic = "topic";
    p.phone_key = "pk";
    p.content_key = crypto::encode_b64(crypto::bytes(key));
    p.handle = "h-" + id;
    store.save_push(id, p);
    store.set_push_features(id, features.collapse_hmac, features.live_sealed, features.command_len, features.seal_v2);
  }
}

// The bare counter bump of "phone-0" on the database at `path`, and the
// store's own guarded bump of any phone (`next`).
class RawCounterBump {
 public:
  explicit RawCounterBump(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "UPDATE devices SET push_counter = push_counter + 1 WHERE id = 'phone-0' RETURNING push_counter",
                       -1, &st_, nullptr);
    sqlite3_prepare_v2(db_,
                       "UPDATE devices SET push_counter = push_counter + 1 "
                       "WHERE id = ?1 AND revoked_at IS NULL AND seal_v2 = 1 AND push_counter < 9223372036854775807 "
                       "AND EXISTS (SELECT 1 FROM device_push WHERE device_id = ?1 AND handle = ?2 AND content_key = ?3) "
                       "RETURNING push_counter",
                       -1, &guarded_, nullptr);
  }
  ~RawCounterBump() {
    sqlite3_finalize(st_);
    sqlite3_finalize(guarded_);
    sqlite3_close(db_);
  }
  std::optional<std::int64_t> next(std::string_view device, std::string_view handle, std::string_view content_key) {
    sqlite3_bind_text(guarded_, 1, device.data(), static_cast<int>(device.size()), SQLITE_STATIC);
    sqlite3_bind_text(guarded_, 2, handle.data(), static_cast<int>(handle.size()), SQLITE_STATIC);
    sqlite3_bind_text(guarded_, 3, content_key.data(), static_cast<int>(content_key.size()), SQLITE_STATIC);
    std::optional<std::int64_t> out;
    while (sqlite3_step(guarded_) == SQLITE_ROW) out = sqlite3_column_int64(guarded_, 0);
    sqlite3_reset(guarded_);
    return out;
  }
  sqlite3* db() const { return db_; }
  RawCounterBump(const RawCounterBump&) = delete;
  RawCounterBump& operator=(const RawCounterBump&) = delete;
  // The statement, ready to step and reset.
  sqlite3_stmt* statement() const { return st_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  sqlite3_stmt* guarded_ = nullptr;
};

// One phone's seal with libsodium alone: the content key decoded from
// base64; for v2 the seal and collapse keys derived by HKDF-SHA256 (two
// HMACs each), the header bound as associated data; ChaCha20-Poly1305 with
// a random nonce, the ciphertext in base64, the collapse id an HMAC in
// base64url cut to 22 (v1: the key itself unless the phone asks for the
// HMAC; the v1 label as associated data), the key id the first 8 bytes of the key's SHA-256.
struct RawSeal {
  std::string ciphertext_b64, collapse_id, key_id;
};
struct RawV2Header {
  std::string_view kind, computer_id;
  std::uint64_t counter = 0;
};
inline void raw_hkdf(unsigned char out[32], const unsigned char key[32], std::string_view info) {
  unsigned char zero[32] = {}, prk[32];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, zero, sizeof zero);
  crypto_auth_hmacsha256_update(&st, key, 32);
  crypto_auth_hmacsha256_final(&st, prk);
  const unsigned char one = 1;
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(info.data()), info.size());
  crypto_auth_hmacsha256_update(&st, &one, 1);
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(prk, sizeof prk);
}
inline std::string raw_b64(const unsigned char* p, std::size_t n, int variant) {
  std::string out(sodium_base64_encoded_len(n, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, variant);
  out.resize(out.size() - 1);
  return out;
}
inline std::optional<RawSeal> raw_seal(std::string_view key_b64, std::string_view plain,
                                       const std::optional<RawV2Header>& v2, std::string_view collapse_key,
                                       bool collapse_hmac) {
  unsigned char key[32];
  std::size_t len = 0;
  if (sodium_base642bin(key, sizeof key, key_b64.data(), key_b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != sizeof key)
    return std::nullopt;
  unsigned char seal_key[32], collapse_key_bytes[32];
  std::string aad;
  if (v2) {
    raw_hkdf(seal_key, key, "tarnwell-push-v2/seal");
    raw_hkdf(collapse_key_bytes, key, "tarnwell-push-v2/collapse");
    auto be64 = [&](std::uint64_t v) {
      for (int i = 7; i >= 0; --i) aad.push_back(static_cast<char>(v >> (8 * i)));
    };
    aad = "tarnwell-push-v2";
    be64(v2->kind.size());
    aad.append(v2->kind);
    be64(v2->computer_id.size());
    aad.append(v2->computer_id);
    be64(v2->counter);
  } else {
    aad = "tarnwell-push-v1";
    std::memcpy(seal_key, key, 32);
    std::memcpy(collapse_key_bytes, key, 32);
  }
  std::string sealed(12 + plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  auto* o = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(o, 12);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      o + 12, o + 12 + plain.size(), nullptr, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, o, seal_key);
  RawSeal out;
  out.ciphertext_b64 = raw_b64(o, sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  if (v2 || collapse_hmac) {
    unsigned char mac[32];
    crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(collapse_key.data()), collapse_key.size(),
                           collapse_key_bytes);
    out.collapse_id = raw_b64(mac, sizeof mac, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.collapse_id.resize(22);
  } else {
    out.collapse_id = collapse_key;
  }
  unsigned char digest[32];
  crypto_hash_sha256(digest, key, sizeof key);
  char hex[17];
  sodium_bin2hex(hex, sizeof hex, digest, 8);
  out.key_id = hex;
  sodium_memzero(seal_key, sizeof seal_key);
  sodium_memzero(collapse_key_bytes, sizeof collapse_key_bytes);
  return out;
}

// The statements a store runs, recorded with their values bound
// (`sqlite3_expanded_sql`) while `recording` is set, and run again on a raw
// sqlite3 connection to the same file: each text prepared once, then stepped
// through every row with each column read, as the store reads them.
class StatementReplay {
 public:
  StatementReplay(const tarnwell::store::Store& store, const std::string& path) : store_(store) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
    store_.with([&](tarnwell::store::sql::Connection& c) {
      sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, &StatementReplay::trace, this);
    });
  }
  ~StatementReplay() {
    store_.with([&](tarnwell::store::sql::Connection& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
    for (auto& [text, st] : prepared_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  StatementReplay(const StatementReplay&) = delete;
  StatementReplay& operator=(const StatementReplay&) = delete;

  // Records what `run` makes the store do.
  template <class Run>
  void record(Run&& run) {
    texts_.clear();
    recording_ = true;
    run();
    recording_ = false;
  }
  std::size_t statements() const { return texts_.size(); }
  // Runs the recorded statements again; the bytes read.
  std::size_t replay() {
    std::size_t bytes = 0;
    for (const auto& text : texts_) {
      sqlite3_stmt*& st = prepared_[text];
      if (!st) sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, nullptr);
      if (!st) continue;
      while (sqlite3_step(st) == SQLITE_ROW)
        for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
          sqlite3_column_text(st, c);
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        }
      sqlite3_reset(st);
    }
    return bytes;
  }

 private:
  static int trace(unsigned, void* ctx, void* p, void* x) {
    auto* self = static_cast<StatementReplay*>(ctx);
    if (!self->recording_ || std::string_view(static_cast<const char*>(x)).starts_with("--")) return 0;
    if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
      self->texts_.emplace_back(sql);
      sqlite3_free(sql);
    }
    return 0;
  }

  const tarnwell::store::Store& store_;
  sqlite3* db_ = nullptr;
  bool recording_ = false;
  std::vector<std::string> texts_;
  std::map<std::string, sqlite3_stmt*> prepared_;
};

}  // namespace tw_bench
