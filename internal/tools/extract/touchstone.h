// Touchstone network-parameter files (.s1p to .s4p): the measured parameters of a one- to
// four-port RF device, point by point, read into a record with derived values (return loss,
// VSWR, impedance, gain) and rendered as a short Markdown preview of the first 40 points.
//
//   auto f = tools::extract::ParseTouchstoneFile("/data/filter.s2p");   // Result<TouchstoneFile>
//   if (f) text = tools::extract::touchstoneToMarkdown(*f);
//
// The measurement table, the full Markdown, the summary over several files and the parse
// result live in touchstone_table.h.
#pragma once

#include <complex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tools::extract {

// One parameter value at one point. Fields the file's format does not give stay 0: MA gives
// Mag and AngleDeg; DB gives Mag (10^(dB/20)), AngleDeg and DB; RI all but DB.
struct TouchstoneParam {
  std::string Name;  // like "S21"
  double Mag = 0;
  double AngleDeg = 0;
  double DB = 0;
  double Real = 0;
  double Imag = 0;
};

// One frequency point with its values by name, made from the file's numbers when asked for
// (TouchstonePoints::operator[]). The derived maps hold entries only where a value is defined:
// return loss for a reflection magnitude above 0, VSWR for every reflection parameter (infinite
// from magnitude 1 on), impedance for every reflection parameter, gain for a transmission
// magnitude above 0.
struct TouchstonePoint {
  double FreqHz = 0;
  double FreqInFile = 0;
  std::map<std::string, TouchstoneParam> Params;
  std::map<std::string, double> ReturnLossDB;
  std::map<std::string, double> VSWR;
  std::map<std::string, std::complex<double>> Impendance;  // ohms; the record's name is spelled so
  std::map<std::string, double> GainDB;
};

// The quantities derived from one parameter value, each present only where it is defined (as
// in TouchstonePoint's maps).
struct TouchstoneDerived {
  std::optional<double> ReturnLossDB;
  std::optional<double> VSWR;
  std::optional<std::complex<double>> Impedance;
  std::optional<double> GainDB;
};

// The points of a file, held as the file gives them: per point the frequency as written, then
// the two numbers of each parameter in touchstoneParamNames order, 8 bytes a number, so a file
// of a million points costs tens of megabytes, not gigabytes. Values and derived quantities are
// made from these numbers when asked for, the same on every call.
class TouchstonePoints {
 public:
  TouchstonePoints() = default;
  // No points yet, for `ports` ports named with `letter`, the numbers read as `format` ("DB",
  // "RI", anything else MA), frequencies scaled by freqScaleToHz(unit), impedances against refOhms.
  TouchstonePoints(int ports, std::string_view letter, std::string_view format, std::string_view unit,
                   double refOhms);

  size_t size() const { return stride_ == 0 ? 0 : values_.size() / stride_; }
  bool empty() const { return values_.empty(); }
  // Parameter names in touchstoneParamNames order; index k below counts in this list.
  const std::vector<std::string>& names() const { return names_; }

  // Of point i (below size()): the frequency as written and in hertz, parameter k decoded with
  // its name, and what is derived from it.
  double freqInFile(size_t i) const { return values_[i * stride_]; }
  double freqHz(size_t i) const { return values_[i * stride_] * scale_; }
  TouchstoneParam param(size_t i, size_t k) const;
  TouchstoneDerived derived(size_t i, size_t k) const;
  // Point i with every map filled.
  TouchstonePoint operator[](size_t i) const;
  TouchstonePoint front() const { return (*this)[0]; }
  TouchstonePoint back() const { return (*this)[size() - 1]; }

  // Appends a point: the frequency as written and the two numbers of each parameter in
  // names() order (2 x names().size() values).
  void push_back(double freqInFile, const double* pairs);
  // Gives back the room that growing left over.
  void shrink_to_fit() { values_.shrink_to_fit(); }

 private:
  std::vector<std::string> names_;
  std::string format_;
  double scale_ = 1;
  double refOhms_ = 50;
  size_t stride_ = 0;  // numbers per point: 1 + 2 x names_.size()
  std::vector<double> values_;
};

// One parsed file. Option-line texts are stored upper-cased ("GHz" is kept as "GHZ").
struct TouchstoneFile {
  std::string Path;      // as the caller passed it
  int Ports = 0;         // 1 to 4, from the extension
  std::string FreqUnit;  // "GHZ" unless the option line names HZ, KHZ or MHZ
  std::string Format;    // "MA" (default), "DB" or "RI"
  double RefOhms = 50;
  std::string Parameter;              // "S" unless the option line names Y, Z, H or G
  TouchstonePoints Points;            // file order, never sorted
  std::vector<std::string> Comments;  // every "!" line's text, file order; no rendering shows them
  std::string BaseName;               // final element of Path
  // What of the file was not read into Points (noise parameters, lines that are not numbers,
  // fewer frequencies than the file declares), one sentence each; empty when every line was read.
  std::vector<std::string> Warnings;
};

// The largest file read; a larger one is refused with that reason, since its table and JSON
// would take many times its size.
inline constexpr size_t kMaxTouchstoneBytes = size_t{64} << 20;

