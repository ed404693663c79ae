#pragma once
// The computer engine: one `Computer` per `mcp` process, behind every computer
// tool. It settles which application, window or element a tool works on
// (resolving an app argument, picking a window, refusing sensitive screens),
// asks the daemon for the person's approval, and then reads (`snapshot`,
// `find`, `read`, `screenshot`) or acts (`click`, `type_text`, `press_key`,
// `scroll`, `open`), ending every action with a short report of what is in
// front (`after`).
//
// Ownership: the engine borrows its desktop (the caller keeps it alive for
// the engine's life) and shares the consent client with the server that made
// it. It keeps the element refs for its whole life and `approved`, the
// application approved during the current tool call, which the server clears
// before each call (`approved() = std::nullopt`).
//
// Threads: one thread at a time; every operation blocks it (desktop calls,
// fixed pauses through `tw::sleep_for`, the approval, the input lock's wait).
// Errors: every failure is a tw::Error whose message is the text the agent
// sees; the input lock, when held, is released on every way out.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tw-daemon/src/computer/consent.hpp"
#include "tw-daemon/src/computer/desktop.hpp"
#include "tw-daemon/src/computer/guard.hpp"
#include "tw-daemon/src/computer/input_lock.hpp"
#include "tw-daemon/src/computer/outline.hpp"
#include "tw-daemon/src/computer/records.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::config {
struct Config;
}

namespace tarnwell::computer {

// What the engine reaches outside the desktop: synthetic input, the input
// lock and process identities. `system()` gives the real ones; tests put
// recorders in their place.
struct Host {
  std::function<void(std::string_view key, const std::vector<std::string>& modifiers)> key;
  // Whole pixels: dy < 0 scrolls the content down, dx < 0 right.
  std::function<void(int32_t dx, int32_t dy, double x, double y)> scroll;
  std::function<void(std::string_view text)> type_text;
  // Takes the input lock at the path; dropping the result releases it.
  std::function<std::shared_ptr<void>(const std::filesystem::path&)> lock;
  // Which application a process is, for consent and the guard: its bundle
  // identifier on macOS; on Linux its executable's full path, or for a
  // program run by an interpreter the interpreter and what it runs
  // (`tw::platform::app_identity`); none when it cannot be read.
  std::function<std::optional<std::string>(int32_t pid)> identity;

  static Host system();
};

// How the engine is set up; fixed for its life.
struct Settings {
  std::filesystem::path lock_path;
  uint16_t port = 7878;                   // the daemon's panel port
  std::vector<std::string> refuse_extra;  // identifiers refused beyond the guard's own
  std::shared_ptr<consent::Client> consent;  // none: every approval fails
  Host host = Host::system();

  // The lock path from `HOME`, the port of `listen` (7878 when it is not a
  // socket address) and the configured extra refusals. Never fails.
  static Settings from(const config::Config& config, std::shared_ptr<consent::Client> consent);
};

// The arguments of `snapshot`.
struct SnapshotArgs {
  std::optional<std::string> app;
  std::optional<std::string> window;
  std::optional<std::string> within;
  std::optional<uint64_t> max_lines;
};

namespace engine {
// The port of a socket address ("127.0.0.1:9000", "[::1]:9001"); 7878 otherwise.
uint16_t listen_port(std::string_view listen);
// A pid written as an unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> pid_argument(std::string_view text);
// The number of Unicode scalar values.
std::size_t scalar_count(std::string_view text);
// `text` cut at the last character boundary at or before byte `max`.
std::string_view cut_at_boundary(std::string_view text, std::size_t max);
// The scroll deltas (dx, dy) of a direction over a rectangle; none for an unknown direction.
std::optional<std::pair<int32_t, int32_t>> scroll_delta(std::string_view direction, const Rect& r);
// Whether two rectangles share an area.
bool overlaps(const Rect& a, const Rect& b);
// Whether the text parses as an absolute URL (a scheme and a colon first).
bool absolute_url(std::string_view text);
// The identity of a process on this system (`tw::platform::app_identity`).
std::optional<std::string> process_identity(int32_t pid);
// Joins with ", ".
std::string join(const std::vector<std::string>& parts);
}  // namespace engine

template <Desktop D>
class Computer {
 public:
  using El = typename D::El;

