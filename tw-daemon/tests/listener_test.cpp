/*
 * Checks the address parser against a table of accepted and refused spellings, then takes one
 * acceptor through bind, a real HTTP request and close. In the second test the server coroutine
 * runs on the runtime while the test thread acts as a blocking client. Closing the acceptor ends
 * the coroutine, whose completion handler stops the runtime so that the thread can be joined.
 */
#include "tw-daemon/src/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace TW_UNIT_ID {

namespace listener = tarnwell::listener;
namespace asio = boost::asio;

namespace {

TEST(Listener, ParsesSocketAddressesOnly) {
  struct Case {
    std::string text;
    std::string parsed;  // empty: refused
    // Not looked at for refused rows, which leave the loop before this check.
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:7878", "127.0.0.1:7878", true},
      {"127.0.0.2:7878", "127.0.0.2:7878", true},
      {"[::1]:7878", "[::1]:7878", true},
      {"0.0.0.0:7878", "0.0.0.0:7878", false},
      {"[::]:7878", "[::]:7878", false},
      {"192.168.1.4:0", "192.168.1.4:0", false},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", false},
      {"localhost:7878", "", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1:", "", false},
      {"127.0.0.1:65536", "", false},
      {"127.0.0.1:-1", "", false},
      {"127.1:80", "", false},
      {"127.0.0.01:80", "", false},
      {"::1:7878", "", false},
      {"[::1]7878", "", false},
      {" 127.0.0.1:80", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.parsed.empty()) {
      try {
        listener::parse(c.text);
        ADD_FAILURE() << "parsed";
      } catch (const tw::Error& e) {
        EXPECT_EQ(e.message(), "invalid listen address " + c.text);
        EXPECT_EQ(e.causes().size(), 1u);
      }
      continue;
    }
    auto ep = listener::parse(c.text);
    EXPECT_EQ(listener::to_text(ep), c.parsed);
    EXPECT_EQ(listener::is_loopback(ep), c.loopback);
  }
}

TEST(Listener, BindsAndAnswersUntilClosed) {
  tw::Runtime rt(2, 1);
  // Port 0 lets the system pick a free port, so the number has to be read back from the acceptor.
  auto acceptor = listener::bind(listener::parse("127.0.0.1:0"), rt.executor());
  const auto port = acceptor->local_endpoint().port();
  ASSERT_NE(port, 0);
  try {
    listener::bind(listener::parse(fmt::format("127.0.0.1:{}", port)), rt.executor());
    ADD_FAILURE() << "bound twice";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), fmt::format("cannot bind 127.0.0.1:{}", port));
    EXPECT_EQ(e.causes().size(), 1u);
  }

  bool served = false;
  auto strand = asio::make_strand(rt.executor());
  asio::co_spawn(strand, tarnwell::http::serve(acceptor, std::make_shared<tarnwell::http::Panel>()),
                 [&](std::exception_ptr e) {
                   // Written on the runtime's side and read only after the join, so it needs no
                   // lock.
                   served = !e;
                   rt.stop();
                 });
  std::thread t([&] { rt.run(); });

  asio::io_context client;
  asio::ip::tcp::socket s(client);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the server closes, which the request's "Connection: close" asks for; `ec` takes
  // the end-of-file that would otherwise throw.
  asio::read(s, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply.rfind("HTTP/1.1 421 ", 0), 0u) << reply;  // the panel's guard answers

  // Posted to the strand because the coroutine uses the acceptor there, and an asio acceptor must
  // not be used from two threads at once.
  asio::post(strand, [acceptor] { acceptor->close(); });
  t.join();
  EXPECT_TRUE(served);
}

}  // namespace

}  // namespace TW_UNIT_ID
