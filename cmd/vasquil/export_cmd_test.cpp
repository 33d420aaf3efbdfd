// The markdown, skill and train commands and the /v1/markdown, /v1/skill and /v1/train routes
// as their users meet them: the built program runs in a fresh working folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/compiler.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/markdown/markdown_test_pdf.h"

namespace {

namespace json = platform::json;
using tools::testing::pdfWithPages;
using tools::testing::textContent;

// The program path that testsupport holds; Service starts it directly with `serve`, while the
// command tests reach it through RunVasquil.
const std::string& kBinary = vasquil::testsupport::kVasquil;

// The exit code stays -1 when the program could not be run at all, so every exact exit-code check
// in a test then fails instead of matching by chance.
struct RunOut {
  int code = -1;
  std::string out, err;
};

// Runs the built program with `args` in `dir`, with a 300-second limit. A failure to start or
// finish is recorded as a non-fatal failure and the default RunOut comes back, so the calling test
// carries on and its exit-code and output checks fail with it.
RunOut vasquil(const std::vector<std::string>& args, const std::string& dir) {
  auto r = vasquil::testsupport::RunVasquil(args, dir, {}, std::chrono::seconds(300));
  RunOut out;
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return out;
  }
  out.code = r->exit_code;
  out.out = r->out;
  out.err = r->err;
  return out;
}

// Declared ahead because guideText, defined before it, builds its paragraphs with it.
std::string words(int n);

// A heading, a short paragraph and nine paragraphs of 100 words: two chunks at 800 words.
std::string guideText() {
  // The heading and a five-word sentence come first; the nine appended paragraphs add 900 words,
  // each paragraph separated by a blank line.
  std::string s = "# Setup\n\nInstall it first of all.";
  for (int i = 0; i < 9; i++) s += "\n\n" + words(100);
  return s;
}

std::string words(int n) {
  // Words are taken from the eight-word pool in turn by `i % 8`, so words(3) is "river stone
  // apple" and words(13) wraps round to "garden". The separator is put only before the second and
  // later words, so there is no leading or trailing space.
  static const char* pool[] = {"river", "stone", "apple", "light", "garden", "market", "yellow", "window"};
  std::string out;
  CORVALEN_FALSE_RESTRICT_BEGIN
  for (int i = 0; i < n; i++) out += (i ? " " : "") + std::string(pool[i % 8]);
  CORVALEN_FALSE_RESTRICT_END
  return out;
}

// A two-page PDF whose first page holds a 64 x 64 picture.
std::string picturePDF() {
  std::string px;
  // Three bytes for each of the 64 * 64 pixels, 12288 bytes in all, which is what the image
  // dictionary's width, height, DeviceRGB and 8 bits per component call for.
  for (int i = 0; i < 64 * 64; i++) px += std::string{char(i % 200), char(40), char(90)};
  // Only the first page's resources name /Im1 as object 100; the callback then adds that object as
  // the image stream, and the second page has no picture.
  return pdfWithPages({{textContent({{10, 72, 700, "Page one with a photo."}}), "/Im1 100 0 R"},
                       {textContent({{10, 72, 700, "Page two."}}), ""}},
                      [&](pdf::testing::PdfBuilder& b) {
                        b.stream(100,
                                 "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB "
                                 "/BitsPerComponent 8",
                                 px, true);
                      });
}

// Lists the entry names of an in-memory ZIP in archive order, which the tests compare as exact
// vectors. The buffer source is made without taking ownership of `bytes`, so the archive is closed
// before the string goes out of scope. When opening fails the source is still the caller's and is
// freed here; on success zip_close releases it with the archive. Bytes that are not a ZIP give a
// recorded failure and an empty list.
std::vector<std::string> zipNames(const std::string& bytes) {
  std::vector<std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a zip";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) out.push_back(zip_get_name(za, i, 0));
  zip_close(za);
  return out;
}

