#pragma once
// The computer tools as MCP methods: what `tarnwell mcp` answers once the
// daemon has let a request through (`handle`), the ten tool descriptions
// (`tools`), and one tool call turned into an engine operation (`call`).
// The line loop, the reader thread and the daemon's permission question
// live in `mcp_bridge`; this file is what that loop hands each message to.
//
// Ownership: the engine (desktop plus `Computer`) lives in the bridge's
// `Slot`, built by the first tools/call through `Env::make_engine` and
// dropped by the bridge after a long idle spell. The consent client is
// shared between the environment and every engine made from it.
//
// Errors: a tool failure never leaves `handle`; it becomes a tool result
// with "isError" true whose text is the error and its causes joined by ": ".
// JSON-RPC errors are given only for methods other than the four served.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw-agent/src/driver.hpp"
#include "tw-daemon/src/computer/computer.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::config {
struct Config;
}

namespace tarnwell::computer {

// The computer-tools server entry for an agent's program: none when
// `enabled` is false or this executable's path is unknown. The approval
// handle travels in the entry's environment (TARNWELL_APPROVAL_HANDLE), never
// on a command line, with the display and bus variables the desktop needs;
// `socket` is the daemon's control socket (control::socket_path), none when
// it does not serve one.
std::vector<tw_agent::McpServer> agent_servers(bool enabled, tw_protocol::agent::AccessMode mode,
                                               const std::string& handle,
                                               const std::optional<std::filesystem::path>& socket);
// The same for a given executable and control socket (none: not known).
std::vector<tw_agent::McpServer> servers_for(bool enabled, tw_protocol::agent::AccessMode mode,
                                             const std::string& handle,
                                             const std::optional<std::filesystem::path>& executable,
                                             const std::optional<std::filesystem::path>& socket);

namespace mcp {

// The tools the agent program may call without asking the person.
inline const std::vector<std::string> kReadingTools = {"apps", "snapshot", "find", "read", "screenshot"};
extern const std::string_view kInstructions;
extern const std::string_view kReadOnlyRefusal;

// The ten tool descriptions, in order; built anew on each call.
nlohmann::json tools();

// What one tool call gave: a text, JPEG bytes, or an error.
struct Outcome {
  enum class Kind { text, image, error };
  Kind kind = Kind::text;
  std::string body;  // the text, the image bytes, or the error's full text

  static Outcome failure(const tw::Error& e);
};

// The "result" of tools/call for an outcome (image data in padded base64).
nlohmann::json tool_result(const Outcome& outcome);

// A tool call's arguments, read by the rules of its tool.
namespace args {
struct Apps {};
struct Find {
  std::string text;
  std::optional<std::string> app, role;
  std::chrono::duration<double> wait{0};
};
struct Click {
  std::string ref;
  uint8_t kind = 0;
};
struct Type {
  std::string text;
  std::optional<std::string> ref;
  bool clear = false, submit = false;
};
struct PressKey {
  std::string keys;
  std::optional<std::string> ref, app;
};
struct Scroll {
  std::string direction;
  std::optional<std::string> ref, app;
};
struct Open {
  std::string target;
  std::optional<std::string> app;
  bool front = false;
};
struct Read {
  std::optional<std::string> ref, app;
};
struct Screenshot {
  std::optional<std::string> ref, app;
};
}  // namespace args
using ToolArgs = std::variant<args::Apps, SnapshotArgs, args::Find, args::Click, args::Type, args::PressKey,
                              args::Scroll, args::Open, args::Read, args::Screenshot>;

// The tool `name` with its arguments. Throws "unknown tool \"...\"" or the
// tool's "`x` is required" message.
ToolArgs parse_call(std::string_view name, const nlohmann::json& arguments);

// Runs one tool on the engine; failures come back as an error outcome.
template <Desktop D>
Outcome call(Computer<D>& c, std::string_view name, const nlohmann::json& arguments) {
  try {
    ToolArgs parsed = parse_call(name, arguments);
    return std::visit(
        [&](auto& a) -> Outcome {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, args::Apps>) return {Outcome::Kind::text, c.apps()};
          else if constexpr (std::is_same_v<A, SnapshotArgs>) return {Outcome::Kind::text, c.snapshot(a)};
          else if constexpr (std::is_same_v<A, args::Find>)
            return {Outcome::Kind::text,
                    c.find(a.text, a.app, std::chrono::duration_cast<std::chrono::nanoseconds>(a.wait), a.role)};
          else if constexpr (std::is_same_v<A, args::Click>) return {Outcome::Kind::text, c.click(a.ref, a.kind)};
          else if constexpr (std::is_same_v<A, args::Type>)
            return {Outcome::Kind::text, c.type_text(a.text, a.ref, a.clear, a.submit)};
          else if constexpr (std::is_same_v<A, args::PressKey>)
            return {Outcome::Kind::text, c.press_key(a.keys, a.ref, a.app)};
          else if constexpr (std::is_same_v<A, args::Scroll>)
            return {Outcome::Kind::text, c.scroll(a.ref, a.direction, a.app)};
          else if constexpr (std::is_same_v<A, args::Open>)
            return {Outcome::Kind::text, c.open(a.target, a.app, a.front)};
          else if constexpr (std::is_same_v<A, args::Read>) return {Outcome::Kind::text, c.read(a.ref, a.app)};
          else return {Outcome::Kind::image, c.screenshot(a.ref, a.app)};
        },
        parsed);
  } catch (const tw::Error& e) {
    return Outcome::failure(e);
  } catch (const std::exception& e) {
    return Outcome::failure(tw::Error(e.what()));
  }
}

// One engine as the loop keeps it in its slot.
class Engine {
 public:
  virtual ~Engine() = default;
  // Forgets the application approved during the previous call.
  virtual void new_call() = 0;
  virtual Outcome call(std::string_view name, const nlohmann::json& arguments) = 0;
};

// An engine over a desktop it owns.
template <Desktop D>
class EngineOver final : public Engine {
 public:
  EngineOver(std::unique_ptr<D> desktop, Settings settings)
      : desktop_(std::move(desktop)), c_(*desktop_, std::move(settings)) {}
  void new_call() override { c_.approved() = std::nullopt; }
  Outcome call(std::string_view name, const nlohmann::json& arguments) override {
    return mcp::call(c_, name, arguments);
  }
  Computer<D>& computer() { return c_; }

 private:
  std::unique_ptr<D> desktop_;
  Computer<D> c_;
};

// Builds an engine; throws the desktop's error when it cannot be made.
using MakeEngine = std::function<std::shared_ptr<Engine>()>;

// Engines over this computer's desktop, set up from the configuration.
MakeEngine desktop_engines(const config::Config& config, std::shared_ptr<consent::Client> consent);

// Where the bridge keeps the engine between requests (the bridge's `Slot`);
// emptied after a long idle spell and made again by `handle` when next needed.
struct Slot {
  std::shared_ptr<void> facade;
};

// What `handle` serves with.
struct Env {
  bool read_only = false;
  MakeEngine make_engine;
};

// The answer to one message the daemon let through: none for notifications
// and anything that is not an object with an "id".
std::optional<nlohmann::json> handle(const nlohmann::json& request, Slot& slot, const Env& env);

}  // namespace mcp
}  // namespace tarnwell::computer
