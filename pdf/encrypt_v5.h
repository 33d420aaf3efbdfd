// The AES-256 branch (V 5, R 5 and 6) of the standard security handler, and the hash and
// cipher primitives it shares with the RC4 and AES-128 branch in read.cpp.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "pdf/lex.h"

namespace pdf {

// The file key for a V 5 encryption dictionary and a password (the user password first, then
// the owner password). Errors: "unsupported PDF: encryption revision R=%d", "malformed PDF:
// missing O, U, OE or UE encryption parameters", "malformed PDF: bad AES-256 key" and the
// wrong-password error.
platform::Result<std::string> initEncryptV5(const dict& encrypt, std::string_view password);

// The hash of ISO 32000-2 Algorithm 2.B (R 6) or plain SHA-256 (R 5) of password, 8-byte salt
// and user data (48 bytes or empty): 32 bytes.
std::string hashV5(int revision, std::string_view password, std::string_view salt, std::string_view udata);

// AES-CBC with a zero IV and no padding; false when the key is no AES key or the data is not a
// whole number of blocks.
bool aesNoPadDecrypt(std::string_view key, std::string_view data, std::string* out);

// Digests and AES primitives (OpenSSL libcrypto).
std::string md5(std::string_view data);
std::string sha2(int bits, std::string_view data);  // 256, 384 or 512
// AES-CBC without padding, encrypting (encrypt true) or decrypting; false on a bad key length
// or a partial block.
bool aesCBC(bool encrypt, std::string_view key, std::string_view iv, std::string_view data, std::string* out);

}  // namespace pdf
