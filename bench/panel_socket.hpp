#pragma once
// A blocking client of the panel's /ws over loopback for the benchmarks:
// connected with TCP_NODELAY, upgraded with the panel's Origin and the
// given session cookie (none when empty), messages up to 64 MiB.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <string>

namespace tw_bench {

struct PanelSocket {
  PanelSocket(unsigned short port, const std::string& cookie) : ws(io) {
    namespace websocket = boost::beast::websocket;
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([cookie, port](websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port));
      if (!cookie.empty()) req.set(boost::beast::http::field::cookie, cookie);
    }));
    ws.read_message_max(std::size_t{64} << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws.text(true);
  }
  // The next message's text.
  std::string read() {
    buf.consume(buf.size());
    ws.read(buf);
    return boost::beast::buffers_to_string(buf.cdata());
  }
  // Sends `request` and reads until the text that answers it (a response
  // or an error), which it returns; events in between are passed over.
  std::string ask(const std::string& request) {
    ws.write(boost::asio::buffer(request));
    for (;;) {
      std::string text = read();
      if (text.find("\"kind\":\"response\"") != std::string::npos || text.find("\"error\"") != std::string::npos)
        return text;
    }
  }

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
  boost::beast::flat_buffer buf;
};

}  // namespace tw_bench
