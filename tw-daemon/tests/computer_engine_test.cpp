// The computer engine over the scripted desktop on a virtual clock: app and
// window selection, the guards, consent, the reading tools and the acting
// tools, checked by their exact texts and the order of what they did.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "test_env.hpp"
#include "tw-daemon/src/computer/computer.hpp"
#include "tw-daemon/src/computer/scripted.hpp"
#include "tw-daemon/src/config.hpp"

namespace tarnwell::computer::TW_UNIT_ID {
namespace {

using namespace std::chrono_literals;
using tarnwell::testing::error_of;
using tarnwell::testing::ScopedEnv;
namespace fs = std::filesystem;

// Mail (pid 10, in front) with its inbox, Safari (812), Terminal (30).
constexpr const char* kScript = R"({"focus": "subject", "apps": [
  {"name": "Mail", "pid": 10, "windows": [
    {"id": "inbox", "role": "window", "label": "Inbox", "frame": [0, 0, 800, 600], "children": [
      {"id": "toolbar", "role": "toolbar", "label": "Compose", "children": [
        {"id": "send", "role": "button", "label": "Send", "actions": ["AXPress"], "frame": [900, 10, 50, 20]}]},
      {"id": "reply", "role": "button", "label": "Reply", "frame": [10, 40, 50, 20]},
      {"id": "archive", "role": "button", "label": "Archive", "flags": ["disabled"]},
      {"id": "subject", "role": "textbox", "label": "Subject", "value": "", "flags": ["editable"]},
      {"id": "body", "role": "textbox", "label": "Body", "value": "hi"},
      {"id": "note", "role": "textbox", "label": "Note"},
      {"id": "pw", "role": "textbox", "label": "Password", "value": "hunter2", "flags": ["secure", "editable"]},
      {"id": "list", "role": "list", "label": "Messages", "frame": [0, 100, 301, 400]}]},
    {"id": "drafts", "role": "window", "label": "Drafts", "frame": [0, 0, 400, 300]}]},
  {"name": "Safari", "pid": 812, "windows": [
    {"id": "start", "role": "window", "label": "Start Page", "frame": [1000, 0, 800, 800], "children": [
      {"role": "document", "url": "https://example.com/", "children": [{"role": "text", "value": "Hello"}]}]},
    {"id": "docs", "role": "window", "label": "Docs"}]},
  {"name": "Terminal", "pid": 30, "windows": [{"id": "bash", "role": "window", "label": "bash"}]}]})";

// Rig owns a FakeConsent and FakeConsent refers back to its Rig, so the name is declared ahead,
// and check() is defined only after Rig is complete.
struct Rig;

// One virtual clock for all the rigs alive at once.
std::unique_ptr<tw::VirtualClock> virtual_clock() {
  // Returns null when a clock is already active, so the first rig owns it and later rigs share it.
  // Rigs declared in one scope are destroyed in reverse order, so the owner goes last.
  return tw::VirtualClock::active() ? nullptr : std::make_unique<tw::VirtualClock>();
}

// Answers consent requests from the fields of its rig, so a test changes the answer by setting
// those fields before or between calls. The plain reference is enough because the rig owns this
// object and outlives its use.
class FakeConsent final : public consent::Client {
 public:
  explicit FakeConsent(Rig& r) : rig(r) {}
  int check(const consent::Request& request) override;
  Rig& rig;
};

// The scripted desktop, a recording host and a consent fake answering 204.
struct Rig {
  ScriptedDesktop d;
  // What the consent fake returns. The engine takes 204 as a grant; Approval shows that 200 and
  // 403 both count as a refusal.
  int status = 204;
  // When set, the consent fake throws instead of returning status, as if the daemon could not be
  // reached.
  bool transport_down = false;
  // Runs inside the consent request, before its answer, so a test can change the desktop while the
  // engine is waiting for approval.
  std::function<void()> on_consent;
  // Runs after typed text is noted. The recording host changes no field by itself, so a test sets
  // a value here when the field should react to keys.
  std::function<void(std::string_view)> on_type;
  std::vector<consent::Request> asked;
  std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>(*this);
  std::unique_ptr<tw::VirtualClock> clock = virtual_clock();
  // Read after the clock member is set up, so elapsed() counts virtual time from the start of this
  // rig.
  tw::SteadyClock::time_point t0 = tw::SteadyClock::now();
  Computer<ScriptedDesktop> c;

  explicit Rig(std::string_view script = kScript, bool with_consent = true)
      : d(script), c(d, settings(with_consent)) {}

  // Builds settings whose host only records calls. It reads the consent member, so it must run
  // after that is initialised; LockHeldByAnotherProcess calls it again to build a second engine
  // over the same desktop.
  Settings settings(bool with_consent) {
    Settings s;
    // The path is never opened by the fake lock below, which ignores its argument.
    s.lock_path = "/nonexistent/input.lock";
    // Without a client the engine has nobody to ask and refuses, which Approval checks with its
    // last settings.
    if (with_consent) s.consent = consent;
    s.host.identity = [](int32_t pid) -> std::optional<std::string> {
      // Pid 99 is in no script but has a terminal's identity: it stands for a front application
      // the desktop does not list. A pid missing from this table has no identity.
      static const std::map<int32_t, std::string> ids = {
          {10, "com.apple.mail"}, {812, "com.apple.Safari"}, {30, "com.apple.Terminal"}, {99, "com.apple.Terminal"}};
      if (auto at = ids.find(pid); at != ids.end()) return at->second;
      return std::nullopt;
    };
    s.host.key = [this](std::string_view key, const std::vector<std::string>& mods) {
      std::string k;
      // Each modifier is followed by a plus sign, so modifier cmd with key a is noted as "key
      // cmd+a".
      for (const auto& m : mods) k += m + "+";
      d.note("key " + k + std::string(key));
    };
    s.host.scroll = [this](int32_t dx, int32_t dy, double x, double y) {
      d.note(fmt::format("scroll {} {} at {},{}", dx, dy, x, y));
    };
    s.host.type_text = [this](std::string_view text) {
      d.note("type " + std::string(text));
      if (on_type) on_type(text);
    };
    s.host.lock = [this](const fs::path&) -> std::shared_ptr<void> {
      d.note("lock");
      // The deleter notes "unlock" when the last copy of the handle is dropped, so the recorded
      // order shows exactly when the engine let go of the lock, also when it left by an exception.
      // The int only gives the handle something non-null to own.
      return std::shared_ptr<void>(new int(0), [this](void* p) {
        delete static_cast<int*>(p);
        d.note("unlock");
      });
    };
    return s;
  }

  // "eN" for a new ref to a scripted element.
  std::string ref(std::string_view id) {
    // The ref is entered in this rig's engine together with the element's info at this moment; an
    // engine built separately has its own table and needs its own refs.
    return fmt::format("e{}", c.refs().add(d.el(id), d.info(d.el(id))));
  }
  // The calls that show the order of the steps: guards (window_of), consent,
  // the lock and everything that acts.
  std::vector<std::string> steps() const {
    // These are prefixes: "press" also takes in "press_action", "type" takes in "type_into" and
    // "scroll" takes in "scroll_into_view". The space in "focus " restricts that entry to the call
    // that has an argument. Plain reads match none of them and drop out.
    static const std::vector<std::string_view> kinds = {"window_of", "consent", "lock",  "unlock", "activate",
                                                        "focus ",    "key",     "type",  "press",  "paste",
                                                        "scroll",    "open",    "screenshot"};
    std::vector<std::string> out;
    for (const auto& c : d.calls())
      for (auto k : kinds)
        if (c.starts_with(k)) {
          out.push_back(c);
          // Leaves only the inner loop, so a call is listed once even if two prefixes fit it.
          break;
        }
    return out;
  }
  // Compares whole calls, unlike steps(), so the argument must be written out in full to be
  // counted.
  int count(std::string_view call) const {
    int n = 0;
    for (const auto& c : d.calls()) n += c == call;
    return n;
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(tw::SteadyClock::now() - t0);
  }
};

