#include "internal/tools/ledger/budget.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>

#include "internal/platform/files.h"
#include "internal/platform/pool.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/ledger/keywords.h"
#include "internal/tools/ledger/report_files.h"
#include "internal/tools/ledger/statements.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::ledger {
namespace {

using platform::Error;

bool spendingCategory(const std::string& c) { return c != "Income" && c != "Transfers"; }

int64_t centsOf(const CentsMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// An earlier budget's or tax pack's output (by exact name), or a path outside the folder.
bool skipBudgetScanPath(const std::string& path, const std::string& folder) {
  auto rel = platform::RelPath(folder, path);
  if (!rel) return true;
  return isOwnOutputPath(*rel, "Budget") || isOwnOutputPath(*rel, "Tax pack");
}

platform::Result<std::vector<std::string>> listBudgetFiles(const std::string& folder, bool deep) {
  auto paths = listTidyFiles(folder, deep);
  if (!paths) return paths.error();
  std::vector<std::string> out;
  for (const auto& p : *paths) {
    if (skipBudgetScanPath(p, folder)) continue;
    std::string ext = platform::unicode::ToLower(platform::Ext(p));
    if (ext == ".csv" || ext == ".pdf") out.push_back(p);
  }
  return out;
}

// PickBudgetCategory for a description whose vendor key is already worked out.
CategoryDecision pickBudgetCategoryForKey(const std::string& desc, const std::string& key, int64_t cents,
                                          const CategoryChoices& choices) {
  auto it = choices.find(key);
  if (it != choices.end() && !it->second.empty()) return {it->second, "your choice"};
  std::string lower = platform::unicode::ToLower(desc);
  static const Keyword kTransfer = prepareKeyword("transfer*");
  if (findKeyword(lower, kTransfer)) return {"Transfers", "word match: transfer"};
  if (cents > 0) return {"Income", "money in"};
  // The keyword rules read the description as vendor and as text, joined by a space.
  CategoryDecision d;
  if (keywordCategory(lower + " " + lower, &d)) return d;
  return {"Other", "no rule matched"};
}

// What a line's description decides, worked out once per description: statements repeat the
// same shops line after line. The key of statementLineKey and the decisions of
// PickBudgetCategory for money in and money out.
struct describedLine {
  std::string vendorKey;
  CategoryDecision in;
  CategoryDecision out;
};

class descriptionMemo {
 public:
  const describedLine& of(const std::string& description, const CategoryChoices& choices) {
    auto it = known_.find(description);
    if (it != known_.end()) return it->second;
    std::string desc = platform::Trimmed(description);
    std::string key = vendorFolderKey(vendorDisplayName(description));
    // The key of a trimmed description is the key of the description itself.
    describedLine d{key, pickBudgetCategoryForKey(desc, key, 1, choices),
                    pickBudgetCategoryForKey(desc, key, -1, choices)};
    // A statement of nothing but different descriptions is not held twice over: past the
    // bound, each is worked out on its own.
    if (known_.size() >= kMaxKnown) {
      spare_ = std::move(d);
      return spare_;
    }
    return known_.emplace(description, std::move(d)).first->second;
  }

 private:
  static constexpr size_t kMaxKnown = 100000;
  std::unordered_map<std::string, describedLine> known_;
  describedLine spare_;
};

// The CSV file, written row by row straight to its file: the rows of a large statement are
// never held as one text.
platform::Status writeBudgetCSV(const std::string& path, const BudgetResult& r) {
  platform::AtomicFileWriter out;
  if (auto st = out.Open(path); !st) return st;
  platform::Status st =
      out.Write(csvRecord({"section", "date", "description", "category", "how_decided", "amount", "currency",
                           "balance", "file", "path", "source_line", "reason"}));
  for (size_t i = 0; st && i < r.transactions.size(); i++) {
    const BudgetTransactionRow t = r.transactions[i];
    st = out.Write(
        csvRecord({"transaction", t.date, t.description, t.category, t.how_decided, t.amount, t.currency,
                   t.balance, t.file_name, t.full_path, std::to_string(t.source_line), ""}));
  }
  for (const auto& n : r.needs_look) {
    if (st)
      st = out.Write(
          csvRecord({"needs_a_look", "", "", "", "", "", "", "", n.file_name, n.full_path, "", n.reason}));
  }
  for (const auto& b : r.balance_checks) {
    if (st)
      st = out.Write(csvRecord(
          {"balance_check", "", "", "", "", "", b.currency, "", b.file_name, b.full_path, "", b.result}));
  }
  if (!st) return st;
  return out.Commit();
}

}  // namespace

size_t BudgetTransactions::AddStatement(std::string fileName, std::string fullPath, std::string currency,
                                        std::vector<StatementTransaction> lines) {
  statements_.push_back({std::move(fileName), std::move(fullPath), std::move(currency), std::move(lines)});
  return statements_.size() - 1;
}

const std::vector<StatementTransaction>& BudgetTransactions::StatementLines(size_t statement) const {
  return statements_[statement].lines;
}

void BudgetTransactions::Add(size_t statement, size_t index, const CategoryDecision& decision) {
  auto key = std::make_pair(decision.category, decision.howDecided);
  auto it = decisionIndex_.find(key);
  if (it == decisionIndex_.end()) {
    it = decisionIndex_.emplace(std::move(key), static_cast<uint32_t>(decisions_.size())).first;
    decisions_.push_back(decision);
  }
  lines_.push_back({static_cast<uint32_t>(statement), static_cast<uint32_t>(index), it->second});
}

const StatementTransaction& BudgetTransactions::line(size_t i) const {
  return statements_[lines_[i].statement].lines[lines_[i].index];
}

const std::string& BudgetTransactions::currency(size_t i) const {
  return statements_[lines_[i].statement].currency;
}

uint64_t BudgetTransactions::RowTextBytes(size_t i) const {
  const counted& c = lines_[i];
  const statement& st = statements_[c.statement];
  const StatementTransaction& t = st.lines[c.index];
  const CategoryDecision& d = decisions_[c.decision];
  return t.date.size() + t.description.size() + d.category.size() + d.howDecided.size() + st.currency.size() +
         t.balance.size() + st.file_name.size() + st.full_path.size();
}

BudgetTransactionRow BudgetTransactions::operator[](size_t i) const {
  const counted& c = lines_[i];
  const statement& st = statements_[c.statement];
  const StatementTransaction& t = st.lines[c.index];
  const CategoryDecision& d = decisions_[c.decision];
  return {t.date,      t.description, d.category,   d.howDecided, formatMoney(st.currency, t.amount_cents),
          st.currency, t.balance,     st.file_name, st.full_path, t.source_line};
}

void BudgetTransactions::SortByDateAndFile() {
  // The lines are small, so a stable sort of them (and its buffer) costs little.
  std::stable_sort(lines_.begin(), lines_.end(), [&](const counted& a, const counted& b) {
    const std::string& da = statements_[a.statement].lines[a.index].date;
    const std::string& db = statements_[b.statement].lines[b.index].date;
    if (da != db) return da < db;
    return statements_[a.statement].file_name < statements_[b.statement].file_name;
  });
}

platform::json::Value recordsJSON(const BudgetTransactions& rows) {
  if (rows.empty()) return nullptr;
  platform::json::Value out = platform::json::Value::array();
  for (size_t i = 0; i < rows.size(); i++) out.push_back(rows[i].ToJSON());
  return out;
}

platform::json::Value BudgetSummary::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["year"] = year;
  v["transaction_count"] = transaction_count;
  v["needs_look_count"] = needs_look_count;
  v["money_in"] = centsJSON(money_in);
  v["money_out"] = centsJSON(money_out);
  v["left_over"] = centsJSON(left_over);
  v["by_category"] = currencyCentsJSON(by_category);
  v["by_month_in"] = currencyCentsJSON(by_month_in);
  v["by_month_out"] = currencyCentsJSON(by_month_out);
  v["by_month_net"] = currencyCentsJSON(by_month_net);
  platform::json::Value mc = platform::json::Value::object();
  for (const auto& [cur, months] : month_category) mc[cur] = currencyCentsJSON(months);
  v["month_category"] = std::move(mc);
  return v;
}

