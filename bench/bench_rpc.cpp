// RPC records: writing and reading 1,000-item timeline pages, reading
// request frames and their params, writing the event frames sent for every
// stored item and streamed text.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ratio.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

namespace {

std::string item_text(int i) {
  return R"({"id":"msg-0190f5a2-7c1e-7b3a-9f00-)" + std::to_string(100000000000 + i) +
         R"(","agent_id":"0190f5a2-7c1e-7b3a-9f00-000000000001","seq":)" + std::to_string(i + 1) + R"(,"pos":)" +
         std::to_string(i) +
         R"(,"turn_id":"0190f5a2-7c1e-7b3a-9f00-000000000002","created_at":1760000000000,"updated_at":1760000000500,"kind":{"type":"assistant_message","text":"Çalışma dizinindeki testleri çalıştırdım; 42 test geçti, 1 test atlandı. Şimdi build betiğine bakıyorum ve hataları düzeltiyorum.","streaming":false}})";
}

rpc::TimelinePage make_page(int n) {
  rpc::TimelinePage page;
  page.agent_id = "0190f5a2-7c1e-7b3a-9f00-000000000001";
  page.items.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) page.items.push_back(json::read_text<tw_protocol::timeline::TimelineItem>(item_text(i)));
  page.max_seq = static_cast<uint64_t>(n);
  page.has_older = true;
  return page;
}

// A page answered to the client: its keys sorted, in a response frame.
// Baseline: writing the page's text directly (declaration order).
void BM_TimelinePageResponse(benchmark::State& state) {
  auto page = make_page(1000);
  size_t bytes = 0;
  tw_bench::against_raw(
      state,
      [&] {
        std::string frame = rpc::response_frame_of(7, page);
        bytes += frame.size();
        benchmark::DoNotOptimize(frame);
      },
      [&] {
        std::string text = json::write_text(page);
        benchmark::DoNotOptimize(text);
      });
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TimelinePageResponse);

// The page's direct text form (declaration order), as an event would carry it.
void BM_TimelinePageWriteText(benchmark::State& state) {
  auto page = make_page(1000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::write_text(page);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TimelinePageWriteText);

// A client reading the page back from its text.
void BM_TimelinePageRead(benchmark::State& state) {
  const std::string text = json::write_text(make_page(1000));
  for (auto _ : state) {
    auto page = json::read_text<rpc::TimelinePage>(text);
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TimelinePageRead);

// One request frame read from its text and its params decoded.
void BM_RequestFrameAndParams(benchmark::State& state) {
  const std::string text =
      R"({"id":42,"method":"agents.send","params":{"agent_id":"0190f5a2-7c1e-7b3a-9f00-000000000001","text":"Testleri çalıştır ve sonucu özetle","client_message_id":"c-1"}})";
  for (auto _ : state) {
    auto frame = rpc::read_request(text);
    auto p = rpc::decode_params<rpc::SendMessage>(std::move(frame.params));
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestFrameAndParams);

// The frame sent for every stored timeline item: a one-item timeline event.
void BM_TimelineEventFrame(benchmark::State& state) {
  rpc::Event ev{rpc::event::Timeline{"0190f5a2-7c1e-7b3a-9f00-000000000001",
                                     {json::read_text<tw_protocol::timeline::TimelineItem>(item_text(7))}}};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = rpc::event_frame(ev);
    bytes += frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimelineEventFrame);

// The frame of one flush of streamed text.
void BM_TextDeltaEventFrame(benchmark::State& state) {
  rpc::Event ev{rpc::event::TextDelta{"0190f5a2-7c1e-7b3a-9f00-000000000001",
                                      "msg-0190f5a2-7c1e-7b3a-9f00-100000000007", 4242, 1830,
                                      "Şimdi build betiğine bakıyorum ve hataları düzeltiyorum. "}};
  for (auto _ : state) {
    std::string frame = rpc::event_frame(ev);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextDeltaEventFrame);

// A malformed frame answered at once: the reader's error and the error frame.
void BM_MalformedRequestAnswer(benchmark::State& state) {
  const std::string text = R"({"id":42,"method":"agents.send","params":{"agent_id":"a","text":"x"},"id":43})";
  for (auto _ : state) {
    auto in = rpc::read_incoming(text);
    std::string frame = rpc::error_frame(0, in.error);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MalformedRequestAnswer);

}  // namespace
