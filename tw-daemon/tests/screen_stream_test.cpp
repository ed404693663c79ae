// The live screen stream: its records and rules, the opening and its
// refusals on the in-process fabric on virtual time, and a whole stream over
// QUIC from a paired phone with an approval key to a private Xvfb with three
// RandR monitors, whose screen is captured, decoded by ffmpeg and compared,
// and whose input is read back by an Xlib event logger.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <list>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/src/x11.hpp"
#include "platform/tests/xvfb.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/src/screen.hpp"
#include "tw-daemon/src/screen_stream.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/p256_phone.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-p2p/src/quic.hpp"
#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/push_crypto.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include "platform/tests/x_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = tw_protocol::json;
namespace p2p = tarnwell::p2p;
namespace stream = tarnwell::screen_stream;
namespace screen = tarnwell::screen;
using tarnwell::testing::ScopedEnv;
using tarnwell::testing::Xvfb;
using tw_p2p::BiStream;
using tw_p2p::Connection;
using tw_p2p::Endpoint;
using tw_p2p::EndpointConfig;
using tw_p2p::ScreenControl;
using tw_p2p::StreamOpen;
using Role = tw_protocol::system::DeviceRole;

// Keeps every log line of a test in memory, whatever its level, so that tests can assert on what
// the daemon logged. The mutex is needed because the daemon logs from its runtime while the test
// reads. Nothing here clears the list, so counts taken with with() add up over a test.
struct Lines : tw::log::Backend {
  std::mutex mu;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> lines;
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  // The message and fields are copied into strings of the backend's own, since the arguments are
  // views and references that need not outlive the call.
  void write(tw::log::Level, std::string_view, std::string_view message, const tw::log::Fields& f) override {
    std::lock_guard l(mu);
    std::map<std::string, std::string> fields(f.begin(), f.end());
    lines.emplace_back(std::string(message), std::move(fields));
  }
  // Matches the whole message, not a prefix, and returns copies of the fields in logging order, so
  // the caller can read them without the lock. No match gives an empty vector.
  std::vector<std::map<std::string, std::string>> with(std::string_view message) {
    std::lock_guard l(mu);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& [m, f] : lines)
      if (m == message) out.push_back(f);
    return out;
  }
};

// ---- Records and rules ---------------------------------------------------------------------

TEST(ScreenStreamRecords, OpenReplyAndControl) {
  // The unknown "x" is skipped and the absent proof reads as nullopt, so a phone may send fields
  // this daemon does not know.
  auto open = json::read_text<StreamOpen>(R"({"kind":"screen","display":2,"max_width":800,"fps":30,"x":[1]})");
  EXPECT_EQ(open, (StreamOpen{2, 800, 30, std::nullopt}));
  // Compared as exact text, which also pins the "kind" tag and the order of the fields.
  EXPECT_EQ(json::write_text(tw_p2p::StreamReply{tw_p2p::ScreenReply{1280, 800, 3}}),
            R"({"kind":"screen","width":1280,"height":800,"displays":3})");
  EXPECT_EQ(json::write_text(tw_p2p::StreamReply{tw_p2p::ErrorReply{"no"}}), R"({"kind":"error","message":"no"})");
  // One fault per text, with a part of the message it must raise. A repeated field is refused even
  // when both values agree, as the two "display":1 show.
  struct Bad {
    const char* text;
    const char* error;
  } bad_open[] = {
      {R"({"kind":"movie","display":1,"max_width":1,"fps":1})", "unknown variant"},
      {R"({"kind":"screen","display":1,"max_width":1})", "missing field `fps`"},
      {R"({"kind":"screen","display":1,"display":1,"max_width":1,"fps":1})", "duplicate field"},
      {R"({"kind":"screen","display":-1,"max_width":1,"fps":1})", "invalid value"},
  };
  for (const auto& b : bad_open) {
    SCOPED_TRACE(b.text);
    EXPECT_NE(tarnwell::testing::error_of([&] { json::read_text<StreamOpen>(b.text); }).find(b.error), std::string::npos);
  }
  // The two fields left out of the text read as 1 and false, and a whole number is accepted for a
  // coordinate.
  auto click = json::read_text<ScreenControl>(R"({"t":"click","x":1,"y":0.5})");
  EXPECT_EQ(click, (ScreenControl{ScreenControl::Click{1, 0.5, 1, false}}));
  auto drag = json::read_text<ScreenControl>(R"({"t":"drag","phase":"up","x":0,"y":0})");
  EXPECT_EQ(drag, (ScreenControl{ScreenControl::Drag{tw_p2p::DragPhase::up, 0, 0}}));
  // Without "mods" the key has an empty list of modifiers, which is not an error.
  auto key = json::read_text<ScreenControl>(R"({"t":"key","key":"a"})");
  EXPECT_EQ(key, (ScreenControl{ScreenControl::Key{"a", {}}}));
  // In order: an unknown "t", a click without "x", an ack without "n", and a drag phase that does
  // not exist.
  for (const char* t : {R"({"t":"wave"})", R"({"t":"click","y":1})", R"({"t":"ack"})", R"({"t":"drag","phase":"hold","x":0,"y":0})"}) {
    SCOPED_TRACE(t);
    EXPECT_THROW(json::read_text<ScreenControl>(t), tw::Error);
  }
}

// Requests outside the limits are moved to the nearest limit instead of being refused: display 0
// becomes 1, width 100 becomes 320 and 5000 becomes 3840, and 1 or 1000 frames a second become 5
// or 60. The bitrate steps up at a width of 1600: 1599 still gets 2.5 Mbit/s, 1600 gets 4.
TEST(ScreenStreamRules, CaptureOptions) {
  struct Case {
    StreamOpen open;
    tw_screen::CaptureOptions want;
  } cases[] = {
      {{0, 100, 1}, {1, 320, 5, 2'500'000}},      {{1, 5000, 1000}, {1, 3840, 60, 4'000'000}},
      {{3, 1599, 30}, {3, 1599, 30, 2'500'000}},  {{2, 1600, 0}, {2, 1600, 5, 4'000'000}},
  };
  for (const auto& c : cases) {
    const auto got = stream::capture_options(c.open);
    EXPECT_EQ(got.display, c.want.display);
    EXPECT_EQ(got.max_width, c.want.max_width);
    EXPECT_EQ(got.frame_rate, c.want.frame_rate);
    EXPECT_EQ(got.bitrate, c.want.bitrate);
  }
}

