/*
 * Builds one year's tax pack from a folder. It lists the files, leaving out earlier pack outputs,
 * and reads them in parallel into rows that keep folder order. It then builds two duplicate maps
 * over all rows, one by file hash and one by vendor, date and total. A single ordered pass then
 * either counts each row as a document, adding its cents to per-currency category, month, vendor
 * and grand totals, or turns it into a needs-a-look row. After sorting and building the headline,
 * writing (when on) goes through writeReportFiles. The text and JSON summaries rebuild the
 * headline from the result before using it.
 */
#include "internal/tools/ledger/taxpack.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>
#include <set>

#include "internal/platform/files.h"
#include "internal/platform/pool.h"
#include "internal/platform/progress.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/ledger/report_files.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::ledger {
namespace {

using platform::Error;

// One listed file after reading.
struct taxpackParsedRow {
  // The listed path, which keys both duplicate maps and becomes each row's full_path.
  std::string path;
  std::string base;
  // Copied only for readable documents; otherwise empty, and the row stops at the unreadable
  // check.
  std::map<std::string, std::string> fields;
  std::string raw;
  // Whole-document text handed to effectiveCurrency with the total, so a code or sign elsewhere on
  // the page can settle the currency, as in the rupee tests.
  std::string currencyRaw;
  // Set only when parsing returns status "ok" and the best text is not all whitespace; an empty
  // file or a garbled PDF stays false.
  bool readable = false;
  // Left empty when hashFile fails, and an empty hash never joins a content group.
  std::string hash;
};

using DupeMap = std::map<std::string, std::string>;  // duplicate path -> kept path

// Every group of two or more paths: the first in byte order is kept, the others map to it.
void addGroupDupes(std::map<std::string, std::vector<std::string>>& groups, DupeMap* out) {
  // Sorting each group makes the kept path depend on names, not on arrival order; e.g.
  // {"c","a","b"} sorts to a,b,c and yields b->a and c->a.
  for (auto& [key, paths] : groups) {
    if (paths.size() < 2) continue;
    std::sort(paths.begin(), paths.end());
    for (size_t i = 1; i < paths.size(); i++) (*out)[paths[i]] = paths[0];
  }
}

// Byte-identical files, like acme.txt and acme2.txt in the tests, map the later name to the
// earlier. Unreadable rows are left out even when hashed, so they keep the reason "unreadable".
DupeMap buildHashDuplicateMap(const std::vector<taxpackParsedRow>& rows) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& r : rows) {
    if (r.readable && !r.hash.empty()) groups[r.hash].push_back(r.path);
  }
  DupeMap out;
  addGroupDupes(groups, &out);
  return out;
}

// Catches copies whose bytes differ. In the tests cafe.txt and cafe-again.txt share vendor, date
// and total; "-" sorts before ".", so cafe-again.txt is kept. Rows lacking a date or total are
// never grouped and fail later on their own check.
DupeMap buildVendorDateTotalDupes(const std::vector<taxpackParsedRow>& rows) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& r : rows) {
    if (!r.readable) continue;
    std::string date = fieldTrimmed(r.fields, "date");
    std::string total = fieldTrimmed(r.fields, "total");
    if (date.empty() || total.empty()) continue;
    auto v = r.fields.find("vendor");
    std::string vendor =
        vendorDisplayName(v == r.fields.end() ? std::string_view() : std::string_view(v->second));
    groups[vendorDateTotalKey(vendor, date, total)].push_back(r.path);
  }
  DupeMap out;
  addGroupDupes(groups, &out);
  return out;
}

// The currency counted most often so far; equal counts go to the code first in byte order.
std::string mostCountedCurrency(const std::map<std::string, int64_t>& counts) {
  std::string best = "USD";
  int64_t bestN = 0;
  for (const auto& [code, n] : counts) {
    if (n > bestN) {
      best = code;
      bestN = n;
    }
  }
  return best;
}

}  // namespace

// localtime_r gives tm_year as years since 1900, so a tm_year of 125 becomes 2025 and the default
// is 2024.
int64_t DefaultTaxPackYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<int64_t>(tm.tm_year) + 1900 - 1;
}

// The path is made relative to the scanned root first, so isOwnOutputPath compares names from the
// root down.
bool skipTaxPackScanPath(const std::string& path, const std::string& scanned) {
  auto rel = platform::RelPath(scanned, path);
  if (!rel) return false;
  return isOwnOutputPath(*rel, "Tax pack");
}

