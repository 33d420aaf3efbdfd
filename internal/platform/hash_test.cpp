/*
 * Checks SHA-256 against fixed test vectors, both from memory and from a file holding the same
 * bytes, and checks that FileSHA256Hex reports the errors of reading the file: a missing path, a
 * pipe, a device, a folder and a file over the limit.
 */
#include "internal/platform/hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/platform/compiler.h"
#include "internal/platform/files.h"

namespace platform {
namespace {

struct digestCase {
  std::string data;
  std::string hex;
};

// The published SHA-256 test vectors; a million bytes spans many file pieces.
std::vector<digestCase> vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Hash, BytesAndFilesGiveTheSameLowerCaseHex) {
  TempDir dir("hash");
  for (const auto& c : vectors()) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(SHA256Hex(c.data), c.hex);
    std::string raw = SHA256(c.data);
    ASSERT_EQ(raw.size(), 32u);
    // The raw digest's first byte must equal the first two hex digits, which shows the raw bytes
    // come in the same order as the hex text.
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), std::stoul(c.hex.substr(0, 2), nullptr, 16));
    CORVALEN_FALSE_RESTRICT_BEGIN
    std::string path = dir.Join("f" + std::to_string(c.data.size()));
    CORVALEN_FALSE_RESTRICT_END
    ASSERT_TRUE(WriteFile(path, c.data));
    // A limit of 1 << 20 (1048576 bytes) is above the largest vector of 1000000 bytes, so every
    // case is read in full.
    auto h = FileSHA256Hex(path, 1 << 20);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, c.hex);
  }
}

TEST(Hash, FileErrorsAreThoseOfReadingTheFile) {
  TempDir dir("hash");
  ASSERT_TRUE(WriteFile(dir.Join("eleven"), "eleven byte"));
  ASSERT_EQ(mkfifo(dir.Join("pipe").c_str(), 0644), 0);
  struct errCase {
    std::string path;
    uint64_t limit;
    std::string want;
  };
  const errCase cases[] = {
      {dir.Join("none"), 100, "open " + dir.Join("none") + ": no such file or directory"},
      {dir.Join("pipe"), 100, dir.Join("pipe") + " is a pipe, not a regular file, and was not read"},
      {"/dev/zero", 100, "/dev/zero is a device, not a regular file, and was not read"},
      {dir.path(), 100, "read " + dir.path() + ": is a directory"},
      {dir.Join("eleven"), 10, "read " + dir.Join("eleven") + ": larger than 10 bytes"},
  };
  for (const auto& c : cases) {
    auto h = FileSHA256Hex(c.path, c.limit);
    ASSERT_FALSE(h) << c.path;
    EXPECT_EQ(h.error().message(), c.want);
  }
  // A limit equal to the file's size passes, so only a file strictly larger than the limit fails.
  EXPECT_TRUE(FileSHA256Hex(dir.Join("eleven"), 11));
}

}  // namespace
}  // namespace platform