platform::json::Value BudgetTransactionRow::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["date"] = date;
  v["description"] = description;
  v["category"] = category;
  v["how_decided"] = how_decided;
  v["amount"] = amount;
  v["currency"] = currency;
  v["balance"] = balance;
  v["file_name"] = file_name;
  v["full_path"] = full_path;
  v["source_line"] = source_line;
  return v;
}

platform::json::Value BudgetBalanceRow::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["file_name"] = file_name;
  v["full_path"] = full_path;
  v["result"] = result;
  v["gap_cents"] = gap_cents;
  v["currency"] = currency;
  return v;
}

CategoryDecision PickBudgetCategory(std::string_view description, int64_t cents,
                                    const CategoryChoices& choices) {
  std::string desc = platform::Trimmed(description);
  return pickBudgetCategoryForKey(desc, vendorFolderKey(vendorDisplayName(desc)), cents, choices);
}

platform::Status SaveBudgetCategoryChoice(std::string_view description, std::string_view category) {
  if (!ValidBudgetCategory(category)) return Error("unknown category " + platform::Quote(category));
  return SaveCategoryChoice(description, category);
}

std::string statementLineKey(const std::string& currency, const std::string& date,
                             std::string_view description, int64_t cents) {
  return currency + "|" + date + "|" + vendorFolderKey(vendorDisplayName(description)) + "|" +
         std::to_string(cents);
}

