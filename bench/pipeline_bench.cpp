// Time of the field pipeline (candidates, verification, resolution, post-processing and typing)
// on generated invoice-like text of 1, 5 and 20 MB. The pipeline is linear in the text, so each
// doubling of the input should at most roughly double the time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "internal/docpipeline/document_type.h"
#include "internal/docpipeline/pipeline.h"

namespace {

// Blocks of invoice lines with varying numbers, so that every row of the table finds matches,
// values differ (conflicts and overlaps are produced) and numbers are everywhere.
std::string invoiceText(size_t bytes) {
  std::string out;
  out.reserve(bytes + 512);
  for (size_t n = 0; out.size() < bytes; ++n) {
    out += fmt::format(
        "BOLT & NUT CO - INVOICE\n"
        "Invoice #: A-{0}\n"
        "Date: {1:02d}/{2:02d}/2024\n"
        "Payment due date: {2:02d}/{1:02d}/2024\n"
        "Bill To: Customer {0}\n"
        "Address: {0} Main Street, Springfield 6{3:04d}\n"
        "Phone (555) 123-{3:04d}  email billing{0}@example.com\n"
        "Widget x{4} 12.50 34.75 {0}.00 55-{3:04d}\n"
        "Subtotal {0}.00\n"
        "Total Due: ${5},{6:03d}.{7:02d}\n"
        "\n",
        n, n % 12 + 1, n % 28 + 1, n % 10000, n % 97, n % 1000, n % 1000, n % 100);
  }
  out.resize(bytes);
  return out;
}

void BM_Pipeline(benchmark::State& state) {
  const size_t mb = static_cast<size_t>(state.range(0));
  const std::string text = invoiceText(mb << 20);
  const std::vector<std::string> packs;
  for (auto _ : state) {
    auto run = docpipeline::RunWithEngine(docpipeline::Context::Background(), nullptr, text, false, packs);
    auto processed = run.result.ToProcessedFieldMap(true);
    auto fields = docpipeline::ClassifyDocument(text, processed.fields, false);
    benchmark::DoNotOptimize(fields);
    state.counters["conflicts"] = static_cast<double>(run.verification.conflicts.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(mb));
}

// Text that is nothing but numbers and dates: millions of candidates and hundreds of thousands
// of overlapping spans, the worst case for verification.
void BM_PipelineNumbers(benchmark::State& state) {
  const size_t mb = static_cast<size_t>(state.range(0));
  std::string text;
  text.reserve((mb << 20) + 128);
  while (text.size() < (mb << 20))
    text += "Date: 03/04/2024 12345 555-123-4567 123-45-6789 DOB 1/2/1990 99999-1234\n";
  text.resize(mb << 20);
  for (auto _ : state) {
    auto run = docpipeline::RunWithEngine(docpipeline::Context::Background(), nullptr, text, false, {});
    benchmark::DoNotOptimize(run);
    state.counters["conflicts"] = static_cast<double>(run.verification.conflicts.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(mb));
}

BENCHMARK(BM_Pipeline)
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Complexity(benchmark::oN);

BENCHMARK(BM_PipelineNumbers)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
