#include "internal/tools/markdown/skill_export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/pool.h"
#include "internal/platform/process.h"
#include "internal/platform/progress.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/touchstone.h"
#include "internal/tools/markdown/export_paths.h"
#include "internal/tools/markdown/markdown_bundle.h"
#include "internal/tools/markdown/pdf_lines.h"
#include "internal/tools/own_files.h"
#include "internal/tools/touchstone_table.h"

namespace tools::markdown {
namespace {

namespace uc = platform::unicode;

constexpr int kRefMaxWords = 5000;
constexpr int kRefMinWords = 500;

bool hasTopLevelHeading(std::string_view md) {
  for (auto l : splitLines(md)) {
    if (l.substr(0, 2) == "# ") return true;
  }
  return false;
}

std::string cutWithEllipsis(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  return std::string(uc::CutUTF8(s, limit)) + "\u2026";
}

const platform::Regex& nonSlugRe() {
  static const platform::Regex re("[^a-z0-9]+");
  return re;
}

const platform::Regex& bareNumberRe() {
  static const platform::Regex re(R"(^\d+[\.\)]?\s*$)");
  return re;
}

const platform::Regex& contentsLineRe() {
  static const platform::Regex re(
      R"((?i)\? +\d+$|^\d+$|^(contents|building agents)$|^[A-Za-z][A-Za-z0-9 ,'-]{2,48} \d{1,3}$)");
  return re;
}

const platform::Regex& introLineRe() {
  static const platform::Regex re(
      R"((?i)^(what is an agent|when should you build an agent|agent design foundations|guardrails|conclusion)\??$)");
  return re;
}

const platform::Regex& whiteRunRe() {
  static const platform::Regex re(R"(\s+)");
  return re;
}

const platform::Regex& pageMarkerRe() {
  static const platform::Regex re(R"(<!--\s*page\s+(\d+)\s*-->)");
  return re;
}

std::string trimDashes(std::string s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

std::string slugBase(std::string_view text) {
  std::string lower = uc::ToLower(uc::TrimSpace(text));
  return trimDashes(nonSlugRe().ReplaceAllLiteral(lower, "-"));
}

int sectionWords(const MarkdownSection& s) { return wordCount(s.Title + "\n\n" + s.Body); }

// A name not yet in `used`: the name itself, else name-2, name-3...
std::string uniqueName(const std::string& base, std::set<std::string>* used) {
  std::string n = base;
  for (int k = 2; used->count(n); k++) n = fmt::format("{}-{}", base, k);
  used->insert(n);
  return n;
}

}  // namespace

std::string frontMatterValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = uc::DecodeRune(text, i, &len);
    // Control characters (a line feed would start a new key), and the line and paragraph
    // separators that some readers also take as line breaks.
    bool fold = uc::IsControl(r) || r == 0x2028 || r == 0x2029;
    if (fold) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return platform::Trimmed(out);
}

std::string documentStem(std::string_view path) {
  std::string base = platform::BaseName(path);
  std::string ext = platform::Ext(base);
  return base.substr(0, base.size() - ext.size());
}

std::string slugify(std::string_view text) {
  std::string s = slugBase(text);
  if (s.empty()) return "section";
  if (s.size() > 60) s = trimDashes(s.substr(0, 60));
  return s;
}

std::string sanitizeSkillName(std::string_view text) { return slugBase(text); }

std::string tableCellOneLine(std::string_view text) {
  std::string s = platform::Trimmed(text);
  for (char& c : s) {
    if (c == '\n') c = ' ';
    if (c == '|') c = '/';
  }
  s = whiteRunRe().ReplaceAllLiteral(s, " ");
  return cutWithEllipsis(s, 160);
}

std::string firstSentenceFromRef(std::string_view rawTitle, std::string_view body) {
  std::string title = platform::Trimmed(rawTitle);
  bool intro = uc::EqualFold(title, "Introduction");
  std::vector<std::string> kept;
  for (auto raw : splitLines(uc::TrimSpace(body))) {
    std::string l = platform::Trimmed(raw);
    if (l.empty() || l == title || l == "# " + title) continue;
    if (bareNumberRe().Matches(l) || contentsLineRe().Matches(l)) continue;
    // Headings, comments and picture lines ("![Figure on page 1](images/...)") are no sentences.
    if (l.rfind("<!--", 0) == 0 || l.rfind("#", 0) == 0 || l.rfind("![", 0) == 0) continue;
    if (l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0) continue;
    if (l.find("Copyright \u00a9") != std::string::npos) continue;
    std::string lower = uc::ToLower(l);
    if (lower.find("engineering consortium") != std::string::npos && l.find('/') != std::string::npos)
      continue;
    if (l.size() < 12 && l.find_first_of(".!?") == std::string::npos) continue;
    if (intro &&
        (uc::EqualFold(l, "Contents") ||
         lower.find("practical guide to building agents") != std::string::npos || introLineRe().Matches(l))) {
      continue;
    }
    kept.push_back(l);
  }
  std::string text = platform::Trimmed(whiteRunRe().ReplaceAllLiteral(platform::Join(kept, " "), " "));
  if (text.empty()) return "";
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    std::string sentence = platform::Trimmed(std::string_view(text).substr(start, i + 1 - start));
    start = i + 1;
    if (sentence.size() > 15 && !bareNumberRe().Matches(sentence)) return cutWithEllipsis(sentence, 200);
  }
  return cutWithEllipsis(text, 200);
}

