// The folder scope on temporary trees with HOME pointing into them: paths
// that are no folder, the disk, the home folder and above, secret names,
// ".git/config", private locations below the home folder (also with no
// home), symbolic links into them, and this computer's key store folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "tw-daemon/src/share/scope.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace TW_UNIT_ID {

namespace scope = tarnwell::share::scope;
namespace fs = std::filesystem;

namespace {

// Sets or unsets an environment variable for the fixture's lifetime.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // An empty `old_` means the variable was unset before, so it is unset again; one that held an
  // empty string is set back to empty. An `EnvVar` local to a test is destroyed before the
  // fixture's members, so nested overrides of HOME unwind in the right order.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

const std::string kSecrets = "this folder holds secrets and cannot be shared";

class ShareScope : public ::testing::Test {
 protected:
  // Declaration order matters: `home` is built from `dir`, and `home_var` from `home`. `dir` is
  // made canonical because a temporary folder may itself sit behind a symbolic link, and the tests
  // compare `home` paths with the resolved root.
  tw::TempDir dir{"tw-share-scope"};
  fs::path home = fs::canonical(dir.path()) / "Users" / "ada";
  EnvVar home_var{"HOME", home.string()};
  // Unset so that a value from the developer's own environment can't move the data folder away
  // from the temporary home.
  EnvVar data_var{"XDG_DATA_HOME", std::nullopt};

  void SetUp() override { fs::create_directories(home); }

  fs::path folder(const std::string& rel) {
    fs::create_directories(home / rel);
    return home / rel;
  }
  // Returns an empty string when the folder is accepted. Only `tw::Error` is caught, so any other
  // exception fails the test, and the error's causes are dropped.
  static std::string error_of(const std::string& path) {
    try {
      scope::Scope s(path);
      return "";
    } catch (const tw::Error& e) {
      return e.message();
    }
  }
};

TEST_F(ShareScope, PathsThatAreNotFolders) {
  EXPECT_EQ(error_of(""), "the shared folder must be an absolute path");
  EXPECT_EQ(error_of("projects/app"), "the shared folder must be an absolute path");
  EXPECT_EQ(error_of("./app"), "the shared folder must be an absolute path");
  EXPECT_EQ(error_of((home / "missing").string()), "the shared folder does not exist");
  // The link itself exists but its target doesn't, so the answer must come from following it.
  fs::create_symlink(home / "nowhere", home / "dangling");
  EXPECT_EQ(error_of((home / "dangling").string()), "the shared folder does not exist");
  // Built again without `error_of` to reach the causes. That the constructor throws for this path
  // is already checked above; this block alone would pass silently if it didn't.
  try {
    scope::Scope s((home / "missing").string());
  } catch (const tw::Error& e) {
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find("os error"), std::string::npos) << e.causes()[0];
  }
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the check.
  std::ofstream(home / "notes.txt") << "x";
  EXPECT_EQ(error_of((home / "notes.txt").string()), "the shared folder is not a folder");
}

TEST_F(ShareScope, DiskAndHome) {
  EXPECT_EQ(error_of("/"), "a whole disk cannot be shared");
  EXPECT_EQ(error_of("/.."), "a whole disk cannot be shared");
  fs::create_directory_symlink("/", home / "disk");
  EXPECT_EQ(error_of((home / "disk").string()), "a whole disk cannot be shared");

  const std::string above = "the home folder, or a folder above it, cannot be shared";
  EXPECT_EQ(error_of(home.string()), above);
  EXPECT_EQ(error_of(home.string() + "/"), above);
  EXPECT_EQ(error_of((home / "..").string()), above);
  EXPECT_EQ(error_of(home.parent_path().string()), above);
  fs::create_directory_symlink(home, dir.path() / "me");
  EXPECT_EQ(error_of((dir.path() / "me").string()), above);

  const fs::path app = folder("projects/app");
  // The trailing "/./" must not leak into the result: the root equals the plain path and the name
  // is "app", not "." or empty.
  const scope::Scope s(app.string() + "/./");
  EXPECT_EQ(s.root(), app);
  EXPECT_EQ(s.name(), "app");
  // A sibling of the home folder is not above it.
  fs::create_directories(home.parent_path() / "bob");
  EXPECT_EQ(error_of((home.parent_path() / "bob").string()), "");
  fs::create_directories(home.parent_path() / "ad");
  EXPECT_EQ(error_of((home.parent_path() / "ad").string()), "");  // a prefix of the text, not a component
}

TEST_F(ShareScope, SecretNames) {
  // Every row is created as a folder, even names typical of files such as "server.key", because a
  // plain file would be refused earlier with another message.
  struct Case {
    std::string rel;
    bool secret;
  } cases[] = {
      {"work/.SSH", true},         {"work/.ssh/keys", true},       {"work/.env.production", true},
      {"work/certs.PEM", true},    {"work/.env", true},            {"work/prod.env", true},
      {"work/.env.local", true},   {"work/id_ed25519.pub", true},  {"work/server.key", true},
      {"work/login.keychain-db", true}, {"work/.AWS", true},       {"work/Passwords.kdbx/x", true},
      {"work/repo/.git/config", true},  {"work/repo/.git/Config/x", true}, {"work/.password-store", true},
      {"work/environment", false}, {"work/.envoy", false},         {"work/repo/.git", false},
      {"work/repo/config", false}, {"work/repo/.git/hooks", false}, {"work/keys", false},
      {"work/.git-credentials", true}, {"work/_netrc", true},      {"work/app.p12", true},
  };
  // The rows share one tree and add to it. "work/repo/.git" is accepted although an earlier row
  // put "config" inside it, so the check looks at the path's own components and not at what the
  // folder contains.
  for (const Case& c : cases)
    EXPECT_EQ(error_of(folder(c.rel).string()), c.secret ? kSecrets : "") << c.rel;
}

