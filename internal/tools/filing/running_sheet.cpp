#include "internal/tools/filing/running_sheet.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>

#include "internal/export/workbook.h"
#include "internal/platform/compiler.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/json.h"
#include "internal/platform/json_members.h"
#include "internal/platform/stop.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/zip_member.h"

namespace tools::filing {

using platform::json::Value;

namespace {

constexpr const char* kDefaultXLSX = "Corvalen sheet.xlsx";
constexpr const char* kDefaultCSV = "Corvalen sheet.csv";
constexpr size_t kColumns = 10;

const std::vector<std::string>& sheetHeader() {
  static const std::vector<std::string> header = {"date",          "vendor", "category", "how_decided",
                                                  "document_type", "total",  "tax",      "currency",
                                                  "file",          "path"};
  return header;
}

// The header as written: the ten document columns and the content hash of the row's document,
// by which a document read again replaces its own row.
const std::vector<std::string>& sheetHeaderWithHash() {
  static const std::vector<std::string> header = [] {
    std::vector<std::string> h = sheetHeader();
    h.push_back("sha256");
    return h;
  }();
  return header;
}

// True for the header of a sheet of ours: the ten columns first, then the hash column and any
// the user added (or none: a sheet written before rows carried their hash).
bool isOurHeader(const std::vector<std::string>& rec) {
  return rec.size() >= kColumns && std::equal(sheetHeader().begin(), sheetHeader().end(), rec.begin());
}

// A spreadsheet program saving "CSV UTF-8" puts a byte-order mark in front.
std::string_view withoutBOM(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// Where the strict reader stopped, written as the CSV decoder of the system's users reads it.
platform::Error csvError(int startLine, int line, int column, std::string_view what) {
  if (startLine != line) {
    return platform::Error(fmt::format("record on line {}; parse error on line {}, column {}: {}", startLine,
                                       line, column, what),
                           platform::ErrorKind::kCsv);
  }
  return platform::Error(fmt::format("parse error on line {}, column {}: {}", line, column, what),
                         platform::ErrorKind::kCsv);
}

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

// Line-at-a-time reading, of a text held whole or of a file read in pieces of 64 KiB: each line
// keeps its final "\n" (CR LF becomes LF; a CR right before the end of the text is dropped). A
// file's byte-order mark in front is passed over.
class CSVLines {
 public:
  explicit CSVLines(std::string_view text) : text_(text) {}
  CSVLines(int fd, std::string path, uint64_t limit) : fd_(fd), path_(std::move(path)), limit_(limit) {}

  // The next line; `eof` is set when nothing was left to read (or the file could not be read:
  // readError then says why).
  std::string next(bool* eof) {
    *eof = false;
    numLine++;
    size_t nl = std::string_view::npos;
    while ((nl = avail().find('\n', pos_)) == std::string_view::npos && more()) {
    }
    std::string_view text = avail();
    if (pos_ >= text.size()) {
      *eof = true;
      return {};
    }
    std::string line;
    if (nl == std::string_view::npos) {
      line.assign(text.substr(pos_));
      pos_ = text.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      line.assign(text.substr(pos_, nl + 1 - pos_));
      pos_ = nl + 1;
    }
    size_t n = line.size();
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line.erase(n - 2, 1);
    }
    return line;
  }

  int numLine = 0;
  std::optional<platform::Error> readError;

 private:
  std::string_view avail() const { return fd_ < 0 ? text_ : std::string_view(buf_); }
  // Reads the next piece of the file; false at its end, on a read error and past the limit.
  bool more() {
    if (fd_ < 0 || done_) return false;
    buf_.erase(0, pos_);
    pos_ = 0;
    char piece[64 << 10];
    ssize_t n;
    do {
      n = ::read(fd_, piece, sizeof piece);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      readError = platform::PathError("read", path_, errno);
      done_ = true;
      return false;
    }
    if (n == 0) {
      done_ = true;
      return false;
    }
    read_ += static_cast<uint64_t>(n);
    if (read_ > limit_) {
      readError = platform::Error(fmt::format("read {}: larger than {} MiB", path_, limit_ >> 20),
                                  platform::ErrorKind::kTooLarge);
      done_ = true;
      return false;
    }
    const bool first = read_ == static_cast<uint64_t>(n);
    buf_.append(piece, static_cast<size_t>(n));
    if (first && std::string_view(buf_).substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int fd_ = -1;
  std::string path_;
  uint64_t limit_ = 0;
  std::string buf_;
  uint64_t read_ = 0;
  bool done_ = false;
};

platform::Error notOurSheet(const std::string& path, std::string_view why) {
  return platform::Error(
      fmt::format("watch: {} is not a running sheet this program made ({}); it is left as it was: choose "
                  "another --sheet",
                  path, why),
      platform::ErrorKind::kExists);
}

size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// One record; false at the end of the text. A parse error sets `err`; `recLine` is the line
// the record starts on.
bool readRecord(CSVLines& lines, std::vector<std::string>* record, std::optional<platform::Error>* err,
                int* recLineOut) {
  record->clear();
  std::string cur;
  bool eof = false;
  while (true) {
    cur = lines.next(&eof);
    if (eof) return false;
    if (cur.size() == lengthNL(cur)) continue;  // empty line
    break;
  }
  const int recLine = lines.numLine;
  *recLineOut = recLine;
  int posLine = recLine;
  size_t posCol = 1;
  size_t off = 0;  // read position in `cur`
  auto rest = [&]() { return std::string_view(cur).substr(off); };
  while (true) {
    if (off >= cur.size() || cur[off] != '"') {
      std::string_view r = rest();
      size_t i = r.find(',');
      std::string_view f = i == std::string_view::npos ? r.substr(0, r.size() - lengthNL(r)) : r.substr(0, i);
      size_t j = f.find('"');
      if (j != std::string_view::npos) {
        *err = csvError(recLine, lines.numLine, static_cast<int>(posCol + j), kErrBareQuote);
        return true;
      }
      record->emplace_back(f);
      if (i == std::string_view::npos) return true;
      off += i + 1;
      posCol += i + 1;
      continue;
    }
    // A quoted field, possibly running over several lines.
    std::string field;
    off += 1;
    posCol += 1;
    bool nextField = false;
    while (!nextField) {
      std::string_view r = rest();
      size_t i = r.find('"');
      if (i != std::string_view::npos) {
        field.append(r.substr(0, i));
        off += i + 1;
        posCol += i + 1;
        r = rest();
        if (!r.empty() && r[0] == '"') {
          field.push_back('"');
          off += 1;
          posCol += 1;
        } else if (!r.empty() && r[0] == ',') {
          off += 1;
          posCol += 1;
          record->push_back(std::move(field));
          nextField = true;
        } else if (lengthNL(r) == r.size()) {
          record->push_back(std::move(field));
          return true;
        } else {
          *err = csvError(recLine, lines.numLine, static_cast<int>(posCol - 1), kErrQuote);
          return true;
        }
      } else if (!r.empty()) {
        field.append(r);
        posCol += r.size();
        bool more = false;
        cur = lines.next(&more);
        off = 0;
        if (!cur.empty()) {
          posLine++;
          posCol = 1;
        }
      } else {
        // The text ended inside the quotes.
        *err = csvError(recLine, posLine, static_cast<int>(posCol), kErrQuote);
        return true;
      }
    }
  }
}

}  // namespace

namespace {

// The strict records of the lines, one by one; `record` returns false to stop early.
platform::Status strictRecords(CSVLines& lines,
                               const std::function<bool(std::vector<std::string>&, int)>& record) {
  size_t fieldsPerRecord = 0;
  bool haveCount = false;
  // Every record adds at least one line, so this ends within the number of lines.
  while (true) {
    std::vector<std::string> rec;
    std::optional<platform::Error> err;
    int recLine = 0;
    if (!readRecord(lines, &rec, &err, &recLine)) break;
    if (err) return *err;
    if (!haveCount) {
      fieldsPerRecord = rec.size();
      haveCount = true;
    } else if (rec.size() != fieldsPerRecord) {
      return platform::Error(fmt::format("record on line {}: wrong number of fields", recLine),
                             platform::ErrorKind::kCsv);
    }
    if (!record(rec, recLine)) break;
  }
  if (lines.readError) return *lines.readError;
  return platform::OkStatus();
}

}  // namespace

platform::Result<std::vector<std::vector<std::string>>> parseStrictCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  CSVLines lines(withoutBOM(text));
  auto st = strictRecords(lines, [&](std::vector<std::string>& rec, int) {
    records.push_back(std::move(rec));
    return true;
  });
  if (!st) return st.error();
  return records;
}

platform::Status streamStrictCSV(const std::string& path,
                                 const std::function<bool(std::vector<std::string>&, int)>& record) {
  platform::FileDesc fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return platform::PathError("open", path, errno);
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return platform::PathError("read", path, errno);
  if (!S_ISREG(sb.st_mode))
    return platform::Error(platform::NotARegularFileText(path, sb.st_mode), platform::ErrorKind::kNotRegular);
  CSVLines lines(fd.get(), path, kMaxSheetBytes);
  return strictRecords(lines, record);
}

}  // namespace tools::filing

namespace tools::filing {

WatchSheetPaths DefaultWatchSheetPaths(const std::string& folder) {
  return {platform::JoinPath(folder, kDefaultXLSX), platform::JoinPath(folder, kDefaultCSV)};
}

WatchSheetPaths resolveWatchSheetPaths(const std::string& folder, const std::string& setting) {
  std::string s(platform::unicode::TrimSpace(setting));
  if (s.empty()) return DefaultWatchSheetPaths(folder);
  if (s[0] != '/' && platform::WorkingDir().empty()) return DefaultWatchSheetPaths(folder);
  std::string abs = platform::AbsPath(s);
  std::string ext = platform::Ext(abs);
  std::string lower = platform::unicode::ToLower(ext);
  std::string stem = abs.substr(0, abs.size() - ext.size());
  if (lower == ".csv") return {stem + ".xlsx", abs};
  if (lower == ".xlsx") return {abs, stem + ".csv"};
  return {abs + ".xlsx", abs + ".csv"};
}

namespace {

// The header row of our workbook's sheet, as the sheet writer writes it.
const std::string& workbookHeaderRow() {
  static const std::string row = [] {
    std::string xml = ledger::buildTaxSheetXML(ledger::buildDocSheetRows({}));
    size_t b = xml.find("<row r=\"1\">");
    size_t e = b == std::string::npos ? b : xml.find("</row>", b);
    return e == std::string::npos ? std::string() : xml.substr(b, e + 6 - b);
  }();
  return row;
}

}  // namespace

bool isRunningSheetCSV(const std::string& path) {
  // Called for files known to be regular (a folder listing's plain files, or the sheet paths).
  auto head = platform::ReadFilePrefix(path, 4096);
  if (!head) return false;
  std::string_view text = withoutBOM(*head);
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string ten = platform::Join(sheetHeader(), ",");
  return first.substr(0, ten.size()) == ten && (first.size() == ten.size() || first[ten.size()] == ',');
}

bool isRunningSheetWorkbook(const std::string& path) {
  const std::string& row = workbookHeaderRow();
  if (row.empty()) return false;
  auto sheet = extract::readZipMemberPrefix(path, "xl/worksheets/sheet1.xml", 64u << 10);
  if (!sheet) return false;
  size_t at = sheet->find("<row r=\"1\">");
  return at != std::string::npos && sheet->compare(at, row.size(), row) == 0;
}

platform::Status checkWatchSheetIsOurs(const WatchSheetPaths& paths) {
  bool csvHeader = false;
  bool first = true;
  auto read = streamStrictCSV(paths.csv, [&](std::vector<std::string>& rec, int) {
    if (first) {
      first = false;
      csvHeader = isOurHeader(rec);
    }
    // Read to the end all the same: a file that does not parse says so first.
    return true;
  });
  if (!read && !platform::Is(read.error(), platform::ErrorKind::kNotFound)) return read;
  if (!first && !csvHeader) return notOurSheet(paths.csv, "its header is not the running sheet's");
  struct stat st {};
  if (::lstat(paths.xlsx.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return notOurSheet(paths.xlsx, "not a regular file");
    // The workbook is only ever made from the CSV, which is written first. It is ours when the
    // CSV beside it holds the running sheet's header, or its own first sheet does; an empty or
    // missing CSV tells nothing.
    if (!csvHeader && !isRunningSheetWorkbook(paths.xlsx))
      return notOurSheet(paths.xlsx, "neither it nor a CSV beside it holds the running sheet's header");
  }
  return platform::OkStatus();
}

platform::Status RunningSheet::readThrough(const std::function<bool(const std::string&)>* known) {
  const stamp before = stampOf(paths_.csv);
  layout_ = layout{};
  endsInNewline_ = true;
  if (known != nullptr) orphans_.clear();
  bool first = true;
  bool ours = true;
  auto read = streamStrictCSV(paths_.csv, [&](std::vector<std::string>& rec, int) {
    if (first) {
      first = false;
      if (!isOurHeader(rec)) {
        // Read to the end all the same: a file that does not parse says so first.
        ours = false;
        return true;
      }
      layout_.width = rec.size();
      layout_.hashColumn = -1;
      for (size_t i = kColumns; i < rec.size(); i++) {
        if (rec[i] == "sha256") {
          layout_.hashColumn = static_cast<int>(i);
          break;
        }
      }
      layout_.tenOnly = rec.size() == kColumns;
      return true;
    }
    if (ours && known != nullptr && layout_.hashColumn >= 0) {
      std::string h = rec[static_cast<size_t>(layout_.hashColumn)];
      if (!h.empty() && !(*known)(h)) {
        rec.resize(kColumns);
        orphans_[h] = std::move(rec);
      }
    }
    return true;
  });
  if (!read && !platform::Is(read.error(), platform::ErrorKind::kNotFound)) return read;
  if (!ours) return notOurSheet(paths_.csv, "its header is not the running sheet's");
  if (before.exists && before.size > 0) {
    auto head = platform::ReadFilePrefix(paths_.csv, 4096);
    if (head) {
      size_t nl = head->find('\n');
      layout_.crlf = nl != std::string::npos && nl > 0 && (*head)[nl - 1] == '\r';
    }
    auto last = platform::ReadFileRange(paths_.csv, static_cast<uint64_t>(before.size - 1), 1);
    endsInNewline_ = last && *last == "\n";
  }
  known_ = before;
  return platform::OkStatus();
}

platform::Status RunningSheet::open(const std::function<bool(const std::string&)>& known) {
  return readThrough(&known);
}

std::vector<std::string> RunningSheet::fieldsOf(const ledger::TaxPackDocument& d,
                                                const std::string& hash) const {
  std::vector<std::string> f = {d.date,  d.vendor,     d.category, d.how_decided, d.document_type,
                                d.total, d.tax_amount, d.currency, d.file_name,   d.full_path};
  f.resize(std::max(layout_.width, kColumns));
  if (layout_.hashColumn >= 0) f[static_cast<size_t>(layout_.hashColumn)] = hash;
  return f;
}

std::string RunningSheet::encode(const std::vector<std::string>& fields) const {
  std::string line = ledger::csvRecord(fields, ',');
  if (layout_.crlf) line.insert(line.size() - 1, "\r");
  return line;
}

platform::Status RunningSheet::append(const std::string& text) {
  platform::FileDesc fd(::open(paths_.csv.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.ok()) return platform::PathError("write", paths_.csv, errno);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return platform::PathError("write", paths_.csv, errno);
  if (int e = platform::WriteAll(fd.get(), text); e != 0) {
    // No half row stays behind: the file is cut back to what it held.
    (void)::ftruncate(fd.get(), before.st_size);
    return platform::PathError("write", paths_.csv, e);
  }
  // The row is on disk before the watch remembers its document.
  if (::fdatasync(fd.get()) != 0) return platform::PathError("write", paths_.csv, errno);
  endsInNewline_ = true;
  return platform::OkStatus();
}

platform::Status RunningSheet::rewrite(
    const std::function<void(size_t index, std::vector<std::string>& rec)>& edit,
    const std::vector<std::string>* extra) {
  platform::AtomicFileWriter w;
  if (auto st = w.Open(paths_.csv); !st) return st;
  platform::Status failed = platform::OkStatus();
  size_t index = 0;
  // The file written again has the sheet's own line ends (a line feed), whatever it had.
  auto lf = [](const std::vector<std::string>& rec) { return ledger::csvRecord(rec, ','); };
  auto read = streamStrictCSV(paths_.csv, [&](std::vector<std::string>& rec, int) {
    if (index == 0 && layout_.tenOnly) rec = sheetHeaderWithHash();
    if (index > 0 && layout_.tenOnly) rec.resize(kColumns + 1);
    edit(index++, rec);
    failed = w.Write(lf(rec));
    return static_cast<bool>(failed);
  });
  if (!read) return read;
  if (!failed) return failed;
  if (index == 0) {
    if (auto st = w.Write(lf(sheetHeaderWithHash())); !st) return st;
  }
  if (layout_.tenOnly || index == 0) {
    layout_.width = kColumns + 1;
    layout_.hashColumn = static_cast<int>(kColumns);
    layout_.tenOnly = false;
  }
  if (extra != nullptr) {
    if (auto st = w.Write(lf(*extra)); !st) return st;
  }
  if (auto st = w.Commit(); !st) return st;
  endsInNewline_ = true;
  layout_.crlf = false;
  return platform::OkStatus();
}

platform::Status RunningSheet::ownName() {
  struct stat st {};
  if (::lstat(paths_.csv.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
    return platform::OkStatus();
  const bool wasKnown = stampOf(paths_.csv) == known_;
  platform::FileDesc in(::open(paths_.csv.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return platform::PathError("read", paths_.csv, errno);
  auto tmp = temporaryForOwnFile(paths_.csv);
  if (!tmp) return tmp.error();
  std::string buf(1 << 16, '\0');
  uint64_t copied = 0;
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::PathError("read", paths_.csv, errno);
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > kMaxSheetBytes)
      return platform::Error(fmt::format("read {}: larger than {} MiB", paths_.csv, kMaxSheetBytes >> 20),
                             platform::ErrorKind::kTooLarge);
    if (int e = platform::WriteAll(tmp->fd(), std::string_view(buf.data(), static_cast<size_t>(n))); e != 0)
      return platform::PathError("write", paths_.csv, e);
  }
  if (auto synced = tmp->Sync(paths_.csv); !synced) return synced;
  if (auto put = putInPlaceBesideLinks(*tmp, paths_.csv, &cutOtherNames_); !put) return put;
  if (wasKnown) known_ = stampOf(paths_.csv);
  return platform::OkStatus();
}

platform::Status RunningSheet::addRow(const ledger::TaxPackDocument& row, const std::string& hash,
                                      const std::string& replacesHash, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  if (auto own = ownName(); !own) return own;
  stamp now = stampOf(paths_.csv);
  if (!now.exists || now.size == 0) {
    // A new sheet, or one the user emptied: the header first.
    layout_ = layout{};
    auto made = platform::MkdirAll(platform::DirName(paths_.csv));
    if (!made) return made;
    if (auto st = platform::WriteFileAtomic(paths_.csv,
                                            encode(sheetHeaderWithHash()) + encode(fieldsOf(row, hash)));
        !st)
      return st;
    known_ = stampOf(paths_.csv);
    orphans_.clear();
    changed_ = true;
    return platform::OkStatus();
  }
  if (!(now == known_)) {
    // Someone else changed it (another watch of the sheet, the user): read through again.
    if (auto st = readThrough(nullptr); !st) return st;
  }
  const std::vector<std::string> fields = fieldsOf(row, hash);
  auto orphan = hash.empty() ? orphans_.end() : orphans_.find(hash);
  const bool lookForRow = orphan != orphans_.end() || !replacesHash.empty() || layout_.tenOnly;
  if (!lookForRow) {
    if (auto st = append((endsInNewline_ ? "" : (layout_.crlf ? "\r\n" : "\n")) + encode(fields)); !st)
      return st;
    known_ = stampOf(paths_.csv);
    changed_ = true;
    return platform::OkStatus();
  }
  std::vector<std::string> ten(fields.begin(), fields.begin() + kColumns);
  if (orphan != orphans_.end() && replacesHash.empty() && orphan->second == ten) {
    // The row a stopped run wrote already says the same: it stays.
    orphans_.erase(orphan);
    if (replaced != nullptr) *replaced = true;
    return platform::OkStatus();
  }
  // One document is one row: the row of the same content, or of the content this file held
  // before it changed, is replaced; the CSV is written again for it.
  bool matched = false;
  const int hc = layout_.tenOnly ? static_cast<int>(kColumns) : layout_.hashColumn;
  const std::vector<std::string> written = [&] {
    std::vector<std::string> f = fields;
    if (layout_.tenOnly) f.resize(kColumns + 1), f[kColumns] = hash;
    return f;
  }();
  auto st = rewrite(
      [&](size_t index, std::vector<std::string>& rec) {
        if (index == 0 || matched || hc < 0 || static_cast<size_t>(hc) >= rec.size()) return;
        const std::string& h = rec[static_cast<size_t>(hc)];
        if (!h.empty() && (h == hash || (!replacesHash.empty() && h == replacesHash))) {
          rec = written;
          rec.resize(std::max(rec.size(), layout_.width));
          matched = true;
        }
      },
      nullptr);
  if (!st) return st;
  if (!matched) {
    if (auto more = append(encode(fieldsOf(row, hash))); !more) return more;
  }
  if (orphan != orphans_.end()) orphans_.erase(hash);
  if (replaced != nullptr) *replaced = matched;
  known_ = stampOf(paths_.csv);
  changed_ = true;
  return platform::OkStatus();
}

platform::Status RunningSheet::setRowPath(const std::string& oldPath, const std::string& newPath,
                                          const std::string& newName) {
  if (auto own = ownName(); !own) return own;
  stamp now = stampOf(paths_.csv);
  if (!now.exists) return platform::OkStatus();
  if (!(now == known_)) {
    if (auto st = readThrough(nullptr); !st) return st;
  }
  // The last row of that path: found in a first reading, changed in the second.
  size_t found = 0;
  size_t index = 0;
  auto read = streamStrictCSV(paths_.csv, [&](std::vector<std::string>& rec, int) {
    if (index > 0 && rec.size() >= kColumns && rec[9] == oldPath) found = index;
    index++;
    return true;
  });
  if (!read) return platform::Is(read.error(), platform::ErrorKind::kNotFound) ? platform::OkStatus() : read;
  if (found == 0) return platform::OkStatus();
  auto st = rewrite(
      [&](size_t i, std::vector<std::string>& rec) {
        if (i != found) return;
        rec[9] = newPath;
        if (!newName.empty()) rec[8] = newName;
      },
      nullptr);
  if (!st) return st;
  known_ = stampOf(paths_.csv);
  changed_ = true;
  return platform::OkStatus();
}

namespace {

// The workbook's one sheet made from the CSV as it is packed, row by row.
void writeSheetFromCSV(const std::string& csvPath, const xport::WorkbookSheet::Pieces& put,
                       platform::Status* failed) {
  std::string xml(xport::kSheetHead);
  ledger::appendTaxSheetRow(xml, 1,
                            {"date", "vendor", "category", "how_decided", "document_type", "total", "tax",
                             "currency", "file", "path"},
                            true);
  int rowNum = 1;
  size_t index = 0;
  auto read = streamStrictCSV(csvPath, [&](std::vector<std::string>& r, int) {
    if (index++ == 0 || r.size() < kColumns) return true;
    ledger::appendTaxSheetRow(xml, ++rowNum, {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9]},
                              false);
    if (xml.size() >= (64u << 10)) {
      put(xml);
      xml.clear();
    }
    return true;
  });
  if (!read && !platform::Is(read.error(), platform::ErrorKind::kNotFound)) *failed = read;
  xml += xport::kSheetTail;
  put(xml);
}

int64_t modNsOf(const struct stat& sb) {
  return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
}

// The SHA-256 of the file's bytes; empty when it cannot be read.
std::string fileSha256(const std::string& path) {
  auto h = platform::FileSHA256Hex(path, std::numeric_limits<uint64_t>::max());
  return h ? *h : std::string();
}

}  // namespace

namespace {

// The record beside the workbook of what the watch last wrote there.
struct workbookRecord {
  std::string sha256;   // the workbook last put in place
  std::string earlier;  // the one it replaced, when that was the watch's too
  std::string csv;      // the CSV it was made from: "SIZE:MODIFIED_NS" (text: the nanoseconds
                        // do not fit a JSON number's exact range)
};

std::string csvStampText(bool have, const struct stat& sb) {
  return have ? fmt::format("{}:{}", static_cast<int64_t>(sb.st_size), modNsOf(sb)) : std::string();
}

// The record, or none when it is missing or does not read (then the workbook is not known to be
// the watch's, and it is kept).
std::optional<workbookRecord> readWorkbookRecord(const std::string& xlsx) {
  auto text = platform::ReadRegularFile(watchWorkbookRecordPath(xlsx), 64u << 10);
  if (!text) return std::nullopt;
  auto v = platform::json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  workbookRecord r;
  platform::json::MemberReader mr(*v, "the record");
  mr.Text("sha256", &r.sha256);
  mr.Text("earlier_sha256", &r.earlier);
  mr.Text("csv", &r.csv);
  if (!mr.ok() || r.sha256.size() != 64) return std::nullopt;
  return r;
}

platform::Status writeWorkbookRecord(const std::string& xlsx, const workbookRecord& r) {
  Value v = Value::object();
  v["sha256"] = r.sha256;
  v["earlier_sha256"] = r.earlier;
  v["csv"] = r.csv;
  const std::string path = watchWorkbookRecordPath(xlsx);
  auto tmp = temporaryForOwnFile(path);
  if (!tmp) return tmp.error();
  if (int e = platform::WriteAll(tmp->fd(), platform::json::Marshal(v) + "\n"); e != 0)
    return platform::PathError("write", path, e);
  if (auto st = tmp->Sync(path); !st) return st;
  return putInPlaceBesideLinks(*tmp, path, nullptr);
}

}  // namespace

std::string watchWorkbookRecordPath(const std::string& xlsx) {
  // Beside the file the workbook's name leads to: a sheet named through a link into a synced
  // folder is written there, and so is its record, whichever name the next watch is given. A
  // name the writers would not follow (another account's link, several names) keeps it beside
  // the name itself.
  std::string book = xlsx;
  if (auto target = platform::OutputTarget(xlsx); target) book = *target;
  return platform::JoinPath(platform::DirName(book), "." + platform::BaseName(book) + ".written");
}

platform::Result<WatchWorkbookRefresh> refreshWatchWorkbook(const WatchSheetPaths& paths,
                                                            const watchWorkbookMark* fromState) {
  WatchWorkbookRefresh out;
  struct stat csv {};
  const bool haveCSV = ::stat(paths.csv.c_str(), &csv) == 0;
  struct stat book {};
  const bool haveBook = ::stat(paths.xlsx.c_str(), &book) == 0;
  const std::optional<workbookRecord> record = readWorkbookRecord(paths.xlsx);
  // The workbook in place, when it is the watch's: its bytes are what the watch last wrote there
  // (or, while that write was being put in place, the one before). Any other workbook is the
  // user's, whatever its first row says.
  std::string ourHash;
  if (haveBook) {
    const std::string now = fileSha256(paths.xlsx);
    bool ours = false;
    if (record) {
      ours = !now.empty() && (now == record->sha256 || now == record->earlier);
    } else if (fromState != nullptr) {
      // Written before the record was kept beside the workbook: the mark of the state that
      // watch kept.
      ours = !now.empty() && now == fromState->Sha256;
    }
    if (!ours) {
      out.fate = WatchWorkbookFate::kEdited;
      out.recorded = record.has_value() || fromState != nullptr;
      return out;
    }
    ourHash = now;
    if (record && now == record->sha256 && haveCSV && csvStampText(true, csv) == record->csv) {
      out.fate = WatchWorkbookFate::kUpToDate;
      return out;
    }
  }
  if (platform::StopRequested()) return platform::StoppedWriting();
  auto tmp = temporaryForOwnFile(paths.xlsx);
  if (!tmp) return tmp.error();
  platform::Status failed = platform::OkStatus();
  xport::WorkbookSheet sheet{"Every document", "", [&](const xport::WorkbookSheet::Pieces& put) {
                               writeSheetFromCSV(paths.csv, put, &failed);
                             }};
  if (auto st = xport::WriteWorkbook({sheet}, tmp->fd()); !st) return st.error();
  if (!failed) return failed.error();
  if (auto st = tmp->Sync(paths.xlsx); !st) return st.error();
  workbookRecord made;
  made.sha256 = fileSha256(tmp->path());
  made.earlier = ourHash;
  made.csv = csvStampText(haveCSV, csv);
  if (made.sha256.empty()) return platform::PathError("read", tmp->path(), EIO);
  // Saved by someone else while it was made: theirs stays.
  struct stat again {};
  const bool haveAgain = ::stat(paths.xlsx.c_str(), &again) == 0;
  if (haveAgain != haveBook || (haveBook && (again.st_ino != book.st_ino || again.st_size != book.st_size ||
                                             modNsOf(again) != modNsOf(book)))) {
    tmp->Discard();
    out.fate = WatchWorkbookFate::kEdited;
    out.recorded = true;
    return out;
  }
  if (platform::StopRequested()) return platform::StoppedWriting();
  // The record first: whichever of the two workbooks a stop or a crash leaves in place, it is
  // known as the watch's.
  if (auto st = writeWorkbookRecord(paths.xlsx, made); !st) return st.error();
  if (auto st = putInPlaceBesideLinks(*tmp, paths.xlsx, &out.otherNames); !st) return st.error();
  out.fate = WatchWorkbookFate::kWritten;
  return out;
}

platform::Status appendWatchSheetRow(const std::string& xlsxPath, const std::string& csvPath,
                                     const ledger::TaxPackDocument& row, const std::string& hash,
                                     const std::string& replacesHash, bool* replaced) {
  auto appended = appendWatchCSV(csvPath, row, hash, replacesHash, replaced);
  if (!appended) return appended;
  auto fate = refreshWatchWorkbook({xlsxPath, csvPath});
  return fate ? platform::OkStatus() : platform::Status(fate.error());
}

platform::Status appendWatchCSV(const std::string& csvPath, const ledger::TaxPackDocument& row,
                                const std::string& hash, const std::string& replacesHash, bool* replaced) {
  RunningSheet sheet({"", csvPath});
  // Every row that carries a hash may be the one this document takes back.
  if (auto st = sheet.open([](const std::string&) { return false; }); !st) return st;
  return sheet.addRow(row, hash, replacesHash, replaced);
}

platform::Result<std::vector<ledger::TaxPackDocument>> readWatchCSVDocuments(const std::string& csvPath) {
  std::vector<ledger::TaxPackDocument> docs;
  size_t index = 0;
  auto read = streamStrictCSV(csvPath, [&](std::vector<std::string>& r, int) {
    if (index++ == 0 || r.size() < kColumns) return true;
    ledger::TaxPackDocument d;
    d.date = r[0];
    d.vendor = r[1];
    d.category = r[2];
    d.how_decided = r[3];
    d.document_type = r[4];
    d.total = r[5];
    d.tax_amount = r[6];
    d.currency = r[7];
    d.file_name = r[8];
    d.full_path = r[9];
    docs.push_back(std::move(d));
    return true;
  });
  if (!read) {
    if (platform::Is(read.error(), platform::ErrorKind::kNotFound)) return docs;
    return read.error();
  }
  return docs;
}

bool isWatchSheetFile(std::string_view name) {
  std::string lower = platform::unicode::ToLower(name);
  if (lower == platform::unicode::ToLower(kDefaultXLSX) || lower == platform::unicode::ToLower(kDefaultCSV)) {
    return true;
  }
  return name.rfind("Corvalen sheet (", 0) == 0;
}

void removeStaleWriteTemporaries(const std::string& path) {
  CORVALEN_FALSE_RESTRICT_BEGIN
  const std::string prefix = "." + platform::BaseName(path) + ".tmp-";
  CORVALEN_FALSE_RESTRICT_END
  platform::RemoveStaleFiles(platform::DirName(path), [&](std::string_view name) {
    return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix;
  });
}

}  // namespace tools::filing
