// The screen and clipboard methods through `dispatch` on a private Xvfb:
// who may call them, their argument errors, a still frame decoded at its
// stated size and compared with the screen, clicks and text read back by an
// Xlib event logger, the clipboard round trip with its 1 MiB limit, and a
// clipboard tool that quits without taking the text or never takes the clipboard.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/screen.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/p256_phone.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/rpc/records.hpp"

#include "platform/tests/xvfb.hpp"
// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include "platform/tests/x_window.hpp"

namespace {

namespace json = tw_protocol::json;
namespace rpc = tw_protocol::rpc;
namespace screen = tarnwell::screen;
namespace crypto = tw_protocol::push::crypto;
using tarnwell::session::Caps;
using tarnwell::session::Outcome;
using tarnwell::session::Peer;
using tarnwell::session::Subscriptions;
using tarnwell::testing::run_task;
using tarnwell::testing::ScopedEnv;
using tarnwell::testing::Xvfb;
using Role = tw_protocol::system::DeviceRole;

// Sends requests through the dispatcher and checks their effects from outside it: pointer and key
// events seen by the logger, pixels drawn by paint and found again in the decoded frame, and text
// read back from the clipboard. Most tests go through answer or value, while call is used directly
// where a signed proof or the error code matters. The logger gathers events until take empties it,
// so a test discards earlier ones before the input it wants to check. These sizes must match the
// display string given to x_.
constexpr unsigned kWidth = 1024, kHeight = 768;

using tarnwell::testing::from_b64;

class ScreenMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb is not installed or did not start (Debian package xvfb)";
    if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is missing (Debian package xclip)";
    // Has to come before the first screen call, or that call would use whatever display the
    // environment names.
    env_ = std::make_unique<ScopedEnv>("DISPLAY", x_.display());
    events_ = std::make_unique<tarnwell::testing::EventLogger>(x_.display());
    ASSERT_TRUE(events_->ok());
    // Counts notices in place of the usual notifier, so that a test can tell whether and how often
    // one was raised.
    screen::detail::set_notifier_for_testing([this] { ++notices_; });
    app_->store = tarnwell::store::Store::open(":memory:");
  }
  // The replacement holds a pointer to this fixture and must be removed before the fixture is
  // destroyed.
  void TearDown() override { screen::detail::set_notifier_for_testing(nullptr); }

  std::string id() const { return "phone-1"; }
  // Records the pairing first, so that there is a device to give the role to. Calling it again
  // changes the role, or brings back a revoked device.
  void pair(Role role) {
    app_->store->record_device_pairing(id(), "Phone", "android", false);
    app_->store->set_device_role(id(), role);
  }
  // Registers the public point of signer_, the key that proof signs with. The device must already
  // be paired.
  void give_key() {
    app_->store->set_device_approval_key(id(), std::nullopt, crypto::encode_b64(signer_.point()), false);
  }
  // Signs the method, the parsed params and a newly issued nonce. The params are the caller's
  // choice, so a test can sign others than it sends.
  tw_protocol::approval::ApprovalProof proof(std::string_view method, const std::string& params) {
    const std::string nonce = app_->challenges->issue(id());
    // The raw 32 bytes go into the signed message, while the proof carries the nonce in its
    // encoded form. The length check guarantees that the copy below fills the array exactly and
    // does not overrun it.
    const std::string raw = crypto::decode_b64_len(nonce, 32, "approval nonce");
    std::array<std::uint8_t, 32> n{};
    std::copy(raw.begin(), raw.end(), n.begin());
    return {nonce, crypto::encode_b64(signer_.rs(tw_protocol::approval::message(method, json::parse(params), n)))};
  }

  // Each request gets new Subscriptions and Caps, so nothing kept in them carries over; what lasts
  // between calls is in app_. Without auth the request is sent unsigned.
  Outcome call(const Peer& peer, std::string method, std::string params,
               std::optional<tw_protocol::approval::ApprovalProof> auth = std::nullopt) {
    rpc::RequestFrame f;
    f.id = 1;
    f.method = std::move(method);
    f.params.text = std::move(params);
    f.auth = std::move(auth);
    return run_task(tarnwell::session::dispatch(app_, std::make_shared<Subscriptions>(),
                                                std::make_shared<const Peer>(peer),
                                                std::make_shared<Caps>(!peer.is_device()), std::move(f)));
  }
  // The result text, or "code message".
  std::string answer(const Peer& peer, std::string method, std::string params = "{}") {
    const Outcome o = call(peer, std::move(method), std::move(params));
    if (o.error) return std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
  // An error answer is plain text and not JSON, so a failed parse means the call was refused. The
  // text is then reported as the failure and null returned.
  json::Value value(std::string method, std::string params = "{}") {
    const std::string text = answer(Peer::local(), std::move(method), std::move(params));
    try {
      return json::parse(text);
    } catch (...) {
      ADD_FAILURE() << text;
      return nullptr;
    }
  }
  // Clipboard text set through the method and read back through the method.
  std::string set_clipboard(const std::string& text, bool paste = false) {
    return answer(Peer::local(), "screen.clipboard_set",
                  json::dump(json::Value{{"text", text}, {"paste", paste}}));
  }

  // Fills the whole screen: the left half `left`, the right half `right` (0xRRGGBB).
  void paint(unsigned long left, unsigned long right) {
    ::Display* d = events_->display();
    GC gc = XCreateGC(d, events_->window(), 0, nullptr);
    XSetForeground(d, gc, left);
    XFillRectangle(d, events_->window(), gc, 0, 0, kWidth / 2, kHeight);
    XSetForeground(d, gc, right);
    XFillRectangle(d, events_->window(), gc, kWidth / 2, 0, kWidth / 2, kHeight);
    XFreeGC(d, gc);
    // Waits until the server has carried out the drawing. Without it, a frame taken over another
    // connection could still show the old screen.
    XSync(d, False);
  }

  tw::VirtualClock clock_{1'760'000'000'000};  // still: frames are stamped with its time
  // Declared before env_ and events_, so it is destroyed after them: the logger closes its
  // connection and DISPLAY is restored while the server still runs.
  Xvfb x_{"1024x768x24"};
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<tarnwell::testing::EventLogger> events_;
  std::shared_ptr<tarnwell::App> app_ = std::make_shared<tarnwell::App>();
  tw_daemon_test::P256Phone signer_;
  int notices_ = 0;
};