std::vector<std::string> splitByWordLimit(std::string_view rawText, int limit) {
  std::string text = platform::Trimmed(rawText);
  if (wordCount(text) <= limit) return {text};
  std::vector<std::string> pieces;
  std::vector<std::string> current;
  int words = 0;
  for (const auto& raw : platform::SplitOn(text, "\n\n")) {
    std::string p = platform::Trimmed(raw);
    if (p.empty()) continue;
    int w = wordCount(p);
    if (words + w > limit && words > 0) {
      pieces.push_back(platform::Join(current, "\n\n"));
      current.clear();
      words = 0;
    }
    current.push_back(std::move(p));
    words += w;
  }
  if (!current.empty()) pieces.push_back(platform::Join(current, "\n\n"));
  return pieces;
}

std::vector<MarkdownSection> mergeSkillSections(const std::vector<MarkdownSection>& sections, int minWords,
                                                int maxWords) {
  std::vector<MarkdownSection> out;
  if (sections.empty()) return out;
  MarkdownSection cur = sections[0];
  int curWords = sectionWords(cur);
  for (size_t i = 1; i < sections.size(); i++) {
    const MarkdownSection& next = sections[i];
    int nextWords = sectionWords(next);
    if (curWords < minWords || (curWords + nextWords <= maxWords && nextWords < minWords)) {
      cur.Body = platform::Trimmed(cur.Body) + "\n\n## " + next.Title + "\n\n" + next.Body;
      curWords += nextWords;
      continue;
    }
    out.push_back(std::move(cur));
    cur = next;
    curWords = nextWords;
  }
  out.push_back(std::move(cur));
  return out;
}

std::vector<skillRef> splitByPagesOrSize(std::string_view markdown, const std::string& stem) {
  std::vector<std::string> pages = extract::splitPageTexts(markdown);
  if (pages.empty()) pages.emplace_back(markdown);
  std::vector<skillRef> refs;
  std::vector<std::string> buf;
  int bufWords = 0;
  int first = 1;
  auto flush = [&](int end) {
    if (bufWords <= 0) return;
    std::string title = fmt::format("{} (pages {}\u2013{})", stem, first, end);
    refs.push_back(skillRef{slugify(title), title, platform::Join(buf, "\n\n")});
    buf.clear();
    bufWords = 0;
    first = end + 1;
  };
  for (size_t i = 0; i < pages.size(); i++) {
    int n = static_cast<int>(i) + 1;
    int w = wordCount(pages[i]);
    if (bufWords > 0 && bufWords + w > kRefMaxWords && bufWords >= kRefMinWords) flush(n - 1);
    buf.push_back(pages[i]);
    bufWords += w;
    if (bufWords >= kRefMaxWords) flush(n);
  }
  if (bufWords > 0) {
    if (bufWords >= kRefMinWords || refs.empty()) {
      flush(static_cast<int>(pages.size()));
    } else {
      refs.back().body = platform::Trimmed(refs.back().body + "\n\n" + platform::Join(buf, "\n\n"));
    }
  }
  if (refs.empty()) {
    auto pieces = splitByWordLimit(markdown, kRefMaxWords);
    for (size_t i = 0; i < pieces.size(); i++) {
      std::string title = pieces.size() == 1 ? stem : fmt::format("{} (part {})", stem, i + 1);
      refs.push_back(skillRef{slugify(title), title, pieces[i]});
    }
  }
  return refs;
}