// Fractions of the monitor are held to 0..1 and then offset by its origin. With a 1440x900 monitor
// at 100,50, x 1.5 counts as 1 and gives 100 + 1440 = 1540, and y -0.2 counts as 0 and gives 50.
// The far edge is therefore one past the last pixel.
TEST(ScreenStreamRules, PointsAndScrolls) {
  const screen::Bounds d{100, 50, 1440, 900};
  EXPECT_EQ(stream::map_point(d, 1.5, -0.2), (stream::Point{1540, 50}));
  EXPECT_EQ(stream::map_point(d, 0.5, 0.5), (stream::Point{820, 500}));
  EXPECT_EQ(stream::map_point({0, 0, 3, 3}, 0.5, 0.5), (stream::Point{2, 2}));  // 1.5 rounds away from zero
  // NaN counts as 0, so x is the left edge; y 2 counts as 1, giving 50 + 900 = 950.
  EXPECT_EQ(stream::map_point(d, NAN, 2), (stream::Point{100, 950}));
  // A scroll is held to four monitor sizes either way: 10 counts as 4, and 4 * 900 = 3600.
  EXPECT_EQ(stream::scroll_pixels(d, 0, 10), (stream::Pixels{0, 3600}));
  // -0.0005 * 1440 is -0.72, which rounds to -1 rather than vanishing.
  EXPECT_EQ(stream::scroll_pixels(d, -0.0005, -1), (stream::Pixels{-1, -900}));
  // 4e12 does not fit a 32-bit int, so the result stops at the type's limits. The lowest value is
  // written as a subtraction because 2147483648 is itself too large for an int literal.
  EXPECT_EQ(stream::scroll_pixels({0, 0, 1e12, 1e12}, 4, -4), (stream::Pixels{2147483647, -2147483647 - 1}));
}

// An empty text and one a single byte over the limit get the same error; the stream tests below
// look for that message in the log.
TEST(ScreenStreamRules, NothingToTypeOutsideOneTo2000Bytes) {
  EXPECT_EQ(tarnwell::testing::error_of([] { stream::apply(1, {ScreenControl::Text{""}}); }), "nothing to type");
  EXPECT_EQ(tarnwell::testing::error_of([] { stream::apply(1, {ScreenControl::Text{std::string(2001, 'a')}}); }),
            "nothing to type");
  // Ack and Keyframe steer the stream and are not input, so apply() lets them pass without an
  // error.
  EXPECT_NO_THROW(stream::apply(1, {ScreenControl::Ack{3}}));
  EXPECT_NO_THROW(stream::apply(1, {ScreenControl::Keyframe{}}));
}

// ---- The watching notice -------------------------------------------------------------------

TEST(ScreenNotice, ThirtySecondsOfQuietBetweenNotices) {
  // Quiet is counted from the last call, shown or not. In the first case the call at 45 is 45 s
  // after the shown one but 25 s after the silent one at 20, so it stays silent, and 80 comes 35 s
  // after 45. Exactly 30 s is still too soon; 31 is enough.
  struct Case {
    std::vector<int> at;  // seconds of the calls
    std::vector<int> shown;
  } cases[] = {
      {{0, 20, 45, 80}, {0, 80}},
      {{0, 30}, {0}},
      {{0, 31}, {0, 31}},
  };
  // Each case expects its call at 0 to be shown, so no quiet period may carry over from the case
  // before it.
  for (const auto& c : cases) {
    tw::VirtualClock clock;
    std::vector<int> shown;
    int now = 0;
    screen::detail::set_notifier_for_testing([&] { shown.push_back(now); });
    for (int t : c.at) {
      // The clock moves by differences, and `now` is updated before the call because the notifier
      // records it.
      clock.advance(std::chrono::seconds(t - now));
      now = t;
      screen::announce_watching();
    }
    EXPECT_EQ(shown, c.shown);
  }
  // The last notifier refers to variables of the loop body that no longer exist, so it has to go
  // before anything else announces.
  screen::detail::set_notifier_for_testing(nullptr);
}

// ---- JPEG sizes ------------------------------------------------------------------------------

