// The Linux system-information reader: parsing of the /proc and /etc texts,
// and one reader over this machine.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/src/system_info.hpp"

namespace {

namespace lp = tw::platform::linux_proc;

TEST(SystemInfoParse, PidStat) {
  struct Case {
    std::string text;
    bool ok;
    std::string name;
    uint64_t ticks, start;
  };
  // What follows the name, from the state field, number 3. Counting on, 110 and 25 are fields 14
  // and 15, user and system time, and add up to the 135 ticks expected below; 4242 is field 22,
  // the start time.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 110 25 0 0 20 0 1 0 4242 1000 10";
  const std::vector<Case> cases = {
      {"17 (sh)" + tail, true, "sh", 135, 4242},
      {"17 (a) b (c))" + tail, true, "a) b (c)", 135, 4242},  // the name ends at the last ")"
      {"17 ()" + tail, true, "", 135, 4242},
      {"17 (sh) S 1 2", false, "", 0, 0},
      {"garbage", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    std::string name;
    uint64_t ticks = 0, start = 0;
    ASSERT_EQ(lp::parse_pid_stat(c.text, name, ticks, start), c.ok) << c.text;
    // For a refused text only the result is checked, not what the output values hold.
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_EQ(start, c.start);
  }
}

TEST(SystemInfoParse, MountEscapesAndOsRelease) {
  EXPECT_EQ(lp::unescape_mount("/media/My\\040Disk"), "/media/My Disk");
  // Escapes are three octal digits: 011 is 9, a tab, and 134 is 92, a backslash.
  EXPECT_EQ(lp::unescape_mount("/a\\011b\\134c"), "/a\tb\\c");
  EXPECT_EQ(lp::unescape_mount("/x\\09"), "/x\\09") << "a short or non-octal escape stays";
  EXPECT_EQ(lp::unescape_mount("/x\\"), "/x\\");

  struct Case {
    const char* text;
    const char* want;
  };
  // PRETTY_NAME wins even when NAME comes first; without it NAME and VERSION_ID are joined by a
  // space, and a text with neither name gives an empty string.
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
      {"NAME=Alpine\nVERSION_ID=3.19\n", "Alpine 3.19"},
      {"NAME=Bare\n", "Bare"},
      {"# PRETTY_NAME=no\nID=x\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lp::os_release_name(c.text), c.want) << c.text;
}

TEST(SystemInfoLinux, ReadsThisMachine) {
  auto r = tw::platform::open_system_info();
  r->refresh_cpu();
  r->refresh_memory();
  r->refresh_processes();
  // The count is of processors online, which can be fewer than those configured.
  EXPECT_EQ(r->cpu_count(), static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(r->total_memory(), r->used_memory());
  const auto procs = r->processes();
  const auto self = std::find_if(procs.begin(), procs.end(), [](auto& p) { return p.pid == static_cast<uint32_t>(::getpid()); });
  // Stops here when this process is missing, since the lines below dereference the iterator.
  ASSERT_NE(self, procs.end());
  EXPECT_GT(self->memory, 0u);
  EXPECT_EQ(self->cpu_percent, 0.0f) << "no earlier refresh to measure from";
  const auto disks = r->disks();
  // The root file system must be listed once, without a duplicate entry.
  EXPECT_EQ(std::count_if(disks.begin(), disks.end(), [](auto& d) { return d.mount == "/"; }), 1);
  EXPECT_TRUE(std::none_of(disks.begin(), disks.end(), [](auto& d) { return d.mount == "/proc" || d.mount == "/sys"; }));
}

}  // namespace
