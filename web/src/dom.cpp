// The panel's browser layer (see dom.hpp).
#include "web/src/dom.hpp"

#include <emscripten.h>
#include <emscripten/bind.h>

#include <unordered_map>

namespace web::dom {
namespace {

// One C++ callback that JavaScript can reach by its id. JavaScript holds just the number, so
// erasing the entry is what releases the callback and its captures.
struct Entry {
  Fn fn;
  bool once = false;
  int partner = 0;  // the other half of a then(), forgotten together
};
// The map is built on first use, so a callback can be registered even while other static objects
// are still being set up.
std::unordered_map<int, Entry>& entries() {
  static std::unordered_map<int, Entry> map;
  return map;
}
// Ids start at 1, which leaves 0 free to mean "no partner". They count upwards without reuse, so a
// late call to a forgotten function finds nothing instead of a newer callback.
int next_id = 1;

// The function looks up "__tw_call" when it is called, not when it is made. toHandle creates a
// handle that the C++ side must take over.
EM_JS(emscripten::EM_VAL, tw_make_function, (int id), {
  return Emval.toHandle(function(arg) { Module["__tw_call"](id, arg); });
});

EM_JS(emscripten::EM_VAL, tw_parse_json, (const char* text), {
  try {
    // UTF8ToString stops at the first NUL, so the text is read only up to there. A JSON null is
    // still returned as null; undefined marks text that failed to parse.
    return Emval.toHandle(JSON.parse(UTF8ToString(text)));
  } catch (e) {
    return Emval.toHandle(undefined);
  }
});

EM_JS(emscripten::EM_VAL, tw_parse_json_value, (emscripten::EM_VAL text), {
  try {
    // The string stays in JavaScript throughout, which saves copying a large text into the
    // module's memory and back.
    return Emval.toHandle(JSON.parse(Emval.toValue(text)));
  } catch (e) {
    return Emval.toHandle(undefined);
  }
});

// Makes the nodes of a Tree from its description: fields ended by US
// (0x1f), each an operation ("o" tag, "a" name value, "t" text, "c") and its
// values; inside a value ESC (0x1b) followed by "e", "u" or "0" stands for
// ESC, US or NUL.
EM_JS(emscripten::EM_VAL, tw_make_tree, (const char* ops, size_t size), {
  const US = String.fromCharCode(31), ESC = String.fromCharCode(27);
  const fields = UTF8ToString(ops, size).split(US);
  const value = (s) => {
    if (s.indexOf(ESC) < 0) return s;
    let out = "";
    for (let k = 0; k < s.length; ++k) {
      if (s[k] !== ESC) {
        out += s[k];
        continue;
      }
      // Steps over the letter after ESC as well. For example "a", ESC, "u", "b" becomes "a", US,
      // "b".
      const n = s[++k];
      out += n === 'e' ? ESC : n === 'u' ? US : String.fromCharCode(0);
    }
    return out;
  };
  const top = [], texts = [], open = [];
  let at = null;
  const put = (node) => { if (at) at.appendChild(node); else top.push(node); };
  for (let i = 0; i < fields.length - 1;) {
    // The loop stops before the last field because the description ends with US, so split() leaves
    // an empty piece at the end.
    const op = fields[i++];
    if (op === 'o') {
      const e = document.createElement(value(fields[i++]));
      put(e);
      // Remembers the parent, which is null for a top-level element, so that closing restores
      // exactly the place where nodes went before.
      open.push(at);
      at = e;
    } else if (op === 'a') {
      const name = value(fields[i++]);
      // The same attribute either way; the property skips the name's checks.
      if (name === 'class') at.className = value(fields[i++]);
      else at.setAttribute(name, value(fields[i++]));
    } else if (op === 't') {
      const t = document.createTextNode(value(fields[i++]));
      put(t);
      texts.push(t);
    } else {
      at = open.pop();
    }
  }
  return Emval.toHandle([top, texts]);
});

// The null test is needed because typeof null is also "object" in JavaScript.
EM_JS(bool, tw_is_object, (emscripten::EM_VAL handle), {
  const v = Emval.toValue(handle);
  return v !== null && typeof v === 'object';
});

void call(int id, val arg) {
  auto& map = entries();
  auto it = map.find(id);
  if (it == map.end()) return;
  // A once callback is moved out and its entry erased before it runs. The callback may register
  // others and rehash the map, so no iterator is used after it starts, and a second call finds no
  // entry.
  Fn fn = it->second.once ? std::move(it->second.fn) : it->second.fn;
  if (it->second.once) {
    if (it->second.partner) map.erase(it->second.partner);
    map.erase(it);
  }
  fn(std::move(arg));
}

int add(Fn fn, bool once) {
  const int id = next_id++;
  entries().emplace(id, Entry{std::move(fn), once, 0});
  return id;
}

}  // namespace

val function(Fn fn, bool once) { return val::take_ownership(tw_make_function(add(std::move(fn), once))); }

void then(val promise, Fn ok, Fn failed) {
  const int a = add(std::move(ok), true), b = add(std::move(failed), true);
  // Links the pair before the promise sees either function. With ids 5 and 6, a call to 5 erases 6
  // and then itself, so the branch that never runs does not stay in the table.
  entries()[a].partner = b;
  entries()[b].partner = a;
  promise.call<val>("then", val::take_ownership(tw_make_function(a)), val::take_ownership(tw_make_function(b)));
}

void after(int ms, std::function<void()> fn) {
  val::global("setTimeout")(function([fn = std::move(fn)](val) { fn(); }, true), ms);
}

val document() { return val::global("document"); }

val el(const std::string& tag, std::initializer_list<std::pair<std::string, std::string>> attrs, const std::string& text) {
  val e = document().call<val>("createElement", tag);
  for (const auto& [k, v] : attrs) e.call<void>("setAttribute", k, v);
  if (!text.empty()) e.set("textContent", text);
  return e;
}

val append(val parent, val child) {
  parent.call<void>("appendChild", child);
  return child;
}

void clear(val node) { node.set("textContent", std::string()); }

void on(val target, const std::string& event, Fn fn) {
  target.call<void>("addEventListener", event, function(std::move(fn)));
}

Tree& Tree::open(std::string_view tag, Attrs attrs) {
  ops_ += "o\x1f";
  field(tag);
  ++depth_;
  for (const auto& [name, value] : attrs) attr(name, value);
  return *this;
}

Tree& Tree::attr(std::string_view name, std::string_view value) {
  ops_ += "a\x1f";
  field(name);
  field(value);
  return *this;
}

Tree& Tree::text(std::string_view text) {
  ops_ += "t\x1f";
  field(text);
  return *this;
}

Tree& Tree::close() {
  // A surplus close is dropped here, since in the page it would pop an empty stack and lose the
  // current parent.
  if (depth_ == 0) return *this;
  --depth_;
  ops_ += "c\x1f";
  return *this;
}

Tree& Tree::el(std::string_view tag, Attrs attrs, std::string_view text) {
  open(tag, attrs);
  if (!text.empty()) this->text(text);
  return close();
}

// Copies the runs between special bytes whole and escapes the rest, so a raw US in the description
// can only be a field's end. The value "a", US, "b" is written as "a", ESC, "u", "b", US.
void Tree::field(std::string_view value) {
  size_t from = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\x1b' && c != '\x1f' && c != '\0') continue;
    ops_.append(value, from, i - from);
    // The literals are split because a hex escape takes in all the hex digits that follow: "\x1be"
    // would be read as one number, not ESC and "e".
    ops_ += c == '\x1b' ? "\x1b" "e" : c == '\x1f' ? "\x1b" "u" : "\x1b" "0";
    from = i + 1;
  }
  ops_.append(value, from);
  ops_ += '\x1f';
}

