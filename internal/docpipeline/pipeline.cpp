#include "internal/docpipeline/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "internal/docpipeline/fields_postprocess.h"
#include "internal/docpipeline/pipeline_internal.h"
#include "internal/platform/env.h"
#include "internal/platform/json_members.h"
#include "internal/platform/log.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace docpipeline {

using internal::DocumentSegment;

namespace {

using platform::Regex;
namespace uni = platform::unicode;

// ---------------------------------------------------------------------------------------------
// Pattern table

struct PatternDef {
  std::string field;
  Regex pattern;
  double confidence;
  std::string source;
};

struct PatternRow {
  const char* field;
  double confidence;
  const char* source;
  const char* pattern;
};

// Row order matters: candidates come out in this order, and the first of equal values wins.
constexpr PatternRow kBaseRows[] = {
    {"phone", 0.82, "phone", R"((?:^|[^\d])(\(?\d{3}\)?[-.\s]\d{3}[-.\s]\d{4})\b)"},
    {"email", 0.88, "email", R"(\b([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})\b)"},
    {"zip", 0.65, "zip", R"(\b(\d{5}(?:-\d{4})?)\b)"},
    {"ssn", 0.9, "ssn_canonical", R"(\b(\d{3}-\d{2}-\d{4})\b)"},
    {"ssn", 0.55, "ssn_nodash",
     R"((?i)\b(?:ssn|social\s+security(?:\s+(?:no\.?|number|#))?)\s*[:#.]?\s*(\d{9})\b)"},
    {"dob", 0.85, "dob_labeled",
     R"((?i)(?:dob|date\s+of\s+birth|born)[:\s]+(\d{1,2}[/-]\d{1,2}[/-]\d{2,4}))"},
    {"dob", 0.55, "dob_slash", R"(\b(\d{1,2}/\d{1,2}/\d{4})\b)"},
    // Invoice and receipt numbers may hold "/" and "." between their characters
    // ("0999/09/2022", "RE-20200620/508", "INV/2023/03/0008"): a number runs on over either
    // mark when a letter or digit follows it, and stops before one that ends it ("No. 12.").
    // Where a match runs on into a word, a file ending or an address, invoiceNumberStem and
    // holdsHostName cut or refuse it.
    {"invoice_number", 0.88, "invoice_number_labeled",
     R"((?i)(?:invoice|receipt)(?:\s*(?:#|no\.?|num|number))?[:\s#]+([A-Z0-9](?:[A-Z0-9\-]|[/.][A-Z0-9])*[/.]?[0-9](?:[A-Z0-9\-]|[/.][A-Z0-9])*|[0-9])\b)"},
    {"invoice_number", 0.87, "invoice_number_inline",
     R"((?im)^invoice\s+([A-Z0-9](?:[A-Z0-9\-]|[/.][A-Z0-9]){1,28})\b)"},
    {"invoice_number", 0.86, "invoice_number_hash", R"((?i)inv\s*#\s*([0-9]{3,}(?:[/.][A-Z0-9]+)*)\b)"},
    {"invoice_number", 0.86, "receipt_number_labeled",
     R"((?i)receipt\s+no\.\s+([A-Z0-9\-]{3,}(?:[/.][A-Z0-9\-]+)*)\b)"},
    {"vendor", 0.8, "vendor_labeled",
     R"((?im)^(?:vendor|merchant|seller|store|company|biller|from)[ \t]*:[ \t]*([A-Za-z0-9&',.\- ]{2,50}))"},
    {"vendor", 0.78, "vendor_header",
     R"((?im)^([A-Za-z0-9][A-Za-z0-9&',.\- ]{2,50})\s*-\s*(?:INVOICE|RECEIPT|BILL)\b)"},
    {"vendor", 0.77, "vendor_first_line", R"(\A\s*([A-Z][A-Za-z&',.\- ]{2,50})[ \t]*\n)"},
    {"vendor", 0.74, "vendor_banner", R"((?im)^([A-Z][A-Z0-9 &',.\-]{2,48})\s*$)"},
    {"vendor", 0.76, "vendor_title_line", R"((?im)^([A-Z][a-z]+(?:[ \t]+[A-Za-z][a-z]+){0,3})\s*\nInv)"},
    // What a document costs is its total; what is left to pay ("Balance due $0.00" on a paid
    // receipt) is a field of its own, and stands for the total only where no total is written.
    {"total", 0.9, "total_due_labeled",
     R"((?i)(?:total\s+due|grand\s+total)[:\s]*\$?\s*([0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\b)"},
    {"amount_due", 0.9, "amount_due_labeled",
     R"((?i)(?:amount\s+due|balance\s+due)[:\s]*\$?\s*([0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\b)"},
    {"total", 0.88, "total_charged",
     R"((?i)total\s+charged[^$\n]*\$?\s*([0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\b)"},
    // A bill that carries an earlier balance costs its current charges, not what is due.
    {"total", 0.86, "current_charges",
     R"((?im)^[^\S\n]*(?:total\s+)?(?:current|new)\s+charges[:\s]*\$?\s*([0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\b)"},
    {"total", 0.84, "total_labeled",
     R"((?im)^[^\S\n]*\btotal\b[:\s]+\$?\s*([0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\b)"},
    // A credit note writes its total negative: "Total: -45.00", "Total: (45.00)", "Total: -$45.00".
    {"total", 0.84, "total_credit",
     R"((?im)^[^\S\n]*\btotal\b[:\s]+(-\s*\$?\s*(?:[0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\b|\$\s*-\s*(?:[0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\b|\(\s*\$?\s*(?:[0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\s*\)|\$\s*\(\s*(?:[0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\s*\)))"},
    // What a paid receipt says was paid, where it writes no total: "Amount paid (Visa ****1234):
    // $245.00", "Total paid", "Amount charged", "Payment total", "Paid: $120.00".
    {"total", 0.8, "total_paid",
     R"((?im)^[^\S\n]*(?:total\s+paid|amount\s+paid|amount\s+charged|payment\s+total|paid)(?:\s*\([^)\n]{0,40}\))?[:\s]+\$?\s*([0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2}))\b)"},
    {"date", 0.82, "date_labeled",
     R"((?i)(?:issued|date|dated|invoice\s+date|receipt\s+date|statement\s+date)[:\s]+(\d{1,2}[/-]\d{1,2}[/-]\d{2,4}|\d{4}-\d{2}-\d{2}|[A-Za-z]+\s+\d{1,2},\s+\d{4}))"},
    {"date", 0.8, "date_after_invoice", R"((?im)^Inv\s*#\S+\s+(\d{1,2}/\d{1,2}/\d{4})\b)"},
    {"due_date", 0.82, "due_date_labeled",
     R"((?i)(?:payment\s+due|due\s+date|due)[:\s]+(\d{4}-\d{2}-\d{2}|\d{1,2}[/-]\d{1,2}[/-]\d{2,4}|[A-Za-z]{3,9}\.?\s+\d{1,2},\s+\d{4}))"},
    {"due_date", 0.78, "due_date_by", R"((?i)\bby\s+(\d{4}-\d{2}-\d{2})\b)"},
    {"customer", 0.78, "customer_labeled",
     R"((?im)^(?:customer|bill(?:ed)?\s+to|sold\s+to)(?:[ \t]*:[ \t]*(?:\n[ \t]*)*|[ \t]*(?:\n[ \t]*)+)([A-Z][A-Za-z0-9&',.\- ]{2,60}))"},
    {"customer", 0.76, "customer_account", R"((?im)^account[ \t]*:[ \t]*([A-Z][A-Za-z0-9&',.\- ]{2,60}))"},
    {"name", 0.75, "name_labeled",
     R"((?im)^(?:name|client|contact)[ \t]*:[ \t]*([A-Z][A-Za-z'\-]+(?:[ \t]+(?:[A-Z][A-Za-z'\-]+|[A-Z]\.?|[A-Za-z0-9]+)){1,3}))"},
    {"address", 0.75, "address_labeled",
     R"((?im)^(?:address|ship\s+to|bill\s+to\s+address)[ \t]*:[ \t]*([0-9]+\s+[A-Za-z0-9\s,.\-#]{5,60}))"},
};

constexpr PatternRow kMedicalRows[] = {
    {"mrn", 0.8, "mrn_labeled",
     R"((?i)(?:mrn|medical\s+record(?:\s+number)?|patient\s+id)[:\s#]+([A-Z0-9\-]{4,16})\b)"},
    {"icd10", 0.72, "icd10", R"(\b([A-Z]\d{2}(?:\.\d{1,4})?)\b)"},
    {"patient_name", 0.78, "patient_name_labeled",
     R"((?im)^(?:patient(?:[ \t]+name)?|pt(?:[ \t]+name)?)[ \t]*:[ \t]*(.+?)(?:\s{2,}(?:MRN|DOB|Sex|Acct|Account|ID)\s*:|$))"},
    {"admitted", 0.85, "admitted_labeled", R"((?i)admitted\s*:\s*(\d{1,2}/\d{1,2}/\d{2,4}))"},
    {"discharged", 0.85, "discharged_labeled", R"((?i)discharged\s*:\s*(\d{1,2}/\d{1,2}/\d{2,4}))"},
    {"attending", 0.82, "attending_labeled",
     R"((?i)attending\s*:\s*(Dr\.?\s+.+?)(?:\s{2,}|\s+Service\s*:|$))"},
    {"npi", 0.88, "npi_labeled", R"((?i)(?:npi|provider\s+id)[:\s#]+(\d{10})\b)"},
    {"provider_name", 0.78, "provider_name_labeled",
     R"((?im)^(?:provider|physician|doctor|dr\.?)[ \t]*:[ \t]*(?:dr\.?\s+)?([A-Z][A-Za-z'\-]+(?:[ \t]+(?:[A-Z][A-Za-z'\-]+|[A-Z]\.?)){1,3}))"},
    {"dos", 0.85, "dos_labeled",
     R"((?i)(?:dos|date\s+of\s+service|service\s+date)[:\s]+(\d{1,2}[/-]\d{1,2}[/-]\d{2,4}))"},
};

constexpr const char* kNotVendorWords[] = {
    "INVOICE", "RECEIPT", "TOTAL",   "SUBTOTAL", "DESCRIPTION", "QTY",      "QUANTITY", "AMOUNT", "BALANCE",
    "BILL TO", "SHIP TO", "SOLD TO", "PAID",     "THANK YOU",   "ESTIMATE", "QUOTE",    "ORDER",  "PAGE",
};

// Banking, tax and column labels that head a line of an invoice or a table ("IBAN", "VAT",
// "EUR TTC", "SWIFT Code") and are never a shop's name. Matched as whole words in any letter
// case, so "Rate" refuses "RATE" but not "Pirate Books".
constexpr const char* kLabelWords[] = {
    "IBAN",    "BIC",       "SWIFT",   "VAT",  "GST",      "CST",      "HST",  "PST",  "USt",
    "TVA",     "BTW",       "IVA",     "MwSt", "TTC",      "HT",       "RATE", "DATE", "TAX",
    "NET",     "GROSS",     "PRICE",   "UNIT", "DISCOUNT", "CURRENCY", "EUR",  "USD",  "GBP",
    "ACCOUNT", "SORT CODE", "ROUTING", "REF",  "ITEM",     "DUE",
};

// Country names, which stand on their own line in an address block ("United States") and are
// never a shop's name. Only a value that is nothing but a country is refused, so "Canada Post"
// or "Amazon UK" stay vendors.
constexpr const char* kCountryNames[] = {
    "UNITED STATES",
    "UNITED STATES OF AMERICA",
    "USA",
    "US",
    "U S A",
    "U S",
    "UNITED KINGDOM",
    "UK",
    "GREAT BRITAIN",
    "ENGLAND",
    "SCOTLAND",
    "WALES",
    "NORTHERN IRELAND",
    "IRELAND",
    "CANADA",
    "MEXICO",
    "AUSTRALIA",
    "NEW ZEALAND",
    "GERMANY",
    "DEUTSCHLAND",
    "FRANCE",
    "SPAIN",
    "ESPANA",
    "ITALY",
    "ITALIA",
    "PORTUGAL",
    "NETHERLANDS",
    "THE NETHERLANDS",
    "BELGIUM",
    "LUXEMBOURG",
    "SWITZERLAND",
    "AUSTRIA",
    "SWEDEN",
    "NORWAY",
    "DENMARK",
    "FINLAND",
    "ICELAND",
    "POLAND",
    "CZECH REPUBLIC",
    "GREECE",
    "TURKEY",
    "INDIA",
    "CHINA",
    "JAPAN",
    "SOUTH KOREA",
    "SINGAPORE",
    "HONG KONG",
    "PHILIPPINES",
    "BRAZIL",
    "ARGENTINA",
    "CHILE",
    "SOUTH AFRICA",
    "ISRAEL",
    "UNITED ARAB EMIRATES",
    "UAE",
};

constexpr const char* kBannerTitleWords[] = {
    "DISCHARGE", "SUMMARY", "STATEMENT", "HOSPITAL", "REPORT", "IMAGING", "DIAGNOSTIC", "PRESCRIPTION",
};

constexpr const char* kMedicalFields[] = {
    "mrn", "npi", "dos", "icd10", "admitted", "attending", "discharged", "patient_name", "provider_name",
};

template <size_t N>
std::vector<PatternDef> compileRows(const PatternRow (&rows)[N]) {
  std::vector<PatternDef> out;
  out.reserve(N);
  for (const auto& r : rows) out.push_back(PatternDef{r.field, Regex(r.pattern), r.confidence, r.source});
  return out;
}

const std::vector<PatternDef>& baseTable() {
  static const std::vector<PatternDef> table = compileRows(kBaseRows);
  return table;
}

const std::vector<PatternDef>& medicalTable() {
  static const std::vector<PatternDef> table = compileRows(kMedicalRows);
  return table;
}

// ---------------------------------------------------------------------------------------------
// Acceptance tests

// A whole date written with "/" or "." ("01/02/2024", "2024.03.15") is the date beside an
// "Invoice" word, never its number.
bool isSlashOrDotDate(std::string_view value) {
  static const Regex re(R"(^(?:\d{1,2}[/.]\d{1,2}[/.]\d{2,4}|\d{4}[/.]\d{1,2}[/.]\d{1,2})$)");
  return re.Matches(value);
}

// The endings of a host name that a web or mail address carries ("shop.example.com").
constexpr const char* kHostEndings[] = {
    "COM", "NET", "ORG", "INFO", "BIZ", "IO", "CO", "UK", "DE", "FR", "NL",   "ES",    "IT",  "EU", "US",
    "CA",  "AU",  "CH",  "AT",   "BE",  "SE", "NO", "DK", "PL", "IE", "SHOP", "STORE", "APP", "DEV"};

// A value that holds a host name ("shop.example.com/r/8812", "www.acme.de"): an address, no
// number of the document.
bool holdsHostName(std::string_view value) {
  std::string up = platform::unicode::ToUpper(value);
  if (up.starts_with("WWW.") || up.find("://") != std::string::npos) return true;
  std::string_view host = std::string_view(up).substr(0, up.find('/'));
  size_t dot = host.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ending = host.substr(dot + 1);
  std::string_view before = host.substr(0, dot);
  size_t prev = before.rfind('.');
  std::string_view label = prev == std::string_view::npos ? before : before.substr(prev + 1);
  bool letter = false;
  for (char c : label) letter = letter || (c >= 'A' && c <= 'Z');
  if (!letter) return false;
  for (const char* e : kHostEndings) {
    if (ending == e) return true;
  }
  return false;
}

// The endings of a file name written after a number ("INV-2024-001.pdf").
constexpr const char* kFileEndings[] = {"PDF", "DOC", "DOCX", "XLS", "XLSX", "CSV", "TXT", "JPG", "JPEG",
                                        "PNG", "TIF", "TIFF", "HTM", "HTML", "XML", "ZIP", "EML", "MSG"};

// The invoice number in a matched value: it stops where the number stops. A "." or "/" joins
// the part after it only when that part goes on with a digit ("0999/09/2022", "2023.0417") or is
// a code in capitals as the number's own letters are ("77-118/B", "INV/2023/03/0008"); a word
// ("4411.Thank"), a file ending ("INV-2024-001.pdf", also in capitals) or any other text after
// the mark is no part of it.
std::string_view invoiceNumberStem(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '.' && value[i] != '/') continue;
    size_t end = value.find_first_of("./", i + 1);
    std::string_view part =
        value.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
    if (!part.empty() && part[0] >= '0' && part[0] <= '9') continue;
    bool code = !part.empty();
    for (char c : part) code = code && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    if (code && value[i] == '.' && (end == std::string_view::npos || value[end] != '.')) {
      for (const char* e : kFileEndings) code = code && part != e;
    }
    if (!code) return value.substr(0, i);
  }
  return value;
}

