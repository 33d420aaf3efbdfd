// The running sheet's files: where they go, how a row is added and read back, and the strict
// CSV reading that protects a sheet the user edited.
#include "internal/tools/filing/running_sheet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/platform/files.h"

namespace tools::filing {
namespace {

std::string readFile(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : std::string();
}

ledger::TaxPackDocument doc(const std::string& vendor, const std::string& file) {
  ledger::TaxPackDocument d;
  d.date = "2024-03-15";
  d.vendor = vendor;
  d.category = "Office & supplies";
  d.how_decided = "word match: supply";
  d.document_type = "invoice";
  d.total = "$1,042.50";
  d.tax_amount = "2.00";
  d.currency = "USD";
  d.file_name = file;
  d.full_path = "/in/" + file;
  return d;
}

TEST(RunningSheet, Paths) {
  const std::string wd = platform::WorkingDir();
  struct Case {
    std::string setting, xlsx, csv;
  } cases[] = {
      {"", "/in/Corvalen sheet.xlsx", "/in/Corvalen sheet.csv"},
      {"   ", "/in/Corvalen sheet.xlsx", "/in/Corvalen sheet.csv"},
      {"/books/inbox.CSV", "/books/inbox.xlsx", "/books/inbox.CSV"},
      {"/books/inbox.Xlsx", "/books/inbox.Xlsx", "/books/inbox.csv"},
      {"books/sheet", wd + "/books/sheet.xlsx", wd + "/books/sheet.csv"},
      {"/b.d/sheet.txt", "/b.d/sheet.txt.xlsx", "/b.d/sheet.txt.csv"},
  };
  for (const auto& c : cases) {
    auto p = resolveWatchSheetPaths("/in", c.setting);
    EXPECT_EQ(p.xlsx, c.xlsx) << c.setting;
    EXPECT_EQ(p.csv, c.csv) << c.setting;
  }
}

TEST(RunningSheet, SheetNames) {
  EXPECT_TRUE(isWatchSheetFile("Corvalen sheet.xlsx"));
  EXPECT_TRUE(isWatchSheetFile("Corvalen Sheet.XLSX"));
  EXPECT_TRUE(isWatchSheetFile("CORVALEN SHEET.csv"));
  EXPECT_TRUE(isWatchSheetFile("Corvalen sheet (2).xlsx"));
  EXPECT_FALSE(isWatchSheetFile("corvalen sheet (2).xlsx"));
  EXPECT_FALSE(isWatchSheetFile("Corvalen sheet.xls"));
}

TEST(RunningSheet, RowsAreAppendedAndReadBackWhole) {
  platform::TempDir dir("sheet-test");
  auto paths = resolveWatchSheetPaths(dir.Join("new/inbox"), "");
  ASSERT_TRUE(appendWatchSheetRow(paths.xlsx, paths.csv, doc("ACME, Inc.", "a.pdf")).ok());
  ASSERT_TRUE(appendWatchSheetRow(paths.xlsx, paths.csv, doc(" Quote \"Q\"", "b.pdf")).ok());
  EXPECT_EQ(
      readFile(paths.csv),
      "date,vendor,category,how_decided,document_type,total,tax,currency,file,path,sha256\n"
      "2024-03-15,\"ACME, Inc.\",Office & supplies,word match: supply,invoice,\"$1,042.50\",2.00,USD,a.pdf,"
      "/in/a.pdf,\n"
      "2024-03-15,\" Quote \"\"Q\"\"\",Office & supplies,word match: supply,invoice,\"$1,042.50\",2.00,USD,"
      "b.pdf,/in/b.pdf,\n");
  auto docs = readWatchCSVDocuments(paths.csv);
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].vendor, "ACME, Inc.");
  EXPECT_EQ((*docs)[1].vendor, " Quote \"Q\"");
  EXPECT_EQ((*docs)[1].full_path, "/in/b.pdf");
  auto book = platform::ReadFile(paths.xlsx);
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book->substr(0, 2), "PK");

  // A CSV emptied by the user gets the header again.
  ASSERT_TRUE(platform::WriteFile(paths.csv, "").ok());
  ASSERT_TRUE(appendWatchCSV(paths.csv, doc("Acme", "c.pdf")).ok());
  EXPECT_EQ(readFile(paths.csv).rfind("date,vendor,category,", 0), 0u);
  EXPECT_EQ(readWatchCSVDocuments(paths.csv)->size(), 1u);
}

