#include "internal/tools/markdown/train_export.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>

#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/pool.h"
#include "internal/platform/progress.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/markdown/export_paths.h"
#include "internal/tools/markdown/markdown_bundle.h"
#include "internal/tools/markdown/pdf_lines.h"
#include "internal/tools/markdown/skill_export.h"

namespace tools::markdown {
namespace {

namespace uc = platform::unicode;

constexpr int kMinChunkWords = 50;
// Files up to this size are compared by their bytes; a larger one is always read.
constexpr uint64_t kSameBytesHashLimit = uint64_t{1} << 30;

std::vector<std::string> splitParagraphs(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = text.find("\n\n", start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, p - start));
    start = p + 2;
  }
}

// A Markdown heading line: one to six "#" and then white space or the end of the line.
bool isHeadingLine(std::string_view line) {
  std::string_view t = uc::TrimSpace(line);
  size_t n = 0;
  while (n < t.size() && t[n] == '#') n++;
  return n >= 1 && n <= 6 && (n == t.size() || t[n] == ' ' || t[n] == '\t');
}

bool keepChunk(const std::string& c) {
  int w = wordCount(c);
  return w >= kMinChunkWords && !(mostlyGarbageText(c) && w < 400);
}

}  // namespace

std::string joinParagraphs(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (size_t i = 0; i < paragraphs.size(); i++) {
    if (i > 0) out += "\n\n";
    out += paragraphs[i];
  }
  return platform::Trimmed(out);
}

bool mostlyGarbageText(std::string_view raw) {
  std::string_view text = uc::TrimSpace(raw);
  if (wordCount(text) < 50) return true;
  size_t letters = 0, digits = 0, spaces = 0, bad = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(text, i, &len);
    i += len;
    if (uc::IsLetter(r)) {
      letters++;
    } else if (uc::IsDigit(r)) {
      digits++;
    } else if (uc::IsSpace(r)) {
      spaces++;
    } else if (r < 0x20 || r == '\\' || r == 0xA5 || r == 0xFFFD) {
      bad++;
    }
  }
  double total = static_cast<double>(letters + digits + spaces + bad);
  if (total == 0 || bad > 0.02 * total || letters < 0.35 * total) return true;
  auto fields = textFields(text);
  size_t vowelless = 0;
  for (auto f : fields) {
    if (f.size() < 4) continue;
    std::string lower = uc::ToLower(f);
    if (lower.find_first_of("aeiouy") == std::string::npos) vowelless++;
  }
  return fields.size() >= 11 && static_cast<double>(vowelless) > 0.35 * static_cast<double>(fields.size());
}

std::vector<std::string> chunkTrainingFromPages(const std::vector<std::string>& pages, int target) {
  int floor = std::max(target / 2, 200);
  std::vector<std::string> chunks;
  std::vector<std::string> cur;
  int words = 0;
  auto close = [&] {
    std::string c = joinParagraphs(cur);
    cur.clear();
    words = 0;
    if (wordCount(c) >= kMinChunkWords) chunks.push_back(std::move(c));
  };
  for (const auto& p : pages) {
    int w = wordCount(p);
    if (words > 0 && words + w > target + target / 4 && words >= floor) close();
    cur.push_back(p);
    words += w;
    if (words >= target && words > 0) close();
  }
  if (words > 0) close();
  return chunks;
}

