#include "internal/docpipeline/pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/docpipeline/document_type.h"
#include "internal/docpipeline/pipeline_internal.h"
#include "internal/platform/compiler.h"

namespace docpipeline {
namespace {

using internal::ExtractCandidates;
using internal::filterMedicalResults;
using internal::Resolve;
using internal::Verify;

// Every test starts without CORVALEN_PACKS so the medical pack is only what the test asks for.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("CORVALEN_PACKS"); }
  void TearDown() override { unsetenv("CORVALEN_PACKS"); }
};

std::vector<Candidate> ofField(const std::vector<Candidate>& all, const std::string& field) {
  std::vector<Candidate> out;
  for (const auto& c : all) {
    if (c.field == field) out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Candidates

struct CandidateCase {
  std::string name;
  std::string text;
  std::string field;
  // Expected (value, source, confidence) of every candidate of the field, in order.
  std::vector<std::tuple<std::string, std::string, double>> want;
};

TEST_F(PipelineTest, CandidatesPerField) {
  const std::vector<CandidateCase> cases = {
      {"subtotal due is no total", "Subtotal due: 90.00", "total", {}},
      {"total due", "Total due: $1,234.56", "total", {{"1,234.56", "total_due_labeled", 0.9}}},
      {"balance due is no total", "Balance due $0.00", "total", {}},
      {"balance due", "Balance due $0.00", "amount_due", {{"0.00", "amount_due_labeled", 0.9}}},
      {"trailing minus is part of the amount", "Total: 45.00-", "total", {{"45.00-", "total_labeled", 0.84}}},
      {"due date", "Payment due date: 03/15/2024", "due_date", {{"03/15/2024", "due_date_labeled", 0.82}}},
      {"due date is no document date", "Payment due date: 03/15/2024", "date", {}},
      {"due date also looks like a birth date",
       "Payment due date: 03/15/2024",
       "dob",
       {{"03/15/2024", "dob_slash", 0.55}}},
      {"hyphenated number is no zip", "555-12345", "zip", {}},
      {"zip after a town", "Springfield 12345", "zip", {{"12345", "zip", 0.65}}},
      {"invoice details has no digit", "Invoice details\n", "invoice_number", {}},
      {"31-character invoice number", "Invoice # A123456789012345678901234567890\n", "invoice_number", {}},
      {"30-character invoice number",
       "Invoice # A12345678901234567890123456789\n",
       "invoice_number",
       {{"A12345678901234567890123456789", "invoice_number_labeled", 0.88}}},
      {"banner first line",
       "ACME HARDWARE\nsomething else",
       "vendor",
       {{"ACME HARDWARE", "vendor_first_line", 0.77}, {"ACME HARDWARE", "vendor_banner", 0.74}}},
      {"first line INVOICE", "INVOICE\nsomething", "vendor", {}},
      {"a country on its own line", "United States\nsomething", "vendor", {}},
      {"a country in capitals with a stop", "UNITED KINGDOM.\nsomething", "vendor", {}},
      {"a country inside a name stays a vendor",
       "Canada Post\nnotes",
       "vendor",
       {{"Canada Post", "vendor_first_line", 0.77}}},
      {"discharge summary banner", "notes:\nDISCHARGE SUMMARY\n", "vendor", {}},
      {"mixed-case line after the first", "notes:\nAcme Hardware\n", "vendor", {}},
      {"mixed-case first line",
       "Acme Hardware\nnotes",
       "vendor",
       {{"Acme Hardware", "vendor_first_line", 0.77}}},
      {"phone", "Call (555) 123-4567 now", "phone", {{"(555) 123-4567", "phone", 0.82}}},
      {"email", "mail bob.smith@example.com today", "email", {{"bob.smith@example.com", "email", 0.88}}},
      {"ssn", "SSN 123-45-6789", "ssn", {{"123-45-6789", "ssn_canonical", 0.9}}},
      {"ssn without dashes", "SSN: 123456789", "ssn", {{"123456789", "ssn_nodash", 0.55}}},
      {"inline invoice",
       "Invoice 2024-77\n",
       "invoice_number",
       {{"2024-77", "invoice_number_labeled", 0.88}, {"2024-77", "invoice_number_inline", 0.87}}},
      {"vendor label", "Vendor: Bolt Supply Co\n", "vendor", {{"Bolt Supply Co", "vendor_labeled", 0.8}}},
      {"customer on the next line",
       "notes\nBill To:\n  Jane Doe\n",
       "customer",
       {{"Jane Doe", "customer_labeled", 0.78}}},
      {"address",
       "notes\nAddress: 12 Main Street, Springfield\n",
       "address",
       {{"12 Main Street, Springfield", "address_labeled", 0.75}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ofField(ExtractCandidates(tc.text, {}), tc.field);
    ASSERT_EQ(got.size(), tc.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].value, std::get<0>(tc.want[i]));
      EXPECT_EQ(got[i].source, std::get<1>(tc.want[i]));
      EXPECT_EQ(got[i].confidence, std::get<2>(tc.want[i]));
    }
  }
}

TEST_F(PipelineTest, EmptyOrPlainTextHasNoCandidates) {
  EXPECT_TRUE(ExtractCandidates("", {}).empty());
  EXPECT_TRUE(ExtractCandidates("nothing to see here", {}).empty());
}

TEST_F(PipelineTest, CandidatesComeInRowThenTextOrderWithValueSpans) {
  std::string text = "Payment due date: 03/15/2024";
  auto got = ExtractCandidates(text, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].field, "dob");  // row 7 comes before row 22
  EXPECT_EQ(got[1].field, "due_date");
  EXPECT_EQ(got[1].span, (std::array<int64_t, 2>{18, 28}));
  EXPECT_EQ(text.substr(18, 10), got[1].value);

  auto totals = ofField(ExtractCandidates("Total: 1.00\nTotal: 2.00\n", {}), "total");
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].value, "1.00");
  EXPECT_EQ(totals[1].value, "2.00");
}