// The request is noted and stored before any failure, so a test sees that the engine asked even
// when the answer is a refusal or an exception. The note ends in " control" for acting and has no
// suffix for looking, as in "consent Mail com.apple.mail control".
int FakeConsent::check(const consent::Request& request) {
  rig.d.note(fmt::format("consent {} {}{}", request.name, request.identity, request.control ? " control" : ""));
  rig.asked.push_back(request);
  if (rig.on_consent) rig.on_consent();
  if (rig.transport_down) throw tw::Error("cannot reach the daemon", {"connection refused"});
  return rig.status;
}

using Steps = std::vector<std::string>;

// ------------------------------------------------------------------ settings

TEST(ComputerEngine, SettingsFromConfig) {
  struct Row {
    const char* listen;
    uint16_t port;
  };
  // The port is taken from an address literal, IPv6 in brackets included. A host name is not read
  // as an address, so "localhost:9000" yields 7878 and not 9000.
  for (const Row& row : {Row{"127.0.0.1:9000", 9000}, Row{"[::1]:9001", 9001}, Row{"localhost:9000", 7878}}) {
    config::Config cfg;
    cfg.listen = row.listen;
    EXPECT_EQ(Settings::from(cfg, nullptr).port, row.port) << row.listen;
  }
  config::Config cfg;
  // Entries are reduced to a bare lower-case name: blanks, the folder, the ".app" ending and the
  // trailing slash go, so " /Applications/Notes.app/ " becomes "notes".
  cfg.computer_tools_refuse_extra = {" /Applications/Notes.app/ ", "Slack"};
  EXPECT_EQ(Settings::from(cfg, nullptr).refuse_extra, (std::vector<std::string>{"notes", "slack"}));
  {
    // With HOME unset the path starts at the root folder. The inner scopes put the earlier value
    // back before the next case.
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(Settings::from(cfg, nullptr).lock_path, fs::path("/.tarnwell/input.lock"));
  }
  {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(Settings::from(cfg, nullptr).lock_path, fs::path("/home/ann/.tarnwell/input.lock"));
  }
  // An extra refusal hides the application from the tools.
  ScriptedDesktop d(kScript);
  Settings s;
  s.refuse_extra = {"safari"};
  // No application has an identity here, so both refusals, Safari's and Terminal's, must work from
  // the name alone.
  s.host.identity = [](int32_t) { return std::nullopt; };
  Computer<ScriptedDesktop> c(d, s);
  EXPECT_EQ(c.apps(), "- Mail (pid 10) [frontmost]: \"Inbox\", \"Drafts\"\n");  // a terminal is refused anyway
}

// ----------------------------------------------------------------- selection

TEST(ComputerEngine, FindApp) {
  // The front application is last in the script, yet the error texts below name it first, so the
  // listing puts it ahead of the others.
  Rig r(R"({"frontmost": 3, "apps": [{"name": "Mailbox", "pid": 1}, {"name": "Mail", "pid": 2},
    {"name": "Safari", "pid": 812}, {"name": "App 99", "pid": 4}, {"name": "Ärzte", "pid": 3}]})");
  struct Row {
    std::optional<std::string> arg;
    std::string found;
  };
  // Some rows depend on order: "mail" finds Mail although Mailbox comes earlier, because an equal
  // name wins over a partial one, while "MAI" is only partial and takes the first hit, Mailbox. In
  // the last rows the argument is trimmed, then quoted with its special characters escaped.
  for (const Row& row : std::vector<Row>{
           {std::nullopt, "Ärzte"},
           {"   ", "Ärzte"},
           {" Safari ", "Safari"},
           {"+812", "Safari"},
           {"812", "Safari"},
           {"99", "App 99"},  // no pid 99: matched as a name
           {"mail", "Mail"},
           {"MAI", "Mailbox"},
           {"box", "Mailbox"},
           {"ÄRZTE", "Ärzte"},
           {"xyz", "no open app matches \"xyz\"; open apps: Ärzte, Mailbox, Mail, Safari, App 99. Use `open` to start it."},
           {"a\"b\n", "no open app matches \"a\\\"b\"; open apps: Ärzte, Mailbox, Mail, Safari, App 99. Use `open` to start it."},
           {"x\x01y", "no open app matches \"x\\u{1}y\"; open apps: Ärzte, Mailbox, Mail, Safari, App 99. Use `open` to start it."},
       }) {
    // Holds either the name found or the error text, so one expected column serves both outcomes.
    std::string got;
    try {
      got = r.c.find_app(row.arg).name;
    } catch (const tw::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, row.found) << row.arg.value_or("(none)");
  }
  // Pid 77 is not among the applications, so the first one listed is used in place of the front
  // one.
  Rig none(R"({"frontmost": 77, "apps": [{"name": "Finder", "pid": 1}, {"name": "Safari", "pid": 2}]})");
  EXPECT_EQ(none.c.find_app(std::nullopt).name, "Finder");
  Rig empty(R"({"apps": []})");
  EXPECT_EQ(error_of([&] { empty.c.find_app(std::nullopt); }), "no app has a window open");
}

// Checks what is asked, which answers grant, and what happens to the remembered approval. A failed
// request must leave that memory as it was; a granted one replaces it.
TEST(ComputerEngine, Approval) {
  struct Row {
    int status;
    bool transport_down;
    std::string error;
  };
  for (const Row& row : {Row{204, false, "no error"}, Row{200, false, "approval to use Safari was not granted"},
                         Row{403, false, "approval to use Safari was not granted"},
                         Row{204, true, "cannot reach the daemon: connection refused"}}) {
    Rig r;
    r.status = row.status;
    r.transport_down = row.transport_down;
    // The 7 is only a marker: it must survive a refusal or a lost connection, and give way to 812
    // after a grant.
    r.c.approved() = 7;
    EXPECT_EQ(error_of([&] { r.c.approve_app(812, "Safari", true); }), row.error) << row.status;
    ASSERT_EQ(r.asked.size(), 1u);
    EXPECT_EQ(r.asked[0].identity, "com.apple.Safari");
    EXPECT_TRUE(r.asked[0].control);
    EXPECT_EQ(r.c.approved(), row.error == "no error" ? std::optional<int32_t>(812) : std::optional<int32_t>(7));
  }
  Rig r;
  r.c.approved() = 10;
  // With no pid there is no identity to look up, so the name is sent as the identity, and a grant
  // leaves no approved pid: the earlier 10 is cleared.
  r.c.approve_app(std::nullopt, "Varsayılan tarayıcı", false);
  EXPECT_EQ(r.c.approved(), std::nullopt);
  EXPECT_EQ(r.asked.back().identity, "Varsayılan tarayıcı");
  // A name that contains a control character, here a line break, is rejected as an identity.
  EXPECT_EQ(error_of([&] { r.c.approve_app(std::nullopt, "bad\nname", false); }), "invalid application identity");
  // The first 33 characters run up to "; open ", which leaves the list of open applications out of
  // the comparison.
  EXPECT_EQ(error_of([&] { r.c.approve_pid(4242, false); }).substr(0, 33), "no open app matches \"4242\"; open ");

  Rig alone(kScript, false);
  EXPECT_EQ(error_of([&] { alone.c.approve_app(812, "Safari", false); }),
            "the computer tools work only in a Tarnwell chat; Safari was not opened to them");

  // A pid whose number names another application: it closed.
  Rig renamed(R"({"apps": [{"name": "Player 55", "pid": 3}]})");
  EXPECT_EQ(error_of([&] { renamed.c.approve_pid(55, false); }), "the application closed");
  EXPECT_TRUE(renamed.asked.empty());
}

