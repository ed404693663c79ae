/*
 * Runs transfers on one thread that drives a curl multi handle. Requests from other threads land
 * in three queues under a mutex, and a wakeup makes the loop collect them. Each pass applies adds,
 * then cancels, then resumes, lets curl make progress, reports what completed and waits again. The
 * map of running transfers holds a reference to each one and needs no lock, because the destructor
 * touches it only after joining the thread.
 */
#include "tw-daemon/src/curl_multi.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tw-protocol/src/base/error.hpp"

namespace tarnwell {

namespace {

// Adds the extra trust anchor to each new TLS context.
CURLcode add_anchor(CURL*, void* ssl_ctx, void* anchor) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The store takes its own reference to the certificate, so the anchor stays owned by Impl and
  // can go into many contexts.
  if (!store || X509_STORE_add_cert(store, static_cast<X509*>(anchor)) != 1) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

using Transfers = std::vector<std::shared_ptr<CurlTransfer>>;

}  // namespace

CurlTransfer::~CurlTransfer() {
  if (easy) curl_easy_cleanup(easy);
}

struct CurlMulti::Impl {
  X509* anchor = nullptr;
  CURLM* multi = nullptr;
  std::mutex mu;
  Transfers incoming, cancels, resumes;                   // under mu
  bool stopping = false;                                  // under mu
  std::map<CURL*, std::shared_ptr<CurlTransfer>> running;  // transfer thread only
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      curl_multi_wakeup(multi);
      thread.join();
    }
    // The thread has been joined, so these handles may be touched here. Each must leave the multi
    // handle before clear(), which can drop the last reference and clean up the easy handle.
    for (auto& [easy, t] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
    if (multi) curl_multi_cleanup(multi);
    if (anchor) X509_free(anchor);
  }

  void hand(Transfers Impl::*list, std::shared_ptr<CurlTransfer> t) {
    {
      std::lock_guard lock(mu);
      (this->*list).push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  void finish(const std::shared_ptr<CurlTransfer>& t, CURLcode result) {
    curl_multi_remove_handle(multi, t->easy);
    running.erase(t->easy);
    t->finished(result);
  }

  void loop() {
    for (;;) {
      // Swapping under the lock and working without it lets finished() queue another transfer
      // without deadlocking on mu.
      Transfers add, drop, resume;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        add.swap(incoming);
        drop.swap(cancels);
        resume.swap(resumes);
      }
      // Adds go first so that an add and a cancel collected in the same pass still meet: the
      // cancel finds the handle in running.
      for (auto& t : add) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          t->finished(CURLE_FAILED_INIT);
          continue;
        }
        running.emplace(t->easy, t);
      }
      for (auto& t : drop)
        if (running.count(t->easy)) finish(t, CURLE_ABORTED_BY_CALLBACK);
      for (auto& t : resume)
        if (running.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = running.find(msg->easy_handle);
        if (it == running.end()) continue;
        // This copy keeps the transfer alive while finish() erases the map entry that `it` points
        // to.
        std::shared_ptr<CurlTransfer> t = it->second;
        finish(t, msg->data.result);
      }
      // A wakeup sent before this call makes it return at once, so a request queued during the
      // pass doesn't wait out the 1000 ms.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

CurlMulti::CurlMulti(const char* what, const std::optional<std::string>& extra_trust_pem, long max_connects)
    : impl_(std::make_unique<Impl>()) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) throw tw::Error(what, {curl_easy_strerror(init)});
  if (extra_trust_pem) {
    BIO* bio = BIO_new_mem_buf(extra_trust_pem->data(), static_cast<int>(extra_trust_pem->size()));
    impl_->anchor = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!impl_->anchor) throw tw::Error(what, {"the extra trust anchor is no PEM certificate"});
  }
  impl_->multi = curl_multi_init();
  if (!impl_->multi) throw tw::Error(what);
  if (max_connects > 0) curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, max_connects);
  Impl* self = impl_.get();
  // Started last, so the loop sees a complete Impl, and a throw above leaves no thread to join.
  impl_->thread = std::thread([self] { self->loop(); });
}

CurlMulti::~CurlMulti() = default;

void CurlMulti::secure(CURL* e) const {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->anchor) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_anchor);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl_->anchor);
  }
}

void CurlMulti::add(std::shared_ptr<CurlTransfer> t) { impl_->hand(&Impl::incoming, std::move(t)); }
void CurlMulti::cancel(std::shared_ptr<CurlTransfer> t) { impl_->hand(&Impl::cancels, std::move(t)); }
void CurlMulti::resume(std::shared_ptr<CurlTransfer> t) { impl_->hand(&Impl::resumes, std::move(t)); }

}  // namespace tarnwell
