// A budget over one large bank statement CSV (about 50 MB, one line per purchase), read and
// written to its workbook and CSV file. Each run goes in a child process so that its peak
// memory can be told apart: the counters give the seconds of the run (wall and processor), its peak resident
// memory in MB and that peak as a multiple of the statement's size (target: under 10 s and
// under 10x).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/platform/files.h"
#include "internal/tools/ledger/budget.h"

namespace {

// Writes a statement of about `bytes` bytes with CR LF line ends and returns its size.
size_t writeStatement(const std::string& path, size_t bytes) {
  static const char* const kShops[] = {
      "Corner Market", "Shell Station 4411", "Blue Bistro",         "Electric Company", "Netflix",
      "City Pharmacy", "Office Depot",       "Transfer to savings", "Parking garage",   "Salary ACME Corp"};
  std::ofstream out(path, std::ios::binary);
  out << "Date,Description,Amount,Balance\r\n";
  size_t written = 0;
  int64_t balance = 100000000;
  for (size_t i = 0; written < bytes; i++) {
    int day = static_cast<int>(i % 28) + 1, month = static_cast<int>(i / 28 % 12) + 1;
    bool in = i % 10 == 9;
    int64_t cents = in ? 250000 : -static_cast<int64_t>(100 + (i * 7919) % 20000);
    balance += cents;
    std::string line = fmt::format("2024-{:02d}-{:02d},{} #{},{}{}.{:02d},{}.{:02d}\r\n", month, day,
                                   kShops[i % 10], i % 997, cents < 0 ? "-" : "", std::abs(cents) / 100,
                                   std::abs(cents) % 100, balance / 100, balance % 100);
    out << line;
    written += line.size();
  }
  out.close();
  return std::filesystem::file_size(path);
}

void BM_BudgetOfLargeStatement(benchmark::State& state) {
  platform::TempDir tmp("budget-bench");
  std::string folder = tmp.Join("bank");
  std::filesystem::create_directories(folder);
  size_t size = writeStatement(folder + "/big.csv", static_cast<size_t>(state.range(0)) << 20);
  setenv("CORVALEN_CATEGORIES_FILE", tmp.Join("categories.json").c_str(), 1);
  double seconds = 0, cpuSeconds = 0, peakMB = 0;
  int run = 0;
  for (auto _ : state) {
    std::string out = tmp.Join("out-" + std::to_string(run++));
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      auto r = tools::ledger::BuildBudget(folder, 2024, false, out, true);
      _exit(r ? 0 : 1);
    }
    int status = 0;
    struct rusage use {};
    if (pid < 0 || wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the budget run failed");
      break;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peakMB = static_cast<double>(use.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    // Processor time of the run: on a busy machine the wall time says more about the others.
    cpuSeconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                 static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }
  state.counters["statement_MB"] = static_cast<double>(size) / (1 << 20);
  state.counters["seconds"] = seconds;
  state.counters["cpu_seconds"] = cpuSeconds;
  state.counters["peak_MB"] = peakMB;
  state.counters["peak_x_file"] = peakMB * (1 << 20) / static_cast<double>(size);
}

BENCHMARK(BM_BudgetOfLargeStatement)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
