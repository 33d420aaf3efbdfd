// The pdf_extract tool: the text layer with its fallbacks to OCR and to the literal-string
// salvage, under a recovery guard that turns any failure of the reader into an answer.
#include "internal/tools/extract/pdfextract.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/pool.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/tool_answer.h"
#include "internal/tools/extract/extract_warnings.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdflayout.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/pdftextclean.h"
#include "internal/tools/extract/regular_file.h"
#include "pdf/font.h"
#include "pdf/page.h"
#include "pdf/plaintext.h"

namespace tools::extract {

namespace {

constexpr std::string_view kDamagedWarning = "this PDF was damaged; the text was recovered";

using base::Warning;
using base::WarningKind;

// "page N: <what>", said of a page.
Warning ofPage(int64_t page, std::string_view what, WarningKind kind = WarningKind::kOther) {
  Warning w;
  w.kind = kind;
  w.page = page;
  w.detail = std::string(what);
  w.text = fmt::format("page {}: {}", page, what);
  return w;
}

// A page index far past the last real page only meets null pages; a page tree that claims an
// absurd Count would otherwise keep the loop going for as long as that number says.
constexpr int64_t kMaxConsecutiveNullPages = 1000;

// The answers of this tool, under its name.
base::ToolResult fail(std::string message) { return base::answer::fail("pdf_extract", std::move(message)); }

base::ToolResult succeed(std::string output) { return base::answer::ok("pdf_extract", std::move(output)); }

// The literal strings of the file and its diagnosis; a read failure gives nothing and an
// empty diagnosis.
struct salvaged {
  std::string text;
  bool readable = false;
  pdfDiagnosis diagnosis;
};

salvaged salvageFile(const std::string& path) {
  salvaged s;
  auto d = diagnosePDFFile(path);
  if (!d) return s;
  s.diagnosis = std::move(d->diagnosis);
  s.text = salvagePDFTextFromBytes(d->bytes);
  s.readable = salvageLooksReadable(s.text);
  return s;
}

// The text layer's warnings beside OCR's text. A page the text layer could not read and OCR
// did read is no page lost: its warning says what kept the text layer from it and that OCR read
// it. A page OCR could not read either keeps "page N could not be read: <why>", which OCR's own
// warnings repeat.
std::vector<Warning> textLayerBesideOCR(std::vector<Warning> layerWarnings,
                                        const std::vector<Warning>& ocrWarnings) {
  std::unordered_set<int64_t> lostByOCR;
  for (const Warning& w : ocrWarnings) {
    if (w.PagesLost() > 0 && w.page > 0) {
      for (int64_t p = w.page;
           p < w.page + std::max<int64_t>(w.kind == WarningKind::kPagesLeftOut ? w.count : 1, 1); p++)
        lostByOCR.insert(p);
    }
  }
  for (Warning& w : layerWarnings) {
    if (w.kind != WarningKind::kPageNotRead || lostByOCR.count(w.page) != 0) continue;
    w.kind = WarningKind::kPageReadByOCR;
    w.text = fmt::format("page {}: the text layer failed ({}); the page was read by OCR", w.page, w.detail);
  }
  return layerWarnings;
}

// OCR's failure with what the text layer said of the pages that OCR's words do not say (a
// stream whose end had to be guessed, say): an empty answer still tells what was done.
// A stream read whole to its end marker past a wrong length lost nothing, so it is not said
// beside the failure: the page reads as it would with a right length. A guessed end is said.
std::string besideLayerWarnings(std::string error, const std::vector<Warning>& ocrSaid,
                                const pdfTextLayer& layer) {
  std::unordered_set<std::string> said;
  for (const Warning& w : ocrSaid) said.insert(w.text);
  for (const Warning& w : layer.warnings) {
    if (w.kind == WarningKind::kStreamRepaired || said.count(w.text) != 0) continue;
    error += "; " + w.text;
    said.insert(w.text);
  }
  return error;
}

// The text form of whatever unwound out of the reader.
std::string crashText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const pdf::Failure& f) {
    return f.error().message();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    // Only names what the recovery guard already caught; nothing is swallowed here.
    return "unknown failure";
  }
}

