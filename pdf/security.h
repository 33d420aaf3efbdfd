// Inside the PDF reader only: the standard security handler. At open it checks the encryption
// dictionary, derives the file key from a password (RC4 of 40 to 128 bits, AES-128 through one
// AESV2 crypt filter, AES-256) and proves the password; afterwards it decrypts every string the
// tokenizer reads inside an indirect object and every stream before its filters.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "pdf/read.h"

namespace pdf {

// What a successful password test leaves in the document.
struct fileKey {
  std::string key;  // 5 to 16 bytes, or 32 for AES-256
  bool useAES = false;
  bool encryptMetadata = true;  // false when the dictionary leaves metadata streams in the clear
};

// The file key for the password. `encrypt` is the trailer's Encrypt, resolved (anything but a
// dictionary counts as an empty one); `trailer` is the trailer dictionary, whose ID is read as
// it stands. Errors: "unsupported PDF: encryption filter %v", "malformed PDF: %d-bit encryption
// key", "unsupported PDF: encryption version V=%d; %v", "malformed PDF: missing ID in trailer",
// "malformed PDF: encryption revision R=%d", "unsupported PDF: encryption revision R=%d",
// "malformed PDF: missing O= or U= encryption parameters", the AES-256 texts ("malformed PDF:
// missing O, U, OE or UE encryption parameters", "malformed PDF: bad AES-256 key") and
// errWrongPassword. Never throws.
platform::Result<fileKey> initEncrypt(const Value& encrypt, const dict* trailer, std::string_view password);

// A string of object `ptr` decrypted: RC4, or AES-CBC with the first 16 bytes as initialisation
// vector and the padding removed. Raises "Encrypted text shorter that AES block size" for an
// AES string of 1 to 15 bytes, and a failure when the rest is no whole number of blocks.
std::string decryptString(const std::string& key, bool useAES, objptr ptr, const std::string& s);

// A reader over the decrypted bytes of stream `ptr` read from `rd`. For AES the first 16 bytes
// are the initialisation vector and the last block loses its padding. Raises "AES: ..." when
// the object key is no AES key.
std::unique_ptr<ByteReader> decryptStream(const std::string& key, bool useAES, objptr ptr,
                                          std::unique_ptr<ByteReader> rd);

}  // namespace pdf
