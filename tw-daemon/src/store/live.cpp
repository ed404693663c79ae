// Live activities: each phone's push-to-start token, the tokens of the
// activities it shows per agent, and its on/off switch.
#include <algorithm>

#include "tw-daemon/src/store/store.hpp"

namespace tarnwell::store {

namespace {

// Drops every live-activity token and the start token of one phone.
void delete_live_rows(sql::Connection& c, std::string_view device_id) {
  // Opens no transaction of its own, which lets sync_live_device call it inside the one it already
  // holds.
  auto acts = c.prepare("DELETE FROM live_activity WHERE device_id = ?1");
  acts.bind_all(device_id);
  acts.run();
  auto start = c.prepare("DELETE FROM live_start WHERE device_id = ?1");
  start.bind_all(device_id);
  start.run();
}

}  // namespace

// The list is driven by live_start: a phone with activity tokens but no start token is absent, and
// one with a start token but no activities appears with a count of 0.
std::map<std::string, LiveStart> Store::live_starts() const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare(
        "SELECT s.device_id, s.token, (SELECT COUNT(*) FROM live_activity a WHERE a.device_id = s.device_id) "
        "FROM live_start s");
    std::map<std::string, LiveStart> out;
    while (st.step()) {
      LiveStart l;
      l.token = st.text(1);
      // The clamp guards the change to unsigned: -1 would otherwise turn into
      // 18446744073709551615.
      l.activities = static_cast<uint64_t>(std::max<int64_t>(st.int64(2), 0));
      out.insert_or_assign(st.text(0), std::move(l));
    }
    return out;
  });
}

// A phone has one start token, since device_id is the primary key; a new token replaces the old
// one.
void Store::set_live_start(std::string_view device_id, std::string_view token) const {
  const int64_t now = now_ms();
  with([&](sql::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO live_start (device_id, token, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(device_id) DO UPDATE SET token = excluded.token, updated_at = excluded.updated_at");
    st.bind_all(device_id, token, now);
    st.run();
  });
}

// Gives one pair of device id and token for each phone that shows this agent. The query sets no
// order, so callers must not rely on one.
std::vector<std::pair<std::string, std::string>> Store::live_activities(std::string_view agent_id) const {
  return with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT device_id, token FROM live_activity WHERE agent_id = ?1");
    st.bind_all(agent_id);
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) out.emplace_back(st.text(0), st.text(1));
    return out;
  });
}

// The key is the pair of phone and agent, so a second token for the same pair replaces the first,
// while other phones showing the agent keep theirs.
void Store::set_live_activity(std::string_view device_id, std::string_view agent_id, std::string_view token) const {
  const int64_t now = now_ms();
  with([&](sql::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO live_activity (device_id, agent_id, token, updated_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(device_id, agent_id) DO UPDATE SET token = excluded.token, updated_at = excluded.updated_at");
    st.bind_all(device_id, agent_id, token, now);
    st.run();
  });
}

void Store::delete_live_activity(std::string_view device_id, std::string_view agent_id) const {
  with([&](sql::Connection& c) {
    auto st = c.prepare("DELETE FROM live_activity WHERE device_id = ?1 AND agent_id = ?2");
    st.bind_all(device_id, agent_id);
    st.run();
  });
}

// Both optionals mean "leave alone" when empty. An empty running_agents list is different from
// nullopt: it says that no agent runs, so all of the phone's activity tokens are deleted. The
// start token goes only when the phone switches live activities off.
void Store::sync_live_device(std::string_view device_id, std::optional<bool> enabled,
                             const std::optional<std::vector<std::string>>& running_agents) const {
  with([&](sql::Connection& c) {
    // One transaction covers the switch and the deletions, so a failure in between does not leave
    // the phone switched off with its tokens still stored.
    sql::Transaction tx(c);
    if (enabled) {
      const std::string key = "live.enabled:" + std::string(device_id);
      auto st = c.prepare("INSERT OR REPLACE INTO settings(key, value) VALUES (?1, ?2)");
      st.bind_all(key, *enabled ? "true" : "false");
      st.run();
    }
    // Comparing the optional itself matters: an empty one is not equal to false, so a call without
    // a switch value goes on to the running_agents branch. When the switch is turned off,
    // running_agents is ignored because nothing is left to compare.
    if (enabled == false) {
      delete_live_rows(c, device_id);
    } else if (running_agents) {
      // The agent ids are collected and the SELECT is closed before rows are deleted, since SQLite
      // leaves it open what a running query sees when its own table changes.
      std::vector<std::string> shown;
      {
        auto st = c.prepare("SELECT agent_id FROM live_activity WHERE device_id = ?1");
        st.bind_all(device_id);
        while (st.step()) shown.push_back(st.text(0));
      }
      for (const auto& agent : shown) {
        // Agents that still run keep their token. With a, b and c shown and only b running, a and
        // c are deleted. Running agents without a token are not added here.
        if (std::find(running_agents->begin(), running_agents->end(), agent) != running_agents->end()) continue;
        auto del = c.prepare("DELETE FROM live_activity WHERE device_id = ?1 AND agent_id = ?2");
        del.bind_all(device_id, agent);
        del.run();
      }
    }
    tx.commit();
  });
}

// Removes the tokens only; the phone's live.enabled setting stays in the settings table.
void Store::delete_live_device(std::string_view device_id) const {
  with([&](sql::Connection& c) {
    delete_live_rows(c, device_id);
  });
}

}  // namespace tarnwell::store