TEST_F(PipelineTest, MedicalRowsRunOnlyWithTheMedicalPack) {
  EXPECT_EQ(ofField(ExtractCandidates("MRN: AB-1234", {"medical"}), "mrn").size(), 1u);
  EXPECT_EQ(ofField(ExtractCandidates("MRN: AB-1234", {"medical"}), "mrn")[0].value, "AB-1234");
  EXPECT_TRUE(ofField(ExtractCandidates("MRN: AB-1234", {}), "mrn").empty());
  EXPECT_TRUE(ofField(ExtractCandidates("MRN: AB-1234", {"tax"}), "mrn").empty());

  auto pt = ofField(ExtractCandidates("Patient: Jane Roe  MRN: 12345\n", {"medical"}), "patient_name");
  ASSERT_EQ(pt.size(), 1u);
  EXPECT_EQ(pt[0].value, "Jane Roe");
}

TEST_F(PipelineTest, HasMedicalPack) {
  struct Case {
    std::vector<std::string> packs;
    const char* env;  // nullptr: unset
    bool want;
  };
  const std::vector<Case> cases = {
      {{"Medical "}, nullptr, true}, {{"tax, medical"}, nullptr, true},
      {{"med"}, nullptr, false},     {{"med"}, "", false},
      {{}, nullptr, false},          {{}, " MEDICAL ", true},
      {{"other"}, "medical", true},  {{"other"}, "tax,Medical", true},
      {{"other"}, "tax", false},
  };
  for (const auto& tc : cases) {
    if (tc.env) {
      setenv("CORVALEN_PACKS", tc.env, 1);
    } else {
      unsetenv("CORVALEN_PACKS");
    }
    EXPECT_EQ(HasMedicalPack(tc.packs), tc.want)
        << (tc.packs.empty() ? "" : tc.packs[0]) << " env=" << (tc.env ? tc.env : "(unset)");
  }
}

// ---------------------------------------------------------------------------------------------
// Verification and resolution

Candidate cand(std::string field, std::string value, double conf, int64_t start = 0, int64_t end = 0,
               std::string source = "src") {
  return Candidate{std::move(field), std::move(value), conf, {start, end}, std::move(source)};
}