// One document is one row: the row carries the content hash, and a document added again (its
// own content, or what its file held before it changed) replaces its row.
TEST(RunningSheet, ADocumentAddedAgainReplacesItsRow) {
  platform::TempDir dir("sheet-one-row");
  const std::string csv = dir.Join("s.csv"), xlsx = dir.Join("s.xlsx");
  ASSERT_TRUE(appendWatchSheetRow(xlsx, csv, doc("Acme", "a.pdf"), "aaaa").ok());
  ASSERT_TRUE(appendWatchSheetRow(xlsx, csv, doc("Bolt", "b.pdf"), "bbbb").ok());
  bool replaced = false;
  // The same content again (a run stopped before it remembered the document).
  ASSERT_TRUE(appendWatchSheetRow(xlsx, csv, doc("Acme Corp", "a.pdf"), "aaaa", "", &replaced).ok());
  EXPECT_TRUE(replaced);
  // The file of b.pdf changed after it was read: its new content replaces the old row.
  ASSERT_TRUE(appendWatchSheetRow(xlsx, csv, doc("Bolt Ltd", "b.pdf"), "cccc", "bbbb", &replaced).ok());
  EXPECT_TRUE(replaced);
  ASSERT_TRUE(appendWatchSheetRow(xlsx, csv, doc("Dart", "d.pdf"), "dddd", "", &replaced).ok());
  EXPECT_FALSE(replaced);
  auto docs = readWatchCSVDocuments(csv);
  ASSERT_TRUE(docs.ok());
  std::vector<std::string> vendors;
  for (const auto& d : *docs) vendors.push_back(d.vendor);
  EXPECT_EQ(vendors, (std::vector<std::string>{"Acme Corp", "Bolt Ltd", "Dart"}));
  std::string text = readFile(csv);
  EXPECT_NE(text.find(",/in/b.pdf,cccc\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("bbbb"), std::string::npos) << text;
}

// A sheet saved back by a spreadsheet program ("CSV UTF-8": a byte-order mark and CR LF), and a
// sheet of the ten columns a release before wrote, are still ours: the watch goes on with them.
TEST(RunningSheet, ASheetSavedByASpreadsheetProgramIsStillOurs) {
  platform::TempDir dir("sheet-bom");
  const std::string csv = dir.Join("Corvalen sheet.csv"), xlsx = dir.Join("Corvalen sheet.xlsx");
  const std::string tenColumns =
      "date,vendor,category,how_decided,document_type,total,tax,currency,file,path\r\n"
      "2024-03-15,Acme,Office & supplies,word match: supply,invoice,$4.00,,USD,a.pdf,/in/a.pdf\r\n";
  for (const std::string& saved : {"\xEF\xBB\xBF" + tenColumns, tenColumns}) {
    ASSERT_TRUE(platform::WriteFile(csv, saved).ok());
    EXPECT_TRUE(isRunningSheetCSV(csv));
    EXPECT_TRUE(checkWatchSheetIsOurs({xlsx, csv}).ok());
    ASSERT_TRUE(appendWatchSheetRow(xlsx, csv, doc("Bolt", "b.pdf"), "bbbb").ok());
    EXPECT_EQ(
        readFile(csv),
        "date,vendor,category,how_decided,document_type,total,tax,currency,file,path,sha256\n"
        "2024-03-15,Acme,Office & supplies,word match: supply,invoice,$4.00,,USD,a.pdf,/in/a.pdf,\n"
        "2024-03-15,Bolt,Office & supplies,word match: supply,invoice,\"$1,042.50\",2.00,USD,b.pdf,/in/b.pdf,"
        "bbbb\n");
    EXPECT_TRUE(checkWatchSheetIsOurs({xlsx, csv}).ok());
    ASSERT_EQ(readWatchCSVDocuments(csv)->size(), 2u);
  }
}

// A CSV of someone else's (another header, another width) is never written to: no foreign row
// is appended and no workbook built.
TEST(RunningSheet, ElevenFieldRecordsStopTheRebuild) {
  platform::TempDir dir("sheet-test");
  const std::string csv = dir.Join("s.csv"), xlsx = dir.Join("s.xlsx");
  const std::string eleven = "a,b,c,d,e,f,g,h,i,j,k\n1,2,3,4,5,6,7,8,9,10,11\n";
  ASSERT_TRUE(platform::WriteFile(csv, eleven).ok());
  auto st = appendWatchSheetRow(xlsx, csv, doc("Acme", "a.pdf"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "watch: " + csv +
                " is not a running sheet this program made (its header is not the running sheet's); it is "
                "left as it was: choose another --sheet");
  EXPECT_EQ(readFile(csv), eleven);             // nothing was appended
  EXPECT_FALSE(std::filesystem::exists(xlsx));  // the workbook was not built

  // A file that does not parse is left as it was.
  const std::string bad = "a,b\nx\"y,z\n";
  ASSERT_TRUE(platform::WriteFile(csv, bad).ok());
  st = appendWatchCSV(csv, doc("Acme", "a.pdf"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "parse error on line 2, column 2: bare \" in non-quoted-field");
  EXPECT_EQ(readFile(csv), bad);
}

// What an interrupted safe write left beside the sheet goes; only our own temporaries that are
// older than this process, never a file of another name, a folder, a link or a fresh one.
TEST(RunningSheet, StaleWriteTemporariesAreRemoved) {
  platform::TempDir dir("sheet-tmp");
  namespace fs = std::filesystem;
  const std::string sheet = dir.Join("Corvalen sheet.csv");
  auto make = [&](const std::string& name, bool old) {
    std::ofstream(dir.Join(name)) << "partial";
    if (old) fs::last_write_time(dir.Join(name), fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  make(".Corvalen sheet.csv.tmp-a1B2c3", true);   // ours, stale: removed
  make(".Corvalen sheet.csv.tmp-z9Y8x7", false);  // ours, written now: a write in progress
  make(".Corvalen sheet.csv.tmp-short", true);    // not our pattern
  make(".Corvalen sheet.xlsx.tmp-a1B2c3", true);  // another file's temporary
  make("Corvalen sheet.csv.tmp-a1B2c3", true);    // not hidden: not ours
  fs::create_directory(dir.Join(".Corvalen sheet.csv.tmp-folder"));
  fs::create_symlink(dir.Join("Corvalen sheet.csv.tmp-a1B2c3"), dir.Join(".Corvalen sheet.csv.tmp-link12"));
  removeStaleWriteTemporaries(sheet);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left,
            (std::set<std::string>{".Corvalen sheet.csv.tmp-z9Y8x7", ".Corvalen sheet.csv.tmp-short",
                                   ".Corvalen sheet.xlsx.tmp-a1B2c3", "Corvalen sheet.csv.tmp-a1B2c3",
                                   ".Corvalen sheet.csv.tmp-folder", ".Corvalen sheet.csv.tmp-link12"}));
}

TEST(StrictCSV, Records) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> records;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"a,b\r\n\r\n\"x\ny\",\"q\"\"\"\r\n", {{"a", "b"}, {"x\ny", "q\""}}, ""},
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
      {"a,,\n,,\n", {{"a", "", ""}, {"", "", ""}}, ""},
      {"a,b\nc\n", {}, "record on line 2: wrong number of fields"},
      {"\"ab\"c,d\n", {}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"a,b\n\"x\nyy",
       {},
       "record on line 2; parse error on line 3, column 3: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    auto r = parseStrictCSV(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.records) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace tools::filing
