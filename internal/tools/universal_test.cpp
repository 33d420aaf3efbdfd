#include "internal/tools/universal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/text_decode.h"
#include "internal/tools/base/output_name.h"
#include "internal/tools/extract/docx_read.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/testsupport_pdf.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"

namespace tools {
namespace {

using platform::json::Value;

std::string writeFile(const platform::TempDir& dir, const std::string& name, const std::string& data) {
  std::string p = dir.Join(name);
  EXPECT_TRUE(platform::WriteFile(p, data).ok());
  return p;
}

Value parseOutput(const base::ToolResult& r) {
  EXPECT_TRUE(r.success) << r.error;
  auto v = platform::json::Parse(r.output);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : Value();
}

TEST(DocumentParse, PlainTextInvoice) {
  platform::TempDir dir("universal");
  std::string path =
      writeFile(dir, "x.txt", "BOLT & NUT CO\nInvoice #: A-1001\nDate: 03/04/2024\nTotal Due: $1,234.56\n");
  auto reg = NewRegistry();
  base::ToolResult r =
      reg->Dispatch("document_parse", base::ToolArgs{{"path", path}, {"include_raw", "false"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.tool_name, "document_parse");
  EXPECT_NE(r.output.find("BOLT \\u0026 NUT CO"), std::string::npos);
  EXPECT_EQ(r.output.find('&'), std::string::npos);
  EXPECT_EQ(r.output.back(), '}');
  const std::string head = R"({
  "status": "ok",
  "method": "read_file",
  "path": ")" + path + R"(",
  "pages": [
    {
      "number": 1,
      "text": "BOLT \u0026 NUT CO\nInvoice #: A-1001\nDate: 03/04/2024\nTotal Due: $1,234.56"
    }
  ],
  "text_blocks": [
    {
      "page": 1,
      "type": "paragraph",
      "text": "BOLT \u0026 NUT CO\nInvoice #: A-1001\nDate: 03/04/2024\nTotal Due: $1,234.56"
    }
  ],
  "tables": [],
  "fields": {
)";
  EXPECT_EQ(r.output.substr(0, head.size()), head) << r.output;
  Value rec = parseOutput(r);
  EXPECT_EQ(rec["status"], "ok");
  ASSERT_TRUE(rec["fields"].is_object());
  EXPECT_EQ(rec["fields"]["document_type"], "invoice") << r.output;
  EXPECT_EQ(rec["fields"]["invoice_number"], "A-1001");
  EXPECT_EQ(rec["fields"]["total"], "1,234.56");
  EXPECT_EQ(rec["fields"]["vendor"], "BOLT & NUT CO");
  EXPECT_EQ(rec["document_type"], "invoice");
}

// A small answer holds about its own bytes, not the room made for a long text: a folder's answers
// wait for their turn by the thousand, and each held 64 KiB.
TEST(DocumentParse, ASmallAnswerHoldsItsOwnSize) {
  platform::TempDir dir("universal");
  std::string path = writeFile(dir, "x.txt", "BOLT & NUT CO\nInvoice #: A-1001\nTotal Due: $1,234.56\n");
  auto reg = NewRegistry();
  for (const char* raw : {"false", "true"}) {
    base::ToolResult r =
        reg->Dispatch("document_parse", base::ToolArgs{{"path", path}, {"include_raw", raw}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_LE(r.output.capacity(), 2 * r.output.size()) << raw;
  }
}

// The same receipt written by three systems (LF, Windows CR LF, old Mac CR) and as UTF-16 or
// UTF-8 with a byte-order mark: every one gives the same fields and the same LF-ended text.
TEST(DocumentParse, LineEndsAndEncodingsGiveTheSameFields) {
  platform::TempDir dir("universal");
  const std::string lines[] = {"Blue Finch Cafe", "Bill to: Ana Ruiz", "Receipt no: R-5521",
                               "Date: 13/05/2024", "Total: $18.40"};
  auto joined = [&](std::string_view end) {
    std::string out;
    for (const std::string& l : lines) out += l + std::string(end);
    return out;
  };
  auto utf16 = [](std::string_view ascii, bool little) {
    std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char c : ascii) {
      if (little) {
        out += c;
        out += '\0';
      } else {
        out += '\0';
        out += c;
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"lf.txt", joined("\n")},
      {"crlf.txt", joined("\r\n")},
      {"cr.txt", joined("\r")},
      {"utf8-bom.txt", "\xEF\xBB\xBF" + joined("\r\n")},
      {"utf16le.txt", utf16(joined("\r\n"), true)},
      {"utf16be.txt", utf16(joined("\n"), false)},
  };
  auto reg = NewRegistry();
  Value want;
  for (const Case& c : cases) {
    base::ToolResult r = reg->Dispatch(
        "document_parse", base::ToolArgs{{"path", writeFile(dir, c.name, c.bytes)}, {"include_raw", "true"}});
    Value rec = parseOutput(r);
    EXPECT_EQ(rec["status"], "ok") << c.name;
    EXPECT_EQ(rec["raw_text"], platform::Trimmed(joined("\n"))) << c.name;
    EXPECT_EQ(rec["fields"]["vendor"], "Blue Finch Cafe") << c.name << ": " << rec["fields"].dump();
    if (want.is_null()) {
      want = rec["fields"];
      EXPECT_EQ(want["date"], "2024-05-13") << want.dump();
    }
    EXPECT_EQ(rec["fields"], want) << c.name;
  }
}

// HL7 segments end in CR by the standard: each segment is a line of the text, and no title
// holds the whole message.
TEST(DocumentParse, HL7SegmentsAreLines) {
  platform::TempDir dir("universal");
  const std::string msg =
      "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240513||ORU^R01|42|P|2.5\rPID|1||MRN-77||Doe^Jane\rOBX|1|NM|GLU||95\r";
  auto reg = NewRegistry();
  Value rec = parseOutput(reg->Dispatch(
      "document_parse", base::ToolArgs{{"path", writeFile(dir, "lab.hl7", msg)}, {"include_raw", "true"}}));
  EXPECT_EQ(
      rec["raw_text"],
      "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240513||ORU^R01|42|P|2.5\nPID|1||MRN-77||Doe^Jane\nOBX|1|NM|GLU||95");
  ASSERT_TRUE(rec["pages"].is_array());
  EXPECT_EQ(rec["pages"][0]["text"].get<std::string>().find('\r'), std::string::npos);
  if (rec["fields"].contains("title")) {
    EXPECT_EQ(rec["fields"]["title"].get<std::string>().find("PID|"), std::string::npos)
        << rec["fields"].dump();
  }
}

// A receipt photo through the real Tesseract: the reader's head line stays in the text, but
// the shop's name on the first line is the vendor and no field or title comes from the head.
TEST(DocumentParse, OCRHeadIsNoTitleAndHidesNoVendor) {
  const std::string photo = CORVALEN_SOURCE_DIR "/internal/tools/extract/testdata/receipt-head.png";
  auto reg = NewRegistry();
  Value rec =
      parseOutput(reg->Dispatch("document_parse", base::ToolArgs{{"path", photo}, {"include_raw", "true"}}));
  if (rec["method"] != "image_extract") GTEST_SKIP() << "no Tesseract here: " << rec.dump();
  EXPECT_EQ(rec["raw_text"].get<std::string>().rfind("[OCR lang=eng]\n", 0), 0u) << rec.dump();
  EXPECT_EQ(rec["fields"]["vendor"], "CORNER CAFE") << rec.dump();
  EXPECT_EQ(rec["fields"]["total"], "8.37") << rec.dump();
  // A picture typed "document" takes its title from its own first line.
  Value doc = parseOutput(reg->Dispatch(
      "document_parse",
      base::ToolArgs{{"path", CORVALEN_SOURCE_DIR "/internal/tools/extract/testdata/invoice-total.png"},
                     {"include_raw", "false"}}));
  EXPECT_EQ(doc["fields"]["document_type"], "document") << doc.dump();
  EXPECT_EQ(doc["fields"]["title"], "Invoice total 1,234.56") << doc.dump();
}

TEST(DocumentParse, OCRHeadRemoval) {
  EXPECT_EQ(extract::withoutOCRHead("[OCR lang=eng]\nCORNER CAFE"), "CORNER CAFE");
  EXPECT_EQ(extract::withoutOCRHead("[OCR lang=deu+eng]\nA\nB"), "A\nB");
  EXPECT_EQ(extract::withoutOCRHead("[OCR lang=eng] not a head\nA"), "[OCR lang=eng] not a head\nA");
  EXPECT_EQ(extract::withoutOCRHead("Plain text"), "Plain text");
}

TEST(DocumentParse, EmptyTextNeedsVision) {
  platform::TempDir dir("universal");
  std::string path = writeFile(dir, "empty.txt", "");
  auto reg = NewRegistry();
  base::ToolResult r = reg->Dispatch("document_parse", base::ToolArgs{{"path", path}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, R"({
  "status": "needs_vision",
  "method": "read_file",
  "path": ")" + path + R"(",
  "pages": null,
  "text_blocks": null,
  "tables": [],
  "fields": {},
  "warnings": [
    "no usable text was extracted"
  ]
})");
}

// Whether a reader found text is its own answer, never read back out of words: a text file that
// holds a reader's sentence is a text like any other.
TEST(DocumentParse, AReadersSentenceInAFileIsText) {
  platform::TempDir dir("universal");
  struct Case {
    const char* body;
    const char* status;
  };
  const Case cases[] = {
      {"(OCR returned no text \xE2\x80\x94 image may be too low resolution or not contain recognizable text)",
       "ok"},
      {"(docx contained no text \xE2\x80\x94 possibly only images or tables)", "ok"},
      {"Our scanner returned no text yesterday, so we typed this memo by hand.", "ok"},
      {"", "needs_vision"},
  };
  auto reg = NewRegistry();
  for (const Case& c : cases) {
    std::string path = writeFile(dir, "n.txt", c.body);
    auto rec = reg->parseDocumentForTools(path, false, {});
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->status, c.status) << c.body;
  }
}

TEST(DocumentParse, MedicalFieldsOnlyWithThePack) {
  platform::TempDir dir("universal");
  std::string path =
      writeFile(dir, "chart.txt", "Patient Name: John Smith\nMRN: 1234567\nDate of Service: 01/02/2023\n");
  auto reg = NewRegistry();
  unsetenv("CORVALEN_PACKS");
  auto plain = reg->parseDocumentForTools(path, false, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->fields.count("patient_name"), 0u);
  EXPECT_EQ(plain->fields.count("mrn"), 0u);
  for (const auto& e : plain->entities) EXPECT_NE(e.field, "patient_name");

  base::ToolResult r =
      reg->Dispatch("document_parse", base::ToolArgs{{"path", path}, {"pack", " medical , "}});
  Value rec = parseOutput(r);
  EXPECT_EQ(rec["fields"]["patient_name"], "John Smith") << r.output;
  EXPECT_EQ(rec["fields"]["mrn"], "1234567");
  EXPECT_EQ(rec["document_type"], "medical_record");
}

TEST(DocumentParse, GenericDocumentKeepsOnlyDocumentFields) {
  platform::TempDir dir("universal");
  std::string path =
      writeFile(dir, "memo.txt", "hello world, this is a simple note about nothing in particular.");
  auto reg = NewRegistry();
  auto rec = reg->parseDocumentForTools(path, false, {});
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->document_type, "document");
  EXPECT_EQ(rec->fields.at("pages"), "1");
  for (const auto& [k, v] : rec->fields) {
    EXPECT_TRUE(k == "document_type" || k == "title" || k == "author" || k == "pages") << k;
  }
  EXPECT_TRUE(rec->verification_status.empty());
  EXPECT_TRUE(rec->entities.empty());
  EXPECT_TRUE(rec->ambiguous_keys.empty());
}

TEST(DocumentParse, IncludeRawOnlyAsText) {
  platform::TempDir dir("universal");
  std::string path =
      writeFile(dir, "x.txt", "BOLT & NUT CO\nInvoice #: A-1001\nDate: 03/04/2024\nTotal Due: $1,234.56\n");
  auto reg = NewRegistry();
  Value asBool =
      parseOutput(reg->Dispatch("document_parse", base::ToolArgs{{"path", path}, {"include_raw", true}}));
  EXPECT_FALSE(asBool.contains("raw_text"));
  Value asText =
      parseOutput(reg->Dispatch("document_parse", base::ToolArgs{{"path", path}, {"include_raw", " TRUE "}}));
  EXPECT_EQ(asText["raw_text"], "BOLT & NUT CO\nInvoice #: A-1001\nDate: 03/04/2024\nTotal Due: $1,234.56");
}

TEST(DocumentParse, TextThatIsNotUTF8) {
  platform::TempDir dir("universal");
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    bool legacyWarning;
  } cases[] = {
      // The legacy code page of Windows: every accented letter stays readable, said once.
      {"latin1.txt", "Caf\xE9 M\xFCller\nTotal Due: \x80 12.00\n", "Café Müller\nTotal Due: € 12.00", true},
      // A byte that is no character there is read as browsers read it (a control character),
      // and the letters around it stay readable.
      {"stray.txt", "Caf\xE9 \x81 Bistro\nTotal Due: $12.00\n", "Café \xC2\x81 Bistro\nTotal Due: $12.00",
       true},
      // A UTF-8 file with one line in the legacy code page keeps its UTF-8.
      {"mixed.txt", "Caf\xC3\xA9 M\xC3\xBCller\nCaf\xE9 M\xFCller\nTotal Due: $12.00\n",
       "Café Müller\nCafé Müller\nTotal Due: $12.00", true},
      // Zero bytes padding the end are no part of the text.
      {"padded.txt", std::string("Café Bistro\nTotal Due: $12.00\n") + std::string(4000, '\0'),
       "Café Bistro\nTotal Due: $12.00", false},
      {"utf8.txt", "Café Bistro\nTotal Due: $12.00\n", "Café Bistro\nTotal Due: $12.00", false},
  };
  auto reg = NewRegistry();
  for (const auto& c : cases) {
    std::string path = writeFile(dir, c.name, c.bytes);
    base::ToolResult r = reg->Dispatch("document_parse", base::ToolArgs{{"path", path}});
    ASSERT_TRUE(r.success) << r.error;
    Value rec = parseOutput(r);
    EXPECT_EQ(rec["pages"][0]["text"], c.text) << c.name << ": " << r.output;
    size_t legacy = 0, controls = 0;
    if (rec["warnings"].is_array()) {
      for (const auto& w : rec["warnings"]) {
        // The whole file, or its one line that is not UTF-8, named.
        legacy += w.get<std::string>().find("not UTF-8; it was read as Windows-1252") != std::string::npos;
        controls +=
            w == "1 byte (0x81) names no character in Windows-1252 and was read as a control character";
      }
    }
    EXPECT_EQ(legacy, c.legacyWarning ? 1u : 0u) << c.name << ": " << r.output;
    EXPECT_EQ(controls, std::string(c.name) == "stray.txt" ? 1u : 0u) << c.name << ": " << r.output;
  }
}

// The reader's warnings come first and the verification's conflicts after them, in their
// order, however the conflicts' list is handed to the record.
TEST(DocumentParse, ReaderWarningsComeBeforeConflicts) {
  platform::TempDir dir("universal");
  const std::string body =
      "Invoice #: A-1001\nInvoice #: A-1002\nAddress: 1 Main Street, Springfield 60001\n"
      "Phone (555) 123-0001  email billing1@example.com\nTotal Due: $1,234.56\n";
  auto reg = NewRegistry();
  auto warningsOf = [&](const std::string& name, const std::string& bytes) {
    base::ToolResult r =
        reg->Dispatch("document_parse", base::ToolArgs{{"path", writeFile(dir, name, bytes)}});
    std::vector<std::string> out;
    Value rec = parseOutput(r);
    if (rec["warnings"].is_array()) {
      for (const auto& w : rec["warnings"]) out.push_back(w.get<std::string>());
    }
    return out;
  };
  std::vector<std::string> conflicts = warningsOf("utf8.txt", "Caf\xC3\xA9 M\xC3\xBCller\n" + body);
  ASSERT_GE(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].rfind("field \"invoice_number\" has 2 distinct candidates", 0), 0u) << conflicts[0];
  EXPECT_EQ(conflicts.back().rfind("span overlap: ", 0), 0u) << conflicts.back();
  std::vector<std::string> want{
      "line 1 is not UTF-8; it was read as Windows-1252 (Western European), check its accented letters"};
  want.insert(want.end(), conflicts.begin(), conflicts.end());
  EXPECT_EQ(warningsOf("latin1.txt", "Caf\xE9 M\xFCller\n" + body), want);
  // Two lines that are not: the file is.
  want[0] = kReadAsWindows1252;
  EXPECT_EQ(warningsOf("latin1-2.txt", "Caf\xE9 M\xFCller\n" + body +
                                           "Gr\xFC\xDF"
                                           "e\n"),
            want);
}

TEST(DocumentParse, MissingFile) {
  platform::TempDir dir("universal");
  std::string path = dir.Join("nope.txt");
  auto reg = NewRegistry();
  base::ToolResult r = reg->Dispatch("document_parse", base::ToolArgs{{"path", path}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.tool_name, "document_parse");
  EXPECT_EQ(r.error, "file not found at " + path);
}

TEST(DocumentParse, PagesAndBlocksAreCut) {
  platform::TempDir dir("universal");
  std::string para(2001, 'a');
  std::string page1;
  for (int i = 0; i < 45; ++i) page1 += "para " + std::to_string(i) + "\n\n";
  std::string page2(12001, 'b');
  std::string path =
      writeFile(dir, "long.md", page1 + std::string(extract::pageSeparator) + para + "\n\n" + page2);
  auto reg = NewRegistry();
  auto rec = reg->parseDocumentForTools(path, true, {});
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec->pages.size(), 2u);
  EXPECT_EQ(rec->pages[1].number, 2);
  size_t page1Blocks = 0;
  for (const auto& b : rec->text_blocks) page1Blocks += b.page == 1;
  EXPECT_EQ(page1Blocks, 40u);
  // Page 2 is 2001 + 2 + 12001 bytes: cut at 12,000 bytes with the marker.
  EXPECT_EQ(rec->pages[1].text.size(), 12000u + std::string("\n\n... [truncated]").size());
  const documentTextBlock& b = rec->text_blocks[40];
  EXPECT_EQ(b.page, 2);
  EXPECT_EQ(b.text, std::string(2000, 'a') + "\n... [truncated block]");
  EXPECT_NE(rec->raw_text.find(page2), std::string::npos);  // the uncut text travels in raw_text
}

// Notes and warnings come apart by the warnings' kinds and counts, whatever their words: a
// sentence that reads like a note but is of no note's kind stays a warning.
TEST(SplitNotes, MovesInformationalMessagesByKind) {
  auto of = [](base::WarningKind kind, std::string text, int64_t count = 0) {
    base::Warning w = base::Said(std::move(text));
    w.kind = kind;
    w.count = count;
    return w;
  };
  const std::vector<base::Warning> in = {
      of(base::WarningKind::kPagesRead, "1 page read from the PDF text layer", 1),
      base::Said("keep me"),
      of(base::WarningKind::kSymbolsUnread, "some symbols in this PDF couldn't be read as text (3)", 3),
      base::Said("2 pages read by OCR"),
      of(base::WarningKind::kSymbolsUnread, "any words", 2),
  };
  struct Case {
    size_t textSize;
    std::vector<std::string> warnings, notes;
  };
  const Case cases[] = {
      {1000,
       {"keep me", "2 pages read by OCR"},
       {"1 page read from the PDF text layer", "some symbols in this PDF couldn't be read as text (5)"}},
      {200,
       {"keep me", "2 pages read by OCR", "some symbols in this PDF couldn't be read as text (5)"},
       {"1 page read from the PDF text layer"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> w, n;
    splitNotes(in, c.textSize, w, n);
    EXPECT_EQ(w, c.warnings);
    EXPECT_EQ(n, c.notes);
  }
}

// The status of a failed extraction is decided by the error's kind alone. This table is the list
// of decisions (every kind not in it is "failed"); each kind must give its status whatever the
// error's words, so a decision that read a message (a word such as "scanned", "image", "ocr" or
// "encrypted", or a folder's name in a path) fails here.
TEST(Classify, ExtractionFailuresByKindAlone) {
  using platform::ErrorKind;
  const std::pair<ErrorKind, const char*> decisions[] = {
      {ErrorKind::kMissingProgram, "needs_ocr"},
      {ErrorKind::kProgramFailed, "needs_ocr"},
      {ErrorKind::kProgramSetup, "needs_ocr"},
  };
  const char* messages[] = {
      "",
      "scanned image",
      "PDF text extraction failed: tesseract not found",
      "image_extract: bad",
      "the member is encrypted",
      "no text",
      "it was probably turned into drawings",
      "PDF reading is not supported",
      "/home/u/Scanned images/statement.pdf is a named pipe (FIFO), not a regular file",
      "/home/u/ocr/statement.pdf is a folder, not a regular file",
  };
  for (int k = static_cast<int>(ErrorKind::kNone); k < static_cast<int>(ErrorKind::kCount); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    std::string want = "failed";
    for (const auto& [decided, status] : decisions) {
      if (decided == kind) want = status;
    }
    for (const char* msg : messages) {
      EXPECT_EQ(classifyDocumentParseFailure(platform::Error(msg, kind)), want) << k << " " << msg;
      EXPECT_EQ(classifyDocumentParseFailure(platform::Wrap("docx_extract", platform::Error(msg, kind))),
                want)
          << k << " " << msg;
    }
  }
}

// A path that is no regular file fails whatever its folder's name: the words of its message
// (which hold the path) never steer the status.
TEST(DocumentParse, ANonFileFailsWhateverItsFolderIsNamed) {
  platform::TempDir dir("universal");
  auto reg = NewRegistry();
  for (const char* folder : {"plain", "Scanned images", "ocr", "encrypted image"}) {
    ASSERT_TRUE(platform::MkdirAll(dir.Join(folder)).ok());
    const std::string fifo = dir.Join(std::string(folder) + "/statement.pdf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sub = dir.Join(std::string(folder) + "/folder.pdf");
    ASSERT_TRUE(platform::MkdirAll(sub).ok());
    for (const std::string& path : {fifo, sub}) {
      Value rec = parseOutput(reg->Dispatch("document_parse", base::ToolArgs{{"path", path}}));
      EXPECT_EQ(rec["status"], "failed") << path << ": " << rec.dump();
    }
  }
}

TEST(BestDocumentText, Order) {
  documentParseOutput rec;
  EXPECT_EQ(bestDocumentText(rec), "(document parser returned no text)");
  rec.warnings = {"a", "b"};
  EXPECT_EQ(bestDocumentText(rec), "Document parsing did not produce clean text: a; b");
  rec.pages = {{1, "page one"}};
  EXPECT_EQ(bestDocumentText(rec), "page one");
  rec.text_blocks = {{1, "paragraph", "first"}, {1, "paragraph", "second"}};
  EXPECT_EQ(bestDocumentText(rec), "first");
}

TEST(DetectFileType, Kinds) {
  platform::TempDir dir("universal");
  std::string bmp("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18);
  struct Case {
    const char* name;
    std::string data;
    const char* kind;
  };
  const Case cases[] = {
      {"a.bin", "%PDF-1.7\n", "pdf"},
      {"a.zip", std::string("PK\x03\x04rest", 8), "unknown"},
      {"a.docx", std::string("PK\x03\x04rest", 8), "docx"},
      {"a.png", "\x89PNG\r\n\x1a\n", "image"},
      {"a.gif", "GIF89a....", "image"},
      {"a.bmp", bmp, "image"},
      {"cars.txt", "BMW 320i, blue\n", "text"},
      {"gift.txt", "GIFT CARD BALANCE\n", "text"},
      {"msg.hl7", "\r\n\n  MSH|^~\\&|LAB\r", "hl7"},
      {"bom.hl7", "\xEF\xBB\xBFMSH|^~\\&|LAB\r", "hl7"},
      {"batch.txt", "FHS|^~\\&|LAB\rBHS|^~\\&|LAB\rMSH|^~\\&|LAB\r", "hl7"},
      {"bhs.txt", "BHS|^~\\&|LAB\rMSH|^~\\&|LAB\r", "hl7"},
      {"utf16.txt", std::string("\xFF\xFEh\0i\0", 6), "text"},
      {"greek.txt", "\xCE\x93\xCE\xB5\xCE\xB9\xCE\xAC \xCF\x83\xCE\xBF\xCF\x85\n", "text"},
      {"empty", "", "unknown"},
      {"bin", std::string("\0\1\2\3\4\5\6\7", 8), "unknown"},
  };
  for (const Case& c : cases) {
    auto kind = detectFileType(writeFile(dir, c.name, c.data));
    ASSERT_TRUE(kind.ok()) << c.name;
    EXPECT_EQ(*kind, c.kind) << c.name;
  }
  EXPECT_FALSE(detectFileType(dir.Join("missing")).ok());
}

TEST(AutoIngest, TextFileWithoutReroute) {
  platform::TempDir dir("universal");
  std::string path = writeFile(dir, "n.csv", "a,b\n1,2\n");
  base::ToolResult r = toolAutoIngest(base::ToolArgs{{"path", path}});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.tool_name, "auto_ingest");
  EXPECT_EQ(r.output, "[detected=text size=8]\na,b\n1,2\n");
  EXPECT_EQ(toolAutoIngest(base::ToolArgs{{"path", dir.path()}}).error, "path is a directory, not a file");
  EXPECT_EQ(
      toolAutoIngest(base::ToolArgs{{"path", writeFile(dir, "z.zip", std::string("PK\x03\x04", 4))}}).error,
      "unsupported file type \"unknown\" \xE2\x80\x94 try read_file for raw bytes or tell the user the "
      "format is not "
      "supported");
}

TEST(ExtractRawText, Routes) {
  platform::TempDir dir("universal");
  const std::string corpus = CORVALEN_CORPUS_DIR;
  struct Case {
    std::string path;
    std::string method;  // empty: the route fails
  };
  const Case cases[] = {
      {writeFile(dir, "notes.MD", "# Title\n"), "read_file"},
      {writeFile(dir, "data.json", "{}"), "read_file"},
      {writeFile(dir, "noext", "plain"), "read_file(fallback)"},
      {corpus + "/docx/python-docx-par-known-paragraphs.docx", "docx_extract"},
      {corpus + "/touchstone/skrf-data__ntwk1.s2p", "touchstone"},
  };
  for (const Case& c : cases) {
    extract::extractedText t = extractRawText(c.path);
    ASSERT_TRUE(t.ok()) << c.path << ": " << t.error->message();
    EXPECT_EQ(t.method, c.method) << c.path;
    EXPECT_TRUE(t.warnings.empty());
  }
  extract::extractedText missing = extractRawText(dir.Join("gone.txt"));
  ASSERT_FALSE(missing.ok());
  // The read names its operation once: "open <path>: no such file or directory".
  EXPECT_EQ(missing.error->message(), "open " + dir.Join("gone.txt") + ": no such file or directory");
  EXPECT_EQ(missing.method, "");
}

// A FIFO blocks its reader until a writer comes and /dev/zero never ends: every reader entry
// refuses what is not a regular file before it opens it. The alarm ends the test program
// instead of letting a regression hang it.
TEST(ExtractRawText, PathsThatAreNotRegularFilesAreRefused) {
  platform::TempDir dir("universal");
  // Each path with what it is.
  std::vector<std::pair<std::string, std::string>> paths = {{dir.path(), "a folder"},
                                                            {"/dev/zero", "a device"}};
  for (const char* name : {"p.docx", "p.pdf", "p.txt", "p.s2p", "p.png", "p"}) {
    std::string fifo = dir.Join(name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    paths.emplace_back(fifo, "a pipe");
  }
  ::alarm(120);
  for (const auto& [p, what] : paths) {
    const std::string want = p + " is " + what + ", not a regular file, and was not read";
    extract::extractedText t = extractRawText(p);
    ASSERT_FALSE(t.ok()) << p;
    EXPECT_EQ(t.error->message(), want);
    EXPECT_EQ(t.method, "");
    auto capped = readCapped(p, 131072);
    ASSERT_FALSE(capped.ok()) << p;
    EXPECT_EQ(capped.error().message(), want);
    auto kind = detectFileType(p);
    ASSERT_FALSE(kind.ok()) << p;
    EXPECT_EQ(kind.error().message(), want);
    EXPECT_EQ(extract::toolDOCXExtract(base::ToolArgs{{"path", p}}).error, want);
    auto body = extract::readDocxBodyText(p);
    ASSERT_FALSE(body.ok()) << p;
    EXPECT_EQ(body.error().message(), want);
  }
  ::alarm(0);
  auto rec = NewRegistry()->parseDocumentForTools(dir.Join("p.docx"), false, {});
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->status, "failed");
  EXPECT_EQ(rec->warnings, std::vector<std::string>{dir.Join("p.docx") +
                                                    " is a pipe, not a regular file, and was not read"});
}

// Bytes before the header (a mail gateway's) no longer send a text PDF to OCR: the text layer
// reads it.
TEST(ExtractRawText, PDFAfterLeadingJunkIsReadByTheTextLayer) {
  platform::TempDir dir("universal");
  std::string path =
      writeFile(dir, "mailed.pdf",
                "X-Mailer: gateway\r\n\r\n" + testsupport::TextPDF({"Invoice from Blue Finch Cafe"}));
  extract::extractedText t = extractRawText(path);
  ASSERT_TRUE(t.ok()) << t.error->message();
  EXPECT_EQ(t.method, "pdf_extract");
  EXPECT_NE(t.text.find("Invoice from Blue Finch Cafe"), std::string::npos) << t.text;
}

// A note named as text whose first line begins like a PDF is read as text when the PDF
// reader cannot open it; a real PDF under a text name still reads as a PDF.
TEST(ExtractRawText, ATextNoteThatBeginsLikeAPDFIsText) {
  platform::TempDir dir("universal");
  const std::string note = "%PDF-1.4 is how the scanner labels its files.\nSend them on Monday.\n";
  extract::extractedText t = extractRawText(writeFile(dir, "scanner.txt", note));
  ASSERT_TRUE(t.ok()) << t.error->message();
  EXPECT_EQ(t.method, "read_file");
  EXPECT_EQ(t.text, note);
  extract::extractedText real =
      extractRawText(writeFile(dir, "real.txt", testsupport::TextPDF({"Invoice from Blue Finch Cafe"})));
  ASSERT_TRUE(real.ok()) << real.error->message();
  EXPECT_EQ(real.method, "pdf_extract");
}

// A PDF the reader cannot open (no cross-reference table, no startxref, no %%EOF) whose page OCR
// reads is no clean read: the open failure stands beside OCR's text.
TEST(ExtractRawText, APDFReadByOCRAfterItFailedToOpenSaysSo) {
  platform::TempDir dir("universal");
  const std::string content = pdf::testing::flate("BT /F1 72 Tf 72 500 Td (Potato) Tj ET");
  std::string file =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R "
      ">> >> /Contents 4 0 R >>\nendobj\n"
      "4 0 obj\n<< /Length " +
      std::to_string(content.size()) + " /Filter /FlateDecode >>\nstream\n" + content +
      "\nendstream\nendobj\n5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
      "trailer\n<< /Root 1 0 R >>\n";
  extract::extractedText t = extractRawText(writeFile(dir, "unopened.pdf", file));
  ASSERT_TRUE(t.ok()) << t.error->message();
  EXPECT_EQ(t.method, "ocr_extract(pdf)");
  EXPECT_NE(t.text.find("otato"), std::string::npos) << t.text;  // OCR may part the capital
  ASSERT_FALSE(t.warnings.empty());
  // The open failure stays beside OCR's text, in the plain words the reader gives it: the file
  // has no %%EOF marker and no startxref pointer, so it ends early.
  EXPECT_TRUE(t.warnings[0].text.starts_with(
      "the text layer could not be read (the file ends early (perhaps an unfinished download): download or "
      "copy it again)"))
      << t.warnings[0].text;
  EXPECT_TRUE(t.warnings[0].text.ends_with("the pages were read by OCR")) << t.warnings[0].text;
  EXPECT_FALSE(t.incomplete);
}

TEST(ExtractRawText, PDFByExtensionOrMagic) {
  platform::TempDir dir("universal");
  // Whatever reader answers, both files take the PDF route: its failures read "PDF text
  // extraction failed: ..." and its successes have a PDF method.
  for (const std::string& p :
       {writeFile(dir, "upper.PDF", "not really a pdf"), writeFile(dir, "magic", "%PDF-1.4\n%%EOF\n")}) {
    extract::extractedText t = extractRawText(p);
    if (t.ok()) {
      EXPECT_TRUE(t.method == "pdf_extract" || t.method == "ocr_extract(pdf)") << t.method;
    } else {
      EXPECT_TRUE(t.error->message().rfind("PDF text extraction failed: ", 0) == 0 ||
                  t.method == "pdf_extract")
          << t.error->message();
    }
  }
}

TEST(DocumentParse, CorpusDocuments) {
  const std::string corpus = CORVALEN_CORPUS_DIR;
  auto reg = NewRegistry();
  auto docx = reg->parseDocumentForTools(corpus + "/docx/python-docx-par-known-paragraphs.docx", false, {});
  ASSERT_TRUE(docx.ok()) << docx.error().message();
  EXPECT_EQ(docx->status, "ok");
  EXPECT_EQ(docx->method, "docx_extract");
  EXPECT_FALSE(docx->pages.empty());

  auto s2p = reg->parseDocumentForTools(corpus + "/touchstone/skrf-data__ntwk1.s2p", false, {});
  ASSERT_TRUE(s2p.ok()) << s2p.error().message();
  EXPECT_EQ(s2p->method, "touchstone");
  EXPECT_EQ(s2p->document_type, "touchstone");
  EXPECT_EQ(s2p->tables.size(), 1u);
}

TEST(AutoIngest, HL7Message) {
  const std::string path = std::string(CORVALEN_CORPUS_DIR) + "/hl7/sample_hl7.hl7";
  base::ToolResult r = toolAutoIngest(base::ToolArgs{{"path", path}});
  EXPECT_EQ(r.tool_name, "auto_ingest");
  EXPECT_EQ(r.output.rfind("[detected=hl7 via=hl7_parse]\n", 0), 0u) << r.output;
}

TEST(AutoIngest, HeadLineEvenWhenInnerFails) {
  platform::TempDir dir("universal");
  std::string path = writeFile(dir, "tiny.pdf", "%PDF-1.4\n%%EOF\n");
  base::ToolResult r = toolAutoIngest(base::ToolArgs{{"path", path}});
  EXPECT_EQ(r.tool_name, "auto_ingest");
  EXPECT_EQ(r.output.rfind("[detected=pdf via=pdf_extract]\n", 0), 0u) << r.output;
  base::ToolResult inner{"x", false, "partial", "broke"};
  base::ToolResult w = wrapIngest("docx", inner);
  EXPECT_EQ(w.output, "[detected=docx via=x]\npartial");
  EXPECT_FALSE(w.success);
  EXPECT_EQ(w.error, "broke");
}

TEST(SanitizeOutputName, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b:c", "a_b_c"},
      {"  ", "document"},
      {"..", "document"},
      {"\x01\x7f", "document"},
      {"r\xC3\xA9sum\xC3\xA9 <1>", "r\xC3\xA9sum\xC3\xA9 _1_"},
      {"x\tq", "xq"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::sanitizeOutputName(in), out) << in;
}

// A long plain text is held about once on its way to the answer (read, repaired, cleaned,
// paged and answered from one buffer): a 64 MiB text parses with its raw text under a cap of
// little more than three times its size, where each extra copy would cost another 64 MiB. A
// forked child runs it under an address-space cap.
TEST(PlainText, LongTextParsesUnderAMemoryCap) {
  constexpr size_t kSize = size_t{64} << 20;
  platform::TempDir dir("plain-cap");
  const std::string path = dir.Join("long.txt");
  {
    const std::string line = "the quiet river runs past the old mill and under the stone bridge\r\n";
    std::string body;
    body.reserve(kSize + line.size());
    while (body.size() < kSize) body += line;
    ASSERT_TRUE(platform::WriteFile(path, body));
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim {
      rlim_t{160 << 20} + 3 * kSize, rlim_t{160 << 20} + 3 * kSize
    };
    ::setrlimit(RLIMIT_AS, &lim);
    int code = 3;
    try {
      auto reg = NewRegistry();
      base::ToolResult r =
          reg->Dispatch("document_parse", base::ToolArgs{{"path", path}, {"include_raw", "true"}});
      if (!r.success) ::_exit(2);
      code = r.output.size() > kSize && r.output.find("\"status\": \"ok\"") != std::string::npos ? 0 : 4;
    } catch (const std::bad_alloc&) {
      code = 5;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the tool failed, 4: answer incomplete, 5: out of memory";
}

}  // namespace
}  // namespace tools
