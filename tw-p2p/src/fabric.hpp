#pragma once
// The in-process endpoint: a `Fabric` is a small world in which endpoints
// bind by key and reach each other without sockets. It stands in for the
// QUIC endpoint wherever the transport's mechanics are not the point (the
// phone link's and share link's tests) and passes the same contract suite.
//
// The world:
// - Relays are entries by URL that tests switch up and down (a relay never
//   mentioned is up). An endpoint is connected to each relay of its set
//   that is up; every change shows in its relay status at once.
// - Every endpoint gets a direct address of its own (10.99.x.y:4433).
//   Connecting uses a direct address of the target listed in the dialled
//   address, else a relay that the address lists, that is up and that both
//   endpoints have in their relay sets; with neither it fails with "no route
//   to endpoint {id}".
// - A stream direction is a pipe of `pipe_capacity` bytes (64 KiB by
//   default): a writer waits while a reader leaves it full.
// - Faults on demand: failing binds, failing handshakes, a lost connection,
//   a path switch to any transport address, streams withheld (a QUIC peer
//   that grants no stream credit: opening a stream waits).
//
// Timing: nothing here waits on a timer (only `Endpoint::online` and
// `probe_relay` do, on tw::Timer), so tests run on a tw::VirtualClock.
// Everything is guarded by one mutex of the world, never held across a
// wait; all operations may be called from any thread.
//
// Errors: the endpoint interface's texts (endpoint.hpp); binding a key that
// is already bound fails with "endpoint key already bound", an injected bind
// failure with "cannot bind endpoint".
#include <cstddef>
#include <memory>

#include "tw-p2p/src/endpoint.hpp"

namespace tw_p2p {

class Fabric {
 public:
  Fabric();
  ~Fabric();
  Fabric(const Fabric&) = delete;
  Fabric& operator=(const Fabric&) = delete;

  // Binds a new endpoint. It lives until closed or dropped; the fabric may
  // go before its endpoints.
  std::shared_ptr<Endpoint> bind(EndpointConfig config);

  void set_relay_up(const RelayUrl& url, bool up);
  bool relay_up(const RelayUrl& url) const;
  // While set, every bind (probe endpoints included) fails.
  void fail_binds(bool fail);
  // The next `n` connections fail their handshake.
  void fail_handshakes(int n);
  // Capacity of the pipes of streams opened from now on.
  void set_pipe_capacity(std::size_t bytes);
  // While set, opening a stream (either kind, on any connection) waits
  // until it is cleared or the connection ends, as on a peer that grants
  // no streams; a cancelled open gives up.
  void withhold_streams(bool withhold);

  // Ends a fabric connection (both sides) as lost.
  static void lose(Connection& conn);
  // Switches this side of a fabric connection to a path with `remote`
  // (a known path is selected again, a new one gets the next number) and
  // reports it to its path subscribers.
  static void switch_path(Connection& conn, TransportAddr remote);

  struct World;

 private:
  std::shared_ptr<World> world_;
};

}  // namespace tw_p2p
