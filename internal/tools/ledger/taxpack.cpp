#include "internal/tools/ledger/taxpack.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include <sys/stat.h>

#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools {
namespace {

using platform::Error;

std::string fieldTrimmed(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : platform::Trimmed(it->second);
}

// One listed file after reading.
struct taxpackParsedRow {
  std::string path;
  std::string base;
  std::map<std::string, std::string> fields;
  std::string raw;
  std::string currencyRaw;
  bool readable = false;
  std::string hash;
};

using DupeMap = std::map<std::string, std::string>;  // duplicate path -> kept path

// Every group of two or more paths: the first in byte order is kept, the others map to it.
void addGroupDupes(std::map<std::string, std::vector<std::string>>& groups, DupeMap* out) {
  for (auto& [key, paths] : groups) {
    if (paths.size() < 2) continue;
    std::sort(paths.begin(), paths.end());
    for (size_t i = 1; i < paths.size(); i++) (*out)[paths[i]] = paths[0];
  }
}

DupeMap buildHashDuplicateMap(const std::vector<taxpackParsedRow>& rows) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& r : rows) {
    if (r.readable && !r.hash.empty()) groups[r.hash].push_back(r.path);
  }
  DupeMap out;
  addGroupDupes(groups, &out);
  return out;
}

DupeMap buildVendorDateTotalDupes(const std::vector<taxpackParsedRow>& rows) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& r : rows) {
    if (!r.readable) continue;
    std::string date = fieldTrimmed(r.fields, "date");
    std::string total = fieldTrimmed(r.fields, "total");
    if (date.empty() || total.empty()) continue;
    auto v = r.fields.find("vendor");
    std::string vendor = vendorDisplayName(v == r.fields.end() ? std::string_view() : std::string_view(v->second));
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

int64_t DefaultTaxPackYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<int64_t>(tm.tm_year) + 1900 - 1;
}