// How a point's numbers are laid out, from the file's keywords: the whole matrix (2-port data
// N11 N21 N12 N22, or N11 N12 N21 N22 under "[Two-Port Data Order] 12_21"), or only its lower
// or upper triangle row by row, the other half being the mirror (Nij = Nji).
enum class TouchstoneMatrix { kFull, kLower, kUpper };
struct TouchstoneLayout {
  TouchstoneMatrix matrix = TouchstoneMatrix::kFull;
  bool order12_21 = false;
  std::optional<size_t> frequencies;  // "[Number of Frequencies]": the network data ends there
  // Version-1 data of one or two ports: each point is one line, so a line that holds the wrong
  // count of numbers is refused by its line number instead of being joined to the next line.
  bool pointPerLine = false;
  // The file's line number of each data line, for messages; empty: the data lines counted from 1.
  std::vector<size_t> lineNumbers;
};
// Numbers after the frequency in one point: 2 x ports x ports for a full matrix, ports x
// (ports + 1) for a triangle.
size_t touchstoneNumbersPerPoint(int ports, TouchstoneMatrix matrix);

// True when the final path element's extension (from its last ".", any case) is .s1p to .s4p.
// Both "/" and "\" end a folder name.
bool isTouchstonePath(std::string_view path);
// The port count of the extension; 0 when it is not a Touchstone extension.
int touchstonePorts(std::string_view path);

// Reads the whole file and parses it. A read error is returned unchanged; a parse error too;
// a failure never yields a partial record.
platform::Result<TouchstoneFile> ParseTouchstoneFile(const std::string& path);
// Parses the bytes as the file at `path` (the path gives the port count and the names only).
// UTF-16 text (with or without its byte-order mark) is read as its characters; LF, CR LF and
// a CR alone end a line. The keywords of version 2 files are read where they change what the
// numbers mean ([Version] 1.0 to 2.1, [Number of Ports], [Two-Port Data Order],
// [Number of Frequencies], [Reference] with its values on the same or the next lines,
// [Matrix Format], [Network Data], [Noise Data], [Begin Information] to [End Information],
// [End]); any other keyword, a reference per port that differs, a complex reference, or an
// unknown value is refused with a sentence that names it. A "!" ends the text of every line
// (keyword, option and data lines alike). Version-1 data of one or two ports holds one point a
// line. Fails with "not a touchstone extension" (content not looked
// at), "incomplete data at frequency <f>", or past kMaxTouchstoneBytes. What is not read is
// said in Warnings. A file without number lines parses to no points.
platform::Result<TouchstoneFile> ParseTouchstoneBytes(const std::string& path, std::string_view data);

// The points of the data lines (those after the first option line), laid out as `layout` says.
// Lines that do not read as numbers start no point and are skipped (counted in a warning); a
// point short of its numbers at the end of the lines, or followed by a line that does not read,
// fails. Under `layout.pointPerLine` a line is one point: a line with more or fewer numbers
// fails with its line number. The data ends after the declared number of frequencies, or, in a 2-port file
// without one, at a line of five numbers whose frequency is not above the last one (the noise parameters that
// follow), with a warning; a sweep that goes down is read whole, in file order. Warnings go to `warnings`
// when it is given.
platform::Result<TouchstonePoints> parseTouchstoneData(const std::vector<std::string_view>& lines, int ports,
                                                       std::string_view unit, std::string_view format,
                                                       double refOhms, std::string_view letter,
                                                       const TouchstoneLayout& layout = {},
                                                       std::vector<std::string>* warnings = nullptr);

// Parameter names in row-major order: for two ports S11, S12, S21, S22. Every rendering lists
// parameters in this order (the 2-port data order N11 N21 N12 N22 is only how files lay them out).
std::vector<std::string> touchstoneParamNames(int ports, std::string_view letter);
// Reflection parameters end in 11, 22, 33 or 44; transmission parameters with a gain in 21, 12,
// 31 or 41; other names (S32, S13) get neither.
bool touchstoneReflectSuffix(std::string_view name);
bool touchstoneGainSuffix(std::string_view name);

// A line's numbers: a trailing "!" comment is dropped, commas count as spaces, and every
// white-space separated field must read as a decimal number (exponent form allowed; no "inf",
// "nan" or hexadecimal), else ok is false. An empty line is ok with no values.
bool parseFloatFields(std::string_view line, std::vector<double>* values);

// One pair of the file decoded by format ("DB", "RI", anything else MA); Name is left empty.
TouchstoneParam decodeTouchstoneParam(std::string_view format, double a, double b);
// The impedance of a reflection m at `angleDeg` against z0; z0 + 0j where 1 - gamma is below
// 1e-12 in size (instead of an infinity).
std::complex<double> reflectionToZ(double m, double angleDeg, double z0);
// Multiplier to hertz: GHZ 1e9, MHZ 1e6, KHZ 1e3, anything else 1 (any case).
double freqScaleToHz(std::string_view unit);
// Mag when above 0, else the length of (Real, Imag).
double paramMagnitude(const TouchstoneParam& p);
// What is derived from p (named, as the suffix decides what applies) against refOhms.
TouchstoneDerived deriveTouchstoneParam(const TouchstoneParam& p, double refOhms);

// The Markdown preview: title, a line of ports, format, reference and unit, and a table of the
// first 40 points with each parameter as magnitude∠angle; more points are counted in a line
// "_(N more points not shown)_". Never fails.
std::string touchstoneToMarkdown(const TouchstoneFile& f);

// Number texts of the renderings: %g (shortest round trip, exponent form below 1e-4 and from
// 1e6, like 1e+09), %.4g and %.2f, each with +Inf, -Inf and NaN for those values.
std::string touchstoneFormatG(double v);
std::string touchstoneFormatG4(double v);
std::string touchstoneFormatF2(double v);

}  // namespace tools::extract
