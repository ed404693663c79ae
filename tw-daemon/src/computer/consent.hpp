#pragma once
// Computer-use consent: what the computer-tools process asks the daemon
// before it reads or drives an application (`Request`, posted to the panel
// listener's consent route), and the registry of approval handles that tell
// the daemon which agent is asking.
//
// A handle is issued for an agent's program start (`Registry::issue`) and
// lives as long as the returned scope; the consent route only looks handles
// up. The registry's mutex is held for map work only, never across a wait.
//
// The computer-tools process asks through `connect`'s client: one blocking
// POST at a time on a runtime of its own, straight to the daemon's loopback
// listener (no proxy, no redirects), answered within 79 seconds.
//
// Errors: `Request::validate` throws tw::Error("invalid application
// identity"); `connect` throws "invalid daemon listen address" or "computer
// tool approval requires a local daemon"; `Client::check` throws when the
// daemon cannot be reached or does not answer in time.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tw-daemon/src/agents/context.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::computer::consent {

// The application the tools want to work with.
struct Request {
  std::string identity;  // bundle identifier, else executable path, else name
  std::string name;      // display name
  bool control = false;  // true: input; false: looking only

  // Both texts: at most 256 bytes, not blank, no control character
  // (below U+0020, or U+007F to U+009F).
  void validate() const;
};

void read_json(tw_protocol::json::Reader& r, Request& v);
void write_json(tw_protocol::json::Writer& w, const Request& v);

// What the computer-tools process asks consent through: delivers one request
// to the daemon and waits for its answer, which may take as long as the
// person takes to decide. Used by one thread at a time.
class Client {
 public:
  virtual ~Client() = default;
  // The HTTP status of the daemon's answer (204: granted). Throws tw::Error
  // when the request cannot be delivered or answered.
  virtual int check(const Request& request) = 0;
};

// The client that asks the daemon listening on `listen` (the configuration's
// "host:port"), presenting `handle`. An unspecified address means this
// computer's loopback of its family; any other address but loopback is
// refused.
std::shared_ptr<Client> connect(std::string_view listen, std::string handle);

// How long `Client::check` waits for the daemon's answer (on tw::Timer).
inline constexpr std::chrono::seconds kAnswerLimit{79};

// Approval handles (43 random URL-safe characters) and the agents they were
// issued for.
class Registry final : public agents::ConsentRegistry {
 public:
  Registry();
  // A fresh handle for `agent_id`, withdrawn when the last copy of the
  // scope is dropped.
  std::shared_ptr<agents::ConsentScope> issue(const std::string& agent_id) override;
  // The agent a handle was issued for (exact bytes); none when unknown.
  std::optional<std::string> agent_of(std::string_view handle) const override;

 private:
  struct State {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::string> agents;  // handle -> agent id
  };
  std::shared_ptr<State> st_;
};

}  // namespace tarnwell::computer::consent
