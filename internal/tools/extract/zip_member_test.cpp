#include "internal/tools/extract/zip_member.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cerrno>

namespace tools::extract {
namespace {

// The one wording of an archive error, for the DOCX reader and the bundle writer alike.
TEST(ZipErrorText, Table) {
  struct Case {
    int code;
    int sysErr;
    const char* want;
  } cases[] = {
      {ZIP_ER_NOZIP, 0, "zip: not a valid zip file"},
      {ZIP_ER_INCONS, 0, "zip: not a valid zip file"},
      {ZIP_ER_CRC, 0, "zip: checksum error"},
      {ZIP_ER_ENCRNOTSUPP, 0, "zip: unsupported compression algorithm"},
      {ZIP_ER_WRONGPASSWD, 0, "zip: the member is encrypted"},
      {ZIP_ER_MEMORY, 0, "zip: malloc failure"},
      // The system's error is named where the code is the system's, and only there.
      {ZIP_ER_OPEN, EACCES, "permission denied"},
      {ZIP_ER_MEMORY, ENOENT, "zip: malloc failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(zipErrorText(c.code, c.sysErr), c.want) << c.code;
}

}  // namespace
}  // namespace tools::extract
