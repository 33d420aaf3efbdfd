/*
 * Turns bytes into Base64 text with the standard alphabet and "=" padding, and turns such text
 * back into bytes. Both directions pack four 6-bit values into one 24-bit group. Encoding takes
 * whole three-byte groups first, then pads a one- or two-byte tail. Decoding drops line breaks,
 * needs a length that is a multiple of four, and accepts "=" only at the end of the last group.
 */
#include "internal/platform/base64.h"

#include <cstdint>

namespace platform {

std::string Base64Encode(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes becomes four characters; for example, 4 bytes reserve
  // (6/3)*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v =
        (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // A tail of one byte gives two characters and "==" ("f" gives "Zg=="); a tail of two bytes gives
  // three characters and "=".
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean += c;
  }
  if (clean.size() % 4 != 0) return Error("illegal base64 data: bad length");
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // "=" counts as padding only in the final group and only in its third or fourth position;
      // anywhere else it fails as an illegal character.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A real character after padding, as in "Zg=A", is refused.
      if (pad > 0) return Error("illegal base64 data: padding");
      v[k] = value(c);
      if (v[k] < 0) return Error("illegal base64 data at input byte " + std::to_string(i + k));
    }
    if (pad == 1 && clean[i + 2] == '=') return Error("illegal base64 data: padding");
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    // Two "=" leave one byte and one "=" leaves two; "Zm8=" decodes to "fo".
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace platform
