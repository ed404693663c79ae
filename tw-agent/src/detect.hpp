#pragma once
// Finding the agent programs. Claude Code and Codex are accepted only when
// their code signature names their maker, or else as an npm package whose
// surrounding folders nobody else can change; catalogue ACP agents are
// looked up on the search path. Also reads a program's version.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-agent/src/process.hpp"

namespace tw_agent::detect {

// How Claude Code and Codex are recognised.
struct Identity {
  std::string_view provider;  // provider text: "claude" or "codex"
  std::string_view program;
  std::string_view npm_scope;
  std::string_view npm_package;
  std::string_view team;
  std::string_view identifier;
};
// The identity of "claude" or "codex"; nothing for any other provider.
const Identity* identity(std::string_view provider);

// The requirement text a signed copy of the provider's program must satisfy.
std::string requirement(const Identity& id);

// A signature check: provider text and resolved path -> passes.
using SignatureCheck = std::function<bool(std::string_view provider, const fs::path& resolved)>;

// Finds the program of `provider` (its text form: "claude", "codex" or an ACP
// agent id). `configured` replaces the search when given. Nothing when no
// acceptable copy exists.
std::optional<fs::path> find(std::string_view provider, const std::optional<std::string>& configured, const EnvMap& env);
std::optional<fs::path> find_with(std::string_view provider, const std::optional<std::string>& configured,
                                  const EnvMap& env, const SignatureCheck& check);

// The platform signature check, with each failing path reported once per run.
bool verified(std::string_view provider, const fs::path& resolved);

// True when `resolved` lies inside the provider's npm package and every path
// from it up to the folder holding "node_modules" belongs to us or root and
// is writable by neither group nor others.
bool npm_package(std::string_view provider, const fs::path& resolved);

// "<entry>/<name>" for every entry of the map's PATH, in order, empty entries included.
std::vector<fs::path> path_candidates(const EnvMap& env, std::string_view name);

// The first line of `<program> --version`, trimmed; nothing for a start
// failure, a non-zero exit, empty output or passing `limit` (the program's
// group is then killed).
Task<std::optional<std::string>> version(const Launcher& l, const EnvMap& env,
                                         std::chrono::nanoseconds limit = std::chrono::seconds(15));

}  // namespace tw_agent::detect
