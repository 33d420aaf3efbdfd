#include "internal/tools/ledger/money.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/json_members.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/ledger/folder_helpers.h"
#include "internal/tools/ledger/keywords.h"
#include "internal/tools/universal.h"

namespace tools::ledger {
namespace {

using platform::Error;

}  // namespace

bool parseDecimalCents(std::string_view text, int64_t* cents) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The shape first: digits with an optional fraction, then an optional exponent. Anything
  // else ("inf", "nan", "0x10", a second sign) is no number.
  std::string digits;  // every mantissa digit, the point left out
  int64_t fractionDigits = 0;
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++];
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      digits += s[i++];
      fractionDigits++;
    }
  }
  if (digits.empty()) return false;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    size_t expStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Saturate: an exponent this large already puts any non-zero amount out of range.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
      i++;
    }
    if (i == expStart) return false;
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return false;

  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {  // zero, however written
    *cents = 0;
    return true;
  }
  // value * 100 = digits * 10^shift
  int64_t shift = exponent - fractionDigits + 2;
  int64_t keep = static_cast<int64_t>(digits.size()) + shift;  // digits left of the cents point
  uint64_t magnitude = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto push = [&](int d) {
    if (magnitude > (kMax - static_cast<uint64_t>(d)) / 10) return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(d);
    return true;
  };
  int64_t whole = std::min<int64_t>(keep, static_cast<int64_t>(digits.size()));
  for (int64_t k = static_cast<int64_t>(lead); k < whole; k++) {
    if (!push(digits[k] - '0')) return false;
  }
  for (int64_t k = static_cast<int64_t>(digits.size()); k < keep; k++) {
    if (!push(0)) return false;
  }
  // The first digit dropped decides: half a cent or more goes away from zero.
  int64_t firstDropped = std::max<int64_t>(keep, 0);
  if (keep >= 0 && firstDropped < static_cast<int64_t>(digits.size()) && digits[firstDropped] >= '5') {
    if (magnitude == kMax) return false;
    magnitude++;
  }
  *cents = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool addCents(int64_t* sum, int64_t cents) {
  int64_t out = 0;
  if (__builtin_add_overflow(*sum, cents, &out)) return false;
  *sum = out;
  return true;
}

void normalizeDecimalMarks(std::string& text, bool decimalComma) {
  if (!decimalComma) {
    // A comma followed by exactly two digits at the end ("9,99", "1.234,56") is a decimal
    // comma; every other comma groups thousands.
    static const platform::Regex kCommaDecimal(R"(^[+-]?(\d{1,3}(\.\d{3})*|\d+),\d{2}$)");
    decimalComma = kCommaDecimal.Matches(text);
  }
  if (decimalComma) {
    platform::EraseAll(text, ".");
    for (char& c : text) {
      if (c == ',') c = '.';
    }
  } else {
    platform::EraseAll(text, ",");
  }
}

void eraseCurrencyMarks(std::string& text) {
  for (std::string_view mark : {"$", "€", "£", "¥", "₹", "USD", "EUR", "GBP", "INR"})
    platform::EraseAll(text, mark);
  // "Rs." and "Rs" only where they stand before the number, so no word loses its letters.
  std::string_view t = platform::unicode::TrimSpace(text);
  if (t.starts_with("Rs.") || (t.starts_with("Rs") && (t.size() == 2 || t[2] == ' ' ||
                                                       std::isdigit(static_cast<unsigned char>(t[2]))))) {
    size_t at = text.find("Rs");
    text.erase(at, t.starts_with("Rs.") ? 3 : 2);
  }
}

MoneyAmount parseMoneyTotal(std::string_view total) {
  std::string t = platform::Trimmed(total);
  if (t.empty()) return {};
  std::string currency = detectCurrency(t);
  eraseCurrencyMarks(t);
  t = platform::Trimmed(t);
  normalizeDecimalMarks(t, false);
  t = platform::Trimmed(t);
  int64_t cents = 0;
  if (!parseDecimalCents(t, &cents)) return {};
  return MoneyAmount{currency, cents, true};
}

