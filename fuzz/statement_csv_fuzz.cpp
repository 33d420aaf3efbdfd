// libFuzzer target: the bank statement CSV reader, a file's bytes in and its transactions out:
// the separator, decimal and date-order votes, the header search, the amounts and dates of every
// row, and the balance check. Any crash, leak, sanitizer report or exception is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/files.h"
#include "internal/tools/ledger/statements.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::TempDir dir("statement-fuzz");
  std::string path = dir.Join("statement.csv");
  if (!platform::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size)).ok()) return 0;
  auto st = tools::ledger::ReadStatementCSV(path);
  if (st && !st->unreadable) (void)tools::ledger::BalanceCheckMessage(*st);
  return 0;
}
