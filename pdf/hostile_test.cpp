// Small hostile pages: each must be read in bounded time and memory by every reader of a page
// (plain text, positioned content, rows), whatever its content asks for.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pdf/content.h"
#include "pdf/docbudget.h"
#include "pdf/font.h"
#include "pdf/page.h"
#include "pdf/plaintext.h"
#include "pdf/ps.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"

namespace pdf {
namespace {

// What one run of a case gave, read back from the child process that ran it.
struct Outcome {
  std::string result;
  double cpuSeconds = 0;  // the processor time the child took (user and system)
  long peakKB = 0;        // the child's peak resident memory
};

// Runs `fn` in a child process with a deadline, so that a case that hangs fails instead of
// holding the test run, and the child's processor time and peak memory can be read. Nothing when
// the deadline passed or the child died.
std::optional<Outcome> runBounded(const std::function<std::string()>& fn, int deadlineSeconds = 20) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string r = fn();
    size_t off = 0;
    while (off < r.size()) {
      ssize_t k = write(fds[1], r.data() + off, r.size() - off);
      if (k <= 0) break;
      off += static_cast<size_t>(k);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  bool timedOut = false;
  for (;;) {
    double left =
        deadlineSeconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buf[4096];
    ssize_t k = read(fds[0], buf, sizeof buf);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  Outcome o;
  o.result = std::move(out);
  o.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  o.peakKB = ru.ru_maxrss;
  return o;
}

// A one-page document: its content stream (compressed), font F1 and the extra objects given.
std::unique_ptr<Reader> page(const std::string& content, const std::string& font,
                             const std::vector<std::pair<uint32_t, std::string>>& objs = {},
                             const std::vector<std::pair<uint32_t, std::string>>& streams = {},
                             const std::string& xobjects = "") {
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> /XObject << " + xobjects +
               " >> >> /Contents 4 0 R >>");
  b.stream(4, "", content, true);
  b.obj(5, font);
  for (const auto& [n, body] : objs) b.obj(n, body);
  for (const auto& [n, data] : streams) b.stream(n, "", data, true);
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(*r) : nullptr;
}

// Every page reader over page 1: the plain text (or its error), the number of positioned glyphs
// (or "failed") and the number of rows.
std::string readAll(const Reader& r) {
  Page p = r.Page(1);
  std::string out;
  auto t = p.GetPlainText();
  out += "text=" + (t.ok() ? *t : "error " + t.error().message());
  try {
    out += " glyphs=" + std::to_string(p.Content().Text.size());
  } catch (const std::exception&) {
    out += " glyphs=failed";
  }
  auto rows = p.GetTextByRow();
  out += " rows=" + (rows.ok() ? std::to_string(rows->size()) : "error");
  return out;
}

constexpr const char* kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// Every case stays well below these in a child process (the bounds only have to tell a fixed
// case from the fault: minutes and gigabytes). The time is the child's processor time, which a
// machine busy with other builds and tests does not stretch; a fixed case takes well under a
// second of it. The child's peak memory is recorded as the case's "peak_kib" property, which
// bench/test_memory.py holds to its target.
constexpr double kSeconds = 30;

// Whole documents whose every page shares one bomb: the faults took from 46 s to minutes on an
// idle machine, the fixed cases a few seconds.
constexpr double kDocumentSeconds = 40;
// For documents that decode a few gigabytes on purpose (the document budget's own cases).
constexpr double kDecodingSeconds = 180;

void expectBounded(const std::string& name, const std::function<std::string()>& fn, const std::string& want,
                   double seconds = kSeconds) {
  // The wall deadline only ends a hang: ten times the processor time allowed, however busy the
  // machine, within the test's own timeout.
  auto o = runBounded(fn, static_cast<int>(std::min(10 * seconds, 480.0)));
  ASSERT_TRUE(o.has_value()) << name << ": no answer (the child died or missed the deadline)";
  EXPECT_EQ(o->result, want) << name;
  EXPECT_LT(o->cpuSeconds, seconds) << name;
  ::testing::Test::RecordProperty("peak_kib " + name, std::to_string(o->peakKB));
}

// Runs `fn` on a thread with a 256 KiB stack (a 32nd of the usual 8 MiB), so that a walk whose
// depth the file sets overflows it at once instead of only at file sizes no test should make.
// Meant for the child of runBounded: an overflow kills the child and fails the case there.
std::string onSmallStack(const std::function<std::string()>& fn) {
  struct job {
    const std::function<std::string()>* fn;
    std::string out;
  } j{&fn, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto body = [](void* p) -> void* {
    auto* jp = static_cast<job*>(p);
    jp->out = (*jp->fn)();
    return nullptr;
  };
  if (pthread_create(&t, &attr, body, &j) != 0) return "no thread";
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return j.out;
}

// ASCII base-85 of the bytes, in groups of five digits ('z' for four zero bytes) and the "~>"
// end.
std::string ascii85(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 4) {
    size_t n = std::min<size_t>(4, data.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) v = v << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    if (n == 4 && v == 0) {
      out += 'z';
      continue;
    }
    char d[5];
    for (int k = 4; k >= 0; k--, v /= 85) d[k] = static_cast<char>('!' + v % 85);
    out.append(d, n + 1);
  }
  return out + "~>";
}

// The text of page 1 (or its error) of the document, read and then closed on a small stack.
std::string textOnSmallStack(const std::string& file) {
  return onSmallStack([&] {
    auto r = NewReaderFromBytes(file);
    if (!r.ok()) return "open error " + r.error().message();
    auto t = (*r)->Page(1).GetPlainText();
    std::string out = t.ok() ? "text=" + *t : "error " + t.error().message();
    r->reset();
    return out;
  });
}

TEST(HostilePages, FilterChainsAreCapped) {
  // A content stream through n filters of one kind; "fake" leaves the data as it is, so only
  // setting the chain up and its first reads can tell.
  auto chain = [](const std::string& filter, int n, bool fake) {
    std::string data = "BT /F1 12 Tf (chained) Tj ET";
    std::string names;
    for (int i = 0; i < n; i++) {
      if (!fake) data = filter == "ASCII85Decode" ? ascii85(data) : testing::flate(data);
      names += "/" + filter + " ";
    }
    testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
    b.stream(4, "/Filter [" + names + "]", data);
    b.obj(5, kHelvetica);
    return b.finishTable("/Root 1 0 R");
  };
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"32 ascii85", chain("ASCII85Decode", 32, false), "text=\nchained"},
      {"32 flate", chain("FlateDecode", 32, false), "text=\nchained"},
      {"33 flate", chain("FlateDecode", 33, false), "error stream has 33 filters, over the 32 limit"},
      {"2000 ascii85", chain("ASCII85Decode", 2000, true),
       "error stream has 2000 filters, over the 32 limit"},
  };
  for (const auto& c : cases)
    expectBounded(
        c.name, [&] { return textOnSmallStack(c.file); }, c.want);
}

