// libFuzzer target for the panel's HTTP routes as a browser, a proxy or
// another local program reaches them: the input's first byte picks the
// client address (loopback, another loopback address, ::1, a LAN address)
// and whether proxy headers are trusted; the rest is a request as
// "METHOD TARGET" on the first line, header lines "name: value", an empty
// line and the body. The request goes through the guard, the route table
// and the handlers over a fresh database without a password, as Beast
// would hand it over. Any request must give an answer, never a crash, and
// no answer may carry a header value outside tab and visible ASCII (a
// request must not be able to write headers of its own).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/tests/test_env.hpp"

namespace {

namespace http = tarnwell::http;
namespace auth = tarnwell::auth;
using namespace std::chrono_literals;

const http::Asset kPanelFuzzAssets[] = {
    {".keep", std::nullopt, std::nullopt, "", ""},
    {"assets/favicon.png", 1, 2, "", "PNG"},
    {"index.html", std::nullopt, std::nullopt, "", "<!doctype html><script>window.a = 1;</script>"},
    {"web-0123456789abcdef.js", std::nullopt, std::nullopt, "", "export default 1;"},
};

struct PanelFuzzRig {
  tarnwell::testing::RunningRuntime rt;
  http::Panel panels[2];
  PanelFuzzRig() {
    auto app = std::make_shared<tarnwell::App>();
    app->store = tarnwell::store::Store::open(":memory:");
    auto panel_auth = std::make_shared<auth::Auth>(*app->store, 86400s);
    app->auth = panel_auth;
    for (int i = 0; i < 2; ++i) {
      http::Panel& p = panels[i];
      p.app = app;
      p.auth = panel_auth;
      p.config.allowed_hosts = {"panel.example"};
      p.config.trust_proxy_headers = i == 1;
      p.assets = http::Assets(kPanelFuzzAssets);
      p.csp = http::content_security_policy(p.assets);
    }
  }
};

std::string_view panel_fuzz_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PanelFuzzRig rig;
  if (size == 0) return 0;
  static const char* const kPeers[] = {"127.0.0.1", "127.0.0.2", "::1", "192.168.1.9"};
  const http::Panel& panel = rig.panels[(data[0] >> 2) & 1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::Request req;
  const std::string_view first = panel_fuzz_line(rest);
  const auto space = first.find(' ');
  req.method = std::string(first.substr(0, space));
  req.target = space == std::string_view::npos ? std::string("/") : std::string(first.substr(space + 1));
  for (std::string_view line = panel_fuzz_line(rest); !line.empty(); line = panel_fuzz_line(rest)) {
    const auto colon = line.find(':');
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.add(name, value);
  }
  req.body = std::string(rest);
  req.body_too_large = req.body.size() > http::body_limit(req.method, req.path());
  req.peer = http::tcp::endpoint(boost::asio::ip::make_address(kPeers[data[0] & 3]), 40000);

  (void)auth::session_cookie(req.headers);
  (void)auth::client_ip(panel.config.trust_proxy_headers, req.peer, req.headers);
  (void)auth::is_local_direct(req.peer, req.headers);
  (void)auth::origin_ok(panel.config, req.headers);

  const http::Response res = rig.rt.run(http::handle(panel, std::move(req)));
  if (res.status < 100 || res.status > 599) std::abort();
  for (const auto& [name, value] : res.headers)
    if (!auth::valid_header_text(value)) std::abort();
  return 0;
}
