// The computer tools' MCP methods, their descriptions and argument rules,
// and the server entry handed to agent programs.
#include "tw-daemon/src/computer/mcp.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tw-daemon/src/computer/linux.hpp"
#include "tw-daemon/src/config.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::computer {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// What the desktop process needs of the session it runs in; clients that
// start their servers with a trimmed environment drop these.
constexpr const char* kDesktopVariables[] = {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                                             "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};

}  // namespace

// The result is empty or holds exactly one entry, so no tools and a missing executable look alike
// to the caller. With a socket in read-only mode the arguments come out as `mcp --control-socket
// PATH --read-only`.
std::vector<tw_agent::McpServer> servers_for(bool enabled, tw_protocol::agent::AccessMode mode,
                                             const std::string& handle, const std::optional<fs::path>& executable,
                                             const std::optional<fs::path>& socket) {
  if (!enabled || !executable) return {};
  tw_agent::McpServer s;
  s.name = "computer";
  s.command = *executable;
  s.args = {"mcp"};
  if (socket) {
    s.args.push_back("--control-socket");
    s.args.push_back(tw::lossy_utf8(socket->native()));
  }
  if (mode == tw_protocol::agent::AccessMode::ReadOnly) s.args.push_back("--read-only");
  // The same list is given in every access mode. Acting tools stay out of it, so the list must not
  // grow by a tool that changes something.
  s.tools = mcp::kReadingTools;
  s.env["TARNWELL_APPROVAL_HANDLE"] = handle;
  // An unset variable is left out of the entry, while one set to an empty string is passed on as
  // empty.
  for (const char* name : kDesktopVariables)
    if (const char* v = std::getenv(name)) s.env[name] = v;
  return {std::move(s)};
}

std::vector<tw_agent::McpServer> agent_servers(bool enabled, tw_protocol::agent::AccessMode mode,
                                               const std::string& handle,
                                               const std::optional<fs::path>& socket) {
  std::error_code ec;
  // This overload reports failure through `ec` instead of throwing, so an unreadable link ends as
  // an empty list from `servers_for`, not as an exception in the caller.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::optional<fs::path> executable;
  if (!ec && !exe.empty()) executable = std::move(exe);
  return servers_for(enabled, mode, handle, executable, socket);
}

