// Text files as other systems write them, made into the one form every reader here expects:
// UTF-8 without a byte-order mark, lines ended by a line feed.
//
//   std::string text = platform::unicode::DecodeTextFile(bytes);  // "\xFF\xFEh\0i\0" -> "hi"
//   platform::unicode::NormalizeLineEnds(text);                    // "a\r\nb\rc" -> "a\nb\nc"
#pragma once

#include <string>
#include <string_view>

namespace platform::unicode {

// The bytes of a text file as UTF-8: a UTF-8 byte-order mark is dropped; a UTF-16 file with a
// byte-order mark (little or big endian) is decoded, an unpaired surrogate or a last odd byte
// becoming U+FFFD; any other bytes come back unchanged (invalid UTF-8 included). Zero bytes (or
// UTF-16 zero characters) at the end are padding and are dropped.
std::string DecodeTextFile(std::string bytes);

// What DecodeWindows1252 met.
struct Windows1252Report {
  size_t legacyBytes = 0;     // bytes read in the code page
  size_t controlBytes = 0;    // of them, 0x81, 0x8D, 0x8F, 0x90 or 0x9D: no character, read as controls
  unsigned controlCodes = 0;  // which of those five were seen: bit 0 for 0x81 ... bit 4 for 0x9D
  size_t keptUTF8 = 0;        // whole UTF-8 characters kept as they were
};

// Text that is not all UTF-8, written as UTF-8: every whole UTF-8 character is kept, and every
// other byte is read as Windows-1252 (the Western European code page of Windows, which holds
// every printable letter of Latin-1): "Caf\xE9" gives "Café", 0x80 the euro sign, and a UTF-8
// file with one line from a Windows program keeps its own letters. The five bytes the code page
// leaves empty (0x81, 0x8D, 0x8F, 0x90, 0x9D) are read as web browsers read them, as the control
// characters U+0081 and so on, and counted in `report` so the caller can warn
// (Windows1252ControlBytesWarning). Always true: every byte reads.
bool DecodeWindows1252(std::string_view bytes, std::string* out, Windows1252Report* report = nullptr);

// The bytes read as ISO-8859-1 (each byte the character of the same number) or, with
// `latin9`, as ISO-8859-15 (the same but for eight letters: the euro sign, Š, š, Ž, ž, Œ, œ, Ÿ),
// written as UTF-8. For texts that declare one of them.
std::string DecodeLatin1(std::string_view bytes, bool latin9 = false);

// The bytes read as part `part` of ISO 8859 (1 to 16: "8859/2" Central European, "8859/5"
// Cyrillic ...), written as UTF-8 into `out`; a byte the part names no character for becomes
// U+FFFD. False, with `out` unspecified, for a part the system's converter does not know.
bool DecodeISO8859(std::string_view bytes, int part, std::string* out);

// The warning for the bytes that name no character in Windows-1252, naming the codes seen: "1
// byte (0x81) names no character in Windows-1252 and was read as a control character".
std::string Windows1252ControlBytesWarning(const Windows1252Report& seen);

// True when the bytes start with a UTF-16 byte-order mark (FF FE or FE FF).
bool HasUTF16ByteOrderMark(std::string_view bytes);

// Every CR LF pair and every lone CR made one LF, in place.
void NormalizeLineEnds(std::string& text);

}  // namespace platform::unicode
