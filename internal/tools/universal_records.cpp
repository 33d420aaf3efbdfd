// The parse result's records and their JSON, written whole or in pieces as they are made.

#include <string>

#include "internal/platform/json.h"
#include "internal/tools/universal.h"
#include "internal/tools/universal_internal.h"

namespace tools {

using platform::json::Value;

namespace internal {

Value entitiesJSON(const std::vector<docpipeline::ResolvedEntity>& entities) {
  Value arr = Value::array();
  for (const auto& e : entities) arr.push_back(docpipeline::ToJson(e));
  return arr;
}

Value fieldsJSON(const std::map<std::string, std::string>& fields) {
  Value obj = Value::object();
  for (const auto& [k, v] : fields) obj[k] = v;
  return obj;
}

}  // namespace internal

using internal::entitiesJSON;
using internal::fieldsJSON;

// ---- Records -------------------------------------------------------------------------------

Value documentParsePage::ToJSON() const {
  Value v = Value::object();
  v["number"] = number;
  v["text"] = text;
  return v;
}

Value documentTextBlock::ToJSON() const {
  Value v = Value::object();
  v["page"] = page;
  v["type"] = type;
  v["text"] = text;
  return v;
}

Value documentTable::ToJSON() const {
  Value v = Value::object();
  v["name"] = name;
  v["headers"] = headers;
  Value rows = Value::array();
  for (size_t i = 0; i < rowCount; ++i) rows.push_back(row(i));
  v["rows"] = std::move(rows);
  return v;
}

namespace {

// The record's JSON. Unless `whole`, the long parts are left as room for MarshalIndent to write
// straight from the record: each table's "rows", the entities and the warnings are empty lists
// and raw_text an empty string.
Value recordJSON(const documentParseOutput& rec, bool whole) {
  Value v = Value::object();
  v["status"] = rec.status;
  v["method"] = rec.method;
  v["path"] = rec.path;
  if (rec.pages.empty()) {
    v["pages"] = nullptr;
  } else {
    Value arr = Value::array();
    for (const auto& p : rec.pages) arr.push_back(p.ToJSON());
    v["pages"] = std::move(arr);
  }
  if (rec.text_blocks.empty()) {
    v["text_blocks"] = nullptr;
  } else {
    Value arr = Value::array();
    for (const auto& b : rec.text_blocks) arr.push_back(b.ToJSON());
    v["text_blocks"] = std::move(arr);
  }
  Value tables = Value::array();
  for (const auto& t : rec.tables) {
    if (whole) {
      tables.push_back(t.ToJSON());
      continue;
    }
    Value head = Value::object();
    head["name"] = t.name;
    head["headers"] = t.headers;
    head["rows"] = Value::array();
    tables.push_back(std::move(head));
  }
  v["tables"] = std::move(tables);
  v["fields"] = fieldsJSON(rec.fields);
  if (!rec.verification_status.empty()) v["verification_status"] = rec.verification_status;
  if (!rec.entities.empty()) v["entities"] = whole ? entitiesJSON(rec.entities) : Value::array();
  if (!rec.ambiguous_keys.empty()) v["ambiguous_keys"] = rec.ambiguous_keys;
  if (!rec.warnings.empty()) v["warnings"] = whole ? Value(rec.warnings) : Value::array();
  if (!rec.notes.empty()) v["notes"] = rec.notes;
  if (!rec.document_type.empty()) v["document_type"] = rec.document_type;
  if (!rec.raw_text.empty()) v["raw_text"] = whole ? rec.raw_text : std::string();
  return v;
}

}  // namespace

Value documentParseOutput::ToJSON() const { return recordJSON(*this, true); }

namespace {

// The record's JSON, MarshalIndent's bytes, written into `out` with the long parts (the table
// rows, the warnings, the entities and their sources, the raw text) taken straight from the
// record. `flush(out)` is called between their elements and may hand `out` on and empty it;
// when `streamed`, nothing is reserved for the whole answer.
void writeRecordJSON(const documentParseOutput& rec, std::string& out, bool streamed,
                     const std::function<void(std::string&)>& flush) {
  namespace json = platform::json;
  constexpr size_t kRawTextPiece = size_t{1} << 20;
  const Value head = recordJSON(rec, false);
  json::AppendIndentedWith(out, head, 0, [&](std::string& o, std::string_view key, int depth) {
    if (key == "raw_text") {
      json::AppendStringInPieces(o, rec.raw_text, kRawTextPiece, flush);
      return true;
    }
    if (key == "warnings") {
      // Straight from the record: a text with many candidates has many thousands of them.
      json::AppendIndentedList(o, rec.warnings.size(), depth, [&](std::string& o2, size_t i, int) {
        json::AppendString(o2, rec.warnings[i]);
        flush(o2);
      });
      return true;
    }
    if (key == "entities") {
      // An entity's sources name every distinct value of its field: written from the record too.
      json::AppendIndentedList(o, rec.entities.size(), depth, [&](std::string& o2, size_t i, int d) {
        const docpipeline::ResolvedEntity& e = rec.entities[i];
        const Value entity = docpipeline::ToJson(
            docpipeline::ResolvedEntity{e.field, e.value, e.confidence, {}, e.needs_review});
        json::AppendIndentedWith(o2, entity, d, [&](std::string& o3, std::string_view k, int d3) {
          if (k != "sources") return false;
          json::AppendIndentedList(o3, e.sources.size(), d3, [&](std::string& o4, size_t j, int) {
            json::AppendString(o4, e.sources[j]);
            flush(o4);
          });
          return true;
        });
      });
      return true;
    }
    if (key != "tables") return false;
    json::AppendIndentedList(o, rec.tables.size(), depth, [&](std::string& o2, size_t t, int d) {
      json::AppendIndentedWith(o2, head["tables"][t], d, [&](std::string& o3, std::string_view k, int d3) {
        if (k != "rows") return false;
        const documentTable& table = rec.tables[t];
        json::AppendIndentedList(o3, table.rowCount, d3, [&](std::string& o4, size_t r, int d4) {
          const size_t before = o4.size();
          json::AppendIndented(o4, Value(table.row(r)), d4);
          // The rows' text is about the first row's times their count: room for it at once
          // spares the copies (and the peak of two buffers) of growing by doubling.
          if (r == 0 && !streamed)
            o4.reserve(o4.size() + (o4.size() - before + 2) * (table.rowCount - 1) / 4 * 5 + 4096);
          flush(o4);
        });
        return true;
      });
    });
    return true;
  });
}

}  // namespace

std::string documentParseOutput::MarshalIndent() const {
  std::string out;
  // A long raw text is most of the answer: room for it (and its escapes) at once.
  out.reserve(raw_text.size() + raw_text.size() / 8 + 65536);
  writeRecordJSON(*this, out, false, [](std::string&) {});
  // An answer much shorter than the room made for it gives the room back: answers are held
  // (a folder's results wait for their turn), and a small one would keep 64 KiB each.
  if (out.capacity() > 2 * out.size()) out.shrink_to_fit();
  return out;
}

size_t documentParseOutput::WriteIndented(const std::function<void(std::string_view)>& write) const {
  constexpr size_t kChunk = size_t{1} << 20;
  std::string buf;
  buf.reserve(kChunk + 65536);
  size_t written = 0;
  auto hand = [&](std::string& o) {
    write(o);
    written += o.size();
    o.clear();
  };
  writeRecordJSON(*this, buf, true, [&](std::string& o) {
    if (o.size() >= kChunk) hand(o);
  });
  if (!buf.empty()) hand(buf);
  return written;
}

}  // namespace tools