// Refused applications are missing from the list, and refused windows are missing from their
// application's line. Titles stop at eight.
TEST(ComputerEngine, AppsText) {
  Rig r(R"({"frontmost": 812, "apps": [
    {"name": "Safari", "pid": 812, "windows": [{"role": "window", "label": "Start Page"}, {"role": "window", "label": "Docs"}]},
    {"name": "Terminal", "pid": 30, "windows": [{"role": "window", "label": "bash"}]},
    {"name": "Panel", "pid": 5, "windows": [{"role": "window", "label": "Tarnwell - Chats"}]},
    {"name": "Empty", "pid": 6},
    {"name": "Many", "pid": 7, "windows": [{"role": "window", "label": "Tarnwell"},
      {"role": "window", "label": "w1"}, {"role": "window", "label": "w2"}, {"role": "window", "label": "w3"},
      {"role": "window", "label": "w4"}, {"role": "window", "label": "w5"}, {"role": "window", "label": "w6"},
      {"role": "window", "label": "w7"}, {"role": "window", "label": "w8"}, {"role": "window", "label": "w9"}]}]})");
  // Panel keeps its colon with nothing after it because its one window was filtered out, while
  // Empty has no windows and gets no colon. Many loses its "Tarnwell" window first and is then cut
  // to w1 through w8, so w9 is not shown.
  EXPECT_EQ(r.c.apps(),
            "- Safari (pid 812) [frontmost]: \"Start Page\", \"Docs\"\n"
            "- Panel (pid 5): \n"
            "- Empty (pid 6)\n"
            "- Many (pid 7): \"w1\", \"w2\", \"w3\", \"w4\", \"w5\", \"w6\", \"w7\", \"w8\"\n");
}

// Without a title the first usable window is picked and the rest are reported in others. With a
// title the first match decides, whether or not it may be used.
TEST(ComputerEngine, PickWindow) {
  Rig r(R"({"apps": [{"name": "Mail", "pid": 10, "windows": [
    {"id": "a", "role": "window", "label": "Drafts"},
    {"id": "b", "role": "window", "label": "Tarnwell - Inbox"},
    {"id": "c", "role": "window", "label": "INBOX 3"},
    {"id": "d", "role": "window", "label": "Sent", "fail": "gone"},
    {"id": "e", "role": "window", "label": "Archive"}]}]})");
  auto mail = r.c.find_app("Mail");
  auto w = r.c.pick_window(mail, std::nullopt);
  EXPECT_EQ(r.d.name(w.el), "a");
  // Window b is off limits and d cannot be read, so neither title appears among the others.
  EXPECT_EQ(w.others, (std::vector<std::string>{"INBOX 3", "Archive"}));
  // The first window matching "inbox" is refused: that ends it, though a later one matches.
  EXPECT_EQ(error_of([&] { r.c.pick_window(mail, "inbox"); }), "Mail: this window is off limits to the computer tools");
  // The match ignores case and gets past window d, whose reading fails.
  EXPECT_EQ(r.d.name(r.c.pick_window(mail, "arch").el), "e");
  EXPECT_EQ(error_of([&] { r.c.pick_window(mail, "nope"); }),
            "Mail has no window titled like \"nope\"; windows: Drafts, INBOX 3, Archive");
  // When the only window fails to read, the result is the same as for an application without
  // windows.
  Rig blind(R"({"apps": [{"name": "Mail", "pid": 10, "windows": [{"role": "window", "fail": "gone"}]}]})");
  EXPECT_EQ(error_of([&] { blind.c.pick_window(blind.c.find_app("Mail"), std::nullopt); }), "Mail has no open window");
  // The application is made up by hand and this script has no pid 30, so the refusal comes from
  // the application itself and not from one of its windows.
  EXPECT_EQ(error_of([&] { r.c.pick_window(App{"Terminal", {}, 30, false}, std::nullopt); }),
            "Terminal is off limits to the computer tools");
}

// A browser window: `toolbar` buttons, then (or first) the web area.
std::string browser_window(int toolbar, bool web_first) {
  std::string buttons;
  // Each button ends in a comma, which also joins the list to the document that follows. With the
  // web area first, the last comma must be cut off, so web_first needs at least one button.
  for (int i = 0; i < toolbar; ++i) buttons += fmt::format(R"({{"role": "button", "label": "b{}"}},)", i);
  const std::string doc = R"({"role": "document", "label": "Page", "children": [{"role": "text", "value": "x"}]})";
  std::string kids = web_first ? doc + "," + buttons.substr(0, buttons.size() - 1) : buttons + doc;
  return R"({"apps": [{"name": "Safari", "pid": 812, "windows": [{"id": "w", "role": "window", "label": "Page", "children": [)" +
         kids + "]}]}]}";
}

// A browser window is searched for its page before it may be used. The search has a limit on reads
// and a limit on time, and running into either one refuses the window instead of letting it
// through unchecked.
TEST(ComputerEngine, GuardWindowWalk) {
  // The page comes after 300 buttons, so the walk ends before reaching it and the window stays
  // refused.
  Rig late(browser_window(300, false));
  EXPECT_EQ(error_of([&] { late.c.guard_window(late.d.el("w"), "Safari", true); }),
            "Safari: this window could not be checked in time, so it stays off limits to the computer tools");
  // Adds the read of the window's children to the reads of unnamed elements, which are noted with
  // "#". The total pins the walk to 192 reads.
  EXPECT_EQ(late.count("read_el w children") + static_cast<int>(std::count_if(
                late.d.calls().begin(), late.d.calls().end(), [](auto& c) { return c.starts_with("read_el #"); })),
            192);
  // The same number of buttons does no harm when the page comes first, since it is found well
  // within the limit.
  Rig early(browser_window(300, true));
  EXPECT_EQ(error_of([&] { early.c.guard_window(early.d.el("w"), "Safari", true); }), "no error");
  // Not a browser: only the window element is read.
  early.d.clear_calls();
  EXPECT_EQ(error_of([&] { early.c.guard_window(early.d.el("w"), "Mail", false); }), "no error");
  EXPECT_EQ(early.d.calls(), (std::vector<std::string>{"read_el w"}));
  // One second of slow reads also stops the walk.
  Rig slow(R"({"read_cost_ms": 400, "apps": [{"name": "Safari", "pid": 812, "windows": [{"id": "w", "role": "window",
    "children": [{"role": "group"}, {"role": "group"}, {"role": "group"}, {"role": "group"}]}]}]})");
  EXPECT_EQ(error_of([&] { slow.c.guard_window(slow.d.el("w"), "Safari", true); }),
            "Safari: this window could not be checked in time, so it stays off limits to the computer tools");
  // The panel inside a browser tab, and a page of the panel by address.
  Rig panel(R"({"apps": [{"name": "Safari", "pid": 812, "windows": [{"id": "w", "role": "window", "label": "x",
    "children": [{"role": "group", "children": [{"role": "document", "label": "Tarnwell - Chats"}]}]}]}]})");
  EXPECT_EQ(error_of([&] { panel.c.guard_window(panel.d.el("w"), "Safari", true); }),
            "Safari: this window is off limits to the computer tools");
  // Here no title helps, and the page is recognised by its loopback address and the port from the
  // settings.
  Rig local(R"({"apps": [{"name": "Safari", "pid": 812, "windows": [{"id": "w", "role": "window", "label": "x",
    "children": [{"role": "document", "url": "http://127.0.0.1:7878/chats"}]}]}]})");
  EXPECT_EQ(error_of([&] { local.c.guard_window(local.d.el("w"), "Safari", true); }),
            "Safari: this window is off limits to the computer tools");
}