TEST(ScreenFrame, JpegSizeReader) {
  // Builds one JPEG segment. The big-endian length counts its own two bytes but not the marker: a
  // body of 14 bytes is stored with length 16.
  auto seg = [](uint8_t marker, std::string body) {
    std::string s{char(0xFF), char(marker)};
    const auto len = static_cast<uint16_t>(body.size() + 2);
    s += char(len >> 8);
    s += char(len & 0xFF);
    return s + body;
  };
  const std::string soi{char(0xFF), char(0xD8)};
  // Start of frame: precision, height, width, components.
  const std::string sof{8, 0x03, 0x20, 0x05, 0x00, 3, 1, 0x22, 0};
  const std::string app0 = seg(0xE0, "JFIF" + std::string(10, '\0'));
  // The bytes that hold no readable frame header want 640x400: the width passed to jpeg_size with
  // a height in the ratio 16:10. The last case has one complete segment and then a lone 0xFF,
  // where a reader must not run past the end.
  struct Case {
    const char* name;
    std::string bytes;
    screen::Size want;
  } cases[] = {
      {"baseline", soi + app0 + seg(0xC0, sof) + std::string(20, 'x'), {1280, 800}},
      {"progressive", soi + seg(0xC2, sof) + std::string(4, 'x'), {1280, 800}},
      {"short", soi + std::string(5, 'x'), {640, 400}},
      {"no marker", soi + std::string(30, 'x'), {640, 400}},
      {"segment past the end", soi + seg(0xE0, std::string(5, 'x')) + "\xFF", {640, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screen::jpeg_size(c.bytes, 640), c.want);
  }
}

// ---- Opening and refusals on the fabric ---------------------------------------------------------

class ScreenOpen : public ::testing::Test {
 protected:
  // The log backend and the notifier are in place before the daemon's side starts, so nothing it
  // does goes unrecorded. The phone is an endpoint on the same fabric, and its key is recorded as
  // a paired device before a test connects.
  void SetUp() override {
    ::setenv("TW_RELAY_URL", "pr", 1);
    tw::log::set_backend(&log_);
    screen::detail::set_notifier_for_testing([this] { ++notices_; });
    app_ = std::make_shared<tarnwell::App>();
    app_->store = store_;
    // The last argument makes the endpoint, which is how the daemon's P2p lands on the in-process
    // fabric instead of a network.
    p2p_ = p2p::P2p::bind(h_.rt.executor(), store_, "Mac", [this](EndpointConfig c) { return fabric_.bind(std::move(c)); });
    p2p_->start(app_);
    EndpointConfig c;
    c.secret = key_;
    phone_ = fabric_.bind(std::move(c));
    store_.record_device_pairing(id(), "P", "ios", false);
  }
  // The shutdown comes first: the notifier and the log backend point into this fixture, and the
  // daemon's tasks may use them until they have ended.
  void TearDown() override {
    run([this]() -> tw::Task<void> { co_await p2p_->shutdown(); });
    screen::detail::set_notifier_for_testing(nullptr);
    tw::log::set_backend(nullptr);
    ::unsetenv("TW_RELAY_URL");
  }
  // Derived from the phone's key, so the pairing, the roles and the challenges in the store refer
  // to the same device that connects.
  std::string id() const { return tw_p2p::key_text(key_.public_key()); }
  // Harness::run is used with a task that returns a value, so this wraps a body without one and
  // returns a dummy true.
  void run(std::function<tw::Task<void>()> body) {
    h_.run<bool>(
        [&]() -> tw::Task<bool> {
          co_await body();
          co_return true;
        },
        50ms);
  }
  // Dials the daemon and introduces the phone on a first stream, the control stream. It is kept in
  // control_, so it stays open beyond this task while the tests open screen streams beside it.
  tw::Task<void> connect() {
    conn_ = co_await phone_->connect(p2p_->endpoint()->addr(), std::string(p2p::kLabel));
    BiStream control = co_await conn_->open_bi();
    co_await tw_p2p::write_frame(*control.send, R"({"type":"connect","protocol":1,"device_name":"P","proof":false})");
    // An ended stream reads as an empty answer, which fails the expectation instead of
    // dereferencing an empty optional.
    auto answer = co_await tw_p2p::read_frame(*control.recv);
    EXPECT_NE(answer.value_or("").find("accepted"), std::string::npos);
    control_ = std::move(control);
  }
  // Makes an approval without a round trip: the nonce comes straight from the App's challenges for
  // this device, and the phone's key signs the action name, the params and the nonce's 32 raw
  // bytes. The proof fits one set of params, so they must equal those of the opening it is sent
  // with.
  tw_protocol::approval::ApprovalProof proof(const json::Value& params) {
    const std::string nonce = app_->challenges->issue(id());
    const std::string raw = tw_protocol::push::crypto::decode_b64_len(nonce, 32, "approval nonce");
    std::array<std::uint8_t, 32> n{};
    std::copy(raw.begin(), raw.end(), n.begin());
    return {nonce, tw_protocol::push::crypto::encode_b64(
                       signer_.rs(tw_protocol::approval::message("screen.stream", params, n)))};
  }
  // Everything the daemon writes on a stream until its end (or a failure).
  static tw::Task<std::vector<std::string>> rest(tw_p2p::RecvStream& rx) {
    std::vector<std::string> out;
    try {
      while (auto f = co_await tw_p2p::read_frame(rx)) out.push_back(std::move(*f));
    } catch (const std::exception&) {
      // Marks a read that broke off, so that callers can tell it from a stream finished in order,
      // which adds no entry.
      out.push_back("<failed>");
    }
    co_return out;
  }

  // Declared first and so destroyed last: the fabric, the endpoints and the connection below go
  // before the runtime they work on.
  tw_agent_test::Harness h_;
  tw_p2p::Fabric fabric_;
  tarnwell::store::Store store_ = tarnwell::store::Store::open(":memory:");
  std::shared_ptr<tarnwell::App> app_;
  std::shared_ptr<p2p::P2p> p2p_;
  tw_p2p::SecretKey key_ = tw_p2p::SecretKey::generate();
  std::shared_ptr<Endpoint> phone_;
  std::shared_ptr<Connection> conn_;
  BiStream control_;
  tw_daemon_test::P256Phone signer_;
  Lines log_;
  // Raised by the notifier while the daemon's tasks run and read by the test.
  std::atomic<int> notices_{0};
};

TEST_F(ScreenOpen, NoOpeningWithinTenSecondsGetsNoReply) {
  run([this]() -> tw::Task<void> {
    co_await connect();
    // Not an opening: dropped without a reply.
    BiStream s = co_await conn_->open_bi();
    // Leaves out "max_width" and "fps"; the log check at the end expects the first of them to be
    // named.
    co_await tw_p2p::write_frame(*s.send, R"({"kind":"screen","display":1})");
    auto got = co_await rest(*s.recv);
    // Dropping a stream may reach the phone as an end or as a failure, so both pass. A frame of
    // any kind would be a reply and fails.
    EXPECT_TRUE(got.empty() || got == std::vector<std::string>{"<failed>"}) << testing::PrintToString(got);
    // Half a frame and then silence: given up after 10 s, without a reply.
    BiStream quiet = co_await conn_->open_bi();
    // The prefix announces 0x64 = 100 bytes but five follow, so the reader is left waiting. The
    // length 9 is given because the literal begins with zero bytes and would otherwise count as
    // empty.
    const std::string partial("\0\0\0\x64{\"kin", 9);
    co_await quiet.send->write_all(std::span<const char>(partial.data(), partial.size()));
    const auto started = tw::SteadyClock::now();
    auto reply = co_await rest(*quiet.recv);
    EXPECT_GE(tw::SteadyClock::now() - started, 10s);
    EXPECT_TRUE(reply.empty() || reply == std::vector<std::string>{"<failed>"}) << testing::PrintToString(reply);
    while (log_.with("stream ended: stream open timed out").empty()) co_await tw::sleep(100ms);
  });
  {
    std::lock_guard l(log_.mu);
    // Compared by its beginning, since the message may go on after the field's name; with()
    // matches whole messages and cannot do this.
    EXPECT_EQ(std::count_if(log_.lines.begin(), log_.lines.end(),
                            [](const auto& line) { return line.first.rfind("stream ended: missing field `max_width`", 0) == 0; }),
              1);
  }
  // The user is not told of a viewer when no opening was completed.
  EXPECT_EQ(notices_, 0);
}

// The cases share one connection and one store and depend on their order: the key set for "no
// proof" is still there for "bad proof", and the revocation comes last because it takes away the
// device the others need. Writing to the store directly leaves the connection open, so the refusal
// has to come from the check at the opening.
TEST_F(ScreenOpen, RefusalsAreErrorReplies) {
  struct Case {
    const char* name;
    std::optional<Role> role;  // none: revoked
    bool key = false;
    enum { NoProof, BadProof } proof = NoProof;
    // When empty, the wording is left open and just the "error" kind is checked.
    std::string reply;
  } cases[] = {
      {"view", Role::View, false, Case::NoProof, R"({"kind":"error","message":"device role does not allow this action"})"},
      {"approve", Role::Approve, false, Case::NoProof, R"({"kind":"error","message":"device role does not allow this action"})"},
      {"no proof", Role::Full, true, Case::NoProof, ""},
      {"bad proof", Role::Full, true, Case::BadProof, ""},
      {"revoked", std::nullopt, false, Case::NoProof, R"({"kind":"error","message":"device access was removed"})"},
  };
  // A run of its own; conn_ lives in the fixture, so the later runs open their streams on it.
  run([&]() -> tw::Task<void> { co_await connect(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.role) {
      store_.set_device_role(id(), *c.role);
    } else {
      store_.revoke_device(id());
    }
    // Once the device has an approval key, a full role alone no longer opens a stream.
    if (c.key)
      store_.set_device_approval_key(id(), std::nullopt, tw_protocol::push::crypto::encode_b64(signer_.point()), false);
    std::vector<std::string> got;
    run([&]() -> tw::Task<void> {
      BiStream s = co_await conn_->open_bi();
      StreamOpen open{1, 800, 30, std::nullopt};
      if (c.proof == Case::BadProof) {
        // Signed for display 2 while the opening asks for display 1. The nonce and the key are
        // genuine, so the mismatch in the params is what must be caught.
        auto p = proof(json::Value{{"display", 2}, {"max_width", 800}, {"fps", 30}});
        open.auth = p;
      }
      co_await tw_p2p::write_json(*s.send, open);
      got = co_await rest(*s.recv);
    });
    // One entry means one reply and then an orderly end; a broken stream would have added
    // "<failed>" as a second.
    ASSERT_EQ(got.size(), 1u);
    if (!c.reply.empty()) {
      EXPECT_EQ(got[0], c.reply);
    } else {
      EXPECT_NE(got[0].find(R"("kind":"error")"), std::string::npos) << got[0];
    }
  }
  // Refusals are decided before the notice, so a device without access cannot make it appear.
  EXPECT_EQ(notices_, 0);
}

// The device was paired without an approval key, so an opening without a proof gets as far as
// starting the capture, which then fails on the display name.
TEST_F(ScreenOpen, ACaptureThatCannotStartIsAnErrorReply) {
  ScopedEnv display("DISPLAY", std::string("tw-nowhere:0"));
  std::vector<std::string> got;
  run([&]() -> tw::Task<void> {
    co_await connect();
    BiStream s = co_await conn_->open_bi();
    const StreamOpen open{0, 800, 30, std::nullopt};
    co_await tw_p2p::write_json(*s.send, open);
    got = co_await rest(*s.recv);
  });
  ASSERT_EQ(got.size(), 1u);
  auto reply = json::parse(got[0]);
  EXPECT_EQ(reply.value("kind", ""), "error");
  // Compared by its beginning, so text after the display's name may vary.
  EXPECT_EQ(reply.value("message", "").rfind("cannot open the X11 display tw-nowhere:0", 0), 0u) << got[0];
  // The notice counts although no picture was sent: it does not wait for the capture to succeed.
  EXPECT_EQ(notices_, 1);
  ASSERT_EQ(log_.with("live screen failed: " + reply.value("message", "")).size(), 1u);
}

// ---- A whole stream over QUIC on a private Xvfb ---------------------------------------------------

std::string sh(const std::string& cmd) {
  std::string out;
  // Reading to the end of the output and then pclose() wait for the command, so its effects are in
  // place on return. The exit status is dropped, so callers have to check the outcome themselves.
  // If popen() fails, the result is empty.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The packets as an Annex B stream: start codes in place of lengths.
std::string annex_b(const std::vector<std::string>& packets) {
  // The length is given because the literal starts with zero bytes.
  const std::string start("\0\0\0\1", 4);
  std::string out;
  // Big-endian. The casts to uint8_t matter where char is signed: a byte over 127 would otherwise
  // become a huge size.
  auto u16 = [](const std::string& s, size_t i) { return (size_t(uint8_t(s[i])) << 8) | uint8_t(s[i + 1]); };
  for (const auto& p : packets) {
    // Type 1 is the Config, with the SPS length at byte 5 and the SPS at 7, followed by the PPS
    // length and the PPS. With an SPS of 10 bytes, the PPS length is at 17 and the PPS at 19.
    if (p[0] == 1) {
      const size_t sps = u16(p, 5);
      const size_t pps = u16(p, 7 + sps);
      out += start + p.substr(7, sps) + start + p.substr(9 + sps, pps);
      continue;
    }
    // In a frame the units follow the type byte and the keyframe flag, each behind a four-byte
    // big-endian length. A unit of 100 bytes at offset 2 has its data at 6 to 105, and the next
    // length is at 106.
    for (size_t at = 2; at + 4 <= p.size();) {
      const size_t len = (size_t(uint8_t(p[at])) << 24) | (size_t(uint8_t(p[at + 1])) << 16) |
                         (size_t(uint8_t(p[at + 2])) << 8) | uint8_t(p[at + 3]);
      out += start + p.substr(at + 4, len);
      at += 4 + len;
    }
  }
  return out;
}

// A pattern drawn into the logger's window: gradients and blocks moved by `shift`.
void paint(tarnwell::testing::EventLogger& log, unsigned w, unsigned h, int shift) {
  ::Display* d = log.display();
  // Allocated with malloc because XDestroyImage below frees the pixels together with the image.
  auto* data = static_cast<char*>(std::malloc(size_t(w) * h * 4));
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      char* p = data + (size_t(y) * w + x) * 4;
      // Blocks of 64x64 pixels, one in four along each row and column. A shift of 1 moves them 8
      // pixels left and also changes the ramp in p[2], so successive shifts give different
      // pictures to encode.
      const bool block = ((x + unsigned(shift) * 8) / 64 + y / 64) % 4 == 0;
      p[0] = char(block ? 200 : x * 255 / w);
      p[1] = char(block ? 30 : y * 255 / h);
      p[2] = char((x + y + unsigned(shift) * 10) / 6 % 256);
      p[3] = 0;
    }
  const int s = DefaultScreen(d);
  GC gc = XCreateGC(d, log.window(), 0, nullptr);
  // 32 is the padding of a row in bits, and 0 lets Xlib work out the bytes per row, which suits
  // rows stored without gaps.
  XImage* img = XCreateImage(d, DefaultVisual(d, s), 24, ZPixmap, 0, data, w, h, 32, 0);
  XPutImage(d, log.window(), gc, img, 0, 0, 0, 0, w, h);
  XDestroyImage(img);
  XFreeGC(d, gc);
  // Waits until the server has drawn the image; without it a capture step right after paint()
  // could still see the old picture.
  XSync(d, False);
}

// Runs the daemon's P2p and a phone endpoint over real QUIC on the loopback address, while the
// rest is driven by hand: pictures are taken when a test calls step(), and the daemon's clock
// moves when a test advances it. Tasks run on the runtime in rt_, and the test thread waits for
// them with wait().
class ScreenOverQuic : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does, with
    // most members unset.
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start (Debian package xvfb)";
    if (::access("/usr/bin/xrandr", X_OK) != 0) GTEST_SKIP() << "xrandr is missing (Debian package x11-xserver-utils)";
    if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is missing (Debian package ffmpeg)";
    env_ = std::make_unique<ScopedEnv>("DISPLAY", x_.display());
    // Adds a monitor in the upper right quarter and one in the lower left; with the whole screen
    // that makes the three displays the reply reports. "none" ties them to no output.
    sh("xrandr --setmonitor tw-a 512/1x384/1+512+0 none 2>&1; xrandr --setmonitor tw-b 512/1x384/1+0+384 none 2>&1");
    ::setenv("TW_RELAY_URL", "pr", 1);
    tw::log::set_backend(&log_);
    screen::detail::set_notifier_for_testing([this] { ++notices_; });
    // With the manual pace a capture takes a picture when step() is called, so the tests can count
    // frames exactly. The hook hands over the capture of the stream just opened, for step() and
    // for looking at its shared state.
    stream::detail::set_hooks_for_testing({tw_screen::Capture::Pace::manual, [this](tw_screen::Capture& c) {
                                             capture_ = &c;
                                           }});
    events_ = std::make_unique<tarnwell::testing::EventLogger>(x_.display());
    ASSERT_TRUE(events_->ok());
    paint(*events_, 1024, 768, 0);
    app_ = std::make_shared<tarnwell::App>();
    app_->store = store_;
    link_ = p2p::P2p::bind(rt_.executor(), store_, "Mac", p2p::quic_endpoints(rt_.executor(), store_, "127.0.0.1"));
    link_->start(app_);
    EndpointConfig c;
    c.secret = key_;
    tw_p2p::QuicOptions o;
    o.host = "127.0.0.1";
    phone_ = tw_p2p::bind_quic(rt_.executor(), std::move(c), o);
    store_.record_device_pairing(id(), "P", "ios", false);
    // With a key on record an opening needs a proof, which open() makes.
    store_.set_device_approval_key(id(), std::nullopt, tw_protocol::push::crypto::encode_b64(signer_.point()), false);
  }
  void TearDown() override {
    // link_ is null when SetUp skipped. Otherwise both ends are shut down before the hooks, the
    // notifier and the log backend go, since those point into this fixture.
    if (link_) rt_.run(shutdown(link_, phone_));
    stream::detail::set_hooks_for_testing({});
    screen::detail::set_notifier_for_testing(nullptr);
    tw::log::set_backend(nullptr);
    ::unsetenv("TW_RELAY_URL");
  }
  // Takes the pointers by value, so both endpoints live until the coroutine has finished with
  // them.
  static tw::Task<bool> shutdown(std::shared_ptr<p2p::P2p> link, std::shared_ptr<Endpoint> phone) {
    co_await phone->close();
    co_await link->shutdown();
    co_return true;
  }
  std::string id() const { return tw_p2p::key_text(key_.public_key()); }
  // Signs exactly the params it is given; open() builds them from the same numbers as the opening,
  // and a difference would be refused.
  tw_protocol::approval::ApprovalProof proof(const json::Value& params) {
    const std::string nonce = app_->challenges->issue(id());
    const std::string raw = tw_protocol::push::crypto::decode_b64_len(nonce, 32, "approval nonce");
    std::array<std::uint8_t, 32> n{};
    std::copy(raw.begin(), raw.end(), n.begin());
    return {nonce, tw_protocol::push::crypto::encode_b64(
                       signer_.rs(tw_protocol::approval::message("screen.stream", params, n)))};
  }
  // Reports acceptance as a result so that the caller can stop the test with ASSERT_TRUE. Calling
  // it again replaces the connection and the control stream of the call before.
  tw::Task<bool> connect() {
    conn_ = co_await phone_->connect(link_->endpoint()->addr(), std::string(p2p::kLabel));
    control_ = co_await conn_->open_bi();
    co_await tw_p2p::write_frame(*control_.send, R"({"type":"connect","protocol":1,"device_name":"P","proof":false})");
    auto answer = co_await tw_p2p::read_frame(*control_.recv);
    co_return answer && answer->find("accepted") != std::string::npos;
  }
  // Opens a screen stream on `display` and returns its reply.
  tw::Task<std::string> open(BiStream& s, uint32_t display) {
    // Just the reply is read here; packets stay in the caller's stream for next() and rest(). The
    // caller's `s` must outlive the task, which wait() sees to.
    s = co_await conn_->open_bi();
    StreamOpen o{display, 1024, 30, std::nullopt};
    o.auth = proof(json::Value{{"display", display}, {"max_width", 1024}, {"fps", 30}});
    co_await tw_p2p::write_json(*s.send, o);
    auto reply = co_await tw_p2p::read_frame(*s.recv);
    co_return reply.value_or("<end>");
  }
  // "<end>" stands for an orderly end. Its first byte is neither 1 nor 2, so a check of the packet
  // type fails on it. A broken read throws, and wait() passes that on.
  static tw::Task<std::string> next(tw_p2p::RecvStream& rx) {
    auto f = co_await tw_p2p::read_frame(rx);
    co_return f.value_or("<end>");
  }
  tw::Task<std::string> closed_reason() {
    const tw_p2p::CloseInfo info = co_await conn_->closed();
    co_return info.reason;
  }
  static tw::Task<std::vector<std::string>> rest(tw_p2p::RecvStream& rx) {
    std::vector<std::string> out;
    try {
      while (auto f = co_await tw_p2p::read_frame(rx)) out.push_back(std::move(*f));
    } catch (const std::exception&) {
      out.push_back("<failed>");
    }
    co_return out;
  }
  // The text is taken by value, so the coroutine owns it while it is suspended; the stream is a
  // reference and has to outlive the write.
  static tw::Task<bool> send(tw_p2p::SendStream& tx, std::string text) {
    co_await tw_p2p::write_frame(tx, text);
    co_return true;
  }
  static tw::Task<bool> finish(tw_p2p::SendStream& tx) {
    tx.finish();
    co_return true;
  }
  // Runs `task` on the runtime within a time limit of its own (real time:
  // the link's transport keeps it), so that a fault fails the test instead
  // of hanging it. Past the limit the phone's endpoint is closed, which ends
  // every read and write of the task, and the test stops with a failure.
  template <class T>
  T wait(tw::Task<T> task, std::string_view what, std::chrono::seconds limit = 20s) {
    // Shared with the completion handler, so a result that arrives after the time limit still has
    // a promise to go to.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    // When the task throws, the handler also gets a default-made T, which is why T has to be
    // default constructible.
    boost::asio::co_spawn(rt_.executor(), std::move(task), [done](std::exception_ptr e, T r) {
      if (e)
        done->set_exception(e);
      else
        done->set_value(std::move(r));
    });
    // get() rethrows an exception of the task here, on the test thread.
    if (result.wait_for(limit) == std::future_status::ready) return result.get();
    ADD_FAILURE() << what << ": nothing after " << limit.count() << " s";
    boost::asio::co_spawn(rt_.executor(), phone_->close(), boost::asio::detached);
    // The task holds references to the caller's locals, such as its streams. Throwing while it
    // still runs would destroy them under it, so if closing the endpoint does not end the task,
    // the whole process exits.
    if (result.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "%.*s: still waiting after the phone closed its endpoint\n", int(what.size()), what.data());
      std::_Exit(1);
    }
    throw std::runtime_error(std::string(what) + " timed out");
  }
  // Waits (real time, bounded) until `message` has been logged `count` times.
  bool logged(std::string_view message, std::size_t count) {
    // At most 2000 rounds of 5 ms, about 10 s. The count is over the whole test, and the result
    // demands equality, so a line too many fails as well as one too few.
    for (int i = 0; i < 2000 && log_.with(message).size() < count; ++i) std::this_thread::sleep_for(5ms);
    return log_.with(message).size() == count;
  }

  // Steps the capture once (with the screen changed first when `shift` is given).
  void step(std::optional<int> shift) {
    // paint() returns after the server has drawn, so the step that follows sees the new picture. A
    // stream must have been opened before, or capture_ is still null.
    if (shift) paint(*events_, 1024, 768, *shift);
    capture_.load()->step();
  }

  // Declared before the environment setting and the event logger, so the server outlives those
  // that use it.
  Xvfb x_{"1024x768x24"};
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<tarnwell::testing::EventLogger> events_;
  // Still time: an acknowledgement asks for a keyframe only once the test
  // moves the clock on (the link's transport keeps real time).
  tw::VirtualClock clock_;
  // Comes after the clock and so is destroyed before it: the runtime's tasks do not outlive the
  // time they read.
  tarnwell::testing::RunningRuntime rt_;
  tarnwell::store::Store store_ = tarnwell::store::Store::open(":memory:");
  std::shared_ptr<tarnwell::App> app_;
  std::shared_ptr<p2p::P2p> link_;
  tw_p2p::SecretKey key_ = tw_p2p::SecretKey::generate();
  std::shared_ptr<Endpoint> phone_;
  std::shared_ptr<Connection> conn_;
  BiStream control_;
  tw_daemon_test::P256Phone signer_;
  Lines log_;
  std::atomic<int> notices_{0};
  // Not owned: points at the capture of the stream opened last. Atomic because the hook sets it
  // while the test thread, and the stepper thread below, read it.
  std::atomic<tw_screen::Capture*> capture_{nullptr};
};

