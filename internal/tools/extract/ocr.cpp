// OCR through Tesseract and pdftoppm.
#include "internal/tools/extract/ocr.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/pool.h"
#include "internal/platform/process.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/tool_answer.h"
#include "internal/tools/extract/extract_warnings.h"
#include "internal/tools/extract/ocr_internal.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfpageimages.h"
#include "internal/tools/extract/picture_blank.h"
#include "internal/tools/extract/picture_check.h"
#include "internal/tools/extract/poppler_path.h"
#include "internal/tools/extract/regular_file.h"
#include "internal/tools/extract/tesseract_path.h"

namespace tools::extract {

namespace {

// One Tesseract reading may use 90 s of CPU time; its wall-clock deadline lies well above it,
// so that a reading a busy machine slows down still ends by its own work, not by the load.
constexpr uint64_t kTesseractCPUSeconds = 90;
std::atomic<int64_t> tesseractDeadlineMs{0};
std::atomic<uint64_t> tesseractCPUSecondsOverride{0};
std::atomic<int64_t> tesseractWallMsOverride{0};

// The CPU time one reading may use, and its wall-clock deadline, four times that.
uint64_t tesseractCPUSeconds() {
  const uint64_t set = tesseractCPUSecondsOverride.load();
  return set > 0 ? set : kTesseractCPUSeconds;
}
std::chrono::milliseconds tesseractWallDeadline() {
  if (tesseractWallMsOverride.load() > 0) return std::chrono::milliseconds(tesseractWallMsOverride.load());
  return std::chrono::milliseconds(static_cast<int64_t>(4 * 1000 * tesseractCPUSeconds()));
}
std::atomic<int64_t> pdftoppmDeadlineMs{0};

std::chrono::milliseconds deadline(const std::atomic<int64_t>& override, std::chrono::milliseconds standard) {
  int64_t ms = override.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : standard;
}

const std::string kInstallMessage =
    "reading a picture needs Tesseract, which is not installed: install the tesseract-ocr package (apt "
    "install tesseract-ocr) and read the file again";
constexpr const char* kPicturePDFNeedsTesseract =
    "This PDF is made of pictures. Reading it needs Tesseract. Install the tesseract-ocr package, then try "
    "again.";
constexpr const char* kDrawingsMessage =
    "Corvalen couldn't find any text in this PDF, and its pages aren't pictures it can read with OCR. If the "
    "text shows in a PDF viewer, it was probably turned into drawings: install the poppler-utils package and "
    "Corvalen "
    "will read it with OCR.";
constexpr std::string_view kDamagedPicture =
    "this picture is damaged: save it again from the program that made it, then read the file again";
// A reading whose picture the decoder could not read (the page's warning holds it).
constexpr std::string_view kDamagedPictureReading = "the picture is damaged";
const std::string kNoTextSentence(kOCRNoText);

// Amounts with two decimals and optional comma thousands separators.
const platform::Regex& moneyPattern() {
  static const platform::Regex rx(R"(\b\d{1,3}(?:,\d{3})*\.\d{2}\b)");
  return rx;
}

using base::Warning;
using base::WarningKind;
using base::answer::fail;
using base::answer::ok;
using base::answer::stopped;

// A warning of `kind` about `page`.
Warning pageWarning(WarningKind kind, int64_t page, std::string text) {
  Warning w;
  w.kind = kind;
  w.page = page;
  w.text = std::move(text);
  return w;
}

// "N pages read by OCR", a note of how much was read.
Warning pagesReadNote(int read) {
  Warning w;
  w.kind = WarningKind::kPagesRead;
  w.count = read;
  w.text = read == 1 ? std::string("1 page read by OCR") : fmt::format("{} pages read by OCR", read);
  return w;
}

// The answer that OCR found no text, with the warnings beside it.
base::ToolResult noTextAnswer(const std::string& toolName, std::vector<Warning> warnings) {
  base::ToolResult r = ok(toolName, kNoTextSentence);
  r.pages = {{0, r.output.size()}};
  appendExtractWarnings(r.output, warnings);
  r.warnings = std::move(warnings);
  r.noText = true;
  return r;
}

// The answer of pages read: `text` (where `spans` say the pages lie) with the warnings' block.
base::ToolResult pagesAnswer(const std::string& toolName, std::string text, std::vector<base::PageSpan> spans,
                             std::vector<Warning> warnings) {
  base::ToolResult r = ok(toolName, std::move(text));
  r.pages = std::move(spans);
  appendExtractWarnings(r.output, warnings);
  r.warnings = std::move(warnings);
  return r;
}

// The failure whose words are the warnings joined, which travel beside it as records.
base::ToolResult warningsFailure(const std::string& toolName, std::vector<Warning> warnings,
                                 platform::ErrorKind kind = platform::ErrorKind::kNone) {
  base::ToolResult r = fail(toolName, platform::Join(base::WarningTexts(warnings), "; "), kind);
  r.warnings = std::move(warnings);
  return r;
}

// A path that a program could mistake for an option is given as "./-name".
std::string programPathArg(const std::string& p) { return !p.empty() && p[0] == '-' ? "./" + p : p; }

std::string languageArg(const base::ToolArgs& args) {
  std::string lang = base::firstStringArg(args, {"language"});
  if (lang.empty() || lang == "{{language}}") lang = "eng";
  return ocrSafeLanguage(lang);
}

// A run failed when it did not start, exited non-zero, or passed its deadline; a deadline that
// passed says so, with the program's name and the time it had.
std::string secondsText(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000)
                                   : platform::FormatNumber(static_cast<double>(limit.count()) / 1000);
}

platform::Error deadlineError(std::string_view program, std::chrono::milliseconds limit) {
  return platform::Error(fmt::format("{} took longer than {} s", program, secondsText(limit)),
                         platform::ErrorKind::kTimeout);
}

std::optional<platform::Error> runError(const platform::Result<platform::RunResult>& r,
                                        std::string_view program, std::chrono::milliseconds limit) {
  if (!r) return r.error();
  if (r->timed_out) return deadlineError(program, limit);
  if (r->exit_code != 0) return platform::Error(r->ErrorText(), platform::ErrorKind::kProgramFailed);
  return std::nullopt;
}

// The kind every failed reading shares (a program that failed on each page, each page's time
// run out), which decides the document's failure; kNone when they differ.
platform::ErrorKind sharedKind(const std::vector<std::optional<platform::Error>>& errors) {
  std::optional<platform::ErrorKind> kind;
  for (const auto& e : errors) {
    if (!e) continue;
    if (kind && *kind != e->kind()) return platform::ErrorKind::kNone;
    kind = e->kind();
  }
  return kind.value_or(platform::ErrorKind::kNone);
}

// The address space each OCR program may take: kOCRChildMemory (poppler_path.h).

// Pages are drawn at most 200 inches a side.
constexpr double kRenderMaxSidePoints = 200 * 72;

// The count of OCR programs running in this process, whatever document or page they read: a
// folder's documents and each document's pages may all go side by side, and the cores stay the
// limit.
class ocrChildSlots {
 public:
  static ocrChildSlots& shared() {
    static ocrChildSlots slots;
    return slots;
  }
  int limit() const { return limit_; }
  // Waits for a free slot; false, with none taken, once a stop is requested. *others is set
  // when another OCR program runs beside this one.
  bool take(bool* others) {
    std::unique_lock<std::mutex> lock(mu_);
    while (inUse_ >= limit_) {
      if (platform::StopRequested()) return false;
      // A stop request wakes nobody here, so the wait looks at it now and then.
      freed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    *others = inUse_ > 0;
    inUse_++;
    return true;
  }
  void give() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      inUse_--;
    }
    freed_.notify_one();
  }

 private:
  ocrChildSlots() : limit_(platform::ProcessorCount()) {}
  const int limit_;
  std::mutex mu_;
  std::condition_variable freed_;
  int inUse_ = 0;
};

