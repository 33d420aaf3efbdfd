#include "internal/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/platform/files_internal.h"
#include "internal/platform/unicode.h"

namespace platform {
namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

TEST(Files, ReadErrorsNameTheOperationAndPath) {
  auto r = ReadFile("/nonexistent-corvalen/x.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open /nonexistent-corvalen/x.pdf: no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrorKind::kNotFound));

  TempDir dir("files");
  auto d = ReadFile(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + dir.path() + ": is a directory");

  auto s = FileSize(dir.Join("none"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "stat " + dir.Join("none") + ": no such file or directory");
}

// A path a user names may be a device, a pipe or a huge file: each is refused at once with the
// path in the message, and a small regular file is read whole.
TEST(Files, ReadRegularFileRefusesWhatIsNotASmallFile) {
  TempDir dir("regular");
  ASSERT_TRUE(WriteFile(dir.Join("ok.json"), "{}"));
  ASSERT_TRUE(WriteFile(dir.Join("big.json"), std::string(2000, 'x')));
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ReadRegularFile(dir.Join("ok.json"), 16 << 20).value_or("?"), "{}");
  EXPECT_EQ(ReadRegularFile(dir.Join("big.json"), 2000).value_or("?").size(), 2000u);
  const std::pair<std::string, std::string> bad[] = {
      {"/dev/zero", "/dev/zero is a device, not a regular file, and was not read"},
      {dir.Join("pipe"), dir.Join("pipe") + " is a pipe, not a regular file, and was not read"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {dir.Join("none"), "open " + dir.Join("none") + ": no such file or directory"},
  };
  for (const auto& [path, want] : bad) {
    auto r = ReadRegularFile(path, 16 << 20);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_TRUE(Is(ReadRegularFile(dir.Join("none"), 10).error(), ErrorKind::kNotFound));
  auto big = ReadRegularFile(dir.Join("big.json"), 1999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "read " + dir.Join("big.json") + ": larger than 1999 bytes");
  ASSERT_TRUE(WriteFile(dir.Join("two.json"), std::string((2 << 20) + 1, 'x')));
  EXPECT_EQ(ReadRegularFile(dir.Join("two.json"), 2 << 20).error().message(),
            "read " + dir.Join("two.json") + ": larger than 2 MiB");
}

// The streamed read hands over the whole file in pieces and refuses what ReadRegularFile refuses,
// with the same texts.
TEST(Files, StreamRegularFileInPieces) {
  TempDir dir("stream");
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFile(dir.Join("big.bin"), big));
  ASSERT_TRUE(WriteFile(dir.Join("empty"), ""));
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);
  for (std::string name : {"big.bin", "empty"}) {
    std::string got;
    size_t pieces = 0;
    Status st = StreamRegularFile(dir.Join(name), 1 << 20, [&](std::string_view p) {
      EXPECT_LE(p.size(), 65536u);
      got += p;
      pieces++;
    });
    ASSERT_TRUE(st) << name;
    EXPECT_EQ(got, *ReadFile(dir.Join(name)));
    if (name == "big.bin") {
      EXPECT_GE(pieces, 4u);
    }
  }
  for (const auto& [path, limit] :
       std::vector<std::pair<std::string, uint64_t>>{{dir.Join("pipe"), 100},
                                                     {dir.path(), 100},
                                                     {dir.Join("none"), 100},
                                                     {dir.Join("big.bin"), 199999}}) {
    Status st =
        StreamRegularFile(path, limit, [](std::string_view) { ADD_FAILURE() << "piece handed over"; });
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().message(), ReadRegularFile(path, limit).error().message());
  }
}

// WriteAll puts every byte out, also more than a pipe holds at once, and reports the errno of a
// write that fails.
TEST(Files, WriteAllWritesEveryByteOrTellsTheErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(fds[1], data), 0);
  EXPECT_EQ(WriteAll(fds[1], ""), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);

  // No descriptor, and one opened for reading only.
  int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  for (int fd : {-1, ro}) EXPECT_EQ(WriteAll(fd, "abc"), EBADF) << fd;
  ::close(ro);
}

TEST(Files, WriteAndRead) {
  TempDir dir("files");
  std::string p = dir.Join("a.bin");
  std::string data("x\0y\n", 4);
  ASSERT_TRUE(WriteFile(p, data));
  auto back = ReadFile(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  EXPECT_EQ(*FileSize(p), 4u);
  EXPECT_TRUE(IsRegularFile(p));
  EXPECT_FALSE(IsDirectory(p));
  EXPECT_TRUE(IsDirectory(dir.path()));

  bool truncated = false;
  auto head = ReadFilePrefix(p, 2, &truncated);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, std::string("x\0", 2));
  EXPECT_TRUE(truncated);
  auto all = ReadFilePrefix(p, 4, &truncated);
  EXPECT_EQ(*all, data);
  EXPECT_FALSE(truncated);

  auto st = WriteFile(dir.Join("no/such/file"), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kNotFound));
}