TEST_F(ShareScope, PrivateLocationsBelowHome) {
  struct Case {
    std::string rel;
    bool secret;
  } cases[] = {
      {"Library/Application Support/Google/Default", true},
      {"library/application support/BRAVESOFTWARE", true},
      {".config/gh", true},
      {".tarnwell", true},
      {".claude/projects", true},
      {".local/share/keyrings", true},
      {"AppData/Roaming", true},
      {"Library/Keychains", true},
      {"Library/Group Containers/x", true},
      {"Library/Application Support/Code", false},
      {"Library/Logs", false},
      {"Library", false},
      {".local/share", false},
      {"projects/.config-tools", false},
      {"projects/Library/Keychains", false},  // not directly below the home folder
  };
  // Here too the order tells something: "Library" and ".local/share" are accepted after
  // "Library/Keychains" and ".local/share/keyrings" were created below them.
  for (const Case& c : cases)
    EXPECT_EQ(error_of(folder(c.rel).string()), c.secret ? kSecrets : "") << c.rel;
}

TEST_F(ShareScope, LinksIntoSecretsAreFollowed) {
  const fs::path gh = folder(".config/gh");
  const fs::path ssh = folder("work/.ssh");
  // Neither link name is secret in itself, so a refusal can only come from the resolved target.
  fs::create_directory_symlink(gh, home / "gh-link");
  fs::create_directory_symlink(ssh, home / "plain");
  EXPECT_EQ(error_of((home / "gh-link").string()), kSecrets);
  EXPECT_EQ(error_of((home / "plain").string()), kSecrets);

  // A home reached through a link: its resolved form is checked too.
  fs::create_directory_symlink(home, dir.path() / "home-link");
  // `gh` is spelled through the real path while HOME now goes through the link, so comparing the
  // two texts alone would not place `gh` below the home folder.
  EnvVar linked("HOME", (dir.path() / "home-link").string());
  EXPECT_EQ(error_of(gh.string()), kSecrets);
  EXPECT_EQ(error_of(folder("projects/x").string()), "");
}

TEST_F(ShareScope, KeyStoreFolder) {
  const fs::path store = folder(".local/share/tarnwell-keychain/tarnwell");
  EXPECT_EQ(error_of(store.string()), kSecrets);
  EXPECT_EQ(error_of(store.parent_path().string()), kSecrets);
  // Lies beside "Users", outside the home folder, so no rule relative to home can refuse it; only
  // XDG_DATA_HOME leads to the key store here. "other" shows that the data folder's remaining
  // content stays shareable.
  const fs::path data = fs::canonical(dir.path()) / "data";
  fs::create_directories(data / "tarnwell-keychain" / "svc");
  fs::create_directories(data / "other");
  EnvVar xdg("XDG_DATA_HOME", data.string());
  EXPECT_EQ(error_of((data / "tarnwell-keychain" / "svc").string()), kSecrets);
  EXPECT_EQ(error_of((data / "other").string()), "");
}

TEST_F(ShareScope, NoHome) {
  EnvVar unset("HOME", std::nullopt);
  EXPECT_EQ(error_of("/"), "a whole disk cannot be shared");
  // The same path is refused as the home folder while HOME is set.
  EXPECT_EQ(error_of(home.string()), "");  // nothing is above "/" but the disk itself
  EXPECT_EQ(error_of(folder(".config").string()), "");  // not below the home any more
  // With "/" as home the private locations sit directly below the root.
  EXPECT_TRUE(scope::holds_secrets("/Library/Keychains", "/"));
  EXPECT_TRUE(scope::holds_secrets("/library/keychains/login", "/"));
  EXPECT_TRUE(scope::holds_secrets("/.config", "/"));
  EXPECT_FALSE(scope::holds_secrets("/Library/Logs", "/"));
  EXPECT_FALSE(scope::holds_secrets("/srv/app", "/"));
}

TEST(ShareScopePaths, NormalizeAndParts) {
  EXPECT_EQ(scope::normalize("/a/./b/../c/"), fs::path("/a/c"));
  // ".." at the root stays at the root instead of failing or leaving a ".." behind.
  EXPECT_EQ(scope::normalize("/../a/.."), fs::path("/"));
  EXPECT_EQ(scope::normalize("/a/b/../../.."), fs::path("/"));
  // Unlike `normalize`, `parts` keeps ".." and drops only "."; lower-casing goes beyond ASCII,
  // turning the bytes C3 87 (Ç) into C3 A7 (ç).
  EXPECT_EQ(scope::parts("/Users/Ada/./X\xc3\x87/../y"),
            (std::vector<std::string>{"/", "users", "ada", "x\xc3\xa7", "..", "y"}));
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, encoded as EF BF BD,
  // instead of raising an error.
  EXPECT_EQ(scope::parts("/a\xff"), (std::vector<std::string>{"/", "a\xef\xbf\xbd"}));
}

}  // namespace

}  // namespace TW_UNIT_ID
