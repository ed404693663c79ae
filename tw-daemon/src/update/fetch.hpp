#pragma once
// The HTTP client of self-update: plain GETs of the release manifest, its
// signature and the installer, over http or https only.
//
// A `Fetcher` is built for one check or one download and runs its transfers
// on libcurl's multi interface on a thread of its own, so the runtime never
// blocks on the network. The body arrives piece by piece (`Response::chunk`);
// the transfer pauses while more than 4 MiB wait unread, so
// memory stays bounded however fast the server sends. The time limits run on
// `tw::Timer` (virtual under `tw::VirtualClock`): up to the connection
// (TLS included) and between two arrivals of data. A limit for a whole
// request is the caller's (`tw::within` around it). curl's own limits are
// only backstops in real time.
//
// Server certificates are always checked against the system's trust store;
// tests may add one extra trust anchor. Redirects are followed (at most 5),
// never from https to plain http.
//
// Errors are tw::Errors: "cannot fetch {url}" with curl's text as the cause,
// "no connection to the release server within {} s", "no data from the
// release server for {} s", and "the release server answered {status}"
// (from `check_status`, which callers use; `get` itself takes any status).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell::update {

struct FetchOptions {
  std::optional<std::chrono::nanoseconds> connect;  // up to the connection; none: no limit of ours
  std::optional<std::chrono::nanoseconds> idle;     // without data once connected; none: no limit of ours
  std::optional<std::string> extra_trust_pem;       // tests only: one more trust anchor (PEM)
};

class Fetcher;

// One GET whose status and headers have arrived. Dropping it aborts an
// unfinished transfer.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  long status() const noexcept { return status_; }
  // The exact body length the server declared (Content-Length), if any.
  std::optional<std::uint64_t> declared_length() const noexcept { return length_; }
  // The next piece of the body as it arrived; none at its end. Throws the
  // transfer's failure or the idle limit.
  tw::Task<std::optional<std::string>> chunk();
  // Fails with "the release server answered {status}" for 400 and above.
  void check_status() const;

  struct Transfer;

 private:
  friend class Fetcher;
  Response(std::shared_ptr<Fetcher> owner, std::shared_ptr<Transfer> t);
  std::shared_ptr<Fetcher> owner_;
  std::shared_ptr<Transfer> t_;
  long status_ = 0;
  std::optional<std::uint64_t> length_;
};

class Fetcher : public std::enable_shared_from_this<Fetcher> {
 public:
  // Throws "cannot build the update client" (with the reason) when curl or
  // the extra trust anchor cannot be set up.
  static std::shared_ptr<Fetcher> create(FetchOptions options = {});
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Starts a GET of `url` and returns once its final status and headers
  // have arrived. Only http and https addresses are fetched.
  tw::Task<std::unique_ptr<Response>> get(std::string url);

  struct Impl;

 private:
  friend class Response;
  explicit Fetcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The body of `response`, at most `limit` bytes: an error status fails
// first; a declared length above the limit fails before anything is read,
// and so does a body that grows past it, both with "release metadata too
// large". Exactly `limit` bytes pass.
tw::Task<std::string> read_limited(Response& response, std::uint64_t limit);

}  // namespace tarnwell::update
