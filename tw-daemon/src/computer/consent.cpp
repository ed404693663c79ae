// Consent requests and the registry of approval handles.
#include "tw-daemon/src/computer/consent.hpp"

#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tarnwell::computer::consent {

namespace json = tw_protocol::json;

// Carries a consent question from the computer-tools process to the daemon and lets the daemon
// work out who asked. On the daemon's side, issue files a random handle under an agent id and
// agent_of looks it up, both over a mutex-guarded map that each scope's deleter also reaches to
// withdraw its entry. On the asking side, connect settles on a loopback endpoint and returns a
// client whose check posts the request as JSON, with the handle as bearer token, and blocks until
// an answer, a failure or the time limit.
const json::Record<Request> kRequest{"Request",
                                     {
                                         json::required<&Request::identity>("identity"),
                                         json::required<&Request::name>("name"),
                                         json::required<&Request::control>("control"),
                                     }};
TW_JSON_RECORD(Request, kRequest)

namespace {

constexpr std::size_t kMaxText = 256;

// Blank and empty text both fail, since visible turns true only on a character that is not white
// space. The loop has no step of its own and relies on next_code_point to move i. The limit counts
// bytes: 85 three-byte characters (255) fit, 86 (258) do not.
bool valid_text(std::string_view s) {
  if (s.size() > kMaxText) return false;
  bool visible = false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = tw::next_code_point(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (!tw::is_white_space(c)) visible = true;
  }
  return visible;
}

}  // namespace

void Request::validate() const {
  if (!valid_text(identity) || !valid_text(name)) throw tw::Error("invalid application identity");
}

Registry::Registry() : st_(std::make_shared<State>()) {}

std::shared_ptr<agents::ConsentScope> Registry::issue(const std::string& agent_id) {
  std::string handle = tw::random_token(32);
  {
    std::lock_guard lk(st_->mu);
    st_->agents[handle] = agent_id;
  }
  // The deleter holds the state weakly, so a scope may outlive the registry without keeping the
  // map alive; it then finds nothing to erase.
  std::weak_ptr<State> weak = st_;
  return std::shared_ptr<agents::ConsentScope>(new agents::ConsentScope{agent_id, handle},
                                               [weak](agents::ConsentScope* scope) {
                                                 if (auto st = weak.lock()) {
                                                   // Declared after st, the lock is released first, so
                                                   // the mutex still exists when it is unlocked even if
                                                   // st is the last owner.
                                                   std::lock_guard lk(st->mu);
                                                   st->agents.erase(scope->handle);
                                                 }
                                                 delete scope;
                                               });
}

// Returns a copy, because a scope's deleter may erase the entry as soon as the lock is released.
std::optional<std::string> Registry::agent_of(std::string_view handle) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->agents.find(std::string(handle));
  if (it == st_->agents.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnwell::computer::consent

// ---- The client of the computer-tools process ---------------------------------------

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tw-daemon/src/listener.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tarnwell::computer::consent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class HttpClient final : public Client {
 public:
  HttpClient(tcp::endpoint daemon, std::string handle) : daemon_(daemon), handle_(std::move(handle)) {}

  int check(const Request& request) override {
    http::request<http::string_body> req{http::verb::post, "/internal/computer-consent", 11};
    req.set(http::field::host, listener::to_text(daemon_));
    req.set(http::field::authorization, "Bearer " + handle_);
    req.set(http::field::content_type, "application/json");
    req.body() = json::write_text(request);
    req.prepare_payload();

    beast::tcp_stream stream(io_);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // the head is all we read
    boost::system::error_code failure;
    const char* step = "cannot reach the daemon for approval";
    // The whole exchange runs under one limit on tw::Timer (so tests move
    // it on virtual time); when it passes, the socket is closed under the
    // pending operation.
    tw::Timer limit(io_.get_executor());
    // cancel cannot recall a timer handler that is already queued, so finished makes that handler
    // do nothing. late lets the error say "timed out" instead of naming the abort that closing the
    // socket causes.
    bool late = false, finished = false;
    limit.expires_after(kAnswerLimit);
    limit.async_wait([&](boost::system::error_code ec) {
      if (ec || finished) return;
      late = true;
      stream.close();
    });
    // Each path through the exchange ends here once. Without the cancel, run would stay busy until
    // the limit passed, even after a quick answer.
    auto end = [&](boost::system::error_code ec) {
      failure = ec;
      finished = true;
      limit.cancel();
    };
    stream.async_connect(daemon_, [&](boost::system::error_code ec) {
      if (ec) return end(ec);
      // One small request waits for one small answer: no Nagle wait.
      boost::system::error_code ignored;
      stream.socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      step = "cannot send the approval request";
      http::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
        if (ec) return end(ec);
        step = "no answer to the approval request";
        http::async_read_header(stream, buffer, answer, [&](boost::system::error_code ec, std::size_t) { end(ec); });
      });
    });
    // A finished run leaves the context stopped, so without this a second check would return from
    // run at once. run returns only when no handler is left, which keeps the locals captured by
    // reference valid.
    io_.restart();
    io_.run();
    if (failure) throw tw::Error(step, {late ? "timed out" : failure.message()});
    return static_cast<int>(answer.get().result_int());
  }

 private:
  asio::io_context io_{1};
  tcp::endpoint daemon_;
  std::string handle_;
};

}  // namespace

std::shared_ptr<Client> connect(std::string_view listen, std::string handle) {
  tcp::endpoint ep;
  try {
    ep = listener::parse(listen);
  } catch (const tw::Error& e) {
    std::vector<std::string> causes{e.message()};
    causes.insert(causes.end(), e.causes().begin(), e.causes().end());
    throw tw::Error("invalid daemon listen address", std::move(causes));
  }
  if (ep.address().is_unspecified())
    ep.address(ep.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                     : asio::ip::address(asio::ip::address_v6::loopback()));
  if (!listener::is_loopback(ep)) throw tw::Error("computer tool approval requires a local daemon");
  return std::make_shared<HttpClient>(ep, std::move(handle));
}

}  // namespace tarnwell::computer::consent
