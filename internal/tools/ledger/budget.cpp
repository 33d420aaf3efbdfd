#include "internal/tools/ledger/budget.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/pool.h"
#include "internal/platform/process.h"
#include "internal/platform/progress.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/date_layout.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/ledger/keywords.h"
#include "internal/tools/ledger/report_files.h"
#include "internal/tools/ledger/statement_evidence.h"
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

// What PickBudgetCategory decides for a description whose vendor key is already worked out,
// for money in and for money out: the two differ only when neither a saved choice nor
// "transfer" decides.
struct bothDecisions {
  CategoryDecision in;
  CategoryDecision out;
};
bothDecisions pickBudgetCategoriesForKey(const std::string& desc, const std::string& key,
                                         const CategoryChoices& choices) {
  auto it = choices.find(key);
  if (it != choices.end() && !it->second.empty()) {
    CategoryDecision d{it->second, "your choice"};
    return {d, d};
  }
  std::string lower = platform::unicode::ToLower(desc);
  static const Keyword kTransfer = prepareKeyword("transfer*");
  if (findKeyword(lower, kTransfer)) {
    CategoryDecision d{"Transfers", "word match: transfer"};
    return {d, d};
  }
  bothDecisions both{{"Income", "money in"}, {}};
  // The keyword rules read the description as vendor and as text, joined by a space.
  if (!keywordCategory(lower + " " + lower, &both.out)) both.out = {"Other", "no rule matched"};
  return both;
}

CategoryDecision pickBudgetCategoryForKey(const std::string& desc, const std::string& key, int64_t cents,
                                          const CategoryChoices& choices) {
  bothDecisions both = pickBudgetCategoriesForKey(desc, key, choices);
  return cents > 0 ? std::move(both.in) : std::move(both.out);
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
  const describedLine& of(std::string_view description, const CategoryChoices& choices) {
    if (const describedLine* d = find(description)) return *d;
    return keep(description, work(description, choices));
  }
  // The description's decisions when worked out before, else null. Only reads, so threads may
  // look up side by side while nothing is kept.
  const describedLine* find(std::string_view description) const {
    auto it = known_.find(description);
    return it == known_.end() ? nullptr : &it->second;
  }
  // What a description decides, worked out afresh; touches nothing of the memo.
  static describedLine work(std::string_view description, const CategoryChoices& choices) {
    std::string desc = platform::Trimmed(description);
    std::string key = vendorFolderKey(vendorDisplayName(description));
    // The key of a trimmed description is the key of the description itself.
    bothDecisions both = pickBudgetCategoriesForKey(desc, key, choices);
    return describedLine{std::move(key), std::move(both.in), std::move(both.out)};
  }
  // Keeps what `work` gave for the description and hands it back (the one kept before, when
  // the description is known already: both say the same).
  const describedLine& keep(std::string_view description, describedLine d) {
    // A statement of nothing but different descriptions is not held twice over: past the
    // bound, each is worked out on its own.
    if (known_.size() >= kMaxKnown) {
      if (auto it = known_.find(description); it != known_.end()) return it->second;
      spare_ = std::move(d);
      return spare_;
    }
    return known_.try_emplace(std::string(description), std::move(d)).first->second;
  }

 private:
  static constexpr size_t kMaxKnown = 100000;
  // Looked up by a view of the line's text, without making a string of it.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, describedLine, textHash, std::equal_to<>> known_;
  describedLine spare_;
};

// addBudgetMoney for the lines of one currency: the currency's maps are looked up once, and the
// month of the last date and the totals it adds to are kept, since a statement's lines come in
// date order and fall in few categories. Every entry is made when addBudgetMoney would make it.
class currencyAdder {
 public:
  currencyAdder(BudgetSummary& s, const std::string& currency) : s_(s), currency_(currency) {}