class ocrChildSlot {
 public:
  ocrChildSlot() : held_(ocrChildSlots::shared().take(&others_)) {}
  ~ocrChildSlot() {
    if (held_) ocrChildSlots::shared().give();
  }
  ocrChildSlot(const ocrChildSlot&) = delete;
  ocrChildSlot& operator=(const ocrChildSlot&) = delete;
  bool others() const { return others_; }

 private:
  bool others_ = false;
  bool held_;
};

// Runs an OCR program in one of the slots and within the memory limit. Tesseract runs with one
// thread whenever other OCR programs may run beside it: its threads would only fight over the
// cores the other runs use. Without a slot (a stop was requested) the run is refused as every
// run is then.
platform::Result<platform::RunResult> runOCRProgram(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    platform::RunOptions opts, bool isTesseract) {
  ocrChildSlot slot;
  opts.max_memory = kOCRChildMemory;
  // Alone, Tesseract's threads still spin while they wait; on a busy machine that makes one
  // small picture take seconds instead of a fraction of one. A setting of the user's holds then.
  if (isTesseract &&
      (slot.others() || platform::InSideBySideRun() || platform::Getenv("OMP_THREAD_LIMIT").empty())) {
    opts.env.push_back("OMP_THREAD_LIMIT=1");
  }
  return platform::RunProgram(program, args, opts);
}

// A PDF by its extension, or by its first bytes: Tesseract cannot read a PDF, whatever its name.
// Only a regular file is read (a FIFO would block).
bool isPDFFile(const std::string& path) {
  if (platform::LowerExt(path) == ".pdf") return true;
  if (refuseNonRegularFile(path)) return false;
  auto head = platform::ReadFilePrefix(path, 4);
  return head && *head == "%PDF";
}

}  // namespace

std::chrono::seconds pdftoppmDeadline() { return std::chrono::seconds(600); }

void setTesseractLimitsForTesting(uint64_t cpuSeconds, std::chrono::milliseconds wall) {
  tesseractCPUSecondsOverride = cpuSeconds;
  tesseractWallMsOverride = wall.count();
}

void setOCRDeadlinesForTesting(std::chrono::milliseconds tesseract, std::chrono::milliseconds pdftoppm) {
  tesseractDeadlineMs = tesseract.count();
  pdftoppmDeadlineMs = pdftoppm.count();
}

std::string ocrSafeLanguage(std::string_view language) {
  if (language.empty() || language.size() > 200) return "eng";
  // Tesseract names trained data by language ("deu", "chi_sim"), joins several with "+" and
  // keeps scripts in a folder of their own ("script/Latin"). A code never climbs out of that
  // folder, never names an absolute path, and never starts like an option.
  if (language[0] == '/' || language[0] == '-' || language.find("..") != std::string_view::npos) return "eng";
  for (char c : language) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '+' || c == '-' || c == '/';
    if (!ok) return "eng";
  }
  return std::string(language);
}

std::string ocrReadablePageWarning(int64_t page) {
  return fmt::format("page {} is a picture and could not be read", page);
}

std::string truncateStr(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "…";
}

bool anyNonEmpty(const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [](const std::string& s) { return !s.empty(); });
}

std::string ocrDPI() {
  std::string v(platform::unicode::TrimSpace(platform::Getenv("CORVALEN_OCR_DPI")));
  std::string_view digits = v;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 6) return "300";
  long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "300";
    n = n * 10 + (c - '0');
  }
  if (neg) n = -n;
  if (n < 72 || n > 600) return "300";
  return std::to_string(n);
}

namespace {

using steadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kNoReading = "Tesseract gave no reading of this picture";

// What a Tesseract run that exited with an error means, from what it said: its language data
// did not load (kProgramSetup: its package or setting is wrong, not the picture), the picture's
// decoder failed on it (kDamaged: only then is the picture damaged), or something else
// (kProgramFailed, with its exit status; its lines are in the log).
// The last line Tesseract wrote that holds a word, cut at 200 bytes where a character ends; the
// picture's path it was handed reads "the picture".
std::string tesseractLastLine(std::string_view said, const std::string& input) {
  std::string_view rest = platform::unicode::TrimSpace(said);
  if (size_t nl = rest.find_last_of("\r\n"); nl != std::string_view::npos) rest = rest.substr(nl + 1);
  std::string line(platform::unicode::TrimSpace(rest));
  if (!input.empty()) {
    for (size_t at = line.find(input); at != std::string::npos; at = line.find(input, at + 11))
      line.replace(at, input.size(), "the picture");
  }
  if (line.size() > 200) line = std::string(platform::unicode::CutUTF8(line, 200)) + "…";
  return line;
}

platform::Error tesseractFailure(const platform::RunResult& run, const std::string& language,
                                 const std::string& input) {
  const std::string& said = run.err;
  if (said.find("Failed loading language") != std::string::npos ||
      said.find("couldn't load any languages") != std::string::npos ||
      said.find("Error opening data file") != std::string::npos) {
    const std::string code = ocrSafeLanguage(language);
    return platform::Error(code == "eng"
                               ? std::string(kNoLanguageData)
                               : fmt::format("Tesseract could not load its language data for \"{}\": "
                                             "check TESSDATA_PREFIX or install that language's package",
                                             code),
                           platform::ErrorKind::kProgramSetup);
  }
  // Leptonica, which decodes pictures for Tesseract, names the read that failed; Tesseract names
  // a picture it could not open.
  if (said.find("Error in pixRead") != std::string::npos || said.find("cannot be read!") != std::string::npos)
    return platform::Error(std::string(kDamagedPictureReading), platform::ErrorKind::kDamaged);
  // Its last line says what went wrong, also where no log is kept (-q).
  const std::string last = tesseractLastLine(said, input);
  return platform::Error(
      last.empty()
          ? fmt::format("Tesseract failed on this picture (exit status {}) and said "
                        "nothing",
                        run.exit_code)
          : fmt::format("Tesseract failed on this picture (exit status {}): {}", run.exit_code, last),
      platform::ErrorKind::kProgramFailed);
}

// One Tesseract run over `input` (a checked picture, or a list of checked pictures that this
// program wrote) that must end by `until` as well as within its own deadline (the time point's
// largest value: no other end). The text is in `dir`, which the caller claimed.
ocrReading tesseractRunUntil(const std::string& tesseract, const std::string& input,
                             const std::string& language, const std::string& mode, steadyTime until,
                             const platform::TempDir& dir) {
  ocrReading out;
  const std::string outBase = dir.Join("page");
  const std::string txtPath = outBase + ".txt";
  std::vector<std::string> args = {programPathArg(input), outBase, "-l", ocrSafeLanguage(language)};
  if (!mode.empty()) {
    args.push_back("--psm");
    args.push_back(mode);
  }
  platform::RunOptions opts;
  // The test hook's deadline stands alone; otherwise the reading's CPU time is its limit.
  const bool cpuLimited = tesseractDeadlineMs.load() <= 0;
  const std::chrono::milliseconds ownLimit =
      cpuLimited ? tesseractWallDeadline() : std::chrono::milliseconds(tesseractDeadlineMs.load());
  std::chrono::milliseconds limit = ownLimit;
  if (cpuLimited) opts.max_cpu_seconds = tesseractCPUSeconds();
  if (until != steadyTime::max()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.error = platform::Error("the document's time for OCR ran out", platform::ErrorKind::kTimeout);
      return out;
    }
    limit = std::min(limit, left);
  }
  opts.timeout = limit;
  opts.max_output = 1 << 20;
  auto run = runOCRProgram(tesseract, args, opts, true);
  if (run) out.errOutput = run->err;
  // A limit that stopped the reading is said as the limit it was: the CPU time, or the wall-clock
  // deadline of the reading itself (the time it took). The document's own deadline, when it came
  // first, is the document's time running out.
  if (cpuLimited && run && !run->timed_out && !run->stopped && run->signal == SIGXCPU) {
    out.error =
        platform::Error(fmt::format("reading this picture used more than {} s of CPU time and was stopped",
                                    tesseractCPUSeconds()),
                        platform::ErrorKind::kTimeout);
    return out;
  }
  if (run && run->timed_out) {
    out.error = limit < ownLimit
                    ? platform::Error("the document's time for OCR ran out")
                    : platform::Error(fmt::format("reading this picture took longer than {} s and was "
                                                  "stopped",
                                                  secondsText(ownLimit)),
                                      platform::ErrorKind::kTimeout);
    return out;
  }
  if (auto err = runError(run, "tesseract", limit)) {
    out.error = *err;
    if (run && !run->timed_out && !run->stopped && run->exit_code != 0) {
      // Tesseract's own lines go to the log, as one line; the user reads what they mean.
      std::string said = truncateStr(run->err, 300);
      std::replace(said.begin(), said.end(), '\n', ' ');
      platform::log::Printf("ocr: tesseract on {}: exit status {}: {}", input, run->exit_code, said);
      out.error = tesseractFailure(*run, language, programPathArg(input));
    }
    return out;
  }
  auto text = platform::ReadFile(txtPath);
  if (!text) {
    // Tesseract ended well and wrote no text: no reading, whatever our temporary file was called.
    platform::log::Printf("ocr: tesseract on {} exited 0 and wrote no text ({})", input,
                          text.error().message());
    out.error = platform::Error(std::string(kNoReading), platform::ErrorKind::kInternal);
    return out;
  }
  out.text = std::move(*text);
  return out;
}

