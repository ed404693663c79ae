// Synthetic input under a private Xvfb, read back by a small Xlib client that
// covers the screen with one window and logs what reaches it: keysyms with
// the modifiers held, buttons with their points, and pointer moves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/src/x11_input.hpp"
#include "platform/tests/test_env.hpp"
#include "platform/tests/xvfb.hpp"
#include "tw-protocol/src/base/clock.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include "platform/tests/x_window.hpp"

namespace {

using tarnwell::testing::error_of;
using tarnwell::testing::ScopedEnv;
using tarnwell::testing::Xvfb;
namespace input = tw::platform::input;
using Log = std::vector<std::string>;

using Logger = tarnwell::testing::EventLogger;

class Input : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start (Debian package xvfb)";
    env_ = std::make_unique<ScopedEnv>("DISPLAY", x_.display());
    log_ = std::make_unique<Logger>(x_.display());
    ASSERT_TRUE(log_->ok());
    // Park the pointer so that a move to any point of the tests is a move.
    input::drag(input::DragPhase::move, 1, 1);
    log_->take();
  }
  Log take() { return log_->take(); }

  Xvfb x_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<Logger> log_;
  tw::VirtualClock clock_;
};

TEST_F(Input, KeysByNameAndCharacterWithModifiers) {
  struct Case {
    std::string name;
    std::vector<std::string> modifiers;
    Log events;
  } cases[] = {
      {"A", {}, {"kd a", "ku a"}},
      {"Return", {}, {"kd Return", "ku Return"}},
      {"PAGE_DOWN", {}, {"kd Next", "ku Next"}},
      {"page_up", {}, {"kd Prior", "ku Prior"}},
      {"forward_delete", {}, {"kd Delete", "ku Delete"}},
      {"backspace", {}, {"kd BackSpace", "ku BackSpace"}},
      {"space", {}, {"kd space", "ku space"}},
      {"f12", {"super"}, {"kd F12 W", "ku F12 W"}},
      {"v", {"cmd"}, {"kd v C", "ku v C"}},
      {"c", {"control"}, {"kd c C", "ku c C"}},
      {"x", {"cmd", "shift", "cmd"}, {"kd X CS", "ku X CS"}},
      {";", {"alt"}, {"kd semicolon A", "ku semicolon A"}},
      {"[", {"option", "shift"}, {"kd braceleft SA", "ku braceleft SA"}},
      {"`", {}, {"kd grave", "ku grave"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input::key(c.name, c.modifiers);
    EXPECT_EQ(take(), c.events);
  }
}

TEST_F(Input, UnknownKeysAndModifiersPostNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> modifiers;
    std::string error;
  } cases[] = {
      {"pagedown", {}, R"(unknown key "pagedown")"},
      {"PageDown", {}, R"(unknown key "PageDown")"},
      {"", {}, R"(unknown key "")"},
      {"!", {}, R"(unknown key "!")"},
      {"ğ", {}, R"(unknown key "ğ")"},
      {"f13", {}, R"(unknown key "f13")"},
      {"a\"b", {}, R"(unknown key "a\"b")"},
      {"v", {"Cmd"}, R"(unknown modifier "Cmd")"},
      {"v", {"shift", "meta"}, R"(unknown modifier "meta")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { input::key(c.name, c.modifiers); }), c.error);
    EXPECT_EQ(take(), Log{});
  }
}

// A press and release of `button` at a point; the release carries the state
// from before it, so the left button's shows as held.
Log click(int button, const std::string& at) {
  return {"bd " + std::to_string(button) + " @" + at, "bu " + std::to_string(button) + " @" + at + (button == 1 ? " 1" : "")};
}
Log operator+(Log a, const Log& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Input, ClicksContinueASequenceAtTheSamePoint) {
  // 1 then 2 at one point: the second call adds the second press only.
  input::click_n(1, false, 100, 200);
  input::click_n(2, false, 100, 200);
  EXPECT_EQ(take(), Log{"mv 100,200"} + click(1, "100,200") + Log{"mv 100,200"} + click(1, "100,200"));
  // A lone count 2 elsewhere is a whole double click; count 0 is a single click.
  input::click_n(2, false, 300, 40);
  input::click_n(0, false, 5, 6);
  EXPECT_EQ(take(), Log{"mv 300,40"} + click(1, "300,40") + click(1, "300,40") + Log{"mv 5,6"} + click(1, "5,6"));
  // Count 7 with the right button is a triple right click.
  input::click_n(7, true, 50, 60);
  EXPECT_EQ(take(), Log{"mv 50,60"} + click(3, "50,60") + click(3, "50,60") + click(3, "50,60"));
  // Another point, button or a gap past the double-click time starts again.
  input::click_n(1, false, 70, 80);
  clock_.advance(std::chrono::milliseconds(501));
  input::click_n(2, false, 70, 80);
  input::click_n(3, true, 70, 80);
  EXPECT_EQ(take(), Log{"mv 70,80"} + click(1, "70,80") + Log{"mv 70,80"} + click(1, "70,80") + click(1, "70,80") +
                        Log{"mv 70,80"} + click(3, "70,80") + click(3, "70,80") + click(3, "70,80"));
}

TEST_F(Input, DragMovesWithTheButtonHeld) {
  input::drag(input::DragPhase::down, 10, 20);
  input::drag(input::DragPhase::move, 30, 40.4);
  input::drag(input::DragPhase::up, 50.6, 60);
  EXPECT_EQ(take(), (Log{"mv 10,20", "bd 1 @10,20", "mv 30,40 1", "mv 51,60 1", "bu 1 @51,60 1"}));
}

TEST_F(Input, ScrollsAsWheelClicksAtThePoint) {
  const Log here{"mv 300,310"};
  input::scroll(0, -120, 300, 310);
  EXPECT_EQ(take(), here + click(5, "300,310") + click(5, "300,310") + click(5, "300,310"));
  input::scroll(-10, 40, 300, 310);  // at least one click; up, then right
  EXPECT_EQ(take(), here + click(4, "300,310") + click(7, "300,310"));
  input::scroll(61, 0, 300, 310);
  EXPECT_EQ(take(), here + click(6, "300,310") + click(6, "300,310"));
  input::scroll(0, 0, 300, 310);
  EXPECT_EQ(take(), here);
}

TEST_F(Input, TypesTabsAndLineFeedsAsKeys) {
  input::type_text("aB\tc\n");
  EXPECT_EQ(take(), (Log{"kd a", "ku a", "kd B S", "ku B S", "kd Tab", "ku Tab", "kd c", "ku c", "kd Return",
                         "ku Return"}));
}

struct Bound {
  unsigned keycode;
  unsigned long keysym;     // what the text asked for
  unsigned long on_server;  // what the server mapped while it was typed
};
std::vector<Bound>* g_bound = nullptr;
Logger* g_logger = nullptr;

TEST_F(Input, TypesCharactersTheKeymapLacksOnASpareKeycode) {
  std::vector<Bound> bound;
  g_bound = &bound;
  g_logger = log_.get();
  input::detail::on_bound = [](uint8_t keycode, uint32_t keysym) {
    g_bound->push_back(Bound{keycode, keysym, g_logger->keysym_at(keycode)});
  };
  input::type_text("ğ€😀x");
  input::detail::on_bound = nullptr;
  ASSERT_EQ(bound.size(), 3u);
  const unsigned long wanted[] = {0x100011f, 0x10020ac, 0x101f600};
  Log expected;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bound[i].keysym, wanted[i]);
    EXPECT_EQ(bound[i].on_server, wanted[i]);
    EXPECT_EQ(log_->keysym_at(bound[i].keycode), static_cast<unsigned long>(NoSymbol)) << "restored";
    expected.push_back("kd #" + std::to_string(bound[i].keycode));
    expected.push_back("ku #" + std::to_string(bound[i].keycode));
  }
  expected.insert(expected.end(), {"kd x", "ku x"});
  EXPECT_EQ(take(), expected);
}