TEST_F(PipelineTest, VerifyAndResolveEdgeCases) {
  {
    SCOPED_TRACE("no candidates");
    auto v = Verify({});
    EXPECT_EQ(v.status, "valid");
    EXPECT_TRUE(v.conflicts.empty());
    auto r = Resolve(v);
    EXPECT_TRUE(r.entities.empty());
    EXPECT_EQ(r.summary, "Resolved 0 field(s)");
  }
  {
    SCOPED_TRACE("all below the floor");
    auto v = Verify({cand("dob", "01/02/2000", 0.55)});
    EXPECT_EQ(v.status, "invalid");
    EXPECT_EQ(v.conflicts, std::vector<std::string>{"all candidates below confidence threshold"});
    EXPECT_TRUE(Resolve(v).entities.empty());
  }
  {
    SCOPED_TRACE("values equal up to spaces and case");
    auto v = Verify({cand("invoice_number", "INV-1001", 0.88, 0, 8, "a"),
                     cand("invoice_number", "inv - 1001", 0.86, 20, 30, "b")});
    EXPECT_EQ(v.status, "valid");
    EXPECT_TRUE(v.conflicts.empty());
    ASSERT_EQ(v.verified.size(), 1u);
    EXPECT_EQ(v.verified[0].value, "INV-1001");
  }
  {
    SCOPED_TRACE("lower-casing is Unicode-aware");
    auto v = Verify({cand("vendor", "ÉCOLE", 0.8), cand("vendor", "école", 0.8)});
    EXPECT_TRUE(v.conflicts.empty());
  }
  {
    SCOPED_TRACE("two invoice numbers within 0.02");
    auto v = Verify({cand("invoice_number", "A-100", 0.88, 0, 5, "invoice_number_labeled"),
                     cand("invoice_number", "B-200", 0.86, 10, 15, "invoice_number_hash")});
    EXPECT_EQ(v.status, "ambiguous");
    EXPECT_EQ(v.conflicts,
              std::vector<std::string>{
                  R"(field "invoice_number" has 2 distinct candidates: "A-100"(88%), "B-200"(86%))"});
    auto r = Resolve(v);
    ASSERT_EQ(r.entities.size(), 1u);
    EXPECT_EQ(r.entities[0].value, "B-200");
    EXPECT_EQ(r.entities[0].confidence, 0.86);
    EXPECT_FALSE(r.entities[0].needs_review);
    EXPECT_EQ(r.entities[0].sources,
              (std::vector<std::string>{"invoice_number_labeled", "invoice_number_hash"}));
    EXPECT_TRUE(r.ambiguous_keys.empty());
  }
  {
    SCOPED_TRACE("two totals far apart");
    auto v = Verify({cand("total", "1,200.00", 0.9, 0, 8), cand("total", "1,100.00", 0.84, 20, 28)});
    auto r = Resolve(v);
    ASSERT_EQ(r.entities.size(), 1u);
    EXPECT_EQ(r.entities[0].value, "1,200.00");
    EXPECT_TRUE(r.entities[0].needs_review);
    EXPECT_EQ(r.ambiguous_keys, std::vector<std::string>{"total"});
    EXPECT_EQ(r.summary,
              "Resolved 1 field(s); 1 ambiguous (needs review): total; verification reported conflicts");
  }
  {
    SCOPED_TRACE("0.9 and 0.88 are within 0.02");
    auto r = Resolve(Verify({cand("total", "10.00", 0.9, 0, 5), cand("total", "11.00", 0.88, 10, 15)}));
    EXPECT_EQ(r.entities[0].value, "11.00");
    EXPECT_FALSE(r.entities[0].needs_review);
  }
  {
    SCOPED_TRACE("vendors: higher confidence wins with review");
    auto r = Resolve(Verify({cand("vendor", "Beta", 0.77, 0, 4), cand("vendor", "Alpha", 0.8, 10, 15)}));
    EXPECT_EQ(r.entities[0].value, "Alpha");
    EXPECT_TRUE(r.entities[0].needs_review);
  }
  {
    SCOPED_TRACE("vendors: equal confidence, earlier start wins with review");
    auto r = Resolve(Verify({cand("vendor", "Later", 0.78, 30, 35), cand("vendor", "Earlier", 0.78, 5, 12)}));
    EXPECT_EQ(r.entities[0].value, "Earlier");
    EXPECT_TRUE(r.entities[0].needs_review);
  }
  {
    SCOPED_TRACE("four distinct values");
    auto v = Verify({cand("zip", "11111", 0.65, 0, 5), cand("zip", "22222", 0.65, 10, 15),
                     cand("zip", "33333", 0.65, 20, 25), cand("zip", "44444", 0.65, 30, 35)});
    EXPECT_EQ(v.conflicts,
              std::vector<std::string>{
                  R"(field "zip" has 4 distinct candidates, none clear (e.g. "11111", "22222", "33333"))"});
  }
}

TEST_F(PipelineTest, SpanOverlapMessagesFollowCandidateOrder) {
  // Pairs come in (i, j) order over the list as given, duplicates included; same-field pairs
  // and touching spans are no overlap; an empty span overlaps what strictly contains it.
  std::vector<Candidate> in = {
      cand("a", "x\"1", 0.9, 10, 20),  // 0
      cand("b", "two", 0.9, 0, 12),    // 1: overlaps 0
      cand("a", "x\"1", 0.9, 10, 20),  // 2: duplicate of 0, overlaps 1 (and 0 by field: same, skipped)
      cand("c", "tail", 0.9, 20, 25),  // 3: touches 0 and 2 only
      cand("c", "pt", 0.9, 15, 15),    // 4: empty, inside 0 and 2
  };
  auto v = Verify(in);
  std::vector<std::string> overlaps;
  for (const auto& c : v.conflicts) {
    if (c.rfind("span overlap:", 0) == 0) overlaps.push_back(c);
  }
  EXPECT_EQ(overlaps, (std::vector<std::string>{
                          R"(span overlap: "x\"1"(a) overlaps "two"(b) at [0,20])",
                          R"(span overlap: "x\"1"(a) overlaps "pt"(c) at [15,20])",
                          R"(span overlap: "two"(b) overlaps "x\"1"(a) at [10,12])",
                          R"(span overlap: "x\"1"(a) overlaps "pt"(c) at [15,20])",
                      }));
}

