#pragma once
// Relay connections: one WebSocket held per relay server (ws:// for an http
// relay URL, wss:// for https, with the system's trusted certificates and
// the host name checked). A relay counts as connected from the WebSocket
// upgrade until the socket closes or `missed_pings` pings in a row go
// unanswered; a lost connection is tried again after a backoff that doubles
// from `backoff_min` to `backoff_max`. Relay connections show liveness
// only: no packets travel through them.
//
// Ownership and tasks: `RelayLinks` starts one task per relay on its
// executor; `remove` and `stop` end them (their sockets close as the tasks
// unwind). Pings, limits and backoff run on tw::Timer, so tests drive them
// on a virtual clock. `on_change` is called from those tasks, never with a
// lock of this class held, once per change of a relay's state; after
// `remove` or `stop` a relay reports nothing more.
//
// Errors: nothing is thrown; a relay that cannot be reached just stays
// disconnected (the reason is logged at debug level).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tw-p2p/src/endpoint.hpp"

namespace tw_p2p {

struct RelayLinkOptions {
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(15);
  int missed_pings = 3;
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds backoff_min = std::chrono::seconds(1);
  std::chrono::nanoseconds backoff_max = std::chrono::seconds(30);
};

class RelayLinks {
 public:
  using OnChange = std::function<void(const RelayUrl&, bool connected)>;
  RelayLinks(boost::asio::any_io_executor ex, RelayLinkOptions options, OnChange on_change);
  // Stops every relay connection.
  ~RelayLinks();
  RelayLinks(const RelayLinks&) = delete;
  RelayLinks& operator=(const RelayLinks&) = delete;

  // Starts holding a connection to `url` (nothing when it is held already).
  void add(const RelayUrl& url);
  // Stops holding it (nothing when it is not held).
  void remove(const RelayUrl& url);
  // Stops them all; later adds are ignored.
  void stop();

  struct Stop;

 private:
  boost::asio::any_io_executor ex_;
  RelayLinkOptions options_;
  std::shared_ptr<OnChange> on_change_;
  std::mutex mu_;
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<Stop>> links_;
};

}  // namespace tw_p2p
