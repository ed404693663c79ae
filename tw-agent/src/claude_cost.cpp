/*
 * Turns the cumulative cost in Claude Code's result messages into the cost of single turns and
 * keeps the baseline needed for that as JSON. for_session picks the starting baseline; result()
 * first lets observe_session drop it if the message names another session, then rejects a repeated
 * message by its key, and last compares the new total with the old one. Nothing here locks, so
 * callers sharing a baseline must serialize access, as ClaudeShared does with state_mu.
 */
#include "tw-agent/src/claude_cost.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tw-protocol/src/json/json.hpp"

namespace tw_agent {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Assembles the bytes from the highest down, so the result is little-endian on any host and p
// needs no alignment.
uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le64(p + i));
  // The final block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. For 10 bytes the loop stops at i = 8, bytes 8 and 9 fill bits 0 to 15, and 10 goes
  // to bits 56 to 63.
  uint64_t last = uint64_t(n & 0xff) << 56;
  for (size_t j = 0; i + j < n; ++j) last |= uint64_t(p[i + j]) << (8 * j);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string cost_result_key(const nlohmann::json& message) {
  if (message.is_object()) {
    auto it = message.find("uuid");
    if (it != message.end() && it->is_string()) return "uuid:" + it->get<std::string>();
  }
  // Invalid UTF-8 is replaced in the dump instead of throwing. Keys are stored across restarts, so
  // a change to this text would make old messages look new.
  std::string text = compact(message);
  text.push_back('\xff');
  return fmt::format("body:{:x}", siphash13(0, 0, text));
}

ClaudeCostBaseline ClaudeCostBaseline::for_session(std::optional<ClaudeCostBaseline> stored,
                                                   std::string session_ref, bool resumed) {
  if (stored && resumed && stored->session_ref == session_ref) return std::move(*stored);
  ClaudeCostBaseline b;
  b.session_ref = std::move(session_ref);
  if (!resumed) b.total = 0.0;
  return b;
}

void ClaudeCostBaseline::observe_session(std::string_view id) {
  if (id == session_ref) return;
  session_ref.assign(id);
  total.reset();
  results.clear();
}

CostOutcome ClaudeCostBaseline::result(const nlohmann::json& message) {
  if (message.is_object()) {
    auto it = message.find("session_id");
    if (it != message.end() && it->is_string()) observe_session(it->get_ref<const std::string&>());
  }
  std::string key = cost_result_key(message);
  if (std::find(results.begin(), results.end(), key) != results.end()) return CostOutcome::already_counted();
  // The key is recorded before the cost is checked, so a message with an unusable total still
  // counts as seen.
  results.push_back(std::move(key));

  std::optional<double> next;
  if (message.is_object()) {
    auto it = message.find("total_cost_usd");
    if (it != message.end() && it->is_number()) {
      double v = it->get<double>();
      if (std::isfinite(v) && !(v < 0.0)) next = v;
    }
  }
  std::optional<double> previous = total;
  // The total is replaced even when next is empty or lower. With 0.25 stored, 0.40 gives a turn
  // cost of 0.15; a following message without a usable total gives unknown and clears the total,
  // so the one after it is unknown too and only sets a new base.
  total = next;
  if (next && previous && *next >= *previous) return CostOutcome::turn(*next - *previous);
  return CostOutcome::unknown();
}

namespace {

namespace json = tw_protocol::json;

const json::Record<ClaudeCostBaseline> kCostBaseline{"ClaudeCostBaseline", {
    json::required<&ClaudeCostBaseline::session_ref>("session_ref"),
    json::nullable<&ClaudeCostBaseline::total>("total"),
    json::required<&ClaudeCostBaseline::results>("results"),
}};

constexpr std::string_view kExpected = "struct ClaudeCostBaseline";

}  // namespace

void read_json(json::Reader& r, ClaudeCostBaseline& v) {
  if (r.peek() != json::Token::Array) {
    kCostBaseline.read(r, v);
    return;
  }
  r.begin_array(kExpected);
  size_t n = 0;
  // Captures n by reference, so the message shows how many elements had been read when the array
  // ended.
  auto short_of = [&] { r.fail(fmt::format("invalid length {}, expected {} with 3 elements", n, kExpected)); };
  if (!r.next_element()) short_of();
  json::read_json(r, v.session_ref);
  ++n;
  if (!r.next_element()) short_of();
  json::read_json(r, v.total);
  ++n;
  if (!r.next_element()) short_of();
  json::read_json(r, v.results);
  ++n;
  if (r.next_element()) {
    // Count the rest for the message, as a sequence reader would.
    do {
      r.skip_value();
      ++n;
    } while (r.next_element());
    r.fail(fmt::format("invalid length {}, expected {} with 3 elements", n, kExpected));
  }
}

void write_json(json::Writer& w, const ClaudeCostBaseline& v) { kCostBaseline.write(w, v); }

std::string write_cost_baseline(const ClaudeCostBaseline& b) { return json::write_text(b); }

ClaudeCostBaseline read_cost_baseline(std::string_view text) { return json::read_text<ClaudeCostBaseline>(text); }

}  // namespace tw_agent
