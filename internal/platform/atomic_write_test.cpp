#include "internal/platform/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/build_folder.h"
#include "internal/platform/file_desc.h"
#include "internal/platform/file_io.h"
#include "internal/platform/folders.h"
#include "internal/platform/paths.h"
#include "internal/platform/temp_files.h"

namespace platform {
namespace {

constexpr uid_t kOther = 65534;  // "nobody": the other account of these tests

// Each writer that replaces a file, given the path it is asked to write.
struct writerCase {
  const char* name;
  std::function<Status(const std::string&, const std::string&)> write;
};

const std::vector<writerCase>& writers() {
  static const std::vector<writerCase> table = {
      {"WriteFileAtomic", [](const std::string& p, const std::string& d) { return WriteFileAtomic(p, d); }},
      {"WriteFileAtomicUnsynced",
       [](const std::string& p, const std::string& d) { return WriteFileAtomicUnsynced(p, d); }},
      {"AtomicFileWriter",
       [](const std::string& p, const std::string& d) -> Status {
         AtomicFileWriter w;
         if (auto st = w.Open(p); !st) return st;
         if (auto st = w.Write(d); !st) return st;
         return w.Commit();
       }},
      {"TemporaryBeside",
       [](const std::string& p, const std::string& d) -> Status {
         auto tmp = TemporaryBeside(p);
         if (!tmp) return tmp.error();
         if (WriteAll(tmp->fd(), d) != 0) return Error("write failed");
         return tmp->PutInPlace(p);
       }},
  };
  return table;
}

std::string contentOf(const std::string& path) {
  auto data = ReadFile(path);
  return data ? *data : "<" + data.error().message() + ">";
}

// A link at `link` to `target`, owned by `uid` (the link itself).
void linkOwnedBy(const std::string& target, const std::string& link, uid_t uid) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), uid, uid), 0);
}

// In a folder every account may write to and that keeps each one's entries (1777, as /tmp or a
// shared inbox), a link is followed only where the kernel would follow it: when it is ours or
// the folder owner's. Another account's link, dangling or not, is refused and nothing is
// written anywhere.
TEST(OutputLinks, AnotherAccountsLinkInASharedFolderIsNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of another account";
  TempDir dir("shared-links");
  ASSERT_TRUE(dir.ok());
  const std::string home = dir.Join("home");
  ASSERT_TRUE(MkdirAll(home));
  struct shape {
    const char* what;
    uid_t folderOwner;
    mode_t folderMode;
    uid_t linkOwner;
    bool dangling;
    bool followed;
  };
  const std::vector<shape> shapes = {
      {"another account's link in a shared folder", 0, 01777, kOther, false, false},
      {"another account's dangling link in a shared folder", 0, 01777, kOther, true, false},
      {"our own link in a shared folder", 0, 01777, 0, false, true},
      {"the folder owner's link in its shared folder", kOther, 01777, kOther, false, true},
      {"another account's link in a folder without the sticky bit", 0, 0777, kOther, false, true},
      {"another account's link in a sticky folder only we write", 0, 01755, kOther, false, true},
  };
  int n = 0;
  for (const auto& s : shapes) {
    for (const auto& w : writers()) {
      SCOPED_TRACE(std::string(s.what) + " / " + w.name);
      const std::string shared = dir.Join("shared") + std::to_string(n);
      const std::string notes = JoinPath(home, "notes") + std::to_string(n) + ".txt";
      n++;
      ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
      ASSERT_EQ(::chown(shared.c_str(), s.folderOwner, s.folderOwner), 0);
      ASSERT_EQ(::chmod(shared.c_str(), s.folderMode), 0);
      if (!s.dangling) {
        ASSERT_TRUE(WriteFile(notes, "the user's notes\n"));
      }
      const std::string out = JoinPath(shared, "Orlen.txt.json");
      linkOwnedBy(notes, out, s.linkOwner);

      auto st = w.write(out, "{\"result\":1}\n");
      if (s.followed) {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(contentOf(notes), "{\"result\":1}\n");
      } else {
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), ErrorKind::kPermission)) << st.error().message();
        EXPECT_NE(st.error().message().find("nobody"), std::string::npos) << st.error().message();
        EXPECT_NE(st.error().message().find("was not followed"), std::string::npos) << st.error().message();
        if (s.dangling) {
          EXPECT_FALSE(FileExists(notes)) << "a file was made where the link leads";
        } else {
          EXPECT_EQ(contentOf(notes), "the user's notes\n");
        }
      }
      EXPECT_TRUE(IsSymlink(out)) << "the link itself was replaced";
      auto left = ReadDir(home);
      ASSERT_TRUE(left);
      for (const auto& e : *left) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name;
      EXPECT_EQ(static_cast<bool>(OutputTarget(out)), s.followed);
    }
  }
}