  bool add(const std::string& category, std::string_view date, int64_t cents) {
    // Only the currency's money in and money out need a check: every other total adds up a
    // part of the same amounts (by month, by category) or lies between them (the nets).
    if (cents == std::numeric_limits<int64_t>::min()) return false;
    int64_t side = cents < 0 ? centsOf(s_.money_out, currency_) : centsOf(s_.money_in, currency_);
    if (!addCents(&side, cents < 0 ? -cents : cents)) return false;
    if (!cats_) {
      cats_ = &s_.by_category[currency_];
      monthIn_ = &s_.by_month_in[currency_];
      monthOut_ = &s_.by_month_out[currency_];
      monthNet_ = &s_.by_month_net[currency_];
      monthCat_ = &s_.month_category[currency_];
    }
    // The month of a YYYY-MM-DD date is its first seven characters, as monthKey writes it.
    CivilDate day;
    const bool plainDate = parseDateLayout(date, "2006-01-02", &day);
    if (!started_ || !plainDate || date.substr(0, 7) != month_) {
      std::string month = plainDate ? std::string(date.substr(0, 7)) : monthKey(date);
      if (!started_ || month != month_) {
        started_ = true;
        month_ = std::move(month);
        in_ = out_ = net_ = nullptr;
        catsHere_.clear();
        monthCatHere_ = month_.empty() ? nullptr : &(*monthCat_)[month_];
      }
    }
    const bool spending = spendingCategory(category);
    if (cents < 0) {
      s_.money_out[currency_] += -cents;
      if (!month_.empty()) {
        if (!out_) out_ = &(*monthOut_)[month_];
        *out_ += -cents;
        if (!net_) net_ = &(*monthNet_)[month_];
        *net_ += cents;
      }
      if (spending) *categorySlot(category).all += -cents;
    } else {
      s_.money_in[currency_] += cents;
      if (!month_.empty()) {
        if (!in_) in_ = &(*monthIn_)[month_];
        *in_ += cents;
        if (!net_) net_ = &(*monthNet_)[month_];
        *net_ += cents;
      }
    }
    s_.left_over[currency_] = centsOf(s_.money_in, currency_) - centsOf(s_.money_out, currency_);
    if (cents < 0 && spending && monthCatHere_) {
      slot& c = categorySlot(category);
      if (!c.month) c.month = &(*monthCatHere_)[category];
      *c.month += -cents;
    }
    return true;
  }

 private:
  // A category's totals for the currency and for the month being added to.
  struct slot {
    std::string category;
    int64_t* all = nullptr;
    int64_t* month = nullptr;
  };
  slot& categorySlot(const std::string& category) {
    for (slot& c : catsHere_) {
      if (c.category == category) return c;
    }
    // A choices file of many categories of its own is not searched line by line.
    if (catsHere_.size() >= kMaxSlots) {
      spare_ = {category, &(*cats_)[category], nullptr};
      if (monthCatHere_) spare_.month = &(*monthCatHere_)[category];
      return spare_;
    }
    catsHere_.push_back({category, &(*cats_)[category], nullptr});
    return catsHere_.back();
  }
  static constexpr size_t kMaxSlots = 32;

  BudgetSummary& s_;
  const std::string& currency_;
  CentsMap* cats_ = nullptr;
  CentsMap* monthIn_ = nullptr;
  CentsMap* monthOut_ = nullptr;
  CentsMap* monthNet_ = nullptr;
  std::map<std::string, CentsMap>* monthCat_ = nullptr;
  bool started_ = false;
  std::string month_;  // the month of the last date added, empty when it has none
  int64_t* in_ = nullptr;
  int64_t* out_ = nullptr;
  int64_t* net_ = nullptr;
  CentsMap* monthCatHere_ = nullptr;
  std::vector<slot> catsHere_;  // the categories met in the month
  slot spare_;
};

