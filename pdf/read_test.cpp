/*
 * Exercises the PDF reader end to end on byte strings built by PdfBuilder or by hand. The cases
 * check the exact error text for damaged headers, tails, startxref targets, cross-reference tables
 * and streams, trailers and Prev chains, and they check what still opens despite damage. Most
 * cases start from a small valid document (basicBody or withCatalog), edit a few bytes with
 * find-and-replace helpers, then open the result with NewReaderFromBytes. The edits mostly keep
 * the length of what they replace, so recorded offsets stay valid. Resolution problems after
 * opening are thrown as Failure objects and caught, while stream read errors come back through a
 * platform::Status. Value accessors and the path-based Open are checked separately, on hand-made
 * values and on real paths.
 */
#include "pdf/read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "pdf/page.h"
#include "pdf/plaintext.h"
#include "pdf/testbuilder.h"

namespace pdf {
namespace {

using testing::PdfBuilder;

// Turns an open attempt into its error text, with an empty string meaning the bytes opened; the
// case tables below use "" in their want column for that.
std::string openError(const std::string& data) {
  auto r = NewReaderFromBytes(data);
  return r ? std::string() : r.error().message();
}

// A small valid document: catalog 1, pages 2, page 3, content 4.
PdfBuilder basicBody() {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
  // Object 4 is the page's content; the open tests that read this body look for "hi" in its text.
  b.stream(4, "", "BT (hi) Tj ET");
  return b;
}

// Swaps the number on the line after the last "startxref" for value and leaves the rest of the
// file as it was; 10 is the length of "startxref\n". For a tail "startxref\n123\n%%EOF\n", i + 10
// is where 123 starts and j is the line break after it, so value "-5" gives
// "startxref\n-5\n%%EOF\n".
std::string replaceStartxref(std::string file, const std::string& value) {
  size_t i = file.rfind("startxref\n");
  size_t j = file.find('\n', i + 10);
  return file.substr(0, i + 10) + value + file.substr(j);
}

TEST(Open, HeaderAndTailErrors) {
  // One intact file that the damaged cases below splice from.
  std::string good = basicBody().finishTable("/Root 1 0 R");
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Header damage fails before the tail is read, and any bytes after %%EOF still open. A startxref
  // line that cannot be used fails with the message of the step that failed. In "number on the
  // startxref line" the offset sits on the keyword's own line, so no line holds startxref alone.
  const std::vector<Case> cases = {
      {"not pdf", "hello world", "not a PDF file: invalid header"},
      {"bad byte 8", "%PDF-1.7x\n" + good.substr(10), "not a PDF file: invalid header"},
      {"short", "%PDF-1.4\n%%EOF\n", "not a PDF file: missing %%EOF"},
      {"only newlines", "%PDF-1.4\n" + std::string(200, '\n'), "not a PDF file: missing %%EOF"},
      {"a byte after EOF", good + "x", ""},
      {"a comment line after EOF", good + "% written by a scanner\n", ""},
      {"NUL padding after EOF", good + std::string(3000, '\0'), ""},
      {"an HTML page after EOF",
       good + "<!DOCTYPE html>\n<html><body>" + std::string(20000, 'p') + "</body></html>\n", ""},
      // The last %%EOF is sought back through any tail, window by window.
      {"70 KiB of NULs after EOF", good + std::string(70 * 1024, '\0'), ""},
      {"EOF cut between two windows", good + std::string(65532, '\0'), ""},
      {"a MiB of junk after EOF", good + std::string(1 << 20, 'j'), ""},
      {"white space after EOF", good + "\r\n \t\n", ""},
      {"number on the startxref line",
       good.substr(0, good.rfind("startxref")) + std::string(100, ' ') + "\nstartxref 10\n%%EOF\n",
       "malformed PDF file: missing final startxref"},
      {"no integer", replaceStartxref(good, "abc"), "malformed PDF file: startxref not followed by integer"},
      {"negative startxref", replaceStartxref(good, "-5"),
       "malformed PDF: reading at offset -5: negative offset"},
      {"past the end", replaceStartxref(good, "999999"), "malformed PDF: reading at offset 999999: EOF"},
  };
  // Every case checks the error text; the ones that open must also give page text containing the
  // body's "hi", which shows the cross-reference data still led to the content stream.
  for (const auto& c : cases) {
    EXPECT_EQ(openError(c.data), c.want) << c.name;
    if (!c.want.empty()) continue;
    auto r = NewReaderFromBytes(c.data);
    ASSERT_TRUE(r.ok()) << c.name;
    auto text = (*r)->GetPlainText();
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_NE(text->find("hi"), std::string::npos) << c.name;
  }
}

// After an incremental update and a long tail, the update's revision is the one read.
TEST(Open, TheLastRevisionPastALongTail) {
  // The first finishTable writes the original revision; rewriting object 4 and finishing again
  // appends an update section, so the file holds two content streams for object 4.
  PdfBuilder b = basicBody();
  b.finishTable("/Root 1 0 R");
  b.stream(4, "", "BT (new) Tj ET");
  std::string updated = b.finishTable("/Root 1 0 R");
  // Tails of 0 and 70 << 10 = 71680 NUL bytes; the text must be exactly "\nnew", so the older "hi"
  // stream is never read.
  for (size_t tail : {size_t{0}, size_t{70} << 10}) {
    auto r = NewReaderFromBytes(updated + std::string(tail, '\0'));
    ASSERT_TRUE(r.ok()) << tail << ": " << r.error().message();
    auto text = (*r)->GetPlainText();
    ASSERT_TRUE(text.ok()) << tail;
    EXPECT_EQ(*text, "\nnew") << tail;
  }
}

// Mail gateways and download wrappers put bytes before the header. The header is looked for
// in the first kilobyte; the file's offsets count from it, or (when the junk was counted in by
// the writer) from the start of the file.
TEST(Open, HeaderAfterLeadingJunk) {
  // Header-style lines ending in a blank line, about 50 bytes, well inside the first kilobyte.
  const std::string junk = "Content-Type: application/pdf\r\nX-Gateway: scanned\r\n\r\n";
  std::string good = basicBody().finishTable("/Root 1 0 R");
  // Passing the junk as the builder's prefix makes the offsets it records count from the start of
  // the file, junk included, while junk + good below keeps offsets that count from the header.
  PdfBuilder counted(junk + "%PDF-1.7\n");
  counted.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  counted.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  counted.obj(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
  counted.stream(4, "", "BT (hi) Tj ET");
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // With 1100 bytes of junk, the header lies beyond the first kilobyte, so the file is refused as
  // not a PDF even though the body after it is intact.
  const std::vector<Case> cases = {
      {"offsets from the header", junk + good, ""},
      {"offsets from the file start", counted.finishTable("/Root 1 0 R"), ""},
      {"header past the first kilobyte", std::string(1100, 'x') + good, "not a PDF file: invalid header"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openError(c.data), c.want) << c.name;
    if (!c.want.empty()) continue;
    auto r = NewReaderFromBytes(c.data);
    ASSERT_TRUE(r.ok());
    auto text = (*r)->GetPlainText();
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_NE(text->find("hi"), std::string::npos) << c.name;
  }
}

TEST(Open, StartxrefTargets) {
  std::string good = basicBody().finishTable("/Root 1 0 R");
  // Offsets of three places startxref is aimed at: the last table's keyword, the catalog object's
  // header, and a name inside the catalog.
  int64_t xref = static_cast<int64_t>(good.rfind("xref\n0 "));
  int64_t catalog = static_cast<int64_t>(good.find("1 0 obj"));
  int64_t typeName = static_cast<int64_t>(good.find("/Catalog"));
  struct Case {
    int64_t at;
    std::string want;
  };
  // Aimed one byte late, the reader sees the token "ref". Aimed at the catalog, it parses the
  // whole object, and two bytes in it sees the generation number 0. Each message shows what was
  // found instead of a table.
  const std::vector<Case> cases = {
      {xref, ""},
      {xref - 1, ""},  // the line break before "xref"
      {xref + 1, "malformed PDF: cross-reference table not found: ref"},
      {typeName, "malformed PDF: cross-reference table not found: Catalog"},
      {catalog, "malformed PDF: cross-reference table not found: {1 0 obj}<</Pages 2 0 R /Type /Catalog>>"},
      {catalog + 2, "malformed PDF: cross-reference table not found: 0"},
  };
  for (const auto& c : cases) {
    std::string data = replaceStartxref(good, std::to_string(c.at));
    EXPECT_EQ(openError(data), c.want) << c.at;
    // The section that is not where startxref points is told by its kind, which the repair asks.
    auto r = NewReaderFromBytes(data);
    // IsXrefNotFound must hold exactly for the failing cases, so every failure here is of the
    // not-found kind, and none reports the unsupported-lock kind.
    EXPECT_EQ(!r && IsXrefNotFound(r.error()), !c.want.empty()) << c.at;
    if (!r) {
      EXPECT_FALSE(IsLockUnsupported(r.error())) << c.at;
    }
  }
}

TEST(Open, MalformedLayouts) {
  // Each damaged file starts from a fresh basicBody closed by a table.
  auto table = [](const std::string& trailer) {
    PdfBuilder b = basicBody();
    return b.finishTable(trailer);
  };
  std::string noTrailerDict = table("/Root 1 0 R");
  size_t t = noTrailerDict.find("trailer\n<<");
  // t + 8 skips "trailer\n", so the two bytes "<<" become "42" and the trailer is a number.
  noTrailerDict.replace(t + 8, 2, "42");
  std::string badTable = table("/Root 1 0 R");
  // "xref\n" is 5 bytes, so this overwrites the first digit of the subsection header with 'x'.
  badTable.replace(badTable.find("xref\n0 ") + 5, 1, "x");
  std::string noSize = table("/Root 1 0 R");
  // Same-length renames, here and below, keep every recorded offset pointing where it did.
  noSize.replace(noSize.find("/Size"), 5, "/Sixe");

  // finishStream closes the body with a cross-reference stream as object 5 instead of a table;
  // each damaged copy gets its own builder.
  PdfBuilder xs = basicBody();
  std::string notXRef = xs.finishStream(5, "/Root 1 0 R");
  notXRef.replace(notXRef.find("/Type /XRef"), 11, "/Type /XRex");
  PdfBuilder xs2 = basicBody();
  std::string streamNoSize = xs2.finishStream(5, "/Root 1 0 R");
  streamNoSize.replace(streamNoSize.find("/Size"), 5, "/Sixe");
  PdfBuilder xs3 = basicBody();
  std::string noW = xs3.finishStream(5, "/Root 1 0 R");
  // Only the first three bytes "/W " are replaced, so the array stays but under the name /X.
  noW.replace(noW.find("/W ["), 3, "/X ");
  PdfBuilder xs4 = basicBody();
  std::string refLength = xs4.finishStream(5, "/Root 1 0 R");
  {
    // The last /Length is the cross-reference stream's own; its value, up to " >>", becomes a
    // reference to object 9, which no section lists.
    size_t l = refLength.rfind("/Length ");
    size_t e = refLength.find(" >>", l);
    refLength.replace(l, e - l, "/Length 9 0 R");
  }
  PdfBuilder pv = basicBody();
  // Two table sections, so the newest trailer carries a /Prev; its number is replaced with a name
  // here and with -3 below.
  pv.finishTable("/Root 1 0 R");
  pv.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string prevNotInt = pv.finishTable("/Root 1 0 R");
  {
    size_t p = prevNotInt.rfind("/Prev ") + 6;
    prevNotInt.replace(p, prevNotInt.find(' ', p) - p, "/X");
  }
  PdfBuilder pn = basicBody();
  pn.finishTable("/Root 1 0 R");
  pn.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string prevNeg = pn.finishTable("/Root 1 0 R");
  {
    size_t p = prevNeg.rfind("/Prev ") + 6;
    prevNeg.replace(p, prevNeg.find(' ', p) - p, "-3");
  }

  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Each layout error names the part of the section that failed; the Prev cases show the bad
  // value, and -3 fails at the read itself.
  const std::vector<Case> cases = {
      {"trailer not a dict", noTrailerDict, "malformed PDF: xref table not followed by trailer dictionary"},
      {"bad table", badTable, "malformed PDF: malformed xref table"},
      {"no Size", noSize, "malformed PDF: trailer missing /Size entry"},
      {"not XRef", notXRef, "malformed PDF: xref stream does not have type XRef"},
      {"stream without Size", streamNoSize, "malformed PDF: xref stream missing Size"},
      {"no W", noW, "malformed PDF: xref stream missing W array"},
      // The reference names no object: the stream's data runs up to endstream.
      {"Length by reference", refLength, ""},
      {"Prev not integer", prevNotInt, "malformed PDF: xref Prev is not integer: /X"},
      {"negative Prev", prevNeg, "malformed PDF: reading at offset -3: negative offset"},
  };
  for (const auto& c : cases) EXPECT_EQ(openError(c.data), c.want) << c.name;
}

TEST(Open, CatalogAndPageTreeMustResolve) {
  // Builds a three-object document whose page has no /Contents, with the catalog text and the
  // trailer entries supplied by the case.
  auto doc = [](const std::string& catalog, const std::string& trailer) {
    PdfBuilder b;
    b.obj(1, catalog);
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R >>");
    return b.finishTable(trailer);
  };
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Each way the root or the page tree can fail to resolve gives one message per level. A catalog
  // missing its closing ">>" fails in the dictionary parser, which reaches the keyword endobj.
  const std::vector<Case> cases = {
      {"good", doc("<< /Type /Catalog /Pages 2 0 R >>", "/Root 1 0 R"), ""},
      {"no Root", doc("<< /Type /Catalog /Pages 2 0 R >>", "/Info 1 0 R"),
       "malformed PDF: /Root does not resolve"},
      {"Root to a missing object", doc("<< /Type /Catalog /Pages 2 0 R >>", "/Root 7 0 R"),
       "malformed PDF: /Root does not resolve"},
      {"Root not a dictionary", doc("42", "/Root 1 0 R"), "malformed PDF: /Root does not resolve"},
      {"no Pages", doc("<< /Type /Catalog >>", "/Root 1 0 R"), "malformed PDF: /Pages does not resolve"},
      {"Pages to a missing object", doc("<< /Type /Catalog /Pages 9 0 R >>", "/Root 1 0 R"),
       "malformed PDF: /Pages does not resolve"},
      {"damaged catalog", doc("<< /Type /Catalog /Pages 2 0 R", "/Root 1 0 R"),
       "unexpected non-name key keyword(endobj) parsing dictionary"},
  };
  for (const auto& c : cases) EXPECT_EQ(openError(c.data), c.want) << c.name;
}

// basicBody plus (far) as object `num`, listed by a table or a cross-reference stream with
// the given Size (-1: one past the largest number).
std::string withFarObject(uint32_t num, bool streams, int64_t size = -1) {
  PdfBuilder b = basicBody();
  b.obj(num, "(far)");
  std::string trailer = "/Root 1 0 R /Far " + std::to_string(num) + " 0 R";
  // The trailer's /Far reference lets the test reach the distant object without any page pointing
  // to it.
  return streams ? b.finishStream(5, trailer, false, size) : b.finishTable(trailer, size);
}

TEST(Open, SparseObjectNumbersOpen) {
  // What the sections describe bounds the table, not the size of the file: a lone entry for a
  // high number, or a large Size, opens as long as it stays below 2^24 entries.
  struct Case {
    std::string name;
    std::string data;
    std::string err;
  };
  // Object 16777215 is the highest number that still opens; 16777216 fails in the table parser,
  // and a stream Size of 16777217 fails its range check even though the stream's entry is for
  // object 70000.
  const std::vector<Case> cases = {
      {"table entry for object 70000", withFarObject(70000, false), ""},
      {"stream entry for object 70000", withFarObject(70000, true), ""},
      {"stream Size 100004", withFarObject(100003, true, 100004), ""},
      {"table entry for object 16777215", withFarObject(16777215, false), ""},
      {"stream entry for object 16777215", withFarObject(16777215, true), ""},
      {"table entry for object 16777216", withFarObject(16777216, false),
       "malformed PDF: malformed xref table: too many objects"},
      {"stream Size 16777217", withFarObject(70000, true, 16777217),
       "malformed PDF: xref stream Size 16777217 out of range"},
  };
  for (const auto& c : cases) {
    auto r = NewReaderFromBytes(c.data);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // Resolving /Far shows the distant entry was recorded with the right offset, and NumPage shows
    // the sparse table still reaches the page tree.
    EXPECT_EQ((*r)->Trailer().Key("Far").RawString(), "far") << c.name;
    EXPECT_EQ((*r)->NumPage(), 1) << c.name;
  }
}

TEST(Open, HugeCrossReferenceNumbersFailQuickly) {
  // Each file below damages a single count or width in an otherwise valid basicBody file; every
  // one must fail to open, whatever its message.
  std::vector<std::string> files;
  {
    PdfBuilder b = basicBody();
    std::string f = b.finishTable("/Root 1 0 R");
    // The 8 bytes "xref\n0 5" are the table's subsection header for objects 0 to 4; the count
    // becomes eleven digits long.
    f.replace(f.find("xref\n0 5"), 8, "xref\n0 99999999999");
    files.push_back(f);
  }
  {
    PdfBuilder b = basicBody();
    // The fourth argument is the Size written into the stream's dictionary, here four billion.
    std::string f = b.finishStream(5, "/Root 1 0 R", false, 4000000000LL);
    files.push_back(f);
  }
  {
    PdfBuilder b = basicBody();
    std::string f = b.finishStream(5, "/Root 1 0 R");
    // An /Index pair for 999999999 objects is put before the stream's own pairs.
    f.replace(f.find("/Index ["), 8, "/Index [0 999999999 ");
    files.push_back(f);
  }
  {
    PdfBuilder b = basicBody();
    std::string f = b.finishStream(5, "/Root 1 0 R");
    // A negative middle field width.
    f.replace(f.find("/W [1 4 2]"), 10, "/W [1 -4 2]");
    files.push_back(f);
  }
  {
    // Ten million records announced, none present.
    PdfBuilder b = basicBody();
    std::string f = b.finishTable("/Root 1 0 R");
    f.replace(f.find("xref\n0 5"), 8, "xref\n0 10000000");
    files.push_back(f);
  }
  {
    PdfBuilder b = basicBody();
    std::string f = b.finishStream(5, "/Root 1 0 R");
    // An /Index pair announcing sixteen million entries that the stream's data does not hold.
    f.replace(f.find("/Index ["), 8, "/Index [0 16000000 ");
    files.push_back(f);
  }
  {
    PdfBuilder b = basicBody();
    std::string f = b.finishStream(5, "/Root 1 0 R");
    // All widths zero, so no entry takes any bytes.
    f.replace(f.find("/W [1 4 2]"), 10, "/W [0 0 0]");
    files.push_back(f);
  }
  for (const auto& f : files) EXPECT_NE(openError(f), "");
}

TEST(Resolve, TableRules) {
  // The trailer says Size 5 but the table lists objects 0 to 9 (a merge that kept the first
  // file's trailer writes such files): the table's entries stand.
  PdfBuilder b = basicBody();
  // Objects 6 to 8 lie past the trailer's Size of 5: object 7 holds only a reference, and object 8
  // is written with generation 1, as the 8 1 R lookup below relies on.
  b.obj(6, "(six)");
  b.obj(7, "8 0 R");
  b.obj(8, "(eight)", 1);
  std::string f = b.finishTable("/Root 1 0 R /Six 6 0 R /Nine 9 0 R", 5);
  auto r = NewReaderFromBytes(f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Trailer().Key("Six").RawString(), "six");
  // No object 9 was written, so the reference resolves to null, not to an error.
  EXPECT_TRUE((*r)->Trailer().Key("Nine").IsNull());
  EXPECT_EQ((*r)->Trailer().Key("Root").Key("Type").Name(), "Catalog");

  PdfBuilder b2 = basicBody();
  b2.obj(6, "(six)");
  b2.obj(7, "8 0 R");
  b2.obj(8, "(eight)", 1);
  // The same objects, reached through references that differ only in generation or that chain
  // through object 7.
  std::string f2 = b2.finishTable("/Root 1 0 R /Six 6 0 R /Seven 7 0 R /Wrong 8 0 R /Right 8 1 R");
  auto r2 = NewReaderFromBytes(f2);
  ASSERT_TRUE(r2);
  Value tr = (*r2)->Trailer();
  EXPECT_EQ(tr.Key("Six").RawString(), "six");
  // 8 0 R names the wrong generation of object 8, so it resolves to null; 8 1 R matches.
  EXPECT_TRUE(tr.Key("Wrong").IsNull());
  EXPECT_EQ(tr.Key("Right").RawString(), "eight");
  // Object 7's value is itself a reference, and resolving it throws a Failure rather than
  // following the chain on to object 8.
  try {
    tr.Key("Seven");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(e.error().message(), "unexpected value type reference in resolve");
  }
}

TEST(Resolve, EntryLeadingToAnotherObject) {
  PdfBuilder b = basicBody();
  b.obj(5, "(five)");
  b.obj(6, "(six)");
  std::string f = b.finishTable("/Root 1 0 R /Five 5 0 R");
  // Point object 5's entry at object 6.
  size_t six = f.find("6 0 obj");
  size_t five = f.find("5 0 obj");
  char a[11], c[11];
  // Table entries store offsets as ten zero-padded digits, so %010zu gives the exact text to find
  // and its replacement, both 10 bytes long.
  snprintf(a, sizeof a, "%010zu", five);
  snprintf(c, sizeof c, "%010zu", six);
  f.replace(f.find(a), 10, c);
  auto r = NewReaderFromBytes(f);
  ASSERT_TRUE(r);
  // The open succeeds; the mismatch is caught only when /Five is resolved, and the message names
  // the object asked for and the one found.
  try {
    (*r)->Trailer().Key("Five");
    ADD_FAILURE();
  } catch (const Failure& e) {
    EXPECT_EQ(e.error().message(), "loading {5 0}: found {6 0}");
  }
}

TEST(Resolve, IncrementalUpdates) {
  struct Case {
    std::string name;
    bool streams;
    bool freeInNewer;
    std::string want;
  };
  // freeInNewer marks object 5 free in the newer section instead of rewriting it. A table's free
  // entry leaves the older in-use entry in force. A stream's type 0 entry hides the object, so /X
  // reads as empty.
  const std::vector<Case> cases = {
      {"table: newer wins", false, false, "new"},
      {"table: newer f keeps the older n", false, true, "old"},
      {"stream: newer wins", true, false, "new"},
      {"stream: newer type 0 hides the object", true, true, ""},
  };
  for (const auto& c : cases) {
    PdfBuilder b = basicBody();
    b.obj(5, "(old)");
    // The first section lists object 5 as "(old)", using the same kind of cross-reference that the
    // update will use.
    if (c.streams)
      b.finishStream(9, "/Root 1 0 R /X 5 0 R");
    else
      b.finishTable("/Root 1 0 R /X 5 0 R");
    if (c.freeInNewer)
      b.freeObj(5);
    else
      b.obj(5, "(new)");
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string f =
        c.streams ? b.finishStream(10, "/Root 1 0 R /X 5 0 R") : b.finishTable("/Root 1 0 R /X 5 0 R");
    auto r = NewReaderFromBytes(f);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ((*r)->Trailer().Key("X").RawString(), c.want) << c.name;
  }
}

TEST(Resolve, ObjectStreamsWithPredictedXrefStream) {
  PdfBuilder b;
  // Objects 1 to 3 live in object stream 10, so the page tree can only be reached once the reader
  // parses that stream.
  b.objStm(10, {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                {3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Title (in stream) >>"}});
  b.stream(4, "", "BT (hi) Tj ET", true);
  // The cross-reference stream is written with a predictor, so its rows must be undone before any
  // object offset can be read.
  std::string f = b.finishStream(11, "/Root 1 0 R", /*predict=*/true);
  auto r = NewReaderFromBytes(f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->NumPage(), 1);
  Page p = (*r)->Page(1);
  EXPECT_EQ(p.V.Key("Title").Text(), "in stream");
  // readAll reports read errors through st; it must stay OK once the whole content is returned.
  platform::Status st;
  auto rd = p.V.Key("Contents").Reader();
  EXPECT_EQ(readAll(*rd, &st), "BT (hi) Tj ET");
  EXPECT_TRUE(st.ok());
}

// A catalog and an empty page tree outside any object stream, so that the document opens and
// the object under test can be reached through the trailer's X.
PdfBuilder withCatalog() {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  return b;
}

TEST(Resolve, ObjectStreamLoopsEnd) {
  // Object 5 lies in object stream 10, whose Length lies in object stream 10 itself.
  PdfBuilder b = withCatalog();
  // Reading stream 10 needs its Length, which needs stream 10 again; the reader stops at its
  // nesting bound and throws instead of recursing without end.
  b.objStm(10, {{5, "<< /Type /Thing >>"}, {12, "5"}}, true, "/Length 12 0 R");
  std::string f = b.finishStream(11, "/Root 1 0 R /X 5 0 R");
  auto r = NewReaderFromBytes(f);
  ASSERT_TRUE(r) << r.error().message();
  try {
    (*r)->Trailer().Key("X");
    ADD_FAILURE();
  } catch (const Failure& e) {
    EXPECT_EQ(e.error().message(), "malformed PDF: object references nested too deeply");
  }

  // Object 5 is said to lie in stream 10, which holds only object 7 and extends itself.
  PdfBuilder b2 = withCatalog();
  b2.objStm(10, {{5, "<< /Type /Thing >>"}}, /*flate=*/false, "/Extends 10 0 R");
  std::string f2 = b2.finishStream(11, "/Root 1 0 R /X 5 0 R");
  // The object stream's header lists number and offset pairs. Replacing "5 0" with "7 0" (the same
  // 12 bytes) makes the stream hold object 7 while the cross-reference still says object 5 is
  // there.
  f2.replace(f2.find("stream\n5 0 \n"), 12, "stream\n7 0 \n");
  auto r2 = NewReaderFromBytes(f2);
  ASSERT_TRUE(r2) << r2.error().message();
  // Following /Extends back to stream 10 itself ends in a plain failure that says the object was
  // not found.
  try {
    (*r2)->Trailer().Key("X");
    ADD_FAILURE();
  } catch (const Failure& e) {
    EXPECT_EQ(e.error().message(), "cannot find object in stream");
    EXPECT_TRUE(e.plain());
  }
}

TEST(Resolve, StreamInsideObjectStreamIsAnError) {
  PdfBuilder b = withCatalog();
  // Object 6 is written inside the object stream with stream data of its own.
  b.objStm(10, {{5, "<< /Type /Thing >>"}, {6, "<< /Length 3 >> stream\nabc\nendstream"}});
  std::string f = b.finishStream(11, "/Root 1 0 R /X 5 0 R /S 6 0 R");
  auto r = NewReaderFromBytes(f);
  ASSERT_TRUE(r) << r.error().message();
  // Object 5 beside it still resolves; only resolving object 6 throws.
  EXPECT_EQ((*r)->Trailer().Key("X").Key("Type").Name(), "Thing");
  try {
    (*r)->Trailer().Key("S");
    ADD_FAILURE();
  } catch (const Failure& e) {
    EXPECT_EQ(e.error().message(), "malformed PDF: stream inside object stream");
  }
}

TEST(Streams, FiltersAndLengths) {
  struct Case {
    std::string name;
    std::string entries;
    std::string data;
    std::string want;
    std::string err;  // raised at set-up or the read error
  };
  std::string rows = std::string("\x02\x01\x02\x03\x04\x02\x01\x01\x01\x01", 10);
  const std::vector<Case> cases = {
      // A Length that cannot be used, or that endstream does not follow, gives way to the data
      // up to endstream.
      {"no Length", "/Filter /Bogus", "abc", "", "unknown filter Bogus"},
      {"Length 0", "/Length 0 /Filter /Bogus", "abc", "", "unknown filter Bogus"},
      {"real Length", "/Length 3.0", "abc", "abc", ""},
      {"extra bytes", "/Length 2", "abc", "abc", ""},
      {"Length past the data", "/Length 50", "abc", "abc", ""},
      {"right Length", "/Length 3", "abc", "abc", ""},
      {"flate", "/Filter /FlateDecode", testing::flate("hello"), "hello", ""},
      {"png up", "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>", testing::flate(rows),
       std::string("\x01\x02\x03\x04\x02\x03\x04\x05", 8), ""},
      {"png bad row type", "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>",
       testing::flate(std::string("\x07\x01\x02\x03\x04", 5)), "", "malformed PNG-Up encoding"},
      {"png sub", "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 3 >>",
       testing::flate(std::string("\x01\x01\x01\x01", 4)), std::string("\x01\x02\x03", 3), ""},
      {"tiff", "/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 3 >>",
       testing::flate(std::string("\x05\x01\x01", 3)), std::string("\x05\x06\x07", 3), ""},
      {"predictor 1", "/Filter /FlateDecode /DecodeParms << /Predictor 1 >>", testing::flate("x"), "x", ""},
      {"predictor 3", "/Filter /FlateDecode /DecodeParms << /Predictor 3 >>", testing::flate("x"), "",
       "pred"},
      {"negative Columns", "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns -4 >>",
       testing::flate("x"), "", "pred"},
      {"parms array on single filter", "/Filter /FlateDecode /DecodeParms [<< /Predictor 12 >>]",
       testing::flate("plain"), "plain", ""},
      {"a85 then flate", "/Filter [/ASCII85Decode /FlateDecode]", "GaurJc,n'4!!XtU'`~>", "hello", ""},
      {"a85", "/Filter /ASCII85Decode", "87cURD]i,\"Ebo7~>", "Hello World", ""},
      {"a85 spaces and z", "/Filter /ASCII85Decode", "z87c UR\nD]i,\"Eb o7~> junk",
       std::string("\0\0\0\0Hello World", 15), ""},
      {"a85 with <~", "/Filter /ASCII85Decode", "<~87cURD~>", "", "illegal ascii85 data at input byte 0"},
      {"a85 parms", "/Filter /ASCII85Decode /DecodeParms << >>", "87cURD~>", "",
       "not expected DecodeParms for ascii85"},
      {"lzw", "/Filter /LZWDecode", "abc", "", "unknown filter LZWDecode"},
      {"rle", "/Filter /RunLengthDecode", "abc", "", "unknown filter RunLengthDecode"},
      {"hex", "/Filter /ASCIIHexDecode", "48 65\n6C6c 6F>", "Hello", ""},
      {"hex odd last digit", "/Filter /ASCIIHexDecode", "4142 4>junk", "AB@", ""},
      {"hex without its end mark", "/Filter /ASCIIHexDecode", "414", "A@", ""},
      {"hex then flate", "/Filter [/ASCIIHexDecode /FlateDecode]",
       [] {
         // Hex-encodes the Flate output with two upper-case digits per byte and closes it with the
         // ">" end mark.
         std::string z = testing::flate("hello"), hex;
         for (unsigned char c : z) hex += fmt::format("{:02X}", c);
         return hex + ">";
       }(),
       "hello", ""},
      {"hex damage", "/Filter /ASCIIHexDecode", "41zz", "", "ASCIIHexDecode: invalid byte 0x7a"},
      {"fax", "/Filter /CCITTFaxDecode", "abc", "", "unknown filter CCITTFaxDecode"},
      {"dct", "/Filter /DCTDecode", "\xFF\xD8\xFF", "\xFF\xD8\xFF", ""},
      {"filter number", "/Filter 5", "abc", "", "unsupported filter 5"},
  };
  for (const auto& c : cases) {
    PdfBuilder b = basicBody();
    std::string entries = c.entries;
    // Cases without a /Length get one equal to the raw data size, except the one named "no
    // Length", so each Length case tests only what it states.
    if (entries.find("/Length") == std::string::npos && c.name != "no Length") {
      entries += " /Length " + std::to_string(c.data.size());
    }
    // The stream is object 5: its dictionary, a line break after "stream", the data, then a line
    // break before endstream.
    b.obj(5, "<< " + entries + " >>\nstream\n" + c.data + "\nendstream");
    std::string f = b.finishTable("/Root 1 0 R /S 5 0 R");
    auto r = NewReaderFromBytes(f);
    ASSERT_TRUE(r) << c.name << r.error().message();
    std::string got, err;
    // Filter set-up problems throw a Failure when the reader is made, and decoding problems arrive
    // in st during reading; both land in err, so one column holds either.
    try {
      auto rd = (*r)->Trailer().Key("S").Reader();
      platform::Status st;
      got = readAll(*rd, &st);
      if (!st.ok()) err = st.error().message();
    } catch (const Failure& e) {
      err = e.error().message();
    }
    EXPECT_EQ(err, c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(Streams, ReaderOnNonStream) {
  // An integer value with no document behind it; asking it for stream data gives an empty result
  // and a status error instead of a throw.
  Value v(nullptr, objptr{}, int64_t{5});
  auto rd = v.Reader();
  char buf[4];
  platform::Status st;
  EXPECT_EQ(rd->Read(buf, 4, &st), 0u);
  EXPECT_EQ(st.error().message(), "stream not present");
  EXPECT_EQ(v.RawBytes(0, &st), "");
  EXPECT_EQ(st.error().message(), "stream not present");
}

// A stream whose Length cannot be used and that has no endstream runs up to what ends its
// object, never into the next object's stream; the page says how its data was cut.
TEST(Streams, EndWithoutEndstream) {
  struct Case {
    std::string name;
    std::string first;  // object 4 as written, up to the next object
    std::string text;   // page 1's text (a line feed for its BT first)
    std::vector<std::string> notes;
  };
  const std::string second =
      "5 0 obj\n<< /Length 22 >>\nstream\nBT /F1 12 Tf (two) Tj ET\nendstream\nendobj\n";
  const std::string name = "content stream 4 0 R ";
  const std::vector<Case> cases = {
      {"endobj",
       "4 0 obj\n<< >>\nstream\nBT /F1 12 Tf (one) Tj ET\nendobj\n",
       "\none",
       {name + "had no usable length; it was read up to the end of its object"}},
      {"the next object",
       "4 0 obj\n<< /Length (x) >>\nstream\nBT /F1 12 Tf (one) Tj ET\n",
       "\none",
       {name + "had no usable length; it was read up to the next object"}},
      {"endstream",
       "4 0 obj\n<< >>\nstream\nBT /F1 12 Tf (one) Tj ET\nendstream\nendobj\n",
       "\none",
       {name + "had no usable length; it was read up to its end marker"}},
      // A usable Length stands when only white space lies between it and endobj.
      {"Length and endobj",
       "4 0 obj\n<< /Length 24 >>\nstream\nBT /F1 12 Tf (one) Tj ET   \nendobj\n",
       "\none",
       {}},
      // A Length too short, and no endstream: the data runs up to endobj.
      {"a short Length and endobj",
       "4 0 obj\n<< /Length 10 >>\nstream\nBT /F1 12 Tf (one) Tj 0 -20 Td (two) Tj 0 -20 Td (three) Tj "
       "ET\nendobj\n",
       "\none\ntwo\nthree",
       {name + "had a wrong length; it was read up to the end of its object"}},
      // A Length that counts the end marker in, over data whose string says "endstream": the
      // data is what lies before the marker at the Length.
      {"a Length over the end marker",
       "4 0 obj\n<< /Length 62 >>\nstream\nBT /F1 12 Tf (one endstream) Tj 0 -20 Td (two) Tj "
       "ET\nendstream\nendobj\n",
       "\none endstream\ntwo",
       {name + "had a wrong length; it was read up to its end marker"}},
      // The words in the data's own text: "endstream" is sought first, and "endobj" or an
      // object header counts only outside the data's strings and comments.
      {"endobj in the text, no Length",
       "4 0 obj\n<< >>\nstream\nBT /F1 12 Tf (one ends with endobj) Tj 0 -20 Td\n(two) Tj "
       "ET\nendstream\nendobj\n",
       "\none ends with endobj\ntwo",
       {name + "had no usable length; it was read up to its end marker"}},
      {"endobj in the text, a short Length",
       "4 0 obj\n<< /Length 9 >>\nstream\nBT /F1 12 Tf (one ends with endobj) Tj 0 -20 Td\n(two) Tj "
       "ET\nendstream\nendobj\n",
       "\none ends with endobj\ntwo",
       {name + "had a wrong length; it was read up to its end marker"}},
      {"an object header in the text",
       "4 0 obj\n<< /Length 9 >>\nstream\nBT /F1 12 Tf (see 12 0 obj) Tj 0 -20 Td\n(two) Tj "
       "ET\nendstream\nendobj\n",
       "\nsee 12 0 obj\ntwo",
       {name + "had a wrong length; it was read up to its end marker"}},
      {"endobj in a string, no endstream",
       "4 0 obj\n<< >>\nstream\nBT /F1 12 Tf (one (endobj) too) Tj 0 -20 Td\n(two) Tj ET\nendobj\n",
       "\none (endobj) too\ntwo",
       {name + "had no usable length; it was read up to the end of its object"}},
      {"endobj in a comment, no endstream",
       "4 0 obj\n<< >>\nstream\nBT /F1 12 Tf (one) Tj 0 -20 Td % endobj\n(two) Tj ET\nendobj\n",
       "\none\ntwo",
       {name + "had no usable length; it was read up to the end of its object"}},
      // Bytes that are no content: a stray "(" does not hide an endobj that starts its line.
      {"binary data, no endstream",
       "4 0 obj\n<< >>\nstream\nBT /F1 12 Tf (one) Tj ET \x80(\x81\nendobj\n",
       "\none",
       {name + "had no usable length; it was read up to the end of its object"}},
  };
  for (const auto& c : cases) {
    std::string f = "%PDF-1.7\n";
    // at[n] records where object n begins, so the table can be written after all the objects;
    // index 0 is the free head and stays unused.
    std::vector<size_t> at(7, 0);
    auto put = [&](int n, const std::string& body) {
      at[n] = f.size();
      f += body;
    };
    put(1, "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    put(2, "2 0 obj\n<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>\nendobj\n");
    const std::string res =
        "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
    // Both pages share a Helvetica font resource so their contents can show text.
    put(3, "3 0 obj\n<< /Type /Page /Parent 2 0 R " + res + " /Contents 4 0 R >>\nendobj\n");
    put(4, c.first);
    put(5, second);
    put(6, "6 0 obj\n<< /Type /Page /Parent 2 0 R " + res + " /Contents 5 0 R >>\nendobj\n");
    size_t xref = f.size();
    // Seven entries: the free object 0 with generation 65535, then one in-use entry per object,
    // each 20 bytes in the fixed table format.
    f += "xref\n0 7\n0000000000 65535 f \n";
    for (int n = 1; n <= 6; n++) f += fmt::format("{:010d} 00000 n \n", at[n]);
    f += "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    auto r = NewReaderFromBytes(f);
    ASSERT_TRUE(r) << c.name << r.error().message();
    for (int pass = 0; pass < 2; pass++) {  // the second reading takes the end found by the first
      PageGlyphs glyphs;
      PageLeftOut leftOut;
      // Read fills leftOut with notes on how streams were repaired; in no case may a stream be
      // listed as left out.
      auto t = (*r)->Page(1).Read(glyphs, nullptr, &leftOut);
      ASSERT_TRUE(t.ok()) << c.name;
      EXPECT_EQ(*t, c.text) << c.name;
      EXPECT_EQ(leftOut.repaired, c.notes) << c.name;
      EXPECT_TRUE(leftOut.streams.empty()) << c.name;
    }
    // Page 2's content is object 5, written right after object 4, so its text must come through
    // whatever end was chosen for object 4.
    auto t2 = (*r)->Page(2).GetPlainText();
    ASSERT_TRUE(t2.ok()) << c.name;
    EXPECT_EQ(*t2, "\ntwo") << c.name;
  }
}

TEST(Streams, RawBytesLimits) {
  struct Case {
    int64_t length;
    int64_t limit;
    std::string err;
  };
  // A limit of 0 means no limit, so 101 bytes pass with it, while a 101-byte stream over a 100
  // limit fails and returns nothing.
  const std::vector<Case> cases = {
      {100, 100, ""}, {101, 100, "stream is 101 bytes, over the 100 limit"}, {101, 0, ""}, {0, 10, ""}};
  for (const auto& c : cases) {
    PdfBuilder b = basicBody();
    std::string data(static_cast<size_t>(c.length), 'x');
    // RawBytes returns the stored bytes: the expected result is the plain 'x' data even though the
    // dictionary names FlateDecode.
    b.obj(5, "<< /Length " + std::to_string(c.length) + " /Filter /FlateDecode >>\nstream\n" + data +
                 "\nendstream");
    auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R /S 5 0 R"));
    ASSERT_TRUE(r);
    platform::Status st;
    std::string got = (*r)->Trailer().Key("S").RawBytes(c.limit, &st);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.err) << c.length;
    EXPECT_EQ(got, c.err.empty() ? data : "") << c.length;
  }
}

TEST(Streams, RawBytesShortReadKeepsTheBytes) {
  // The stream's Length runs past the end of the file: what the file holds comes back with the
  // short-read error.
  PdfBuilder b = basicBody();
  // The object has no endstream or endobj, so the file after "abc" is the table and the trailer,
  // all inside the 100000-byte Length.
  b.obj(5, "<< /Length 100000 >>\nstream\nabc");
  std::string f = b.finishTable("/Root 1 0 R /S 5 0 R");
  auto r = NewReaderFromBytes(f);
  ASSERT_TRUE(r) << r.error().message();
  platform::Status st;
  std::string got = (*r)->Trailer().Key("S").RawBytes(0, &st);
  // The 7 skips "stream\n": every byte from the data's start to the file's end is returned.
  EXPECT_EQ(got, f.substr(f.find("stream\nabc") + 7));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unexpected EOF");
}

TEST(Values, AccessorsOnWrongKinds) {
  Value real(nullptr, objptr{}, 3.5);
  Value integer(nullptr, objptr{}, int64_t{3});
  // A real asked for as an integer gives 0, while an integer asked for as a real is converted.
  EXPECT_EQ(real.Int64(), 0);
  EXPECT_EQ(integer.Float64(), 3.0);
  auto arr = std::make_shared<array>();
  arr->v.push_back(int64_t{1});
  Value a(nullptr, objptr{}, arrayPtr(arr));
  auto d = std::make_shared<dict>();
  d->m["B"] = name{"x"};
  d->m["A"] = true;
  Value dv(nullptr, objptr{}, dictPtr(d));
  // Key on an array and Index on a dictionary give null; Len counts only array elements, so the
  // dictionary's is 0.
  EXPECT_TRUE(a.Key("A").IsNull());
  EXPECT_TRUE(dv.Index(0).IsNull());
  EXPECT_EQ(dv.Len(), 0);
  EXPECT_EQ(a.Len(), 1);
  EXPECT_EQ(a.Index(0).Int64(), 1);
  EXPECT_TRUE(a.Index(1).IsNull());
  EXPECT_TRUE(a.Index(-1).IsNull());
  // Keys come back sorted, though B was inserted first.
  EXPECT_EQ(dv.Keys(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(dv.Key("B").Name(), "x");
  EXPECT_EQ(dv.Kind(), KindDict);
  EXPECT_EQ(Value().Kind(), KindNull);
  // A keyword has no value kind of its own and reports as null.
  EXPECT_EQ(Value(nullptr, objptr{}, keyword{"BT"}).Kind(), KindNull);
}

TEST(Values, Text) {
  struct Case {
    std::string raw;
    std::string text;
    std::string utf16;
  };
  const std::vector<Case> cases = {
      {std::string("\xFE\xFF\x00\x41", 4), "A",
       "\xEF\xBB\xBF"
       "A"},
      {std::string("\xFE\xFF\x00", 3), std::string("\xFE\xFF\x00", 3), ""},
      {"\xFE\xFF\x41",
       "\xC3\xBE\xC3\xBF"
       "A",
       ""},
      {"\x80", "\xE2\x80\xA2", ""},
      {"plain", "plain", ""},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80", "\xEF\xBB\xBF\xF0\x9F\x98\x80"},
      {"\xFE\xFF\xD8\x3D", "\xEF\xBF\xBD", "\xEF\xBB\xBF\xEF\xBF\xBD"},
  };
  // Each raw string is read both ways; an empty utf16 column means TextFromUTF16 gives an empty
  // string for that input.
  for (const auto& c : cases) {
    Value v(nullptr, objptr{}, c.raw);
    EXPECT_EQ(v.Text(), c.text) << c.raw;
    EXPECT_EQ(v.TextFromUTF16(), c.utf16) << c.raw;
  }
}

}  // namespace
}  // namespace pdf

namespace pdf {
namespace {

using testing::PdfBuilder;

// Two sections; `edit` changes the older one in place (same length) or the newest trailer.
std::string twoSections(bool streams, int64_t olderSize = -1, int64_t newerSize = -1) {
  PdfBuilder b = basicBody();
  // Only the stream form passes the sizes on; table sections ignore both.
  if (streams)
    b.finishStream(9, "/Root 1 0 R", false, olderSize);
  else
    b.finishTable("/Root 1 0 R");
  // Rewriting the catalog gives the newer section an object to list.
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  return streams ? b.finishStream(10, "/Root 1 0 R", false, newerSize) : b.finishTable("/Root 1 0 R");
}

std::string setNewestPrev(std::string f, int64_t value) {
  // Replaces the digits after the last "/Prev ", which lie in the newest trailer; for text "/Prev
  // 1234 " and value 9 the result reads "/Prev 9 ".
  size_t p = f.rfind("/Prev ") + 6;
  size_t e = p;
  while (e < f.size() && f[e] >= '0' && f[e] <= '9') e++;
  f.replace(p, e - p, std::to_string(value));
  return f;
}

// Two sections whose older one's Prev leads back to the newest.
std::string olderPointsBack(bool streams) {
  PdfBuilder b = basicBody();
  // The padding takes 16 bytes, the length of "/Prev " plus ten digits, so the older trailer can
  // later name the newest section's offset without moving any later byte.
  const std::string pad = "/Padd 0000000000";
  if (streams)
    b.finishStream(9, "/Root 1 0 R " + pad);
  else
    b.finishTable("/Root 1 0 R " + pad);
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string f = streams ? b.finishStream(10, "/Root 1 0 R") : b.finishTable("/Root 1 0 R");
  // The newest section's offset is known only once it is written, so it is read back from the
  // final startxref line.
  size_t startxref = f.rfind("startxref\n") + 10;
  int64_t newest = std::stoll(f.substr(startxref, f.find('\n', startxref) - startxref));
  char prev[32];
  snprintf(prev, sizeof prev, "/Prev %010lld", static_cast<long long>(newest));
  f.replace(f.find(pad), pad.size(), prev);
  return f;
}

TEST(Open, PrevChains) {
  std::string tables = twoSections(false);
  std::string streams = twoSections(true);
  // Replaces the first occurrence, which lies in the older section because that section comes
  // first in the file.
  auto firstAfter = [](std::string f, const std::string& what, const std::string& with) {
    f.replace(f.find(what), what.size(), with);
    return f;
  };
  int64_t catalogAt = static_cast<int64_t>(tables.find("1 0 obj"));
  // rfind of "\nxref\n" plus 1 is the newest table's keyword, so a Prev equal to it points the
  // section at itself.
  int64_t newestTable = static_cast<int64_t>(tables.rfind("\nxref\n") + 1);
  // The newest cross-reference stream is object 10.
  int64_t newestStream = static_cast<int64_t>(streams.rfind("10 0 obj"));
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Prev targets are checked for the right kind of section and for loops, direct or through the
  // older section. For streams, they are also checked for an older Size larger than the newest one
  // (50 against 11 here).
  const std::vector<Case> cases = {
      {"tables", tables, ""},
      {"streams", streams, ""},
      {"table Prev not at xref", setNewestPrev(tables, catalogAt),
       "malformed PDF: xref Prev does not point to xref"},
      {"older table without trailer", firstAfter(tables, "trailer\n<<", "trailer\n42"),
       "malformed PDF: xref Prev table not followed by trailer dictionary"},
      {"table Prev to itself", setNewestPrev(tables, newestTable), "malformed PDF: xref Prev loop"},
      {"older table Prev back to the newest", olderPointsBack(false), "malformed PDF: xref Prev loop"},
      {"stream Prev not at a stream", setNewestPrev(streams, catalogAt),
       "malformed PDF: xref prev stream not found: {1 0 obj}<</Pages 2 0 R /Type /Catalog>>"},
      {"older stream not XRef", firstAfter(streams, "/Type /XRef", "/Type /XRex"),
       "malformed PDF: xref prev stream does not have type XRef"},
      {"older stream larger", twoSections(true, 50, 11),
       "malformed PDF: xref prev stream larger than last stream"},
      {"older stream without W", firstAfter(streams, "/W [", "/X ["),
       "malformed PDF: reading xref prev stream: xref stream missing W array"},
      {"stream Prev to itself", setNewestPrev(streams, newestStream), "malformed PDF: xref Prev loop"},
      {"older stream Prev back to the newest", olderPointsBack(true), "malformed PDF: xref Prev loop"},
      {"odd Index",
       [&] {
         std::string f = streams;
         f.replace(f.rfind("/Index ["), 8, "/Index [7 ");
         return f;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    // An odd Index is checked by prefix, because the message goes on to list the whole array;
    // rfind(prefix, 0) == 0 holds only when the message starts with that prefix.
    if (c.name == "odd Index") {
      // The newest stream's Index gains an element: odd count.
      auto r = NewReaderFromBytes(c.data);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind("malformed PDF: invalid Index array [7 ", 0), 0u)
          << r.error().message();
      continue;
    }
    EXPECT_EQ(openError(c.data), want) << c.name;
  }
}

TEST(Open, StreamFieldWidths) {
  // W [0 2 1]: no type field, so every entry is type 1.
  std::string f = "%PDF-1.5\n";
  std::vector<int64_t> offs;
  // offs holds the offsets of objects 1 and 2 in order, matching /Index [1 2].
  offs.push_back(static_cast<int64_t>(f.size()));
  f += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  offs.push_back(static_cast<int64_t>(f.size()));
  f += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
  int64_t xref = static_cast<int64_t>(f.size());
  std::string data;
  // Each entry is three bytes: a two-byte big-endian offset, then a one-byte field of 0. Object 1
  // starts right after the 9-byte header, so its entry is 0x00 0x09 0x00.
  for (int64_t o : offs) {
    data.push_back(static_cast<char>(o >> 8));
    data.push_back(static_cast<char>(o & 0xFF));
    data.push_back('\0');
  }
  // The cross-reference stream is object 3, carries /Root itself, and is where startxref points;
  // there is no table and no trailer keyword.
  f += "3 0 obj\n<< /Type /XRef /Size 3 /Index [1 2] /W [0 2 1] /Root 1 0 R /Length " +
       std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  auto r = NewReaderFromBytes(f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Trailer().Key("Root").Key("Type").Name(), "Catalog");
  EXPECT_EQ((*r)->NumPage(), 0);
}

TEST(Open, HybridXRefStmIsNotRead) {
  PdfBuilder b = basicBody();
  b.obj(6, "(listed in the table)");
  // /XRefStm 0 names a second cross-reference at offset 0, yet the open succeeds on the table
  // alone: object 6 is found, and object 7, listed nowhere, is null.
  std::string f = b.finishTable("/Root 1 0 R /A 6 0 R /B 7 0 R /XRefStm 0");
  auto r = NewReaderFromBytes(f);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Trailer().Key("A").Text(), "listed in the table");
  EXPECT_TRUE((*r)->Trailer().Key("B").IsNull());
}

}  // namespace
}  // namespace pdf

namespace pdf {
namespace {

TEST(Open, FileErrors) {
  // A path that does not exist reports the not-found kind, so callers can tell it from a malformed
  // file.
  auto r = Open("/nonexistent/x.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open /nonexistent/x.pdf: no such file or directory");
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::kNotFound);
  // Only regular files are read: a folder, a named pipe with no writer (which would block a
  // plain open) and a device are refused at once.
  platform::TempDir tmp("pdf-open-test");
  std::string fifo = tmp.Join("pipe.pdf");
  // mkfifo with mode 0600 makes a pipe that nothing writes to.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The test-data folder, the pipe and /dev/zero each fail with the same message, before any read.
  for (const std::string& path : {std::string(CORVALEN_TESTDATA_DIR), fifo, std::string("/dev/zero")}) {
    auto other = Open(path);
    ASSERT_FALSE(other) << path;
    EXPECT_EQ(other.error().message(), "open " + path + ": not a regular file");
  }
  // A regular file from the test data opens with one page.
  auto plain = Open(std::string(CORVALEN_TESTDATA_DIR) + "/plain.pdf");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)->NumPage(), 1);
}

}  // namespace
}  // namespace pdf