namespace mcp {

// Sent in the `initialize` answer. The text names tools and describes how they behave, so a change
// in `tools` or in the engine may need a change here too.
const std::string_view kInstructions =
    "These tools work in apps on this computer the way a screen reader does, including the web browser the person "
    "is already signed in to (mail, calendars, dashboards). Take a `snapshot` of an app to get its elements as an "
    "outline with refs (`- button \"Send\" [ref=e12]`), then act by ref with `click`, `type` and `scroll`, and "
    "snapshot again when the page changes. Use `find` to locate text on long pages and `read` for the full text of "
    "a message or page. To go to a web page, `open` its URL (with the browser as `app`) rather than typing into an "
    "address or command bar. Pass a ref to `type` and `click`: a plain click and typing into a text field work with "
    "the window behind, without taking the screen from the person or another agent; keys, shortcuts and pointer "
    "clicks bring the window forward and wait their turn for the keyboard. Prefer these tools to screenshots, "
    "AppleScript or clicking screen coordinates; use `screenshot` only for things with no text (images, charts). "
    "Never type passwords or one-time codes: ask the person.";

const std::string_view kReadOnlyRefusal =
    "This chat is read-only: the computer tools can look but not act. Ask the person to switch the chat to a mode "
    "that allows changes.";

namespace {

// Without a description the key is left out altogether, rather than written as null.
json prop(std::string_view type, std::optional<std::string_view> description = std::nullopt) {
  json p = {{"type", type}};
  if (description) p["description"] = *description;
  return p;
}

json app_prop() { return prop("string", "App name (or pid) from `apps`; the frontmost app when omitted"); }
json ref_prop() { return prop("string", "Element ref from a snapshot, like e12"); }

// `read_only` only fills the hint shown to clients. What a read-only chat may list and call is
// decided by `kReadingTools`, so the two must agree for each tool.
json tool(std::string_view name, std::string_view title, bool read_only, std::string_view description,
          json properties, std::vector<std::string> required = {}) {
  // The nested braces become JSON objects because each inner pair starts with a string. A tool
  // without properties has to pass `json::object()` to get `{}`.
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return {{"name", name},
          {"description", description},
          {"inputSchema", std::move(schema)},
          {"annotations", {{"readOnlyHint", read_only}, {"title", title}}}};
}

// The match is exact. An unknown name counts as not reading, so a read-only chat answers it with
// the refusal rather than with "unknown tool".
bool reading_tool(std::string_view name) {
  return std::find(kReadingTools.begin(), kReadingTools.end(), name) != kReadingTools.end();
}

// An optional text argument: given only as a non-empty string.
std::optional<std::string> text_arg(const json& a, const char* key) {
  // A value of another type is treated as absent, not reported: `{"ref": 12}` and `{"ref": ""}`
  // both read as no ref.
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// Only the JSON value true sets a flag; the string "true" and the number 1 both read as false.
bool flag_arg(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

// An empty string counts as missing, because `text_arg` drops it. The throw is caught in `call`
// and becomes an error outcome for the agent.
std::string required(const json& a, const char* key) {
  if (auto v = text_arg(a, key)) return *v;
  throw tw::Error(fmt::format("`{}` is required", key));
}

// The id is echoed with its own JSON type, so a client that sent the string "7" gets "7" back and
// not a number. `member` is "result" or "error", and an answer carries just one of them.
json response(const json& id, const char* member, json value) {
  json r = json::object();
  r["id"] = id;
  r["jsonrpc"] = "2.0";
  r[member] = std::move(value);
  return r;
}

}  // namespace

// Nothing here checks arguments against these schemas: `parse_call` applies its own rules. A
// property added, renamed or made required has to be changed in both places, and a new tool also
// needs a branch in `call`.
json tools() {
  return json::array({
      tool("apps", "Open apps", true, "List open apps and their window titles, frontmost first.", json::object()),
      tool("snapshot", "Look at a window", true,
           "Outline of an app's focused window (or another window, or one element's subtree): roles, labels, values, "
           "states and refs to act on. Only what is visible in the window is listed; use `find` for the rest.",
           {{"app", app_prop()},
            {"window", prop("string", "Part of a window title, to look at a window other than the focused one")},
            {"within", prop("string", "A ref: outline only this element's subtree")},
            {"max_lines", prop("integer", "Lines to return (default 400)")}}),
      tool("find", "Find on screen", true,
           "Find elements whose label, value or text contains the given text, anywhere in the app's focused window "
           "(also outside the visible part). Can wait for something to appear.",
           {{"text", prop("string")},
            {"app", app_prop()},
            {"role", prop("string", "Only this role, e.g. button, link, textbox, row")},
            {"wait_seconds", prop("number", "Keep looking this long until something matches (max 30)")}},
           {"text"}),
      tool("click", "Click", false,
           "Press an element (its default action, like a person clicking it). The app does not need to be in front "
           "for a plain click.",
           {{"ref", ref_prop()}, {"double", prop("boolean")}, {"right", prop("boolean", "Open its context menu")}},
           {"ref"}),
      tool("type", "Type", false,
           "Type text into an element, or into whatever has focus. A text field given by `ref` takes the text with "
           "its window left where it is; other editors get focus and keys (their window comes to the front). Refuses "
           "password fields.",
           {{"text", prop("string")},
            {"ref", ref_prop()},
            {"clear", prop("boolean", "Replace what is there")},
            {"submit", prop("boolean", "Press Return afterwards")}},
           {"text"}),
      tool("press_key", "Press key", false,
           "Press a key or shortcut, e.g. \"enter\", \"escape\", \"cmd+l\", \"ctrl+shift+t\", \"down\". Goes to the "
           "element given by `ref` (its window comes to the front and it gets focus), else to the app, else to "
           "whatever is in front.",
           {{"keys", prop("string")}, {"ref", ref_prop()}, {"app", prop("string", "Bring this app to the front first")}},
           {"keys"}),
      tool("scroll", "Scroll", false,
           "Scroll a list or page (the element under `ref`, or the app's window), or scroll an element into view.",
           {{"direction", {{"type", "string"}, {"enum", {"down", "up", "left", "right", "into_view"}}}},
            {"ref", ref_prop()},
            {"app", app_prop()}},
           {"direction"}),
      tool("open", "Open", false,
           "Open a URL (in the default browser, or in `app`), or start an app by name. It opens behind the app in "
           "front, so the person and other agents keep their screen (a web page in a window of its own in Chrome, "
           "Edge, Brave or Vivaldi, leaving the person's tabs alone); snapshot and act on it by ref there. This is how "
           "to visit a web page: address and command bars are not reliable to type into.",
           {{"target", prop("string", "A URL or an app name")},
            {"app", prop("string", "Browser to open the URL in")},
            {"front", prop("boolean", "Bring it to the front: only when the person should see it now")}},
           {"target"}),
      tool("read", "Read text", true,
           "All text of an element (or the app's focused window) in reading order, including parts outside the "
           "visible area: for reading a message, a document or a page.",
           {{"ref", ref_prop()}, {"app", app_prop()}}),
      tool("screenshot", "Screenshot", true,
           "Image of an element or of the app's focused window. Only for content without text, like images or "
           "charts; use `snapshot` to read and act.",
           {{"ref", ref_prop()}, {"app", app_prop()}}),
  });
}

// For example, the ref "abc" gives `"abc" is not a ref; refs look like e12: invalid digit found in
// string`, the last part being the cause set by `parse_ref`.
Outcome Outcome::failure(const tw::Error& e) {
  std::string text = e.message();
  for (const std::string& cause : e.causes()) text += ": " + cause;
  return {Kind::error, std::move(text)};
}

json tool_result(const Outcome& outcome) {
  json item;
  // JSON strings hold text, so image bytes must be encoded first. Errors take the other branch and
  // are told apart only by the flag added below.
  if (outcome.kind == Outcome::Kind::image)
    item = {{"type", "image"},
            {"mimeType", "image/jpeg"},
            {"data", tw_protocol::push::crypto::encode_b64(outcome.body)}};
  else
    item = {{"type", "text"}, {"text", outcome.body}};
  // `json::array` keeps the single item inside a list, which is the shape MCP expects for content.
  json r = {{"content", json::array({std::move(item)})}};
  if (outcome.kind == Outcome::Kind::error) r["isError"] = true;
  return r;
}

// Only presence and type are checked here; whether a ref or an app exists is left to the engine.
// Arguments that are not an object count as empty, so null works for `apps` but makes `click` fail
// with "`ref` is required".
ToolArgs parse_call(std::string_view name, const nlohmann::json& arguments) {
  // Static, so that the reference `a` can bind to it without copying the arguments or outliving a
  // temporary.
  static const json kNone = json::object();
  const json& a = arguments.is_object() ? arguments : kNone;
  if (name == "apps") return args::Apps{};
  if (name == "snapshot") {
    SnapshotArgs s{text_arg(a, "app"), text_arg(a, "window"), text_arg(a, "within"), std::nullopt};
    // A negative number or a fraction such as 50.5 is ignored and leaves the limit unset, whereas
    // 0 is passed on as 0.
    if (auto it = a.find("max_lines"); it != a.end() && it->is_number_unsigned()) s.max_lines = it->get<uint64_t>();
    return s;
  }
  if (name == "find") {
    args::Find f{required(a, "text"), text_arg(a, "app"), text_arg(a, "role"), {}};
    // 45 becomes 30 seconds and -1 becomes 0. The bound also keeps the later conversion to
    // nanoseconds in `call` within range.
    if (auto it = a.find("wait_seconds"); it != a.end() && it->is_number())
      f.wait = std::chrono::duration<double>(std::clamp(it->get<double>(), 0.0, 30.0));
    return f;
  }
  if (name == "click") {
    args::Click c{required(a, "ref"), 0};
    // 0 is a plain click, 1 a double and 2 a right click. When both flags are set, right wins.
    c.kind = flag_arg(a, "right") ? 2 : flag_arg(a, "double") ? 1 : 0;
    return c;
  }
  if (name == "type") {
    // `required` is not used because an empty text is allowed here: `{"text": "", "clear": true}`
    // still reaches `type_text`, while a missing text is an error.
    auto it = a.find("text");
    if (it == a.end() || !it->is_string()) throw tw::Error("`text` is required");
    return args::Type{it->get<std::string>(), text_arg(a, "ref"), flag_arg(a, "clear"), flag_arg(a, "submit")};
  }
  if (name == "press_key") {
    std::optional<std::string> keys = text_arg(a, "keys");
    // `key` is accepted as a second spelling, read only when `keys` is missing or empty; the
    // schema does not mention it.
    if (!keys) keys = text_arg(a, "key");
    if (!keys) throw tw::Error("`keys` is required");
    return args::PressKey{std::move(*keys), text_arg(a, "ref"), text_arg(a, "app")};
  }
  // The direction is not compared with the schema's list, so any non-empty string reaches `scroll`
  // in the engine.
  if (name == "scroll") return args::Scroll{required(a, "direction"), text_arg(a, "ref"), text_arg(a, "app")};
  if (name == "open") {
    // The target is taken from `target`, then `url`, then `app`. With `{"app": "editor"}` alone,
    // "editor" becomes the thing to open and the app field stays empty, since there is no separate
    // target for it to open.
    std::optional<std::string> target = text_arg(a, "target");
    if (!target) target = text_arg(a, "url");
    std::optional<std::string> app = text_arg(a, "app");
    const bool front = flag_arg(a, "front");
    if (target) return args::Open{std::move(*target), std::move(app), front};
    if (app) return args::Open{std::move(*app), std::nullopt, front};
    throw tw::Error("`target` is required: a URL or an app name");
  }
  if (name == "read") return args::Read{text_arg(a, "ref"), text_arg(a, "app")};
  if (name == "screenshot") return args::Screenshot{text_arg(a, "ref"), text_arg(a, "app")};
  throw tw::Error("unknown tool " + tw_protocol::json::debug_quoted(name));
}

// The returned function captures the shared settings and not `config`, and can be called again
// whenever the slot has been emptied.
MakeEngine desktop_engines(const config::Config& config, std::shared_ptr<consent::Client> consent) {
  // The settings are read once; every engine of the process shares them.
  auto settings = std::make_shared<Settings>(Settings::from(config, std::move(consent)));
  return [settings]() -> std::shared_ptr<Engine> {
    auto desktop = std::make_unique<linux::Platform>();
    // The engine takes ownership of the desktop and receives its own copy of the settings. An
    // exception while either is being built passes through to `handle`.
    return std::make_shared<EngineOver<linux::Platform>>(std::move(desktop), *settings);
  };
}

// No handshake state is kept: `tools/call` is answered even when `initialize` never came. Only
// `tools/call` touches the slot.
std::optional<json> handle(const json& request, Slot& slot, const Env& env) {
  if (!request.is_object()) return std::nullopt;
  auto id_it = request.find("id");
  // Presence is what counts, so an id of null is still answered. A `tools/call` without an id is
  // dropped before it can run anything.
  if (id_it == request.end()) return std::nullopt;
  const json& id = *id_it;
  auto m = request.find("method");
  // A missing or non-string method becomes empty text, matches none of the branches and ends as
  // "method not found".
  const std::string method = m != request.end() && m->is_string() ? m->get<std::string>() : std::string();
  static const json kNone;
  auto params_it = request.find("params");
  const json& params = params_it != request.end() ? *params_it : kNone;

  if (method == "ping") return response(id, "result", json::object());
  if (method == "initialize") {
    // The client's own version is echoed whatever it is; this value is used only when the client
    // sends none as a string.
    std::string version = "2025-06-18";
    if (params.is_object())
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) version = v->get<std::string>();
    return response(id, "result",
                    {{"protocolVersion", version},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "tarnwell-computer"}, {"version", "1.0.0"}}},
                     {"instructions", kInstructions}});
  }
  if (method == "tools/list") {
    json list = tools();
    // Hiding the acting tools is not enough on its own, as a client can call a name it was never
    // shown. `tools/call` therefore makes the same check again.
    if (env.read_only) {
      json kept = json::array();
      for (json& t : list)
        if (reading_tool(t["name"].get<std::string>())) kept.push_back(std::move(t));
      list = std::move(kept);
    }
    return response(id, "result", {{"tools", std::move(list)}});
  }
  if (method == "tools/call") {
    std::string name;
    json arguments = json::object();
    if (params.is_object()) {
      if (auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
      if (auto a = params.find("arguments"); a != params.end()) arguments = *a;
    }
    // This comes before the engine is built, so a refused call never opens the desktop. It is a
    // tool result, not a JSON-RPC error.
    if (env.read_only && !reading_tool(name))
      return response(id, "result", tool_result({Outcome::Kind::error, std::string(kReadOnlyRefusal)}));
    if (!slot.facade) {
      try {
        // An empty function would throw its own exception when called; testing first gives the
        // agent a readable reason.
        if (!env.make_engine) throw tw::Error("the computer tools are not available here");
        // If this throws, the slot stays empty and the next `tools/call` tries again.
        slot.facade = env.make_engine();
      } catch (const tw::Error& e) {
        return response(id, "result", tool_result(Outcome::failure(e)));
      } catch (const std::exception& e) {
        return response(id, "result", tool_result(Outcome::failure(tw::Error(e.what()))));
      }
    }
    // The cast is valid because the slot was filled from a `shared_ptr<Engine>`; storing a pointer
    // to another type there would break it. The local copy also keeps the engine alive until the
    // call ends.
    auto engine = std::static_pointer_cast<Engine>(slot.facade);
    // Must come before `call`, or an application approved during the previous call would still
    // count as approved in this one.
    engine->new_call();
    // No try block is needed around an `EngineOver`, whose `call` turns exceptions into error
    // outcomes.
    return response(id, "result", tool_result(engine->call(name, arguments)));
  }
  // JSON-RPC's code for an unknown method. An unknown tool name does not get here; it is answered
  // as a tool result.
  json error = {{"code", -32601}, {"message", "method not found: " + method}};
  return response(id, "error", std::move(error));
}

}  // namespace mcp
}  // namespace tarnwell::computer