// Kept paths stay in listTidyFiles order, which is also the order BuildTaxPack's pass, and so its
// currency guesses, follows.
platform::Result<std::vector<std::string>> listTaxPackFiles(const std::string& folder, bool deep) {
  auto paths = listTidyFiles(folder, deep);
  if (!paths) return paths.error();
  std::vector<std::string> out;
  for (const auto& p : *paths) {
    if (!skipTaxPackScanPath(p, folder)) out.push_back(p);
  }
  return out;
}

// Only the total is trimmed here, so callers pass a trimmed date, as BuildTaxPack does with
// fieldTrimmed.
std::string vendorDateTotalKey(std::string_view vendorDisplay, std::string_view date,
                               std::string_view total) {
  return vendorFolderKey(vendorDisplay) + "|" + std::string(date) + "|" + platform::Trimmed(total);
}

bool addSummaryMoney(TaxPackSummary& summary, const std::string& category, std::string_view date,
                     const std::string& vendor, const std::string& currency, int64_t cents) {
  // Every sum is tried first, so an amount that would overflow one leaves all of them as
  // they were.
  std::string month = monthKey(date);
  // Reads with find rather than operator[], so a missing currency or key gives 0 without creating
  // an entry, and a rejected amount leaves no empty maps behind.
  auto sumOf = [](const std::map<std::string, CentsMap>& m, const std::string& cur, const std::string& key) {
    auto it = m.find(cur);
    if (it == m.end()) return int64_t(0);
    auto v = it->second.find(key);
    return v == it->second.end() ? int64_t(0) : v->second;
  };
  int64_t cat = sumOf(summary.by_category, currency, category);
  int64_t mon = month.empty() ? 0 : sumOf(summary.by_month, currency, month);
  int64_t ven = sumOf(summary.by_vendor, currency, vendor);
  auto g = summary.grand_total.find(currency);
  int64_t grand = g == summary.grand_total.end() ? 0 : g->second;
  if (!addCents(&cat, cents) || !addCents(&mon, cents) || !addCents(&ven, cents) ||
      !addCents(&grand, cents)) {
    return false;
  }
  summary.by_category[currency][category] = cat;
  // The currency's month map is created even when the date has no month, so by_month can hold the
  // currency with an empty map.
  CentsMap& months = summary.by_month[currency];
  if (!month.empty()) months[month] = mon;
  summary.by_vendor[currency][vendor] = ven;
  summary.grand_total[currency] = grand;
  return true;
}

// Map order puts EUR before USD, giving "€20.50 + $175.75"; a currency whose credits exactly
// cancel its bills drops out.
std::string formatHeadlineCurrencyTotals(const CentsMap& grandTotal) {
  std::string out;
  for (const auto& [code, cents] : grandTotal) {
    if (cents == 0) continue;
    if (!out.empty()) out += " + ";
    out += formatMoney(code, cents);
  }
  if (out.empty()) out = formatMoney("USD", 0);
  return out;
}

// Categories are counted as distinct values over documents, so meals in EUR and USD count once.
// Everything is recomputed from the result, so calling again after a change keeps the headline in
// step.
void finalizeHeadline(TaxPackResult& result) {
  result.summary.needs_look_count = static_cast<int64_t>(result.needs_look.size());
  std::set<std::string> cats;
  for (const auto& d : result.documents) cats.insert(d.category);
  const int64_t docs = result.summary.document_count, look = result.summary.needs_look_count;
  result.headline = fmt::format(
      "{}: {} {}, {} across {} {}. {} {} a look.", result.summary.year, docs,
      docs == 1 ? "document" : "documents", formatHeadlineCurrencyTotals(result.summary.grand_total),
      cats.size(), cats.size() == 1 ? "category" : "categories", look, look == 1 ? "needs" : "need");
}

// Document rows leave reason empty and needs rows leave the nine middle columns empty, so every
// record has the header's twelve fields.
platform::Status writeTaxPackCSV(const std::string& path, const TaxPackResult& result) {
  std::string out = csvRecord({"section", "date", "vendor", "category", "how_decided", "document_type",
                               "total", "tax", "currency", "file", "path", "reason"});
  for (const auto& d : result.documents) {
    out += csvRecord({"document", d.date, d.vendor, d.category, d.how_decided, d.document_type, d.total,
                      d.tax_amount, d.currency, d.file_name, d.full_path, ""});
  }
  for (const auto& n : result.needs_look) {
    out += csvRecord({"needs_a_look", "", "", "", "", "", "", "", "", n.file_name, n.full_path, n.reason});
  }
  // Straight into `path`, the report's claimed temporary, which the report puts in place.
  return platform::WriteFile(path, out);
}

