/*
 * Implements the Standard security handler for encrypted PDF files: it turns a password and the
 * encryption dictionary into a file key, then decrypts individual strings and streams with it.
 * initEncrypt validates the dictionary and picks a branch. V 5 uses SHA-2 password hashes (hashV5)
 * and unwraps a 32-byte AES key. V 1, 2 and 4 build an MD5-based RC4 or AES-128 key and check it
 * against U. decryptString and decryptStream first derive a per-object key with cryptKey, then
 * apply rc4 or aesCBC. cbcReader decrypts a stream in 4096-byte chunks, reading one chunk ahead so
 * that it strips padding only from the final one.
 */
#include "pdf/security.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/platform/hash.h"
#include "pdf/syntax.h"

namespace pdf {

namespace {

// ---- Digests and AES (OpenSSL libcrypto) --------------------------------------------------

std::string digest(const EVP_MD* md, std::string_view data) {
  // The buffer fits any digest; n receives the actual size, for example 16 for MD5 or 64 for
  // SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest yields an empty string rather than an error, so a hash comparison that uses it
  // simply does not match.
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Selects the AES variant from the key length in bytes; any other length gives null, which aesCBC
// reports as failure.
const EVP_CIPHER* aesCipher(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

// Only 384 and 512 go through OpenSSL; every other value, 256 included, is hashed by
// platform::SHA256.
std::string sha2(int bits, std::string_view data) {
  switch (bits) {
    case 384:
      return digest(EVP_sha384(), data);
    case 512:
      return digest(EVP_sha512(), data);
    default:
      return platform::SHA256(data);
  }
}

// Raw AES-CBC over whole blocks. The key must be 16, 24 or 32 bytes, the IV 16 and the data a
// multiple of 16. *out gets exactly data.size() bytes on success and is cleared on any failure.
bool aesCBC(bool encrypt, std::string_view key, std::string_view iv, std::string_view data,
            std::string* out) {
  const EVP_CIPHER* c = aesCipher(key.size());
  if (c == nullptr || iv.size() != 16 || data.size() % 16 != 0) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1;
  // With padding off the output length equals the input length; callers strip padding themselves
  // with paddingLen.
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  out->assign(data.size(), '\0');
  int n = 0, m = 0;
  // Empty data skips the update, but Final still runs, so an empty input succeeds with an empty
  // output.
  if (ok && !data.empty()) {
    ok = EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out->data()), &n,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) == 1;
  }
  if (ok) ok = EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out->data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) out->clear();
  return ok;
}

// Uses an all-zero IV; initEncryptV5 calls it on the 32-byte UE or OE value.
bool aesNoPadDecrypt(std::string_view key, std::string_view data, std::string* out) {
  return aesCBC(false, key, std::string(16, '\0'), data, out);
}

// Password hash for revisions 5 and 6: SHA-256 of password, salt and udata, which revision 6 then
// iterates.
std::string hashV5(int revision, std::string_view password, std::string_view salt, std::string_view udata) {
  std::string in;
  in.append(password).append(salt).append(udata);
  std::string k = sha2(256, in);
  if (revision != 6) return k;
  std::string e;
  // Algorithm 2.B: at least 64 rounds, then until the last byte of E is at most round - 32.
  // The round count is bounded: past 64 the stop test succeeds within a few rounds except for
  // vanishing odds, and 2048 rounds is a hard stop.
  for (int round = 0; round < 2048; round++) {
    // The test reads e from the previous round: at round 64 it stops when e's last byte is at most
    // 32, at round 70 when it is at most 38.
    if (round >= 64 && !e.empty() && static_cast<unsigned char>(e.back()) <= round - 32) break;
    std::string k1;
    std::string unit;
    unit.append(password).append(k).append(udata);
    // k1 is 64 copies of the unit, so its length is always a multiple of 16, as aesCBC requires.
    k1.reserve(unit.size() * 64);
    for (int i = 0; i < 64; i++) k1 += unit;
    // The first 16 bytes of k are the AES-128 key and the next 16 the IV.
    if (!aesCBC(true, std::string_view(k).substr(0, 16), std::string_view(k).substr(16, 16), k1, &e)) {
      return std::string(32, '\0');
    }
    int sum = 0;
    // The sum of E's first 16 bytes modulo 3 picks the next hash; a sum of 301 gives 1, so
    // SHA-384.
    for (int i = 0; i < 16; i++) sum += static_cast<unsigned char>(e[i]);
    switch (sum % 3) {
      case 0:
        k = sha2(256, e);
        break;
      case 1:
        k = sha2(384, e);
        break;
      default:
        k = sha2(512, e);
        break;
    }
  }
  // k may be 48 or 64 bytes after SHA-384 or SHA-512, so only the first 32 are kept.
  return k.substr(0, 32);
}

// ---- RC4 and the stream decrypters --------------------------------------------------------

class rc4 {
 public:
  // Key schedule cycles the key bytes over all 256 slots; an empty key leaves the identity
  // permutation.
  explicit rc4(std::string_view key) {
    for (int i = 0; i < 256; i++) s_[i] = static_cast<uint8_t>(i);
    if (key.empty()) return;
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
      j = static_cast<uint8_t>(j + s_[i] + static_cast<uint8_t>(key[static_cast<size_t>(i) % key.size()]));
      std::swap(s_[i], s_[j]);
    }
  }
  // XORs the keystream into p in place. i_, j_ and s_ persist between calls, so a stream can be
  // processed in pieces, and the same call both encrypts and decrypts.
  void apply(char* p, size_t n) {
    for (size_t k = 0; k < n; k++) {
      i_ = static_cast<uint8_t>(i_ + 1);
      j_ = static_cast<uint8_t>(j_ + s_[i_]);
      std::swap(s_[i_], s_[j_]);
      p[k] = static_cast<char>(static_cast<uint8_t>(p[k]) ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])]);
    }
  }
  // Works on its by-value copy and returns it transformed.
  std::string apply(std::string s) {
    apply(s.data(), s.size());
    return s;
  }

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

