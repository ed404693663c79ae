// Away mode's delivery policy: the whole table of kinds by mode, the kinds
// it controls, and the recipient rule for task-only delivery.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "tw-daemon/src/away/policy.hpp"

namespace TW_UNIT_ID {

namespace {

using tarnwell::away::AwayDelivery;
using tw_protocol::away::AwayMode;
namespace policy = tarnwell::away::policy;

TEST(AwayPolicy, DeliveryAndControlsByKindAndMode) {
  constexpr auto N = AwayDelivery::Normal;
  constexpr auto S = AwayDelivery::Silent;
  constexpr auto H = AwayDelivery::Held;
  constexpr auto T = AwayDelivery::TaskResultsOnly;
  struct Row {
    const char* kind;
    std::array<AwayDelivery, 4> by_mode;  // not away, short break, meeting, sleep
    bool controls;
  };
  const Row rows[] = {
      {"permission", {N, N, S, H}, true},   {"plan", {N, N, S, H}, true},
      {"question", {N, N, S, H}, true},     {"resolved", {N, N, N, N}, false},
      {"turn_done", {N, T, H, H}, true},    {"agent_error", {N, N, H, H}, true},
      {"rate_limit", {N, H, H, H}, true},   {"job_output", {S, S, S, H}, true},
      {"job_failed", {S, S, S, H}, true},   {"job_missed", {S, S, S, H}, true},
      {"job_skipped", {S, S, S, H}, true},  {"host_online", {N, N, H, H}, true},
      {"host_offline", {N, N, H, H}, true}, {"away_summary", {N, N, N, N}, true},
      {"device_paired", {N, N, N, N}, true}, {"disk", {N, N, H, H}, false},
      {"digest", {N, H, H, H}, false},      {"update", {N, N, H, H}, false},
      {"test", {N, N, N, N}, false},
      // Unknown kinds, a letter-case variant of a known one among them.
      {"something_new", {N, N, H, H}, false}, {"Permission", {N, N, H, H}, false},
      {"", {N, N, H, H}, false},
  };
  const std::array<std::optional<AwayMode>, 4> modes{std::nullopt, AwayMode::ShortBreak, AwayMode::Meeting,
                                                     AwayMode::Sleep};
  for (const auto& row : rows) {
    for (std::size_t m = 0; m < modes.size(); ++m)
      EXPECT_EQ(policy::delivery(modes[m], row.kind), row.by_mode[m]) << row.kind << " in mode column " << m;
    EXPECT_EQ(policy::controls(row.kind), row.controls) << row.kind;
  }
}

// The table lookup: a name one byte off a known kind (shorter, longer, one
// letter changed, a trailing NUL) is an unknown kind, and a kind looked up
// once decides as its name does, in every mode (one this build does not
// know included).
TEST(AwayPolicy, KindLookedUpOnceDecidesAsItsName) {
  const std::string known[] = {"plan",        "test",         "digest",       "question",      "resolved",
                               "turn_done",   "permission",   "rate_limit",   "job_output",    "job_failed",
                               "job_missed",  "agent_error",  "host_online",  "job_skipped",   "host_offline",
                               "away_summary", "device_paired"};
  const std::array<std::optional<AwayMode>, 5> modes{std::nullopt, AwayMode::ShortBreak, AwayMode::Meeting,
                                                     AwayMode::Sleep, static_cast<AwayMode>(9)};
  const policy::Kind unknown = policy::kind_of("something_new");
  auto same = [&](const policy::Kind& a, const policy::Kind& b) {
    for (const auto& m : modes)
      if (policy::delivery(m, a) != policy::delivery(m, b)) return false;
    return policy::controls(a) == policy::controls(b);
  };
  for (const std::string& k : known) {
    const policy::Kind kind = policy::kind_of(k);
    for (std::size_t m = 0; m < modes.size(); ++m)
      EXPECT_EQ(policy::delivery(modes[m], kind), policy::delivery(modes[m], k)) << k << " in mode column " << m;
    EXPECT_EQ(policy::controls(kind), policy::controls(k)) << k;
    std::string changed = k;
    changed[changed.size() / 2] ^= 0x01;
    for (const std::string& near : {k.substr(1), k.substr(0, k.size() - 1), k + "s", "_" + k, changed,
                                    k + std::string(1, '\0')}) {
      EXPECT_TRUE(same(policy::kind_of(near), unknown)) << k << " -> " << near;
      EXPECT_FALSE(policy::controls(near)) << near;
    }
  }
  // Kinds every mode delivers, even one this build does not know.
  EXPECT_EQ(policy::delivery(static_cast<AwayMode>(9), "resolved"), AwayDelivery::Normal);
  EXPECT_EQ(policy::delivery(static_cast<AwayMode>(9), "permission"), AwayDelivery::Held);
}

TEST(AwayPolicy, TaskResultsOnlyKeepsTaskKeys) {
  struct Case {
    AwayDelivery value;
    std::string key;
    bool kept;
  };
  const Case cases[] = {
      {AwayDelivery::TaskResultsOnly, "task:abc", true},  {AwayDelivery::TaskResultsOnly, "task:", true},
      {AwayDelivery::TaskResultsOnly, "task", false},     {AwayDelivery::TaskResultsOnly, "chat:abc", false},
      {AwayDelivery::TaskResultsOnly, "Task:abc", false}, {AwayDelivery::TaskResultsOnly, "", false},
      {AwayDelivery::Held, "task:abc", false},            {AwayDelivery::Normal, "chat:abc", true},
      {AwayDelivery::Silent, "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy::keeps(c.value, c.key), c.kept) << static_cast<int>(c.value) << " " << c.key;
}

}  // namespace

}  // namespace TW_UNIT_ID
