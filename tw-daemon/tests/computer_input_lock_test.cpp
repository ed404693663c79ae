// The input lock between real processes: util-linux flock(1) holds the lock
// file while the waiting side runs on a virtual clock, its pause releasing or
// killing the holder at a chosen virtual moment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "test_env.hpp"
#include "tw-daemon/src/computer/input_lock.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"

extern char** environ;

namespace tarnwell::computer::TW_UNIT_ID {
namespace {

using namespace std::chrono_literals;
using tarnwell::testing::error_of;
using tarnwell::testing::ScopedEnv;

// flock(1) holding an exclusive lock on `path` until its standard input
// closes; the lock descriptor stays with flock itself (-o), not its child.
class Holder {
 public:
  explicit Holder(const std::filesystem::path& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string p = path.string();
    const char* argv[] = {"flock", "-o", "-x", p.c_str(), "sh", "-c", "echo held; read x", nullptr};
    int rc = ::posix_spawnp(&pid_, "flock", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot run flock");
    char buf[16];
    ssize_t n = ::read(out[0], buf, sizeof buf);  // "held": the lock is taken
    ::close(out[0]);
    if (n <= 0) throw std::runtime_error("flock did not take the lock");
  }
  ~Holder() {
    release();
  }
  // Ends the holder and waits until its lock is gone.
  void release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    reap();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(ComputerInputLock, FirstAttemptCreatesPrivateFolderAndFile) {
  tw::TempDir dir;
  const auto path = dir / "home/.tarnwell/input.lock";
  {
    auto lock = InputLock::acquire(path, [](auto) { ADD_FAILURE() << "waited for a free lock"; });
    EXPECT_EQ(tw::file_mode(dir / "home"), 0700u);
    EXPECT_EQ(tw::file_mode(dir / "home/.tarnwell"), 0700u);
    EXPECT_EQ(tw::file_mode(path), 0600u);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // An existing file is used as it is.
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  { auto again = InputLock::acquire(path); }
  EXPECT_EQ(tw::file_mode(path), 0640u);
}

struct Hold {
  const char* name;
  std::chrono::seconds held;  // virtual time until the holder lets go
  bool kill;                  // let go by dying rather than by closing
  bool acquired;
};

TEST(ComputerInputLock, WaitsForAnotherProcess) {
  const std::vector<Hold> cases = {
      {"released after 5 s", 5s, false, true},
      {"killed after 5 s", 5s, true, true},
      {"held for 25 s", 25s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::TempDir dir;
    const auto path = dir / "input.lock";
    std::optional<Holder> holder;
    holder.emplace(path);
    tw::VirtualClock clock;
    const auto start = tw::SteadyClock::now();
    std::optional<tw::SteadyClock::time_point> freed;
    int pauses = 0;
    auto pause = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, 30ms);
      ++pauses;
      clock.advance(d);
      if (!freed && tw::SteadyClock::now() - start >= c.held) {
        c.kill ? holder->kill() : holder->release();
        freed = tw::SteadyClock::now();
      }
    };
    std::string err = error_of([&] { auto lock = InputLock::acquire(path, pause); });
    const auto elapsed = tw::SteadyClock::now() - start;
    if (c.acquired) {
      EXPECT_EQ(err, "no error");
      ASSERT_TRUE(freed);
      EXPECT_LE(tw::SteadyClock::now() - *freed, 30ms);  // taken at the next try
      EXPECT_GE(elapsed, c.held);
    } else {
      EXPECT_EQ(err, "another agent is using the keyboard and pointer; try this step again in a moment");
      EXPECT_GE(elapsed, 20s);
      EXPECT_LT(elapsed, 20s + 60ms);
      EXPECT_NEAR(pauses, 20'000 / 30, 2);
    }
  }
}

TEST(ComputerInputLock, KilledHolderFreesAtOnce) {
  tw::TempDir dir;
  const auto path = dir / "input.lock";
  Holder holder(path);
  holder.kill();
  auto lock = InputLock::acquire(path, [](auto) { ADD_FAILURE() << "waited after the holder died"; });
}

TEST(ComputerInputLock, DroppingALockLetsTheWaiterIn) {
  tw::TempDir dir;
  const auto path = dir / "input.lock";
  std::optional<InputLock> first = InputLock::acquire(path);
  tw::VirtualClock clock;
  int pauses = 0;
  auto second = InputLock::acquire(path, [&](auto d) {
    clock.advance(d);
    if (++pauses == 3) first.reset();
  });
  EXPECT_EQ(pauses, 3);
}

TEST(ComputerInputLock, PathAndOpenFailures) {
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(lock_path(), "/.tarnwell/input.lock");
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(lock_path(), "/.tarnwell/input.lock");
  }
  {
    ScopedEnv home("HOME", "/home/ada");
    EXPECT_EQ(lock_path(), "/home/ada/.tarnwell/input.lock");
  }
  std::string err = error_of([] { InputLock::acquire("/dev/null/x/input.lock"); });
  EXPECT_TRUE(err.starts_with("cannot open /dev/null/x/input.lock: ")) << err;
  // Never through a symbolic link planted at the lock's place.
  tw::TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere", dir / "input.lock");
  err = error_of([&] { InputLock::acquire(dir / "input.lock"); });
  EXPECT_TRUE(err.starts_with("cannot open ")) << err;
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace tarnwell::computer::TW_UNIT_ID
