// Text of PDF strings: UTF-16 big-endian and PDFDocEncoding, decoded to UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pdf {

// The 256 code points of PDFDocEncoding (U+FFFD for its undefined codes 0x00-0x08, 0x0B, 0x0C,
// 0x0E-0x17, 0x7F, 0x9F and 0xAD; 0x09, 0x0A and 0x0D map to themselves).
extern const char32_t pdfDocEncoding[256];

// Big-endian 16-bit units to UTF-8; a surrogate pair becomes one character, any other
// surrogate U+FFFD. A last odd byte is dropped.
std::string utf16Decode(std::string_view b);
// At least two bytes, even length, starting FE FF.
bool isUTF16(std::string_view s);
// Every byte is defined in PDFDocEncoding.
bool isPDFDocEncoded(std::string_view s);
// Every byte replaced by its PDFDocEncoding character, as UTF-8.
std::string pdfDocDecode(std::string_view s);
// The Text of a string value: UTF-16 after its FE FF marker; else PDFDocEncoding when every
// byte is defined there; else the bytes unchanged.
std::string textOf(std::string_view s);

}  // namespace pdf