namespace {

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Where the upper-case `code` next stands in the text from `from` on, the text's ASCII letters
// compared without case when `fold`.
size_t findCode(std::string_view text, std::string_view code, size_t from, bool fold) {
  if (!fold) return text.find(code, from);
  // A code is letters only: a byte ORed with 0x20 is the letter's lower case exactly when it is
  // that letter in either case.
  const char first = static_cast<char>(code[0] | 0x20);
  for (size_t pos = from; pos + code.size() <= text.size(); pos++) {
    if (static_cast<char>(text[pos] | 0x20) != first) continue;
    size_t k = 1;
    while (k < code.size() && upperASCII(text[pos + k]) == code[k]) k++;
    if (k == code.size()) return pos;
  }
  return std::string_view::npos;
}

// True when `code` stands in the upper-cased text as a word of its own: the run of ASCII
// letters and digits around it holds no other letter. So "EUR 5", "12.00USD" and "USD12"
// name the code, while "EUROPE" or an ID such as "X7GBP3K" do not. With `fold` the text is
// ASCII and read as if upper-cased.
bool containsWord(std::string_view upper, std::string_view code, bool fold = false) {
  for (size_t pos = findCode(upper, code, 0, fold); pos != std::string_view::npos;
       pos = findCode(upper, code, pos + 1, fold)) {
    size_t start = pos, end = pos + code.size();
    bool otherLetter = false;
    while (start > 0 && asciiAlnum(upper[start - 1]))
      otherLetter |= !std::isdigit(static_cast<unsigned char>(upper[--start]));
    while (end < upper.size() && asciiAlnum(upper[end]))
      otherLetter |= !std::isdigit(static_cast<unsigned char>(upper[end++]));
    if (!otherLetter) return true;
  }
  return false;
}

// True when the text writes an amount in rupees the Indian way: "Rs" (or "Rs.") standing as
// a word of its own, followed by the number ("Rs. 1,200.00", "Rs 500", "Rs450").
bool rupeeMark(std::string_view text) {
  for (size_t pos = text.find("Rs"); pos != std::string_view::npos; pos = text.find("Rs", pos + 1)) {
    if (pos > 0 && asciiAlnum(text[pos - 1])) continue;
    size_t i = pos + 2;
    if (i < text.size() && text[i] == '.') i++;
    while (i < text.size() && text[i] == ' ' && i - pos < 6) i++;
    if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) return true;
  }
  return false;
}

}  // namespace

std::string detectCurrency(std::string_view text) {
  std::string_view t = platform::unicode::TrimSpace(text);
  // Upper-casing an ASCII text changes its letters only, in place, so a whole statement is
  // not copied to be looked at: its letters are compared without case. Any other character may
  // change its length or become an ASCII letter, so other texts are upper-cased first.
  const bool ascii =
      std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string upperText;
  if (!ascii) upperText = platform::unicode::ToUpper(t);
  const std::string_view upper = ascii ? t : std::string_view(upperText);
  auto named = [&](std::string_view code) { return containsWord(upper, code, ascii); };
  if (platform::Contains(t, "€") || named("EUR")) return "EUR";
  if (platform::Contains(t, "£") || named("GBP")) return "GBP";
  if (platform::Contains(t, "¥")) return "JPY";
  if (platform::Contains(t, "₹") || named("INR") || rupeeMark(t)) return "INR";
  if (platform::Contains(t, "$") || named("USD")) return "USD";
  return {};
}

