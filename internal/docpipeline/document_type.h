// Document typing: decides what kind of document a text is from its resolved fields and its
// text, and adds the fields that belong to that kind (balances, bank and period for a bank
// statement; addressee, subject and sender for a letter; title and author otherwise).
#pragma once

#include <string_view>

#include "internal/docpipeline/fields_postprocess.h"

namespace docpipeline {

// A copy of `fields` with `document_type` set to one of "medical_record" (only when `medical`
// is set and a patient_name, mrn, admitted, discharged, attending or npi value is present),
// "invoice", "receipt", "bank_statement", "letter" or "document", plus the fields of that type.
// The given map is left unchanged. Never fails.
FieldMap ClassifyDocument(std::string_view text, const FieldMap& fields, bool medical);

}  // namespace docpipeline