const char* const kMethods[] = {"screen.frame", "screen.click", "screen.type", "screen.clipboard_get",
                                "screen.clipboard_set"};
// Arguments each method accepts.
std::string good_params(std::string_view method) {
  if (method == "screen.click") return R"({"x":0.5,"y":0.5})";
  if (method == "screen.type") return R"({"text":"q"})";
  if (method == "screen.clipboard_set") return R"({"text":"from the phone"})";
  return "{}";
}

TEST_F(ScreenMethods, OnlyFullPhonesAndThePanel) {
  const std::string role = "unauthorized device role does not allow this action";
  const std::string other = "bad_request method is not allowed for this peer";
  for (const char* m : kMethods) {
    SCOPED_TRACE(m);
    EXPECT_EQ(answer(Peer::internal(), m, good_params(m)), other);
    EXPECT_EQ(answer(Peer::device(id()), m, good_params(m)), "unauthorized device access was removed");
    pair(Role::View);
    EXPECT_EQ(answer(Peer::device(id()), m, good_params(m)), role);
    pair(Role::Approve);
    EXPECT_EQ(answer(Peer::device(id()), m, good_params(m)), role);
    // Takes the device away again, so that the next method's unpaired check meets a removed
    // device. In the first round the phone was never paired, and the answer is the same.
    app_->store->revoke_device(id());
  }
  EXPECT_EQ(notices_, 0) << "refused before the handler ran";
  EXPECT_TRUE(events_->take().empty()) << "refused before any input";

  // A full phone with an approval key: every method but the still frame
  // needs a signed proof; a proof for other params does not do.
  pair(Role::Full);
  give_key();
  for (const char* m : kMethods) {
    SCOPED_TRACE(m);
    const Outcome bare = call(Peer::device(id()), m, good_params(m));
    EXPECT_EQ(bare.error.has_value(), std::string_view(m) != "screen.frame") << bare.result;
    // The still frame has just succeeded without a proof, so there is no error to look into.
    if (std::string_view(m) == "screen.frame") continue;
    EXPECT_EQ(bare.error->code, rpc::ErrorCode::Unauthorized) << bare.error->message;
    // The nonce is new and the signature is genuine, but it covers params that differ from those
    // of every method here. Only that mismatch can cause the refusal.
    const Outcome wrong = call(Peer::device(id()), m, good_params(m), proof(m, R"({"x":0,"y":0,"text":"z"})"));
    // If the call wrongly succeeds, Internal stands in for the missing code. The comparison then
    // fails without reading an empty optional.
    EXPECT_EQ(wrong.error.has_value() ? wrong.error->code : rpc::ErrorCode::Internal, rpc::ErrorCode::Unauthorized);
  }
  EXPECT_TRUE(events_->take().empty()) << "no input without a proof";
  const std::string params = R"({"text":"signed"})";
  const Outcome signed_set = call(Peer::device(id()), "screen.clipboard_set", params, proof("screen.clipboard_set", params));
  EXPECT_FALSE(signed_set.error) << signed_set.error->message;
  // Needs a proof of its own, with a new nonce and the params "{}". The text it returns shows that
  // the signed set before it really ran.
  const Outcome signed_get = call(Peer::device(id()), "screen.clipboard_get", "{}", proof("screen.clipboard_get", "{}"));
  EXPECT_EQ(signed_get.result, R"({"text":"signed"})");
}