namespace {

// The signs and codes an amount may be written with, and the currency each names.
constexpr std::pair<std::string_view, std::string_view> kMoneyMarks[] = {
    {"$", "USD"},  {"€", "EUR"},   {"£", "GBP"},   {"¥", "JPY"},   {"₹", "INR"},   {"Rs.", "INR"},
    {"Rs", "INR"}, {"USD", "USD"}, {"EUR", "EUR"}, {"GBP", "GBP"}, {"JPY", "JPY"}, {"INR", "INR"}};

// The currency whose sign or code stands right against the number where the text writes it
// ("Total: $120.00", "120.00 EUR"), empty when none does. The first place that says wins.
std::string currencyBesideNumber(std::string_view text, std::string_view number) {
  if (number.empty() || !platform::HasASCIIDigit(number)) return {};
  auto numberChar = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == ',' || c == '.';
  };
  for (size_t pos = text.find(number); pos != std::string_view::npos; pos = text.find(number, pos + 1)) {
    const size_t end = pos + number.size();
    if ((pos > 0 && numberChar(text[pos - 1])) ||
        (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))))
      continue;
    std::string_view before = text.substr(0, pos);
    while (!before.empty() && (before.back() == ' ' || before.back() == '-')) before.remove_suffix(1);
    std::string_view after = text.substr(end);
    while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
    for (const auto& [mark, code] : kMoneyMarks) {
      const bool letters = asciiAlnum(mark.front());
      if (before.ends_with(mark) &&
          !(letters && before.size() > mark.size() && asciiAlnum(before[before.size() - mark.size() - 1])))
        return std::string(code);
      if (after.starts_with(mark) &&
          !(letters && after.size() > mark.size() && asciiAlnum(after[mark.size()])))
        return std::string(code);
    }
  }
  return {};
}

}  // namespace

std::string effectiveCurrency(std::string_view total, std::string_view documentText) {
  std::string c = detectCurrency(total);
  if (!c.empty()) return c;
  // The sign the total is written with where the document shows it, before any currency the
  // text names elsewhere ("(EUR 15.00 customs fee already included)" beside "Total: $120.00").
  std::string number = platform::Trimmed(total);
  eraseCurrencyMarks(number);
  number = platform::Trimmed(number);
  while (!number.empty() && (number.front() == '-' || number.front() == '+')) number.erase(0, 1);
  c = currencyBesideNumber(documentText, number);
  if (c.empty()) c = detectCurrency(documentText);
  return c;
}

std::string documentRawForCurrency(const documentParseOutput& rec) {
  std::string out;
  bool any = false;
  for (const auto& page : rec.pages) {
    std::string_view t = platform::unicode::TrimSpace(page.text);
    if (t.empty()) continue;
    if (any) out += "\n";
    out += t;
    any = true;
  }
  if (!any) return bestDocumentText(rec);
  return out;
}

CurrencyChoice taxPackCurrencyForDocument(std::string_view total, std::string_view documentText,
                                          std::string_view fallback) {
  if (!parseMoneyTotal(total).found) return {};
  std::string c = effectiveCurrency(total, documentText);
  if (!c.empty()) return {c, false};
  return {fallback.empty() ? std::string("USD") : std::string(fallback), true};
}