bool skillMarkdownUsePageSplit(std::string_view md) {
  size_t headings = platform::CountOf(md, "\n# ") + (md.substr(0, 2) == "# " ? 1 : 0);
  if (md.find("<!-- page ") != std::string_view::npos &&
      (platform::CountOf(md, "<!-- page ") > 14 || headings > 35)) {
    return true;
  }
  auto sections = MarkdownTopLevelSections(md);
  if (wordCount(md) > 15000 && sections.size() < 3) return true;
  if (headings == 0) return true;
  if (sections.size() > 40) {
    size_t small = 0;
    for (const auto& s : sections) {
      if (wordCount(s.Body) < 80) small++;
    }
    if (small > sections.size() / 2) return true;
  }
  return false;
}

std::vector<skillRef> skillRefsFromMarkdown(std::string_view markdown, const std::string& stem) {
  if (skillMarkdownUsePageSplit(markdown) || !hasTopLevelHeading(markdown))
    return splitByPagesOrSize(markdown, stem);
  auto sections = mergeSkillSections(MarkdownTopLevelSections(markdown), kRefMinWords, kRefMaxWords);
  if (sections.empty()) return splitByPagesOrSize(markdown, stem);
  std::vector<skillRef> refs;
  for (const auto& s : sections) {
    auto pieces = splitByWordLimit(s.Title + "\n\n" + s.Body, kRefMaxWords);
    for (size_t i = 0; i < pieces.size(); i++) {
      std::string title = pieces.size() == 1 ? s.Title : fmt::format("{} (part {})", s.Title, i + 1);
      refs.push_back(skillRef{slugify(title), title, pieces[i]});
    }
  }
  return refs;
}

std::string missingPageRangeFromMarkdown(std::string_view markdown) {
  long long last = -1;
  for (const auto& m : pageMarkerRe().FindAll(markdown)) {
    std::string digits = m.group(1);
    if (digits.size() > 18) continue;
    long long n = std::stoll(digits);
    if (n > 0) last = n;
  }
  if (last < 0) return "unknown";
  return fmt::format("pages after {}", last);
}

skillCoverage measureSkillWordCoverage(std::string_view markdown, const std::vector<skillRef>& refs) {
  skillCoverage c;
  for (const auto& r : refs) c.refWords += wordCount(r.body);
  c.markdownWords = wordCount(markdown);
  if (c.markdownWords > 0 && static_cast<double>(c.refWords) / c.markdownWords < 0.9) {
    c.warn = true;
    c.hint = missingPageRangeFromMarkdown(markdown);
  }
  return c;
}