// The answer that the file holds no text: "(no text found — <why>)".
base::ToolResult noTextFound(std::string_view why) {
  base::ToolResult r = succeed(fmt::format("(no text found \u2014 {})", why));
  r.noText = true;
  return r;
}

// The salvaged text of a damaged file, with the warning that says so.
base::ToolResult salvagedAnswer(std::string_view text) {
  std::string out(text);
  if (out.size() > maxOutputBytes) {
    out = cutUTF8(out, maxOutputBytes);
    out += "\n\n... [truncated]";
  }
  base::ToolResult r = succeed(std::move(out));
  r.pages = {{0, r.output.size()}};
  r.warnings = {base::Said(std::string(kDamagedWarning))};
  appendExtractWarnings(r.output, r.warnings);
  return r;
}

base::ToolResult extractFromFile(const std::string& path, std::optional<platform::Error>* ocrFailure,
                                 platform::ErrorKind* lock, int64_t* pagesLost) {
  auto opened = openPDFWithRepair(path);
  if (!opened) {
    const platform::Error& err = opened.error();
    bool password = pdf::IsInvalidPassword(err);
    if (password || pdf::IsLockUnsupported(err)) {
      platform::log::Printf("pdf_extract: locked PDF at {} (technical: {})", path, err.message());
      *lock = password ? pdf::kInvalidPasswordKind : pdf::kLockUnsupportedKind;
      return fail(std::string(password ? kPDFPasswordLocked : kPDFOtherLock));
    }
    salvaged s = salvageFile(path);
    if (s.readable) return salvagedAnswer(s.text);
    // The reader's own words quote the file's bytes: they go to the log, and the user reads what
    // the diagnosis found.
    platform::log::Printf("pdf_extract: cannot open {} (technical: {})", path, err.message());
    // A file that begins as a PDF and has none of the end a PDF's writer puts last (the %%EOF
    // marker and the startxref pointer) was cut short, as was one the reader found shorter than
    // it says (a linearized file cut after its first page's section).
    if ((s.diagnosis.hasHeader && !s.diagnosis.hasEOF && !s.diagnosis.hasStartXRef) ||
        err.kind() == platform::ErrorKind::kUnexpectedEOF) {
      platform::log::Printf("pdf_extract: {} ends early: {}", path, s.diagnosis.failureMessage());
      return base::answer::fail("pdf_extract", std::string(kFileEndsEarly),
                                platform::ErrorKind::kUnexpectedEOF);
    }
    return fail("this PDF could not be opened, even after repair. " + s.diagnosis.failureMessage());
  }
  if (opened->repaired()) {
    platform::log::Printf("pdf_extract: repaired malformed xref offset for {} using temp copy {}", path,
                          opened->path);
  }

  pdfTextLayer layer = extractPDFText(*opened->reader);
  // A stop ends the page reading early: the pages it cut short are not pages without text.
  if (platform::StopRequested()) return base::answer::stopped("pdf_extract");
  if (platform::unicode::TrimSpace(layer.text).empty() && !layer.outOfMemory.empty()) {
    // OCR of a page that ran out of memory reads noise at best: the failure is the answer.
    return fail(base::PageNotRead(layer.outOfMemory.front(), "out of memory").text);
  }
  if (layer.pages == 0 && layer.leftOut == 0) {
    // No page to read, as text or as a picture.
    *ocrFailure = platform::Error("this PDF has no pages", platform::ErrorKind::kNoText);
    return noTextFound("this PDF has no pages");
  }
  if (platform::unicode::TrimSpace(layer.text).empty()) {
    // The pages the text layer refused over a limit are not rendered for OCR; every page it
    // could not read keeps its warning and its place.
    base::ToolResult ocr = ocrPDFPages(path, "eng", "pdf_extract", layer.unread);
    if (ocr.success) {
      *pagesLost = base::PagesLost(ocr.warnings) + layer.leftOut + layer.missing;
      // What kept the text layer from the pages stands beside OCR's text, before its own notes.
      if (layer.warnings.empty()) return ocr;
      std::vector<Warning> all = textLayerBesideOCR(std::move(layer.warnings), ocr.warnings);
      all.insert(all.end(), ocr.warnings.begin(), ocr.warnings.end());
      ocr.warnings = base::DedupeWarnings(std::move(all));
      // The text keeps its place; the block says the warnings together.
      ocr.output.resize(ocr.pages.empty() ? 0 : ocr.pages.back().end);
      appendExtractWarnings(ocr.output, ocr.warnings);
      return ocr;
    }
    *ocrFailure = platform::Error(besideLayerWarnings(ocr.error, ocr.warnings, layer), ocr.kind);
    salvaged s = salvageFile(path);
    // The literal strings of a file that opened cleanly are its metadata, not lost text: only a
    // file whose structure had to be repaired is salvaged.
    if (s.readable && opened->repaired()) return salvagedAnswer(s.text);
    return noTextFound(s.diagnosis.noTextMessage());
  }

  *pagesLost = static_cast<int64_t>(layer.failed.size()) + layer.leftOut + layer.missing;
  base::ToolResult r = succeed(capPDFTextLayer(std::move(layer.text), layer.pages));
  r.pages = std::move(layer.pageSpans);
  for (base::PageSpan& p : r.pages)
    p = {std::min(p.begin, r.output.size()), std::min(p.end, r.output.size())};
  std::vector<Warning> warnings = std::move(layer.warnings);
  Warning read;
  read.kind = WarningKind::kPagesRead;
  read.count = layer.pages;
  read.text = layer.pages == 1 ? std::string("1 page read from the PDF text layer")
                               : std::to_string(layer.pages) + " pages read from the PDF text layer";
  warnings.push_back(std::move(read));
  r.warnings = base::DedupeWarnings(std::move(warnings));
  appendExtractWarnings(r.output, r.warnings);
  return r;
}