// A device or a pipe at an output (itself, or where a link at it leads, as `ln -s /dev/null
// out.json` throws an output away) is written into as the shell's ">" does and never replaced;
// a pipe that nothing reads is refused at once instead of hanging the run. Shown on a private
// device node, so that no test writes near the system's own /dev.
TEST(OutputLinks, ADeviceOrAPipeAtAnOutputIsWrittenIntoNeverReplaced) {
  TempDir dir("device-out");
  ASSERT_TRUE(dir.ok());
  const std::string null = dir.Join("null");
  const bool haveNode = ::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const std::string fifo = dir.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int n = 0;
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.name);
    const bool writesInto = std::string(w.name) != "TemporaryBeside";
    if (haveNode) {
      for (bool throughLink : {false, true}) {
        std::string out = null;
        if (throughLink) {
          out = dir.Join("t") + std::to_string(n++) + ".jsonl";
          ASSERT_EQ(::symlink(null.c_str(), out.c_str()), 0);
        }
        auto st = w.write(out, "thrown away\n");
        struct stat after {};
        ASSERT_EQ(::stat(null.c_str(), &after), 0);
        EXPECT_TRUE(S_ISCHR(after.st_mode)) << "the device node was replaced";
        if (writesInto) {
          EXPECT_TRUE(st) << st.error().message();
        } else {
          ASSERT_FALSE(st);
          EXPECT_TRUE(Is(st.error(), ErrorKind::kNotRegular)) << st.error().message();
          EXPECT_NE(st.error().message().find("is a device"), std::string::npos) << st.error().message();
        }
        if (throughLink) {
          EXPECT_TRUE(IsSymlink(out));
        }
      }
    }
    // A pipe that nothing reads: refused at once, the pipe left as it is.
    auto alone = w.write(fifo, "nobody reads this\n");
    ASSERT_FALSE(alone);
    EXPECT_TRUE(Is(alone.error(), writesInto ? ErrorKind::kIO : ErrorKind::kNotRegular))
        << alone.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (!writesInto) continue;
    // A pipe that a reader holds open gets the bytes (fewer than the pipe holds, so the write
    // never waits for this test to read them).
    FileDesc readEnd(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(readEnd.ok());
    auto st2 = w.write(fifo, "read by the other end\n");
    char buf[256];
    const ssize_t r = ::read(readEnd.get(), buf, sizeof buf);
    const std::string got = r > 0 ? std::string(buf, static_cast<size_t>(r)) : "";
    EXPECT_TRUE(st2) << st2.error().message();
    EXPECT_EQ(got, "read by the other end\n");
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  if (!haveNode) GTEST_SKIP() << "this system does not let us make a device node; the pipe cases ran";
}

