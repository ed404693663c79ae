#pragma once
// How much of the Claude Code and Codex subscription allowances is used up
// and when each window resets. The daemon has no account access of its own:
// it asks the installed programs. Claude Code prints its `/usage` text in
// print mode ("claude -p /usage --output-format json ..."); Codex answers
// "account/rateLimits/read" over the JSON-RPC lines of its app server.
//
// `Limits` (one per daemon, held in `App`) runs both readers together in one
// request task, each bounded by 30 s on tw::Timer, and caches their two
// records for 60 s behind an asynchronous mutex that is held through the
// whole fetch, so concurrent requests wait for one fetch. Nothing fails:
// every problem becomes the `error` text of its provider's record (and is
// cached like a good read). Every child started here is waited for or
// killed before its reader returns.
//
// The parsers are pure functions of their input and the given `now`.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tw-agent/src/process.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/system.hpp"

namespace tarnwell::providers {
class Providers;
}

namespace tarnwell::limits {

using tw_protocol::agent::Provider;
using tw_protocol::system::LimitWindow;
using tw_protocol::system::ProviderLimits;

// The windows of Claude Code's `/usage` text ("Current session: 42% used ·
// resets 3:30pm (Europe/Istanbul)"), read line by line at `now_ms`; lines
// that do not fit are skipped.
std::vector<LimitWindow> parse_claude_usage(std::string_view text, int64_t now_ms);

// The reset instant of a text such as "Jan 5 at 9am (Europe/Istanbul)" or
// "3:30pm", read at `now_ms` (ms since the Unix epoch): the next such clock
// time (a dated one may lie up to a day back), in the named IANA zone (UTC
// when none or unknown). A local time that occurs twice gives the earlier
// instant; one skipped by a clock change, or a text that does not read, none.
std::optional<int64_t> parse_reset(std::string_view text, int64_t now_ms);

// The windows and the plan in the `result` of Codex's "account/rateLimits/read".
std::pair<std::vector<LimitWindow>, std::optional<std::string>> parse_codex_limits(const nlohmann::json& result);

// Where the two programs are and what they are started with; the default is
// the provider registry.
class Programs {
 public:
  virtual ~Programs() = default;
  // The program; none when it is not installed. May block briefly.
  virtual std::optional<std::filesystem::path> binary(const Provider& p) const = 0;
  // Variables laid over the daemon's own environment.
  virtual tw_agent::EnvMap env_for(const Provider& p) const = 0;
};
std::shared_ptr<Programs> registry_programs(std::shared_ptr<providers::Providers> registry);

class Limits {
 public:
  explicit Limits(std::shared_ptr<Programs> programs);

  // The two records, Claude Code then Codex: from the cache when it is
  // younger than 60 s (or the clock went back) and `refresh` is false,
  // else from a fresh read of both. Never fails.
  tw::Task<std::vector<ProviderLimits>> get(bool refresh);

  // One fresh read each; never fail.
  tw::Task<ProviderLimits> claude();
  tw::Task<ProviderLimits> codex();

 private:
  struct Entry {
    int64_t read_ms = 0;
    std::vector<ProviderLimits> list;
  };
  std::shared_ptr<Programs> programs_;
  tw::sync::AsyncMutex mu_;
  std::optional<Entry> cache_;  // touched only while `mu_` is held
};

}  // namespace tarnwell::limits
