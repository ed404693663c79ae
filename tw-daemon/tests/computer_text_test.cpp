// Element records, text helpers and the sensitive-screen guard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tw-daemon/src/computer/guard.hpp"
#include "tw-daemon/src/computer/records.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::computer::TW_UNIT_ID {
namespace {

// One row of the ParseKeys table. The loop compares key and modifiers only when error is empty, so
// refusal rows leave both blank.
struct KeysCase {
  std::string text;
  std::string key;
  std::vector<std::string> modifiers;
  std::string error;  // empty: succeeds
};

// The rows fix how a chord splits: text is cut at each plus sign, parts are trimmed and blank ones
// dropped, the last part left is the key and those before it are modifiers. "ctrl++" yields "ctrl"
// and two empty parts, so ctrl itself becomes the key and no modifier remains. Aliases fold to one
// name (option and opt to alt; win, meta and super to super), while order and repeats are kept, as
// "cmd+cmd+a" shows.
TEST(ComputerText, ParseKeys) {
  const std::vector<KeysCase> cases = {
      {" Cmd + Shift + T ", "t", {"cmd", "shift"}, ""},
      {"option+left", "left", {"alt"}, ""},
      {"opt+alt+OPTION+x", "x", {"alt", "alt", "alt"}, ""},
      {"win+d", "d", {"super"}, ""},
      {"meta+d", "d", {"super"}, ""},
      {"super+d", "d", {"super"}, ""},
      {"command+control+ctrl+shift+Return", "return", {"cmd", "ctrl", "ctrl", "shift"}, ""},
      {"cmd+cmd+a", "a", {"cmd", "cmd"}, ""},
      {"ctrl++", "ctrl", {}, ""},
      {"\u3000cmd\u00a0+\tk\n", "k", {"cmd"}, ""},       // Unicode white space is trimmed
      {"CMD+\u00c9", "\u00c9", {"cmd"}, ""},              // only ASCII is lower-cased
      {"fn+x", "", {}, "unknown modifier \"fn\""},
      {"Ctrl+Hyper+x", "", {}, "unknown modifier \"hyper\""},
      {"a\"b+x", "", {}, "unknown modifier \"a\\\"b\""},
      {"", "", {}, "no key given"},
      {" ", "", {}, "no key given"},
      {"+", "", {}, "no key given"},
      {" + + ", "", {}, "no key given"},
  };
  for (const auto& c : cases) {
    // Names the input in any failure below, since the assertions print just the parsed values.
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      Keys k = parse_keys(c.text);
      EXPECT_EQ(k.key, c.key);
      EXPECT_EQ(k.modifiers, c.modifiers);
    } else {
      // A refusal arrives as an exception, so reaching ADD_FAILURE means the input was accepted.
      // That failure is not fatal and the later rows still run. The whole message is compared,
      // which also pins that the modifier is reported lower-cased and with its quotes escaped:
      // "Ctrl+Hyper+x" must name "hyper".
      try {
        parse_keys(c.text);
        ADD_FAILURE() << "no error";
      } catch (const tw::Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    }
  }
}

// White space is normalised before the length is measured: runs become one space and the ends are
// trimmed. The ellipsis comes on top of max, so "aaa bbb" with max 4 keeps "aaa " and returns five
// characters. Text that is blank after trimming gives an empty result without an ellipsis, whereas
// "abc" with max 0 gives the ellipsis alone.
TEST(ComputerText, ClipText) {
  // These two strings bracket the limit of 80: one is cut to 80 letters plus the ellipsis, the
  // other is exactly at the limit and must come back unchanged.
  const std::string hundred(100, 'a');
  const std::string eighty(80, 'b');
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  one\n\ttwo  ", 80, "one two"},
      {hundred, 80, std::string(80, 'a') + "\u2026"},
      {eighty, 80, eighty},
      {"", 5, ""},
      {" \n\t ", 5, ""},
      {"aaa bbb", 3, "aaa\u2026"},
      {"aaa bbb", 4, "aaa \u2026"},  // the cut may fall right after a space
      {"aaa bbb", 7, "aaa bbb"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},            // counts scalar values, not bytes
      {"\U0001F600\U0001F600\U0001F600", 3, "\U0001F600\U0001F600\U0001F600"},
      {"a\u2003\u2003b\u3000c", 10, "a b c"},                            // Unicode white space runs
      {"abc", 0, "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clip_text(c.text, c.max), c.want);
  }
}

// Only backslashes and double quotes are escaped. A newline passes through raw, so the result is
// readable quoted text and not a valid JSON string.
TEST(ComputerText, Quote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {R"(\)", R"("\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(\")", R"("\\\"")"},  // backslashes first, so the added ones are not doubled
      {"line\nbreak", "\"line\nbreak\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

// Both predicates compare the whole role name, case included. They are not complements: the last
// list holds names for which both answer false, so a caller cannot infer one answer from the
// other.
TEST(ComputerText, RolePredicates) {
  for (const char* r : {"button", "link", "textbox", "searchbox", "checkbox", "radio", "switch", "slider",
                        "spinbutton", "combobox", "menuitem", "tab"}) {
    EXPECT_TRUE(is_control(r)) << r;
    EXPECT_FALSE(is_wrapper(r)) << r;
  }
  for (const char* r : {"group", "pane", "layout", "generic", "section", "unknown", "scroll area", "split group"}) {
    EXPECT_TRUE(is_wrapper(r)) << r;
    EXPECT_FALSE(is_control(r)) << r;
  }
  // Near misses of accepted roles: different case, a trailing space, a missing inner space
  // ("scrollarea") and a longer word that starts with one ("tablist").
  for (const char* r : {"Button", "button ", "scrollarea", "Group", "text", "img", "heading", "", "tablist"}) {
    EXPECT_FALSE(is_control(r)) << r;
    EXPECT_FALSE(is_wrapper(r)) << r;
  }
}

// Size is judged before position. A width or height of zero or less counts as unknown and shows
// even at 500,500, far outside the clip. A positive size of up to one point is hidden even inside
// it. What remains needs a real overlap: a box at x -20 with width 20 ends at 0, merely touches
// the edge and is hidden.
TEST(ComputerText, ShowsIn) {
  const Rect clip{0, 0, 100, 100};
  // NaN is neither above nor below any number, so it must not slip into the "unknown size shows"
  // case. The table expects it to be hidden.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Rect r;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{10, 10, 20, 20}, true},
      {{200, 200, 20, 20}, false},   // wholly outside
      {{500, 500, 0, 20}, true},     // unknown size shows
      {{500, 500, 20, -1}, true},
      {{10, 10, 1, 20}, false},      // a point wide
      {{10, 10, 20, 0.5}, false},
      {{10, 10, nan, 20}, false},
      {{100, 10, 20, 20}, false},    // touching the right edge
      {{-20, 10, 20, 20}, false},    // touching the left edge
      {{10, 100, 20, 20}, false},    // touching the bottom
      {{99, 99, 20, 20}, true},      // one point inside
      {{-50, -50, 300, 300}, true},  // covering
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.r.shows_in(clip), c.shows) << c.r.x << "," << c.r.y << "," << c.r.w << "," << c.r.h;
}

// Unlike the lower-casing in parse_keys, lower() maps all of Unicode and may lengthen the text:
// U+0130 is two bytes in UTF-8 and becomes "i" plus a combining dot, three bytes.
TEST(ComputerText, TrimAndLower) {
  EXPECT_EQ(tw::trim_unicode("\u00a0 a b \u2028"), "a b");
  EXPECT_EQ(tw::trim_unicode(" \xff "), "\xff");  // a stray byte is not white space
  EXPECT_TRUE(tw::is_blank(" \t\u3000"));
  EXPECT_EQ(lower("\u00c9COLE \u0130"), "\u00e9cole i\u0307");  // full mapping, not ASCII only
  EXPECT_EQ(lower("ABC"), "abc");
}

// ---- The guard ----

using guard::Guard;
using guard::identifier;

// An app may be given as a path, a bundle id or an executable name. All reduce to the last path
// component, trimmed, lower-cased and without one known ending. Both slash kinds separate
// components on every platform, and trailing ones are ignored. The ending goes even from a bundle
// id, so "com.example.app" becomes "com.example".
TEST(ComputerGuard, Identifier) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Applications/System Settings.app/", "system settings"},
      {"com.apple.Terminal", "com.apple.terminal"},
      {"/Applications/Safari.app/Contents/MacOS/Safari", "safari"},
      {"com.example.app", "com.example"},
      {"C:\\Program Files\\KeePassXC\\KeePassXC.EXE", "keepassxc"},
      {"/usr/share/applications/org.gnome.Terminal.desktop", "org.gnome.terminal"},
      {"  Notes.app\\//  ", "notes"},
      {"Foo.app.desktop", "foo.app"},  // only one ending goes
      {"", ""},
      {"   ", ""},
      {"///", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(identifier(in), want) << in;
}

TEST(ComputerGuard, App) {
  // With no extra entries, the answers below come from the built-in list alone.
  const std::vector<std::string> none;
  // One name per group of the built-in list, in the forms a caller meets.
  for (const char* refused :
       {"Tarnwell", "ai.kelvane.tarnwell.mac", "Keychain Access.app", "/System/Applications/Utilities/Keychain Access.app/",
        "com.apple.keychainaccess", "Passwords", "com.apple.Passwords", "iCloud Passwords", "1Password 7",
        "com.agilebits.onepassword7", "Bitwarden", "com.lastpass.LastPass", "Dashlane", "com.dashlane.dashlanephonefinal",
        "KeePassXC", "SecurityAgent", "coreautha", "Windows Security", "Seahorse", "org.gnome.seahorse.Application",
        "System Settings", "System Preferences", "com.apple.systempreferences", "Terminal", "iTerm2",
        "com.googlecode.iterm2", "Ghostty", "wezterm-gui", "Warp", "dev.warp.Warp-Stable", "Alacritty", "kitty",
        "net.kovidgoyal.kitty", "WindowsTerminal.exe", "gnome-terminal", "org.kde.konsole",
        // the Linux desktops' terminals, settings and authentication agents
        "/usr/bin/xterm", "uxterm", "xfce4-terminal", "Tilix", "terminator", "mate-terminal", "lxterminal", "foot",
        "urxvt", "kgx", "org.gnome.Console", "gnome-control-center", "org.gnome.Settings.desktop",
        "xfce4-settings-manager", "/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1",
        "polkit-kde-authentication-agent-1", "kwalletmanager5", "/usr/libexec/gcr-prompter"})
    EXPECT_TRUE(Guard::app(none, refused)) << refused;
  // Sharing words with a refused app is not enough: "terminal emulator" and
  // "com.apple.terminal.helper" pass although Terminal and its bundle id are refused. Names that
  // reduce to nothing pass as well.
  for (const char* allowed : {"Keychain", "passwords vault", "my passwords", "Notes", "Safari", "terminal emulator", "",
                              "   ", "/", "com.apple.terminal.helper"})
    EXPECT_FALSE(Guard::app(none, allowed)) << allowed;

  // The extra entry is held in reduced form, "notes", which is what both the bare name and the
  // full bundle path reduce to. "Notes 2" stays allowed, so extras match whole identifiers and not
  // prefixes.
  const std::vector<std::string> extras = {identifier("Notes.app")};
  EXPECT_TRUE(Guard::app(extras, "Notes"));
  EXPECT_TRUE(Guard::app(extras, "/System/Applications/Notes.app"));
  EXPECT_FALSE(Guard::app(extras, "Notes 2"));
}

// Display names, bundle ids and executable paths are all recognised. "Archive Utility" and "edger"
// show that the short names Arc and Edge do not match as mere beginnings of longer words.
TEST(ComputerGuard, Browser) {
  for (const char* b : {"Google Chrome", "Arc", "com.microsoft.edgemac", "Firefox", "org.mozilla.firefox", "Safari",
                        "Brave Browser", "Chromium", "Vivaldi", "Opera", "DuckDuckGo", "company.thebrowser.Browser",
                        "Orion", "Epiphany", "Edge", "/usr/bin/msedge"})
    EXPECT_TRUE(Guard::browser(b)) << b;
  for (const char* n : {"Microsoft Edge", "Mail", "Archive Utility", "edger", "", "Notes"})
    EXPECT_FALSE(Guard::browser(n)) << n;
}

// After trimming and ignoring case, the title must be the name alone or the name followed by a
// spaced hyphen or em dash. An en dash, a hyphen without spaces, or the name later in the title
// does not count.
TEST(ComputerGuard, PanelTitle) {
  for (const char* t : {"Tarnwell", "  TARNWELL - Agents", "Tarnwell \u2014 Setup", "tarnwell\t"})
    EXPECT_TRUE(Guard::panel_title(t)) << t;
  for (const char* t : {"Tarnwell Notes", "Tarnwell-Agents", "Tarnwell \u2013 Setup", "About Tarnwell", ""})
    EXPECT_FALSE(Guard::panel_title(t)) << t;
}

TEST(ComputerGuard, Address) {
  struct Case {
    uint16_t port;
    std::string url;
    bool refused;
  };
  const std::vector<Case> cases = {
      // the loopback hosts on the daemon's port
      {7878, "http://localhost:7878/", true},
      {7878, "http://localhost.:7878/", true},
      {7878, "http://localhost..:7878", true},
      {7878, "http://127.0.0.2:7878/x", true},
      {7878, "http://[::1]:7878/", true},
      {7878, "http://[::ffff:127.0.0.1]:7878/", true},
      {7878, "http://[::ffff:7f00:1]:7878/", true},
      {7878, "http://[::]:7878/", true},
      {7878, "http://[::ffff:0.0.0.0]:7878/", true},
      {7878, "http://0.0.0.0:7878/", true},
      {7878, "https://localhost:7878/", true},
      // the same hosts on another port
      {7878, "http://localhost:8080/", false},
      {7878, "http://127.0.0.2:8080/", false},
      {7878, "http://[::1]:8080/", false},
      {7878, "http://[::ffff:127.0.0.1]:8080/", false},
      // other hosts on the daemon's port
      {7878, "https://example.com:7878/", false},
      {7878, "https://my-mac.local:7878/", false},
      {7878, "http://[::2]:7878/", false},
      {7878, "http://[::ffff:10.0.0.1]:7878/", false},
      {7878, "http://128.0.0.1:7878/", false},
      {7878, "http://localhostx:7878/", false},
      // default ports
      {7878, "http://localhost/", false},
      {80, "http://localhost/", true},
      {80, "http://localhost:80/", true},
      {443, "https://localhost/", true},
      {443, "http://localhost/", false},
      // the forms a browser reads the same way
      {7878, "HTTP://LOCALHOST:7878", true},
      {7878, "  http://localhost:7878/ \n", true},
      {7878, "http:localhost:7878", true},
      {7878, "http:\\\\localhost:7878\\panel", true},
      {7878, "http:///localhost:7878", true},
      {7878, "http://user:pw@localhost:7878/", true},
      {7878, "http://evil.com@localhost:7878/", true},
      {7878, "http://localhost@evil.com:7878/", false},
      {7878, "http://loc\nalhost:7878/", true},
      {7878, "http://%6C%6Fcalhost:7878/", true},
      {7878, "http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:7878/", true},  // full-width letters
      {7878, "http://127.1:7878/", true},
      {7878, "http://2130706433:7878/", true},
      {7878, "http://0x7f.0.0.1:7878/", true},
      {7878, "http://0177.0.0.1:7878/", true},
      {7878, "http://127.0.0.1.:7878/", true},
      {7878, "http://localhost:07878/", true},
      {7878, "http://localhost:7878?q#f", true},
      // settings schemes, whatever follows
      {7878, "x-apple.systempreferences:com.apple.preference.security", true},
      {7878, "X-Apple.SystemPreferences:", true},
      {7878, "ms-settings:privacy", true},
      // not URLs, or not loopback by parsing
      {7878, "localhost:7878", false},  // the scheme is "localhost"
      {7878, "not a url", false},
      {7878, "", false},
      {7878, "http://", false},
      {7878, "http://localhost:78x/", false},
      {7878, "http://localhost:99999/", false},
      {7878, "http://[::1:7878/", false},
      {7878, "http://[fe80::1%25lo]:7878/", false},
      {7878, "http://256.0.0.1:7878/", false},
      {7878, "file:///etc/passwd", false},
      {7878, "ftp://localhost:7878/", false},
  };
  // The port belongs in the failure text because the same URL appears with different ports and
  // different answers.
  for (const auto& c : cases) EXPECT_EQ(Guard::address(c.port, c.url), c.refused) << c.port << " " << c.url;
}

}  // namespace
}  // namespace tarnwell::computer::TW_UNIT_ID
