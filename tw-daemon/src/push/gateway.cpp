/*
 * Signs requests with the push key, sends them over libcurl and turns each answer into a value or
 * a thrown error. The calling task builds a shared Transfer, hands it to the transfer thread and
 * reads it again once the thread has fired its channel; if the time limit passes first, the
 * transfer is aborted. Both push and disarm go through send, which signs the request and sorts the
 * replies, while the health query builds its own unsigned transfer. The URL is checked before a
 * client exists, so later code only joins base and path.
 */
#include "tw-daemon/src/push/gateway.hpp"

#include <curl/curl.h>

#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <vector>

#include "tw-daemon/src/curl_multi.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/base/url.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::push {

namespace asio = boost::asio;
namespace crypto = tw_protocol::push::crypto;
namespace json = tw_protocol::json;

namespace {

constexpr std::size_t kBodyCap = 64 * 1024;    // reply bytes kept; more ends the transfer
constexpr std::size_t kDetailChars = 200;      // characters of an error reply quoted
constexpr auto kBackstop = std::chrono::seconds(10);  // curl's real-time limit beyond ours

const char kUnreachable[] = "push gateway unreachable";
// The same text that read_reply in the header puts on an unreadable 2xx reply, so an oversized
// reply and a malformed one read alike to the caller.
const char kUnexpected[] = "unexpected push gateway reply";

tw::Error url_refused() { return tw::Error("push_gateway_url must be an https address"); }

// The detail of an error reply: at most 200 characters, control characters
// written as escapes so the text stays on one line.
std::string detail_of(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < kDetailChars; ++n) {
    const std::size_t at = i;
    const char32_t c = tw::next_code_point(text, i);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else out.append(tw::lossy_utf8(text.substr(at, i - at)));
  }
  return out;
}

// "404 Not Found"; a code without a standard reason phrase reads
// "<unknown status code>".
std::string status_text(long status) {
  static const std::map<long, std::string_view> reasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  // Codes below 100 are padded to three digits, so 0 reads "000 <unknown status code>".
  auto it = reasons.find(status);
  return fmt::format("{:03} {}", status, it == reasons.end() ? std::string_view("<unknown status code>") : it->second);
}

// Lets send tell a 404 written by the gateway from one produced elsewhere, such as a proxy's HTML
// page. {} passes; an array, a number or text that does not parse gives false. The empty reply is
// accepted by a separate test in send.
bool json_object(std::string_view text) {
  try {
    return json::parse(text).is_object();
  } catch (const tw::Error&) {
    return false;
  }
}

// One transfer: built by the requesting task, run by the transfer thread,
// read again by the task once `done` fired. `done` is our own channel rather
// than an Asio one: the thread may finish a transfer while the runtime is
// shutting down, after the runtime threw the waiting task away, and a Boost
// 1.81 channel then still believes that task is parked and follows a null
// wait.
struct Transfer final : CurlTransfer {
  // Owned here: curl keeps only the pointer, so the list has to live as long as the transfer.
  curl_slist* headers = nullptr;
  std::string body;                       // request body (curl reads it in place)
  std::string reply;                      // reply body, at most kBodyCap bytes
  // Set when the cap ended the transfer. result then holds an error although the status is valid,
  // so send looks at this flag before calling the gateway unreachable.
  bool over_cap = false;
  CURLcode result = CURLE_OK;
  long status = 0;
  char error[CURL_ERROR_SIZE] = {};
  // Set before done fires, so a task woken by done finds it true and run's guard does not cancel a
  // finished transfer.
  std::atomic<bool> ended{false};
  std::pair<tw::sync::Sender<char>, tw::sync::Receiver<char>> done = tw::sync::channel<char>(1);

  ~Transfer() override {
    if (headers) curl_slist_free_all(headers);
  }

  // Called when the transfer is over. The result and status are stored first, then ended, and done
  // fires last, because the waiting task may read all of them as soon as it wakes. The channel has
  // room for the one value sent, so it can be stored even when nobody is receiving.
  void finished(CURLcode r) override {
    result = r;
    // For these two results status stays 0.
    if (r != CURLE_ABORTED_BY_CALLBACK && r != CURLE_FAILED_INIT) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    ended = true;
    done.first.try_send('d');
  }

  // curl's write callback. Returning a count other than the one offered makes curl stop with a
  // write error.
  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    // A chunk that would cross the cap is dropped whole: with 65,000 bytes kept, a chunk of 536
    // still fits and one of 537 ends the transfer.
    if (t->reply.size() + n > kBodyCap) {
      t->over_cap = true;
      return 0;  // ends the transfer
    }
    t->reply.append(data, n);
    return n;
  }
};

}  // namespace

