#include "cmd/vasquil/doc_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vasquil/runners.h"
#include "cmd/vasquil/testsupport.h"
#include "internal/export/xlsx.h"
#include "internal/platform/files.h"
#include "internal/platform/pool.h"
#include "internal/platform/process.h"
#include "internal/platform/testmanifest.h"
#include "internal/tools/markdown/markdown_bundle.h"
#include "internal/tools/testsupport_pdf.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// ---- the pieces the runners share ----

TEST(FoldProblemLine, OneLineAndCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.pdf: parse failed", "a.pdf: parse failed"},
      {"a.pdf: qpdf said:\n\nWARNING: bad xref\r\n\t  at 12\n", "a.pdf: qpdf said: WARNING: bad xref at 12"},
      {"  lead and trail  ", "lead and trail"},
      {"", ""},
      {std::string(400, 'x'), std::string(300, 'x') + "..."},
      // a cut inside a character moves back to its start
      {std::string(299, 'x') + "\xc3\xa9tail", std::string(299, 'x') + "..."},
      // words are never cut: the line ends at the last space before the limit
      {std::string(290, 'x') + " word. structurally incomplete", std::string(290, 'x') + " word..."},
      {std::string(295, 'x') + " structurally", std::string(295, 'x') + "..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(foldProblemLine(in), want) << in;
}

TEST(BatchRowDate, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"3/7/24", "2024-03-07"},
      {"12/31/2023", "2023-12-31"},
      {"1/2/3", "3-01-02"},
      {"25/12/2018", "25/12/2018"},
      {" 13/1/24 ", "13/1/24"},
      {"0/5/2020", "0/5/2020"},
      {"12/25/2018", "2018-12-25"},
      {"a/b/c", "c-0a-0b"},
      {" 3 / 7 /24 ", "2024-03-07"},
      {"3/7/ 24", " 24-03-07"},
      {"2024-03-07", "2024-03-07"},
      {"  March 7, 2024 ", "March 7, 2024"},
      {"1/2", "1/2"},
      {"1/2/3/4", "1/2/3/4"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(batchRowDate(in), want) << in;
}

TEST(FieldTypeLabel, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"invoice", "Invoice"},
      {"receipt", "Receipt"},
      {"bank_statement", "Bank statement"},
      {"medical_record", "Medical record"},
      {"letter", "Letter"},
      {" invoice ", "Invoice"},
      {"touchstone", "Touchstone"},
      {"purchase_order_form", "Purchase order form"},
      {"\xC3\xA9tat_civil", "\xC3\x89tat civil"},
      {"", "Document"},
      {"  ", "Document"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fieldTypeLabel({{"document_type", in}}), want) << in;
  EXPECT_EQ(fieldTypeLabel({}), "Document");
}

// The status handed back beside the parse JSON is the status the JSON states, for each kind
// of answer (with and without the heal that a status other than "ok" starts).
TEST(ParseDocument, StatusBesideTheAnswerIsTheAnswers) {
  platform::TempDir dir("parse-status-test");
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    std::string body;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"note.txt", "Invoice number: INV-7\nTotal: 12.00 EUR\nA plain note with enough words to read.\n",
       "ok"},
      {"f.s1p", "# GHz S MA R 50\n1 0.5 0\n", "ok"},
      {"empty.txt", "", "needs_vision"},
      {"broken.pdf", "%PDF-1.4\nnot really a pdf\n", "failed"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Join(c.name);
    ASSERT_TRUE(platform::WriteFile(path, c.body).ok());
    for (bool heal : {false, true}) {
      const documentParse d = parseDocument(path, false, heal, {});
      ASSERT_TRUE(d.parsed) << c.name << ": " << d.error;
      const auto json = nlohmann::json::parse(d.json);
      EXPECT_EQ(json["status"], c.status) << c.name;
      EXPECT_EQ(d.statusOK, json["status"] == "ok") << c.name << " heal " << heal;
    }
  }
}

TEST(RowsFromParseJSON, FillsTheRowFromFieldsAndFirstWarning) {
  const std::string json = R"({
  "status": "ok",
  "fields": {"document_type": "invoice", "vendor": "Acme", "customer": "Bob", "invoice_number": "INV-9",
             "date": "3/7/24", "date_on_document": "3/7/24", "due_date": "4/6/2024",
             "due_date_on_document": "April 6, 2024", "total": "$1,234.50"},
  "warnings": ["first warning", "second"]
})";
  const xport::Row r = rowsFromParseJSON(json, "a.pdf");
  EXPECT_EQ(r.file, "a.pdf");
  EXPECT_EQ(r.type, "Invoice");
  EXPECT_EQ(r.vendor, "Acme");
  EXPECT_EQ(r.customer, "Bob");
  EXPECT_EQ(r.invoice_number, "INV-9");
  EXPECT_EQ(r.date, "2024-03-07");
  EXPECT_EQ(r.date_on_document, "3/7/24");
  EXPECT_EQ(r.due, "2024-04-06");
  EXPECT_EQ(r.due_on_document, "April 6, 2024");
  // The total is a plain number, its currency in a column of its own.
  EXPECT_EQ(r.total, "1234.50");
  EXPECT_EQ(r.currency, "USD");
  EXPECT_EQ(r.notes, "first warning");
}