TEST(HostilePages, ALimitReachedIsToldFromDamage) {
  // A page that fails on one of the reader's limits says so by its error's kind (a renderer
  // would meet the same content); a damaged page does not.
  auto page = [](const std::string& filters, const std::string& data) {
    testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
    b.stream(4, "/Filter [" + filters + "]", data);
    return b.finishTable("/Root 1 0 R");
  };
  std::string layered = "0 0 m 10 10 l S", flates;
  for (int i = 0; i < 33; i++) {
    layered = testing::flate(layered);
    flates += "/FlateDecode ";
  }
  struct Case {
    std::string name;
    std::string file;
    bool overALimit;
  };
  const std::vector<Case> cases = {
      {"33 filters", page(flates, layered), true},
      {"unknown filter", page("/NoSuchFilter", "0 0 m S"), false},
      {"broken flate", page("/FlateDecode", "not deflated at all"), false},
  };
  for (const auto& c : cases) {
    auto r = NewReaderFromBytes(c.file);
    ASSERT_TRUE(r.ok()) << c.name;
    auto t = (*r)->Page(1).GetPlainText();
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(platform::Is(t.error(), platform::ErrorKind::kTooLarge), c.overALimit)
        << c.name << ": " << t.error().message();
  }
}

TEST(HostilePages, DeepPageTreesAreWalkedAndFreedWithoutRecursion) {
  // Pages nodes nested 30,000 deep above one page: looking the page up keeps every node, and
  // closing the document frees them.
  constexpr uint32_t kDepth = 30000;
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 10 0 R >>");
  for (uint32_t i = 0; i < kDepth; i++) {
    uint32_t n = 10 + i;
    b.obj(n, "<< /Type /Pages /Kids [" + std::to_string(n + 1) + " 0 R] /Count 1 >>");
  }
  b.obj(10 + kDepth, "<< /Type /Page /Parent " + std::to_string(9 + kDepth) +
                         " 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  b.stream(4, "", "BT /F1 12 Tf (deep) Tj ET");
  b.obj(5, kHelvetica);
  std::string file = b.finishTable("/Root 1 0 R");
  expectBounded(
      "deep page tree", [&] { return textOnSmallStack(file); }, "text=\ndeep");
}

TEST(HostilePages, FormsPaintingFormsHaveATotalBudget) {
  // Ten nested forms, each painting the next six times: 6^10 paints of the innermost one. The
  // page paints at most kMaxFormPaints forms in total, so the innermost text appears a bounded
  // number of times.
  std::vector<std::pair<uint32_t, std::string>> forms;
  std::string xobjects;
  for (uint32_t k = 1; k <= 10; k++)
    xobjects += "/X" + std::to_string(k) + " " + std::to_string(20 + k) + " 0 R ";
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources 9 0 R /Contents 4 0 R >>");
  b.obj(9, "<< /Font << /F1 5 0 R >> /XObject << " + xobjects + " >> >>");
  b.stream(4, "", "BT /F1 12 Tf ET /X1 Do");
  b.obj(5, kHelvetica);
  for (uint32_t k = 1; k <= 10; k++) {
    std::string body;
    if (k < 10) {
      for (int i = 0; i < 6; i++) body += "/X" + std::to_string(k + 1) + " Do\n";
    } else {
      body = "BT /F1 12 Tf (x) Tj ET";
    }
    b.stream(20 + k, "/Type /XObject /Subtype /Form /Resources 9 0 R", body);
  }
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r.ok());
  auto run = [&] {
    Page p = (*r)->Page(1);
    auto t = p.GetPlainText();
    size_t xs = 0;
    if (t.ok()) {
      for (char c : *t) xs += c == 'x';
    }
    size_t glyphs = p.Content().Text.size();
    return std::to_string(xs) + " " + std::to_string(glyphs);
  };
  // Of the first kMaxFormPaints paints, in the order they happen, 8328 are of the innermost form.
  expectBounded("nested forms", run, "8328 8328");
}