TEST_F(Input, TypingPausesAfterEachChunkOf16Units) {
  const auto start = tw::SteadyClock::now();
  input::type_text(std::string(40, 'q'));
  EXPECT_EQ(tw::SteadyClock::now() - start, std::chrono::milliseconds(12));
  EXPECT_EQ(take().size(), 80u);
  const auto again = tw::SteadyClock::now();
  input::type_text("\n");
  EXPECT_EQ(tw::SteadyClock::now() - again, std::chrono::milliseconds(0));
  EXPECT_EQ(take(), (Log{"kd Return", "ku Return"}));
}

TEST(InputWithoutDisplay, EveryFunctionNamesThePermission) {
  const std::string missing = "Accessibility permission is missing for Tarnwell";
  for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(":4093")}) {
    ScopedEnv env("DISPLAY", display);
    EXPECT_EQ(error_of([] { input::key("pagedown", {}); }), missing);
    EXPECT_EQ(error_of([] { input::click_n(1, false, 1, 1); }), missing);
    EXPECT_EQ(error_of([] { input::drag(input::DragPhase::down, 1, 1); }), missing);
    EXPECT_EQ(error_of([] { input::scroll(0, 1, 1, 1); }), missing);
    EXPECT_EQ(error_of([] { input::type_text("a"); }), missing);
  }
}

}  // namespace