class rc4Reader : public ByteReader {
 public:
  rc4Reader(std::string_view key, std::unique_ptr<ByteReader> src) : c_(key), src_(std::move(src)) {}
  // Decrypts exactly the bytes the source delivered; the source's count and status pass through
  // unchanged.
  size_t Read(char* p, size_t n, platform::Status* st) override {
    size_t k = src_->Read(p, n, st);
    c_.apply(p, k);
    return k;
  }

 private:
  rc4 c_;
  std::unique_ptr<ByteReader> src_;
};

// The length of PKCS #5 padding at the end of a decrypted block run, 0 when it is not valid.
size_t paddingLen(std::string_view b) {
  if (b.empty()) return 0;
  unsigned char p = static_cast<unsigned char>(b.back());
  // The pad byte must be 1..16 and no larger than the data. A run ending in three 0x03 bytes gives
  // 3; anything inconsistent gives 0, so nothing is stripped.
  if (p == 0 || p > 16 || p > b.size()) return 0;
  for (size_t i = b.size() - p; i < b.size(); i++) {
    if (static_cast<unsigned char>(b[i]) != p) return 0;
  }
  return p;
}

// AES-CBC stream decryption, one chunk ahead so that the last block loses its padding.
class cbcReader : public ByteReader {
 public:
  cbcReader(std::string key, std::string iv, std::unique_ptr<ByteReader> rd)
      : key_(std::move(key)), prev_(std::move(iv)), rd_(std::move(rd)) {}

