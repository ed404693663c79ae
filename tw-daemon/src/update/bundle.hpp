#pragma once
// Self-update: the bundle checks and the atomic exchange that the update
// script's `swap-update` step relies on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/mac_tools.hpp"

namespace tarnwell::update {

namespace fs = std::filesystem;

inline constexpr std::string_view kDistributedBundleId = "ai.kelvane.tarnwell.mac";

// The bundle identifier from <app>/Contents/Info.plist, or none.
std::optional<std::string> bundle_id(const fs::path& app, const tw::platform::MacTools& tools = tw::platform::mac_tools());
// The Developer ID requirement built from a `codesign -dvv` report.
std::string developer_requirement(std::string_view report);
// The requirement that a bundle signed like `app` must meet.
std::string mac_requirement(const fs::path& app, const tw::platform::MacTools& tools = tw::platform::mac_tools());
void verify_mac_signature(const fs::path& app, const std::string& requirement,
                          const tw::platform::MacTools& tools = tw::platform::mac_tools());
// Exchanges two directory entries in one step (each name then names the other).
void exchange_mac_paths(const fs::path& a, const fs::path& b);

// `tarnwell swap-update INSTALLED STAGED`: checks the pair, then exchanges
// them. `running` is the running executable (read from the system when empty).
void swap_update(const fs::path& installed, const fs::path& staged,
                 const tw::platform::MacTools& tools = tw::platform::mac_tools(), fs::path running = {});

}  // namespace tarnwell::update
