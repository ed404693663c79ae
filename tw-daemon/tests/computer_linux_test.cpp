// The Linux desktop against real programs: a private Xvfb with openbox, a
// private session bus (the accessibility bus starts on demand), a GTK 3 probe
// window (tests/probe/gtk_probe.py) and xmessage, which has no accessibility
// and no _NET_WM_PID. Each test is its own process (libatspi keeps one bus
// connection per process), so each gets a fresh desktop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/src/run_tool.hpp"
#include "platform/src/x11.hpp"
#include "tw-daemon/src/agents/permissions.hpp"
#include "tw-daemon/src/computer/computer.hpp"
#include "tw-daemon/src/computer/linux.hpp"
#include "tw-daemon/tests/desktop_env.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwell::computer::App;
using tarnwell::computer::Info;
using tarnwell::computer::linux::El;
using tarnwell::computer::linux::Platform;
using tarnwell::testing::error_of;
using tarnwell::testing::Child;
namespace flag = tarnwell::computer::flag;

// Fixture that gives each test a fresh desktop and the Platform under test. SetUp starts the
// desktop first and then the Platform, and TearDown undoes them in reverse. The tests reach probe
// elements through probe_window, walk and find, which read the live window again on every call, so
// a result describes the window at that moment and not later.
class LinuxDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run. TearDown still runs, with both
    // pointers null, and reset accepts that.
    if (auto tool = tarnwell::testing::Desktop::missing(); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
    desktop_ = std::make_unique<tarnwell::testing::Desktop>();
    ASSERT_EQ(desktop_->failed(), "");
    // Borrowed pointer: the desktop owns the probe process, so probe_ is valid only until desktop_
    // is reset.
    probe_ = desktop_->probe_ptr().get();
    platform_ = std::make_unique<Platform>();
  }
  void TearDown() override {
    // The Platform goes first because it talks to the display and buses that the desktop provides.
    platform_.reset();
    desktop_.reset();
  }

  // Every element of the probe window with its description, by label or value.
  struct Found {
    El el;
    Info info;
    size_t children = 0;
  };
  // Depth first, parent before children, so the result is in tree order. A list is recorded with
  // its child count but not entered, which keeps its 500 rows out of the result. The root has
  // depth 0 and the check is depth > 12, so elements at depth 13 are still recorded but their
  // children are not.
  std::vector<Found> walk(const El& root, int depth = 0) {
    std::vector<Found> out;
    auto read = platform_->read_el(root, true);
    out.push_back({root, read.info, read.children.size()});
    if (read.info.role == "list" || depth > 12) return out;
    for (auto& c : read.children) {
      auto sub = walk(c, depth + 1);
      out.insert(out.end(), sub.begin(), sub.end());
    }
    return out;
  }
  // Uses EXPECT because the ASSERT macros need a function that returns void. With no window it
  // records the failure and hands back an empty element.
  El probe_window() {
    auto app = platform_->app(probe_->pid());
    auto wins = platform_->windows(app);
    EXPECT_FALSE(wins.empty());
    return wins.empty() ? El{} : wins.front();
  }
  // Walks the whole window again for each call and returns a copy of the first match in tree
  // order. An absent value counts as empty text here. When nothing matches, the test is marked
  // failed but goes on with a default Found, so a later check may fail as a result.
  Found find(const std::string& role, const std::string& text) {
    for (auto& f : walk(probe_window()))
      if (f.info.role == role && (f.info.label == text || f.info.value.value_or("") == text)) return f;
    ADD_FAILURE() << "no " << role << " " << text;
    return {};
  }
  // Waits (bounded) until `pred` holds.
  template <class P>
  static bool eventually(P pred) {
    // 300 tries with 10 ms between them make about 3 s of sleeping, plus whatever time the
    // predicate itself takes.
    for (int i = 0; i < 300; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<tarnwell::testing::Desktop> desktop_;
  Child* probe_ = nullptr;
  // Declared after desktop_, so it is destroyed before it even where TearDown did not reset them.
  std::unique_ptr<Platform> platform_;
};

TEST_F(LinuxDesktop, ReadsTheProbeAsATable) {
  // What one element must report. A value of nullopt means that no value may be given at all,
  // while an empty string means a value that is present and empty, as in the untouched name field
  // against the password field.
  struct Row {
    std::string role, text;
    uint16_t flags;
    std::optional<std::string> value;
  };
  const std::vector<Row> rows = {
      {"textbox", "Your name", flag::editable | flag::focused, ""},
      {"textbox", "Notes", flag::editable, "first line\nsecond line"},
      {"textbox", "Password", flag::editable | flag::secure, std::nullopt},
      {"button", "Go", 0, std::nullopt},
      {"checkbox", "Remember me", flag::checked, std::nullopt},
      {"button", "Off", flag::disabled, std::nullopt},
      {"combobox", "Green", 0, "Green"},
  };
  const auto all = walk(probe_window());
  for (const Row& row : rows) {
    // Matches on label or value, because the combobox is looked up by its current choice, Green,
    // while the text boxes are looked up by label.
    auto it = std::find_if(all.begin(), all.end(), [&](const Found& f) {
      return f.info.role == row.role && (f.info.label == row.text || f.info.value == row.text);
    });
    ASSERT_NE(it, all.end()) << row.role << " " << row.text;
    // Only these five bits are compared, so an element may carry other flags without failing its
    // row. A bit inside the mask that the row does not name must be clear: Notes fails if it
    // reports focused.
    const uint16_t mask = flag::editable | flag::focused | flag::secure | flag::checked | flag::disabled;
    EXPECT_EQ(it->info.flags & mask, row.flags) << row.text;
    EXPECT_EQ(it->info.value, row.value) << row.text;
    // Has to be an ASSERT, since the next line dereferences the frame.
    ASSERT_TRUE(it->info.frame) << row.text;
    EXPECT_GT(it->info.frame->w, 0) << row.text;
  }
  // No password value, ever, in anything read.
  for (const auto& f : all) EXPECT_EQ(f.info.value.value_or("").find("hunter2"), std::string::npos);
  auto list = std::find_if(all.begin(), all.end(), [](const Found& f) { return f.info.role == "list"; });
  ASSERT_NE(list, all.end());
  // walk stored this count when it read the list, even though it did not descend into the rows.
  EXPECT_EQ(list->children, 500u);
  // Follows two levels by hand, list to row 7 to that row's children, since walk stops at the
  // list.
  EXPECT_EQ(platform_->read_el(platform_->read_el(list->el, true).children[7], true).children.size(), 1u);

  // The window and the application around an element.
  const El window = probe_window();
  EXPECT_EQ(platform_->read_el(window, false).info.role, "window");
  EXPECT_EQ(platform_->read_el(window, false).info.label, "Probe");
  EXPECT_EQ(platform_->window_of(list->el), window);
  EXPECT_EQ(platform_->pid_of(list->el), probe_->pid());
  // The same window reached by two routes must compare equal and hash equal, or it would be found
  // twice in a hashed container.
  EXPECT_EQ(std::hash<El>{}(window), std::hash<El>{}(*platform_->window_of(list->el)));
  const auto focused = platform_->focused_element();
  ASSERT_TRUE(focused);
  EXPECT_EQ(platform_->read_el(*focused, false).info.label, "Your name");

  // A window that closed with its application.
  const El button = find("button", "Go").el;
  // The button and window handles were taken while the probe lived. After the stop, reading either
  // one, with or without children, has to raise the same error rather than return old data.
  desktop_->probe().stop();
  EXPECT_EQ(error_of([&] { platform_->read_el(button, false); }), "the element is gone");
  EXPECT_EQ(error_of([&] { platform_->read_el(window, true); }), "the element is gone");
}

TEST_F(LinuxDesktop, ListsAppsAndMovesTheActiveWindow) {
  // The button fills the middle of the window, where a press of the window clicks.
  Child message({"xmessage", "-xrm", "*Okay.height: 60", "-buttons", "Okay:0", ""});
  // The window manager maps and focuses the new window in its own time. The size is tested first,
  // so front() is not called on an empty list.
  ASSERT_TRUE(eventually([&] {
    auto apps = platform_->apps(false);
    return apps.size() == 2 && apps.front().pid == message.pid() && apps.front().frontmost;
  }));
  // Asked again with true, the form whose window titles are checked below. The order matters too:
  // the active application comes first.
  auto apps = platform_->apps(true);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].name, "Xmessage");
  EXPECT_TRUE(apps[0].frontmost);
  EXPECT_EQ(apps[0].windows, std::vector<std::string>{"xmessage"});
  EXPECT_EQ(apps[1].name, "Gtk_probe.py");
  EXPECT_EQ(apps[1].pid, probe_->pid());
  EXPECT_FALSE(apps[1].frontmost);
  EXPECT_EQ(apps[1].windows, std::vector<std::string>{"Probe"});
  EXPECT_EQ(platform_->frontmost(), message.pid());

  // xmessage has no accessibility: its application and window are X11 handles.
  const El xapp = platform_->app(message.pid());
  const auto xwins = platform_->windows(xapp);
  ASSERT_EQ(xwins.size(), 1u);
  EXPECT_EQ(platform_->read_el(xwins[0], false).info.role, "window");
  EXPECT_EQ(platform_->pid_of(xwins[0]), message.pid());
  const El probe_win = probe_window();
  // The new window lies over the probe, so it is the single entry here. Once the probe is
  // activated the same query must come back empty.
  const auto above = platform_->windows_above(probe_win);
  ASSERT_EQ(above.size(), 1u);
  EXPECT_EQ(above[0].pid, message.pid());
  EXPECT_EQ(above[0].app, "Xmessage");

  // The checks after each activate do not wait, so activate has to return after the change is
  // already visible. The first call names a window, the second gives just the process.
  platform_->activate(probe_->pid(), probe_win);
  EXPECT_EQ(platform_->frontmost(), probe_->pid());
  EXPECT_TRUE(platform_->windows_above(probe_win).empty());
  platform_->activate(message.pid(), std::nullopt);
  EXPECT_EQ(platform_->frontmost(), message.pid());
  EXPECT_EQ(error_of([&] { platform_->app(999999); }), "no such app");
  EXPECT_EQ(platform_->class_of(message.pid()), "Xmessage");
  EXPECT_EQ(platform_->identity(message.pid()), "/usr/bin/xmessage");
  // The entry is lower case while class_of gives Xmessage, and it must still match. With an empty
  // list nothing is guarded.
  EXPECT_TRUE(platform_->guard_app(std::vector<std::string>{"xmessage"}, message.pid()));
  EXPECT_FALSE(platform_->guard_app({}, message.pid()));

  // A pointer click on its button ends xmessage.
  platform_->press(xwins[0], 0);
  // This step comes last because it ends the process whose pid and window the checks above use.
  EXPECT_TRUE(message.ended(5000));
}