namespace {

// Writes the whole skill into `dir` (an empty folder) under the name `skillName`.
platform::Status writeSkillInto(const std::string& dir, const std::string& skillName,
                                const std::vector<std::string>& paths, const std::string& description,
                                bool noImages, bool noOCR) {
  std::string refsDir = platform::JoinPath(dir, "references");
  std::string imagesDir = platform::JoinPath(dir, "images");
  bool pictures = !noImages;
  if (auto st = platform::MkdirAll(refsDir); !st) return st.error();
  if (pictures) {
    if (auto st = platform::MkdirAll(imagesDir); !st) return st.error();
  }

  std::vector<std::string> docs, touchstones;
  for (const auto& raw : paths) {
    std::string p = platform::Trimmed(raw);
    if (p.empty()) continue;
    (extract::isTouchstonePath(p) ? touchstones : docs).push_back(p);
  }

  std::vector<std::string> stems;
  std::vector<docGroup> groups;
  platform::json::Value index = platform::json::Value::array();
  std::set<std::string> pictureFolders;
  // One document keeps its pictures directly in images/; several get a folder each, named
  // here in document order before any is read.
  std::vector<std::string> subs(docs.size());
  if (pictures && docs.size() > 1) {
    for (size_t i = 0; i < docs.size(); i++)
      subs[i] = uniqueName(slugify(documentStem(docs[i])), &pictureFolders);
  }
  // The documents are read on every core, each into its own picture folder; the skill is put
  // together from them in document order, and the first that fails ends the build.
  platform::Status failed = platform::OkStatus();
  std::vector<std::string> leftOut;
  platform::ForEachInOrder<platform::Result<markdownExport>>(
      docs.size(),
      [&](size_t i) -> platform::Result<markdownExport> {
        const std::string& p = docs[i];
        if (!pictures) {
          auto md = DocumentToMarkdown(p);
          if (!md) return md.error();
          return markdownExport{std::move(*md), {}};
        }
        const std::string& sub = subs[i];
        std::string target = sub.empty() ? imagesDir : platform::JoinPath(imagesDir, sub);
        std::string prefix = sub.empty() ? "images" : "images/" + sub;
        return DocumentToMarkdownOpts(p, MarkdownExportOptions{false, noOCR, target, prefix});
      },
      [&](size_t i, platform::Result<markdownExport>& r) {
        platform::ReportFileDone(i + 1, docs.size());
        const std::string& p = docs[i];
        // A document without text is left out, named in a warning and in SKILL.md.
        if (r ? isBlankMarkdown(r->markdown) : isNoTextError(r.error())) {
          platform::log::Message(textlessDocumentWarning(p));
          leftOut.push_back(platform::BaseName(p));
          return true;
        }
        if (!r) {
          failed = platform::Wrap(p, r.error());
          return false;
        }
        const std::string& sub = subs[i];
        for (const auto& f : r->report.Figures) {
          platform::json::Value e = platform::json::Value::object();
          e["file"] = sub.empty() ? f.FileName : sub + "/" + f.FileName;
          e["page"] = f.Page;
          e["width"] = f.Width;
          e["height"] = f.Height;
          e["ocr_text"] = f.OCRText;
          e["description"] = "";
          if (!f.Source.empty()) e["source"] = f.Source;
          index.push_back(std::move(e));
        }
        // The document's own Markdown: the export's notes on its pictures are for the person
        // who runs it, not content for the assistant.
        const std::string md(r->body());
        std::string stem = documentStem(p);
        stems.push_back(stem);
        auto refs = skillRefsFromMarkdown(md, stem);
        auto cov = measureSkillWordCoverage(md, refs);
        if (cov.warn) {
          platform::log::Message(fmt::format(
              "warning: skill words {} are under 90% of markdown words {}; text may be missing {}\n",
              cov.refWords, cov.markdownWords, cov.hint));
        }
        groups.push_back(docGroup{stem, std::move(refs)});
        return true;
      });
  if (!failed) return failed;
  // A stop hands back none of the documents after it: the skill is not made from what is left.
  if (platform::StopRequested()) return platform::Error("stopped", platform::ErrorKind::kStopped);

  if (!touchstones.empty()) {
    std::string dataDir = platform::JoinPath(dir, "data");
    if (auto st = platform::MkdirAll(dataDir); !st) return st.error();
    std::set<std::string> used;
    for (const auto& p : touchstones) {
      if (auto st = checkDocumentInput(p); !st) return st.error();
      auto f = extract::ParseTouchstoneFile(p);
      if (!f) return platform::Wrap(p, f.error());
      std::string file = uniqueName(documentStem(p), &used) + ".md";
      if (auto st =
              platform::WriteFileAtomic(platform::JoinPath(dataDir, file), touchstoneToMarkdownFull(*f));
          !st) {
        return st.error();
      }
    }
    groups.push_back(
        docGroup{"Touchstone measurements",
                 {skillRef{"measurements-summary", "Measurement summary",
                           touchstoneSummaryRows(touchstones) + "\n\nThe measurements are in data/."}}});
  }
  if (groups.empty()) return platform::Error("no readable documents");

  std::string stemList = platform::Join(stems, ", ");
  std::string desc = platform::Trimmed(description);
  std::vector<std::string> foldedStems;
  for (const auto& st : stems) foldedStems.push_back(frontMatterValue(st));
  std::string headerStems = platform::Join(foldedStems, ", ");
  std::string skill = "---\n";
  skill += "name: " + skillName + "\n";
  skill += "description: " +
           (desc.empty() ? fmt::format("Reference material from {}. Use this when questions are about {}.",
                                       headerStems, headerStems)
                         : frontMatterValue(desc)) +
           "\n";
  skill += "---\n\n";
  skill += "Built from: " + stemList + ".\n\n";
  skill += "## Contents\n";
  int num = 0;
  for (const auto& g : groups) {
    skill += fmt::format("\n### {}\n\n| File | Section | First sentence |\n| --- | --- | --- |\n", g.title);
    for (const auto& r : g.refs) {
      num++;
      std::string file = fmt::format("{:02}-{}.md", num, r.slug);
      if (auto st = platform::WriteFileAtomic(platform::JoinPath(refsDir, file), r.body); !st)
        return st.error();
      skill += fmt::format("| [{}](references/{}) | {} | {} |\n", file, file, tableCellOneLine(r.title),
                           tableCellOneLine(firstSentenceFromRef(r.title, r.body)));
    }
  }
  skill += "\nRead only the reference file you need.\n";
  if (!leftOut.empty()) {
    skill += "\n## Left out\n\n";
    for (const auto& name : leftOut) skill += fmt::format("- {}: no text could be read from it\n", name);
  }
  if (pictures && !index.empty()) {
    skill +=
        "\nThe `images/` folder holds pictures from the source documents; each reference file has the words "
        "read "
        "from each picture directly under its link.\n";
  }
  if (desc.empty())
    skill += "\n_A one-line description in the skill header helps the AI know when to open this skill._\n";
  if (pictures && !index.empty()) {
    if (auto st = platform::WriteFileAtomic(platform::JoinPath(imagesDir, "index.json"),
                                            platform::json::MarshalIndent(index));
        !st) {
      return st.error();
    }
  }
  if (auto st = platform::WriteFileAtomic(platform::JoinPath(dir, "SKILL.md"), skill); !st) return st.error();
  return platform::OkStatus();
}

// The file every build leaves in its skill folder. It lists every file and folder the build
// wrote, so that a rebuild can tell them from anything put there afterwards: a rebuild replaces
// only a folder that holds this file and nothing that is not listed in it (or an empty folder).
constexpr std::string_view kSkillMarker = kSkillFolderMarker;
// The first line of the file. Builds made before the list existed wrote this line alone.
constexpr std::string_view kSkillMarkerText =
    "Built by Corvalen. A rebuild of this skill replaces this folder whole.\n";
constexpr std::string_view kSkillMarkerListLine =
    "Written by the build (a rebuild refuses while the folder holds anything else):\n";
// A skill folder is walked at most this deep and this far; one that goes further is no build.
constexpr int kSkillWalkDepth = 8;
constexpr size_t kSkillWalkEntries = 200000;
constexpr size_t kMaxSkillMarkerBytes = 32u << 20;

// One entry found under a skill folder: its path below the folder ("/" between the parts) and
// whether it is a folder. Links, pipes and the like count as files, never entered.
struct skillEntry {
  std::string rel;
  bool dir = false;
};

// Every entry under `dir`, parents before their contents; an error when the folder cannot be
// read or is deeper or larger than any build.
platform::Status walkSkillFolder(const std::string& dir, const std::string& prefix, int depth,
                                 std::vector<skillEntry>* out) {
  if (depth > kSkillWalkDepth) return platform::Error(dir + ": folder tree too deep for a skill folder");
  auto entries = platform::ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (out->size() >= kSkillWalkEntries) return platform::Error(dir + ": too many files for a skill folder");
    std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    bool folder = e.is_dir && !e.is_link;
    out->push_back(skillEntry{rel, folder});
    if (folder) {
      if (auto st = walkSkillFolder(platform::JoinPath(dir, e.name), rel, depth + 1, out); !st) return st;
    }
  }
  return platform::OkStatus();
}