bool skipTaxPackScanPath(const std::string& path, const std::string& scanned) {
  auto rel = platform::RelPath(scanned, path);
  if (!rel) return false;
  std::string_view r = *rel;
  size_t start = 0;
  for (;;) {
    size_t slash = r.find('/', start);
    std::string_view elem = r.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.size() >= 9 && elem.substr(0, 9) == "Tax pack ") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

platform::Result<std::vector<std::string>> listTaxPackFiles(const std::string& folder, bool deep) {
  auto paths = listTidyFiles(folder, deep);
  if (!paths) return paths.error();
  std::vector<std::string> out;
  for (const auto& p : *paths) {
    if (!skipTaxPackScanPath(p, folder)) out.push_back(p);
  }
  return out;
}

platform::Result<std::string> resolveTaxPackOutDir(const std::string& scanned, int64_t year,
                                                   const std::string& requested) {
  std::string req = platform::Trimmed(requested);
  if (!req.empty()) {
    std::string abs = platform::AbsPath(req);
    if (auto st = platform::MkdirAll(abs, 0755); !st) return st.error();
    return abs;
  }
  std::string first = platform::JoinPath(scanned, fmt::format("Tax pack {}", year));
  // mkdir itself decides whether a name is free, so two runs never share a folder.
  auto tryMake = [](const std::string& path, bool* made) -> platform::Status {
    *made = false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return platform::OkStatus();
    if (::mkdir(path.c_str(), 0755) == 0) {
      *made = true;
      return platform::OkStatus();
    }
    if (errno == EEXIST) return platform::OkStatus();
    return platform::MkdirAll(path, 0755);  // reports the failure in the file layer's words
  };
  bool made = false;
  if (auto st = tryMake(first, &made); !st) return st.error();
  if (made) return first;
  for (int n = 2; n <= 99; n++) {
    std::string candidate = fmt::format("{} ({})", first, n);
    if (auto st = tryMake(candidate, &made); !st) return st.error();
    if (made) return candidate;
  }
  return Error("could not find free output folder name");
}

std::string vendorDateTotalKey(std::string_view vendorDisplay, std::string_view date, std::string_view total) {
  return vendorFolderKey(vendorDisplay) + "|" + std::string(date) + "|" + platform::Trimmed(total);
}

void addSummaryMoney(TaxPackSummary& summary, const std::string& category, std::string_view date,
                     const std::string& vendor, const std::string& currency, int64_t cents) {
  CentsMap& cats = summary.by_category[currency];
  CentsMap& months = summary.by_month[currency];
  CentsMap& vendors = summary.by_vendor[currency];
  cats[category] += cents;
  std::string month = monthKey(date);
  if (!month.empty()) months[month] += cents;
  vendors[vendor] += cents;
  summary.grand_total[currency] += cents;
}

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

void finalizeHeadline(TaxPackResult& result) {
  result.summary.needs_look_count = static_cast<int64_t>(result.needs_look.size());
  std::set<std::string> cats;
  for (const auto& d : result.documents) cats.insert(d.category);
  result.headline = fmt::format("{}: {} documents, {} across {} categories. {} need a look.", result.summary.year,
                                result.summary.document_count,
                                formatHeadlineCurrencyTotals(result.summary.grand_total), cats.size(),
                                result.summary.needs_look_count);
}

platform::Status writeTaxPackCSV(const std::string& path, const TaxPackResult& result) {
  std::string out = csvRecord({"section", "date", "vendor", "category", "how_decided", "document_type", "total", "tax",
                               "currency", "file", "path", "reason"});
  for (const auto& d : result.documents) {
    out += csvRecord({"document", d.date, d.vendor, d.category, d.how_decided, d.document_type, d.total, d.tax_amount,
                      d.currency, d.file_name, d.full_path, ""});
  }
  for (const auto& n : result.needs_look) {
    out += csvRecord({"needs_a_look", "", "", "", "", "", "", "", "", n.file_name, n.full_path, n.reason});
  }
  return platform::WriteFileAtomic(path, out);
}

platform::Result<TaxPackResult> BuildTaxPack(const std::string& folder, int64_t year, bool deep,
                                             const std::string& outDir, std::string_view packText,
                                             const CategoryChoices* overrides, bool write) {
  if (year < 1) return Error("year required");
  std::string root = platform::AbsPath(folder);
  auto saved = LoadCategoryChoices();
  if (!saved) return saved.error();
  CategoryChoices choices = *saved;
  if (overrides != nullptr) {
    for (const auto& [k, v] : *overrides) choices[k] = v;
  }
  auto paths = listTaxPackFiles(root, deep);
  if (!paths) return paths.error();
  auto reg = NewRegistry();
  std::vector<std::string> packs = splitPacks(packText);

  std::vector<taxpackParsedRow> rows;
  rows.reserve(paths->size());
  for (const auto& path : *paths) {
    taxpackParsedRow row;
    row.path = path;
    row.base = platform::BaseName(path);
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
    rows.push_back(std::move(row));
  }

  DupeMap contentDupes = buildHashDuplicateMap(rows);
  DupeMap vdtDupes = buildVendorDateTotalDupes(rows);

  TaxPackResult result;
  result.disclaimer = std::string(kTaxPackDisclaimer);
  result.summary.year = year;
  std::map<std::string, int64_t> counted;
  const std::string yearText = std::to_string(year);
  for (const auto& row : rows) {
    auto needs = [&](std::string reason) { result.needs_look.push_back({row.base, row.path, std::move(reason)}); };
    if (!row.readable) {
      needs("unreadable");
      continue;
    }
    if (auto it = contentDupes.find(row.path); it != contentDupes.end()) {
      needs("probable duplicate of " + platform::BaseName(it->second));
      continue;
    }
    std::string y = yearFromFields(row.fields);
    if (y == "Unknown year") {
      needs("no date");
      continue;
    }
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
    std::string vendor = vendorDisplayName(v == row.fields.end() ? std::string_view() : std::string_view(v->second));
    CategoryDecision decision = PickTaxCategory(vendor, docType, row.raw, choices);
    std::string currency = effectiveCurrency(total, row.currencyRaw);
    if (!currency.empty()) {
      counted[currency]++;
    } else {
      currency = mostCountedCurrency(counted);
      needs("currency unclear (counted as " + currency + ")");
    }
    std::string tax = fieldTrimmed(row.fields, "tax");
    if (tax.empty()) tax = fieldTrimmed(row.fields, "tax_amount");
    std::string date = fieldTrimmed(row.fields, "date");
    result.documents.push_back(TaxPackDocument{date, vendor, decision.category, decision.howDecided, docType,
                                               formatMoney(currency, money.cents), tax, currency, row.base, row.path});
    result.summary.document_count++;
    addSummaryMoney(result.summary, decision.category, date, vendor, currency, money.cents);
  }

  std::stable_sort(result.documents.begin(), result.documents.end(), [](const auto& a, const auto& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.file_name < b.file_name;
  });
  std::stable_sort(result.needs_look.begin(), result.needs_look.end(),
                   [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
  finalizeHeadline(result);

  if (write) {
    auto dir = resolveTaxPackOutDir(root, year, outDir);
    if (!dir) return dir.error();
    result.out_dir = *dir;
    auto bytes = buildTaxPackXLSX(result.headline, result.disclaimer, result.documents, result.needs_look,
                                  result.summary);
    if (!bytes) return bytes.error();
    std::string name = fmt::format("Tax pack {}", year);
    std::string xlsx = platform::JoinPath(result.out_dir, name + ".xlsx");
    std::string csv = platform::JoinPath(result.out_dir, name + ".csv");
    if (auto st = platform::WriteFileAtomic(xlsx, *bytes); !st) return st.error();
    if (auto st = writeTaxPackCSV(csv, result); !st) return st.error();
    result.xlsx_path = xlsx;
    result.csv_path = csv;
  }
  return result;
}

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
      for (const auto& [m, cents] : months->second) out += fmt::format("  {}  {}\n", m, formatMoney(cur, cents));
    }
    out += "\n";
  }
  return out;
}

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

}  // namespace tools