bool acceptInvoiceNumber(std::string_view value) {
  return platform::HasASCIIDigit(value) && value.size() <= 30 && !isSlashOrDotDate(value);
}

bool acceptTotalAmount(std::string_view text, long start) {
  if (start < 3) return true;
  return platform::LowerASCII(text.substr(static_cast<size_t>(start) - 3, 3)) != "sub";
}

bool isDueLabel(std::string_view text, long start) {
  size_t from = start > 12 ? static_cast<size_t>(start) - 12 : 0;
  std::string_view before = text.substr(from, static_cast<size_t>(start) - from);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
  return platform::LowerASCII(before).ends_with("due");
}

bool isASCIIWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// True when `word` (upper case) stands in `up` (upper-cased) with no letter or digit either side.
bool hasWholeWord(std::string_view up, std::string_view word) {
  for (size_t at = up.find(word); at != std::string_view::npos; at = up.find(word, at + 1)) {
    bool before = at == 0 || !isASCIIWordByte(up[at - 1]);
    size_t end = at + word.size();
    bool after = end >= up.size() || !isASCIIWordByte(up[end]);
    if (before && after) return true;
  }
  return false;
}

// The value's ASCII letters and digits in upper case, each run of anything else one space.
std::string wordsOnly(std::string_view up) {
  std::string out;
  for (char c : up) {
    if (isASCIIWordByte(c)) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool isCountryName(std::string_view up) {
  std::string words = wordsOnly(up);
  for (const char* c : kCountryNames) {
    if (words == c) return true;
  }
  return false;
}

// The not-vendor words found anywhere in the value, a banking, tax or column label as a word,
// or a country name on its own.
bool hasNotVendorWord(std::string_view value) {
  std::string up = uni::ToUpper(uni::TrimSpace(value));
  if (isCountryName(up)) return true;
  for (const char* w : kNotVendorWords) {
    if (up.find(w) != std::string::npos) return true;
  }
  for (const char* w : kLabelWords) {
    if (hasWholeWord(up, uni::ToUpper(w))) return true;
  }
  return false;
}

// The vendor rows below run after acceptMatch has refused values with a not-vendor word.
bool acceptVendorFirstLine(std::string_view value) {
  return !platform::HasASCIIDigit(value) && platform::CountFields(value) < 8;
}

bool acceptVendorBanner(std::string_view value) {
  int letters = 0, upper = 0;
  for (char c : value) {
    if (c >= 'A' && c <= 'Z') {
      ++letters;
      ++upper;
    } else if (c >= 'a' && c <= 'z') {
      ++letters;
    }
  }
  if (letters == 0 || upper * 3 < letters * 2) return false;
  if (platform::HasASCIIDigit(value)) return false;
  std::string up = uni::ToUpper(value);
  for (const char* w : kBannerTitleWords) {
    if (up.find(w) != std::string::npos) return false;
  }
  if (uni::TrimSpace(value).ends_with(" .")) return false;
  return true;
}

// A number directly followed by "%" (spaces allowed) is a rate, never an invoice number.
bool followedByPercent(std::string_view text, long valueEnd) {
  size_t i = static_cast<size_t>(valueEnd);
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i < text.size() && text[i] == '%';
}

// The column labels of an item table; a "Total" beside them is a column heading.
constexpr const char* kColumnLabels[] = {"DESCRIPTION", "QTY", "QUANTITY", "PRICE", "UNIT", "AMOUNT"};

// True when the "Total" label at `labelStart` heads a table column: its amount is on a later
// line (the match ran from the heading into the first cell below) and a column label stands
// on the label's own line or on one of the two lines before it. "Total\n$ 12.34" under lines
// that are no table heading stays a total.
bool isTableHeaderTotal(std::string_view text, long labelStart, long valueStart) {
  size_t label = static_cast<size_t>(labelStart);
  size_t value = static_cast<size_t>(valueStart);
  if (text.substr(label, value - label).find('\n') == std::string_view::npos) return false;
  size_t lineEnd = text.find('\n', label);
  auto lineStart = [&](size_t at) {
    size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    return nl == std::string_view::npos ? size_t{0} : nl + 1;
  };
  size_t from = lineStart(label);
  for (int k = 0; k < 2 && from > 0; ++k) from = lineStart(from - 1);
  std::string up = uni::ToUpper(text.substr(from, lineEnd - from));
  for (const char* w : kColumnLabels) {
    if (hasWholeWord(up, w)) return true;
  }
  return false;
}

bool isMoneyField(std::string_view field) { return field == "total" || field == "amount_due"; }

// True when a minus written after an amount stands at `at`: the amount's sign, as accounts
// write a credit ("45.00-"), not a dash before another number, sign or word ("10.00-12.00",
// "$120.00-$150.00", "120.00 - 150.00": a range).
bool trailingMinusAt(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '-') return false;
  size_t next = at + 1;
  while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) next++;
  if (next == text.size()) return true;
  const std::string_view rest = text.substr(next);
  if (rest.starts_with("$") || rest.starts_with("\u20AC") || rest.starts_with("\u00A3")) return false;
  if (next > at + 1 && platform::IsASCIIDigit(text[next])) return false;
  return !isASCIIWordByte(text[at + 1]);
}