// Both atomic writers (the one that flushes each file to disk and the one whose run flushes all
// at its end) replace a file whole, keep its permissions and leave no temporary.
TEST(Files, AtomicWriteLeavesNoTemporary) {
  using writer = Status (*)(const std::string&, std::string_view);
  for (writer write : {writer(WriteFileAtomic), writer(WriteFileAtomicUnsynced)}) {
    TempDir dir("atomic");
    std::string p = dir.Join("out.json");
    ASSERT_TRUE(write(p, "first"));
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    ASSERT_TRUE(write(p, "second"));
    EXPECT_EQ(*ReadFile(p), "second");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.json"});
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the replaced file's permissions stay

    // A failed write leaves nothing behind and the old file as it was.
    auto bad = write(dir.Join("missing/out.json"), "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.json"});
    ASSERT_TRUE(MkdirAll(dir.Join("target.json")));
    EXPECT_FALSE(write(dir.Join("target.json"), "x"));
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out.json", "target.json"}));

    EXPECT_TRUE(SyncWrittenFiles({dir.Join("out.json")}));
    auto missing = SyncWrittenFiles({dir.Join("out.json"), dir.Join("missing")});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
    EXPECT_EQ(missing.error().message(), "sync " + dir.Join("missing") + ": no such file or directory");
  }
}

TEST(Files, RenameNoReplace) {
  TempDir dir("rename");
  std::string a = dir.Join("a"), b = dir.Join("b"), c = dir.Join("c");
  ASSERT_TRUE(WriteFile(a, "A"));
  ASSERT_TRUE(WriteFile(b, "B"));
  auto st = RenameNoReplace(a, b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kExists));
  EXPECT_EQ(st.error().message(), "rename " + a + " " + b + ": file exists");
  EXPECT_EQ(*ReadFile(a), "A");
  EXPECT_EQ(*ReadFile(b), "B");
  ASSERT_TRUE(RenameNoReplace(a, c));
  EXPECT_FALSE(FileExists(a));
  EXPECT_EQ(*ReadFile(c), "A");
}

TEST(Files, TempFileAndFolderRemoveThemselves) {
  std::string filePath, dirPath, kept;
  {
    TempFile f("ocr", ".png");
    ASSERT_TRUE(f.ok());
    filePath = f.path();
    EXPECT_EQ(BaseName(filePath).rfind("corvalen-ocr-", 0), 0u) << filePath;
    EXPECT_EQ(Ext(filePath), ".png");
    EXPECT_EQ(DirName(filePath), CleanPath(TempDirPath()));
    EXPECT_TRUE(IsRegularFile(filePath));

    TempDir d("bundle");
    ASSERT_TRUE(d.ok());
    dirPath = d.path();
    EXPECT_EQ(BaseName(dirPath).rfind("corvalen-bundle-", 0), 0u);
    ASSERT_TRUE(MkdirAll(d.Join("x/y")));
    ASSERT_TRUE(WriteFile(d.Join("x/y/z.txt"), "z"));
    ASSERT_EQ(::symlink("/", d.Join("root-link").c_str()), 0);
    ASSERT_EQ(::chmod(d.Join("x").c_str(), 0500), 0);  // removal still succeeds

    TempFile moved("m");
    TempFile target = std::move(moved);
    EXPECT_FALSE(moved.ok());
    TempFile keep("keep");
    kept = keep.Release();
  }
  EXPECT_FALSE(FileExists(filePath));
  EXPECT_FALSE(FileExists(dirPath));
  EXPECT_TRUE(FileExists(kept));
  ASSERT_TRUE(Remove(kept));
  EXPECT_FALSE(FileExists(kept));
}

