/*
 * Tests for the DOCX reader, run through four entry points: the bare walk `docxPlainText`, the
 * `docx_extract` tool, the parse route `extractDOCXRoute`, and `readDocxBodyText` for the Markdown
 * export. The `Docx` fixture builds real archives with libzip inside a temporary folder that each
 * test owns. A few hand-written archives set member sizes and a zero checksum that libzip would
 * not write, to test the size ceiling and the early stop at the cap. Most tests feed one file to
 * several entry points, so each check also shows that their texts, warnings and error kinds agree.
 * The corpus tests at the end compare the tool's output with every `w:t` text found by plain
 * string search.
 */
#include "internal/tools/extract/docx_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/extract/extract_routes.h"
#include "internal/tools/extract/extract_warnings.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/registry.h"

namespace tools::extract {
namespace {

// The tool's successful answer for a part with no text. It must match the header's wording byte
// for byte, because tests compare whole outputs against it.
constexpr const char* kNoText = "(docx contained no text — possibly only images or tables)";

std::string document(const std::string& body, const std::string& prefix = "w") {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  const std::string ns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n<" +
         p + "document " + ns + R"(="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><)" + p +
         "body>" + body + "</" + p + "body></" + p + "document>";
}

// The markup-compatibility namespace. The walk recognises AlternateContent by this URI, whatever
// prefix binds it.
constexpr std::string_view kMC = "http://schemas.openxmlformats.org/markup-compatibility/2006";

// One paragraph with one run and one text element; `text` is inserted as it stands, so callers
// pass it already escaped.
std::string para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
std::string cellOf(const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; }

// Each test gets its own temporary folder through `dir_`, so archives written under the same name
// in one test overwrite each other and never collide across tests.
class Docx : public ::testing::Test {
 protected:
  // Writes a ZIP archive with the given members (name to bytes) and returns its path.
  std::string archive(const std::string& name, const std::map<std::string, std::string>& members) {
    const std::string path = dir_.Join(name);
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    // A failed open has already failed the test through EXPECT; the path is still returned so the
    // caller's later checks run and report too.
    if (za == nullptr) return path;
    for (const auto& [member, data] : members) {
      // With a final argument of 0, libzip does not take ownership of the bytes and reads them
      // only at zip_close. This is fine here because `members` lives until this function returns.
      zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
      EXPECT_GE(zip_file_add(za, member.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    EXPECT_EQ(zip_close(za), 0);
    return path;
  }
  // The smallest archive the reader accepts as DOCX: a placeholder content-types member plus the
  // document part.
  std::string docx(const std::string& name, const std::string& xml) {
    return archive(name, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}});
  }
  // Writes bytes as they are, unzipped, for files that must not be valid archives.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string p = dir_.Join(name);
    EXPECT_TRUE(platform::WriteFile(p, bytes).ok());
    return p;
  }
  static base::ToolResult extract(const std::string& path) {
    return toolDOCXExtract(base::ToolArgs{{"path", path}});
  }

