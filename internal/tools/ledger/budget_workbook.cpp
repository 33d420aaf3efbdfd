// The budget workbook: a Summary that reads like the text summary, every counted transaction,
// the needs-a-look rows and the balance checks. Every amount is a number cell beside its currency
// code, so a spreadsheet sums it; the rest is text.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <unordered_map>

#include "internal/export/workbook.h"
#include "internal/export/zipwriter.h"
#include "internal/platform/errno_text.h"
#include "internal/tools/ledger/budget.h"

namespace tools::ledger {
namespace {

TaxRow blankRow() { return TaxRow{taxCell{"", false}}; }

TaxRow plain(std::initializer_list<std::string> texts) {
  TaxRow row;
  for (const auto& t : texts) row.push_back({t, false});
  return row;
}

// A label, the amount as a number cell and its currency code.
TaxRow amount(const std::string& label, const std::string& currency, int64_t cents) {
  return TaxRow{taxCell{label, false}, moneyCell(cents), taxCell{currency, false}};
}

TaxRow bold(std::initializer_list<const char*> texts) {
  TaxRow row;
  for (const char* t : texts) row.push_back({t, true});
  return row;
}

int64_t centsIn(const CurrencyCentsMap& m, const std::string& cur, const std::string& key) {
  auto it = m.find(cur);
  if (it == m.end()) return 0;
  auto jt = it->second.find(key);
  return jt == it->second.end() ? 0 : jt->second;
}

int64_t centsAt(const CentsMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

std::vector<std::pair<std::string, int64_t>> topSpendByDescription(const BudgetTransactions& rows,
                                                                   const std::string& currency, size_t n) {
  // Summed under views of the descriptions the statements hold: no description is copied
  // until it is one of the n shown. Statements repeat their shops, so the sums are kept in a
  // table while the descriptions are few; past kMaxTable different ones (a statement of
  // nothing but different descriptions) a table would cost more than the lines themselves, and
  // the money-out lines are sorted by description and added up in place instead.
  constexpr size_t kMaxTable = 65536;
  std::vector<std::pair<std::string_view, int64_t>> all;
  {
    std::unordered_map<std::string_view, int64_t> spend;
    bool many = false;
    for (size_t i = 0; i < rows.size() && !many; i++) {
      if (rows.currency(i) != currency) continue;
      // The cents as the amount text gives them back: formatMoney writes them exactly.
      const StatementTransaction& t = rows.line(i);
      if (t.amount_cents < 0) spend[t.description] += -t.amount_cents;
      many = spend.size() > kMaxTable;
    }
    if (!many) {
      all.assign(spend.begin(), spend.end());
    } else {
      spend = {};
      size_t out = 0;
      for (size_t i = 0; i < rows.size(); i++)
        out += rows.currency(i) == currency && rows.line(i).amount_cents < 0;
      all.reserve(out);
      for (size_t i = 0; i < rows.size(); i++) {
        if (rows.currency(i) != currency) continue;
        const StatementTransaction& t = rows.line(i);
        if (t.amount_cents < 0) all.emplace_back(t.description, -t.amount_cents);
      }
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      size_t kept = 0;
      for (size_t i = 0; i < all.size(); i++) {
        if (kept > 0 && all[kept - 1].first == all[i].first) {
          all[kept - 1].second += all[i].second;
        } else {
          all[kept++] = all[i];
        }
      }
      all.resize(kept);
    }
  }
  // Most money first, then by description; descriptions are distinct, so the order is total.
  auto before = [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  const size_t keep = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), before);
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; i++) out.emplace_back(std::string(all[i].first), all[i].second);
  return out;
}

std::vector<TaxRow> buildBudgetSummarySheet(const BudgetResult& result) {
  const BudgetSummary& s = result.summary;
  std::vector<TaxRow> rows;
  rows.push_back({{result.headline, true}});
  rows.push_back(blankRow());
  for (const auto& [cur, left] : s.left_over) {
    if (s.left_over.size() > 1) rows.push_back({{"Currency: " + cur, true}});
    rows.push_back(amount("Money in", cur, centsAt(s.money_in, cur)));
    rows.push_back(amount("Money out", cur, centsAt(s.money_out, cur)));
    rows.push_back(amount("Left over", cur, left));
    rows.push_back(blankRow());
    // The month's three amounts each in a column of its own, under a header that names them.
    rows.push_back(bold({"By month", "in", "out", "left", "currency"}));
    std::vector<std::string> months = monthKeysUnion(s, cur);
    for (const auto& m : months) {
      rows.push_back(TaxRow{taxCell{m, false}, moneyCell(centsIn(s.by_month_in, cur, m)),
                            moneyCell(centsIn(s.by_month_out, cur, m)),
                            moneyCell(centsIn(s.by_month_net, cur, m)), taxCell{cur, false}});
    }
    rows.push_back(blankRow());
    rows.push_back(bold({"Spending by category by month"}));
    auto mc = s.month_category.find(cur);
    for (const auto& m : months) {
      rows.push_back({{m, true}});
      if (mc == s.month_category.end()) continue;
      auto cats = mc->second.find(m);
      if (cats == mc->second.end()) continue;
      for (const auto& [cat, cents] : cats->second) rows.push_back(amount(cat, cur, cents));
    }
    rows.push_back(blankRow());
    rows.push_back(bold({"Top 20 places money went"}));
    for (const auto& [desc, cents] : topSpendByDescription(result.transactions, cur, 20))
      rows.push_back(amount(desc, cur, cents));
    rows.push_back(blankRow());
  }
  return rows;
}

std::vector<TaxRow> buildBudgetTransactionsSheet(const BudgetTransactions& txns) {
  std::vector<TaxRow> rows;
  rows.push_back(bold({"date", "description", "category", "how_decided", "amount", "currency", "balance",
                       "file", "path", "source_line"}));
  for (const auto& t : txns) {
    TaxRow row = plain({t.date, t.description, t.category, t.how_decided, t.amount, t.currency, t.balance,
                        t.file_name, t.full_path, std::to_string(t.source_line)});
    row[4] = amountTextCell(t.amount);
    row[6] = amountTextCell(t.balance);
    row[9].number = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TaxRow> buildBudgetBalanceSheet(const std::vector<BudgetBalanceRow>& checks) {
  std::vector<TaxRow> rows;
  rows.push_back(bold({"file", "path", "currency", "result"}));
  for (const auto& b : checks) rows.push_back(plain({b.file_name, b.full_path, b.currency, b.result}));
  return rows;
}

namespace internal {

std::vector<size_t> transactionSheetStarts(const std::vector<uint64_t>& rowBytes, size_t maxRows,
                                           uint64_t maxBytes) {
  std::vector<size_t> starts = {0};
  size_t rows = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < rowBytes.size(); i++) {
    if (rows > 0 && (rows + 1 >= maxRows || rowBytes[i] > maxBytes - bytes)) {
      starts.push_back(i);
      rows = 0;
      bytes = 0;
    }
    rows++;
    bytes += std::min(rowBytes[i], maxBytes);
  }
  return starts;
}

}  // namespace internal

namespace {

// The most XML a row of the transaction sheet takes: escaping makes a byte at most six
// ("&quot;" is the longest), the amount and line number at most 48 bytes, the row and its ten
// cells at most 1 KiB of tags.
uint64_t transactionRowBound(const BudgetTransactions& txns, size_t i) {
  return 1024 + 6 * (txns.RowTextBytes(i) + 48);
}

// The frame of a sheet is this much beside its rows.
constexpr uint64_t kSheetFrameBytes = 4096;

}  // namespace

namespace {

// The workbook's sheets; the transaction sheets are made as they are packed, from `result`.
std::vector<xport::WorkbookSheet> budgetSheets(const BudgetResult& result) {
  const BudgetTransactions& txns = result.transactions;
  std::vector<uint64_t> bounds(txns.size());
  for (size_t i = 0; i < txns.size(); i++) bounds[i] = transactionRowBound(txns, i);
  std::vector<size_t> starts = internal::transactionSheetStarts(
      bounds, kMaxSheetRows, xport::ZipWriter::kMaxMemberBytes - kSheetFrameBytes);
  bounds.clear();
  bounds.shrink_to_fit();
  // Each transaction sheet is made row by row as it is packed: a statement of a million lines
  // is never held as sheet rows or as one text of XML.
  auto transactionsXML = [&](size_t from, size_t to) {
    return [&txns, from, to](const xport::WorkbookSheet::Pieces& put) {
      std::string xml(xport::kSheetHead);
      appendTaxSheetRow(xml, 1,
                        {"date", "description", "category", "how_decided", "amount", "currency", "balance",
                         "file", "path", "source_line"},
                        true);
      // The amount, balance and line number texts are made in the same room row after row; the
      // amount, a balance that reads as one and the line number are number cells.
      std::string amount, balance;
      char line[24];
      for (size_t i = from; i < to; i++) {
        const BudgetTransactions::RowView t = txns.View(i);
        amount.clear();
        appendCentsNumber(amount, t.amount_cents);
        uint32_t numbers = 1u << 4 | 1u << 9;
        std::string_view balanceCell = t.balance;
        if (const MoneyAmount b = parseMoneyTotal(t.balance); b.found) {
          balance.clear();
          appendCentsNumber(balance, b.cents);
          balanceCell = balance;
          numbers |= 1u << 6;
        }
        const auto lineEnd = std::to_chars(line, line + sizeof line, t.source_line).ptr;
        appendTaxSheetRow(xml, static_cast<int>(i - from) + 2,
                          {t.date, t.description, t.category, t.how_decided, amount, t.currency, balanceCell,
                           t.file_name, t.full_path, std::string_view(line, lineEnd - line)},
                          false, numbers);
        if (xml.size() >= (64u << 10)) {
          put(xml);
          xml.clear();
        }
      }
      xml += xport::kSheetTail;
      put(xml);
    };
  };
  std::vector<xport::WorkbookSheet> sheets;
  sheets.reserve(3 + starts.size());
  sheets.push_back({"Summary", buildTaxSheetXML(buildBudgetSummarySheet(result)), nullptr});
  for (size_t k = 0; k < starts.size(); k++) {
    size_t to = k + 1 < starts.size() ? starts[k + 1] : txns.size();
    std::string name = k == 0 ? "Every transaction" : fmt::format("Every transaction ({})", k + 1);
    sheets.push_back({name, "", transactionsXML(starts[k], to)});
  }
  sheets.push_back({"Needs a look", buildTaxSheetXML(buildNeedsSheetRows(result.needs_look)), nullptr});
  sheets.push_back(
      {"Balance check", buildTaxSheetXML(buildBudgetBalanceSheet(result.balance_checks)), nullptr});
  return sheets;
}

}  // namespace

platform::Result<std::string> buildBudgetXLSX(const BudgetResult& result) {
  return xport::BuildWorkbook(budgetSheets(result));
}

platform::Status writeBudgetXLSX(const BudgetResult& result, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return platform::PathError("open", path, errno);
  platform::Status st = platform::OkStatus();
  try {
    st = xport::WriteWorkbook(budgetSheets(result), fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (st && ::fsync(fd) != 0) st = platform::PathError("sync", path, errno);
  if (::close(fd) != 0 && st) st = platform::PathError("close", path, errno);
  // A failed write of the file names it; the other failures read as buildBudgetXLSX gives them.
  if (!st && platform::Is(st.error(), platform::ErrorKind::kIO)) return platform::Wrap(path, st.error());
  return st;
}

}  // namespace tools::ledger
