#include "tw-daemon/src/main.hpp"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <string_view>

#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell {
namespace {

int serve() {
  tw::Runtime rt;
  boost::asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { rt.stop(); });
  tw::log::info("tarnwell", "tarnwell {} serving", TW_VERSION);
  rt.run();
  tw::log::info("tarnwell", "stopped");
  return 0;
}

}  // namespace

int entry(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "serve";
  try {
    if (cmd == "--version" || cmd == "-V") {
      std::printf("tarnwell %s\n", TW_VERSION);
      return 0;
    }
    if (cmd == "serve") return serve();
    std::fprintf(stderr, "error: unrecognized subcommand '%.*s'\n", static_cast<int>(cmd.size()), cmd.data());
    return 2;
  } catch (...) {
    std::fputs(tw::to_error(std::current_exception()).report().c_str(), stderr);
    return 1;
  }
}

}  // namespace tarnwell