// An element is judged by the application that owns it, and a front application by its name or,
// when the desktop does not list it, by its identity. An element that cannot be found and a
// missing front application are errors, not passes.
TEST(ComputerEngine, GuardElementAndFrontmost) {
  Rig r;
  EXPECT_EQ(error_of([&] { r.c.guard_element(r.d.el("send")); }), "no error");
  EXPECT_EQ(error_of([&] { r.c.guard_element(r.d.el("bash")); }), "Terminal is off limits to the computer tools");
  // No scripted element has this number.
  EXPECT_EQ(error_of([&] { r.c.guard_element(ScriptedEl{9999, 0}); }), "the element is gone");
  EXPECT_EQ(error_of([&] { r.c.guard_frontmost(); }), "no error");
  r.d.set_frontmost(30);
  EXPECT_EQ(error_of([&] { r.c.guard_frontmost(); }), "Terminal is off limits to the computer tools");
  r.d.set_frontmost(99);  // not listed; its identity is a terminal's
  EXPECT_EQ(error_of([&] { r.c.guard_frontmost(); }), "com.apple.Terminal is off limits to the computer tools");
  r.d.set_frontmost(std::nullopt);
  EXPECT_EQ(error_of([&] { r.c.guard_frontmost(); }), "no app is frontmost");
  // focused_is looks 60 ms later.
  const auto before = r.elapsed();
  EXPECT_TRUE(r.c.focused_is(r.d.el("subject")));
  EXPECT_FALSE(r.c.focused_is(r.d.el("send")));
  // Two calls at 60 ms each. The wait is spent whatever the answer turns out to be.
  EXPECT_EQ(r.elapsed() - before, 120ms);
}

// ------------------------------------------------------------------- reading

std::string buttons_window(int n, std::string_view extra = "") {
  std::string kids;
  for (int i = 0; i < n; ++i) kids += fmt::format(R"({}{{"role": "button", "label": "b{}"}})", i ? "," : "", i);
  return fmt::format(R"({{"apps": [{{"name": "Mail", "pid": 10, "windows": [{{"id": "w", "role": "window", "label": "W",
    "children": [{}]}}{}]}}]}})",
                     kids, extra);
}

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Checks the bounds on the number of lines and how the header names the other windows. Every count
// below is the header, the outline lines and, when something was cut, one notice.
TEST(ComputerEngine, SnapshotLimitsAndHeaders) {
  Rig small(buttons_window(30));
  // A request for 5 lines is raised to 20.
  std::string out = small.c.snapshot({.max_lines = 5});
  EXPECT_EQ(lines(out), 1 + 20 + 1);
  EXPECT_TRUE(out.ends_with(
      "… more elements not shown: snapshot with `within` set to a ref above, use `find`, or raise `max_lines`\n"));
  // Nothing is cut at the default: the window and its 30 buttons make 31 lines under the header.
  EXPECT_EQ(lines(small.c.snapshot({})), 1 + 31);
  Rig big(buttons_window(3100));
  // 3,101 lines are available and 10,000 are allowed by the argument, but the outline still stops
  // at 3,000.
  EXPECT_EQ(lines(big.c.snapshot({.max_lines = 10'000})), 1 + 3000 + 1);

  std::string others;
  // The second window has an empty title and is left out of the header. Nine titles remain and six
  // are shown, so the list ends at "o6".
  for (int i = 0; i < 10; ++i) others += fmt::format(R"(,{{"role": "window", "label": "{}"}})", i == 1 ? "" : "o" + std::to_string(i));
  Rig many(buttons_window(1, others));
  EXPECT_TRUE(many.c.snapshot({}).starts_with(
      "Mail · window \"W\" · other windows: \"o0\", \"o2\", \"o3\", \"o4\", \"o5\", \"o6\"\n- window \"W\""));
  EXPECT_TRUE(small.c.snapshot({}).starts_with("Mail · window \"W\"\n"));

}

// A ref decides what is shown, and the application and window arguments given beside it have no
// effect. The address in the header comes from the page and is left out for about:blank.
TEST(ComputerEngine, SnapshotOfARefAndAddresses) {
  Rig r;
  const std::string toolbar = r.ref("toolbar");
  // The arguments name Safari and a window that does not exist, yet the result is Mail's toolbar,
  // because the ref wins.
  std::string out = r.c.snapshot({.app = "Safari", .window = "nothing", .within = toolbar});
  EXPECT_TRUE(out.starts_with("inside toolbar \"Compose\"\n- toolbar \"Compose\" [ref=" + toolbar + "]\n  - button \"Send\""))
      << out;
  // The ref's subtree is shown whole, also what lies outside the window.
  EXPECT_NE(out.find("Send"), std::string::npos);
  // The element's window is checked before the person is asked and again after the answer, since
  // the desktop can change during the wait. The request lacks " control" because this only looks.
  EXPECT_EQ((Steps{"window_of toolbar", "consent Mail com.apple.mail", "window_of toolbar"}), r.steps());

  std::string web = r.c.snapshot({.app = "Safari"});
  EXPECT_TRUE(web.starts_with("Safari · window \"Start Page\" · other windows: \"Docs\" · https://example.com/\n")) << web;
  Rig blank(R"({"apps": [{"name": "Safari", "pid": 812, "windows": [{"role": "window", "label": "New Tab",
    "children": [{"role": "document", "url": "about:blank", "children": [{"role": "text", "value": "x"}]}]}]}]})");
  EXPECT_TRUE(blank.c.snapshot({}).starts_with("Safari · window \"New Tab\"\n"));
  EXPECT_EQ(error_of([&] { r.c.snapshot({.within = "x1"}); }),
            "\"x1\" is not a ref; refs look like e12: invalid digit found in string");
}

// An empty document may still be loading, so the snapshot looks again for a limited time and then
// returns what there is.
TEST(ComputerEngine, SnapshotWaitsForAnEmptyPage) {
  Rig r(R"({"apps": [{"name": "Safari", "pid": 812, "windows": [{"id": "w", "role": "window", "label": "Loading",
    "children": [{"role": "document"}]}]}]})");
  std::string out = r.c.snapshot({});
  EXPECT_EQ(r.elapsed(), 1500ms);  // six more walks, 250 ms apart
  EXPECT_TRUE(out.starts_with("Safari · window \"Loading\"\n- window \"Loading\"")) << out;
  // The window becomes unreadable after it has been shown once, and the next snapshot reports it
  // as not open.
  r.d.set_fail("w", "gone");
  EXPECT_EQ(error_of([&] { r.c.snapshot({}); }), "Safari has no open window");
}

