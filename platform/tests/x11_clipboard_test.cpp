// The CLIPBOARD owner on a private Xvfb, read by another X client (xclip):
// entries of every size come back byte for byte, the large ones by INCR;
// the owner lets go, and notices when another client takes the selection.
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/src/run_tool.hpp"
#include "platform/src/x11_clipboard.hpp"
#include "platform/tests/xvfb.hpp"

namespace {

using tw::platform::x11::ClipboardOwner;

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start (Debian package xvfb)";
    if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is missing (Debian package xclip)";
  }
  // What another client reads of `target`; none when the owner refused it.
  std::optional<std::string> read(const std::string& target) {
    auto r = tw::platform::run_tool("/usr/bin/xclip", {"-display", x_.display(), "-selection", "clipboard", "-o",
                                                       "-t", target},
                                    {.input = std::nullopt, .timeout = std::chrono::seconds(60)});
    if (!r.ok()) return std::nullopt;
    return r.out;
  }
  static std::string noise(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
  }
  tarnwell::testing::Xvfb x_{"320x240x24"};
};

TEST_F(X11Clipboard, ServesEveryEntryWhole) {
  ClipboardOwner owner(x_.display());
  const std::size_t chunk = owner.chunk();
  ASSERT_GT(chunk, 1000u);
  struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"exactly one chunk", chunk},
      {"one chunk and a byte", chunk + 1},
      {"1 MiB and a few bytes (INCR)", (1u << 20) + 3},
      {"20 MiB, past a big request (INCR)", 20u << 20},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text of printable bytes and a binary target with every byte value.
    std::string text = noise(c.size, seed++);
    for (char& ch : text) ch = static_cast<char>('a' + static_cast<unsigned char>(ch) % 26);
    const std::string binary = noise(c.size, seed++);
    ASSERT_TRUE(owner.own({{"UTF8_STRING", text}, {"image/x-test", binary}}));
    const auto got_text = read("UTF8_STRING");
    ASSERT_TRUE(got_text);
    EXPECT_EQ(got_text->size(), text.size());
    EXPECT_TRUE(*got_text == text) << "the text differs";
    const auto got_binary = read("image/x-test");
    ASSERT_TRUE(got_binary);
    EXPECT_EQ(got_binary->size(), binary.size());
    EXPECT_TRUE(*got_binary == binary) << "the bytes differ";
  }
  const auto targets = read("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, "TARGETS\nTIMESTAMP\nUTF8_STRING\nimage/x-test\n");
  EXPECT_EQ(read("text/html"), std::nullopt) << "a target it does not hold is refused";
}

TEST_F(X11Clipboard, LetsGoAndNoticesANewOwner) {
  ClipboardOwner owner(x_.display());
  ASSERT_TRUE(owner.own({{"UTF8_STRING", "mine"}}));
  EXPECT_TRUE(owner.owns());
  EXPECT_EQ(read("UTF8_STRING"), "mine");
  owner.release();
  EXPECT_FALSE(owner.owns());
  EXPECT_EQ(read("UTF8_STRING"), std::nullopt);

  ASSERT_TRUE(owner.own({{"UTF8_STRING", "mine again"}}));
  // Another client takes the selection (xclip stays behind to serve it).
  tw::platform::ToolOptions opts;
  opts.input = "theirs";
  opts.quiet = true;
  ASSERT_TRUE(tw::platform::run_tool("/usr/bin/xclip", {"-display", x_.display(), "-selection", "clipboard", "-i"},
                                     opts)
                  .ok());
  std::optional<std::string> now;
  for (int i = 0; i < 2000 && now != "theirs"; ++i) now = read("UTF8_STRING");
  EXPECT_EQ(now, "theirs");
  EXPECT_FALSE(owner.owns());
  owner.release();  // not ours: left alone
  EXPECT_EQ(read("UTF8_STRING"), "theirs");
}

}  // namespace