std::vector<std::string> chunkTrainingText(std::string_view raw, int target) {
  std::string text = platform::Trimmed(raw);
  if (text.empty()) return {};
  auto pages = extract::splitPageTexts(text);
  if (pages.size() > 1) return chunkTrainingFromPages(pages, target);

  std::vector<std::string> chunks;
  std::vector<std::string> cur;
  int words = 0;
  std::string heading;
  auto close = [&] {
    if (words > 0) chunks.push_back(joinParagraphs(cur));
    cur.clear();
    words = 0;
  };
  for (const auto& para : splitParagraphs(text)) {
    std::string p = platform::Trimmed(para);
    if (p.empty()) continue;
    // Only heading lines are headings: a paragraph that opens with one keeps the text after it
    // (a PDF page is one paragraph whose first line is often its title).
    size_t headingLines = 0;
    auto lines = splitLines(p);
    while (headingLines < lines.size() && isHeadingLine(lines[headingLines])) headingLines++;
    if (headingLines == lines.size()) {
      heading = p;
      continue;
    }
    std::string item = (headingLines > 0 || heading.empty()) ? p : heading + "\n\n" + p;
    heading.clear();
    int w = wordCount(item);
    if (w > target) {
      close();
      for (auto& piece : splitByWordLimit(item, target)) chunks.push_back(std::move(piece));
      continue;
    }
    if (words > 0 && words + w > target) close();
    cur.push_back(std::move(item));
    words += w;
  }
  close();

  std::vector<std::string> out;
  for (auto& c : chunks) {
    if (!keepChunk(c)) continue;
    while (wordCount(c) > target + target / 4) {
      auto pieces = splitByWordLimit(c, target);
      if (pieces.size() < 2) break;
      for (size_t i = 0; i + 1 < pieces.size(); i++) out.push_back(std::move(pieces[i]));
      c = std::move(pieces.back());
    }
    if (keepChunk(c)) out.push_back(std::move(c));
  }
  return out;
}

