// The clipboard through xclip on a private Xvfb: no text, the 1 MiB limit on
// both sides of it, and text that is not UTF-8; and a still frame in memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/tests/xvfb.hpp"
#include "tw-daemon/src/screen.hpp"
#include "tw-daemon/tests/test_env.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::testing::error_of;
using tarnwell::testing::ScopedEnv;
using tarnwell::testing::Xvfb;
namespace screen = tarnwell::screen;

// Calls the screen functions directly, without the dispatcher, against a private 640x480 display.
// SetUp points DISPLAY at that server before the first call, and the tests then put text on its
// clipboard and read it back, or take a frame. Every test starts a server of its own, so the
// clipboard begins empty, as the first expectation needs.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start (Debian package xvfb)";
    if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is missing (Debian package xclip)";
    env_ = std::make_unique<ScopedEnv>("DISPLAY", x_.display());
  }
  Xvfb x_{"640x480x24"};
  // Declared after the server so that DISPLAY is restored before the server stops.
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(Clipboard, TextLimitsAndRepairs) {
  EXPECT_EQ(screen::clipboard(), std::nullopt) << "nothing was ever copied";
  // The stray byte 0xff should come back as U+FFFD, the bytes EF BF BD. The literals are split
  // because a "b" right after \xff would be read as part of the hex escape.
  struct Case {
    const char* name;
    std::string put;
    std::optional<std::string> text;  // none: refused
  } cases[] = {
      {"plain", "héllo\n", "héllo\n"},
      {"exactly 1 MiB", std::string(screen::kClipboardLimit, 'a'), std::string(screen::kClipboardLimit, 'a')},
      {"one byte more", std::string(screen::kClipboardLimit + 1, 'a'), std::nullopt},
      {"not UTF-8", "a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    screen::set_clipboard(c.put);
    if (c.text) {
      EXPECT_EQ(screen::clipboard(), c.text);
    } else {
      EXPECT_EQ(error_of([] { screen::clipboard(); }), "the clipboard holds more than 1 MB of text");
    }
  }
}

TEST_F(Clipboard, StillFrameInMemory) {
  // Half the screen's width, so the height is 480 * 320 / 640 = 240.
  const screen::Still still = screen::still_frame(0, 320);
  EXPECT_EQ(still.width, 320u);
  EXPECT_EQ(still.height, 240u);
  ASSERT_GT(still.jpeg.size(), 100u);
  EXPECT_EQ(still.jpeg.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(screen::display_count(), 1u);
  EXPECT_EQ(screen::main_display(), (screen::Bounds{0, 0, 640, 480}));
  EXPECT_EQ(error_of([] { screen::still_frame(2, 320); }),
            "screen capture failed (is Screen Recording allowed for Tarnwell?): no such display");
}

}  // namespace

}  // namespace TW_UNIT_ID
