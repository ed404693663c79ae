#include "platform/src/code_identity.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tw-protocol/src/base/files.hpp"

namespace fs = std::filesystem;
using tw::platform::same_code;
using tw::platform::same_code_files;

namespace {

// When started as a helper (a copy of this test program, see below), connect
// to the socket named in the environment, send one byte, wait for the
// answer and leave before any test runs.
[[maybe_unused]] const bool helper_ran = [] {
  const char* path = std::getenv("TW_CODE_IDENTITY_CONNECT");
  if (!path) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
  char c = 'x';
  if (::write(fd, &c, 1) != 1) ::_exit(4);
  ::read(fd, &c, 1);
  ::_exit(0);
}();

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

// A copy of this executable with its build identity changed in place.
void write_patched_copy(const fs::path& to) {
  std::string bytes = tw::read_file(self_exe());
  std::string marker = "\x7fTW-BUILD-IDENTITY:" + std::string(tw::platform::build_identity());
  size_t at = 0;
  int patched = 0;
  while ((at = bytes.find(marker, at)) != std::string::npos) {
    bytes[at + marker.size() - 1] ^= 1;
    ++patched;
  }
  ASSERT_GT(patched, 0);
  tw::write_file_atomic(to, bytes, 0700);
}

TEST(CodeIdentity, ComparesExecutables) {
  tw::TempDir dir("ci");
  const fs::path self = self_exe();
  fs::copy_file(self, dir / "copy");
  fs::copy_file(self, dir / "grown");
  { std::ofstream(dir / "grown", std::ios::app) << "extra bytes after the program"; }
  write_patched_copy(dir / "patched");
  { std::ofstream(dir / "plain") << "not a program"; }
  std::error_code ec;
  fs::create_hard_link(self, dir / "hard", ec);
  struct Case {
    const char* what;
    fs::path other;
    bool same;
  };
  const Case cases[] = {
      {"the very file", self, true},
      {"a copy (same content)", dir / "copy", true},
      {"another build carrying the same identity", dir / "grown", true},
      {"another build identity", dir / "patched", false},
      {"an unrelated file", dir / "plain", false},
      {"a system program", "/bin/sh", false},
      {"a missing file", dir / "missing", false},
      {"a folder", dir.path(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(same_code_files(self, c.other), c.same);
  }
  if (!ec) {
    EXPECT_TRUE(same_code_files(self, dir / "hard"));
  }
}

TEST(CodeIdentity, KeptScansFollowTheFiles) {
  tw::TempDir dir("ck");
  // Both files are this test's own copies: the running executable's change
  // time moves whenever another test links or unlinks a name for it (the
  // hard link above, in a test that may run at the same time).
  const fs::path self = dir / "self";
  fs::copy_file(self_exe(), self);
  fs::copy_file(self, dir / "copy");
  EXPECT_TRUE(same_code_files(self, dir / "copy"));
  // The second check reads neither executable again.
  size_t scans = tw::platform::code_file_scans();
  EXPECT_TRUE(same_code_files(self, dir / "copy"));
  EXPECT_EQ(tw::platform::code_file_scans(), scans);
  // The copy rewritten in place as another build, with its size and
  // modification time as before: the change is seen.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "copy").c_str(), &before), 0);
  write_patched_copy(dir / "patched");
  {
    std::string bytes = tw::read_file(dir / "patched");
    std::ofstream out(dir / "copy", std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "copy").c_str(), times, 0), 0);
  EXPECT_FALSE(same_code_files(self, dir / "copy"));
}

// Accepts one connection on a fresh socket from a process running `exe`, and
// gives what same_code says about it.
bool judge_peer_running(const fs::path& exe) {
  tw::TempDir dir("cs");
  fs::path sock = dir / "s";
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(ls, 1), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TW_CODE_IDENTITY_CONNECT", sock.c_str(), 1);
    ::execl(exe.c_str(), exe.c_str(), "--gtest_list_tests", static_cast<char*>(nullptr));
    ::_exit(5);
  }
  int c = ::accept(ls, nullptr, nullptr);
  char byte = 0;
  EXPECT_EQ(::read(c, &byte, 1), 1);
  bool same = same_code(c);
  ::write(c, "k", 1);
  ::close(c);
  ::close(ls);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return same;
}

TEST(CodeIdentity, JudgesTheProcessBehindASocket) {
  tw::TempDir dir("cp");
  fs::copy_file(self_exe(), dir / "copy");
  write_patched_copy(dir / "patched");
  EXPECT_TRUE(judge_peer_running(self_exe()));
  EXPECT_TRUE(judge_peer_running(dir / "copy"));
  EXPECT_FALSE(judge_peer_running(dir / "patched"));
}

TEST(CodeIdentity, SocketsWithoutAPeerProcessAreRefused) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_TRUE(same_code(sv[0]));  // the peer is this process
  auto cred = tw::platform::peer_credentials(sv[0]);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
  ::close(sv[0]);
  ::close(sv[1]);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  EXPECT_FALSE(same_code(pipefd[0]));
  EXPECT_FALSE(tw::platform::peer_credentials(pipefd[0]));
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  EXPECT_FALSE(same_code(-1));
}

}  // namespace