// A TrueType program holding only a cmap table whose format-4 subtable has `segments` segments,
// each covering every code.
std::string trueTypeWithWideSegments(uint16_t segments) {
  const auto u16 = pdf::testing::putU16;
  std::string sub;
  u16(sub, 4);
  u16(sub, 0);  // length (not read)
  u16(sub, 0);
  u16(sub, segments * 2);
  u16(sub, 0);
  u16(sub, 0);
  u16(sub, 0);
  for (uint32_t i = 0; i < segments; i++) u16(sub, 0xFFFE);  // end codes
  u16(sub, 0);
  for (uint32_t i = 0; i < segments; i++) u16(sub, 0);  // start codes
  for (uint32_t i = 0; i < segments; i++) u16(sub, 1);  // deltas
  for (uint32_t i = 0; i < segments; i++) u16(sub, 0);  // range offsets
  return pdf::testing::trueTypeWithCmap(sub);
}

TEST(HostilePages, TrueTypeCmapSegmentsAreWalkedOnce) {
  auto r =
      page("BT /F1 12 Tf <00420043> Tj ET",
           "<< /Type /Font /Subtype /Type0 /BaseFont /T /Encoding /Identity-H /DescendantFonts [<< /Subtype "
           "/CIDFontType2 /FontDescriptor << /FontFile2 6 0 R >> >>] >>",
           {}, {{6, trueTypeWithWideSegments(32767)}});
  ASSERT_TRUE(r);
  // Glyph id 0x42 is code 0x41 (delta 1): the first segment decides every code.
  expectBounded(
      "wide cmap segments", [&] { return readAll(*r); }, "text=\nAB glyphs=2 rows=1");
}

TEST(HostilePages, ToUnicodeRangesAreSearchedNotScanned) {
  // Three hundred thousand ranges (the map keeps the first kMaxCmapEntries), and a string of codes that none
  // of them holds, so every lookup would scan them all.
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <0000> "
      "<FFFF> endcodespacerange\n300000 beginbfrange\n";
  for (int i = 0; i < 300000; i++) cmap += "<0001> <0001> <0041>\n";
  cmap += "endbfrange\n1 beginbfrange <0002> <0003> <0061> endbfrange\nendcmap end end";
  // Distinct codes, so that no lookup can reuse an earlier answer.
  std::string shown;
  char code[8];
  for (int i = 0; i < 20000; i++) {
    snprintf(code, sizeof code, "%04X", 0x4000 + i);
    shown += code;
  }
  auto r = page("BT /F1 12 Tf <00010002" + shown + "0003> Tj ET",
                "<< /Type /Font /Subtype /Type0 /BaseFont /T /Encoding /Identity-H /ToUnicode 6 0 R >>", {},
                {{6, cmap}});
  ASSERT_TRUE(r);
  auto run = [&] {
    auto t = r->Page(1).GetPlainText();
    if (!t.ok()) return t.error().message();
    // The one-entry block came after the cap, so 0002 and 0003 have no entry.
    return t->substr(0, 2) + " " + std::to_string(t->size());
  };
  expectBounded("many ranges", run, "\nA " + std::to_string(2 + 3 * 20002));
}