// A long text overlaps at most places: a few hundred overlaps are named, the rest counted.
TEST_F(PipelineTest, SpanOverlapsPastAFewHundredAreCounted) {
  std::vector<Candidate> in;
  for (int i = 0; i < 1000; ++i) {
    CORVALEN_FALSE_RESTRICT_BEGIN
    in.push_back(cand("a", "v" + std::to_string(i), 0.9, i * 10, i * 10 + 6));
    in.push_back(cand("b", "w" + std::to_string(i), 0.9, i * 10 + 3, i * 10 + 8));
    CORVALEN_FALSE_RESTRICT_END
  }
  auto v = Verify(in);
  std::vector<std::string> overlaps;
  for (const auto& c : v.conflicts) {
    if (c.rfind("span overlap:", 0) == 0) overlaps.push_back(c);
  }
  ASSERT_EQ(overlaps.size(), 301u);
  EXPECT_EQ(overlaps[0], R"(span overlap: "v0"(a) overlaps "w0"(b) at [3,6])");
  EXPECT_EQ(overlaps.back(), "span overlap: \u2026 and 700 more");
}

TEST_F(PipelineTest, VerifyStaysFastOnManyCandidates) {
  // 200,000 candidates of one field with distinct values and disjoint spans: the merge and the
  // overlap sweep must not compare every pair (that would be 2e10 comparisons).
  std::vector<Candidate> in;
  for (int i = 0; i < 200000; ++i)
    in.push_back(cand("zip", std::to_string(10000 + i), 0.65, i * 10, i * 10 + 5));
  in.push_back(cand("date", "x", 0.8, 12, 18));  // overlaps exactly one zip
  auto v = Verify(in);
  ASSERT_EQ(v.conflicts.size(), 2u);
  EXPECT_EQ(v.conflicts[1], R"(span overlap: "10001"(zip) overlaps "x"(date) at [12,15])");
}

TEST_F(PipelineTest, ProcessedFieldMapHonoursAmbiguousKeys) {
  auto r = Resolve(Verify({cand("total", "1,200.00", 0.9, 0, 8), cand("total", "1,100.00", 0.84, 20, 28),
                           cand("invoice_number", "A-1", 0.88, 40, 43)}));
  EXPECT_EQ(r.ToProcessedFieldMap(false).fields, (FieldMap{{"invoice_number", "A-1"}}));
  EXPECT_EQ(r.ToProcessedFieldMap(true).fields, (FieldMap{{"invoice_number", "A-1"}, {"total", "1,200.00"}}));
  EXPECT_EQ(r.ToFieldMap(true), r.ToProcessedFieldMap(true).fields);
}

TEST_F(PipelineTest, MedicalFilterKeepsSummary) {
  PipelineResult r;
  r.entities = {{"mrn", "AB-1234", 0.8, {"llm_MRN"}, true}, {"total", "1.00", 0.9, {"total_labeled"}, false}};
  r.ambiguous_keys = {"mrn"};
  r.summary = "Resolved 2 field(s); 1 ambiguous (needs review): mrn";
  auto f = filterMedicalResults(r);
  ASSERT_EQ(f.entities.size(), 1u);
  EXPECT_EQ(f.entities[0].field, "total");
  EXPECT_TRUE(f.ambiguous_keys.empty());
  EXPECT_EQ(f.summary, r.summary);
  EXPECT_TRUE(IsMedicalField("Patient_Name"));
  EXPECT_FALSE(IsMedicalField("vendor"));
}

TEST_F(PipelineTest, EntityJson) {
  EXPECT_EQ(platform::json::Marshal(ToJson(ResolvedEntity{"total", "8.37", 0.88, {"total_charged"}, false})),
            R"({"field":"total","value":"8.37","confidence":0.88,"sources":["total_charged"]})");
  EXPECT_EQ(platform::json::Marshal(ToJson(ResolvedEntity{"total", "8.37", 0.9, {"a", "b"}, true})),
            R"({"field":"total","value":"8.37","confidence":0.9,"sources":["a","b"],"needs_review":true})");
}

// ---------------------------------------------------------------------------------------------
// The whole road, as the parse service runs it

struct Parsed {
  PipelineRun run;
  ProcessedFields processed;
  FieldMap fields;  // after classification
};

Parsed parse(const std::string& text, const std::vector<std::string>& packs) {
  Parsed p;
  p.run = RunWithEngine(Context::Background(), nullptr, text, false, packs);
  p.processed = p.run.result.ToProcessedFieldMap(true);
  p.fields = ClassifyDocument(text, p.processed.fields, HasMedicalPack(packs));
  return p;
}

const ResolvedEntity* entity(const PipelineRun& run, const std::string& field) {
  for (const auto& e : run.result.entities) {
    if (e.field == field) return &e;
  }
  return nullptr;
}