  // Serves decrypted bytes from pend_, calling advance() until some are available. Once done_ is
  // set and pend_ is drained, it reports EOF, or the stored error, with 0 bytes.
  size_t Read(char* p, size_t n, platform::Status* st) override {
    while (pendPos_ >= pend_.size()) {
      if (done_) {
        *st = final_.ok() ? platform::Status(errEOF()) : final_;
        return 0;
      }
      advance();
    }
    size_t k = std::min(n, pend_.size() - pendPos_);
    std::memcpy(p, pend_.data() + pendPos_, k);
    pendPos_ += k;
    return k;
  }

 private:
  // Decrypts the current chunk while the next one sits in ahead_. A chunk counts as last when
  // nothing follows it, and only that chunk loses its padding.
  void advance() {
    pend_.clear();
    pendPos_ = 0;
    // The first call reads the first chunk, so ahead_ always holds the chunk to decrypt next.
    if (!primed_) {
      primed_ = true;
      ahead_ = readChunk();
    }
    std::string cur = std::move(ahead_);
    ahead_.clear();
    if (cur.empty()) {
      done_ = true;
      return;
    }
    // readFull returns fewer than 4096 bytes only at the end. A chunk that is not a multiple of 16
    // therefore ends the data, and nothing more is read.
    if (cur.size() % 16 == 0) ahead_ = readChunk();
    bool last = ahead_.empty();
    // Only whole blocks are decrypted; a 40-byte chunk gives whole = 32 and 8 leftover bytes.
    size_t whole = cur.size() - cur.size() % 16;
    std::string dec;
    if (whole > 0) {
      if (!aesCBC(false, key_, prev_, std::string_view(cur).substr(0, whole), &dec)) {
        done_ = true;
        final_ = platform::Error("AES: decryption failed");
        return;
      }
      // The last ciphertext block becomes the IV for the next chunk, carrying the CBC chain across
      // chunk boundaries.
      prev_ = cur.substr(whole - 16, 16);
    }
    // A trailing partial block still returns the decrypted whole blocks, then ends with unexpected
    // EOF unless an earlier read error was recorded.
    if (whole != cur.size()) {
      done_ = true;
      if (final_.ok()) final_ = errUnexpectedEOF();
    } else if (last) {
      dec.erase(dec.end() - static_cast<std::ptrdiff_t>(paddingLen(dec)), dec.end());
      done_ = true;
    }
    pend_ = std::move(dec);
  }

  // Plain and unexpected EOF are not kept as errors, because a short chunk already marks the end;
  // any other read error is kept in final_ and reported after the data drains.
  std::string readChunk() {
    std::string b(4096, '\0');
    platform::Status s;
    size_t got = readFull(*rd_, b.data(), b.size(), &s);
    b.resize(got);
    if (!s.ok() && !isEOFError(s) && s.error().kind() != platform::ErrorKind::kUnexpectedEOF) final_ = s;
    return b;
  }

  std::string key_;
  // The CBC IV for the next chunk: first the stream's leading 16 bytes, then the last ciphertext
  // block decrypted.
  std::string prev_;
  std::unique_ptr<ByteReader> rd_;
  std::string ahead_;
  // Decrypted bytes not yet returned; pendPos_ is the read position within them.
  std::string pend_;
  size_t pendPos_ = 0;
  bool primed_ = false;
  bool done_ = false;
  platform::Status final_;
};

// ---- Per-object keys -----------------------------------------------------------------------

std::string cryptKey(const std::string& key, bool useAES, objptr ptr) {
  // A 32-byte key, as V 5 produces, is used unchanged for every object.
  if (key.size() == 32) return key;
  std::string in = key;
  // Appends the low three bytes of the object number and the low two of the generation, least
  // significant first.
  in.push_back(static_cast<char>(ptr.id & 0xFF));
  in.push_back(static_cast<char>((ptr.id >> 8) & 0xFF));
  in.push_back(static_cast<char>((ptr.id >> 16) & 0xFF));
  in.push_back(static_cast<char>(ptr.gen & 0xFF));
  in.push_back(static_cast<char>((ptr.gen >> 8) & 0xFF));
  if (useAES) in += "sAlT";
  std::string h = md5(in);
  // The key length plus 5, capped at 16: a 5-byte file key gives a 10-byte object key, and a
  // 16-byte one gives 16.
  return h.substr(0, std::min<size_t>(key.size() + 5, 16));
}