TEST(HostilePages, FontsThatSayTooMuchCostOnlyWhatTheySay) {
  // Five million widths: past the array cap the widths are cut, and the page reads.
  std::string widths = "[";
  for (int i = 0; i < 5000000; i++) widths += "500 ";
  widths += "]";
  auto wide =
      page("BT /F1 12 Tf 72 700 Td (Hello) Tj ET",
           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /Widths " + widths + " >>");
  ASSERT_TRUE(wide);
  expectBounded(
      "five million widths",
      [&] {
        auto t = wide->Page(1).GetPlainText();
        if (!t.ok()) return t.error().message();
        pdf::Font f = wide->Page(1).Font("F1");
        return *t + " " + std::to_string(static_cast<int>(f.Width('H')));
      },
      "\nHello 500");

  // A range whose destination is a megabyte: refused, so its codes read as unmapped.
  std::string dst(2 << 20, '0');
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <00> <FF> "
      "endcodespacerange\n1 beginbfrange <20> <7E> <" +
      dst + "> endbfrange\n1 beginbfchar <41> <0041> endbfchar\nendcmap end end";
  std::string shown(100000, 'B');
  auto huge = page("BT /F1 12 Tf (A" + shown + ") Tj ET",
                   "<< /Type /Font /Subtype /Type1 /BaseFont /T /ToUnicode 6 0 R >>", {}, {{6, cmap}});
  ASSERT_TRUE(huge);
  expectBounded(
      "megabyte destination",
      [&] {
        auto t = huge->Page(1).GetPlainText();
        if (!t.ok()) return t.error().message();
        return t->substr(0, 3) + " " + std::to_string(t->size());
      },
      "\nAB " + std::to_string(2 + 100000));
}

// 16,000 inline images whose /L points past the rest of the stream (16 MiB, the most that is
// held): each image's end is found in one pass over its own bytes, not by reading the rest of
// the stream again for every image.
TEST(HostilePages, InlineImagesThatLieAboutTheirLengthCostTheirBytes) {
  std::string content;
  for (int i = 0; i < 16000; i++)
    content += i % 2 ? "BI /W 1 /H 1 /L 16777216 ID\nx\nEI\n" : "BI /L 9000 ID\nyz\nEI\n";
  content += "BT /F1 12 Tf (end) Tj ET";
  expectBounded(
      "lying inline images",
      [&] {
        auto r = page(content, kHelvetica);
        return r ? readAll(*r) : std::string("open error");
      },
      "text=\nend glyphs=3 rows=1");
}

TEST(HostilePages, UnmatchedSavesAreCapped) {
  // A million "q" with no "Q": states deeper than kMaxStateDepth are not saved, as an unmatched
  // "Q" is not restored.
  std::string content;
  for (int i = 0; i < 1000000; i++) content += "q ";
  content += "BT /F1 12 Tf (a) Tj ET";
  auto r = page(content, kHelvetica);
  ASSERT_TRUE(r);
  expectBounded(
      "a million q", [&] { return readAll(*r); }, "text=\na glyphs=1 rows=1");
}

TEST(HostilePages, DeepOperandsAreCapped) {
  // One TJ operand whose elements are arrays nested 999 deep: far more objects than any page
  // needs. The operand is dropped piece by piece and the page goes on.
  std::string deep = std::string(999, '[') + std::string(999, ']');
  std::string content = "BT /F1 12 Tf [";
  for (int i = 0; i < 5000; i++) content += deep;
  content += "] TJ ET BT (after) Tj ET";
  auto r = page(content, kHelvetica);
  ASSERT_TRUE(r);
  auto run = [&] {
    std::string s = readAll(*r);
    return s.substr(s.find("after"));
  };
  expectBounded("deep TJ operand", run, "after glyphs=5 rows=1");
}

TEST(HostilePages, NoControlCharactersReachTheText) {
  struct Case {
    std::string name;
    std::string font;
    std::string shown;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A predefined UTF-16 CMap decodes as UTF-16, so its zero high bytes never read as NULs.
      {"utf16 map", "<< /Type /Font /Subtype /Type0 /BaseFont /M /Encoding /UniJIS-UTF16-H >>", "<00480069>",
       "text=\nHi glyphs=2 rows=1"},
      // An encoding that keeps the bytes: NULs and other controls are dropped, CR is a line feed.
      {"bytes kept", "<< /Type /Font /Subtype /Type1 /BaseFont /S /Encoding /StandardEncoding >>",
       "<00410142000D43>", "text=\nAB\nC glyphs=7 rows=1"},
  };
  for (const auto& c : cases) {
    auto r = page("BT /F1 12 Tf " + c.shown + " Tj ET", c.font);
    ASSERT_TRUE(r);
    EXPECT_EQ(readAll(*r), c.want) << c.name;
  }
}

// The plain text of every page the document claims, tallied: how many pages read as each
// text or error, in the order first met ("text=p x2000").
std::string tallyPages(const Reader& r) {
  std::vector<std::pair<std::string, int>> seen;
  int64_t n = r.NumPage();
  for (int64_t i = 1; i <= n; i++) {
    Page p = r.Page(i);
    std::string k = "null";
    if (!p.V.IsNull()) {
      auto t = p.GetPlainText();
      k = t.ok() ? "text=" + *t : "error " + t.error().message();
    }
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == k; });
    if (it == seen.end()) {
      seen.emplace_back(k, 1);
    } else {
      it->second++;
    }
  }
  std::string out;
  for (const auto& [k, c] : seen) out += (out.empty() ? "" : "; ") + k + " x" + std::to_string(c);
  return out;
}

