// libFuzzer target for a session's request handling: the input's first
// byte picks the peer (even: the panel; odd: a paired phone whose role is
// full, approve or view by the byte's next bits), the rest is one request
// text as the transport hands it over. The text is read as a frame and
// dispatched over a fresh database with no services behind it (as with
// sharing, updates and agents switched off); methods that would reach the
// world outside this process (programs, the desktop, the network, file
// walks) are taken only as far as their params. Any request must give an
// error or a result that reads as JSON, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/access.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/records.hpp"
#include "tw-protocol/src/rpc/catalogue.hpp"
#include "tw-protocol/src/rpc/frames.hpp"

namespace {

namespace rpc = tw_protocol::rpc;
using tarnwell::session::Caps;
using tarnwell::session::Peer;
using tarnwell::session::Subscriptions;
using tw_protocol::system::DeviceRole;

// Methods that start programs, touch the desktop or the network, or walk
// the file system: dispatched only up to their params.
const std::set<std::string, std::less<>> kSessionFuzzOutside = {
    "agents.create", "agents.send", "agents.respond", "agents.image", "agents.switch_provider",
    "screen.click", "screen.type", "screen.frame", "screen.clipboard_get", "screen.clipboard_set",
    "share.join", "share.invite", "usage.limits", "update.check", "update.install", "jobs.run_now",
    "notify.test", "fs.search_dirs", "fs.list_dir", "sessions.import", "profile.interests",
    "devices.pairing_offer", "pairing.open"};

struct SessionFuzzNoJobs : tarnwell::service::Jobs {
  void start() override {}
};

struct SessionFuzzRig {
  tw::TempDir home{"tw-fuzz-home"};
  std::shared_ptr<tarnwell::App> app;
  tarnwell::testing::RunningRuntime rt;
  SessionFuzzRig() {
    // Nothing a request does may reach this machine's desktop or files.
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    app = std::make_shared<tarnwell::App>();
    app->store = tarnwell::store::Store::open(":memory:");
    app->jobs = std::make_shared<SessionFuzzNoJobs>();
    const DeviceRole roles[] = {DeviceRole::Full, DeviceRole::Approve, DeviceRole::View};
    for (int i = 0; i < 3; ++i) {
      const std::string id = "phone-" + std::to_string(i);
      app->store->record_device_pairing(id, "Phone", i == 2 ? "ios" : "android", false);
      app->store->set_device_role(id, roles[i]);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SessionFuzzRig rig;
  if (size == 0) return 0;
  const Peer peer = data[0] % 2 == 0 ? Peer::local() : Peer::device("phone-" + std::to_string((data[0] >> 1) % 3));
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  rpc::Incoming in = rpc::read_incoming(text);
  if (!in.frame) {
    (void)rpc::error_frame(0, in.error);
    return 0;
  }
  rpc::RequestFrame frame = std::move(*in.frame);
  const std::uint64_t id = frame.id;
  if (kSessionFuzzOutside.contains(frame.method)) {
    if (tarnwell::access::check(peer, frame.method)) return 0;
    try {
      if (const std::string* device = peer.device_id())
        (void)tarnwell::session::authorize_device(*rig.app, *device, frame.method, frame.params, frame.auth);
      if (auto m = rpc::find_method(frame.method)) (void)rpc::check_params(*m, frame.params);
    } catch (const tw::Error&) {
    }
    return 0;
  }
  auto caps = std::make_shared<Caps>(peer.is_local());
  const tarnwell::session::Outcome out =
      rig.rt.run(tarnwell::session::dispatch(rig.app, std::make_shared<Subscriptions>(),
                                             std::make_shared<const Peer>(peer), caps, std::move(frame)));
  if (out.error) {
    (void)rpc::error_frame(id, *out.error);
  } else {
    try {
      (void)tw_protocol::json::parse(out.result);
    } catch (const tw::Error&) {
      std::abort();
    }
  }
  return 0;
}