TEST(ComputerEngine, SnapshotNotices) {
  // A walk out of time: 100 ms a read, 2.5 s a look.
  Rig slow(fmt::format(R"({{"read_cost_ms": 100, {})", buttons_window(40).substr(1)));
  std::string out = slow.c.snapshot({});
  EXPECT_TRUE(out.ends_with("… the page is larger than one look (25 elements); use `within` or `find`\n")) << out;
  Rig both(fmt::format(R"({{"read_cost_ms": 100, {})", buttons_window(40).substr(1)));
  // Both limits are hit: the walk gets 25 elements and only 20 lines may be shown. Just the line
  // notice appears, so the output ends with one piece of advice.
  out = both.c.snapshot({.max_lines = 20});
  EXPECT_TRUE(out.ends_with("raise `max_lines`\n")) << out;
  EXPECT_EQ(out.find("larger than one look"), std::string::npos);
}

// The text is matched without surrounding blanks and without regard to case, in labels and values.
// Consent is requested once per application and then remembered for later searches.
TEST(ComputerEngine, Find) {
  Rig r;
  // The counter behind refs is shared by all rigs in the process, so expected refs are worked out
  // from its present value.
  const uint64_t base = LAST_REF.load();
  // Send begins at x 900 while its window is 800 wide, hence the offscreen mark.
  EXPECT_EQ(r.c.find(" Send ", std::nullopt, 0s, std::nullopt),
            fmt::format("- button \"Send\" [ref=e{}] [offscreen] in window \"Inbox\" > toolbar \"Compose\"\n", base + 1));
  EXPECT_EQ(r.count("consent Mail com.apple.mail"), 1);
  // Already approved in this call: no second request.
  r.c.find("reply", std::nullopt, 0s, "BUTTON");
  EXPECT_EQ(r.count("consent Mail com.apple.mail"), 1);
  // A password field's value is never matched or shown.
  EXPECT_EQ(r.c.find("hunter", std::nullopt, 0s, std::nullopt), "nothing matches \"hunter\"");
  // The message repeats the argument as it was given, although the search used the trimmed text.
  EXPECT_EQ(r.c.find("  Nope ", std::nullopt, 0s, std::nullopt), "nothing matches \"  Nope \"");
  EXPECT_EQ(r.count("app 10"), 4);  // one attempt each
  EXPECT_EQ(error_of([&] { r.c.find(" \t", std::nullopt, 0s, std::nullopt); }), "say what to look for");

  // Two seconds: attempts every 300 ms, the last one after the deadline.
  r.d.clear_calls();
  const auto before = r.elapsed();
  r.c.find("nope", std::nullopt, 2s, std::nullopt);
  // Attempts start at 0, 300 and so on up to 2,100 ms, which makes eight. The one at 1,800 ms is
  // still before the deadline, so another wait follows and the last attempt falls after it.
  EXPECT_EQ(r.count("app 10"), 8);
  EXPECT_EQ(r.elapsed() - before, 2100ms);
}

// At most 40 matches are listed and the rest are only counted. The second half covers the
// offscreen mark and the way values are shown.
TEST(ComputerEngine, FindLines) {
  std::string kids;
  for (int i = 0; i < 45; ++i) kids += fmt::format(R"({{"role": "text", "value": "hit {}"}},)", i);
  Rig many(R"({"apps": [{"name": "Mail", "pid": 10, "windows": [{"role": "window", "label": "W", "children": [)" + kids +
           R"({"role": "text", "value": "end"}]}]}]})");
  std::string out = many.c.find("hit", std::nullopt, 0s, "text");
  // Forty matches and the closing "… 5 more" line.
  EXPECT_EQ(lines(out), 41u);
  // The last ref handed out belongs to "hit 39", so the five matches that are only counted get no
  // ref.
  EXPECT_TRUE(out.ends_with("\"hit 39\" [ref=e" + std::to_string(LAST_REF.load()) + "] in window \"W\"\n… 5 more\n")) << out;

  // Against a window 100 wide, the first button lies outside and the second is one unit wide, and
  // both count as offscreen. A frame of zero size means the position is unknown and gets no mark.
  // The textbox is found through its value, not its label.
  Rig r(R"({"apps": [{"name": "Mail", "pid": 10, "windows": [{"role": "window", "label": "W", "frame": [0, 0, 100, 100],
    "children": [
      {"role": "textbox", "label": "Search", "value": "cats", "frame": [10, 10, 50, 10]},
      {"role": "button", "label": "Cats far", "frame": [500, 10, 50, 10]},
      {"role": "button", "label": "Cats thin", "frame": [10, 10, 1, 10]},
      {"role": "button", "label": "Cats unknown", "frame": [10, 10, 0, 0]},
      {"role": "text", "label": "Cats label", "value": " "}]}]}]})");
  const uint64_t b = LAST_REF.load();
  EXPECT_EQ(r.c.find("CATS", std::nullopt, 0s, std::nullopt),
            fmt::format("- textbox \"Search\" [ref=e{}]: cats in window \"W\"\n"
                        "- button \"Cats far\" [ref=e{}] [offscreen] in window \"W\"\n"
                        "- button \"Cats thin\" [ref=e{}] [offscreen] in window \"W\"\n"
                        "- button \"Cats unknown\" [ref=e{}] in window \"W\"\n"
                        "- text \"Cats label\" [ref=e{}]:  in window \"W\"\n",
                        b + 1, b + 2, b + 3, b + 4, b + 5));
}

// Reading returns plain text, cut by size or by time, each with its own notice. Neither the value
// of a password field nor what lies under it may appear.
TEST(ComputerEngine, Read) {
  // The limit is counted in bytes, but the cut falls between characters: the three bytes of "€" do
  // not fit, so it is dropped whole.
  std::string big(39'998, 'a');
  Rig r(R"({"apps": [{"name": "Mail", "pid": 10, "windows": [{"id": "w", "role": "window", "label": "W", "children": [
    {"role": "text", "value": ")" + big + R"(é€"},
    {"role": "textbox", "label": "Password", "value": "hunter2", "flags": ["secure"],
     "children": [{"role": "text", "value": "hidden"}]},
    {"role": "text", "value": "tail"}]}]}]})");
  std::string out = r.c.read(std::nullopt, std::nullopt);
  // 39,998 + "é" (2 bytes) = 40,000; "€" would pass the limit.
  EXPECT_EQ(out, big + "é\n… (cut; read a smaller part with a ref)");
  Rig small;
  // The ref wins over the application argument again. The result holds the button's label but not
  // the toolbar's own.
  EXPECT_EQ(small.c.read(small.ref("toolbar"), "Safari"), "Send");
  out = small.c.read(std::nullopt, std::nullopt);
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_NE(out.find("Reply"), std::string::npos);
  // At one second a read the time runs out before the eleven elements are done, and the notice
  // speaks of a very large content instead of a cut.
  Rig slow(fmt::format(R"({{"read_cost_ms": 1000, {})", buttons_window(10).substr(1)));
  EXPECT_TRUE(slow.c.read(std::nullopt, std::nullopt).ends_with("\n… (very large; read a smaller part with a ref)"));
}