TEST_F(LinuxDesktop, PressesAndTypes) {
  const Found go = find("button", "Go");
  EXPECT_TRUE(platform_->supports(go.el, "AXPress"));
  // Each line() call takes the next line of the probe's output, so presses and reads have to
  // alternate to tie an answer to its press.
  platform_->press(go.el, 0);
  EXPECT_EQ(probe_->line(), "clicked");
  EXPECT_TRUE(platform_->press_action(go.el));
  EXPECT_EQ(probe_->line(), "clicked");
  // A double click is two pointer clicks.
  platform_->press(go.el, 1);
  // One line is enough here. Nothing further down reads the probe's output, so another line from
  // the second click would do no harm.
  EXPECT_EQ(probe_->line(), "clicked");

  const Found name = find("textbox", "Your name");
  EXPECT_TRUE(platform_->type_into(name.el, "Ada", true));
  EXPECT_EQ(platform_->read_el(name.el, false).info.value, "Ada");
  // With false the text is added to what is there: "Ada" and " Lovelace" give "Ada Lovelace". The
  // value is read back at once, so type_into must not return before the field has changed.
  EXPECT_TRUE(platform_->type_into(name.el, " Lovelace", false));
  EXPECT_EQ(platform_->read_el(name.el, false).info.value, "Ada Lovelace");
  // A multi-line text view is typed into another way.
  EXPECT_FALSE(platform_->type_into(find("textbox", "Notes").el, "x", true));

  platform_->focus(find("checkbox", "Remember me").el);
  // Focus moves in the probe's own time, so it is polled. The optional is tested before it is
  // dereferenced, since there may be no focused element for a moment.
  EXPECT_TRUE(eventually([&] {
    auto f = platform_->focused_element();
    return f && platform_->read_el(*f, false).info.label == "Remember me";
  }));
}

