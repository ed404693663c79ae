#pragma once
// The QUIC endpoint: the real `Endpoint` (endpoint.hpp) over UDP, built on
// ngtcp2 with GnuTLS (TLS 1.3, QUIC version 1).
//
// Identity: at bind the endpoint makes a self-signed X.509 certificate in
// memory from its Ed25519 seed and presents it on both sides; the server
// requires one from the client. Certificates are only carriers of the key:
// dates, names and issuer are ignored, any key type but Ed25519 is refused,
// and the dialler compares the server's key in constant time with the key it
// dialled. The only signature scheme is ed25519; there are no session
// tickets and no 0-RTT. The protocol label is the ALPN, mandatory on both
// sides: a label the server does not accept ends the handshake with
// CRYPTO_ERROR 0x178 (no_application_protocol), which the dialler reports as
// "connection refused: no protocol {label}".
//
// Streams: a stream's receive window grows only as its reader reads, and a
// writer waits while its bounded send buffer (bytes not yet acknowledged)
// is full, so a peer that stops reading costs a bounded amount of memory.
//
// Server side: unknown versions get a version negotiation packet, short
// packets for unknown connections a stateless reset, garbage is dropped.
// A connection reaches `accept` once its handshake completed.
//
// Handshake slots: at most `max_handshakes` handshakes run at once, so that
// anyone who can reach the port cannot hold them all:
// - Address validation under load. A client Initial without a Retry token
//   takes a slot only while fewer than `retry_from` handshakes run and its
//   IP address holds fewer than `handshakes_per_addr` such unvalidated
//   slots; otherwise it is answered with a stateless Retry and costs no
//   state. An Initial carrying a valid token (it proves the client receives
//   at its address) takes a slot while fewer than `max_handshakes` run and
//   its address holds fewer than `handshakes_per_addr` validated slots;
//   otherwise it is dropped and the client's retransmission tries again. A
//   Retry token binds the client's address and port and the connection ids,
//   lives 10 s and is sealed with a secret drawn at random when the
//   endpoint binds (never stored or logged), so tokens die with the
//   endpoint. A Retry token that does not verify is answered with
//   INVALID_TOKEN.
// - A handshake that never progresses (no Handshake packet from the client
//   within `handshake_stall` of its start) is dropped silently; one that
//   progressed keeps `handshake_timeout`.
//
// Ownership and threads: one mutex per endpoint guards the socket, every
// ngtcp2 connection and every TLS session of it; it is never held across a
// wait. ngtcp2's timestamps and timers use the real monotonic clock
// (std::chrono::steady_clock), never tw::SteadyClock: virtual time in tests
// moves only the callers' own limits. Connections and streams hold the
// endpoint's state alive; closing the endpoint ends them all.
//
// Relays: the endpoint holds a WebSocket to every relay of its set
// (relay_link.hpp) and reports each one's liveness in its relay status; the
// first connected relay leads its address. Packets do not travel through
// relays: `connect` uses direct addresses only. `probe_relay` is a relay
// connection alone, without a second endpoint.
//
// Errors: the endpoint interface's texts; binding fails with "cannot bind
// endpoint: {reason}".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tw-p2p/src/endpoint.hpp"
#include "tw-p2p/src/relay_link.hpp"

namespace tw_p2p {

struct QuicOptions {
  // Where the UDP socket binds: "0.0.0.0" or "::" (all addresses), or one
  // address such as "127.0.0.1"; port 0 picks a free port.
  std::string host = "0.0.0.0";
  std::uint16_t port = 0;
  // A connection silent this long is lost; keep-alives go out at half of it.
  std::chrono::milliseconds idle_timeout{30'000};
  // A handshake not done in this time fails.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Bytes a peer may send on one stream ahead of its reader.
  std::size_t stream_window = 256 * 1024;
  // Bytes of one stream a writer may have buffered but not yet acknowledged.
  std::size_t send_buffer = 256 * 1024;
  // Handshakes in progress at once on the server side.
  std::size_t max_handshakes = 64;
  // From this many handshakes in progress, Initials without a Retry token
  // are answered with a Retry (clamped to max_handshakes).
  std::size_t retry_from = 16;
  // Unvalidated handshakes, and separately validated ones, that one IP
  // address may hold at once.
  std::size_t handshakes_per_addr = 8;
  // A server-side handshake that hears no Handshake packet from the client
  // within this time is dropped.
  std::chrono::milliseconds handshake_stall{3'000};
  // Pings, limits and backoff of the relay connections.
  RelayLinkOptions relay;
};

// Binds a QUIC endpoint on `ex`. Fails with "cannot bind endpoint: ..."
// when the socket cannot be bound or the certificate cannot be made.
std::shared_ptr<Endpoint> bind_quic(boost::asio::any_io_executor ex, EndpointConfig config, QuicOptions options = {});

// The UDP port a QUIC endpoint is bound to; fails with "not a QUIC
// endpoint" for any other endpoint.
std::uint16_t local_port(const Endpoint& ep);

// Test hooks on QUIC connections and endpoints.
namespace quic_test {
// Ends this side of `conn` as lost without telling the peer (a network cut
// as this side sees it; the peer notices after its idle timeout).
void lose(Connection& conn);
// The UDP port the endpoint is bound to (local_port).
std::uint16_t port(const Endpoint& ep);
// Moves every connection the endpoint dialled to a fresh local UDP port
// (the old socket stays open for the endpoint's other traffic), as a client
// whose network changed would; returns the new port, or 0 when no
// connection could move yet (its handshake is not confirmed, or the peer has
// not yet given it a spare connection id).
std::uint16_t rebind(Endpoint& ep);
// Server-side handshakes in progress.
std::size_t handshakes(const Endpoint& ep);
// Retry packets sent so far.
std::uint64_t retries(const Endpoint& ep);
}  // namespace quic_test

}  // namespace tw_p2p
