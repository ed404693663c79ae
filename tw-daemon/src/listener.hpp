#pragma once
// The daemon's HTTP listener: the configured `listen` address, the loopback
// rule, the bind, and the panel server that runs on it until the shutdown
// signal.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell {
struct App;
}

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

// Serves the panel on `acceptor` until it is closed. Until the panel server
// exists every request is answered "503 Service Unavailable".
tw::Task<void> serve_panel(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<App> app);

}  // namespace tarnwell::listener