base::ToolResult extractWithGuard(const base::ToolArgs& args, std::optional<platform::Error>* ocrFailure,
                                  platform::ErrorKind* lock, int64_t* pagesLost);

}  // namespace

std::string pageFailureReason(const platform::Error& e) {
  if (platform::Is(e, platform::ErrorKind::kOutOfMemory)) return "out of memory";
  // A limit's own words name the limit and its size, which is what the user can act on.
  if (platform::Is(e, platform::ErrorKind::kTooLarge)) return e.message();
  return "its content is damaged";
}

std::vector<std::string> dedupeStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& s : in) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

std::string capPDFTextLayer(std::string text, int64_t pages) {
  if (text.size() <= maxOutputBytes) return text;
  std::string out = cutUTF8(text, maxOutputBytes);
  out += "\n\n... [truncated, " + std::to_string(pages) + " pages total]";
  return out;
}

std::string formatSalvagedPDFText(std::string_view text) { return salvagedAnswer(text).output; }

namespace {

// One page's text after its first cleaning, with the cleaning's warnings; or what the reading
// raised, which ends the whole text layer as it would have one page at a time.
struct pageResult {
  bool kept = false;    // the page had text before cleaning (it may clean to nothing)
  bool failed = false;  // the page could not be read: it stays as an empty page
  bool cut = false;     // the page's text was cut at its cap
  bool outOfMemory = false;
  std::string why;          // why the page could not be read
  bool overALimit = false;  // it failed on one of the reader's limits, not on damage
  std::string text;
  std::vector<Warning> warnings;
  // The streams read past a wrong length, each also one of `warnings` as "page N: ..." (of kind
  // kStreamRepaired when it was read whole to its end marker).
  std::vector<std::string> repaired;
  std::exception_ptr raised;
};

// The warnings of the pages in page order, with a stream that several pages read past its
// wrong length said once, where it was first met, with the count of pages that use it.
std::vector<Warning> pageWarnings(const std::vector<pageResult>& results) {
  std::unordered_map<std::string, int64_t> pagesOf;  // a repaired stream's line: its pages
  for (const pageResult& r : results) {
    for (const std::string& line : r.repaired) pagesOf[line]++;
  }
  std::vector<Warning> out;
  std::unordered_set<std::string> said;
  for (const pageResult& r : results) {
    for (const Warning& w : r.warnings) {
      const bool stream = !w.detail.empty() && w.page > 0 &&
                          (w.kind == WarningKind::kStreamRepaired || w.kind == WarningKind::kOther) &&
                          std::find(r.repaired.begin(), r.repaired.end(), w.detail) != r.repaired.end();
      if (!stream || pagesOf[w.detail] <= 1) {
        out.push_back(w);
      } else if (said.insert(w.detail).second) {
        Warning shared = w;
        shared.page = 0;
        shared.count = pagesOf[w.detail];
        shared.text = fmt::format("{}; {} pages use it", w.detail, pagesOf[w.detail]);
        out.push_back(std::move(shared));
      }
    }
  }
  return out;
}

// A warning for each font of the page whose codes go through a predefined character map that
// is not decoded (the Japanese, Chinese and Korean legacy maps): its text keeps the codes, and
// the answer says so, naming the font and the map.
void undecodedFontWarnings(const pdf::Page& page, std::vector<Warning>& warnings) {
  constexpr size_t kMaxFontsLooked = 64;
  // The document's font records, which the page's reading has just set up: a font object is
  // not parsed again for every page that names it.
  pdf::FontMap fonts = pdf::fontsOf(page.Resources());
  size_t looked = 0;
  for (const auto& [key, record] : fonts) {
    if (looked++ >= kMaxFontsLooked) break;
    const pdf::Value& font = record->V;
    std::string map = pdf::undecodedPredefinedCMap(font);
    if (map.empty()) continue;
    std::string name = font.Key("BaseFont").Name();
    warnings.push_back(base::Said(fmt::format(
        "font {} uses the predefined character map {}, which is not decoded: its text is not readable",
        name.empty() ? key : name, map)));
  }
}

void readPageText(const pdf::Page& page, int64_t number, pdf::PageGlyphs& glyphs, pageResult& out) {
  try {
    std::string text;
    // One interpretation gives the plain text and keeps the glyphs a rebuild would need.
    pdf::PageLeftOut leftOut;
    auto plain = page.Read(glyphs, nullptr, &leftOut);
    for (const std::string& form : leftOut.forms) out.warnings.push_back(ofPage(number, form));
    for (const std::string& font : leftOut.fonts) out.warnings.push_back(ofPage(number, font));
    // A stream read whole past a wrong length lost nothing: it is said of the page, whose text
    // (or its lack of one) is what the stream holds.
    for (const std::string& repaired : leftOut.repaired) {
      const bool guessed = std::find(leftOut.guessedEnds.begin(), leftOut.guessedEnds.end(), repaired) !=
                           leftOut.guessedEnds.end();
      out.warnings.push_back(
          ofPage(number, repaired, guessed ? WarningKind::kOther : WarningKind::kStreamRepaired));
    }
    out.repaired = std::move(leftOut.repaired);
    if (plain) {
      text = std::move(*plain);
      if (platform::unicode::TrimSpace(text).empty() && !leftOut.streams.empty()) {
        // A page whose content could not be read is not an empty page: it keeps the reason, and
        // its picture may be read unless its reading stopped at a cap or a budget (a renderer
        // would have to get through the same content).
        out.failed = true;
        out.why = platform::Join(leftOut.streams, "; ");
        out.overALimit = leftOut.cut;
        out.warnings.push_back(base::PageNotRead(number, out.why));
        return;
      }
      for (const std::string& line : leftOut.streams) out.warnings.push_back(ofPage(number, line));
    } else {
      platform::log::Printf("pdf_extract: page {} error: {}", number, plain.error().message());
      // A page that fails is named, and stays as an empty page so that the pages after it keep
      // their numbers.
      out.failed = true;
      if (plain.error().kind() == platform::ErrorKind::kOutOfMemory) {
        // A page too large for memory is a failed page: its picture would not read any better.
        out.outOfMemory = true;
        out.overALimit = true;
        out.why = "out of memory";
        out.warnings.push_back(base::PageNotRead(number, out.why));
        return;
      }
      out.why = pageFailureReason(plain.error());
      // The reader raises its limits (the document's decode budget, a stream or its data over
      // its cap, too many filters, nesting past its depth) with their own kind. A renderer would
      // have to get through the same content; damaged data it may well mend.
      out.overALimit = platform::Is(plain.error(), platform::ErrorKind::kTooLarge);
      out.warnings.push_back(base::PageNotRead(number, out.why));
    }
    double ratio = spaceRatio(text);
    if (ratio < 0.05) {
      // The rebuild from positioned glyphs takes over where it has more spaces, unless it glues
      // words that the plain text keeps apart (line feeds between them included).
      auto [layout, ok] = pageTextByLayout(glyphs);
      if (ok && spaceRatio(layout) > ratio && platform::CountFields(layout) >= platform::CountFields(text))
        text = std::move(layout);
    }
    if (text.empty()) return;
    auto [cleaned, warnings] = CleanPDFExtractedText(text);
    out.kept = true;
    out.text = std::move(cleaned);
    if (leftOut.textCut) {
      // The page's text stopped at its cap: the cut is marked where it is (after the last
      // cleaning, below), and said.
      out.cut = true;
      out.warnings.push_back(ofPage(number, fmt::format("the text is over the {}-byte page limit and was cut",
                                                        pdf::kMaxPageTextBytes)));
    }
    for (Warning& w : warnings) out.warnings.push_back(std::move(w));
    undecodedFontWarnings(page, out.warnings);
  } catch (...) {
    // This may run on a worker thread, which nothing may leave: whatever is raised is carried
    // back and raised again, in page order, on the calling thread.
    out.raised = std::current_exception();
  }
}

std::atomic<int> gPageThreadsForTest{0};

// Documents with at least this many pages are read by several threads; fewer would not repay
// starting them.
constexpr size_t kPagesForThreads = 8;
constexpr size_t kMaxPageThreads = 4;

// The most pages of a document of `pages` pages read at once, on the threads of the run it is read
// in (a folder run's workers share them with the other documents' pages).
size_t pageThreads(size_t pages) {
  if (pages < kPagesForThreads) return 1;
  if (int forTest = gPageThreadsForTest.load(); forTest > 0) return static_cast<size_t>(forTest);
  return kMaxPageThreads;
}

}  // namespace