// A document of `pages` pages that all have the same Resources object 9 and Contents object 4,
// with the extra objects and streams given (stream entries before the data).
std::string sharedPages(int pages, const std::string& resources, const std::string& content,
                        const std::vector<std::pair<uint32_t, std::string>>& objs,
                        const std::vector<std::tuple<uint32_t, std::string, std::string>>& streams,
                        const std::string& contentEntries = "") {
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(100 + i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; i++)
    b.obj(static_cast<uint32_t>(100 + i), "<< /Type /Page /Parent 2 0 R /Resources 9 0 R /Contents 4 0 R >>");
  b.obj(9, resources);
  b.stream(4, contentEntries, content);
  for (const auto& [n, body] : objs) b.obj(n, body);
  for (const auto& [n, entries, data] : streams) b.stream(n, entries, data);
  return b.finishTable("/Root 1 0 R");
}

// Inflates to `prefix` and then `gib` GiB of zero bytes (white space to the tokenizer), through
// two Flate filters.
constexpr const char* kTwoFlates = "/Filter [/FlateDecode /FlateDecode]";
std::string zeroBomb(const std::string& prefix, uint64_t gib) {
  return testing::flate(testing::flateFilled(prefix, '\0', gib << 30));
}

// Reads every page of `file` in a child process under a 1 GiB address-space cap, expecting
// `want` within the bounds of expectBounded.
void expectPagesBounded(const std::string& name, const std::string& file, const std::string& want,
                        double seconds = kDocumentSeconds) {
  expectBounded(
      name,
      [&] {
        rlimit lim{size_t{1} << 30, size_t{1} << 30};
        setrlimit(RLIMIT_AS, &lim);
        auto r = NewReaderFromBytes(file);
        if (!r.ok()) return "open error " + r.error().message();
        return tallyPages(**r);
      },
      want, seconds);
}

TEST(HostileDocuments, SharedBombsCostOneBomb) {
  std::string helveticaWith = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 6 0 R >>";
  // 2,000 pages, each with a font object of its own that names one ToUnicode stream of 10 GiB:
  // the map is read once, and every page reads through it (a map without entries leaves the
  // font's own codes).
  {
    testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < 2000; i++) kids += std::to_string(100 + 2 * i) + " 0 R ";
    b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count 2000 >>");
    for (int i = 0; i < 2000; i++) {
      uint32_t n = static_cast<uint32_t>(100 + 2 * i);
      b.obj(n, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 " + std::to_string(n + 1) +
                   " 0 R >> >> /Contents 4 0 R >>");
      b.obj(n + 1, helveticaWith);
    }
    b.stream(4, "", "BT /F1 12 Tf (p) Tj ET");
    b.stream(6, kTwoFlates, zeroBomb("", 10));
    std::string file = b.finishTable("/Root 1 0 R");
    expectPagesBounded("shared ToUnicode bomb", file, "text=\np x2000");
  }
  // 500 pages whose one content stream inflates to 10 GiB: the first page reads it to the
  // stream's cap; the others are told at once that it is over it.
  expectPagesBounded("shared content bomb",
                     sharedPages(500, "<< /Font << /F1 5 0 R >> >>", zeroBomb("BT /F1 12 Tf (x) Tj ET ", 10),
                                 {{5, kHelvetica}}, {}, kTwoFlates),
                     "text=\nx x1; error content stream 4 0 R is over the 268435456-byte limit x499");
  // 2,000 pages painting ten levels of forms that each paint the next six times: the first page
  // paints its 10,000 forms; the forms that ran it out are not painted again.
  {
    std::string xobjects;
    for (uint32_t k = 1; k <= 10; k++)
      xobjects += "/X" + std::to_string(k) + " " + std::to_string(20 + k) + " 0 R ";
    std::vector<std::tuple<uint32_t, std::string, std::string>> forms;
    for (uint32_t k = 1; k <= 10; k++) {
      std::string body = "BT /F1 12 Tf (x) Tj ET";
      if (k < 10) {
        body.clear();
        for (int i = 0; i < 6; i++) body += "/X" + std::to_string(k + 1) + " Do\n";
      }
      forms.emplace_back(20 + k, "/Type /XObject /Subtype /Form /Resources 9 0 R", body);
    }
    std::string file = sharedPages(2000, "<< /Font << /F1 5 0 R >> /XObject << " + xobjects + " >> >>",
                                   "/X1 Do", {{5, kHelvetica}}, forms);
    expectBounded(
        "shared nested forms",
        [&] {
          auto r = NewReaderFromBytes(file);
          if (!r.ok()) return std::string("open error");
          size_t xs = 0;
          for (int64_t i = 1; i <= (*r)->NumPage(); i++) {
            auto t = (*r)->Page(i).GetPlainText();
            if (t.ok()) xs += static_cast<size_t>(std::count(t->begin(), t->end(), 'x'));
          }
          return std::to_string(xs);
        },
        "8328", kDocumentSeconds);
  }
}