// The client: its settings and the transfer thread (`CurlMulti`), which
// finishes each transfer by firing its `done`.
struct Gateway::Impl {
  std::string base_url;
  std::string key_text;
  SigningKey key;
  // Declared before transfers, whose initializer reads extra_trust_pem from it; members are
  // initialized in declaration order.
  GatewayOptions options;
  // Keeps the connections of a burst of deliveries open for the next one.
  CurlMulti transfers{"cannot build the push gateway client", options.extra_trust_pem, 32L};

  Impl(const SigningKey& k, GatewayOptions o) : key(k), options(std::move(o)) {}

  // A transfer of `method` to the base URL and `path`, ready to run.
  std::shared_ptr<Transfer> build(const std::string& method, const std::string& path,
                                  std::string body, const std::vector<std::string>& headers,
                                  std::chrono::nanoseconds limit) {
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) throw tw::Error("cannot build the push gateway client");
    // POSTFIELDS does not copy the data, so the body moves into the Transfer before curl is given
    // its address.
    t->body = std::move(body);
    CURL* e = t->easy;
    const std::string url = base_url + path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Plain http stays allowed here because check_gateway_url accepts it for loopback hosts.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
    // A redirect is not followed, since the signature covers this method and path; send reports a
    // 3xx as an error status.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    transfers.secure(e);
    // With the default limit of 20 s curl gets 30,000 ms, so the limit in run normally passes
    // first.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit + kBackstop).count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      // The explicit size keeps curl from measuring the body as a C string, which would stop at a
      // zero byte.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
    // POSTFIELDS already selects POST, so PUT and PATCH need their name set over it, and DELETE
    // needs it over the default GET.
    if (method != "GET" && method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Our headers only: no Accept, no Expect, and our content-type in place of curl's form type.
    for (const char* off : {"Accept:", "Expect:"}) t->headers = curl_slist_append(t->headers, off);
    for (const std::string& h : headers) t->headers = curl_slist_append(t->headers, h.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    return t;
  }

  // Runs `t` within `limit`; false when the limit passed (the transfer is
  // then aborted). A task cancelled meanwhile aborts it as well.
  tw::Task<bool> run(std::shared_ptr<Transfer> t, std::chrono::nanoseconds limit) {
    // Lives in the coroutine frame, so it runs on a normal return, after the limit and when the
    // waiting task is destroyed. It is built before the transfer is added, leaving no moment in
    // which a running transfer has no guard.
    struct AbortUnfinished {
      Impl* impl;
      std::shared_ptr<Transfer> t;
      ~AbortUnfinished() {
        if (!t->ended) impl->transfers.cancel(t);
      }
    } guard{this, t};
    transfers.add(t);
    co_return co_await tw::within(limit, wait_done(t));
  }
  // Takes the shared pointer by value, so the channel outlives the wait.
  static tw::Task<void> wait_done(std::shared_ptr<Transfer> t) {
    auto fired = co_await t->done.second.recv();
    (void)fired;
  }
};

Gateway::Gateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Gateway::~Gateway() = default;

const std::string& Gateway::base_url() const noexcept { return impl_->base_url; }
const std::string& Gateway::key_text() const noexcept { return impl_->key_text; }

void check_gateway_url(std::string_view url) {
  auto parsed = tw::parse_absolute_url(url);
  if (!parsed) throw url_refused();
  if (parsed->scheme_id() == boost::urls::scheme::https) return;
  if (parsed->scheme_id() != boost::urls::scheme::http) throw url_refused();
  bool loopback = false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      loopback = parsed->host_ipv4_address().is_loopback();
      break;
    case boost::urls::host_type::ipv6:
      loopback = parsed->host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name: {
      std::string host = parsed->host();
      for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      loopback = host == "localhost";
      break;
    }
    // Other host forms leave loopback false and are refused.
    default:
      break;
  }
  if (!loopback) throw url_refused();
}

// A slash is not a pchar, so the handle stays one path segment: "a/b" gives /v1/register/a%2Fb.
std::string register_path(std::string_view handle) {
  return "/v1/register/" + boost::urls::encode(handle, boost::urls::pchars);
}

std::shared_ptr<Gateway> Gateway::create(std::string_view url, const SigningKey& key, GatewayOptions options) {
  // Comes first, so a refused URL throws before any client is built.
  check_gateway_url(url);
  auto impl = std::make_unique<Impl>(key, std::move(options));
  impl->base_url = std::string(url);
  while (!impl->base_url.empty() && impl->base_url.back() == '/') impl->base_url.pop_back();
  impl->key_text = crypto::encode_b64(crypto::bytes(key.public_key()));
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Gateway>(new Gateway(std::move(impl)));
}

