/*
 * Carries one live view from its opening frame to its close: the request is read and authorised, a
 * capture is built on the blocking pool, and a loop then takes turns between writing encoded
 * packets and handling control messages. A separate reader coroutine turns incoming frames into a
 * queue, and the loop drains that queue and the capture's packet queue. The loop's sent and
 * acknowledged counts decide whether another packet may be written. The capture has to exist
 * before the success reply, which carries its dimensions, and it is destroyed before the send half
 * is finished.
 */
#include "tw-daemon/src/screen_stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "platform/src/x11_input.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-p2p/src/frame.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::screen_stream {
namespace {

namespace json = tw_protocol::json;
using tw_p2p::ScreenControl;
using tw_p2p::StreamReply;
using tw_screen::Packet;

constexpr std::string_view kTarget = "tarnwell::screen_stream";
// Upper bound on the positions `apply` looks up; a higher one falls back to the main display even
// when the list is longer.
constexpr std::size_t kMaxDisplays = 16;

// One instance for the whole process, built on first use and returned by reference, so that the
// setter at the end changes what later streams read.
detail::Hooks& hooks() {
  static detail::Hooks h;
  return h;
}

// Ends the send half; it may already have failed with the connection.
void finish(tw_p2p::SendStream& tx) {
  try {
    tx.finish();
  } catch (const std::exception&) {
  }
}

// Takes the message by value so that the coroutine owns it across the write; `tx` is only borrowed
// and must outlive the task.
tw::Task<void> reply_error(tw_p2p::SendStream& tx, std::string message) {
  // Named locals, not temporaries inside a co_await (g++ 12).
  const StreamReply reply{StreamReply::Error{std::move(message)}};
  co_await tw_p2p::write_json(tx, reply);
  finish(tx);
}

// Hands its results back through references, which must outlive the task. `ended` becomes true
// only when the read finished without a frame; after a timeout it is still false, so the caller
// has to test the timeout first.
tw::Task<void> read_open(tw_p2p::RecvStream& rx, std::optional<tw_p2p::Bytes>& out, bool& ended) {
  out = co_await tw_p2p::read_limited_frame(rx, kControlFrameCap);
  ended = !out;
}

// Reads control frames into the queue until the phone finishes its half, a
// read fails or a frame does not parse; then closes the queue and waits
// for the loop to end (`loop_done` closing), so that the race around both
// is decided by the loop.
tw::Task<void> read_controls(std::shared_ptr<tw_p2p::RecvStream> rx, tw::sync::Sender<ScreenControl> queue,
                             tw::sync::Receiver<char>& loop_done) {
  try {
    for (;;) {
      std::optional<tw_p2p::Bytes> frame = co_await tw_p2p::read_limited_frame(*rx, kControlFrameCap);
      if (!frame) break;
      auto message = json::read_text<ScreenControl>(*frame);
      if (!co_await queue.send(std::move(message))) break;
    }
  } catch (const boost::system::system_error&) {
    // This handler must come before the general one: system_error also derives from
    // std::exception, and a cancellation would otherwise be logged as a bad frame and swallowed.
    throw;  // cancelled: the loop has ended
  } catch (const std::exception& e) {
    tw::log::debug(kTarget, "live screen control ended: {}", e.what());
  }
  {
    // The sender moves into a local so that it dies at this brace. Left in the parameter it would
    // live as long as the coroutine, and the loop would not see its control queue close while this
    // coroutine waits for the loop.
    auto closing = std::move(queue);
  }
  // No char is ever sent on this channel; the loop only lets go of its sender.
  co_await loop_done.wait_ready();
}

// Borrows everything it works on from the coroutine that creates it, so it must not outlive that
// frame. The counters are plain integers because one task alone runs the turns, and `acked` never
// exceeds `sent`.
struct Loop {
  tw_p2p::SendStream& tx;
  tw_screen::Capture& capture;
  tw::sync::Receiver<Packet>& packets;
  tw::sync::Receiver<ScreenControl>& controls;
  std::uint32_t display = 1;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  // Starting at the present time means that acknowledgements in the first 500 ms bring no keyframe
  // request.
  tw::SteadyClock::time_point last_ack_keyframe = tw::SteadyClock::now();

  enum class Ready { control, packet, end };

  // With 6 sent and 0 acknowledged, 6 < 6 is false and writing pauses; an acknowledgement of 2
  // makes it 6 < 8, which leaves room for two more packets.
  bool window_open() const { return sent < acked + kWindow; }

