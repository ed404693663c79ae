// The setup screen (/setup): the progress header, the four macOS
// permission rows with their pills and buttons, the restart texts, the
// agent command-line tools, the iPhone app and the way on to the devices.
// The status is read on entry and every 2 s while the screen is in the
// page; the page is built once and updated in place, so a button is never
// replaced under the owner's pointer.
#include <memory>
#include <optional>

#include "web/src/api/setup.hpp"
#include "web/src/core/screens.hpp"
#include "web/src/dom.hpp"
#include "web/src/ui/screens.hpp"

namespace web::ui {

using dom::append;
using dom::el;
using emscripten::val;

namespace {

// Draws the setup state and sends the owner's setup actions. show_setup() builds the page once and
// marks the changing parts with classes and data attributes; the other functions find those parts
// by selector below the root and change them in place. poll_status() fetches the status, passes it
// to draw_status() and arms its next round until the root leaves the page. Buttons go through
// act(), which shows only errors and the restart text; other effects appear with a later poll.
constexpr int kStatusEveryMs = 2000;

// Only a real true counts: a missing key, null, 1 or "true" all give false.
bool flag(const val& v, const char* key) { return v[key].isTrue(); }
// Keeps "unknown" apart from "no": a missing or non-boolean value gives nullopt, which equals
// neither true nor false in the comparisons below.
std::optional<bool> maybe_flag(const val& v, const char* key) {
  val x = v[key];
  if (x.isTrue()) return true;
  if (x.isFalse()) return false;
  return std::nullopt;
}
std::string field_text(const val& v, const char* key) {
  val x = v[key];
  return x.isString() ? x.as<std::string>() : std::string();
}
// Gives the first match, or null when there is none. Callers use the result untested, so a class
// renamed in show_setup() must be renamed in their selectors too.
val find(val root, const std::string& selector) { return root.call<val>("querySelector", selector); }

// Moves the shell to `path` the way its own links do.
void go(const std::string& path) {
  // The address changes first, because the shell's popstate listener reads the route from it.
  // pushState fires no such event itself, hence the one sent by hand.
  val::global("history").call<void>("pushState", val::null(), std::string(), path);
  val::global("window").call<bool>("dispatchEvent", val::global("PopStateEvent").new_(std::string("popstate")));
}

// Shared by listeners, requests and the poll timer, so it may outlive the visible screen; whether
// root is connected tells if the screen is still shown.
struct Screen {
  val root = val::null();
  state::AppState* state;
  bool local = true;
  std::string providers_shown;  // the providers JSON last drawn
};

void poll_status(std::shared_ptr<Screen> s);

// Only the pressed button is disabled during the request, while the error box is shared by all
// actions and hidden at each new press. If the screen is left meanwhile, the late answer changes
// elements that are no longer in the page.
void act(std::shared_ptr<Screen> s, const std::string& action, val button) {
  val error = find(s->root, ".action-error");
  error.set("hidden", true);
  button.set("disabled", true);
  api::setup_action(action, [s, action, button, error](api::Outcome out) mutable {
    button.set("disabled", false);
    if (!out.ok) {
      error.set("textContent", out.error);
      error.set("hidden", false);
      return;
    }
    if (action == "restart") {
      val restart = find(s->root, ".restart-text");
      restart.set("textContent", std::string(core::kRestarting));
      restart.set("hidden", false);
    }
  });
}

void draw_providers(Screen& s, val status) {
  val providers = status["providers"];
  const std::string json = providers.isArray() ? val::global("JSON").call<std::string>("stringify", providers) : "";
  // Redraws only when the list changed, so links keep their focus between polls. Example: an empty
  // array gives "[]", which differs from the initial empty string, and both cards are drawn as not
  // installed. An answer without an array gives an empty string, so nothing is drawn before the
  // first array arrives.
  if (json == s.providers_shown) return;
  s.providers_shown = json;
  val cards = find(s.root, ".tool-cards");
  dom::clear(cards);
  struct Known {
    const char* id;
    const char* name;
  };
  // These two cards appear in this order whatever the answer holds; other providers are left out.
  // The search does not stop at a match, so the last of duplicate entries is used.
  for (const Known k : {Known{"claude", "Claude Code"}, Known{"codex", "Codex"}}) {
    val entry = val::undefined();
    if (providers.isArray())
      for (int i = 0, n = providers["length"].as<int>(); i < n; ++i)
        if (field_text(providers[i], "provider") == k.id) entry = providers[i];
    val card = append(cards, el("div", {{"class", "tool-card"}, {"data-provider", k.id}}));
    append(card, el("div", {{"class", "tool-name"}}, k.name));
    // A provider absent from the list leaves entry undefined; the object test comes first because
    // reading a property of undefined would throw.
    const bool installed = dom::is_object(entry) && flag(entry, "installed");
    if (installed) {
      std::string line = "Kurulu";
      if (const std::string v = field_text(entry, "version"); !v.empty()) line += " · " + v;
      append(card, el("span", {{"class", "pill ok"}}, line));
      // Warns only on an explicit false. When the sign-in state is unknown the comparison fails
      // and no warning is shown.
      if (maybe_flag(entry, "signed_in") == false) append(card, el("span", {{"class", "pill warn"}}, "Giriş yapılmadı"));
    } else {
      append(card, el("div", {{"class", "muted"}}, "Terminal'de bir kez çalıştırıp giriş yap:"));
      append(card, el("pre", {{"class", "install mono"}}, std::string(core::install_command(k.id))));
    }
    append(card, el("a", {{"href", std::string(core::provider_page(k.id))}, {"target", "_blank"}, {"rel", "noopener noreferrer"}},
                    "Belgeler"));
  }
}

void draw_status(Screen& s, val status) {
  val root = s.root;
  // Marker and progress.
  val marker = find(root, ".status-marker");
  marker.set("textContent", std::string("Durum canlı"));
  marker.set("className", std::string("status-marker pill ok"));
  // Paired by index with the first three of core::kPermissionRows below, automation being the
  // fourth, so both orders must change together.
  const bool grants[3] = {flag(status, "accessibility"), flag(status, "screen_recording"), flag(status, "full_disk_access")};
  const std::optional<bool> automation = maybe_flag(status, "automation");
  // One usable tool is enough. An installed tool with an unknown sign-in state counts as ready;
  // only an explicit false rules it out.
  bool tool_ready = false;
  val providers = status["providers"];
  if (providers.isArray())
    for (int i = 0, n = providers["length"].as<int>(); i < n; ++i)
      if (flag(providers[i], "installed") && maybe_flag(providers[i], "signed_in") != false) tool_ready = true;
  const bool phone = status["paired_devices"].isNumber() && status["paired_devices"].as<double>() > 0;
  // One entry for each of the six segments built in show_setup(). Example: three grants,
  // automation unknown, a ready tool and no paired device mark segments 1, 2, 3 and 5 as done.
  const bool steps[6] = {grants[0], grants[1], grants[2], automation == true, tool_ready, phone};
  val segments = find(root, ".progress");
  for (int i = 0; i < 6; ++i) segments["children"][i].set("className", std::string(steps[i] ? "segment done" : "segment"));
  // Follows the status's own ready value, not the six steps above, so the two can differ.
  find(root, ".ready").set("hidden", !flag(status, "ready"));

  // Permission rows.
  for (int i = 0; i < 4; ++i) {
    // The first three permissions are granted or not, while automation can also be unknown. A pill
    // that is neither Granted nor Required gets the neutral look.
    const core::Pill pill = i < 3 ? core::grant_pill(grants[i]) : core::automation_pill(automation);
    val p = find(root, "[data-permission=\"" + std::string(core::kPermissionRows[i].key) + "\"] .state");
    p.set("textContent", std::string(core::pill_label(pill)));
    p.set("className", std::string(pill == core::Pill::Granted ? "state pill ok" : pill == core::Pill::Required ? "state pill bad" : "state pill"));
  }

  // Restart.
  core::RestartInputs in;
  // Automation is left out here: only the three plain grants count as missing for the restart
  // advice.
  in.grants_missing = !(grants[0] && grants[1] && grants[2]);
  in.screen_recording = grants[1];
  in.screen_capture_works = maybe_flag(status, "screen_capture_works");
  in.managed = flag(status, "managed");
  in.restart_needed = flag(status, "restart_needed");
  in.restarting = flag(status, "restarting");
  in.restart_tried = flag(status, "restart_tried");
  const core::RestartView restart = core::restart_view(in);
  val restart_text = find(root, ".restart-text");
  // Once the restarting text stands, written here or by act(), later polls leave it alone.
  // Otherwise the next status could replace it while the restart is still under way.
  if (restart_text["textContent"].as<std::string>() != core::kRestarting) {
    restart_text.set("textContent", std::string(restart.text));
    restart_text.set("hidden", restart.text.empty());
  }
  find(root, ".restart-button").set("hidden", !restart.button);

  draw_providers(s, status);

  // iPhone invitation.
  const std::string invite = field_text(status, "ios_invite_url");
  val button = find(root, ".invite");
  // Only an http or https address enables the button, so a missing invitation leaves it disabled.
  // The address is kept on the button, where its click handler reads it.
  button.set("disabled", !(invite.starts_with("https://") || invite.starts_with("http://")));
  button.call<void>("setAttribute", std::string("data-url"), invite);
}

void poll_status(std::shared_ptr<Screen> s) {
  // Checked here and again in the answer, because the pane can be cleared both during the wait and
  // during the request. Returning without arming a timer is what ends the polling.
  if (!s->root["isConnected"].as<bool>()) return;
  api::setup_status([s](api::Outcome out) {
    if (!s->root["isConnected"].as<bool>()) return;
    val error = find(s->root, ".status-error");
    if (out.ok) {
      error.set("hidden", true);
      draw_status(*s, out.body);
    } else {
      val marker = find(s->root, ".status-marker");
      marker.set("textContent", std::string("Durum bekleniyor"));
      marker.set("className", std::string("status-marker pill"));
      error.set("textContent", out.error);
      error.set("hidden", false);
    }
    // Armed only after an answer, so polls never overlap: an answer taking 500 ms puts them about
    // 2.5 s apart. A failure arms it too, and the last drawn values stay on the page under the
    // waiting marker.
    dom::after(kStatusEveryMs, [s] { poll_status(s); });
  });
}

}  // namespace

// Everything starts in its unknown state: marker waiting, pills showing "…", and the error, ready
// and restart parts hidden until a status says otherwise.
void show_setup(val pane, state::AppState& state) {
  auto s = std::make_shared<Screen>();
  s->state = &state;
  val root = s->root = append(pane, el("div", {{"class", "screen setup"}}));
  val head = append(root, el("div", {{"class", "setup-head"}}));
  append(head, el("h1", {}, "Kurulum ve izinler"));
  append(head, el("span", {{"class", "status-marker pill"}, {"role", "status"}}, "Durum bekleniyor"));
  val progress = append(root, el("div", {{"class", "progress"}, {"aria-hidden", "true"}}));
  // The count must match the steps array in draw_status(), which reaches these segments by index.
  for (int i = 0; i < 6; ++i) append(progress, el("span", {{"class", "segment"}}));
  val ready = append(root, el("div", {{"class", "ready"}, {"hidden", ""}}));
  append(ready, el("strong", {}, "Hazır"));
  val to_panel = append(ready, el("button", {{"type", "button"}, {"class", "primary"}}, "Panele git"));
  dom::on(to_panel, "click", [](val) { go("/"); });
  append(root, el("div", {{"class", "error-box status-error"}, {"role", "alert"}, {"hidden", ""}}));

  append(root, el("h2", {}, "macOS izinleri"));
  val remote = append(root, el("div", {{"class", "warning not-local"}, {"hidden", ""}}, std::string(core::kNotThisMac)));
  val rows = append(root, el("div", {{"class", "permissions"}}));
  for (const core::PermissionRow& r : core::kPermissionRows) {
    // draw_status() finds the row again by this key in order to update its pill.
    val row = append(rows, el("div", {{"class", "permission"}, {"data-permission", std::string(r.key)}}));
    val info = append(row, el("div", {{"class", "permission-info"}}));
    append(info, el("div", {{"class", "permission-title"}}, std::string(r.title)));
    append(info, el("div", {{"class", "muted"}}, std::string(r.purpose)));
    if (r.key == "full_disk_access") append(info, el("div", {{"class", "hint"}}, std::string(core::kFullDiskHint)));
    append(row, el("span", {{"class", "state pill"}}, "…"));
    val buttons = append(row, el("div", {{"class", "permission-actions"}}));
    for (const core::SetupAction& a : r.actions) {
      val b = append(buttons, el("button", {{"type", "button"}, {"class", "action"}, {"data-action", std::string(a.name)}},
                                 std::string(a.label)));
      // The handler needs its own copy, as it runs long after this loop has ended.
      const std::string name(a.name);
      dom::on(b, "click", [s, name, b](val) { act(s, name, b); });
    }
  }
  append(root, el("div", {{"class", "error-box action-error"}, {"role", "alert"}, {"hidden", ""}}));
  val restart = append(root, el("div", {{"class", "restart"}}));
  append(restart, el("p", {{"class", "restart-text"}, {"hidden", ""}}));
  val restart_button = append(restart, el("button", {{"type", "button"}, {"class", "restart-button"}, {"hidden", ""}}, "Yeniden başlat"));
  dom::on(restart_button, "click", [s, restart_button](val) { act(s, "restart", restart_button); });

  append(root, el("h2", {}, "Komut satırı araçları"));
  append(root, el("div", {{"class", "tool-cards"}}));
  append(root, el("p", {{"class", "muted"}}, "Claude Code veya Codex ile giriş yap."));

  append(root, el("h2", {}, "iPhone uygulaması"));
  val phone = append(root, el("div", {{"class", "phone"}}));
  append(phone, el("p", {}, "Tarnwell’u TestFlight ile kur."));
  val invite = append(phone, el("button", {{"type", "button"}, {"class", "invite"}, {"disabled", ""}}, "Davet linki"));
  dom::on(invite, "click", [invite](val) {
    // Read at the click and not captured, because each poll may store a different address.
    const std::string url = invite.call<std::string>("getAttribute", std::string("data-url"));
    val::global("window").call<val>("open", url, std::string("_blank"), std::string("noopener,noreferrer"));
  });
  val devices = append(root, el("a", {{"href", "/pair"}, {"class", "devices-link"}}, "Cihazlar"));
  dom::on(devices, "click", [](val e) {
    e.call<void>("preventDefault");
    go("/pair");
  });

  // Whether this browser is on the Mac itself (setup actions work only there).
  api::session([s, remote](api::Outcome out, api::Session session) mutable {
    // On failure, or when the screen is already gone, nothing changes: the notice stays hidden and
    // the buttons stay as they are.
    if (!out.ok || !s->root["isConnected"].as<bool>()) return;
    s->local = session.local;
    remote.set("hidden", session.local);
    // Includes the restart button although it may be hidden now. Hidden and disabled are separate,
    // so a later poll can reveal it while it stays disabled on another machine.
    val buttons = s->root.call<val>("querySelectorAll", std::string("button.action, button.restart-button"));
    for (int i = 0, n = buttons["length"].as<int>(); i < n; ++i) buttons[i].set("disabled", !session.local);
  });
  // Comes last because drawing a status looks up elements from the whole page built above.
  poll_status(s);
}

}  // namespace web::ui