  platform::TempDir dir_{"docx-test"};
};

// Each case runs twice: once through `docxPlainText` on the raw XML, and once through the tool on
// an archive holding it. Both must give the same text. Examples: a 2x2 table becomes "a\tb\nc\td".
// Inside a cell, paragraphs and breaks become spaces ("x y", "a b"). A cell whose run is deleted
// leaves "a\t", and the trailing-blank trim turns that into "a". Latin-1 bytes E9 and E8 come out
// as the UTF-8 pairs C3 A9 and C3 A8.
TEST_F(Docx, WalkRules) {
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
    bool stops = false;  // reading ends before the part does, with a warning
  };
  const std::string tbl2x2 = "<w:tbl><w:tr>" + cellOf(para("a")) + cellOf(para("b")) + "</w:tr><w:tr>" +
                             cellOf(para("c")) + cellOf(para("d")) + "</w:tr></w:tbl>";
  const std::vector<Case> cases = {
      {"2x2 table", document(tbl2x2), "a\tb\nc\td"},
      {"two paragraphs in a cell",
       document("<w:tbl><w:tr>" + cellOf(para("x") + para("y")) + "</w:tr></w:tbl>"), "x y"},
      {"empty cell between two filled",
       document("<w:tbl><w:tr>" + cellOf(para("a")) + cellOf("<w:p/>") + cellOf(para("c")) +
                "</w:tr></w:tbl>"),
       "a\t\tc"},
      {"tab between runs", document("<w:p><w:r><w:t>a</w:t></w:r><w:r><w:tab/><w:t>b</w:t></w:r></w:p>"),
       "a\tb"},
      {"break between runs", document("<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>"), "a\nb"},
      {"break inside a cell",
       document("<w:tbl><w:tr>" + cellOf("<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>") +
                "</w:tr></w:tbl>"),
       "a b"},
      {"nested table",
       document("<w:tbl><w:tr>" +
                cellOf("<w:tbl><w:tr>" + cellOf(para("x")) + cellOf(para("y")) + "</w:tr></w:tbl>") +
                cellOf(para("z")) + "</w:tr></w:tbl>"),
       "x y\n\tz"},
      {"paragraphs and trailing blanks", document(para("one  ") + "<w:p/>" + para("two\t")), "one\n\ntwo"},
      {"only w:t text counts",
       document(
           "<w:p><w:r><w:instrText>PAGE</w:instrText><w:delText>gone</w:delText><w:t>kept</w:t></w:r></w:p>"),
       "kept"},
      // A tracked move leaves the text at its new place only; deleted runs are gone, inserted ones
      // read as any other.
      {"a tracked move reads at its new place only",
       document("<w:moveToRangeStart w:id=\"1\" w:name=\"move1\"/><w:p><w:moveTo w:id=\"2\"><w:r><w:t>Total: "
                "$125.00</w:t></w:r></w:moveTo></w:p><w:moveToRangeEnd w:id=\"1\"/>" +
                para("Item A 100.00") + para("Tax 25.00") +
                "<w:moveFromRangeStart w:id=\"3\" w:name=\"move1\"/><w:p><w:pPr><w:rPr><w:moveFrom "
                "w:id=\"4\"/></w:rPr></w:pPr><w:moveFrom w:id=\"5\"><w:r><w:t>Total: "
                "$900.00</w:t></w:r></w:moveFrom></w:p><w:moveFromRangeEnd w:id=\"3\"/>" +
                para("Thank you")),
       "Total: $125.00\nItem A 100.00\nTax 25.00\nThank you"},
      {"deleted runs are gone, inserted runs kept",
       document(
           "<w:p><w:r><w:t>Amount due </w:t></w:r><w:del w:id=\"1\"><w:r><w:delText>$90.00</w:delText>"
           "<w:t>$90.00</w:t></w:r></w:del><w:ins w:id=\"2\"><w:r><w:t>$80.00</w:t></w:r></w:ins></w:p>"),
       "Amount due $80.00"},
      {"a paragraph deleted with its mark leaves no line",
       document(para("one") +
                "<w:p><w:pPr><w:rPr><w:del w:id=\"1\"/></w:rPr></w:pPr><w:del w:id=\"2\"><w:r><w:delText>gone"
                "</w:delText></w:r></w:del></w:p>" +
                para("two")),
       "one\ntwo"},
      {"a deleted table row's cells are gone",
       document("<w:tbl><w:tr>" + cellOf(para("a")) +
                cellOf("<w:p><w:del w:id=\"1\"><w:r><w:t>b</w:t></w:r>"
                       "</w:del></w:p>") +
                "</w:tr></w:tbl>"),
       "a"},
      {"character references", document(para("Tom &amp; Jerry &#x41;&#66; &lt;x&gt; &quot;q&quot;")),
       "Tom & Jerry AB <x> \"q\""},
      {"another prefix", document("<x:p><x:r><x:t>hi</x:t><x:tab/><x:t>there</x:t></x:r></x:p>", "x"),
       "hi\tthere"},
      {"no prefix", document("<p><r><t>plain</t></r></p>", ""), "plain"},
      {"names are case-sensitive", document("<w:p><w:r><w:T>no</w:T><w:t>yes</w:t></w:r></w:p>"), "yes"},
      {"truncated inside a tag",
       R"(<?xml version="1.0"?><w:document xmlns:w="urn:w"><w:body>)" + para("kept") + "<w:p><w:r><w:",
       "kept", true},
      // The run cut short still gives the characters that arrived before the end.
      {"truncated inside a text",
       R"(<w:document xmlns:w="urn:w"><w:body>)" + para("kept") + "<w:p><w:r><w:t>lo", "kept\nlo", true},
      {"mismatched end tag", document(para("one") + "<w:p><w:t>two</w:p>" + para("three")), "one\ntwo", true},
      {"not XML at all", "\x01\x02garbage", "", true},
      {"a DOCTYPE without declarations is passed over",
       R"(<?xml version="1.0"?><!DOCTYPE w:document>)"
       R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>kept</w:t></w:r></w:p></w:body></w:document>)",
       "kept"},
      {"a text box is read once: the choice that holds text",
       document(para("before") + "<w:p><w:r><mc:AlternateContent xmlns:mc=\"" + std::string(kMC) +
                "\"><mc:Choice Requires=\"wps\">" + para("box text") + "</mc:Choice><mc:Fallback>" +
                para("box text") + "</mc:Fallback></mc:AlternateContent></w:r></w:p>" + para("after")),
       "before\nbox text\n\nafter"},
      {"an empty choice gives way to the fallback",
       document("<mc:AlternateContent xmlns:mc=\"" + std::string(kMC) +
                "\"><mc:Choice Requires=\"wps\"><w:p/></mc:Choice>"
                "<mc:Fallback>" +
                para("old readers") + "</mc:Fallback></mc:AlternateContent>"),
       "old readers"},
      {"nested alternate content inside the fallback is not read",
       document("<mc:AlternateContent xmlns:mc=\"" + std::string(kMC) + "\"><mc:Choice>" + para("new") +
                "</mc:Choice><mc:Fallback><mc:AlternateContent><mc:Choice>" + para("inner") +
                "</mc:Choice></mc:AlternateContent></mc:Fallback></mc:AlternateContent>" + para("end")),
       "new\nend"},
      {"an entity declaration ends the read",
       R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY xxe SYSTEM "file:///etc/hostname">]>)"
       R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>&xxe;secret</w:t></w:r></w:p></w:body></w:document>)",
       "", true},
      // Tab stops of a paragraph's properties are no text; only a tab in a run is.
      {"tab stops are not tabs",
       document(
           "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/><w:tab w:val=\"right\" "
           "w:pos=\"9000\"/></w:tabs></w:pPr><w:r><w:t>Assigned</w:t><w:tab/><w:t>Left</w:t></w:r></w:p>" +
           para("Customer")),
       "Assigned\tLeft\nCustomer"},
      {"a carriage return element breaks the line",
       document("<w:p><w:r><w:t>Line one</w:t><w:cr/><w:t>Line two</w:t></w:r></w:p>"), "Line one\nLine two"},
      {"a non-breaking hyphen is a hyphen, a soft hyphen nothing",
       document("<w:p><w:r><w:t>Call 555</w:t><w:noBreakHyphen/><w:t>0100 to hy</w:t><w:softHyphen/>"
                "<w:t>phenate</w:t></w:r></w:p>"),
       "Call 555-0100 to hyphenate"},
      // What a reader can pass over does not end the text.
      {"control characters read as white space", document(para("form\ffeed\vtab") + para("next")),
       "form feed tab\nnext"},
      {"a reference to a control character reads as a space", document(para("a&#12;b&#x1;c") + para("next")),
       "a b c\nnext"},
      {"unknown entities and a bare ampersand stay as text",
       document(para("A&nbsp;B & C &copy; &#xZZ;") + para("next")), "A&nbsp;B & C &copy; &#xZZ;\nnext"},
      // Markup compatibility is known by its namespace, whatever its prefix.
      {"a text box under another prefix is read once",
       document("<w:p><w:r><ve:AlternateContent xmlns:ve=\"" + std::string(kMC) + "\"><ve:Choice>" +
                para("box") + "</ve:Choice><ve:Fallback>" + para("box") +
                "</ve:Fallback></ve:AlternateContent></w:r></w:p>"),
       "box"},
      {"the mc prefix bound to another namespace is no alternate content",
       document("<mc:AlternateContent xmlns:mc=\"urn:other\"><mc:Choice>" + para("one") +
                "</mc:Choice><mc:Fallback>" + para("two") + "</mc:Fallback></mc:AlternateContent>"),
       "one\ntwo"},
      {"a part that declares ISO-8859-1 reads as declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<w:document xmlns:w=\"urn:w\"><w:body>" +
           para("Caf\xE9 cr\xE8me") + "</w:body></w:document>",
       "Caf\xC3\xA9 cr\xC3\xA8me"},
  };
  // The tool succeeds even for cases that stop early. A stop shows only as a kStopped warning,
  // never as a failure.
  for (const Case& c : cases) {
    EXPECT_EQ(docxPlainText(c.xml), c.want) << c.name;
    // Every case reuses the name case.docx, so each archive replaces the one before it in the
    // fixture's folder.
    base::ToolResult r = extract(docx("case.docx", c.xml));
    EXPECT_TRUE(r.success) << c.name << ": " << r.error;
    EXPECT_EQ(r.tool_name, "docx_extract");
    // The tool appends its warnings to the output. Splitting them off leaves the body to compare
    // with the walk's text.
    auto [body, warnings] = splitExtractWarnings(r.output);
    // An empty walk result must come back as the pictures-only sentence, even from a stopped read
    // such as "not XML at all" or the entity declaration.
    EXPECT_EQ(body, c.want.empty() ? std::string(kNoText) : c.want) << c.name;
    const bool stopped = base::AnyOfKind(r.warnings, base::WarningKind::kStopped);
    EXPECT_EQ(stopped, c.stops) << c.name;
  }
}

