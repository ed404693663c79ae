/*
 * Runs HTTP GETs on a curl transfer thread and hands their answers to coroutines. `Fetcher::get`
 * builds an easy handle, gives it to that thread and waits until curl's callbacks have recorded
 * the final header block; `Response::chunk` then drains the body that the callbacks queue. Both
 * sides meet in `Response::Transfer`, guarded by its mutex, and a one-slot channel tells the
 * waiting task to look again. The callbacks change the state first and wake second, so a waiter
 * that rechecks the fields after a wake misses nothing. Giving up early, in `get` or by dropping
 * the `Response`, marks the transfer aborted and cancels it.
 */
#include "tw-daemon/src/update/fetch.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "tw-daemon/src/curl_multi.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/sync.hpp"

namespace tarnwell::update {

namespace {

// The check comes before the append, so the queue can pass this by one callback: 4,194,303 queued
// bytes still take a 16,384-byte piece, and the next call pauses.
constexpr std::size_t kWindow = 4 * 1024 * 1024;     // unread body bytes before the transfer pauses
// Added so that the timer limits of `get` and `chunk` run out first and give their own messages:
// an idle limit of 30 s makes curl give up after 40 s.
constexpr auto kBackstop = std::chrono::seconds(10);  // curl's real-time limits beyond ours
constexpr long kMaxRedirects = 5;

const char kBuild[] = "cannot build the update client";

long whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
long millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// One transfer. Its fields under `mu` are written by the transfer thread's
// callbacks and read by the task that waits on it; every change that the
// task may wait for is followed by a wake.
struct Response::Transfer final : CurlTransfer {
  std::string url;
  char error[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  bool connected = false;
  bool headers_done = false;
  bool block_location = false;  // the current header block names a Location
  long status = 0;
  std::optional<std::uint64_t> length;
  std::string pending;  // body bytes not yet taken
  bool paused = false;
  bool ended = false;  // curl let go of the transfer; `result` holds how
  bool aborted = false;
  CURLcode result = CURLE_OK;
  std::uint64_t arrivals = 0;  // callbacks that brought bytes (headers or body)

  std::pair<tw::sync::Sender<char>, tw::sync::Receiver<char>> wake = tw::sync::channel<char>(1);

  // A full channel drops the new token, which loses nothing: one already waits, and the reader
  // goes by the fields under `mu`, not by the token.
  void notify() { wake.first.try_send('w'); }

  // Sets `ended` and `result` under one lock, so a reader that sees `ended` also sees the matching
  // result.
  void finished(CURLcode r) override {
    {
      std::lock_guard lock(mu);
      ended = true;
      result = r;
    }
    notify();
  }

  // Curl calls this when a connection is ready, before the request goes out. `connected` is never
  // set back, so connecting to a redirect's target counts against the idle limit, not the connect
  // limit.
  static int on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    {
      std::lock_guard lock(t->mu);
      t->connected = true;
    }
    t->notify();
    return CURL_PREREQFUNC_OK;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    // `prefix` must be lower case, since only the received line is lowered.
    auto starts = [&](std::string_view prefix) {
      if (line.size() < prefix.size()) return false;
      for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
      return true;
    };
    {
      std::lock_guard lock(t->mu);
      ++t->arrivals;
      if (starts("http/")) {
        t->block_location = false;  // a new header block begins
      } else if (starts("location:")) {
        t->block_location = true;
      } else if (line == "\r\n" || line == "\n") {
        // The blank line closes a header block, so the status and the Location flag are both known
        // by now. A 302 with a Location is skipped and the next block decides; a 304 without one
        // is the answer.
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        curl_off_t len = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        // An interim (1xx) answer, or a redirect that curl follows, is not the answer.
        if (code >= 200 && !(code >= 300 && code < 400 && t->block_location)) {
          t->headers_done = true;
          t->status = code;
          if (len >= 0) t->length = static_cast<std::uint64_t>(len);
        }
      }
    }
    t->notify();
    return n;
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    {
      std::lock_guard lock(t->mu);
      // Taking fewer bytes than offered makes curl fail the transfer, which stops it even if the
      // cancel has not got through yet.
      if (t->aborted) return 0;
      if (t->pending.size() >= kWindow) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // curl delivers the same bytes again once resumed
      }
      ++t->arrivals;
      t->headers_done = true;  // a body without a header block (HTTP/0.9 is refused by curl anyway)
      t->pending.append(data, n);
    }
    t->notify();
    return n;
  }

  // Waits for the next wake, at most `limit` (none: no limit). False when
  // the limit passed first.
  tw::Task<bool> wait(std::optional<std::chrono::nanoseconds> limit) {
    if (!limit) {
      auto got = co_await wake.second.recv();
      (void)got;
      co_return true;
    }
    auto op = wait_once(&wake.second);
    const bool woke = co_await tw::within(*limit, std::move(op));
    // True says only that a token came, perhaps one left from an earlier change, so callers must
    // loop and recheck the fields.
    co_return woke;
  }
  static tw::Task<void> wait_once(tw::sync::Receiver<char>* rx) {
    auto got = co_await rx->recv();
    (void)got;
  }
};

// The client: its options and the transfer thread (`CurlMulti`), which
// ends each transfer through `Response::Transfer::finished`.
struct Fetcher::Impl {
  // Must stay above `transfers`: members are initialised in declaration order, and `transfers`
  // reads `options.extra_trust_pem`.
  FetchOptions options;
  CurlMulti transfers{kBuild, options.extra_trust_pem};

  explicit Impl(FetchOptions o) : options(std::move(o)) {}

