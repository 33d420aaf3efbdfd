// The folder helpers as the tax pack, budget and tidy see them: listings, hashes, packs, years,
// names and keys.
#include "internal/tools/ledger/folder_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/files.h"

namespace tools::ledger {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so nested paths such as root + "/b/c.pdf" or
// "/.git/objects/x.pdf" can be written in one call; the default body "x" keeps every file
// non-empty.
void touch(const std::string& path, const std::string& body = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << body;
}

// Strips the root and the one "/" after it from each listed path, so "/t/in/b/c.pdf" with root
// "/t/in" gives "b/c.pdf"; every path is expected to start with root followed by a slash.
std::vector<std::string> rel(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.substr(root.size() + 1));
  return out;
}

// Of a dot-file, a dot-named undo record, a link to a file outside the root, a named pipe and one
// plain file, only "b.pdf" must be listed, flat or deep.
TEST(ListTidyFiles, SkipsDotFilesUndoRecordsAndLinks) {
  platform::TempDir tmp("folder-test");
  std::string root = tmp.Join("in");
  touch(root + "/.hidden.pdf");
  touch(root + "/.corvalen-undo-2024-01-02-10-11-12.json");
  touch(root + "/b.pdf");
  touch(tmp.Join("elsewhere.pdf"));
  fs::create_symlink(tmp.Join("elsewhere.pdf"), root + "/shortcut.pdf");
  // A named pipe would block whoever opens it: it is no document.
  ASSERT_EQ(mkfifo((root + "/pipe.pdf").c_str(), 0644), 0);
  // Both modes share one expectation; streaming `deep` into the failure message tells them apart.
  for (bool deep : {false, true}) {
    auto got = listTidyFiles(root, deep);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(rel(root, *got), std::vector<std::string>{"b.pdf"}) << deep;
  }
}