// Exit code 2 is for usage errors (no path, an unknown flag, which also prints the usage), 1 for a
// document that cannot be read.
TEST(ExportCommands, MarkdownMessagesAndExitCodes) {
  platform::TempDir dir("export-cmd");
  RunOut none = vasquil({"markdown"}, dir.path());
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "markdown: file path required\n");
  RunOut bogus = vasquil({"markdown", "-bogus", "x.txt"}, dir.path());
  EXPECT_EQ(bogus.code, 2);
  EXPECT_NE(bogus.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(bogus.err.find("Usage of markdown:"), std::string::npos);
  RunOut missing = vasquil({"markdown", "gone.txt"}, dir.path());
  EXPECT_EQ(missing.code, 1);
  // `rfind(x, 0) == 0` is a starts-with test; the text after the prefix is left open.
  EXPECT_EQ(missing.err.rfind("markdown: ", 0), 0u);

  ASSERT_TRUE(platform::WriteFile(dir.Join("a.txt"), "Hello\tWorld\nTea\t2"));
  RunOut ok = vasquil({"markdown", "a.txt"}, dir.path());
  EXPECT_EQ(ok.code, 0);
  // Tab-separated lines come out as a Markdown table with a header rule; the input has no final
  // newline, and runMarkdown adds one before writing to stdout.
  EXPECT_EQ(ok.out, "| Hello | World |\n| --- | --- |\n| Tea | 2 |\n");
}

// The flags follow the document path here, so this also proves they are parsed after a positional
// argument.
TEST(ExportCommands, MarkdownWritesPicturesBesideTheFile) {
  platform::TempDir dir("export-cmd");
  ASSERT_TRUE(platform::WriteFile(dir.Join("scan.pdf"), picturePDF()));
  ASSERT_TRUE(platform::MkdirAll(dir.Join("out")));
  // The picture folder is named after the output file's stem, report.md giving report_images
  // beside it, and the Markdown links to it by a relative path.
  RunOut r = vasquil({"markdown", "scan.pdf", "-o", "out/report.md", "--no-ocr"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  // With -o the Markdown goes only to the file; stdout stays empty.
  EXPECT_EQ(r.out, "");
  std::string md = platform::ReadFile(dir.Join("out/report.md")).value_or("");
  EXPECT_EQ(md.rfind("![Figure on page 1](report_images/page-001-img-1.png)\n\nPage one with a photo.", 0),
            0u)
      << md;
  EXPECT_TRUE(platform::IsRegularFile(dir.Join("out/report_images/page-001-img-1.png")));

  // --no-images keeps pictures out of the output: no plain_images folder, and a marker comment
  // where the picture was.
  RunOut text = vasquil({"markdown", "--no-images", "-o", "out/plain.md", "scan.pdf"}, dir.path());
  EXPECT_EQ(text.code, 0);
  EXPECT_FALSE(platform::FileExists(dir.Join("out/plain_images")));
  EXPECT_EQ(platform::ReadFile(dir.Join("out/plain.md")).value_or("").rfind("<!-- image on page 1 -->", 0),
            0u);

  // Without -o runMarkdown passes an empty picture folder, so markers are written even without
  // --no-images and no scan_images folder appears beside the input.
  RunOut stdoutOnly = vasquil({"markdown", "scan.pdf"}, dir.path());
  EXPECT_EQ(stdoutOnly.code, 0);
  EXPECT_EQ(stdoutOnly.out.rfind("<!-- image on page 1 -->\n\nPage one with a photo.", 0), 0u);
  EXPECT_FALSE(platform::FileExists(dir.Join("scan_images")));
}

// The folder also holds a dot-file and a subfolder, neither of which a folder listing takes.
TEST(ExportCommands, SkillAndTrain) {
  platform::TempDir dir("export-cmd");
  ASSERT_TRUE(platform::MkdirAll(dir.Join("docs/sub")));
  ASSERT_TRUE(platform::WriteFile(dir.Join("docs/guide.md"), guideText()));
  ASSERT_TRUE(platform::WriteFile(dir.Join("docs/.hidden.txt"), "secret"));
  ASSERT_TRUE(platform::WriteFile(dir.Join("docs/sub/skip.txt"), words(100)));

  RunOut noName = vasquil({"skill", "-o", "out", "docs"}, dir.path());
  EXPECT_EQ(noName.code, 2);
  EXPECT_EQ(noName.err, "skill: --name and -o are required\n");
  RunOut missing = vasquil({"skill", "--name", "x", "-o", "out", "gone"}, dir.path());
  EXPECT_EQ(missing.code, 1);
  // The stat error for a path that does not exist comes back through expandExportInputs before any
  // build starts.
  EXPECT_EQ(missing.err, "skill: stat gone: no such file or directory\n");
  // "Team Guide" becomes the folder name team-guide, and stdout gives the folder's path.
  RunOut skill = vasquil({"skill", "docs", "--name", "Team Guide", "-o", "out", "--no-images"}, dir.path());
  EXPECT_EQ(skill.code, 0) << skill.err;
  EXPECT_EQ(skill.out, "out/team-guide\n");
  EXPECT_TRUE(platform::IsRegularFile(dir.Join("out/team-guide/SKILL.md")));
  EXPECT_TRUE(platform::IsRegularFile(dir.Join("out/team-guide/references/01-setup.md")));
  // A second reference would only exist if the subfolder's file had been read.
  EXPECT_FALSE(platform::FileExists(dir.Join("out/team-guide/references/02-skip.md")));

  RunOut noOut = vasquil({"train", "docs"}, dir.path());
  EXPECT_EQ(noOut.code, 2);
  EXPECT_EQ(noOut.err, "train: -o data.jsonl is required\n");
  // A non-number for --words is a flag parse error, exit 2, like a missing -o.
  RunOut badWords = vasquil({"train", "-o", "d.jsonl", "--words", "many", "docs"}, dir.path());
  EXPECT_EQ(badWords.code, 2);
  RunOut train = vasquil({"train", "-o", "data.jsonl", "--words", "50", "docs"}, dir.path());
  EXPECT_EQ(train.code, 0) << train.err;
  EXPECT_EQ(train.out, "data.jsonl\n");
  std::string data = platform::ReadFile(dir.Join("data.jsonl")).value_or("");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), '\n');
  size_t lines = 0, start = 0;
  // Counts the newline-ended lines; the body moves `start` past each newline before the next
  // search, and each line must parse as JSON with a non-empty "text".
  for (size_t p = data.find('\n'); p != std::string::npos; p = data.find('\n', start), lines++) {
    auto v = json::Parse(data.substr(start, p - start));
    ASSERT_TRUE(v);
    EXPECT_FALSE(json::StringField(*v, "text").empty());
    start = p + 1;
  }
  EXPECT_EQ(lines, 2u);  // 50 words per chunk means 800
  // Named on its own, the dot-file is read: the dot-file rule applies only to folder listings. Its
  // one word is below the 50-word minimum, so the run fails.
  RunOut empty = vasquil({"train", "-o", "e.jsonl", dir.Join("docs/.hidden.txt")}, dir.path());
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "train: " + dir.Join("docs/.hidden.txt") +
                           ": too short for a training line: 1 word, 50 needed\n");
}

// A short document among others is left out of the training file by name, with the reason.
TEST(ExportCommands, TrainNamesTheDocumentsItLeavesOut) {
  // Inside a folder a short document is only a warning and the run succeeds; named alone it fails
  // and no output file is left behind.
  platform::TempDir dir("export-cmd");
  ASSERT_TRUE(platform::MkdirAll(dir.Join("docs")));
  ASSERT_TRUE(platform::WriteFile(dir.Join("docs/guide.md"), guideText()));
  // words(13) gives exactly 13 words, the count the messages report.
  ASSERT_TRUE(platform::WriteFile(dir.Join("docs/note.txt"), words(13)));
  RunOut r = vasquil({"train", "docs", "-o", "data.jsonl"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      r.err.find(
          "warning: docs/note.txt: too short for a training line: 13 words, 50 needed; it is left out\n"),
      std::string::npos)
      << r.err;
  RunOut alone = vasquil({"train", "docs/note.txt", "-o", "one.jsonl"}, dir.path());
  EXPECT_EQ(alone.code, 1);
  EXPECT_NE(alone.err.find("train: docs/note.txt: too short for a training line: 13 words, 50 needed\n"),
            std::string::npos)
      << alone.err;
  EXPECT_FALSE(platform::FileExists(dir.Join("one.jsonl")));
}

// An output that names one of the inputs, however it is spelt, is refused before anything is
// read or written; the input stays as it was.
TEST(ExportCommands, OutputThatIsAnInputIsRefused) {
  // alias.md is a hard link to the guide, so the two names share device and inode; identityOf
  // catches it however the path is spelt, as in "./docs/../alias.md".
  platform::TempDir dir("export-cmd");
  ASSERT_TRUE(platform::MkdirAll(dir.Join("docs")));
  ASSERT_TRUE(platform::WriteFile(dir.Join("docs/guide.md"), guideText()));
  ASSERT_EQ(::link(dir.Join("docs/guide.md").c_str(), dir.Join("alias.md").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases reach refusals in turn: the same file, a hard link, an output inside a listed
  // folder, and a skill named docs written into ".", whose folder ./docs holds the input and would
  // be replaced by the build.
  const std::vector<Case> cases = {
      {{"markdown", "docs/guide.md", "-o", "docs/guide.md"},
       "markdown: output docs/guide.md is one of the inputs\n"},
      {{"markdown", "docs/guide.md", "-o", "./docs/../alias.md"},
       "markdown: output ./docs/../alias.md is one of the inputs\n"},
      {{"train", "docs/guide.md", "-o", "alias.md"}, "train: output alias.md is one of the inputs\n"},
      {{"train", "docs", "-o", "docs/data.jsonl"},
       "train: output docs/data.jsonl is inside the folder docs that is being read; give -o a path outside "
       "docs\n"},
      {{"skill", "docs/guide.md", "--name", "docs", "-o", "."},
       "skill: input docs/guide.md is inside docs, which the build replaces\n"},
  };
  for (const auto& c : cases) {
    RunOut r = vasquil(c.args, dir.path());
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.err, c.err);
    // After every refused case the guide must hold its original bytes.
    EXPECT_EQ(platform::ReadFile(dir.Join("docs/guide.md")).value_or(""), guideText());
  }
  // Neither the refused training file nor a picture folder for the guide may have been created.
  EXPECT_FALSE(platform::FileExists(dir.Join("docs/data.jsonl")));
  EXPECT_FALSE(platform::FileExists(dir.Join("docs/guide_images")));
}

// Only regular files are documents: a FIFO in a folder is passed over (it would block the
// reader for ever), one named on its own is an error, and a folder is no single document.
TEST(ExportCommands, InputsAreRegularFiles) {
  // The folder holds a FIFO and a symbolic link to a file that does not exist; neither may make a
  // folder export fail.
  platform::TempDir dir("export-cmd");
  ASSERT_TRUE(platform::MkdirAll(dir.Join("docs")));
  ASSERT_TRUE(platform::WriteFile(dir.Join("docs/guide.md"), guideText()));
  ASSERT_EQ(::mkfifo(dir.Join("docs/pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("nowhere.txt", dir.Join("docs/dangling.txt").c_str()), 0);

  RunOut train = vasquil({"train", "docs", "-o", "data.jsonl"}, dir.path());
  EXPECT_EQ(train.code, 0) << train.err;
  RunOut skill = vasquil({"skill", "docs", "--name", "guide", "-o", "out", "--no-images"}, dir.path());
  EXPECT_EQ(skill.code, 0) << skill.err;
  // Had the FIFO been taken, it would have followed the guide as the second reference.
  EXPECT_FALSE(platform::FileExists(dir.Join("out/guide/references/02-pipe.md")));

  RunOut namedFifo = vasquil({"train", "docs/pipe.txt", "-o", "p.jsonl"}, dir.path());
  EXPECT_EQ(namedFifo.code, 1);
  // Named on its own, the FIFO is refused with exit 1 by both `train` and `markdown`, each with
  // its own prefix on the same message.
  EXPECT_EQ(namedFifo.err, "train: docs/pipe.txt is a pipe, not a regular file, and was not read\n");
  RunOut mdFifo = vasquil({"markdown", "docs/pipe.txt"}, dir.path());
  EXPECT_EQ(mdFifo.code, 1);
  EXPECT_EQ(mdFifo.err, "markdown: docs/pipe.txt is a pipe, not a regular file, and was not read\n");
  // A folder is no single document for `markdown`: exit 1 and nothing on stdout.
  RunOut folder = vasquil({"markdown", "docs"}, dir.path());
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "markdown: docs is a folder, not a regular file, and was not read\n");
  EXPECT_EQ(folder.out, "");
}

// An output that is a folder is reported under the user's name for it, and no picture folder
// is left beside it.
TEST(ExportCommands, MarkdownOutputThatIsAFolder) {
  // runMarkdown checks for a folder before Prepare, so the refusal names the user's "out" and no
  // out_images folder is made.
  platform::TempDir dir("export-cmd");
  ASSERT_TRUE(platform::WriteFile(dir.Join("scan.pdf"), picturePDF()));
  ASSERT_TRUE(platform::MkdirAll(dir.Join("out")));
  RunOut r = vasquil({"markdown", "scan.pdf", "-o", "out", "--no-ocr"}, dir.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "markdown: out: is a directory\n");
  EXPECT_FALSE(platform::FileExists(dir.Join("out_images")));
  ASSERT_TRUE(platform::WriteFile(dir.Join("guide.md"), guideText()));
  // runTrain makes no folder check of its own, so here the error is the one reported when writing.
  RunOut train = vasquil({"train", "guide.md", "-o", "out"}, dir.path());
  EXPECT_EQ(train.code, 1);
  EXPECT_EQ(train.err, "train: write out: is a directory\n");
}

// A PDF with a picture that does not decode no longer stops a folder export: the picture is
// counted, one warning line names it, and the other documents are read.
TEST(ExportCommands, ABadPictureDoesNotStopTheExport) {
  // The picture's stream claims Flate compression but holds bytes that do not inflate.
  platform::TempDir dir("export-cmd");
  ASSERT_TRUE(platform::MkdirAll(dir.Join("docs")));
  ASSERT_TRUE(platform::WriteFile(dir.Join("docs/guide.md"), guideText()));
  ASSERT_TRUE(platform::WriteFile(
      dir.Join("docs/broken.pdf"),
      pdfWithPages({{textContent({{10, 72, 700, "A page whose picture is damaged."}}), "/Im1 100 0 R"}},
                   [](pdf::testing::PdfBuilder& b) {
                     b.stream(100,
                              "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB "
                              "/BitsPerComponent 8 /Filter /FlateDecode",
                              "\x01\x02 not zlib\nover two lines");
                   })));
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"train", "docs", "-o", "data.jsonl", "--no-ocr"},
                                             {"skill", "docs", "--name", "g", "-o", "out", "--no-ocr"}}) {
    RunOut r = vasquil(args, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: picture Im1 on page 1 could not be read: "), std::string::npos) << r.err;
    std::istringstream lines(r.err);
    // Every stderr line must be a warning: the bad picture may add warnings but no error line.
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("warning: ", 0), 0u) << line;
  }
  // broken.pdf comes first in name order, so the guide's reference is numbered 02.
  EXPECT_TRUE(platform::IsRegularFile(dir.Join("out/g/references/02-setup.md")));
}

// One running service in its own working folder.
class Service {
 public:
  // The service gets a private home folder, with HOME and every CORVALEN_ variable of the test's
  // environment removed, so the caller's settings cannot leak in. Port 0 leaves the port to be
  // chosen; its number is read back from the stderr file.
  Service() : root_("export-serve") {
    work_ = root_.Join("work");
    (void)platform::MkdirAll(work_);
    (void)platform::MkdirAll(root_.Join("home"));
    errPath_ = root_.Join("stderr.txt");
    auto env = vasquil::testsupport::EnvWithout({"HOME=", "CORVALEN_"});
    env.push_back("HOME=" + root_.Join("home"));
    env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
    child_.Start({kBinary, "serve", "--port", "0"}, work_, env, "", errPath_);
  }
  int WaitForPort() {
    port_ = vasquil::testsupport::WaitForServePort(child_, errPath_);
    return port_;
  }
  // The 300-second read timeout matches the limit vasquil() gives a command run.
  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(300, 0);
    return cli;
  }
  // Documents go under the service's outputs folder, since the routes refuse paths outside it.
  std::string uploads() const { return work_ + "/workspace/outputs/api-uploads"; }
  std::string outputs() const { return work_ + "/workspace/outputs"; }

 private:
  // Declared before child_ so that, destroyed in reverse order, the child ends first.
  platform::TempDir root_;
  std::string work_, errPath_;
  vasquil::testsupport::Child child_;  // ended before root_ is removed
  int port_ = 0;
};