// The writers that put whole folders in place never replace a device either.
TEST(OutputLinks, ABuildNeverReplacesADevice) {
  TempDir dir("device-build");
  ASSERT_TRUE(dir.ok());
  const std::string fifo = dir.Join("report.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileDesc claim;
  auto build = MakeClaimedBuildFolder(dir.path(), "report.csv", fifo, &claim);
  ASSERT_TRUE(build);
  ASSERT_TRUE(WriteFile(JoinPath(*build, "report.csv"), "a,b\n"));
  auto st = InstallBuild(*build, {"report.csv"}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kNotRegular)) << st.error().message();
  struct stat after {};
  ASSERT_EQ(::lstat(fifo.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A folder put in place of one of the user's keeps what the user closed: each entry that
// replaces one takes its mode, a new one the narrowest mode of its kind in the folder it
// replaces, never wider than it was made.
TEST(BuildModes, AReplacedFolderKeepsTheModesTheUserGave) {
  const mode_t mask = ::umask(022);
  TempDir dir("modes-kept");
  ASSERT_TRUE(dir.ok());
  const std::string place = dir.Join("m_images");
  ASSERT_TRUE(MkdirAll(JoinPath(place, "sub")));
  ASSERT_TRUE(WriteFile(JoinPath(place, "p1.png"), "old"));
  ASSERT_TRUE(WriteFile(JoinPath(place, "p2.png"), "old"));
  ASSERT_TRUE(WriteFile(dir.Join("m.md"), "old"));
  ::chmod(JoinPath(place, "p1.png").c_str(), 0600);
  ::chmod(JoinPath(place, "p2.png").c_str(), 0640);
  ::chmod(JoinPath(place, "sub").c_str(), 0750);
  ::chmod(place.c_str(), 0700);
  ::chmod(dir.Join("m.md").c_str(), 0600);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "first re-export" : "second re-export");
    FileDesc claim;
    auto build = MakeClaimedBuildFolder(dir.path(), "m.md", dir.Join("m.md"), &claim);
    ASSERT_TRUE(build);
    const std::string pics = JoinPath(*build, "m_images");
    ASSERT_TRUE(MkdirAll(JoinPath(pics, "sub")));
    ASSERT_TRUE(MkdirAll(JoinPath(pics, "new")));
    for (const char* f : {"p1.png", "p2.png", "p3.png", "sub/s.png", "new/n.png"})
      ASSERT_TRUE(WriteFile(JoinPath(pics, f), "new"));
    ASSERT_TRUE(WriteFile(JoinPath(*build, "m.md"), "new"));
    ASSERT_TRUE(InstallBuild(*build, {"m_images", "m.md"}, nullptr));

    EXPECT_EQ(modeOf(dir.Join("m.md")), 0600u);
    EXPECT_EQ(modeOf(place), 0700u);
    EXPECT_EQ(modeOf(JoinPath(place, "p1.png")), 0600u);
    EXPECT_EQ(modeOf(JoinPath(place, "p2.png")), 0640u);
    EXPECT_EQ(modeOf(JoinPath(place, "sub")), 0750u);
    // New entries: the narrowest of their kind (files 0600 & 0640, folders 0700 & 0750).
    EXPECT_EQ(modeOf(JoinPath(place, "p3.png")), 0600u);
    EXPECT_EQ(modeOf(JoinPath(place, "sub/s.png")), 0600u);
    EXPECT_EQ(modeOf(JoinPath(place, "new")), 0700u);
    EXPECT_EQ(modeOf(JoinPath(place, "new/n.png")), 0600u);
    EXPECT_EQ(contentOf(JoinPath(place, "new/n.png")), "new");
  }
  // A folder the user left open stays open, and new entries are no wider than the umask.
  const std::string open = dir.Join("o_images");
  ASSERT_TRUE(MkdirAll(open));
  ::chmod(open.c_str(), 0777);
  FileDesc claim;
  auto build = MakeClaimedBuildFolder(dir.path(), "o.md", dir.Join("o.md"), &claim);
  ASSERT_TRUE(build);
  ASSERT_TRUE(MkdirAll(JoinPath(*build, "o_images/other")));
  ASSERT_TRUE(WriteFile(JoinPath(*build, "o_images/p.png"), "new"));
  ASSERT_TRUE(InstallBuild(*build, {"o_images"}, nullptr));
  EXPECT_EQ(modeOf(open), 0777u);
  EXPECT_EQ(modeOf(JoinPath(open, "other")), 0755u);
  EXPECT_EQ(modeOf(JoinPath(open, "p.png")), 0644u);
  ::umask(mask);
}

}  // namespace
}  // namespace platform
