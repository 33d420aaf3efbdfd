// Field post-processing: turns the resolved field values of the pipeline into the fields a
// caller shows. Values are trimmed, the six date fields are rewritten to year-month-day with
// the written form kept under a "<field>_on_document" key, and an untrustworthy vendor is
// removed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace docpipeline {

// Field key to value. Kept sorted by key bytes, which is also the order JSON writes maps in.
using FieldMap = std::map<std::string, std::string>;

// Changes the map in place and returns the notes to show the user (in date-pair order).
// Trims every value; rewrites date, due_date, dob, dos, admitted and discharged to YYYY-MM-DD
// when the written form can be read, storing the written form under <field>_on_document when
// the two differ; removes `vendor` when neither invoice_number nor total is set, or when the
// vendor reads like a document title ("Monthly Statement"). A numeric date that names no real
// day (13/05/2024, 02/30/2024) stays exactly as written, without a note or a twin key.
std::vector<std::string> PostProcessFields(FieldMap& fields);

// The date as YYYY-MM-DD and a note (empty when there is nothing to say). Reads YYYY-MM-DD of a
// real day, "March 5, 2024", "Mar 5, 2024", "Mar. 5, 2024" (any case) and M/D/YY(YY), where a
// two-digit year gets 2000 added and an order that could be read both ways gets the US-order
// note. Anything else, impossible days included, comes back trimmed and unchanged, no note.
std::pair<std::string, std::string> normalizeDateString(std::string_view value);

// Trims white space, then drops every trailing " ." ("ACME CORP . ." gives "ACME CORP").
std::string trimFieldValue(std::string_view value);

// True when invoice_number or total holds a non-blank value.
bool documentLooksLikeBill(const FieldMap& fields);

// True when a vendor value looks like a document title (report, statement, invoice, ...) or
// ends in " .", unless it carries a company marker (SUPPLY, ELECTRIC, INC., " LLC").
bool isDocumentTitleVendor(std::string_view value);

}  // namespace docpipeline