  // The window `pick_window` chose, its description and the labels of the
  // application's other allowed windows.
  struct PickedWindow {
    El el;
    Info info;
    std::vector<std::string> others;
  };

  // An engine with the default settings and no consent client (tests of the walk).
  explicit Computer(D& desktop) : Computer(desktop, Settings{}) {}
  Computer(D& desktop, Settings settings) : desktop_(desktop), s_(std::move(settings)) {
    if (s_.lock_path.empty()) s_.lock_path = computer::lock_path();
  }
  static Computer with_config(D& desktop, const config::Config& config, std::shared_ptr<consent::Client> consent) {
    return Computer(desktop, Settings::from(config, std::move(consent)));
  }

  D& desktop() { return desktop_; }
  Refs<El>& refs() { return refs_; }
  const Settings& settings() const { return s_; }
  std::optional<int32_t>& approved() { return approved_; }

  // Walks the subtree of `root` within `options`; the focused bit of every
  // node says whether it is the system's focused element.
  WalkResult<El> walk(El root, const WalkOptions& options) {
    Walk<D> w{desktop_, options, desktop_.focused_element(), tw::SteadyClock::now() + options.budget};
    WalkResult<El> r;
    r.root = w.node(std::move(root), 0);
    r.truncated = w.truncated;
    r.count = w.count;
    return r;
  }

  // ---------------------------------------------------------------- selection

  // The text of the `apps` tool: one line per allowed application.
  std::string apps() {
    std::string out;
    for (const App& a : desktop_.apps(true)) {
      if (refused(a.pid, a.name)) continue;
      out += fmt::format("- {} (pid {})", a.name, a.pid);
      if (a.frontmost) out += " [frontmost]";
      if (!a.windows.empty()) {
        std::vector<std::string> titles;
        for (const std::string& t : a.windows) {
          if (titles.size() == 8) break;
          if (!guard::Guard::panel_title(t)) titles.push_back(quote(clip_text(t, 80)));
        }
        out += ": " + engine::join(titles);
      }
      out += "\n";
    }
    return out;
  }

  // The application an app argument names: a pid ("812", "+812"), else the
  // first name equal to, starting with or containing it (any case); without
  // one the frontmost application, else the first listed.
  App find_app(const std::optional<std::string>& argument) {
    std::vector<App> list = desktop_.apps(false);
    const std::string_view text = argument ? tw::trim_unicode(*argument) : std::string_view{};
    if (text.empty()) {
      if (list.empty()) throw tw::Error("no app has a window open");
      if (auto front = desktop_.frontmost_pid())
        for (const App& a : list)
          if (a.pid == *front) return a;
      return list.front();
    }
    if (auto pid = engine::pid_argument(text))
      for (const App& a : list)
        if (static_cast<int64_t>(a.pid) == static_cast<int64_t>(*pid)) return a;
    const std::string needle = lower(text);
    std::vector<std::string> names;
    for (const App& a : list) names.push_back(lower(a.name));
    for (int pass = 0; pass < 3; ++pass)
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string& n = names[i];
        if ((pass == 0 && n == needle) || (pass == 1 && n.starts_with(needle)) ||
            (pass == 2 && n.find(needle) != std::string::npos))
          return list[i];
      }
    names.clear();
    for (const App& a : list) names.push_back(a.name);
    throw tw::Error(fmt::format("no open app matches {}; open apps: {}. Use `open` to start it.",
                                tw_protocol::json::debug_quoted(text), engine::join(names)));
  }