tw::Task<std::optional<std::string>> Gateway::send(std::string method, std::string path, std::string body) {
  Impl& g = *impl_;
  const int64_t now_ms = tw::now_ms();
  if (now_ms < 0) throw tw::Error("the system clock is before 1970");
  // Whole seconds: 1700000000123 ms is signed and sent as 1700000000.
  const auto ts = static_cast<std::uint64_t>(now_ms / 1000);
  std::array<std::uint8_t, 16> nonce_bytes;
  tw::random_bytes(nonce_bytes.data(), nonce_bytes.size());
  const std::string nonce = crypto::hex(crypto::bytes(nonce_bytes));
  // The signature covers the path without the base URL, and the body before it is moved into the
  // transfer. The headers below must repeat exactly this ts and nonce.
  const crypto::Signature sig = g.key.sign(crypto::request_message(method, path, ts, nonce, body));
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    throw tw::errorf("invalid HTTP method {}", method);
  const std::vector<std::string> headers = {
      "x-tw-key: " + g.key_text,
      "x-tw-ts: " + std::to_string(ts),
      "x-tw-nonce: " + nonce,
      "x-tw-sig: " + crypto::encode_b64(crypto::bytes(sig)),
      "content-type: application/json",
  };
  auto t = g.build(method, path, std::move(body), headers, g.options.limit);
  if (!co_await g.run(t, g.options.limit))
    throw tw::Error(kUnreachable, {fmt::format("no answer within {} s",
                                               std::chrono::duration_cast<std::chrono::seconds>(g.options.limit).count())});
  // An oversized reply passes on, as its status still decides the outcome. curl's own message is
  // preferred; the buffer starts zeroed, so an empty one falls back to the general text for the
  // code.
  if (t->result != CURLE_OK && !t->over_cap)
    throw tw::Error(kUnreachable, {t->error[0] ? std::string(t->error) : std::string(curl_easy_strerror(t->result))});
  const long status = t->status;
  if (status == 204) co_return std::nullopt;
  // Only an empty or JSON object reply means an unknown handle; a 404 with other content ends in
  // the general error below.
  if (status == 404 && !t->over_cap && (t->reply.empty() || json_object(t->reply))) throw GatewayError::unknown_handle();
  if (status >= 200 && status < 300) {
    if (t->over_cap) throw tw::Error(kUnexpected, {fmt::format("the reply is larger than {} bytes", kBodyCap)});
    co_return std::move(t->reply);
  }
  std::string detail;
  // An oversized error reply is reported by status alone, with an empty detail. Otherwise an
  // "error" string is quoted, so a 401 with {"error":"bad key"} ends in "401 Unauthorized: bad
  // key", and anything else is quoted as it came.
  if (!t->over_cap) {
    detail = t->reply;
    try {
      const json::Value v = json::parse(t->reply);
      if (v.is_object())
        if (auto it = v.find("error"); it != v.end() && it->is_string()) detail = it->get<std::string>();
    } catch (const tw::Error&) {
    }
  }
  throw tw::errorf("push gateway answered {}: {}", status_text(status), detail_of(detail));
}

tw::Task<gw::PushOutcome> Gateway::push(gw::GatewayPush message) {
  auto sent = request<gw::GatewayPushResult>("POST", "/v1/push", message);
  try {
    std::optional<gw::GatewayPushResult> reply = co_await std::move(sent);
    // No reply value means a 204, which counts as sent.
    co_return reply ? reply->outcome : gw::PushOutcome::Sent;
  } catch (const GatewayError&) {
    co_return gw::PushOutcome::Unregistered;
  }
}

tw::Task<void> Gateway::disarm() { co_await request<json::Value>("DELETE", "/v1/heartbeat"); }

tw::Task<bool> Gateway::supports_seal_v2() {
  Impl& g = *impl_;
  try {
    auto t = g.build("GET", "/healthz", std::string(), {}, g.options.health_limit);
    if (!co_await g.run(t, g.options.health_limit)) co_return false;
    // A 204 has no record to read, and a reply over the cap shows up as a result other than
    // CURLE_OK; both count as no support.
    if (t->result != CURLE_OK || t->status < 200 || t->status >= 300 || t->status == 204) co_return false;
    co_return json::read_text<gw::Health>(t->reply).seal_v2;
  } catch (const tw::Error&) {
    co_return false;
  }
}

}  // namespace tarnwell::push
