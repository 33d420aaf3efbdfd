// SHA-256 through libcrypto.
#include "internal/platform/hash.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/platform/files.h"

namespace platform {

namespace {

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5", so the output is twice the
// input's length.
std::string hexDigits(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace

std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // When the digest fails the result is empty, and SHA256Hex then gives an empty string too.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string SHA256Hex(std::string_view data) { return hexDigits(SHA256(data)); }

Result<std::string> FileSHA256Hex(const std::string& path, uint64_t limit) {
  // The deleter frees the context on every return, the early error returns included.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256: digest unavailable");
  }
  Status st = StreamRegularFile(
      path, limit, [&](std::string_view piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); });
  // A read error is returned before the digest is finished, so a partly read file never yields a
  // hash.
  if (!st) return st.error();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  return hexDigits(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace platform
