#pragma once
// Wire records of the trusted command rules: the rules, suggestions and the
// params of the four trust methods.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::trust {

#define TW_TRUST_RECORD(Type)                           \
  void read_json(json::Reader& r, Type& v);             \
  void write_json(json::Writer& w, const Type& v)

struct TrustRule {
  std::string id;
  std::optional<std::string> cwd;  // null for a global rule
  std::string command;             // normalised
  std::string source;              // "phone", "manual", "remember"
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::uint32_t uses = 0;
  bool operator==(const TrustRule&) const = default;
};
struct TrustSuggestion {
  std::string cwd;
  std::string command;
  std::uint32_t approvals = 0;
  bool operator==(const TrustSuggestion&) const = default;
};
struct TrustList {
  std::vector<TrustRule> rules;
  std::vector<TrustSuggestion> suggestions;
};

struct ListTrust {};
struct AddTrust {
  std::optional<std::string> cwd;  // missing or null: a global rule
  std::string command;
};
struct RemoveTrust { std::string id; };
struct DismissTrust { std::string cwd; std::string command; };

TW_TRUST_RECORD(TrustRule);
TW_TRUST_RECORD(TrustSuggestion);
TW_TRUST_RECORD(TrustList);
TW_TRUST_RECORD(ListTrust);
TW_TRUST_RECORD(AddTrust);
TW_TRUST_RECORD(RemoveTrust);
TW_TRUST_RECORD(DismissTrust);

#undef TW_TRUST_RECORD

}  // namespace tw_protocol::trust