Tree::Made Tree::make() {
  val both = val::take_ownership(tw_make_tree(ops_.data(), ops_.size()));
  // Cleared only after the page has read the buffer, which makes the same Tree ready for another
  // description.
  ops_.clear();
  depth_ = 0;
  return {both[0], both[1]};
}

val svg(const std::string& markup) {
  val holder = document().call<val>("createElement", std::string("span"));
  holder.set("className", std::string("icon"));
  holder.call<void>("setAttribute", std::string("aria-hidden"), std::string("true"));
  // Our own constant markup, never outside text.
  holder.set("innerHTML", markup);
  return holder;
}

void fetch(const std::string& method, const std::string& path, std::optional<std::string> json_body,
           std::function<void(HttpAnswer)> done) {
  val opts = val::object();
  opts.set("method", method);
  opts.set("credentials", std::string("same-origin"));
  opts.set("cache", std::string("no-store"));
  if (json_body) {
    val headers = val::object();
    headers.set("content-type", std::string("application/json"));
    opts.set("headers", headers);
    opts.set("body", *json_body);
  }
  // Three different callbacks can finish the request, and they share one `done`. Only one of them
  // runs for a given request, so `done` gets a single answer.
  auto shared = std::make_shared<std::function<void(HttpAnswer)>>(std::move(done));
  then(
      val::global("fetch")(path, opts),
      [shared](val response) {
        // The status and headers arrive before the body, hence the second then(). If reading the
        // body fails, the answer keeps its status with an empty body; only a failed fetch reports
        // status 0.
        HttpAnswer answer;
        answer.status = response["status"].as<int>();
        val retry = response["headers"].call<val>("get", std::string("retry-after"));
        // get() returns null for a missing header, and converting that to a string would fail, so
        // the type is tested first.
        if (retry.isString()) answer.retry_after = retry.as<std::string>();
        then(
            response.call<val>("text"),
            [shared, answer](val text) mutable {
              answer.body = text.as<std::string>();
              (*shared)(std::move(answer));
            },
            [shared, answer](val) mutable { (*shared)(std::move(answer)); });
      },
      [shared](val) { (*shared)(HttpAnswer{}); });
}

bool is_object(const val& v) { return tw_is_object(v.as_handle()); }

val parse_json(const std::string& text) { return val::take_ownership(tw_parse_json(text.c_str())); }
val parse_json(const val& text) { return val::take_ownership(tw_parse_json_value(text.as_handle())); }

std::string json_string(const std::string& text) {
  return val::global("JSON").call<std::string>("stringify", text);
}

}  // namespace web::dom

// The name must equal the one used in tw_make_function, otherwise no callback reaches C++.
EMSCRIPTEN_BINDINGS(tw_dom) { emscripten::function("__tw_call", &web::dom::call); }
