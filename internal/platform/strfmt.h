// Text forms of values for messages: the placeholders the system's messages use.
//
//   %q  Quote("a\"b")          -> "\"a\\\"b\""   (double quotes; backslash escapes for ", \,
//                                                 control and non-printable characters)
//   %#q QuoteRune('x')         -> "'x'"
//   %v / %g of a number        FormatNumber(1234567) -> "1.234567e+06", FormatNumber(100) -> "100"
//   %.2f                       FormatFixed(1.005, 2)
// Everything else goes through fmt::format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Text between double quotes: a backslash before " and \, \a \b \f \n \r \t \v for those
// control characters, \xNN for other bytes below 0x20, 0x7F and invalid UTF-8 bytes, \uNNNN /
// \UNNNNNNNN for code points that are not printable; printable characters (letters, marks,
// numbers, punctuation, symbols and the ASCII space) stay as they are.
std::string Quote(std::string_view s);

// One code point between single quotes, escaped as Quote does ('\'' for the quote itself).
std::string QuoteRune(char32_t r);

// %v and %g of a number: the shortest decimal digits that read back as exactly this double,
// in exponent form when the decimal exponent is below -4 or at least 6, the exponent with a
// sign and at least two digits.
//   100 -> "100", 123456 -> "123456", 1234567 -> "1.234567e+06", 1e6 -> "1e+06",
//   0.0001 -> "0.0001", 0.00001 -> "1e-05", 3.5 -> "3.5", -0.0 -> "-0",
//   NaN -> "NaN", infinities -> "+Inf" and "-Inf".
std::string FormatNumber(double v);

// The shortest round-trip digits in the form 'e' ("1.5e+06"), 'f' ("1500000", never an
// exponent) or 'g' (as FormatNumber); NaN and infinities as FormatNumber writes them.
std::string FormatFloat(double v, char form);

// A number with exactly `decimals` digits after the point, rounded half to even on the exact
// binary value (as C's printf does).
std::string FormatFixed(double v, int decimals);

// A list as %v writes it: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace platform
