// The host's relay step: one `timeline` event of the shared agent (1 or 100
// new messages of 200 bytes) through the share manager's filter, mapping,
// control-character removal, text cap and duplicate check into the ring of
// remembered entries, beside the bare work of keeping a copy of each text
// in a ring of 128. Items counts the relayed entries per second.
#include <boost/asio/io_context.hpp>

#include <deque>
#include <string>
#include <vector>

#include "bench/ratio.hpp"
#include "tw-daemon/src/share/manager.hpp"

namespace {

namespace manager = tarnwell::share::manager;
namespace ts = tw_protocol::share;
namespace tl = tw_protocol::timeline;

void relay(benchmark::State& state) {
  const auto per_event = static_cast<std::size_t>(state.range(0));
  boost::asio::io_context io;
  auto m = manager::Manager::create(io.get_executor(), nullptr, "Studio", tarnwell::store::Store::open(":memory:"),
                                    tarnwell::hub::Hub());
  m->with_session([&](std::optional<manager::Session>& s) {
    s = manager::Session::make(io.get_executor(), "s1", ts::ShareSide::Host, ts::ShareStage::Open, "Studio", true);
    s->state.agent_id = "agent-1";
    s->state.agent_here = ts::ShareAgent{"claude", "Build"};
    s->state.ends_at = INT64_MAX;
  });
  const std::string text(200, 'x');
  std::uint64_t seq = 0;
  std::vector<tl::TimelineItem> items(per_event);
  auto next_event = [&] {
    for (auto& it : items) {
      ++seq;
      it.id = "i" + std::to_string(seq);
      it.agent_id = "agent-1";
      it.seq = seq;
      it.updated_at = 1;
      if (seq % 2) {
        it.kind = tl::KindUserMessage{text, 0, std::nullopt};
      } else {
        it.kind = tl::KindAssistantMessage{text, false};
      }
    }
  };
  std::deque<std::string> raw_ring;
  tw_bench::against_raw(
      state,
      [&] {
        next_event();
        m->watch_items("agent-1", items);
      },
      [&] {
        next_event();
        for (const auto& it : items) {
          const auto* u = it.kind.get_if<tl::KindUserMessage>();
          raw_ring.push_back(u ? u->text : it.kind.get_if<tl::KindAssistantMessage>()->text);
          if (raw_ring.size() > 128) raw_ring.pop_front();
        }
        benchmark::DoNotOptimize(raw_ring.back().data());
      });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_event));
}
BENCHMARK(relay)->Arg(1)->Arg(100);

}  // namespace
