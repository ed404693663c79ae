/*
 * Keeps one fixed table of ACP agents and hands it out whole or by id. Both public functions read
 * the same function-local static, so the spans and pointers they return stay valid until static
 * destruction.
 */
#include "tw-agent/src/acp_catalog.hpp"

namespace tw_agent::acp {

namespace {
const std::vector<AcpCatalogEntry>& table() {
  static const std::vector<AcpCatalogEntry> entries = {
      {"jcode", "jcode", "jcode", {"acp"}},
      {"gemini", "Gemini CLI", "gemini", {"--acp"}},
      {"opencode", "OpenCode", "opencode", {"acp"}},
      {"goose", "goose", "goose", {"acp"}},
      {"qwen", "Qwen Code", "qwen", {"--acp"}},
      {"kimi", "Kimi CLI", "kimi", {"acp"}},
      {"copilot", "GitHub Copilot", "copilot", {"--acp"}},
      {"cursor", "Cursor", "cursor-agent", {"acp"}},
      {"cline", "Cline", "cline", {"--acp"}},
      {"auggie", "Auggie", "auggie", {"--acp"}},
      {"droid", "Factory Droid", "droid", {"exec", "--output-format", "acp-daemon"}},
  };
  return entries;
}
}  // namespace

std::span<const AcpCatalogEntry> catalog_entries() { return table(); }

const AcpCatalogEntry* catalog(std::string_view id) {
  // A linear scan with an exact, case-sensitive match: "gemini" finds its entry, "Gemini" gives
  // null.
  for (const auto& e : table())
    if (e.key == id) return &e;
  return nullptr;
}

}  // namespace tw_agent::acp