  std::shared_ptr<Response::Transfer> build(const std::string& url) {
    auto t = std::make_shared<Response::Transfer>();
    t->url = url;
    t->easy = curl_easy_init();
    if (!t->easy) throw tw::Error(kBuild);
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    const bool secure = url.size() >= 8 && curl_strnequal(url.c_str(), "https://", 8);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    transfers.secure(e);
    if (options.connect) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(*options.connect + kBackstop));
    if (options.idle) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, whole_seconds(*options.idle + kBackstop));
    }
    // Curl keeps the bare pointers set here and below, so the Transfer must outlive curl's use of
    // the handle.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Response::Transfer::on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    return t;
  }
};

namespace {

// Call this only once `ended` is set, as until then curl may still write `error`. An empty buffer
// falls back to curl's general text for the code.
tw::Error transfer_failed(Response::Transfer& t) {
  const std::string why = t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(t.result));
  return tw::Error("cannot fetch " + t.url, {why});
}

}  // namespace

Response::Response(std::shared_ptr<Fetcher> owner, std::shared_ptr<Transfer> t)
    : owner_(std::move(owner)), t_(std::move(t)) {
  // Copied once under the lock, so that `status()` and `declared_length()` need none.
  std::lock_guard lock(t_->mu);
  status_ = t_->status;
  length_ = t_->length;
}

Response::~Response() {
  bool done;
  {
    std::lock_guard lock(t_->mu);
    t_->aborted = true;
    done = t_->ended;
  }
  if (!done) owner_->impl_->transfers.cancel(t_);
}

void Response::check_status() const {
  if (status_ >= 400) throw tw::errorf("the release server answered {}", status_);
}

tw::Task<std::optional<std::string>> Response::chunk() {
  const std::optional<std::chrono::nanoseconds> idle = owner_->impl_->options.idle;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::unique_lock lock(t_->mu);
      // Queued bytes go out before an end or a failure is reported, so a transfer that breaks off
      // still delivers what had arrived.
      if (!t_->pending.empty()) {
        std::string out;
        out.swap(t_->pending);
        const bool resume = t_->paused;
        t_->paused = false;
        lock.unlock();
        // Done after the unlock, because unpausing can make curl call `on_body` at once, and that
        // takes `mu`.
        if (resume) owner_->impl_->transfers.resume(t_);
        co_return out;
      }
      if (t_->ended) {
        if (t_->result != CURLE_OK) throw transfer_failed(*t_);
        co_return std::nullopt;
      }
      seen = t_->arrivals;
    }
    const bool woke = co_await t_->wait(idle);
    if (!woke) {
      std::lock_guard lock(t_->mu);
      // Data may arrive just as the limit passes; only an unchanged count, an empty queue and no
      // end together mean silence.
      if (t_->arrivals == seen && t_->pending.empty() && !t_->ended)
        throw tw::errorf("no data from the release server for {} s", whole_seconds(*idle));
    }
  }
}

Fetcher::Fetcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Fetcher::~Fetcher() = default;

std::shared_ptr<Fetcher> Fetcher::create(FetchOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  return std::shared_ptr<Fetcher>(new Fetcher(std::move(impl)));
}

tw::Task<std::unique_ptr<Response>> Fetcher::get(std::string url) {
  auto t = impl_->build(url);
  // Until the answer is handed out, leaving here (an error, a time limit, a
  // cancelled caller) aborts the transfer.
  struct AbortUnlessKept {
    std::shared_ptr<Fetcher> owner;
    std::shared_ptr<Response::Transfer> t;
    bool kept = false;
    ~AbortUnlessKept() {
      if (kept) return;
      bool done;
      {
        std::lock_guard lock(t->mu);
        t->aborted = true;
        done = t->ended;
      }
      if (!done) owner->impl_->transfers.cancel(t);
    }
  } guard{shared_from_this(), t};
  impl_->transfers.add(t);
  for (;;) {
    bool connected = false;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(t->mu);
      if (t->headers_done) break;
      if (t->ended) {
        if (t->result != CURLE_OK) throw transfer_failed(*t);
        break;
      }
      connected = t->connected;
      seen = t->arrivals;
    }
    // Each pass starts the chosen limit afresh, so it bounds the time between two wakes, not the
    // whole request.
    const auto limit = connected ? impl_->options.idle : impl_->options.connect;
    const bool woke = co_await t->wait(limit);
    if (woke) continue;
    std::lock_guard lock(t->mu);
    // Something may have happened between the timeout and this lock. A connection made just then,
    // for example, goes round again under the idle limit instead of failing.
    if (t->connected != connected || t->arrivals != seen || t->ended) continue;
    if (!connected) throw tw::errorf("no connection to the release server within {} s", whole_seconds(*limit));
    throw tw::errorf("no data from the release server for {} s", whole_seconds(*limit));
  }
  std::unique_ptr<Response> out(new Response(shared_from_this(), t));
  // Set only once the Response exists, since its destructor then takes over the duty to cancel.
  guard.kept = true;
  co_return out;
}

tw::Task<std::string> read_limited(Response& response, std::uint64_t limit) {
  response.check_status();
  if (auto declared = response.declared_length(); declared && *declared > limit)
    throw tw::Error("release metadata too large");
  std::string body;
  for (;;) {
    auto piece = co_await response.chunk();
    if (!piece) break;
    // Needed besides the check above, since a server may declare no length. With a limit of 100,
    // 90 bytes plus 10 pass, while 90 plus 11 throw before the append.
    if (body.size() + piece->size() > limit) throw tw::Error("release metadata too large");
    body += *piece;
  }
  co_return body;
}

}  // namespace tarnwell::update