bool addBudgetMoney(BudgetSummary& s, const std::string& category, std::string_view date, int64_t cents,
                    const std::string& currency) {
  // Only the currency's money in and money out need a check: every other total adds up a
  // part of the same amounts (by month, by category) or lies between them (the nets).
  if (cents == std::numeric_limits<int64_t>::min()) return false;
  int64_t side = cents < 0 ? centsOf(s.money_out, currency) : centsOf(s.money_in, currency);
  if (!addCents(&side, cents < 0 ? -cents : cents)) return false;
  CentsMap& cats = s.by_category[currency];
  CentsMap& monthIn = s.by_month_in[currency];
  CentsMap& monthOut = s.by_month_out[currency];
  CentsMap& monthNet = s.by_month_net[currency];
  auto& monthCat = s.month_category[currency];
  std::string month = monthKey(date);
  if (cents < 0) {
    s.money_out[currency] += -cents;
    if (!month.empty()) {
      monthOut[month] += -cents;
      monthNet[month] += cents;
    }
    if (spendingCategory(category)) cats[category] += -cents;
  } else {
    s.money_in[currency] += cents;
    if (!month.empty()) {
      monthIn[month] += cents;
      monthNet[month] += cents;
    }
  }
  s.left_over[currency] = centsOf(s.money_in, currency) - centsOf(s.money_out, currency);
  if (!month.empty()) {
    CentsMap& mc = monthCat[month];
    if (cents < 0 && spendingCategory(category)) mc[category] += -cents;
  }
  return true;
}

void finalizeBudgetHeadline(BudgetResult& r) {
  BudgetSummary& s = r.summary;
  s.needs_look_count = static_cast<int64_t>(r.needs_look.size());
  std::string main = "USD";
  if (!s.money_in.empty() || !s.money_out.empty()) {
    std::string best;
    int64_t bestTotal = 0;
    for (const auto& [cur, in] : s.money_in) {
      int64_t total = in + centsOf(s.money_out, cur);
      if (total > bestTotal) {
        best = cur;
        bestTotal = total;
      }
    }
    if (best.empty() && !s.money_out.empty()) best = s.money_out.begin()->first;
    if (!best.empty()) main = best;
  }
  std::vector<std::string> parts;
  parts.push_back(fmt::format(
      "{}: {} in, {} out, {} left over", s.year, formatMoney(main, centsOf(s.money_in, main)),
      formatMoney(main, centsOf(s.money_out, main)), formatMoney(main, centsOf(s.left_over, main))));
  if (auto cats = s.by_category.find(main); cats != s.by_category.end()) {
    std::string bestCat;
    int64_t bestCents = 0;
    for (const auto& [cat, cents] : cats->second) {
      if (cents > bestCents) {
        bestCat = cat;
        bestCents = cents;
      }
    }
    if (bestCents > 0) parts.push_back(fmt::format("Biggest: {} {}", bestCat, formatMoney(main, bestCents)));
  }
  if (r.needs_look.size() == 1)
    parts.push_back("1 line needs a look");
  else if (r.needs_look.size() > 1)
    parts.push_back(fmt::format("{} lines need a look", r.needs_look.size()));
  for (const auto& b : r.balance_checks) {
    if (b.gap_cents == 0) continue;
    std::string sentence = b.result;
    if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
    parts.push_back(sentence);
    break;
  }
  std::string headline;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) headline += ". ";
    headline += parts[i];
  }
  headline += ".";
  if (s.money_in.size() >= 2) {
    std::vector<std::string> others;
    for (const auto& [cur, left] : s.left_over) {
      if (cur == main) continue;
      others.push_back(fmt::format("{}: {} in, {} out, {} left over", cur,
                                   formatMoney(cur, centsOf(s.money_in, cur)),
                                   formatMoney(cur, centsOf(s.money_out, cur)), formatMoney(cur, left)));
    }
    if (!others.empty()) {
      headline += " ";
      for (size_t i = 0; i < others.size(); i++) {
        if (i > 0) headline += " ";
        headline += others[i];
      }
    }
  }
  r.headline = headline;
}

