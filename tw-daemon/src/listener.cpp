/*
 * Turns the text of a listen address into an endpoint, and an endpoint into an open, listening
 * acceptor. Parsing is strict and looks no names up: parse_endpoint answers nullopt for whatever
 * does not fit, and parse turns that into an exception. bind names the address in its error
 * through to_text, which writes the same form that parse reads.
 */
#include "tw-daemon/src/listener.hpp"

#include <charconv>

#include "tw-protocol/src/base/error.hpp"

namespace tarnwell::listener {
namespace asio = boost::asio;

namespace {

std::optional<tcp::endpoint> parse_endpoint(std::string_view s) {
  std::string_view host, port;
  bool v6 = false;
  if (!s.empty() && s.front() == '[') {
    // For "[::1]:7878" the bracket closes at 4, so the host is the three characters from 1 and the
    // port starts at 6.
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
  // Checking digits and length first leaves from_chars nothing to fail on: the value is at most
  // 99999, and the range test below cuts off the rest.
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
  // Running up to i == size makes a trailing dot yield an empty last part, so "1.2.3." is refused.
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
  // Parts up to 999 get this far; those above 255 are refused here.
  auto a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(a, static_cast<unsigned short>(p));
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
  // Has to precede bind, where the option takes effect; it lets a restarted daemon take a port
  // whose old connections are still in TIME_WAIT.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(1024, ec);
  if (ec) throw tw::sys_error(ec.value()).context(fmt::format("cannot bind {}", to_text(ep)));
  return acceptor;
}

}  // namespace tarnwell::listener
