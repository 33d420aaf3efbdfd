#include "internal/tools/agent/render.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hpdf.h>
#include <hpdf_font.h>
#include <hpdf_fontdef.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>

#include "internal/export/workbook.h"
#include "internal/export/zipwriter.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/regex.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/agent/agent_files.h"
#include "internal/tools/base/output_name.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/base/tool_answer.h"

namespace tools::agent {

namespace {

using base::answer::fail;
using base::answer::ok;

// The output folder, below the workspace root: the paths the answers give are the ones the file
// tools take.
constexpr const char* kOutputDir = "outputs";

const platform::Regex& ruleRx() {
  static const platform::Regex re = base::mustRx(R"(^[-*_]{3,}\s*$)");
  return re;
}
const platform::Regex& headingRx() {
  static const platform::Regex re = base::mustRx(R"(^(#{1,3})\s+(.+)$)");
  return re;
}
const platform::Regex& bulletRx() {
  static const platform::Regex re = base::mustRx(R"(^[-*]\s+(.+)$)");
  return re;
}

[[maybe_unused]] const bool kPatternsBuilt = [] {
  headingRx();
  bulletRx();
  ruleRx();
  return true;
}();

std::vector<std::string> contentLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    std::string line = content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool isTableRow(std::string_view line) {
  std::string_view t = platform::unicode::TrimSpace(line);
  return !t.empty() && t.front() == '|' && t.back() == '|';
}

bool isBlankLine(std::string_view line) { return platform::unicode::TrimSpace(line).empty(); }

// The output file's name without its extension: the UTC time, a hyphen and the name.
std::string outputStem(const std::string& name) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("{}-{}", stamp, name);
}

// The output folder, held open: "outputs" beneath the workspace root, reached by the descriptor
// walk the file tools use, so an "outputs" that is a link leading out of the workspace is refused
// instead of written through (one that stays inside is followed); a missing one is made there.
platform::Result<platform::FileDesc> openOutputDir() {
  const std::string& ws = base::workspaceRoot();
  platform::Status st = platform::MkdirAll(ws, 0755);
  if (!st) return platform::Error("mkdir: " + st.error().message(), st.error().kind());
  auto root = platform::OpenRootDir(ws);
  if (!root) return platform::Error("mkdir: " + root.error().message(), root.error().kind());
  auto out = platform::OpenBeneath(root->get(), kOutputDir, O_RDONLY | O_DIRECTORY, 0, kOutputDir);
  if (!out && platform::Is(out.error(), platform::ErrorKind::kNotFound))
    out = platform::MkdirAllBeneath(root->get(), kOutputDir, 0755, kOutputDir);
  if (!out && platform::Is(out.error(), platform::ErrorKind::kEscapes)) {
    return platform::Error(
        fmt::format("mkdir {}: the folder is a link that leads out of the workspace; nothing was written",
                    kOutputDir),
        platform::ErrorKind::kOutsideWorkspace);
  }
  if (!out) return platform::Error("mkdir: " + out.error().message(), out.error().kind());
  return out;
}

// Two renderings in the same second with the same name must not overwrite each other: the
// first free name of "<stem><ext>", "<stem>-2<ext>", "<stem>-3<ext>", ... is claimed with
// writeNewFile, which never opens an existing file. Returns the path written.
platform::Result<std::string> writeUniqueOutput(int dirFd, const std::string& stem, std::string_view ext,
                                                std::string_view data) {
  constexpr int kMaxTries = 10000;
  for (int n = 1; n <= kMaxTries; ++n) {
    std::string file = n == 1 ? fmt::format("{}{}", stem, ext) : fmt::format("{}-{}{}", stem, n, ext);
    std::string path = fmt::format("{}/{}", kOutputDir, file);
    platform::Status st = writeNewFile(dirFd, file, path, data);
    if (st) return path;
    if (st.error().kind() != platform::ErrorKind::kExists) return st.error();
  }
  return platform::Error(fmt::format("no free file name for {}{} after {} tries", stem, ext, kMaxTries),
                         platform::ErrorKind::kExists);
}

// ---- the PDF writer -------------------------------------------------------------------------

// Characters of the text mapped to the Windows-1252 bytes the standard Helvetica font draws;
// other characters become "?" and are added to `unshown`, control characters are dropped and a
// tab is a space.
std::string toWinAnsi(std::string_view s, std::set<char32_t>* unshown) {
  static const std::pair<char32_t, unsigned char> kHigh[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
      {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
      {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
      {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
      {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    char32_t r = platform::unicode::DecodeRune(s, i, &n);
    i += n;
    if (r == '\t') {
      out += ' ';
    } else if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
      continue;
    } else if (r < 0x80 || (r >= 0xA0 && r <= 0xFF)) {
      out += static_cast<char>(r);
    } else {
      char c = '?';
      for (const auto& [cp, b] : kHigh) {
        if (cp == r) c = static_cast<char>(b);
      }
      if (c == '?' && unshown != nullptr) unshown->insert(r);
      out += c;
    }
  }
  return out;
}

// The Unicode font embedded in rendered PDFs (Debian's fonts-dejavu-core): regular and bold.
constexpr const char* kUnicodeFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kUnicodeBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// The right-to-left script a letter belongs to, or nullptr.
const char* rightToLeftScript(char32_t r) {
  if ((r >= 0x0590 && r <= 0x05FF) || (r >= 0xFB1D && r <= 0xFB4F)) return "Hebrew";
  if ((r >= 0x0600 && r <= 0x06FF) || (r >= 0x0750 && r <= 0x077F) || (r >= 0x08A0 && r <= 0x08FF) ||
      (r >= 0xFB50 && r <= 0xFDFF) || (r >= 0xFE70 && r <= 0xFEFF))
    return "Arabic";
  if (r >= 0x0700 && r <= 0x074F) return "Syriac";
  if (r >= 0x0780 && r <= 0x07BF) return "Thaana";
  if (r >= 0x07C0 && r <= 0x07FF) return "N'Ko";
  return nullptr;
}

// The glyph tables of the embedded fonts, asked which characters they can draw.
class fontCoverage {
 public:
  fontCoverage() {
    if (FT_Init_FreeType(&lib_) != 0) {
      lib_ = nullptr;
      return;
    }
    for (const char* path : {kUnicodeFont, kUnicodeBoldFont}) {
      FT_Face face = nullptr;
      if (FT_New_Face(lib_, path, 0, &face) != 0) {
        faces_.clear();
        return;
      }
      faces_.push_back(face);
    }
  }
  ~fontCoverage() {
    for (FT_Face f : faces_) FT_Done_Face(f);
    if (lib_ != nullptr) FT_Done_FreeType(lib_);
  }
  fontCoverage(const fontCoverage&) = delete;
  fontCoverage& operator=(const fontCoverage&) = delete;

  bool ok() const { return faces_.size() == 2; }
  // True when both fonts hold a glyph for `r`. The PDF writer's UTF-8 text reaches only the
  // Basic Multilingual Plane, so characters beyond it are never shown.
  bool Draws(char32_t r) const {
    if (r > 0xFFFF) return false;
    for (FT_Face f : faces_) {
      if (FT_Get_Char_Index(f, static_cast<FT_ULong>(r)) == 0) return false;
    }
    return true;
  }

  // The glyphs a composite glyph of `r` in face `face` (0 regular, 1 bold) is built from, at
  // every depth ("ễ" is "e", a circumflex and a tilde placed together); none for a simple glyph.
  std::vector<unsigned> PartsOf(size_t face, char32_t r) const {
    std::vector<unsigned> out;
    if (face >= faces_.size()) return out;
    FT_Face f = faces_[face];
    FT_UInt gid = FT_Get_Char_Index(f, static_cast<FT_ULong>(r));
    if (gid == 0) return out;
    std::set<unsigned> seen{gid};
    std::vector<std::pair<FT_UInt, int>> todo{{gid, 0}};
    // A font's parts nest a few levels at most; the caps keep a malformed font from looping.
    constexpr int kMaxDepth = 8;
    constexpr size_t kMaxParts = 64;
    while (!todo.empty() && out.size() < kMaxParts) {
      auto [g, depth] = todo.back();
      todo.pop_back();
      if (FT_Load_Glyph(f, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_RECURSE) != 0) continue;
      if (f->glyph->format != FT_GLYPH_FORMAT_COMPOSITE) continue;
      for (FT_UInt i = 0; i < f->glyph->num_subglyphs; ++i) {
        FT_Int index = 0, arg1 = 0, arg2 = 0;
        FT_UInt flags = 0;
        FT_Matrix transform{};
        if (FT_Get_SubGlyph_Info(f->glyph, i, &index, &flags, &arg1, &arg2, &transform) != 0) continue;
        auto part = static_cast<unsigned>(index);
        if (!seen.insert(part).second) continue;
        out.push_back(part);
        if (depth + 1 < kMaxDepth) todo.push_back({static_cast<FT_UInt>(part), depth + 1});
      }
    }
    return out;
  }

 private:
  FT_Library lib_ = nullptr;
  std::vector<FT_Face> faces_;
};

void onHaruError(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
  auto* first = static_cast<std::string*>(user);
  if (first->empty()) *first = fmt::format("libharu error 0x{:04X} (detail {})", code, detail);
}

// A small flowing-layout writer over libharu in millimetres from the top-left corner: margins,
// automatic page breaks, cells, wrapped multi-line cells, flowing text runs and lines.
class pdfDoc {
 public:
  pdfDoc() : doc_(HPDF_New(onHaruError, &err_)) {
    if (doc_ == nullptr) {
      err_ = "cannot create the PDF document";
      return;
    }
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
    // The text comes out as given when the Unicode font is installed: it is embedded (only the
    // glyphs used are kept), so any reader shows it. Without it the standard fonts draw
    // Windows-1252 only, and every other character is named in the answer.
    // The bold face is embedded only when some text is bold (see font()).
    if (coverage_.ok() && HPDF_UseUTFEncodings(doc_) == HPDF_OK) {
      const char* regular = HPDF_LoadTTFontFromFile(doc_, kUnicodeFont, HPDF_TRUE);
      if (regular != nullptr) regular_ = HPDF_GetFont(doc_, regular, "UTF-8");
      unicode_ = regular_ != nullptr;
      if (!unicode_) err_.clear();  // the standard fonts below still work
    }
    if (!unicode_) {
      regular_ = HPDF_GetFont(doc_, "Helvetica", "WinAnsiEncoding");
      bold_ = HPDF_GetFont(doc_, "Helvetica-Bold", "WinAnsiEncoding");
    }
  }
  ~pdfDoc() {
    if (doc_ != nullptr) HPDF_Free(doc_);
  }
  pdfDoc(const pdfDoc&) = delete;
  pdfDoc& operator=(const pdfDoc&) = delete;

  // The text in the form the fonts draw: UTF-8 with the Unicode font, else Windows-1252.
  // Control characters are dropped and a tab is a space; a character no font here can draw is
  // written "?" and remembered for Unshown.
  std::string Text(std::string_view s) {
    if (!unicode_) return toWinAnsi(s, &unshown_);
    std::string out;
    for (size_t i = 0; i < s.size();) {
      size_t n = 0;
      char32_t r = platform::unicode::DecodeRune(s, i, &n);
      i += n;
      if (r == '\t') {
        out += ' ';
      } else if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
        continue;
      } else if (r < 0x80 || coverage_.Draws(r)) {
        platform::unicode::AppendRune(out, r);
        if (r >= 0x80) drawn_.insert(r);
        if (const char* script = rightToLeftScript(r)) {
          ++rightToLeft_;
          rightToLeftScripts_.insert(script);
        }
      } else {
        unshown_.insert(r);
        out += '?';
      }
    }
    return out;
  }
  // Every character written as "?" so far.
  const std::set<char32_t>& Unshown() const { return unshown_; }
  // The letters of right-to-left scripts written so far, and those scripts' names: the writer
  // sets every line left to right and never joins letters, so such text is not laid out as
  // its readers write it.
  size_t RightToLeftCount() const { return rightToLeft_; }
  const std::set<std::string>& RightToLeftScripts() const { return rightToLeftScripts_; }

  // One row of table cells side by side: each cell's text wrapped within its column.
  void RowCells(const std::vector<double>& widths, const std::vector<std::string>& texts, double lineH,
                bool fill) {
    if (page_ == nullptr) return;
    std::vector<std::vector<std::string>> lines;
    size_t most = 1;
    for (size_t c = 0; c < widths.size(); ++c) {
      double wmax = widths[c] - 2 * kCellMargin;
      lines.push_back(c < texts.size() && !texts[c].empty() ? wrap(texts[c], wmax, wmax)
                                                            : std::vector<std::string>{""});
      most = std::max(most, lines.back().size());
    }
    // A row as tall as its tallest cell, moved to a new page when it does not fit on this one;
    // a row taller than a whole page goes on over as many pages as it needs, a page's worth of
    // lines at a time.
    const size_t perPage = std::max<size_t>(1, static_cast<size_t>((kPageH - kTop - kBottom) / lineH));
    if (y_ + lineH * static_cast<double>(std::min(most, perPage)) > kPageH - kBottom) AddPage();
    for (size_t from = 0; from < most;) {
      size_t room = static_cast<size_t>((kPageH - kBottom - y_) / lineH);
      if (room == 0) {
        AddPage();
        continue;
      }
      size_t count = std::min(most - from, room);
      double h = lineH * static_cast<double>(count);
      double x0 = kLeft, y0 = y_;
      for (size_t c = 0; c < widths.size(); ++c) {
        x_ = x0;
        y_ = y0;
        Cell(widths[c], h, "", true, 0, fill);
        for (size_t i = from; i < lines[c].size() && i < from + count; ++i) {
          x_ = x0;
          y_ = y0 + lineH * static_cast<double>(i - from);
          Cell(widths[c], lineH, lines[c][i], false, 0, false);
        }
        x0 += widths[c];
      }
      x_ = kLeft;
      y_ = y0 + h;
      from += count;
    }
  }

  static constexpr double kPageW = 215.9;  // Letter, millimetres
  static constexpr double kPageH = 279.4;
  static constexpr double kLeft = 20, kTop = 20, kRight = 20, kBottom = 20;
  static constexpr double kCellMargin = 1.0;

  void AddPage() {
    if (doc_ == nullptr) return;
    page_ = HPDF_AddPage(doc_);
    HPDF_Page_SetWidth(page_, static_cast<HPDF_REAL>(kPageW * kK));
    HPDF_Page_SetHeight(page_, static_cast<HPDF_REAL>(kPageH * kK));
    HPDF_Page_SetLineWidth(page_, static_cast<HPDF_REAL>(0.2 * kK));
    x_ = kLeft;
    y_ = kTop;
  }

  void SetFont(bool bold, double sizePt) {
    boldOn_ = bold;
    sizePt_ = sizePt;
  }
  void SetDrawColor(int r, int g, int b) { draw_ = {r, g, b}; }
  void SetFillColor(int r, int g, int b) { fill_ = {r, g, b}; }

  double X() const { return x_; }
  double Y() const { return y_; }
  void SetX(double x) { x_ = x; }
  // To the left margin and `h` down.
  void Ln(double h) {
    x_ = kLeft;
    y_ += h;
  }

  void Line(double x1, double y1, double x2, double y2) {
    if (page_ == nullptr) return;
    applyStroke();
    HPDF_Page_MoveTo(page_, px(x1), py(y1));
    HPDF_Page_LineTo(page_, px(x2), py(y2));
    HPDF_Page_Stroke(page_);
  }

  // A one-line cell; ln 0 moves right of it, 2 below it (same x).
  void Cell(double w, double h, const std::string& text, bool border, int ln, bool fill) {
    if (page_ == nullptr) return;
    if (y_ + h > kPageH - kBottom) {
      double x = x_;
      AddPage();
      x_ = x;
    }
    if (w == 0) w = kPageW - kRight - x_;
    if (fill || border) {
      // Colours first: they cannot change while a path is being built.
      if (fill) HPDF_Page_SetRGBFill(page_, fill_[0] / 255.0f, fill_[1] / 255.0f, fill_[2] / 255.0f);
      if (border) applyStroke();
      HPDF_Page_Rectangle(page_, px(x_), py(y_ + h), static_cast<HPDF_REAL>(w * kK),
                          static_cast<HPDF_REAL>(h * kK));
      if (fill && border)
        HPDF_Page_FillStroke(page_);
      else if (fill)
        HPDF_Page_Fill(page_);
      else
        HPDF_Page_Stroke(page_);
    }
    if (!text.empty()) {
      HPDF_Page_SetRGBFill(page_, 0, 0, 0);
      HPDF_Page_BeginText(page_);
      HPDF_Page_SetFontAndSize(page_, font(), static_cast<HPDF_REAL>(sizePt_));
      double baseline = y_ + 0.5 * h + 0.3 * sizeMM();
      HPDF_Page_TextOut(page_, px(x_ + kCellMargin), py(baseline), text.c_str());
      HPDF_Page_EndText(page_);
    }
    if (ln == 0) {
      x_ += w;
    } else {
      y_ += h;
      if (ln == 1) x_ = kLeft;
    }
  }

  // Text wrapped at spaces (or anywhere inside a word longer than a line) across the width up
  // to the right margin; leaves the position at the left margin of the next line.
  void MultiCell(double h, const std::string& text) {
    double w = kPageW - kRight - x_;
    double wmax = w - 2 * kCellMargin;
    for (const std::string& line : wrap(text, wmax, wmax)) Cell(w, h, line, false, 2, false);
    x_ = kLeft;
  }

  // A text run at the current position that wraps at the right margin and ends after its last
  // character.
  void Write(double h, const std::string& text) {
    double first = kPageW - kRight - x_ - 2 * kCellMargin;
    double full = kPageW - kRight - kLeft - 2 * kCellMargin;
    std::vector<std::string> lines = wrap(text, first, full, x_ > kLeft);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 < lines.size()) {
        if (!lines[i].empty()) Cell(width(lines[i]), h, lines[i], false, 0, false);
        x_ = kLeft;
        y_ += h;
      } else {
        Cell(width(lines[i]), h, lines[i], false, 0, false);
      }
    }
  }

  double width(const std::string& s) const {
    if (s.empty()) return 0;
    HPDF_TextWidth tw = HPDF_Font_TextWidth(font(), reinterpret_cast<const HPDF_BYTE*>(s.data()),
                                            static_cast<HPDF_UINT>(s.size()));
    return tw.width * sizePt_ / 1000.0 / kK;
  }

  platform::Result<std::string> Output() {
    if (doc_ == nullptr || !err_.empty()) return platform::Error(err_.empty() ? "no document" : err_);
    keepCompositeParts();
    if (HPDF_SaveToStream(doc_) != HPDF_OK) return platform::Error(err_.empty() ? "cannot save" : err_);
    HPDF_UINT32 size = HPDF_GetStreamSize(doc_);
    std::string out(size, '\0');
    HPDF_UINT32 got = size;
    HPDF_STATUS st = HPDF_ReadFromStream(doc_, reinterpret_cast<HPDF_BYTE*>(out.data()), &got);
    if ((st != HPDF_OK && st != HPDF_STREAM_EOF) || got != size) {
      return platform::Error(err_.empty() ? "cannot read the saved document" : err_);
    }
    if (!err_.empty()) return platform::Error(err_);
    return out;
  }

 private:
  static constexpr double kK = 72.0 / 25.4;  // points per millimetre

  HPDF_REAL px(double x) const { return static_cast<HPDF_REAL>(x * kK); }
  HPDF_REAL py(double y) const { return static_cast<HPDF_REAL>((kPageH - y) * kK); }
  double sizeMM() const { return sizePt_ / kK; }
  HPDF_Font font() const {
    if (!boldOn_) return regular_;
    if (bold_ == nullptr && unicode_) {
      const char* bold = HPDF_LoadTTFontFromFile(doc_, kUnicodeBoldFont, HPDF_TRUE);
      if (bold != nullptr) bold_ = HPDF_GetFont(doc_, bold, "UTF-8");
      // Without the bold face the text stays readable in the regular one.
      if (bold_ == nullptr) bold_ = regular_;
    }
    return bold_;
  }
  // The embedded fonts keep only the glyphs the text uses, and the writer keeps a composite
  // letter's glyph without the glyphs it is built from ("Nguyễn" would show as "Nguyen", "ό" as
  // nothing): every part of every composite letter drawn is marked used before the fonts are
  // written.
  void keepCompositeParts() {
    if (!unicode_) return;
    const HPDF_Font fonts[] = {regular_, bold_ == regular_ ? nullptr : bold_};
    for (size_t face = 0; face < 2; ++face) {
      if (fonts[face] == nullptr) continue;
      auto* fontAttr = static_cast<HPDF_FontAttr>(fonts[face]->attr);
      if (fontAttr == nullptr || fontAttr->fontdef == nullptr ||
          fontAttr->fontdef->type != HPDF_FONTDEF_TYPE_TRUETYPE)
        continue;
      auto* tt = static_cast<HPDF_TTFontDefAttr>(fontAttr->fontdef->attr);
      if (tt == nullptr || tt->glyph_tbl.flgs == nullptr) continue;
      for (char32_t r : drawn_) {
        for (unsigned gid : coverage_.PartsOf(face, r)) {
          if (gid < tt->num_glyphs) tt->glyph_tbl.flgs[gid] = 1;
        }
      }
    }
  }

  void applyStroke() {
    HPDF_Page_SetRGBStroke(page_, draw_[0] / 255.0f, draw_[1] / 255.0f, draw_[2] / 255.0f);
  }

  // Lines of at most `firstMax` (first line) and `restMax` (later lines) millimetres, broken at
  // the last space that fits, else inside the word. With `mayMoveDown`, a first line that holds
  // no space that fits starts on the next line instead of being broken.
  std::vector<std::string> wrap(const std::string& s, double firstMax, double restMax,
                                bool mayMoveDown = false) const {
    std::vector<std::string> lines;
    size_t j = 0;
    double max = firstMax;
    size_t guard = 0;
    while (j < s.size() && guard++ < s.size() + 16) {
      size_t sep = std::string::npos;
      size_t i = j;
      // Whole characters only: a line never ends inside one.
      while (i < s.size()) {
        size_t next = i + charLen(s, i);
        if (width(s.substr(j, next - j)) > max) break;
        if (s[i] == ' ') sep = i;
        i = next;
      }
      if (i == s.size()) {
        lines.push_back(s.substr(j));
        return lines;
      }
      if (sep != std::string::npos) {
        lines.push_back(s.substr(j, sep - j));
        j = sep + 1;
      } else if (mayMoveDown && lines.empty()) {
        lines.emplace_back();
      } else {
        if (i == j) i += charLen(s, i);  // a single character wider than the line
        lines.push_back(s.substr(j, i - j));
        j = i;
      }
      max = restMax;
    }
    if (lines.empty()) lines.emplace_back();
    return lines;
  }

  // The bytes of the character at s[i]: one in Windows-1252, its UTF-8 length otherwise.
  size_t charLen(const std::string& s, size_t i) const {
    if (!unicode_) return 1;
    size_t n = 1;
    platform::unicode::DecodeRune(s, i, &n);
    return n == 0 ? 1 : n;
  }

  fontCoverage coverage_;
  bool unicode_ = false;
  std::set<char32_t> unshown_;
  std::set<char32_t> drawn_;  // characters beyond ASCII written in the Unicode font
  size_t rightToLeft_ = 0;
  std::set<std::string> rightToLeftScripts_;
  HPDF_Doc doc_ = nullptr;
  HPDF_Page page_ = nullptr;
  HPDF_Font regular_ = nullptr;
  mutable HPDF_Font bold_ = nullptr;  // loaded on first use
  std::string err_;
  double x_ = kLeft, y_ = kTop;
  bool boldOn_ = false;
  double sizePt_ = 11;
  std::array<int, 3> draw_{0, 0, 0};
  std::array<int, 3> fill_{255, 255, 255};
};

void drawRule(pdfDoc& pdf) {
  pdf.Ln(2);
  pdf.SetDrawColor(180, 180, 180);
  pdf.Line(20, pdf.Y(), 195, pdf.Y());
  pdf.SetX(pdfDoc::kLeft);
}

// Text with **bold** and __bold__ spans at the current position.
void writeFormattedText(pdfDoc& pdf, const std::string& text, double h) {
  std::vector<std::string> stars = platform::SplitOn(text, "**");
  for (size_t i = 0; i < stars.size(); ++i) {
    if (i % 2 == 1) {
      if (stars[i].empty()) continue;
      pdf.SetFont(true, 11);
      pdf.Write(h, pdf.Text(stars[i]));
      pdf.SetFont(false, 11);
      continue;
    }
    std::vector<std::string> unders = platform::SplitOn(stars[i], "__");
    for (size_t k = 0; k < unders.size(); ++k) {
      if (unders[k].empty()) continue;
      if (k % 2 == 1) {
        pdf.SetFont(true, 11);
        pdf.Write(h, pdf.Text(unders[k]));
        pdf.SetFont(false, 11);
      } else {
        pdf.Write(h, pdf.Text(unders[k]));
      }
    }
  }
}

bool isSeparatorRow(const std::string& t) {
  for (char c : t) {
    if (c != ' ' && c != '\t' && c != '-' && c != ':' && c != '|') return false;
  }
  return true;
}

// The widths of a table's columns (175 mm in all). Columns share the width by their longest
// cell, within bounds, so a long cell wraps inside its column rather than starving the others;
// but first each column gets the room of its longest short token (a word, or a whole short cell
// such as "25 mg", "1,234.56" or a date) in the font it is drawn in, taken from the columns with
// room to spare, so a cell breaks at its spaces and never inside such a token. Only when the
// tokens alone are wider than the table do they share it and break.
template <typename Texts>
std::vector<double> tableColumnWidths(pdfDoc& pdf, const std::vector<std::vector<std::string>>& rows,
                                      const Texts& texts) {
  constexpr double kTableWidth = 175;
  constexpr size_t kShortCell = 16;  // characters: a cell this short is kept on one line
  constexpr double kLongToken = 45;  // mm: a wider token (a link, a long code) may break
  size_t cols = 0;
  for (const auto& r : rows) cols = std::max(cols, r.size());
  std::vector<double> weights(cols, 5);
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) weights[c] = std::max(weights[c], static_cast<double>(r[c].size()));
  }
  for (double& w : weights) w = std::min(w, 40.0);
  double sum = 0;
  for (double w : weights) sum += w;
  std::vector<double> widths;
  for (double w : weights) widths.push_back(w / sum * kTableWidth);

  std::vector<double> least(cols, 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    pdf.SetFont(r == 0, 10);
    std::vector<std::string> drawn = texts(rows[r]);
    for (size_t c = 0; c < drawn.size(); ++c) {
      std::vector<std::string> tokens = platform::SplitOn(drawn[c], " ");
      if (platform::unicode::RuneCount(rows[r][c]) <= kShortCell) tokens.push_back(drawn[c]);
      for (const std::string& t : tokens) {
        double w = pdf.width(t);
        if (w <= kLongToken) least[c] = std::max(least[c], w + 2 * pdfDoc::kCellMargin + 0.01);
      }
    }
  }
  double need = 0, spare = 0;
  for (size_t c = 0; c < cols; ++c) {
    need += least[c];
    spare += std::max(0.0, widths[c] - least[c]);
  }
  if (need >= kTableWidth) {
    for (size_t c = 0; c < cols; ++c) widths[c] = least[c] / need * kTableWidth;
    return widths;
  }
  double lacking = 0;
  for (size_t c = 0; c < cols; ++c) lacking += std::max(0.0, least[c] - widths[c]);
  if (lacking <= 0) return widths;
  for (size_t c = 0; c < cols; ++c) {
    double room = widths[c] - least[c];
    widths[c] = room > 0 ? widths[c] - lacking * room / spare : least[c];
  }
  return widths;
}