// The scripted capture returns its arguments as text, so the rectangle asked for can be compared
// directly.
TEST(ComputerEngine, Screenshot) {
  Rig r;
  EXPECT_EQ(r.c.screenshot(std::nullopt, std::nullopt), "\xFF\xD8 0,0,800,600 1280");
  // A ref keeps the rectangle stored with it.
  Info moved = r.d.info(r.d.el("reply"));
  // The element itself is at 10,40 with size 50 by 20. Storing another frame with the ref shows
  // which of the two the capture uses.
  moved.frame = Rect{1, 2, 3, 4};
  const std::string ref = fmt::format("e{}", r.c.refs().add(r.d.el("reply"), moved));
  EXPECT_EQ(r.c.screenshot(ref, std::nullopt), "\xFF\xD8 1,2,3,4 1280");
  EXPECT_EQ(error_of([&] { r.c.screenshot(r.ref("archive"), std::nullopt); }), "nothing on screen to capture");
  // A window of another application above the target covers it.
  r.d.set_frontmost(812);
  EXPECT_EQ(error_of([&] { r.c.screenshot(std::nullopt, "Mail"); }), "no error");  // Safari's windows lie beside it
  // The windows share only the corner from 799,599 to 800,600. One unit of overlap is enough to
  // refuse, and no picture is taken.
  Rig covered(R"({"frontmost": 812, "apps": [
    {"name": "Mail", "pid": 10, "windows": [{"role": "window", "label": "Inbox", "frame": [0, 0, 800, 600]}]},
    {"name": "Safari", "pid": 812, "windows": [{"role": "window", "label": "Docs", "frame": [799, 599, 100, 100]}]}]})");
  EXPECT_EQ(error_of([&] { covered.c.screenshot(std::nullopt, "Mail"); }), "Safari: another app's window covers it");
  EXPECT_EQ(covered.count("screenshot 0,0,800,600 1280"), 0);
  // A sensitive window in front: refused before anything else.
  r.d.set_frontmost(30);
  r.d.clear_calls();
  EXPECT_EQ(error_of([&] { r.c.screenshot(std::nullopt, "Mail"); }), "Terminal is off limits to the computer tools");
  EXPECT_EQ(r.steps(), Steps{});
}

// -------------------------------------------------------------------- acting

TEST(ComputerEngine, Click) {
  Rig r;
  const std::string send = r.ref("send");
  r.c.approved().reset();
  // The closing status line gives the focused element a ref of its own, which is the next number
  // after the one handed out for Send.
  const uint64_t next = LAST_REF.load() + 1;
  EXPECT_EQ(r.c.click(send, 0),
            fmt::format("pressed button \"Send\". front: Mail · \"Inbox\" · focus: textbox \"Subject\" [ref=e{}]", next));
  // The two checks of the element's window surround the consent request. The last window_of comes
  // from the status line, which looks at the focused field.
  EXPECT_EQ(r.steps(), (Steps{"window_of send", "consent Mail com.apple.mail control", "window_of send",
                              "press_action send", "window_of subject"}));
  // The pause between the click and the status line, giving the application time to react.
  EXPECT_EQ(r.elapsed(), 250ms);

  r.d.clear_calls();
  r.c.click(send, 1);
  // A second argument of 1 is the double click. The application is brought forward while the lock
  // is held, and consent is requested again although the previous click was granted.
  EXPECT_EQ(r.steps(), (Steps{"window_of send", "consent Mail com.apple.mail control", "window_of send", "lock",
                              "activate 10 send", "press send 1", "unlock", "window_of send"}));
  // No action of its own: the pointer, under the lock, without activation.
  r.d.clear_calls();
  r.c.click(r.ref("reply"), 0);
  // The element's action is tried and fails before the lock is taken. The status line still finds
  // the focus on Send, where the click before left it.
  EXPECT_EQ(r.steps(), (Steps{"window_of reply", "consent Mail com.apple.mail control", "window_of reply",
                              "press_action reply", "lock", "press reply 0", "unlock", "window_of send"}));
  // Disabled: asked first, then refused by the ref as written.
  r.d.clear_calls();
  // A ref may be written with "ref=" in front, and the error repeats it in the form it was given.
  const std::string archive = "ref=" + r.ref("archive");
  EXPECT_EQ(error_of([&] { r.c.click(archive, 0); }), archive + " is disabled");
  EXPECT_EQ(r.count("consent Mail com.apple.mail control"), 1);
  EXPECT_EQ(error_of([&] { r.c.click("e999999999", 0); }), "unknown ref e999999999; take a new snapshot");
  r.status = 403;
  EXPECT_EQ(error_of([&] { r.c.click(send, 0); }), "approval to use Mail was not granted");
}

// Typing sets the value directly when the field accepts it. Otherwise it uses keys and checks
// whether the value changed, then falls back to pasting, and the result text says which way
// worked. The two flags are clearing first and pressing return afterwards.
TEST(ComputerEngine, TypeWithARef) {
  Rig r;
  const std::string subject = r.ref("subject");
  std::string out = r.c.type_text("hello", subject, false, false);
  EXPECT_TRUE(out.starts_with("typed: 5 characters, set as the field's value (its window left where it was). front: "))
      << out;
  // Setting the value needs no keys, so there is no lock, no activation and no change of focus.
  EXPECT_EQ(r.steps(), (Steps{"window_of subject", "consent Mail com.apple.mail control", "window_of subject",
                              "type_into subject hello", "window_of subject"}));
  EXPECT_EQ(r.d.info(r.d.el("subject")).value, "hello");

  r.d.clear_calls();
  // Characters are counted, not bytes: each of these takes four bytes in UTF-8 and the text still
  // counts as 3.
  EXPECT_TRUE(r.c.type_text("😀😀😀", subject, true, true).starts_with("typed: 3 characters, set as"));
  // The value is set directly, clearing included, but return is a real key. Only for that step are
  // the lock, the activation and the focus needed.
  EXPECT_EQ(r.steps(), (Steps{"window_of subject", "consent Mail com.apple.mail control", "window_of subject",
                              "type_into subject 😀😀😀 clear", "lock", "activate 10 subject", "focus subject",
                              "key return", "unlock", "window_of subject"}));

  // Not settable and ignoring keys: typed, then pasted after 400 ms of the same value.
  r.d.clear_calls();
  const auto t = r.elapsed();
  EXPECT_TRUE(r.c.type_text("hello", r.ref("body"), true, false).starts_with("pasted (the field ignored typed keys): 5 characters. "));
  // 60 ms to confirm the focus, 400 ms of waiting for the value to change, and 250 ms before the
  // status line.
  EXPECT_EQ(r.elapsed() - t, 60ms + 400ms + 250ms);
  // The direct way is tried first and refused by the field. Clearing then becomes cmd+a and
  // backspace, and the paste happens under the same lock as the keys.
  EXPECT_EQ(r.steps(), (Steps{"window_of body", "consent Mail com.apple.mail control", "window_of body",
                              "type_into body hello clear", "lock", "activate 10 body", "focus body", "key cmd+a",
                              "key backspace", "type hello", "paste hello", "unlock", "window_of body"}));
  // The keys changed the field: no paste.
  r.on_type = [&](std::string_view) { r.d.set_value("body", "hi!"); };
  r.d.clear_calls();
  EXPECT_TRUE(r.c.type_text("!", r.ref("body"), false, true).starts_with("typed: 1 characters. "));
  EXPECT_EQ(r.count("paste !"), 0);
  EXPECT_EQ(r.count("key return"), 1);
  r.on_type = nullptr;
  // No paste for an empty text, nor when the earlier value is unknown.
  r.d.clear_calls();
  EXPECT_TRUE(r.c.type_text("", r.ref("body"), false, false).starts_with("typed: 0 characters. "));
  EXPECT_TRUE(r.c.type_text("x", r.ref("note"), false, false).starts_with("typed: 1 characters. "));
  EXPECT_EQ(r.count("paste "), 0);

  // Inserts a setting right after the script's opening brace that makes pasting have no effect.
  // With both ways failing, the result must admit that the text did not change.
  Rig stubborn(std::string(kScript).replace(1, 0, R"("paste": false, )"));
  EXPECT_TRUE(stubborn.c.type_text("hey", stubborn.ref("body"), false, false)
                  .starts_with("typed, but the field's text did not change (it may ignore typed keys): 3 characters. "));

  // A password field: refused after approval, nothing typed.
  r.d.clear_calls();
  const std::string pw = r.ref("pw");
  EXPECT_EQ(error_of([&] { r.c.type_text("x", pw, false, false); }),
            pw + " is a password field; ask the person to type it themselves");
  // The field is refused before anything reaches it: not even the direct way of setting the value
  // is tried.
  EXPECT_EQ(r.steps(), (Steps{"window_of pw", "consent Mail com.apple.mail control", "window_of pw"}));
}

