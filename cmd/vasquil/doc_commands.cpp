#include "cmd/vasquil/doc_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "cmd/vasquil/commands.h"
#include "cmd/vasquil/console.h"
#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/runners.h"
#include "internal/export/xlsx.h"
#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/pool.h"
#include "internal/platform/progress.h"
#include "internal/platform/stop.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/zip_member.h"
#include "internal/tools/heal.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxsheet.h"
#include "internal/tools/registry.h"
#include "internal/tools/regression_check.h"
#include "internal/tools/universal.h"

namespace vasquil {
namespace {

constexpr std::string_view kBatchWorkbookName = "corvalen-batch.xlsx";

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// The name of a listed document, or a name itself (the listing is searched by name).
const std::string& nameOf(const platform::DirEntry* e) { return e->name; }
const std::string& nameOf(const std::string& name) { return name; }

// The documents of a folder listing: not folders, not dot-files.
bool isBatchDocument(const platform::DirEntry& e) {
  return !e.is_dir && !(e.name.size() > 0 && e.name[0] == '.');
}

// True when the file is a workbook this command wrote: its sheet begins with the header row of
// the batch workbook.
bool isBatchWorkbook(const std::string& path) {
  static const std::string header = [] {
    const std::string xml = xport::BuildSheetXML({});
    const size_t b = xml.find("<row r=\"1\"");
    const size_t e = b == std::string::npos ? b : xml.find("</row>", b);
    return e == std::string::npos ? std::string() : xml.substr(b, e + 6 - b);
  }();
  if (header.empty()) return false;
  auto sheet = tools::extract::readZipMemberPrefix(path, "xl/worksheets/sheet1.xml", 64u << 10);
  return sheet && sheet->find(header) != std::string::npos;
}

// The entries of a folder listing that this command wrote there, left out of its input as the
// tax pack and tidy leave their own: the batch workbook, and the result of a document beside it
// (named as batchResultName names that document's, and beginning as a result does: the parse's
// JSON or the record of a failed parse). A second batch into its own folder so reads what the
// first read, and writes the same.
std::set<std::string> ownBatchOutputs(const std::string& dir,
                                      const std::vector<platform::DirEntry>& entries) {
  std::set<std::string> resultNames;
  for (const auto& e : entries) {
    if (isBatchDocument(e)) resultNames.insert(batchResultName(e.name));
  }
  std::set<std::string> own;
  for (const auto& e : entries) {
    if (!e.is_regular || !isBatchDocument(e)) continue;
    if (e.name == kBatchWorkbookName) {
      if (isBatchWorkbook(platform::JoinPath(dir, e.name))) own.insert(e.name);
      continue;
    }
    if (resultNames.count(e.name) == 0) continue;
    auto head = platform::ReadFilePrefix(platform::JoinPath(dir, e.name), 64);
    if (head &&
        (head->rfind("{\n  \"status\": ", 0) == 0 || head->rfind("{\"status\":\"failed\",\"path\":", 0) == 0))
      own.insert(e.name);
  }
  return own;
}

// Whether writing `resultName` into outDir would replace one of the documents being read; `docs`
// are the folder's documents in the listing's order (by the bytes of their names).
bool replacesInput(const std::string& inDir, const std::string& outDir,
                   const std::vector<const platform::DirEntry*>& docs, const std::string& resultName) {
  const bool named = std::binary_search(docs.begin(), docs.end(), resultName,
                                        [](const auto& a, const auto& b) { return nameOf(a) < nameOf(b); });
  return named && sameFile(inDir, outDir);
}

tools::base::ToolResult dispatchParse(tools::Registry& reg, const std::string& path, bool includeRaw,
                                      const std::string& pack) {
  return reg.Dispatch(
      "document_parse",
      tools::base::ToolArgs{{"path", path}, {"include_raw", includeRaw ? "true" : "false"}, {"pack", pack}});
}

// The first parse of a document, which may run on a worker of a folder run: it writes nothing
// but the parse's own log lines. The heal and the messages come after it, in document order.
struct startedParse {
  tools::base::ToolResult result;
  std::string pack;
  bool skipped = false;  // the document is not read at all (its result would replace an input)
  // What a finished parse waiting for its turn holds (the pool's byte budget counts it): the
  // room its texts take, which is all the parse keeps once it has answered.
  size_t HeldBytes() const {
    return result.tool_name.capacity() + result.output.capacity() + result.error.capacity() +
           result.parse_status.capacity() + pack.capacity();
  }
};

startedParse startParse(const std::string& path, bool includeRaw, const std::vector<std::string>& packs) {
  startedParse s;
  s.pack = !packs.empty() && !packs[0].empty() ? packs[0] : platform::Getenv("CORVALEN_PACKS");
  s.result = dispatchParse(*tools::NewRegistry(), path, includeRaw, s.pack);
  return s;
}

// The heal after a parse that was not ok, and the messages, in one of two ways: on the calling
// thread in document order, the messages written at once (`messages` null); or on a worker
// beside the other documents, the messages kept in `messages` for the caller to write in order,
// with `healLock` held over a heal and the parse of its repaired copy.
documentParse finishParse(startedParse& s, const std::string& path, bool includeRaw, bool autoHeal,
                          std::vector<std::string>* messages = nullptr, std::mutex* healLock = nullptr) {
  documentParse out;
  auto say = [&](std::string line) {
    if (messages != nullptr) {
      messages->push_back(std::move(line));
    } else {
      writeErr(line);
    }
  };
  tools::base::ToolResult& r = s.result;
  if (!r.success) {
    say(fmt::format("parse failed: {}\n", r.error));
    out.error = r.error;
    return out;
  }
  if (autoHeal && r.parse_status != "ok") {
    // The repaired copy goes to a name made from the document's own, which two documents of a
    // folder may share: one heal at a time writes it and parses it again, so each document reads
    // its own copy.
    std::unique_lock<std::mutex> lock;
    if (healLock != nullptr) lock = std::unique_lock<std::mutex>(*healLock);
    const tools::HealReport heal = tools::HealDocument(path, defaultOutputDir());
    if (heal.succeeded && !heal.output_path.empty()) {
      r = dispatchParse(*tools::NewRegistry(), heal.output_path, includeRaw, s.pack);
      if (!r.success) {
        say(fmt::format("parse failed: {}\n", r.error));
        out.error = r.error;
        return out;
      }
    }
  }
  out.parsed = true;
  out.json = std::move(r.output);
  out.statusOK = r.parse_status == "ok";
  return out;
}

// The parse command's parse: as dispatchParse, with the answer held as its record, for the
// command writes the JSON straight to where it goes (the answer of a text with many candidates
// is larger than the text). A failure is logged as Dispatch logs it; a success is logged when
// its bytes are written.
tools::heldDocumentParse holdParse(tools::Registry& reg, const std::string& path, bool includeRaw,
                                   const std::string& pack) {
  tools::base::ToolArgs args{{"path", path}, {"include_raw", includeRaw ? "true" : "false"}, {"pack", pack}};
  tools::normalizePathAliases(args);
  tools::heldDocumentParse held;
  try {
    held = tools::holdDocumentParse(reg, args);
  } catch (const std::exception& e) {
    held = {tools::base::ToolResult{"document_parse", false, "", std::string("internal error: ") + e.what()},
            std::nullopt};
  } catch (...) {
    held = {tools::base::ToolResult{"document_parse", false, "", "internal error: unknown exception"},
            std::nullopt};
  }
  if (!held.result.success) tools::logToolOutcome("document_parse", held.result, 0);
  return held;
}

// parseDocument with the answer held (see holdParse): `record` is set when it parsed.
struct heldParse {
  tools::heldDocumentParse answer;
  bool parsed() const { return answer.record.has_value(); }
  bool statusOK() const { return answer.result.parse_status == "ok"; }
};

heldParse parseDocumentHeld(const std::string& path, bool includeRaw, bool autoHeal,
                            const std::string& packArg) {
  const std::string pack = !packArg.empty() ? packArg : platform::Getenv("CORVALEN_PACKS");
  auto reg = tools::NewRegistry();
  heldParse out{holdParse(*reg, path, includeRaw, pack)};
  if (!out.answer.result.success) {
    writeErr(fmt::format("parse failed: {}\n", out.answer.result.error));
    return out;
  }
  if (autoHeal && out.answer.result.parse_status != "ok") {
    const tools::HealReport heal = tools::HealDocument(path, defaultOutputDir());
    if (heal.succeeded && !heal.output_path.empty()) {
      // The answer set aside is logged with the length its JSON has, as a dispatched one is.
      tools::logToolOutcome("document_parse", out.answer.result,
                            out.answer.record->WriteIndented([](std::string_view) {}));
      out.answer = holdParse(*reg, heal.output_path, includeRaw, pack);
      if (!out.answer.result.success) writeErr(fmt::format("parse failed: {}\n", out.answer.result.error));
    }
  }
  return out;
}

}  // namespace

documentParse parseDocument(const std::string& path, bool includeRaw, bool autoHeal,
                            const std::vector<std::string>& packs) {
  startedParse s = startParse(path, includeRaw, packs);
  return finishParse(s, path, includeRaw, autoHeal);
}

std::string fieldTypeLabel(const std::map<std::string, std::string>& fields) {
  auto it = fields.find("document_type");
  const std::string t = it == fields.end() ? std::string() : platform::Trimmed(it->second);
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"invoice", "Invoice"},
      {"receipt", "Receipt"},
      {"bank_statement", "Bank statement"},
      {"medical_record", "Medical record"},
      {"letter", "Letter"},
  };
  for (const auto& [key, label] : kLabels) {
    if (t == key) return std::string(label);
  }
  if (t.empty()) return "Document";
  std::string spaced = t;
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  size_t len = 0;
  const char32_t first = platform::unicode::DecodeRune(spaced, 0, &len);
  if (first == 0xFFFD && len == 1) return spaced;  // not a character to raise
  std::string out;
  platform::unicode::AppendRune(out, platform::unicode::ToUpperRune(first));
  out += spaced.substr(len);
  return out;
}