TEST_F(ScreenMethods, ArgumentErrors) {
  // The bad values sit just past their limits: 1.01 and -0.01 for fractions of the screen, and one
  // byte over the clipboard limit. Text of 2001 characters gets the same answer as empty text.
  struct Case {
    const char* method;
    std::string params;
    const char* error;  // the start of the answer
  } cases[] = {
      {"screen.frame", R"({"display":"1"})", "bad_request invalid params"},
      {"screen.frame", R"({"display":4})",
       "bad_request screen capture failed (is Screen Recording allowed for Tarnwell?): no such display"},
      {"screen.click", R"({"x":0.5})", "bad_request invalid params"},
      {"screen.click", R"({"x":1.01,"y":0})", "bad_request point outside the screen"},
      {"screen.click", R"({"x":0,"y":-0.01})", "bad_request point outside the screen"},
      {"screen.type", R"({})", "bad_request invalid params"},
      {"screen.type", R"({"text":""})", "bad_request nothing to type"},
      {"screen.type", json::dump(json::Value{{"text", std::string(2001, 'z')}}), "bad_request nothing to type"},
      {"screen.clipboard_set", R"({"paste":true})", "bad_request invalid params"},
      {"screen.clipboard_set", json::dump(json::Value{{"text", std::string(screen::kClipboardLimit + 1, 'a')}}),
       "bad_request more than 1 MB of text"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, because one case carries over a megabyte of text.
    SCOPED_TRACE(std::string(c.method) + " " + c.params.substr(0, 60));
    const std::string got = answer(Peer::local(), c.method, c.params);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
  }
  EXPECT_TRUE(events_->take().empty()) << "nothing reached the screen";
  EXPECT_EQ(value("screen.clipboard_get"), json::parse(R"({"text":null})")) << "nothing was put on the clipboard";
}

TEST_F(ScreenMethods, StillFrameDecodesAtItsStatedSize) {
  paint(0xff0000, 0x0000ff);
  // The height follows the width: 768 * 512 / 1024 = 384, and a request for 100 is raised to 320,
  // giving 768 * 320 / 1024 = 240. Display numbers 0 and 1 are both accepted on this single
  // screen.
  struct Case {
    const char* params;
    int width, height;
  } cases[] = {
      {"{}", 1024, 768},                         // 1280 by default: never scaled up
      {R"({"display":0,"max_width":512})", 512, 384},
      {R"({"display":1,"max_width":100})", 320, 240},  // held to 320
      {R"({"max_width":9999})", 1024, 768},
  };
  tjhandle tj = tjInitDecompress();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json::Value frame = value("screen.frame", c.params);
    ASSERT_TRUE(frame.is_object());
    EXPECT_EQ(frame["width"], c.width);
    EXPECT_EQ(frame["height"], c.height);
    EXPECT_EQ(frame["displays"], 1);
    EXPECT_EQ(frame["taken_at"], 1'760'000'000'000);
    const std::string jpeg = from_b64(frame["jpeg_b64"].get<std::string>());
    ASSERT_FALSE(jpeg.empty());
    // Three bytes per pixel with no padding between rows. The pitch of 0 passed to the decoder
    // means the same layout, and the index in at depends on it.
    std::vector<unsigned char> rgb(std::size_t(c.width) * c.height * 3);
    ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(),
                            c.width, 0, c.height, TJPF_RGB, 0),
              0)
        << tjGetErrorStr2(tj);
    // A point well inside each half has that half's colour.
    auto at = [&](int x, int y) { return &rgb[(std::size_t(y) * c.width + x) * 3]; };
    // In the full-size frame these are x = 256 and x = 768, far enough from the edge at 512 that
    // scaling and compression do not mix the two colours.
    const unsigned char* left = at(c.width / 4, c.height / 2);
    const unsigned char* right = at(c.width * 3 / 4, c.height / 2);
    // JPEG is lossy, so pure red and blue are checked with a margin instead of as 255 and 0.
    // Testing both channels also catches red and blue being swapped.
    EXPECT_GT(left[0], 230);
    EXPECT_LT(left[2], 25);
    EXPECT_LT(right[0], 25);
    EXPECT_GT(right[2], 230);
  }
  tjDestroy(tj);
  // The loop took four frames while the virtual clock stood still, so all of them fall within one
  // notice period.
  EXPECT_EQ(notices_, 1) << "one notice for frames within 30 s";
}

