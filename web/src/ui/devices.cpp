// The devices screen (/pair): the pairing card (the offer's QR picture,
// its code with the copy buttons and the ring counting down to its expiry),
// the phone waiting for the owner's decision and the paired devices with
// their role choice and sign-out. The page is built once and updated in
// place from the offer, the device list and the device and pairing events.
// Everything a phone sent (its name, platform, digits) goes into text
// nodes; the QR picture is the daemon's SVG loaded as an image, never
// inserted as markup.
#include <memory>
#include <optional>
#include <string>

#include "web/src/core/screens.hpp"
#include "web/src/core/texts.hpp"
#include "web/src/dom.hpp"
#include "web/src/icons.hpp"
#include "web/src/ui/agents.hpp"
#include "web/src/ui/screens.hpp"

namespace web::ui {

using dom::append;
using dom::el;

// A named namespace: the front end builds as one unit, where the file-local
// helpers of the other screens (find, current, ...) are visible too.
namespace devices_view {

namespace txt = core::txt;
using widgets::flag;
using widgets::number;
using widgets::text;

// Delay between two redraws of the countdown. The time left is worked out from the clock at each
// turn, so a late timer does not make the count drift.
constexpr int kTickMs = 1000;

// State of one opened screen. build fills root and shell before anything else uses them; alive and
// find would fail on the initial null root.
struct Devices {
  val root = val::null();
  Shell* shell = nullptr;
  // The offer last received.
  bool offered = false;
  // While this is set, apply_offer leaves the last picture, the displayed code and code_taken as
  // they were.
  bool closed = false;
  // Set as soon as a phone is seen waiting on an offer. It goes back to false only with an open
  // offer that has no waiting phone.
  bool code_taken = false;
  int64_t expires_at = 0;
  std::string code, uri, qr_svg;
  // The phone waiting for a decision (its pending-device record), or null.
  val pending = val::null();
  // Each draw_card raises this number, and a timer goes on only if it still carries the current
  // one, so at most one chain keeps redrawing.
  uint64_t ticker = 0;  // the countdown's current timer chain
};

// The screen last opened: it lives until the next one replaces it (its
// handlers hold it weakly and do nothing once its root left the page).
std::shared_ptr<Devices>& current() {
  // Empty until build runs for the first time, which is why on_event and reload test the pointer
  // before using it.
  static std::shared_ptr<Devices> s;
  return s;
}

// Gives a JavaScript null when nothing matches, and the callers use the result untested. The class
// names they pass must therefore stay in step with those given to the elements in build.
val find(const val& root, const std::string& selector) { return root.call<val>("querySelector", selector); }
void show(val node, bool shown) { node.set("hidden", !shown); }
bool alive(const Devices& s) { return s.root["isConnected"].as<bool>(); }

// ---- The pairing card ----

void draw_card(const std::shared_ptr<Devices>& s);

// Schedules a single turn. The chain goes on because draw_card calls tick again while the card is
// open. If an event redraws the card while timer 4 is pending, draw_card starts chain 5 and timer
// 4 ends without drawing.
void tick(std::weak_ptr<Devices> weak, uint64_t chain) {
  dom::after(kTickMs, [weak, chain] {
    auto s = weak.lock();
    if (!s || chain != s->ticker || !alive(*s)) return;
    draw_card(s);
  });
}

// Redraws the whole card from the state, so it may be called after any change. It is also the one
// place that starts or stops the countdown, so every path that alters the offer or code_taken has
// to end here.
void draw_card(const std::shared_ptr<Devices>& s) {
  const core::CardState state = core::card_state(
      {s->offered, s->closed, s->code_taken, s->expires_at, widgets::now_ms()});
  val root = s->root;
  val image = find(root, ".qr");
  // A used or expired code keeps its picture, dimmed under the overlay text; a closed or loading
  // card shows the placeholder instead.
  const bool picture = !s->qr_svg.empty() && state != core::CardState::Closed && state != core::CardState::Loading;
  show(image, picture);
  show(find(root, ".qr-placeholder"), !picture);
  find(root, ".qr-frame").set("className", std::string(state == core::CardState::Open ? "qr-frame" : "qr-frame dim"));
  val overlay = find(root, ".qr-overlay");
  // Stays empty for an open or loading card, which hides the overlay.
  std::string_view over;
  if (state == core::CardState::Used) over = txt::kCodeUsed;
  if (state == core::CardState::Closed || state == core::CardState::Expired) over = txt::kPairingClosed;
  overlay.set("textContent", sv(over));
  show(overlay, !over.empty());

  show(find(root, ".code-block"), state == core::CardState::Open);
  val ring = find(root, ".ring");
  show(ring, state == core::CardState::Open || state == core::CardState::Expired);
  // The style sheet receives the remaining share of the code's life as --left: with half of
  // kCodeLifeMs left the value is 0.500000. The casts keep the fraction that whole-number division
  // would drop.
  const int64_t left = core::code_left_ms(s->expires_at, widgets::now_ms());
  find(ring, ".ring-text").set("textContent", core::countdown_text(left));
  ring["style"].call<void>("setProperty", std::string("--left"),
                           std::to_string(static_cast<double>(left) / static_cast<double>(core::kCodeLifeMs)));

  val action = find(root, ".card-action");
  show(action, state != core::CardState::Loading);
  // Only the label depends on the state; the click handler set in build asks for a refreshed offer
  // in either case.
  action.set("textContent", sv(state == core::CardState::Closed ? txt::kOpenPairing : txt::kNewCode));

  // The number is raised before the timer takes it, so the new chain matches and any older one is
  // cut off. Without this, each redraw caused by an event would add another chain.
  if (state == core::CardState::Open) {
    tick(s, ++s->ticker);
  } else {
    ++s->ticker;  // the running chain stops at its next turn
  }
}

// Takes over an answer to devices.pairing_offer. Apart from the picture and the code text it
// changes only the state, so the caller must run draw_card and draw_waiting afterwards.
void apply_offer(const std::shared_ptr<Devices>& s, const val& offer) {
  s->offered = true;
  s->closed = flag(offer, "closed");
  s->expires_at = static_cast<int64_t>(number(offer, "expires_at"));
  s->code = text(offer, "code");
  s->uri = text(offer, "uri");
  const std::string svg = text(offer, "qr_svg");
  if (!s->closed) {
    s->code_taken = false;
    // The image is reloaded only when the picture differs. The SVG has to be percent-encoded
    // because a raw # in it would end the data address and start a fragment.
    if (svg != s->qr_svg) {
      // A data address of the daemon's picture: loaded as an image, so
      // nothing in it can run or become part of the page.
      const std::string address = "data:image/svg+xml;charset=utf-8," +
                                  val::global("encodeURIComponent")(svg).as<std::string>();
      find(s->root, ".qr").call<void>("setAttribute", std::string("src"), address);
    }
    s->qr_svg = svg;
    find(s->root, ".code").set("textContent", s->code);
  }
  // Read after the reset of code_taken above, so an open offer that comes with a waiting phone
  // ends with the code marked as taken.
  val pending = offer["pending"];
  if (dom::is_object(pending)) {
    // A closed offer while a phone waits: the code it brought is spent.
    s->code_taken = true;
    s->pending = pending;
  } else {
    s->pending = val::null();
  }
}

// Shows or hides the box of the waiting phone according to pending. Its texts are filled in only
// when the phone's id changes.
void draw_waiting(const std::shared_ptr<Devices>& s);

// Asks for the offer and redraws the card and the waiting box from the answer. Opening and
// reloading the screen pass refresh as false; only the card's button passes true.
void fetch_offer(const std::shared_ptr<Devices>& s, bool refresh) {
  val action = find(s->root, ".card-action");
  // Blocks a second click while the call runs.
  action.set("disabled", true);
  std::weak_ptr<Devices> weak = s;
  widgets::call(*s->shell, s->root, "devices.pairing_offer", refresh ? "{\"refresh\":true}" : "{}",
                [weak, action](state::CallResult r) mutable {
                  // Done before any check, so the button works again after a failed call too.
                  action.set("disabled", false);
                  auto s = weak.lock();
                  if (!s) return;
                  // On failure the state is left untouched and the card keeps showing the previous
                  // offer.
                  if (!r.ok) return widgets::fail(*s->shell, r.error);
                  if (!dom::is_object(r.result))
                    return widgets::fail(*s->shell, core::unexpected_answer("devices.pairing_offer"));
                  apply_offer(s, r.result);
                  draw_card(s);
                  draw_waiting(s);
                });
}

void copy_text(Shell& shell, const std::string& text, std::string_view done) {
  val clipboard = val::global("navigator")["clipboard"];
  // Browsers offer no clipboard object on pages outside a secure context, and the text is empty
  // until an offer has arrived; both cases end in the failure message.
  if (!dom::is_object(clipboard) || text.empty()) return shell.state.toast(sv(txt::kCopyFailed), true);
  // The callbacks hold the shell and not the screen, so the message appears even if the screen was
  // replaced meanwhile. The shell must outlive the pending write. The success text is copied into
  // a string because the callback runs after this function has returned.
  Shell* sh = &shell;
  const std::string ok(done);
  dom::then(
      clipboard.call<val>("writeText", text), [sh, ok](val) { sh->state.toast(ok); },
      [sh](val) { sh->state.toast(sv(txt::kCopyFailed), true); });
}

// ---- The waiting phone ----

void draw_waiting(const std::shared_ptr<Devices>& s) {
  val box = find(s->root, ".waiting");
  const bool waiting = dom::is_object(s->pending);
  show(box, waiting);
  if (!waiting) return;
  val pending = s->pending;
  // A repeated event for the phone already drawn changes nothing here, so buttons that decide has
  // disabled stay disabled while its call runs.
  if (text(pending, "id") == box.call<val>("getAttribute", std::string("data-id")).as<std::string>()) return;
  box.call<void>("setAttribute", std::string("data-id"), text(pending, "id"));
  find(box, ".waiting-name").set("textContent", text(pending, "name"));
  const std::string platform = text(pending, "platform");
  find(box, ".waiting-platform").set("textContent", platform);
  val digits = find(box, ".digits");
  // The digits are taken only as a string, which keeps leading zeros. Without them the digits
  // field is hidden and the hint changes.
  const bool has_number = pending["number"].isString();
  digits.set("textContent", has_number ? pending["number"].as<std::string>() : std::string());
  show(digits, has_number);
  find(box, ".waiting-hint").set("textContent", sv(has_number ? txt::kCompareDigits : txt::kNoDigits));
  val buttons = box.call<val>("querySelectorAll", std::string("button"));
  // A new phone needs usable buttons, since decide leaves them disabled after a successful answer
  // for the previous one.
  for (int i = 0, n = buttons["length"].as<int>(); i < n; ++i) buttons[i].set("disabled", false);
}

// Sends the owner's decision. The id and name are copied at the click, so the answer is matched to
// that phone even if pending changes before it arrives.
void decide(const std::shared_ptr<Devices>& s, bool accept) {
  if (!dom::is_object(s->pending)) return;
  val pending = s->pending;
  val box = find(s->root, ".waiting");
  val buttons = box.call<val>("querySelectorAll", std::string("button"));
  // Both buttons are locked, so a phone cannot be confirmed and refused at once.
  for (int i = 0, n = buttons["length"].as<int>(); i < n; ++i) buttons[i].set("disabled", true);
  const std::string id = text(pending, "id"), name = text(pending, "name");
  std::weak_ptr<Devices> weak = s;
  widgets::call(*s->shell, s->root, accept ? "pairing.confirm" : "pairing.refuse",
                "{\"id\":" + dom::json_string(id) + "}", [weak, accept, id, name, buttons](state::CallResult r) {
                  auto s = weak.lock();
                  if (!s) return;
                  if (!r.ok) {
                    // The decision did not go through, so the owner can try again.
                    for (int i = 0, n = buttons["length"].as<int>(); i < n; ++i) buttons[i].set("disabled", false);
                    return widgets::fail(*s->shell, r.error);
                  }
                  // If phone B replaced phone A while the call for A was running, the ids differ
                  // and B stays waiting.
                  if (dom::is_object(s->pending) && text(s->pending, "id") == id) s->pending = val::null();
                  draw_waiting(s);
                  val note = find(s->root, ".paired-note");
                  // A refusal also hides the note left by an earlier pairing.
                  show(note, accept);
                  if (accept) note.set("textContent", std::string(txt::kPairedAs) + " " + name);
                });
}

// ---- The paired devices ----

void refresh_list(const std::shared_ptr<Devices>& s);

// Rebuilds all rows from an array of device records, coming from either devices.list or an event.
// A value that is not an array is drawn as an empty list.
void draw_list(const std::shared_ptr<Devices>& s, const val& devices) {
  val list = find(s->root, ".devices");
  dom::clear(list);
  const int n = devices.isArray() ? devices["length"].as<int>() : 0;
  find(s->root, ".device-count").set("textContent", core::device_count_text(static_cast<std::size_t>(n)));
  show(find(s->root, ".no-devices"), n == 0);
  const int64_t now = widgets::now_ms();
  std::weak_ptr<Devices> weak = s;
  for (int i = 0; i < n; ++i) {
    val d = devices[i];
    if (!dom::is_object(d)) continue;
    const std::string id = text(d, "id"), role = text(d, "role", "full");
    val row = append(list, el("li", {{"class", "device"}, {"data-device", id}}));
    append(row, dom::svg(icons::kDevices));
    val info = append(row, el("div", {{"class", "device-info"}}));
    append(info, el("div", {{"class", "device-name"}}, text(d, "name")));
    val meta = append(info, el("div", {{"class", "device-meta muted"}}));
    core::Presence presence;
    presence.online = flag(d, "online");
    presence.stale = flag(d, "stale");
    // Set only for a real number, so a device without this time keeps the default of Presence
    // instead of a date in 1970.
    if (d["last_seen_at"].isNumber()) presence.last_seen_at = static_cast<int64_t>(d["last_seen_at"].as<double>());
    presence.paired_at = static_cast<int64_t>(number(d, "paired_at"));
    append(meta, el("span", {{"class", presence.online ? "presence pill ok" : "presence pill"}},
                    core::presence_text(presence, now)));
    // getTimezoneOffset counts minutes from local time to UTC, so its sign is turned: two hours
    // ahead of UTC gives -120 and becomes 120. It is asked for the pairing date, so the daylight
    // saving rule of that day applies and not today's.
    const int offset = -val::global("Date").new_(static_cast<double>(presence.paired_at)).call<int>("getTimezoneOffset");
    append(meta, el("span", {{"class", "added"}},
                    core::day_text(presence.paired_at, offset) + " " + std::string(txt::kAdded)));
    // Three cases are kept apart: true, false, and empty when the record holds neither.
    std::optional<bool> weak_key;
    if (d["approval_key_weak"].isTrue()) weak_key = true;
    if (d["approval_key_weak"].isFalse()) weak_key = false;
    append(meta, el("span", {{"class", "approval-key"}}, sv(core::approval_key_label(weak_key))));

    val controls = append(row, el("div", {{"class", "device-controls"}}));
    val label = append(controls, el("label", {{"class", "role"}}));
    append(label, el("span", {{"class", "muted"}}, sv(txt::kDeviceRole)));
    std::vector<std::pair<std::string, std::string>> options;
    bool known = false;
    for (const core::RoleChoice& r : core::kRoles) {
      options.emplace_back(sv(r.value), sv(r.label));
      known = known || r.value == role;
    }
    // A role outside kRoles is added as an extra choice; otherwise the select could not show the
    // device's actual role.
    if (!known) options.emplace_back(role, core::role_label(role));
    val select = widgets::select(options, role, sv(txt::kDeviceRole), {});
    // The captured role is the one drawn with this row, kept so that a failed change can be
    // undone.
    dom::on(select, "change", [weak, select, id, role](val) mutable {
      auto s = weak.lock();
      if (!s) return;
      const std::string chosen = select["value"].as<std::string>();
      select.set("disabled", true);
      widgets::call(*s->shell, s->root, "devices.set_role",
                    "{\"id\":" + dom::json_string(id) + ",\"role\":" + dom::json_string(chosen) + "}",
                    [weak, select, role](state::CallResult r) mutable {
                      select.set("disabled", false);
                      auto s = weak.lock();
                      if (!s) return;
                      if (!r.ok) {
                        // Setting the value from code fires no change event, so this does not send
                        // another call.
                        select.set("value", role);
                        return widgets::fail(*s->shell, r.error);
                      }
                      // The new rows get handlers that capture the new role, so a later failure
                      // falls back to the right value.
                      refresh_list(s);
                    });
    });
    append(label, select);
    append(controls, widgets::button(sv(txt::kSignOutDevice), "danger small", [weak, id] {
      auto s = weak.lock();
      if (!s) return;
      // Sent only once the browser's confirmation is accepted.
      if (!val::global("window").call<bool>("confirm", sv(txt::kConfirmSignOut))) return;
      widgets::call(*s->shell, s->root, "devices.revoke", "{\"id\":" + dom::json_string(id) + "}",
                    [weak](state::CallResult r) {
                      auto s = weak.lock();
                      if (!s) return;
                      if (!r.ok) return widgets::fail(*s->shell, r.error);
                      refresh_list(s);
                    });
    }));
  }
}

// Fetches the list and redraws it when the answer arrives. On failure the rows already shown stay.
void refresh_list(const std::shared_ptr<Devices>& s) {
  std::weak_ptr<Devices> weak = s;
  widgets::call(*s->shell, s->root, "devices.list", "{}", [weak](state::CallResult r) {
    auto s = weak.lock();
    if (!s) return;
    if (!r.ok) return widgets::fail(*s->shell, r.error);
    if (!r.result.isArray()) return widgets::fail(*s->shell, core::unexpected_answer("devices.list: not a list"));
    draw_list(s, r.result);
  });
}

// Stays registered after the screen is left; the checks on current and alive then make it do
// nothing. Other event types are ignored.
void on_event(const val& event) {
  auto s = current();
  if (!s || !alive(*s)) return;
  const std::string type = text(event, "type");
  if (type == "devices_changed") {
    // The event carries the full list, so no further call is needed.
    draw_list(s, event["devices"]);
  } else if (type == "pairing_changed") {
    val pending = event["pending"];
    if (dom::is_object(pending)) {
      // Only a phone that brought the open code can be waiting.
      if (s->offered && !s->closed) s->code_taken = true;
      s->pending = pending;
    } else {
      // code_taken is left as it is: the code stays spent after the phone has gone, until an open
      // offer arrives.
      s->pending = val::null();
    }
    draw_card(s);
    draw_waiting(s);
  }
}

// Creates the elements once and then starts the two calls that fill them. The calls come last
// because fetch_offer and the draw functions look up elements by class and need them all in place.
void build(val pane, Shell& shell) {
  auto s = std::make_shared<Devices>();
  s->shell = &shell;
  // Replaces the previous screen's state; handlers still pending for that one then find their weak
  // pointer expired.
  current() = s;
  shell.state.devices_listener = on_event;
  val root = s->root = append(pane, el("div", {{"class", "screen devices-screen"}}));

  append(root, el("h1", {}, sv(txt::kPairTitle)));
  val steps = append(root, el("ol", {{"class", "pair-steps muted"}}));
  append(steps, el("li", {}, sv(txt::kPairStepOpen)));
  append(steps, el("li", {}, sv(txt::kPairStepScan)));

  val card = append(root, el("div", {{"class", "pair-card"}}));
  val frame = append(card, el("div", {{"class", "qr-frame dim"}}));
  append(frame, el("img", {{"class", "qr"}, {"alt", sv(txt::kPairQr)}, {"width", "240"}, {"height", "240"}, {"hidden", ""}}));
  append(frame, el("div", {{"class", "qr-placeholder"}, {"aria-hidden", "true"}}));
  append(frame, el("div", {{"class", "qr-overlay"}, {"hidden", ""}}));
  val side = append(card, el("div", {{"class", "pair-side"}}));
  val code_block = append(side, el("div", {{"class", "code-block"}, {"hidden", ""}}));
  append(code_block, el("div", {{"class", "muted"}}, sv(txt::kPairCode)));
  append(code_block, el("div", {{"class", "code mono"}}));
  val copies = append(code_block, el("div", {{"class", "copy-buttons"}}));
  // The state holds the root, and the root's buttons hold these handlers. A shared pointer here
  // would close that circle and keep the state alive for good.
  std::weak_ptr<Devices> weak = s;
  append(copies, widgets::button(sv(txt::kCopy), "small", [weak] {
    if (auto s = weak.lock()) copy_text(*s->shell, s->code, txt::kCodeCopied);
  }));
  append(copies, widgets::button(sv(txt::kCopyLink), "small", [weak] {
    if (auto s = weak.lock()) copy_text(*s->shell, s->uri, txt::kLinkCopied);
  }));
  val ring = append(side, el("div", {{"class", "ring"}, {"role", "timer"}, {"hidden", ""}}));
  append(ring, el("span", {{"class", "ring-text mono"}}));
  append(side, widgets::button(sv(txt::kOpenPairing), "card-action primary", [weak] {
    if (auto s = weak.lock()) fetch_offer(s, true);
  }));

  // The empty data-id lets draw_waiting read a string on its first run; a missing attribute would
  // give null.
  val waiting = append(root, el("div", {{"class", "waiting"}, {"role", "alert"}, {"hidden", ""}, {"data-id", ""}}));
  append(waiting, el("strong", {}, sv(txt::kPhoneWaiting)));
  val who = append(waiting, el("div", {{"class", "waiting-who"}}));
  append(who, el("span", {{"class", "waiting-name"}}));
  append(who, el("span", {{"class", "waiting-platform muted"}}));
  append(waiting, el("div", {{"class", "digits mono"}}));
  append(waiting, el("p", {{"class", "waiting-hint muted"}}));
  val decisions = append(waiting, el("div", {{"class", "waiting-actions"}}));
  append(decisions, widgets::button(sv(txt::kConfirmPhone), "primary", [weak] {
    if (auto s = weak.lock()) decide(s, true);
  }));
  append(decisions, widgets::button(sv(txt::kRefusePhone), "danger", [weak] {
    if (auto s = weak.lock()) decide(s, false);
  }));
  append(root, el("div", {{"class", "paired-note"}, {"role", "status"}, {"hidden", ""}}));

  val head = append(root, el("div", {{"class", "devices-head"}}));
  append(head, el("h2", {}, sv(txt::kPairedDevices)));
  append(head, el("span", {{"class", "device-count muted"}}));
  append(root, el("p", {{"class", "no-devices muted"}, {"hidden", ""}}, sv(txt::kNoDevices)));
  append(root, el("ul", {{"class", "devices"}}));

  // Draws the card before any offer is known, so the screen has a defined look while the calls
  // run.
  draw_card(s);
  fetch_offer(s, false);
  refresh_list(s);
}

// Asks for the offer and the list again without rebuilding the page. It does nothing if the screen
// was never opened or has left the page.
void reload() {
  auto s = current();
  if (!s || !alive(*s)) return;
  fetch_offer(s, false);
  refresh_list(s);
}

}  // namespace devices_view

// Appends to the pane without clearing it. The shell is kept by pointer, so it must outlive the
// screen.
void show_devices(val pane, Shell& shell) { devices_view::build(pane, shell); }
void reload_devices() { devices_view::reload(); }

}  // namespace web::ui
