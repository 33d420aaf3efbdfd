/*
 * Turns a parsed Touchstone file into tables and Markdown. touchstoneTableHeaders and
 * touchstonePointRow build matching columns: magnitude, angle and dB for each parameter, plus
 * return loss, VSWR, R and X for reflection names or gain for gain names. Both walk
 * touchstoneParamNames in the same order, so a column added in one must be added in the other.
 * touchstoneDataTable builds every row up front, while touchstoneDocumentTable builds rows on
 * demand from a shared file. touchstoneSummaryRows parses each path into one Markdown summary row,
 * and buildTouchstoneParseOutput assembles the document_parse answer.
 */
#include "internal/tools/touchstone_table.h"

#include <cmath>
#include <limits>
#include <string>

#include "internal/platform/strfmt.h"
#include "internal/tools/universal.h"

namespace tools {
namespace {

// Trailing slashes of either kind are dropped first, so "dir\\x.s1p\\" gives "x.s1p"; the loop
// keeps at least one character.
std::string baseOf(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A missing key reads as 0, so a row keeps its column count when a derived value was not computed.
double valueOr0(const std::map<std::string, double>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// The title and the ports line that the preview and the full Markdown share.
std::string markdownHead(const extract::TouchstoneFile& f, const std::string& title) {
  // The reference impedance is written with touchstoneFormatF2, while frequencies in the rows use
  // touchstoneFormatG.
  return "# Touchstone " + title + "\n\n" + "Ports: " + std::to_string(f.Ports) +
         " | Format: " + f.Parameter + " " + f.Format +
         " | Reference: " + extract::touchstoneFormatF2(f.RefOhms) + " Ω | Frequency unit: " + f.FreqUnit +
         "\n\n";
}

}  // namespace

platform::json::Value TouchstoneDataTable::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["name"] = Name;
  v["headers"] = Headers;
  v["rows"] = Rows;
  return v;
}

std::vector<std::string> touchstoneTableHeaders(const extract::TouchstoneFile& f) {
  std::vector<std::string> h = {"freq_file", "freq_hz"};
  for (const std::string& n : extract::touchstoneParamNames(f.Ports, f.Parameter)) {
    h.push_back(n + "_mag");
    h.push_back(n + "_ang_deg");
    h.push_back(n + "_mag_db");
    // Reflection names add four columns and gain names add one; any other parameter has only its
    // three base columns.
    if (extract::touchstoneReflectSuffix(n)) {
      h.push_back(n + "_return_loss_db");
      h.push_back(n + "_vswr");
      h.push_back(n + "_R_ohm");
      h.push_back(n + "_X_ohm");
    } else if (extract::touchstoneGainSuffix(n)) {
      h.push_back(n + "_gain_db");
    }
  }
  return h;
}

std::vector<std::string> touchstonePointRow(const extract::TouchstonePoint& p,
                                            const extract::TouchstoneFile& f) {
  std::vector<std::string> row = {extract::touchstoneFormatG(p.FreqInFile),
                                  extract::touchstoneFormatG(p.FreqHz)};
  for (const std::string& n : extract::touchstoneParamNames(f.Ports, f.Parameter)) {
    // A parameter missing from this point falls back to a default TouchstoneParam, so the row
    // still fills every header column.
    auto it = p.Params.find(n);
    extract::TouchstoneParam param;
    if (it != p.Params.end()) param = it->second;
    const double mag = extract::paramMagnitude(param);
    double db = param.DB;
    // A stored dB of 0 counts as unset and is rebuilt from the magnitude: 0.5 gives about -6.02.
    // Magnitude 0 stays at 0 instead of producing log10(0), and a true 0 dB (magnitude 1) gives 0
    // again.
    if (db == 0) db = mag > 0 ? 20 * std::log10(mag) : 0;
    row.push_back(extract::touchstoneFormatG(mag));
    row.push_back(extract::touchstoneFormatG(param.AngleDeg));
    row.push_back(extract::touchstoneFormatG(db));
    if (extract::touchstoneReflectSuffix(n)) {
      row.push_back(extract::touchstoneFormatG(valueOr0(p.ReturnLossDB, n)));
      // A reflection of magnitude 1 or more has an infinite VSWR, written "inf".
      const double vswr = valueOr0(p.VSWR, n);
      row.push_back(std::isinf(vswr) ? "inf" : extract::touchstoneFormatG(vswr));
      // A missing impedance is written as 0 and 0 for R and X.
      auto z = p.Impendance.find(n);
      std::complex<double> zv = z == p.Impendance.end() ? std::complex<double>() : z->second;
      row.push_back(extract::touchstoneFormatG(zv.real()));
      row.push_back(extract::touchstoneFormatG(zv.imag()));
    } else if (extract::touchstoneGainSuffix(n)) {
      row.push_back(extract::touchstoneFormatG(valueOr0(p.GainDB, n)));
    }
  }
  return row;
}

TouchstoneDataTable touchstoneDataTable(const extract::TouchstoneFile& f) {
  TouchstoneDataTable t;
  t.Name = "measurements";
  t.Headers = touchstoneTableHeaders(f);
  t.Rows.reserve(f.Points.size());
  for (size_t i = 0; i < f.Points.size(); ++i) t.Rows.push_back(touchstonePointRow(f.Points[i], f));
  return t;
}

// The lambda holds the shared_ptr, so the file lives as long as the row function does. Each row is
// built only when asked for, which avoids holding every formatted row in memory.
documentTable touchstoneDocumentTable(std::shared_ptr<const extract::TouchstoneFile> f) {
  documentTable t;
  t.name = "measurements";
  t.headers = touchstoneTableHeaders(*f);
  t.rowCount = f->Points.size();
  t.row = [f](size_t i) { return touchstonePointRow(f->Points[i], *f); };
  return t;
}

std::string touchstoneToMarkdownFull(const extract::TouchstoneFile& f) {
  std::string out = markdownHead(f, f.BaseName);
  const std::vector<std::string> headers = touchstoneTableHeaders(f);
  out += "| ";
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out += " | ";
    out += headers[i];
  }
  out += " |\n| ";
  // Every column gets "--- | ", so three headers give "| --- | --- | --- | ".
  for (size_t i = 0; i < headers.size(); ++i) out += "--- | ";
  out += "\n";
  for (size_t p = 0; p < f.Points.size(); ++p) {
    const std::vector<std::string> row = touchstonePointRow(f.Points[p], f);
    out += "| ";
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += " | ";
      out += row[i];
    }
    out += " |\n";
  }
  return out;
}

