// The push signing key across starts, on the Linux key-store files, with the
// legacy `push_key` file in its every state and forced failures.
#include "tw-daemon/src/push/key.hpp"
#include "tw-daemon/tests/keystore_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>

#include "platform/src/keychain.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace TW_UNIT_ID {

namespace ks = tarnwell::keystore;
namespace kc = tw::platform::keychain;
namespace crypto = tw_protocol::push::crypto;
namespace fs = std::filesystem;

namespace {

// Must equal the logged text exactly, since the tests count its occurrences.
const char kMoved[] = "the push signing key now lives only in the login Keychain";

using keystore_fixture::MapSettings;
using keystore_fixture::secret_of;

std::string hex_of(const ks::Secret& s) { return crypto::hex({reinterpret_cast<const char*>(s.data()), s.size()}); }
std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Keys are compared by their public halves. The secret must not be longer than a Key, as the copy
// does not check.
crypto::PublicKey public_of(const ks::Secret& s) {
  crypto::Key k;
  std::copy(s.begin(), s.end(), k.begin());
  return crypto::SigningKey(k).public_key();
}

// Each test gets a sandbox folder with the legacy file in it and settings held in memory.
class PushKey : public keystore_fixture::Sandbox {
 protected:
  PushKey() : Sandbox("push-key") {}
  void put_file(std::string_view text, unsigned mode = 0600) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode changes. The separate chmod makes the mode exact whatever the umask is.
    std::ofstream(file_, std::ios::binary) << text;
    ::chmod(file_.c_str(), mode);
  }
  std::string file_text() { return tw::read_file(file_); }
  // What the code under test left behind, so a forgotten temporary file would show up. The kc
  // folder is left out, and the names are sorted because directory order is unspecified.
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename() != "kc") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path file_ = dir_ / "push_key";
  MapSettings settings_;
};