// One run that must end by `until` as well as within its own deadline.
ocrReading tesseractOnceUntil(const std::string& tesseract, const std::string& picture,
                              const std::string& language, const std::string& mode, steadyTime until) {
  ocrReading out;
  if (platform::StopRequested()) {
    out.error = platform::Error("stopped", platform::ErrorKind::kStopped);
    return out;
  }
  // Tesseract takes a file that is no picture as a list of pictures to read, and decodes a
  // picture of any declared size: neither is ever handed to it.
  if (auto info = checkPictureFile(picture); !info) {
    out.error = info.error();
    return out;
  }
  // Tesseract writes OUTPUTBASE + ".txt" itself, a file it does not claim: it goes in a claimed
  // folder of ours, which the run removes and the sweep takes should the run be killed.
  platform::TempDir dir("ocr");
  if (!dir.ok()) {
    out.error = platform::Error("tempdir: " + platform::ErrnoText(errno));
    return out;
  }
  return tesseractRunUntil(tesseract, picture, language, mode, until, dir);
}

// One run over several checked pictures, each named by its absolute path on a line of a list
// file: Tesseract loads its model once and writes each picture's text after a form feed from
// the one before, the text a run of that picture alone gives. The texts in the list's order, or
// nothing when the run failed or did not give one text a picture.
std::optional<std::vector<std::string>> tesseractListOnce(const std::string& tesseract,
                                                          const std::vector<std::string>& pictures,
                                                          const std::string& language,
                                                          const std::string& mode) {
  if (platform::StopRequested()) return std::nullopt;
  platform::TempDir dir("ocr");
  if (!dir.ok()) return std::nullopt;
  std::string list;
  for (const std::string& p : pictures) list += p + "\n";
  const std::string listPath = dir.Join("pictures.txt");
  if (!platform::WriteFile(listPath, list)) return std::nullopt;
  ocrReading r = tesseractRunUntil(tesseract, listPath, language, mode, steadyTime::max(), dir);
  if (r.error) return std::nullopt;
  std::vector<std::string> texts;
  size_t from = 0;
  for (;;) {
    const size_t ff = r.text.find('\f', from);
    texts.push_back(r.text.substr(from, ff == std::string::npos ? std::string::npos : ff - from));
    if (ff == std::string::npos) break;
    from = ff + 1;
  }
  if (texts.size() != pictures.size()) return std::nullopt;
  return texts;
}

}  // namespace

size_t ocrWordCount(std::string_view text) {
  size_t words = 0;
  size_t i = 0;
  // A byte of a character past ASCII ("é") is part of the word it stands in.
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (static_cast<unsigned char>(c) & 0x80);
  };
  while (i < text.size()) {
    if (!letter(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && letter(text[end])) ++end;
    std::string_view w = text.substr(i, end - i);
    // A letter glued to a digit or a mark on either side ("l0O", "aE'") is the look of noise.
    const bool glued = (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))) ||
                       (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])));
    i = end;
    if (w.size() < 3 || glued) continue;
    bool vowel = false, upperAfterFirst = false, lowerAfterFirst = false;
    for (size_t k = 0; k < w.size(); ++k) {
      const char c = w[k];
      vowel = vowel || std::strchr("aeiouyAEIOUY", c) != nullptr;
      if (k > 0) {
        upperAfterFirst = upperAfterFirst || (c >= 'A' && c <= 'Z');
        lowerAfterFirst = lowerAfterFirst || (c >= 'a' && c <= 'z');
      }
    }
    // "word", "Word" and "WORD" are written words; "wOrD" is not.
    if (vowel && !(upperAfterFirst && lowerAfterFirst)) ++words;
  }
  return words;
}

namespace {

// The text of a picture from its two readings: the default one, or the mode-6 one when it holds
// strictly more money amounts and is not worse as text, its written words at least nine tenths
// of the default reading's. A page read sideways, where mode 6 (one block of lines across the
// page) turns the text into noise that may still hold a stray amount, keeps its default
// reading. An error only when the default reading failed.
ocrReading chooseReading(ocrReading first, std::optional<ocrReading> second) {
  if (first.error) return ocrReading{"", std::move(first.errOutput), std::move(first.error)};
  if (second && !second->error &&
      moneyPattern().FindAll(second->text).size() > moneyPattern().FindAll(first.text).size() &&
      10 * ocrWordCount(second->text) >= 9 * ocrWordCount(first.text)) {
    return ocrReading{std::move(second->text), std::move(first.errOutput), std::nullopt};
  }
  return first;
}

// Where each picture of a list stands while its two readings run.
struct pictureReadings {
  std::mutex mu;
  bool asked = false;                         // picture(i) was called
  std::optional<std::string> path;            // what it gave
  std::optional<platform::Error> unreadable;  // or why there is nothing to read
  bool blank = false;                         // judged blank: nothing to read
  std::atomic<int> left{2};                   // readings not yet over
  std::atomic<bool> firstFailed{false};
  ocrReading first;
  std::optional<ocrReading> second;
};

// Reads `n` pictures, each twice, with a reading as the unit of work: reading 2i is picture i's
// default reading and 2i + 1 its mode-6 one, handed to the workers in that order, so a slot
// that frees takes the next reading whatever picture it belongs to, and the first pictures are
// done first. `picture(i)` gives the file to read (asked once, when its first reading starts: a
// TIFF page is written out then), and `done(i)` is called once both readings of picture i are
// over. A mode-6 reading whose default reading has failed already is not run: it would not be
// used. The answer per picture is chooseReading's, the same in any order of the runs.
std::vector<ocrReading> readPictures(size_t n, const std::string& tesseract, const std::string& language,
                                     steadyTime until,
                                     const std::function<platform::Result<std::string>(size_t)>& picture,
                                     const std::function<void(size_t)>& done) {
  std::vector<pictureReadings> state(n);
  auto reading = [&](size_t k) {
    pictureReadings& p = state[k / 2];
    const bool second = k % 2 == 1;
    struct finish {
      pictureReadings& p;
      const std::function<void(size_t)>& done;
      size_t i;
      ~finish() {
        if (p.left.fetch_sub(1) == 1) done(i);
      }
    } leaving{p, done, k / 2};
    std::string path;
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (!p.asked) {
        p.asked = true;
        auto got = picture(k / 2);
        if (got) {
          p.path = std::move(*got);
          // A blank page costs its check, not two readings.
          p.blank = !platform::StopRequested() && pictureLooksBlank(*p.path);
        } else {
          p.unreadable = got.error();
        }
      }
      if (p.unreadable || p.blank) return;
      path = *p.path;
    }
    if (second && p.firstFailed.load()) return;
    ocrReading r = tesseractOnceUntil(tesseract, path, language, second ? "6" : "", until);
    if (second) {
      p.second = std::move(r);
    } else {
      if (r.error) p.firstFailed.store(true);
      p.first = std::move(r);
    }
  };
  // The readings go to the pool of the run this is read in: inside a folder run a worker that
  // has finished its own documents takes the next reading, so a slot that frees reads it.
  platform::ForEachIndex(2 * n, reading);
  std::vector<ocrReading> out(n);
  for (size_t i = 0; i < n; i++) {
    if (state[i].unreadable) {
      out[i].error = state[i].unreadable;
    } else if (state[i].blank) {
      out[i].blank = true;
    } else if (state[i].asked) {
      out[i] = chooseReading(std::move(state[i].first), std::move(state[i].second));
    } else {
      out[i].error = platform::Error("stopped", platform::ErrorKind::kStopped);
    }
  }
  return out;
}

