#pragma once
// The computer-tools bridge (`tarnwell mcp`): each agent starts it as an MCP
// server on standard input and output. A reader thread feeds input lines to
// the main loop, which answers one message at a time, asking the daemon over
// the control socket which requests this bridge may serve.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tw-daemon/src/computer/mcp.hpp"

namespace tarnwell::mcp_bridge {

// Where the computer-use facade lives between requests; emptied after a
// long idle spell and made again by the handler when next needed.
using Slot = computer::mcp::Slot;

// Gives the answer to one message, or none.
using Handler = std::function<std::optional<nlohmann::json>(Slot& slot, const nlohmann::json& message)>;
// Whether this bridge may serve a request for `method`; errors end the bridge.
using Allows = std::function<bool(std::string_view method)>;

struct Options {
  std::chrono::nanoseconds idle = std::chrono::seconds(180);
  // Called after each idle release (tests).
  std::function<void()> on_idle_release;
};

// Serves lines of `in_fd` until its end (returns) or a read, write or daemon
// error (throws); a line that is not UTF-8 is a read error. Answers go to `out_fd`, one compact JSON line each.
void run(int in_fd, int out_fd, const Allows& allows, const Handler& handler, const Options& options = {});

// The answer the loop gives to a line that is not JSON.
nlohmann::json parse_error_answer(std::string_view parser_message);
// The answer to a request the daemon refuses, with the request's id unchanged.
nlohmann::json refused_answer(const nlohmann::json& id);

// The `mcp` subcommand: connects to `socket` (the data folder's control socket
// when none is given) and serves the computer tools (`computer::mcp`) on
// standard input and output. The approval handle is the option's, else
// TARNWELL_APPROVAL_HANDLE's; without one nothing gets the person's consent.
void command(bool read_only, const std::optional<std::string>& approval_handle,
             const std::optional<std::filesystem::path>& socket);

}  // namespace tarnwell::mcp_bridge
