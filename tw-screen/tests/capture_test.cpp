// Screen packets and the X11 capture: the byte form, the size rules, the
// queue and bit-rate rules on `Shared`, and whole captures of a private Xvfb
// whose screen a small Xlib client paints; the stream is checked by ffprobe
// and ffmpeg, which decode it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/tests/test_env.hpp"
#include "platform/tests/xvfb.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/tests/running_runtime.hpp"
#include "tw-screen/src/capture.hpp"
#include "tw-screen/src/packet.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include "platform/tests/x_window.hpp"

namespace {

using tarnwell::testing::error_of;
using tarnwell::testing::Painter;
using tarnwell::testing::ScopedEnv;
using tarnwell::testing::Xvfb;
using tw_screen::Packet;
using Bytes = std::vector<uint8_t>;

bool is_config(const Packet& p) { return std::holds_alternative<Packet::Config>(p.body); }
// `get_if` gives null for a Config, so a Config counts as no keyframe.
bool is_key(const Packet& p) {
  const auto* f = std::get_if<Packet::Frame>(&p.body);
  return f && f->keyframe;
}
// The kinds of packets as letters: C config, K keyframe, F other frame.
std::string kinds(const std::vector<Packet>& ps) {
  std::string out;
  for (const auto& p : ps) out += is_config(p) ? 'C' : is_key(p) ? 'K' : 'F';
  return out;
}

// The width 0x10500 does not fit 16 bits on purpose: 05 00 in the output shows that just the low
// half is kept. The height 800 is 03 20, and 9 + 25 + 4 gives the 38 bytes.
TEST(ScreenPacket, ByteForms) {
  Packet::Config c{Bytes(25, 0xaa), Bytes(4, 0xbb), 0x10500, 800};
  const Bytes config = tw_screen::encode(Packet{c});
  ASSERT_EQ(config.size(), 38u);
  EXPECT_EQ(Bytes(config.begin(), config.begin() + 7), (Bytes{0x01, 0x05, 0x00, 0x03, 0x20, 0x00, 25}));
  EXPECT_EQ(config[7], 0xaa);
  // The SPS starts at offset 7 and is 25 bytes long, so the PPS length sits at 32.
  EXPECT_EQ(Bytes(config.begin() + 32, config.begin() + 35), (Bytes{0x00, 0x04, 0xbb}));
  EXPECT_EQ(tw_screen::encode(Packet{Packet::Frame{true, {1, 2, 3}}}), (Bytes{0x02, 0x01, 1, 2, 3}));
  EXPECT_EQ(tw_screen::encode(Packet{Packet::Frame{false, {}}}), (Bytes{0x02, 0x00}));
  EXPECT_EQ(error_of([] { tw_screen::encode(Packet{Packet::Config{Bytes(70000), {}, 1, 1}}); }),
            "an H.264 parameter set is too long");
}

// The cases cover both ends of the width clamp (5000 and 4000 to 3840, 100 to 320), no scaling up,
// rounding to even sides, and a height that would vanish: 3 rows at a scale of 0.08 round to 0 and
// come out as 2.
TEST(ScreenCapture, EncodedSizes) {
  struct Case {
    tw_screen::Size pixels;
    uint32_t max_width;
    tw_screen::Size out;
  } cases[] = {
      {{2880, 1800}, 1280, {1280, 800}}, {{2880, 1800}, 5000, {2880, 1800}}, {{1920, 1080}, 100, {320, 180}},
      {{1366, 768}, 1000, {1000, 562}},  {{1024, 768}, 3840, {1024, 768}},   {{4000, 3}, 320, {320, 2}},
      {{1001, 601}, 4000, {1002, 602}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pixels.width) + "x" + std::to_string(c.pixels.height));
    EXPECT_EQ(tw_screen::encoded_size(c.pixels, c.max_width), c.out);
  }
}

