#pragma once
// First start of the app opened from the Finder: a downloaded copy is moved
// into an Applications folder and started from there; a copy in its place is
// registered as the LaunchAgent, and once the daemon answers, the panel's
// setup page opens. Blocking; runs on the main thread before any runtime.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/src/mac_tools.hpp"

namespace tarnwell::launch {

namespace fs = std::filesystem;

// Whether a bundle path is still where a browser or disk image put it.
bool is_downloaded(const fs::path& bundle);

// The ".app" bundle holding `executable` (<bundle>/Contents/MacOS/<name>), if any.
std::optional<fs::path> bundle_of(const fs::path& executable);

// What the routine needs from the rest of the daemon; tests replace them.
struct Hooks {
  // The configured `listen` address of the data folder (loads config.toml).
  std::function<std::string(const fs::path& data_dir)> listen_address;
  // Asks the running daemon to open the setup page.
  std::function<void(const fs::path& data_dir)> request_setup;
  // The system Applications folder tried first.
  fs::path system_applications = "/Applications";
};

// The hooks of the real daemon.
Hooks default_hooks();

void run(const fs::path& data_dir, const fs::path& bundle, const Hooks& hooks = default_hooks(),
         const tw::platform::MacTools& tools = tw::platform::mac_tools());

// Tries a TCP connection to 127.0.0.1:<port> until it succeeds or `limit`
// passes (300 ms between tries); true when it connected.
bool wait_for_port(const std::string& port, std::chrono::milliseconds limit);

}  // namespace tarnwell::launch
