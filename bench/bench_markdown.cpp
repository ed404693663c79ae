// The panel's Markdown renderer on a 100 KB agent message with tables, code
// and lists, and on wide tables (1,000 columns, the widest that is still a
// table, and 10,000, which stays text; about 440 KB each): parse to tokens
// and write HTML, against the raw baseline of the same parser writing its
// own HTML straight from the tree (cmark_render_html with the same
// extensions). The time of a table grows with its size, not its width
// squared.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ratio.hpp"
#include "web/src/markdown/markdown.hpp"

extern "C" {
#include "cmark-gfm-core-extensions.h"
#include "cmark-gfm.h"
#include "strikethrough.h"
#include "table.h"
#include "tasklist.h"
}

namespace {

// A long agent reply: sections of prose with inline markup, a table, a code
// block and a task list, repeated to about 100 KB.
std::string agent_message() {
  const std::string section =
      "## Değişiklikler\n\n"
      "`parse_config` artık **boş** dosyayı kabul ediyor; ayrıntılar için [belgeler](https://example.com/docs#config) "
      "ve `tests/config_test.cpp` dosyasına bak. Eski davranış ~~hata veriyordu~~ ve *sessizce* sürüyordu.\n\n"
      "| Dosya | Satır | Durum |\n|:--|--:|:-:|\n| `src/config.cpp` | 120 | değişti |\n| `src/main.cpp` | 14 | yeni |\n"
      "| `docs/README.md` | 3 | silindi |\n\n"
      "```cpp\nTEST(Config, Empty) {\n  auto c = parse(\"\");\n  EXPECT_TRUE(c.ok());\n  EXPECT_EQ(c->listen, \"127.0.0.1:7878\");\n}\n```\n\n"
      "- [x] testler eklendi\n- [ ] belgeler güncellenecek\n- [ ] sürüm notu yazılacak\n\n"
      "> Not: `ninja && ctest` ile çalıştır; tüm testler 41 saniyede geçti.\n\n";
  std::string out;
  while (out.size() < 100 * 1024) out += section;
  return out;
}

const std::string& message() {
  static const std::string m = agent_message();
  return m;
}

std::string raw_html(const std::string& text) {
  static cmark_syntax_extension* exts[] = {create_table_extension(), create_strikethrough_extension(),
                                            create_tasklist_extension()};
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8);
  cmark_llist* list = nullptr;
  for (auto* e : exts) {
    cmark_parser_attach_syntax_extension(parser, e);
    list = cmark_llist_append(cmark_get_default_mem_allocator(), list, e);
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, list);
  std::string out(html);
  cmark_get_default_mem_allocator()->free(html);
  cmark_llist_free(cmark_get_default_mem_allocator(), list);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

void BM_MarkdownAgentMessage(benchmark::State& state) {
  const std::string& text = message();
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(web::markdown::render_html(text)); },
      [&] { benchmark::DoNotOptimize(raw_html(text)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownAgentMessage)->Unit(benchmark::kMillisecond);

// A header, its delimiter row and body rows of `columns` cells, about 440 KB.
std::string wide_table(int columns) {
  auto row = [columns](int from) {
    std::string r = "|";
    for (int i = 0; i < columns; ++i) r += std::to_string(from + i % 100) + "|";
    return r + "\n";
  };
  std::string delimiter = "|";
  for (int i = 0; i < columns; ++i) delimiter += ":-|";
  std::string out = row(0) + delimiter + "\n";
  while (out.size() < 440 * 1024) out += row(100);
  return out;
}

void BM_MarkdownWideTable(benchmark::State& state) {
  const std::string text = wide_table(static_cast<int>(state.range(0)));
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(web::markdown::render_html(text)); },
      [&] { benchmark::DoNotOptimize(raw_html(text)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownWideTable)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One paragraph of 100,000 delimiter-like lines whose widths never match the
// line before (so none opens a table): each line asks for a header row.
void BM_MarkdownDelimiterLines(benchmark::State& state) {
  std::string text = "a\n";
  for (int i = 0; i < 100'000; ++i) text += i % 2 ? "-|-\n" : "-|-|-\n";
  tw_bench::against_raw(
      state, [&] { benchmark::DoNotOptimize(web::markdown::render_html(text)); },
      [&] { benchmark::DoNotOptimize(raw_html(text)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MarkdownDelimiterLines)->Unit(benchmark::kMillisecond);

}  // namespace