// An amount as the field shows it: a trailing minus ("45.00-"), parentheses ("(45.00)") and a
// minus before the dollar sign ("-$45.00") are written as one minus before it ("-45.00").
std::string signedAmount(std::string_view value) {
  std::string v(uni::TrimSpace(value));
  bool negative = false;
  if (v.ends_with('-')) {
    negative = true;
    v = std::string(uni::TrimSpace(std::string_view(v).substr(0, v.size() - 1)));
  }
  const bool marked = v.find_first_of("($") != std::string::npos || v.starts_with("- ");
  if (!marked) return negative ? "-" + v : v;
  std::string digits;
  for (char c : v) {
    if (c == '-' || c == '(') negative = true;
    if (platform::IsASCIIDigit(c) || c == '.' || c == ',') digits += c;
  }
  return negative ? "-" + digits : digits;
}

// True when an amount is nothing: "0.00", "0".
bool zeroAmount(std::string_view value) {
  bool digit = false;
  for (char c : value) {
    if (c >= '1' && c <= '9') return false;
    digit = digit || c == '0';
  }
  return digit;
}

bool acceptMatch(const PatternDef& row, std::string_view text, const platform::Match& m,
                 std::string_view value, long valueStart, long valueEnd) {
  const std::string& f = row.field;
  if (f == "zip") return !(valueStart > 0 && text[static_cast<size_t>(valueStart) - 1] == '-');
  if (f == "date") return !(row.source == "date_labeled" && isDueLabel(text, m.start(0)));
  if (f == "total") {
    // "Total due: $0.00" on a paid receipt is what is left to pay, never what it cost.
    if (row.source == "total_due_labeled" && zeroAmount(value)) return false;
    return acceptTotalAmount(text, m.start(0)) &&
           !(row.source == "total_labeled" && isTableHeaderTotal(text, m.start(0), valueStart));
  }
  if (f == "vendor") {
    // Every vendor row: a label word or a document title is never the vendor, so the next
    // candidate can win instead of a heading that post-processing would remove anyway.
    if (hasNotVendorWord(value) || isDocumentTitleVendor(value)) return false;
    if (row.source == "vendor_banner") return acceptVendorBanner(value);
    if (row.source == "vendor_first_line") return acceptVendorFirstLine(value);
    return true;
  }
  if (f == "invoice_number") return acceptInvoiceNumber(value) && !followedByPercent(text, valueEnd);
  return true;
}

