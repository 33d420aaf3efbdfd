// Cells of the CSV files this program writes, made safe to open in a spreadsheet.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text of one CSV cell as it may be written: a text that a spreadsheet would run as a
// formula (one that begins with "=", "+", "@", a tab or a carriage return, or with "-" when the
// text is not a plain amount such as "-12.50", "-1,234", "-$82.16" or "-₹450.00") gets a leading "'", which
// the spreadsheet shows as text. Every other text, and one already guarded, comes back unchanged.
std::string GuardCSVCell(std::string_view text);

}  // namespace platform
