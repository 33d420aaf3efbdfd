/*
 * Checks that every encrypted fixture, whatever its cipher or revision, opens with an empty user
 * password and reads exactly like the plain file, and that files locked by a user password fail
 * with an error whose kind survives wrapping. Further cases ask a password callback, sweep a
 * corpus directory, make same-length edits to encryption dictionaries, call decryptString
 * directly, and build minimal documents around hand-written Encrypt dictionaries to pin each
 * refusal message and whether it counts as an unsupported lock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "pdf/page.h"
#include "pdf/read.h"
#include "pdf/security.h"
#include "pdf/testbuilder.h"

namespace pdf {
namespace {

// CORVALEN_TESTDATA_DIR is supplied at build time, so fixtures are found wherever the tests run.
std::string fixture(const std::string& name) { return std::string(CORVALEN_TESTDATA_DIR) + "/" + name; }

// The four things every encrypted variant must reproduce from the plain file: decrypted stream
// bytes, two decrypted Info strings, and extracted text.
struct Facts {
  std::string content;  // decoded content stream of page 1
  std::string title;    // Info Title
  std::string producer;
  std::string plain;  // GetPlainText of page 1
};

Facts factsOf(const Reader& r) {
  Facts f;
  Page p = r.Page(1);
  platform::Status st;
  // Reads Contents as a single stream, so each fixture's page 1 must have one content stream
  // rather than an array.
  auto rd = p.V.Key("Contents").Reader();
  f.content = readAll(*rd, &st);
  EXPECT_TRUE(st.ok()) << st.error().message();
  f.title = r.Trailer().Key("Info").Key("Title").Text();
  f.producer = r.Trailer().Key("Info").Key("Producer").Text();
  auto text = p.GetPlainText();
  // An extraction error becomes part of the string, so a mismatch shows its message instead of
  // failing elsewhere.
  f.plain = text ? *text : "error: " + text.error().message();
  return f;
}

TEST(Encryption, EmptyUserPasswordReadsLikeThePlainFile) {
  auto plain = Open(fixture("plain.pdf"));
  ASSERT_TRUE(plain) << plain.error().message();
  Facts want = factsOf(**plain);
  EXPECT_EQ(want.content, "BT /F1 12 Tf 72 720 Td (Hello encrypted world) Tj ET");
  EXPECT_EQ(want.title, "Plain title");
  EXPECT_EQ(want.producer, "Corvalen");
  for (const char* name : {"rc4-40.pdf", "rc4-128.pdf", "aes-128.pdf", "aes-128-objstm.pdf", "aes-256-r5.pdf",
                           "aes-256-r6.pdf", "aes-256-r6-objstm.pdf", "aes-256-r6-owner-empty.pdf"}) {
    auto r = Open(fixture(name));
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    // Requiring an Encrypt dictionary proves each fixture really is encrypted, so a match cannot
    // come from a plain copy.
    EXPECT_EQ((*r)->Trailer().Key("Encrypt").Kind(), KindDict) << name;
    Facts got = factsOf(**r);
    EXPECT_EQ(got.content, want.content) << name;
    EXPECT_EQ(got.title, want.title) << name;
    EXPECT_EQ(got.producer, want.producer) << name;
    EXPECT_EQ(got.plain, want.plain) << name;
  }
}

TEST(Encryption, UserPasswordGivesThePasswordError) {
  for (const char* name : {"rc4-40-user.pdf", "rc4-128-user.pdf", "aes-128-user.pdf", "aes-256-r5-user.pdf",
                           "aes-256-r6-user.pdf"}) {
    auto r = Open(fixture(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "encrypted PDF: invalid password") << name;
    EXPECT_TRUE(IsInvalidPassword(r.error())) << name;
    // The password error must still be recognised after another error wraps it.
    EXPECT_TRUE(IsInvalidPassword(platform::Wrap("reading x.pdf", r.error())));
  }
}

TEST(Encryption, PasswordSourceIsAsked) {
  auto data = platform::ReadFile(fixture("aes-256-r6-user.pdf"));
  ASSERT_TRUE(data);
  int64_t size = static_cast<int64_t>(data->size());
  std::vector<std::string> answers = {"wrong", "secret"};
  size_t asked = 0;
  // Hands out "wrong", then "secret", then empty strings for any further request.
  auto r = NewReaderEncrypted(bytesReaderAt(*data), size,
                              [&]() { return asked < answers.size() ? answers[asked++] : std::string(); });
  ASSERT_TRUE(r) << r.error().message();
  // Two requests show the reader asks again after a refused answer and stops once the second one
  // opens the file.
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ((*r)->Trailer().Key("Info").Key("Title").Text(), "Plain title");
}

TEST(Encryption, CorpusFilesOpenOrAreLocked) {
  std::string dir = std::string(CORVALEN_CORPUS_DIR) + "/pdf-encrypted";
  int opened = 0, locked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The directory may hold other files; only .pdf entries count.
    if (entry.path().extension() != ".pdf") continue;
    std::string name = entry.path().filename().string();
    auto r = Open(entry.path().string());
    // Any file that fails to open must fail for its password, never for another reason.
    if (!r) {
      EXPECT_TRUE(IsInvalidPassword(r.error())) << name << ": " << r.error().message();
      locked++;
      continue;
    }
    opened++;
    // Every page's content must decrypt and inflate.
    for (int64_t i = 1; i <= (*r)->NumPage() && i <= 50; i++) {
      Page p = (*r)->Page(i);
      try {
        Value c = p.V.Key("Contents");
        std::vector<Value> streams;
        if (c.Kind() == KindArray) {
          for (int k = 0; k < c.Len(); k++) streams.push_back(c.Index(k));
        } else {
          streams.push_back(c);
        }
        for (const Value& s : streams) {
          platform::Status st;
          auto rd = s.Reader();
          readAll(*rd, &st);
          EXPECT_TRUE(st.ok()) << name << " page " << i << ": " << st.error().message();
        }
      } catch (const Failure& f) {
        ADD_FAILURE() << name << " page " << i << ": " << f.error().message();
      }
    }
  }
  EXPECT_GT(locked, 10);
  // The files whose user password is empty (RC4 and AES-128 crypt filters, EncryptMetadata
  // false, a missing Length, R 6) all open.
  for (const char* name :
       {"qpdf-V4-aes-clearmeta.pdf", "qpdf-V4-aes.pdf", "qpdf-V4-clearmeta.pdf", "qpdf-V4.pdf",
        "qpdf-bad-encryption-length.pdf", "qpdf-enc-R2_V1.pdf", "qpdf-enc-R2_V1_O-master.pdf",
        "qpdf-enc-R3_V2.pdf", "qpdf-enc-R3_V2_O-master.pdf", "qpdf-enc-XI-R6_V5_O-master.pdf",
        "qpdf-encrypted-positive-P.pdf", "qpdf-encrypted-with-images.pdf", "qpdf-metadata-crypt-filter.pdf",
        // Identity crypt filters for streams and strings: only the attachments
        // are encrypted, and the pages open without the password.
        "qpdf-nontrivial-crypt-filter.pdf", "qpdf-unfilterable-with-crypt.pdf"}) {
    auto r = Open(dir + "/" + name);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
  }
  // All 15 names above must open and exactly 15 files opened, so no other file in the directory
  // opens.
  EXPECT_EQ(opened, 15);

  // With EncryptMetadata false the metadata stream is stored, and read, in the clear.
  for (const char* name : {"qpdf-V4-clearmeta.pdf", "qpdf-V4-aes-clearmeta.pdf"}) {
    auto r = Open(dir + "/" + name);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->Trailer().Key("Encrypt").Kind(), KindDict) << name;
    auto rd = (*r)->Trailer().Key("Root").Key("Metadata").Reader();
    platform::Status st;
    std::string xmp = readAll(*rd, &st);
    // The first 9 bytes of an XMP packet are "<?xpacket", which decrypting cleartext would have
    // turned into noise.
    EXPECT_EQ(xmp.substr(0, 9), "<?xpacket") << name;
  }
}

// Same-length edits of a qpdf file's encryption dictionary, so that no offset moves.
TEST(Encryption, LenientDictionaries) {
  // Each replacement has the length of what it replaces, e.g. "/Length 16 >>" and "/Length 128>>"
  // are both 13 bytes, so the cross-reference offsets stay right.
  auto aes = platform::ReadFile(fixture("aes-128.pdf"));
  auto rc4 = platform::ReadFile(fixture("rc4-128.pdf"));
  ASSERT_TRUE(aes && rc4);
  // Replaces only the first occurrence; a missing pattern is reported and the data is returned
  // unchanged.
  auto edit = [](std::string f, const std::string& from, const std::string& to) {
    size_t i = f.find(from);
    EXPECT_NE(i, std::string::npos) << from;
    if (i != std::string::npos) f.replace(i, from.size(), to);
    return f;
  };
  struct Case {
    std::string name;
    std::string data;
  };
  // Trailing spaces pad shorter text, and renaming Length to Xength removes the key while keeping
  // the length.
  const std::vector<Case> cases = {
      {"crypt filter Length in bits", edit(*aes, "/AESV2 /Length 16 >>", "/AESV2 /Length 128>>")},
      {"AESV2 with a small top-level Length", edit(*aes, "/Standard /Length 128", "/Standard /Length 40 ")},
      {"AESV2 without a top-level Length", edit(*aes, "/Standard /Length 128", "/Standard /Xength 128")},
      {"RC4 crypt filter", edit(*aes, "/CFM /AESV2", "/CFM /V2   ")},
      {"128-bit RC4 without Length", edit(*rc4, "/Standard /Length 128", "/Standard /Xength 128")},
  };
  for (const auto& c : cases) {
    auto r = NewReaderFromBytes(c.data);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // This case only requires that the file opens.
    if (c.name == "RC4 crypt filter") {
      // The key is right, the cipher is not: the title reads as noise rather than failing the open.
      EXPECT_NE((*r)->Trailer().Key("Info").Key("Title").Text(), "Plain title");
      continue;
    }
    EXPECT_EQ((*r)->Trailer().Key("Info").Key("Title").Text(), "Plain title") << c.name;
  }
}

TEST(Encryption, StringDecryption) {
  // A 16-byte key with aes true selects AES-128.
  const std::string key(16, 'k');
  // An AES string is the IV followed by whole blocks; an empty string stays empty.
  struct Case {
    std::string in;
    std::string want;  // "" with err set means a raised failure
    std::string err;
  };
  // 16 bytes are the IV alone and decrypt to nothing; 5 bytes are shorter than the IV; 20 bytes
  // leave a 4-byte partial block.
  const std::vector<Case> cases = {
      {"", "", ""},
      {std::string(16, 'i'), "", ""},
      {"short", "", "Encrypted text shorter that AES block size"},
      {std::string(20, 'i'), "", "Encrypted text is not a whole number of AES blocks"},
  };
  for (const auto& c : cases) {
    try {
      // Reaching the check on the next line after the call means no error was expected.
      EXPECT_EQ(decryptString(key, true, objptr{5, 0}, c.in), c.want) << c.in.size();
      EXPECT_EQ(c.err, "");
    } catch (const Failure& f) {
      EXPECT_EQ(f.error().message(), c.err);
      // Both malformed-string errors must be raised as plain failures.
      EXPECT_TRUE(f.plain());
    }
  }
  // RC4 keeps the length and is its own inverse.
  std::string once = decryptString("12345", false, objptr{5, 0}, "hello");
  EXPECT_EQ(once.size(), 5u);
  EXPECT_EQ(decryptString("12345", false, objptr{5, 0}, once), "hello");
  // Object numbers share keys in their three low bytes.
  EXPECT_EQ(decryptString("12345", false, objptr{5, 0}, "x"),
            decryptString("12345", false, objptr{0x1000005, 0}, "x"));
  // 0x1000005 and 5 share the low bytes 00 00 05, so their keys match, while 6 changes them and
  // with them the output.
  EXPECT_NE(decryptString("12345", false, objptr{5, 0}, "x"),
            decryptString("12345", false, objptr{6, 0}, "x"));
}

// Builds a document whose trailer carries the given encryption dictionary.
std::string withEncrypt(const std::string& encrypt, const std::string& id = "[<0011> <0011>]") {
  // A catalog with an empty page tree, so the open fails only because of the Encrypt dictionary or
  // the ID.
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.obj(3, encrypt);
  // An empty id leaves /ID out of the trailer entirely.
  return b.finishTable("/Root 1 0 R /Encrypt 3 0 R" + (id.empty() ? "" : " /ID " + id));
}

TEST(Encryption, DictionaryChecks) {
  // 64 hex digits each give 32-byte O and U strings, which pass the length checks but match no
  // password.
  const std::string ou = " /O <" + std::string(64, 'a') + "> /U <" + std::string(64, 'b') + ">";
  struct Case {
    std::string encrypt;
    std::string id;
    std::string want;
  };
  // "[1 2]" holds no strings and counts as a missing ID; one-byte O and U strings count as missing
  // parameters.
  const std::vector<Case> cases = {
      {"<< /Filter /PubSec /V 2 >>", "[<00>]", "unsupported PDF: encryption filter /PubSec"},
      {"<< /V 2 >>", "[<00>]", "unsupported PDF: encryption filter <nil>"},
      {"<< /Filter /Standard /V 2 /R 3 /Length 44" + ou + " >>", "[<00>]",
       "malformed PDF: 44-bit encryption key"},
      {"<< /Filter /Standard /V 2 /R 3 /Length 136" + ou + " >>", "[<00>]",
       "malformed PDF: 136-bit encryption key"},
      {"<< /Filter /Standard /V 3 /R 3 >>", "[<00>]",
       "unsupported PDF: encryption version V=3; <</Filter /Standard /R 3 /V 3>>"},
      {"<< /Filter /Standard /V 4 /R 4 /CF << /StdCF << /CFM /None >> >> /StmF /StdCF /StrF /StdCF >>",
       "[<00>]",
       "unsupported PDF: encryption version V=4; <</CF <</StdCF <</CFM /None>>>> /Filter /Standard /R 4 "
       "/StmF /StdCF /StrF /StdCF /V 4>>"},
      {"<< /Filter /Standard /V 2 /R 1" + ou + " >>", "[<00>]", "malformed PDF: encryption revision R=1"},
      {"<< /Filter /Standard /V 2 /R 5" + ou + " >>", "[<00>]", "unsupported PDF: encryption revision R=5"},
      {"<< /Filter /Standard /V 2 /R 3" + ou + " >>", "", "malformed PDF: missing ID in trailer"},
      {"<< /Filter /Standard /V 2 /R 3" + ou + " >>", "[1 2]", "malformed PDF: missing ID in trailer"},
      {"<< /Filter /Standard /V 2 /R 3 /O <00> /U <00> >>", "[<00>]",
       "malformed PDF: missing O= or U= encryption parameters"},
      {"<< /Filter /Standard /V 2 /R 3" + ou + " >>", "[<00>]", "encrypted PDF: invalid password"},
      {"<< /Filter /Standard /V 2 /R 2" + ou + " >>", "[<00>]", "encrypted PDF: invalid password"},
      {"<< /Filter /Standard /V 5 /R 7 >>", "[<00>]", "unsupported PDF: encryption revision R=7"},
      {"<< /Filter /Standard /V 5 /R 6 /O <00> /U <00> >>", "[<00>]",
       "malformed PDF: missing O, U, OE or UE encryption parameters"},
  };
  for (const auto& c : cases) {
    auto r = NewReaderFromBytes(withEncrypt(c.encrypt, c.id));
    ASSERT_FALSE(r) << c.encrypt;
    // The message is compared whole, including the dictionary echoed for unsupported versions.
    EXPECT_EQ(r.error().message(), c.want) << c.encrypt;
    // A lock the reader lacks is told by its kind, never by these words.
    EXPECT_EQ(IsLockUnsupported(r.error()), c.want.starts_with("unsupported PDF:")) << c.encrypt;
    EXPECT_EQ(IsLockUnsupported(platform::Wrap("reading x.pdf", r.error())),
              c.want.starts_with("unsupported PDF:"));
    // None of these failures may pass for a missing cross-reference table.
    EXPECT_FALSE(IsXrefNotFound(r.error())) << c.encrypt;
  }
}

}  // namespace
}  // namespace pdf