TEST_F(ScreenMethods, ClicksAndTextReachTheScreen) {
  // Discards events from before the test, so that the lists below hold only its own input.
  events_->take();
  // The fractions are scaled by the screen size: 0.5 * 1024 = 512 and 0.25 * 768 = 192, the
  // position expected in the first press.
  EXPECT_EQ(answer(Peer::local(), "screen.click", R"({"x":0.5,"y":0.25})"), "{}");
  EXPECT_EQ(answer(Peer::local(), "screen.click", R"({"x":1,"y":0,"double":true})"), "{}");
  EXPECT_EQ(answer(Peer::local(), "screen.type", R"({"text":"hi"})"), "{}");
  std::vector<std::string> buttons, keys;
  // Keeps only entries that start with "bd " or "kd ", so other kinds of event do not disturb the
  // exact comparison.
  for (const auto& e : events_->take()) {
    if (e.starts_with("bd ")) buttons.push_back(e);
    if (e.starts_with("kd ")) keys.push_back(e);
  }
  // The right edge (1024) is past the last pixel: the server holds the pointer at 1023.
  // "double" adds the second press of a double click.
  EXPECT_EQ(buttons, (std::vector<std::string>{"bd 1 @512,192", "bd 1 @1023,0", "bd 1 @1023,0"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"kd h", "kd i"}));
}

