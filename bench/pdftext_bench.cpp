// Plain text of every page of the pdf-text corpus: this reader against pdftotext (poppler-utils)
// on the same files. BM_PlainTextVsPdftotext times both in one run and reports the ratio
// (pdftotext's time over ours: above 1 means this reader is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/process.h"
#include "pdf/page.h"
#include "pdf/read.h"

namespace {

std::vector<std::string> corpusFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(CORVALEN_CORPUS_DIR "/pdf-text", ec)) {
    if (e.path().extension() == ".pdf") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Bytes of plain text read from every page of every file.
size_t readAllOurs(const std::vector<std::string>& files) {
  size_t total = 0;
  for (const auto& f : files) {
    auto r = pdf::Open(f);
    if (!r) continue;
    int64_t n = (*r)->NumPage();
    for (int64_t i = 1; i <= n; i++) {
      try {
        auto text = (*r)->Page(i).GetPlainText();
        if (text) total += text->size();
      } catch (...) {
        // A page whose lookup fails counts as empty, as in the extraction layer.
      }
    }
  }
  return total;
}

size_t readAllPdftotext(const std::vector<std::string>& files) {
  size_t total = 0;
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(120);
  for (const auto& f : files) {
    auto r = platform::RunProgram("pdftotext", {"-q", f, "-"}, o);
    if (r) total += r->out.size();
  }
  return total;
}

void BM_PlainTextOurs(benchmark::State& state) {
  auto files = corpusFiles();
  for (auto _ : state) benchmark::DoNotOptimize(readAllOurs(files));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_PlainTextOurs)->Unit(benchmark::kMillisecond);

void BM_PlainTextPdftotext(benchmark::State& state) {
  auto files = corpusFiles();
  for (auto _ : state) benchmark::DoNotOptimize(readAllPdftotext(files));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_PlainTextPdftotext)->Unit(benchmark::kMillisecond);

// Both readers over the whole set in each iteration; the ratio is pdftotext's time over ours.
void BM_PlainTextVsPdftotext(benchmark::State& state) {
  auto files = corpusFiles();
  using clock = std::chrono::steady_clock;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(readAllOurs(files));
    auto t1 = clock::now();
    benchmark::DoNotOptimize(readAllPdftotext(files));
    auto t2 = clock::now();
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  double it = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / it;
  state.counters["pdftotext_ms"] = theirs / it;
  state.counters["ratio"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_PlainTextVsPdftotext)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
