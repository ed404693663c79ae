#pragma once
// A child of the calling test that runs a shell script in a session of its
// own with exactly the environment given: out of every process group the
// code under test started, as a command an agent starts detached would be.
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tw_platform_test {

// The child's pid, or -1 when it could not be started. The caller reaps it.
inline pid_t start_in_own_session(const std::string& script, std::vector<std::string> env) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string sh = "/bin/sh", flag = "-c", text = script;
  char* argv[] = {sh.data(), flag.data(), text.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace tw_platform_test