TEST_F(PushKey, SituationsAcrossStarts) {
  const ks::Secret K = secret_of(0xA1), F = secret_of(0xB2);
  struct Case {
    const char* what;
    std::optional<ks::Secret> item;     // the Keychain item before the start
    bool usable;                        // the key store answers
    std::optional<std::string> file;    // the legacy file before the start
    std::optional<std::string> written; // the key store's written marker
    // expected
    std::optional<ks::Secret> seed;     // none: a fresh one, the same as written to the file
    // An empty text here does not mean an empty file: it stands for a fresh seed, whose digits
    // cannot be known beforehand.
    std::optional<std::string> file_after;  // none: the file is gone
    bool logged_moved;
  };
  // Each load runs as version 1.0.0. While the marker names that same version, the file is kept as
  // a copy of the item and rewritten if it holds another seed. A marker of 0.9.0 means a different
  // version wrote the item and this one can still read it, so the file is removed and the move
  // logged.
  const Case cases[] = {
      {"no item, no file: a new seed goes to the key store and the file", {}, true, {}, {}, {}, "", false},
      {"key store unusable, file present: the file's seed, the file stays", {}, false, hex_of(F), {}, F, hex_of(F),
       false},
      {"no item, file present: the file's seed, put in the key store", {}, true, hex_of(F), {}, F, hex_of(F), false},
      {"a trailing line feed and upper-case digits are read", {}, true, "  " + upper(hex_of(F)) + "\n", {}, F,
       "  " + upper(hex_of(F)) + "\n", false},
      {"item present, not moved, no file: the file is written", K, true, {}, "1.0.0", K, hex_of(K), false},
      {"item present, not moved, other seed in the file: overwritten", K, true, hex_of(F), "1.0.0", K, hex_of(K),
       false},
      {"item present, same seed in the file: left as it is", K, true, hex_of(K) + "\n", "1.0.0", K,
       hex_of(K) + "\n", false},
      {"item written by another version: moved, the file goes", K, true, hex_of(K), "0.9.0", K, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "kc");
    fs::remove(file_);
    // Lifted before the item is put in place, or a failure forced by the previous row would hit
    // the preparation too.
    kc::force_status_for_testing(std::nullopt);
    settings_.values.clear();
    if (c.written) settings_.values["keychain.written:push.sender"] = *c.written;
    if (c.item) ks::platform::set("push.sender", *c.item);
    if (c.file) put_file(*c.file);
    if (!c.usable) kc::force_status_for_testing(kc::status_auth_failed);
    // The log runs on through all rows, so only the difference is compared.
    const int moved_before = log_.count(kMoved);

    const crypto::SigningKey key = tarnwell::push::load_or_create_key(file_, settings_, "1.0.0");

    kc::force_status_for_testing(std::nullopt);
    if (c.file_after) {
      ASSERT_TRUE(fs::exists(file_));
      EXPECT_EQ(tw::file_mode(file_), 0600u);
      const std::string text = file_text();
      if (c.file_after->empty()) {  // a fresh seed: 64 lower-case digits, no line feed
        ASSERT_EQ(text.size(), 64u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
      } else {
        EXPECT_EQ(text, *c.file_after);
      }
    } else {
      EXPECT_FALSE(fs::exists(file_));
    }
    // A fresh seed is taken from the file, which exists in that row; the key returned must match
    // what was saved.
    const ks::Secret seed = c.seed ? *c.seed : *ks::decode_seed(file_text());
    EXPECT_EQ(key.public_key(), public_of(seed));
    EXPECT_EQ(log_.count(kMoved) - moved_before, c.logged_moved ? 1 : 0);
    // In the row with the forced failure the seed could not be stored, so there is nothing to
    // compare.
    if (c.usable) {
      EXPECT_EQ(ks::platform::get("push.sender"), seed);
    }
    EXPECT_EQ(folder(), (c.file_after ? std::vector<std::string>{"push_key"} : std::vector<std::string>{}));

    // The next start finds the same key and changes nothing.
    const std::optional<std::string> before = c.file_after ? std::optional(file_text()) : std::nullopt;
    // The second start meets the same failure as the first, so the file alone must give the same
    // key.
    if (!c.usable) kc::force_status_for_testing(kc::status_auth_failed);
    const crypto::SigningKey again = tarnwell::push::load_or_create_key(file_, settings_, "1.0.0");
    kc::force_status_for_testing(std::nullopt);
    EXPECT_EQ(again.public_key(), key.public_key());
    EXPECT_EQ(fs::exists(file_) ? std::optional(file_text()) : std::nullopt, before);
    // Still measured from before the first start: a move is logged once, not at every start.
    EXPECT_EQ(log_.count(kMoved) - moved_before, c.logged_moved ? 1 : 0);
  }
}

TEST_F(PushKey, FileFaults) {
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  // An empty file counts as corrupted, not as absent, so it does not lead to a new seed. In the
  // last row the 64 digits are good, but the stray byte makes the read itself fail, hence the
  // other message.
  const Case cases[] = {
      {"63 digits", std::string(63, 'a'), file_.string() + " is corrupted"},
      {"65 digits", std::string(65, 'a'), file_.string() + " is corrupted"},
      {"not hexadecimal", std::string(63, 'a') + "g", file_.string() + " is corrupted"},
      {"empty", "", file_.string() + " is corrupted"},
      {"not UTF-8", std::string(64, 'a') + "\xff", "cannot read " + file_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_file(c.content);
    try {
      tarnwell::push::load_or_create_key(file_, settings_, "1.0.0");
      ADD_FAILURE() << "loaded";
    } catch (const tw::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // A damaged file must stay as it was: writing a new seed over it would destroy what might
    // still be recovered.
    EXPECT_EQ(file_text(), c.content);  // nothing lost
    EXPECT_EQ(ks::platform::get("push.sender"), std::nullopt);
  }
}

TEST_F(PushKey, OpenFileIsMadeOwnerOnly) {
  put_file(hex_of(secret_of(3)), 0644);
  tarnwell::push::load_or_create_key(file_, settings_, "1.0.0");
  EXPECT_EQ(tw::file_mode(file_), 0600u);

  // A permission change that fails for any reason but absence stops the start.
  std::ofstream(dir_ / "plain") << "x";
  // A path below a regular file fails with "not a directory", which is different from a missing
  // file and so must not be taken for a first start.
  EXPECT_THROW(tarnwell::push::load_or_create_key(dir_ / "plain" / "push_key", settings_, "1.0.0"), tw::Error);
}

TEST_F(PushKey, FailedWriteLeavesNoTemporaryFile) {
  // A file-size limit of 16 bytes makes the 64-digit write fail part way.
  settings_.flag = false;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process. When it is ignored, the write returns an error
  // instead, which is what the test needs.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The error is kept and checked only after the limit and the handler are restored, because a
  // failing ASSERT would return and leave both in place for later tests.
  std::optional<tw::Error> failure;
  try {
    tarnwell::push::load_or_create_key(file_, settings_, "1.0.0");
  } catch (const tw::Error& e) {
    failure = e;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "cannot write " + file_.string());
  ASSERT_FALSE(failure->causes().empty());
  EXPECT_NE(failure->causes()[0].find("File too large"), std::string::npos) << failure->causes()[0];
  // Neither a partial push_key nor a temporary file may remain; a short file would count as
  // corrupted at the next start.
  EXPECT_EQ(folder(), std::vector<std::string>{});
}

TEST_F(PushKey, SecretMovedAwayWithoutACopyIsAnError) {
  settings_.flag = false;
  // The marker says the secret was moved and there is no file. A fresh seed would quietly give
  // this computer another key, so the load must fail instead.
  settings_.values["keychain.moved:push.sender"] = "0.9.0";
  try {
    tarnwell::push::load_or_create_key(file_, settings_, "1.0.0");
    ADD_FAILURE() << "loaded";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(),
              "this computer's push.sender key is in the login Keychain, which this build cannot read; start the "
              "signed Tarnwell app");
  }
  // The failed start must not leave a new file either, since a later start would take its seed for
  // the real one.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PushKey, OverTheStore) {
  // A database outside the default place keeps away from the Keychain: the file is the only copy.
  auto store = tarnwell::store::Store::open((dir_ / "t.db").string());
  ASSERT_FALSE(store.keychain());
  const auto first = tarnwell::push::load_or_create_key(file_, store);
  // The second load has only the file to go by, so equal keys show that the first one saved its
  // seed there.
  const auto second = tarnwell::push::load_or_create_key(file_, store);
  EXPECT_EQ(first.public_key(), second.public_key());
  EXPECT_EQ(first.public_key(), public_of(*ks::decode_seed(file_text())));
  EXPECT_EQ(ks::platform::get("push.sender"), std::nullopt);
}

}  // namespace

}  // namespace TW_UNIT_ID
