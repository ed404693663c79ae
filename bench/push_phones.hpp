#pragma once
// What the notifier benchmarks share: paired phones registered for push in
// a store, and the raw baseline of the one store write a v2 seal adds (the
// counter bump, by bare sqlite3 on the same database file).
#include <sqlite3.h>

#include <string>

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

// The bare counter bump of "phone-0" on the database at `path`.
class RawCounterBump {
 public:
  explicit RawCounterBump(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "UPDATE devices SET push_counter = push_counter + 1 WHERE id = 'phone-0' RETURNING push_counter",
                       -1, &st_, nullptr);
  }
  ~RawCounterBump() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  RawCounterBump(const RawCounterBump&) = delete;
  RawCounterBump& operator=(const RawCounterBump&) = delete;
  // The statement, ready to step and reset.
  sqlite3_stmt* statement() const { return st_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace tw_bench
