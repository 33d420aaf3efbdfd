// Large documents: a generated 2,000-page file with one flat page tree (as qpdf writes them),
// with and without object streams. BM_PageWalk looks every page up with Page(n);
// BM_PageText reads every page's plain text in-process; BM_LargeVsPdftotext reads the same file
// from disk with this reader and with pdftotext (poppler-utils) in one run and reports
// ratio = our time over pdftotext's (the target is at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "pdf/page.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"

namespace {

constexpr int kPages = 2000;

const std::string& largeFile(bool objectStreams) {
  static const std::string withStreams = pdf::testing::largeFlatPDF(kPages, true);
  static const std::string without = pdf::testing::largeFlatPDF(kPages, false);
  return objectStreams ? withStreams : without;
}

void BM_PageWalk(benchmark::State& state) {
  const std::string& data = largeFile(state.range(0) != 0);
  for (auto _ : state) {
    auto r = pdf::NewReaderFromBytes(data);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    int64_t found = 0;
    int64_t n = (*r)->NumPage();
    for (int64_t i = 1; i <= n; i++) found += (*r)->Page(i).V.IsNull() ? 0 : 1;
    benchmark::DoNotOptimize(found);
  }
  state.counters["pages"] = kPages;
}
BENCHMARK(BM_PageWalk)->ArgName("objstm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The bytes of plain text of every page of the document at `path` (or in `data`).
size_t pageTexts(const pdf::Reader& r) {
  size_t total = 0;
  int64_t n = r.NumPage();
  for (int64_t i = 1; i <= n; i++) {
    auto text = r.Page(i).GetPlainText();
    if (text) total += text->size();
  }
  return total;
}

void BM_PageText(benchmark::State& state) {
  const std::string& data = largeFile(state.range(0) != 0);
  for (auto _ : state) {
    auto r = pdf::NewReaderFromBytes(data);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(pageTexts(**r));
  }
  state.counters["pages"] = kPages;
}
BENCHMARK(BM_PageText)->ArgName("objstm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LargeVsPdftotext(benchmark::State& state) {
  platform::TempFile file("pdfpages-bench", ".pdf");
  if (!file.ok() || !platform::WriteFile(file.path(), largeFile(state.range(0) != 0)).ok()) {
    state.SkipWithError("cannot write the generated file");
    return;
  }
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(120);
  using clock = std::chrono::steady_clock;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    auto r = pdf::Open(file.path());
    if (r) benchmark::DoNotOptimize(pageTexts(**r));
    auto t1 = clock::now();
    auto p = platform::RunProgram("pdftotext", {"-q", file.path(), "-"}, o);
    if (p) benchmark::DoNotOptimize(p->out.size());
    auto t2 = clock::now();
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  double it = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / it;
  state.counters["pdftotext_ms"] = theirs / it;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_LargeVsPdftotext)
    ->ArgName("objstm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
