// libFuzzer target for the computer tools' line reader as an agent program
// writes to it: the input is what arrives on `tarnwell mcp`'s standard
// input, served by the line loop with every method allowed and the tools
// over a scripted desktop on a virtual clock. Any input must end the loop
// normally or with a tw::Error (a line that is not UTF-8), never crash, and
// every line written back must be one JSON value.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tw-daemon/src/computer/mcp.hpp"
#include "tw-daemon/src/computer/scripted.hpp"
#include "tw-daemon/src/mcp_bridge.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace {

namespace computer = tarnwell::computer;
namespace mcp = tarnwell::computer::mcp;
namespace bridge = tarnwell::mcp_bridge;

constexpr const char* kMcpFuzzScript = R"({"focus": "name", "apps": [
  {"name": "Probe", "pid": 40, "windows": [
    {"id": "win", "role": "window", "label": "Probe", "frame": [0, 0, 400, 300], "children": [
      {"id": "button", "role": "button", "label": "Press me", "actions": ["AXPress"], "frame": [10, 10, 80, 20]},
      {"id": "name", "role": "textbox", "label": "Name", "value": "", "flags": ["editable"], "frame": [10, 40, 200, 20]}]}]}]})";

class McpFuzzGrant final : public computer::consent::Client {
 public:
  int check(const computer::consent::Request&) override { return 204; }
};

mcp::Env mcp_fuzz_env() {
  auto grant = std::make_shared<McpFuzzGrant>();
  return mcp::Env{false, [grant]() -> std::shared_ptr<mcp::Engine> {
                    computer::Settings s;
                    s.lock_path = "/nonexistent/input.lock";
                    s.consent = grant;
                    s.host.identity = [](int32_t) -> std::optional<std::string> { return "org.example.probe"; };
                    s.host.key = [](std::string_view, const std::vector<std::string>&) {};
                    s.host.scroll = [](int32_t, int32_t, double, double) {};
                    s.host.type_text = [](std::string_view) {};
                    s.host.lock = [](const std::filesystem::path&) { return std::make_shared<int>(0); };
                    return std::make_shared<mcp::EngineOver<computer::ScriptedDesktop>>(
                        std::make_unique<computer::ScriptedDesktop>(kMcpFuzzScript), std::move(s));
                  }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tw::VirtualClock clock;  // the engine's pauses move virtual time
  static const mcp::Env env = mcp_fuzz_env();
  static const int ignore_pipe = (::signal(SIGPIPE, SIG_IGN), 0);
  (void)ignore_pipe;
  if (size > 60000) return 0;  // one pipe buffer: written before the loop reads
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  if (::write(in[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(in[1]);
  std::string written;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) written.append(buf, static_cast<size_t>(n));
  });
  try {
    bridge::run(
        in[0], out[1], [](std::string_view) { return true; },
        [](bridge::Slot& slot, const nlohmann::json& m) { return mcp::handle(m, slot, env); });
  } catch (const tw::Error&) {
  }
  ::close(out[1]);
  drain.join();
  ::close(in[0]);
  ::close(out[0]);
  std::string_view rest = written;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) std::abort();  // every answer ends its line
    if (!nlohmann::json::accept(rest.substr(0, nl))) std::abort();
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
