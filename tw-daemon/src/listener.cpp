#include "tw-daemon/src/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

#include "tw-daemon/src/app.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tarnwell::listener {
namespace asio = boost::asio;

namespace {

std::optional<tcp::endpoint> parse_endpoint(std::string_view s) {
  std::string_view host, port;
  bool v6 = false;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    v6 = true;
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned p = 0;
  std::from_chars(port.data(), port.data() + port.size(), p);
  if (p > 65535) return std::nullopt;
  boost::system::error_code ec;
  if (v6) {
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a, static_cast<unsigned short>(p));
  }
  // Four decimal parts without leading zeros, nothing else.
  int parts = 0;
  for (size_t i = 0; i <= host.size();) {
    size_t dot = host.find('.', i);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view part = host.substr(i, dot - i);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        (part.size() > 1 && part[0] == '0'))
      return std::nullopt;
    ++parts;
    i = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  auto a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(a, static_cast<unsigned short>(p));
}

tw::Task<void> answer_unavailable(tcp::socket sock) {
  asio::streambuf buf(16 * 1024);
  auto [ec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  static constexpr std::string_view reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
      "Connection: close\r\n\r\nthe panel is not served\n";
  co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

tcp::endpoint parse(std::string_view listen) {
  if (auto ep = parse_endpoint(listen)) return *ep;
  throw tw::Error(fmt::format("invalid listen address {}", listen), {"invalid socket address syntax"});
}

std::string to_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool is_loopback(const tcp::endpoint& ep) {
  if (ep.address().is_v4()) return ep.address().to_v4().to_bytes()[0] == 127;
  return ep.address().to_v6() == asio::ip::address_v6::loopback();
}

std::shared_ptr<tcp::acceptor> bind(const tcp::endpoint& ep, asio::any_io_executor ex) {
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(1024, ec);
  if (ec) throw tw::sys_error(ec.value()).context(fmt::format("cannot bind {}", to_text(ep)));
  return acceptor;
}

tw::Task<void> serve_panel(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<App> app) {
  (void)app;
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (!acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: give the system a moment.
      tw::Timer pause(acceptor->get_executor());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto ex = sock.get_executor();
    tw::spawn(ex, answer_unavailable(std::move(sock)), "panel connection");
  }
}

}  // namespace tarnwell::listener
