// The share link's frames, its writer and its reader.
#include "tw-daemon/src/share/link.hpp"

#include <span>

#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::share::link {

namespace {

constexpr std::string_view kTarget = "tarnwell::share::link";

tw::Task<std::optional<Wire>> read_frame(tw_p2p::RecvStream& rx, std::size_t limit, const std::atomic<bool>* open);

// Runs read_wire as a Task<void> for tw::within in read_hello, so the result leaves through
// references, which must outlive the task. ended marks a stream that finished before its first
// byte; a failure leaves as an exception.
tw::Task<void> hello_into(tw_p2p::RecvStream& rx, std::optional<Wire>& out, bool& ended) {
  auto got = co_await read_wire(rx, kClosedLimit);
  if (got) out = std::move(got);
  else ended = true;
}

tw::Task<void> writer_task(tw::sync::Receiver<Wire> rx, std::unique_ptr<tw_p2p::SendStream> tx) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) break;  // the link was dropped and everything queued is sent
    bool failed = false;
    try {
      co_await write_wire(*tx, *next);
    } catch (const std::exception&) {
      failed = true;  // the reader reports the link's end; nothing to log here
    }
    // After a failed write the stream may stop in the middle of a frame, so the messages still
    // queued are not sent.
    if (failed) break;
  }
  rx.close();  // from now on Link::send answers false
  try {
    tx->finish();
  } catch (const std::exception&) {
  }
}

tw::Task<void> reader_task(std::shared_ptr<tw_p2p::Connection> conn, std::unique_ptr<tw_p2p::RecvStream> rx,
                           std::shared_ptr<std::atomic<bool>> open, std::uint64_t number, EventSender events) {
  using Kind = LinkEvent::Kind;
  auto window_start = tw::SteadyClock::now();
  std::uint32_t count = 0;
  Kind outcome = Kind::Closed;
  for (;;) {
    std::optional<Wire> message;
    std::optional<tw::Error> failure;
    // failure stores a plain tw::Error, so the BadFrame type is lost in the copy and this flag
    // keeps it for choosing Broken or Closed. The BadFrame handler has to stand first, because the
    // tw::Error handler would catch it as well.
    bool bad_frame = false;
    try {
      // With the open flag passed, read_frame replaces kClosedLimit by the limit the flag selects.
      // The raw pointer stays valid because this coroutine holds the shared_ptr.
      auto got = co_await read_frame(*rx, kClosedLimit, open.get());
      message = std::move(got);
    } catch (const BadFrame& e) {
      failure = e;
      bad_frame = true;
    } catch (const tw::Error& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = tw::Error(e.what());
    }
    if (failure) {
      tw::log::info(kTarget, "shared session link dropped: {}", failure->chain());
      outcome = bad_frame ? Kind::Broken : Kind::Closed;
      break;
    }
    if (!message) break;  // finished cleanly between frames

    const auto now = tw::SteadyClock::now();
    if (now - window_start > kRateWindow) {  // a clock gone back counts as no time
      window_start = now;
      // The frame that starts a new window is its first, hence 1. Frames 1 to 600 of a window are
      // passed on; number 601 is dropped and ends the link as Broken.
      count = 1;
    } else if (++count > kRateMax) {
      tw::log::warn(kTarget, "shared session link dropped: the other computer sends too fast");
      outcome = Kind::Broken;
      break;
    }
    LinkEvent frame{Kind::Frame, number, std::move(message)};
    auto taken = co_await events.send(std::move(frame));
    if (!taken) break;  // the manager stopped listening
  }
  conn->close(0, "bye");
  LinkEvent end{outcome, number, std::nullopt};
  auto last = co_await events.send(std::move(end));
  (void)last;
}

}  // namespace

std::string BadFrame::debug() const { return "BadFrame(" + tw_protocol::json::debug_quoted(message()) + ")"; }