// The CSV file, written row by row straight into `path` (a new file in the report's claimed build, which
// the report puts in place): the rows of a large statement are never held as one text.
platform::Status writeBudgetCSV(const std::string& path, const BudgetResult& r) {
  platform::FileDesc fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return platform::PathError("open", path, errno);
  auto write = [&](std::string_view data) -> platform::Status {
    if (int e = platform::WriteAll(fd.get(), data); e != 0) return platform::PathError("write", path, e);
    return platform::OkStatus();
  };
  platform::Status st =
      write(csvRecord({"section", "date", "description", "category", "how_decided", "amount", "currency",
                       "balance", "file", "path", "source_line", "reason"}));
  // The rows go out in blocks of about 64 KiB, made in the same room block after block.
  std::string block, amount;
  char line[24];
  for (size_t i = 0; st && i < r.transactions.size(); i++) {
    const BudgetTransactions::RowView t = r.transactions.View(i);
    amount.clear();
    appendMoney(amount, t.currency, t.amount_cents);
    const auto lineEnd = std::to_chars(line, line + sizeof line, t.source_line).ptr;
    appendCSVRecord(block,
                    {"transaction", t.date, t.description, t.category, t.how_decided, amount, t.currency,
                     t.balance, t.file_name, t.full_path, std::string_view(line, lineEnd - line), ""});
    if (block.size() >= (64u << 10) || i + 1 == r.transactions.size()) {
      st = write(block);
      block.clear();
    }
  }
  for (const auto& n : r.needs_look) {
    if (st)
      st = write(
          csvRecord({"needs_a_look", "", "", "", "", "", "", "", n.file_name, n.full_path, "", n.reason}));
  }
  for (const auto& b : r.balance_checks) {
    if (st)
      st = write(csvRecord(
          {"balance_check", "", "", "", "", "", b.currency, "", b.file_name, b.full_path, "", b.result}));
  }
  if (!st) return st;
  if (::close(fd.release()) != 0) return platform::PathError("write", path, errno);
  return platform::OkStatus();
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
  if (lastDecision_ >= decisions_.size() || decisions_[lastDecision_].category != decision.category ||
      decisions_[lastDecision_].howDecided != decision.howDecided) {
    auto key = std::make_pair(decision.category, decision.howDecided);
    auto it = decisionIndex_.find(key);
    if (it == decisionIndex_.end()) {
      it = decisionIndex_.emplace(std::move(key), static_cast<uint32_t>(decisions_.size())).first;
      decisions_.push_back(decision);
    }
    lastDecision_ = it->second;
  }
  lines_.push_back({static_cast<uint32_t>(statement), static_cast<uint32_t>(index), lastDecision_});
}

const StatementTransaction& BudgetTransactions::line(size_t i) const {
  return statements_[lines_[i].statement].lines[lines_[i].index];
}

const std::string& BudgetTransactions::currency(size_t i) const {
  const statement& st = statements_[lines_[i].statement];
  const StatementTransaction& t = st.lines[lines_[i].index];
  return t.currency != 0 ? statementCurrencyCode(t.currency) : st.currency;
}

uint64_t BudgetTransactions::RowTextBytes(size_t i) const {
  const counted& c = lines_[i];
  const statement& st = statements_[c.statement];
  const StatementTransaction& t = st.lines[c.index];
  const CategoryDecision& d = decisions_[c.decision];
  return t.date.size() + t.description.size() + d.category.size() + d.howDecided.size() + currency(i).size() +
         t.balance.size() + st.file_name.size() + st.full_path.size();
}

BudgetTransactions::RowView BudgetTransactions::View(size_t i) const {
  const counted& c = lines_[i];
  const statement& st = statements_[c.statement];
  const StatementTransaction& t = st.lines[c.index];
  const CategoryDecision& d = decisions_[c.decision];
  return {t.date,    t.description, d.category,   d.howDecided,   currency(i),
          t.balance, st.file_name,  st.full_path, t.amount_cents, t.source_line};
}

BudgetTransactionRow BudgetTransactions::operator[](size_t i) const {
  const counted& c = lines_[i];
  const statement& st = statements_[c.statement];
  const StatementTransaction& t = st.lines[c.index];
  const CategoryDecision& d = decisions_[c.decision];
  const std::string& cur = currency(i);
  return {t.date.str(), t.description.str(), d.category,   d.howDecided, formatMoney(cur, t.amount_cents),
          cur,          t.balance.str(),     st.file_name, st.full_path, t.source_line};
}

namespace {

// A date YYYY-MM-DD as the number YYYYMMDD, which orders as the text does; -1 for any other
// text.
int64_t dateNumber(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return -1;
  int64_t v = 0;
  for (size_t k = 0; k < date.size(); k++) {
    if (k == 4 || k == 7) continue;
    if (!platform::IsASCIIDigit(date[k])) return -1;
    v = v * 10 + (date[k] - '0');
  }
  return v;
}

}  // namespace