// Hands `take` (start, end, value) for each match of the row that the row's checks accept, in
// text order: the span of the value before trimming and the trimmed value.
template <class Take>
void forEachRowMatch(const PatternDef& row, std::string_view text, Take take) {
  // One match at a time: a long text of many matches never holds them all.
  row.pattern.ForEachMatch(text, [&](const platform::Match& m) {
    size_t g = m.has(1) ? 1 : 0;
    long start = m.start(g);
    long end = m.end(g);
    std::string_view value =
        uni::TrimSpace(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    if (value.empty()) return;
    if (isMoneyField(row.field) && trailingMinusAt(text, static_cast<size_t>(end))) {
      // "Total: 45.00-" is a credit: the minus after the amount is its sign and part of the value.
      ++end;
      value = uni::TrimSpace(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    }
    if (row.field == "invoice_number") {
      if (holdsHostName(value)) return;
      value = invoiceNumberStem(value);
      end = static_cast<long>(value.data() - text.data() + value.size());
      if (value.empty()) return;
    }
    if (!acceptMatch(row, text, m, value, start, end)) return;
    take(start, end, value);
  });
}

void appendRowCandidates(const PatternDef& row, std::string_view text, std::vector<Candidate>& out) {
  forEachRowMatch(row, text, [&](long start, long end, std::string_view value) {
    out.push_back(Candidate{row.field, std::string(value), row.confidence, {start, end}, row.source});
  });
}

// ---------------------------------------------------------------------------------------------
// Verification and resolution

// Spaces (U+0020 only) removed, then lower-cased per code point.
std::string normalForm(std::string_view value) {
  std::string noSpaces;
  noSpaces.reserve(value.size());
  for (char c : value) {
    if (c != ' ') noSpaces.push_back(c);
  }
  return uni::ToLower(noSpaces);
}

std::string percent(double confidence) { return platform::FormatFixed(confidence * 100, 0) + "%"; }

// Every pair i < j of candidates of different fields whose spans overlap, in (i, j) order.
// A start-sorted sweep keeps only the spans still open at each start, so the cost follows the
// number of overlapping pairs rather than the square of the candidate count.
// `startOf`, `endOf` and `fieldOf` give candidate i's span and field.
// Candidates are counted in 32 bits (verification keeps their indices so), so a pair is 8 bytes.
template <class Start, class End, class Field>
std::vector<std::pair<uint32_t, uint32_t>> overlappingPairsOf(size_t n, Start startOf, End endOf,
                                                              Field fieldOf) {
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return startOf(a) < startOf(b); });

  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // Open spans as a min-heap on their end.
  std::vector<uint32_t> open;
  auto laterEnd = [&](uint32_t a, uint32_t b) { return endOf(a) > endOf(b); };
  for (uint32_t c : order) {
    const int64_t start = startOf(c);
    const int64_t end = endOf(c);
    while (!open.empty() && endOf(open.front()) <= start) {
      std::pop_heap(open.begin(), open.end(), laterEnd);
      open.pop_back();
    }
    // Every open span a has start(a) <= start(c) < end(a); it overlaps c when start(a) < end(c).
    for (uint32_t a : open) {
      if (startOf(a) < end && fieldOf(a) != fieldOf(c)) pairs.emplace_back(std::min(a, c), std::max(a, c));
    }
    if (end > start) {
      open.push_back(c);
      std::push_heap(open.begin(), open.end(), laterEnd);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

bool isRangeField(std::string_view field) {
  return field == "date" || isMoneyField(field) || field == "due_date" || field == "invoice_number";
}

}  // namespace

platform::json::Value ToJson(const Candidate& c) {
  platform::json::Value v = platform::json::Value::object();
  v["field"] = c.field;
  v["value"] = c.value;
  v["confidence"] = c.confidence;
  v["span"] = platform::json::Value::array({c.span[0], c.span[1]});
  v["source"] = c.source;
  return v;
}

platform::json::Value ToJson(const ResolvedEntity& e) {
  platform::json::Value v = platform::json::Value::object();
  v["field"] = e.field;
  v["value"] = e.value;
  v["confidence"] = e.confidence;
  v["sources"] = e.sources;
  if (e.needs_review) v["needs_review"] = true;
  return v;
}

bool HasMedicalPack(const std::vector<std::string>& packs) {
  auto names = [](std::string_view list) {
    size_t pos = 0;
    while (true) {
      size_t comma = list.find(',', pos);
      std::string_view item =
          list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      if (uni::EqualFold(uni::TrimSpace(item), "medical")) return true;
      if (comma == std::string_view::npos) return false;
      pos = comma + 1;
    }
  };
  for (const auto& p : packs) {
    if (names(p)) return true;
  }
  std::string env = platform::Getenv("CORVALEN_PACKS");
  return !env.empty() && names(env);
}

bool IsMedicalField(std::string_view field) {
  std::string lower = uni::ToLower(field);
  for (const char* f : kMedicalFields) {
    if (lower == f) return true;
  }
  return false;
}

// How many overlapping spans a verification names one by one.
constexpr size_t kMaxSpanOverlapNotes = 300;

namespace {

// A candidate as verification and resolution read it, whichever way it is held.
struct candidateView {
  std::string_view field;
  std::string_view value;
  double confidence;
  int64_t start, end;
  std::string_view source;
};

// Verification of n candidates seen through view(i): the fields in order of first appearance,
// per field the first candidate of each normal form (indices in candidate order), and the
// conflict texts. A field's normal forms are told apart by sorting their hashes, comparing the
// texts only where hashes meet, so no set of strings is held.
struct verifiedIndices {
  std::vector<std::string_view> fieldOrder;
  std::vector<std::vector<uint32_t>> kept;  // per field of fieldOrder
  std::vector<std::string> conflicts;
};

// `spanOf` and `fieldOf` give candidate i's span and field alone, for the overlap sweep.
template <class View, class Span, class Field>
verifiedIndices verifyIndices(size_t n, View view, Span spanOf, Field fieldOf) {
  verifiedIndices out;
  std::unordered_map<std::string_view, size_t> fieldIds;
  std::vector<std::vector<uint32_t>> members;
  for (size_t i = 0; i < n; ++i) {
    auto [it, added] = fieldIds.emplace(fieldOf(i), out.fieldOrder.size());
    if (added) {
      out.fieldOrder.push_back(fieldOf(i));
      members.emplace_back();
    }
    members[it->second].push_back(static_cast<uint32_t>(i));
  }
  out.kept.resize(members.size());
  for (size_t f = 0; f < members.size(); ++f) {
    std::vector<std::pair<size_t, uint32_t>> hashed;
    hashed.reserve(members[f].size());
    for (uint32_t i : members[f]) hashed.emplace_back(std::hash<std::string>{}(normalForm(view(i).value)), i);
    std::vector<uint32_t>().swap(members[f]);
    std::sort(hashed.begin(), hashed.end());
    std::vector<uint32_t>& kept = out.kept[f];
    for (size_t a = 0; a < hashed.size();) {
      size_t b = a;
      while (b < hashed.size() && hashed[b].first == hashed[a].first) ++b;
      // Within one hash, the first (lowest index) of each distinct normal form.
      std::vector<std::pair<std::string, uint32_t>> firsts;
      for (size_t k = a; k < b; ++k) {
        std::string form = normalForm(view(hashed[k].second).value);
        bool seen = false;
        for (const auto& fs : firsts) seen = seen || fs.first == form;
        if (!seen) firsts.emplace_back(std::move(form), hashed[k].second);
      }
      for (const auto& fs : firsts) kept.push_back(fs.second);
      a = b;
    }
    std::sort(kept.begin(), kept.end());
  }

  for (size_t f = 0; f < out.fieldOrder.size(); ++f) {
    const auto& idx = out.kept[f];
    const size_t k = idx.size();
    if (k == 2 || k == 3) {
      std::string list;
      for (size_t j = 0; j < k; ++j) {
        if (j > 0) list += ", ";
        list += platform::Quote(view(idx[j]).value) + "(" + percent(view(idx[j]).confidence) + ")";
      }
      out.conflicts.push_back(fmt::format("field {} has {} distinct candidates: {}",
                                          platform::Quote(out.fieldOrder[f]), k, list));
    } else if (k >= 4) {
      std::string list;
      for (size_t j = 0; j < 3; ++j) {
        if (j > 0) list += ", ";
        list += platform::Quote(view(idx[j]).value);
      }
      out.conflicts.push_back(fmt::format("field {} has {} distinct candidates, none clear (e.g. {})",
                                          platform::Quote(out.fieldOrder[f]), k, list));
    }
  }

  const auto pairs = overlappingPairsOf(
      n, [&](size_t i) { return spanOf(i).first; }, [&](size_t i) { return spanOf(i).second; }, fieldOf);
  // A text with a match every few dozen bytes has a conflict for most of them: the first few
  // hundred are named and the rest counted in one line, so a long text's answer says what
  // overlaps without millions of lines.
  const size_t named = std::min(pairs.size(), kMaxSpanOverlapNotes);
  out.conflicts.reserve(out.conflicts.size() + named + 2);
  for (size_t p = 0; p < named; ++p) {
    const candidateView a = view(pairs[p].first);
    const candidateView b = view(pairs[p].second);
    out.conflicts.push_back(fmt::format("span overlap: {}({}) overlaps {}({}) at [{},{}]",
                                        platform::Quote(a.value), a.field, platform::Quote(b.value), b.field,
                                        b.start, a.end));
  }
  if (pairs.size() > named)
    out.conflicts.push_back(fmt::format("span overlap: \u2026 and {} more", pairs.size() - named));

  // The 0.6 floor.
  bool anyVerified = false;
  for (auto& kept : out.kept) {
    std::erase_if(kept, [&](uint32_t i) { return view(i).confidence < 0.6; });
    anyVerified = anyVerified || !kept.empty();
  }
  if (!anyVerified && n > 0) out.conflicts.push_back("all candidates below confidence threshold");
  return out;
}

// The status of a verification from its conflicts and whether any candidate passed.
VerificationStatus verificationStatus(const verifiedIndices& v, size_t n) {
  bool anyVerified = false;
  for (const auto& kept : v.kept) anyVerified = anyVerified || !kept.empty();
  if (!anyVerified && n > 0) return kStatusInvalid;
  return v.conflicts.empty() ? kStatusValid : kStatusAmbiguous;
}

// One field resolved from its distinct verified candidates `idx`, seen through view(i). The
// choice: for date, total, due_date and invoice_number, candidates all within 0.02 of the best
// give the lowest-ranked one without review; otherwise the best one wins, with review when
// values differ. The sources are the candidates' labels, best first.
template <class View>
ResolvedEntity resolveField(std::string_view field, std::vector<uint32_t> idx, View view) {
  std::stable_sort(idx.begin(), idx.end(),
                   [&](uint32_t a, uint32_t b) { return view(a).confidence > view(b).confidence; });
  ResolvedEntity e;
  e.field = std::string(field);
  e.sources.reserve(idx.size());
  for (uint32_t i : idx) e.sources.emplace_back(view(i).source);
  auto choose = [&](uint32_t i, bool review) {
    e.value = isMoneyField(field) ? signedAmount(view(i).value) : std::string(view(i).value);
    e.confidence = view(i).confidence;
    e.needs_review = review;
  };
  if (idx.size() == 1) {
    choose(idx[0], false);
    return e;
  }
  // Ranked by confidence, then by position in the text (the order above breaks the ties left).
  auto ranksBefore = [&](uint32_t a, uint32_t b) {
    const candidateView x = view(a), y = view(b);
    if (x.confidence != y.confidence) return x.confidence > y.confidence;
    return x.start < y.start;
  };
  size_t best = 0, worst = 0;
  for (size_t k = 1; k < idx.size(); ++k) {
    if (ranksBefore(idx[k], idx[best])) best = k;
    if (!ranksBefore(idx[k], idx[worst])) worst = k;
  }
  size_t atTop = 0;
  for (uint32_t i : idx) atTop += view(i).confidence == view(idx[best]).confidence ? 1 : 0;
  // Two different values at the same top confidence: neither is sure, whichever is shown.
  const bool tieAtTop = atTop >= 2;
  if (isRangeField(field) && view(idx[worst]).confidence >= view(idx[best]).confidence - 0.02) {
    choose(idx[worst], tieAtTop);
  } else {
    choose(idx[best], true);
  }
  return e;
}

// The summary line of a resolution.
void summarize(PipelineResult& out, const VerificationStatus& status) {
  out.summary = fmt::format("Resolved {} field(s)", out.entities.size());
  if (!out.ambiguous_keys.empty()) {
    std::string keys;
    for (size_t i = 0; i < out.ambiguous_keys.size(); ++i) {
      if (i > 0) keys += ", ";
      keys += out.ambiguous_keys[i];
    }
    out.summary += fmt::format("; {} ambiguous (needs review): {}", out.ambiguous_keys.size(), keys);
  }
  if (status == kStatusAmbiguous) out.summary += "; verification reported conflicts";
}

// A document that writes what is due and no total ("Amount due: $120.00" on a bill) costs what
// is due: the total is the amount due, with its sources and review. Where a total is written
// the two stay apart, so a paid receipt's "Balance due $0.00" is never its total.
void dueStandsForTotal(PipelineResult& out) {
  auto byName = [](const ResolvedEntity& e, std::string_view f) { return e.field < f; };
  auto due = std::lower_bound(out.entities.begin(), out.entities.end(), "amount_due", byName);
  if (due == out.entities.end() || due->field != "amount_due") return;
  // Nothing left to pay says nothing of what the document cost.
  if (zeroAmount(due->value)) return;
  auto at = std::lower_bound(out.entities.begin(), out.entities.end(), "total", byName);
  if (at != out.entities.end() && at->field == "total") return;
  ResolvedEntity total = *due;
  total.field = "total";
  if (total.needs_review) {
    auto key = std::lower_bound(out.ambiguous_keys.begin(), out.ambiguous_keys.end(), std::string("total"));
    out.ambiguous_keys.insert(key, "total");
  }
  out.entities.insert(at, std::move(total));
}

// Resolution of the fields of `v` in ascending field order: `resolveOne(field, f)` resolves the
// field of fieldOrder[f] from v.kept[f].
template <class ResolveOne>
PipelineResult resolveFields(const verifiedIndices& v, const VerificationStatus& status,
                             ResolveOne resolveOne) {
  std::map<std::string_view, size_t> byField;
  for (size_t f = 0; f < v.fieldOrder.size(); ++f) {
    if (!v.kept[f].empty()) byField.emplace(v.fieldOrder[f], f);
  }
  PipelineResult out;
  for (const auto& [field, f] : byField) {
    ResolvedEntity e = resolveOne(field, f);
    if (e.needs_review) out.ambiguous_keys.push_back(e.field);
    out.entities.push_back(std::move(e));
  }
  dueStandsForTotal(out);
  summarize(out, status);
  return out;
}

candidateView viewOf(const Candidate& c) {
  return {c.field, c.value, c.confidence, c.span[0], c.span[1], c.source};
}

// The accepted matches of the pattern rows, each held as the span of its value before
// trimming: the field, confidence and label are its row's and the value is the trimmed text of
// the span. The matches come row by row, so the row of a match is found from where each row's
// matches begin; a span takes 8 bytes where a Candidate holds three texts, so a text with a
// match every few dozen bytes is not held again several times over. Offsets fit in 32 bits:
// RunPatterns takes the candidates' way for a longer text.
struct rowMatches {
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  std::vector<std::pair<size_t, const PatternDef*>> rowStarts;  // first match index, row

  const PatternDef& rowOf(size_t i) const {
    auto it =
        std::upper_bound(rowStarts.begin(), rowStarts.end(), i,
                         [](size_t x, const std::pair<size_t, const PatternDef*>& r) { return x < r.first; });
    return *std::prev(it)->second;
  }
};

// The matches of `all` that `idx` names (ascending), in their order, with `idx` renumbered to
// match.
rowMatches keptMatches(const rowMatches& all, std::vector<uint32_t>& idx) {
  rowMatches out;
  out.spans.reserve(idx.size());
  for (uint32_t& i : idx) {
    const PatternDef* row = &all.rowOf(i);
    if (out.rowStarts.empty() || out.rowStarts.back().second != row)
      out.rowStarts.emplace_back(out.spans.size(), row);
    out.spans.push_back(all.spans[i]);
    i = static_cast<uint32_t>(out.spans.size() - 1);
  }
  out.rowStarts.shrink_to_fit();
  return out;
}

}  // namespace

namespace internal {

std::vector<Candidate> ExtractCandidates(std::string_view text, const std::vector<std::string>& packs) {
  std::vector<Candidate> out;
  for (const auto& row : baseTable()) appendRowCandidates(row, text, out);
  if (HasMedicalPack(packs)) {
    for (const auto& row : medicalTable()) appendRowCandidates(row, text, out);
  }
  return out;
}

VerificationResult Verify(const std::vector<Candidate>& candidates) {
  verifiedIndices v = verifyIndices(
      candidates.size(), [&](size_t i) { return viewOf(candidates[i]); },
      [&](size_t i) { return std::pair(candidates[i].span[0], candidates[i].span[1]); },
      [&](size_t i) { return std::string_view(candidates[i].field); });
  VerificationResult res;
  res.status = verificationStatus(v, candidates.size());
  res.conflicts = std::move(v.conflicts);
  for (const auto& kept : v.kept) {
    for (uint32_t i : kept) res.verified.push_back(candidates[i]);
  }
  return res;
}

PipelineResult Resolve(const VerificationResult& verification) {
  // Per field, its verified candidates best first, the first of each normal form (a caller's
  // list may repeat one).
  const std::vector<Candidate>& cands = verification.verified;
  verifiedIndices v;
  std::map<std::string_view, size_t> fields;
  for (size_t i = 0; i < cands.size(); ++i) {
    auto [it, added] = fields.emplace(cands[i].field, v.fieldOrder.size());
    if (added) {
      v.fieldOrder.push_back(cands[i].field);
      v.kept.emplace_back();
    }
    v.kept[it->second].push_back(static_cast<uint32_t>(i));
  }
  for (auto& idx : v.kept) {
    std::stable_sort(idx.begin(), idx.end(),
                     [&](uint32_t a, uint32_t b) { return cands[a].confidence > cands[b].confidence; });
    std::unordered_set<std::string> seen;
    std::erase_if(idx, [&](uint32_t i) { return !seen.insert(normalForm(cands[i].value)).second; });
  }
  auto view = [&](size_t i) { return viewOf(cands[i]); };
  return resolveFields(v, verification.status, [&](std::string_view field, size_t f) {
    return resolveField(field, std::move(v.kept[f]), view);
  });
}

PipelineRun RunPatterns(std::string_view text, const std::vector<std::string>& packs) {
  if (text.size() > UINT32_MAX) {
    PipelineRun run;
    run.verification = Verify(ExtractCandidates(text, packs));
    run.result = Resolve(run.verification);
    run.verification.verified.clear();
    return run;
  }
  rowMatches matches;
  auto collect = [&](const std::vector<PatternDef>& table) {
    for (const auto& row : table) {
      matches.rowStarts.emplace_back(matches.spans.size(), &row);
      forEachRowMatch(row, text, [&](long start, long end, std::string_view) {
        matches.spans.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
      });
    }
  };
  collect(baseTable());
  if (HasMedicalPack(packs)) collect(medicalTable());
  matches.spans.shrink_to_fit();
  const size_t n = matches.spans.size();
  auto viewIn = [text](const rowMatches& m) {
    return [&m, text](size_t i) {
      const auto [start, end] = m.spans[i];
      const PatternDef& row = m.rowOf(i);
      const std::string_view value = uni::TrimSpace(text.substr(start, end - start));
      return candidateView{row.field, value, row.confidence, start, end, row.source};
    };
  };
  verifiedIndices v = verifyIndices(
      n, viewIn(matches),
      [&](size_t i) { return std::pair<int64_t, int64_t>(matches.spans[i].first, matches.spans[i].second); },
      [&](size_t i) { return std::string_view(matches.rowOf(i).field); });
  // Resolution reads only the verified matches: once the conflict texts are made, each field
  // keeps the spans of its own, and they go as the field is resolved, before the entities'
  // sources have all been made.
  std::vector<rowMatches> fieldMatches;
  fieldMatches.reserve(v.kept.size());
  for (auto& idx : v.kept) fieldMatches.push_back(keptMatches(matches, idx));
  matches = {};
  PipelineRun run;
  run.verification.status = verificationStatus(v, n);
  run.result = resolveFields(v, run.verification.status, [&](std::string_view field, size_t f) {
    const rowMatches own = std::move(fieldMatches[f]);
    return resolveField(field, std::move(v.kept[f]), viewIn(own));
  });
  run.verification.conflicts = std::move(v.conflicts);
  return run;
}
}  // namespace internal

ProcessedFields PipelineResult::ToProcessedFieldMap(bool includeAmbiguous) const {
  ProcessedFields out;
  std::unordered_set<std::string> ambiguous(ambiguous_keys.begin(), ambiguous_keys.end());
  for (const auto& e : entities) {
    if (!includeAmbiguous && ambiguous.count(e.field)) continue;
    out.fields[e.field] = e.value;
  }
  out.notes = PostProcessFields(out.fields);
  return out;
}

FieldMap PipelineResult::ToFieldMap(bool includeAmbiguous) const {
  return ToProcessedFieldMap(includeAmbiguous).fields;
}

namespace internal {

PipelineResult filterMedicalResults(PipelineResult result) {
  std::erase_if(result.entities, [](const ResolvedEntity& e) { return IsMedicalField(e.field); });
  std::erase_if(result.ambiguous_keys, [](const std::string& k) { return IsMedicalField(k); });
  return result;
}

}  // namespace internal

PipelineRun RunWithEngine(const Context& ctx, AIEngine* engine, std::string_view text, bool useEngine,
                          const std::vector<std::string>& packs) {
  PipelineRun run;
  if (useEngine && engine != nullptr) {
    std::vector<Candidate> candidates = internal::collectEngineCandidates(ctx, *engine, text, packs);
    run.verification = internal::Verify(candidates);
    run.result = internal::Resolve(run.verification);
  } else {
    run = internal::RunPatterns(text, packs);
  }
  if (!HasMedicalPack(packs)) run.result = internal::filterMedicalResults(std::move(run.result));
  return run;
}

// ---------------------------------------------------------------------------------------------
// Model-assisted candidates

bool Context::Done() const {
  if (cancelled && cancelled->load()) return true;
  return deadline.has_value() && std::chrono::steady_clock::now() >= *deadline;
}

namespace {

constexpr size_t kSegmentThreshold = 1500;

struct LLMField {
  const char* key;
  const char* description;
  bool medical;
};

constexpr LLMField kLLMFields[] = {
    {"vendor", "Vendor or merchant name", false},
    {"invoice_number", "Invoice or receipt number", false},
    {"total", "Total amount due", false},
    {"date", "Document or invoice date", false},
    {"name", "Customer, client, or person name", false},
    {"address", "Street or billing address", false},
    {"phone", "Phone number", false},
    {"email", "Email address", false},
    {"zip", "Zip code", false},
    {"ssn", "Social Security Number", false},
    {"dob", "Date of birth", false},
    {"patient_name", "Patient's full name", true},
    {"mrn", "Medical Record Number", true},
    {"icd10", "ICD-10 clinical codes", true},
    {"npi", "National Provider Identifier", true},
    {"provider_name", "Physician/Provider name", true},
    {"dos", "Date of service", true},
};

std::vector<DocumentSegment> wholeText(std::string_view text) {
  return {DocumentSegment{"Full Document", std::string(text)}};
}

// Removes every line that begins with a code fence, keeping the others joined by line feeds.
std::string dropFenceLines(std::string_view s) {
  std::string out;
  bool firstKept = true;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.substr(0, 3) != "```") {
      if (!firstKept) out.push_back('\n');
      out.append(line);
      firstKept = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Reads a string member of an engine answer: absent or null leaves it empty; another kind is
// an error, worded like the other JSON reading errors ("json: "title" of a segment must be a
// text, not a number"); `record` names what holds the member.
platform::Status readString(const platform::json::Value& obj, std::string_view key, const char* record,
                            std::string* out) {
  const platform::json::Value* v = platform::json::Field(obj, key);
  if (v == nullptr || v->is_null()) return platform::OkStatus();
  if (!v->is_string()) {
    return platform::json::TypeError(*v, fmt::format("\"{}\" of {}", key, record), "a text");
  }
  *out = v->get<std::string>();
  return platform::OkStatus();
}

platform::Result<std::vector<DocumentSegment>> readSegments(std::string_view answer) {
  auto parsed = platform::json::Parse(answer);
  if (!parsed) return parsed.error();
  const platform::json::Value& v = *parsed;
  std::vector<DocumentSegment> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return platform::json::TypeError(v, "the segments", "a list");
  }
  for (const auto& item : v) {
    DocumentSegment seg;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return platform::json::TypeError(item, "each segment", "an object");
      }
      if (auto st = readString(item, "title", "a segment", &seg.title); !st) return st.error();
      if (auto st = readString(item, "text", "a segment", &seg.text); !st) return st.error();
    }
    out.push_back(std::move(seg));
  }
  return out;
}

struct LLMCandidate {
  std::string field;
  std::string value;
  double confidence = 0;
  std::string source;
};

platform::Result<std::vector<LLMCandidate>> readLLMOutput(std::string_view answer) {
  auto parsed = platform::json::Parse(answer);
  if (!parsed) return parsed.error();
  const platform::json::Value& v = *parsed;
  std::vector<LLMCandidate> out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return platform::json::TypeError(v, "the answer", "an object");
  }
  const platform::json::Value* list = platform::json::Field(v, "candidates");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return platform::json::TypeError(*list, "\"candidates\"", "a list");
  }
  for (const auto& item : *list) {
    LLMCandidate c;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return platform::json::TypeError(item, "each candidate", "an object");
      }
      if (auto st = readString(item, "field", "a candidate", &c.field); !st) return st.error();
      if (auto st = readString(item, "value", "a candidate", &c.value); !st) return st.error();
      if (auto st = readString(item, "source", "a candidate", &c.source); !st) return st.error();
      const platform::json::Value* conf = platform::json::Field(item, "confidence");
      if (conf != nullptr && !conf->is_null()) {
        if (!conf->is_number()) {
          return platform::json::TypeError(*conf, "\"confidence\" of a candidate", "a number");
        }
        c.confidence = conf->get<double>();
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string segmentPrompt(std::string_view text, bool medical) {
  std::string p = "You are an expert document structural segmenter.\n";
  if (medical) {
    p += "Find the distinct sections, pages or records in the text below that should be processed separately "
         "(patient records, separate patient referrals, multi-page faxes, distinct medical record entries) "
         "and "
         "return them as a JSON array of sections.\n";
  } else {
    p += "Find the distinct sections, pages or records in the text below that should be processed separately "
         "(separate invoices, statements, forms, multi-page documents, distinct entries) and return them as "
         "a JSON "
         "array of sections.\n";
  }
  p += "Rules:\n"
       "- Each segment's \"text\" must hold the exact block of source text, copied verbatim.\n"
       "- Answer with the JSON array only: no explanation, no Markdown, no code blocks.\n"
       "Schema:\n"
       "[\n  {\"title\": \"short section title\", \"text\": \"exact source text of the section\"}\n]\n"
       "Raw Text:\n";
  p += text;
  return p;
}

std::string candidatePrompt(std::string_view text, const std::string& fieldList, bool medical) {
  std::string p = medical ? "You are an expert clinical data extraction assistant.\n"
                          : "You are an expert document data extraction assistant.\n";
  p += medical
           ? "Extract all candidate values for the target fields below from the raw text of a medical "
             "document.\n"
           : "Extract all candidate values for the target fields below from the raw text of a document.\n";
  p += "Target fields:\n";
  p += fieldList;
  p += "\nRules:\n"
       "- Return candidates for any listed field found in the text; when a field has several values, return "
       "each "
       "value as a separate candidate.\n"
       "- For each candidate estimate a confidence from 0.0 to 1.0 and identify the exact snippet of the "
       "source "
       "text that holds the value.\n"
       "- Answer only with a JSON object of the schema below: no explanation, no Markdown, no code blocks.\n"
       "Schema:\n";
  if (medical) {
    p += "{\n  \"candidates\": [\n    {\"field\": \"patient_name\", \"value\": \"Jane Q. Sample\", "
         "\"confidence\": 0.85, "
         "\"source\": \"Patient: Jane Q. Sample\"}\n  ]\n}\n";
  } else {
    p += "{\n  \"candidates\": [\n    {\"field\": \"invoice_number\", \"value\": \"INV-1001\", "
         "\"confidence\": 0.85, "
         "\"source\": \"Invoice #: INV-1001\"}\n  ]\n}\n";
  }
  p += "Raw Text:\n";
  p += text;
  return p;
}

platform::Result<std::vector<Candidate>> extractLLMGroup(const Context& ctx, AIEngine& engine,
                                                         std::string_view segmentText,
                                                         const std::string& fieldList, bool medical) {
  auto answer = engine.Predict(ctx, candidatePrompt(segmentText, fieldList, medical));
  if (!answer) return answer.error();
  auto parsed = readLLMOutput(internal::cleanJSONString(*answer));
  if (!parsed) return parsed.error();
  std::vector<Candidate> out;
  for (const auto& c : *parsed) {
    std::string field = uni::ToLower(uni::TrimSpace(c.field));
    std::string value(uni::TrimSpace(c.value));
    if (field.empty() || value.empty()) continue;
    double conf = c.confidence;
    if (conf <= 0) conf = 0.5;
    if (conf > 1) conf = 1;
    std::array<int64_t, 2> span{0, 0};
    size_t at = segmentText.find(value);
    if (at != std::string_view::npos)
      span = {static_cast<int64_t>(at), static_cast<int64_t>(at + value.size())};
    out.push_back(Candidate{std::move(field), std::move(value), conf, span, "llm_" + c.source});
  }
  return out;
}

}  // namespace