std::string touchstoneSummaryRows(const std::vector<std::string>& paths) {
  std::string out = "| file | ports | f_min | f_max | points | worst RL | peak gain |\n";
  out += "| --- | --- | --- | --- | --- | --- | --- |\n";
  for (const std::string& path : paths) {
    auto parsed = extract::ParseTouchstoneFile(path);
    // A file that fails to parse still gets a row, with its error message in the worst RL column.
    if (!parsed) {
      out += "| " + baseOf(path) + " | - | - | - | - | " + parsed.error().message() + " | - |\n";
      continue;
    }
    const extract::TouchstoneFile& f = *parsed;
    // A file that parses but has no points gets no row at all.
    if (f.Points.empty()) continue;
    double fMin = f.Points.freqHz(0), fMax = fMin;
    bool anyRL = false;
    double worstRL = 0;
    // worstRL starts at 0 and stays there when no parameter has a return loss; peakGain starts at
    // minus infinity, so any gain value replaces it.
    double peakGain = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < f.Points.size(); ++i) {
      fMin = std::fmin(fMin, f.Points.freqHz(i));
      fMax = std::fmax(fMax, f.Points.freqHz(i));
      for (size_t k = 0; k < f.Points.names().size(); ++k) {
        const extract::TouchstoneDerived d = f.Points.derived(i, k);
        // The worst match is the smallest return loss.
        if (d.ReturnLossDB && (!anyRL || *d.ReturnLossDB < worstRL)) worstRL = *d.ReturnLossDB;
        if (d.ReturnLossDB) anyRL = true;
        if (d.GainDB && *d.GainDB > peakGain) peakGain = *d.GainDB;
      }
    }
    out += "| " + baseOf(path) + " | " + std::to_string(f.Ports) + " | " + extract::touchstoneFormatG(fMin) +
           " | " + extract::touchstoneFormatG(fMax) + " | " + std::to_string(f.Points.size()) + " | " +
           extract::touchstoneFormatF2(worstRL) + " dB | " + extract::touchstoneFormatF2(peakGain) +
           " dB |\n";
  }
  return out;
}

platform::Result<documentParseOutput> buildTouchstoneParseOutput(const std::string& path, bool includeRaw) {
  auto parsed = extract::ParseTouchstoneFile(path);
  if (!parsed) return parsed.error();
  // The file is put in shared ownership because the lazy table built below keeps a reference to it
  // after this function returns.
  auto file = std::make_shared<const extract::TouchstoneFile>(std::move(parsed).value());
  const extract::TouchstoneFile& f = *file;
  const std::string preview = extract::touchstoneToMarkdown(f);

  documentParseOutput out;
  out.status = "ok";
  out.method = "touchstone";
  out.path = path;
  // The short preview serves both as page 1 and as one "table" text block; the full table of every
  // point goes to raw_text only when includeRaw is set.
  out.pages.push_back(documentParsePage{1, preview});
  out.text_blocks.push_back(documentTextBlock{1, "table", preview});
  out.tables.push_back(touchstoneDocumentTable(file));
  out.fields = {{"document_type", "touchstone"}, {"points", std::to_string(f.Points.size())}};
  out.document_type = "touchstone";
  out.warnings = f.Warnings;
  if (includeRaw) out.raw_text = touchstoneToMarkdownFull(f);
  return out;
}

}  // namespace tools
