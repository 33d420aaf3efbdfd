/*
 * Supplies the hash and AES primitives of the standard security handler on top of OpenSSL's EVP
 * interface, and derives the AES-256 file key for revisions 5 and 6. initEncryptV5 first tests the
 * password as the user password against U, then as the owner password against O with U as extra
 * input. On a match it decrypts UE or OE with a key hashed from the matching key salt. hashV5 is
 * plain SHA-256 for revision 5 and the iterated hash of Algorithm 2.B for revision 6, which runs
 * aesCBC and sha2 once per round.
 */
#include "pdf/encrypt_v5.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "pdf/read.h"

namespace pdf {

namespace {

// Returns an empty string when the digest fails, so a caller comparing it with a stored hash sees
// a mismatch.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(out), n);
}

// The cipher is picked by key length alone: 16, 24 or 32 bytes; any other length yields null,
// which aesCBC refuses.
const EVP_CIPHER* aesCipher(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// Null both when the key is absent and when its value is not a string.
const std::string* stringEntry(const dict& d, const char* key) {
  auto it = d.m.find(key);
  if (it == d.m.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

}  // namespace

std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

// Any bits value other than 384 or 512 gives SHA-256.
std::string sha2(int bits, std::string_view data) {
  switch (bits) {
    case 384: return digest(EVP_sha384(), data);
    case 512: return digest(EVP_sha512(), data);
    default: return digest(EVP_sha256(), data);
  }
}

// With padding off, the output has exactly the input's length, which is why data must be whole
// 16-byte blocks and out is sized to it beforehand.
bool aesCBC(bool encrypt, std::string_view key, std::string_view iv, std::string_view data, std::string* out) {
  const EVP_CIPHER* c = aesCipher(key.size());
  if (c == nullptr || iv.size() != 16 || data.size() % 16 != 0) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1;
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  out->assign(data.size(), '\0');
  int n = 0, m = 0;
  // Empty data skips the update call, and only the final step runs.
  if (ok && !data.empty()) {
    ok = EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out->data()), &n,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1;
  }
  // With padding off the final step adds no bytes, but its result still decides success.
  if (ok) ok = EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out->data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // On any failure out is left empty rather than half filled.
  if (!ok) out->clear();
  return ok;
}

bool aesNoPadDecrypt(std::string_view key, std::string_view data, std::string* out) {
  return aesCBC(false, key, std::string(16, '\0'), data, out);
}

std::string hashV5(int revision, std::string_view password, std::string_view salt, std::string_view udata) {
  std::string in;
  in.append(password).append(salt).append(udata);
  // Revision 5 stops here with the 32-byte SHA-256 digest.
  std::string k = sha2(256, in);
  if (revision != 6) return k;
  std::string e;
  // Algorithm 2.B: at least 64 rounds, then until the last byte of E is at most round - 32.
  // The round count is bounded: past 64 the stop test succeeds within a few rounds except for
  // vanishing odds, and 2048 rounds is a hard stop.
  for (int round = 0; round < 2048; round++) {
    // The test reads the last byte of the previous round's ciphertext: at round 64 it stops if
    // that byte is at most 32, and at round 100 if it is at most 68.
    if (round >= 64 && !e.empty() && static_cast<unsigned char>(e.back()) <= round - 32) break;
    std::string k1;
    std::string unit;
    // Each round's input repeats password, current k and udata 64 times, and 64 copies are always
    // a whole number of 16-byte blocks, so aesCBC never refuses them for length.
    unit.append(password).append(k).append(udata);
    k1.reserve(unit.size() * 64);
    for (int i = 0; i < 64; i++) k1 += unit;
    if (!aesCBC(true, std::string_view(k).substr(0, 16), std::string_view(k).substr(16, 16), k1, &e)) {
      return std::string(32, '\0');
    }
    int sum = 0;
    for (int i = 0; i < 16; i++) sum += static_cast<unsigned char>(e[i]);
    // The sum of the first 16 ciphertext bytes modulo 3 picks the next hash; e.g. a sum of 2000
    // leaves 2 and selects SHA-512.
    switch (sum % 3) {
      case 0: k = sha2(256, e); break;
      case 1: k = sha2(384, e); break;
      default: k = sha2(512, e); break;
    }
  }
  // k may hold 48 or 64 bytes from SHA-384 or SHA-512, so only the first 32 are returned.
  return k.substr(0, 32);
}

platform::Result<std::string> initEncryptV5(const dict& encrypt, std::string_view password) {
  int64_t r = 0;
  if (auto it = encrypt.m.find("R"); it != encrypt.m.end()) {
    // A missing or non-integer R stays 0 and is reported as revision R=0.
    if (const auto* i = std::get_if<int64_t>(&it->second)) r = *i;
  }
  if (r != 5 && r != 6) return platform::Error(fmt::format("unsupported PDF: encryption revision R={}", r));
  const std::string* o = stringEntry(encrypt, "O");
  const std::string* u = stringEntry(encrypt, "U");
  const std::string* oe = stringEntry(encrypt, "OE");
  const std::string* ue = stringEntry(encrypt, "UE");
  if (o == nullptr || u == nullptr || oe == nullptr || ue == nullptr || o->size() < 48 || u->size() < 48 ||
      oe->size() != 32 || ue->size() != 32) {
    return platform::Error("malformed PDF: missing O, U, OE or UE encryption parameters");
  }
  // Each of O and U holds a 32-byte hash, an 8-byte validation salt at offset 32, and an 8-byte
  // key salt at offset 40; any bytes past 48 are ignored.
  std::string_view O = std::string_view(*o).substr(0, 48);
  std::string_view U = std::string_view(*u).substr(0, 48);
  // Only the first 127 bytes of the password are used.
  std::string_view pw = password.substr(0, std::min<size_t>(password.size(), 127));
  int rev = static_cast<int>(r);
  std::string key;
  bool ok;
  if (hashV5(rev, pw, U.substr(32, 8), "") == U.substr(0, 32)) {
    ok = aesNoPadDecrypt(hashV5(rev, pw, U.substr(40, 8), ""), *ue, &key);
  } else if (hashV5(rev, pw, O.substr(32, 8), U) == O.substr(0, 32)) {
    ok = aesNoPadDecrypt(hashV5(rev, pw, O.substr(40, 8), U), *oe, &key);
  } else {
    return errWrongPassword();
  }
  // A 32-byte OE or UE decrypts to exactly 32 bytes, so a failure here can only come from the
  // cipher call.
  if (!ok || key.size() != 32) return platform::Error("malformed PDF: bad AES-256 key");
  return key;
}

}  // namespace pdf
