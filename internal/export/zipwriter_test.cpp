// The archive writer: members of every size around the 1 MiB block read back whole by another
// reader (Python's zipfile, which checks each checksum), the same bytes on one core as on
// eight, and a member that would pass the format's 4 GiB said at once.
#include "internal/export/zipwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/platform/compiler.h"
#include "internal/platform/files.h"
#include "internal/platform/pool.h"
#include "internal/platform/process.h"

namespace xport {
namespace {

// Text that packs like a sheet does but is never the same twice in a row.
std::string sheetLike(size_t n) {
  std::string s;
  s.reserve(n + 64);
  for (uint64_t i = 0; s.size() < n; i++) {
    s += "<row r=\"" + std::to_string(i) + "\"><c><is><t>Shop " + std::to_string((i * 7919) % 1013) +
         "</t></is></c></row>";
  }
  s.resize(n);
  return s;
}

struct workersFor {
  explicit workersFor(int n) { platform::internal::SetPoolWorkersForTest(n); }
  ~workersFor() { platform::internal::SetPoolWorkersForTest(0); }
};

std::string archive(const std::vector<std::pair<std::string, std::string>>& members, bool pieces) {
  ZipWriter z;
  for (const auto& [name, data] : members) {
    if (!pieces) {
      EXPECT_TRUE(z.Add(name, data));
      continue;
    }
    EXPECT_TRUE(z.Begin(name));
    for (size_t at = 0; at < data.size(); at += 300007)
      EXPECT_TRUE(z.Write(std::string_view(data).substr(at, 300007)));
    EXPECT_TRUE(z.End());
  }
  auto bytes = z.Finish();
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

TEST(ZipWriter, BlocksJoinIntoOneStreamWhateverTheCores) {
  const size_t kMiB = size_t{1} << 20;
  std::vector<std::pair<std::string, std::string>> members;
  for (size_t n : {size_t{0}, size_t{10}, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB + 3, 20 * kMiB + 17}) {
    CORVALEN_FALSE_RESTRICT_BEGIN
    members.push_back({"m" + std::to_string(n) + ".xml", sheetLike(n)});
    CORVALEN_FALSE_RESTRICT_END
  }
  std::string one, eight, streamed;
  {
    workersFor w(1);
    one = archive(members, false);
  }
  {
    workersFor w(8);
    eight = archive(members, false);
    streamed = archive(members, true);
  }
  EXPECT_EQ(one, eight);
  EXPECT_EQ(one, streamed);

  platform::TempDir tmp("zipwriter");
  std::string path = tmp.Join("a.zip");
  ASSERT_TRUE(platform::WriteFile(path, eight));
  const char* script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for info in z.infolist():
    print(info.filename, len(z.read(info)))
)";
  auto run = platform::RunProgram("/usr/bin/python3", {"-c", script, path},
                                  platform::RunOptions{.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->err;
  std::string want;
  for (const auto& [name, data] : members) want += name + " " + std::to_string(data.size()) + "\n";
  EXPECT_EQ(run->out, want);
}

// A writer of a file gives the same bytes as one in memory: members added whole and piece by
// piece, headers filled in after their data went to the file, and a refused name leaving nothing.
TEST(ZipWriter, AFileGetsTheBytesOfTheArchiveInMemory) {
  const size_t kMiB = size_t{1} << 20;
  std::vector<std::pair<std::string, std::string>> members = {{"small.xml", "hello hello hello"},
                                                              {"big.xml", sheetLike(3 * kMiB + 5)},
                                                              {"last.xml", sheetLike(1000)}};
  const std::string want = archive(members, true);
  platform::TempDir tmp("zipwriter");
  std::string path = tmp.Join("a.zip");
  ASSERT_TRUE(platform::WriteFile(path, ""));
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    ZipWriter z(fd);
    for (const auto& [name, data] : members) {
      ASSERT_TRUE(z.Begin(name));
      for (size_t at = 0; at < data.size(); at += 300007)
        ASSERT_TRUE(z.Write(std::string_view(data).substr(at, 300007)));
      ASSERT_TRUE(z.End());
      EXPECT_FALSE(z.Add(name, "again"));  // refused, and nothing of it stays
    }
    auto done = z.Finish();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->empty());
  }
  ASSERT_EQ(::close(fd), 0);
  auto got = platform::ReadFile(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(ZipWriter, SmallMembersPackAsOneStream) {
  // A member under one block is one plain Deflate stream, as before the blocks.
  ZipWriter z;
  ASSERT_TRUE(z.Add("a.xml", "hello hello hello"));
  auto bytes = z.Finish();
  ASSERT_TRUE(bytes);
  EXPECT_LT(bytes->size(), 150u);
}

TEST(ZipWriter, MemberRoomIsSaidBeforeTheLimit) {
  ZipWriter z;
  EXPECT_EQ(z.MemberRoom(), ZipWriter::kMaxMemberBytes);
  ASSERT_TRUE(z.Begin("big.xml"));
  ASSERT_TRUE(z.Write("12345"));
  EXPECT_EQ(z.MemberRoom(), ZipWriter::kMaxMemberBytes - 5);
  ASSERT_TRUE(z.End());
  EXPECT_FALSE(z.Begin("big.xml"));  // a name already added
}

}  // namespace
}  // namespace xport
