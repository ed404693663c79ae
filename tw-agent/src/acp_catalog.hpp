#pragma once
// The built-in catalogue of Agent Client Protocol agents: which program each
// known agent id runs and the arguments that put it into ACP mode.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tw_agent::acp {

struct AcpCatalogEntry {
  std::string_view key;      // the provider id
  std::string_view title;    // display name
  std::string_view program;  // program name, looked up on the search path
  std::vector<std::string_view> args;
};

// All entries, in their fixed order.
std::span<const AcpCatalogEntry> catalog_entries();
// The entry whose key is `id`, or nothing.
const AcpCatalogEntry* catalog(std::string_view id);

}  // namespace tw_agent::acp