namespace internal {

std::string cleanJSONString(std::string_view answer) {
  std::string s(uni::TrimSpace(answer));
  if (s.rfind("```", 0) == 0) s = dropFenceLines(s);
  s = std::string(uni::TrimSpace(s));
  size_t open = s.find('{');
  size_t close = s.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close)
    s = s.substr(open, close - open + 1);
  return s;
}

platform::Result<std::vector<DocumentSegment>> SegmentDocument(const Context& ctx, AIEngine& engine,
                                                               std::string_view text,
                                                               const std::vector<std::string>& packs) {
  if (text.size() < kSegmentThreshold) return wholeText(text);
  auto answer = engine.Predict(ctx, segmentPrompt(text, HasMedicalPack(packs)));
  if (!answer) return answer.error();
  std::string s(uni::TrimSpace(*answer));
  if (s.rfind("```", 0) == 0) s = std::string(uni::TrimSpace(dropFenceLines(s)));
  if (s.rfind("[", 0) != 0) {
    size_t open = s.find('[');
    size_t close = s.rfind(']');
    if (open != std::string::npos && close != std::string::npos && open < close)
      s = s.substr(open, close - open + 1);
  }
  auto segs = readSegments(s);
  if (!segs) return segs.error();
  if (segs->empty()) return wholeText(text);
  return segs;
}