// A form feed, an "&nbsp;" or a bare "&" in paragraph 3 once ended the read there, silently:
// every paragraph is read now. Damage that cannot be passed is said in a warning, and the route
// marks the text as incomplete.
TEST_F(Docx, ReadingGoesOnPastWhatCanBeSkippedAndSaysWhereItStops) {
  // Each of these sequences is put into paragraph 3 in turn. A reader that ended at the first one
  // would lose paragraphs 4 to 100, so the check is on the last two paragraphs and on the absence
  // of any warning.
  for (const std::string bad : {"\f", "\v", "&nbsp;", "&", "\x01"}) {
    std::string body;
    for (int i = 1; i <= 100; ++i)
      body += para(i == 3 ? "para" + bad + "graph 3" : "paragraph " + std::to_string(i));
    const std::string path = docx("skip.docx", document(body));
    extractedText read = extractDOCXRoute(path);
    ASSERT_TRUE(read.ok()) << read.error->message();
    EXPECT_TRUE(read.text.ends_with("paragraph 99\nparagraph 100")) << bad;
    EXPECT_TRUE(read.warnings.empty()) << bad << ": " << read.warnings.front();
    EXPECT_FALSE(read.incomplete) << bad;
  }
  // Here paragraph 3 closes `w:p` while `w:r` and `w:t` are still open. That is a mismatched tag,
  // which cannot be passed over.
  std::string body;
  for (int i = 1; i <= 100; ++i)
    body += i == 3 ? "<w:p><w:r><w:t>broken</w:p>" : para("paragraph " + std::to_string(i));
  const std::string path = docx("stop.docx", document(body));
  extractedText read = extractDOCXRoute(path);
  ASSERT_TRUE(read.ok()) << read.error->message();
  // "broken" survives because the characters read before the damage are kept. Paragraphs 4 to 100
  // are lost.
  EXPECT_EQ(read.text, "paragraph 1\nparagraph 2\nbroken");
  ASSERT_EQ(read.warnings.size(), 1u);
  EXPECT_TRUE(
      read.warnings[0].text.starts_with("docx: reading stopped at damage in the document (line 2: mismatched "
                                        "tag); the text after it was not read"))
      << read.warnings[0].text;
  EXPECT_EQ(read.warnings[0].kind, base::WarningKind::kStopped);
  // The route marks the text incomplete whenever a stop warning is present, so callers do not take
  // a partial text for the whole document.
  EXPECT_TRUE(read.incomplete);
  std::vector<std::string> warnings;
  // The Markdown export's reader must report the same text and the same warning texts as the route
  // for the same damaged file.
  auto plain = readDocxBodyText(path, nullptr, &warnings);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, read.text);
  EXPECT_EQ(warnings, base::WarningTexts(read.warnings));
}

