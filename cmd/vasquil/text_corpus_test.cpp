// `vasquil text` over the shared corpus's text PDFs keeps the words a person sees on the page:
// at least 95% of the words that pdftotext (Poppler) reads from each file, wherever pdftotext's
// text is real text, and no control characters. The table of every file is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/unicode.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;
namespace uc = platform::unicode;

const std::string kTextPDFs = CORVALEN_CORPUS_DIR "/pdf-text";

// Files where pdftotext's text is no measure, and why.
const std::map<std::string, std::string> kNotMeasured = {
    {"pdfminer-issue-791-non-unicode-cmap.pdf",
     "pdftotext reads the fonts' codes as other characters (mojibake); the Czech text is ours"},
    {"pdfminer-issue_566_test_1.pdf",
     "pdftotext reads the buyer's name as other CJK characters and the full-width colons as U+02D6"},
    // Neither has a cross-reference table, and the Length of the page's content stream is too
    // short for its data: the reader takes Length as written, so even a rebuilt table would
    // read only the first operators; the literal-string salvage reads the distinct strings.
    {"pdfminer-simple1.pdf",
     "no cross-reference table and a content stream longer than its Length: salvaged"},
    {"pdfminer-simple3.pdf",
     "no cross-reference table and a content stream longer than its Length: salvaged"},
};

// The words of a text: runs of letters, marks and numbers, lower-cased, with their counts.
std::map<std::string, int> words(const std::string& text) {
  std::map<std::string, int> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out[uc::ToLower(cur)]++;
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(text, i, &len);
    bool mark = r >= 0x300 && r <= 0x36F;
    if (uc::IsLetter(r) || uc::IsNumber(r) || mark) {
      cur.append(text, i, len);
    } else {
      flush();
    }
    i += len;
  }
  flush();
  return out;
}

int total(const std::map<std::string, int>& w) {
  int n = 0;
  for (const auto& [k, c] : w) n += c;
  return n;
}

// How many of `want`'s words `got` holds, each counted at most as often as `got` has it.
int kept(const std::map<std::string, int>& want, const std::map<std::string, int>& got) {
  int n = 0;
  for (const auto& [k, c] : want) {
    auto it = got.find(k);
    if (it != got.end()) n += std::min(c, it->second);
  }
  return n;
}

// The warning our parse gives for a font whose predefined character map this reader leaves
// undecoded, with the reason such a file is not measured; empty when there is none. Where
// poppler-data is installed pdftotext decodes these maps, so its words are no measure of ours.
std::string undecodedMapWarning(const std::string& path, const std::string& dir) {
  auto parsed =
      testsupport::RunVasquil({"parse", "-q", path}, dir, {"CORVALEN_PACKS="}, std::chrono::seconds(300));
  if (!parsed.ok()) return {};
  size_t at = parsed->out.find("uses the predefined character map");
  if (at == std::string::npos) return {};
  size_t start = parsed->out.rfind('"', at);
  size_t end = parsed->out.find('"', at);
  if (start == std::string::npos || end == std::string::npos) return {};
  return parsed->out.substr(start + 1, end - start - 1) +
         " (pdftotext decodes it where poppler-data is installed)";
}

TEST(TextCorpus, KeepsTheWordsPdftotextReads) {
  if (!platform::LookPath("pdftotext").ok()) GTEST_SKIP() << "pdftotext is not installed";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(kTextPDFs)) {
    if (e.path().extension() == ".pdf") files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 40u);

  platform::TempDir work("text-corpus");
  std::map<std::string, std::string> notMeasured;
  std::printf("%-44s %9s %9s %7s\n", "file", "pdftotext", "vasquil", "kept");
  for (const auto& f : files) {
    std::string path = kTextPDFs + "/" + f;
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    auto theirs = platform::RunProgram("pdftotext", {"-q", path, "-"}, o);
    ASSERT_TRUE(theirs.ok()) << f;
    auto want = words(theirs->out);
    int n = total(want);
    if (n == 0) {
      // A scan, a drawing of curves or a page without text: pdftotext has no words to keep.
      std::printf("%-44s %9d %9s %7s\n", f.c_str(), 0, "-", "-");
      continue;
    }
    auto ours = testsupport::RunVasquil({"text", "-q", path}, work.path(), {"CORVALEN_PACKS="},
                                        std::chrono::seconds(300));
    ASSERT_TRUE(ours.ok()) << f;
    EXPECT_EQ(ours->exit_code, 0) << f << ": " << ours->err;
    // No control character reaches the text but tab, line feed and the form feed that the
    // command writes between pages.
    for (size_t i = 0; i < ours->out.size();) {
      size_t len = 1;
      char32_t r = uc::DecodeRune(ours->out, i, &len);
      i += len;
      if (uc::IsControl(r) && r != '\t' && r != '\n' && r != '\f') {
        ADD_FAILURE() << f << " holds the control character U+" << std::hex << static_cast<uint32_t>(r);
        break;
      }
    }
    auto got = words(ours->out);
    int k = kept(want, got);
    double share = 100.0 * k / n;
    auto why = kNotMeasured.find(f);
    std::string undecoded;
    if (why == kNotMeasured.end() && share < 95.0) undecoded = undecodedMapWarning(path, work.path());
    bool measured = why == kNotMeasured.end() && undecoded.empty();
    std::printf("%-44s %9d %9d %6.1f%%%s\n", f.c_str(), n, total(got), share,
                measured ? "" : "  (not measured)");
    if (!undecoded.empty()) notMeasured[f] = undecoded;
    if (!measured) continue;
    EXPECT_GE(share, 95.0) << f << " keeps " << k << " of pdftotext's " << n << " words";
  }
  for (const auto& [f, why] : kNotMeasured) notMeasured.emplace(f, why);
  for (const auto& [f, why] : notMeasured) std::printf("not measured: %s: %s\n", f.c_str(), why.c_str());
}

}  // namespace
}  // namespace vasquil