void renderTable(pdfDoc& pdf, const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& raw : lines) {
    std::string t(platform::unicode::TrimSpace(raw));
    if (isSeparatorRow(t)) continue;
    std::vector<std::string> pieces = platform::SplitOn(t, "|");
    if (pieces.size() < 3) continue;
    std::vector<std::string> cells;
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
      std::string cell(platform::unicode::TrimSpace(pieces[i]));
      platform::EraseAll(cell, "**");
      platform::EraseAll(cell, "__");
      cells.push_back(std::move(cell));
    }
    rows.push_back(std::move(cells));
  }
  size_t cols = 0;
  for (const auto& r : rows) cols = std::max(cols, r.size());
  if (rows.empty() || cols == 0) return;
  auto texts = [&](const std::vector<std::string>& row) {
    std::vector<std::string> out;
    for (const std::string& cell : row) out.push_back(pdf.Text(cell));
    return out;
  };
  std::vector<double> widths = tableColumnWidths(pdf, rows, texts);

  pdf.SetDrawColor(180, 180, 180);
  pdf.SetFillColor(240, 240, 240);
  pdf.SetFont(true, 10);
  pdf.RowCells(widths, texts(rows[0]), 7, true);
  pdf.SetFont(false, 10);
  for (size_t r = 1; r < rows.size(); ++r) pdf.RowCells(widths, texts(rows[r]), 6, false);
  pdf.Ln(3);
  // Text after the table is body text again.
  pdf.SetFont(false, 11);
}