// ---- Entries of the encryption dictionary, read as they stand ------------------------------

const std::string* stringEntry(const dict& d, const char* key) {
  // Null when the entry is absent or is not a string.
  auto it = d.m.find(key);
  if (it == d.m.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

// ---- The AES-256 branch (V 5) ---------------------------------------------------------------

platform::Result<std::string> initEncryptV5(const dict& encrypt, std::string_view password) {
  // A missing or non-integer R stays 0 and is rejected as unsupported.
  int64_t r = 0;
  if (auto it = encrypt.m.find("R"); it != encrypt.m.end()) {
    if (const auto* i = std::get_if<int64_t>(&it->second)) r = *i;
  }
  if (r != 5 && r != 6)
    return platform::Error(fmt::format("unsupported PDF: encryption revision R={}", r), kLockUnsupportedKind);
  const std::string* o = stringEntry(encrypt, "O");
  const std::string* u = stringEntry(encrypt, "U");
  const std::string* oe = stringEntry(encrypt, "OE");
  const std::string* ue = stringEntry(encrypt, "UE");
  // O and U hold a 32-byte hash plus two 8-byte salts, so at least 48 bytes; OE and UE must be
  // exactly 32.
  if (o == nullptr || u == nullptr || oe == nullptr || ue == nullptr || o->size() < 48 || u->size() < 48 ||
      oe->size() != 32 || ue->size() != 32) {
    return platform::Error("malformed PDF: missing O, U, OE or UE encryption parameters");
  }
  std::string_view O = std::string_view(*o).substr(0, 48);
  std::string_view U = std::string_view(*u).substr(0, 48);
  // Only the first 127 bytes of the password are used.
  std::string_view pw = password.substr(0, std::min<size_t>(password.size(), 127));
  int rev = static_cast<int>(r);
  std::string key;
  bool ok;
  // The user password is tried first: the hash with U's validation salt (bytes 32–39) must equal
  // U's first 32 bytes, and the hash with its key salt (bytes 40–47) then decrypts UE.
  if (hashV5(rev, pw, U.substr(32, 8), "") == U.substr(0, 32)) {
    ok = aesNoPadDecrypt(hashV5(rev, pw, U.substr(40, 8), ""), *ue, &key);
  } else if (hashV5(rev, pw, O.substr(32, 8), U) == O.substr(0, 32)) {
    ok = aesNoPadDecrypt(hashV5(rev, pw, O.substr(40, 8), U), *oe, &key);
  } else {
    return errWrongPassword();
  }
  // Decrypting UE or OE must give exactly 32 bytes of key.
  if (!ok || key.size() != 32) return platform::Error("malformed PDF: bad AES-256 key");
  return key;
}

// ---- The RC4 and AES-128 branch (V 1, 2 and 4) ----------------------------------------------

const std::string& padding() {
  // The length is passed explicitly because the bytes include zeros, which would cut a C-string
  // constructor short.
  static const std::string p(
      "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
      "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A",
      32);
  return p;
}

// The crypt filter that V 4 uses for both strings and streams, or null when the dictionary
// is not of the one supported form. *cfm is AESV2 or V2; *cfLen its key length in bytes
// (0 when not given).
const dict* okayV4(const dict& enc, std::string* cfm, int64_t* cfLen) {
  // Accepts only a CF dictionary in which StmF and StrF name the same filter, and that filter is
  // itself a dictionary.
  const object* cf = dictEntry(&enc, "CF");
  const auto* cfd = cf ? std::get_if<dictPtr>(cf) : nullptr;
  if (cfd == nullptr || !*cfd) return nullptr;
  const object* stmf = dictEntry(&enc, "StmF");
  const object* strf = dictEntry(&enc, "StrF");
  if (stmf == nullptr || strf == nullptr) return nullptr;
  const auto* n1 = std::get_if<name>(stmf);
  const auto* n2 = std::get_if<name>(strf);
  if (n1 == nullptr || n2 == nullptr || n1->s != n2->s) return nullptr;
  const object* f = dictEntry(cfd->get(), n1->s);
  const auto* fd = f ? std::get_if<dictPtr>(f) : nullptr;
  if (fd == nullptr || !*fd) return nullptr;
  // An AuthEvent, when present, must be DocOpen; any other value rejects the filter.
  if (const object* ae = dictEntry(fd->get(), "AuthEvent")) {
    if (nameOf(ae) != "DocOpen") return nullptr;
  }
  *cfLen = 0;
  // A Length of 16 stays 16 bytes, 128 becomes 16 bytes, and 20 or 130 reject the dictionary.
  if (const object* l = dictEntry(fd->get(), "Length")) {
    const auto* li = std::get_if<int64_t>(l);
    if (li == nullptr) return nullptr;
    // Written in bytes by the standard, in bits by some writers.
    if (*li >= 5 && *li <= 16)
      *cfLen = *li;
    else if (*li >= 40 && *li <= 128 && *li % 8 == 0)
      *cfLen = *li / 8;
    else
      return nullptr;
  }
  *cfm = nameOf(dictEntry(fd->get(), "CFM"));
  // Any other CFM, or none at all, rejects the dictionary.
  if (*cfm != "AESV2" && *cfm != "V2") return nullptr;
  return fd->get();
}

}  // namespace

// Returns the file key, whether it is for AES, and the EncryptMetadata flag; a wrong password
// gives errWrongPassword.
platform::Result<fileKey> initEncrypt(const Value& ev, const dict* trailer, std::string_view password) {
  static const dict empty;
  // A non-dictionary value is treated as an empty dictionary, which then fails the Filter check.
  const dict* enc = ev.Kind() == KindDict ? dictOf(ev.data()) : &empty;
  const object* filter = dictEntry(enc, "Filter");
  if (nameOf(filter) != "Standard") {
    return platform::Error(
        fmt::format("unsupported PDF: encryption filter {}", filter ? objfmt(*filter) : "<nil>"),
        kLockUnsupportedKind);
  }
  bool encryptMetadata = true;
  if (const object* em = dictEntry(enc, "EncryptMetadata")) {
    if (const auto* b = std::get_if<bool>(em)) encryptMetadata = *b;
  }
  int64_t v = intOr0(dictEntry(enc, "V"));
  if (v == 4 || v == 5) {
    // Streams and strings named to the Identity crypt filter are stored in the clear: only
    // embedded files are encrypted (an AuthEvent of EFOpen), and the pages need neither a
    // password nor a key.
    auto identity = [&](const char* key) { return nameOf(dictEntry(enc, key)) == "Identity"; };
    // The key comes back empty.
    if (identity("StmF") && identity("StrF")) return fileKey{std::string(), false, encryptMetadata};
  }
  if (v == 5) {
    auto key = initEncryptV5(*enc, password);
    if (!key) return key.error();
    return fileKey{*key, true, encryptMetadata};
  }
  const object* lenObj = dictEntry(enc, "Length");
  // lenGiven is true only for an integer Length; it later decides whether 128 bits is tried as
  // well.
  bool lenGiven = lenObj != nullptr && std::holds_alternative<int64_t>(*lenObj);
  int64_t length = intOr0(lenObj);
  // A missing or zero Length means 40 bits.
  if (length == 0) length = 40;
  std::string cfm;
  int64_t cfLen = 0;
  bool v4ok = v == 4 && okayV4(*enc, &cfm, &cfLen) != nullptr;
  bool aes = v4ok && cfm == "AESV2";
  if (aes) {
    length = 128;  // AESV2 keys are 16 bytes whatever the top-level Length says
  } else if (v4ok && cfLen > 0) {
    // A crypt filter Length of 16 bytes becomes 128 bits and counts as given.
    length = cfLen * 8;
    lenGiven = true;
  }
  // Accepts multiples of 8 from 40 to 128; for example, 44 or 136 is rejected.
  if (length % 8 != 0 || length < 40 || length > 128) {
    return platform::Error(fmt::format("malformed PDF: {}-bit encryption key", length));
  }
  // V 4 passes only with a crypt filter that okayV4 accepts; V 3 and other values are rejected.
  if (!(v == 1 || v == 2 || v4ok)) {
    return platform::Error(fmt::format("unsupported PDF: encryption version V={}; {}", v,
                                       ev.Kind() == KindDict ? ev.String() : std::string("<<>>")),
                           kLockUnsupportedKind);
  }
  const object* id = dictEntry(trailer, "ID");
  const auto* ida = id ? std::get_if<arrayPtr>(id) : nullptr;
  // The first element of the trailer's ID array must be a string.
  const std::string* id0 =
      (ida && *ida && !(*ida)->v.empty()) ? std::get_if<std::string>(&(*ida)->v[0]) : nullptr;
  if (id0 == nullptr) return platform::Error("malformed PDF: missing ID in trailer");
  int64_t rev = intOr0(dictEntry(enc, "R"));
  // Only R 2 to 4 continue past these checks.
  if (rev < 2) return platform::Error(fmt::format("malformed PDF: encryption revision R={}", rev));
  if (rev > 4)
    return platform::Error(fmt::format("unsupported PDF: encryption revision R={}", rev),
                           kLockUnsupportedKind);
  const object* oo = dictEntry(enc, "O");
  const object* uo = dictEntry(enc, "U");
  const std::string* O = oo ? std::get_if<std::string>(oo) : nullptr;
  const std::string* U = uo ? std::get_if<std::string>(uo) : nullptr;
  // R 3 and 4 check only the first 16 bytes of U, so a U cut to 16 bytes still serves.
  if (O == nullptr || U == nullptr || O->size() != 32 ||
      !(U->size() == 32 || (rev >= 3 && U->size() >= 16))) {
    return platform::Error("malformed PDF: missing O= or U= encryption parameters");
  }
  // P keeps its low 32 bits, so -4 becomes 0xFFFFFFFC, and its bytes are appended least
  // significant first.
  uint32_t p = static_cast<uint32_t>(intOr0(dictEntry(enc, "P")) & 0xFFFFFFFF);

  // Truncates the password to 32 bytes and fills it to exactly 32 from padding(); a 5-byte
  // password takes the first 27 padding bytes.
  std::string pw(password.substr(0, std::min<size_t>(password.size(), 32)));
  pw += padding().substr(0, 32 - pw.size());
  // A missing Length means 40 bits; writers that leave it out of a 128-bit file exist, so
  // 128 bits is tried second.
  std::vector<int64_t> lengths{length};
  // The 128-bit retry happens only when Length was not given, the filter is not AES, R is at least
  // 3 and the first try was not already 128 bits.
  if (!lenGiven && !aes && rev >= 3 && length != 128) lengths.push_back(128);
  for (int64_t bits : lengths) {
    size_t n = static_cast<size_t>(bits / 8);
    std::string in = pw + *O;
    in.push_back(static_cast<char>(p & 0xFF));
    in.push_back(static_cast<char>((p >> 8) & 0xFF));
    in.push_back(static_cast<char>((p >> 16) & 0xFF));
    in.push_back(static_cast<char>((p >> 24) & 0xFF));
    in += *id0;
    // R 4 with unencrypted metadata appends four 0xFF bytes before hashing.
    if (rev >= 4 && !encryptMetadata) in += std::string(4, '\xFF');
    std::string h = md5(in);
    std::string key;
    // R 2 always keeps a 5-byte key whatever the Length.
    if (rev == 2) {
      key = h.substr(0, 5);
    } else {
      // R 3 and 4 rehash the first n bytes 50 times; n is at most 16, which fits within the MD5
      // output.
      for (int i = 0; i < 50; i++) h = md5(std::string_view(h).substr(0, n));
      key = h.substr(0, n);
    }
    bool right;
    if (rev == 2) {
      // R 2 accepts the key when RC4 of the 32-byte padding equals all of U.
      right = rc4(key).apply(padding()) == *U;
    } else {
      // R 3 and 4 encrypt MD5 of padding and ID with the key. They then make 19 more passes, each
      // with every key byte XORed by the pass number 1..19, and compare the result with U's first
      // 16 bytes.
      std::string u = rc4(key).apply(md5(padding() + *id0));
      for (int i = 1; i <= 19; i++) {
        std::string k = key;
        for (char& c : k) c = static_cast<char>(c ^ i);
        u = rc4(k).apply(u);
      }
      right = u == U->substr(0, 16);
    }
    // The first length whose key validates wins.
    if (right) return fileKey{key, aes, encryptMetadata};
  }
  return errWrongPassword();
}

std::string decryptString(const std::string& key, bool useAES, objptr ptr, const std::string& s) {
  std::string k = cryptKey(key, useAES, ptr);
  // RC4 handles any length, empty included.
  if (!useAES) return rc4(k).apply(s);
  if (s.empty()) return s;
  // A 16-byte string holds only the IV and decrypts to an empty string.
  if (s.size() < 16) raisePlain("Encrypted text shorter that AES block size");
  if ((s.size() - 16) % 16 != 0) raisePlain("Encrypted text is not a whole number of AES blocks");
  std::string out;
  // The first 16 bytes are the IV and the rest is ciphertext; after the block checks above, a
  // failure here is reported as a bad key size.
  if (!aesCBC(false, k, std::string_view(s).substr(0, 16), std::string_view(s).substr(16), &out)) {
    raisePlain(fmt::format("AES: invalid key size {}", k.size()));
  }
  // Padding is removed only when paddingLen finds it valid; otherwise every decrypted byte is
  // kept.
  out.erase(out.end() - static_cast<std::ptrdiff_t>(paddingLen(out)), out.end());
  return out;
}

std::unique_ptr<ByteReader> decryptStream(const std::string& key, bool useAES, objptr ptr,
                                          std::unique_ptr<ByteReader> rd) {
  std::string k = cryptKey(key, useAES, ptr);
  // RC4 needs no IV, so the source reader is wrapped directly.
  if (!useAES) return std::make_unique<rc4Reader>(k, std::move(rd));
  if (k.size() != 16 && k.size() != 24 && k.size() != 32) {
    raisePlain(fmt::format("AES: invalid key size {}", k.size()));
  }
  std::string iv(16, '\0');
  platform::Status st;
  // The stream's first 16 bytes are its IV and are consumed here, before cbcReader reads any
  // ciphertext.
  readFull(*rd, iv.data(), 16, &st);
  return std::make_unique<cbcReader>(std::move(k), std::move(iv), std::move(rd));
}

const platform::Error& errWrongPassword() {
  // One shared error instance; callers recognise it by its kind through IsInvalidPassword.
  static const platform::Error e("encrypted PDF: invalid password", kInvalidPasswordKind);
  return e;
}

// Each of these predicates matches an error by its kind through platform::Is, not by its message.
bool IsInvalidPassword(const platform::Error& e) { return platform::Is(e, kInvalidPasswordKind); }

bool IsLockUnsupported(const platform::Error& e) { return platform::Is(e, kLockUnsupportedKind); }

bool IsXrefNotFound(const platform::Error& e) { return platform::Is(e, kXrefNotFoundKind); }

}  // namespace pdf
