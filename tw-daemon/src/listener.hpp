#pragma once
// The daemon's HTTP listener: the configured `listen` address, the loopback
// rule and the bind. The panel server that runs on it is http/http.hpp.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace tarnwell::listener {

using tcp = boost::asio::ip::tcp;

// An IPv4 address and port ("127.0.0.1:7878") or an IPv6 address in brackets
// and port ("[::1]:7878"); host names are refused with "invalid listen
// address {listen}".
tcp::endpoint parse(std::string_view listen);

// The address as text: "127.0.0.1:7878", "[::1]:7878".
std::string to_text(const tcp::endpoint& ep);

// IPv4 with first octet 127, or exactly ::1.
bool is_loopback(const tcp::endpoint& ep);

// Binds a listening socket on `ep` for `ex`; "cannot bind {addr}" with the system error.
std::shared_ptr<tcp::acceptor> bind(const tcp::endpoint& ep, boost::asio::any_io_executor ex);

}  // namespace tarnwell::listener
