#include "internal/tools/filing/running_sheet.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "internal/export/workbook.h"
#include "internal/platform/compiler.h"
#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/zip_member.h"

namespace tools::filing {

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

// True for the header of a sheet of ours: with the hash column, or of the ten columns alone (a
// sheet written before rows carried their hash).
bool isOurHeader(const std::vector<std::string>& rec) {
  return rec == sheetHeaderWithHash() || rec == sheetHeader();
}

std::vector<std::string> docFields(const ledger::TaxPackDocument& d, const std::string& hash) {
  return {d.date,     d.vendor,    d.category,  d.how_decided, d.document_type, d.total, d.tax_amount,
          d.currency, d.file_name, d.full_path, hash};
}

// The records brought to the written form: the header with the hash column, and every row with
// a hash field (empty for the rows of a sheet written before).
void withHashColumn(std::vector<std::vector<std::string>>* records) {
  if (records->empty()) return;
  if ((*records)[0] == sheetHeaderWithHash()) return;
  (*records)[0] = sheetHeaderWithHash();
  for (size_t i = 1; i < records->size(); i++) (*records)[i].resize(kColumns + 1);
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

// Line-at-a-time reading: each line keeps its final "\n" (CR LF becomes LF; a CR right before
// the end of the text is dropped).
class CSVLines {
 public:
  explicit CSVLines(std::string_view text) : text_(text) {}

  // The next line; `eof` is set when nothing was left to read.
  std::string next(bool* eof) {
    *eof = false;
    numLine++;
    if (pos_ >= text_.size()) {
      *eof = true;
      return {};
    }
    size_t nl = text_.find('\n', pos_);
    std::string line;
    if (nl == std::string_view::npos) {
      line.assign(text_.substr(pos_));
      pos_ = text_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else {
      line.assign(text_.substr(pos_, nl + 1 - pos_));
      pos_ = nl + 1;
    }
    size_t n = line.size();
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line.erase(n - 2, 1);
    }
    return line;
  }

  int numLine = 0;

 private:
  std::string_view text_;
  size_t pos_ = 0;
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

platform::Result<std::vector<std::vector<std::string>>> parseStrictCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  CSVLines lines(withoutBOM(text));
  size_t fieldsPerRecord = 0;
  bool haveCount = false;
  // Every record adds at least one line, so this ends within the number of lines.
  while (true) {
    std::vector<std::string> record;
    std::optional<platform::Error> err;
    int recLine = 0;
    if (!readRecord(lines, &record, &err, &recLine)) break;
    if (err) return *err;
    if (!haveCount) {
      fieldsPerRecord = record.size();
      haveCount = true;
    } else if (record.size() != fieldsPerRecord) {
      return platform::Error(fmt::format("record on line {}: wrong number of fields", recLine),
                             platform::ErrorKind::kCsv);
    }
    records.push_back(std::move(record));
  }
  return records;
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
  return first == platform::Join(sheetHeader(), ",") || first == platform::Join(sheetHeaderWithHash(), ",");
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
  auto data = platform::ReadRegularFile(paths.csv, kMaxSheetBytes);
  if (!data) {
    if (!platform::Is(data.error(), platform::ErrorKind::kNotFound)) return data.error();
  } else {
    auto parsed = parseStrictCSV(*data);
    if (!parsed) return parsed.error();
    if (!parsed->empty() && !isOurHeader((*parsed)[0]))
      return notOurSheet(paths.csv, "its header is not the running sheet's");
    csvHeader = !parsed->empty();
  }
  struct stat st {};
  // A link the user made is looked through: the sheet is the file it names.
  if (::stat(paths.xlsx.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return notOurSheet(paths.xlsx, "not a regular file");
    // The workbook is only ever rebuilt from the CSV, which is written first. It is ours when
    // the CSV beside it holds the running sheet's header, or its own first sheet does; an empty
    // or missing CSV tells nothing.
    if (!csvHeader && !isRunningSheetWorkbook(paths.xlsx))
      return notOurSheet(paths.xlsx, "neither it nor a CSV beside it holds the running sheet's header");
  }
  return platform::OkStatus();
}

platform::Status setWatchSheetRowPath(const std::string& xlsxPath, const std::string& csvPath,
                                      const std::string& oldPath, const std::string& newPath) {
  auto data = platform::ReadRegularFile(csvPath, kMaxSheetBytes);
  if (!data)
    return platform::Is(data.error(), platform::ErrorKind::kNotFound) ? platform::OkStatus()
                                                                      : platform::Status(data.error());
  auto parsed = parseStrictCSV(*data);
  if (!parsed) return parsed.error();
  auto& records = *parsed;
  if (records.empty() || !isOurHeader(records[0]))
    return notOurSheet(csvPath, "its header is not the running sheet's");
  withHashColumn(&records);
  size_t found = 0;
  for (size_t i = records.size(); i-- > 1;) {
    if (records[i].size() >= kColumns && records[i][9] == oldPath) {
      found = i;
      break;
    }
  }
  if (found == 0) return platform::OkStatus();
  records[found][9] = newPath;
  std::string out;
  for (const auto& rec : records) out += ledger::csvRecord(rec, ',');
  if (auto st = platform::WriteFileAtomic(csvPath, out); !st) return st;
  auto docs = readWatchCSVDocuments(csvPath);
  if (!docs) return docs.error();
  auto book = buildWatchSheetXLSX(*docs);
  if (!book) return book.error();
  return platform::WriteFileAtomic(xlsxPath, *book);
}

platform::Status appendWatchSheetRow(const std::string& xlsxPath, const std::string& csvPath,
                                     const ledger::TaxPackDocument& row, const std::string& hash,
                                     const std::string& replacesHash, bool* replaced) {
  auto appended = appendWatchCSV(csvPath, row, hash, replacesHash, replaced);
  if (!appended) return appended;
  auto docs = readWatchCSVDocuments(csvPath);
  if (!docs) return docs.error();
  auto book = buildWatchSheetXLSX(*docs);
  if (!book) return book.error();
  return platform::WriteFileAtomic(xlsxPath, *book);
}

platform::Status appendWatchCSV(const std::string& csvPath, const ledger::TaxPackDocument& row,
                                const std::string& hash, const std::string& replacesHash, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  std::vector<std::vector<std::string>> records;
  auto data = platform::ReadRegularFile(csvPath, kMaxSheetBytes);
  if (!data) {
    if (!platform::Is(data.error(), platform::ErrorKind::kNotFound)) return data.error();
  } else {
    auto parsed = parseStrictCSV(*data);
    if (!parsed) return parsed.error();
    records = std::move(*parsed);
  }
  if (records.empty()) records.push_back(sheetHeaderWithHash());
  if (!isOurHeader(records[0])) return notOurSheet(csvPath, "its header is not the running sheet's");
  withHashColumn(&records);
  // One document is one row: the row of the same content (read again after a run stopped
  // before it remembered it), or of the content this file held before it changed, is replaced.
  size_t at = 0;
  for (size_t i = records.size(); i-- > 1 && at == 0;) {
    const std::string& h = records[i][kColumns];
    if (h.empty()) continue;
    if (h == hash || (!replacesHash.empty() && h == replacesHash)) at = i;
  }
  if (hash.empty()) at = 0;
  if (at != 0) {
    records[at] = docFields(row, hash);
    if (replaced != nullptr) *replaced = true;
  } else {
    records.push_back(docFields(row, hash));
  }
  std::string out;
  for (const auto& rec : records) out += ledger::csvRecord(rec, ',');
  auto made = platform::MkdirAll(platform::DirName(csvPath));
  if (!made) return made;
  return platform::WriteFileAtomic(csvPath, out);
}

platform::Result<std::vector<ledger::TaxPackDocument>> readWatchCSVDocuments(const std::string& csvPath) {
  std::vector<ledger::TaxPackDocument> docs;
  auto data = platform::ReadRegularFile(csvPath, kMaxSheetBytes);
  if (!data) {
    if (platform::Is(data.error(), platform::ErrorKind::kNotFound)) return docs;
    return data.error();
  }
  auto parsed = parseStrictCSV(*data);
  if (!parsed) return parsed.error();
  for (size_t i = 1; i < parsed->size(); i++) {
    const auto& r = (*parsed)[i];
    if (r.size() < kColumns) continue;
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
  }
  return docs;
}

platform::Result<std::string> buildWatchSheetXLSX(const std::vector<ledger::TaxPackDocument>& docs) {
  return xport::BuildWorkbook(
      {xport::WorkbookSheet{"Every document", ledger::buildTaxSheetXML(ledger::buildDocSheetRows(docs))}});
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
