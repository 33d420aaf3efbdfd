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
// becoming U+FFFD; any other bytes come back unchanged (invalid UTF-8 included).
std::string DecodeTextFile(std::string bytes);

// The bytes read as Windows-1252 (the Western European code page of Windows, which holds every
// printable letter of Latin-1), written as UTF-8: "Caf\xE9" gives "Café", 0x80 the euro sign.
// False, with `out` untouched, when a byte names no character there (0x81, 0x8D, 0x8F, 0x90,
// 0x9D), so a file of another encoding or of no text is not taken for it.
bool DecodeWindows1252(std::string_view bytes, std::string* out);

// True when the bytes start with a UTF-16 byte-order mark (FF FE or FE FF).
bool HasUTF16ByteOrderMark(std::string_view bytes);

// Every CR LF pair and every lone CR made one LF, in place.
void NormalizeLineEnds(std::string& text);

}  // namespace platform::unicode