// Encodes a file path for use as a query parameter.
std::string query(const std::string& s) { return httplib::detail::encode_query_param(s); }

// A document without pictures comes back as Markdown text; the PDF with a picture comes back as a
// ZIP named after its stem, holding export.md and its picture folder.
TEST(ExportRoutes, Markdown) {
  Service svc;
  ASSERT_GT(svc.WaitForPort(), 0);
  ASSERT_TRUE(platform::MkdirAll(svc.uploads()));
  std::string txt = svc.uploads() + "/note.txt";
  std::string pdf = svc.uploads() + "/scan.pdf";
  ASSERT_TRUE(platform::WriteFile(txt, "Just a note."));
  ASSERT_TRUE(platform::WriteFile(pdf, picturePDF()));
  auto cli = svc.Client();

  auto text = cli.Get("/v1/markdown?path=" + query(txt));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 200);
  EXPECT_EQ(text->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(text->body, "Just a note.");

  auto zip = cli.Get("/v1/markdown?path=" + query(pdf));
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->status, 200);
  EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(zip->get_header_value("Content-Disposition"), "attachment; filename=\"scan-markdown.zip\"");
  EXPECT_EQ(zipNames(zip->body), (std::vector<std::string>{"export.md", "export_images/page-001-img-1.png"}));

  // A query flag with a JSON body turns pictures into markers, so plain Markdown comes back.
  auto noImages = cli.Post("/v1/markdown?no_images=TRUE", "{\"path\": \"" + pdf + "\"}", "application/json");
  ASSERT_TRUE(noImages);
  EXPECT_EQ(noImages->status, 200);
  EXPECT_EQ(noImages->body.rfind("<!-- image on page 1 -->", 0), 0u);

  // A body that is not JSON and a path that climbs out of outputs both get 404, and any method but
  // GET or POST gets 405.
  auto notJSON = cli.Post("/v1/markdown", "not json", "text/plain");
  ASSERT_TRUE(notJSON);
  EXPECT_EQ(notJSON->status, 404);
  EXPECT_EQ(notJSON->body, "not found\n");
  auto outside = cli.Get("/v1/markdown?path=" + query(svc.outputs() + "/../../../etc/passwd"));
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
  auto put = cli.Put("/v1/markdown", "", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->body, "GET or POST only\n");
}