// One byte that is not UTF-8 no longer ends the text there: it reads as U+FFFD, the rest of the
// document follows, and the answer says so once.
TEST_F(Docx, AnInvalidByteBecomesAReplacementCharacter) {
  std::string body;
  // The literal is split after \xFF because a C++ hex escape goes on through every following hex
  // digit. Without the split, the "a" of "agraph" would become part of the escape.
  for (int i = 1; i <= 100; ++i)
    body += para(i == 2 ? std::string("par\xFF"
                                      "agraph 2")
                        : "paragraph " + std::to_string(i));
  const std::string path = docx("bad-byte.docx", document(body));
  base::ToolResult r = extract(path);
  ASSERT_TRUE(r.success) << r.error;
  auto [text, warnings] = splitExtractWarnings(r.output);
  // EF BF BD is U+FFFD in UTF-8. It is split from "agraph" for the same hex-escape reason as
  // above.
  EXPECT_NE(text.find("par\xEF\xBF\xBD"
                      "agraph 2\nparagraph 3"),
            std::string::npos)
      << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("paragraph 100"));
  // One bad byte gives exactly one warning, counted as "1 byte", and it is not a stop.
  EXPECT_EQ(warnings, std::vector<std::string>{"docx: 1 byte was not valid UTF-8 and read as U+FFFD"});
  auto plain = readDocxBodyText(path);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->ends_with("paragraph 100"));
}

// A drawing with no text is a success with the `noText` flag, not a failure. The parse tool turns
// that flag into needs_vision. `readDocxBodyText` has no success form without text, so it fails
// with kind kNoText instead.
TEST_F(Docx, PicturesOnlyIsASuccessWithoutText) {
  const std::string xml =
      document("<w:p><w:r><w:drawing><wp:inline><a:graphic/></wp:inline></w:drawing></w:r></w:p>");
  base::ToolResult r = extract(docx("pic.docx", xml));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, kNoText);
  EXPECT_TRUE(r.noText);
  // The reader's own word that it found nothing decides the parse, not the sentence's words.
  base::ToolResult parsed =
      NewRegistry()->Dispatch("document_parse", base::ToolArgs{{"path", docx("pic.docx", xml)}});
  // The parse is dispatched by name through a fresh registry, so this checks the registered route
  // and not only the function called directly.
  ASSERT_TRUE(parsed.success) << parsed.error;
  EXPECT_EQ(parsed.parse_status, "needs_vision");
  auto body = readDocxBodyText(docx("pic.docx", xml));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "docx contained no text");
}

