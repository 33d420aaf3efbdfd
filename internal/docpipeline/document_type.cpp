/*
 * Picks a document type for extracted text and adds the fields of that type. ClassifyDocument
 * copies the given fields and tries the kinds in a fixed order: medical record (only with the
 * flag), bill, bank statement, letter, and then a plain document. The first kind that fits wins.
 * The statement and letter readers write into the copy only after their required clues are found,
 * so a failed try leaves nothing behind for the next one. All patterns live in one Expressions
 * object that is built on first use.
 */
#include "internal/docpipeline/document_type.h"

#include <vector>

#include "internal/platform/regex.h"
#include "internal/platform/unicode.h"

namespace docpipeline {

namespace {

using platform::Regex;
namespace uni = platform::unicode;

struct Expressions {
  Regex letters{R"(\pL)"};
  Regex salutation{R"((?im)\bDear\s+([A-Za-z][A-Za-z .'\-]{1,60}))"};
  Regex closing{R"((?im)\b(Sincerely|Regards|Best regards|Yours truly|Respectfully),?\s*$)"};
  Regex subject{R"((?im)^Subject:\s*(.+)$)"};
  Regex statementWord{R"((?i)\bstatement\b)"};
  // Group 1 holds the amount, which must end in two decimals: "Opening balance: $1,000.00" gives
  // "1,000.00", while a balance written without cents is not found.
  Regex openingBalance{
      R"((?i)(?:opening|beginning)\s+balance[:\s]*\$?\s*([0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2})))"};
  Regex closingBalance{
      R"((?i)(?:closing|ending)\s+balance[:\s]*\$?\s*([0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})|[0-9]+(?:\.[0-9]{2})))"};
  Regex titleLine{R"((?im)^([A-Z][A-Za-z0-9 &',.\-]{4,60})\s*$)"};
  Regex receiptWord{R"((?i)\breceipt\b)"};
  Regex statementPeriod{R"((?i)statement\s+(?:for|period)?\s*([A-Za-z]+ \d{4}|\d{1,2}/\d{1,2}/\d{2,4}))"};
  Regex author{R"((?i)(?:author|by)\s*:\s*([^\n]{2,80}))"};
};

const Expressions& expr() {
  static const Expressions e;
  return e;
}

// A missing key reads as empty, so absent and whitespace-only values are treated alike.
std::string_view value(const FieldMap& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string_view() : uni::TrimSpace(it->second);
}

// Calls fn on each line of the text (split at line feeds) until fn returns true or `limit`
// lines were seen (limit 0: no limit).
template <typename Fn>
void forEachLine(std::string_view text, size_t limit, Fn fn) {
  // The limit counts every line, blank ones too; text with no line feed is a single line, and a
  // trailing line feed yields a final empty line.
  size_t pos = 0;
  for (size_t n = 0; limit == 0 || n < limit; ++n) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (fn(line) || nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

std::string capture(const Regex& re, std::string_view text, bool* found) {
  platform::Match m;
  *found = re.FindFirst(text, &m);
  return *found ? std::string(uni::TrimSpace(m.view(1))) : std::string();
}

bool hasMedicalSignal(const FieldMap& fields) {
  for (const char* key : {"patient_name", "mrn", "admitted", "discharged", "attending", "npi"}) {
    if (!value(fields, key).empty()) return true;
  }
  return false;
}

bool bankStatementFields(std::string_view text, FieldMap& fields) {
  const Expressions& e = expr();
  // The word "statement" is not enough on its own: at least one balance must also be found, or the
  // text falls through to the letter test with `fields` untouched.
  if (!e.statementWord.Matches(text)) return false;
  bool hasOpening = false, hasClosing = false;
  std::string opening = capture(e.openingBalance, text, &hasOpening);
  std::string closing = capture(e.closingBalance, text, &hasClosing);
  if (!hasOpening && !hasClosing) return false;
  if (hasOpening) fields["opening_balance"] = opening;
  if (hasClosing) fields["closing_balance"] = closing;

  // The bank is the first of the first 12 lines, blank ones counted, that is a title-like line
  // containing "statement" or mentions BANK in any case and is under 80 bytes.
  forEachLine(text, 12, [&](std::string_view raw) {
    std::string_view line = uni::TrimSpace(raw);
    if (line.empty()) return false;
    bool titled = e.statementWord.Matches(line) && e.titleLine.Matches(line);
    bool bank = uni::ToUpper(line).find("BANK") != std::string::npos && line.size() < 80;
    if (!titled && !bank) return false;
    fields["bank"] = std::string(line);
    return true;
  });

  bool hasPeriod = false;
  std::string period = capture(e.statementPeriod, text, &hasPeriod);
  if (hasPeriod) fields["period"] = period;
  return true;
}

bool letterFields(std::string_view text, FieldMap& fields) {
  const Expressions& e = expr();
  platform::Match salutation;
  if (!e.salutation.FindFirst(text, &salutation) || !e.closing.Matches(text)) return false;
  fields["to"] = std::string(uni::TrimSpace(salutation.view(1)));
  bool hasSubject = false;
  std::string subject = capture(e.subject, text, &hasSubject);
  if (hasSubject) fields["subject"] = subject;
  forEachLine(text, 8, [&](std::string_view raw) {
    std::string_view line = uni::TrimSpace(raw);
    // The sender is the first non-blank line among the first 8, skipping lines whose first four
    // letters are "dear" in any case, so "DEAR Bob," is passed over.
    if (line.empty() || uni::ToLower(line.substr(0, 4)) == "dear") return false;
    fields["from"] = std::string(line);
    return true;
  });
  return true;
}

void documentMetaFields(std::string_view text, FieldMap& fields) {
  const Expressions& e = expr();
  forEachLine(text, 0, [&](std::string_view raw) {
    std::string_view line = uni::TrimSpace(raw);
    // The title is the first line with at least three letters of any script: "12 3" and "--" are
    // passed over, while "ÉtÉ" qualifies. If no line has three letters, no title is set.
    if (e.letters.FindAll(line, 3).size() < 3) return false;
    fields["title"] = std::string(line);
    return true;
  });
  bool hasAuthor = false;
  std::string author = capture(e.author, text, &hasAuthor);
  if (hasAuthor) fields["author"] = author;
}

}  // namespace

FieldMap ClassifyDocument(std::string_view text, const FieldMap& fields, bool medical) {
  FieldMap out = fields;
  std::string type;
  // These checks read the given fields, not the copy. Without the medical flag, patient fields
  // alone do not decide the type, and a set total still makes a bill.
  if (medical && hasMedicalSignal(fields)) {
    type = "medical_record";
  } else if (documentLooksLikeBill(fields)) {
    if (!value(fields, "invoice_number").empty()) {
      type = "invoice";
    } else {
      // Without an invoice number, the whole word "receipt" anywhere in the text makes a receipt;
      // "receipts" does not match.
      type = expr().receiptWord.Matches(text) ? "receipt" : "invoice";
    }
  } else if (bankStatementFields(text, out)) {
    type = "bank_statement";
  } else if (letterFields(text, out)) {
    type = "letter";
  } else {
    documentMetaFields(text, out);
    type = "document";
  }
  out["document_type"] = type;
  return out;
}

}  // namespace docpipeline