// "Could not show 3 characters (written as "?"): ✓ U+1F600 ..." — each as itself when it is
// printable, with its code point.
std::string unshownNote(const std::set<char32_t>& unshown) {
  std::vector<std::string> named;
  for (char32_t r : unshown) {
    std::string c;
    platform::unicode::AppendRune(c, r);
    named.push_back(fmt::format("{} (U+{:04X})", c, static_cast<uint32_t>(r)));
  }
  return fmt::format("Could not show {} character{} (written as \"?\"): {}", unshown.size(),
                     unshown.size() == 1 ? "" : "s", platform::Join(named, ", "));
}

std::string sanitizedName(const base::ToolArgs& args) {
  std::string name = argText(args, "filename");
  return base::sanitizeOutputName(name.empty() ? "document" : name);
}

// Content types and package relationships of the Word package, one piece a line.
std::string contentTypesXML() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
         "<Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/"
         ">\n"
         "</Types>";
}

std::string packageRelsXML() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/>\n"
         "</Relationships>";
}

}  // namespace

platform::Result<std::string> renderPDFBytes(const std::string& title, const std::string& content,
                                             std::set<char32_t>* unshown, std::string* notLaidOut) {
  pdfDoc pdf;
  pdf.AddPage();
  if (!title.empty()) {
    pdf.SetFont(true, 18);
    pdf.MultiCell(9, pdf.Text(title));
    drawRule(pdf);
    pdf.Ln(5);
  }
  pdf.SetFont(false, 11);
  std::vector<std::string> table;
  for (const std::string& line : contentLines(content)) {
    if (isTableRow(line)) {
      table.push_back(line);
      continue;
    }
    if (!table.empty()) {
      renderTable(pdf, table);
      table.clear();
    }
    platform::Match m;
    if (isBlankLine(line)) {
      pdf.Ln(3);
    } else if (ruleRx().Matches(line)) {
      drawRule(pdf);
      pdf.Ln(3);
    } else if (headingRx().FindFirst(line, &m)) {
      static const double kSizes[] = {15, 13, 12};
      pdf.Ln(2);
      pdf.SetFont(true, kSizes[m.group(1).size() - 1]);
      pdf.MultiCell(7, pdf.Text(m.group(2)));
      pdf.SetFont(false, 11);
    } else if (bulletRx().FindFirst(line, &m)) {
      pdf.SetFont(false, 11);
      pdf.Write(6, pdf.Text("  • "));
      writeFormattedText(pdf, m.group(1), 6);
      pdf.Ln(6);
    } else {
      writeFormattedText(pdf, line, 6);
      pdf.Ln(6);
    }
  }
  if (!table.empty()) renderTable(pdf, table);
  if (unshown != nullptr) *unshown = pdf.Unshown();
  if (notLaidOut != nullptr) {
    notLaidOut->clear();
    if (pdf.RightToLeftCount() > 0) {
      std::vector<std::string> scripts(pdf.RightToLeftScripts().begin(), pdf.RightToLeftScripts().end());
      *notLaidOut = fmt::format(
          "Could not lay out right-to-left text: {} letter{} of {} script are drawn left to right and "
          "unjoined",
          pdf.RightToLeftCount(), pdf.RightToLeftCount() == 1 ? "" : "s", platform::Join(scripts, " and "));
    }
  }
  return pdf.Output();
}