TEST_F(PipelineTest, Invoice) {
  std::string text = "BOLT & NUT CO\nInvoice #: A-1001\nDate: 03/04/2024\nTotal Due: $1,234.56\n";
  auto p = parse(text, {});
  EXPECT_EQ(p.fields, (FieldMap{{"date", "2024-03-04"},
                                {"date_on_document", "03/04/2024"},
                                {"document_type", "invoice"},
                                {"invoice_number", "A-1001"},
                                {"total", "1,234.56"},
                                {"vendor", "BOLT & NUT CO"}}));
  EXPECT_EQ(
      p.processed.notes,
      std::vector<std::string>{
          R"(date "03/04/2024" was read as month/day/year (US order); change it on the document if that is wrong)"});
  EXPECT_EQ(p.run.verification.status, "ambiguous");
  EXPECT_EQ(
      p.run.verification.conflicts,
      std::vector<std::string>{R"(span overlap: "03/04/2024"(dob) overlaps "03/04/2024"(date) at [38,48])"});
  ASSERT_NE(entity(p.run, "date"), nullptr);
  EXPECT_EQ(entity(p.run, "date")->value, "03/04/2024");  // entities keep the written form
  EXPECT_EQ(entity(p.run, "vendor")->sources, std::vector<std::string>{"vendor_first_line"});
  EXPECT_TRUE(p.run.result.ambiguous_keys.empty());
  EXPECT_EQ(p.run.result.summary, "Resolved 4 field(s); verification reported conflicts");
}

TEST_F(PipelineTest, ReceiptWithoutTheWordReceiptIsTypedInvoice) {
  // The receipt word must occur in the text for a bill without an invoice number to be a
  // receipt; this till slip never says it.
  std::string text =
      "Corner Cafe\n12 Elm St\nDate: March 5, 2024\nLatte 4.50\nSubtotal 7.75\nTotal 8.37\nTotal charged to "
      "VISA: $8.37";
  auto p = parse(text, {});
  EXPECT_EQ(p.run.verification.status, "valid");
  EXPECT_EQ(p.fields.at("date"), "2024-03-05");
  EXPECT_EQ(p.fields.at("date_on_document"), "March 5, 2024");
  EXPECT_EQ(p.fields.at("total"), "8.37");
  EXPECT_EQ(p.fields.at("vendor"), "Corner Cafe");
  EXPECT_EQ(p.fields.at("document_type"), "invoice");
  EXPECT_TRUE(p.processed.notes.empty());
  EXPECT_EQ(entity(p.run, "total")->sources, std::vector<std::string>{"total_charged"});

  auto withWord = parse(text + "\nKeep this receipt.", {});
  EXPECT_EQ(withWord.fields.at("document_type"), "receipt");
  EXPECT_EQ(withWord.fields.at("total"), "8.37");
  EXPECT_EQ(withWord.fields.at("date"), "2024-03-05");
  EXPECT_EQ(withWord.fields.at("vendor"), "Corner Cafe");
  EXPECT_EQ(withWord.run.verification.status, "valid");
}

