/*
 * Runs the daemon's local control socket and holds its client side as well. start takes the folder
 * lock, clears what an earlier run left, binds the socket and spawns accept_loop, which gives each
 * connection its own strand and coroutine. A client sends one operation byte: `O` or `S` opens the
 * panel in a browser and is answered with `+`, `M` begins a series of method checks under a token.
 * request_open and Mcp speak the same bytes from the other end, so both sides must change
 * together. Process-wide state sits in one mutex-guarded Cells object, which start must fill
 * before a panel can be opened.
 */
#include "tw-daemon/src/control.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/src/code_identity.hpp"
#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/access.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/timer.hpp"

namespace tarnwell::control {
namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;
using namespace std::chrono_literals;

namespace {

// No length is sent with the token, so random_token() must yield this many characters, or the two
// sides lose their place in the stream.
constexpr size_t token_len = 43;
constexpr const char* unix_target = "tarnwell::control::unix";
// A forwarding page lives no longer than the ticket it carries.
constexpr auto kTicketLife = auth::Auth::kTicketLife;

// State of the whole process, read and changed under mu. The App is held weakly, so this code does
// not keep it alive after shutdown.
struct Cells {
  std::mutex mu;
  bool panel_set = false;
  std::weak_ptr<App> app;
  uint16_t port = 0;
  std::optional<fs::path> socket;
  std::optional<fs::path> opener;
  std::optional<uid_t> peer_uid;
  fs::path data_dir;                          // where the forwarding pages go
  std::optional<asio::any_io_executor> ex;    // runs their removal
};
Cells& cells() {
  static Cells c;
  return c;
}

uid_t expected_uid() {
  std::lock_guard l(cells().mu);
  // The effective user counts unless set_peer_uid_for_testing put another in its place.
  return cells().peer_uid.value_or(::geteuid());
}

// The peer must be of our user and run our code.
void check_peer(int fd) {
  auto cred = tw::platform::peer_credentials(fd);
  if (!cred) throw tw::Error("missing peer credentials");
  // Run by both ends: the server before it acts on an operation, the client before it sends one.
  if (cred->uid != expected_uid() || !tw::platform::same_code(fd)) throw tw::Error("untrusted control peer");
}

// Decodes each character and checks the result, so it refuses stray continuation bytes, truncated
// characters, overlong forms, surrogates and values above 0x10FFFF. Empty text is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // n counts the bytes after the first, so the last one has index i + n. For a text of just C3
    // A9 that is 1, inside the size of 2, and the loop yields cp = 0xE9.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest value that needs n further bytes. C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    static constexpr uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Counts the connections whose 3 s limit was armed; it does not go down when they end.
std::atomic<int> g_armed{0};

// Shared by the coroutine and its timer handler, so it lives until both are done.
struct Connection {
  explicit Connection(local_stream::socket s) : sock(std::move(s)) {}
  local_stream::socket sock;
  bool got_op = false;
};

// Sends a fresh token once, then answers requests made of a length byte, the token and the method
// name; `ping` takes 1 + 43 + 4 = 48 bytes. A wrong token or a malformed name throws, which closes
// the connection without an answer.
tw::Task<void> serve_mcp(std::shared_ptr<Connection> conn) {
  const std::string token = tw::random_token();
  co_await asio::async_write(conn->sock, asio::buffer(token), asio::use_awaitable);
  for (;;) {
    unsigned char len = 0;
    auto [ec, n] = co_await asio::async_read(conn->sock, asio::buffer(&len, 1), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the bridge went away
    std::string presented(token_len, '\0');
    co_await asio::async_read(conn->sock, asio::buffer(presented), asio::use_awaitable);
    std::string name(len, '\0');
    if (len > 0) co_await asio::async_read(conn->sock, asio::buffer(name), asio::use_awaitable);
    if (!tw::equal_ct(presented, token)) throw tw::Error("invalid MCP credential");
    if (!valid_utf8(name)) throw tw::Error("method name is not valid UTF-8");
    // A true result from access::check means refusal, hence the reversed values: 1 allows, 0
    // refuses.
    const unsigned char answer = access::check(session::Peer::internal(), name) ? 0 : 1;
    co_await asio::async_write(conn->sock, asio::buffer(&answer, 1), asio::use_awaitable);
  }
}

tw::Task<void> serve_connection_inner(std::shared_ptr<Connection> conn) {
  auto ex = co_await asio::this_coro::executor;
  // A client has 3 s from the start of its connection to name its operation.
  tw::Timer deadline(ex);
  deadline.expires_after(3s);
  deadline.async_wait([conn](const boost::system::error_code& ec) {
    // The handler can already be queued with success when cancel is called; got_op keeps it from
    // closing a connection that named its operation in time.
    if (!ec && !conn->got_op) {
      boost::system::error_code ignored;
      // Closing makes the pending read finish with an error, which ends the coroutine.
      conn->sock.close(ignored);
    }
  });
  g_armed.fetch_add(1);
  unsigned char op = 0;
  auto [ec, n] = co_await asio::async_read(conn->sock, asio::buffer(&op, 1), asio::as_tuple(asio::use_awaitable));
  conn->got_op = true;
  deadline.cancel();
  // The timer may have closed the socket although the read succeeded, so the descriptor is taken
  // after this test.
  if (ec || !conn->sock.is_open()) co_return;

  const int fd = conn->sock.native_handle();
  // The peer check and the opener can block, so both go through run_blocking; conn in this frame
  // keeps the descriptor open meanwhile.
  co_await tw::run_blocking([fd] { check_peer(fd); });

  switch (op) {
    case 'O':
    case 'S': {
      const bool setup = op == 'S';
      co_await tw::run_blocking([setup] { open_panel(setup); });
      // Sent after open_panel returned. If that throws, the connection closes without a byte, and
      // request_open fails on the end of the stream.
      const char ok = '+';
      co_await asio::async_write(conn->sock, asio::buffer(&ok, 1), asio::use_awaitable);
      co_return;
    }
    case 'M':
      co_await serve_mcp(conn);
      co_return;
    default:
      throw tw::Error("unknown control operation");
  }
}

// Every failure ends only this connection, silently.
tw::Task<void> serve_connection(local_stream::socket sock) {
  auto conn = std::make_shared<Connection>(std::move(sock));
  try {
    co_await serve_connection_inner(conn);
  } catch (...) {
  }
  boost::system::error_code ignored;
  conn->sock.close(ignored);
}

tw::Task<void> accept_loop(std::shared_ptr<local_stream::acceptor> acceptor, FolderLock lock) {
  (void)lock;  // held for as long as the loop runs
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A strand per connection keeps its coroutine and timer handler from running at once, as both
    // use the same socket and flag.
    auto strand = asio::make_strand(ex);
    auto [ec, sock] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      tw::spawn(strand, serve_connection(std::move(sock)), "control connection");
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    tw::log::warn(unix_target, "cannot accept a control connection: {}", ec.message());
    // An error such as running out of descriptors would come back at once; the pause keeps the
    // loop from spinning and filling the log.
    tw::Timer pause(ex);
    pause.expires_after(1s);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Room must remain for a closing zero, which the zeroed struct supplies. With Linux's 108-byte
  // sun_path, 107 bytes fit and 108 throw.
  if (path.native().size() >= sizeof addr.sun_path) throw tw::sys_error(ENAMETOOLONG, path.native());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

void write_all(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; the default action of
    // SIGPIPE would end the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw tw::sys_error(errno);
    if (w == 0) throw tw::Error("failed to write whole buffer");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void read_exact(int fd, void* data, size_t n) {
  auto p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw tw::sys_error(errno);
    // recv gives 0 when the peer has closed, here before all n bytes came. A receive timeout shows
    // up as an error in the test above.
    if (r == 0) throw tw::Error("unexpected end of file");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// The file:// address of an absolute path, every byte but the unreserved
// ones and "/" percent-encoded.
std::string file_url(const fs::path& path) {
  std::string out = "file://";
  for (const unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The page that forwards a browser to `url` (which holds the ticket), so the
// ticket never goes on the opener's command line, where every local user can
// read it. Owner-only, in a private folder of the data folder.
fs::path write_forward_page(const fs::path& data_dir, const std::string& url) {
  const fs::path folder = data_dir / "open";
  tw::ensure_private_dir(folder);
  // The random name lets several pages exist side by side.
  const fs::path page = folder / fmt::format("panel-{}.html", tw::random_token(16));
  // The address holds only URL-safe characters (a port, a fixed path and a
  // base64url ticket), so it needs no escaping inside the page.
  const std::string html = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Tarnwell</title></head>"
      "<body><script>location.replace(\"{0}\")</script><a href=\"{0}\">Tarnwell</a></body></html>\n",
      url);
  tw::write_file_atomic(page, html, 0600);
  return page;
}

// Removes a forwarding page once its ticket has been used, or at the end of
// the ticket's life at the latest.
tw::Task<void> remove_page_later(fs::path page, std::weak_ptr<App> app, std::string ticket) {
  auto ex = co_await asio::this_coro::executor;
  tw::Timer timer(ex);
  const auto until = tw::SteadyClock::now() + kTicketLife;
  while (tw::SteadyClock::now() < until) {
    // Wakes about once a second to look at the ticket, but not later than the end of its life.
    timer.expires_at(std::min(until, tw::SteadyClock::now() + 1s));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto a = app.lock();
    // The App is locked for this check and released before the next wait, so a pending page does
    // not prolong its life.
    if (!a || !a->auth->ticket_live(ticket)) break;
  }
  std::error_code ec;
  fs::remove(page, ec);
}

}  // namespace

// Closes a lock already held, then takes over the other's descriptor and leaves -1 there, so it is
// closed once. Without the self test, moving an object onto itself would close the descriptor it
// should keep.
FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor is what releases the flock.
FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Locks the folder itself, so there is no lock file to clean up. The lock belongs to this one open
// of the folder: a second call fails even in the same process while the first is held, and LOCK_NB
// makes it fail at once instead of waiting.
FolderLock lock_data_folder(const fs::path& data_dir) {
  int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw tw::sys_error(errno).context(fmt::format("cannot open {}", data_dir.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw tw::Error("control directory is busy");
  }
  return FolderLock(fd);
}

void start(const std::shared_ptr<App>& app, uint16_t port, const fs::path& data_dir, FolderLock lock,
           asio::any_io_executor ex) {
  {
    std::lock_guard l(cells().mu);
    if (cells().panel_set) throw tw::Error("panel already started");
    // Set before the steps below, so a second start fails here and does not touch the first one's
    // pages or socket.
    cells().panel_set = true;
    cells().app = app;
    cells().port = port;
    cells().data_dir = data_dir;
    cells().ex = ex;
  }
  // Needed before the old pages and socket are removed, as another daemon may still use them. A
  // caller that holds the lock hands it in, since locking again would fail.
  if (!lock.held()) lock = lock_data_folder(data_dir);
  const fs::path path = fs::absolute(data_dir / "control.sock");
  // Forwarding pages a previous run left carry tickets that died with it.
  std::error_code ignored;
  fs::remove_all(data_dir / "open", ignored);

  struct stat st {};
  // lstat does not follow links, so a link by this name is refused rather than probed or removed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw tw::Error("unexpected control.sock file");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) throw tw::sys_error(errno);
    sockaddr_un addr = socket_address(path);
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, as close may change errno.
    int err = errno;
    ::close(probe);
    if (rc == 0) throw tw::Error("control socket already in use");
    // A refused connection means a socket file without a listener; bind would fail on it, so it is
    // removed. Other errors leave the question open and stop the start.
    if (err != ECONNREFUSED) throw tw::sys_error(err, path.native());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw tw::sys_error(errno).context(fmt::format("cannot remove {}", path.string()));
  }

  auto acceptor = std::make_shared<local_stream::acceptor>(ex);
  try {
    acceptor->open();
    acceptor->bind(local_stream::endpoint(path.native()));
    acceptor->listen();
  } catch (const boost::system::system_error& e) {
    throw tw::sys_error(e.code().value()).context(fmt::format("cannot bind {}", path.string()));
  }
  // bind creates the file with permissions that follow the umask, so they are set to owner-only
  // here.
  if (::chmod(path.c_str(), 0600) != 0) throw tw::sys_error(errno).context(fmt::format("cannot protect {}", path.string()));
  {
    std::lock_guard l(cells().mu);
    if (cells().socket) throw tw::Error("control socket already set");
    // Published last, so a path returned by socket_path() belongs to a socket that was already
    // listening.
    cells().socket = path;
  }
  tw::spawn(ex, accept_loop(std::move(acceptor), std::move(lock)), "control accept loop");
}

std::optional<fs::path> socket_path() {
  std::lock_guard l(cells().mu);
  return cells().socket;
}

// Mints a ticket, writes the page that carries it and hands the page to the opener. It waits for
// the opener's result, so callers keep it off the event loop.
void open_panel(bool setup) {
  std::shared_ptr<App> app;
  uint16_t port = 0;
  fs::path opener = "xdg-open";
  fs::path data_dir;
  std::optional<asio::any_io_executor> ex;
  {
    // What is needed is copied out here, so the mutex is free while the opener runs; check_peer on
    // other connections takes it too.
    std::lock_guard l(cells().mu);
    if (!cells().panel_set) throw tw::Error("panel is starting");
    app = cells().app.lock();
    port = cells().port;
    if (cells().opener) opener = *cells().opener;
    data_dir = cells().data_dir;
    ex = cells().ex;
  }
  if (!app) throw tw::Error("panel stopped");
  const std::string ticket = app->auth->mint_local_ticket();
  // The ticket sits behind `#`, a part that browsers leave out of the request they send.
  const std::string url = fmt::format("http://localhost:{}/{}#ticket={}", port, setup ? "setup" : "", ticket);
  const fs::path page = write_forward_page(fs::absolute(data_dir), url);
  // Started before the opener, so the time limit covers a slow opener too.
  if (ex) tw::spawn(*ex, remove_page_later(page, app, ticket), "panel page removal");
  // After a failure the page goes at once; the timed removal accepts that it is already gone.
  auto drop_page = [&] {
    std::error_code ec;
    fs::remove(page, ec);
  };
  tw::platform::ToolOptions quiet;
  quiet.quiet = true;
  tw::platform::ToolResult opened;
  try {
    opened = tw::platform::run_tool(opener.string(), {file_url(page)}, quiet);
  } catch (...) {
    drop_page();
    throw;
  }
  if (!opened.ok()) {
    drop_page();
    throw tw::Error("cannot open browser");
  }
}

void open_panel_in_background() {
  // An exception leaving the thread would end the process, so a failure is logged instead.
  std::thread([] {
    try {
      open_panel(false);
    } catch (...) {
      tw::log::warn("tarnwell", "{}", tw::to_error(std::current_exception()).message());
    }
  }).detach();
}

// Returns a connected descriptor with the operation already sent, which the caller must close; on
// failure it is closed here.
int connect(const fs::path& socket, char op) {
  int fd = -1;
  try {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw tw::sys_error(errno);
    sockaddr_un addr = socket_address(socket);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw tw::sys_error(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw tw::to_error(std::current_exception()).context("cannot reach Tarnwell");
  }
  try {
    check_peer(fd);
    // The 15 s for receiving must also cover the time the daemon takes to run the opener, as `+`
    // comes after that.
    timeval rcv{15, 0}, snd{5, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) throw tw::sys_error(errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) throw tw::sys_error(errno);
    write_all(fd, &op, 1);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

void request_open(const fs::path& data_dir, bool setup) {
  int fd = connect(data_dir / "control.sock", setup ? 'S' : 'O');
  char reply = 0;
  try {
    read_exact(fd, &reply, 1);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (reply != '+') throw tw::Error("cannot open panel");
}

Mcp Mcp::connect(const fs::path& socket) {
  int fd = control::connect(socket, 'M');
  std::string token(token_len, '\0');
  // No Mcp object owns the descriptor yet, so a failed read has to close it by hand.
  try {
    read_exact(fd, token.data(), token.size());
  } catch (...) {
    ::close(fd);
    throw;
  }
  return Mcp(fd, std::move(token));
}

Mcp::~Mcp() {
  if (fd_ >= 0) ::close(fd_);
}

bool Mcp::allows(std::string_view method) {
  // The length travels in one byte: 255 is the largest, and 256 would be cut to 0. Longer names
  // are refused without asking.
  if (method.size() >= 256) return false;
  const auto len = static_cast<unsigned char>(method.size());
  // serve_mcp reads in this order. Calls on one object must not overlap, or their bytes would mix
  // in the stream. A dropped connection throws instead of giving false.
  write_all(fd_, &len, 1);
  write_all(fd_, token_.data(), token_.size());
  write_all(fd_, method.data(), method.size());
  unsigned char answer = 0;
  read_exact(fd_, &answer, 1);
  return answer == 1;
}

// Replaces xdg-open for later open_panel calls; nullopt brings it back.
void set_opener_for_testing(std::optional<fs::path> opener) {
  std::lock_guard l(cells().mu);
  cells().opener = std::move(opener);
}

void set_peer_uid_for_testing(std::optional<uid_t> uid) {
  std::lock_guard l(cells().mu);
  cells().peer_uid = uid;
}

int armed_connections_for_testing() { return g_armed.load(); }

// Lets start run again in the same process. The opener and peer overrides stay, and a running
// accept loop is not stopped.
void reset_for_testing() {
  std::lock_guard l(cells().mu);
  cells().panel_set = false;
  cells().app.reset();
  cells().port = 0;
  cells().socket.reset();
}

}  // namespace tarnwell::control
