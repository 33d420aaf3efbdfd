// OCR of a multi-page picture with real Tesseract. BM_BlankTIFFBomb reads a TIFF of N blank pages
// of 7000 x 7000 pixels (a file of a few KB): the pages that give no text share one pixel budget,
// so only the first few are read whatever N is. It reports the CPU time of the OCR programs
// (child_cpu_s, user + system, from the children's resource use) besides this process's own;
// the target is a few seconds at 100 pages.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "internal/platform/files.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/tesseract_path.h"
#include "internal/tools/extract/testsupport_tiff.h"

namespace {

double childCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_BlankTIFFBomb(benchmark::State& state) {
  if (!tools::extract::findTesseractExecutable()) {
    state.SkipWithError("tesseract is not installed");
    return;
  }
  platform::TempDir dir("ocr-bench");
  const std::string tif = dir.Join("blank.tif");
  if (!tools::extract::testing::writeBlankTIFF(tif, 7000, static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("could not write the TIFF");
    return;
  }
  tools::base::ToolArgs args = tools::base::ToolArgs::object();
  args["path"] = tif;
  const double before = childCPUSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(tools::extract::toolImageExtract(args).output.size());
  state.counters["child_cpu_s"] =
      benchmark::Counter(childCPUSeconds() - before, benchmark::Counter::kAvgIterations);
  state.counters["file_bytes"] = static_cast<double>(platform::FileSize(tif).value_or(0));
}
BENCHMARK(BM_BlankTIFFBomb)
    ->Arg(20)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