// A Word file locked with a password and one that holds nothing are said as they are, and their
// kinds (not their words) make the parse a failure without scan or install advice.
TEST_F(Docx, ALockedOrEmptyFileIsSaidAsItIs) {
  const std::string lockedPath = dir_.Join("locked.docx");
  {
    int err = 0;
    // The archive is built by hand here because the document part must be encrypted. The other
    // fixture helpers write plain members only.
    zip_t* za = zip_open(lockedPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    const std::string xml = document(para("Secret invoice total 12.00"));
    zip_source_t* src = zip_source_buffer(za, xml.data(), xml.size(), 0);
    zip_int64_t at = zip_file_add(za, "word/document.xml", src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(at, 0);
    // AES-256 encryption is set on the document part alone. This is enough for the reader to
    // report kLocked rather than a read error.
    ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(at), ZIP_EM_AES_256, "hunter2"), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  struct Case {
    std::string path;
    platform::ErrorKind kind;
    std::string_view message;
  };
  // The four cases are a locked part, a body with one empty paragraph, a body whose only words are
  // in footnotes, and a file with only separator footnotes. The last ends as plain empty
  // (kDocxEmpty), because separators hold no words.
  const Case cases[] = {
      {lockedPath, platform::ErrorKind::kLocked, kDocxLocked},
      {docx("empty.docx", document("<w:p/>")), platform::ErrorKind::kNoText, kDocxEmpty},
      // A body of a footnote's mark and a link without words: the only text is the footnote's.
      {archive("footnote.docx",
               {{"[Content_Types].xml", "<Types/>"},
                {"word/document.xml",
                 document("<w:p><w:r><w:footnoteReference w:id=\"1\"/></w:r><w:hyperlink w:anchor=\"paid\">"
                          "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r></w:hyperlink></w:p>")},
                {"word/footnotes.xml",
                 "<w:footnotes xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                 "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
                 "</w:footnote><w:footnote w:id=\"1\"><w:p><w:r><w:t>Paid in full on 3 May.</w:t></w:r></w:p>"
                 "</w:footnote></w:footnotes>"}}),
       platform::ErrorKind::kNoText, kDocxOnlyNotes},
      // Separators alone are no text.
      {archive("separators.docx",
               {{"[Content_Types].xml", "<Types/>"},
                {"word/document.xml", document("<w:p/>")},
                {"word/footnotes.xml",
                 "<w:footnotes xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                 "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
                 "</w:footnote></w:footnotes>"}}),
       platform::ErrorKind::kNoText, kDocxEmpty},
  };
  auto reg = NewRegistry();
  // Each file goes through the tool, the route and the parse tool. The tool fails with the exact
  // message and kind. The route fails with the same kind. The parse tool itself succeeds, but its
  // JSON says "failed" and carries that message as its only warning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::ToolResult r = extract(c.path);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.kind, c.kind);
    extractedText routed = extractDOCXRoute(c.path);
    ASSERT_FALSE(routed.ok());
    EXPECT_TRUE(platform::Is(*routed.error, c.kind)) << routed.error->message();
    // The parse tool's own call succeeds. The failure shows only inside its JSON output, with no
    // extra scan or install advice.
    base::ToolResult parsed = reg->Dispatch("document_parse", base::ToolArgs{{"path", c.path}});
    ASSERT_TRUE(parsed.success) << parsed.error;
    auto doc = platform::json::Parse(parsed.output);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["status"], "failed");
    ASSERT_TRUE((*doc)["warnings"].is_array());
    std::vector<std::string> warnings;
    for (const auto& w : (*doc)["warnings"]) warnings.push_back(w.get<std::string>());
    EXPECT_EQ(warnings, std::vector<std::string>{std::string(c.message)});
  }
  // The Markdown export's reader reports a locked file by kind too, so a caller can tell it apart
  // from damage.
  auto body = readDocxBodyText(lockedPath);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(platform::Is(body.error(), platform::ErrorKind::kLocked));
}

TEST_F(Docx, ToolFailures) {
  struct Case {
    const char* name;
    base::ToolArgs args;
    std::string error;
  };
  const std::string notZip = file("note.docx", "hello, this is not a zip archive");
  const std::string empty = file("empty.docx", "");
  // The member is named word/Document.xml, with a capital D. The expected "not found" error shows
  // the part name is matched case-sensitively.
  const std::string noPart = archive("nopart.docx", {{"word/Document.xml", document(para("x"))}});
  const std::string missing = dir_.Join("missing.docx");
  const std::string folder = dir_.Join("folder.docx");
  // The folder and the FIFO carry a .docx name, so the refusal rests on the file's type and not on
  // its extension.
  std::filesystem::create_directory(folder);
  const std::string fifo = dir_.Join("pipe.docx");
  // Opening a FIFO for reading blocks until a writer appears. This test would hang if the tool
  // opened the file before checking its type.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A file that is not a ZIP and an empty file fail with the same message, the libzip-style cause
  // wrapped after the tool's prefix.
  const std::vector<Case> cases = {
      {"no path", base::ToolArgs::object(), "path is required"},
      {"empty path", base::ToolArgs{{"path", ""}}, "path is required"},
      {"path not a text", base::ToolArgs{{"path", 7}}, "path is required"},
      {"missing file", base::ToolArgs{{"path", missing}}, "file not found: " + missing},
      {"not a zip", base::ToolArgs{{"path", notZip}},
       "not a valid .docx (zip) file: zip: not a valid zip file"},
      {"empty file", base::ToolArgs{{"path", empty}},
       "not a valid .docx (zip) file: zip: not a valid zip file"},
      {"no document part", base::ToolArgs{{"path", noPart}},
       "word/document.xml not found — file is not a standard .docx"},
      {"a folder", base::ToolArgs{{"path", folder}},
       folder + " is a folder, not a regular file, and was not read"},
      {"a pipe (never waits for a writer)", base::ToolArgs{{"path", fifo}},
       fifo + " is a pipe, not a regular file, and was not read"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = toolDOCXExtract(c.args);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.tool_name, "docx_extract") << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST_F(Docx, RelativePathIsMadeAbsolute) {
  const std::string abs = docx("rel.docx", document(para("relative")));
  // The relative form is taken against the process's current directory, which is the base the tool
  // must resolve it against. The asserts make sure the path really is relative before extracting.
  const std::string rel = std::filesystem::relative(abs).string();
  ASSERT_FALSE(rel.empty());
  ASSERT_NE(rel[0], '/');
  base::ToolResult r = extract(rel);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "relative");
}

TEST_F(Docx, BodyTextForTheMarkdownExport) {
  auto ok = readDocxBodyText(docx("b.docx", document(para("first") + para("second"))));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "first\nsecond");

  // The error keeps its cause as a separate object. The message repeats the cause after the
  // prefix, and cause() exposes it alone.
  auto notZip = readDocxBodyText(file("n.docx", "plain text"));
  ASSERT_FALSE(notZip.ok());
  EXPECT_EQ(notZip.error().message(), "not a valid .docx (zip): zip: not a valid zip file");
  ASSERT_NE(notZip.error().cause(), nullptr);
  EXPECT_EQ(notZip.error().cause()->message(), "zip: not a valid zip file");

  auto noPart = readDocxBodyText(archive("np.docx", {{"other.xml", "<x/>"}}));
  ASSERT_FALSE(noPart.ok());
  EXPECT_EQ(noPart.error().message(), "word/document.xml not found");
}