// Works in stages: read every file into rows, build both duplicate maps over all rows, make one
// ordered pass that counts or flags each row, sort, build the headline, and write last.
platform::Result<TaxPackResult> BuildTaxPack(const std::string& folder, int64_t year, bool deep,
                                             const std::string& outDir, std::string_view packText,
                                             const CategoryChoices* overrides, bool write) {
  if (year < 1) return Error("year required");
  std::string root = platform::AbsPath(folder);
  auto saved = LoadCategoryChoices();
  if (!saved) return saved.error();
  CategoryChoices choices = *saved;
  // Overrides replace saved entries with the same key and add the rest; the saved file itself is
  // not touched.
  if (overrides != nullptr) {
    for (const auto& [k, v] : *overrides) choices[k] = v;
  }
  auto paths = listTaxPackFiles(root, deep);
  if (!paths) return paths.error();
  auto reg = NewRegistry();
  std::vector<std::string> packs = splitPacks(packText);

  std::vector<taxpackParsedRow> rows;
  rows.reserve(paths->size());
  // The documents are read on every core through the one registry; the rows keep folder order.
  platform::ForEachInOrder<taxpackParsedRow>(
      paths->size(),
      [&](size_t i) {
        const std::string& path = (*paths)[i];
        taxpackParsedRow row;
        row.path = path;
        row.base = platform::BaseName(path);
        // A failed parse or any status other than "ok" just leaves the row unreadable; it never
        // fails the run.
        auto parsed = reg->parseDocumentForTools(path, true, packs);
        if (parsed && parsed->status == "ok") {
          std::string best = bestDocumentText(*parsed);
          if (!platform::unicode::TrimSpace(best).empty()) {
            row.readable = true;
            row.fields = parsed->fields;
            row.raw = std::move(best);
            row.currencyRaw = documentRawForCurrency(*parsed);
          }
        }
        auto hash = hashFile(path);
        if (hash) row.hash = *hash;
        return row;
      },
      [&](size_t i, taxpackParsedRow& row) {
        platform::ReportFileDone(i + 1, paths->size());
        rows.push_back(std::move(row));
        return true;
      });

  // Built before the pass, so a group's kept file is settled by name, not by which row the pass
  // reaches first.
  DupeMap contentDupes = buildHashDuplicateMap(rows);
  DupeMap vdtDupes = buildVendorDateTotalDupes(rows);

  TaxPackResult result;
  result.disclaimer = std::string(kTaxPackDisclaimer);
  result.summary.year = year;
  std::map<std::string, int64_t> counted;
  const std::string yearText = std::to_string(year);
  // The first failing check gives the row's one reason, in this order: unreadable, same bytes, no
  // date, other year, no total, same vendor-date-total.
  for (const auto& row : rows) {
    auto needs = [&](std::string reason) {
      result.needs_look.push_back({row.base, row.path, std::move(reason)});
    };
    if (!row.readable) {
      needs("unreadable");
      continue;
    }
    if (auto it = contentDupes.find(row.path); it != contentDupes.end()) {
      needs("probable duplicate of " + platform::BaseName(it->second));
      continue;
    }
    std::string y = yearFromFields(row.fields);
    // yearFromFields signals a missing date with the text "Unknown year".
    if (y == "Unknown year") {
      needs("no date");
      continue;
    }
    // Compared as text with the decimal form of year.
    if (y != yearText) {
      needs(fmt::format("outside {}", year));
      continue;
    }
    std::string total = fieldTrimmed(row.fields, "total");
    MoneyAmount money = parseMoneyTotal(total);
    if (!money.found) {
      needs("no total found");
      continue;
    }
    if (auto it = vdtDupes.find(row.path); it != vdtDupes.end()) {
      needs("probable duplicate of " + platform::BaseName(it->second));
      continue;
    }
    std::string docType = fieldTrimmed(row.fields, "document_type");
    if (docType.empty()) docType = "document";
    auto v = row.fields.find("vendor");
    std::string vendor =
        vendorDisplayName(v == row.fields.end() ? std::string_view() : std::string_view(v->second));
    CategoryDecision decision = PickTaxCategory(vendor, docType, row.raw, choices);
    // An empty currency means none was found; the document is still counted, in the currency
    // counted most so far, which depends on the rows before it.
    std::string currency = effectiveCurrency(total, row.currencyRaw);
    bool unclear = currency.empty();
    if (unclear) currency = mostCountedCurrency(counted);
    std::string date = fieldTrimmed(row.fields, "date");
    // On overflow the row becomes a needs row only: no document, no count, and the summary
    // unchanged.
    if (!addSummaryMoney(result.summary, decision.category, date, vendor, currency, money.cents)) {
      needs("total too large to add up");
      continue;
    }
    // A guessed currency is flagged but not counted, so one guess never steers the next; such a
    // document appears both in documents and in needs_look.
    if (unclear)
      needs("currency unclear (counted as " + currency + ")");
    else
      counted[currency]++;
    std::string tax = fieldTrimmed(row.fields, "tax");
    if (tax.empty()) tax = fieldTrimmed(row.fields, "tax_amount");
    result.documents.push_back(TaxPackDocument{date, vendor, decision.category, decision.howDecided, docType,
                                               formatMoney(currency, money.cents), tax, currency, row.base,
                                               row.path});
    result.summary.document_count++;
  }

  // Date text is compared as strings, so ISO dates sort by day; ties go to file name.
  std::stable_sort(result.documents.begin(), result.documents.end(), [](const auto& a, const auto& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.file_name < b.file_name;
  });
  // Stable, so equal file names from different subfolders of a deep run keep folder order.
  std::stable_sort(result.needs_look.begin(), result.needs_look.end(),
                   [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
  finalizeHeadline(result);

  if (write) {
    // Both lambdas hold result by reference and run inside writeReportFiles, after the headline is
    // final.
    auto files = writeReportFiles(
        root, fmt::format("Tax pack {}", year), outDir,
        [&] {
          return buildTaxPackXLSX(result.headline, result.disclaimer, result.documents, result.needs_look,
                                  result.summary);
        },
        [&](const std::string& csv) { return writeTaxPackCSV(csv, result); });
    // A write failure fails the whole run, and the computed totals are dropped.
    if (!files) return files.error();
    result.out_dir = files->out_dir;
    result.xlsx_path = files->xlsx_path;
    result.csv_path = files->csv_path;
  }
  return result;
}

// One block per currency in code order: categories in taxCategories order, skipping absent or zero
// ones, then every month in key order, including zero months.
std::string FormatTaxPackSummaryText(TaxPackResult& result) {
  finalizeHeadline(result);
  std::string out = result.headline + "\n\n" + result.disclaimer + "\n\n";
  const TaxPackSummary& s = result.summary;
  static const CentsMap kNone;
  for (const auto& [cur, grand] : s.grand_total) {
    auto cats = s.by_category.find(cur);
    const CentsMap& catMap = cats == s.by_category.end() ? kNone : cats->second;
    if (catMap.size() > 1 || s.grand_total.size() >= 2) out += "Currency: " + cur + "\n";
    out += "By category:\n";
    for (const auto& cat : taxCategories()) {
      auto it = catMap.find(cat);
      if (it == catMap.end() || it->second == 0) continue;
      out += fmt::format("  {:<28} {}\n", cat, formatMoney(cur, it->second));
    }
    out += "\nBy month:\n";
    auto months = s.by_month.find(cur);
    if (months != s.by_month.end()) {
      for (const auto& [m, cents] : months->second)
        out += fmt::format("  {}  {}\n", m, formatMoney(cur, cents));
    }
    out += "\n";
  }
  return out;
}

// needs_look is only a count, and neither the document rows nor the needs rows are included.
platform::Result<std::string> TaxPackSummaryJSON(TaxPackResult& result) {
  finalizeHeadline(result);
  platform::json::Value v = platform::json::Value::object();
  v["csv"] = result.csv_path;
  v["disclaimer"] = result.disclaimer;
  v["headline"] = result.headline;
  v["needs_look"] = static_cast<int64_t>(result.needs_look.size());
  v["output_dir"] = result.out_dir;
  v["summary"] = result.summary.ToJSON();
  v["xlsx"] = result.xlsx_path;
  return platform::json::MarshalIndent(v);
}

}  // namespace tools::ledger