TEST(Files, TempFolderFollowsTMPDIR) {
  TempDir base("base");
  std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", base.path().c_str(), 1);
  {
    TempFile f;
    EXPECT_EQ(DirName(f.path()), base.path());
    EXPECT_EQ(TempDirPath(), base.path());
  }
  if (old.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", old.c_str(), 1);
}

TEST(Files, CleanPathByTextAlone) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

TEST(Files, PathPieces) {
  std::string wd = WorkingDir();
  ASSERT_FALSE(wd.empty());
  EXPECT_EQ(AbsPath("a/../b"), CleanPath(wd + "/b"));
  EXPECT_EQ(AbsPath("/x/./y/"), "/x/y");
  EXPECT_EQ(AbsPath(""), CleanPath(wd));

  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "../b"), "b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/", "x"), "/x");

  struct Case {
    const char* in;
    const char* base;
    const char* dir;
    const char* ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"a/b.pdf", "b.pdf", "a", ".pdf"},
      {"/x/y/", "y", "/x/y", ""},
      {"file.tar.gz", "file.tar.gz", ".", ".gz"},
      {"a.b/c", "c", "a.b", ""},
      {".hidden", ".hidden", ".", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
}

TEST(Files, RelPathByTextAlone) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"a/b", "a/b", "."},           {"a/b/.", "a/b", "."},           {"a/b", "a/b/c", "c"},
      {"a/b/c", "a/b", ".."},        {"a/b/c", "a/c/d", "../../c/d"}, {"a/b", "c/d", "../../c/d"},
      {".", "a/b", "a/b"},           {"/a", "/b/c", "../b/c"},        {"/", "/a/b", "a/b"},
      {"/a/b/c", "/a/x", "../../x"}, {"../..", "a", nullptr},         {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = RelPath(c.base, c.targ);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.base << " " << c.targ;
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.targ;
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

TEST(Files, ReadDirAndMkdirAll) {
  TempDir dir("list");
  ASSERT_TRUE(WriteFile(dir.Join("b.txt"), ""));
  ASSERT_TRUE(WriteFile(dir.Join("B.txt"), ""));
  ASSERT_TRUE(WriteFile(dir.Join("a.txt"), ""));
  ASSERT_TRUE(MkdirAll(dir.Join("sub/deeper")));
  ASSERT_TRUE(MkdirAll(dir.Join("sub/deeper")));  // already there: fine
  ASSERT_EQ(::symlink(dir.Join("sub").c_str(), dir.Join("link").c_str()), 0);
  auto entries = ReadDir(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"B.txt", "a.txt", "b.txt", "link", "sub"}));
  EXPECT_TRUE((*entries)[0].is_regular);
  EXPECT_TRUE((*entries)[3].is_link);
  EXPECT_FALSE((*entries)[3].is_dir);
  EXPECT_TRUE((*entries)[4].is_dir);

  auto missing = ReadDir(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("none") + ": no such file or directory");
  auto notDir = ReadDir(dir.Join("a.txt"));
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "list folder " + dir.Join("a.txt") + ": not a directory");

  auto over = MkdirAll(dir.Join("a.txt/x"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "mkdir " + dir.Join("a.txt") + ": not a directory");

  ASSERT_TRUE(RemoveAll(dir.Join("sub")));
  ASSERT_TRUE(RemoveAll(dir.Join("sub")));  // missing: fine
  EXPECT_FALSE(FileExists(dir.Join("sub")));
  auto rm = Remove(dir.Join("none"));
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().message(), "remove " + dir.Join("none") + ": no such file or directory");
}

