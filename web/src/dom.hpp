#pragma once
// The panel's thin layer over the browser (WebAssembly build only): JS
// functions that call back into C++, element building, timers on the page's
// clock, and fetch. Everything runs on the page's one thread; callbacks run
// from the browser's event loop, never re-entrantly from the call that
// registered them.
#include <emscripten/val.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace web::dom {

using emscripten::val;
using Fn = std::function<void(val)>;

// A JS function that calls `fn` with its first argument. A `once` function
// forgets `fn` after its first call; a lasting one lives as long as the page.
val function(Fn fn, bool once = false);
// `promise.then(ok, failed)`: whichever runs, both are forgotten.
void then(val promise, Fn ok, Fn failed);
// setTimeout on the page's clock.
void after(int ms, std::function<void()> fn);

val document();
// An element: `el("div", {{"class", "x"}}, "text")`.
val el(const std::string& tag, std::initializer_list<std::pair<std::string, std::string>> attrs = {},
       const std::string& text = "");
val append(val parent, val child);
void clear(val node);
void on(val target, const std::string& event, Fn fn);

// Nodes described in C++ and made in one call into the page: a call into
// JavaScript per element and attribute costs more than the element itself,
// so a list of many items is described whole and made at once. Elements get
// their attributes in the order given and nest as opened and closed; texts
// become text nodes and values attribute values as they are, never HTML.
class Tree {
 public:
  using Attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;
  // An element inside the open one, or a top-level node when none is open.
  Tree& open(std::string_view tag, Attrs attrs = {});
  // An attribute of the element opened last, before anything goes inside it.
  Tree& attr(std::string_view name, std::string_view value);
  // A text node inside the open element (empty texts too).
  Tree& text(std::string_view text);
  // Closes the open element; nothing when none is open.
  Tree& close();
  // What `el` makes: the element with its attributes and, when `text` is not
  // empty, one text node.
  Tree& el(std::string_view tag, Attrs attrs = {}, std::string_view text = {});
  // How many elements are open.
  size_t depth() const { return depth_; }

  // The nodes described so far, made; the tree starts again empty.
  struct Made {
    val top;    // the top-level nodes, in order (a JS array)
    val texts;  // every text node, in order (a JS array)
  };
  Made make();

 private:
  void field(std::string_view value);
  std::string ops_;
  size_t depth_ = 0;
};

// An SVG element from our own markup (icons).
val svg(const std::string& markup);

// One answer of an HTTP call: `status` 0 when the daemon was unreachable.
struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string retry_after;
};
// fetch(`path`) with method and, when given, a JSON body sent as
// "application/json"; the session cookie goes along.
void fetch(const std::string& method, const std::string& path, std::optional<std::string> json_body,
           std::function<void(HttpAnswer)> done);

// Whether `v` is a non-null object (arrays included).
bool is_object(const val& v);
// JSON.parse of `text` (a C++ string, or a JS string as it is), or
// undefined when it is not JSON.
val parse_json(const std::string& text);
val parse_json(const val& text);
// JSON text of a string (quoted and escaped) via the browser's JSON.
std::string json_string(const std::string& text);

}  // namespace web::dom