// What a document costs is its total; what is still to pay is its own field, and stands for
// the total only where none is written; a minus after the amount is its sign.
TEST_F(PipelineTest, TotalIsWhatTheDocumentCosts) {
  struct Case {
    const char* name;
    std::string text;
    const char* total;      // nullptr: no total
    const char* amountDue;  // nullptr: no amount due
    bool totalNeedsReview;
  };
  const std::vector<Case> cases = {
      {"paid receipt keeps its zero due apart",
       "Bright Smile Dental\nReceipt #: 4471\nDate: 03/12/2024\nCleaning 245.00\nTotal $245.00\n"
       "Paid by Visa $245.00\nBalance due $0.00\n",
       "245.00", "0.00", false},
      {"part paid invoice", "Invoice #: 12\nTotal: 300.00\nDeposit paid 100.00\nAmount due: 200.00\n",
       "300.00", "200.00", false},
      {"bill that only says what is due", "Invoice #: 77\nAmount due: $120.00\n", "120.00", "120.00", false},
      {"total due is a total", "Invoice #: 5\nTotal due: $1,234.56\n", "1,234.56", nullptr, false},
      {"credit note with a trailing minus", "CREDIT NOTE\nCredit #: CN-9\nTotal: 45.00-\n", "-45.00", nullptr,
       false},
      {"credit note whose due carries the minus", "Credit note 3\nBalance due: 45.00-\n", "-45.00", "-45.00",
       false},
      {"a dash before a range is no sign", "Invoice #: 8\nTotal: 10.00-12.00\n", "10.00", nullptr, false},
      {"a dash between two dollar amounts is a range",
       "Skip hire quote\nTotal $120.00-$150.00 depending on waste volume\n", "120.00", nullptr, false},
      {"a spaced dash between two amounts is a range", "Quote #: 4\nTotal: 120.00 - 150.00\n", "120.00",
       nullptr, false},
      // What a paid receipt says was paid is what it cost; its zero due is never the total.
      {"amount paid with the card beside it",
       "Bright Dental Care\nCleaning $245.00\nAmount paid (Visa ****1234): $245.00\nBalance due: $0.00\n",
       "245.00", "0.00", false},
      {"total paid", "City Clinic\nVisit 245.00\nTotal paid: $245.00\n", "245.00", nullptr, false},
      {"amount charged", "Corner Pharmacy\nAmount charged: $80.00\n", "80.00", nullptr, false},
      {"paid", "Parking receipt\nPaid: $12.50\n", "12.50", nullptr, false},
      {"payment total", "Online order 77\nPayment total: $60.00\n", "60.00", nullptr, false},
      {"a deposit paid is no total", "Invoice #: 9\nDeposit paid 100.00\nAmount due: 200.00\n", "200.00",
       "200.00", false},
      {"a zero total due after a payment",
       "Invoice #: 21\nTotal: $120.00\nPayment -$120.00\nTotal due: $0.00\n", "120.00", nullptr, false},
      {"a zero amount due alone is no total", "Invoice #: 22\nBalance due: $0.00\n", nullptr, "0.00", false},
      // A bill that carries an unpaid earlier balance cost its current charges.
      {"current charges beside an arrear",
       "City Water\nAccount 5521\nPrevious balance (unpaid) $120.00\nCurrent charges $95.40\n"
       "Amount due: $215.40\n",
       "95.40", "215.40", false},
      // A credit note writes its total negative.
      {"credit note in parentheses", "CREDIT NOTE\nCredit note #: CN-12\nDate: 03/09/2024\nTotal: (45.00)\n",
       "-45.00", nullptr, false},
      {"credit note with a minus", "CREDIT NOTE\nDate: 03/09/2024\nTotal: -45.00\n", "-45.00", nullptr,
       false},
      {"credit note with a minus before the dollar", "Credit memo\nTotal: -$45.00\n", "-45.00", nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.text, {});
    auto field = [&](const char* key) -> const char* {
      auto it = p.fields.find(key);
      return it == p.fields.end() ? nullptr : it->second.c_str();
    };
    if (c.total == nullptr) {
      EXPECT_EQ(field("total"), nullptr);
    } else {
      ASSERT_NE(field("total"), nullptr);
      EXPECT_STREQ(field("total"), c.total);
      ASSERT_NE(entity(p.run, "total"), nullptr);
      EXPECT_EQ(entity(p.run, "total")->value, c.total);  // the entity and the field agree
      EXPECT_EQ(entity(p.run, "total")->needs_review, c.totalNeedsReview);
    }
    if (c.amountDue == nullptr) {
      EXPECT_EQ(field("amount_due"), nullptr);
    } else {
      ASSERT_NE(field("amount_due"), nullptr);
      EXPECT_STREQ(field("amount_due"), c.amountDue);
    }
  }
}

// A credit note is a bill with its date, whatever way its negative total is written.
TEST_F(PipelineTest, CreditNoteIsABillWithItsDate) {
  for (const char* total : {"Total: (45.00)", "Total: -45.00", "Total: 45.00-"}) {
    SCOPED_TRACE(total);
    auto p = parse(
        std::string("Harbor Hardware\nCREDIT NOTE\nDate: 03/09/2024\nReturned bolts\n") + total + "\n", {});
    EXPECT_EQ(p.fields["document_type"], "invoice");
    EXPECT_EQ(p.fields["total"], "-45.00");
    EXPECT_EQ(p.fields["date"], "2024-03-09");
  }
}

TEST_F(PipelineTest, BankStatementKeepsVendorOnlyAsEntity) {
  std::string text =
      "First Example Bank\nAccount Statement\nStatement period March 2024\nOpening balance: $1,000.00\n"
      "Closing balance: 900.00\n";
  auto p = parse(text, {});
  ASSERT_NE(entity(p.run, "vendor"), nullptr);
  EXPECT_EQ(entity(p.run, "vendor")->value, "First Example Bank");
  EXPECT_EQ(p.fields, (FieldMap{{"bank", "First Example Bank"},
                                {"closing_balance", "900.00"},
                                {"document_type", "bank_statement"},
                                {"opening_balance", "1,000.00"},
                                {"period", "March 2024"}}));
}