TEST(Files, HomeDir) { EXPECT_FALSE(HomeDir().empty()); }

}  // namespace
TEST(LowerExt, LastPieceOnly) {
  struct Case {
    const char* path;
    const char* ext;
  };
  const Case cases[] = {{"a/b.PDF", ".pdf"}, {"scan.tar.GZ", ".gz"}, {"a.d/b", ""}, {"a.d\\b", ""},
                        {"noext", ""},       {".hidden", ".hidden"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(LowerExt(c.path), c.ext) << c.path;
}

namespace {

// Lookups beneath a held folder, with the kernel's resolution and with the walk that stands in
// for it: nothing outside is ever reached; the walk also refuses links that stay inside.
TEST(Beneath, OpensOnlyWhatStaysInside) {
  TempDir dir("beneath");
  const std::string root = dir.Join("root"), out = dir.Join("out");
  ASSERT_TRUE(MkdirAll(root + "/sub"));
  ASSERT_TRUE(MkdirAll(out));
  ASSERT_TRUE(WriteFile(root + "/sub/a.txt", "inside"));
  ASSERT_TRUE(WriteFile(out + "/secret.txt", "outside"));
  ASSERT_EQ(::symlink("sub", (root + "/in-link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/abs-in-link").c_str()), 0);
  ASSERT_EQ(::symlink(out.c_str(), (root + "/out-link").c_str()), 0);
  ASSERT_EQ(::symlink("../out/secret.txt", (root + "/file-out").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/root", (root + "/magic").c_str()), 0);
  struct Case {
    std::string rel;
    std::string kernel;  // "ok", "escapes", "not_found"
    std::string walk;
  };
  const std::vector<Case> cases = {
      {"sub/a.txt", "ok", "ok"},
      {"./sub/../sub/a.txt", "ok", "escapes"},
      {"in-link/a.txt", "ok", "escapes"},
      {"abs-in-link/a.txt", "escapes", "escapes"},
      {"out-link/secret.txt", "escapes", "escapes"},
      {"file-out", "escapes", "escapes"},
      {"../out/secret.txt", "escapes", "escapes"},
      {"/etc/hostname", "escapes", "escapes"},
      {"magic/etc/hostname", "escapes", "escapes"},
      {"sub/missing.txt", "not_found", "not_found"},
  };
  auto rootFd = OpenRootDir(root);
  ASSERT_TRUE(rootFd);
  for (bool walk : {false, true}) {
    internal::ForceBeneathWalk(walk);
    for (const auto& c : cases) {
      auto fd = OpenBeneath(rootFd->get(), c.rel, O_RDONLY, 0, c.rel);
      const std::string& want = walk ? c.walk : c.kernel;
      std::string got = fd                                     ? "ok"
                        : Is(fd.error(), ErrorKind::kEscapes)  ? "escapes"
                        : Is(fd.error(), ErrorKind::kNotFound) ? "not_found"
                                                               : fd.error().message();
      EXPECT_EQ(got, want) << c.rel << (walk ? " (walk)" : " (kernel)");
      if (fd) {
        EXPECT_EQ(*ReadOpenFile(fd->get(), c.rel, 100, nullptr), "inside") << c.rel;
      }
      if (!fd && want == "escapes") {
        EXPECT_EQ(fd.error().message(), "open " + c.rel + ": the path leads out of its folder");
      }
    }
  }
  internal::ForceBeneathWalk(false);

  // Folders are made one by one from the root, never through a link.
  auto made = MkdirAllBeneath(rootFd->get(), "new/deeper", 0755, "new/deeper");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(IsDirectory(root + "/new/deeper"));
  auto through = MkdirAllBeneath(rootFd->get(), "out-link/made", 0755, "out-link/made");
  ASSERT_FALSE(through);
  EXPECT_TRUE(Is(through.error(), ErrorKind::kEscapes));
  EXPECT_FALSE(FileExists(out + "/made"));
  auto onFile = MkdirAllBeneath(rootFd->get(), "sub/a.txt/x", 0755, "sub/a.txt/x");
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().message(), "mkdir sub/a.txt/x: not a directory");

  // A write, a removal and a move name the entry itself: a link there is replaced or removed,
  // never followed.
  auto rootDir = OpenBeneath(rootFd->get(), "", O_PATH | O_DIRECTORY, 0, root);
  ASSERT_TRUE(rootDir);
  ASSERT_TRUE(WriteFileAtomicAt(rootDir->get(), "file-out", "new", root + "/file-out"));
  EXPECT_FALSE(IsSymlink(root + "/file-out"));
  EXPECT_EQ(ReadFile(root + "/file-out").value_or(""), "new");
  EXPECT_EQ(ReadFile(out + "/secret.txt").value_or(""), "outside");
  ASSERT_TRUE(RemoveAt(rootDir->get(), "out-link", root + "/out-link"));
  EXPECT_TRUE(IsRegularFile(out + "/secret.txt"));
  auto taken = RenameNoReplaceAt(rootDir->get(), "file-out", rootDir->get(), "in-link", "a", "b");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrorKind::kExists));
  ASSERT_TRUE(RenameNoReplaceAt(rootDir->get(), "file-out", made->get(), "moved", "a", "b"));
  EXPECT_EQ(ReadFile(root + "/new/deeper/moved").value_or(""), "new");
}

// Sets a file's time back, as left by a run long ago.
void makeOld(const std::string& path) {
  struct timespec times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The writers' sweep takes only the temporaries of the output it writes, beside that output: a
// user's own files shaped like temporaries, and other outputs' temporaries, stay.
TEST(Files, StaleTemporarySweepTakesOnlyThisOutputsOwn) {
  TempDir dir("sweep");
  const std::vector<std::string> users = {".thesis.docx.tmp-a1B2c3", ".bashrc.tmp-000001",
                                          ".report.csv.tmp-abcdef", ".out.txt.tmp-abc"};
  for (const auto& n : users) {
    ASSERT_TRUE(WriteFile(dir.Join(n), "the user's"));
    makeOld(dir.Join(n));
  }
  ASSERT_TRUE(WriteFile(dir.Join(".out.txt.tmp-Zz09aA"), "left by a stopped run"));
  makeOld(dir.Join(".out.txt.tmp-Zz09aA"));
  ASSERT_TRUE(WriteFileAtomic(dir.Join("out.txt"), "new"));
  std::vector<std::string> want = users;
  want.push_back("out.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
  for (const auto& n : users) EXPECT_EQ(ReadFile(dir.Join(n)).value_or(""), "the user's");

  // The descriptor writer and the streaming writer keep to the same rule.
  ASSERT_TRUE(WriteFile(dir.Join(".b.json.tmp-Q1w2E3"), "stale"));
  makeOld(dir.Join(".b.json.tmp-Q1w2E3"));
  ASSERT_TRUE(WriteFile(dir.Join(".c.json.tmp-Q1w2E3"), "stale"));
  makeOld(dir.Join(".c.json.tmp-Q1w2E3"));
  auto root = OpenRootDir(dir.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(WriteFileAtomicAt(root->get(), "a.json", "{}", "a.json"));
  AtomicFileWriter w;
  ASSERT_TRUE(w.Open(dir.Join("b.json")));
  ASSERT_TRUE(w.Write("{}"));
  ASSERT_TRUE(w.Commit());
  EXPECT_FALSE(FileExists(dir.Join(".b.json.tmp-Q1w2E3")));
  EXPECT_TRUE(FileExists(dir.Join(".c.json.tmp-Q1w2E3")));
  for (const auto& n : users) EXPECT_TRUE(FileExists(dir.Join(n))) << n;
}

// The sweep of many outputs at once takes the old temporaries of the outputs it names and
// nothing else: not another output's, not a user's file shaped like one, not a new one.
TEST(Files, StaleTemporarySweepOfManyOutputs) {
  TempDir dir("sweep-many");
  const std::vector<std::string> left = {".a.json.tmp-Q1w2E3", ".b.json.tmp-000001"};
  const std::vector<std::string> kept = {".c.json.tmp-Q1w2E3", ".a.json.tmp-abc", "..json.tmp-Q1w2E3",
                                         ".tmp-Q1w2E3"};
  for (const auto& n : left) ASSERT_TRUE(WriteFile(dir.Join(n), "stale"));
  for (const auto& n : kept) ASSERT_TRUE(WriteFile(dir.Join(n), "the user's"));
  for (const auto& n : left) makeOld(dir.Join(n));
  for (const auto& n : kept) makeOld(dir.Join(n));
  ASSERT_TRUE(WriteFile(dir.Join(".b.json.tmp-newer1"), "this run's"));
  // A file's time comes from the kernel's coarse clock, which can stand a moment behind the
  // moment this run began: a file written in the test's first millisecond gets a time that is
  // plainly this run's.
  struct timespec soon[2] = {{::time(nullptr) + 60, 0}, {::time(nullptr) + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(".b.json.tmp-newer1").c_str(), soon, AT_SYMLINK_NOFOLLOW), 0);
  RemoveStaleTemporariesOf(dir.path(), {"a.json", "b.json", ""});
  std::vector<std::string> want = kept;
  want.push_back(".b.json.tmp-newer1");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
  RemoveStaleTemporariesOf(dir.Join("missing"), {"a.json"});  // nothing to sweep: no failure
}

// Runs `body` in a child process, which then waits to be killed; returns its id once `body`
// has run.
pid_t runThenHang(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    body();
    char c = 'x';
    (void)!::write(fds[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  (void)!::read(fds[0], &c, 1);
  ::close(fds[0]);
  return child;
}

// A writer's temporary is claimed while its run lives: another run writing the same output never
// sweeps it away, however old it looks; once that run is killed its temporary goes with the
// next write of that output, and the live run still puts its own file in place.
TEST(Files, AWritersLiveTemporaryIsNeverSwept) {
  TempDir dir("live-writer");
  const std::string out = dir.Join("report.csv");
  const std::string killedOut = dir.Join("killed.csv");
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(stdout);
  pid_t live = ::fork();
  if (live == 0) {
    AtomicFileWriter w;
    bool ok = w.Open(out).ok() && w.Write("the live run's rows\n").ok();
    AtomicFileWriter k;
    ok = ok && k.Open(killedOut).ok() && k.Write("rows of a run that is killed\n").ok();
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);  // until the other run has written
    _exit(c == 'k' ? 3 : w.Commit().ok() ? 0 : 2);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto temporaries = [&](const std::string& base) {
    std::vector<std::string> names;
    for (const auto& e : ReadDir(dir.path()).value_or({}))
      if (e.name.rfind("." + base + ".tmp-", 0) == 0) names.push_back(e.name);
    return names;
  };
  ASSERT_EQ(temporaries("report.csv").size(), 1u);
  makeOld(dir.Join(temporaries("report.csv")[0]));
  makeOld(dir.Join(temporaries("killed.csv")[0]));
  ASSERT_TRUE(WriteFileAtomic(out, "the other run's rows\n"));
  EXPECT_EQ(temporaries("report.csv").size(), 1u);  // the live one's, still there
  c = 'w';
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(out).value_or(""), "the live run's rows\n");
  EXPECT_TRUE(temporaries("report.csv").empty());
  // The killed run's temporary (its lock gone with it) goes with the next write of its output.
  ASSERT_EQ(temporaries("killed.csv").size(), 1u);
  ASSERT_TRUE(WriteFileAtomic(killedOut, "new"));
  EXPECT_TRUE(temporaries("killed.csv").empty());
}

// Every "corvalen-*" folder and file is claimed while its run lives: a killed run's folder (the
// pages of a document in it) goes with the next run's sweep, a live run's never, and what is not
// ours (another name, a link, an unmarked folder however old) stays.
TEST(Files, TemporaryFoldersOfKilledRunsAreSweptAndLiveOnesKept) {
  TempDir base("claims");
  std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", base.path().c_str(), 1);
  std::string killedDir, killedFile, liveDir;
  pid_t killed = runThenHang([&] {
    // Held until the process is killed.
    auto* d = new TempDir("pages");
    (void)WriteFile(d->Join("page-1.png"), "a page of the user's document");
    auto* f = new TempFile("pdf-repair", ".pdf");
    (void)WriteFile(f->path(), "%PDF-1.4 the user's document");
    std::string names = d->path() + "\n" + f->path() + "\n";
    (void)WriteFile(base.path() + "/names.txt", names);
  });
  ASSERT_GT(killed, 0);
  pid_t live = runThenHang([&] {
    auto* d = new TempDir("ocr");
    (void)WriteFile(d->Join("text.txt"), "OCR text");
    (void)WriteFile(base.path() + "/live.txt", d->path());
  });
  ASSERT_GT(live, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
  auto names = ReadFile(base.path() + "/names.txt");
  ASSERT_TRUE(names);
  killedDir = names->substr(0, names->find('\n'));
  killedFile = names->substr(names->find('\n') + 1);
  killedFile.pop_back();
  liveDir = ReadFile(base.path() + "/live.txt").value_or("");
  ASSERT_TRUE(IsDirectory(killedDir));
  ASSERT_TRUE(IsRegularFile(killedFile));
  ASSERT_TRUE(IsDirectory(liveDir));
  // Not ours to take: an unmarked recent folder, another name, a link to a folder of ours.
  ASSERT_TRUE(MkdirAll(base.path() + "/corvalen-unmarked-abc123"));
  ASSERT_TRUE(MkdirAll(base.path() + "/other-folder"));
  ASSERT_EQ(::symlink(liveDir.c_str(), (base.path() + "/corvalen-link-aaaaaa").c_str()), 0);
  // An unmarked folder untouched for hours stays too: nothing tells it from a user's own.
  ASSERT_TRUE(MkdirAll(base.path() + "/corvalen-ancient-abc123"));
  makeOld(base.path() + "/corvalen-ancient-abc123");

  SweepAbandonedTemporaries();
  EXPECT_FALSE(FileExists(killedDir));
  EXPECT_FALSE(FileExists(killedFile));
  EXPECT_TRUE(IsRegularFile(liveDir + "/text.txt"));
  EXPECT_TRUE(IsDirectory(base.path() + "/corvalen-unmarked-abc123"));
  EXPECT_TRUE(IsDirectory(base.path() + "/other-folder"));
  EXPECT_TRUE(IsSymlink(base.path() + "/corvalen-link-aaaaaa"));
  EXPECT_TRUE(IsDirectory(base.path() + "/corvalen-ancient-abc123"));

  // Once the live run is killed too, its folder goes with the next sweep.
  ASSERT_EQ(::kill(live, SIGKILL), 0);
  ASSERT_EQ(::waitpid(live, nullptr, 0), live);
  SweepAbandonedTemporaries();
  EXPECT_FALSE(FileExists(liveDir));
  if (old.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", old.c_str(), 1);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Only the names TempFile and TempDir give are looked at by the sweep; a name a user or an
// output flag gives ("corvalen-batch.xlsx") has no random part.
TEST(Files, TheSweepKnowsOnlyTheTemporariesOwnNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"corvalen-pages-a1B2c3", true},       {"corvalen-pdf-repair-Zz09aA.pdf", true},
      {"corvalen-ocr-abcdef", true},         {"corvalen-notes.txt", false},
      {"corvalen-myproject", false},         {"corvalen-share", false},
      {"corvalen-batch.xlsx", false},        {"corvalen-pages-a1B2c", false},
      {"corvalen-Pages-a1B2c3", false},      {"corvalen--a1B2c3", false},
      {"corvalen-pages-a1B2c3.", false},     {"corvalen-pages-a1B2c3.tar.gz", false},
      {"corvalen-pages-a1B2c3x", false},     {"xcorvalen-pages-a1B2c3", false},
      {"corvalen-pages-a1B2c3.pdf ", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(internal::IsTemporaryName(name), want) << name;
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// The umask of the test, set for one scope.
class withUmask {
 public:
  explicit withUmask(mode_t mask) : old_(::umask(mask)) {}
  ~withUmask() { ::umask(old_); }
  withUmask(const withUmask&) = delete;
  withUmask& operator=(const withUmask&) = delete;

 private:
  mode_t old_;
};

// Every writer gives a new file or folder the permissions the user's umask leaves (nothing for
// others under 077), and a file it replaces keeps the permissions that file had.
TEST(Files, WritersFollowTheUmaskAndKeepAReplacedFilesMode) {
  struct writerCase {
    const char* name;
    std::function<Status(const std::string&)> write;
  };
  const std::vector<writerCase> writers = {
      {"WriteFile", [](const std::string& p) { return WriteFile(p, "x"); }},
      {"WriteFileAtomic", [](const std::string& p) { return WriteFileAtomic(p, "x"); }},
      {"WriteFileAtomicUnsynced", [](const std::string& p) { return WriteFileAtomicUnsynced(p, "x"); }},
      {"WriteFileAtomicAt",
       [](const std::string& p) -> Status {
         auto root = OpenRootDir(DirName(p));
         if (!root) return root.error();
         return WriteFileAtomicAt(root->get(), BaseName(p), "x", p);
       }},
      {"AtomicFileWriter",
       [](const std::string& p) -> Status {
         AtomicFileWriter w;
         if (auto st = w.Open(p); !st) return st;
         if (auto st = w.Write("x"); !st) return st;
         return w.Commit();
       }},
      {"TemporaryBeside",
       [](const std::string& p) -> Status {
         auto tmp = TemporaryBeside(p);
         if (!tmp) return tmp.error();
         return tmp->PutInPlace(p);
       }},
      {"LockExclusive",
       [](const std::string& p) -> Status {
         auto lock = LockExclusive(p);
         if (!lock) return lock.error();
         return OkStatus();
       }},
  };
  TempDir dir("umask");
  for (mode_t mask : {mode_t{077}, mode_t{027}, mode_t{022}}) {
    withUmask umask(mask);
    for (const auto& w : writers) {
      const std::string p = dir.Join(std::string(w.name) + "-" + std::to_string(mask));
      ASSERT_TRUE(w.write(p)) << w.name;
      EXPECT_EQ(modeOf(p), 0666 & ~mask) << w.name << " under umask " << std::oct << mask;
      if (std::string_view(w.name) == "LockExclusive" || std::string_view(w.name) == "WriteFile") continue;
      // A file of the user's that it replaces keeps its own permissions, narrower or wider.
      for (mode_t had : {mode_t{0640}, mode_t{0604}, mode_t{0600}}) {
        ASSERT_EQ(::chmod(p.c_str(), had), 0);
        ASSERT_TRUE(w.write(p)) << w.name;
        EXPECT_EQ(modeOf(p), had) << w.name << " replacing a file of mode " << std::oct << had;
      }
    }
    const std::string folders = dir.Join("made-" + std::to_string(mask));
    ASSERT_TRUE(MkdirAll(folders + "/a/b"));
    EXPECT_EQ(modeOf(folders), 0777 & ~mask);
    EXPECT_EQ(modeOf(folders + "/a/b"), 0777 & ~mask);
    FileDesc claim;
    auto build = MakeClaimedBuildFolder(folders, "export", folders + "/export", &claim);
    ASSERT_TRUE(build);
    EXPECT_EQ(modeOf(*build), 0777 & ~mask);
  }
}

// An output whose name is as long as a folder allows (255 bytes) is written all the same: its
// temporaries and build folders get shorter names of their own, which the sweeps know; two long
// names that start alike get temporaries of their own.
TEST(Files, TemporariesOfALongNameFitTheFolder) {
  TempDir dir("long-names");
  for (size_t length : {size_t{240}, size_t{243}, size_t{250}, size_t{255}}) {
    for (std::string tail : {std::string(".jsonl"), std::string("\xc3\xa9\xc3\xa9.md")}) {
      const std::string name = std::string(length - tail.size(), 'a') + tail;
      ASSERT_EQ(name.size(), length);
      const std::string p = dir.Join(name);
      ASSERT_TRUE(WriteFileAtomic(p, "one")) << length;
      ASSERT_TRUE(WriteFileAtomicUnsynced(p, "two")) << length;
      AtomicFileWriter w;
      ASSERT_TRUE(w.Open(p));
      ASSERT_TRUE(w.Write("three"));
      ASSERT_TRUE(w.Commit());
      EXPECT_EQ(ReadFile(p).value_or(""), "three");
      auto tmp = TemporaryBeside(p);
      ASSERT_TRUE(tmp) << tmp.error().message();
      const std::string tmpName = BaseName(tmp->path());
      EXPECT_LE(tmpName.size(), 255u);
      EXPECT_TRUE(unicode::ValidUTF8(tmpName)) << tmpName;
      FileDesc claim;
      auto build = MakeClaimedBuildFolder(dir.path(), name, p, &claim);
      ASSERT_TRUE(build) << build.error().message();
      EXPECT_LE(BaseName(*build).size(), 255u);
      EXPECT_TRUE(BaseName(*build).starts_with(BuildFolderHead(name)));
      ::close(claim.release());
      makeOld(*build);
      tmp->Discard();
      ASSERT_TRUE(RemoveAll(*build));
      ASSERT_TRUE(Remove(p));
    }
  }
  // Two long names alike in their first 240 bytes: temporaries of their own, each swept only
  // for its own output.
  const std::string a = std::string(250, 'x') + ".a", b = std::string(250, 'x') + ".b";
  auto ta = TemporaryBeside(dir.Join(a));
  auto tb = TemporaryBeside(dir.Join(b));
  ASSERT_TRUE(ta && tb);
  EXPECT_NE(BaseName(ta->path()).substr(0, BaseName(ta->path()).size() - 6),
            BaseName(tb->path()).substr(0, BaseName(tb->path()).size() - 6));
  // Copies of the temporaries' names, as a killed run leaves them (unclaimed and old).
  const std::string staleA = ta->path().substr(0, ta->path().size() - 6) + "Q1w2E3";
  const std::string staleB = tb->path().substr(0, tb->path().size() - 6) + "Q1w2E3";
  ASSERT_TRUE(WriteFile(staleA, "left"));
  ASSERT_TRUE(WriteFile(staleB, "left"));
  makeOld(staleA);
  makeOld(staleB);
  RemoveStaleTemporariesOf(dir.path(), {a});
  EXPECT_FALSE(FileExists(staleA));
  EXPECT_TRUE(FileExists(staleB));
  EXPECT_TRUE(FileExists(ta->path()));  // a live run's temporary stays
}

// A disk whose driver has no chmod (FAT: ENOSYS; exFAT and NTFS drivers: EPERM, ENOTSUP) is
// written all the same: the replaced file's mode is simply not carried over. Any other failure
// of the chmod is still an error, and nothing is left behind.
TEST(Files, AChmodTheDiskCannotDoIsSkipped) {
  static int refusal = 0;
  internal::SetChmodForTest([](int, mode_t) {
    errno = refusal;
    return -1;
  });
  TempDir dir("no-chmod");
  const std::string p = dir.Join("out.csv");
  for (int e : {ENOSYS, EPERM, ENOTSUP}) {
    refusal = e;
    ASSERT_TRUE(WriteFile(p, "old"));
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    EXPECT_TRUE(WriteFileAtomic(p, "new")) << e;
    EXPECT_EQ(ReadFile(p).value_or(""), "new");
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    AtomicFileWriter w;
    ASSERT_TRUE(w.Open(p)) << e;
    ASSERT_TRUE(w.Write("streamed"));
    EXPECT_TRUE(w.Commit());
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    auto tmp = TemporaryBeside(p);
    EXPECT_TRUE(tmp) << e;
  }
  refusal = EIO;
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  auto failed = WriteFileAtomic(p, "x");
  EXPECT_FALSE(failed);
  EXPECT_EQ(ReadFile(p).value_or(""), "streamed");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.csv"});
  internal::SetChmodForTest(nullptr);
}

}  // namespace
}  // namespace platform