// Without a ref the focused field is the target. It is already focused, so nothing is activated,
// but the engine must make sure that the same application is still in front before it sends keys.
TEST(ComputerEngine, TypeIntoTheFocusedField) {
  Rig r;
  // Passes the typed text into the field, since an unchanged value is what leads to a paste in
  // TypeWithARef.
  r.on_type = [&](std::string_view text) { r.d.set_value("subject", std::string(text)); };
  EXPECT_TRUE(r.c.type_text("hi", std::nullopt, true, true).starts_with("typed: 2 characters. front: Mail · \"Inbox\""));
  EXPECT_EQ(r.steps(), (Steps{"window_of subject", "consent Mail com.apple.mail control", "window_of subject", "lock",
                              "key cmd+a", "key backspace", "type hi", "key return", "unlock", "window_of subject"}));
  // Another application in front: nothing is typed into it.
  r.d.clear_calls();
  r.d.set_frontmost(812);
  EXPECT_EQ(error_of([&] { r.c.type_text("hi", std::nullopt, true, false); }), "the frontmost app changed");
  // Focus is in Mail while Safari is in front. The mismatch is found once the lock is held, and
  // the lock is released with no key sent.
  EXPECT_EQ(r.steps(), (Steps{"window_of subject", "consent Mail com.apple.mail control", "window_of subject", "lock",
                              "unlock"}));

  // The first "subject" in the script is the focus entry, nine characters with its quotes, so this
  // moves the focus to the password field and leaves the elements alone.
  Rig pw(std::string(kScript).replace(std::string(kScript).find("\"subject\""), 9, "\"pw\""));
  EXPECT_EQ(error_of([&] { pw.c.type_text("x", std::nullopt, false, false); }),
            "the focused field is a password field; ask the person to type it");
  EXPECT_EQ(pw.count("lock"), 0);
  // Cuts the nineteen characters of the focus entry after the opening brace, which leaves a
  // desktop without a focused field.
  Rig nofocus(std::string(kScript).replace(1, 19, ""));
  EXPECT_EQ(error_of([&] { nofocus.c.type_text("x", std::nullopt, false, false); }),
            "cannot tell which field has focus; pass the field's ref");
}

// Here the lock comes before the consent request, unlike in a click, and the front application is
// compared again after the answer, because a key goes to whatever is in front.
TEST(ComputerEngine, PressKey) {
  Rig r;
  EXPECT_TRUE(r.c.press_key("cmd+shift+t", std::nullopt, std::nullopt).starts_with("pressed cmd+shift+t. front: Mail"));
  EXPECT_EQ(r.steps(),
            (Steps{"lock", "consent Mail com.apple.mail control", "key cmd+shift+t", "unlock", "window_of subject"}));
  r.d.clear_calls();
  // Only separators and blanks remain, so the call ends before taking the lock or asking.
  EXPECT_EQ(error_of([&] { r.c.press_key(" + + ", std::nullopt, std::nullopt); }), "no key given");
  EXPECT_EQ(r.steps(), Steps{});
  // Another application comes to the front during the approval.
  r.on_consent = [&] { r.d.set_frontmost(812); };
  EXPECT_EQ(error_of([&] { r.c.press_key("return", std::nullopt, std::nullopt); }), "the frontmost app changed");
  EXPECT_EQ(r.steps(), (Steps{"lock", "consent Mail com.apple.mail control", "unlock"}));
  r.on_consent = nullptr;
  // By app argument and by ref.
  r.d.clear_calls();
  EXPECT_TRUE(r.c.press_key("f5", std::nullopt, "safari").starts_with("pressed f5. front: Safari · \"Start Page\""));
  // With an application argument its window is checked after consent, and then the application is
  // brought forward before the key.
  EXPECT_EQ(r.steps(), (Steps{"lock", "consent Safari com.apple.Safari control", "window_of start", "activate 812",
                              "key f5", "unlock"}));
  r.d.clear_calls();
  const std::string reply = r.ref("reply");
  // The ref belongs to Mail, so Mail is asked for and focused although the argument says Safari.
  r.c.press_key("space", reply, "Safari");
  EXPECT_EQ(r.steps(), (Steps{"lock", "window_of reply", "consent Mail com.apple.mail control", "window_of reply",
                              "activate 10 reply", "focus reply", "key space", "unlock", "window_of reply"}));
  r.d.set_frontmost(std::nullopt);
  EXPECT_EQ(error_of([&] { r.c.press_key("a", std::nullopt, std::nullopt); }), "no app is frontmost");
}

// The pointer is placed at the centre of the target and the distance is 80 percent of its size
// along the direction. Down and right are negative, up and left positive.
TEST(ComputerEngine, Scroll) {
  Rig r;
  EXPECT_TRUE(r.c.scroll(std::nullopt, "down", std::nullopt).starts_with("scrolled down. front: Mail"));
  // Without a ref the front window is the target, so consent comes before the window is picked and
  // checked. Its height of 600 gives 480, and its centre is 400,300.
  EXPECT_EQ(r.steps(), (Steps{"consent Mail com.apple.mail control", "window_of inbox", "lock", "activate 10 inbox",
                              "scroll 0 -480 at 400,300", "unlock", "window_of inbox"}));
  const std::string list = r.ref("list");
  r.d.clear_calls();
  r.c.scroll(list, "left", std::nullopt);
  EXPECT_EQ(r.count("scroll 241 0 at 151,300"), 1);  // 240.8 rounds to 241, 150.5 to 151
  r.c.scroll(list, "right", std::nullopt);
  EXPECT_EQ(r.count("scroll -241 0 at 151,300"), 1);
  r.c.scroll(list, "up", std::nullopt);
  // The list is 400 high, so the distance is 320.
  EXPECT_EQ(r.count("scroll 0 320 at 151,300"), 1);
  r.d.clear_calls();
  EXPECT_EQ(error_of([&] { r.c.scroll(list, "Down", std::nullopt); }),
            "direction must be up, down, left, right or into_view, not \"Down\"");
  // The direction is compared exactly, capital letters included, and only once the list is
  // activated; the lock is still released and no scroll is sent.
  EXPECT_EQ(r.steps(), (Steps{"window_of list", "consent Mail com.apple.mail control", "window_of list", "lock",
                              "activate 10 list", "unlock"}));
  EXPECT_EQ(error_of([&] { r.c.scroll(r.ref("archive"), "down", std::nullopt); }),
            "that element has no position on screen");
  EXPECT_EQ(error_of([&] { r.c.scroll(std::nullopt, "into_view", std::nullopt); }), "`into_view` needs a ref");
  r.d.clear_calls();
  EXPECT_TRUE(r.c.scroll(list, "into_view", std::nullopt).starts_with("scrolled " + list + " into view. "));
  // The element is asked to show itself, so neither the pointer nor the lock is involved.
  EXPECT_EQ(r.steps(), (Steps{"window_of list", "consent Mail com.apple.mail control", "window_of list",
                              "scroll_into_view list", "window_of list"}));
  EXPECT_EQ(engine::scroll_delta("down", Rect{0, 0, 10, 800}), (std::pair<int32_t, int32_t>{0, -640}));
  // The distance is far outside the range of a 32-bit integer and is held at the limit. The
  // downward limit is the negative of the largest value, not the smallest integer.
  EXPECT_EQ(engine::scroll_delta("up", Rect{0, 0, 0, 1e300}), (std::pair<int32_t, int32_t>{0, INT32_MAX}));
  EXPECT_EQ(engine::scroll_delta("down", Rect{0, 0, 0, 1e300}), (std::pair<int32_t, int32_t>{0, -INT32_MAX}));
}