// A `Shared` on a queue of `capacity`, as a capture builds it.
struct Rig {
  // The starting rate is also the ceiling, so the rate can rise only after a cut or after a test
  // lowers it. Size and frame rate keep their defaults, as `on_encoded` and `push` do not read
  // them.
  explicit Rig(size_t capacity, uint32_t bitrate) {
    auto [tx, rx] = tw::sync::channel<Packet>(capacity);
    shared.packets = std::move(tx);
    this->rx = std::move(rx);
    shared.bitrate = bitrate;
    shared.ceiling = bitrate;
    shared.last_change = tw::SteadyClock::now();
  }
  // Empties the queue without waiting, which also makes room for the next frames.
  std::vector<Packet> drain() {
    std::vector<Packet> out;
    while (auto p = rx.try_recv()) out.push_back(std::move(*p));
    return out;
  }
  // Goes straight to `on_encoded` with a 10-byte payload, so the queue rules are tested without an
  // encoder or a display.
  void frame(bool key) { shared.on_encoded(key, Bytes(10, key ? 1 : 2), config); }
  tw_screen::Shared shared;
  tw::sync::Receiver<Packet> rx;
  Packet::Config config{Bytes{0x67}, Bytes{0x68}, 640, 480};
};

// A new `Shared` starts out waiting, so both early frames are dropped before they reach the queue.
// The capacity of 3 then holds exactly Config, keyframe and frame.
TEST(ScreenCapture, NonKeyFramesWaitForAKeyframe) {
  tw::VirtualClock clock;
  Rig r(3, 1'000'000);
  r.frame(false);
  r.frame(false);
  EXPECT_EQ(r.drain().size(), 0u);
  EXPECT_EQ(r.shared.dropped, 2u);
  r.frame(true);
  r.frame(false);
  auto got = r.drain();
  EXPECT_EQ(kinds(got), "CKF");
  EXPECT_EQ(std::get<Packet::Config>(got[0].body), r.config);
  EXPECT_EQ(r.shared.frames, 2u);
  // Two payloads of 10 bytes; the Config is counted in neither `frames` nor `bytes`.
  EXPECT_EQ(r.shared.bytes, 20u);
  EXPECT_FALSE(r.shared.waiting_for_keyframe);
}