platform::Result<std::vector<Candidate>> ExtractLLMCandidates(const Context& ctx, AIEngine& engine,
                                                              std::string_view segmentText,
                                                              const std::vector<std::string>& packs) {
  const bool medical = HasMedicalPack(packs);
  std::string list;
  for (const auto& f : kLLMFields) {
    if (f.medical && !medical) continue;
    if (!list.empty()) list += "\n";
    list += fmt::format("- {} ({})", f.key, f.description);
  }
  auto got = extractLLMGroup(ctx, engine, segmentText, list, medical);
  if (!got) {
    platform::log::Printf("docpipeline: LLM candidate extraction warning: {}", got.error().message());
    return got.error();
  }
  return got;
}

std::vector<Candidate> collectEngineCandidates(const Context& ctx, AIEngine& engine, std::string_view text,
                                               const std::vector<std::string>& packs) {
  std::vector<DocumentSegment> segments;
  if (auto segs = SegmentDocument(ctx, engine, text, packs)) {
    segments = std::move(*segs);
  } else {
    platform::log::Printf("docpipeline: segmenting failed: {} \u2014 falling back to full text",
                          segs.error().message());
    segments = wholeText(text);
  }

  std::vector<Candidate> out;
  auto shifted = [&](std::vector<Candidate> cands, int64_t offset) {
    for (auto& c : cands) {
      c.span[0] += offset;
      c.span[1] += offset;
      out.push_back(std::move(c));
    }
  };
  for (const auto& seg : segments) {
    size_t at = text.find(seg.text);
    int64_t offset = at == std::string_view::npos ? 0 : static_cast<int64_t>(at);
    shifted(ExtractCandidates(seg.text, packs), offset);
    auto llm = ExtractLLMCandidates(ctx, engine, seg.text, packs);
    if (!llm) {
      platform::log::Printf("docpipeline: LLM extraction failed for segment {}: {}",
                            platform::Quote(seg.title), llm.error().message());
      continue;
    }
    shifted(std::move(*llm), offset);
  }
  return out;
}

}  // namespace internal

}  // namespace docpipeline
