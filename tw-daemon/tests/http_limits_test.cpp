// The panel server's limits under local clients that try to starve the
// owner: every loopback address counted as one, signed-in connections kept
// ahead of anonymous ones, descriptors kept for the rest of the daemon, and
// the bytes held for request bodies bounded. Real sockets throughout; the
// clients take source addresses 127.0.0.2 and up, as another local user can.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>
#include <future>
#include <thread>

#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace TW_UNIT_ID {

namespace {

namespace http = tarnwell::http;
namespace auth = tarnwell::auth;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Waits (without sleeping) until `ready` holds, at most 20 s of real time.
template <class F>
bool limits_eventually(F ready) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

asio::ip::address limits_source(int i) { return asio::ip::make_address("127.0.0." + std::to_string(2 + i % 8)); }

class PanelLimits : public ::testing::Test {
 protected:
  void start(http::Limits limits) {
    auto panel = std::make_shared<http::Panel>();
    panel->auth = std::make_shared<auth::Auth>(store_, 86400s);
    panel->csp = http::content_security_policy(panel->assets);
    auth_ = panel->auth;
    token_ = auth_->new_session(asio::ip::make_address("127.0.0.1"), std::nullopt);
    strand_.emplace(asio::make_strand(rt_.executor()));
    acceptor_ = tarnwell::listener::bind(tarnwell::listener::parse("127.0.0.1:0"), *strand_);
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(*strand_, http::serve(acceptor_, panel, limits, load_),
                   [this](std::exception_ptr) { served_.set_value(); });
    thread_ = std::thread([this] { rt_.run(); });
  }
  void TearDown() override {
    held_.clear();
    if (!acceptor_) return;
    asio::post(*strand_, [a = acceptor_] { a->close(); });
    served_.get_future().get();
    rt_.stop();
    thread_.join();
  }
  tcp::socket connect_from(const asio::ip::address& source) {
    tcp::socket s(client_);
    s.open(tcp::v4());
    s.bind({source, 0});
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    return s;
  }
  // One request on `s`, keeping the connection; the answer's head and body.
  static std::string ask(tcp::socket& s, std::string_view request) {
    asio::write(s, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    const size_t head = asio::read_until(s, asio::dynamic_buffer(reply), "\r\n\r\n", ec);
    if (ec) return "";
    const auto at = reply.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(reply.substr(at + 16));
    if (reply.size() < head + length) asio::read(s, asio::dynamic_buffer(reply), asio::transfer_exactly(head + length - reply.size()), ec);
    return reply;
  }
  std::string health(bool signed_in) const {
    return std::string("GET /api/health HTTP/1.1\r\nHost: localhost\r\n") +
           (signed_in ? "Cookie: tw_session=" + token_ + "\r\n" : "") + "\r\n";
  }
  static bool closed_soon(tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    char c;
    return ::recv(s.native_handle(), &c, 1, 0) <= 0;
  }
  static bool open_now(tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  tw::TempDir dir_{"panel-limits"};
  tarnwell::store::Store store_ = tarnwell::store::Store::open((dir_.path() / "tarnwell.db").string());
  std::shared_ptr<auth::Auth> auth_;
  std::string token_;
  std::shared_ptr<http::Load> load_ = std::make_shared<http::Load>();
  tw::Runtime rt_{2, 2};
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::promise<void> served_;
  std::thread thread_;
  unsigned short port_ = 0;
  asio::io_context client_;
  std::vector<tcp::socket> held_;
};

TEST(PanelLimitKey, EveryLoopbackAddressIsOneClient) {
  struct Case {
    const char* peer;
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},       {"127.0.0.2", "127.0.0.1"},          {"127.255.255.254", "127.0.0.1"},
      {"::1", "127.0.0.1"},             {"::ffff:127.0.0.9", "127.0.0.1"},   {"::ffff:10.0.0.1", "10.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},         {"2001:db8::1", "2001:db8::1"},      {"0.0.0.0", "0.0.0.0"},
      {"128.0.0.1", "128.0.0.1"},       {"::2", "::2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(http::limit_key(asio::ip::make_address(c.peer)), asio::ip::make_address(c.key)) << c.peer;
}

// Idle connections spread over 127.0.0.2-9 share one cap of readers; the
// owner's signed-in connection outlives them and a new one of the owner's
// takes the place of the oldest anonymous one.
TEST_F(PanelLimits, IdleFloodFromLoopbackLeavesTheOwnerServed) {
  http::Limits limits;
  limits.max_connections = 16;
  limits.max_reading_per_address = 8;
  start(limits);
  auto owner = connect_from(asio::ip::make_address("127.0.0.1"));
  ASSERT_EQ(ask(owner, health(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(limits_eventually([&] { return load_->signed_in.load() == 1; }));

  for (int i = 0; i < 100; ++i) held_.push_back(connect_from(limits_source(i)));
  // All but the newest 8 were closed: the eight addresses count as one.
  for (size_t i = 0; i + 8 < held_.size() - 1; ++i) ASSERT_TRUE(closed_soon(held_[i])) << i;
  ASSERT_TRUE(limits_eventually([&] { return load_->connections.load() == 9; }));
  for (size_t i = held_.size() - 8; i < held_.size(); ++i) EXPECT_TRUE(open_now(held_[i])) << i;

  // The owner's kept-alive connection is still served, and so is a new one.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(ask(owner, health(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
  auto fresh = connect_from(asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(ask(fresh, health(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(load_->signed_in.load(), 2u);
}

// Past the anonymous cap a newcomer takes the place of the oldest connection
// waiting for a head; when every anonymous connection is busy (here reading
// a slow body), the newcomer is closed. Signed-in ones are neither counted
// nor displaced.
TEST_F(PanelLimits, TotalCapDisplacesTheOldestIdleAnonymous) {
  http::Limits limits;
  limits.max_connections = 3;
  start(limits);
  auto owner = connect_from(asio::ip::make_address("127.0.0.1"));
  ASSERT_EQ(ask(owner, health(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
  for (int i = 0; i < 3; ++i) held_.push_back(connect_from(limits_source(i)));
  ASSERT_TRUE(limits_eventually([&] { return load_->connections.load() == 4 && load_->waiting.load() == 3; }));
  auto newcomer = connect_from(limits_source(3));
  EXPECT_TRUE(closed_soon(held_[0]));
  EXPECT_EQ(ask(newcomer, health(false)).rfind("HTTP/1.1 200 OK", 0), 0u);

  // Three anonymous connections busy with bodies that never finish.
  held_.clear();
  ASSERT_TRUE(limits_eventually([&] { return load_->connections.load() == 2; }));
  newcomer.close();
  ASSERT_TRUE(limits_eventually([&] { return load_->connections.load() == 1; }));
  const std::string slow =
      "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  for (int i = 0; i < 3; ++i) {
    held_.push_back(connect_from(limits_source(i)));
    asio::write(held_.back(), asio::buffer(slow));
  }
  ASSERT_TRUE(limits_eventually([&] { return load_->connections.load() == 4 && load_->waiting.load() == 0; }));
  auto refused = connect_from(limits_source(5));
  EXPECT_TRUE(closed_soon(refused));
  for (auto& s : held_) EXPECT_TRUE(open_now(s));
  EXPECT_EQ(ask(owner, health(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
}

// Bodies over the small size are counted before they are read: past the
// budget an anonymous request is answered 503 without its body being held;
// a signed-in one draws on its own budget; the budget comes back when a
// request is done.
TEST_F(PanelLimits, BodyBytesAreBoundedInTotal) {
  http::Limits limits;
  limits.small_body = 1024;
  limits.body_bytes = 250'000;
  limits.signed_in_body_bytes = 100'000;
  start(limits);
  auto post = [&](size_t length, bool signed_in) {
    return fmt::format(
        "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n{}"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        signed_in ? "Cookie: tw_session=" + token_ + "\r\n" : "", length);
  };
  // Ten slow bodies of 100,000 bytes: two fit, eight are answered at once.
  for (int i = 0; i < 10; ++i) {
    held_.push_back(connect_from(limits_source(i)));
    asio::write(held_.back(), asio::buffer(post(100'000, false) + "{"));
    if (i < 2) {
      ASSERT_TRUE(limits_eventually([&] { return load_->body_bytes.load() == 100'000u * (i + 1); }));
    }
  }
  for (size_t i = 2; i < held_.size(); ++i) {
    std::string reply;
    boost::system::error_code ec;
    asio::read_until(held_[i], asio::dynamic_buffer(reply), std::string(http::kBusyText), ec);
    EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << i << ": " << reply.substr(0, 100);
  }
  EXPECT_EQ(load_->body_bytes.load(), 200'000u);
  EXPECT_EQ(load_->deferred.load(), 8u);

  // A small body is not counted; a signed-in one draws on its own budget.
  auto small = connect_from(limits_source(0));
  EXPECT_EQ(ask(small, post(1000, false) + std::string(1000, ' ')).rfind("HTTP/1.1 400", 0), 0u);
  auto owner = connect_from(asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(ask(owner, post(100'000, true) + std::string(100'000, ' ')).rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(load_->body_bytes.load(), 200'000u);

  // The first two finish their bodies: the budget is whole again.
  for (int i = 0; i < 2; ++i) asio::write(held_[i], asio::buffer(std::string(99'999, ' ')));
  ASSERT_TRUE(limits_eventually([&] { return load_->body_bytes.load() == 0; }));
  auto later = connect_from(limits_source(1));
  EXPECT_EQ(ask(later, post(100'000, false) + std::string(100'000, ' ')).rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(load_->deferred.load(), 8u);
}

// Lowers the process's descriptor limit for the test's span.
struct LimitsFdCeiling {
  explicit LimitsFdCeiling(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LimitsFdCeiling() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
  bool ok = false;
};

// A flood from another process cannot take the descriptors the rest of the
// daemon needs (the control socket): the server holds none in the top
// `reserved_descriptors`, and the owner still gets in through the band above
// the anonymous connections.
TEST_F(PanelLimits, FloodLeavesDescriptorsInReserve) {
  http::Limits limits;
  limits.max_connections = 1000;
  limits.max_reading_per_address = 1000;
  limits.reserved_descriptors = 16;
  limits.signed_in_descriptors = 16;
  start(limits);
  auto owner = connect_from(asio::ip::make_address("127.0.0.1"));
  ASSERT_EQ(ask(owner, health(true)).rfind("HTTP/1.1 200 OK", 0), 0u);

  const int lowest = ::dup(0);
  ::close(lowest);
  const rlim_t ceiling = static_cast<rlim_t>(lowest) + 80;
  LimitsFdCeiling lowered(ceiling);
  ASSERT_TRUE(lowered.ok);

  // The flooder: a child that only makes system calls, holding 200
  // connections from 127.0.0.2-9 until its pipe closes.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const unsigned short port = port_;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only its pipes stay open: a copy of one of the server's sockets would
    // keep it from closing.
    for (int fd = 3; fd < static_cast<int>(ceiling); ++fd)
      if (fd != ready[1] && fd != hold[0]) ::close(fd);
    rlimit plenty{lowered.saved.rlim_max, lowered.saved.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &plenty);
    char made = 0;
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(i % 8));
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_port = htons(port);
      dst.sin_addr.s_addr = htonl(0x7f000001u);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
        ::_exit(1);
    }
    (void)!::write(ready[1], &made, 1);
    (void)!::read(hold[0], &made, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The server has taken each of them in turn (held, or closed for want of room).
  ASSERT_TRUE(limits_eventually([&] { return load_->accepted.load() >= 201; }));

  // The owner's connection and a new one of the owner's are served.
  EXPECT_EQ(ask(owner, health(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
  {
    auto fresh = connect_from(asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(ask(fresh, health(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
  }
  // The top descriptors are free for the rest of the daemon.
  std::vector<int> spare;
  for (size_t i = 0; i < limits.reserved_descriptors; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0) << i << ": " << std::strerror(errno);
    if (fd >= 0) spare.push_back(fd);
  }
  for (int fd : spare) ::close(fd);
  EXPECT_LT(load_->connections.load(), 80u);

  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

}  // namespace TW_UNIT_ID