std::string docxParagraph(std::string_view text, int halfPoints, bool bold) {
  std::string p = "<w:p><w:r><w:rPr>";
  if (bold) p += "<w:b/>";
  p += fmt::format("<w:sz w:val=\"{}\"/><w:szCs w:val=\"{}\"/>", halfPoints, halfPoints);
  p += "</w:rPr><w:t xml:space=\"preserve\">";
  p += xport::XMLEscape(text);
  p += "</w:t></w:r></w:p>";
  return p;
}

std::string docxDocumentXML(const std::string& title, const std::string& content) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
  x += "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  if (!title.empty()) x += docxParagraph(title, 32, true);
  for (const std::string& line : contentLines(content)) {
    platform::Match m;
    if (isBlankLine(line)) {
      x += "<w:p/>";
    } else if (headingRx().FindFirst(line, &m)) {
      static const int kSizes[] = {30, 26, 22};
      x += docxParagraph(m.group(2), kSizes[m.group(1).size() - 1], true);
    } else if (bulletRx().FindFirst(line, &m)) {
      x += docxParagraph("• " + m.group(1), 22, false);
    } else {
      x += docxParagraph(line, 22, false);
    }
  }
  x += "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
       "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\"/></w:sectPr>";
  x += "</w:body></w:document>";
  return x;
}

