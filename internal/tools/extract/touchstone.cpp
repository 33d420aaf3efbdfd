#include "internal/tools/extract/touchstone.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/files.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace tools::extract {
namespace {

constexpr size_t kPreviewPoints = 40;

// The final path element; "/" and "\" both end a folder name.
std::string_view finalElement(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A number field: an optional sign, decimal digits with an optional point (at least one digit
// in all), and an optional exponent of "e" or "E", an optional sign and digits. Nothing may
// follow; "inf", "nan" and hexadecimal forms do not read, nor does a value too large for a
// double (one too small reads as 0).
bool parseNumberField(std::string_view s, double* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == expStart || i != s.size()) return false;
  }
  // from_chars takes no "+"; the sign is applied afterwards.
  bool neg = s[0] == '-';
  std::string_view body = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as a tiny value or 0, overflow does not read.
    std::string text(body);
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return false;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

// A data line without its trailing "!" comment.
std::string_view withoutComment(std::string_view line) {
  size_t bang = line.find('!');
  return bang == std::string_view::npos ? line : line.substr(0, bang);
}

std::string repeatString(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

int touchstonePorts(std::string_view path) {
  std::string_view base = finalElement(path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return 0;
  std::string ext = platform::LowerASCII(base.substr(dot));
  if (ext == ".s1p") return 1;
  if (ext == ".s2p") return 2;
  if (ext == ".s3p") return 3;
  if (ext == ".s4p") return 4;
  return 0;
}

bool isTouchstonePath(std::string_view path) { return touchstonePorts(path) > 0; }

double freqScaleToHz(std::string_view unit) {
  std::string u = platform::unicode::ToUpper(unit);
  if (u == "GHZ") return 1e9;
  if (u == "MHZ") return 1e6;
  if (u == "KHZ") return 1e3;
  return 1;
}

bool parseFloatFields(std::string_view line, std::vector<double>* values) {
  std::string text(withoutComment(line));
  for (char& c : text) {
    if (c == ',') c = ' ';
  }
  values->clear();
  for (std::string_view f : platform::Fields(text)) {
    double v = 0;
    if (!parseNumberField(f, &v)) {
      values->clear();
      return false;
    }
    values->push_back(v);
  }
  return true;
}

TouchstoneParam decodeTouchstoneParam(std::string_view format, double a, double b) {
  TouchstoneParam p;
  std::string f = platform::unicode::ToUpper(format);
  if (f == "DB") {
    p.Mag = std::pow(10.0, a / 20);
    p.AngleDeg = b;
    p.DB = a;
  } else if (f == "RI") {
    p.Mag = std::sqrt(a * a + b * b);
    p.AngleDeg = std::atan2(b, a) * 180 / std::numbers::pi;
    p.Real = a;
    p.Imag = b;
  } else {
    p.Mag = a;
    p.AngleDeg = b;
  }
  return p;
}

namespace {

// Complex division by Smith's algorithm, written out so that the impedances carry the same
// last digits on every build (std::complex division may scale or use other formulas).
std::complex<double> smithDivide(std::complex<double> n, std::complex<double> m) {
  double e, f;
  if (std::fabs(m.real()) >= std::fabs(m.imag())) {
    const double ratio = m.imag() / m.real();
    const double denom = m.real() + ratio * m.imag();
    e = (n.real() + n.imag() * ratio) / denom;
    f = (n.imag() - n.real() * ratio) / denom;
  } else {
    const double ratio = m.real() / m.imag();
    const double denom = m.imag() + ratio * m.real();
    e = (n.real() * ratio + n.imag()) / denom;
    f = (n.imag() * ratio - n.real()) / denom;
  }
  return {e, f};
}

// (a+bi)(c+di) written out, without the special cases of std::complex multiplication.
std::complex<double> multiply(std::complex<double> x, std::complex<double> y) {
  return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

}  // namespace

std::complex<double> reflectionToZ(double m, double angleDeg, double z0) {
  const double t = std::numbers::pi * angleDeg / 180;
  const std::complex<double> gamma = multiply({m, 0}, {std::cos(t), std::sin(t)});
  const std::complex<double> one(1, 0);
  const std::complex<double> den(one.real() - gamma.real(), one.imag() - gamma.imag());
  if (std::hypot(den.real(), den.imag()) < 1e-12) return {z0, 0};
  const std::complex<double> num(one.real() + gamma.real(), one.imag() + gamma.imag());
  return smithDivide(multiply({z0, 0}, num), den);
}

double paramMagnitude(const TouchstoneParam& p) {
  if (p.Mag > 0) return p.Mag;
  return std::hypot(p.Real, p.Imag);
}

bool touchstoneReflectSuffix(std::string_view name) {
  if (name.size() < 2) return false;
  std::string_view s = name.substr(name.size() - 2);
  return s == "11" || s == "22" || s == "33" || s == "44";
}

bool touchstoneGainSuffix(std::string_view name) {
  if (name.size() < 2) return false;
  std::string_view s = name.substr(name.size() - 2);
  return s == "21" || s == "12" || s == "31" || s == "41";
}

std::vector<std::string> touchstoneParamNames(int ports, std::string_view letter) {
  std::vector<std::string> names;
  for (int r = 1; r <= ports; ++r) {
    for (int c = 1; c <= ports; ++c)
      names.push_back(std::string(letter) + std::to_string(r) + std::to_string(c));
  }
  return names;
}

TouchstoneDerived deriveTouchstoneParam(const TouchstoneParam& p, double refOhms) {
  TouchstoneDerived d;
  const double mag = paramMagnitude(p);
  if (touchstoneReflectSuffix(p.Name)) {
    if (mag > 0) d.ReturnLossDB = -20 * std::log10(mag);
    // A VSWR is never below 1; a reflection of magnitude 1 or more matches nothing: infinite.
    d.VSWR = mag < 1 ? (1 + mag) / (1 - mag) : std::numeric_limits<double>::infinity();
    d.Impedance = reflectionToZ(mag, p.AngleDeg, refOhms);
  } else if (touchstoneGainSuffix(p.Name)) {
    if (mag > 0) d.GainDB = 20 * std::log10(mag);
  }
  return d;
}

TouchstonePoints::TouchstonePoints(int ports, std::string_view letter, std::string_view format,
                                   std::string_view unit, double refOhms)
    : names_(touchstoneParamNames(ports, letter)),
      format_(format),
      scale_(freqScaleToHz(unit)),
      refOhms_(refOhms),
      stride_(1 + 2 * names_.size()) {}

TouchstoneParam TouchstonePoints::param(size_t i, size_t k) const {
  const double* pair = &values_[i * stride_ + 1 + 2 * k];
  TouchstoneParam p = decodeTouchstoneParam(format_, pair[0], pair[1]);
  p.Name = names_[k];
  return p;
}

TouchstoneDerived TouchstonePoints::derived(size_t i, size_t k) const {
  return deriveTouchstoneParam(param(i, k), refOhms_);
}

TouchstonePoint TouchstonePoints::operator[](size_t i) const {
  TouchstonePoint pt;
  pt.FreqHz = freqHz(i);
  pt.FreqInFile = freqInFile(i);
  for (size_t k = 0; k < names_.size(); ++k) {
    TouchstoneParam p = param(i, k);
    const TouchstoneDerived d = deriveTouchstoneParam(p, refOhms_);
    if (d.ReturnLossDB) pt.ReturnLossDB[p.Name] = *d.ReturnLossDB;
    if (d.VSWR) pt.VSWR[p.Name] = *d.VSWR;
    if (d.Impedance) pt.Impendance[p.Name] = *d.Impedance;
    if (d.GainDB) pt.GainDB[p.Name] = *d.GainDB;
    pt.Params[p.Name] = std::move(p);
  }
  return pt;
}

void TouchstonePoints::push_back(double freqInFile, const double* pairs) {
  values_.push_back(freqInFile);
  values_.insert(values_.end(), pairs, pairs + 2 * names_.size());
}

namespace {

// Where each pair of a point's numbers goes among the names (row-major), and the pairs a
// triangle leaves out and which pair they mirror: a full matrix gives every pair (2-port data
// N11 N21 N12 N22 unless the file says 12_21), a lower or upper one only the pairs on and below,
// or on and above, the diagonal, the others being their mirror (Nij = Nji).
struct pairLayout {
  std::vector<size_t> slot;                         // file pair k -> name index
  std::vector<std::pair<size_t, size_t>> mirrored;  // (name index, name index it copies)
};

pairLayout layoutOf(int ports, const TouchstoneLayout& layout) {
  pairLayout out;
  const size_t n = static_cast<size_t>(ports);
  if (layout.matrix == TouchstoneMatrix::kFull) {
    for (size_t k = 0; k < n * n; ++k) out.slot.push_back(k);
    if (ports == 2 && !layout.order12_21) std::swap(out.slot[1], out.slot[2]);
    return out;
  }
  for (size_t r = 0; r < n; ++r) {
    for (size_t c = 0; c < n; ++c) {
      const bool given = layout.matrix == TouchstoneMatrix::kLower ? c <= r : c >= r;
      if (given) {
        out.slot.push_back(r * n + c);
      } else {
        out.mirrored.emplace_back(r * n + c, c * n + r);
      }
    }
  }
  return out;
}

// The numbers each line of a point holds when the file writes it as version 1 does: every row
// of the matrix starts a line and a line holds at most four pairs (the frequency not counted).
std::vector<size_t> numbersPerLine(int ports, TouchstoneMatrix matrix) {
  std::vector<size_t> out;
  const size_t n = static_cast<size_t>(ports);
  for (size_t r = 0; r < n && n > 2; ++r) {
    size_t pairs = matrix == TouchstoneMatrix::kLower   ? r + 1
                   : matrix == TouchstoneMatrix::kUpper ? n - r
                                                        : n;
    while (pairs > 0) {
      const size_t take = std::min<size_t>(pairs, 4);
      out.push_back(2 * take);
      pairs -= take;
    }
  }
  return out;
}

// The error of a point whose lines hold more numbers than it has, so that it ran on into the
// next point's lines: the first line that holds other than its row's count is named (it is the
// short one), else the line the point ran on in.
platform::Error pointRunsOn(const std::vector<std::pair<size_t, size_t>>& pieces,
                            const std::vector<size_t>& rowLines, const TouchstoneLayout& layout,
                            double freq) {
  auto lineNo = [&](size_t i) { return i < layout.lineNumbers.size() ? layout.lineNumbers[i] : i + 1; };
  for (size_t k = 0; k < pieces.size() && k < rowLines.size(); ++k) {
    if (pieces[k].second == rowLines[k]) continue;
    return platform::Error("incomplete data at frequency " + platform::FormatNumber(freq) + " on line " +
                           std::to_string(lineNo(pieces[k].first)) + " (" + std::to_string(pieces[k].second) +
                           " of " + std::to_string(rowLines[k]) + " numbers)");
  }
  return platform::Error("incomplete data at frequency " + platform::FormatNumber(freq) + ": line " +
                         std::to_string(lineNo(pieces.back().first)) + " holds numbers of the next point");
}

}  // namespace

size_t touchstoneNumbersPerPoint(int ports, TouchstoneMatrix matrix) {
  const size_t n = static_cast<size_t>(ports);
  return matrix == TouchstoneMatrix::kFull ? 2 * n * n : n * (n + 1);
}

platform::Result<TouchstonePoints> parseTouchstoneData(const std::vector<std::string_view>& lines, int ports,
                                                       std::string_view unit, std::string_view format,
                                                       double refOhms, std::string_view letter,
                                                       const TouchstoneLayout& layout,
                                                       std::vector<std::string>* warnings) {
  const size_t need = touchstoneNumbersPerPoint(ports, layout.matrix);
  const pairLayout where = layoutOf(ports, layout);
  const size_t names = static_cast<size_t>(ports) * static_cast<size_t>(ports);

  TouchstonePoints points(ports, letter, format, unit, refOhms);
  std::vector<double> vals, more, pairs(2 * names);
  std::vector<std::pair<size_t, size_t>> pieces;  // the point's lines: index, numbers held
  const std::vector<size_t> rowLines = numbersPerLine(ports, layout.matrix);
  size_t skipped = 0, firstSkipped = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool read = parseFloatFields(lines[i], &vals);
    if (!read || vals.empty()) {
      if (!read && skipped++ == 0) firstSkipped = i;
      continue;
    }
    const double freq = vals[0];
    // Network data ends where the file said it would, or, in a 2-port file without that count,
    // at a line of five numbers (frequency, minimum noise figure, reflection magnitude and
    // angle, noise resistance) whose frequency is not above the last network frequency: the
    // noise parameters that follow the network data.
    const bool countReached = layout.frequencies && points.size() == *layout.frequencies;
    const bool noiseRow = ports == 2 && !layout.frequencies && !points.empty() && vals.size() == 5 &&
                          freq <= points.freqInFile(points.size() - 1);
    if (countReached) {
      if (warnings != nullptr) {
        warnings->push_back("the lines after the " + std::to_string(*layout.frequencies) +
                            " frequencies the file declares are not read (" +
                            std::to_string(lines.size() - i) + " lines)");
      }
      break;
    }
    if (noiseRow) {
      if (warnings != nullptr) {
        warnings->push_back("the noise parameters from frequency " + platform::FormatNumber(freq) +
                            " on are not read (" + std::to_string(lines.size() - i) + " lines)");
      }
      break;
    }
    vals.erase(vals.begin());
    if (layout.pointPerLine && vals.size() != need) {
      const size_t lineNo = i < layout.lineNumbers.size() ? layout.lineNumbers[i] : i + 1;
      if (vals.size() < need) {
        return platform::Error("incomplete data at frequency " + platform::FormatNumber(freq) + " on line " +
                               std::to_string(lineNo) + " (" + std::to_string(vals.size()) + " of " +
                               std::to_string(need) + " numbers)");
      }
      return platform::Error("line " + std::to_string(lineNo) + " holds " + std::to_string(vals.size()) +
                             " numbers after its frequency " + platform::FormatNumber(freq) + ", where a " +
                             std::to_string(ports) + "-port point has " + std::to_string(need));
    }
    // A point over several lines: the numbers each line holds, to name the one that is short
    // when the point runs on into the next one's.
    pieces.assign(1, {i, vals.size()});
    while (vals.size() < need) {
      ++i;
      if (i >= lines.size() || !parseFloatFields(lines[i], &more)) {
        return platform::Error("incomplete data at frequency " + platform::FormatNumber(freq));
      }
      vals.insert(vals.end(), more.begin(), more.end());
      pieces.emplace_back(i, more.size());
    }
    if (vals.size() > need) return pointRunsOn(pieces, rowLines, layout, freq);
    for (size_t k = 0; k < where.slot.size(); ++k) {
      pairs[2 * where.slot[k]] = vals[2 * k];
      pairs[2 * where.slot[k] + 1] = vals[2 * k + 1];
    }
    for (const auto& [to, from] : where.mirrored) {
      pairs[2 * to] = pairs[2 * from];
      pairs[2 * to + 1] = pairs[2 * from + 1];
    }
    points.push_back(freq, pairs.data());
  }
  points.shrink_to_fit();
  if (warnings != nullptr && skipped > 0) {
    warnings->push_back(std::to_string(skipped) +
                        " data lines are not numbers and are not read (the first: \"" +
                        platform::unicode::ToValidUTF8(lines[firstSkipped].substr(0, 60)) + "\")");
  }
  if (warnings != nullptr && layout.frequencies && points.size() < *layout.frequencies) {
    warnings->push_back("the file declares " + std::to_string(*layout.frequencies) + " frequencies; " +
                        std::to_string(points.size()) + " were read");
  }
  return points;
}

namespace {

// The text of a file written in UTF-16 (told by its byte-order mark, or by a zero byte beside
// every ASCII character of its start), as UTF-8; nullopt when the bytes are not UTF-16.
std::optional<std::string> fromUTF16(std::string_view data) {
  bool little;
  if (data.starts_with("\xFF\xFE")) {
    little = true;
    data.remove_prefix(2);
  } else if (data.starts_with("\xFE\xFF")) {
    little = false;
    data.remove_prefix(2);
  } else if (data.size() >= 4 && data[0] != 0 && data[1] == 0 && data[2] != 0 && data[3] == 0) {
    little = true;
  } else if (data.size() >= 4 && data[0] == 0 && data[1] != 0 && data[2] == 0 && data[3] != 0) {
    little = false;
  } else {
    return std::nullopt;
  }
  std::string out;
  out.reserve(data.size() / 2);
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(data[little ? i : i + 1]);
    const auto hi = static_cast<unsigned char>(data[little ? i + 1 : i]);
    char32_t unit = static_cast<char32_t>(hi << 8 | lo);
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;  // no Touchstone text needs a surrogate pair
    platform::unicode::AppendRune(out, unit);
  }
  return out;
}

// A "[Keyword] value" line: the keyword lower-cased and the value trimmed, a trailing "!"
// comment left out.
std::pair<std::string, std::string_view> splitKeyword(std::string_view line) {
  line = platform::unicode::TrimSpace(withoutComment(line));
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return {platform::LowerASCII(line.substr(1)), {}};
  std::string name = platform::LowerASCII(platform::unicode::TrimSpace(line.substr(1, close - 1)));
  return {std::move(name), platform::unicode::TrimSpace(line.substr(close + 1))};
}

// The bracketed name as the file writes it, for messages.
std::string keywordShown(std::string_view line) {
  const size_t close = line.find(']');
  return std::string(close == std::string_view::npos ? line : line.substr(0, close + 1));
}

// A reference impedance written as a complex number: "(50+10j)", "50+10j", "(50", "10j)".
bool complexReferenceToken(std::string_view t) {
  if (t.find_first_of("0123456789") == std::string_view::npos) return false;
  if (t.front() == '(' || t.back() == ')') return true;
  const char last = t.back();
  return last == 'J' || last == 'I';
}

// The option line ("# GHz S MA R 50"): a trailing "!" comment is no part of it. Tokens are
// compared upper-cased: a unit, a format or a parameter letter sets it, "R" is passed over and
// any other token that reads as a number sets the reference. A reference the reader cannot use
// (a complex number) is said in a warning and not used; the rest of the line is not read.
platform::Status readOptionLine(std::string_view line, TouchstoneFile* f) {
  const std::vector<std::string_view> tokens = platform::Fields(withoutComment(line.substr(1)));
  bool afterR = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string t = platform::unicode::ToUpper(tokens[i]);
    double num = 0;
    if (afterR &&
        (complexReferenceToken(t) ||
         (i + 1 < tokens.size() && (tokens[i + 1].starts_with('+') || tokens[i + 1].starts_with('-')) &&
          complexReferenceToken(platform::unicode::ToUpper(tokens[i + 1]))))) {
      // The points read all the same; what is worked out against the reference (impedances,
      // VSWR) uses the default 50 ohms, and that is said.
      std::string shown;
      for (size_t k = i; k < tokens.size(); ++k) shown += (k > i ? " " : "") + std::string(tokens[k]);
      f->Warnings.push_back("the option line gives a complex reference impedance (R " + shown +
                            "), which is not used: impedances are worked out against " +
                            platform::FormatNumber(f->RefOhms) + " ohms");
      break;
    }
    afterR = false;
    if (t == "HZ" || t == "KHZ" || t == "MHZ" || t == "GHZ") {
      f->FreqUnit = t;
    } else if (t == "MA" || t == "DB" || t == "RI") {
      f->Format = t;
    } else if (t == "S" || t == "Y" || t == "Z" || t == "H" || t == "G") {
      f->Parameter = t;
    } else if (t == "R") {
      afterR = true;  // the reference number follows
    } else if (parseNumberField(t, &num)) {
      f->RefOhms = num;
    }
  }
  return platform::OkStatus();
}

}  // namespace

platform::Result<TouchstoneFile> ParseTouchstoneBytes(const std::string& path, std::string_view data) {
  const int ports = touchstonePorts(path);
  if (ports == 0) return platform::Error("not a touchstone extension");
  if (data.size() > kMaxTouchstoneBytes) {
    return platform::Error("the file is larger than the " + std::to_string(kMaxTouchstoneBytes >> 20) +
                           " MiB a Touchstone file is read up to");
  }

  TouchstoneFile f;
  f.Path = path;
  f.Ports = ports;
  f.FreqUnit = "GHZ";
  f.Format = "MA";
  f.RefOhms = 50;
  f.Parameter = "S";
  f.BaseName = std::string(finalElement(path));

  std::optional<std::string> decoded = fromUTF16(data);
  if (decoded) data = *decoded;
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  if (data.find('\0') != std::string_view::npos) {
    return platform::Error("the file holds zero bytes: it is not Touchstone text");
  }

  TouchstoneLayout layout;
  std::vector<std::string_view> dataLines;
  std::optional<std::string> version;  // the [Version] value; none: version 1
  size_t lineNo = 0;
  bool sawOptions = false, inInformation = false, inNoise = false;
  size_t noiseLines = 0, beforeOptions = 0;
  std::vector<double> references;
  bool wantReferences = false;
  const size_t portCount = static_cast<size_t>(ports);
  // Each reference given, one per port; a file's single reference for every port is RefOhms.
  auto takeReferences = [&](std::string_view text) -> platform::Status {
    std::vector<double> vals;
    if (!parseFloatFields(text, &vals)) {
      return platform::Error("[Reference] gives " + std::to_string(references.size()) + " of the " +
                             std::to_string(ports) + " reference impedances the file's ports need");
    }
    references.insert(references.end(), vals.begin(), vals.end());
    if (references.size() < portCount) return platform::OkStatus();
    wantReferences = false;
    for (double r : references) {
      if (r != references[0]) {
        return platform::Error(
            "[Reference] gives each port its own reference impedance, which is not supported");
      }
    }
    f.RefOhms = references[0];
    return platform::OkStatus();
  };

  size_t start = 0;
  while (start <= data.size()) {
    // A line ends at LF, CR LF or a CR alone.
    size_t end = data.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = platform::unicode::TrimSpace(data.substr(start, end - start));
    ++lineNo;
    const bool last = end == data.size();
    start = end + 1;
    if (!last && data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
    if (!line.empty()) {
      if (line[0] == '!') {
        f.Comments.emplace_back(platform::unicode::TrimSpace(line.substr(1)));
      } else if (inInformation) {
        if (splitKeyword(line).first == "end information") inInformation = false;
      } else if (wantReferences && line[0] != '[' && line[0] != '#') {
        if (auto st = takeReferences(line); !st.ok()) return st.error();
      } else if (wantReferences) {
        return takeReferences("x").error();
      } else if (line[0] == '[') {
        auto [name, value] = splitKeyword(line);
        if (name == "version") {
          if (value != "1.0" && value != "1.1" && value != "2.0" && value != "2.1") {
            return platform::Error("Touchstone version " + std::string(value) + " is not supported");
          }
          version = std::string(value);
        } else if (name == "number of ports") {
          if (value != std::to_string(ports)) {
            return platform::Error("the file declares " + std::string(value) + " ports, but its name says " +
                                   std::to_string(ports));
          }
        } else if (name == "two-port data order") {
          if (platform::LowerASCII(value) == "12_21") {
            layout.order12_21 = true;
          } else if (platform::LowerASCII(value) != "21_12") {
            return platform::Error("[Two-Port Data Order] " + std::string(value) +
                                   " is not supported (only 12_21 and 21_12 are)");
          }
        } else if (name == "number of frequencies") {
          double n = 0;
          if (!parseNumberField(value, &n) || n < 0 || n != std::floor(n)) {
            return platform::Error("[Number of Frequencies] " + std::string(value) + " is not a count");
          }
          layout.frequencies = static_cast<size_t>(n);
        } else if (name == "number of noise frequencies") {
          // The noise block is not read; its start is told by [Noise Data].
        } else if (name == "reference") {
          references.clear();
          wantReferences = true;
          if (!value.empty()) {
            if (auto st = takeReferences(value); !st.ok()) return st.error();
          }
        } else if (name == "matrix format") {
          const std::string m = platform::LowerASCII(value);
          if (m == "full") {
            layout.matrix = TouchstoneMatrix::kFull;
          } else if (m == "lower") {
            layout.matrix = TouchstoneMatrix::kLower;
          } else if (m == "upper") {
            layout.matrix = TouchstoneMatrix::kUpper;
          } else {
            return platform::Error("[Matrix Format] " + std::string(value) +
                                   " is not supported (only Full, Lower and Upper are)");
          }
        } else if (name == "network data") {
          inNoise = false;
        } else if (name == "noise data") {
          inNoise = true;
        } else if (name == "begin information") {
          inInformation = true;
        } else if (name == "end") {
          break;
        } else {
          return platform::Error(keywordShown(line) + " is not supported, so the numbers cannot be read");
        }
      } else if (line[0] == '#') {
        sawOptions = true;
        if (auto st = readOptionLine(line, &f); !st.ok()) return st.error();
      } else if (inNoise) {
        ++noiseLines;
      } else if (sawOptions) {
        dataLines.emplace_back(line);
        layout.lineNumbers.push_back(lineNo);
      } else {
        ++beforeOptions;
      }
    }
    if (last) break;
  }
  if (wantReferences) return takeReferences("x").error();

  // Version 1 lays a 1- or 2-port point on one line; only more ports wrap their numbers.
  layout.pointPerLine = ports <= 2 && (!version || version->starts_with("1."));
  if (beforeOptions > 0) {
    f.Warnings.push_back(std::to_string(beforeOptions) + " lines before the option line (#) are not read");
  }
  auto points = parseTouchstoneData(dataLines, ports, f.FreqUnit, f.Format, f.RefOhms, f.Parameter, layout,
                                    &f.Warnings);
  if (!points) return points.error();
  f.Points = std::move(points).value();
  if (noiseLines > 0) {
    f.Warnings.push_back("the noise parameters are not read (" + std::to_string(noiseLines) + " lines)");
  }
  return f;
}

platform::Result<TouchstoneFile> ParseTouchstoneFile(const std::string& path) {
  auto data = platform::ReadRegularFile(path, kMaxTouchstoneBytes);
  if (!data) return data.error();
  return ParseTouchstoneBytes(path, *data);
}

std::string touchstoneFormatG(double v) { return platform::FormatNumber(v); }

std::string touchstoneFormatG4(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

std::string touchstoneFormatF2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return platform::FormatFixed(v, 2);
}

std::string touchstoneToMarkdown(const TouchstoneFile& f) {
  const std::vector<std::string> names = touchstoneParamNames(f.Ports, f.Parameter);
  std::string out = "# Touchstone " + std::string(finalElement(f.Path)) + "\n\n";
  out += "Ports: " + std::to_string(f.Ports) + " | Format: " + f.Parameter + " " + f.Format +
         " | Reference: " + touchstoneFormatF2(f.RefOhms) + " Ω | Frequency unit: " + f.FreqUnit + "\n\n";
  out += "| Freq (file) | Freq (Hz) | ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " | ";
    out += names[i];
  }
  out += " |\n";
  out += "| --- | --- | " + repeatString("--- | ", names.size()) + "\n";
  const size_t shown = f.Points.size() < kPreviewPoints ? f.Points.size() : kPreviewPoints;
  for (size_t i = 0; i < shown; ++i) {
    out += "| " + touchstoneFormatG(f.Points.freqInFile(i)) + " | " + touchstoneFormatG(f.Points.freqHz(i)) +
           " | ";
    for (size_t k = 0; k < names.size(); ++k) {
      const TouchstoneParam tp = f.Points.param(i, k);
      out += touchstoneFormatG4(tp.Mag) + "∠" + touchstoneFormatF2(tp.AngleDeg) + "° | ";
    }
    out += "\n";
  }
  if (f.Points.size() > kPreviewPoints) {
    out += "\n_(" + std::to_string(f.Points.size() - kPreviewPoints) + " more points not shown)_\n";
  }
  return out;
}

}  // namespace tools::extract
