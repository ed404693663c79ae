#pragma once
// The daemon's settings file, config.toml in the data folder: the record, its
// defaults, the strict reader, the fixed-layout writer, the atomic owner-only
// replacement, the one-time default_mode migration and the panel host check.
// The TOML library is seen only by config.cpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw-protocol/src/agent.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell::config {

namespace fs = std::filesystem;

using AccessMode = tw_protocol::agent::AccessMode;

// The vendor services the defaults point at.
inline constexpr const char* kDefaultListen = "127.0.0.1:7878";
inline constexpr const char* kDefaultPushGatewayUrl = "https://push.tarnwell.dev";
inline constexpr const char* kDefaultUpdateUrl = "https://tarnwell.dev/download/latest.json";

struct ProviderConfig {
  std::optional<std::string> binary;
  std::map<std::string, std::string> env;
  bool operator==(const ProviderConfig&) const = default;
};

struct AcpAgentConfig {
  std::string id;
  std::optional<std::string> name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const AcpAgentConfig&) const = default;
};

struct ProvidersConfig {
  ProviderConfig claude;
  ProviderConfig codex;
  std::vector<AcpAgentConfig> acp;
  bool operator==(const ProvidersConfig&) const = default;
};

struct Config {
  std::string listen = kDefaultListen;
  std::vector<std::string> allowed_hosts;
  bool trust_proxy_headers = true;
  uint32_t session_days = 30;
  uint64_t idle_agent_minutes = 60;
  AccessMode default_mode = AccessMode::Auto;
  std::optional<AccessMode> routine_max_mode;
  std::optional<std::string> default_cwd;
  bool short_names_model = true;
  std::string push_gateway_url = kDefaultPushGatewayUrl;
  std::string ios_invite_url;
  bool auto_update = true;
  std::string update_url = kDefaultUpdateUrl;
  std::string update_key;
  bool computer_tools = true;
  std::vector<std::string> computer_tools_refuse_extra;
  ProvidersConfig providers;

  bool operator==(const Config&) const = default;

  // Reads `path`: a missing file gives the defaults and writes nothing;
  // "cannot read {path}" or "invalid {path}" (the reader's message, with its
  // line and column, as the cause) otherwise.
  static Config load(const fs::path& path);
  // The start-up load: as `load`, but a missing file is written with the
  // defaults, and the one-time default_mode migration runs against `store`.
  static Config load_for_daemon(const fs::path& path, const store::Store& store);
  // Replaces `path` atomically with `bytes` through "<stem>.<uuid>.tmp" (0600).
  static void write_config(const fs::path& path, std::string_view bytes);

  // Whether the panel serves this Host header value.
  bool host_allowed(std::string_view host) const;

  // The text of a file the daemon writes: two comment lines, an empty line,
  // then the record in its fixed layout.
  std::string to_file_text() const;

  // Trimmed texts: empty switches the feature off or selects a built-in value.
  std::string push_gateway() const;
  std::string update_address() const;
  std::string update_key_text() const;
  std::string ios_invite() const;

  // Durations the counts stand for; 0 counts as 1 and huge values saturate.
  std::chrono::seconds session_lifetime() const;
  std::chrono::seconds idle_stop_after() const;
};

// Reads the record from TOML text; throws tw::Error with the reader's message
// ("unknown field `x`, expected one of … at line 1 column 1").
Config parse(std::string_view text);

// The Host value without a trailing port ("[::1]:7878" -> "[::1]",
// "localhost:" -> "localhost"); a view into `host`.
std::string_view strip_port(std::string_view host);

// The settings key that records that the migration ran.
inline constexpr const char* kMigratedSetting = "default_mode.migrated";

}  // namespace tarnwell::config

namespace tarnwell {
using config::Config;
}
