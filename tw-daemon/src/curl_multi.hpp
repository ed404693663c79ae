#pragma once
// Outgoing HTTP(S) on libcurl's multi interface, driven by one thread of its
// own so the runtime never blocks on the network. The push gateway client and
// the update client each own one `CurlMulti`.
//
// A caller builds a `CurlTransfer` (its own subclass, holding the easy handle
// and whatever its callbacks fill in), hands it over with `add`, and learns
// the end from `finished`, which the transfer thread calls exactly once:
// with curl's result, CURLE_FAILED_INIT when curl refused the handle, or
// CURLE_ABORTED_BY_CALLBACK after `cancel`. Every curl call on an added
// handle happens on the transfer thread; `add`, `cancel` and `resume` only
// queue the request and wake it, from any thread.
//
// `secure` sets what every transfer of ours needs: certificate and host
// checks against the system's trust store, plus the one extra trust anchor
// tests may give, and no signals. Construction failures are tw::Errors
// carrying the owner's own message ("cannot build the … client") with the
// reason as their cause.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace tarnwell {

class CurlTransfer {
 public:
  virtual ~CurlTransfer();
  // Called once, on the transfer thread, after curl let go of the handle.
  virtual void finished(CURLcode result) = 0;

  CURL* easy = nullptr;  // owned: cleaned up with the transfer
};

class CurlMulti {
 public:
  // `what` is the owner's error text; `max_connects` 0 keeps curl's default.
  CurlMulti(const char* what, const std::optional<std::string>& extra_trust_pem, long max_connects = 0);
  // Stops the thread; transfers still running are dropped without `finished`.
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  void secure(CURL* easy) const;

  void add(std::shared_ptr<CurlTransfer> t);
  // Ends a running transfer with CURLE_ABORTED_BY_CALLBACK; nothing once it
  // has finished.
  void cancel(std::shared_ptr<CurlTransfer> t);
  // Lets a transfer paused by its write callback go on.
  void resume(std::shared_ptr<CurlTransfer> t);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell
