/*
 * Turns any document into Markdown, and for a PDF also writes its pictures and drawn charts into a
 * picture folder and links them. DocumentToMarkdownOpts routes by extension; only the PDF route
 * fills a MarkdownExportReport, whose notes become lines above the Markdown. WriteMarkdownBundle
 * writes the Markdown beside its picture folder. ZipMarkdownFolder walks that folder into
 * zipFileEntry items and hands them to writeZipFile. The temporary variants build the same output
 * inside a TempDir: ZipMarkdownBundleBytes returns the archive's bytes, and TempMarkdownBundle
 * hands a cleanup callback to the caller.
 */
#include "internal/tools/markdown/markdown_bundle.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/docx_read.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/touchstone.h"
#include "internal/tools/extract/zip_member.h"
#include "internal/tools/markdown/export_paths.h"
#include "internal/tools/markdown/markdown_output.h"
#include "internal/tools/markdown/pdf_figures.h"
#include "internal/tools/markdown/pdf_lines.h"

namespace tools::markdown {
namespace {

namespace uc = platform::unicode;

// Recursively appends every regular file below `dir` to `out`. `rel` is the path relative to the
// top folder and `prefix` is put in front of each member name; the first error stops the walk.
platform::Status walkInto(const std::string& dir, const std::string& rel, const std::string& prefix,
                          std::vector<zipFileEntry>* out, int depth) {
  // Guards against unbounded recursion. The top folder is depth 0, so 65 levels of nested folders
  // are accepted and a 66th fails.
  if (depth > 64) return platform::Error(fmt::format("{}: folder nesting too deep", dir));
  auto entries = platform::ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string path = platform::JoinPath(dir, e.name);
    // Names use "/" whatever the platform's separator; for example, rel "a" and entry "b.png" give
    // "a/b.png".
    std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      if (auto st = walkInto(path, name, prefix, out, depth + 1); !st) return st;
      continue;
    }
    // Links are left out: an archive never carries what lies outside the folder.
    if (e.is_link || !e.is_regular) continue;
    // The member name carries the prefix, while the path stays the real file to copy.
    out->push_back(zipFileEntry{prefix + name, path});
  }
  return platform::OkStatus();
}

}  // namespace

std::string MarkdownDirForOutput(std::string_view mdPath) {
  std::string p(uc::TrimSpace(mdPath));
  if (p.empty()) return "";
  size_t dot = p.rfind('.');
  // The extension is cut only when no separator follows the last dot. For "C:\data.old\file" the
  // dot is in a folder name and a backslash follows it, so nothing is cut and the result is
  // "C:\data.old\file_images". For "out/report.md" the result is "out/report_images".
  if (dot != std::string::npos && p.find_first_of("/\\", dot) == std::string::npos) p = p.substr(0, dot);
  return p + "_images";
}

platform::Result<std::string> DocumentToMarkdownWithExport(const std::string& path, bool noImages, bool noOCR,
                                                           const std::string& imagesDir,
                                                           const std::string& relPrefix) {
  // Pictures off, or a blank folder, takes the plain export with no picture work at all.
  if (noImages || uc::TrimSpace(imagesDir).empty()) return DocumentToMarkdown(path);
  MarkdownExportOptions o{noImages, noOCR, imagesDir, relPrefix};
  auto r = DocumentToMarkdownOpts(path, o);
  if (!r) return r.error();
  return std::move(r->markdown);
}

namespace {

// Does the routing without exception handling; DocumentToMarkdownOpts wraps it.
platform::Result<markdownExport> documentToMarkdownOptsUnguarded(const std::string& rawPath,
                                                                 const MarkdownExportOptions& opts) {
  std::string path(uc::TrimSpace(rawPath));
  if (path.empty()) return platform::Error("path is required");
  // Refuses folders, pipes and devices before any reader opens the path, so no read can block on
  // them.
  if (auto st = checkDocumentInput(path); !st) return st.error();
  std::string ext = platform::LowerExt(path);
  platform::Result<std::string> md = std::string();
  // Text-like extensions are read as plain files. LowerExt makes the match case-insensitive only
  // as far as that helper lowercases.
  if (ext == ".md" || ext == ".txt" || ext == ".csv" || ext == ".log" || ext == ".xml" || ext == ".json") {
    md = plainFileToMarkdown(path);
  } else if (ext == ".pdf") {
    // Only the PDF route returns a report and notes; it returns directly, so the shared tail below
    // never wraps it.
    return pdfToMarkdownOpts(path, opts);
  } else if (ext == ".s1p" || ext == ".s2p" || ext == ".s3p" || ext == ".s4p") {
    auto f = extract::ParseTouchstoneFile(path);
    if (!f) return f.error();
    md = extract::touchstoneToMarkdown(*f);
  } else if (ext == ".docx") {
    md = docxToMarkdown(path);
  } else {
    // Every extension not listed above falls through to the generic parser, which may fail for
    // formats it does not know.
    md = parseToolMarkdown(path);
  }
  if (!md) return md.error();
  // Routes other than PDF give an empty report and notesSize 0, so body() equals markdown.
  return markdownExport{std::move(*md), {}};
}

}  // namespace

platform::Result<markdownExport> DocumentToMarkdownOpts(const std::string& rawPath,
                                                        const MarkdownExportOptions& opts) {
  // Running out of memory on one document is that document's error, never an abort.
  try {
    // Any exception thrown while converting, including std::bad_alloc, becomes this document's
    // error result.
    return documentToMarkdownOptsUnguarded(rawPath, opts);
  } catch (const std::exception& e) {
    return platform::Error(std::string("internal error: ") + e.what());
  } catch (...) {
    return platform::Error("internal error: unknown exception");
  }
}

platform::Result<markdownExport> pdfToMarkdownOpts(const std::string& path,
                                                   const MarkdownExportOptions& opts) {
  auto opened = extract::openPDFWithRepair(path);
  // A PDF the repair opener rejects still gets text through unopenedPDFToMarkdown, with an empty
  // report and no pictures.
  if (!opened) {
    // No pictures come from a file the reader does not open; its text still does.
    auto md = unopenedPDFToMarkdown(path, opened.error());
    if (!md) return md.error();
    return markdownExport{std::move(*md), {}};
  }
  markdownExport out;
  MarkdownExportReport& report = out.report;
  std::string prefix = opts.RelPrefix;
  // Without an explicit RelPrefix, links use the picture folder's base name. For example,
  // ImagesDir "out/report_images" gives links "report_images/page-001-img-1.png".
  if (prefix.empty() && !opts.ImagesDir.empty()) prefix = platform::BaseName(opts.ImagesDir);
  bool pictures = !opts.NoImages && !opts.ImagesDir.empty();
  // The pages' text first: a picture that is a scan of a page whose text is read is no loss.
  std::vector<std::string> warnings;
  // Warnings from page collection are logged only; they do not reach the report or the Markdown.
  std::vector<mdPage> pages = collectPDFPages(*opened->reader, path, &warnings);
  for (const auto& w : warnings) platform::log::Message(fmt::format("warning: {}\n", w.c_str()));
  if (pictures) {
    // Collects the numbers of pages with at least one word. The extractor receives this set, so an
    // undecodable picture on a page whose text was read is not counted as unreadable.
    std::set<int> pagesWithText;
    for (const mdPage& p : pages) {
      for (const auto& line : p.lines) {
        if (wordCount(line.text) > 0) {
          pagesWithText.insert(p.num);
          break;
        }
      }
    }
    std::vector<PageFigure> figures;
    if (auto st =
            extractPDFDocumentImages(path, opts.ImagesDir, prefix, opts, &figures, &report, &pagesWithText);
        !st) {
      return st.error();
    }
    // attachPictureOCR is given the options, so NoOCR is honoured there. Only a missing Tesseract
    // is carried over from its report.
    auto [withWords, ocrReport] = attachPictureOCR(std::move(figures), opts);
    if (ocrReport.TesseractMissing) report.TesseractMissing = true;
    report.Figures = std::move(withWords);
  }
  // Drawn figures are appended after the embedded pictures, so report.Figures lists embedded
  // pictures first.
  if (pictures) {
    std::vector<PageFigure> drawn;
    std::string note;
    auto st = extractDrawnFigures(path, pages, opts.ImagesDir, prefix, &drawn, &note);
    if (!st) return st.error();
    // A limit note already set by picture extraction takes precedence over the drawn-figure note.
    if (!note.empty() && report.LimitNote.empty()) report.LimitNote = note;
    for (auto& f : drawn) report.Figures.push_back(std::move(f));
  }
  // With NoImages set, the Markdown is finished without figure links.
  std::string md =
      finishMarkdownPagesWithFigures(*opened->reader, pages, path, report.Figures, opts.NoImages);
  out.markdown = prefixMarkdownImageNotes(md, report);
  // The number of bytes the notes added. For a single note "N", the prefix is "N\n\n", so
  // notesSize is 3.
  out.notesSize = out.markdown.size() - md.size();
  return out;
}

// Notes come in a fixed order: limit note, unreadable note, then the Tesseract line.
std::string prefixMarkdownImageNotes(const std::string& markdown, const MarkdownExportReport& report) {
  std::vector<std::string> notes;
  if (!report.LimitNote.empty()) notes.push_back(report.LimitNote);
  if (!report.UnreadableNote.empty()) notes.push_back(report.UnreadableNote);
  if (report.TesseractMissing)
    notes.push_back("Tesseract is not installed; words inside pictures were not read.");
  if (notes.empty()) return markdown;
  std::string out;
  // Notes are joined by single newlines; a blank line then separates them from the document.
  for (size_t i = 0; i < notes.size(); i++) {
    if (i > 0) out += '\n';
    out += notes[i];
  }
  return out + "\n\n" + markdown;
}

platform::Result<markdownBundle> WriteMarkdownBundle(const std::string& sourcePath, const std::string& mdPath,
                                                     const std::string& imagesDir,
                                                     const MarkdownExportOptions& opts) {
  // The caller's ImagesDir and RelPrefix are replaced. The links become the folder's base name,
  // which resolves when the Markdown file sits in the same parent folder as the picture folder.
  MarkdownExportOptions o{opts.NoImages, opts.NoOCR, imagesDir, platform::BaseName(imagesDir)};
  auto r = DocumentToMarkdownOpts(sourcePath, o);
  if (!r) return r.error();
  // The Markdown's parent folder is created first, because writeExportFile does not create it.
  if (auto st = platform::MkdirAll(platform::DirName(mdPath)); !st) return st.error();
  if (auto st = writeExportFile(mdPath, r->markdown); !st) return st.error();
  markdownBundle b;
  // False for NoImages and for documents with no figures, such as any non-PDF route, whose report
  // is empty.
  b.wroteImages = !opts.NoImages && !r->report.Figures.empty();
  b.report = std::move(r->report);
  return b;
}

platform::Result<std::vector<zipFileEntry>> zipEntriesOfFolder(const std::string& folder,
                                                               const std::string& prefix) {
  std::vector<zipFileEntry> out;
  // The walk starts with an empty relative path at depth 0.
  if (auto st = walkInto(folder, "", prefix, &out, 0); !st) return st.error();
  return out;
}