TEST_F(ScreenMethods, ClipboardRoundTripAndPaste) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain", "héllo\nwörld"},
      {"exactly 1 MiB", std::string(screen::kClipboardLimit, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(set_clipboard(c.text), "{}");
    const json::Value got = value("screen.clipboard_get");
    // Setting empty text succeeds, but reading it back gives null and not an empty string.
    if (c.text.empty()) {
      EXPECT_TRUE(got["text"].is_null()) << "no text is none";
    } else {
      EXPECT_EQ(got["text"], c.text);
    }
  }
  // One byte over the limit is refused and leaves the clipboard as it was.
  EXPECT_EQ(set_clipboard(std::string(screen::kClipboardLimit + 1, 'b')), "bad_request more than 1 MB of text");
  EXPECT_EQ(value("screen.clipboard_get")["text"].get<std::string>().size(), screen::kClipboardLimit);
  // A clipboard filled by another program past the limit.
  tw::platform::ToolOptions opts;
  // Goes straight to xclip, since the method itself would refuse text of this size.
  opts.input = std::string(screen::kClipboardLimit + 1, 'c');
  opts.quiet = true;
  ASSERT_TRUE(tw::platform::run_tool("xclip", {"-selection", "clipboard", "-i"}, opts).ok());
  std::string over;
  // The new xclip may not own the clipboard yet when run_tool returns. Until it does, the method
  // still answers with the old text, so this asks again, up to 200 times.
  for (int i = 0; i < 200; ++i) {
    over = answer(Peer::local(), "screen.clipboard_get");
    if (over.starts_with("bad_request")) break;
  }
  EXPECT_EQ(over, "bad_request the clipboard holds more than 1 MB of text");

  // "paste" presses the paste shortcut once the text is in.
  events_->take();
  ASSERT_EQ(set_clipboard("pasted", true), "{}");
  std::vector<std::string> keys;
  for (const auto& e : events_->take())
    if (e.starts_with("kd ")) keys.push_back(e);
  // A single key press is expected, which also shows that the text is not typed out letter by
  // letter.
  EXPECT_EQ(keys, std::vector<std::string>{"kd v C"});
  EXPECT_EQ(value("screen.clipboard_get")["text"], "pasted");
}

TEST_F(ScreenMethods, AClipboardToolThatQuitsWithoutTheTextIsAFailure) {
  ASSERT_EQ(set_clipboard("before"), "{}");
  // A stand-in xclip found first on PATH that exits at once, reading nothing.
  tw::TempDir dir("screen-methods");
  const auto tool = dir.path() / "xclip";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // before it is made executable and run.
  std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
  ::chmod(tool.c_str(), 0755);
  const char* path = std::getenv("PATH");
  ScopedEnv on_path("PATH", dir.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  // 256 KiB is more than a pipe normally holds, so the write cannot finish before the tool has
  // gone and ends in a broken pipe. A short text could fit in the pipe and hide the failure.
  EXPECT_EQ(set_clipboard(std::string(256 * 1024, 'x')), "bad_request xclip failed: Broken pipe (os error 32)");
}

TEST_F(ScreenMethods, AClipboardToolThatNeverTakesTheClipboardIsAFailure) {
  ASSERT_EQ(set_clipboard("before"), "{}");
  std::string got;
  {
    // A stand-in xclip that reads all the text and succeeds, but never owns the clipboard.
    tw::TempDir dir("screen-methods");
    const auto tool = dir.path() / "xclip";
    std::ofstream(tool) << "#!/bin/sh\ncat >/dev/null\nexit 0\n";
    ::chmod(tool.c_str(), 0755);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the new directory because the script still has to find cat.
    ScopedEnv on_path("PATH", dir.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    // The wait for a new owner runs on the virtual clock: move it on until the answer comes.
    std::atomic<bool> answered{false};
    // set_clipboard blocks this thread while it waits on the virtual clock, so another thread has
    // to move the time. At 100 ms a step, the 2 s limit takes about 20 steps, and the short real
    // sleep gives the waiting side a chance to run.
    std::thread mover([&] {
      while (!answered) {
        clock_.advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    got = set_clipboard("after");
    // Must be set before the join, or the loop in mover would never end.
    answered = true;
    mover.join();
  }
  EXPECT_EQ(got, "bad_request xclip failed: it did not take the clipboard within 2 s");
  // PATH was restored when the block ended, so this read uses the real xclip again.
  EXPECT_EQ(value("screen.clipboard_get")["text"], "before") << "the earlier owner still serves";
}

}  // namespace
