// The small widgets the agent screens share (see agents.hpp).
#include <emscripten.h>

#include <cstdlib>

#include "web/src/core/chat.hpp"
#include "web/src/dom.hpp"
#include "web/src/ui/agents.hpp"

namespace web::ui::widgets {

using dom::append;
using dom::el;

namespace {

// A member read in one call into the page (a timeline page reads thousands):
// a string member copied into a fresh buffer (`*size` its length), or null.
EM_JS(char*, tw_text_member, (emscripten::EM_VAL handle, const char* key, size_t* size), {
  const o = Emval.toValue(handle);
  const v = o !== null && typeof o === 'object' ? o[UTF8ToString(key)] : undefined;
  if (typeof v !== 'string') return 0;
  const n = lengthBytesUTF8(v);
  const p = _malloc(n + 1);
  stringToUTF8(v, p, n + 1);
  HEAPU32[size >> 2] = n;
  return p;
});

// A number member into `*out`: whether there is one.
EM_JS(bool, tw_number_member, (emscripten::EM_VAL handle, const char* key, double* out), {
  const o = Emval.toValue(handle);
  const v = o !== null && typeof o === 'object' ? o[UTF8ToString(key)] : undefined;
  if (typeof v !== 'number') return false;
  HEAPF64[out >> 3] = v;
  return true;
});

// Strict: a member of 1 or "true", a missing one and a non-object handle all give false. The null
// check is needed because typeof null is 'object' in JavaScript.
EM_JS(bool, tw_true_member, (emscripten::EM_VAL handle, const char* key), {
  const o = Emval.toValue(handle);
  return o !== null && typeof o === 'object' && o[UTF8ToString(key)] === true;
});

}  // namespace

// An empty string member comes back as empty, not as `fallback`: its buffer still holds the
// terminator, so the pointer is not null.
std::string text(const val& object, const char* key, const std::string& fallback) {
  size_t size = 0;
  char* bytes = tw_text_member(object.as_handle(), key, &size);
  if (!bytes) return fallback;
  // Built from the byte count, so a NUL inside the string does not cut it short.
  std::string out(bytes, size);
  // The buffer was allocated on the module's heap for this call alone and is ours to release once
  // copied.
  std::free(bytes);
  return out;
}

double number(const val& object, const char* key, double fallback) {
  double out = 0;
  return tw_number_member(object.as_handle(), key, &out) ? out : fallback;
}

bool flag(const val& object, const char* key) { return tw_true_member(object.as_handle(), key); }

std::string json(const val& value) { return val::global("JSON").call<std::string>("stringify", value); }

val button(const std::string& label, const std::string& cls, std::function<void()> click) {
  val b = cls.empty() ? el("button", {{"type", "button"}}, label) : el("button", {{"type", "button"}, {"class", cls}}, label);
  // An empty `click` adds no listener, so the caller may attach its own.
  if (click) dom::on(b, "click", [click = std::move(click)](val) { click(); });
  return b;
}

val select(const std::vector<std::pair<std::string, std::string>>& options, const std::string& current,
           const std::string& label, std::function<void(const std::string&)> changed) {
  val s = el("select", {{"aria-label", label}});
  for (const auto& [value, text] : options) {
    val o = append(s, el("option", {{"value", value}}, text));
    // With no option equal to `current`, none is marked and the browser shows the first one.
    if (value == current) o.set("selected", true);
  }
  if (changed)
    dom::on(s, "change", [s, changed = std::move(changed)](val) mutable { changed(s["value"].as<std::string>()); });
  return s;
}

val status_pill(const std::string& status) {
  // The colour groups several statuses, while data-status keeps the exact word: "needs_input"
  // gives class "pill warn status" and the text "Yanıt bekliyor".
  const std::string cls = status == "running" || status == "starting" ? "pill ok"
                          : status == "needs_input"                   ? "pill warn"
                          : status == "error"                         ? "pill bad"
                                                                      : "pill";
  val p = el("span", {{"class", cls + " status"}, {"data-status", status}}, std::string(core::status_label(status)));
  return p;
}

val provider_tile(const std::string& provider, const std::string& name) {
  if (provider == "claude" || provider == "codex")
    return el("img", {{"class", "tile"}, {"src", "/assets/providers/" + provider + ".svg"}, {"alt", name}, {"width", "28"}, {"height", "28"}});
  return el("span", {{"class", "tile initials"}, {"aria-hidden", "true"}}, core::provider_initials(name.empty() ? provider : name));
}

// Milliseconds since 1970 do not fit 32 bits, so the value crosses as a double.
int64_t now_ms() { return static_cast<int64_t>(val::global("Date").call<double>("now")); }

std::string fresh_id(std::string_view prefix) {
  // Counts ids within one page load and starts again at the next; the random half keeps ids of
  // different loads apart.
  static uint64_t counter = 0;
  val crypto = val::global("crypto");
  val words = val::global("Uint32Array").new_(2);
  crypto.call<void>("getRandomValues", words);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. Words 1 and 2 give
  // 0x0000000100000002.
  const uint64_t random = (static_cast<uint64_t>(words[0].as<uint32_t>()) << 32) | words[1].as<uint32_t>();
  return core::client_id(prefix, ++counter, random);
}

void fail(Shell& shell, const std::string& error) { shell.state.toast(error, true); }

// Repeats the request while the answer is `kNoConnection` and `root` is still in the document.
// `done` gets the first other result, success or error, and is not run once `root` has left.
// `shell` is held by reference, so it must outlive pending replies and timers.
void call(Shell& shell, val root, const std::string& method, const std::string& params,
          std::function<void(state::CallResult)> done) {
  constexpr int kConnectWaitMs = 250;
  shell.rpc.call(method, params, [&shell, root, method, params, done = std::move(done)](state::CallResult r) mutable {
    // Checked before the retry as well, so a removed screen ends the loop instead of asking on.
    if (!root["isConnected"].as<bool>()) return;
    if (!r.ok && r.error == core::kNoConnection) {
      // `done` moves on to the next attempt, and the return below keeps this one from reporting
      // the lost connection.
      dom::after(kConnectWaitMs, [&shell, root, method, params, done = std::move(done)]() mutable {
        call(shell, root, method, params, std::move(done));
      });
      return;
    }
    done(std::move(r));
  });
}

}  // namespace web::ui::widgets