tw::Task<void> write_wire(tw_p2p::SendStream& tx, const Wire& message) {
  const std::string body = tw_protocol::share::write_wire(message);
  // Checked before the header goes out, so an oversized message leaves the stream at a frame
  // boundary. It also makes the cast to 32 bits lossless.
  if (body.size() > kMaxWrite) throw tw::errorf("frame too large ({} bytes)", body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: n = 258 gives 0, 0, 1, 2.
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  const std::span<const char> head(header, 4);
  co_await tx.write_all(head);
  const std::span<const char> rest(body.data(), body.size());
  co_await tx.write_all(rest);
}

tw::Task<std::optional<Wire>> read_wire(tw_p2p::RecvStream& rx, std::size_t limit) {
  auto got = co_await read_frame(rx, limit, nullptr);
  co_return got;
}

namespace {

// One frame; the limit is `limit`, or, with `open`, the one the open flag
// gives once the length has arrived (a session opened while the reader
// waited already takes the larger limit).
tw::Task<std::optional<Wire>> read_frame(tw_p2p::RecvStream& rx, std::size_t limit, const std::atomic<bool>* open) {
  char header[4];
  const std::span<char> whole(header, 4);
  // read_some may return fewer bytes than asked. Zero here is the clean end between frames; after
  // one byte, the other three must still arrive, and a stream that stops there is a failure.
  const std::size_t first = co_await rx.read_some(whole);
  if (first == 0) co_return std::nullopt;
  if (first < 4) {
    const std::span<char> missing(header + first, 4 - first);
    co_await tw_p2p::read_exact(rx, missing);
  }
  // Each byte goes through unsigned char because plain char may be signed: 0x80 would otherwise
  // widen to 0xFFFFFF80 and set the upper bits.
  const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(header[3]));
  if (open) limit = open->load() ? kOpenLimit : kClosedLimit;
  if (n == 0 || n > limit) throw BadFrame(fmt::format("frame of {} bytes (limit {})", n, limit));
  std::string body(n, '\0');
  std::optional<tw::Error> cut;
  try {
    const std::span<char> into(body.data(), body.size());
    co_await tw_p2p::read_exact(rx, into);
  } catch (...) {
    cut = tw::to_error(std::current_exception()).context("frame cut short");
  }
  if (cut) throw *cut;
  // A body that arrived whole but does not parse is the other side's mistake, so it becomes
  // BadFrame; a body cut short stays a plain tw::Error, which reader_task reports as Closed.
  try {
    co_return tw_protocol::share::read_wire(body);
  } catch (const std::exception& e) {
    throw BadFrame(fmt::format("invalid shared frame: {}", e.what()));
  }
}

}  // namespace

tw::Task<Wire> read_hello(tw_p2p::RecvStream& rx) {
  std::optional<Wire> got;
  bool ended = false;
  auto op = hello_into(rx, got, ended);
  const bool done = co_await tw::within(kHelloLimit, std::move(op));
  if (!done) throw tw::Error("no first frame in time");
  if (ended || !got) throw tw::Error("closed before the first frame");
  co_return std::move(*got);
}

Link Link::start(boost::asio::any_io_executor ex, std::shared_ptr<tw_p2p::Connection> conn, std::uint64_t number,
                 std::unique_ptr<tw_p2p::SendStream> send, std::unique_ptr<tw_p2p::RecvStream> recv, bool open,
                 EventSender events) {
  auto [out_tx, out_rx] = tw::sync::channel<Wire>(kQueue);
  Link link;
  // conn is copied here and moved into the reader below, so this line must come first.
  link.conn_ = conn;
  link.out_ = std::move(out_tx);
  // One flag shared by both: set_open on the Link changes the limit the running reader applies to
  // the next length it reads.
  link.open_ = std::make_shared<std::atomic<bool>>(open);
  link.number_ = number;
  tw::spawn(ex, writer_task(std::move(out_rx), std::move(send)), "share link writer");
  tw::spawn(ex, reader_task(std::move(conn), std::move(recv), link.open_, number, std::move(events)),
            "share link reader");
  return link;
}

bool Link::send(Wire message) const { return out_.try_send(std::move(message)); }

}  // namespace tarnwell::share::link
