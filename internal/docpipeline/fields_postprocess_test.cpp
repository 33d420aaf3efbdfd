/*
 * Tests for PostProcessFields, which rewrites a FieldMap in place and returns notes. Each test
 * builds a map, runs it once, then checks both the map and the notes. The tests cover three
 * things: rewriting dates as year-month-day with a `_on_document` twin that keeps the written
 * form, dropping or trimming a vendor, and trimming every value.
 */
#include "internal/docpipeline/fields_postprocess.h"

#include <gtest/gtest.h>

#include "internal/platform/compiler.h"

namespace docpipeline {
namespace {

const char* kUSNote =
    "date \"%s\" was read as month/day/year (US order); change it on the document if that is wrong";

// Builds the expected note by putting `v` where "%s" stands in kUSNote. This relies on kUSNote
// holding "%s", since replace is given the position that find returns.
std::string usNote(const std::string& v) {
  std::string s = kUSNote;
  CORVALEN_FALSE_RESTRICT_BEGIN
  return s.replace(s.find("%s"), 2, v);
  CORVALEN_FALSE_RESTRICT_END
}

TEST(PostProcessFields, Dates) {
  struct Case {
    std::string written;
    std::string want;  // the value of `date` afterwards
    bool twin;         // date_on_document holds the written form
    bool note;         // the US-order note is given
  };
  // When both numbers are 12 or less and they differ ("03/04/2024"), the date is read month first
  // and the note is given. "03/03/2024" reads the same either way, so it gets no note. ISO input,
  // even an impossible "2024-02-30", stays as it is with no twin.
  const std::vector<Case> cases = {
      {"03/04/2024", "2024-03-04", true, true},
      {"03/03/2024", "2024-03-03", true, false},
      {"12/25/24", "2024-12-25", true, false},
      {"3/4/24", "2024-03-04", true, true},
      {"March 5, 2024", "2024-03-05", true, false},
      {"mar. 5, 2024", "2024-03-05", true, false},
      {"MAR 05, 2024", "2024-03-05", true, false},
      {"September 30, 2023", "2023-09-30", true, false},
      {"2024-03-05", "2024-03-05", false, false},
      {"  2024-03-05 ", "2024-03-05", false, false},
      {"2024-02-30", "2024-02-30", false, false},
      {"5 March 2024", "5 March 2024", false, false},
      {"February 30, 2024", "February 30, 2024", false, false},
      {"Feb 29, 2024", "2024-02-29", true, false},
      {"02/29/2023", "02/29/2023", false, false},
      // A first number above 12 is the day: the date is written day first.
      {"13/05/2024", "2024-05-13", true, false},
      {"25/12/18", "2018-12-25", true, false},
      {"31/02/2024", "31/02/2024", false, false},
      {"13/13/2024", "13/13/2024", false, false},
      // Dashes follow the same rules as slashes.
      {"20-10-2015", "2015-10-20", true, false},
      {"03-04-2024", "2024-03-04", true, true},
      {"12-25-24", "2024-12-25", true, false},
      {"31-02-2024", "31-02-2024", false, false},
      // Impossible numeric dates stay as written and never roll into another day.
      {"02/30/2024", "02/30/2024", false, false},
      {"00/05/2024", "00/05/2024", false, false},
      {"05/00/2024", "05/00/2024", false, false},
      {"04/31/2024", "04/31/2024", false, false},
      {"tomorrow", "tomorrow", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.written);
    FieldMap f{{"date", tc.written}, {"total", "1.00"}};
    // The date cases with a note expect exactly one note.
    auto notes = PostProcessFields(f);
    EXPECT_EQ(f.at("date"), tc.want);
    if (tc.twin) {
      EXPECT_EQ(f.at("date_on_document"), std::string(tc.written));
    } else {
      EXPECT_EQ(f.count("date_on_document"), 0u);
    }
    if (tc.note) {
      EXPECT_EQ(notes, std::vector<std::string>{usNote(tc.written)});
    } else {
      EXPECT_TRUE(notes.empty());
    }
  }
}

// The notes come in the order date, dob, discharged. That is neither the alphabetical order of the
// keys nor the order they are written.
TEST(PostProcessFields, EveryDatePairInOrder) {
  FieldMap f{{"discharged", "01/02/2024"}, {"dob", "02/01/1990"}, {"date", "04/05/2024"}, {"due_date", ""}};
  auto notes = PostProcessFields(f);
  EXPECT_EQ(notes,
            (std::vector<std::string>{usNote("04/05/2024"), usNote("02/01/1990"), usNote("01/02/2024")}));
  EXPECT_EQ(f.at("discharged_on_document"), "01/02/2024");
  EXPECT_EQ(f.at("dob"), "1990-02-01");
  // An empty date stays empty and gets no twin.
  EXPECT_EQ(f.at("due_date"), "");
  EXPECT_EQ(f.count("due_date_on_document"), 0u);
}

// A vendor survives only beside a non-blank total or an invoice_number; a total of only spaces
// counts as absent. "Monthly Statement" and "Discharge Notes" go even with such a key, yet "ACME
// ELECTRIC STATEMENT" stays. Trailing " . ." is stripped, but "INC." keeps its dot.
TEST(PostProcessFields, Vendor) {
  struct Case {
    FieldMap in;
    const char* want;  // nullptr: removed
  };
  const std::vector<Case> cases = {
      {{{"vendor", "ACME CORP . ."}, {"total", "1.00"}}, "ACME CORP"},
      {{{"vendor", "Monthly Statement"}, {"total", "1.00"}}, nullptr},
      {{{"vendor", "Bolt Co"}}, nullptr},
      {{{"vendor", "Bolt Co"}, {"total", "  "}}, nullptr},
      {{{"vendor", "ACME SUPPLY INC."}, {"invoice_number", "A-1"}}, "ACME SUPPLY INC."},
      {{{"vendor", "ACME ELECTRIC STATEMENT"}, {"invoice_number", "A-1"}}, "ACME ELECTRIC STATEMENT"},
      {{{"vendor", "Discharge Notes"}, {"invoice_number", "A-1"}}, nullptr},
      {{{"vendor", " Bolt Co "}, {"invoice_number", "A-1"}}, "Bolt Co"},
  };
  for (const auto& tc : cases) {
    FieldMap f = tc.in;
    PostProcessFields(f);
    // The trace shows the input vendor, since `tc.in` is left unchanged.
    SCOPED_TRACE(tc.in.at("vendor"));
    if (tc.want) {
      // ASSERT returns on failure, so `at` never throws on a missing key.
      ASSERT_EQ(f.count("vendor"), 1u);
      EXPECT_EQ(f.at("vendor"), tc.want);
    } else {
      EXPECT_EQ(f.count("vendor"), 0u);
    }
  }
}

TEST(PostProcessFields, TrimsEveryValue) {
  FieldMap f{{"name", "  Jane Doe . "}, {"total", "\t8.37\n"}};
  PostProcessFields(f);
  // Comparing the whole map proves that no key is added or dropped. The trailing " ." on the name
  // goes, and so do the tab and the newline.
  EXPECT_EQ(f, (FieldMap{{"name", "Jane Doe"}, {"total", "8.37"}}));
}

}  // namespace
}  // namespace docpipeline