platform::Status writeZipFile(const std::string& zipPath, const std::vector<zipFileEntry>& entries) {
  int errCode = 0;
  // ZIP_TRUNCATE makes an existing archive at zipPath be replaced rather than appended to.
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errCode);
  if (!za) {
    // errno is passed only for open, read and not-found codes; other codes get 0 so an unrelated
    // errno is not reported.
    int sys = (errCode == ZIP_ER_OPEN || errCode == ZIP_ER_READ || errCode == ZIP_ER_NOENT) ? errno : 0;
    return platform::Error(fmt::format("open {}: {}", zipPath, extract::zipErrorText(errCode, sys)));
  }
  for (const auto& f : entries) {
    struct stat st {};
    // Each file is stat'ed up front, both to fail early with its own path and to take its mtime
    // and mode for the member.
    if (::stat(f.path.c_str(), &st) != 0) {
      zip_discard(za);
      return platform::PathError("stat", f.path, errno);
    }
    // Offset 0 and length -1 take the whole file.
    zip_source_t* src = zip_source_file(za, f.path.c_str(), 0, -1);
    if (!src) {
      std::string msg = fmt::format("open {}: {}", f.path, zip_strerror(za));
      zip_discard(za);
      return platform::Error(msg);
    }
    // ZIP_FL_OVERWRITE lets a later entry with a duplicate name replace the earlier one instead of
    // failing.
    zip_int64_t idx = zip_file_add(za, f.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // libzip leaves the source with the caller when zip_file_add fails, so it must be freed
      // here.
      zip_source_free(src);
      std::string msg = fmt::format("zip: {}", zip_strerror(za));
      zip_discard(za);
      return platform::Error(msg);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    // The member's time is the file's modification time from the stat above.
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), st.st_mtime, 0);
    // The Unix mode goes in the top 16 bits, marked as a regular file. For example, permissions
    // 0644 give (0100000 | 0644) << 16 = 0x81A40000.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>((S_IFREG | (st.st_mode & 07777)) << 16));
  }
  // The member files are read and the archive written only at close; on failure, zip_discard
  // releases the handle without writing.
  if (zip_close(za) != 0) {
    std::string msg = fmt::format("zip: {}", zip_strerror(za));
    zip_discard(za);
    return platform::Error(msg);
  }
  return platform::OkStatus();
}

platform::Status ZipMarkdownFolder(const std::string& mdPath, const std::string& zipPath) {
  // The Markdown file is always the first member, under its base name.
  std::vector<zipFileEntry> entries{{platform::BaseName(mdPath), mdPath}};
  std::string dir = MarkdownDirForOutput(mdPath);
  if (platform::IsDirectory(dir)) {
    // Members of the picture folder are named "<folder>/...", for example
    // "report_images/page-001-img-1.png".
    auto more = zipEntriesOfFolder(dir, platform::BaseName(dir) + "/");
    if (!more) return more.error();
    // The export's marker of its own picture folder is no part of the bundle.
    const std::string marker = platform::JoinPath(dir, std::string(kPictureFolderMarker));
    for (auto& e : *more) {
      // The marker is matched by full path, so only the top-level marker file is excluded.
      if (e.path != marker) entries.push_back(std::move(e));
    }
  }
  return writeZipFile(zipPath, entries);
}

platform::Result<std::string> ZipMarkdownBundleBytes(const std::string& mdPath) {
  // The archive is made inside a claimed folder of its own: the ZIP writer's own temporary
  // beside it takes the target's mode, and a file of the temporary folder that looked claimed but
  // held no lock would be another run's to sweep.
  platform::TempDir tmp("mdzip");
  // No archive is attempted without a private folder.
  if (!tmp.ok()) return platform::Error("cannot create temporary folder");
  const std::string zipPath = tmp.Join("bundle.zip");
  if (auto st = ZipMarkdownFolder(mdPath, zipPath); !st) return st.error();
  // The bytes are read back while tmp is still in scope.
  return platform::ReadFile(zipPath);
}

platform::Result<tempMarkdownBundle> TempMarkdownBundle(const std::string& sourcePath,
                                                        const MarkdownExportOptions& opts) {
  // Held by shared_ptr so that the cleanup lambda's copy keeps the TempDir alive for as long as
  // the returned bundle exists.
  auto dir = std::make_shared<platform::TempDir>("mdbundle");
  if (!dir->ok()) return platform::Error("cannot create temporary folder");
  std::string md = dir->Join("export.md");
  std::string images = dir->Join("export_images");
  auto b = WriteMarkdownBundle(sourcePath, md, images, opts);
  if (!b) return b.error();  // the folder goes with `dir`
  // An unused picture folder is removed; a failed removal is ignored and leaves only an empty
  // folder.
  if (!b->wroteImages) (void)platform::RemoveAll(images);
  tempMarkdownBundle out;
  out.mdPath = md;
  out.wroteImages = b->wroteImages;
  // Removes the whole temporary folder by path; the captured pointer keeps dir valid until the
  // lambda is destroyed.
  out.cleanup = [dir]() { (void)platform::RemoveAll(dir->path()); };
  return out;
}

}  // namespace tools::markdown