// The ZIP's folder uses the sanitized name my-docs while the download keeps the name as given, and
// a copy is stored under outputs/skills.
TEST(ExportRoutes, SkillAndTrain) {
  Service svc;
  ASSERT_GT(svc.WaitForPort(), 0);
  ASSERT_TRUE(platform::MkdirAll(svc.uploads()));
  std::string doc = svc.uploads() + "/guide.md";
  ASSERT_TRUE(platform::WriteFile(doc, guideText()));
  auto cli = svc.Client();

  json::Value body = json::Value::object();
  body["paths"] = json::Value::array({doc});
  body["name"] = "My Docs";
  auto skill = cli.Post("/v1/skill", json::Marshal(body), "application/json");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->status, 200) << skill->body;
  EXPECT_EQ(skill->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(skill->get_header_value("Content-Disposition"), "attachment; filename=\"My Docs.zip\"");
  auto names = zipNames(skill->body);
  EXPECT_EQ(names, (std::vector<std::string>{"my-docs/SKILL.md", "my-docs/references/01-setup.md"}));
  EXPECT_TRUE(platform::IsRegularFile(svc.outputs() + "/skills/my-docs/SKILL.md"));

  // Bad JSON, a missing name and a path outside the outputs folder are each a 400 with its own
  // message; GET is refused with 405.
  auto bad = cli.Post("/v1/skill", "{", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "invalid JSON\n");
  auto noName = cli.Post("/v1/skill", "{\"paths\": [\"" + doc + "\"]}", "application/json");
  ASSERT_TRUE(noName);
  EXPECT_EQ(noName->body, "name and paths are required\n");
  auto outside =
      cli.Post("/v1/skill", "{\"paths\": [\"/etc/hostname\"], \"name\": \"x\"}", "application/json");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 400);
  EXPECT_EQ(outside->body, "path not allowed: /etc/hostname\n");
  auto get = cli.Get("/v1/skill");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  // "words": 0 is accepted and gives two lines, the count the guide gives at 800 words; the answer
  // is also stored as corvalen-train.jsonl with the same bytes.
  auto train = cli.Post("/v1/train", "{\"paths\": [\"" + doc + "\"], \"words\": 0}", "application/json");
  ASSERT_TRUE(train);
  EXPECT_EQ(train->status, 200) << train->body;
  EXPECT_EQ(train->get_header_value("Content-Type"), "application/jsonlines");
  EXPECT_EQ(train->get_header_value("Content-Disposition"), "attachment; filename=\"corvalen-train.jsonl\"");
  EXPECT_EQ(std::count(train->body.begin(), train->body.end(), '\n'), 2);
  EXPECT_EQ(platform::ReadFile(svc.outputs() + "/corvalen-train.jsonl").value_or(""), train->body);
  auto noPaths = cli.Post("/v1/train", "{\"paths\": []}", "application/json");
  ASSERT_TRUE(noPaths);
  EXPECT_EQ(noPaths->status, 400);
  EXPECT_EQ(noPaths->body, "paths required\n");
  auto trainOutside = cli.Post("/v1/train", "{\"paths\": [\"/etc/hostname\"]}", "application/json");
  ASSERT_TRUE(trainOutside);
  EXPECT_EQ(trainOutside->body, "path not allowed\n");
  // A document too short for one training line is a 422 with the command's own message.
  auto tooShort = svc.uploads() + "/short.txt";
  ASSERT_TRUE(platform::WriteFile(tooShort, "few words"));
  auto failed = cli.Post("/v1/train", "{\"paths\": [\"" + tooShort + "\"]}", "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 422);
  EXPECT_EQ(failed->body, tooShort + ": too short for a training line: 2 words, 50 needed\n");
}