std::vector<std::string> monthKeysUnion(const BudgetSummary& s, const std::string& currency) {
  std::set<std::string> months;
  for (const auto* m : {&s.by_month_in, &s.by_month_out}) {
    auto it = m->find(currency);
    if (it == m->end()) continue;
    for (const auto& [k, v] : it->second) months.insert(k);
  }
  return {months.begin(), months.end()};
}

platform::Result<BudgetResult> BuildBudget(const std::string& folder, int64_t year, bool deep,
                                           const std::string& outDir, bool write) {
  if (year < 1) return Error("year required");
  std::string root = platform::AbsPath(folder);
  auto choices = LoadCategoryChoices();
  if (!choices) return choices.error();
  auto paths = listBudgetFiles(root, deep);
  if (!paths) return paths.error();
  auto reg = NewRegistry();

  BudgetResult result;
  result.summary.year = year;
  std::vector<StatementFile> readable;
  std::vector<std::string> hashes;
  // The statements are read and hashed on every core; they are taken in folder order.
  struct statementRead {
    platform::Result<StatementFile> st = platform::Error("");
    std::string hash;
  };
  platform::ForEachInOrder<statementRead>(
      paths->size(),
      [&](size_t i) {
        const std::string& path = (*paths)[i];
        std::string ext = platform::unicode::ToLower(platform::Ext(path));
        statementRead read;
        read.st = ext == ".csv" ? ReadStatementCSV(path) : ReadStatementPDF(path, *reg);
        if (read.st && !read.st->unreadable) {
          if (auto h = hashFile(path)) read.hash = std::move(*h);
        }
        return read;
      },
      [&](size_t i, statementRead& read) {
        if (!read.st) {
          result.needs_look.push_back({platform::BaseName((*paths)[i]), (*paths)[i], "unreadable"});
          return true;
        }
        if (read.st->unreadable) {
          result.needs_look.push_back({read.st->base, read.st->path, read.st->unreadable_why});
          return true;
        }
        readable.push_back(std::move(*read.st));
        hashes.push_back(std::move(read.hash));
        return true;
      });

  // Byte-identical statements: the smallest path stays.
  std::map<std::string, std::string> keptByHash;  // hash -> smallest path
  for (size_t i = 0; i < readable.size(); i++) {
    if (hashes[i].empty()) continue;
    auto it = keptByHash.find(hashes[i]);
    if (it == keptByHash.end() || readable[i].path < it->second) keptByHash[hashes[i]] = readable[i].path;
  }

  const std::string yearText = std::to_string(year);
  // Overlaps are refused per occurrence: a later statement drops at most as many equal lines
  // as an earlier one holds, so two equal coffees against one earlier coffee count once.
  struct LineOwner {
    std::string path;   // the first statement that counted the line
    int64_t count = 0;  // the most equal lines any one earlier statement holds
  };
  std::map<std::string, LineOwner> lineOwners;  // line key -> owner
  // Held only while the lines are counted: the workbook and CSV are written without it.
  auto descriptionsHeld = std::make_unique<descriptionMemo>();
  descriptionMemo& descriptions = *descriptionsHeld;
  for (size_t i = 0; i < readable.size(); i++) {
    StatementFile& st = readable[i];
    // Keys are kept only for later statements to compare with; the last one needs none of
    // its own, which spares a map of every line of a single large statement.
    const bool laterStatements = i + 1 < readable.size();
    if (!hashes[i].empty()) {
      const std::string& kept = keptByHash[hashes[i]];
      if (kept != st.path) {
        result.needs_look.push_back({st.base, st.path, "probable duplicate of " + platform::BaseName(kept)});
        continue;
      }
    }
    std::string currency = st.currency.empty() ? "USD" : st.currency;
    if (st.has_opening && st.has_closing) {
      int64_t gap = 0;
      if (statementBalanceGap(st, &gap)) {
        result.balance_checks.push_back({st.base, st.path, BalanceCheckMessage(st, gap), gap, currency});
      } else {
        result.needs_look.push_back({st.base, st.path, "balances and lines too large to add up"});
      }
    }
    const bool noLines = st.transactions.empty();
    // The statement's lines move into the result once; counted lines point into them.
    const size_t statement =
        result.transactions.AddStatement(st.base, st.path, currency, std::move(st.transactions));
    const std::vector<StatementTransaction>& lines = result.transactions.StatementLines(statement);
    std::map<std::string, int64_t> seenHere;  // line key -> equal lines of this statement so far
    for (size_t li = 0; li < lines.size(); li++) {
      const StatementTransaction& t = lines[li];
      if (t.date.compare(0, yearText.size(), yearText) != 0) continue;
      const describedLine& described = descriptions.of(t.description, *choices);
      std::string key =
          currency + "|" + t.date + "|" + described.vendorKey + "|" + std::to_string(t.amount_cents);
      auto owner = lineOwners.find(key);
      int64_t nth = owner != lineOwners.end() || laterStatements ? ++seenHere[key] : 0;
      if (owner != lineOwners.end() && nth <= owner->second.count) {
        result.needs_look.push_back(
            {st.base, st.path,
             "overlapping duplicate line (kept from " + platform::BaseName(owner->second.path) + ")"});
        continue;
      }
      const CategoryDecision& d = t.amount_cents > 0 ? described.in : described.out;
      if (!addBudgetMoney(result.summary, d.category, t.date, t.amount_cents, currency)) {
        result.needs_look.push_back({st.base, st.path, "amount too large to add up"});
        continue;
      }
      result.transactions.Add(statement, li, d);
      result.summary.transaction_count++;
    }
    for (const auto& [key, n] : seenHere) {
      LineOwner& o = lineOwners[key];
      if (o.path.empty()) o.path = st.path;
      o.count = std::max(o.count, n);
    }
    // Lines with a date and an amount that were not read: those of this year, and those whose
    // date did not read either (their year is not known).
    for (const StatementLineNotRead& n : st.lines_not_read) {
      if (n.date.empty() || n.date.compare(0, yearText.size(), yearText) == 0)
        result.needs_look.push_back({st.base, st.path, n.reason});
    }
    if (st.lines_not_read_more > 0) {
      result.needs_look.push_back(
          {st.base, st.path,
           fmt::format("{} more lines with a date and an amount not read", st.lines_not_read_more)});
    }
    if (!st.encoding_warning.empty()) result.needs_look.push_back({st.base, st.path, st.encoding_warning});
    if (st.ocr_best_effort) {
      result.needs_look.push_back({st.base, st.path, "scanned statement (OCR best effort)"});
    } else if (noLines) {
      result.needs_look.push_back({st.base, st.path, "no transaction lines read"});
    }
  }

  descriptionsHeld.reset();
  lineOwners.clear();
  result.transactions.SortByDateAndFile();
  std::stable_sort(result.needs_look.begin(), result.needs_look.end(),
                   [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
  finalizeBudgetHeadline(result);

  if (write) {
    auto files = writeReportFilesStreamed(
        root, fmt::format("Budget {}", year), outDir,
        [&](const std::string& xlsx) { return writeBudgetXLSX(result, xlsx); },
        [&](const std::string& csv) { return writeBudgetCSV(csv, result); }, /*sideBySide=*/true);
    if (!files) return files.error();
    result.out_dir = files->out_dir;
    result.xlsx_path = files->xlsx_path;
    result.csv_path = files->csv_path;
  }
  return result;
}

std::string FormatBudgetSummaryText(BudgetResult& result) {
  finalizeBudgetHeadline(result);
  const BudgetSummary& s = result.summary;
  std::string out = result.headline + "\n\n";
  for (const auto& [cur, left] : s.left_over) {
    if (s.left_over.size() > 1) out += "Currency: " + cur + "\n";
    out += "By month (in / out / left):\n";
    // The currency is captured by name: clang 14 cannot capture a structured binding.
    auto cm = [&, &key = cur](const CurrencyCentsMap& m, const std::string& month) {
      auto it = m.find(key);
      return it == m.end() ? int64_t(0) : centsOf(it->second, month);
    };
    for (const auto& month : monthKeysUnion(s, cur)) {
      out += fmt::format("  {}  in {}  out {}  left {}\n", month, formatMoney(cur, cm(s.by_month_in, month)),
                         formatMoney(cur, cm(s.by_month_out, month)),
                         formatMoney(cur, cm(s.by_month_net, month)));
    }
    out += "\nSpending by category:\n";
    for (const auto& cat : budgetCategories()) {
      int64_t cents = cm(s.by_category, cat);
      if (cents == 0) continue;
      out += fmt::format("  {:<28} {}\n", cat, formatMoney(cur, cents));
    }
    out += "\n";
  }
  return out;
}

platform::Result<std::string> BudgetSummaryJSON(BudgetResult& result) {
  finalizeBudgetHeadline(result);
  platform::json::Value v = platform::json::Value::object();
  v["csv"] = result.csv_path;
  v["headline"] = result.headline;
  v["needs_look"] = static_cast<int64_t>(result.needs_look.size());
  v["output_dir"] = result.out_dir;
  v["summary"] = result.summary.ToJSON();
  v["xlsx"] = result.xlsx_path;
  return platform::json::MarshalIndent(v);
}

}  // namespace tools::ledger
