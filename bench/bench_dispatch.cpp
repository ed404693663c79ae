// The session dispatcher's own cost on a request that does almost nothing:
// the access check, the method's name looked up, its handler found and run,
// the answer made. `share.state` on a computer that does not share answers
// "null" after decoding its params; `server.info` answers a small record.
// Each request is spawned on one io_context and run to its end.
//
// Baseline: the same params decoded and the same answer made by a coroutine
// spawned and run the same way, without the dispatcher.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/ratio.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace {

namespace asio = boost::asio;
namespace rpc = tw_protocol::rpc;
namespace session = tarnwell::session;

template <class P>
tw::Task<std::string> raw_share_state(const tw_protocol::json::RawText& raw) {
  rpc::decode_params<P>(raw);
  co_return std::string("null");
}

tw::Task<std::string> raw_server_info(const tarnwell::App& app, const tw_protocol::json::RawText& raw) {
  rpc::decode_params<rpc::GetServerInfo>(raw);
  co_return tw_protocol::json::write_sorted_text(app.server_info().to_record());
}

// Spawns the task on one io_context and runs it to its end.
template <class T>
T run_on(asio::io_context& io, tw::Task<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

struct Fixture {
  std::shared_ptr<tarnwell::App> app = std::make_shared<tarnwell::App>();
  std::shared_ptr<session::Subscriptions> subs = std::make_shared<session::Subscriptions>();
  std::shared_ptr<const session::Peer> peer = std::make_shared<const session::Peer>(session::Peer::local());
  std::shared_ptr<session::Caps> caps = std::make_shared<session::Caps>(true);

  asio::io_context io;

  // One request through the dispatcher; a failure ends the benchmark.
  void dispatch(benchmark::State& state, const char* method) {
    rpc::RequestFrame f;
    f.id = 1;
    f.method = method;
    f.params.text = "{}";
    const session::Outcome out = run_on(io, session::dispatch(app, subs, peer, caps, std::move(f)));
    if (out.error) state.SkipWithError(out.error->message.c_str());
    benchmark::DoNotOptimize(out.result.data());
  }
};

void BM_DispatchShareState(benchmark::State& state) {
  Fixture fx;
  const tw_protocol::json::RawText params{"{}"};
  tw_bench::against_raw(
      state, [&] { fx.dispatch(state, "share.state"); },
      [&] {
        const std::string out = run_on(fx.io, raw_share_state<rpc::params_t<rpc::Method::ShareState>>(params));
        benchmark::DoNotOptimize(out.data());
      });
}
BENCHMARK(BM_DispatchShareState);

void BM_DispatchServerInfo(benchmark::State& state) {
  Fixture fx;
  const tw_protocol::json::RawText params{"{}"};
  tw_bench::against_raw(
      state, [&] { fx.dispatch(state, "server.info"); },
      [&] {
        const std::string out = run_on(fx.io, raw_server_info(*fx.app, params));
        benchmark::DoNotOptimize(out.data());
      });
}
BENCHMARK(BM_DispatchServerInfo);

}  // namespace