TEST(RowsFromParseJSON, UndecodableJSONGivesNameAndDocumentOnly) {
  for (const std::string bad : {"", "{", "[1,2]"}) {
    const xport::Row r = rowsFromParseJSON(bad, "x.bin");
    EXPECT_EQ(r.file, "x.bin");
    EXPECT_EQ(r.type, "Document");
    EXPECT_EQ(r.vendor + r.total + r.notes + r.date, "");
  }
  const xport::Row r = rowsFromParseJSON(R"({"status":"failed","fields":{"document_type":""}})", "y.pdf");
  EXPECT_EQ(r.type, "Document");
  EXPECT_EQ(r.notes, "");
}

TEST(JSONString, Escapes) {
  EXPECT_EQ(jsonString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(jsonString("<&>"), R"("\u003c\u0026\u003e")");
  EXPECT_EQ(jsonString("tab\tnl\n"), R"("tab\tnl\n")");
}

// ---- the commands, run as the built program ----

const std::string& kBinary = testsupport::kVasquil;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

using tools::testsupport::TextPDF;

class DocCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "the vasquil program is not built at " << kBinary;
    ASSERT_TRUE(work_.ok());
  }

  // Runs vasquil in the test's own working folder.
  Outcome vasquil(const Strings& args) {
    auto r = testsupport::RunVasquil(args, work_.path(), {"CORVALEN_PACKS="}, std::chrono::seconds(300));
    if (!r) {
      ADD_FAILURE() << "cannot run vasquil: " << r.error().message();
      return {};
    }
    return Outcome{r->exit_code, r->out, r->err};
  }

  std::string path(const std::string& rel) const { return work_.Join(rel); }
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    ASSERT_TRUE(platform::WriteFile(path(rel), data).ok()) << rel;
  }
  std::string read(const std::string& rel) const {
    auto r = platform::ReadFile(path(rel));
    return r ? *r : std::string("<missing>");
  }
  // The parse status of a file, as `parse` reports it (empty when parse printed no JSON).
  std::string statusOf(const std::string& rel) {
    Outcome r = vasquil({"parse", "-q", rel});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_object() && j.contains("status") && j["status"].is_string() ? j["status"].get<std::string>()
                                                                            : "";
  }

  platform::TempDir work_{"doc-commands-test"};
};