TEST_F(LinuxDesktop, PastePutsTheClipboardBack) {
  // -quiet keeps xclip in the foreground, so the shell waits for it, and -loops 3 makes it quit
  // after serving three requests.
  Child copy({"sh", "-c", "printf before | xclip -selection clipboard -i -loops 3 -quiet"});
  // Without this wait the paste could look at the clipboard before xclip owns it, and there would
  // be nothing to put back.
  ASSERT_TRUE(eventually([] {
    return tw::platform::run_tool("xclip", {"-selection", "clipboard", "-o"}).out == "before";
  }));
  const Found name = find("textbox", "Your name");
  // paste takes no target, so the text goes wherever the keyboard focus is. The window has to be
  // active and the field focused first.
  platform_->activate(probe_->pid(), name.el);
  platform_->focus(name.el);
  EXPECT_TRUE(platform_->paste("pasted"));
  EXPECT_TRUE(eventually([&] { return platform_->read_el(name.el, false).info.value == "pasted"; }));
  EXPECT_EQ(tw::platform::run_tool("xclip", {"-selection", "clipboard", "-o"}).out, "before");
  // An empty clipboard is left empty again.
  EXPECT_TRUE(platform_->paste("!"));
  // The second paste starts from the entry that the first one put back, so a restored entry must
  // itself survive being saved and restored.
  EXPECT_EQ(tw::platform::run_tool("xclip", {"-selection", "clipboard", "-o"}).out, "before");
}