ocrReading bestReadingUntil(const std::string& tesseract, const std::string& picture,
                            const std::string& language, steadyTime until) {
  // A lone picture's two readings are two items of the run: the second goes beside the first
  // whenever a thread of the run is free, at the start or later.
  std::vector<ocrReading> r = readPictures(
      1, tesseract, language, until, [&](size_t) { return platform::Result<std::string>(picture); },
      [](size_t) {});
  return std::move(r[0]);
}

}  // namespace

ocrReading tesseractOnce(const std::string& tesseract, const std::string& picture,
                         const std::string& language, const std::string& mode) {
  return tesseractOnceUntil(tesseract, picture, language, mode, steadyTime::max());
}

ocrReading ocrBestReading(const std::string& tesseract, const std::string& picture,
                          const std::string& language) {
  return bestReadingUntil(tesseract, picture, language, steadyTime::max());
}

namespace {

// A list run holds at most this many pictures, each of at most this many pixels: a small
// picture's reading is mostly the model's loading, which the run does once, while the runs of
// a long list still go side by side and a large picture, whose reading is mostly its own work,
// keeps a run of its own. Eight pictures of that size read well within one reading's CPU limit.
constexpr size_t kPicturesPerListRun = 8;
constexpr uint64_t kListedPictureMaxPixels = uint64_t{2} << 20;

// The path by which a picture goes into a list run, or nothing: a one-page PNG or JPEG picture
// of a listed size that passes the picture check, named from the root (so that the list does
// not depend on the folder it is read in) on one line of the list.
std::optional<std::string> listedPath(const std::string& path, const std::string& workingDir) {
  if (path.empty() || path.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  if (path[0] != '/' && workingDir.empty()) return std::nullopt;
  std::string rooted = path[0] == '/' ? path : workingDir + "/" + path;
  if (rooted.size() > 2048) return std::nullopt;
  auto info = checkPictureFile(rooted);
  if (!info || (info->kind != "png" && info->kind != "jpeg") || info->pages != 1 ||
      info->width * info->height > kListedPictureMaxPixels)
    return std::nullopt;
  return rooted;
}

}  // namespace

std::vector<ocrReading> ocrBestReadings(const std::string& tesseract,
                                        const std::vector<std::string>& pictures,
                                        const std::string& language) {
  std::vector<ocrReading> out(pictures.size());
  std::vector<size_t> listed, alone;
  std::vector<std::string> rooted(pictures.size());
  const std::string workingDir = platform::WorkingDir();
  for (size_t i = 0; i < pictures.size(); i++) {
    auto p = listedPath(pictures[i], workingDir);
    if (p) rooted[i] = std::move(*p);
    (p ? listed : alone).push_back(i);
  }
  if (listed.size() < 2) {
    alone.insert(alone.end(), listed.begin(), listed.end());
    listed.clear();
  }
  // Each list's two runs (the default segmentation and mode 6) are items of the run this is
  // read in, so the lists of a document with many pictures are read side by side.
  const size_t lists = (listed.size() + kPicturesPerListRun - 1) / kPicturesPerListRun;
  auto members = [&](size_t g) {
    const size_t from = g * kPicturesPerListRun;
    return std::vector<size_t>(
        listed.begin() + static_cast<std::ptrdiff_t>(from),
        listed.begin() + static_cast<std::ptrdiff_t>(std::min(listed.size(), from + kPicturesPerListRun)));
  };
  std::vector<std::optional<std::vector<std::string>>> texts(2 * lists);
  platform::ForEachIndex(2 * lists, [&](size_t k) {
    std::vector<std::string> paths;
    for (size_t i : members(k / 2)) paths.push_back(rooted[i]);
    texts[k] = tesseractListOnce(tesseract, paths, language, k % 2 == 1 ? "6" : "");
  });
  for (size_t g = 0; g < lists; g++) {
    const std::vector<size_t> m = members(g);
    if (!texts[2 * g] || !texts[2 * g + 1]) {
      // A list that failed (a picture Tesseract could not decode, a limit) is read one picture
      // a run, so that a bad picture costs only itself.
      alone.insert(alone.end(), m.begin(), m.end());
      continue;
    }
    for (size_t j = 0; j < m.size(); j++) {
      out[m[j]] = chooseReading(ocrReading{std::move((*texts[2 * g])[j]), "", std::nullopt},
                                ocrReading{std::move((*texts[2 * g + 1])[j]), "", std::nullopt});
    }
  }
  std::sort(alone.begin(), alone.end());
  std::vector<ocrReading> each = readPictures(
      alone.size(), tesseract, language, steadyTime::max(),
      [&](size_t k) { return platform::Result<std::string>(pictures[alone[k]]); }, [](size_t) {});
  for (size_t k = 0; k < alone.size(); k++) out[alone[k]] = std::move(each[k]);
  return out;
}

platform::Result<std::string> runTesseractOnFile(const std::string& tesseract, const std::string& picture,
                                                 const std::string& language) {
  ocrReading r = ocrBestReading(tesseract, picture, language);
  if (r.error) return *r.error;
  return std::string(platform::unicode::TrimSpace(r.text));
}

namespace {

// The pixels of pages without text that one file may hold before the rest is left out (the test
// hook's figure in its place when set).
std::atomic<uint64_t> blankPixelBudgetOverride{0};
std::atomic<uint64_t> blankPixelsPerByte{kPictureBudgetPixelsPerByte};

// The budget of a file that stores `pictureBytes` of pictures.
uint64_t blankPixelBudget(uint64_t pictureBytes) {
  const uint64_t set = blankPixelBudgetOverride.load();
  const uint64_t base = set > 0 ? set : kPictureMaxTotalPixels;
  const uint64_t perByte = blankPixelsPerByte.load();
  if (perByte == 0) return base;
  const uint64_t grown =
      pictureBytes > (UINT64_MAX - base) / perByte ? UINT64_MAX - base : pictureBytes * perByte;
  return base + grown;
}

// Reads `n` pictures within the budget of pixels of pictures that give no text. A picture OCR
// reads text from costs nothing of it; one that gives none (blank, or failed) is charged its
// pixels, and a picture is read only while those of the pictures before it and its own stay
// within the budget, so a small file of many large blank pages stops after a few while a long
// scan is read whole. The pictures go in waves, each as many as fit the budget were every one of
// them blank: the pictures of a wave are read side by side by `readWave` (first, end), and which
// pictures are read is the same in any order of the runs and on any count of cores. The first
// picture always is. The readings of the pictures read, from the first; the rest lie past the
// budget.
std::vector<ocrReading> readWithinPixelBudget(
    size_t n, uint64_t budget, const std::function<uint64_t(size_t)>& pixelsOf,
    const std::function<std::vector<ocrReading>(size_t, size_t)>& readWave) {
  std::vector<ocrReading> readings;
  uint64_t charged = 0;
  while (readings.size() < n && !platform::StopRequested()) {
    const size_t first = readings.size();
    size_t end = first;
    for (uint64_t worst = charged; end < n; end++) {
      if (end > 0 && worst + pixelsOf(end) > budget) break;
      worst += pixelsOf(end);
    }
    if (end == first) break;
    std::vector<ocrReading> wave = readWave(first, end);
    for (size_t k = 0; k < wave.size(); k++) {
      const bool gaveText = !wave[k].error && !platform::unicode::TrimSpace(wave[k].text).empty();
      if (!gaveText && !wave[k].blank) charged += pixelsOf(first + k);
      readings.push_back(std::move(wave[k]));
    }
  }
  return readings;
}

// What the pixel budget left out, said once: "the rest of the <what> was not read: pages 4 to 9
// (6 of 9 pages) lie past the 300 million pixels of pages without text OCR reads from one file".
Warning pastBudgetWarning(std::string_view what, int64_t firstPage, int64_t lastPage, size_t left,
                          size_t pages, uint64_t budget) {
  Warning w;
  w.kind = WarningKind::kPagesLeftOut;
  w.page = firstPage;
  w.count = static_cast<int64_t>(left);
  w.of = static_cast<int64_t>(pages);
  w.text = fmt::format(
      "the rest of the {} was not read: {} ({} of {} pages) {} past the {} million pixels of pages without "
      "text OCR reads from one file",
      what, left == 1 ? fmt::format("page {}", lastPage) : fmt::format("pages {} to {}", firstPage, lastPage),
      left, pages, left == 1 ? "lies" : "lie", platform::FormatNumber(static_cast<double>(budget) / 1e6));
  return w;
}

// A reading that failed because Tesseract itself cannot read anything as it is set up (its
// language data did not load): the document fails with it, since no page of it would read.
std::optional<platform::Error> setupFailure(const std::vector<ocrReading>& readings) {
  for (const ocrReading& r : readings) {
    if (r.error && r.error->kind() == platform::ErrorKind::kProgramSetup) return r.error;
  }
  return std::nullopt;
}

// "page N holds no text OCR could read": a page OCR read and found empty.
Warning emptyReadingWarning(size_t page) {
  return pageWarning(WarningKind::kPageBlank, static_cast<int64_t>(page),
                     fmt::format("page {} holds no text OCR could read", page));
}

// The pixels of a picture file by its header; 0 when it cannot be read (the reading fails then).
uint64_t picturePixels(const std::string& path) {
  auto info = checkPictureFile(path);
  if (!info) return 0;
  uint64_t total = 0;
  for (uint64_t p : info->pagePixels) total += p;
  return total > 0 ? total : info->width * info->height;
}

// ocrPageImageList's reading. With `emptyIsAnAnswer`, pages that were all read and found empty
// (none failed, none lacks a picture but those of `blankPages`) are the answer: the sentence that
// OCR found no text, with the warnings. Without it they are a failure, so that the caller may
// read the pages another way.
base::ToolResult readPageImageList(const std::vector<std::string>& paths, const std::string& language,
                                   const std::string& toolName, const std::string& tesseract,
                                   bool emptyIsAnAnswer, const std::vector<pageLayout>& pages,
                                   uint64_t pictureBytes) {
  // A page that draws nothing needs no picture; one the text layer could not read may have lost
  // its text to the damage, so an empty reading of it is no answer.
  auto drawsNothing = [&](size_t i) { return i < pages.size() && !pages[i].paints; };
  auto damaged = [&](size_t i) { return i < pages.size() && !pages[i].notRead.empty(); };
  // The pages are read side by side and put together in page order afterwards, so the text and
  // the warnings are the same however the runs interleave.
  std::vector<size_t> withPicture;
  for (size_t i = 0; i < paths.size(); i++) {
    if (!paths[i].empty()) withPicture.push_back(i);
  }
  const uint64_t budget = blankPixelBudget(pictureBytes);
  std::vector<uint64_t> pixels(withPicture.size());
  for (size_t k = 0; k < withPicture.size(); k++) pixels[k] = picturePixels(paths[withPicture[k]]);
  std::vector<ocrReading> readings = readWithinPixelBudget(
      withPicture.size(), budget, [&](size_t k) { return pixels[k]; },
      [&](size_t first, size_t end) {
        return readPictures(
            end - first, tesseract, language, steadyTime::max(),
            [&](size_t k) { return platform::Result<std::string>(paths[withPicture[first + k]]); },
            [](size_t) {});
      });
  // Pages a stop cut short are not pages that could not be read.
  if (platform::StopRequested()) return stopped(toolName);
  if (auto setup = setupFailure(readings)) return fail(toolName, setup->message(), setup->kind());
  std::vector<std::string> slots(paths.size());
  // A reading that failed keeps its own error (a time limit, a crash) for the page's warning.
  std::vector<std::optional<platform::Error>> errors(paths.size());
  std::vector<char> readEmpty(paths.size(), 0), pastBudget(paths.size(), 0);
  for (size_t k = 0; k < withPicture.size(); k++) {
    const size_t i = withPicture[k];
    if (k >= readings.size()) {
      pastBudget[i] = 1;
    } else if (readings[k].error) {
      errors[i] = readings[k].error;
    } else {
      slots[i] = std::string(platform::unicode::TrimSpace(readings[k].text));
      readEmpty[i] = slots[i].empty();
    }
  }
  std::vector<Warning> warnings;
  int read = 0;
  bool anyFailed = false;
  for (size_t i = 0; i < paths.size(); i++) {
    if (pastBudget[i]) continue;
    if (readEmpty[i]) {
      warnings.push_back(emptyReadingWarning(i + 1));
      if (damaged(i)) anyFailed = true;
    } else if (slots[i].empty()) {
      std::string w = ocrReadablePageWarning(static_cast<int64_t>(i) + 1);
      if (errors[i]) w += " (" + errors[i]->message() + ")";
      warnings.push_back(
          pageWarning(WarningKind::kPictureNotRead, static_cast<int64_t>(i) + 1, std::move(w)));
      if (errors[i] || !drawsNothing(i)) anyFailed = true;
    } else {
      read++;
    }
  }
  if (readings.size() < withPicture.size()) {
    const size_t left = withPicture.size() - readings.size();
    warnings.push_back(pastBudgetWarning("document", static_cast<int64_t>(withPicture[readings.size()]) + 1,
                                         static_cast<int64_t>(withPicture.back()) + 1, left, paths.size(),
                                         budget));
  }
  if (read == 0 && emptyIsAnAnswer && !anyFailed && !withPicture.empty())
    return noTextAnswer(toolName, std::move(warnings));
  if (read == 0) return warningsFailure(toolName, std::move(warnings), sharedKind(errors));
  warnings.push_back(pagesReadNote(read));
  std::vector<base::PageSpan> spans;
  std::string text = joinPageTexts(slots, true, &spans);
  return pagesAnswer(toolName, std::move(text), std::move(spans), std::move(warnings));
}

}  // namespace

base::ToolResult ocrPageImageList(const std::vector<std::string>& paths, const std::string& language,
                                  const std::string& toolName, const std::string& tesseract) {
  return readPageImageList(paths, language, toolName, tesseract, false, {}, 0);
}

namespace internal {

renderSize ocrRenderSize(double width, double height, int dpi) {
  renderSize out{dpi, 0, 0};
  if (!(width > 0 && height > 0)) return out;
  const double wIn = std::min(width, kRenderMaxSidePoints) / 72;
  const double hIn = std::min(height, kRenderMaxSidePoints) / 72;
  // pdftoppm rounds each side up to whole pixels.
  auto pixels = [&](int d) { return std::ceil(wIn * d) * std::ceil(hIn * d); };
  const double limit = static_cast<double>(kPictureMaxPixels);
  if (pixels(dpi) > limit) {
    int d = static_cast<int>(std::clamp(std::sqrt(limit / (wIn * hIn)), 1.0, static_cast<double>(dpi)));
    while (d > 1 && pixels(d) > limit) d--;
    out.dpi = d;
  }
  if (width > kRenderMaxSidePoints) out.cropWidth = static_cast<int64_t>(std::ceil(wIn * out.dpi));
  if (height > kRenderMaxSidePoints) out.cropHeight = static_cast<int64_t>(std::ceil(hIn * out.dpi));
  return out;
}

int ocrChildLimit() { return ocrChildSlots::shared().limit(); }

}  // namespace internal

namespace {

constexpr uint64_t kMaxWholeRenderBytes = uint64_t{256} << 20;

// The whole document in one pdftoppm run, for a PDF whose pages our reader could not lay out.
base::ToolResult renderWholeDocument(const std::string& pdfPath, const std::string& language,
                                     const std::string& toolName, const std::string& tesseract,
                                     const std::string& pdftoppm, const std::string& folder) {
  // pdftoppm rebuilds a damaged file's structure by reading all of it; past this size that costs
  // minutes for a file whose structure we could not find either.
  if (auto size = platform::FileSize(pdfPath); size && *size > kMaxWholeRenderBytes) {
    return fail(toolName,
                fmt::format("could not turn the PDF's pages into pictures: its structure could not be "
                            "read and it is {} bytes, over the {}-byte limit for reading it whole",
                            *size, kMaxWholeRenderBytes));
  }
  platform::RunOptions opts;
  const std::chrono::milliseconds limit = deadline(pdftoppmDeadlineMs, pdftoppmDeadline());
  opts.timeout = limit;
  opts.max_output = 1 << 20;
  auto run = runOCRProgram(
      pdftoppm, {"-r", ocrDPI(), "-png", programPathArg(pdfPath), platform::JoinPath(folder, "page")}, opts,
      false);
  if (platform::StopRequested()) return stopped(toolName);
  if (auto err = runError(run, "pdftoppm", limit)) {
    // pdftoppm's own lines go to the log; the user reads what happened.
    if (run && !run->err.empty())
      platform::log::Printf("ocr: pdftoppm on {}: {}", pdfPath, truncateStr(run->err, 300));
    return fail(toolName, fmt::format("could not turn the PDF's pages into pictures: {}", err->message()),
                // pdftoppm failing on a damaged file says nothing of the OCR programs: only its
                // deadline keeps its kind.
                platform::Is(*err, platform::ErrorKind::kTimeout) ? err->kind() : platform::ErrorKind::kNone);
  }
  std::vector<std::string> pictures;
  if (auto entries = platform::ReadDir(folder)) {
    for (const auto& e : *entries) {
      if (e.name.rfind("page", 0) == 0 && e.name.size() >= 8 &&
          e.name.compare(e.name.size() - 4, 4, ".png") == 0) {
        pictures.push_back(platform::JoinPath(folder, e.name));
      }
    }
  }
  std::sort(pictures.begin(), pictures.end());
  if (pictures.empty()) return fail(toolName, "the PDF produced no page pictures to read");
  return readPageImageList(pictures, language, toolName, tesseract, true, {}, 0);
}

}  // namespace

namespace {

// A page that draws nothing was not rendered: it is "page N is empty", not a picture that could
// not be read; a document of empty pages says so once. A page the text layer could not read was
// not read here either: it keeps the text layer's "page N could not be read: <why>".
base::ToolResult namePagesNotRead(base::ToolResult r, const std::vector<pageLayout>& pages) {
  size_t empty = 0, notRead = 0;
  for (const pageLayout& p : pages) {
    if (!p.notRead.empty()) {
      notRead++;
    } else if (!p.paints) {
      empty++;
    }
  }
  if (empty == 0 && notRead == 0) return r;
  if (!r.success && empty == pages.size()) {
    r.error = pages.size() == 1 ? std::string("page 1 is empty")
                                : fmt::format("all {} pages are empty", pages.size());
    r.warnings.clear();
    return r;
  }
  auto find = [&](WarningKind kind, int64_t page) {
    return std::find_if(r.warnings.begin(), r.warnings.end(),
                        [&](const Warning& w) { return w.kind == kind && w.page == page; });
  };
  bool renamed = false;
  for (size_t i = 0; i < pages.size(); i++) {
    if (pages[i].paints && pages[i].notRead.empty()) continue;
    const int64_t page = static_cast<int64_t>(i) + 1;
    // A page the text layer could not read that OCR found empty may have lost its text to the
    // damage: it keeps the text layer's warning too.
    auto it = find(WarningKind::kPictureNotRead, page);
    if (!pages[i].notRead.empty() && it == r.warnings.end()) it = find(WarningKind::kPageBlank, page);
    if (it == r.warnings.end()) continue;
    *it = pages[i].notRead.empty()
              ? pageWarning(WarningKind::kPageBlank, page, fmt::format("page {} is empty", page))
              : base::PageNotRead(page, pages[i].notRead);
    renamed = true;
  }
  if (!renamed) return r;
  // The answer is worded again from its records: its text (or the sentence that none was found)
  // keeps its place, and the block or the failure says the warnings as they now are.
  if (!r.success) {
    r.error = platform::Join(base::WarningTexts(r.warnings), "; ");
  } else {
    r.output.resize(r.pages.empty() ? 0 : r.pages.back().end);
    appendExtractWarnings(r.output, r.warnings);
  }
  return r;
}

}  // namespace

base::ToolResult ocrPDFPagesWithPdftoppm(const std::string& pdfPath, const std::string& language,
                                         const std::string& toolName, const std::string& tesseract,
                                         const std::string& pdftoppm, const std::string& folder,
                                         const std::vector<pageLayout>& pages, uint64_t pictureBytes) {
  if (pages.empty()) return renderWholeDocument(pdfPath, language, toolName, tesseract, pdftoppm, folder);
  const size_t n = pages.size();
  // One deadline for the document, whatever its page count, shared by the runs of its pages.
  const std::chrono::milliseconds limit = deadline(pdftoppmDeadlineMs, pdftoppmDeadline());
  const auto until = std::chrono::steady_clock::now() + limit;
  const int dpi = std::stoi(ocrDPI());
  const std::string pdfArg = programPathArg(pdfPath), root = platform::JoinPath(folder, "page");

  // Each page that draws anything is rendered on its own, at a size that keeps its picture
  // within the pixel limit; the pages go side by side. A page whose content the text layer
  // refused over one of its limits is not handed to pdftoppm: that content is what it would have
  // to get through.
  std::vector<char> rendered(n, 0);
  std::vector<std::optional<std::string>> failures(n);
  platform::ForEachIndex(n, [&](size_t i) {
    if (!pages[i].paints || pages[i].oversizedPicture || pages[i].refused) return;
    rendered[i] = 1;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failures[i] = deadlineError("pdftoppm", limit).message();
      return;
    }
    // A page that shows only a picture is drawn no finer than twice what the picture holds: a
    // picture of 16 pixels on a page of 200 inches gives nothing more at 300 dpi.
    int pageDPI = dpi;
    if (pages[i].pictureDPI > 0 && 2 * pages[i].pictureDPI < dpi)
      pageDPI = std::max(1, static_cast<int>(std::ceil(2 * pages[i].pictureDPI)));
    internal::renderSize size = internal::ocrRenderSize(pages[i].width, pages[i].height, pageDPI);
    const std::string page = std::to_string(i + 1);
    std::vector<std::string> args = {"-r", std::to_string(size.dpi), "-png", pdfArg, root, "-f", page, "-l",
                                     page};
    if (size.cropWidth > 0 || size.cropHeight > 0) {
      for (const std::string& a :
           {std::string("-x"), std::string("0"), std::string("-y"), std::string("0"), std::string("-W"),
            std::to_string(size.cropWidth), std::string("-H"), std::to_string(size.cropHeight)}) {
        args.push_back(a);
      }
    }
    platform::RunOptions opts;
    opts.timeout = left;
    opts.max_output = 1 << 20;
    auto run = runOCRProgram(pdftoppm, args, opts, false);
    if (auto err = runError(run, "pdftoppm", limit)) {
      if (run && !run->err.empty())
        platform::log::Printf("ocr: pdftoppm on page {} of {}: {}", i + 1, pdfPath,
                              truncateStr(run->err, 300));
      failures[i] = err->message();
    }
  });
  if (platform::StopRequested()) return stopped(toolName);