// A second build under the same name answers with its own files only, and the stored skill
// holds nothing of the first build.
TEST(ExportRoutes, SkillRebuiltUnderTheSameName) {
  Service svc;
  ASSERT_GT(svc.WaitForPort(), 0);
  ASSERT_TRUE(platform::MkdirAll(svc.uploads()));
  std::string guide = svc.uploads() + "/guide.md";
  std::string note = svc.uploads() + "/note.txt";
  std::string scan = svc.uploads() + "/scan.pdf";
  ASSERT_TRUE(platform::WriteFile(guide, guideText()));
  ASSERT_TRUE(platform::WriteFile(note, "A short note for the second build."));
  ASSERT_TRUE(platform::WriteFile(scan, picturePDF()));
  auto cli = svc.Client();
  // Returns an empty list when the request fails, so the later exact comparisons fail too.
  auto build = [&](const std::vector<std::string>& paths) {
    json::Value body = json::Value::object();
    body["paths"] = json::Value::array();
    for (const auto& p : paths) body["paths"].push_back(p);
    body["name"] = "Team";
    auto r = cli.Post("/v1/skill", json::Marshal(body), "application/json");
    EXPECT_TRUE(r);
    EXPECT_EQ(r ? r->status : 0, 200) << (r ? r->body : "");
    return r ? zipNames(r->body) : std::vector<std::string>{};
  };
  // The first build, with the picture PDF, includes the images index.
  auto first = build({guide, scan});
  EXPECT_NE(std::find(first.begin(), first.end(), "team/images/index.json"), first.end());
  // The second answer holds only its own two files, nothing of the first build.
  auto second = build({note});
  EXPECT_EQ(second, (std::vector<std::string>{"team/SKILL.md", "team/references/01-note-pages-1-1.md"}));
  // The fallback list holds one entry so a missing or unreadable images folder fails the check:
  // the folder must exist and be empty.
  EXPECT_TRUE(platform::ReadDir(svc.outputs() + "/skills/team/images")
                  .value_or(std::vector<platform::DirEntry>{{}})
                  .empty());
  EXPECT_FALSE(platform::FileExists(svc.outputs() + "/skills/team/references/02-setup.md"));
  // Exactly one stored folder: rebuilding under the same name leaves no second copy beside the
  // skill.
  auto stored = platform::ReadDir(svc.outputs() + "/skills");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
}

}  // namespace