// The 1-based position of the monitor with these bounds (0 when missing):
// the server decides the order of the ones the fixture adds.
uint32_t position_of(const screen::Bounds& b) {
  // Tests assert that the result is not 0, because capture_options would quietly turn display 0
  // into 1 and stream another monitor.
  const auto list = screen::displays();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == b) return static_cast<uint32_t>(i + 1);
  return 0;
}

TEST_F(ScreenOverQuic, StreamFlowKeyframesInputAndEnd) {
  const uint32_t right = position_of({512, 0, 512, 384});
  const uint32_t whole = position_of({0, 0, 1024, 768});
  ASSERT_NE(right, 0u);
  ASSERT_NE(whole, 0u);
  ASSERT_TRUE(wait(connect(), "connecting"));
  BiStream s;
  const std::string reply = wait(open(s, right), "the reply");
  // The opening allows a width of 1024, but a 512 pixel monitor is sent at its own size, not
  // enlarged.
  EXPECT_EQ(reply, R"({"kind":"screen","width":512,"height":384,"displays":3})");
  ASSERT_NE(capture_.load(), nullptr);
  EXPECT_EQ(notices_, 1);

  // The first picture: Config and keyframe, decoded by ffmpeg, match the right-hand monitor.
  step(std::nullopt);
  // Elements of a braced list are evaluated from left to right, so the first read is the Config
  // and the second the keyframe.
  std::vector<std::string> packets{wait(next(*s.recv), "Config"), wait(next(*s.recv), "the first keyframe")};
  ASSERT_EQ(packets[0][0], 1);
  // Type 2 is a frame, and the 1 after it marks a keyframe.
  ASSERT_EQ(packets[1].substr(0, 2), std::string("\2\1", 2));
  tw::TempDir dir("screen-stream");
  {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(dir.path() / "s.h264", std::ios::binary) << annex_b(packets);
    sh("ffmpeg -v error -y -i '" + (dir.path() / "s.h264").string() + "' -frames:v 1 -f rawvideo -pix_fmt bgr0 '" +
       (dir.path() / "f.raw").string() + "'");
    std::ifstream in(dir.path() / "f.raw", std::ios::binary);
    const std::string decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads the same rectangle directly from the server as the reference. The screen has not been
    // repainted since SetUp, so both show the same picture.
    tw::platform::x11::Display d;
    tw::platform::x11::ShmGrabber grab(d, 512, 0, 512, 384);
    grab.grab();
    // Also catches a failed decode: a missing output file reads as empty.
    ASSERT_EQ(decoded.size(), size_t(512) * 384 * 4);
    double sq = 0;
    size_t n = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
      // The fourth byte of a pixel is padding and carries no colour.
      if (i % 4 == 3) continue;
      const double e = double(uint8_t(decoded[i])) - grab.data()[i];
      sq += e * e;
      ++n;
    }
    // Peak signal-to-noise ratio in decibels. The limit of 30 allows a mean squared error of about
    // 65, since 255 * 255 / 65 is about 1000. Identical pictures divide by zero, which gives
    // infinity and passes.
    EXPECT_GE(10.0 * std::log10(255.0 * 255.0 / (sq / double(n))), 30.0);
  }

  // No acknowledgement: four more pictures go out, then the window of six is
  // full, three wait in the capture's queue and the rest are dropped.
  for (int i = 1; i <= 4; ++i) {
    // The Config and the keyframe count towards the window too: 2 + 4 = 6. Reading the frames does
    // not free a place; an acknowledgement does.
    step(i);
    EXPECT_EQ(wait(next(*s.recv), "a frame in the window")[0], 2);
  }
  // Of these five, pictures 5, 6 and 7 fill the queue, and 8 and 9 are the two dropped.
  for (int i = 5; i <= 9; ++i) step(i);
  EXPECT_EQ(capture_.load()->shared().dropped, 2u);

  // An acknowledgement of all six lets the three queued ones go.
  wait(send(*s.send, R"({"t":"ack","n":6})"), "sending an ack");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wait(next(*s.recv), "a queued frame")[0], 2);
  // Later frames build on the ones that were lost, so the capture has to start again from a
  // keyframe.
  EXPECT_TRUE(capture_.load()->shared().waiting_for_keyframe) << "frames were dropped";

  // A lower acknowledgement lowers the count (9 written, 4 acknowledged: one
  // more may go); "keyframe" is taken at once: Config goes out, its keyframe waits.
  wait(send(*s.send, R"({"t":"ack","n":9})"), "sending an ack");
  wait(send(*s.send, R"({"t":"ack","n":4})"), "sending a lower ack");
  wait(send(*s.send, R"({"t":"keyframe"})"), "sending \"keyframe\"");
  std::string config;
  {
    // The capture is stepped until the Config arrives (the stepper stops with
    // this block, also when the wait fails).
    struct Stepper {
      std::atomic<tw_screen::Capture*>& capture;
      // Declared before the thread, because members are initialised in order and the thread reads
      // this flag as soon as it starts.
      std::atomic<bool> stop{false};
      std::thread thread{[this] {
        while (!stop) {
          capture.load()->step();
          std::this_thread::sleep_for(2ms);
        }
      }};
      ~Stepper() {
        stop = true;
        thread.join();
      }
    } stepper{capture_};
    // This is the tenth packet written: 10 - 4 = 6 fills the window again, which is why the
    // keyframe behind it has to wait.
    config = wait(next(*s.recv), "the Config after \"keyframe\"");
  }
  EXPECT_EQ(config[0], 1);

  // Input on the right-hand monitor (512x384 at 512,0); a text over 2,000 bytes is ignored.
  events_->take();
  for (const char* m : {R"({"t":"click","x":0.5,"y":0.5})", R"({"t":"drag","phase":"down","x":0,"y":0})",
                        R"({"t":"drag","phase":"move","x":0.25,"y":0.5})", R"({"t":"drag","phase":"up","x":1,"y":1})",
                        R"({"t":"scroll","x":0.5,"y":0.5,"dx":0,"dy":-0.2})", R"({"t":"key","key":"a","mods":["shift"]})"})
    wait(send(*s.send, m), "sending input");
  // Refused as a whole and logged, but the stream goes on: the "hi" sent next still has to arrive.
  wait(send(*s.send, json::write_text(ScreenControl{ScreenControl::Text{std::string(2001, 'z')}})), "sending a long text");
  wait(send(*s.send, R"({"t":"text","text":"hi"})"), "sending text");
  // An unknown "t" ends the control reader and then the stream; the waiting
  // keyframe never goes out.
  wait(send(*s.send, R"({"t":"zoom"})"), "sending an unknown message");
  // Empty means an orderly end with neither a frame nor a failure before it.
  EXPECT_EQ(wait(rest(*s.recv), "the end of the stream"), std::vector<std::string>{});

  const auto ev = events_->take();
  auto has = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) != ev.end(); };
  // The middle of the monitor: 512 + 0.5 * 512 = 768 and 0.5 * 384 = 192.
  EXPECT_TRUE(has("bd 1 @768,192")) << testing::PrintToString(ev);
  EXPECT_TRUE(has("bd 1 @512,0")) << testing::PrintToString(ev);
  // 512 + 0.25 * 512 = 640, again relative to the monitor's origin and not the screen's.
  EXPECT_TRUE(has("mv 640,192 1")) << testing::PrintToString(ev);
  // 1024 is past the screen's edge: the server holds the pointer at 1023.
  EXPECT_TRUE(has("bu 1 @1023,384 1")) << testing::PrintToString(ev);
  // A negative dy arrives as X button 5, the wheel turned down, at the point of the scroll.
  EXPECT_TRUE(has("bd 5 @768,192")) << testing::PrintToString(ev);
  EXPECT_TRUE(has("kd A S")) << testing::PrintToString(ev);
  EXPECT_TRUE(has("kd h") && has("kd i")) << testing::PrintToString(ev);
  // A text that is too long is not cut to the limit; none of it is typed.
  EXPECT_FALSE(has("kd z"));
  EXPECT_EQ(log_.with("live screen input failed: nothing to type").size(), 1u);
  ASSERT_TRUE(logged("live screen stopped", 1)) << "logged just after the stream's end";
  const auto stopped = log_.with("live screen stopped");
  // The two drops counted earlier; the pictures taken by the stepper have not added to them.
  EXPECT_EQ(stopped[0].at("dropped"), "2");
  EXPECT_EQ(log_.with("live screen started").at(0).at("display"), std::to_string(right));

  // A second stream ends when the device's access changes (role or revocation).
  BiStream again;
  // Opened on the same connection, so the bad message ended its own stream and nothing more.
  EXPECT_NE(wait(open(again, whole), "the second reply").find(R"("width":1024)"), std::string::npos);
  // The virtual clock has not moved, however long the test has really taken.
  EXPECT_EQ(notices_, 1) << "within 30 s of the first";
  link_->disconnect_device(id());
  const auto tail = wait(rest(*again.recv), "the end of the second stream");
  // Closing the connection breaks the read, unlike the orderly end of the first stream. The
  // capture was not stepped, so no packet comes before the failure.
  EXPECT_EQ(tail, std::vector<std::string>{"<failed>"});
  EXPECT_TRUE(logged("live screen stopped", 2));
}

