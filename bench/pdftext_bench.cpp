// The text of text-layer PDFs, in-process: every page of the pdf-text corpus and of one large
// document written by bench/make_text_pdf.py (300 pages, a few fonts with ToUnicode maps, object
// streams). BM_*PlainText reads each page's plain text; BM_*TextLayer reads each file as the
// `text` command does (pages rebuilt from positioned glyphs where they need it, cleaned, joined).
// BM_PlainTextVsPdftotext times the corpus with this reader and with pdftotext (poppler-utils)
// in one run; bench/vs_pdftotext.sh compares whole program runs, process start included.
// BM_LyingInlineImages and BM_StreamWithoutEnd read small generated files whose cost once grew
// with the square of their parts: their CPU time per iteration is the figure to watch (a few
// hundred milliseconds; pdftotext reads the same files in about as long). BM_BombOnEachPage and
// BM_SharedFormsPastAPagesLimit read bombs the budgets bound: each stream over its cap is
// decoded to its cap once (about a second each), and a form that runs pages out of their
// forms is painted to the limit once, however many pages name it.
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
#include "pdf/testbuilder.h"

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

// One page of `images` inline images whose /L points 16 MiB on, past the rest of the stream,
// then a line of text: 3 KB compressed for 16,000 images.
std::string lyingInlineImages(int images) {
  std::string content;
  for (int i = 0; i < images; i++) content += "BI /W 1 /H 1 /L 16777216 ID\nx\nEI\n";
  content += "BT /F1 12 Tf (end) Tj ET";
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  b.stream(4, "", content, true);
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return b.finishTable("/Root 1 0 R");
}

// `pages` pages sharing one content stream that has no /Length and no endstream.
std::string streamWithoutEnd(int pages) {
  std::string f = "%PDF-1.7\n";
  std::vector<std::pair<int, size_t>> at;
  auto put = [&](int n, const std::string& body) {
    at.emplace_back(n, f.size());
    f += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  put(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(100 + i) + " 0 R ";
  put(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  put(4, "<< >>\nstream\nBT /F1 12 Tf (x) Tj ET");
  put(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; i++)
    put(100 + i, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  std::sort(at.begin(), at.end());
  size_t xref = f.size();
  f += "xref\n0 1\n0000000000 65535 f \n";
  for (const auto& [n, off] : at) {
    char line[48];
    snprintf(line, sizeof line, "%d 1\n%010zu 00000 n \n", n, off);
    f += line;
  }
  f += "trailer\n<< /Size " + std::to_string(100 + pages) + " /Root 1 0 R >>\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  return f;
}

// The text layer of a document held in memory, as the `text` command reads it.
size_t textLayerOf(const std::string& file) {
  auto r = pdf::NewReaderFromBytes(file);
  if (!r) return 0;
  try {
    return tools::extract::extractPDFText(**r).text.size();
  } catch (const pdf::Failure&) {
    return 0;
  }
}

void BM_LyingInlineImages(benchmark::State& state) {
  const std::string file = lyingInlineImages(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(textLayerOf(file));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_LyingInlineImages)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_StreamWithoutEnd(benchmark::State& state) {
  const std::string file = streamWithoutEnd(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(textLayerOf(file));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_StreamWithoutEnd)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// `pages` pages, each [a stream of its own that decodes just past the content cap, a line of
// text]: a few KB a page.
std::string bombOnEachPage(int pages) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(10 + 3 * i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  b.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; i++) {
    uint32_t n = 10 + 3 * static_cast<uint32_t>(i);
    b.obj(n, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents [" +
                 std::to_string(n + 2) + " 0 R " + std::to_string(n + 1) + " 0 R] >>");
    b.stream(n + 1, "", "BT /F1 12 Tf 72 720 Td (page text) Tj ET");
    std::string bomb = pdf::testing::flate(pdf::testing::flateFilled(
        "% " + std::to_string(i) + "\n", ' ', (uint64_t{256} << 20) + (uint64_t{1} << 20)));
    b.obj(n + 2, "<< /Length " + std::to_string(bomb.size()) +
                     " /Filter [/FlateDecode /FlateDecode] >>\nstream\n" + bomb + "\nendstream");
  }
  return b.finishTable("/Root 1 0 R");
}

// `pages` pages that all paint one form, which paints ten levels of forms that each paint the
// next six times (6^10 paints asked for).
std::string sharedFormsPastAPagesLimit(int pages) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(100 + i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  std::string xobjects;
  for (uint32_t k = 1; k <= 10; k++)
    xobjects += "/X" + std::to_string(k) + " " + std::to_string(20 + k) + " 0 R ";
  b.obj(9, "<< /Font << /F1 5 0 R >> /XObject << " + xobjects + " >> >>");
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; i++)
    b.obj(static_cast<uint32_t>(100 + i), "<< /Type /Page /Parent 2 0 R /Resources 9 0 R /Contents 4 0 R >>");
  b.stream(4, "", "BT /F1 12 Tf 72 720 Td (page text) Tj ET /X1 Do");
  for (uint32_t k = 1; k <= 10; k++) {
    std::string body = "BT /F1 12 Tf (x) Tj ET";
    if (k < 10) {
      body.clear();
      for (int i = 0; i < 6; i++) body += "/X" + std::to_string(k + 1) + " Do\n";
    }
    b.stream(20 + k, "/Type /XObject /Subtype /Form /Resources 9 0 R", body);
  }
  return b.finishTable("/Root 1 0 R");
}

void BM_BombOnEachPage(benchmark::State& state) {
  const std::string file = bombOnEachPage(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(textLayerOf(file));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_BombOnEachPage)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_SharedFormsPastAPagesLimit(benchmark::State& state) {
  const std::string file = sharedFormsPastAPagesLimit(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(textLayerOf(file));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_SharedFormsPastAPagesLimit)
    ->Arg(1)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