std::string stripMarkdownPictureLinks(std::string_view markdown) {
  std::string out;
  bool first = true;
  for (auto l : splitLines(markdown)) {
    std::string_view t = uc::TrimSpace(l);
    if (t.substr(0, 2) == "![" && t.find("](") != std::string_view::npos) continue;
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return platform::Trimmed(out);
}

namespace {

// Why a document's text gave no training line: "too short for a training line: 13 words, 50
// needed", or text that reads as codes rather than sentences.
// The words of the document's own text: the page and picture marks the Markdown carries
// ("<!-- page 2 -->") are no words of it.
int documentWords(std::string_view body) {
  int words = 0;
  for (std::string_view line : splitLines(body)) {
    if (uc::TrimSpace(line).starts_with("<!--")) continue;
    words += wordCount(line);
  }
  return words;
}

std::string leftOutReason(std::string_view body) {
  int words = documentWords(body);
  if (words < kMinChunkWords)
    return fmt::format("too short for a training line: {} {}, {} needed", words,
                       words == 1 ? "word" : "words", kMinChunkWords);
  if (mostlyGarbageText(body)) return "its text reads as codes or damaged characters, not sentences";
  return "no part of its text is long enough for a training line";
}

}  // namespace

platform::Result<std::string> markdownTextForTraining(const std::string& path,
                                                      const MarkdownExportOptions& opts) {
  platform::TempDir pics("train-pics");
  if (!pics.ok()) return platform::Error("cannot create temporary folder");
  auto r =
      DocumentToMarkdownOpts(path, MarkdownExportOptions{false, opts.NoOCR, pics.path(), opts.RelPrefix});
  if (!r) return r.error();
  return stripMarkdownPictureLinks(r->body());
}

platform::Status BuildTrainingJSONLOpts(const std::vector<std::string>& paths, const std::string& outPath,
                                        int64_t targetWords, bool noImages, bool noOCR) {
  int target = targetWords < 100 || targetWords > 1000000000 ? 800 : static_cast<int>(targetWords);
  std::vector<std::string> chunks;
  long long mdWords = 0;
  std::vector<std::string> docs;
  // A file with the same bytes as one before it (an upload made twice) gives its lines once.
  std::map<std::string, std::string> firstByHash;
  for (const auto& raw : paths) {
    std::string p = platform::Trimmed(raw);
    if (p.empty()) continue;
    if (auto sum = platform::FileSHA256Hex(p, kSameBytesHashLimit)) {
      auto [at, fresh] = firstByHash.emplace(*sum, p);
      if (!fresh) {
        platform::log::Message(fmt::format(
            "warning: {} holds the same bytes as {}; its text is in the file once\n", p, at->second));
        continue;
      }
    }
    docs.push_back(std::move(p));
  }
  // The documents are read on every core; their chunks are taken in document order, and the
  // first that fails ends the build.
  platform::Status failed = platform::OkStatus();
  std::vector<std::string> leftOut;  // the documents whose text gave no line, with the reason
  platform::ForEachInOrder<platform::Result<std::string>>(
      docs.size(),
      [&](size_t i) -> platform::Result<std::string> {
        if (noImages) return DocumentToMarkdown(docs[i]);
        MarkdownExportOptions o;
        o.NoOCR = noOCR;
        return markdownTextForTraining(docs[i], o);
      },
      [&](size_t i, platform::Result<std::string>& text) {
        platform::ReportFileDone(i + 1, docs.size());
        // A document without text (a picture-only Word file) is left out; the others go on.
        if (text ? isBlankMarkdown(*text) : isNoTextError(text.error())) {
          platform::log::Message(textlessDocumentWarning(docs[i]));
          return true;
        }
        if (!text) {
          failed = platform::Wrap(docs[i], text.error());
          return false;
        }
        mdWords += wordCount(*text);
        // A document cut at the text cap keeps its mark at the end of its last chunk, where the
        // chunking (which drops short pieces) would lose it.
        constexpr std::string_view kCutMark = "\n\n... [truncated]";
        std::string_view body = uc::TrimSpace(*text);
        const bool cut = body.ends_with(kCutMark);
        if (cut) body.remove_suffix(kCutMark.size());
        const size_t first = chunks.size();
        for (auto& c : chunkTrainingText(body, target)) chunks.push_back(std::move(c));
        if (cut && chunks.size() > first) chunks.back() += kCutMark;
        if (chunks.size() == first) {
          // Named with its reason, so a short note is not lost without a word.
          leftOut.push_back(fmt::format("{}: {}", docs[i], leftOutReason(body)));
        }
        return true;
      });
  if (!failed) return failed;
  if (chunks.empty()) {
    if (leftOut.size() == 1) return platform::Error(leftOut[0]);
    if (!leftOut.empty())
      return platform::Error("no document gives a training line (" + platform::Join(leftOut, "; ") + ")");
    return platform::Error("no text extracted");
  }
  for (const auto& why : leftOut) platform::log::Message(fmt::format("warning: {}; it is left out\n", why));
  long long chunkWords = 0;
  for (const auto& c : chunks) chunkWords += wordCount(c);
  if (mdWords > 0 && chunkWords < mdWords * 9 / 10) {
    platform::log::Message(
        fmt::format("warning: training words {} are under 90% of markdown words {}; text may be missing\n",
                    chunkWords, mdWords));
  }
  std::string data;
  for (const auto& c : chunks) {
    platform::json::Value line = platform::json::Value::object();
    line["text"] = c;
    data += platform::json::Marshal(line);
    data += '\n';
  }
  return writeExportFile(outPath, data);
}

platform::Result<std::vector<std::string>> CollectDocumentPaths(const std::string& raw,
                                                                const std::optional<fileIdentity>& leaveOut) {
  std::string path = platform::Trimmed(raw);
  auto st = platform::FileSize(path);
  if (!st) return st.error();
  if (!platform::IsDirectory(path)) {
    if (auto ok = checkDocumentInput(path); !ok) return ok.error();
    return std::vector<std::string>{path};
  }
  auto entries = platform::ReadDir(path);
  if (!entries) return entries.error();
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.is_dir || e.name.empty() || e.name[0] == '.') continue;
    std::string file = platform::JoinPath(path, e.name);
    // Only regular files are documents: a FIFO would block the reader for ever, and a link
    // that leads nowhere or to a folder has nothing to read.
    if (!platform::IsRegularFile(file)) continue;
    if (leaveOut && identityOf(file) == leaveOut) continue;
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace tools::markdown