// The watching notice across streams: one for streams opened within 30 s of
// each other, a new one after 30 s of quiet (virtual time).
TEST_F(ScreenOverQuic, OneNoticeForStreamsWithinThirtySeconds) {
  ASSERT_TRUE(wait(connect(), "connecting"));
  struct Step {
    int at;       // seconds
    // 20 and 45 come 20 and 25 s after the opening before them and stay silent; 76 comes 31 s
    // after 45 and is shown. 106 is exactly 30 s later, still silent, and 137 is 31 s after that.
    int notices;  // shown so far
  } steps[] = {{0, 1}, {20, 1}, {45, 1}, {76, 2}, {106, 2}, {137, 3}};
  std::list<BiStream> streams;  // all stay open
  int now = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    clock_.advance(std::chrono::seconds(step.at - now));
    now = step.at;
    const std::string reply = wait(open(streams.emplace_back(), 1), "the reply");
    EXPECT_NE(reply.find(R"("kind":"screen")"), std::string::npos) << reply;
    // Checked right after the reply, so the notice has to be raised before the reply goes out.
    EXPECT_EQ(notices_, step.notices);
  }
  // The line follows the reply, so the last one may still be on its way.
  EXPECT_TRUE(logged("live screen started", std::size(steps)));
}

// An acknowledgement asks for a keyframe only while the capture waits for
// one, and at most every 500 ms (virtual time; the first gap counts from the
// stream's start). Each ack is followed by an empty text whose logged
// failure shows that the ack before it was handled.
TEST_F(ScreenOverQuic, AcknowledgementsAskForAKeyframeAtMostEvery500ms) {
  ASSERT_TRUE(wait(connect(), "connecting"));
  BiStream s;
  ASSERT_NE(wait(open(s, 1), "the reply").find(R"("kind":"screen")"), std::string::npos);
  // One pointer serves the whole test, since a single stream is opened. At the manual pace no
  // picture is taken, so the flags change through the test and the control messages alone.
  tw_screen::Capture* capture = capture_.load();
  ASSERT_NE(capture, nullptr);
  // The times add up to 0, 499, 500, 999, 1000, 1600, 1600 and 1700 ms, with requests at 500, 1000
  // and the second 1600. The ack at 1600 that finds the capture not waiting asks for nothing and
  // does not restart the gap.
  struct Step {
    int advance_ms;
    bool waiting;    // the capture waits for a keyframe
    bool requested;  // the ack asked for one
  } steps[] = {
      {0, true, false},   {499, true, false}, {1, true, true},    // 500 ms after the start
      {499, true, false}, {1, true, true},                        // 500 ms after the last request
      {600, false, false},                                        // not waiting: nothing asked
      {0, true, true},                                            // 600 ms after the last request
      {100, true, false},
  };
  std::size_t handled = 0;
  int at = 0;
  for (const auto& step : steps) {
    at += step.advance_ms;
    SCOPED_TRACE(at);
    clock_.advance(std::chrono::milliseconds(step.advance_ms));
    // Both flags are set before the ack is sent, so force_keyframe afterwards shows what this ack
    // did and not an earlier one.
    capture->shared().force_keyframe = false;
    capture->shared().waiting_for_keyframe = step.waiting;
    wait(send(*s.send, R"({"t":"ack","n":0})"), "sending an ack");
    wait(send(*s.send, R"({"t":"text","text":""})"), "sending the marker");
    // The count is cumulative, hence the increment: the marker of this step must be logged, and no
    // extra one.
    ASSERT_TRUE(logged("live screen input failed: nothing to type", ++handled));
    EXPECT_EQ(capture->shared().force_keyframe.load(), step.requested);
  }
  // "keyframe" asks at once, whatever the time.
  capture->shared().force_keyframe = false;
  // The last request was 100 ms ago, when an ack was just turned down, so this shows that the gap
  // does not apply to "keyframe".
  wait(send(*s.send, R"({"t":"keyframe"})"), "sending \"keyframe\"");
  wait(send(*s.send, R"({"t":"text","text":""})"), "sending the marker");
  ASSERT_TRUE(logged("live screen input failed: nothing to type", ++handled));
  EXPECT_TRUE(capture->shared().force_keyframe.load());
}