TEST_F(LinuxDesktop, PastePutsALargeClipboardBackWhole) {
  // Larger than a property the server takes in one request: the restored
  // entry goes to the next reader by INCR, and comes back byte for byte.
  std::string before((1u << 20) + 4099, '\0');
  // Neighbouring bytes step by 7 letters (a, h, o) and each block of 991 shifts the pattern by one
  // more: byte 991 is w, where the plain step would give v. A chunk that comes back in the wrong
  // place therefore changes the text even when the total length of 1,052,675 bytes is right.
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>('a' + (i * 7 + i / 991) % 26);
  const fs::path file = fs::temp_directory_path() / fmt::format("tw-paste-{}", ::getpid());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before xclip opens it.
  std::ofstream(file, std::ios::binary) << before;
  // exec replaces the shell, which makes the child process xclip itself. The path arrives as $0,
  // so it needs no quoting of its own inside the script.
  Child copy({"sh", "-c", "exec xclip -selection clipboard -i -quiet < \"$0\"", file.string()});
  // The longer timeout leaves room for a transfer of over a megabyte in many small pieces.
  const auto clipboard = [] {
    return tw::platform::run_tool("xclip", {"-selection", "clipboard", "-o"},
                                  {.input = std::nullopt, .timeout = std::chrono::milliseconds(30000)})
        .out;
  };
  ASSERT_TRUE(eventually([&] { return clipboard().size() == before.size(); }));
  const Found name = find("textbox", "Your name");
  platform_->activate(probe_->pid(), name.el);
  platform_->focus(name.el);
  EXPECT_TRUE(platform_->paste("pasted"));
  EXPECT_TRUE(eventually([&] { return platform_->read_el(name.el, false).info.value == "pasted"; }));
  // Read once and kept, so that the length and the content are checked on the same answer.
  const std::string after = clipboard();
  EXPECT_EQ(after.size(), before.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of a megabyte each.
  EXPECT_TRUE(after == before) << "the restored clipboard differs";
  fs::remove(file);
}

// Stands in for the daemon's side of consent: a control grant is remembered
// under the key the daemon stores it by; the owner answers `allow`.
struct LinuxRememberingConsent : tarnwell::computer::consent::Client {
  bool allow = true;
  std::set<std::string> remembered;
  std::vector<tarnwell::computer::consent::Request> asked;
  // A remembered key answers 204 before anything is recorded, even while allow is false, so asked
  // holds only the questions that would reach the owner. A refusal is not stored, and the same
  // application would be asked about again. The key uses the identity and not the display name.
  int check(const tarnwell::computer::consent::Request& r) override {
    const std::string key = tarnwell::agents::consent_key("agent-1", r.identity);
    if (remembered.count(key)) return 204;
    asked.push_back(r);
    if (!allow) return 403;
    remembered.insert(key);
    return 204;
  }
};

TEST_F(LinuxDesktop, AConsentForOnePythonAppDoesNotCoverAnother) {
  // A second GTK window run by the same python3 from another script.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tw-consent-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path other_script = dir / "other_probe.py";
  // A copy of the same script, so the two applications differ in script path and window argument
  // but not in program.
  fs::copy_file(TW_SOURCE_DIR "/tw-daemon/tests/probe/gtk_probe.py", other_script,
                fs::copy_options::overwrite_existing);
  Child other({"/usr/bin/python3", other_script.string(), "Other"});
  ASSERT_EQ(other.line(), "ready");
  ASSERT_TRUE(eventually([&] { return platform_->apps(false).size() == 2; }));
  // The fault: one executable for both.
  ASSERT_EQ(tarnwell::computer::linux::executable(other.pid()), tarnwell::computer::linux::executable(probe_->pid()));

  // Shared, so the test can inspect the questions and change the answer while the engine holds the
  // same object.
  auto consent = std::make_shared<LinuxRememberingConsent>();
  tarnwell::computer::Settings settings;
  settings.consent = consent;
  tarnwell::computer::Computer<Platform> engine(*platform_, settings);
  // The identity is expected to start with the resolved program path, so a symbolic link at
  // python3 has to be followed here as well.
  const std::string python = fs::canonical("/usr/bin/python3").string();
  engine.approve_pid(probe_->pid(), true);
  ASSERT_EQ(consent->asked.size(), 1u);
  EXPECT_EQ(consent->asked[0].identity, python + " " + TW_SOURCE_DIR "/tw-daemon/tests/probe/gtk_probe.py");
  engine.approve_pid(probe_->pid(), true);
  EXPECT_EQ(consent->asked.size(), 1u) << "remembered for the probe";

  // The owner approved the probe only: the other script is asked about, and refused.
  consent->allow = false;
  // The grant for the probe must not answer for this pid: a new question is recorded and refused,
  // and the engine's approved pid stays that of the probe.
  EXPECT_EQ(error_of([&] { engine.approve_pid(other.pid(), true); }),
            "approval to use Other_probe.py was not granted");
  ASSERT_EQ(consent->asked.size(), 2u);
  EXPECT_EQ(consent->asked[1].identity, python + " " + other_script.lexically_normal().string());
  EXPECT_EQ(engine.approved(), probe_->pid());
  fs::remove_all(dir);
}

TEST_F(LinuxDesktop, OpensThroughTheSystemOpeners) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tw-open-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path log = dir / "log";
  for (const char* tool : {"xdg-open", "gtk-launch"}) {
    std::ofstream f(dir / tool);
    f << "#!/bin/sh\nprintf '%s' " << tool << " >> " << log << "\nfor a; do printf ' [%s]' \"$a\" >> " << log
      << "; done\necho >> " << log << "\n";
    // Closed before it is run, because Linux refuses to execute a file that is still open for
    // writing.
    f.close();
    fs::permissions(dir / tool, fs::perms::owner_all);
  }
  {
    std::ofstream f(dir / "fails");
    f << "#!/bin/sh\necho 'no such thing' >&2\nexit 4\n";
  }
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  tarnwell::testing::ScopedEnv env("PATH", dir.string() + ":" + path);
  platform_->open("https://example.com/a?b=c", std::nullopt, true);
  platform_->open("www.example.com", std::nullopt, true);
  platform_->open("/tmp/report.pdf", std::nullopt, true);
  platform_->open("org.gnome.Calculator", std::nullopt, true);
  platform_->open("https://example.com", std::string("firefox"), true);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all,
            "xdg-open [https://example.com/a?b=c]\n"
            "xdg-open [https://www.example.com]\n"
            "xdg-open [/tmp/report.pdf]\n"
            "gtk-launch [--] [org.gnome.Calculator]\n"
            "gtk-launch [--] [firefox] [https://example.com]\n");
  for (const char* bad : {"ssh://host", "file:///etc/passwd", "-x://y", "--new-tab"})
    EXPECT_EQ(error_of([&] { platform_->open(bad, std::nullopt, true); }),
              fmt::format("{} is off limits to the computer tools", bad));
  fs::rename(dir / "fails", dir / "xdg-open");
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  EXPECT_EQ(error_of([&] { platform_->open("https://example.com", std::nullopt, true); }), "no such thing");
  fs::remove_all(dir);
}