  // Asks the daemon for the person's approval; on a grant `approved` becomes `pid`.
  void approve_app(std::optional<int32_t> pid, const std::string& name, bool control) {
    if (!s_.consent)
      throw tw::Error(fmt::format("the computer tools work only in a Tarnwell chat; {} was not opened to them", name));
    std::optional<std::string> id;
    if (pid) id = s_.host.identity(*pid);
    consent::Request request{id.value_or(name), name, control};
    request.validate();
    const int status = s_.consent->check(request);
    if (status != 204) throw tw::Error(fmt::format("approval to use {} was not granted", name));
    approved_ = pid;
  }

  void approve_pid(int32_t pid, bool control) {
    App a = find_app(std::to_string(pid));
    if (a.pid != pid) throw tw::Error("the application closed");
    approve_app(pid, a.name, control);
  }

  // Throws "{label} is off limits to the computer tools" for a refused application.
  void guard_app(int32_t pid, const std::string& name) {
    std::optional<std::string> id = s_.host.identity(pid);
    if (guard::Guard::app(s_.refuse_extra, name) || (id && guard::Guard::app(s_.refuse_extra, *id)))
      throw tw::Error(fmt::format("{} is off limits to the computer tools", name.empty() && id ? *id : name));
  }

  // The application's first window (focused first) whose label contains
  // `filter` in any case; every window is checked against the guard.
  PickedWindow pick_window(const App& app, const std::optional<std::string>& filter) {
    guard_app(app.pid, app.name);
    const bool browser = is_browser(app.name, s_.host.identity(app.pid));
    std::vector<El> windows = desktop_.windows(desktop_.app(app.pid));
    const std::string needle = filter ? lower(*filter) : std::string();
    std::optional<PickedWindow> chosen;
    std::vector<std::string> others;
    for (const El& w : windows) {
      Info info;
      try {
        info = desktop_.read_el(w, false).info;
      } catch (const tw::Error&) {
        continue;
      }
      const bool match = !filter || lower(info.label).find(needle) != std::string::npos;
      std::optional<tw::Error> refusal;
      if (browser) {
        try {
          guard_window(w, app.name, true);
        } catch (const tw::Error& e) {
          refusal = e;
        }
      } else if (guard::Guard::panel_title(info.label) || (info.url && guard::Guard::address(s_.port, *info.url))) {
        refusal = window_refusal(app.name);
      }
      if (!chosen && match) {
        if (refusal) throw *refusal;
        chosen = PickedWindow{w, std::move(info), {}};
      } else if (!refusal) {
        others.push_back(std::move(info.label));
      }
    }
    if (chosen) {
      chosen->others = std::move(others);
      return std::move(*chosen);
    }
    if (others.empty()) throw tw::Error(fmt::format("{} has no open window", app.name));
    throw tw::Error(fmt::format("{} has no window titled like {}; windows: {}", app.name,
                                tw_protocol::json::debug_quoted(filter.value_or("")), engine::join(others)));
  }

  // Checks a window breadth first: its own title and address, and for a
  // browser its elements down to the web content (at most 192 elements, one
  // second, depth below 7).
  void guard_window(const El& window, const std::string& app_name, bool browser) {
    const auto deadline = tw::SteadyClock::now() + std::chrono::seconds(1);
    std::deque<std::pair<El, std::size_t>> queue;
    queue.emplace_back(window, 0);
    bool web = false;
    for (std::size_t taken = 0; !queue.empty() && taken < kWindowCheckElements; ++taken) {
      auto [el, depth] = std::move(queue.front());
      queue.pop_front();
      ElementRead<El> r;
      try {
        r = desktop_.read_el(el, browser && depth < kWindowCheckDepth);
      } catch (const tw::Error&) {
        continue;
      }
      const Info& i = r.info;
      if ((i.url && guard::Guard::address(s_.port, *i.url)) ||
          ((depth == 0 || i.role == "document") && guard::Guard::panel_title(i.label)))
        throw window_refusal(app_name);
      if (i.role == "document")
        web = true;
      else
        for (El& c : r.children) queue.emplace_back(std::move(c), depth + 1);
      if (tw::SteadyClock::now() >= deadline) break;
    }
    if (queue.empty() || (browser && web)) return;
    throw tw::Error(fmt::format(
        "{}: this window could not be checked in time, so it stays off limits to the computer tools", app_name));
  }