// Positions 0 to 19,999,998 hold 'a', and the two bytes of "é" sit at 19,999,999 and 20,000,000.
// Cutting at the cap would keep a lone lead byte, so it is dropped. That leaves 19,999,999 bytes
// plus the 17-byte marker.
TEST_F(Docx, LongTextIsCutAtACharacterStart) {
  // The byte at the cap is the second byte of "é", so the cut moves back one byte.
  const std::string text = std::string(19'999'999, 'a') + "\xc3\xa9" + "bbbbbbbb";
  const std::string path = docx("long.docx", document(para(text)));
  base::ToolResult r = extract(path);
  ASSERT_TRUE(r.success) << r.error;
  auto [cutText, warnings] = splitExtractWarnings(r.output);
  // The marker "\n\n... [truncated]" is 17 bytes, so the expected size is 20,000,016.
  EXPECT_EQ(cutText.size(), 19'999'999u + std::string("\n\n... [truncated]").size());
  EXPECT_EQ(cutText.substr(19'999'990), "aaaaaaaaa\n\n... [truncated]");
  EXPECT_EQ(warnings, std::vector<std::string>{std::string(kDocxTextCutWarning)});
  // The Markdown export's reader holds the same cap and marker.
  bool cut = false;
  auto body = readDocxBodyText(path, &cut);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, cutText);
  EXPECT_TRUE(cut);
}

// Reading stops one byte past the cap; when that byte is a blank that the tidying trims, the
// text is still cut and says so.
TEST_F(Docx, ACutJustAfterABlankStillCarriesTheMarker) {
  // The text is exactly maxOutputBytes of 'a' and then a space. The byte read past the cap is that
  // space, which the trailing-blank trim removes. The kept text is then exactly the cap, so only
  // the marker shows that it was cut.
  const std::string path =
      docx("blank-at-cap.docx", document(para(std::string(maxOutputBytes, 'a') + " more words")));
  base::ToolResult r = extract(path);
  ASSERT_TRUE(r.success) << r.error;
  auto [text, warnings] = splitExtractWarnings(r.output);
  EXPECT_TRUE(text == std::string(maxOutputBytes, 'a') + "\n\n... [truncated]");
  EXPECT_EQ(warnings, std::vector<std::string>{std::string(kDocxTextCutWarning)});
}

// When the tidying trims more than the marker adds, the answer is shorter than the cap, and the
// parse route once took it for whole: the cut is told by where reading stopped.
TEST_F(Docx, TheRouteWarnsWheneverTheTextWasCut) {
  // Cutting at the cap keeps cap-30 'a's and 30 spaces. The trim drops the spaces, and adding the
  // 17-byte marker gives cap-13 bytes. A length check would take that for a whole text, so the
  // warning must come from where reading stopped.
  const std::string path =
      docx("trimmed-at-cap.docx",
           document(para(std::string(maxOutputBytes - 30, 'a') + std::string(60, ' ') + "b")));
  extractedText read = extractDOCXRoute(path);
  ASSERT_TRUE(read.ok());
  EXPECT_LE(read.text.size(), maxOutputBytes);
  EXPECT_TRUE(read.text.ends_with("a\n\n... [truncated]"));
  EXPECT_EQ(base::WarningTexts(read.warnings), std::vector<std::string>{std::string(kDocxTextCutWarning)});
}

// --- A hand-written archive: one deflated member with sizes that the test chooses. ---

