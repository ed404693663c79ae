/*
 * Drives a keychain that keeps each item as a file under a root folder, in a subfolder per
 * service, through storing, finding and removing. The fixture points the keychain at a root inside
 * its own temporary directory before a test and afterwards clears that root and any forced status,
 * so a test must store the items it needs. The root's default location is checked apart from the
 * fixture, since it depends on the environment.
 */
#include "platform/src/keychain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "tw-protocol/src/base/files.hpp"

namespace kc = tw::platform::keychain;
namespace fs = std::filesystem;

namespace {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { kc::set_root_for_testing(root()); }
  // Both overrides are set through free functions and would outlive the fixture, so they are
  // cleared even when an ASSERT ended the test early.
  void TearDown() override {
    kc::set_root_for_testing(std::nullopt);
    kc::force_status_for_testing(std::nullopt);
  }
  fs::path root() const { return dir_.path() / "share" / "tarnwell-keychain"; }
  tw::TempDir dir_{"kc"};
};

TEST_F(KeychainTest, StoresReplacesAndRemovesItemsPrivately) {
  EXPECT_EQ(kc::find("svc", "a").status, kc::status_item_not_found);
  // The length 3 keeps the leading NUL; without it the literal would convert to an empty string.
  EXPECT_EQ(kc::store("svc", "a", std::string("\0\x01x", 3)), kc::status_ok);
  auto f = kc::find("svc", "a");
  ASSERT_EQ(f.status, kc::status_ok);
  EXPECT_EQ(f.data, std::string("\0\x01x", 3));
  EXPECT_EQ(tw::file_mode(root()), 0700u);
  EXPECT_EQ(tw::file_mode(root() / "svc"), 0700u);
  EXPECT_EQ(tw::file_mode(root() / "svc" / "a"), 0600u);

  EXPECT_EQ(kc::store("svc", "a", "second"), kc::status_ok);
  EXPECT_EQ(kc::find("svc", "a").data, "second");
  EXPECT_EQ(kc::find("other", "a").status, kc::status_item_not_found);

  EXPECT_EQ(kc::remove("svc", "a"), kc::status_ok);
  EXPECT_EQ(kc::find("svc", "a").status, kc::status_item_not_found);
  EXPECT_EQ(kc::remove("svc", "a"), kc::status_item_not_found);
}

TEST_F(KeychainTest, NamesNeverLeaveTheServiceFolder) {
  for (const std::string& name : std::vector<std::string>{"..", ".", "../escape", "a/b", "push.content.dev-1", std::string("n\0ul", 4), "é"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(kc::store("svc", name, "v:" + name), kc::status_ok);
    EXPECT_EQ(kc::find("svc", name).data, "v:" + name);
  }
  // Everything landed inside the service folder, one file per name.
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root())) files += e.is_regular_file();
  EXPECT_EQ(files, 7u);
  // Joined unescaped to the service folder, "../escape" would have landed here.
  EXPECT_FALSE(fs::exists(root() / "escape"));
  EXPECT_EQ(kc::store("svc", "", "x"), kc::status_param);
  EXPECT_EQ(kc::find("", "x").status, kc::status_param);
}

TEST_F(KeychainTest, RefusesItemsThatAreNotPrivate) {
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& root);
  };
  const Case cases[] = {
      {"folder readable by others", [](const fs::path& r) { ::chmod((r / "svc").c_str(), 0755); }},
      {"root readable by group", [](const fs::path& r) { ::chmod(r.c_str(), 0750); }},
      {"item readable by others", [](const fs::path& r) { ::chmod((r / "svc" / "k").c_str(), 0644); }},
      {"item is a link",
       [](const fs::path& r) {
         // The target keeps the item's content and private mode, so the link alone is the reason
         // for refusal.
         fs::rename(r / "svc" / "k", r / "svc" / "target");
         fs::create_symlink(r / "svc" / "target", r / "svc" / "k");
       }},
      {"item is a folder",
       [](const fs::path& r) {
         fs::remove(r / "svc" / "k");
         fs::create_directory(r / "svc" / "k");
         ::chmod((r / "svc" / "k").c_str(), 0700);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a root, or the store below would meet what the previous case
    // spoiled.
    fs::remove_all(root());
    ASSERT_EQ(kc::store("svc", "k", "secret"), kc::status_ok);
    c.spoil(root());
    auto f = kc::find("svc", "k");
    EXPECT_NE(f.status, kc::status_ok);
    // A spoiled item must not look absent: refusal and a missing item stay distinct.
    EXPECT_NE(f.status, kc::status_item_not_found);
    EXPECT_TRUE(f.data.empty());
    EXPECT_NE(kc::store("svc", "k", "other"), kc::status_ok);
  }
}

TEST_F(KeychainTest, ForcedStatusFailsEveryCallWithoutTouchingFiles) {
  ASSERT_EQ(kc::store("svc", "k", "secret"), kc::status_ok);
  kc::force_status_for_testing(kc::status_interaction_not_allowed);
  EXPECT_EQ(kc::find("svc", "k").status, kc::status_interaction_not_allowed);
  EXPECT_EQ(kc::store("svc", "k", "new"), kc::status_interaction_not_allowed);
  EXPECT_EQ(kc::remove("svc", "k"), kc::status_interaction_not_allowed);
  kc::force_status_for_testing(std::nullopt);
  // The old value shows that neither the forced store nor the forced remove reached the file.
  EXPECT_EQ(kc::find("svc", "k").data, "secret");
}

TEST(KeychainRoot, FollowsTheDataHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because a later setenv may invalidate the pointer getenv gave.
  std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(kc::root_folder(), fs::path("/x/data/tarnwell-keychain"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // A relative value is not used as the base, though the last folder name stays the same.
  EXPECT_EQ(kc::root_folder().filename(), "tarnwell-keychain");
  EXPECT_NE(kc::root_folder(), fs::path("relative/tarnwell-keychain"));
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
