#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tw-daemon/src/memory.hpp"
#include "tw-protocol/src/base/clock.hpp"

namespace TW_UNIT_ID {

namespace memory = tarnwell::memory;
using namespace std::chrono_literals;

namespace {

// The process's resident memory not backed by a file, in MiB.
double anon_mib() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0;
    if (fields >> key >> kib && key == "Anonymous:") return kib / 1024;
  }
  return 0;
}

// 8 MiB freed in the middle of the heap, the way a burst leaves it: touched
// blocks of 64 KiB (below the allocator's mmap threshold), then the last one
// kept, so the freed run cannot be trimmed off the heap's top by free().
struct FreedRun {
  static constexpr int kBlocks = 128;
  FreedRun() {
    for (int i = 0; i <= kBlocks; ++i) {
      blocks.push_back(std::malloc(64 << 10));
      std::memset(blocks.back(), 1, 64 << 10);
    }
    for (int i = 0; i < kBlocks; ++i) std::free(blocks[i]);
  }
  ~FreedRun() { std::free(blocks.back()); }
  std::vector<void*> blocks;
};

// The sanitizers replace malloc with their own allocator, which keeps its
// freed blocks in quarantine and reports nothing to glibc's statistics.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TW_SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator replaces glibc's malloc"
#else
#define TW_SKIP_UNDER_SANITIZER() (void)0
#endif

}  // namespace

#if defined(__GLIBC__)
TEST(Memory, FreedPagesGoBackOnlyAboveTheThreshold) {
  TW_SKIP_UNDER_SANITIZER();
  FreedRun run;
  ASSERT_GE(memory::free_bytes(), std::size_t{8} << 20);
  const double held = anon_mib();
  EXPECT_FALSE(memory::release_free(std::size_t{1} << 40));
  EXPECT_GT(anon_mib(), held - 1);
  EXPECT_TRUE(memory::release_free(std::size_t{1} << 20));
  EXPECT_LT(anon_mib(), held - 6);
}

TEST(Memory, FreedPagesGoBackOnThePeriod) {
  TW_SKIP_UNDER_SANITIZER();
  tw::VirtualClock clock;
  boost::asio::io_context io;
  FreedRun run;
  const double held = anon_mib();
  boost::asio::co_spawn(io, memory::keep_released(1min), boost::asio::detached);
  io.run_for(20ms);
  EXPECT_GT(anon_mib(), held - 1) << "released before the period";
  clock.advance(1min);
  // The release runs on the blocking pool; a few milliseconds of real time.
  for (int i = 0; i < 1000 && anon_mib() > held - 6; ++i) io.run_for(5ms);
  EXPECT_LT(anon_mib(), held - 6);
}
#endif

}  // namespace TW_UNIT_ID