namespace internal {
void SetPageThreadsForTest(int threads) { gPageThreadsForTest.store(threads > 0 ? threads : 0); }
}  // namespace internal

pdfTextLayer extractPDFText(const pdf::Reader& reader) {
  pdfTextLayer out;
  const int64_t claimed = reader.NumPage();
  // The pages to read, in order. A failure while finding one ends the list there; it is raised
  // once the pages before it are read, as it would be one page at a time.
  std::vector<std::pair<int64_t, pdf::Page>> found;
  std::exception_ptr findFailure;
  int64_t nullRun = 0;
  try {
    for (int64_t i = 1; i <= claimed; i++) {
      pdf::Page page = reader.Page(i);
      if (page.V.IsNull()) {
        if (++nullRun >= kMaxConsecutiveNullPages) break;
        continue;
      }
      nullRun = 0;
      found.emplace_back(i, std::move(page));
    }
  } catch (...) {
    // Kept, and raised again unchanged once the pages before it are read.
    findFailure = std::current_exception();
  }

  // The pages read, not the count the tree claims (a Count of 2147483648 over one page).
  out.pages = static_cast<int64_t>(found.size());
  for (const std::string& w : reader.OpenWarnings()) out.warnings.push_back(base::Said(w));
  if (reader.EndsEarly() && !findFailure) {
    // The pages that lie past the cut of a file that ends early are lost, not empty.
    const int64_t listed = std::min(claimed, pdf::kMaxPages);
    if (int64_t missing = listed - out.pages; missing > 0) {
      out.missing = missing;
      Warning w;
      w.kind = WarningKind::kPagesLeftOut;
      w.count = missing;
      w.of = listed;
      w.text = fmt::format("{} of the {} pages the PDF lists {} not in the file", missing, listed,
                           missing == 1 ? "is" : "are");
      out.warnings.push_back(std::move(w));
    }
  }
  for (std::string& w : reader.PageTreeWarnings()) out.warnings.push_back(base::Said(std::move(w)));

  // Every page reads on its own (its own budgets, the document's shared font records), so a few
  // threads may take them in turn; the results go together in page order below, which gives the
  // same text as reading them one after another.
  std::vector<pageResult> results(found.size());
  // The first page that raised: pages after it are not needed.
  std::atomic<size_t> firstRaised{found.size()};
  // One glyph store for each thread at work, taken for a page and given back after it: a store
  // keeps its memory from page to page, so a page costs no new allocations once the first few
  // pages have grown the stores (a store made for every page grows and frees its memory
  // each time).
  const size_t threads = pageThreads(found.size());
  std::vector<std::unique_ptr<pdf::PageGlyphs>> stores;
  for (size_t t = 0; t < threads; t++) stores.push_back(std::make_unique<pdf::PageGlyphs>());
  std::mutex storesMu;
  // The pages take from the document's budgets in page order, so a page that a bomb before it
  // ran the budgets out of is the same page whichever thread read which first.
  pdf::PageTurns turns(found.size());
  platform::ForEachIndex(found.size(), threads, [&](size_t k) {
    pdf::PageTurns::Turn turn(turns, k);
    if (k > firstRaised.load()) return;
    std::unique_ptr<pdf::PageGlyphs> glyphs;
    {
      std::lock_guard<std::mutex> lock(storesMu);
      if (!stores.empty()) {
        glyphs = std::move(stores.back());
        stores.pop_back();
      }
    }
    if (!glyphs) glyphs = std::make_unique<pdf::PageGlyphs>();
    readPageText(found[k].second, found[k].first, *glyphs, results[k]);
    {
      std::lock_guard<std::mutex> lock(storesMu);
      stores.push_back(std::move(glyphs));
    }
    if (results[k].raised) {
      size_t seen = firstRaised.load();
      while (k < seen && !firstRaised.compare_exchange_weak(seen, k)) {
      }
    }
  });

  std::vector<std::string> pages;
  std::vector<char> cutPages;
  for (const pageResult& r : results) {
    if (r.raised) std::rethrow_exception(r.raised);
  }
  for (Warning& w : pageWarnings(results)) out.warnings.push_back(std::move(w));
  for (pageResult& r : results) {
    const int64_t number = found[static_cast<size_t>(&r - results.data())].first;
    if (r.outOfMemory) out.outOfMemory.push_back(number);
    if (r.failed) {
      out.failed.push_back(number);
      out.unread.push_back(unreadPage{number, r.why, r.overALimit});
    }
    // Every page found keeps its place, a blank one as an empty page.
    pages.push_back(std::move(r.text));
    cutPages.push_back(r.cut);
  }
  if (findFailure) std::rethrow_exception(findFailure);
  if (claimed >= pdf::kMaxPages && !found.empty() && found.back().first == pdf::kMaxPages) {
    // The reader stops at kMaxPages: the pages the tree claims beyond it are named by count.
    int64_t count = reader.Trailer().Key("Root").Key("Pages").Key("Count").Int64();
    if (count > pdf::kMaxPages) {
      out.leftOut = count - pdf::kMaxPages;
      Warning w;
      w.kind = WarningKind::kPagesLeftOut;
      w.page = pdf::kMaxPages + 1;
      w.count = out.leftOut;
      w.of = count;
      w.text =
          fmt::format("this PDF claims {} pages; only the first {} were read ({} {} left out)", count,
                      pdf::kMaxPages, count - pdf::kMaxPages, count - pdf::kMaxPages == 1 ? "page" : "pages");
      out.warnings.push_back(std::move(w));
    }
  }

  // The final pass runs page by page, so that cleaning never reaches across a page separator
  // (a page that begins with punctuation would otherwise eat the separator before it). A page
  // that draws no text, cleans to nothing, or failed, stays as an empty page, so the pages after
  // it keep their numbers; when no page holds anything there is no text.
  bool anyText = false;
  size_t total = 0;
  for (size_t i = 0; i < pages.size(); i++) total += pages[i].size() + pageSeparator.size() + 20;
  out.text.reserve(total);
  for (size_t i = 0; i < pages.size(); i++) {
    auto [cleaned, warnings] = CleanPDFExtractedText(replaceLigatures(pages[i]));
    std::string().swap(pages[i]);  // each page's text is held once: here, or in the whole
    for (Warning& w : warnings) out.warnings.push_back(std::move(w));
    if (i > 0) out.text += pageSeparator;
    anyText = anyText || !cleaned.empty();
    const size_t begin = out.text.size();
    out.text += cleaned;
    if (cutPages[i]) out.text += "\n\n... [truncated]";
    out.pageSpans.push_back({begin, out.text.size()});
  }
  if (!anyText) {
    out.text.clear();
    out.pageSpans.clear();
  }
  out.warnings = base::DedupeWarnings(std::move(out.warnings));
  return out;
}