void BudgetTransactions::SortByDateAndFile() {
  // Every line the readers give is dated YYYY-MM-DD: the lines are ordered by date, then by the
  // file name's place among the statements' names (one number each, rather than comparing the
  // names), then by the line's place (the order it keeps among equals).
  std::vector<uint32_t> fileRank(statements_.size());
  {
    std::vector<uint32_t> byName(statements_.size());
    for (size_t k = 0; k < byName.size(); k++) byName[k] = static_cast<uint32_t>(k);
    std::stable_sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) {
      return statements_[a].file_name < statements_[b].file_name;
    });
    uint32_t rank = 0;
    for (size_t k = 0; k < byName.size(); k++) {
      if (k > 0 && statements_[byName[k]].file_name != statements_[byName[k - 1]].file_name) rank++;
      fileRank[byName[k]] = rank;
    }
  }
  // Lines are counted statement after statement, each in line order. Where the statements come
  // in the order of their names (as a folder lists them), a line's place is the order of its
  // file and line, so one number each, the date's and the place's, orders the lines; they are
  // then moved into their order in place, with no second list of lines beside them.
  bool numbered = true, filesInOrder = true;
  for (size_t k = 1; k < fileRank.size() && filesInOrder; k++) filesInOrder = fileRank[k - 1] <= fileRank[k];
  std::vector<uint64_t> order;
  if (filesInOrder && lines_.size() < UINT32_MAX) {
    order.reserve(lines_.size());
    for (size_t i = 0; i < lines_.size() && numbered; i++) {
      const int64_t d = dateNumber(statements_[lines_[i].statement].lines[lines_[i].index].date);
      numbered = d >= 0;
      order.push_back(static_cast<uint64_t>(d) << 32 | i);
    }
    if (numbered) {
      std::sort(order.begin(), order.end());
      // Each cycle of the order is followed once; a place done is marked in `order`.
      constexpr uint64_t kDone = UINT64_MAX;
      for (size_t i = 0; i < order.size(); i++) {
        if (order[i] == kDone) continue;
        const counted first = lines_[i];
        size_t at = i;
        for (;;) {
          const size_t from = static_cast<uint32_t>(order[at]);
          order[at] = kDone;
          if (from == i) {
            lines_[at] = first;
            break;
          }
          lines_[at] = lines_[from];
          at = from;
        }
      }
      return;
    }
  }
  order = {};
  for (size_t i = 0; i < lines_.size() && numbered; i++)
    numbered = dateNumber(statements_[lines_[i].statement].lines[lines_[i].index].date) >= 0;
  if (numbered) {
    // Statements out of the order of their names: sorted on date, file, statement and line.
    std::sort(lines_.begin(), lines_.end(), [&](const counted& a, const counted& b) {
      const int byDate = std::memcmp(statements_[a.statement].lines[a.index].date.view().data(),
                                     statements_[b.statement].lines[b.index].date.view().data(), 10);
      if (byDate != 0) return byDate < 0;
      if (fileRank[a.statement] != fileRank[b.statement])
        return fileRank[a.statement] < fileRank[b.statement];
      return a.statement != b.statement ? a.statement < b.statement : a.index < b.index;
    });
    return;
  }
  std::stable_sort(lines_.begin(), lines_.end(), [&](const counted& a, const counted& b) {
    const std::string_view da = statements_[a.statement].lines[a.index].date;
    const std::string_view db = statements_[b.statement].lines[b.index].date;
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
  if (!ValidBudgetCategory(category)) return unknownCategoryError(category);
  return SaveCategoryChoice(description, category);
}

std::string statementLineKey(const std::string& currency, const std::string& date,
                             std::string_view description, int64_t cents) {
  return currency + "|" + date + "|" + vendorFolderKey(vendorDisplayName(description)) + "|" +
         std::to_string(cents);
}

bool addBudgetMoney(BudgetSummary& s, const std::string& category, std::string_view date, int64_t cents,
                    const std::string& currency) {
  return currencyAdder(s, currency).add(category, date, cents);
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

namespace {

// The statements of the folder read and hashed on every core and taken in folder order: the
// readable ones, with their hashes (empty when hashing failed), and a needs-a-look row for
// each of the others.
struct readStatements {
  std::vector<StatementFile> readable;
  std::vector<std::string> hashes;
};
readStatements readBudgetStatements(const std::vector<std::string>& paths, Registry& reg,
                                    BudgetResult& result) {
  readStatements out;
  struct statementRead {
    platform::Result<StatementFile> st = platform::Error("");
    std::string hash;
  };
  platform::ForEachInOrder<statementRead>(
      paths.size(),
      [&](size_t i) {
        const std::string& path = paths[i];
        std::string ext = platform::unicode::ToLower(platform::Ext(path));
        statementRead read;
        read.st = ext == ".csv" ? ReadStatementCSV(path) : ReadStatementPDF(path, reg);
        if (read.st && !read.st->unreadable) {
          if (auto h = hashFile(path)) read.hash = std::move(*h);
        }
        return read;
      },
      [&](size_t i, statementRead& read) {
        platform::ReportFileDone(i + 1, paths.size());
        if (!read.st) {
          result.needs_look.push_back({platform::BaseName(paths[i]), paths[i], "unreadable"});
          return true;
        }
        if (read.st->unreadable) {
          result.needs_look.push_back({read.st->base, read.st->path, read.st->unreadable_why});
          return true;
        }
        out.readable.push_back(std::move(*read.st));
        out.hashes.push_back(std::move(read.hash));
        return true;
      });
  return out;
}

// Byte-identical statements: hash -> the smallest path, which stays.
std::map<std::string, std::string> keptByHash(const readStatements& read) {
  std::map<std::string, std::string> kept;
  for (size_t i = 0; i < read.readable.size(); i++) {
    if (read.hashes[i].empty()) continue;
    auto it = kept.find(read.hashes[i]);
    if (it == kept.end() || read.readable[i].path < it->second) kept[read.hashes[i]] = read.readable[i].path;
  }
  return kept;
}

// The lines of the statements counted one statement after the other, in folder order: each
// line in its own currency, under its category, unless an earlier statement counted it.
class budgetCounter {
 public:
  budgetCounter(BudgetResult& result, const CategoryChoices& choices, int64_t year)
      : result_(result), choices_(choices), yearText_(std::to_string(year)) {}

  // Counts the statement's lines (which move into the result) and says what needs a look.
  // `laterStatements`: other statements follow, which compare their lines with these.
  void count(StatementFile& st, bool laterStatements);
  // The years of the lines read that are not the budget's, with their counts.
  const std::map<std::string, size_t>& otherYears() const { return otherYears_; }

 private:
  bool ofTheYear(const StatementTransaction& t) const {
    return t.date.compare(0, yearText_.size(), yearText_) == 0;
  }
  currencyAdder& adderFor(const std::string& currency);
  void checkBalances(const StatementFile& st, const std::string& currency);
  void sayWhatWasNotRead(const StatementFile& st, bool noLines);

  // Overlaps are refused per occurrence: a later statement drops at most as many equal lines
  // as an earlier one holds, so two equal coffees against one earlier coffee count once.
  struct lineOwner {
    std::string path;   // the first statement that counted the line
    int64_t count = 0;  // the most equal lines any one earlier statement holds
  };

  BudgetResult& result_;
  const CategoryChoices& choices_;
  const std::string yearText_;
  std::map<std::string, lineOwner> lineOwners_;  // line key -> owner
  std::map<std::string, size_t> otherYears_;
  descriptionMemo descriptions_;
  // The adders of the statement being counted, one per currency its lines are in; each holds
  // its code by reference, so the two stay together in one place.
  struct currencySlot {
    currencySlot(BudgetSummary& s, std::string c) : code(std::move(c)), adder(s, code) {}
    std::string code;
    currencyAdder adder;
  };
  std::vector<std::unique_ptr<currencySlot>> adders_;
};

currencyAdder& budgetCounter::adderFor(const std::string& currency) {
  for (auto& slot : adders_) {
    if (slot->code == currency) return slot->adder;
  }
  adders_.push_back(std::make_unique<currencySlot>(result_.summary, currency));
  return adders_.back()->adder;
}

void budgetCounter::checkBalances(const StatementFile& st, const std::string& currency) {
  if (!st.has_opening || !st.has_closing) return;
  int64_t gap = 0;
  if (statementBalanceGap(st, &gap)) {
    result_.balance_checks.push_back({st.base, st.path, BalanceCheckMessage(st, gap), gap, currency});
  } else {
    result_.needs_look.push_back({st.base, st.path, "balances and lines too large to add up"});
  }
}

void budgetCounter::count(StatementFile& st, bool laterStatements) {
  std::string currency = st.currency.empty() ? "USD" : st.currency;
  checkBalances(st, currency);
  const bool noLines = st.transactions.empty();
  // The statement's lines move into the result once; counted lines point into them.
  const size_t statement =
      result_.transactions.AddStatement(st.base, st.path, currency, std::move(st.transactions));
  const std::vector<StatementTransaction>& lines = result_.transactions.StatementLines(statement);
  std::map<std::string, int64_t> seenHere;  // line key -> equal lines of this statement so far
  // Line keys matter only with earlier statements' lines to meet or later ones to keep them for.
  const bool keyed = !lineOwners_.empty() || laterStatements;
  adders_.clear();
  // The descriptions met for the first time are worked out side by side, a stretch of lines
  // at a time (the keyword rules are most of a large statement's counting); the lines are then
  // counted in order, here.
  constexpr size_t kStretch = 16384, kPerJob = 256;
  std::vector<describedLine> worked;
  std::vector<uint32_t> workedAt;  // per line of the stretch: its place in `worked`, or none
  // Per line of the stretch: what the memo held for it before the stretch (its entries stay
  // where they are while it grows), or null.
  std::vector<const describedLine*> knownAt;
  size_t stretchEnd = 0;
  for (size_t li = 0; li < lines.size(); li++) {
    const StatementTransaction& t = lines[li];
    if (!ofTheYear(t)) {
      if (t.date.size() >= 4 && otherYears_.size() < 64)
        otherYears_[std::string(t.date.view().substr(0, 4))]++;
      continue;
    }
    if (li >= stretchEnd) {
      const size_t from = li;
      stretchEnd = std::min(lines.size(), from + kStretch);
      worked.clear();
      workedAt.assign(stretchEnd - from, UINT32_MAX);
      knownAt.assign(stretchEnd - from, nullptr);
      std::vector<size_t> fresh;
      for (size_t k = from; k < stretchEnd; k++) {
        if (!ofTheYear(lines[k])) continue;
        if ((knownAt[k - from] = descriptions_.find(lines[k].description)) != nullptr) continue;
        workedAt[k - from] = static_cast<uint32_t>(fresh.size());
        fresh.push_back(k);
      }
      worked.resize(fresh.size());
      platform::ForEachIndex((fresh.size() + kPerJob - 1) / kPerJob, [&](size_t job) {
        const size_t end = std::min(fresh.size(), (job + 1) * kPerJob);
        for (size_t j = job * kPerJob; j < end; j++)
          worked[j] = descriptionMemo::work(lines[fresh[j]].description, choices_);
      });
      if (platform::StopRequested()) break;
    }
    const size_t inStretch = li - (stretchEnd - workedAt.size());
    const uint32_t at = workedAt[inStretch];
    // A line worked out above is kept (a second line of the same description in the stretch
    // finds the first one's); any other was known before the stretch.
    const describedLine* known = knownAt[inStretch];
    const describedLine& described =
        known != nullptr
            ? *known
            : descriptions_.keep(t.description, at != UINT32_MAX
                                                    ? std::move(worked[at])
                                                    : descriptionMemo::work(t.description, choices_));
    // Each line in its own currency: a Currency cell or a sign of its own names it.
    const std::string& lineCurrency = t.currency != 0 ? statementCurrencyCode(t.currency) : currency;
    auto owner = lineOwners_.end();
    int64_t nth = 0;
    if (keyed) {
      std::string key = lineCurrency + "|" + t.date.str() + "|" + described.vendorKey + "|" +
                        std::to_string(t.amount_cents);
      owner = lineOwners_.find(key);
      if (owner != lineOwners_.end() || laterStatements) nth = ++seenHere[key];
    }
    if (owner != lineOwners_.end() && nth <= owner->second.count) {
      result_.needs_look.push_back(
          {st.base, st.path,
           "overlapping duplicate line (kept from " + platform::BaseName(owner->second.path) + ")"});
      continue;
    }
    const CategoryDecision& d = t.amount_cents > 0 ? described.in : described.out;
    if (!adderFor(lineCurrency).add(d.category, t.date, t.amount_cents)) {
      result_.needs_look.push_back({st.base, st.path, "amount too large to add up"});
      continue;
    }
    result_.transactions.Add(statement, li, d);
    result_.summary.transaction_count++;
  }
  adders_.clear();
  for (const auto& [key, n] : seenHere) {
    lineOwner& o = lineOwners_[key];
    if (o.path.empty()) o.path = st.path;
    o.count = std::max(o.count, n);
  }
  sayWhatWasNotRead(st, noLines);
}

void budgetCounter::sayWhatWasNotRead(const StatementFile& st, bool noLines) {
  // Lines with a date and an amount that were not read: those of this year, and those whose
  // date did not read either (their year is not known).
  // With the lines that were counted but need a look, by line.
  auto ofYear = [&](const StatementLineNotRead& n) {
    return n.date.empty() || n.date.compare(0, yearText_.size(), yearText_) == 0;
  };
  size_t c = 0;
  for (const StatementLineNotRead& n : st.lines_not_read) {
    for (; c < st.lines_to_check.size() && st.lines_to_check[c].source_line <= n.source_line; c++) {
      if (ofYear(st.lines_to_check[c]))
        result_.needs_look.push_back({st.base, st.path, st.lines_to_check[c].reason});
    }
    if (ofYear(n)) result_.needs_look.push_back({st.base, st.path, n.reason});
  }
  for (; c < st.lines_to_check.size(); c++) {
    if (ofYear(st.lines_to_check[c]))
      result_.needs_look.push_back({st.base, st.path, st.lines_to_check[c].reason});
  }
  if (st.lines_to_check_more > 0) {
    result_.needs_look.push_back({st.base, st.path,
                                  fmt::format("{} more {} to check", st.lines_to_check_more,
                                              st.lines_to_check_more == 1 ? "line" : "lines")});
  }
  if (st.lines_not_read_more > 0) {
    result_.needs_look.push_back(
        {st.base, st.path,
         fmt::format("{} more {} with a date and an amount not read", st.lines_not_read_more,
                     st.lines_not_read_more == 1 ? "line" : "lines")});
  }
  if (!st.encoding_warning.empty()) result_.needs_look.push_back({st.base, st.path, st.encoding_warning});
  if (!st.currency_note.empty() && !noLines)
    result_.needs_look.push_back({st.base, st.path, st.currency_note});
  if (st.date_order_guessed && !noLines)
    result_.needs_look.push_back(
        {st.base, st.path, st.date_order_note + ": no date in the statement says which"});
  if (st.ocr_best_effort) {
    result_.needs_look.push_back({st.base, st.path, "scanned statement (OCR best effort)"});
  } else if (noLines) {
    result_.needs_look.push_back({st.base, st.path, "no transaction lines read"});
  }
}

}  // namespace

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
  readStatements read = readBudgetStatements(*paths, *reg, result);
  const std::map<std::string, std::string> kept = keptByHash(read);
  {
    // Held only while the lines are counted: the workbook and CSV are written without it.
    budgetCounter counter(result, *choices, year);
    for (size_t i = 0; i < read.readable.size(); i++) {
      StatementFile& st = read.readable[i];
      if (!read.hashes[i].empty()) {
        const std::string& keptPath = kept.at(read.hashes[i]);
        if (keptPath != st.path) {
          result.needs_look.push_back(
              {st.base, st.path, "probable duplicate of " + platform::BaseName(keptPath)});
          continue;
        }
      }
      // Keys are kept only for later statements to compare with; the last one needs none of
      // its own, which spares a map of every line of a single large statement.
      counter.count(st, i + 1 < read.readable.size());
    }
    // Statements whose lines are all of other years make no budget of this one: an empty
    // budget would pass for a year without money.
    if (result.summary.transaction_count == 0 && !counter.otherYears().empty()) {
      std::string years;
      size_t n = 0;
      for (const auto& [y, count] : counter.otherYears()) {
        if (n++ > 0) years += n == counter.otherYears().size() ? " and " : ", ";
        years += y;
      }
      return Error(fmt::format("the statements hold lines of {} only, none of {}: run with --year {}", years,
                               year, internal::mostCounted(counter.otherYears())));
    }
  }
  // What the reading and counting held (the statements' blocks, the descriptions' decisions)
  // goes back to the system before the workbook is built, rather than staying on as the peak.
  ::malloc_trim(0);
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