// Opening is a control action and asks like the others. The target and the named application are
// both checked against the refusals before that.
TEST(ComputerEngine, Open) {
  Rig r;
  // Without an application the default browser is asked for by name only, and no pid becomes
  // approved. The text then ends without a description of the front window.
  EXPECT_EQ(r.c.open("https://example.com/a", std::nullopt, true), "opened https://example.com/a in front. ");
  EXPECT_EQ(r.steps(), (Steps{"consent Varsayılan tarayıcı Varsayılan tarayıcı control", "open https://example.com/a front"}));
  EXPECT_EQ(r.elapsed(), 850ms);
  EXPECT_EQ(r.c.approved(), std::nullopt);
  r.d.clear_calls();
  EXPECT_TRUE(r.c.open("/tmp/a.txt", "Mail", false)
                  .starts_with("opened /tmp/a.txt behind; act on it by ref, no need to bring it forward. front: Mail"));
  // The last argument is false, so the file opens behind. The call needs no lock in either form.
  EXPECT_EQ(r.steps(), (Steps{"consent Mail com.apple.mail control", "open /tmp/a.txt in Mail", "window_of subject"}));
  struct Row {
    std::string target;
    std::optional<std::string> app;
    std::string error;
  };
  // The target itself can be refused as an application name, as the panel's address or as a system
  // settings address. In the last row the file is acceptable and the application is not.
  for (const Row& row : std::vector<Row>{
           {"Terminal", std::nullopt, "Terminal is off limits to the computer tools"},
           {"http://127.0.0.1:7878/chats", std::nullopt, "http://127.0.0.1:7878/chats is off limits to the computer tools"},
           {"x-apple.systempreferences:com.apple.preference.security", std::nullopt,
            "x-apple.systempreferences:com.apple.preference.security is off limits to the computer tools"},
           {"/tmp/run.sh", "iTerm", "iTerm is off limits to the computer tools"},
       }) {
    r.d.clear_calls();
    EXPECT_EQ(error_of([&] { r.c.open(row.target, row.app, true); }), row.error);
    // Nothing was asked and nothing was opened.
    EXPECT_EQ(r.steps(), Steps{});
  }
}

// ------------------------------------------------------------ the real lock

// Holds the input lock in a second process until the returned descriptor is closed.
struct LockHolder {
  pid_t pid = -1;
  int release = -1;

  // Returns only after the child has reported that it holds the lock, so a test can count on it
  // from the next line on.
  explicit LockHolder(const fs::path& path) {
    int ready[2], stop[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(stop), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      // The child opens the file itself. A flock belongs to the open file, so a descriptor
      // inherited from the test process would not stand for a separate holder.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      // Leaving here closes the child's end of the pipe, so the parent's read returns 0 and its
      // check fails instead of hanging. _exit keeps the child from running the test program's own
      // exit handlers.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      // Blocks until the parent closes its end. This works because the child closed its own copy
      // of the writing end; otherwise the end of the pipe would never be seen.
      while (::read(stop[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char c = 0;
    // The parent has closed its writing end by now, so this read ends either with the child's byte
    // or with the child's exit.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    release = stop[1];
  }
  // Closing the pipe lets the child leave, which releases the lock, and waiting for it makes sure
  // that it is gone.
  ~LockHolder() {
    ::close(release);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
};

// Uses the real file lock instead of the recording one, against a second process. Steps that need
// no keyboard or pointer must go through, and the others must give up without having sent
// anything.
TEST(ComputerEngine, LockHeldByAnotherProcess) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tw-engine-lock-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path lock = dir / "input.lock";
  Rig r;
  Settings s = r.settings(true);
  s.lock_path = lock;
  // Replaces only the lock; keys, typing and scrolling still go to the recording host, so nothing
  // reaches a real desktop.
  s.host.lock = Host::system().lock;
  Computer<ScriptedDesktop> c(r.d, s);
  // Refs must come from this engine's own table; those made by the rig's helper belong to its
  // other engine.
  auto ref = [&](std::string_view id) { return fmt::format("e{}", c.refs().add(r.d.el(id), r.d.info(r.d.el(id)))); };
  LockHolder holder(lock);
  const std::string busy = "another agent is using the keyboard and pointer; try this step again in a moment";

  // What needs no input goes through.
  EXPECT_EQ(error_of([&] { c.click(ref("send"), 0); }), "no error");
  EXPECT_EQ(error_of([&] { c.scroll(ref("list"), "into_view", std::nullopt); }), "no error");
  EXPECT_EQ(error_of([&] { c.type_text("hi", ref("subject"), false, false); }), "no error");
  EXPECT_EQ(error_of([&] { c.open("https://example.com/", std::nullopt, false); }), "no error");
  // Input waits 20 s for the lock and then gives up, having sent nothing.
  struct Row {
    const char* what;
    std::function<void()> call;
  };
  for (const Row& row : std::vector<Row>{
           {"double click", [&] { c.click(ref("send"), 1); }},
           {"keys", [&] { c.press_key("cmd+a", std::nullopt, std::nullopt); }},
           {"typing", [&] { c.type_text("hi", ref("body"), false, false); }},
           {"scroll", [&] { c.scroll(std::nullopt, "down", std::nullopt); }},
       }) {
    r.d.clear_calls();
    const auto start = r.elapsed();
    EXPECT_EQ(error_of(row.call), busy) << row.what;
    // The wait runs on the virtual clock. The extra second leaves room for the last retry and the
    // short pauses before it.
    EXPECT_GE(r.elapsed() - start, 20s) << row.what;
    EXPECT_LT(r.elapsed() - start, 21s) << row.what;
    // The spaces matter: "type " and "press " leave out type_into and press_action, which are
    // tried without the lock and may appear here.
    for (const auto& step : r.steps())
      EXPECT_FALSE(step.starts_with("key") || step.starts_with("type ") || step.starts_with("press ") ||
                   step.starts_with("scroll ") || step.starts_with("activate"))
          << row.what << ": " << step;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell::computer::TW_UNIT_ID