// A listed path on one line: "%", control characters and DEL written as "%XX", so any name
// (a Touchstone file's stem may hold a line feed) reads back byte for byte. Folders end in "/".
std::string markerLine(const skillEntry& e) {
  std::string out;
  for (unsigned char c : e.rel) {
    if (c == '%' || c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (e.dir) out.push_back('/');
  out.push_back('\n');
  return out;
}

// The inverse of markerLine (without its line feed); false for a line no build writes.
bool readMarkerLine(std::string_view line, skillEntry* e) {
  e->dir = !line.empty() && line.back() == '/';
  if (e->dir) line.remove_suffix(1);
  e->rel.clear();
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] != '%') {
      e->rel.push_back(line[i]);
      continue;
    }
    if (i + 2 >= line.size()) return false;
    unsigned v = 0;
    for (size_t k = i + 1; k <= i + 2; k++) {
      char c = line[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    e->rel.push_back(static_cast<char>(v));
    i += 2;
  }
  return !e->rel.empty();
}

// The marker of a finished build in `dir`: the first line, then every entry the build wrote.
platform::Result<std::string> skillMarkerFor(const std::string& dir) {
  std::vector<skillEntry> entries;
  if (auto st = walkSkillFolder(dir, "", 0, &entries); !st) return st.error();
  std::string text(kSkillMarkerText);
  text += kSkillMarkerListLine;
  for (const auto& e : entries) text += markerLine(e);
  return text;
}

// For a folder whose marker carries no list (a build made before the list was written): what
// that build can show as its own, from what it wrote itself. SKILL.md links every reference
// file, images/index.json names every picture, and the measurement summary (a reference file)
// names every Touchstone file whose data file it wrote. Names alone prove nothing: a file of the
// user's may well look like one of ours.
std::set<std::pair<std::string, bool>> shownByAnOldBuild(const std::string& dir) {
  std::set<std::pair<std::string, bool>> own{{"SKILL.md", false},
                                             {std::string(kSkillMarker), false},
                                             {"references", true},
                                             {"images", true},
                                             {"data", true}};
  auto skill = platform::ReadRegularFile(platform::JoinPath(dir, "SKILL.md"), kMaxSkillMarkerBytes);
  if (!skill) return own;
  static const platform::Regex linkRe(R"(\]\(references/([^)/\s]+)\))");
  std::vector<std::string> summaries;
  for (const auto& m : linkRe.FindAll(*skill, 100000)) {
    std::string name = m.group(1);
    own.insert({"references/" + name, false});
    if (name.ends_with("-measurements-summary.md")) summaries.push_back(name);
  }
  auto index = platform::ReadRegularFile(platform::JoinPath(dir, "images/index.json"), kMaxSkillMarkerBytes);
  if (index) {
    own.insert({"images/index.json", false});
    if (auto v = platform::json::Parse(*index); v && v->is_array()) {
      for (const auto& e : *v) {
        if (!e.is_object()) continue;
        std::string file = platform::json::StringField(e, "file");
        if (file.empty() || file.find("..") != std::string::npos) continue;
        own.insert({"images/" + file, false});
        size_t slash = file.find('/');
        if (slash != std::string::npos && file.find('/', slash + 1) == std::string::npos)
          own.insert({"images/" + file.substr(0, slash), true});
      }
    }
  }
  for (const auto& name : summaries) {
    auto body =
        platform::ReadRegularFile(platform::JoinPath(dir, "references/" + name), kMaxSkillMarkerBytes);
    if (!body) continue;
    // Rows "| amp.s2p | 2 | ..." name the Touchstone files; each wrote data/<stem>.md.
    for (const auto& line : platform::SplitOn(*body, "\n")) {
      if (line.rfind("| ", 0) != 0) continue;
      size_t end = line.find(" |", 2);
      if (end == std::string::npos) continue;
      std::string file = line.substr(2, end - 2);
      size_t dot = file.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      own.insert({"data/" + file.substr(0, dot) + ".md", false});
    }
  }
  return own;
}

platform::Error notOurSkillFolder(const std::string& dir) {
  return platform::Error(
      fmt::format("{} already exists and is not a skill folder built by Corvalen; nothing was changed "
                  "(choose another --name or output folder)",
                  dir),
      platform::ErrorKind::kExists);
}

platform::Error notOnlyOurFiles(const std::string& dir, const std::string& rel) {
  return platform::Error(
      fmt::format("{} holds {}, which the build of that skill did not write; nothing was changed (move "
                  "it out of the skill folder, or choose another --name or output folder)",
                  dir, platform::Quote(rel)),
      platform::ErrorKind::kExists);
}

// Ok when the folder `dir` may be replaced by a new build: it is empty, or it holds our marker
// and nothing else than what that marker lists (for a marker without a list, nothing else than
// what a build's layout names). A folder without the marker is the user's, however much it
// looks like a build. Refusals name the folder as `shown`.
platform::Status isOurSkillFolder(const std::string& dir, const std::string& shown) {
  std::vector<skillEntry> entries;
  if (auto st = walkSkillFolder(dir, "", 0, &entries); !st) return notOurSkillFolder(shown);
  if (entries.empty()) return platform::OkStatus();
  struct stat st {};
  std::string markerPath = platform::JoinPath(dir, kSkillMarker);
  if (::lstat(markerPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notOurSkillFolder(shown);
  auto marker = platform::ReadRegularFile(markerPath, kMaxSkillMarkerBytes);
  if (!marker || marker->rfind(kSkillMarkerText, 0) != 0) return notOurSkillFolder(shown);
  std::string_view rest = std::string_view(*marker).substr(kSkillMarkerText.size());
  if (rest.empty()) {
    auto own = shownByAnOldBuild(dir);
    for (const auto& e : entries) {
      if (own.count({e.rel, e.dir}) == 0) return notOnlyOurFiles(shown, e.rel);
    }
    return platform::OkStatus();
  }
  if (rest.rfind(kSkillMarkerListLine, 0) != 0) return notOurSkillFolder(shown);
  rest.remove_prefix(kSkillMarkerListLine.size());
  std::set<std::pair<std::string, bool>> listed;
  for (auto line : platform::SplitOn(rest, "\n")) {
    if (line.empty()) continue;
    skillEntry e;
    if (!readMarkerLine(line, &e)) return notOurSkillFolder(shown);
    listed.insert({e.rel, e.dir});
  }
  for (const auto& e : entries) {
    if (e.rel == kSkillMarker && !e.dir) continue;
    if (listed.count({e.rel, e.dir}) == 0) return notOnlyOurFiles(shown, e.rel);
  }
  return platform::OkStatus();
}

// Puts `from` in the place of `to`, swapping the two in one step when `to` exists, and then
// removes what stood there before. What stands at `to` is replaced only when it is a skill
// folder of ours holding nothing but what its build wrote; it is checked again after the swap
// (it could have changed since the first look), and swapped back untouched when it is not.
platform::Status replaceFolder(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return notOurSkillFolder(to);
    if (auto ours = isOurSkillFolder(to, to); !ours) return ours;
    // What the user closed stays closed: the new folder takes the modes of the one it replaces.
    if (auto kept = platform::KeepModesOf(to, from, to); !kept) return kept;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    if (auto ours = isOurSkillFolder(from, to); !ours) {
      (void)::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
      return ours;
    }
    return platform::RemoveAll(from);
  }
  int err = errno;
  if (err == ENOENT && !platform::FileExists(to)) {
    // Never over something that appeared meanwhile.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return platform::OkStatus();
    err = errno;
    if (err == EEXIST) return notOurSkillFolder(to);
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return platform::PathError("rename", to, err);
    if (::rename(from.c_str(), to.c_str()) == 0) return platform::OkStatus();
    return platform::PathError("rename", to, errno);
  }
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return platform::PathError("rename", to, err);
  // No exchange on this file system: the new folder goes into a claimed build folder of its
  // own and is put in place from there with plain renames (platform::InstallBuild), the
  // earlier one kept in that build until the new one stands, so a kill between the renames
  // leaves the earlier export for the next run to put back, never no export at all.
  platform::FileDesc claim;
  auto install = platform::MakeClaimedBuildFolder(platform::DirName(to), platform::BaseName(to), to, &claim);
  if (!install) return install.error();
  const std::string name = platform::BaseName(to);
  if (::rename(from.c_str(), platform::JoinPath(*install, name).c_str()) != 0) {
    const int e = errno;
    (void)platform::RemoveAll(*install);
    return platform::PathError("write", to, e);
  }
  auto put = platform::InstallBuild(*install, {name}, [&](const std::string&, const std::string& earlier) {
    return isOurSkillFolder(earlier, to);
  });
  if (!put) {
    // The new folder goes back where the caller keeps it (it removes it), the earlier stays.
    (void)::rename(platform::JoinPath(*install, name).c_str(), from.c_str());
    (void)platform::RemoveAll(*install);
  }
  return put;
}

}  // namespace

stagedSkillFolder::~stagedSkillFolder() {
  if (!path_.empty()) (void)platform::RemoveAll(path_);
}

platform::Result<std::string> stagedSkillFolder::Install() {
  if (path_.empty()) return platform::Error("skill folder already installed");
  // The marker goes in last, so an archive made of the staged build does not carry it; it lists
  // what the build wrote.
  auto marker = skillMarkerFor(path_);
  if (!marker) return marker.error();
  if (auto st = platform::WriteFileAtomic(platform::JoinPath(path_, kSkillMarker), *marker); !st)
    return st.error();
  if (platform::StopRequested()) return platform::Error("stopped", platform::ErrorKind::kStopped);
  if (auto st = replaceFolder(path_, finalPath_); !st) return st.error();
  path_.clear();
  return finalPath_;
}

platform::Result<std::unique_ptr<stagedSkillFolder>> StageSkillFolder(const std::vector<std::string>& paths,
                                                                      const std::string& name,
                                                                      const std::string& description,
                                                                      const std::string& outDir,
                                                                      bool noImages, bool noOCR) {
  if (paths.empty()) return platform::Error("at least one document path is required");
  std::string skillName = sanitizeSkillName(name);
  if (skillName.empty()) return platform::Error("skill name is required");
  std::string finalDir = platform::JoinPath(outDir, skillName);
  if (platform::FileExists(finalDir) && !platform::IsDirectory(finalDir)) {
    return platform::PathError("mkdir", finalDir, ENOTDIR);
  }
  // A folder of the user's under that name is refused before anything is built.
  if (platform::IsDirectory(finalDir)) {
    if (auto ours = isOurSkillFolder(finalDir, finalDir); !ours) return ours.error();
  }
  if (auto st = platform::MkdirAll(outDir); !st) return st.error();
  // The build goes into a private folder beside its place, so a failed build leaves the last
  // good skill alone and two builds of one name never mix their files. Build folders of this
  // name that a stopped run could not remove go first.
  // The build folder is claimed while this run lives, so another run's sweep leaves it alone.
  platform::RemoveStaleBuildFolders(outDir, skillName);
  platform::FileDesc claim;
  auto made = platform::MakeClaimedBuildFolder(outDir, skillName, finalDir, &claim);
  if (!made) return made.error();
  auto staged =
      std::unique_ptr<stagedSkillFolder>(new stagedSkillFolder(*made, finalDir, skillName, std::move(claim)));
  if (auto st = writeSkillInto(staged->path(), skillName, paths, description, noImages, noOCR); !st) {
    // A failure names the skill folder the user asked for, not the hidden build it was made in.
    std::string msg = st.error().message();
    const std::string& build = staged->path();
    for (size_t at = msg.find(build); at != std::string::npos; at = msg.find(build, at + finalDir.size()))
      msg.replace(at, build.size(), finalDir);
    if (msg == st.error().message()) return st.error();
    return platform::WrapAs(std::move(msg), st.error());
  }
  return staged;
}

platform::Result<std::string> BuildSkillFolder(const std::vector<std::string>& paths, const std::string& name,
                                               const std::string& description, const std::string& outDir,
                                               bool noImages, bool noOCR) {
  auto staged = StageSkillFolder(paths, name, description, outDir, noImages, noOCR);
  if (!staged) return staged.error();
  return (*staged)->Install();
}

}  // namespace tools::markdown