TEST_F(PipelineTest, MedicalNoteNeedsTheMedicalPack) {
  std::string text =
      "Patient: Jane Roe  MRN: AB-1234\nAdmitted: 03/01/2024\nDischarged: 03/05/2024\nAttending: Dr. Smith\n"
      "Diagnosis: J18.9 pneumonia\n";
  auto with = parse(text, {"medical"});
  EXPECT_EQ(with.fields.at("document_type"), "medical_record");
  EXPECT_EQ(with.fields.at("patient_name"), "Jane Roe");
  EXPECT_EQ(with.fields.at("mrn"), "AB-1234");
  EXPECT_EQ(with.fields.at("admitted"), "2024-03-01");
  EXPECT_EQ(with.fields.at("admitted_on_document"), "03/01/2024");
  EXPECT_EQ(with.fields.at("icd10"), "J18.9");

  auto without = parse(text, {});
  EXPECT_EQ(without.fields.at("document_type"), "document");
  EXPECT_EQ(without.fields.count("patient_name"), 0u);
  for (const auto& e : without.run.result.entities) EXPECT_FALSE(IsMedicalField(e.field)) << e.field;

  setenv("CORVALEN_PACKS", "medical", 1);
  EXPECT_EQ(parse(text, {}).fields.at("document_type"), "medical_record");
}

// ---------------------------------------------------------------------------------------------
// Fields that are never confidently wrong: real-shaped texts, and what each must give ("" means
// the rules cannot know, so the field stays empty).

struct SureCase {
  std::string name;
  std::string text;
  std::string field;
  std::string want;
};