  // Checks the element's application and the window holding it.
  void guard_element(const El& el) {
    const int32_t pid = pid_or_gone(el);
    std::optional<std::string> id = s_.host.identity(pid);
    std::vector<App> list = desktop_.apps(false);
    const App* entry = nullptr;
    for (const App& a : list)
      if (a.pid == pid) entry = &a;
    const std::string name = entry ? entry->name : id ? *id : std::string("app");
    guard_app(pid, name);
    if (auto w = desktop_.window_of(el))
      guard_window(*w, name, is_browser(name, id));
    else if (entry)
      pick_window(*entry, std::nullopt);
  }

  // Checks whatever application is in front.
  void guard_frontmost() {
    std::optional<int32_t> front = desktop_.frontmost_pid();
    if (!front) throw tw::Error("no app is frontmost");
    for (const App& a : desktop_.apps(false))
      if (a.pid == *front) {
        pick_window(a, std::nullopt);
        return;
      }
    guard_app(*front, "");
  }

  // Whether `el` has the keyboard focus, 60 ms from now.
  bool focused_is(const El& el) {
    tw::sleep_for(kFocusWait);
    try {
      std::optional<El> f = desktop_.focused_element();
      return f && *f == el;
    } catch (const tw::Error&) {
      return false;
    }
  }

  // ------------------------------------------------------------------ reading

  std::string snapshot(const SnapshotArgs& args) {
    const std::size_t limit =
        args.max_lines ? static_cast<std::size_t>(std::clamp<uint64_t>(*args.max_lines, 20, 3000)) : 400;
    El target;
    std::string header;
    std::optional<Rect> clip;
    if (args.within) {
      Target t = admit_ref(*args.within, false);
      header = fmt::format("inside {} {}", t.info.role, quote(clip_text(t.info.label, 80)));
      target = std::move(t.el);
    } else {
      auto [app, w] = settle_app(args.app, args.window, false);
      header = fmt::format("{} · window {}", app.name, quote(clip_text(w.info.label, 120)));
      std::vector<std::string> titles;
      for (const std::string& o : w.others) {
        if (titles.size() == 6) break;
        if (!o.empty()) titles.push_back(quote(clip_text(o, 60)));
      }
      if (!titles.empty()) header += " · other windows: " + engine::join(titles);
      if (sized(w.info.frame)) clip = w.info.frame;
      target = std::move(w.el);
    }
    const auto start = tw::SteadyClock::now();
    WalkOptions options{clip, std::chrono::milliseconds(2500), 6000, 90};
    WalkResult<El> r = walk(target, options);
    for (int again = 0; again < 6 && r.root && has_empty_document(*r.root); ++again) {
      tw::sleep_for(std::chrono::milliseconds(250));
      r = walk(target, options);
    }
    if (!r.root) throw tw::Error("the window is gone; take a new snapshot");
    if (auto url = find_url(*r.root); url && *url != "about:blank") header += " · " + clip_text(*url, 200);
    Outline<El> outline(refs_, limit);
    outline.node(*r.root, 0, "");
    std::string out = header + "\n" + outline.out;
    if (outline.truncated)
      out += "… more elements not shown: snapshot with `within` set to a ref above, use `find`, or raise `max_lines`\n";
    else if (r.truncated)
      out += fmt::format("… the page is larger than one look ({} elements); use `within` or `find`\n", r.count);
    tw::log::debug("tarnwell::computer", "snapshot: {} elements in {} ms", r.count,
                   std::chrono::duration_cast<std::chrono::milliseconds>(tw::SteadyClock::now() - start).count());
    return out;
  }