platform::Result<std::string> docxPackage(const std::string& documentXML) {
  xport::ZipWriter z;
  platform::Status st = z.Add("[Content_Types].xml", contentTypesXML());
  if (st) st = z.Add("_rels/.rels", packageRelsXML());
  if (st) st = z.Add("word/document.xml", documentXML);
  if (!st) return st.error();
  return z.Finish();
}

platform::Status writeNewFile(int dirFd, const std::string& name, const std::string& path,
                              std::string_view data) {
  // O_EXCL with O_CREAT also refuses a link at the path, dangling or not.
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return platform::PathError("open", path, errno);
  auto failed = [&](const char* op, int err) -> platform::Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirFd, name.c_str(), 0);
    return platform::PathError(op, path, err);
  };
  if (int err = platform::WriteAll(fd, data); err != 0) return failed("write", err);
  if (::fsync(fd) != 0) return failed("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return failed("close", errno);
  return platform::OkStatus();
}

base::ToolResult toolRenderPDF(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "render_pdf";
  auto contentArg = textArg(args, "content");
  if (!contentArg) return fail(kTool, contentArg.error().message());
  const std::string& content = *contentArg;
  if (content.empty()) return fail(kTool, "content is required");
  std::string name = sanitizedName(args);
  auto outDir = openOutputDir();
  if (!outDir) return fail(kTool, outDir.error().message());
  std::set<char32_t> unshown;
  std::string notLaidOut;
  auto bytes = renderPDFBytes(argText(args, "title"), content, &unshown, &notLaidOut);
  if (!bytes) return fail(kTool, "write pdf: " + bytes.error().message());
  auto rel = writeUniqueOutput(outDir->get(), outputStem(name), ".pdf", *bytes);
  if (!rel) return fail(kTool, "write pdf: " + rel.error().message());
  // The absolute path beneath the workspace root: every tool takes it as it is, also those that
  // read a relative path against the working folder.
  std::string out = "PDF created at " + platform::JoinPath(base::workspaceRoot(), *rel);
  if (!unshown.empty()) out += "\n" + unshownNote(unshown);
  if (!notLaidOut.empty()) out += "\n" + notLaidOut;
  return ok(kTool, std::move(out));
}

base::ToolResult toolRenderDOCX(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "render_docx";
  auto contentArg = textArg(args, "content");
  if (!contentArg) return fail(kTool, contentArg.error().message());
  const std::string& content = *contentArg;
  if (content.empty()) return fail(kTool, "content is required");
  std::string name = sanitizedName(args);
  auto outDir = openOutputDir();
  if (!outDir) return fail(kTool, outDir.error().message());
  auto bytes = docxPackage(docxDocumentXML(argText(args, "title"), content));
  if (!bytes) return fail(kTool, "write docx: " + bytes.error().message());
  auto rel = writeUniqueOutput(outDir->get(), outputStem(name), ".docx", *bytes);
  if (!rel) return fail(kTool, "write docx: " + rel.error().message());
  // The absolute path beneath the workspace root, as render_pdf gives it.
  return ok(kTool, "DOCX created at " + platform::JoinPath(base::workspaceRoot(), *rel));
}

}  // namespace tools::agent
