#pragma once
// Per-agent accounting of Claude Code's cumulative cost figure.
//
// Every Claude Code "result" message carries "total_cost_usd": the total spent
// in the session so far, earlier runs of a resumed session included. The
// baseline remembers the total already accounted for and the keys of the
// result messages already counted, so each turn's own cost can be derived,
// across restarts of the program and of the daemon, without counting a result
// twice. The agent manager stores it as JSON and hands it back at the next start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw_protocol::json {
class Reader;
class Writer;
}  // namespace tw_protocol::json

namespace tw_agent {

// What one result message meant for the cost.
struct CostOutcome {
  enum class Kind { already_counted, unknown, turn_cost };
  Kind kind = Kind::unknown;
  double cost = 0.0;  // only for turn_cost

  static CostOutcome already_counted() { return {Kind::already_counted, 0.0}; }
  static CostOutcome unknown() { return {Kind::unknown, 0.0}; }
  static CostOutcome turn(double c) { return {Kind::turn_cost, c}; }
  bool operator==(const CostOutcome&) const = default;
};

struct ClaudeCostBaseline {
  std::string session_ref;            // the Claude Code session this belongs to (may be empty)
  std::optional<double> total;        // cumulative USD already accounted for; none when unknown
  std::vector<std::string> results;   // keys of the result messages already counted, oldest first

  bool operator==(const ClaudeCostBaseline&) const = default;

  // The baseline for a start: the stored one when it belongs to the resumed
  // session, else a fresh one (total 0 for a new session, unknown for a
  // resumed session whose earlier cost is not known).
  static ClaudeCostBaseline for_session(std::optional<ClaudeCostBaseline> stored, std::string session_ref,
                                        bool resumed);

  // The program reported session `id`: a different session starts anew with
  // an unknown total and no counted results.
  void observe_session(std::string_view id);

  // Accounts for one result message, updating the baseline in place.
  CostOutcome result(const nlohmann::json& message);
};

// The key under which a result message is remembered: "uuid:<uuid>" when the
// message names one, else "body:" and the hex SipHash-1-3 (zero keys) of its
// compact, key-sorted JSON text followed by the byte 0xFF.
std::string cost_result_key(const nlohmann::json& message);

// SipHash-1-3 (one compression round, three finalization rounds).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes) noexcept;

// JSON form: {"session_ref":"..","total":0.0 or null,"results":[..]}, written
// in this member order. Reading takes the members in any order (a missing
// "total" is null), or an array of the three values in field order.
void read_json(tw_protocol::json::Reader& r, ClaudeCostBaseline& v);
void write_json(tw_protocol::json::Writer& w, const ClaudeCostBaseline& v);
std::string write_cost_baseline(const ClaudeCostBaseline& b);
// Reads the stored text; throws the reader's error (a tw::Error).
ClaudeCostBaseline read_cost_baseline(std::string_view text);

}  // namespace tw_agent
