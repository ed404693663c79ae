// The application shell: start, navigation, connection banner and host
// status, toasts, update card and sign-out.
#include "web/src/api/api.hpp"
#include "web/src/core/panel.hpp"
#include "web/src/dom.hpp"
#include "web/src/icons.hpp"
#include "web/src/state/state.hpp"
#include "web/src/ui/agents.hpp"
#include "web/src/ui/screens.hpp"
#include "web/src/ui/ui.hpp"

namespace web::ui {

using dom::append;
using dom::el;
using emscripten::val;

namespace {

// Builds the signed-in page and keeps it current from signals. start() asks for the session and
// leads to the shell, the sign-in screen, a ticket exchange or an error box. show_shell() lays out
// the elements, puts watchers on the state and route signals and only then starts the connection;
// each opening runs reload(), whose answers feed those signals. The App object outlives a
// sign-out, and so do the watchers, so those that draw compare the generation they captured with
// the current one and do nothing once it has moved on.
constexpr int kLookEveryMs = 30 * 60 * 1000;

void navigate(const core::Route& r);

// Members are built in declaration order: rpc takes state, and shell takes both, so state must
// stay first and shell after rpc.
struct App {
  state::AppState state;
  state::Rpc rpc{state};
  Shell shell{state, rpc, [](const core::Route& r) { navigate(r); }};
  Signal<core::Route> route;
  uint64_t shell_generation = 0;  // a new shell (after signing in again) retires the old one's timers
};

// Built on the first call and never deleted, so timers, requests and page listeners can call it at
// any later time instead of holding references.
App& app() {
  static App* a = new App();  // lives as long as the page
  return *a;
}

std::string location_path() { return val::global("location")["pathname"].as<std::string>(); }

// pushState does not fire popstate, so the route signal is set by hand. An unchanged path adds no
// history entry, which keeps Back from stepping through duplicates.
void navigate(const core::Route& r) {
  const std::string path = core::route_path(r);
  if (path != location_path()) val::global("history").call<void>("pushState", val::null(), std::string(), path);
  app().route.set(r);
}

void show_start() {
  val body = dom::document()["body"];
  dom::clear(body);
  val page = append(body, el("main", {{"class", "start"}, {"aria-busy", "true"}}));
  append(page, el("img", {{"src", "/assets/app-icon.png"}, {"alt", "Tarnwell"}, {"width", "96"}, {"height", "96"}}));
}

void show_start_error(const std::string& text) {
  val body = dom::document()["body"];
  dom::clear(body);
  val page = append(body, el("main", {{"class", "start"}}));
  append(page, el("img", {{"src", "/assets/app-icon.png"}, {"alt", "Tarnwell"}, {"width", "96"}, {"height", "96"}}));
  append(page, el("div", {{"class", "error-box"}, {"role", "alert"}}, text));
}

void render_update(val slot, const core::UpdateState& s) {
  dom::clear(slot);
  const core::UpdateCard card = core::update_card(s);
  slot.set("hidden", !card.shown);
  if (!card.shown) return;
  append(slot, el("div", {{"class", "update-title"}}, card.title));
  if (!card.line.empty()) append(slot, el("div", {{"class", "update-line muted"}}, card.line));
  if (card.install) {
    val button = append(slot, el("button", {{"type", "button"}, {"class", "primary"}}, "Güncelle"));
    // The button is disabled while the request runs, so a second click cannot send another. On
    // success set_update changes the update signal, whose watcher redraws the card; on failure the
    // button stays for another try.
    dom::on(button, "click", [button](val) mutable {
      button.set("disabled", true);
      api::update(true, [button](api::Outcome out) mutable {
        button.set("disabled", false);
        if (out.ok) {
          app().state.set_update(out.body);
        } else {
          app().state.toast(out.error, true);
        }
      });
    });
  }
  if (card.download)
    append(slot, el("a", {{"href", std::string(core::kDownloadPage)}, {"target", "_blank"}, {"rel", "noopener noreferrer"}}, "İndir"));
}

void render_toasts(val region, const std::vector<state::Toast>& toasts) {
  dom::clear(region);
  for (const auto& t : toasts) append(region, el("div", {{"class", t.error ? "toast error" : "toast"}}, t.text));
}

// Runs on a route change. The chat is closed before the pane is cleared, while its elements are
// still in the page. Clearing also ends the setup screen's polling, which checks whether its root
// is still connected.
void render_screen(val pane, const core::Route& r) {
  close_chat();
  dom::clear(pane);
  switch (r.screen) {
    case core::Screen::Agents:
    case core::Screen::NewAgent:
    case core::Screen::Chat: show_agents(pane, r, app().shell); break;
    case core::Screen::Jobs: show_jobs(pane, app().shell); break;
    case core::Screen::Machine: show_machine(pane, app().rpc, app().state); break;
    case core::Screen::Pair: show_devices(pane, app().shell); break;
    case core::Screen::Setup: show_setup(pane, app().state); break;
  }
}

// Reloads what the shell shows; runs after every opening of the connection.
void reload() {
  App& a = app();
  // The calls here are independent: a failed one shows a toast and the others still go out. The
  // answer's shape is checked before set_agents, so a wrong one leaves the known agents as they
  // were.
  a.rpc.call("agents.list", "{\"include_archived\":true}", [](state::CallResult r) {
    if (!r.ok) return app().state.toast(r.error, true);
    if (!r.result.isArray()) return app().state.toast(core::unexpected_answer("agents.list: not a list"), true);
    app().state.set_agents(r.result);
  });
  resubscribe_chat(a.shell);
  reload_devices();
  reload_jobs();
  a.rpc.call("update.get", "{}", [](state::CallResult r) {
    if (!r.ok) return app().state.toast(r.error, true);
    app().state.set_update(r.result);
  });
}

// A chain of one-shot timers: each look arms the next without waiting for its answer. The first
// comes 30 minutes after the shell opens, since reload() already asks for the state. A retired
// generation ends the chain; without that check every new sign-in would add another. Failures stay
// silent here because nobody asked for the look.
void look_for_updates(uint64_t generation) {
  dom::after(kLookEveryMs, [generation] {
    if (generation != app().shell_generation) return;
    api::update(false, [](api::Outcome out) {
      if (out.ok) app().state.set_update(out.body);
    });
    look_for_updates(generation);
  });
}

void sign_out() {
  api::logout([](api::Outcome out) {
    if (!out.ok) return app().state.toast(out.error, true);
    // Raised before the connection stops, so state changes caused by stopping are not drawn into
    // the old shell. Example: the first shell has 1, signing out makes it 2 and the next shell
    // gets 3, so a timer holding 1 never matches again.
    ++app().shell_generation;
    app().rpc.stop();
    api::session([](api::Outcome, api::Session s) { show_login(s.password_set); });
  });
}

}  // namespace

void show_shell() {
  App& a = app();
  // Raised before any signal is set, so drawing watchers left by an earlier shell ignore the
  // changes made below.
  const uint64_t generation = ++a.shell_generation;
  a.route.set(core::parse_route(location_path()));
  val body = dom::document()["body"];
  dom::clear(body);
  val shell = append(body, el("div", {{"class", "shell"}}));
  val side = append(shell, el("nav", {{"class", "sidebar"}, {"aria-label", "Gezinme"}}));
  val brand = append(side, el("div", {{"class", "brand"}}));
  append(brand, el("img", {{"src", "/assets/app-icon.png"}, {"alt", ""}, {"width", "28"}, {"height", "28"}}));
  append(brand, el("span", {}, "Tarnwell"));
  struct Link {
    const char* label;
    core::Screen screen;
    const std::string* icon;
  };
  const Link links[] = {{"Ajanlar", core::Screen::Agents, &icons::kAgents},   {"İşler", core::Screen::Jobs, &icons::kJobs},
                        {"Sistem", core::Screen::Machine, &icons::kMachine}, {"Cihazlar", core::Screen::Pair, &icons::kDevices},
                        {"Kurulum", core::Screen::Setup, &icons::kSetup}};
  val list = append(side, el("ul", {{"class", "nav"}}));
  for (const Link& l : links) {
    const core::Route target{l.screen, {}};
    val item = append(list, el("li"));
    val anchor = append(item, el("a", {{"href", core::route_path(target)}}));
    append(anchor, dom::svg(*l.icon));
    append(anchor, el("span", {}, l.label));
    dom::on(anchor, "click", [target](val e) {
      // Without this the browser would load the address itself and restart the whole application.
      e.call<void>("preventDefault");
      navigate(target);
    });
    a.route.watch([anchor, target](const core::Route& r) mutable {
      // Chat and new-agent routes have no link of their own, so they mark the agents link: on a
      // conversation, that link gets aria-current and the other four lose it.
      const bool current = r.screen == target.screen || (target.screen == core::Screen::Agents &&
                                                         (r.screen == core::Screen::Chat || r.screen == core::Screen::NewAgent));
      if (current) {
        anchor.call<void>("setAttribute", std::string("aria-current"), std::string("page"));
      } else {
        anchor.call<void>("removeAttribute", std::string("aria-current"));
      }
    });
  }
  val update = append(side, el("div", {{"class", "update-card"}, {"hidden", ""}}));
  val foot = append(side, el("div", {{"class", "foot"}}));
  val host = append(foot, el("div", {{"class", "host"}}));
  append(host, el("span", {{"class", "mono"}}, val::global("location")["host"].as<std::string>()));
  val status = append(host, el("span", {{"class", "pill"}}));
  val logout = append(foot, el("button", {{"type", "button"}, {"class", "round"}, {"title", "Çıkış"}}));
  append(logout, dom::svg(icons::kLogout));
  append(logout, el("span", {}, "Çıkış"));
  dom::on(logout, "click", [](val) { sign_out(); });

  val main = append(shell, el("div", {{"class", "main"}}));
  val banner = append(main, el("div", {{"class", "banner"}, {"role", "status"}}));
  val pane = append(main, el("section", {{"class", "pane"}}));
  val toasts = append(body, el("div", {{"class", "toasts"}, {"aria-live", "polite"}}));

  // The text depends on two signals, so both watchers call this and it reads the current values
  // itself; the bool argument is ignored. Example: Connecting with dropped false shows
  // "Bağlanıyor…", with dropped true the reconnecting text, and Connected hides the banner.
  auto banner_view = [banner, status, generation](bool) mutable {
    if (generation != app().shell_generation) return;
    const auto c = app().state.connection.get();
    const bool dropped = app().state.dropped.get();
    banner.set("hidden", c == state::Connection::Connected);
    banner.set("textContent", std::string(dropped ? "Bağlantı koptu, yeniden bağlanılıyor…" : "Bağlanıyor…"));
    const bool up = c == state::Connection::Connected;
    status.set("className", std::string(up ? "pill ok" : "pill bad"));
    status.set("textContent", std::string(up ? "Bağlı" : "Bağlantı yok"));
  };
  a.state.connection.watch([banner_view](state::Connection) mutable { banner_view(true); });
  a.state.dropped.watch([banner_view](bool) mutable { banner_view(true); });
  a.state.update.watch([update, generation](const core::UpdateState& s) {
    if (generation == app().shell_generation) render_update(update, s);
  });
  a.state.toasts.watch([toasts, generation](const std::vector<state::Toast>& t) {
    if (generation == app().shell_generation) render_toasts(toasts, t);
  });
  a.route.watch([pane, generation](const core::Route& r) {
    if (generation == app().shell_generation) render_screen(pane, r);
  });
  a.state.agents_version.watch([generation](uint64_t) {
    if (generation != app().shell_generation) return;
    refresh_agent_list(app().shell);
    chat_summary_changed();
  });

  // Set before start(), so the first opening already runs reload(). Connection and dropped are
  // reset because the state survives a sign-out and could still hold the last session's values.
  a.rpc.on_open = reload;
  a.state.connection.set(state::Connection::Connecting);
  a.state.dropped.set(false);
  a.rpc.start();
  look_for_updates(generation);
}

void start() {
  show_start();
  // Registered once for the life of the page. It sets the route without navigate(), since the
  // browser has already moved in its history; the setup screen's go() also relies on this
  // listener.
  dom::on(val::global("window"), "popstate", [](val) { app().route.set(core::parse_route(location_path())); });
  api::session([](api::Outcome out, api::Session s) {
    if (!out.ok) return show_start_error(out.error);
    if (s.authenticated) return show_shell();
    val location = val::global("location");
    const std::string hash = location["hash"].as<std::string>();
    constexpr std::string_view kTicket = "#ticket=";
    if (!hash.starts_with(kTicket)) return show_login(s.password_set);
    // The ticket leaves the address bar before it is spent.
    const std::string clean = location["pathname"].as<std::string>() + location["search"].as<std::string>();
    // replaceState overwrites the current history entry, so Back does not return to the ticket.
    // Path and query are kept, so show_shell() still opens the requested screen.
    val::global("history").call<void>("replaceState", val::null(), std::string(), clean);
    const bool password_set = s.password_set;
    // The prefix has 8 characters, so "#ticket=abc" sends "abc". A refused ticket falls back to
    // the sign-in screen.
    api::ticket(hash.substr(kTicket.size()), [password_set](api::Outcome t) {
      if (t.ok) return show_shell();
      show_login(password_set);
    });
  });
}

}  // namespace web::ui
