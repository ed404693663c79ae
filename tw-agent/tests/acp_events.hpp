/*
 * Turns provider events into short lines of text and gathers them from an event channel, so a test
 * can compare a whole run with a table of expected strings. `until` takes events off the receiver
 * one at a time, passes each to `describe` and stops at the first line with the wanted prefix.
 * Later events stay in the channel, so successive calls cut one stream into consecutive lists. A
 * prefix that never comes uses up the events read while waiting for it.
 */
#pragma once
// One line of text per provider event, so event sequences compare as tables.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "tw-agent/src/driver.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tw_agent_test {

// An absent value prints as "-" and an empty one as nothing, so a table can tell the two apart.
inline std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

inline std::string describe(const tw_agent::ProviderEvent& ev) {
  using E = tw_agent::ProviderEvent;
  namespace json = tw_protocol::json;
  namespace tl = tw_protocol::timeline;
  // The lambda is compiled once per event type, and `if constexpr` drops the branches for other
  // types. A plain `if` would not compile, because each branch reads fields that only its own type
  // has.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::SessionStarted>) {
          return fmt::format("session {} {}", e.session_ref, opt(e.model));
        } else if constexpr (std::is_same_v<T, E::Models>) {
          // Models keep their order and the default gets a star, as in "models smart* fast tiny".
          std::string out = "models";
          for (const auto& m : e.models) out += " " + m.id + (m.is_default ? "*" : "");
          return out;
        } else if constexpr (std::is_same_v<T, E::TurnStarted>) {
          return "turn_started";
        } else if constexpr (std::is_same_v<T, E::TextDelta>) {
          return fmt::format("delta{} {} {}", e.reasoning ? "/r" : "", e.key, e.delta);
        } else if constexpr (std::is_same_v<T, E::TextDone>) {
          return fmt::format("done{} {}", e.reasoning ? "/r" : "", e.key);
        } else if constexpr (std::is_same_v<T, E::ToolStarted>) {
          return fmt::format("tool_started {} {} {}", e.call.call_id, e.call.name, json::write_text(e.call.detail));
        } else if constexpr (std::is_same_v<T, E::ToolFinished>) {
          return fmt::format("tool_finished {} {} out={} err={} {}", e.call_id, tl::to_string(e.status), opt(e.output),
                             opt(e.error), e.detail ? json::write_text(*e.detail) : "-");
        } else if constexpr (std::is_same_v<T, E::Todos>) {
          return "todos " + json::write_text(e.items);
        } else if constexpr (std::is_same_v<T, E::Permission>) {
          return fmt::format("permission {} {} {}", e.item.request_id, e.item.tool_name, e.item.title);
        } else if constexpr (std::is_same_v<T, E::PermissionResolved>) {
          return "resolved " + e.request_id;
        } else if constexpr (std::is_same_v<T, E::TurnEnded>) {
          const auto& s = e.summary;
          // The cost is rounded to two decimals, so 0.001 prints as "0.00" while an absent cost
          // prints as "-".
          return fmt::format("turn_ended {} err={} in={} out={} cost={}", tl::to_string(s.outcome), opt(s.error),
                             s.input_tokens ? std::to_string(*s.input_tokens) : "-",
                             s.output_tokens ? std::to_string(*s.output_tokens) : "-",
                             s.cost_usd ? fmt::format("{:.2f}", *s.cost_usd) : "-");
        } else if constexpr (std::is_same_v<T, E::Notice>) {
          return fmt::format("notice {} {} {}", e.code, tl::to_string(e.level), e.text);
        } else if constexpr (std::is_same_v<T, E::Error>) {
          return "error " + e.text;
        } else if constexpr (std::is_same_v<T, E::Exited>) {
          return "exited " + opt(e.description);
        } else {
          // An event type without a branch still takes a place in the list, so it shows up in a
          // comparison.
          return "other";
        }
      },
      ev.value);
}

// Events up to and including the first one that starts with `last` (within a
// virtual minute, so a broken driver fails instead of hanging); "<missing
// `last`>" ends the list when it never came.
inline tw::Task<std::vector<std::string>> until(tw_agent::EventReceiver& rx, std::string last) {
  using namespace std::chrono_literals;
  std::vector<std::string> out;
  bool seen = false;
  // The lambda captures nothing and gets its state as parameters: a coroutine keeps its parameters
  // in its own frame, while captures live in the lambda object, which may be gone when the
  // coroutine resumes. The references stay valid because `until` is suspended here, with its
  // locals alive.
  bool in_time = co_await tw_agent::within(60s, [](tw_agent::EventReceiver& rx, std::vector<std::string>& out,
                                                   std::string& last, bool& seen) -> tw::Task<void> {
    // A receive that gives nothing ends the loop with `seen` still false, so finishing in time
    // does not by itself mean that the event came.
    while (auto ev = co_await rx.receive()) {
      out.push_back(describe(*ev));
      if (out.back().starts_with(last)) {
        seen = true;
        co_return;
      }
    }
  }(rx, out, last, seen));
  // The marker goes after the events that did arrive, so a failed comparison shows how far the
  // driver got.
  if (!in_time || !seen) out.push_back("<missing " + last + ">");
  co_return out;
}

}  // namespace tw_agent_test