// The root's own name starts with "." (".inbox") and is still walked, while ".git" below it is
// skipped with everything inside.
TEST(ListTidyFiles, DeepOrderDotFoldersAndRoots) {
  platform::TempDir tmp("folder-test");
  std::string root = tmp.Join(".inbox");
  touch(root + "/a.pdf");
  touch(root + "/b/c.pdf");
  touch(root + "/d.pdf");
  touch(root + "/B.pdf");
  touch(root + "/.git/objects/x.pdf");
  auto deep = listTidyFiles(root, true);
  ASSERT_TRUE(deep);
  // Byte order puts "B.pdf" (0x42) before "a.pdf" (0x61), and the deep list places "b/c.pdf" where
  // the folder "b" sorts, between "a.pdf" and "d.pdf".
  EXPECT_EQ(rel(root, *deep), (std::vector<std::string>{"B.pdf", "a.pdf", "b/c.pdf", "d.pdf"}));
  auto flat = listTidyFiles(root, false);
  ASSERT_TRUE(flat);
  EXPECT_EQ(rel(root, *flat), (std::vector<std::string>{"B.pdf", "a.pdf", "d.pdf"}));

  // A root that is itself a link to a folder lists nothing when walked.
  fs::create_symlink(root, tmp.Join("link"));
  // A root that is a link yields success with an empty list, not an error.
  auto viaLink = listTidyFiles(tmp.Join("link"), true);
  ASSERT_TRUE(viaLink);
  EXPECT_TRUE(viaLink->empty());

  // A missing root fails, and its message carries the system's "no such file or directory" text.
  auto missing = listTidyFiles(tmp.Join("nope"), false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

// The expected value is the well-known SHA-256 digest of the three bytes "abc".
TEST(HashFile, Sha256Hex) {
  platform::TempDir tmp("folder-test");
  touch(tmp.Join("abc.txt"), "abc");
  auto h = hashFile(tmp.Join("abc.txt"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The refusal names the kind of thing found, here "a pipe", in the form "PATH is a KIND, not a
  // regular file, and was not read".
  ASSERT_EQ(mkfifo(tmp.Join("fifo").c_str(), 0644), 0);
  auto pipe = hashFile(tmp.Join("fifo"));
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), tmp.Join("fifo") + " is a pipe, not a regular file, and was not read");
  // A folder reads as any other thing that is not a plain file.
  auto folder = hashFile(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), tmp.path() + " is a folder, not a regular file, and was not read");
  // A failed open is reported as "open PATH: " followed by the system text.
  auto missing = hashFile(tmp.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + tmp.Join("none") + ": no such file or directory");
}

// The fallback fires only for an empty argument: " medical , ,x " is split, each piece trimmed and
// the empty middle piece dropped; " " is not empty, so it is split itself and trims to nothing.
TEST(SplitPacks, EnvironmentFallback) {
  setenv("CORVALEN_PACKS", " medical , ,x ", 1);
  EXPECT_EQ(splitPacks(""), (std::vector<std::string>{"medical", "x"}));
  EXPECT_TRUE(splitPacks(" ").empty());
  EXPECT_EQ(splitPacks("a,b"), (std::vector<std::string>{"a", "b"}));
  unsetenv("CORVALEN_PACKS");
  EXPECT_TRUE(splitPacks("").empty());
}

// The cases show a trimmed date winning over period, period used only when date is absent, two
// slash parts refused, 2024-02-30 and 2023-02-29 (no leap year) refused, and any trailing time
// text refusing the whole date.
TEST(YearFromFields, Table) {
  struct Case {
    std::string date, period, want;
  } cases[] = {
      {"2024-02-29", "", "2024"},
      {"02/29/2024", "", "2024"},
      {"2/9/2024", "", "2024"},
      {"february 9, 2024", "", "2024"},
      {"Feb 9, 2024", "", "2024"},
      {"31/12/2024", "", "2024"},
      {" 2023-05-01 ", "2024-01-01", "2023"},
      {"", "03/04/2022", "2022"},
      {"", "03/2025", "Unknown year"},
      {"2024-02-30", "", "Unknown year"},
      {"2023-02-29", "", "Unknown year"},
      {"13/13/2024", "", "2024"},  // the slash rule does not check the parts
      {"2024-13-01", "", "Unknown year"},
      {"2024-01-15 10:30", "", "Unknown year"},
      {"/12/2024", "", "Unknown year"},
      {"", "", "Unknown year"},
  };
  // Only non-empty values are stored, so an empty case means the field is absent rather than
  // present but empty.
  for (const auto& c : cases) {
    std::map<std::string, std::string> f;
    if (!c.date.empty()) f["date"] = c.date;
    if (!c.period.empty()) f["period"] = c.period;
    EXPECT_EQ(yearFromFields(f), c.want) << c.date << " / " << c.period;
  }
}

// A one-digit month is padded ("3/5/2024" gives "2024-03"); month names and day-first dates give
// no key.
TEST(MonthKey, Table) {
  EXPECT_EQ(monthKey("2024-03-05"), "2024-03");
  EXPECT_EQ(monthKey("03/05/2024"), "2024-03");
  EXPECT_EQ(monthKey("3/5/2024"), "2024-03");
  EXPECT_EQ(monthKey("Mar 5, 2024"), "");
  EXPECT_EQ(monthKey("31/12/2024"), "");
}

// Traced: the "/", ":", "<", ">" and "?" go, the space after ":" stays, and both ends are trimmed,
// leaving "ACME Corp"; the byte 0xFF becomes U+FFFD as EF BF BD.
TEST(CleanPathSegment, Table) {
  EXPECT_EQ(CleanPathSegment("  AC/ME: <Corp>?  ", 0), "ACME Corp");
  EXPECT_EQ(CleanPathSegment("   ", 0), "");
  EXPECT_EQ(CleanPathSegment("a\xffz", 0), "a\xEF\xBF\xBDz");
  // 59 "a", a space and 10 "b" are 70 bytes; the cut at 60 ends on the space, which is then
  // trimmed, leaving 59 bytes.
  std::string name = std::string(59, 'a') + " " + std::string(10, 'b');
  EXPECT_EQ(CleanPathSegment(name, 60), std::string(59, 'a'));
  std::string seventy(70, 'x');
  EXPECT_EQ(CleanPathSegment(seventy, 60).size(), 60u);
  EXPECT_EQ(CleanPathSegment(seventy, -1).size(), 70u);
  // A cut inside a two-byte letter backs off to its start.
  std::string accents;
  // Forty "é" make 80 bytes at two bytes each; a limit of 61 would split the 31st letter, so the
  // cut falls back to 60.
  for (int i = 0; i < 40; i++) accents += "é";
  EXPECT_EQ(CleanPathSegment(accents, 61).size(), 60u);
}

// Dots and spaces mixed at the start all go (" . . x" gives "x"), while inner and trailing dots
// stay; "\xC2\x85" is the C1 control U+0085 and is removed.
TEST(CleanPathSegment, NoHiddenOrControlNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {".hidden vendor", "hidden vendor"},
      {"..", ""},
      {".", ""},
      {" . . x", "x"},
      {"...", ""},
      {"a..b.", "a..b."},
      {"a\x01"
       "b\x7f\tc",
       "abc"},
      {"x\xC2\x85y", "xy"},
      {"../etc", "etc"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPathSegment(c.in, 0), c.want) << c.in;
  // ".." cleans to nothing, so the display name falls back to "Unknown vendor".
  EXPECT_EQ(vendorDisplayName(".."), "Unknown vendor");
}

// Any element of the path may match ("sub/Tax pack 2024.csv"), and the year varies; the "(n)"
// suffix needs digits and applies only to folders, so "Tax pack 2025 (2).csv" is no output.
TEST(IsOwnOutputPath, ExactNamesOnly) {
  struct Case {
    std::string rel;
    bool tax, budget;
  } cases[] = {
      {"Tax pack 2024/x.pdf", true, false},      {"Tax pack 2024 (3)/sub/x.pdf", true, false},
      {"Tax pack 2024.xlsx", true, false},       {"Tax pack 2024.csv", true, false},
      {"sub/Tax pack 2024.csv", true, false},    {"Tax pack receipts 2025/x.pdf", false, false},
      {"Tax pack 2025 notes.pdf", false, false}, {"Tax pack 2025 (2).csv", false, false},
      {"Tax pack 2024 (x)/a.pdf", false, false}, {"Tax pack/a.pdf", false, false},
      {"Tax pack 2024", false, false},  // a file of that name is no output
      {"Budget 2023/a.csv", false, true},        {"Budget 2023.csv", false, true},
      {"Budget statements/a.csv", false, false}, {"Budget planning May.csv", false, false},
  };
  // Each path is checked against both titles, so no tax output counts as a budget output or the
  // other way round.
  for (const auto& c : cases) {
    EXPECT_EQ(isOwnOutputPath(c.rel, "Tax pack"), c.tax) << c.rel;
    EXPECT_EQ(isOwnOutputPath(c.rel, "Budget"), c.budget) << c.rel;
  }
}

// The empty vendor leaves the table empty; "ACME Corp." has the key "acmecorp", the same as "Acme
// Corp", so the first name is returned, while without a table it comes back as given.
TEST(VendorNames, DisplayNameAndKey) {
  EXPECT_EQ(vendorDisplayName(""), "Unknown vendor");
  VendorNames names;
  EXPECT_EQ(vendorDisplayName("", &names), "Unknown vendor");
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(vendorDisplayName("Acme Corp", &names), "Acme Corp");
  EXPECT_EQ(vendorDisplayName("ACME Corp.", &names), "Acme Corp");
  EXPECT_EQ(vendorDisplayName("ACME Corp."), "ACME Corp.");
  // "日本" and "中国" hold no ASCII letters or digits, so both have the empty key and the second gets
  // the first's name.
  EXPECT_EQ(vendorDisplayName("日本", &names), "日本");
  EXPECT_EQ(vendorDisplayName("中国", &names), "日本");

  EXPECT_EQ(vendorFolderKey("ACME Supply Co."), "acmesupplyco");
  EXPECT_EQ(vendorFolderKey("acme supply co"), "acmesupplyco");
  EXPECT_EQ(vendorFolderKey("Café Müller"), "cafmller");
  EXPECT_EQ(vendorFolderKey("---"), "");
}

}  // namespace
}  // namespace tools::ledger
