// The text of text-layer PDFs, in-process: every page of the pdf-text corpus and of one large
// document written by bench/make_text_pdf.py (300 pages, a few fonts with ToUnicode maps, object
// streams). BM_*PlainText reads each page's plain text; BM_*TextLayer reads each file as the
// `text` command does (pages rebuilt from positioned glyphs where they need it, cleaned, joined).
// BM_PlainTextVsPdftotext times the corpus with this reader and with pdftotext (poppler-utils)
// in one run; bench/vs_pdftotext.sh compares whole program runs, process start included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/tools/extract/pdfextract.h"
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

// The large document, written once per run by the generator script; empty when it fails.
const std::string& largeFile() {
  static platform::TempFile file("pdftext-bench", ".pdf");
  static const std::string path = [] {
    if (!file.ok()) return std::string();
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    auto r = platform::RunProgram("python3", {CORVALEN_BENCH_DIR "/make_text_pdf.py", file.path(), "300"}, o);
    return r && r->exit_code == 0 ? file.path() : std::string();
  }();
  return path;
}

// Bytes of plain text read from every page of every file.
size_t plainTexts(const std::vector<std::string>& files) {
  size_t total = 0;
  for (const auto& f : files) {
    auto r = pdf::Open(f);
    if (!r) continue;
    int64_t n = (*r)->NumPage();
    for (int64_t i = 1; i <= n; i++) {
      try {
        auto text = (*r)->Page(i).GetPlainText();
        if (text) total += text->size();
      } catch (const pdf::Failure&) {
        // A page whose lookup fails counts as empty, as in the extraction layer.
      }
    }
  }
  return total;
}

// Bytes of the text layer of every file, as the `text` command reads it.
size_t textLayers(const std::vector<std::string>& files) {
  size_t total = 0;
  for (const auto& f : files) {
    auto r = pdf::Open(f);
    if (!r) continue;
    try {
      total += tools::extract::extractPDFText(**r).text.size();
    } catch (const pdf::Failure&) {
      // A document that fails while its pages are read gives nothing here.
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

void BM_CorpusPlainText(benchmark::State& state) {
  auto files = corpusFiles();
  for (auto _ : state) benchmark::DoNotOptimize(plainTexts(files));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_CorpusPlainText)->Unit(benchmark::kMillisecond);

void BM_CorpusTextLayer(benchmark::State& state) {
  auto files = corpusFiles();
  for (auto _ : state) benchmark::DoNotOptimize(textLayers(files));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_CorpusTextLayer)->Unit(benchmark::kMillisecond);

void BM_LargePlainText(benchmark::State& state) {
  if (largeFile().empty()) {
    state.SkipWithError("make_text_pdf.py did not write the document");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(plainTexts({largeFile()}));
  state.counters["pages"] = 300;
}
BENCHMARK(BM_LargePlainText)->Unit(benchmark::kMillisecond);

void BM_LargeTextLayer(benchmark::State& state) {
  if (largeFile().empty()) {
    state.SkipWithError("make_text_pdf.py did not write the document");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(textLayers({largeFile()}));
  state.counters["pages"] = 300;
}
BENCHMARK(BM_LargeTextLayer)->Unit(benchmark::kMillisecond);

// Both readers over the corpus in each iteration; the ratio is our time over pdftotext's.
void BM_PlainTextVsPdftotext(benchmark::State& state) {
  auto files = corpusFiles();
  using clock = std::chrono::steady_clock;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(textLayers(files));
    auto t1 = clock::now();
    benchmark::DoNotOptimize(readAllPdftotext(files));
    auto t2 = clock::now();
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  double it = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / it;
  state.counters["pdftotext_ms"] = theirs / it;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_PlainTextVsPdftotext)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