// devices.set_role to "view" and devices.revoke, called through the
// dispatcher, close the phone's connection with "device access changed" and
// end its stream.
TEST_F(ScreenOverQuic, AccessChangesThroughTheMethodsEndTheStream) {
  // Gives the App its link, through which the methods can reach the phone's connection.
  app_->p2p = link_;
  struct Case {
    const char* method;
    std::string params;
  } cases[] = {
      {"devices.set_role", json::dump(json::Value{{"id", id()}, {"role", "view"}})},
      {"devices.revoke", json::dump(json::Value{{"id", id()}})},
  };
  std::size_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The round before left the device limited to viewing, so pairing, role and key are set anew.
    // The connection was closed as well and is opened again below.
    store_.record_device_pairing(id(), "P", "ios", false);
    store_.set_device_role(id(), Role::Full);
    store_.set_device_approval_key(id(), std::nullopt, tw_protocol::push::crypto::encode_b64(signer_.point()), false);
    ASSERT_TRUE(wait(connect(), "connecting"));
    BiStream s;
    ASSERT_NE(wait(open(s, 1), "the reply").find(R"("kind":"screen")"), std::string::npos);

    tw_protocol::rpc::RequestFrame f;
    f.id = 1;
    f.method = c.method;
    f.params.text = c.params;
    // Dispatched as a local peer rather than as the phone, whose own access is what changes.
    const auto outcome = tarnwell::testing::run_task(tarnwell::session::dispatch(
        app_, std::make_shared<tarnwell::session::Subscriptions>(),
        std::make_shared<const tarnwell::session::Peer>(tarnwell::session::Peer::local()),
        std::make_shared<tarnwell::session::Caps>(true), std::move(f)));
    ASSERT_FALSE(outcome.error) << outcome.error->message;

    // The reason reaches the phone with the close of the connection, so the app can tell this from
    // a network fault.
    EXPECT_EQ(wait(closed_reason(), "the connection's end"), "device access changed");
    EXPECT_EQ(wait(rest(*s.recv), "the end of the stream"), std::vector<std::string>{"<failed>"});
    // Also shows that the daemon ended its side of the stream, not just the phone's connection;
    // the count grows by one per case.
    EXPECT_TRUE(logged("live screen stopped", ++ended));
  }
}

}  // namespace