TEST_F(LinuxDesktop, ScreenshotDecodesAtTheScaledSize) {
  tw::platform::x11::Display d;
  // The probe says it is ready once mapped, which can be before GTK has
  // painted it: wait until the screen itself shows the window drawn (its
  // light background), so the shot and the direct grab see the same thing.
  const auto frame = platform_->read_el(probe_window(), false).info.frame;
  ASSERT_TRUE(frame);
  // Grabs from the origin over the full screen, so screen coordinates index the image directly.
  tw::platform::x11::ShmGrabber grab(d, 0, 0, d.width(), d.height());
  // The green channel sampled every 16 pixels inside the window, and how
  // many samples; `at` maps screen to image coordinates.
  auto mean_green = [&](const uint8_t* px, size_t stride, size_t bytes_per_px, auto at) {
    double sum = 0;
    int n = 0;
    // The inset of 20 pixels keeps the window's edges out of the samples.
    for (int y = int(frame->y) + 20; y < int(frame->y + frame->h) - 20; y += 16)
      for (int x = int(frame->x) + 20; x < int(frame->x + frame->w) - 20; x += 16) {
        const auto [ix, iy] = at(x, y);
        // Offset 1 is green in both layouts, the 4-byte screen pixel and the 3-byte RGB one. In
        // the half-size shot, screen point (100, 50) becomes (50, 25) and the index is 25 * 1536 +
        // 50 * 3 + 1 = 38551.
        sum += px[size_t(iy) * stride + size_t(ix) * bytes_per_px + 1];
        ++n;
      }
    return std::pair{sum, n};
  };
  auto same_place = [](int x, int y) { return std::pair{x, y}; };
  double screen = 0;
  int n = 0;
  ASSERT_TRUE(eventually([&] {
    grab.grab();
    std::tie(screen, n) = mean_green(grab.data(), grab.stride(), 4, same_place);
    // n is zero when the frame is too small to hold a sample, and the test on n then prevents a
    // division by zero.
    return n > 0 && screen / n > 128;
  })) << "the probe window was never drawn";
  const std::string jpeg = platform_->screenshot({0, 0, double(d.width()), double(d.height())}, 512);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub,
                                &space),
            0);
  // 512 by 384 is half of a 1024 by 768 screen in both directions. The division by 2 further down
  // relies on this.
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 384);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  // A pitch of 0 means rows packed without padding, which matches the stride of w * 3 used for
  // sampling.
  ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), w, 0, h,
                          TJPF_RGB, 0),
            0);
  tjDestroy(tj);
  // The shot at half the size, against the same screen grabbed directly,
  // averaged over the probe window's area.
  const double shot = mean_green(rgb.data(), size_t(w) * 3, 3, [](int x, int y) { return std::pair{x / 2, y / 2}; }).first;
  EXPECT_NEAR(shot / n, screen / n, 12.0);
  // A region: only its own size.
  const std::string part = platform_->screenshot({100, 50, 300, 200}, 1000);
  tj = tjInitDecompress();
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(part.data()), part.size(), &w, &h, &sub,
                                &space),
            0);
  tjDestroy(tj);
  // The limit of 1000 is wider than the region, so the region must not be enlarged to reach it.
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 200);
}

}  // namespace

}  // namespace TW_UNIT_ID
