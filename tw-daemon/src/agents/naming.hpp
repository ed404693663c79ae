#pragma once
// Naming a task by model: after the model-free name (names::fallback), a
// detached task asks a small Claude model for a better one, whose reply
// replaces it when names::validate accepts it. `model_name` never fails:
// every failure, and its 15 s bound, give none.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tw-agent/src/env.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::agents::naming {

// Both program runs share this bound.
inline constexpr std::chrono::seconds kModelNameLimit{15};

// Asks Claude Code (`program`) for a name of the task in `text`: first its
// login state, then one print-mode run with no tools, no sessions and no MCP
// servers, in `cwd`, with the provider's environment `env` added to the
// daemon's own. A program still running at the bound is killed.
tw::Task<std::optional<std::string>> model_name(std::filesystem::path program, std::string text,
                                                std::filesystem::path cwd, tw_agent::EnvMap env,
                                                std::chrono::nanoseconds limit = kModelNameLimit);

// The arguments of the naming run for a message text.
std::vector<std::string> naming_args(const std::string& text);

}  // namespace tarnwell::agents::naming