std::string formatIntComma(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void appendMoney(std::string& out, std::string_view currency, int64_t cents) {
  std::string_view symbol = "$";
  if (currency == "EUR")
    symbol = "€";
  else if (currency == "GBP")
    symbol = "£";
  else if (currency == "JPY")
    symbol = "¥";
  else if (currency == "INR")
    symbol = "₹";
  else if (currency == "CAD")
    symbol = "CA$";
  else if (currency == "AUD")
    symbol = "A$";
  // The magnitude of INT64_MIN does not fit a signed count; take it unsigned.
  uint64_t abs = cents < 0 ? uint64_t(0) - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  if (cents < 0) out += '-';
  out += symbol;
  char digits[24];
  int n = 0;
  uint64_t units = abs / 100;
  do {
    digits[n++] = static_cast<char>('0' + units % 10);
    units /= 10;
  } while (units > 0);
  for (int i = n - 1; i >= 0; i--) {
    out += digits[i];
    if (i > 0 && i % 3 == 0) out += ',';
  }
  out += '.';
  out += static_cast<char>('0' + abs % 100 / 10);
  out += static_cast<char>('0' + abs % 10);
}

std::string formatMoney(std::string_view currency, int64_t cents) {
  std::string out;
  appendMoney(out, currency, cents);
  return out;
}

const std::vector<std::string>& taxCategories() {
  static const std::vector<std::string> kCategories = {"Utilities",
                                                       "Groceries & food",
                                                       "Restaurants & meals",
                                                       "Fuel & travel",
                                                       "Office & supplies",
                                                       "Software & subscriptions",
                                                       "Phone & internet",
                                                       "Medical",
                                                       "Rent & housing",
                                                       "Insurance",
                                                       "Bank & fees",
                                                       "Taxes",
                                                       "Other"};
  return kCategories;
}

const std::vector<std::string>& budgetCategories() {
  static const std::vector<std::string> kCategories = [] {
    std::vector<std::string> v = {"Income", "Transfers"};
    for (const auto& c : taxCategories()) v.push_back(c);
    return v;
  }();
  return kCategories;
}

const std::vector<TaxKeywordRule>& taxKeywordRules() {
  // A word ending in "*" is a stem: it need only start a word (findKeyword).
  static const std::vector<TaxKeywordRule> kRules = {
      {"Utilities", {"electric*", "power", "water", "gas co", "gas company", "utility", "sewer*", "energy"}},
      {"Groceries & food", {"grocery", "groceries", "produce", "market", "supermarket", "food mart"}},
      {"Restaurants & meals",
       {"restaurant", "cafe", "diner", "bistro", "grill", "pizza", "takeout", "doordash", "uber eats"}},
      {"Fuel & travel", {"fuel", "gas station", "petrol*", "mileage", "airline", "hotel", "parking", "toll"}},
      {"Office & supplies", {"supply", "supplies", "staples", "office depot", "paper", "ink"}},
      {"Software & subscriptions", {"subscription", "license", "saas", "software", "cloudpos"}},
      {"Phone & internet",
       {"phone", "mobile", "cellular", "internet", "broadband", "comcast", "verizon", "at&t"}},
      {"Medical", {"hospital", "clinic", "pharmacy", "dental", "medical", "health care"}},
      {"Rent & housing", {"rent", "landlord", "lease", "housing", "mortgage"}},
      {"Insurance", {"insurance", "premium", "policy", "geico", "allstate"}},
      {"Bank & fees", {"bank fee", "overdraft", "wire fee", "service charge"}},
      {"Taxes", {"irs", "property tax", "sales tax", "payroll tax", "estimated tax"}},
  };
  return kRules;
}

namespace {

// The keyword rules made ready once: every word trimmed and lower-cased, stems marked.
struct preparedRule {
  const std::string* category;
  std::vector<Keyword> words;
};

const std::vector<preparedRule>& preparedKeywordRules() {
  static const std::vector<preparedRule> kPrepared = [] {
    std::vector<preparedRule> out;
    for (const auto& rule : taxKeywordRules()) {
      preparedRule p{&rule.category, {}};
      for (const auto& w : rule.words) p.words.push_back(prepareKeyword(w));
      out.push_back(std::move(p));
    }
    return out;
  }();
  return kPrepared;
}

}  // namespace

bool keywordCategory(std::string_view lowerText, CategoryDecision* out) {
  for (const auto& rule : preparedKeywordRules()) {
    for (const auto& word : rule.words) {
      if (findKeyword(lowerText, word)) {
        *out = {*rule.category, "word match: " + word.text};
        return true;
      }
    }
  }
  return false;
}

CategoryDecision PickTaxCategory(std::string_view vendor, std::string_view documentType,
                                 std::string_view documentText, const CategoryChoices& choices) {
  std::string key = vendorFolderKey(vendorDisplayName(vendor));
  auto it = choices.find(key);
  if (it != choices.end() && !it->second.empty()) return {it->second, "your choice"};

  std::string hay = std::string(vendor) + " " + std::string(documentText);
  hay = platform::unicode::ToLower(hay);
  CategoryDecision d;
  if (keywordCategory(hay, &d)) return d;
  std::string_view type = platform::unicode::TrimSpace(documentType);
  if (type == "bank_statement") return {"Bank & fees", "document type"};
  if (type == "medical_record") return {"Medical", "document type"};
  return {"Other", "no rule matched"};
}

platform::Error unknownCategoryError(std::string_view category) {
  return Error("unknown category " + platform::Quote(category) +
               "; use one of: " + platform::Join(budgetCategories(), ", "));
}

bool ValidBudgetCategory(std::string_view name) {
  std::string_view t = platform::unicode::TrimSpace(name);
  for (const auto& c : budgetCategories()) {
    if (c == t) return true;
  }
  return false;
}

std::string categoriesJSONPath() {
  std::string env = platform::Trimmed(platform::Getenv("CORVALEN_CATEGORIES_FILE"));
  if (!env.empty()) return env;
  return platform::JoinPath(base::workspaceRoot(), "categories.json");
}

namespace {

// A member of the wrong kind in the choices file, as the house words it, with the file named.
platform::Error typeFault(const platform::json::Value& v, std::string_view what, std::string_view want) {
  return platform::Wrap("categories.json", platform::json::TypeError(v, what, want));
}

}  // namespace

platform::Result<CategoryChoices> LoadCategoryChoices() {
  std::string path = categoriesJSONPath();
  auto data = platform::ReadFile(path);
  if (!data) {
    if (platform::Is(data.error(), platform::ErrorKind::kNotFound)) return CategoryChoices{};
    return data.error();
  }
  auto parsed = platform::json::Parse(*data);
  if (!parsed) return platform::Wrap("categories.json", parsed.error());
  const platform::json::Value& root = *parsed;
  CategoryChoices out;
  if (root.is_null()) return out;
  if (!root.is_object()) {
    return typeFault(root, "the file", "an object with \"vendors\"");
  }
  const platform::json::Value* vendors = platform::json::Field(root, "vendors");
  if (vendors == nullptr || vendors->is_null()) return out;
  if (!vendors->is_object()) {
    return typeFault(*vendors, "\"vendors\"", "an object that maps names to categories");
  }
  for (auto it = vendors->begin(); it != vendors->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = "";
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return typeFault(*it, "each category in \"vendors\"", "a text");
    }
  }
  return out;
}

