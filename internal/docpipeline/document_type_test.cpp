/*
 * Checks ClassifyDocument end to end: a case table for the chosen type, that the caller's map is
 * not changed, and the fields added for a bank statement, a letter and a plain document. Expected
 * maps are compared whole, so any extra or missing key fails a test.
 */
#include "internal/docpipeline/document_type.h"

#include <gtest/gtest.h>

namespace docpipeline {
namespace {

TEST(ClassifyDocument, Types) {
  struct Case {
    const char* name;
    std::string text;
    FieldMap fields;
    bool medical;
    std::string want;
  };
  // Blank values count as absent, so " " and "" make no bill. icd10 is not one of the medical
  // keys, so even with the flag set that case falls through to "document".
  const std::vector<Case> cases = {
      {"invoice number", "anything", {{"invoice_number", "A-1"}}, false, "invoice"},
      {"total with receipt word", "Your RECEIPT\nTotal 1.00", {{"total", "1.00"}}, false, "receipt"},
      {"total without receipt word", "Your slip\nTotal 1.00", {{"total", "1.00"}}, false, "invoice"},
      {"receipt inside a word", "receipts\nTotal 1.00", {{"total", "1.00"}}, false, "invoice"},
      {"patient with medical flag",
       "x",
       {{"patient_name", "Jane"}, {"total", "1.00"}},
       true,
       "medical_record"},
      {"patient without medical flag", "x", {{"patient_name", "Jane"}, {"total", "1.00"}}, false, "invoice"},
      {"icd10 is no medical signal", "x", {{"icd10", "J18.9"}}, true, "document"},
      {"blank bill fields", "x", {{"invoice_number", " "}, {"total", ""}}, false, "document"},
      {"statement word without balances", "Account statement\nnothing else", {}, false, "document"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ClassifyDocument(tc.text, tc.fields, tc.medical).at("document_type"), tc.want);
  }
}

// Only document_type is added to the copy; the input map keeps its single entry.
TEST(ClassifyDocument, LeavesTheGivenMapAlone) {
  FieldMap in{{"total", "1.00"}};
  auto out = ClassifyDocument("Total 1.00", in, false);
  EXPECT_EQ(in, (FieldMap{{"total", "1.00"}}));
  EXPECT_EQ(out, (FieldMap{{"document_type", "invoice"}, {"total", "1.00"}}));
}

TEST(ClassifyDocument, BankStatement) {
  std::string text =
      "First Example Bank\nAccount Statement\nStatement period March 2024\nOpening balance: $1,000.00\n"
      "Closing balance: 900.00\n";
  // "First Example Bank" is taken as the bank because it contains BANK, and the dollar sign stays
  // outside the captured opening balance.
  EXPECT_EQ(ClassifyDocument(text, {}, false), (FieldMap{{"bank", "First Example Bank"},
                                                         {"closing_balance", "900.00"},
                                                         {"document_type", "bank_statement"},
                                                         {"opening_balance", "1,000.00"},
                                                         {"period", "March 2024"}}));
  // Only one balance, a titled statement line as the bank, a numeric period.
  EXPECT_EQ(
      ClassifyDocument("\n\nQuarterly Statement\nStatement for 3/31/2024\nEnding balance 12.50", {}, false),
      (FieldMap{{"bank", "Quarterly Statement"},
                {"closing_balance", "12.50"},
                {"document_type", "bank_statement"},
                {"period", "3/31/2024"}}));
}

TEST(ClassifyDocument, Letter) {
  std::string letter =
      "Order Desk\n12 Main St\n\nDear Customer,\nSubject: Your order\nThanks.\nSincerely,\nSales";
  EXPECT_EQ(ClassifyDocument(letter, {}, false), (FieldMap{{"document_type", "letter"},
                                                           {"from", "Order Desk"},
                                                           {"subject", "Your order"},
                                                           {"to", "Customer"}}));
  // Without a closing line the letter test fails, and with no balance the statement test fails
  // too, so the type falls to document.
  std::string noClosing = "Order Desk\n12 Main St\n\nDear Customer,\nSubject: Your order\nThanks.\nSales";
  EXPECT_EQ(ClassifyDocument(noClosing, {}, false).at("document_type"), "document");
  // The sender skips a leading salutation line.
  EXPECT_EQ(ClassifyDocument("DEAR Bob,\nFrom the desk\nRegards", {}, false).at("from"), "From the desk");
}

TEST(ClassifyDocument, PlainDocumentTitleAndAuthor) {
  // The first two lines have fewer than three letters, so "Annual Report" becomes the title; "By:"
  // supplies the author.
  EXPECT_EQ(ClassifyDocument("--\n12 3\nAnnual Report\nBy: Jane Smith\n", {}, false),
            (FieldMap{{"author", "Jane Smith"}, {"document_type", "document"}, {"title", "Annual Report"}}));
  // No line has three letters and there is no author line, so document_type is the only key added.
  EXPECT_EQ(ClassifyDocument("--\n\n12", {}, false), (FieldMap{{"document_type", "document"}}));
  // É counts as a letter, so this three-letter line is a title even though it has no ASCII
  // letters.
  EXPECT_EQ(ClassifyDocument("ÉtÉ\n", {}, false).at("title"), "ÉtÉ");
}

}  // namespace
}  // namespace docpipeline
