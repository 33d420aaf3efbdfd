/*
 * Checks GuardCSVCell against a table of inputs and wanted outputs. The cases cover each leading
 * formula character, negative amounts with and without currency signs, a bare sign, a cell that is
 * already guarded and empty text.
 */
#include "internal/platform/csvcell.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace platform {
namespace {

TEST(GuardCSVCell, FormulasBecomeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+1+2", "'+1+2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab start", "'\tTab start"},
      {"\rCR start", "'\rCR start"},
      {"-1+cmd|' /C calc'!A0", "'-1+cmd|' /C calc'!A0"},
      {"-", "'-"},
      {"-x", "'-x"},
      {"-12.50", "-12.50"},
      {"-1,234.56", "-1,234.56"},
      {"-7", "-7"},
      {"-$82.16", "-$82.16"},
      {"-\u20ac1.450,00", "-\u20ac1.450,00"},
      {"-\u00a33.00", "-\u00a33.00"},
      {"-\u00a5500.00", "-\u00a5500.00"},
      {"-\u20b9450.00", "-\u20b9450.00"},
      {"-\u20b9=1", "'-\u20b9=1"},
      {"-$", "'-$"},
      {"-$=1", "'-$=1"},
      {"'=already", "'=already"},
      {"Acme = Supplies", "Acme = Supplies"},
      {"12.50", "12.50"},
      {"", ""},
  };
  // Each case is checked once and then fed back in. A guarded cell starts with "'", which is not a
  // risky first character, so a second pass returns it unchanged.
  for (const auto& [in, want] : cases) EXPECT_EQ(GuardCSVCell(in), want) << in;
  // Guarding twice changes nothing more.
  for (const auto& [in, want] : cases) EXPECT_EQ(GuardCSVCell(GuardCSVCell(in)), want) << in;
}

}  // namespace
}  // namespace platform