std::string batchRowDate(std::string_view text) {
  const std::string s = platform::Trimmed(text);
  if (s.empty() || s.find('/') == std::string::npos) return s;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return s;
  // A first number that cannot be a month (25/12/2018 is day first) is not reordered: the
  // date stays as the document wrote it rather than becoming a month 25.
  const std::string month = platform::Trimmed(parts[0]);
  if (!month.empty() && month.size() <= 4 && month.find_first_not_of("0123456789") == std::string::npos) {
    const int m = std::stoi(month);
    if (m < 1 || m > 12) return s;
  }
  auto pad = [](std::string p) {
    p = platform::Trimmed(p);
    return p.size() == 1 ? "0" + p : p;
  };
  std::string year = parts[2];
  if (year.size() == 2) year = "20" + year;
  return year + "-" + pad(parts[0]) + "-" + pad(parts[1]);
}

xport::Row rowsFromParseJSON(std::string_view json, const std::string& fileName) {
  xport::Row row;
  row.file = fileName;
  auto doc = platform::json::Parse(json);
  if (!doc || !doc->is_object()) {
    row.type = "Document";
    return row;
  }
  std::map<std::string, std::string> fields;
  if (const auto* f = platform::json::Field(*doc, "fields"); f != nullptr && f->is_object()) {
    for (auto it = f->begin(); it != f->end(); ++it) {
      if (it->is_string()) fields[it.key()] = it->get<std::string>();
    }
  }
  auto field = [&](const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  row.type = fieldTypeLabel(fields);
  row.vendor = field("vendor");
  row.customer = field("customer");
  row.invoice_number = field("invoice_number");
  row.date = batchRowDate(field("date"));
  row.date_on_document = field("date_on_document");
  row.due = batchRowDate(field("due_date"));
  row.due_on_document = field("due_date_on_document");
  // The total as a plain number, with the currency it is in in a column of its own, so a
  // spreadsheet sums the column; a total that reads as no amount stays as written.
  const std::string total = field("total");
  const std::string amount = tools::ledger::plainAmountText(total);
  row.total = amount.empty() ? total : amount;
  if (!amount.empty()) {
    const auto* raw = platform::json::Field(*doc, "raw_text");
    row.currency = tools::ledger::effectiveCurrency(
        total, raw != nullptr && raw->is_string() ? std::string_view(raw->get_ref<const std::string&>())
                                                  : std::string_view());
  }
  if (const auto* w = platform::json::Field(*doc, "warnings"); w != nullptr && w->is_array() && !w->empty()) {
    if ((*w)[0].is_string()) row.notes = (*w)[0].get<std::string>();
  }
  return row;
}

std::string jsonString(std::string_view text) {
  return platform::json::Marshal(platform::json::Value(std::string(text)));
}

platform::Status writeBatchXLSX(const std::string& inDir, const std::string& outDir, bool includeRaw,
                                bool autoHeal, const std::string& pack) {
  auto entries = platform::ReadDir(inDir);
  if (!entries) {
    return platform::WrapAs(
        platform::FolderProblem(entries.error(), inDir) + "; give --in a folder of documents",
        entries.error());
  }
  const std::set<std::string> own = ownBatchOutputs(inDir, *entries);
  std::vector<const platform::DirEntry*> docs;
  for (const auto& e : *entries) {
    if (isBatchDocument(e) && own.count(e.name) == 0) docs.push_back(&e);
  }
  const std::string workbookName(kBatchWorkbookName);
  if (replacesInput(inDir, outDir, docs, workbookName)) {
    return platform::Error(
        fmt::format("{} would replace a document of the input folder; choose another --out",
                    platform::JoinPath(outDir, workbookName)));
  }
  std::vector<xport::Row> rows;
  rows.reserve(docs.size());
  platform::ForEachInOrder<startedParse>(
      docs.size(),
      [&](size_t i) { return startParse(platform::JoinPath(inDir, docs[i]->name), includeRaw, {pack}); },
      [&](size_t i, startedParse& s) {
        platform::ReportFileDone(i + 1, docs.size());
        const std::string& name = docs[i]->name;
        const documentParse d = finishParse(s, platform::JoinPath(inDir, name), includeRaw, autoHeal);
        if (d.parsed) {
          rows.push_back(rowsFromParseJSON(d.json, name));
        } else {
          // Keep the document visible in the table: a failed parse is a row that says why.
          xport::Row failed;
          failed.file = name;
          failed.type = "Document";
          failed.notes = "parse failed: " + d.error;
          rows.push_back(std::move(failed));
        }
        return true;
      });
  auto bytes = xport::BuildXLSX(rows);
  if (!bytes) return bytes.error();
  return platform::WriteFileAtomic(platform::JoinPath(outDir, workbookName), *bytes);
}

int runParse(const Args& args) {
  FlagSet fs("parse");
  std::string* out = fs.String("o", "", "write JSON to file (default stdout)");
  bool* raw = fs.Bool("raw", false, "include full raw_text in JSON");
  bool* autoHeal = fs.Bool("auto-heal", false, "if parse status is not ok, run heal then parse again");
  std::string* pack = fs.String("pack", "", "field pack to enable (e.g. medical)");
  if (auto code = fs.Parse(args)) return *code;
  const std::string path = fs.Arg(0);
  if (path.empty()) {
    writeErr("parse: path argument required\n");
    return 2;
  }
  heldParse d = parseDocumentHeld(path, *raw, *autoHeal, *pack);
  if (!d.parsed()) return 1;
  const tools::documentParseOutput& rec = *d.answer.record;
  size_t written = 0;
  if (!out->empty()) {
    if (sameFile(*out, path)) {
      tools::logToolOutcome("document_parse", d.answer.result, rec.WriteIndented([](std::string_view) {}));
      writeErr(fmt::format("parse: write output: {} is the input document; choose another file\n", *out));
      return 1;
    }
    // Written piece by piece into a temporary beside the file, put in place when whole.
    platform::AtomicFileWriter file;
    platform::Status st = file.Open(*out);
    if (st) {
      written = rec.WriteIndented([&](std::string_view piece) {
        if (st) st = file.Write(piece);
      });
    }
    tools::logToolOutcome("document_parse", d.answer.result, written);
    if (st) st = file.Commit();
    if (!st) {
      writeErr(fmt::format("parse: write output: {}\n", st.error().message()));
      return 1;
    }
  } else {
    written =
        rec.WriteIndented([](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
    std::fflush(stdout);
    tools::logToolOutcome("document_parse", d.answer.result, written);
  }
  return d.statusOK() ? 0 : 1;
}

int runHeal(const Args& args) {
  FlagSet fs("heal");
  std::string* outDir = fs.String("out-dir", defaultOutputDir(), "directory for repaired file copy");
  if (auto code = fs.Parse(args)) return *code;
  const std::string path = fs.Arg(0);
  if (path.empty()) {
    writeErr("heal: path argument required\n");
    return 2;
  }
  const tools::HealReport report = tools::HealDocument(path, *outDir);
  writeOut(platform::json::MarshalIndent(report.ToJSON()) + "\n");
  return report.succeeded ? 0 : 1;
}

namespace {

// The text without a reader's head such as "[3 pages extracted]", which is not document text.
// The text after a reader's "[N pages extracted]" head, trimmed; the text itself when it has
// none.
std::string_view withoutPagesHead(std::string_view text) {
  constexpr std::string_view kHeadTail = "pages extracted";
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close != std::string::npos && close >= kHeadTail.size() &&
        text.substr(close - kHeadTail.size(), kHeadTail.size()) == kHeadTail) {
      return platform::unicode::TrimSpace(text.substr(close + 1));
    }
  }
  return text;
}

}  // namespace

int runText(const Args& args) {
  FlagSet fs("text");
  if (auto code = fs.Parse(args)) return *code;
  const std::string path = fs.Arg(0);
  if (path.empty()) {
    writeErr("text: path argument required\n");
    return 2;
  }
  if (platform::IsDirectory(path)) {
    writeErr(fmt::format(
        "text: {} is a folder; text reads one file, and batch reads a folder: vasquil batch --in {} "
        "--out RESULTS\n",
        path, path));
    return 1;
  }
  // Most files give their text without the field search. The rest (no text, a failure, a
  // Touchstone file) give the parse's answer, whose status and warnings the messages need.
  auto reg = tools::NewRegistry();
  std::optional<platform::json::Value> doc;
  auto takeAnswer = [&](const tools::base::ToolResult& r) -> bool {
    if (!r.success) {
      writeErr(fmt::format("text: {}\n", r.error));
      return false;
    }
    auto parsed = platform::json::Parse(r.output);
    if (!parsed) {
      writeErr(fmt::format("text: invalid JSON from parser: {}\n", parsed.error().message()));
      return false;
    }
    doc = std::move(*parsed);
    return true;
  };
  auto read = reg->documentTextOrParse(path);
  std::optional<std::string> raw;
  // The reader's warnings are the answer's, not the log's: they go to standard error with -q
  // too, and a text that stopped before the end of its document is no clean success.
  bool incomplete = false;
  std::vector<tools::base::PageSpan> pages;
  if (auto* t = std::get_if<tools::Registry::documentText>(&read)) {
    raw = std::move(t->text);
    pages = std::move(t->pages);
    incomplete = t->incomplete;
    for (const std::string& w : t->warnings) writeErr(fmt::format("text: warning: {}\n", w));
    if (incomplete) writeErr("text: the text is partial: part of the document was not read\n");
  } else {
    if (!takeAnswer(std::get<tools::base::ToolResult>(read))) return 1;
    raw = platform::json::StringField(*doc, "raw_text");
  }
  // The text is cut down to what prints in place: a long text is held once here, beside what
  // is printed.
  std::string& text = *raw;
  if (!pages.empty() && !platform::unicode::TrimSpace(text).empty()) {
    // A reader of pages gave them joined as they print; a blank page after the last that holds
    // text is a page break too.
    for (size_t i = 1; i < pages.size(); i++) {
      if (pages[i].begin >= text.size() && pages[i].end <= pages[i].begin)
        text += tools::extract::printedPageBreak;
    }
    if (text.back() != '\n') text += '\n';
    writeOut(text);
    return incomplete ? 1 : 0;
  }
  const std::string_view body = withoutPagesHead(platform::unicode::TrimSpace(text));
  const size_t bodyAt = static_cast<size_t>(body.data() - text.data()), bodySize = body.size();
  text.erase(bodyAt + bodySize);
  text.erase(0, bodyAt);
  if (text.empty()) {
    // A stopped run is said as stopped: the file is not parsed again to find why it is empty.
    if (platform::StopRequested()) {
      writeErr("text: stopped\n");
      return 1;
    }
    // Only a reader's head was there: the whole parse tells the status.
    if (!doc && !takeAnswer(reg->Dispatch("document_parse",
                                          tools::base::ToolArgs{{"path", path}, {"include_raw", "true"}}))) {
      return 1;
    }
    writeErr(fmt::format("text: no text could be read from {}\n", path));
    // The parse's reasons (a locked file, a path that is no regular file, OCR that failed).
    if (auto w = doc->find("warnings"); w != doc->end() && w->is_array()) {
      for (const auto& line : *w) {
        if (line.is_string()) writeErr(line.get<std::string>() + "\n");
      }
    }
    return 1;
  }
  // A blank first or last page leaves its separator at an end of the trimmed text, without the
  // blank lines that trimming took: they are put back, so that it prints as a page break too.
  std::string& whole = text;
  whole.reserve(whole.size() + 4);
  whole.insert(0, "\n\n");
  whole += "\n\n";
  std::string printed;
  printed.reserve(whole.size() + 1);
  for (size_t pos = 0;;) {
    const size_t sep = whole.find(tools::extract::pageSeparator, pos);
    size_t begin = pos, end = sep == std::string::npos ? whole.size() : sep;
    if (begin == 0 && end > 0) begin = 2;                   // the blank lines put before the first page
    if (sep == std::string::npos && end > begin) end -= 2;  // and after the last
    printed.append(whole, begin, end - begin);
    if (sep == std::string::npos) break;
    printed += tools::extract::printedPageBreak;
    pos = sep + tools::extract::pageSeparator.size();
  }
  if (printed.empty() || printed.back() != '\n') printed += '\n';
  writeOut(printed);
  return incomplete ? 1 : 0;
}

namespace {

// The longest result name: the 255 bytes a folder entry may hold (the writers shorten their
// temporaries' names to fit beside any name).
constexpr size_t kBatchResultNameMax = 255;

}  // namespace

std::string batchResultName(std::string_view documentName) {
  std::string whole = std::string(documentName) + ".json";
  if (whole.size() <= kBatchResultNameMax) return whole;
  // A long name is cut at a character start and marked with a hash of the whole name, so two
  // long names that begin alike still get results of their own.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : documentName) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::string tail = fmt::format("~{:012x}.json", h & 0xFFFFFFFFFFFFull);
  return tools::extract::cutUTF8(documentName, kBatchResultNameMax - tail.size()) + tail;
}

int runBatch(const Args& args) {
  FlagSet fs("batch");
  std::string* in = fs.String("in", "", "input directory of documents");
  std::string* out = fs.String("out", "", "output directory for JSON results (required)");
  std::string* format = fs.String("format", "json", "output format: json or xlsx");
  bool* raw = fs.Bool("raw", false, "include raw_text in each JSON file");
  bool* autoHeal = fs.Bool("auto-heal", true, "heal then re-parse when initial parse is not ok");
  std::string* pack = fs.String("pack", "", "field pack to enable (e.g. medical)");
  if (auto code = fs.Parse(args)) return *code;
  FolderProgress progress;
  if (in->empty() || out->empty()) {
    writeErr("batch: --in and --out are required\n");
    return 2;
  }
  if (auto st = platform::MkdirAll(*out); !st) {
    const platform::Error& e = st.error();
    writeErr(fmt::format("batch: the output folder {} could not be made{}; give --out another folder\n", *out,
                         platform::Is(e, platform::ErrorKind::kNotDirectory) ? ": a file stands in its path"
                         : platform::Is(e, platform::ErrorKind::kPermission) ? " (permission denied)"
                                                                             : " (" + e.message() + ")"));
    return 1;
  }

  if (platform::EqualFoldASCII(*format, "xlsx")) {
    if (auto st = writeBatchXLSX(*in, *out, *raw, *autoHeal, *pack); !st) {
      writeErr(fmt::format("batch: {}\n", st.error().message()));
      return 1;
    }
    platform::json::Value line = platform::json::Value::object();
    line["input_dir"] = *in;
    line["output_dir"] = *out;
    line["format"] = "xlsx";
    line["file"] = std::string(kBatchWorkbookName);
    writeOut(platform::json::Marshal(line) + "\n");
    return 0;
  }

  auto entries = platform::ReadDir(*in);
  if (!entries) {
    writeErr(fmt::format("batch: {}; give --in a folder of documents{}\n",
                         platform::FolderProblem(entries.error(), *in),
                         platform::Is(entries.error(), platform::ErrorKind::kNotDirectory)
                             ? " (one file reads with: vasquil parse " + *in + ")"
                             : ""));
    return 1;
  }
  int failed = 0;
  const std::set<std::string> own = ownBatchOutputs(*in, *entries);
  std::vector<const platform::DirEntry*> docs;
  for (const auto& e : *entries) {
    if (isBatchDocument(e) && own.count(e.name) == 0) docs.push_back(&e);
  }
  {
    // The temporaries a stopped run left for these results go first, in one walk of the folder
    // (the names are let go before the run: a run holds its documents' listing, nothing more).
    std::set<std::string> resultNames;
    for (const platform::DirEntry* e : docs) resultNames.insert(batchResultName(e->name));
    platform::RemoveStaleTemporariesOf(*out, resultNames);
  }
  // The documents are read on every core, and each one's result is written as soon as it is done,
  // so one slow document holds back no other's file; what is said of them goes to standard error
  // in folder order. The files go to disk all at once at the end.
  struct batchOutcome {
    std::vector<std::string> messages;
    std::string written;  // the result file written, or empty
    bool failed = false;
    size_t HeldBytes() const {
      size_t n = written.capacity();
      for (const std::string& m : messages) n += m.capacity();
      return n;
    }
  };
  std::mutex healLock;
  std::vector<std::string> written;
  platform::ForEachInOrder<batchOutcome>(
      docs.size(),
      [&](size_t i) {
        batchOutcome o;
        const std::string docPath = platform::JoinPath(*in, docs[i]->name);
        const std::string resultPath = platform::JoinPath(*out, batchResultName(docs[i]->name));
        o.failed = true;
        if (replacesInput(*in, *out, docs, batchResultName(docs[i]->name))) {
          o.messages.push_back(
              fmt::format("batch: write {}: would replace a document of the input folder\n", resultPath));
          return o;
        }
        startedParse s = startParse(docPath, *raw, {*pack});
        const documentParse d = finishParse(s, docPath, *raw, *autoHeal, &o.messages, &healLock);
        if (d.parsed) {
          if (auto st = platform::WriteFileAtomicUnsynced(resultPath, d.json); !st) {
            // The writers' errors name the file already ("write PATH: <cause>").
            o.messages.push_back(fmt::format("batch: {}\n", st.error().message()));
          } else {
            o.written = resultPath;
            o.failed = !d.statusOK;
          }
        } else if (platform::WriteFileAtomicUnsynced(
                       resultPath, "{\"status\":\"failed\",\"path\":" + jsonString(docPath) + "}")) {
          o.written = resultPath;
        }
        return o;
      },
      [&](size_t i, batchOutcome& o) {
        platform::ReportFileDone(i + 1, docs.size());
        for (const std::string& m : o.messages) writeErr(m);
        if (!o.written.empty()) written.push_back(std::move(o.written));
        if (o.failed) ++failed;
        return true;
      });
  // The results go to disk together once the last is written (a flush of each file as it is
  // written would make the thread that writes them the run's slowest part): only the files this
  // run wrote and their folder, so other programs' unwritten data is not waited for.
  if (auto st = platform::SyncWrittenFiles(written); !st) {
    writeErr(fmt::format("batch: the results in {} could not be flushed to disk ({}); run the batch again\n",
                         *out, st.error().message()));
    return 1;
  }
  platform::json::Value summary = platform::json::Value::object();
  summary["failed"] = failed;
  summary["input_dir"] = *in;
  summary["output_dir"] = *out;
  summary["total"] = static_cast<int64_t>(entries->size() - own.size());
  writeOut(platform::json::Marshal(summary) + "\n");
  return failed == 0 ? 0 : 1;
}

std::string foldProblemLine(std::string_view line) {
  // An outside program's error output may span many lines; each problem stays one line.
  std::string out;
  bool space = false;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (out.size() > kMaxProblemLine) {
    // Cut at the last space before the limit, so no word is left in pieces; a line that is
    // one long word is cut at a character start.
    const size_t space = out.rfind(' ', kMaxProblemLine);
    out.resize(space != std::string::npos && space > 0
                   ? space
                   : platform::unicode::CutUTF8(out, kMaxProblemLine).size());
    while (!out.empty() && (out.back() == ' ' || out.back() == '.' || out.back() == ',' || out.back() == ';'))
      out.pop_back();
    out += "...";
  }
  return out;
}

int runCheck(const Args& args) {
  FlagSet fs("check");
  if (auto code = fs.Parse(args)) return *code;
  FolderProgress progress;
  const std::string dir = fs.Arg(0);
  if (dir.empty()) {
    writeErr("check: directory path required\n");
    return 2;
  }
  auto res = tools::CheckPDFDirectory(dir);
  if (!res) {
    writeErr(fmt::format("check: {}; give a folder of PDFs\n", platform::FolderProblem(res.error(), dir)));
    return 1;
  }
  std::string text = fmt::format("checked {} PDFs: {} clean, {} with warnings, {} failed\n", res->total,
                                 res->clean, res->withWarnings, res->failed);
  for (const auto& line : res->problems) text += "  " + foldProblemLine(line) + "\n";
  writeOut(text);
  return res->failed > 0 ? 1 : 0;
}

}  // namespace vasquil
