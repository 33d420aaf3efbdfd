// Money, currency and spending categories, shared by the tax pack, the budget and the inbox
// watch. Money is a signed count of whole cents per currency code ("USD", "EUR", "GBP", "JPY", "INR"),
// never converted and never floating point: amounts are read from their decimal text
// straight into cents, and every sum is checked for overflow. Categories are decided in one order
// everywhere: a saved choice for the vendor key, the keyword rules, the document type, "Other".
//
//   auto m = tools::ledger::parseMoneyTotal("$1,234.56");        // {"USD", 123456, true}
//   tools::ledger::formatMoney("EUR", -123456);                  // "-€1,234.56"
//   auto d = tools::ledger::PickTaxCategory("Shell", "receipt", text, choices);  // {"Fuel & travel", "word
//   match: fuel"}
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tools {
struct documentParseOutput;
}  // namespace tools

namespace tools::ledger {

// A total read from text: the currency it names (may be empty), the cents, and whether an
// amount was read at all.
struct MoneyAmount {
  std::string currency;
  int64_t cents = 0;
  bool found = false;
};

// Reads a total such as "$1,234.56", "12.00 USD", "-12.50" or "€ 9,99": the currency from
// detectCurrency, the symbols and codes removed, the decimal marks settled by
// normalizeDecimalMarks, the rest read exactly by parseDecimalCents. Anything else left in the
// text, or an amount beyond the signed 64-bit count of cents: not found.
MoneyAmount parseMoneyTotal(std::string_view total);

// The currency a text names, tested in this order: "€" or the word EUR (any letter case), "£"
// or GBP, "¥", "₹" or INR or "Rs"/"Rs." before a number, "$" or USD; empty when none. A code counts only as a
// word of its own, so "Europe" or an ID such as "x7gbp3" names no currency.
std::string detectCurrency(std::string_view text);

// The currency of the total, else the one whose sign or code the document text writes right
// against the total's number, else the one the document text names; may be empty.
std::string effectiveCurrency(std::string_view total, std::string_view documentText);

// The text a document's currency is looked for in: its trimmed non-blank pages joined by "\n",
// else bestDocumentText.
std::string documentRawForCurrency(const documentParseOutput& rec);

// The currency a document is counted in: empty (not unclear) when the total holds no amount;
// the effective currency when there is one; else the fallback ("USD" when empty), unclear.
struct CurrencyChoice {
  std::string currency;
  bool unclear = false;
};
CurrencyChoice taxPackCurrencyForDocument(std::string_view total, std::string_view documentText,
                                          std::string_view fallback);

// Removes the currency symbols and codes an amount may be written with ("$", "€", "£", "¥",
// "₹", USD, EUR, GBP, INR, and "Rs"/"Rs." before the number).
void eraseCurrencyMarks(std::string& text);

// "%s%s%s.%02d": "-" when negative, the symbol ("€" EUR, "£" GBP, "¥" JPY, "₹" INR, "$" for any other
// code, the empty one included), the whole units with thousands commas, the two-digit cents.
std::string formatMoney(std::string_view currency, int64_t cents);
// formatMoney's text appended to `out`, for writers of many amounts.
void appendMoney(std::string& out, std::string_view currency, int64_t cents);
// A non-negative whole number with "," before every group of three digits from the right.
std::string formatIntComma(uint64_t n);

// A decimal number to whole cents, exactly (no floating point): optional sign, digits with an
// optional fraction (".5" and "5." read), optional exponent; rounded half away from zero on
// the decimal digits as written, so "1.005" is 101 cents. False for anything else, for
// infinities, not-a-number and hexadecimal forms, and for amounts beyond +-INT64_MAX cents.
bool parseDecimalCents(std::string_view text, int64_t* cents);

// Settles the decimal mark of an amount text in place, so that "." is the only one left: with
// decimalComma every "." groups thousands and "," is the decimal mark; otherwise a text of
// the shape 9,99 / 1.234,56 (a comma and exactly two digits at the end) is read the same way,
// and any other comma groups thousands.
void normalizeDecimalMarks(std::string& text, bool decimalComma);

// sum += cents, false (and sum unchanged) when the result would not fit a signed 64-bit count.
[[nodiscard]] bool addCents(int64_t* sum, int64_t cents);

// The 13 tax categories in their fixed order ("Utilities" ... "Taxes", "Other").
const std::vector<std::string>& taxCategories();
// The 15 budget categories: "Income", "Transfers", then the 13 tax categories.
const std::vector<std::string>& budgetCategories();

// One keyword rule: a category and the words that pick it, tested in order; a word ending in
// "*" is a stem (see keywords.h).
struct TaxKeywordRule {
  std::string category;
  std::vector<std::string> words;
};
// The 12 keyword rules in the order they are tried (Utilities first, Taxes last).
const std::vector<TaxKeywordRule>& taxKeywordRules();

// Saved category choices: vendor key -> category name, exactly as stored.
using CategoryChoices = std::map<std::string, std::string>;

// A category and how it was decided: "your choice", "word match: <word>", "document type" or
// "no rule matched".
struct CategoryDecision {
  std::string category;
  std::string howDecided;
};

// The keyword rules alone over an already lower-cased text: the first rule (in table order)
// with a word found in it, as ("category", "word match: <word>"); false when none is.
bool keywordCategory(std::string_view lowerText, CategoryDecision* out);

// The category of a document: a non-empty saved choice for the vendor's key (an empty vendor
// is "Unknown vendor"); else the first keyword rule with a word in the lower-cased
// "vendor text", found as a word (findKeyword); else "bank_statement" -> "Bank & fees" and
// "medical_record" -> "Medical" by document type; else "Other".
CategoryDecision PickTaxCategory(std::string_view vendor, std::string_view documentType,
                                 std::string_view documentText, const CategoryChoices& choices);

// `unknown category "Food"; use one of: Income, Transfers, ...` naming every budget category.
platform::Error unknownCategoryError(std::string_view category);

// True when the trimmed name is exactly one of the 15 budget categories (letter case counts).
bool ValidBudgetCategory(std::string_view name);

// CORVALEN_CATEGORIES_FILE (trimmed) when set, else "categories.json" in the workspace root.
std::string categoriesJSONPath();

// The saved choices: empty when the file does not exist or has no (or a null) "vendors"
// member; "categories.json: <decoder message>" when it does not decode; other read errors
// unchanged.
platform::Result<CategoryChoices> LoadCategoryChoices();

// Pins a vendor to a category and rewrites the file. Errors: "unknown category %q" (the
// category as passed) unless ValidBudgetCategory; "vendor name required" when the vendor's key
// is empty; load and write failures unchanged (the file is left as it was).
platform::Status SaveCategoryChoice(std::string_view vendor, std::string_view category);

// "Vendor=Category" of the command line, split at the first "=" (which must stand after the
// first character and before the last of the trimmed text), both sides trimmed; else
// "use Vendor=Category (one equals sign)".
struct VendorCategory {
  std::string vendor;
  std::string category;
};
platform::Result<VendorCategory> ParseSetCategoryFlag(std::string_view text);

// Writes {"vendors": {...}} indented by two spaces, keys sorted, with a final line feed, through
// a temporary file and a rename (so a reader never sees half a file); the folder is created
// (rwxr-xr-x) when missing; the file is rw-r--r--.
platform::Status writeCategoriesFile(const std::string& path, const CategoryChoices& choices);

}  // namespace tools::ledger