  // Searches the app's focused window for `text`, trying every 300 ms until
  // something matches or `wait` has passed.
  std::string find(const std::string& text, const std::optional<std::string>& app, std::chrono::nanoseconds wait,
                   const std::optional<std::string>& role) {
    const std::string needle = lower(tw::trim_unicode(text));
    if (needle.empty()) throw tw::Error("say what to look for");
    std::optional<std::string> lrole;
    if (role) lrole = lower(*role);
    const auto deadline = tw::SteadyClock::now() + wait;
    bool cut = false;
    while (true) {
      App a = find_app(app);
      PickedWindow w = pick_window(a, std::nullopt);
      if (!approved_ || *approved_ != a.pid) {
        approve_app(a.pid, a.name, false);
        guard_element(w.el);
      }
      std::optional<Rect> area;
      if (sized(w.info.frame)) area = w.info.frame;
      WalkResult<El> r = walk(w.el, WalkOptions{std::nullopt, std::chrono::seconds(4), 20'000, 90});
      cut = r.truncated;
      std::vector<Hit<El>> hits;
      if (r.root) {
        std::vector<std::string> path;
        search(*r.root, needle, lrole, path, hits);
      }
      if (!hits.empty()) return hit_lines(hits, area);
      if (tw::SteadyClock::now() >= deadline) break;
      tw::sleep_for(kFindStep);
    }
    return "nothing matches " + quote(text) + (cut ? " (the window is large; part of it was not searched)" : "");
  }

  // All text of a ref's subtree, or of the app's focused window.
  std::string read(const std::optional<std::string>& ref, const std::optional<std::string>& app) {
    El target = ref ? admit_ref(*ref, false).el : settle_app(app, std::nullopt, false).second.el;
    WalkResult<El> r = walk(target, WalkOptions{std::nullopt, std::chrono::seconds(5), 20'000, 90});
    if (!r.root) throw tw::Error("that element is gone; take a new snapshot");
    std::vector<std::string> parts;
    collect_text(*r.root, parts);
    std::string out;
    for (const std::string& p : parts) {
      if (!out.empty()) out += "\n";
      out += p;
    }
    if (out.size() > kReadBytes) {
      out.resize(engine::cut_at_boundary(out, kReadBytes).size());
      out += "\n… (cut; read a smaller part with a ref)";
    } else if (r.truncated) {
      out += "\n… (very large; read a smaller part with a ref)";
    }
    return out;
  }

  // A JPEG of a ref's stored rectangle or of the app's focused window;
  // refused while a window of another application covers part of it.
  std::string screenshot(const std::optional<std::string>& ref, const std::optional<std::string>& app) {
    guard_frontmost();
    El el;
    std::optional<Rect> rect;
    int32_t pid = 0;
    if (ref) {
      Target t = admit_ref(*ref, false);
      el = std::move(t.el);
      rect = t.info.frame;
      pid = t.pid;
    } else {
      auto [a, w] = settle_app(app, std::nullopt, false);
      el = std::move(w.el);
      rect = w.info.frame;
      pid = a.pid;
    }
    if (!sized(rect)) throw tw::Error("nothing on screen to capture");
    for (const Above& above : desktop_.windows_above(el))
      if (above.pid != pid && engine::overlaps(above.frame, *rect))
        throw tw::Error(fmt::format("{}: another app's window covers it", above.app));
    return desktop_.screenshot(*rect, kShotSide);
  }

  // The element's current value; none when unreadable, absent or a password.
  std::optional<std::string> value_of(const El& el) {
    try {
      Info i = desktop_.read_el(el, false).info;
      if (i.has(flag::secure)) return std::nullopt;
      return i.value;
    } catch (const tw::Error&) {
      return std::nullopt;
    }
  }

  // ------------------------------------------------------------------- acting

  // Presses a ref: kind 0 plain, 1 double, 2 secondary.
  std::string click(const std::string& ref, uint8_t kind) {
    Target t = admit_ref(ref, true);
    if (t.info.has(flag::disabled)) throw tw::Error(ref + " is disabled");
    bool pressed = false;
    if (kind == 0) pressed = tw::with_context("cannot press " + ref, [&] { return desktop_.press_action(t.el); });
    if (!pressed) {
      auto held = lock();
      if (kind != 0) desktop_.activate(desktop_.pid_of(t.el), t.el);
      tw::with_context("cannot press " + ref, [&] { desktop_.press(t.el, kind); });
    }
    return fmt::format("pressed {} {}. {}", t.info.role, quote(clip_text(t.info.label, 80)), after());
  }

  // Types into a ref's field (its value set directly when it can be), or
  // into the focused field of the approved application.
  std::string type_text(const std::string& text, const std::optional<std::string>& ref, bool clear, bool submit) {
    const std::size_t n = engine::scalar_count(text);
    std::string verb;
    if (ref) {
      Target t = admit_ref(*ref, true);
      if (t.info.has(flag::secure))
        throw tw::Error(*ref + " is a password field; ask the person to type it themselves");
      if (desktop_.type_into(t.el, text, clear)) {
        if (submit) {
          auto held = lock();
          desktop_.activate(desktop_.pid_of(t.el), t.el);
          try {
            desktop_.focus(t.el);
          } catch (const tw::Error&) {
          }
          guard_frontmost();
          s_.host.key("return", {});
        }
        return fmt::format("typed: {} characters, set as the field's value (its window left where it was). {}", n,
                           after());
      }
      auto held = lock();
      desktop_.activate(desktop_.pid_of(t.el), t.el);
      bool focused = false;
      try {
        desktop_.focus(t.el);
        focused = focused_is(t.el);
      } catch (const tw::Error&) {
      }
      if (!focused) desktop_.press(t.el, 0);
      verb = keyboard(t.el, text, clear, submit, false);
    } else {
      std::optional<El> field = desktop_.focused_element();
      if (!field) throw tw::Error("cannot tell which field has focus; pass the field's ref");
      admit(*field, true);
      if (desktop_.read_el(*field, false).info.has(flag::secure))
        throw tw::Error("the focused field is a password field; ask the person to type it");
      auto held = lock();
      verb = keyboard(*field, text, clear, submit, true);
    }
    return fmt::format("{}: {} characters. {}", verb, n, after());
  }

  // Presses a key combination in the ref's application, the named one or the
  // frontmost one; the keys go only to the application approved in this call.
  std::string press_key(const std::string& keys, const std::optional<std::string>& ref,
                        const std::optional<std::string>& app) {
    Keys k = parse_keys(keys);
    {
      auto held = lock();
      if (ref) {
        Target t = admit_ref(*ref, true);
        desktop_.activate(t.pid, t.el);
        try {
          desktop_.focus(t.el);
        } catch (const tw::Error&) {
        }
      } else if (app) {
        auto [a, w] = settle_app(app, std::nullopt, true);
        desktop_.activate(a.pid, std::nullopt);
      } else {
        std::optional<int32_t> front = desktop_.frontmost_pid();
        if (!front) throw tw::Error("no app is frontmost");
        guard_frontmost();
        approve_pid(*front, true);
      }
      guard_frontmost();
      require_front();
      s_.host.key(k.key, k.modifiers);
    }
    return fmt::format("pressed {}. {}", keys, after());
  }

  // Scrolls a ref's element or the app's focused window by 0.8 of its size,
  // or asks a ref's element to scroll itself into view.
  std::string scroll(const std::optional<std::string>& ref, const std::string& direction,
                     const std::optional<std::string>& app) {
    if (direction == "into_view") {
      if (!ref) throw tw::Error("`into_view` needs a ref");
      Target t = admit_ref(*ref, true);
      desktop_.scroll_into_view(t.el);
      return fmt::format("scrolled {} into view. {}", *ref, after());
    }
    El el;
    std::optional<Rect> rect;
    if (ref) {
      Target t = admit_ref(*ref, true);
      el = std::move(t.el);
      rect = t.info.frame;
    } else {
      auto [a, w] = settle_app(app, std::nullopt, true);
      el = std::move(w.el);
      rect = w.info.frame;
    }
    if (!sized(rect)) throw tw::Error("that element has no position on screen");
    {
      auto held = lock();
      desktop_.activate(desktop_.pid_of(el), el);
      guard_frontmost();
      auto delta = engine::scroll_delta(direction, *rect);
      if (!delta)
        throw tw::Error("direction must be up, down, left, right or into_view, not " +
                        tw_protocol::json::debug_quoted(direction));
      s_.host.scroll(delta->first, delta->second, std::round(rect->x + rect->w / 2), std::round(rect->y + rect->h / 2));
    }
    return fmt::format("scrolled {}. {}", direction, after());
  }

  // Opens a URL, file or application, with `app` when given.
  std::string open(const std::string& target, const std::optional<std::string>& app, bool front) {
    if (guard::Guard::app(s_.refuse_extra, target) || guard::Guard::address(s_.port, target))
      throw tw::Error(target + " is off limits to the computer tools");
    const std::string label = app ? *app : engine::absolute_url(target) ? std::string(kDefaultBrowser) : target;
    if (guard::Guard::app(s_.refuse_extra, label)) throw tw::Error(label + " is off limits to the computer tools");
    std::optional<App> found;
    try {
      found = find_app(label);
    } catch (const tw::Error&) {
    }
    if (found) {
      guard_app(found->pid, found->name);
      approve_app(found->pid, found->name, true);
      guard_app(found->pid, found->name);
    } else {
      approve_app(std::nullopt, label, true);
    }
    desktop_.open(target, app, front);
    tw::sleep_for(kOpenWait);
    return fmt::format("opened {} {}. {}", target, front ? "in front" : "behind; act on it by ref, no need to bring it forward",
                       after());
  }

  // What is in front after an action, of the approved application only:
  // "front: {app} · {title}" and " · focus: {role} {name} [ref=eN]". Never fails.
  std::string after() {
    tw::sleep_for(kSettle);
    std::string out;
    try {
      std::optional<int32_t> front = desktop_.frontmost_pid();
      if (front && approved_ && *front == *approved_)
        for (const App& a : desktop_.apps(false))
          if (a.pid == *front) {
            PickedWindow w = pick_window(a, std::nullopt);
            out = fmt::format("front: {} · {}", a.name, quote(clip_text(w.info.label, 100)));
            break;
          }
    } catch (const std::exception&) {
    }
    try {
      std::optional<El> f = desktop_.focused_element();
      if (f && approved_ && desktop_.pid_of(*f) == *approved_) {
        guard_element(*f);
        Info i = desktop_.read_el(*f, false).info;
        const uint64_t n = refs_.add(*f, i);
        out += fmt::format(" · focus: {} {} [ref=e{}]", i.role, quote(clip_text(i.label, 80)), n);
      }
    } catch (const std::exception&) {
    }
    return out;
  }

  // Whether the field still holds `before` 150 ms and again 400 ms from now.
  bool unchanged(const El& el, const std::string& before) {
    tw::sleep_for(std::chrono::milliseconds(150));
    std::optional<std::string> v = value_of(el);
    if (!v || *v != before) return false;
    tw::sleep_for(std::chrono::milliseconds(250));
    v = value_of(el);
    return v && *v == before;
  }

  static constexpr std::size_t kWindowCheckElements = 192;
  static constexpr std::size_t kWindowCheckDepth = 7;
  static constexpr std::size_t kFindHits = 40;
  static constexpr std::size_t kReadBytes = 40'000;
  static constexpr uint32_t kShotSide = 1280;
  static constexpr std::chrono::milliseconds kSettle{250};
  static constexpr std::chrono::milliseconds kOpenWait{600};
  static constexpr std::chrono::milliseconds kFocusWait{60};
  static constexpr std::chrono::milliseconds kFindStep{300};
  static constexpr std::string_view kDefaultBrowser = "Varsayılan tarayıcı";

 private:
  struct Target {
    El el;
    Info info;
    int32_t pid = 0;
  };

  static bool sized(const std::optional<Rect>& r) { return r && r->w > 0 && r->h > 0; }

  static bool is_browser(const std::string& name, const std::optional<std::string>& id) {
    return guard::Guard::browser(name) || (id && guard::Guard::browser(*id));
  }

  static tw::Error window_refusal(const std::string& app_name) {
    return tw::Error(fmt::format("{}: this window is off limits to the computer tools", app_name));
  }

  bool refused(int32_t pid, const std::string& name) {
    try {
      guard_app(pid, name);
      return false;
    } catch (const tw::Error&) {
      return true;
    }
  }

  int32_t pid_or_gone(const El& el) {
    try {
      return desktop_.pid_of(el);
    } catch (const tw::Error&) {
      throw tw::Error("the element is gone");
    }
  }

  // Guard, approval of its application, guard again; the element's pid.
  int32_t admit(const El& el, bool control) {
    guard_element(el);
    const int32_t pid = pid_or_gone(el);
    approve_pid(pid, control);
    guard_element(el);
    return pid;
  }

  // A ref resolved and admitted, with the description stored with it.
  Target admit_ref(const std::string& ref, bool control) {
    const auto& entry = refs_.get(ref);
    Target t{entry.el, entry.info, 0};
    t.pid = admit(t.el, control);
    return t;
  }

  // The app argument's application and its chosen window, approved and checked.
  std::pair<App, PickedWindow> settle_app(const std::optional<std::string>& app,
                                          const std::optional<std::string>& window, bool control) {
    App a = find_app(app);
    PickedWindow w = pick_window(a, window);
    approve_app(a.pid, a.name, control);
    guard_element(w.el);
    return {std::move(a), std::move(w)};
  }

  std::shared_ptr<void> lock() { return s_.host.lock(s_.lock_path); }

  // Fails unless the approved application is the frontmost one.
  void require_front() {
    std::optional<int32_t> front;
    try {
      front = desktop_.frontmost();
    } catch (const tw::Error&) {
    }
    if (!front || !approved_ || *front != *approved_) throw tw::Error("the frontmost app changed");
  }

  // The keyboard steps of `type_text`, under the input lock; the verb of the
  // report. `blind` (no ref) checks before every input step that the approved
  // application is still in front, since the keys go to whatever is.
  std::string keyboard(const El& field, const std::string& text, bool clear, bool submit, bool blind) {
    guard_frontmost();
    if (clear) {
      if (blind) require_front();
      s_.host.key("a", {"cmd"});
      s_.host.key("backspace", {});
    }
    std::optional<std::string> before = value_of(field);
    if (blind) require_front();
    s_.host.type_text(text);
    std::string verb = "typed";
    if (before && !text.empty() && unchanged(field, *before)) {
      if (blind) require_front();
      verb = desktop_.paste(text) ? "pasted (the field ignored typed keys)"
                                  : "typed, but the field's text did not change (it may ignore typed keys)";
    }
    if (submit) {
      if (blind) require_front();
      s_.host.key("return", {});
    }
    return verb;
  }

  std::string hit_lines(std::vector<Hit<El>>& hits, const std::optional<Rect>& area) {
    std::string out;
    for (std::size_t k = 0; k < hits.size() && k < kFindHits; ++k) {
      const Hit<El>& h = hits[k];
      const Info& i = h.info;
      const std::string_view shown = node_text(i);
      out += fmt::format("- {} {} [ref=e{}]", i.role, quote(clip_text(shown, 120)), refs_.add(h.el, i));
      if (!i.has(flag::secure) && i.value && !i.value->empty() && *i.value != shown)
        out += ": " + clip_text(*i.value, 120);
      if (area && sized(i.frame) && !i.frame->shows_in(*area)) out += " [offscreen]";
      if (!h.path.empty()) out += " in " + h.path;
      out += "\n";
    }
    if (hits.size() > kFindHits) out += fmt::format("… {} more\n", hits.size() - kFindHits);
    return out;
  }

  D& desktop_;
  Settings s_;
  Refs<El> refs_;
  std::optional<int32_t> approved_;
};

}  // namespace tarnwell::computer