// A document of `pages` pages, page k with its own content stream (object 200 + k) made by
// `content`, all with the one font F1.
std::string ownContentPages(int pages, const std::function<std::string(int)>& content,
                            const std::string& entries) {
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(100 + i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  b.obj(5, kHelvetica);
  for (int i = 0; i < pages; i++) {
    b.obj(static_cast<uint32_t>(100 + i),
          "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> "
          "/Contents " +
              std::to_string(200 + i) + " 0 R >>");
    b.stream(static_cast<uint32_t>(200 + i), entries, content(i + 1));
  }
  return b.finishTable("/Root 1 0 R");
}

TEST(HostileDocuments, TheDocumentBudgetNeverTakesASmallPage) {
  // Every byte budget a sixteenth of its size, so the bombs below decode megabytes: the rules
  // are the same at any scale.
  const int shift = 4;
  internal::SetByteBudgetShiftForTest(shift);
  const std::string cap = std::to_string(budgetBytes(kMaxContentBytes));
  const std::string budget = std::to_string(budgetBytes(kMaxDocumentContentBytes));
  // 40 pages whose content arrays name one shared stream of 10 GiB (scaled) after a small one:
  // the first page reads it to its cap, and the others are told at once (it was paid for on
  // every page).
  {
    testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < 40; i++) kids += std::to_string(100 + i) + " 0 R ";
    b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count 40 >>");
    for (int i = 0; i < 40; i++)
      b.obj(static_cast<uint32_t>(100 + i),
            "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents [4 0 R 6 0 R] >>");
    b.obj(5, kHelvetica);
    b.stream(4, "", "BT /F1 12 Tf (x) Tj ET");
    b.stream(6, kTwoFlates, testing::flate(testing::flateFilled("", '\0', (uint64_t{10} << 30) >> shift)));
    expectPagesBounded("shared bomb in content arrays", b.finishTable("/Root 1 0 R"),
                       "text=\nx x1; error content stream 6 0 R is over the " + cap + "-byte limit x39");
  }
  // Twelve pages, each with its own copy of one stream of 250 MiB (scaled): each copy reads on
  // its page, and the document pays for it once, so no page runs the document's budget out.
  const std::string copy =
      testing::flate(testing::flateFilled("BT /F1 12 Tf (x) Tj ET ", '\0', (uint64_t{250} << 20) >> shift));
  expectPagesBounded("copies of one stream",
                     ownContentPages(
                         12, [&](int) { return copy; }, kTwoFlates),
                     "text=\nx x12", kDecodingSeconds);
  // Eleven different streams of 256 MiB (scaled) run the document's budget out; the small page
  // after them still reads.
  expectPagesBounded(
      "a small page after the budget ran out",
      ownContentPages(
          12,
          [&](int k) {
            if (k == 12) return testing::flate(testing::flate("BT /F1 12 Tf (y) Tj ET"));
            return testing::flate(
                testing::flateFilled("% " + std::to_string(k) + "\n", '\0', (uint64_t{300} << 20) >> shift));
          },
          kTwoFlates),
      "text= x10; error the document's content is over its " + budget + "-byte budget x1; text=\ny x1",
      kDecodingSeconds);
  internal::SetByteBudgetShiftForTest(0);
}