platform::Status writeCategoriesFile(const std::string& path, const CategoryChoices& choices) {
  std::string dir = platform::DirName(path);
  if (auto st = platform::MkdirAll(dir); !st) return st;
  platform::json::Value vendors = platform::json::Value::object();
  for (const auto& [k, v] : choices) vendors[k] = v;  // std::map: byte order
  platform::json::Value root = platform::json::Value::object();
  root["vendors"] = std::move(vendors);
  return platform::WriteFileAtomic(path, platform::json::Encode(root, true));
}

platform::Status SaveCategoryChoice(std::string_view vendor, std::string_view category) {
  std::string cat = platform::Trimmed(category);
  if (!ValidBudgetCategory(cat)) return unknownCategoryError(category);
  std::string key = vendorFolderKey(vendorDisplayName(vendor));
  if (key.empty()) return Error("vendor name required");
  // Two saves must not lose each other's choice between reading and rewriting the file: saves
  // of this process (two web requests) take the mutex, saves of other processes (two
  // --set-category runs) an advisory lock on "<file>.lock" beside it. The lock file is never
  // removed, so every process locks the same file.
  static std::mutex saveMu;
  std::lock_guard<std::mutex> lock(saveMu);
  std::string path = categoriesJSONPath();
  if (auto st = platform::MkdirAll(platform::DirName(path)); !st) return st;
  auto held = platform::LockExclusive(path + ".lock");  // released when `held` closes
  if (!held) return held.error();
  auto choices = LoadCategoryChoices();
  if (!choices) return choices.error();
  (*choices)[key] = cat;
  return writeCategoriesFile(path, *choices);
}

platform::Result<VendorCategory> ParseSetCategoryFlag(std::string_view text) {
  std::string t = platform::Trimmed(text);
  size_t eq = t.find('=');
  if (eq == std::string::npos || eq < 1 || eq + 1 >= t.size()) {
    return Error("use Vendor=Category (one equals sign)");
  }
  return VendorCategory{platform::Trimmed(std::string_view(t).substr(0, eq)),
                        platform::Trimmed(std::string_view(t).substr(eq + 1))};
}

}  // namespace tools::ledger