TEST_F(PipelineTest, LabelsHeadingsAndTablesAreNotFields) {
  const SureCase cases[] = {
      {"banking banner under the company line",
       "NORTHWIND TRADERS\nIBAN\nDE89 3704 0044 0532 0130 00\nTotal: 12.00\n", "vendor", "NORTHWIND TRADERS"},
      {"tax label banners tie with the company", "VAT\nCST\nNORTHWIND TRADERS\nInvoice 4411\nTotal: 12.00\n",
       "vendor", "NORTHWIND TRADERS"},
      {"column label with a currency", "EUR TTC\nInvoice 4411\nTotal: 12.00\n", "vendor", ""},
      {"SWIFT code line", "SWIFT Code\nInvoice 4411\nTotal: 12.00\n", "vendor", ""},
      {"a label word inside a name is no label", "PIRATE BOOKS\nInvoice 4411\nTotal: 12.00\n", "vendor",
       "PIRATE BOOKS"},
      {"title line over the company line", "TAX INVOICE\nACME TOOLS\nInvoice 4411\nTotal: 12.00\n", "vendor",
       "ACME TOOLS"},
      {"invoice number that is a rate", "Tax invoice\n7% VAT\nTotal: 12.00\n", "invoice_number", ""},
      {"invoice number still read", "Invoice 4411\nTotal: 12.00\n", "invoice_number", "4411"},
      {"table header total over its cells", "Description\nQty\nTotal\n1.00\nWidget\n", "total", ""},
      {"table header on the line before", "Item Description Qty Price\nTotal\n1.00\n", "total", ""},
      {"label over its amount", "Subtotal 10.00\nTax 2.34\nTotal\n$ 12.34\n", "total", "12.34"},
      {"total beside a table", "Description Qty Price Amount\nWidget 1 10.00 10.00\nTotal 10.00\n", "total",
       "10.00"},
  };
  for (const SureCase& c : cases) {
    auto p = parse(c.text, {});
    auto it = p.fields.find(c.field);
    std::string got = it == p.fields.end() ? "" : it->second;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(PipelineTest, InvoiceNumbersHoldSlashesAndPoints) {
  // Lines as real invoices print them; "/" and "." inside a number are part of it.
  const SureCase cases[] = {
      {"slashes after digits", "Invoice number: 0999/09/2022\nTotal: 12.00\n", "invoice_number",
       "0999/09/2022"},
      {"slash after a dated number", "Invoice RE-20200620/508\nTotal: 12.00\n", "invoice_number",
       "RE-20200620/508"},
      {"letters before the first slash", "Invoice number: INV/2023/03/0008\nTotal: 12.00\n", "invoice_number",
       "INV/2023/03/0008"},
      {"points inside", "Invoice no. 2023.0417\nTotal: 12.00\n", "invoice_number", "2023.0417"},
      {"hash form", "INV # 2024/118 issued today\nTotal: 12.00\n", "invoice_number", "2024/118"},
      {"receipt number", "Receipt No. 77-118/B\nTotal: 12.00\n", "invoice_number", "77-118/B"},
      {"a stop after the number ends it", "Invoice 4411. Thank you\nTotal: 12.00\n", "invoice_number",
       "4411"},
      {"a slash before a space ends it", "Invoice 4411/ 12\nTotal: 12.00\n", "invoice_number", "4411"},
      {"dashes as before", "Invoice 2024-77\nTotal: 12.00\n", "invoice_number", "2024-77"},
      {"a date beside the word is no number", "INVOICE 03/15/2024\nTotal: 12.00\n", "invoice_number", ""},
      {"a dotted date neither", "Invoice 15.03.2024\nTotal: 12.00\n", "invoice_number", ""},
      {"a rate stays refused", "Invoice 12.5% discount\nTotal: 12.00\n", "invoice_number", ""},
      // A number stops where the number stops: no file ending, no following word, no address.
      {"a file ending is no part", "Invoice: INV-2024-001.pdf\nTotal: 12.00\n", "invoice_number",
       "INV-2024-001"},
      {"a file ending in capitals neither", "Invoice: INV-2024-001.PDF\nTotal: 12.00\n", "invoice_number",
       "INV-2024-001"},
      {"a word after a point", "Invoice No. 4411.Thank you\nTotal: 12.00\n", "invoice_number", "4411"},
      {"a word after a slash", "Invoice No. 4411/paid\nTotal: 12.00\n", "invoice_number", "4411"},
      {"an address is refused", "Receipt: shop.example.com/r/8812\nTotal: 12.00\n", "invoice_number", ""},
      {"an address in capitals too", "RECEIPT: SHOP2.EXAMPLE.COM/R/8812\nTotal: 12.00\n", "invoice_number",
       ""},
      {"a code part in capitals stays", "Invoice no. 2024.118.A\nTotal: 12.00\n", "invoice_number",
       "2024.118.A"},
  };
  for (const SureCase& c : cases) {
    auto p = parse(c.text, {});
    auto it = p.fields.find(c.field);
    std::string got = it == p.fields.end() ? "" : it->second;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(PipelineTest, DifferentValuesTiedAtTheTopNeedReview) {
  // Two totals from the same row, same confidence, different amounts: the result may show one,
  // but never as sure.
  auto p = parse("Total: 10.00\nTotal: 12.00\n", {});
  EXPECT_EQ(p.run.verification.status, "ambiguous");
  EXPECT_EQ(p.run.result.ambiguous_keys, std::vector<std::string>{"total"});
  ASSERT_NE(entity(p.run, "total"), nullptr);
  EXPECT_TRUE(entity(p.run, "total")->needs_review);
  // Within 0.02 but not tied: the written rule still picks without review.
  auto q = parse("Grand total: 1,200.00\nTotal charged $1,100.00\n", {});
  ASSERT_NE(entity(q.run, "total"), nullptr);
  EXPECT_EQ(entity(q.run, "total")->value, "1,100.00");
  EXPECT_FALSE(entity(q.run, "total")->needs_review);
}

}  // namespace
}  // namespace docpipeline

namespace docpipeline {
namespace {

// The pattern path without an engine resolves straight from its compact matches: the same
// conflicts, status, entities and summary as candidates verified and resolved one by one.
TEST(RunPatterns, SameAnswerAsCandidatesVerifiedAndResolved) {
  std::string many;
  for (int n = 0; n < 300; ++n) {
    many += "BOLT & NUT CO - INVOICE\nInvoice #: A-" + std::to_string(n % 7) + "\nDate: 0" +
            std::to_string(n % 9 + 1) + "/01/2024\nBill To: Customer " + std::to_string(n) +
            "\nPhone (555) 123-" + std::to_string(1000 + n % 13) + "  email billing" + std::to_string(n % 5) +
            "@example.com\nTotal Due: $" + std::to_string(100 + n % 3) +
            ".00\nTotal: " + std::to_string(100 + n % 3) + ".00\n\n";
  }
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> packs;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"one clear invoice", "ACME Ltd\nInvoice number: INV-1001\nDate: 2024-03-01\nTotal: 120.00 EUR\n", {}},
      {"ties at the top",
       "Invoice #: A-1\nInvoice #: B-2\nInvoice number: C-3\nTotal: 5.00\nTotal: 6.00\n",
       {}},
      {"values repeated with spaces and case", "Invoice #: ab 12\nInvoice #: AB12\nInvoice #: Ab 1 2\n", {}},
      {"many conflicts and overlaps", many, {}},
      {"a total, a zero due and a credit",
       "Total $245.00\nBalance due $0.00\nAmount due: 12.00-\nInvoice #: 9\n",
       {}},
      {"medical pack",
       "Patient: Jane Roe\nMRN: 12345\nDOB: 01/02/1980\nNPI: 1234567890\nICD-10: E11.9\n",
       {"medical"}},
  };
  for (const Case& c : cases) {
    const VerificationResult v = internal::Verify(internal::ExtractCandidates(c.text, c.packs));
    const PipelineResult want = internal::Resolve(v);
    const PipelineRun got = internal::RunPatterns(c.text, c.packs);
    EXPECT_EQ(got.verification.status, v.status) << c.name;
    EXPECT_EQ(got.verification.conflicts, v.conflicts) << c.name;
    EXPECT_EQ(got.result.summary, want.summary) << c.name;
    EXPECT_EQ(got.result.ambiguous_keys, want.ambiguous_keys) << c.name;
    ASSERT_EQ(got.result.entities.size(), want.entities.size()) << c.name;
    for (size_t i = 0; i < want.entities.size(); ++i) {
      EXPECT_EQ(ToJson(got.result.entities[i]), ToJson(want.entities[i])) << c.name;
    }
  }
}

}  // namespace
}  // namespace docpipeline
