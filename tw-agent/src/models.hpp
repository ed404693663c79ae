#pragma once
// Model lists: asking an installed agent program which models it offers
// (a short-lived run in its machine-readable mode), reading the entries it
// reports, and checking a requested model and effort against a list.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tw-agent/src/driver.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tw_agent {

// Checks a model and effort against the provider's models (possibly empty);
// throws tw::Error with the refusal (see `validate_selection_entries`).
void validate_selection(const std::vector<ModelInfo>& models, const std::optional<std::string>& model,
                        const std::optional<std::string>& effort);

// Claude Code's model entries ("value", "displayName", "supportedEffortLevels").
std::vector<ModelInfo> claude_model_entries(const tw_protocol::json::Value& entries);
// The result of a Codex "model/list" answer ({"data": [...]}).
std::vector<ModelInfo> codex_model_list(const tw_protocol::json::Value& result);

// Starts the program once, asks for its models as the first exchange and
// stops it. Claude Code and Codex are asked; any other provider gets an
// empty list without a program being started. Fails with "model probe timed
// out" when `limit` passes first.
Task<std::vector<ModelInfo>> probe_models(const Provider& provider, const fs::path& program, const fs::path& cwd,
                                          const EnvMap& env, std::chrono::nanoseconds limit = std::chrono::seconds(60));

}  // namespace tw_agent