  std::vector<std::string> pictures(n);
  bool any = false;
  if (auto entries = platform::ReadDir(folder)) {
    for (const auto& e : *entries) {
      size_t page = RenderedPageNumber(e.name);
      if (page == 0 || page > n || !rendered[page - 1]) continue;
      pictures[page - 1] = platform::JoinPath(folder, e.name);
      any = true;
    }
  }
  // A page that failed costs only itself; when none rendered, the first failure speaks for the
  // document.
  if (!any) {
    for (const auto& f : failures) {
      if (f) return fail(toolName, "could not turn the PDF's pages into pictures: " + *f);
    }
    if (std::find(rendered.begin(), rendered.end(), 1) != rendered.end()) {
      return fail(toolName, "the PDF produced no page pictures to read");
    }
  }
  // The renderings are the last way to read the pages: pages read and found empty are empty.
  return namePagesNotRead(
      readPageImageList(pictures, language, toolName, tesseract, true, pages, pictureBytes), pages);
}

bool pdfPagesDrawSomething(const std::string& pdfPath) {
  auto pdftoppm = findPdftoppmExecutable();
  if (!pdftoppm) return true;
  platform::TempDir dir("probe");
  if (!dir.ok()) return true;
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.max_output = 1 << 20;
  auto run = runOCRProgram(
      *pdftoppm,
      {"-r", "72", "-png", "-l", std::to_string(kProbePages), programPathArg(pdfPath), dir.Join("page")},
      opts, false);
  if (!run) return true;
  // Pages it drew before it gave up count as drawn.
  auto entries = platform::ReadDir(dir.path());
  if (!entries) return true;
  for (const auto& e : *entries) {
    if (e.name.size() > 4 && e.name.compare(e.name.size() - 4, 4, ".png") == 0 &&
        !pictureLooksBlank(dir.Join(e.name)))
      return true;
  }
  return false;
}

