// A shared session between two real `tarnwell serve` inside a network
// namespace of their own, driven by one Node panel client per daemon
// (tests/share/two-daemons.mjs on the harness tests/share/harness.mjs):
// invitation with a private address, join over QUIC on loopback UDP, equal
// digits, remember, accept, the agent's items in the guest's watch chat,
// intact logs, end and dismissal, then a second session that skips the
// digits. Skipped, saying why, where namespaces are refused or the test
// peers are missing.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tw-daemon/tests/curl_client.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

TEST(ShareTwoDaemons, InviteJoinVerifyOpenRelayEndAndRemember) {
  using tarnwell::testing::quote;
  const std::string source = TW_SOURCE_DIR;
  const std::string cmd = "sh " + quote(source + "/tests/share/run.sh") + " " +
                          quote(source + "/tests/share/two-daemons.mjs") + " " +
                          quote(std::string(TW_BINARY_DIR) + "/bin/tarnwell") + " 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_TRUE(f);
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int status = pclose(f);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace

}  // namespace TW_UNIT_ID
