/*
 * Runs key-store code against a private Keychain folder and an in-memory log. Sandbox installs
 * both in SetUp and takes them out in TearDown; they are process-wide settings, so a test that
 * skipped either step would affect the next one. MapSettings stands where the real store would and
 * can be told to refuse writes, while CapturedLog keeps what the code logged for later comparison.
 */
#pragma once
// Shared by the key-store tests: settings in a map standing in for the
// store's, a log capture, and secrets filled with one byte.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/src/keychain.hpp"
#include "tw-daemon/src/keystore.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace keystore_fixture {

namespace ks = tarnwell::keystore;

struct CapturedLog : tw::log::Backend {
  struct Line {
    std::string target, message;
    tw::log::Fields fields;
  };
  std::mutex mu;
  std::vector<Line> lines;
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  void write(tw::log::Level, std::string_view target, std::string_view message, const tw::log::Fields& f) override {
    std::lock_guard l(mu);
    lines.push_back({std::string(target), std::string(message), f});
  }
  int count(std::string_view message) {
    std::lock_guard l(mu);
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const Line& line) { return line.message == message; }));
  }
  // Returns copies made under the lock, so the caller can inspect them while other threads go on
  // logging.
  std::vector<Line> unavailable() {
    std::lock_guard l(mu);
    std::vector<Line> out;
    for (auto& line : lines)
      if (line.message == "login Keychain unavailable; using the existing key storage") out.push_back(line);
    return out;
  }
};

struct MapSettings : ks::MarkerSettings {
  // The transparent comparator lets find take a string_view without building a std::string first.
  std::map<std::string, std::string, std::less<>> values;
  bool flag = true;
  bool fail_writes = false;
  std::optional<std::string> get_setting(std::string_view key) override {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void set_setting(std::string_view key, std::string_view value) override {
    // Throws before the map is touched, so a refused write leaves the old value in place.
    if (fail_writes) throw tw::Error("database is locked");
    values[std::string(key)] = std::string(value);
  }
  bool keychain() const override { return flag; }
};

inline ks::Secret secret_of(unsigned char b) {
  ks::Secret s;
  s.fill(b);
  return s;
}

// A test with a private Keychain folder under its own temporary folder and
// the log captured; forced Keychain statuses are undone after each test.
class Sandbox : public ::testing::Test {
 protected:
  explicit Sandbox(const char* folder) : dir_(folder) {}
  void SetUp() override {
    tw::platform::keychain::set_root_for_testing(dir_.path() / "kc");
    ks::platform::reset_reported_for_testing();
    tw::log::set_backend(&log_);
  }
  void TearDown() override {
    // log_ dies with the fixture, so the logger must let go of it first.
    tw::log::set_backend(nullptr);
    tw::platform::keychain::force_status_for_testing(std::nullopt);
    tw::platform::keychain::set_root_for_testing(std::nullopt);
  }

  tw::TempDir dir_;
  CapturedLog log_;
};

}  // namespace keystore_fixture