base::ToolResult ocrPDFPages(const std::string& path, const std::string& language,
                             const std::string& toolName, const std::vector<unreadPage>& unread) {
  auto tesseract = findTesseractExecutable();
  platform::TempDir dir("pages");
  if (!dir.ok()) return fail(toolName, "tempdir: " + platform::ErrnoText(errno));

  auto list = extractPDFPagePictures(path, dir.path());
  if (platform::StopRequested()) return stopped(toolName);
  if (!tesseract) {
    // Pages the text layer could not read that hold no picture are no scan: the reader's own
    // reasons say why they were not read.
    if (!unread.empty() && list && !anyNonEmpty(list->paths)) {
      std::vector<std::string> reasons;
      for (const unreadPage& u : unread)
        reasons.push_back(fmt::format("page {} could not be read: {}", u.page, u.why));
      return fail(toolName, platform::Join(reasons, "; "));
    }
    return fail(toolName, kPicturePDFNeedsTesseract, platform::ErrorKind::kMissingProgram);
  }
  if (list) {
    // The pages the text layer refused over a limit are not read again here; the others it
    // could not read are, and keep its warning when they give nothing.
    for (const unreadPage& u : unread) {
      if (u.page < 1 || static_cast<size_t>(u.page) > list->layouts.size()) continue;
      const size_t i = static_cast<size_t>(u.page - 1);
      list->layouts[i].notRead = u.why.empty() ? std::string("unknown failure") : u.why;
      list->layouts[i].refused = u.overALimit;
      // Whether it paints was judged from the content that could not be read: it is rendered.
      if (!u.overALimit) list->layouts[i].paints = true;
      if (u.overALimit) list->paths[i].clear();
    }
  }
  std::vector<std::string> pictures = list ? list->paths : std::vector<std::string>{};
  if (anyNonEmpty(pictures)) {
    base::ToolResult r =
        readPageImageList(pictures, language, toolName, *tesseract, false, {}, list ? list->pictureBytes : 0);
    if (r.stopped || r.kind == platform::ErrorKind::kProgramSetup) return r;
    if (r.success) return list ? namePagesNotRead(std::move(r), list->layouts) : r;
  }

  auto pdftoppm = findPdftoppmExecutable();
  if (!pdftoppm) {
    size_t k =
        std::count_if(pictures.begin(), pictures.end(), [](const std::string& s) { return !s.empty(); });
    size_t n = pictures.size();
    if (k == 0 || n > 2 * k) return fail(toolName, kDrawingsMessage, platform::ErrorKind::kNoText);
    return fail(toolName, "This PDF is made of pictures and could not be read.");
  }
  // pdftoppm renders into a folder of its own, so the stored pictures above are never read
  // again as extra pages.
  std::string rendered = dir.Join("rendered");
  if (auto st = platform::MkdirAll(rendered, 0700); !st.ok()) {
    return fail(toolName, fmt::format("tempdir: {}", st.error().message()));
  }
  // Pages our reader laid out are rendered one by one at a size that fits; a document it cannot
  // open goes to pdftoppm whole.
  return ocrPDFPagesWithPdftoppm(path, language, toolName, *tesseract, *pdftoppm, rendered,
                                 list ? list->layouts : std::vector<pageLayout>{},
                                 list ? list->pictureBytes : 0);
}