void put16(std::string& s, uint16_t v) {
  // Little-endian, as every integer field in the ZIP format is written.
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// Writes a local header, the deflated data, one central-directory entry pointing back to offset 0,
// and the end record. Both headers carry `declaredSize` as the uncompressed size, whatever the
// data really inflates to. The checksum field is written as zero.
std::string zipWithMember(const std::string& name, const std::string& deflated, uint32_t declaredSize) {
  std::string z;
  put32(z, 0x04034b50);
  put16(z, 20);
  put16(z, 0);
  put16(z, 8);
  put16(z, 0);
  put16(z, 0x21);
  put32(z, 0);
  put32(z, static_cast<uint32_t>(deflated.size()));
  put32(z, declaredSize);
  put16(z, static_cast<uint16_t>(name.size()));
  put16(z, 0);
  z += name;
  z += deflated;
  // The central directory starts right after the member's data. The end record needs this offset
  // and the directory's size.
  const uint32_t cdOffset = static_cast<uint32_t>(z.size());
  put32(z, 0x02014b50);
  put16(z, 20);
  put16(z, 20);
  put16(z, 0);
  put16(z, 8);
  put16(z, 0);
  put16(z, 0x21);
  put32(z, 0);
  put32(z, static_cast<uint32_t>(deflated.size()));
  put32(z, declaredSize);
  put16(z, static_cast<uint16_t>(name.size()));
  put16(z, 0);
  put16(z, 0);
  put16(z, 0);
  put16(z, 0);
  put32(z, 0);
  put32(z, 0);
  z += name;
  const uint32_t cdSize = static_cast<uint32_t>(z.size()) - cdOffset;
  put32(z, 0x06054b50);
  put16(z, 0);
  put16(z, 0);
  put16(z, 1);
  put16(z, 1);
  put32(z, cdSize);
  put32(z, cdOffset);
  put16(z, 0);
  return z;
}

// Raw deflate data that inflates to `mib` MiB of zero bytes, built from one sync-flushed MiB
// repeated (its back references stay inside zeros), then a final empty block.
std::string zerosDeflated(size_t mib) {
  std::string segment;
  z_stream zs{};
  // Negative window bits ask zlib for raw deflate, with no zlib header or trailer. A ZIP member's
  // data is stored in that form.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(size_t{1} << 20, '\0');
  std::vector<unsigned char> out(1 << 20);
  zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
  zs.avail_in = static_cast<uInt>(zeros.size());
  // The loop keeps draining until deflate leaves room in the output buffer, which means all of the
  // flushed MiB has been written out.
  do {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    segment.append(reinterpret_cast<char*>(out.data()), out.size() - zs.avail_out);
  } while (zs.avail_out == 0);
  deflateEnd(&zs);
  std::string all;
  // Each sync flush ends on a byte boundary and refers back only to zeros, so one segment can be
  // repeated any number of times. 513 copies inflate to 513 MiB from a small file.
  for (size_t i = 0; i < mib; ++i) all += segment;
  all += std::string("\x03\x00", 2);
  return all;
}

TEST_F(Docx, DocumentPartCeiling) {
  // The archive claims a part larger than the ceiling: refused before reading.
  const std::string claimsHuge =
      file("claims.docx", zipWithMember("word/document.xml", zerosDeflated(1), 513u << 20));
  // 513 << 20 is 513 MiB, one MiB over the ceiling. The claimed size alone is enough to refuse the
  // part, although its data inflates to only 1 MiB.
  base::ToolResult r = extract(claimsHuge);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "read document.xml: word/document.xml is larger than the 512 MiB limit");

  // The archive claims 100 bytes but the data inflates past the ceiling: still refused.
  const std::string lies = file("lies.docx", zipWithMember("word/document.xml", zerosDeflated(513), 100));
  // The claimed 100 bytes pass the up-front check. The refusal must come from counting the
  // inflated bytes while reading.
  r = extract(lies);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "read document.xml: word/document.xml is larger than the 512 MiB limit");
  // The export reader reports the same ceiling error, but without the tool's "read document.xml: "
  // prefix.
  auto body = readDocxBodyText(lies);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "word/document.xml is larger than the 512 MiB limit");
}