// 10,000 pages share one content stream with no Length and no endstream: its end is sought
// once, and every page reads it.
TEST(HostileDocuments, AStreamWithoutLengthOrEndstreamIsSoughtOnce) {
  std::string f = "%PDF-1.7\n";
  std::vector<std::pair<int, size_t>> at;
  auto put = [&](int n, const std::string& body) {
    at.emplace_back(n, f.size());
    f += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  const int pages = 10000;
  put(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(100 + i) + " 0 R ";
  put(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  put(4, "<< >>\nstream\nBT /F1 12 Tf (x) Tj ET");
  put(5, kHelvetica);
  for (int i = 0; i < pages; i++)
    put(100 + i, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  std::sort(at.begin(), at.end());
  size_t xref = f.size();
  f += "xref\n0 1\n0000000000 65535 f \n";
  for (const auto& [n, off] : at) f += fmt::format("{} 1\n{:010d} 00000 n \n", n, off);
  f += "trailer\n<< /Size " + std::to_string(100 + pages) + " /Root 1 0 R >>\nstartxref\n" +
       std::to_string(xref) + "\n%%EOF\n";
  expectPagesBounded("shared stream without an end", f, "text=\nx x10000");
}

// Junk after the last member of an object stream (a comment of 60 MB) is read through once, not
// at every lookup of that member.
TEST(HostileDocuments, JunkAfterTheLastObjectStreamMemberIsReadOnce) {
  testing::PdfBuilder b;
  std::string head, body;
  int index = 0;
  auto member = [&](uint32_t num, const std::string& text) {
    head += std::to_string(num) + " " + std::to_string(body.size()) + " ";
    body += text + "\n";
    b.inObjStm(num, 50, index++);
  };
  constexpr int kPages = 2000;
  member(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < kPages; i++) kids += std::to_string(100 + i) + " 0 R ";
  member(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  for (int i = 0; i < kPages; i++)
    b.obj(static_cast<uint32_t>(100 + i),
          "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  b.stream(4, "", "BT /F1 12 Tf (p) Tj ET");
  member(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  head += "\n";
  b.stream(50,
           "/Type /ObjStm /N " + std::to_string(index) + " /First " + std::to_string(head.size()) + " " +
               kTwoFlates,
           testing::flate(testing::flateFilled(head + body + "%", 'x', 60u << 20)));
  std::string file = b.finishStream(60, "/Root 1 0 R");
  expectBounded(
      "a comment after the last member",
      [&] {
        auto r = NewReaderFromBytes(file);
        if (!r.ok()) return "open error " + r.error().message();
        std::string fonts;
        for (int64_t i = 1; i <= (*r)->NumPage(); i++) {
          std::string f = (*r)->Page(i).Resources().Key("Font").Key("F1").Key("BaseFont").Name();
          if (i == 1 || f != "Helvetica") fonts += f + ";";
        }
        return fonts + tallyPages(**r);
      },
      "Helvetica;text=\np x2000", kDocumentSeconds);
}

TEST(HostileDocuments, PageTreesOfAnySizeAreLookedUpQuickly) {
  // Each case looks every page it claims up, and one past the last.
  auto lookUpAll = [](const std::string& file) {
    auto r = NewReaderFromBytes(file);
    if (!r.ok()) return "open error " + r.error().message();
    int64_t n = (*r)->NumPage(), found = 0;
    for (int64_t i = 1; i <= n; i++) found += (*r)->Page(i).V.IsNull() ? 0 : 1;
    auto first = (*r)->Page(1).GetPlainText();
    return std::to_string(n) + " claimed, " + std::to_string(found) + " found, next " +
           ((*r)->Page(n + 1).V.IsNull() ? "null" : "found") + ", " +
           (first.ok() ? *first : first.error().message());
  };
  auto tree = [](const std::string& rootKids, int64_t count,
                 const std::vector<std::pair<uint32_t, std::string>>& objs) {
    testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [" + rootKids + "] /Count " + std::to_string(count) + " >>");
    b.obj(4, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 6 0 R >>");
    b.obj(5, kHelvetica);
    b.stream(6, "", "BT /F1 12 Tf (p) Tj ET");
    for (const auto& [n, body] : objs) b.obj(n, body);
    return b.finishTable("/Root 1 0 R");
  };
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      // 1,100,000 kids naming one page (7 MB): the document may claim 100,000 pages.
      {"1,100,000 kids", tree(repeat("4 0 R ", 1100000), 1100000, {}),
       "100000 claimed, 100000 found, next null, \np"},
      // 1,000 kids naming one node of 1,000 kids: a million pages claimed from two nodes, each
      // kept once.
      {"shared node",
       tree(repeat("7 0 R ", 1000), 1000000,
            {{7, "<< /Type /Pages /Kids [" + repeat("4 0 R ", 1000) + "] /Count 1000 >>"}}),
       "100000 claimed, 100000 found, next null, \np"},
      // A one-page tree whose Count lies.
      {"lying count", tree("4 0 R", 2147483648, {}), "100000 claimed, 1 found, next null, \np"},
  };
  for (const auto& c : cases)
    expectBounded(
        c.name, [&] { return lookUpAll(c.file); }, c.want, kDocumentSeconds);
}

TEST(HostileDocuments, LargeObjectStreamsAreDecodedOnce) {
  // Twenty pages whose dictionaries lie in one object stream that goes on with 10 GiB of zero
  // bytes (17 KB in the file): it is decoded once, to the cache's budget, and every page is
  // found in it. A member said to lie past the budget is refused.
  testing::PdfBuilder b;
  std::string head, body;
  auto member = [&](uint32_t num, const std::string& text, int64_t at = -1) {
    head +=
        std::to_string(num) + " " + std::to_string(at >= 0 ? at : static_cast<int64_t>(body.size())) + " ";
    body += text + "\n";
  };
  int index = 0;
  member(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.inObjStm(1, 50, index++);
  std::string kids;
  for (int i = 0; i < 20; i++) kids += std::to_string(100 + i) + " 0 R ";
  member(2, "<< /Type /Pages /Kids [" + kids + "] /Count 20 >>");
  b.inObjStm(2, 50, index++);
  for (int i = 0; i < 20; i++) {
    uint32_t n = static_cast<uint32_t>(100 + i);
    member(n, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents " +
                  std::to_string(200 + i) + " 0 R >>");
    b.inObjStm(n, 50, index++);
    b.stream(200 + static_cast<uint32_t>(i), "", "BT /F1 12 Tf (" + std::to_string(i + 1) + ") Tj ET");
  }
  member(7, "", int64_t{100} << 20);  // far past the budget
  b.inObjStm(7, 50, index++);
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Widths 7 0 R /FirstChar 32 /LastChar 32 >>");
  head += "\n";
  b.stream(50,
           "/Type /ObjStm /N " + std::to_string(index) + " /First " + std::to_string(head.size()) + " " +
               kTwoFlates,
           testing::flate(testing::flateFilled(head + body, '\0', uint64_t{10} << 30)));
  std::string file = b.finishStream(60, "/Root 1 0 R");
  EXPECT_LT(file.size(), 30u * 1024);
  std::string want;
  for (int i = 0; i < 20; i++)
    want += (want.empty() ? "" : "; ") + std::string("text=\n") + std::to_string(i + 1) + " x1";
  expectPagesBounded("objstm of 10 GiB", file, want);
  expectBounded(
      "member past the budget",
      [&] {
        auto r = NewReaderFromBytes(file);
        if (!r.ok()) return "open error " + r.error().message();
        try {
          return (*r)->Page(1).Resources().Key("Font").Key("F1").Key("Widths").String();
        } catch (const Failure& f) {
          return std::string(f.error().message());
        }
      },
      "malformed PDF: object stream is over the 67108864-byte limit", kDocumentSeconds);
}

TEST(HostilePages, LongStringsCostASmallMultipleOfTheirBytes) {
  // One shown string of 50 MB, and one of 20 MB inside parentheses nested 10^7 deep. Each took
  // about 40 bytes a byte (a decoded object per character); the page's text is cut at its cap
  // and the memory stays a small multiple of the string.
  auto longString = [](size_t bytes, size_t nesting) {
    std::string s = "BT /F1 12 Tf ";
    s.reserve(bytes + 2 * nesting + 64);
    s.append(nesting + 1, '(');
    s.append(bytes, 'A');
    s.append(nesting + 1, ')');
    return s + " Tj ET";
  };
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"50 MB string", longString(50'000'000, 0)},
      {"20 MB string nested 10^7 deep", longString(20'000'000, 10'000'000)},
  };
  for (const auto& c : cases) {
    auto r = page(c.content, kHelvetica);
    ASSERT_TRUE(r);
    auto o = runBounded(
        [&] {
          auto t = r->Page(1).GetPlainText();
          if (!t.ok()) return "error " + t.error().message();
          return "text of " + std::to_string(t->size()) + " bytes, " +
                 (t->find_first_not_of("\nA(") == std::string::npos ? "as shown" : "changed");
        },
        480);
    ASSERT_TRUE(o.has_value()) << c.name << ": no answer (the child died or missed the deadline)";
    EXPECT_EQ(o->result, "text of " + std::to_string(kMaxPageTextBytes) + " bytes, as shown") << c.name;
    ::testing::Test::RecordProperty("peak_kib " + c.name, std::to_string(o->peakKB));
  }
}

}  // namespace
}  // namespace pdf