namespace {

// A copy of the TIFF at `path` that holds only the page whose directory starts at `dir`: the
// header points at that directory and the directory at no next one. Every other byte stays where
// it was, so the page's data offsets still hold; Tesseract, which reads every page of a file,
// reads just this one.
platform::Status writeTIFFPage(const std::string& path, const pictureInfo& info, uint64_t dir,
                               const std::string& out) {
  auto count = platform::ReadFileRange(path, dir, 2);
  if (!count || count->size() != 2) return platform::Error(fmt::format("{}: damaged picture header", path));
  const uint32_t entries = info.littleEndian ? (uint32_t(uint8_t((*count)[1])) << 8) | uint8_t((*count)[0])
                                             : (uint32_t(uint8_t((*count)[0])) << 8) | uint8_t((*count)[1]);
  const uint64_t nextAt = dir + 2 + uint64_t{entries} * 12;
  auto put32 = [&](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; i++) b[info.littleEndian ? i : 3 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
  };
  const std::string head = put32(static_cast<uint32_t>(dir)), none = put32(0);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return platform::PathError("create", out, errno);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnExit{fd};
  uint64_t at = 0;
  int writeErr = 0;
  auto st = platform::StreamRegularFile(path, UINT64_MAX, [&](std::string_view piece) {
    std::string bytes(piece);
    // The patched bytes may fall in any piece, or across two.
    for (auto [where, with] : {std::pair<uint64_t, const std::string*>{4, &head}, {nextAt, &none}}) {
      for (size_t k = 0; k < 4; k++) {
        if (where + k >= at && where + k < at + bytes.size()) bytes[where + k - at] = (*with)[k];
      }
    }
    at += bytes.size();
    if (writeErr == 0) writeErr = platform::WriteAll(fd, bytes);
  });
  if (!st.ok()) return st;
  if (writeErr != 0) return platform::PathError("write", out, writeErr);
  return platform::OkStatus();
}

// The time one multi-page TIFF has for OCR: 60 s and 20 s a page, at most 600 s (the test hook's
// Tesseract deadline in its place when set).
std::chrono::milliseconds tiffDocumentDeadline(size_t pages) {
  if (tesseractDeadlineMs.load() > 0) return std::chrono::milliseconds(tesseractDeadlineMs.load());
  constexpr size_t kCapSeconds = 600;
  const size_t seconds = pages >= kCapSeconds ? kCapSeconds : std::min(kCapSeconds, 60 + 20 * pages);
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

// A TIFF of several pages, read page by page on the workers that read a PDF's scans, under one
// deadline for the document: each page's text is kept, and a page not read (its run failed, or
// the document's time ran out) is named in a warning. A page OCR reads text from costs nothing
// of the pixel budget; the pages that give none (blank, or failed) are charged their pixels, and
// a page is read only while those of the pages before it and its own stay within the budget, so
// a small file of many large blank pages stops after a few while a long scan is read whole.
base::ToolResult ocrTIFFPages(const std::string& path, const pictureInfo& info, const std::string& language,
                              const std::string& toolName, const std::string& tesseract) {
  platform::TempDir dir("tiff-pages");
  if (!dir.ok()) return fail(toolName, "tempdir: " + platform::ErrnoText(errno));
  const size_t n = info.pageOffsets.size();
  // A TIFF is all pictures: its size is what it stores of them.
  const uint64_t budget = blankPixelBudget(platform::FileSize(path).value_or(0));
  auto pixelsOf = [&](size_t i) { return i < info.pagePixels.size() ? info.pagePixels[i] : uint64_t{0}; };
  const std::chrono::milliseconds limit = tiffDocumentDeadline(n);
  const steadyTime until = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> texts(n);
  std::vector<std::optional<std::string>> failures(n);
  const std::string ranOut = fmt::format("the document's {} s for OCR ran out", limit.count() / 1000);
  auto pagePath = [&](size_t i) { return dir.Join(fmt::format("page-{}.tif", i + 1)); };
  std::vector<ocrReading> readings =
      readWithinPixelBudget(n, budget, pixelsOf, [&](size_t first, size_t end) {
        return readPictures(
            end - first, tesseract, language, until,
            [&](size_t k) -> platform::Result<std::string> {
              if (std::chrono::steady_clock::now() >= until)
                return platform::Error(ranOut, platform::ErrorKind::kTimeout);
              const std::string page = pagePath(first + k);
              if (auto st = writeTIFFPage(path, info, info.pageOffsets[first + k], page); !st.ok()) {
                (void)platform::Remove(page);
                return st.error();
              }
              return page;
            },
            [&](size_t k) { (void)platform::Remove(pagePath(first + k)); });
      });
  const size_t toRead = readings.size();
  if (platform::StopRequested()) return stopped(toolName);
  if (auto setup = setupFailure(readings)) return fail(toolName, setup->message(), setup->kind());
  for (size_t i = 0; i < toRead; i++) {
    if (readings[i].error) {
      // A page refused because the document's time was up was refused after `until`: the clock
      // tells it, whatever the error's words.
      failures[i] = std::chrono::steady_clock::now() >= until ? ranOut : readings[i].error->message();
    } else {
      texts[i] = std::string(platform::unicode::TrimSpace(readings[i].text));
    }
  }
  // Pages cut short by a stop are no failures of the document.
  if (platform::StopRequested()) return stopped(toolName);
  std::vector<Warning> warnings;
  int read = 0;
  for (size_t i = 0; i < toRead; i++) {
    if (failures[i]) {
      Warning w = pageWarning(WarningKind::kPageNotRead, static_cast<int64_t>(i) + 1,
                              fmt::format("page {}{}{}", i + 1, kOCRPageNotRead, *failures[i]));
      w.detail = *failures[i];
      warnings.push_back(std::move(w));
    } else if (texts[i].empty()) {
      warnings.push_back(emptyReadingWarning(i + 1));
    } else {
      read++;
    }
  }
  // What the pixel budget left out is said once, naming the pages.
  std::optional<Warning> pastBudget;
  if (toRead < n) {
    pastBudget = pastBudgetWarning("picture", static_cast<int64_t>(toRead) + 1, static_cast<int64_t>(n),
                                   n - toRead, n, budget);
  }
  const bool anyFailed =
      std::any_of(failures.begin(), failures.end(), [](const auto& f) { return f.has_value(); });
  if (read == 0 && !anyFailed) {
    std::vector<Warning> said;
    if (pastBudget) said.push_back(std::move(*pastBudget));
    return noTextAnswer(toolName, std::move(said));
  }
  if (pastBudget) warnings.push_back(std::move(*pastBudget));
  if (read == 0) return warningsFailure(toolName, std::move(warnings));
  warnings.push_back(pagesReadNote(read));
  std::vector<base::PageSpan> spans;
  std::string text = joinPageTexts(texts, true, &spans);
  if (text.size() > maxOutputBytes) {
    text = cutUTF8(text, maxOutputBytes) + "\n\n... [truncated]";
    std::erase_if(spans, [&](const base::PageSpan& p) { return p.begin >= maxOutputBytes; });
    if (!spans.empty()) spans.back().end = text.size();
  }
  // The reader's head line stays before the first page's text.
  const std::string head = fmt::format("[OCR lang={}]\n", ocrSafeLanguage(language));
  for (base::PageSpan& p : spans) p = {p.begin + head.size(), p.end + head.size()};
  if (!spans.empty()) spans.front().begin = 0;
  return pagesAnswer(toolName, head + text, std::move(spans), std::move(warnings));
}

}  // namespace

namespace internal {

void setBlankPixelBudgetForTesting(uint64_t pixels, uint64_t pixelsPerByte) {
  blankPixelBudgetOverride = pixels;
  blankPixelsPerByte = pixelsPerByte;
}

}  // namespace internal

base::ToolResult runTesseract(const std::string& path, const std::string& language,
                              const std::string& toolName) {
  if (isPDFFile(path)) return ocrPDFPages(path, language, toolName);
  auto tesseract = findTesseractExecutable();
  if (!tesseract) return fail(toolName, kInstallMessage, platform::ErrorKind::kMissingProgram);
  if (auto info = checkPictureFile(path); info && info->kind == "tiff" && info->pageOffsets.size() > 1) {
    return ocrTIFFPages(path, *info, language, toolName, *tesseract);
  }
  ocrReading r = ocrBestReading(*tesseract, path, language);
  if (r.error && (r.error->kind() == platform::ErrorKind::kStopped || platform::StopRequested()))
    return stopped(toolName);
  if (r.error) {
    // What happened, in the user's words (Tesseract's own lines are in the log).
    if (platform::Is(*r.error, platform::ErrorKind::kTimeout)) {
      return fail(toolName, r.error->message(), platform::ErrorKind::kTimeout);
    }
    if (platform::Is(*r.error, platform::ErrorKind::kDamaged)) {
      return fail(toolName, std::string(kDamagedPicture), platform::ErrorKind::kDamaged);
    }
    // A failure of Tesseract's own is already said in a sentence (tesseractFailure); only an
    // error with no kind is named as Tesseract's.
    if (r.error->kind() != platform::ErrorKind::kNone)
      return fail(toolName, r.error->message(), r.error->kind());
    return fail(toolName, fmt::format("tesseract failed: {}", r.error->message()), r.error->kind());
  }
  std::string text(platform::unicode::TrimSpace(r.text));
  if (text.empty()) return noTextAnswer(toolName, {});
  if (text.size() > maxOutputBytes) text = cutUTF8(text, maxOutputBytes) + "\n\n... [truncated]";
  return ok(toolName, fmt::format("[OCR lang={}]\n{}", ocrSafeLanguage(language), text));
}

std::string_view withoutOCRHead(std::string_view text) {
  constexpr std::string_view kHead = "[OCR lang=";
  if (text.substr(0, kHead.size()) != kHead) return text;
  size_t close = text.find("]\n");
  size_t nl = text.find('\n');
  if (close == std::string_view::npos || close + 1 != nl) return text;
  return text.substr(nl + 1);
}

base::ToolResult toolOCRExtract(const base::ToolArgs& args) {
  const std::string toolName = "ocr_extract";
  std::string path = base::firstStringArg(args, {"path"});
  if (path.empty()) return fail(toolName, "path is required");
  std::string language = languageArg(args);
  if (path[0] != '/') {
    std::string abs = platform::AbsPath(path);
    if (!abs.empty()) path = abs;
  }
  // The readers' entry check, before anything is opened or handed to a program: a NUL in the
  // path, a device (/dev/zero), a FIFO, or a file of /proc, /sys or /dev under any name (a link
  // env.pdf to /proc/self/environ) is refused.
  if (auto refused = refuseNonRegularFile(path)) return fail(toolName, refused->message());
  if (!platform::FileExists(path)) return fail(toolName, "file not found: " + path);
  if (!findTesseractExecutable())
    return fail(toolName, kInstallMessage, platform::ErrorKind::kMissingProgram);
  return runTesseract(path, language, toolName);
}

base::ToolResult toolImageExtract(const base::ToolArgs& args) {
  base::ToolResult r = toolOCRExtract(args);
  r.tool_name = "image_extract";
  return r;
}

}  // namespace tools::extract