// Raw deflate data of the bytes.
std::string deflated(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives enough room for a single Z_FINISH call, so one deflate call finishes the
  // stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out is the real compressed length. The rest of the buffer sized by deflateBound is
  // unused.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The tool collects text only up to the cap and one byte more, then stops reading the part: a
// part holding far more text costs no more than the cap. The member's checksum here is wrong,
// which only a read to the end of the part would notice: neither the tool nor the Markdown
// export's reader gets there.
TEST_F(Docx, TextCollectionStopsJustPastTheCap) {
  const std::string xml = document(para(std::string(maxOutputBytes, 'a') + "bcdefgh") + para("never read"));
  // The member is deflated correctly, but its checksum field is zero. Success shows that neither
  // reader inflated the part to its end, where a checksum check would happen.
  const std::string path =
      file("huge.docx", zipWithMember("word/document.xml", deflated(xml), static_cast<uint32_t>(xml.size())));
  base::ToolResult r = extract(path);
  ASSERT_TRUE(r.success) << r.error;
  auto [text, warnings] = splitExtractWarnings(r.output);
  // Only the first paragraph's 'a's, up to the cap, come back. "bcdefgh" and "never read" lie past
  // the point where reading stopped.
  EXPECT_TRUE(text == std::string(maxOutputBytes, 'a') + "\n\n... [truncated]");
  EXPECT_EQ(warnings, std::vector<std::string>{std::string(kDocxTextCutWarning)});
  auto body = readDocxBodyText(path);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_TRUE(*body == text);
}

// --- The corpus: every w:t text of the document part appears, in order, in the output. ---

std::string readMember(const std::string& path, const char* member) {
  // Returns "" when the archive or member cannot be opened. For the corpus test, that reads as a
  // file without text.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return "";
  std::string data;
  zip_file_t* f = zip_fopen(za, member, 0);
  if (f != nullptr) {
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  zip_discard(za);
  return data;
}

std::string decodeEntities(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // Assumes each ampersand has a closing semicolon after it; the corpus is XML that the writing
    // program has already escaped.
    size_t semi = s.find(';', i);
    std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out += '&';
    else if (ent == "lt")
      out += '<';
    else if (ent == "gt")
      out += '>';
    else if (ent == "quot")
      out += '"';
    else if (ent == "apos")
      out += '\'';
    else
      out += "?";  // the corpus holds no other references
    i = semi;
  }
  return out;
}

// The texts of <w:t> and <w:t ...> elements, found by plain string search.
std::string allRunText(const std::string& xml) {
  std::string out;
  size_t i = 0;
  // Only the "w:" prefix is searched for. A corpus file using another prefix would give no
  // expected text and be treated as empty.
  while ((i = xml.find("<w:t", i)) != std::string::npos) {
    const char next = i + 4 < xml.size() ? xml[i + 4] : '\0';
    // The character after "<w:t" must be '>' or a space. This passes over w:tab, w:tbl, w:tc, w:tr
    // and other names that only begin with "w:t".
    if (next != '>' && next != ' ') {
      i += 4;
      continue;
    }
    size_t open = xml.find('>', i);
    // A self-closing <w:t/> holds no text, so the search moves on past it.
    if (xml[open - 1] == '/') {
      i = open;
      continue;
    }
    size_t close = xml.find("</w:t>", open);
    out += decodeEntities(xml.substr(open + 1, close - open - 1));
    i = close;
  }
  return out;
}

// Both sides are compared without white space. The tool adds tabs and line breaks for tables and
// paragraphs and trims blanks that the raw run texts still hold, so only the order and content of
// the characters is checked.
std::string withoutWhiteSpace(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

TEST(DocxCorpus, EveryFileReadsWithAllItsBodyText) {
  // The corpus folder comes from CORVALEN_CORPUS_DIR. Every file in its docx subfolder is read,
  // whatever its name.
  const std::filesystem::path dir = std::filesystem::path(CORVALEN_CORPUS_DIR) / "docx";
  size_t files = 0, withText = 0, empty = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string path = e.path().string();
    ++files;
    const std::string want = allRunText(readMember(path, "word/document.xml"));
    base::ToolResult r = toolDOCXExtract(base::ToolArgs{{"path", path}});
    // Files whose runs hold only white space are the empty cases. The tool must either succeed
    // with the pictures-only sentence or fail as kDocxEmpty with kind kNoText.
    if (withoutWhiteSpace(want).empty()) {
      // A file without text is empty unless it holds pictures.
      if (r.success) {
        EXPECT_EQ(r.output, kNoText) << path;
      } else {
        EXPECT_EQ(r.error, kDocxEmpty) << path;
        EXPECT_EQ(r.kind, platform::ErrorKind::kNoText) << path;
        ++empty;
      }
      continue;
    }
    ASSERT_TRUE(r.success) << path << ": " << r.error;
    ++withText;
    // Every w:t text, deleted runs included in the search, must reach the output in the same
    // order. This can only hold while the corpus has no tracked deletions.
    EXPECT_EQ(withoutWhiteSpace(r.output), withoutWhiteSpace(want)) << path;
  }
  // The counts guard the corpus itself. A file added or removed changes the total, and a folder
  // that lost its text files or its empty example would otherwise pass unnoticed.
  EXPECT_EQ(files, 24u);
  EXPECT_GE(withText, 15u);
  EXPECT_GE(empty, 1u);
}

TEST(DocxCorpus, ParagraphsAndNestedTables) {
  const std::string path =
      (std::filesystem::path(CORVALEN_CORPUS_DIR) / "docx" / "python-docx-blk-paras-and-tables.docx")
          .string();
  // This file mixes paragraphs and tables, and its table cells hold no text. The expected output
  // has only the five paragraph lines, with no blank line or tab left where the tables were.
  auto body = readDocxBodyText(path);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body,
            "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n"
            "Text before Table\n"
            "Between\n"
            "Text after\n"
            "Donec semper facilisis metus finibus malesuada.");
}

}  // namespace
}  // namespace tools::extract