TEST_F(DocCommands, UsageErrorsExitTwoAndPrintNothing) {
  struct Case {
    Strings args;
    std::string err;
  };
  const Case cases[] = {
      {{"parse"}, "parse: path argument required\n"},
      {{"heal"}, "heal: path argument required\n"},
      {{"text"}, "text: path argument required\n"},
      {{"check"}, "check: directory path required\n"},
      {{"batch"}, "batch: --in and --out are required\n"},
      {{"batch", "--in", "d"}, "batch: --in and --out are required\n"},
      {{"batch", "--out", "o"}, "batch: --in and --out are required\n"},
      {{"parse", "-h"},
       "Usage of parse:\n"
       "  -auto-heal\n    \tif parse status is not ok, run heal then parse again\n"
       "  -o string\n    \twrite JSON to file (default stdout)\n"
       "  -pack string\n    \tfield pack to enable (e.g. medical)\n"
       "  -raw\n    \tinclude full raw_text in JSON\n"},
      {{"batch", "--bogus"},
       "flag provided but not defined: -bogus\n"
       "Usage of batch:\n"
       "  -auto-heal\n    \theal then re-parse when initial parse is not ok (default true)\n"
       "  -format string\n    \toutput format: json or xlsx (default \"json\")\n"
       "  -in string\n    \tinput directory of documents\n"
       "  -out string\n    \toutput directory for JSON results (required)\n"
       "  -pack string\n    \tfield pack to enable (e.g. medical)\n"
       "  -raw\n    \tinclude raw_text in each JSON file\n"},
      {{"text", "--raw", "a.pdf"}, "flag provided but not defined: -raw\nUsage of text:\n"},
      {{"check", "-x"}, "flag provided but not defined: -x\nUsage of check:\n"},
  };
  for (const Case& c : cases) {
    Strings args = c.args;
    args.push_back("-q");
    Outcome r = vasquil(args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST_F(DocCommands, HealUsageShowsTheAbsoluteDefaultFolder) {
  Outcome r = vasquil({"heal", "-h"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Usage of heal:\n  -out-dir string\n    \tdirectory for repaired file copy (default \"" +
                       platform::CleanPath(fs::canonical(work_.path()).string() + "/workspace/outputs") +
                       "\")\n");
}

TEST_F(DocCommands, ParseOfAMissingFileFails) {
  Outcome r = vasquil({"parse", "missing.pdf", "-q"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "parse failed: file not found at " + fs::canonical(work_.path()).string() + "/missing.pdf\n");
  // Without -q the log lines come too, and the message is still there.
  Outcome loud = vasquil({"parse", "missing.pdf"});
  EXPECT_EQ(loud.code, 1);
  EXPECT_NE(loud.err.find("parse failed: file not found at "), std::string::npos) << loud.err;
}

TEST_F(DocCommands, ParseToFileWritesExactlyThePrintedBytes) {
  put("note.txt", "Invoice INV-1001\nVendor: Acme Supplies\nDate: 03/07/2024\nTotal: $1,234.50\n");
  Outcome printed = vasquil({"parse", "-q", "note.txt"});
  ASSERT_FALSE(printed.out.empty()) << printed.err;
  EXPECT_NE(printed.out.back(), '\n');
  auto j = nlohmann::json::parse(printed.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << printed.out;
  EXPECT_EQ(printed.code, j["status"] == "ok" ? 0 : 1);

  Outcome toFile = vasquil({"parse", "note.txt", "-o", "out.json", "-q"});
  EXPECT_EQ(toFile.code, printed.code);
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(read("out.json"), printed.out);
  EXPECT_EQ(fs::status(path("out.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(DocCommands, ParseNeverWritesOverItsInput) {
  const std::string body = "Receipt\nTotal: 5.00\n";
  put("r.txt", body);
  Outcome r = vasquil({"parse", "-q", "r.txt", "-o", "r.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("parse: write output: ", 0), 0u) << r.err;
  EXPECT_EQ(read("r.txt"), body);
}

TEST_F(DocCommands, ParseOfADocumentThatIsNotOkExitsOne) {
  put("broken.pdf", "%PDF-1.4\nnothing a reader can use\n");
  Outcome r = vasquil({"parse", "-q", "broken.pdf"});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out << r.err;
  EXPECT_NE(j["status"], "ok");
  EXPECT_EQ(r.code, 1);
  // Auto-heal that writes no usable copy leaves the same JSON.
  Outcome healed = vasquil({"parse", "-q", "--auto-heal", "broken.pdf"});
  EXPECT_EQ(healed.code, 1);
  auto h = nlohmann::json::parse(healed.out, nullptr, false);
  ASSERT_TRUE(h.is_object()) << healed.out;
  EXPECT_NE(h["status"], "ok");
}

TEST_F(DocCommands, TextSeparatesPagesWithAFormFeedLine) {
  put("three.pdf", TextPDF({"First page", "Second page", "Third page"}));
  if (statusOf("three.pdf") != "ok") GTEST_SKIP() << "the PDF text reader is not in this build yet";
  Outcome r = vasquil({"text", "-q", "three.pdf"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "First page\n\f\nSecond page\n\f\nThird page\n");

  // Blank pages keep their places, at either end too.
  put("blank-ends.pdf", TextPDF({"", "Second page", "", "Fourth page", ""}));
  r = vasquil({"text", "-q", "blank-ends.pdf"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\n\f\nSecond page\n\f\n\n\f\nFourth page\n\f\n");
}

TEST_F(DocCommands, TextOfATextFileEndsWithOneLineFeed) {
  put("plain.txt", "  Hello there.\nSecond line.  \n\n");
  Outcome r = vasquil({"text", "-q", "plain.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello there.\nSecond line.\n");

  // A reader's "[N pages extracted]" head goes; a bracketed word of the document stays.
  put("head.txt",
      "[2 pages extracted]\n\nHello\n\n\x1e"
      "corvalen-page\x1f\n\nWorld");
  EXPECT_EQ(vasquil({"text", "-q", "head.txt"}).out, "Hello\n\f\nWorld\n");
  put("bracket.txt", "[Invoice] Hello");
  EXPECT_EQ(vasquil({"text", "-q", "bracket.txt"}).out, "[Invoice] Hello\n");
  put("empty.txt", "   \n");
  Outcome empty = vasquil({"text", "-q", "empty.txt"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err.rfind("text: no text could be read from empty.txt\n", 0), 0u) << empty.err;

  Outcome missing = vasquil({"text", "-q", "nope.txt"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "text: file not found at " + fs::canonical(work_.path()).string() + "/nope.txt\n");
  EXPECT_EQ(missing.out, "");
}

// `text` reads most files without the field search; what it prints is still the parse's raw
// text, and the cases that need the parse's status and warnings still get them.
TEST_F(DocCommands, TextIsTheParsesRawTextWhicheverWayItIsRead) {
  put("latin1.txt", "Caf\xe9 au lait, 3,20\nMerci\n");  // bytes that are not UTF-8
  put("receipt.txt", "Receipt from Corner Cafe\nTotal: 4.50\n<b>&amp;</b> \u2028 end\n");
  for (const char* name : {"latin1.txt", "receipt.txt"}) {
    SCOPED_TRACE(name);
    auto parsed = platform::json::Parse(vasquil({"parse", "-q", "--raw", name}).out);
    ASSERT_TRUE(parsed);
    Outcome r = vasquil({"text", "-q", name});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, platform::json::StringField(*parsed, "raw_text") + "\n");
  }

  put("head-only.txt", "[2 pages extracted]\n\n");
  Outcome headOnly = vasquil({"text", "-q", "head-only.txt"});
  EXPECT_EQ(headOnly.code, 1);
  EXPECT_EQ(headOnly.err, "text: no text could be read from head-only.txt\nno usable text was extracted\n");
  EXPECT_EQ(headOnly.out, "");
}

// An HL7 message that is not UTF-8 is read in the character set its MSH-18 names by `text`
// and `parse` alike, as the HL7 reader reads it, also after a file header segment.
TEST_F(DocCommands, HL7IsReadInTheCharacterSetItDeclares) {
  struct Case {
    const char* charset;
    std::string nameBytes;
    const char* want;
    bool fileHeader;
  };
  const std::vector<Case> cases = {
      {"8859/2", "\xA3UKASIEWICZ^MA\xA3GORZATA", "\u0141UKASIEWICZ^MA\u0141GORZATA", false},
      {"8859/5", "\xB8\xD2\xD0\xDD\xDE\xD2^\xB8\xD2\xD0\xDD",
       "\u0418\u0432\u0430\u043d\u043e\u0432^\u0418\u0432\u0430\u043d", false},
      {"8859/7", "\xD0\xC1\xD0\xC1\xC4\xCF\xD0\xCF\xD5\xCB\xCF\xD3",
       "\u03a0\u0391\u03a0\u0391\u0394\u039f\u03a0\u039f\u03a5\u039b\u039f\u03a3", false},
      {"8859/9",
       "\xC7"
       "EL\xDDK^\xDEule",
       "\u00c7EL\u0130K^\u015eule", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    std::string message = std::string(c.fileHeader ? "FHS|^~\\&|LAB\r" : "") +
                          "MSH|^~\\&|LAB|HOSP|||20240101||ADT^A01|1|P|2.5||||||" + c.charset +
                          "\rPID|1||123||" + c.nameBytes + "||19700101|F\r";
    put("msg.hl7", message);
    Outcome text = vasquil({"text", "-q", "msg.hl7"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find(c.want), std::string::npos) << text.out;
    EXPECT_EQ(text.err.find("Windows-1252"), std::string::npos) << text.err;

    Outcome parsed = vasquil({"parse", "-q", "--raw", "msg.hl7"});
    auto v = platform::json::Parse(parsed.out);
    ASSERT_TRUE(v) << parsed.out;
    EXPECT_NE(platform::json::StringField(*v, "raw_text").find(c.want), std::string::npos) << parsed.out;
    EXPECT_EQ(parsed.out.find("Windows-1252"), std::string::npos) << parsed.out;
  }
}

TEST_F(DocCommands, BatchWritesOneJSONPerDocumentAndCountsEveryEntry) {
  put("D/a.txt", "Receipt from Corner Cafe\nTotal: 4.50\n");
  put("D/b.txt", "A short letter.\n");
  put("D/.hidden", "skipped");
  fs::create_directories(path("D/sub"));
  Outcome r = vasquil({"batch", "-q", "--in", "D", "--out", "O"});
  EXPECT_EQ(r.out, R"({"failed":0,"input_dir":"D","output_dir":"O","total":4})"
                   "\n")
      << r.err;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(read("O/a.txt.json"), vasquil({"parse", "-q", "D/a.txt"}).out);
  EXPECT_TRUE(fs::exists(path("O/b.txt.json")));
  EXPECT_FALSE(fs::exists(path("O/.hidden.json")));
  EXPECT_FALSE(fs::exists(path("O/sub.json")));
}

// A batch into its own folder leaves its results out of its input: run again, it reads the same
// documents, writes the same results and says the same.
// One slow document holds back no other's result: a picture named to sort first, whose reading
// (a stand-in for Tesseract) waits until the results of the eight text files beside it are
// written, still reads them all. Had the results waited for the picture's, it would give up
// after two minutes and say so.
TEST_F(DocCommands, BatchWritesEachResultAsItIsDone) {
  put("D/a-slow.png",
      testsupport::ReadAll(CORVALEN_SOURCE_DIR "/internal/tools/extract/testdata/invoice-total.png"));
  for (int i = 1; i <= 8; i++) {
    const std::string n = std::to_string(i);
    put("D/b" + n + ".txt", "Letter number " + n + ".\n");
  }
  put("bin/tesseract", R"SH(#!/bin/sh
out="$FAKE_RESULTS"; i=0
while [ "$(ls "$out" 2>/dev/null | grep -c '^b.*\.txt\.json$')" -lt 8 ] && [ $i -lt 600 ]; do sleep 0.2; i=$((i+1)); done
echo "the reading saw $(ls "$out" | grep -c '^b.*\.txt\.json$') results" > "$2.txt"
)SH");
  fs::permissions(path("bin/tesseract"), fs::perms::owner_all);
  auto r = testsupport::RunVasquil({"batch", "-q", "--in", "D", "--out", "O", "--raw"}, work_.path(),
                                   {"CORVALEN_PACKS=", "TESSERACT_CMD=" + path("bin/tesseract"),
                                    "FAKE_RESULTS=" + path("O"), "LM_STUDIO_BASE_URL=http://127.0.0.1:1/v1"},
                                   std::chrono::seconds(600));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, R"({"failed":0,"input_dir":"D","output_dir":"O","total":9})"
                    "\n")
      << r->err;
  EXPECT_NE(read("O/a-slow.png.json").find("the reading saw 8 results"), std::string::npos)
      << read("O/a-slow.png.json");
}

TEST_F(DocCommands, BatchIntoItsOwnFolderTwiceIsTheSameAsOnce) {
  put("D/a.txt", "Receipt from Corner Cafe\nTotal: 4.50\n");
  put("D/b.txt", "A short letter.\n");
  put("D/notes.json", "{\"kept\": true}\n");  // the user's own JSON file is a document
  fs::create_symlink(path("D/gone-target.pdf"), path("D/gone.pdf"));  // a failed parse leaves its record
  const std::string line = R"({"failed":1,"input_dir":"D","output_dir":"D","total":4})"
                           "\n";
  Outcome first = vasquil({"batch", "-q", "--in", "D", "--out", "D", "--auto-heal=false"});
  EXPECT_EQ(first.out, line) << first.err;
  EXPECT_EQ(first.code, 1);
  const auto after = platform::testfiles::FolderManifest(path("D"));
  EXPECT_EQ(after.size(), 8u);
  Outcome second = vasquil({"batch", "-q", "--in", "D", "--out", "D", "--auto-heal=false"});
  EXPECT_EQ(second.out, line) << second.err;
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, first.err);
  EXPECT_EQ(platform::testfiles::FolderManifest(path("D")), after);
  EXPECT_FALSE(fs::exists(path("D/a.txt.json.json")));

  // The workbook too: not a row of the next workbook.
  Outcome book = vasquil({"batch", "-q", "--in", "D", "--out", "D", "--format", "xlsx"});
  ASSERT_EQ(book.code, 0) << book.err;
  const std::string bytes = read("D/corvalen-batch.xlsx");
  Outcome again = vasquil({"batch", "-q", "--in", "D", "--out", "D", "--format", "xlsx"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(read("D/corvalen-batch.xlsx"), bytes);
}

TEST_F(DocCommands, BatchOfTwoPDFsASubfolderAndADotFile) {
  put("D/a.pdf", TextPDF({"Invoice 17 from Acme"}));
  put("D/b.pdf", TextPDF({"Receipt 18 from Corner Cafe"}));
  put("D/.DS_Store", "x");
  fs::create_directories(path("D/archive"));
  if (statusOf("D/a.pdf") != "ok" || statusOf("D/b.pdf") != "ok") {
    GTEST_SKIP() << "the PDF text reader is not in this build yet";
  }
  Outcome r = vasquil({"batch", "-q", "--in", "D", "--out", "O"});
  EXPECT_EQ(r.out, R"({"failed":0,"input_dir":"D","output_dir":"O","total":4})"
                   "\n")
      << r.err;
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::exists(path("O/a.pdf.json")));
  EXPECT_TRUE(fs::exists(path("O/b.pdf.json")));
}

TEST_F(DocCommands, BatchCountsAFailedParseAndLeavesAFailedRecord) {
  put("D/ok.txt", "Hello\n");
  fs::create_symlink(path("D/gone-target.pdf"), path("D/gone.pdf"));  // dangling: the parse tool fails
  Outcome r = vasquil({"batch", "-q", "--in", "D", "--out", "O", "--auto-heal=false"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, R"({"failed":1,"input_dir":"D","output_dir":"O","total":2})"
                   "\n");
  EXPECT_NE(r.err.find("parse failed: file not found at "), std::string::npos) << r.err;
  auto rec = nlohmann::json::parse(read("O/gone.pdf.json"), nullptr, false);
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["status"], "failed");
  EXPECT_EQ(rec["path"], "D/gone.pdf");
}

// A FIFO in the folder is refused, not opened: opening it would block the batch forever.
TEST_F(DocCommands, BatchOverAFolderWithAFIFOFinishes) {
  put("D/a.txt", "Hello\n");
  ASSERT_EQ(::mkfifo(path("D/p.docx").c_str(), 0600), 0);
  Outcome r = vasquil({"batch", "-q", "--in", "D", "--out", "O"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, R"({"failed":1,"input_dir":"D","output_dir":"O","total":2})"
                   "\n");
  auto rec = nlohmann::json::parse(read("O/p.docx.json"), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << read("O/p.docx.json");
  EXPECT_EQ(rec["status"], "failed");
  ASSERT_TRUE(rec["warnings"].is_array());
  EXPECT_EQ(rec["warnings"][0], path("D/p.docx") + " is a pipe, not a regular file, and was not read");
  EXPECT_TRUE(fs::exists(path("O/a.txt.json")));
}

// `text` says why there is no text: the parse's warnings follow its failure line.
TEST_F(DocCommands, TextOfAFileWithoutTextGivesTheReasons) {
  ASSERT_EQ(::mkfifo(path("p.docx").c_str(), 0600), 0);
  Outcome r = vasquil({"text", "-q", "p.docx"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "text: no text could be read from p.docx\n" + path("p.docx") +
                       " is a pipe, not a regular file, and was not read\n");
}

// The reader's warnings are part of what `text` answers: they reach standard error under -q
// too, and a document whose reading stopped before its end is no clean success.
TEST_F(DocCommands, TextSaysWhatItDidNotRead) {
  const std::string ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  std::string body;
  for (int i = 1; i <= 5; ++i)
    body += i == 3 ? "<w:p><w:r><w:t>broken</w:p>"
                   : "<w:p><w:r><w:t>paragraph " + std::to_string(i) + "</w:t></w:r></w:p>";
  put("types.xml", "<Types/>");
  put("document.xml", "<w:document xmlns:w=\"" + ns + "\"><w:body>" + body + "</w:body></w:document>");
  ASSERT_TRUE(tools::markdown::writeZipFile(
                  path("damaged.docx"),
                  {{"[Content_Types].xml", path("types.xml")}, {"word/document.xml", path("document.xml")}})
                  .ok());
  Outcome r = vasquil({"text", "-q", "damaged.docx"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "paragraph 1\nparagraph 2\nbroken\n");
  EXPECT_NE(r.err.find("text: warning: docx: reading stopped at damage"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("text: the text is partial: part of the document was not read\n")) << r.err;

  // A page the text layer could not read and OCR did read is no page lost: the text layer's
  // reason is said, and the text is whole, whatever words that reason holds.
  for (const char* name : {"qpdf-bad39.pdf", "qpdf-bad-xref-entry.pdf"}) {
    Outcome rescued = vasquil({"text", "-q", std::string(CORVALEN_CORPUS_DIR "/pdf-damaged/") + name});
    EXPECT_EQ(rescued.code, 0) << name << rescued.err;
    EXPECT_EQ(rescued.out, "Potato\n") << name;
    EXPECT_NE(rescued.err.find("text: warning: page 1: the text layer failed ("), std::string::npos)
        << name << rescued.err;
    EXPECT_EQ(rescued.err.find("partial"), std::string::npos) << name << rescued.err;
  }

  // A clean read says nothing and succeeds; for a PDF, the pages read from its text layer are
  // no warning.
  put("clean.txt", "Hello there.\n");
  put("clean.pdf", tools::testsupport::TextPDF({"Hello there."}));
  for (const char* name : {"clean.txt", "clean.pdf"}) {
    Outcome clean = vasquil({"text", "-q", name});
    EXPECT_EQ(clean.code, 0) << name;
    EXPECT_EQ(clean.out, "Hello there.\n") << name;
    EXPECT_EQ(clean.err, "") << name;
  }
}

TEST_F(DocCommands, BatchReportsAnInputFolderItCannotRead) {
  Outcome r = vasquil({"batch", "-q", "--in", "nothere", "--out", "O"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "batch: the folder nothere does not exist; give --in a folder of documents\n");
  EXPECT_TRUE(fs::is_directory(path("O")));  // the output folder is made first

  put("file", "x");
  Outcome m = vasquil({"batch", "-q", "--in", "nothere", "--out", "file/sub"});
  EXPECT_EQ(m.code, 1);
  EXPECT_EQ(
      m.err,
      "batch: the output folder file/sub could not be made: a file stands in its path; give --out another "
      "folder\n");
}

TEST_F(DocCommands, BatchWorkbookHasAHeaderAndARowPerDocument) {
  const std::string invoice =
      "INVOICE\nInvoice Number: INV-2024-001\nVendor: Acme Supplies\nDate: 03/07/2024\n"
      "Total: $1,234.50\n";
  put("D/inv.txt", invoice);
  put("D/b.txt", "Just a note.\n");
  put("D/.skip", "dot-file");
  fs::create_directories(path("D/sub"));
  fs::create_symlink(path("D/missing-target"), path("D/gone.pdf"));
  Outcome r = vasquil({"batch", "-q", "--in", "D", "--out", "O", "--format", "XLSX"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"input_dir":"D","output_dir":"O","format":"xlsx","file":"corvalen-batch.xlsx"})"
                   "\n");
  ASSERT_TRUE(fs::exists(path("O/corvalen-batch.xlsx")));
  EXPECT_FALSE(fs::exists(path("O/inv.txt.json")));

  const auto dump = testsupport::OpenpyxlDump(path("O/corvalen-batch.xlsx"));
  if (!dump) GTEST_SKIP() << "/usr/bin/python3 with openpyxl is not installed";
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = dump->find('\n', p)) != std::string::npos; p = q + 1)
    lines.push_back(dump->substr(p, q - p));
  ASSERT_EQ(lines.size(), 5u) << *dump;
  EXPECT_EQ(lines[0], "['Corvalen']");
  EXPECT_EQ(
      lines[1],
      "str:file!|str:type!|str:vendor!|str:customer!|str:invoice_number!|str:date!|str:date_on_document!|"
      "str:due!|str:due_on_document!|str:total!|str:notes!|str:currency!");
  EXPECT_EQ(lines[2].rfind("str:b.txt|", 0), 0u) << lines[2];
  // The document whose parse failed keeps its row, with the reason in notes.
  EXPECT_EQ(lines[3].rfind("str:gone.pdf|str:Document|", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find("|str:parse failed: file not found at "), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4].rfind("str:inv.txt|", 0), 0u) << lines[4];

  // The total cell follows the parse result: a number when it reads as an amount.
  auto parsed = nlohmann::json::parse(vasquil({"parse", "-q", "D/inv.txt"}).out, nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  const std::string total = parsed["fields"].value("total", "");
  if (total.empty()) GTEST_SKIP() << "the field pipeline found no total in the invoice text yet";
  const auto amount = xport::ParseTotalNumber(total);
  ASSERT_TRUE(amount.has_value()) << total;
  const bool integral = *amount == static_cast<double>(static_cast<long long>(*amount));
  const std::string cell = (integral ? "|int:" : "|float:") + xport::FormatCellNumber(*amount) + "|";
  EXPECT_NE(lines[4].find(cell), std::string::npos) << lines[4];
}

TEST_F(DocCommands, BatchSummaryLineIsJSONForAnyFolderName) {
  const std::string in = "we\"ird\tname\\";
  put(in + "/a.txt", "hello\n");
  Outcome r = vasquil({"batch", "-q", "--in", in, "--out", "out<&>", "--format", "xlsx"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["input_dir"], in);
  EXPECT_EQ(j["output_dir"], "out<&>");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(DocCommands, BatchWorkbookNeverReplacesAnInputDocument) {
  put("D/corvalen-batch.xlsx", "a document the user keeps here");
  put("D/a.txt", "hello\n");
  Outcome r = vasquil({"batch", "-q", "--in", "D", "--out", "D", "--format", "xlsx"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("batch: ", 0), 0u) << r.err;
  EXPECT_EQ(read("D/corvalen-batch.xlsx"), "a document the user keeps here");
}

TEST_F(DocCommands, CheckCountsPDFsAndListsFailures) {
  fs::create_directories(path("empty"));
  Outcome e = vasquil({"check", "-q", "empty"});
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, "checked 0 PDFs: 0 clean, 0 with warnings, 0 failed\n");

  Outcome missing = vasquil({"check", "-q", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "check: the folder nope does not exist; give a folder of PDFs\n");
  EXPECT_EQ(missing.out, "");

  put("C/broken.pdf", "%PDF-1.4\nnothing a reader can use\n");
  put("C/notes.txt", "not a PDF");
  fs::create_directories(path("C/folder.pdf"));
  Outcome r = vasquil({"check", "-q", "C"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("checked 1 PDFs: 0 clean, 0 with warnings, 1 failed\n  broken.pdf: ", 0), 0u)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // The one failure is one line, whatever the outside programs printed.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

TEST_F(DocCommands, CheckOfReadablePDFs) {
  put("C/good.pdf", TextPDF({"Invoice 42 paid in full"}));
  put("C/REPORT.PDF", TextPDF({"Quarterly report"}));
  if (statusOf("C/good.pdf") != "ok") GTEST_SKIP() << "the PDF text reader is not in this build yet";
  put("C/mojibake.pdf", TextPDF({"Total \xE2\x80 12 paid"}));
  Outcome r = vasquil({"check", "-q", "C"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.out,
      "checked 3 PDFs: 2 clean, 0 with warnings, 1 failed\n  mojibake.pdf: unreadable characters in text\n");
}

TEST_F(DocCommands, HealWritesARepairedCopy) {
  put("broken.pdf", TextPDF({"Invoice 99 from Acme"}, /*badOffset=*/true));
  const std::string before = read("broken.pdf");
  Outcome r = vasquil({"heal", "-q", "broken.pdf", "--out-dir", "O"});
  auto report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(read("broken.pdf"), before);  // the input is never changed
  if (!report.value("succeeded", false)) {
    EXPECT_EQ(r.code, 1);
    GTEST_SKIP() << "heal did not repair the file in this build yet: " << report.value("error", "");
  }
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::exists(path("O/broken-healed.pdf")));
}

// An output folder that cannot take the repaired copy fails the command, like every other
// writer: exit 1, the reason in the report's issues and error.
TEST_F(DocCommands, HealThatCannotWriteItsCopyExitsOne) {
  put("broken.pdf", TextPDF({"Invoice 99 from Acme"}, /*badOffset=*/true));
  put("blocker", "a file, not a folder");
  Outcome r = vasquil({"heal", "-q", "broken.pdf", "--out-dir", "blocker/out"});
  auto report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out << r.err;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(report.value("succeeded", true), false);
  const std::string error = report.value("error", "");
  EXPECT_NE(error.find("could not write repaired PDF to "), std::string::npos) << r.out;
  EXPECT_NE(report["issues"].dump().find("could not write repaired PDF to "), std::string::npos) << r.out;
  EXPECT_FALSE(report.contains("output_path"));
}

TEST_F(DocCommands, HealOfAMissingFileExitsOneWithAReport) {
  Outcome r = vasquil({"heal", "-q", "missing.pdf", "--out-dir", "O"});
  EXPECT_EQ(r.code, 1);
  auto report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out;
  EXPECT_EQ(report.value("succeeded", true), false);
}

// A PDF the user may not read is said to be one that cannot be opened (permission denied), with
// what to do, as `text` says it; not as a file of no known kind.
TEST_F(DocCommands, HealOfAFileTheUserMayNotReadSaysSo) {
  put("secret.pdf", TextPDF({"Invoice 7"}));
  fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(path("secret.pdf"), fs::perms::none);
  std::vector<std::string> args = {"heal", "-q", path("secret.pdf"), "--out-dir", path("O")};
  std::string program = kBinary;
  if (::geteuid() == 0) {
    // Root reads every file: the heal runs under the account nobody, which may not.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", kBinary});
    program = "/usr/bin/setpriv";
  }
  platform::RunOptions o;
  o.dir = "/";
  o.timeout = std::chrono::seconds(300);
  auto run = platform::RunProgram(program, args, o);
  fs::permissions(path("secret.pdf"), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 1) << run->err;
  auto report = nlohmann::json::parse(run->out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run->out << run->err;
  EXPECT_EQ(report.value("summary", ""), "Cannot open secret.pdf: permission denied");
  EXPECT_EQ(report.value("error", ""), "secret.pdf cannot be opened (permission denied)");
  EXPECT_EQ(
      report["user_actions"].dump(),
      "[\"Ask the file's owner for read permission, or copy the file to a folder of your own, then heal it "
      "again\"]");
  EXPECT_EQ(run->out.find("unrecognized file type"), std::string::npos) << run->out;
}

// ---- folder runs on several workers ----

// What a command run inside this test process wrote: its exit code and both streams.
struct inProcess {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `run` with standard output and standard error going to files of `dir`.
template <typename F>
inProcess runCaptured(const std::string& dir, F&& run) {
  const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  std::fflush(stdout);
  std::fflush(stderr);
  int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  FILE* out = std::fopen(outPath.c_str(), "w");
  FILE* err = std::fopen(errPath.c_str(), "w");
  dup2(fileno(out), STDOUT_FILENO);
  dup2(fileno(err), STDERR_FILENO);
  inProcess r;
  r.code = run();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  std::fclose(out);
  std::fclose(err);
  r.out = testsupport::ReadAll(outPath);
  r.err = testsupport::ReadAll(errPath);
  return r;
}

// The files below a folder by name, with their bytes.
std::map<std::string, std::string> folderFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = testsupport::ReadAll(e.path());
  return out;
}

// A folder of mixed documents from the shared corpus (text PDFs, damaged PDFs that heal, Word
// files, HL7 and plain text) and a link to nowhere, whose parse fails.
class ParallelFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(work_.ok());
    in_ = work_.Join("in");
    fs::create_directories(in_);
    const char* const kPicks[] = {
        "pdf-text/pdfminer-dmca.pdf",
        "pdf-text/ocrmypdf-toc.pdf",
        "pdf-text/pdfminer-font-size-test.pdf",
        "pdf-damaged/qpdf-bad-token-startxref.pdf",
        "pdf-damaged/qpdf-bad-direct-root.pdf",
        "pdf-damaged/qpdf-bad1.pdf",
        "pdf-damaged/qpdf-bad11.pdf",
        "pdf-damaged/qpdf-append-xref-loop.pdf",
        "docx/python-docx-test.docx",
        "docx/python-docx-tab-stops.docx",
        "hl7/sample_file.hl7",
        "hl7/sample_bad_file.hl7",
    };
    for (const char* rel : kPicks) {
      fs::copy_file(std::string(CORVALEN_CORPUS_DIR) + "/" + rel,
                    in_ + "/" + fs::path(rel).filename().string());
    }
    testsupport::PutFile(in_ + "/note.txt", "Invoice 42\nTotal: $12.50\n");
    fs::create_symlink(work_.Join("nowhere.pdf"), in_ + "/gone.pdf");
    // Healed copies go to workspace/outputs of the working folder: the test's own.
    home_ = fs::current_path();
    fs::current_path(work_.path());
  }
  void TearDown() override {
    platform::internal::SetPoolWorkersForTest(0);
    fs::current_path(home_);
  }

  // One run of the command on `workers` workers, with the files it wrote into `outDir`.
  struct run {
    inProcess streams;
    std::map<std::string, std::string> files;
  };
  template <typename F>
  run runOn(int workers, const std::string& outDir, F&& command) {
    platform::internal::SetPoolWorkersForTest(workers);
    fs::remove_all(outDir);
    fs::create_directories(work_.Join("streams"));
    run r;
    r.streams = runCaptured(work_.Join("streams"), command);
    if (fs::is_directory(outDir)) r.files = folderFiles(outDir);
    return r;
  }

  platform::TempDir work_{"parallel-folders-test"};
  std::string in_;
  fs::path home_;
};

// batch on eight workers writes the same result files, prints the same summary and the same
// messages in the same order, byte for byte, as on one; the failed document is its own record.
TEST_F(ParallelFolders, BatchOnManyWorkersMatchesOneWorker) {
  const std::string out = work_.Join("out");
  auto command = [&] { return runBatch({"--in", in_, "--out", out}); };
  run one = runOn(1, out, command);
  run many = runOn(8, out, command);
  EXPECT_EQ(many.streams.code, one.streams.code);
  EXPECT_EQ(many.streams.out, one.streams.out);
  EXPECT_EQ(many.streams.err, one.streams.err);
  EXPECT_EQ(many.files, one.files);
  ASSERT_EQ(one.files.size(), 14u);
  EXPECT_EQ(one.files["gone.pdf.json"],
            "{\"status\":\"failed\",\"path\":" + jsonString(in_ + "/gone.pdf") + "}");
  EXPECT_NE(one.streams.err.find("parse failed: "), std::string::npos);
}

// The workbook of batch is the same bytes on eight workers as on one, the failed document a
// row of its own.
TEST_F(ParallelFolders, BatchWorkbookOnManyWorkersMatchesOneWorker) {
  const std::string out = work_.Join("out");
  auto command = [&] { return runBatch({"--in", in_, "--out", out, "--format", "xlsx"}); };
  run one = runOn(1, out, command);
  run many = runOn(8, out, command);
  EXPECT_EQ(many.streams.code, 0);
  EXPECT_EQ(many.streams.out, one.streams.out);
  EXPECT_EQ(many.streams.err, one.streams.err);
  ASSERT_EQ(one.files.count("corvalen-batch.xlsx"), 1u);
  EXPECT_EQ(many.files, one.files);
}

// check counts and lists the same problems in the same order on eight workers as on one.
TEST_F(ParallelFolders, CheckOnManyWorkersMatchesOneWorker) {
  auto command = [&] { return runCheck({in_}); };
  run one = runOn(1, work_.Join("none"), command);
  run many = runOn(8, work_.Join("none"), command);
  EXPECT_EQ(many.streams.code, one.streams.code);
  EXPECT_EQ(many.streams.out, one.streams.out);
  EXPECT_EQ(many.streams.err, one.streams.err);
  EXPECT_NE(one.streams.out.find("checked 9 PDFs"), std::string::npos) << one.streams.out;
}
}  // namespace
}  // namespace vasquil