  // Looks without taking anything from the queues. A waiting packet counts only while the window
  // is open, whereas controls always count, because an acknowledgement is what reopens the window.
  std::vector<Ready> ready() const {
    std::vector<Ready> r;
    if (controls.ready()) r.push_back(Ready::control);
    if (window_open() && packets.ready()) r.push_back(Ready::packet);
    if (capture.shared().stopped) r.push_back(Ready::end);
    return r;
  }

  // Folds two waits into one, so that `wait` can race three sources with nested two-way races.
  static tw::Task<void> either(tw::Task<void> a, tw::Task<void> b) { co_await tw::first_of(std::move(a), std::move(b)); }

  // Only wakes the caller and does not say which source was ready. With the window full the packet
  // queue is left out: a waiting packet would end the race at once, `ready` would still not count
  // it, and `turn` would spin.
  tw::Task<void> wait() {
    tw::Task<void> control = controls.wait_ready();
    tw::Task<void> end = capture.ended();
    if (window_open()) {
      tw::Task<void> packet = packets.wait_ready();
      tw::Task<void> other = either(std::move(packet), std::move(end));
      co_await tw::first_of(std::move(control), std::move(other));
    } else {
      co_await tw::first_of(std::move(control), std::move(end));
    }
  }

  // False when the stream is over.
  tw::Task<bool> turn() {
    std::vector<Ready> r = ready();
    while (r.empty()) {
      co_await wait();
      r = ready();
    }
    // Drawing among the ready sources keeps a steady flow of one from starving the others; a fixed
    // order would let constant control input hold back the packets.
    const Ready pick = r.size() == 1 ? r[0] : r[tw::random_below(static_cast<std::uint32_t>(r.size()))];
    switch (pick) {
      case Ready::end: co_return false;
      case Ready::packet: {
        std::optional<Packet> p = packets.try_recv();
        if (!p) co_return false;  // the capture's queue closed
        const std::vector<std::uint8_t> bytes = tw_screen::encode(*p);
        // Only a view: `bytes` stays in the coroutine frame until the write below has completed.
        const std::string_view payload(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        co_await tw_p2p::write_frame(tx, payload);
        // Counted after the write, so a packet whose write throws never enters the window.
        ++sent;
        co_return true;
      }
      case Ready::control: {
        std::optional<ScreenControl> m = controls.try_recv();
        if (!m) co_return false;  // the control reader has ended
        // Awaited in place, so input messages take effect in the order received, and no packet is
        // written until this one is done.
        co_await handle(std::move(*m));
        co_return true;
      }
    }
    co_return false;
  }

  tw::Task<void> handle(ScreenControl m) {
    if (const auto* ack = std::get_if<ScreenControl::Ack>(&m.kind)) {
      // `n` is a running total, not an increment. The minimum caps it at what was really written:
      // after 10 packets an `n` of 50 becomes 10, where 50 itself would let writing run on to 56.
      acked = std::min(ack->n, sent);
      const auto now = tw::SteadyClock::now();
      if (capture.shared().waiting_for_keyframe && now - last_ack_keyframe >= kAckKeyframeGap) {
        last_ack_keyframe = now;
        capture.request_keyframe();
      }
      co_return;
    }
    if (std::holds_alternative<ScreenControl::Keyframe>(m.kind)) {
      // An explicit request goes past the 500 ms gap and leaves its timer untouched.
      capture.request_keyframe();
      co_return;
    }
    try {
      const std::uint32_t d = display;
      // The job owns copies of all it needs, so the pool thread never touches the loop's state.
      auto op = tw::run_blocking([d, m = std::move(m)] { apply(d, m); });
      co_await std::move(op);
    } catch (const boost::system::system_error&) {
      throw;
    } catch (const std::exception&) {
      // Failed input costs only that message: an empty text, for instance, throws in `apply`, is
      // logged here, and the stream goes on.
      tw::log::debug(kTarget, "live screen input failed: {}", tw::to_error(std::current_exception()).chain());
    }
  }

  tw::Task<void> run(tw::sync::Sender<char> done) {
    // No co_await inside the loop condition (g++ 12 miscompiles it).
    for (;;) {
      tw::Task<bool> next = turn();
      const bool more = co_await std::move(next);
      if (!more) break;
    }
    (void)done;  // dropped here: the control reader may stop waiting
    co_return;
  }
};

tw::Task<void> run_loop(Loop& loop, std::shared_ptr<tw_p2p::RecvStream> rx,
                        tw::sync::Sender<ScreenControl> controls) {
  // The receiver lives in this frame because the reader takes it by reference; this coroutine
  // waits for the race and so keeps it alive.
  auto [done_tx, done_rx] = tw::sync::channel<char>(1);
  tw::Task<void> main = loop.run(std::move(done_tx));
  tw::Task<void> reader = read_controls(std::move(rx), std::move(controls), done_rx);
  co_await tw::first_of(std::move(main), std::move(reader));
}

}  // namespace

tw_screen::CaptureOptions capture_options(const tw_p2p::StreamOpen& open) {
  tw_screen::CaptureOptions o;
  o.display = open.display == 0 ? 1 : open.display;
  o.max_width = std::clamp<std::uint32_t>(open.max_width, 320, 3840);
  o.frame_rate = std::clamp<std::uint32_t>(open.fps, 5, 60);
  // Uses the width as requested, not as clamped. The result is the same, since 1600 lies inside
  // the clamping range: a request of 200 gives 320 pixels and the lower rate.
  o.bitrate = open.max_width < 1600 ? 2'500'000 : 4'000'000;
  return o;
}

tw::Task<void> serve(std::shared_ptr<App> app, std::string device_id, tw_p2p::BiStream stream) {
  // The reader coroutine shares ownership of the receive half, while the send half stays owned by
  // this frame and is lent out by reference.
  std::shared_ptr<tw_p2p::RecvStream> rx(std::move(stream.recv));
  std::unique_ptr<tw_p2p::SendStream> tx = std::move(stream.send);

  std::optional<tw_p2p::Bytes> frame;
  bool ended = false;
  tw::Task<void> reading = read_open(*rx, frame, ended);
  const bool in_time = co_await tw::within(kOpenLimit, std::move(reading));
  if (!in_time) throw tw::Error("stream open timed out");
  if (ended) throw tw::Error("stream closed before it was opened");
  auto open = json::read_text<tw_p2p::StreamOpen>(*frame);

  // Authorisation sees the values as the phone sent them, before display 0 becomes 1 and the
  // limits are applied.
  const json::Value params{{"display", open.display}, {"max_width", open.max_width}, {"fps", open.fps}};
  std::optional<std::string> refusal;
  try {
    if (!app) throw tw::Error("the daemon is stopping");
    session::authorize_device(*app, device_id, "screen.stream", params, open.auth);
  } catch (const tw_protocol::rpc::RpcFailure& f) {
    // Kept for later because co_await is not allowed inside a catch handler; the reply goes out
    // after the try block.
    refusal = f.error().message;
  } catch (const tw::Error& e) {
    refusal = e.message();
  }
  if (refusal) {
    tw::Task<void> answer = reply_error(*tx, std::move(*refusal));
    co_await std::move(answer);
    co_return;
  }
  tw::Task<void> streaming = screen(std::move(open), *tx, std::move(rx));
  co_await std::move(streaming);
}

tw::Task<void> screen(tw_p2p::StreamOpen open, tw_p2p::SendStream& tx, std::shared_ptr<tw_p2p::RecvStream> rx) {
  // Comes before the capture is built, so an attempt that then fails has been announced too.
  screen::announce_watching();

  const tw_screen::CaptureOptions options = capture_options(open);
  auto [packet_tx, packet_rx] = tw::sync::channel<Packet>(kPacketQueue);
  std::unique_ptr<tw_screen::Capture> capture;
  std::optional<std::string> failure;
  try {
    const auto pace = hooks().pace;
    // Moving the sender into the job leaves this frame without a usable one, so the queue's
    // closing depends on the capture side alone. `options` can be borrowed because this coroutine
    // awaits the job.
    auto build = [&options, pace, sender = std::move(packet_tx)]() mutable {
      return std::make_unique<tw_screen::Capture>(tw_screen::Capture::build(options, std::move(sender), pace));
    };
    auto op = tw::run_blocking(std::move(build));
    capture = co_await std::move(op);
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const std::exception&) {
    failure = tw::to_error(std::current_exception()).chain();
  }
  if (failure) {
    tw::log::warn(kTarget, "live screen failed: {}", *failure);
    tw::Task<void> answer = reply_error(tx, std::move(*failure));
    co_await std::move(answer);
    co_return;
  }
  if (hooks().on_capture) hooks().on_capture(*capture);

  auto count = tw::run_blocking([] { return screen::display_count(); });
  const std::uint32_t displays = co_await std::move(count);
  // Refers into the capture and is valid only until the reset below.
  const tw_screen::Shared& shared = capture->shared();
  const StreamReply reply{StreamReply::Screen{shared.width, shared.height, displays}};
  co_await tw_p2p::write_json(tx, reply);
  tw::log::event(tw::log::Level::info, kTarget,
                 {tw::log::field("display", options.display), tw::log::field("width", shared.width),
                  tw::log::field("height", shared.height)},
                 "live screen started");

  const auto start = tw::SteadyClock::now();
  auto [control_tx, control_rx] = tw::sync::channel<ScreenControl>(kControlQueue);
  Loop loop{tx, *capture, packet_rx, control_rx, options.display};
  std::exception_ptr error;
  try {
    tw::Task<void> running = run_loop(loop, std::move(rx), std::move(control_tx));
    co_await std::move(running);
  } catch (...) {
    // Held back so that the teardown and the closing log entry happen after a failure or
    // cancellation as well; it is rethrown at the very end.
    error = std::current_exception();
  }

  // Copied out now, because the next line destroys the object that holds these counters.
  const std::uint64_t frames = shared.frames, dropped = shared.dropped, bytes = shared.bytes;
  capture.reset();
  finish(tx);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(tw::SteadyClock::now() - start).count();
  tw::log::event(tw::log::Level::info, kTarget,
                 {tw::log::field("secs", static_cast<std::int64_t>(secs)), tw::log::field("frames", frames),
                  tw::log::field("dropped", dropped), tw::log::field("kbytes", bytes / 1024)},
                 "live screen stopped");
  if (error) std::rethrow_exception(error);
}


// Text and keys return before any display is looked up, since they need no pointer position.
void apply(std::uint32_t display, const ScreenControl& message) {
  if (std::holds_alternative<ScreenControl::Ack>(message.kind) ||
      std::holds_alternative<ScreenControl::Keyframe>(message.kind))
    return;
  if (const auto* t = std::get_if<ScreenControl::Text>(&message.kind)) {
    // Checked before anything is typed, so an overlong text is refused whole; one of exactly
    // `kMaxText` passes.
    if (t->text.empty() || t->text.size() > kMaxText) throw tw::Error("nothing to type");
    tw::platform::input::type_text(t->text);
    return;
  }
  if (const auto* k = std::get_if<ScreenControl::Key>(&message.kind)) {
    tw::platform::input::key(k->key, k->mods);
    return;
  }
  // Listed afresh for each pointer message, so a display that disappears during the stream sends
  // later clicks to the main one. With two displays, position 2 takes list[1] and position 3 falls
  // back.
  const std::vector<screen::Bounds> list = screen::displays();
  const std::uint32_t position = display == 0 ? 1 : display;
  const screen::Bounds bounds =
      position <= list.size() && position <= kMaxDisplays ? list[position - 1] : screen::main_display();
  if (const auto* c = std::get_if<ScreenControl::Click>(&message.kind)) {
    const Point p = map_point(bounds, c->x, c->y);
    // Clamped before narrowing: 256 becomes 3, where a bare cast to eight bits would give 0. A
    // count of 0 becomes a single click.
    const auto count = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(c->count, 1, 3));
    tw::platform::input::click_n(count, c->right, p.x, p.y);
  } else if (const auto* d = std::get_if<ScreenControl::Drag>(&message.kind)) {
    const Point p = map_point(bounds, d->x, d->y);
    // Converts by number, so both phase enums must keep the same values in the same order.
    tw::platform::input::drag(static_cast<tw::platform::input::DragPhase>(static_cast<std::uint8_t>(d->phase)), p.x, p.y);
  } else if (const auto* s = std::get_if<ScreenControl::Scroll>(&message.kind)) {
    const Point p = map_point(bounds, s->x, s->y);
    const Pixels px = scroll_pixels(bounds, s->dx, s->dy);
    tw::platform::input::scroll(px.dx, px.dy, p.x, p.y);
  }
}

namespace detail {
// Replaces both hooks together; a stream that has already copied its pace keeps the old one.
void set_hooks_for_testing(Hooks h) { hooks() = std::move(h); }
}  // namespace detail

}  // namespace tarnwell::screen_stream