base::ToolResult toolPDFExtract(const base::ToolArgs& args) { return runPDFExtract(args).result; }

pdfExtractAnswer runPDFExtract(const base::ToolArgs& args) {
  pdfExtractAnswer answer;
  answer.result = extractWithGuard(args, &answer.ocrFailure, &answer.lock, &answer.pagesLost);
  if (!answer.result.success) answer.pagesLost = 0;
  if (!answer.result.success || !answer.result.noText) answer.ocrFailure.reset();
  return answer;
}

namespace {

base::ToolResult extractWithGuard(const base::ToolArgs& args, std::optional<platform::Error>* ocrFailure,
                                  platform::ErrorKind* lock, int64_t* pagesLost) {
  const std::string given = base::firstStringArg(args, {"path"});
  if (given.empty()) return fail("path is required");
  std::string path = platform::AbsPath(given);
  if (!platform::FileExists(path)) {
    return fail("file not found at " + path +
                " \u2014 check the path. Try list_dir on workspace/uploads to see what's actually there.");
  }

  // The recovery guard: anything raised while the document is opened, read or joined ends
  // here, never in the caller; running out of memory included, which becomes the failure text
  // "out of memory" (crashText) rather than an abort.
  std::exception_ptr crash;
  try {
    return extractFromFile(path, ocrFailure, lock, pagesLost);
  } catch (...) {
    crash = std::current_exception();
  }
  // The document and its repaired copy are gone by now: they lived inside extractFromFile.
  std::string what = crashText(crash);
  platform::log::Printf("pdf_extract: damaged PDF at {} (technical: {})", path, what);
  try {
    salvaged s = salvageFile(path);
    if (s.readable) return salvagedAnswer(s.text);
    return fail("PDF parser crashed on this file (" + what +
                "). Corvalen already tried parser recovery first. " + s.diagnosis.failureMessage());
  } catch (...) {
    // The salvage runs inside the guard too: its own failure still ends in the guard's answer.
    return fail("PDF parser crashed on this file (" + what +
                "). Corvalen already tried parser recovery first. " + pdfDiagnosis{}.failureMessage());
  }
}

}  // namespace

}  // namespace tools::extract