// Walks the rate down through refused packets and up again through time. The virtual clock moves
// only where the test advances it, so no rise can slip in between the cuts.
TEST(ScreenCapture, CongestionCutsTheRateAndRecoveryRaisesIt) {
  tw::VirtualClock clock;
  Rig r(3, 1'000'000);
  // Starts as true; cleared here so that finding it set later proves the drop did it.
  r.shared.force_keyframe = false;
  r.frame(true);   // C K
  r.frame(false);  // F: full
  r.frame(false);  // dropped: 700000
  EXPECT_EQ(r.shared.bitrate, 700'000u);
  EXPECT_TRUE(r.shared.waiting_for_keyframe);
  EXPECT_TRUE(r.shared.force_keyframe);
  EXPECT_TRUE(r.shared.rate_changed);
  for (int i = 0; i < 5; ++i) r.frame(false);  // waiting: dropped without touching the rate
  EXPECT_EQ(r.shared.bitrate, 700'000u);
  r.frame(true);  // its Config finds the queue full: 490000
  r.frame(true);  // again: 400000, not below
  // 400000 times 0.7 is 280000, so the floor holds the rate where it is.
  r.frame(true);
  EXPECT_EQ(r.shared.bitrate, 400'000u);
  // One refused frame, five dropped while waiting and three refused Configs. A refused Config ends
  // its keyframe there, so each of those counts once.
  EXPECT_EQ(r.shared.dropped, 9u);
  EXPECT_EQ(kinds(r.drain()), "CKF");
  // Room for a keyframe's Config only: the next keyframe repeats it.
  Rig s(2, 1'000'000);
  s.frame(true);
  EXPECT_EQ(kinds(s.drain()), "CK");
  s.frame(false);
  // The frame before it holds one of the two places, so the Config takes the other and the
  // keyframe itself is refused. The stream therefore keeps waiting although a Config went out.
  s.frame(true);
  EXPECT_EQ(kinds(s.drain()), "FC");
  EXPECT_EQ(s.shared.dropped, 1u);
  s.frame(false);  // waiting: dropped
  EXPECT_EQ(s.shared.dropped, 2u);
  s.frame(true);
  EXPECT_EQ(kinds(s.drain()), "CK");

  // Drained, the rate climbs 15 % per 3 s up to the ceiling, never above.
  Rig up(8, 1'000'000);
  // Lowers the rate alone and leaves the ceiling at 1000000, which gives the climb its room.
  up.shared.bitrate = 400'000;
  up.frame(true);
  EXPECT_EQ(up.shared.bitrate, 400'000u);
  std::vector<uint32_t> rates;
  for (int i = 0; i < 8; ++i) {
    // One millisecond short of the 3 s, so this frame must not raise the rate. The next one does
    // and restarts the wait, which puts each pass on the same footing.
    clock.advance(std::chrono::milliseconds(2999));
    up.frame(false);
    EXPECT_EQ(up.shared.bitrate, rates.empty() ? 400'000u : rates.back());
    clock.advance(std::chrono::milliseconds(1));
    up.frame(false);
    rates.push_back(up.shared.bitrate);
    up.drain();
  }
  // Each step is times 115 / 100 in whole numbers: 608350 gives 699602.5, cut to 699602. 925223
  // would give 1064006, so the ceiling takes over and the last pass stays there.
  EXPECT_EQ(rates, (std::vector<uint32_t>{460'000, 529'000, 608'350, 699'602, 804'542, 925'223, 1'000'000,
                                          1'000'000}));
}

// With the receiver gone a refusal is not congestion, so `push` returns before it counts a drop or
// cuts the rate.
TEST(ScreenCapture, AClosedQueueDropsQuietly) {
  Rig r(3, 1'000'000);
  r.rx.close();
  r.frame(true);
  EXPECT_EQ(r.shared.dropped, 0u);
  EXPECT_EQ(r.shared.bitrate, 1'000'000u);
  EXPECT_EQ(r.shared.frames, 0u);
}

// ---------------------------------------------------------------- under Xvfb

std::string run(const std::string& command) {
  // Collects standard output only. A command that cannot be started gives an empty string, and the
  // exit status is not looked at, so callers judge by the output or by the files it leaves.
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The packets as an Annex B stream: start codes in place of lengths.
Bytes annex_b(const std::vector<Packet>& ps) {
  const Bytes start{0, 0, 0, 1};
  Bytes out;
  for (const auto& p : ps) {
    if (const auto* c = std::get_if<Packet::Config>(&p.body)) {
      // The SPS goes before the PPS, because a PPS refers to an SPS the decoder must already know.
      // Both are stored bare and just need a start code in front.
      for (const Bytes* set : {&c->sps, &c->pps}) {
        out.insert(out.end(), start.begin(), start.end());
        out.insert(out.end(), set->begin(), set->end());
      }
      continue;
    }
    const Bytes& d = std::get<Packet::Frame>(p.body).data;
    for (size_t at = 0; at + 4 <= d.size();) {
      // Big-endian length: 00 00 01 02 is 258. Each byte is widened before its shift so that the
      // top one cannot run into the sign bit of an int.
      const size_t len = (size_t{d[at]} << 24) | (size_t{d[at + 1]} << 16) | (size_t{d[at + 2]} << 8) | d[at + 3];
      out.insert(out.end(), start.begin(), start.end());
      out.insert(out.end(), d.begin() + static_cast<long>(at + 4), d.begin() + static_cast<long>(at + 4 + len));
      // Steps over the length and the unit to the next length; one frame can hold several units.
      at += 4 + len;
    }
  }
  return out;
}

// Gives each test its own 640x480 X server with a known picture on it. Members are destroyed in
// reverse order, so the painter goes and DISPLAY is restored before the server stops.
class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start (Debian package xvfb)";
    // Set before a test builds its capture, as the options name a monitor but no X display.
    env_ = std::make_unique<ScopedEnv>("DISPLAY", x_.display());
    painter_ = std::make_unique<Painter>(x_.display());
    ASSERT_TRUE(painter_->ok());
    // The decoding test compares its first picture with this same pattern 0.
    painter_->paint(0);
  }
  std::vector<Packet> drain(tw::sync::Receiver<Packet>& rx) {
    std::vector<Packet> out;
    while (auto p = rx.try_recv()) out.push_back(std::move(*p));
    return out;
  }

  Xvfb x_{"640x480x24"};
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<Painter> painter_;
};

// A width of 100 is taken as 320, which halves 640x480 to 320x240; 5000 is taken as 3840, yet the
// picture stays 640 wide because it is never scaled up. Display 0 and display 1 both find the
// single monitor, and 2 finds none.
TEST_F(Screen, OptionsAreClampedAndDisplaysChosen) {
  auto [tx, rx] = tw::sync::channel<Packet>(3);
  auto c = tw_screen::Capture::build({0, 100, 0, 100'000}, tx, tw_screen::Capture::Pace::manual);
  EXPECT_EQ(c.shared().width, 320u);
  EXPECT_EQ(c.shared().height, 240u);
  EXPECT_EQ(c.shared().frame_rate, 1u);
  EXPECT_EQ(c.shared().bitrate, 400'000u);
  EXPECT_EQ(c.shared().ceiling, 400'000u);
  auto d = tw_screen::Capture::build({1, 5000, 120, 3'000'000}, tx, tw_screen::Capture::Pace::manual);
  EXPECT_EQ(d.shared().width, 640u);
  EXPECT_EQ(d.shared().frame_rate, 60u);
  EXPECT_EQ(d.shared().ceiling, 3'000'000u);
  EXPECT_EQ(error_of([&tx = tx] { tw_screen::Capture::build({2, 640, 30, 1'000'000}, tx, tw_screen::Capture::Pace::manual); }),
            "no such display");
}

TEST_F(Screen, AStillScreenSendsNothingUntilAKeyframeIsAsked) {
  auto [tx, rx] = tw::sync::channel<Packet>(3);
  auto c = tw_screen::Capture::build({1, 640, 30, 1'000'000}, tx, tw_screen::Capture::Pace::manual);
  EXPECT_TRUE(c.step());
  auto first = drain(rx);
  ASSERT_EQ(kinds(first), "CK");
  const auto& config = std::get<Packet::Config>(first[0].body);
  EXPECT_EQ(config.width, 640u);
  EXPECT_EQ(config.height, 480u);
  // The low five bits of a NAL unit's first byte are its type: 7 for an SPS, 8 for a PPS. This
  // also shows that the length in front was removed.
  EXPECT_EQ(config.sps.at(0) & 0x1f, 7);
  EXPECT_EQ(config.pps.at(0) & 0x1f, 8);
  EXPECT_EQ(config.sps.at(1), 100) << "High profile";
  EXPECT_FALSE(c.step());
  EXPECT_FALSE(c.step());
  EXPECT_EQ(kinds(drain(rx)), "");
  c.request_keyframe();
  // False although a keyframe goes out: the old picture is encoded again first, and then the grab
  // finds no change.
  EXPECT_FALSE(c.step());
  EXPECT_EQ(kinds(drain(rx)), "CK");
  EXPECT_FALSE(c.step());
  EXPECT_EQ(kinds(drain(rx)), "");
  EXPECT_EQ(c.shared().frames, 2u);
  EXPECT_EQ(c.shared().dropped, 0u);
}

// The same queue rules with a real encoder. The clock stands still, so the rate can only fall:
// 700000, 490000, then 400000.
TEST_F(Screen, AFullQueueDropsAndTheNextKeyframeRepeatsConfig) {
  tw::VirtualClock clock;
  auto [tx, rx] = tw::sync::channel<Packet>(3);
  auto c = tw_screen::Capture::build({1, 640, 30, 1'000'000}, tx, tw_screen::Capture::Pace::manual);
  std::vector<Packet> got;
  int shift = 0;
  // A new shift changes the screen, so the grab cannot be skipped and the picture must reach the
  // encoder.
  auto moved = [&] {
    painter_->paint(++shift);
    EXPECT_TRUE(c.step());
  };
  EXPECT_TRUE(c.step());  // C K
  moved();                // F: the queue is full
  moved();                // dropped; rate cut, keyframe forced
  EXPECT_EQ(c.shared().dropped, 1u);
  EXPECT_EQ(c.shared().bitrate, 700'000u);
  moved();  // the forced keyframe's Config finds no room
  // Frees exactly one place, enough for a Config but not for the frame behind it.
  got.push_back(*rx.try_recv());
  moved();  // its Config fits, its frame does not
  auto rest = drain(rx);
  got.insert(got.end(), rest.begin(), rest.end());
  moved();  // the next keyframe brings its Config again
  rest = drain(rx);
  got.insert(got.end(), rest.begin(), rest.end());
  // The first Config was taken early, K F C came from the first drain and C K from the last step.
  // The Config without a keyframe does no harm, since the next one repeats it.
  EXPECT_EQ(kinds(got), "CKFCCK");
  EXPECT_EQ(c.shared().dropped, 3u);
  EXPECT_EQ(c.shared().bitrate, 400'000u);
  EXPECT_FALSE(c.shared().waiting_for_keyframe);
}

TEST_F(Screen, TheStreamDecodesToTheScreen) {
  if (::access("/usr/bin/ffprobe", X_OK) != 0) GTEST_SKIP() << "ffprobe is not installed (Debian package ffmpeg)";
  // Room for all 13 packets, so nothing is dropped and the 12 pictures decode without a gap.
  auto [tx, rx] = tw::sync::channel<Packet>(64);
  auto c = tw_screen::Capture::build({1, 640, 30, 4'000'000}, tx, tw_screen::Capture::Pace::manual);
  EXPECT_TRUE(c.step());
  for (int shift = 1; shift < 12; ++shift) {
    painter_->paint(shift);
    EXPECT_TRUE(c.step());
  }
  const auto packets = drain(rx);
  EXPECT_EQ(kinds(packets), "CKFFFFFFFFFFF");
  tw::TempDir dir("screen");
  const std::string stream = (dir.path() / "s.h264").string();
  const std::string frame = (dir.path() / "f.rgb").string();
  const Bytes bytes = annex_b(packets);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffprobe opens it.
  std::ofstream(stream, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                "stream=codec_name,profile,width,height,has_b_frames,nb_read_frames -of default=nw=1 '" +
                stream + "'"),
            "codec_name=h264\nprofile=High\nwidth=640\nheight=480\nhas_b_frames=0\nnb_read_frames=12\n");
  // Decodes just the first picture, the one painted with shift 0.
  run("ffmpeg -v error -y -i '" + stream + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + frame + "'");
  std::ifstream in(frame, std::ios::binary);
  const Bytes decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto expected = painter_->pattern(0);
  // Must hold before the loop, which indexes both buffers with one counter.
  ASSERT_EQ(decoded.size(), expected.size());
  double sq = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const double e = static_cast<double>(decoded[i]) - expected[i];
    sq += e * e;
  }
  // The peak signal-to-noise ratio over all colour bytes. The limit of 35 dB allows a mean squared
  // error of about 20.6, or some 4.5 levels of 255; equal pictures give infinity and pass.
  const double psnr = 10.0 * std::log10(255.0 * 255.0 / (sq / static_cast<double>(expected.size())));
  EXPECT_GE(psnr, 35.0);
}

TEST_F(Screen, TheThreadCapturesUntilTheDisplayGoes) {
  auto [tx, rx] = tw::sync::channel<Packet>(8);
  // A second server, because this test shuts it down while the fixture's own must last until
  // teardown.
  auto x = std::make_unique<Xvfb>("320x240x24");
  ASSERT_FALSE(x->display().empty());
  ScopedEnv env("DISPLAY", x->display());
  auto c = tw_screen::Capture::build({1, 640, 60, 1'000'000}, tx, tw_screen::Capture::Pace::thread);
  tarnwell::testing::RunningRuntime rt;
  std::vector<Packet> got;
  got.push_back(*rt.run(rx.recv()));
  got.push_back(*rt.run(rx.recv()));
  EXPECT_EQ(kinds(got), "CK");
  // Nothing paints this screen, so the second Config and keyframe come from encoding the last
  // picture again.
  c.request_keyframe();
  got.push_back(*rt.run(rx.recv()));
  got.push_back(*rt.run(rx.recv()));
  EXPECT_EQ(kinds(got), "CKCK");
  // Ends the X server under the running thread: the next grab throws, and `run` logs it and stops
  // the capture.
  x.reset();
  rt.run([](tw_screen::Capture& c) -> tw::Task<bool> {
    co_await c.ended();
    co_return true;
  }(c));
  // Already true here, because `Shared::stop` sets it before it drops the sender that `ended`
  // waits on.
  EXPECT_TRUE(c.shared().stopped);
}

}  // namespace
