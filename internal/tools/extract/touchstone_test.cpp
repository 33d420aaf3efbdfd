/*
 * Checks the Touchstone reader from raw bytes through every rendering. ParseTouchstoneBytes and
 * ParseTouchstoneFile build a TouchstoneFile whose Points decode each pair and derive return loss,
 * VSWR, impedance and gain each time a point is read. The tests compare those values with worked
 * numbers, then pass the same record to the Markdown preview, the full Markdown, the measurement
 * table, the summary over several files and the parse output. Most tests are tables of cases run
 * in a loop, with the case streamed into each failure message. Tests that need a real path write
 * into a temporary folder, and the memory test forks a child so its address-space cap leaves the
 * test process alone.
 */
#include "internal/tools/extract/touchstone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/touchstone_table.h"
#include "internal/tools/universal.h"

namespace tools::extract {
namespace {

using ::testing::HasSubstr;

// One 2-port point at 1 GHz in MA form. The file lays the four pairs out as S11 S21 S12 S22, so
// the magnitudes 0.9, 0.1, 0.2 and 0.8 belong to S11, S21, S12 and S22.
const char* kTwoPortExample = "# GHz S MA R 50\n1 0.9 -10 0.1 80 0.2 -170 0.8 20\n";

// A parse failure is recorded as a non-fatal failure with its message, and an empty record comes
// back, so the calling test goes on until its own size assertions stop it.
TouchstoneFile mustParse(const std::string& path, const std::string& data) {
  auto f = ParseTouchstoneBytes(path, data);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
  return f.ok() ? *f : TouchstoneFile{};
}

// The cell of a measurement-table row under a header name.
std::string cell(const TouchstoneDataTable& t, size_t row, const std::string& header) {
  // Headers are matched by exact text. A missing header adds a failure and yields "", and at() on
  // a row or column out of range throws, which gtest reports as a failure of the test.
  for (size_t i = 0; i < t.Headers.size(); ++i) {
    if (t.Headers[i] == header) return t.Rows.at(row).at(i);
  }
  ADD_FAILURE() << "no column " << header;
  return "";
}

// strtod reads the whole cell text, "inf" included. It is used where the cell's last digits depend
// on rounding and the test compares within a tolerance.
double num(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

TEST(Touchstone, TwoPortExample) {
  TouchstoneFile f = mustParse("/data/x.s2p", kTwoPortExample);
  EXPECT_EQ(f.Ports, 2);
  EXPECT_EQ(f.FreqUnit, "GHZ");
  EXPECT_EQ(f.Format, "MA");
  EXPECT_EQ(f.Parameter, "S");
  EXPECT_EQ(f.RefOhms, 50);
  EXPECT_EQ(f.BaseName, "x.s2p");
  ASSERT_EQ(f.Points.size(), 1u);
  // operator[] builds a temporary point; binding it to a const reference keeps it alive to the end
  // of the test.
  const TouchstonePoint& p = f.Points[0];
  EXPECT_EQ(p.FreqHz, 1e9);
  EXPECT_EQ(p.FreqInFile, 1);
  // The file lays 2-port pairs out as S11 S21 S12 S22.
  EXPECT_EQ(p.Params.at("S11").Mag, 0.9);
  EXPECT_EQ(p.Params.at("S11").AngleDeg, -10);
  EXPECT_EQ(p.Params.at("S21").Mag, 0.1);
  EXPECT_EQ(p.Params.at("S21").AngleDeg, 80);
  EXPECT_EQ(p.Params.at("S12").Mag, 0.2);
  EXPECT_EQ(p.Params.at("S12").AngleDeg, -170);
  EXPECT_EQ(p.Params.at("S22").Mag, 0.8);
  EXPECT_EQ(p.Params.at("S22").AngleDeg, 20);
  // Gain is 20·log10 of the magnitude: 0.1 gives -20 dB and 0.2 gives -13.9794 dB. Return loss is
  // the negation for a reflection, so 0.9 gives 0.9151 dB. VSWR is (1+0.9)/(1-0.9) = 19, and for
  // S22 it is 1.8/0.2 = 9.
  EXPECT_NEAR(p.GainDB.at("S21"), -20, 1e-12);
  EXPECT_NEAR(p.GainDB.at("S12"), -13.9794, 1e-4);
  EXPECT_NEAR(p.ReturnLossDB.at("S11"), 0.9151, 1e-4);
  EXPECT_NEAR(p.VSWR.at("S11"), 19, 1e-9);
  EXPECT_NEAR(p.ReturnLossDB.at("S22"), 1.9382, 1e-4);
  EXPECT_NEAR(p.VSWR.at("S22"), 9, 1e-9);
  // The impedance is 50·(1+Γ)/(1−Γ) with Γ = 0.9∠-10° ≈ 0.8863 − 0.1563j. The ratio (1.8863 −
  // 0.1563j)/(0.1137 + 0.1563j) ≈ 5.088 − 8.369j, and times 50 that is the 254.38 − 418.47j
  // checked here.
  EXPECT_NEAR(p.Impendance.at("S11").real(), 254.3777, 1e-3);
  EXPECT_NEAR(p.Impendance.at("S11").imag(), -418.4737, 1e-3);
  // The derived maps are filled by name suffix: a reflection gets no gain and a transmission no
  // return loss.
  EXPECT_EQ(p.GainDB.count("S11"), 0u);
  EXPECT_EQ(p.ReturnLossDB.count("S21"), 0u);

  // The preview lists parameters row by row, so S12 comes before S21 whatever the file order. Each
  // value is the %g magnitude, "∠", the angle in %.2f and "°". Every table row, the delimiter row
  // included, ends with "| " before the newline.
  EXPECT_EQ(touchstoneToMarkdown(f),
            "# Touchstone x.s2p\n\n"
            "Ports: 2 | Format: S MA | Reference: 50.00 Ω | Frequency unit: GHZ\n\n"
            "| Freq (file) | Freq (Hz) | S11 | S12 | S21 | S22 |\n"
            "| --- | --- | --- | --- | --- | --- | \n"
            "| 1 | 1e+09 | 0.9∠-10.00° | 0.2∠-170.00° | 0.1∠80.00° | 0.8∠20.00° | \n");
}

TEST(Touchstone, ExampleMeasurementTable) {
  TouchstoneFile f = mustParse("x.s2p", kTwoPortExample);
  // The table has one row per point. For each parameter it gives magnitude, angle and magnitude in
  // dB. A reflection adds return loss, VSWR and the resistance and reactance of its impedance; a
  // transmission with a gain suffix adds the gain.
  TouchstoneDataTable t = touchstoneDataTable(f);
  EXPECT_EQ(t.Name, "measurements");
  EXPECT_EQ(t.Headers, (std::vector<std::string>{
                           "freq_file",          "freq_hz",     "S11_mag",     "S11_ang_deg", "S11_mag_db",
                           "S11_return_loss_db", "S11_vswr",    "S11_R_ohm",   "S11_X_ohm",   "S12_mag",
                           "S12_ang_deg",        "S12_mag_db",  "S12_gain_db", "S21_mag",     "S21_ang_deg",
                           "S21_mag_db",         "S21_gain_db", "S22_mag",     "S22_ang_deg", "S22_mag_db",
                           "S22_return_loss_db", "S22_vswr",    "S22_R_ohm",   "S22_X_ohm"}));
  ASSERT_EQ(t.Rows.size(), 1u);
  ASSERT_EQ(t.Rows[0].size(), t.Headers.size());
  EXPECT_EQ(cell(t, 0, "freq_file"), "1");
  // Frequencies in hertz use the %g form, so 1e9 is written "1e+09".
  EXPECT_EQ(cell(t, 0, "freq_hz"), "1e+09");
  EXPECT_EQ(cell(t, 0, "S11_mag"), "0.9");
  EXPECT_EQ(cell(t, 0, "S11_ang_deg"), "-10");
  // Cells hold the shortest text that reads back to the same double. So 20·log10(0.9) shows 16
  // significant digits, while an exact value such as -20 stays short.
  EXPECT_EQ(cell(t, 0, "S11_mag_db"), "-0.9151498112135024");
  EXPECT_EQ(cell(t, 0, "S11_return_loss_db"), "0.9151498112135024");
  EXPECT_NEAR(num(cell(t, 0, "S11_vswr")), 19, 1e-9);
  EXPECT_NEAR(num(cell(t, 0, "S11_R_ohm")), 254.37767526, 1e-6);
  EXPECT_NEAR(num(cell(t, 0, "S11_X_ohm")), -418.47366077, 1e-6);
  EXPECT_EQ(cell(t, 0, "S12_gain_db"), "-13.979400086720375");
  EXPECT_EQ(cell(t, 0, "S21_gain_db"), "-20");
  EXPECT_EQ(cell(t, 0, "S21_mag_db"), "-20");

  // The marshalled table starts with name, then headers, then rows of strings. rfind at position 0
  // checks that prefix.
  const std::string json = platform::json::Marshal(t.ToJSON());
  EXPECT_EQ(json.rfind(R"({"name":"measurements","headers":["freq_file","freq_hz","S11_mag",)", 0), 0u)
      << json;
  EXPECT_THAT(json, HasSubstr(R"("rows":[["1","1e+09","0.9","-10",)"));
}

TEST(Touchstone, OptionLines) {
  struct Case {
    const char* options;
    const char* unit;
    const char* format;
    const char* parameter;
    double ref;
    double freqHz;  // of the data line "2 ..."
  };
  // Options are read in any case and any order. Missing ones keep GHZ, MA, S and 50 Ω, and an
  // unknown word such as "junk" is passed over. A "!" ends the line, so "75!50" reads as a
  // reference of 75. The frequency "2" is scaled by the unit, for example 2 × 1e6 under MHZ.
  const std::vector<Case> cases = {
      {"# S MA R 50", "GHZ", "MA", "S", 50, 2e9},
      {"# mhz s ri r 75", "MHZ", "RI", "S", 75, 2e6},
      {"# KHz Z DB", "KHZ", "DB", "Z", 50, 2e3},
      {"# Hz Y MA R 25 junk", "HZ", "MA", "Y", 25, 2},
      {"#", "GHZ", "MA", "S", 50, 2e9},
      // A comment ends the option line: its numbers are no reference.
      {"# GHz S MA R 50 ! probe 75", "GHZ", "MA", "S", 50, 2e9},
      {"# MHz S RI R 75!50 Ohm", "MHZ", "RI", "S", 75, 2e6},
  };
  for (const Case& c : cases) {
    TouchstoneFile f = mustParse("a.s1p", std::string(c.options) + "\n2 0.5 0\n");
    EXPECT_EQ(f.FreqUnit, c.unit) << c.options;
    EXPECT_EQ(f.Format, c.format) << c.options;
    EXPECT_EQ(f.Parameter, c.parameter) << c.options;
    EXPECT_EQ(f.RefOhms, c.ref) << c.options;
    ASSERT_EQ(f.Points.size(), 1u) << c.options;
    EXPECT_EQ(f.Points[0].FreqHz, c.freqHz) << c.options;
  }
  // A later option line changes only what it names.
  TouchstoneFile f = mustParse("a.s1p", "# MHz RI R 75\n# DB\n1 -20 45\n");
  // The second option line names only DB, so the MHz unit and 75 Ω reference of the first line
  // still hold. "1 -20 45" then decodes as magnitude 0.1 at 45°.
  EXPECT_EQ(f.FreqUnit, "MHZ");
  EXPECT_EQ(f.Format, "DB");
  EXPECT_EQ(f.RefOhms, 75);
  // With no unit on the option line, the preview's heading still names the GHZ default.
  EXPECT_THAT(touchstoneToMarkdown(mustParse("a.s1p", "# S MA R 50\n1 0.5 0\n")),
              HasSubstr("Frequency unit: GHZ"));
}

TEST(Touchstone, CommentsAndLinesBeforeOptions) {
  // Comment lines before the option line are kept in Comments, trimmed of blanks at both ends. The
  // number line before the option line is not read, the "not numbers" line is skipped, and commas
  // separate fields just as blanks do.
  TouchstoneFile f = mustParse("c.s1p",
                               "! first\r\n"
                               "5 0.1 0\r\n"
                               "# GHz S MA R 50\r\n"
                               "!  second  \r\n"
                               "1 0.5 10\r\n"
                               "2 0.5 20 ! trailing comment\r\n"
                               "not numbers\r\n"
                               "3,0.25,30\r\n");
  EXPECT_EQ(f.Comments, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(f.Points.size(), 3u);  // 5 is before the options; the comment after 2 is dropped
  EXPECT_EQ(f.Points[0].FreqInFile, 1);
  EXPECT_EQ(f.Points[1].FreqInFile, 2);
  EXPECT_EQ(f.Points[1].Params.at("S11").AngleDeg, 20);
  EXPECT_EQ(f.Points[2].FreqInFile, 3);
  EXPECT_EQ(f.Points[2].Params.at("S11").Mag, 0.25);

  // With no points, the preview keeps its heading and the table's header and delimiter rows, and
  // writes no "more points" line.
  TouchstoneFile empty = mustParse("e.s2p", "# GHz S MA R 50\n! nothing\n");
  EXPECT_TRUE(empty.Points.empty());
  EXPECT_EQ(touchstoneToMarkdown(empty),
            "# Touchstone e.s2p\n\n"
            "Ports: 2 | Format: S MA | Reference: 50.00 Ω | Frequency unit: GHZ\n\n"
            "| Freq (file) | Freq (Hz) | S11 | S12 | S21 | S22 |\n"
            "| --- | --- | --- | --- | --- | --- | \n");
}

TEST(Touchstone, Decoding) {
  struct Case {
    const char* format;
    double a, b;
    double mag, ang, db, re, im;
  };
  // DB -20 gives magnitude 10^(-20/20) = 0.1 and keeps -20 in DB. RI (0, 1) gives magnitude 1 at
  // 90°, and RI (-1, 0) gives 180°, not -180°. The unknown format "xx" decodes as MA. Real, Imag
  // and DB are compared exactly because a format that does not give them leaves them at 0.
  const std::vector<Case> cases = {
      {"DB", -20, 45, 0.1, 45, -20, 0, 0}, {"RI", 0, 1, 1, 90, 0, 0, 1},
      {"RI", -1, 0, 1, 180, 0, -1, 0},     {"MA", 0.5, -30, 0.5, -30, 0, 0, 0},
      {"xx", 0.5, -30, 0.5, -30, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TouchstoneParam p = decodeTouchstoneParam(c.format, c.a, c.b);
    EXPECT_NEAR(p.Mag, c.mag, 1e-12) << c.format;
    EXPECT_NEAR(p.AngleDeg, c.ang, 1e-12) << c.format;
    EXPECT_EQ(p.DB, c.db) << c.format;
    EXPECT_EQ(p.Real, c.re) << c.format;
    EXPECT_EQ(p.Imag, c.im) << c.format;
  }
}

TEST(Touchstone, ReflectionEdges) {
  // S11 = 1 at 0 degrees: impedance exactly the reference, an infinite VSWR. S11 = 0: no
  // return loss, VSWR 1, impedance the reference.
  TouchstoneFile f = mustParse("r.s1p", "# GHz S MA R 75\n1 1 0\n2 0 0\n");
  ASSERT_EQ(f.Points.size(), 2u);
  // With Γ = 1 at 0°, 1 − Γ is 0, below the 1e-12 bound, so reflectionToZ returns the reference
  // itself. 1 − |Γ| = 0 makes the VSWR infinite.
  EXPECT_EQ(f.Points[0].Impendance.at("S11"), std::complex<double>(75, 0));
  EXPECT_TRUE(std::isinf(f.Points[0].VSWR.at("S11")));
  EXPECT_EQ(f.Points[1].ReturnLossDB.count("S11"), 0u);
  EXPECT_EQ(f.Points[1].VSWR.at("S11"), 1);
  EXPECT_EQ(f.Points[1].Impendance.at("S11"), std::complex<double>(75, 0));
  // The table writes an infinite VSWR as "inf". A zero reflection shows 0 for both return loss and
  // magnitude in dB, even though the point's map holds no return loss.
  TouchstoneDataTable t = touchstoneDataTable(f);
  EXPECT_EQ(cell(t, 0, "S11_vswr"), "inf");
  EXPECT_EQ(cell(t, 0, "S11_R_ohm"), "75");
  EXPECT_EQ(cell(t, 0, "S11_X_ohm"), "0");
  EXPECT_EQ(cell(t, 1, "S11_return_loss_db"), "0");
  EXPECT_EQ(cell(t, 1, "S11_mag_db"), "0");
  EXPECT_EQ(cell(t, 1, "S11_vswr"), "1");
}

TEST(Touchstone, FourPortPointsOverSeveralLines) {
  // 32 numbers per point, four lines of 8; the second point stops after 24.
  auto pointLines = [](int freq, int lines) {
    std::string s = std::to_string(freq);
    for (int l = 0; l < lines; ++l) {
      for (int k = 0; k < 4; ++k) s += " 0.5 " + std::to_string(l * 10 + k);
      s += "\n";
    }
    return s;
  };
  const std::string good = "# GHz S MA R 50\n" + pointLines(1, 4) + pointLines(2, 4);
  TouchstoneFile f = mustParse("q.s4p", good);
  ASSERT_EQ(f.Points.size(), 2u);
  EXPECT_EQ(f.Points[0].Params.size(), 16u);
  // Row by row: the first line holds S11..S14, the second S21..S24.
  EXPECT_EQ(f.Points[0].Params.at("S14").AngleDeg, 3);
  EXPECT_EQ(f.Points[0].Params.at("S21").AngleDeg, 10);
  EXPECT_EQ(f.Points[0].Params.at("S44").AngleDeg, 33);
  // S31 has a gain suffix and S32 does not, so only S31 gets a gain; S33 ends in a reflection
  // suffix.
  EXPECT_EQ(f.Points[0].GainDB.count("S31"), 1u);
  EXPECT_EQ(f.Points[0].GainDB.count("S32"), 0u);
  EXPECT_EQ(f.Points[0].ReturnLossDB.count("S33"), 1u);

  // The text ends when the second point has three lines, 24 of its 32 numbers. For four ports the
  // message names the frequency but no line.
  const std::string shortLast = "# GHz S MA R 50\n" + pointLines(1, 4) + pointLines(2, 3);
  auto bad = ParseTouchstoneBytes("q.s4p", shortLast);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "incomplete data at frequency 2");

  // A line that does not read while a point is short fails too.
  auto broken =
      ParseTouchstoneBytes("q.s4p", "# GHz S MA R 50\n" + pointLines(1, 2) + "oops\n" + pointLines(3, 2));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "incomplete data at frequency 1");

  // In version-1 data a 2-port point is one line. A line with two numbers after its frequency
  // fails at once, naming the line and the count, with the frequency in %g form.
  auto frac = ParseTouchstoneBytes("q.s2p", "# GHz S MA R 50\n1.5e-05 0.1 0\n");
  ASSERT_FALSE(frac.ok());
  EXPECT_EQ(frac.error().message(), "incomplete data at frequency 1.5e-05 on line 2 (2 of 8 numbers)");
}

// Data lines that each end in a comment still give their numbers, also when a point spans
// several lines.
TEST(Touchstone, TrailingCommentsOnEveryDataLine) {
  // Every row ends in " ! row n". Those trailing comments are dropped and, unlike whole "!" lines,
  // are not gathered into Comments.
  std::string data = "# GHz S MA R 50\n";
  for (int freq = 1; freq <= 3; ++freq) {
    for (int l = 0; l < 4; ++l) {
      data += l == 0 ? std::to_string(freq) : std::string();
      for (int k = 0; k < 4; ++k) data += " 0.5 " + std::to_string(l * 10 + k);
      data += " ! row " + std::to_string(l + 1) + "\n";
    }
  }
  TouchstoneFile f = mustParse("c.s4p", data);
  ASSERT_EQ(f.Points.size(), 3u);
  EXPECT_EQ(f.Points[2].FreqInFile, 3);
  EXPECT_EQ(f.Points[2].Params.at("S44").AngleDeg, 33);
  EXPECT_TRUE(f.Comments.empty());
}

// The noise parameters at the end of a 2-port file start again from a lower frequency: they
// are no S-parameter points. Other port counts keep a lower frequency as a point.
TEST(Touchstone, TwoPortNoiseBlockEndsTheData) {
  // The two five-number lines start at 1, below the last frequency 2, so the network data ends
  // before them.
  TouchstoneFile f = mustParse("n.s2p",
                               "# GHz S MA R 50\n"
                               "1 0.9 -10 0.1 80 0.2 -170 0.8 20\n"
                               "2 0.8 -20 0.2 70 0.2 -160 0.7 30\n"
                               "! noise parameters\n"
                               "1 1.5 0.5 30 0.3\n"
                               "2 1.7 0.4 40 0.3\n");
  ASSERT_EQ(f.Points.size(), 2u);
  EXPECT_EQ(f.Points[1].FreqInFile, 2);
  EXPECT_EQ(f.Points[1].Params.at("S22").Mag, 0.7);
  // Here the repeated frequency carries a full 8-number point rather than five numbers, so it is
  // kept.
  TouchstoneFile same = mustParse("s.s2p",
                                  "# GHz S MA R 50\n"
                                  "1 0.9 -10 0.1 80 0.2 -170 0.8 20\n"
                                  "1 0.8 -20 0.2 70 0.2 -160 0.7 30\n");
  EXPECT_EQ(same.Points.size(), 2u);  // an equal frequency is no step back
  // A 1-port file keeps a falling frequency as a point.
  TouchstoneFile one = mustParse("o.s1p", "# GHz S MA R 50\n2 0.5 10\n1 0.4 20\n");
  EXPECT_EQ(one.Points.size(), 2u);
}

// In version-1 data of one or two ports a point is one line: a line one number short is
// refused by its line number, never completed from the next line's frequency; so is a line
// with a number too many. Three and four ports still spread a point over lines.
TEST(Touchstone, OneLineIsOnePointInVersionOne) {
  struct Case {
    const char* name;
    const char* path;
    std::string data;
    const char* error;  // "" when it reads
  };
  // The eight numbers of one 2-port point, to follow a frequency.
  const std::string full = "0.9 -10 0.1 80 0.2 -170 0.8 20\n";
  const std::vector<Case> cases = {
      {"one value short", "s.s2p",
       "# GHz S MA R 50\n! sweep\n1 " + full + "2 0.9 -10 0.1 80 0.2 -170 0.8\n3 " + full,
       "incomplete data at frequency 2 on line 4 (7 of 8 numbers)"},
      {"one value too many", "s.s2p", "# GHz S MA R 50\n1 0.9 -10 0.1 80 0.2 -170 0.8 20 7\n2 " + full,
       "line 2 holds 9 numbers after its frequency 1, where a 2-port point has 8"},
      {"the last line short", "s.s2p", "# GHz S MA R 50\n1 " + full + "2 0.9 -10\n",
       "incomplete data at frequency 2 on line 3 (2 of 8 numbers)"},
      {"one port", "o.s1p", "# GHz S MA R 50\n1 0.5 10\n2 0.5\n3 0.5 30\n", "on line 3 (1 of 2 numbers)"},
      {"version 1.1 said", "o.s1p", "[Version] 1.1\n# GHz S MA R 50\n1 0.5\n2 0.5 30\n",
       "on line 3 (1 of 2 numbers)"},
      {"whole lines read", "s.s2p", "# GHz S MA R 50\n1 " + full + "2 " + full, ""},
      {"a 3-port point over three lines", "t.s3p",
       "# GHz S MA R 50\n1 0.1 0 0.2 0 0.3 0\n0.4 0 0.5 0 0.6 0\n0.7 0 0.8 0 0.9 0\n", ""},
      // A short row runs the point on into the next one: the short line is named, not a value
      // of the next point taken for a frequency.
      {"a 3-port row short", "t.s3p",
       "# GHz S MA R 50\n1 0.1 0 0.2 0 0.3 0\n0.4 0 0.5 0 0.6\n0.7 0 0.8 0 0.9 0\n"
       "2 0.1 0 0.2 0 0.3 0\n0.4 0 0.5 0 0.6 0\n0.7 0 0.8 0 0.9 0\n",
       "incomplete data at frequency 1 on line 3 (5 of 6 numbers)"},
  };
  for (const Case& c : cases) {
    auto f = ParseTouchstoneBytes(c.path, c.data);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(f.ok()) << c.name << ": " << (f.ok() ? "" : f.error().message());
      continue;
    }
    // The streamed text is built only when the assertion fails, that is when f holds a record, so
    // f-> is never reached on an error.
    ASSERT_FALSE(f.ok()) << c.name << ": " << f->Points.size() << " points";
    EXPECT_THAT(f.error().message(), HasSubstr(c.error)) << c.name;
  }
}

// A VSWR is never below 1: a reflection of magnitude 1 or more is written "inf".
TEST(Touchstone, VSWRIsInfiniteFromMagnitudeOne) {
  struct Case {
    const char* text;
    const char* vswr;
  };
  // VSWR is (1+|Γ|)/(1−|Γ|): 0.5 gives 3 and 0 gives 1. From |Γ| = 1 on it is inf whatever the
  // angle, so 1.2 does not give 2.2/(−0.2) = −11. RI (0, 1) and DB 0 dB both have magnitude 1.
  const std::vector<Case> cases = {
      {"# GHz S MA R 50\n1 0.5 0\n", "3"},    {"# GHz S MA R 50\n1 0 0\n", "1"},
      {"# GHz S MA R 50\n1 1 0\n", "inf"},    {"# GHz S MA R 50\n1 1 180\n", "inf"},
      {"# GHz S MA R 50\n1 1.2 45\n", "inf"}, {"# GHz S RI R 50\n1 0 1\n", "inf"},
      {"# GHz S DB R 50\n1 0 0\n", "inf"},
  };
  for (const Case& c : cases) {
    TouchstoneFile f = mustParse("v.s1p", c.text);
    ASSERT_EQ(f.Points.size(), 1u) << c.text;
    EXPECT_EQ(cell(touchstoneDataTable(f), 0, "S11_vswr"), c.vswr) << c.text;
  }
}

// Version 2 keywords that change what the numbers mean are read: the 2-port order, the
// reference (on its line or the next ones), a triangle of the matrix, the network-data count,
// and the network and noise blocks.
TEST(Touchstone, VersionTwoKeywords) {
  struct Case {
    const char* name;
    const char* path;
    std::string text;
    size_t points;
    double ref;
    std::vector<std::pair<std::string, double>> mags;  // of the first point
    size_t warnings;
  };
  // A version-2 head; each case adds its keywords after it.
  const std::string v2 = "[Version] 2.0\n# GHz S MA R 50\n";
  // Under 12_21 the pairs map to S11 S12 S21 S22 in file order; under 21_12, and in version 1, the
  // second pair is S21. A 3-port triangle holds 3 × 4 = 12 numbers. Lower reads S11; S21 S22; S31
  // S32 S33 and mirrors S12 = 0.21, S13 = 0.31, S23 = 0.32. Upper reads S11 S12 S13; S22 S23; S33
  // and mirrors S21, S31 and S32. A noise block, and a shortfall against [Number of Frequencies],
  // each leave one warning.
  const std::vector<Case> cases = {
      {"12_21 order",
       "a.s2p",
       v2 + "[Number of Ports] 2\n[Two-Port Data Order] 12_21\n[Number of Frequencies] 1\n[Network Data]\n"
            "1 0.9 0 0.1 0 0.2 0 0.8 0\n[End]\n",
       1,
       50,
       {{"S11", 0.9}, {"S12", 0.1}, {"S21", 0.2}, {"S22", 0.8}},
       0},
      {"21_12 order",
       "a.s2p",
       v2 + "[Number of Ports] 2\n[Two-Port Data Order] 21_12\n[Number of Frequencies] 1\n[Network Data]\n"
            "1 0.9 0 0.1 0 0.2 0 0.8 0\n[End]\n",
       1,
       50,
       {{"S21", 0.1}, {"S12", 0.2}},
       0},
      {"version 1 keeps 21_12",
       "a.s2p",
       "# GHz S MA R 50\n1 0.9 0 0.1 0 0.2 0 0.8 0\n",
       1,
       50,
       {{"S21", 0.1}, {"S12", 0.2}},
       0},
      {"reference on the next line",
       "b.s2p",
       v2 + "[Number of Ports] 2\n[Two-Port Data Order] 12_21\n[Reference]\n75 75\n[Network Data]\n"
            "1 0.5 0 0.1 0 0.1 0 0.5 0\n",
       1,
       75,
       {{"S11", 0.5}},
       0},
      {"reference spread over lines",
       "b.s2p",
       v2 + "[Number of Ports] 2\n[Two-Port Data Order] 12_21\n[Reference] 60\n60\n[Network Data]\n"
            "1 0.5 0 0.1 0 0.1 0 0.5 0\n",
       1,
       60,
       {{"S11", 0.5}},
       0},
      {"lower triangle",
       "c.s3p",
       v2 + "[Number of Ports] 3\n[Matrix Format] Lower\n[Network Data]\n"
            "1 0.11 0\n0.21 0 0.22 0\n0.31 0 0.32 0 0.33 0\n2 0.11 0\n0.21 0 0.22 0\n0.31 0 0.32 0 0.33 0\n",
       2,
       50,
       {{"S11", 0.11}, {"S12", 0.21}, {"S21", 0.21}, {"S13", 0.31}, {"S23", 0.32}, {"S33", 0.33}},
       0},
      {"upper triangle",
       "c.s3p",
       v2 + "[Number of Ports] 3\n[Matrix Format] Upper\n[Network Data]\n"
            "1 0.11 0 0.12 0 0.13 0\n0.22 0 0.23 0\n0.33 0\n",
       1,
       50,
       {{"S12", 0.12}, {"S21", 0.12}, {"S31", 0.13}, {"S32", 0.23}, {"S22", 0.22}},
       0},
      {"full matrix said",
       "c.s1p",
       v2 + "[Matrix Format] Full\n[Network Data]\n1 0.4 0\n",
       1,
       50,
       {{"S11", 0.4}},
       0},
      {"noise data block",
       "n.s2p",
       v2 + "[Two-Port Data Order] 21_12\n[Number of Frequencies] 2\n[Number of Noise Frequencies] 2\n"
            "[Network Data]\n1 0.9 0 0.1 0 0.2 0 0.8 0\n2 0.9 0 0.1 0 0.2 0 0.8 0\n[Noise Data]\n"
            "2 1.5 0.5 30 0.3\n3 1.7 0.4 40 0.3\n[End]\n",
       2,
       50,
       {{"S11", 0.9}},
       1},
      {"fewer frequencies than declared",
       "c.s1p",
       v2 + "[Number of Frequencies] 3\n[Network Data]\n1 0.4 0\n2 0.4 0\n",
       2,
       50,
       {{"S11", 0.4}},
       1},
      {"comments after keywords",
       "k.s2p",
       "[Version] 2.0 ! written by hand\n# GHz S MA R 50 ! probe 75\n[Number of Ports] 2 ! two\n"
       "[Two-Port Data Order] 12_21 ! as the analyser writes it\n[Number of Frequencies] 2 ! two\n"
       "[Reference] 50 50 ! both ports\n[Network Data] ! from here\n1 0.9 0 0.1 0 0.2 0 0.8 0\n"
       "2 0.9 0 0.1 0 0.2 0 0.8 0\n[End] ! done\n",
       2,
       50,
       {{"S11", 0.9}, {"S12", 0.1}},
       0},
      // Version 2 may carry a 2-port point over several lines.
      {"a version-2 point over two lines",
       "w.s2p",
       v2 + "[Number of Frequencies] 1\n[Network Data]\n1 0.9 0 0.1 0\n0.2 0 0.8 0\n",
       1,
       50,
       {{"S22", 0.8}},
       0},
      {"information block passed over",
       "c.s1p",
       "[Version] 2.1\n# GHz S MA R 50\n[Begin Information]\n[Manufacturer] ACME\n[End Information]\n"
       "[Network Data]\n1 0.4 0\n",
       1,
       50,
       {{"S11", 0.4}},
       0},
  };
  for (const Case& c : cases) {
    auto f = ParseTouchstoneBytes(c.path, c.text);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->Points.size(), c.points) << c.name;
    EXPECT_EQ(f->RefOhms, c.ref) << c.name;
    // PrintToString puts the warnings into the message, so a wrong count shows what was said.
    EXPECT_EQ(f->Warnings.size(), c.warnings) << c.name << ": " << ::testing::PrintToString(f->Warnings);
    if (f->Points.empty()) continue;
    // operator[] builds the point afresh, and this copy holds its maps.
    const TouchstonePoint p = f->Points[0];
    for (const auto& [name, mag] : c.mags)
      EXPECT_NEAR(p.Params.at(name).Mag, mag, 1e-12) << c.name << " " << name;
  }
}

// A keyword, value or layout this reader does not take is refused with a sentence naming it,
// never read as numbers that mean something else.
TEST(Touchstone, UnsupportedKeywordsAreRefused) {
  struct Case {
    const char* path;
    std::string text;
    const char* error;
  };
  const std::string v2 = "[Version] 2.0\n# GHz S MA R 50\n";
  // Each refusal names its keyword or value. "[Reference] 50" followed by [Network Data] leaves
  // the second port's value unsaid and fails. Ports declared against the extension's count fail as
  // well.
  const std::vector<Case> cases = {
      {"a.s2p", "[Version] 3.0\n# GHz S MA R 50\n", "Touchstone version 3.0 is not supported"},
      {"a.s2p", v2 + "[Two-Port Data Order] 11_22\n", "[Two-Port Data Order] 11_22 is not supported"},
      {"a.s2p", v2 + "[Matrix Format] Diagonal\n", "[Matrix Format] Diagonal is not supported"},
      {"a.s4p", v2 + "[Number of Ports] 4\n[Mixed-Mode Order] D2,3 D1,4 C2,3 C1,4\n",
       "[Mixed-Mode Order] is not supported"},
      {"a.s2p", v2 + "[Number of Ports] 3\n", "the file declares 3 ports, but its name says 2"},
      {"a.s2p", v2 + "[Reference] 50 75\n", "each port its own reference impedance"},
      {"a.s2p", v2 + "[Reference] 50\n[Network Data]\n", "[Reference] gives 1 of the 2"},
      {"a.s2p", v2 + "[Number of Frequencies] many\n", "[Number of Frequencies] many is not a count"},
  };
  for (const Case& c : cases) {
    auto f = ParseTouchstoneBytes(c.path, c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_THAT(f.error().message(), HasSubstr(c.error)) << c.text;
  }
}

// A complex reference impedance does not cost the points: they are read, and the warning says
// the reference is not used.
TEST(Touchstone, AComplexReferenceIsSaidAndNotUsed) {
  // Each spelling, with or without parentheses and spaces, leaves RefOhms at 50 and puts the
  // option text, as written, into the single warning.
  for (std::string option : {"R (50+50j)", "R 50+10j", "R (50 + 10j)", "R 50 +10j"}) {
    auto f = ParseTouchstoneBytes("a.s1p", "# GHz S MA " + option + "\n1 0.5 0\n2 0.4 10\n");
    ASSERT_TRUE(f.ok()) << option << ": " << f.error().message();
    EXPECT_EQ(f->Points.size(), 2u) << option;
    EXPECT_EQ(f->RefOhms, 50) << option;
    ASSERT_EQ(f->Warnings.size(), 1u) << option;
    EXPECT_THAT(f->Warnings[0], HasSubstr("complex reference impedance (" + option + "), which is not used"));
  }
}

// The network data of a 2-port file ends where its noise block starts (five numbers a line,
// from a frequency not above the last one, the last one included); a sweep that goes down is
// read whole. Whatever is not read is a warning, also in the parse result.
TEST(Touchstone, NoiseBlocksAndFallingSweeps) {
  struct Case {
    const char* name;
    const char* path;
    std::string data;
    size_t points;
    const char* warning;  // "" when none
  };
  const std::string s = "0.9 -10 0.1 80 0.2 -170 0.8 20\n";
  // Five-number lines from a frequency equal to the last network frequency (2) also end the data,
  // and the warning counts the lines passed over. Falling sweeps of eight-number lines are kept
  // whole with no warning. Lines that do not read, and lines before the option line, are counted
  // in warnings whose wording gives the count as a bare number.
  const std::vector<Case> cases = {
      {"noise from the last network frequency", "n.s2p",
       "# GHz S MA R 50\n1 " + s + "2 " + s + "2 1.5 0.5 30 0.3\n3 1.7 0.4 40 0.3\n", 2,
       "the noise parameters from frequency 2 on are not read (2 lines)"},
      {"noise from a lower frequency", "n.s2p", "# GHz S MA R 50\n1 " + s + "2 " + s + "1 1.5 0.5 30 0.3\n",
       2, "the noise parameters from frequency 1 on"},
      {"falling sweep, 2 ports", "d.s2p", "# GHz S MA R 50\n3 " + s + "2 " + s + "1 " + s, 3, ""},
      {"falling sweep, 1 port", "d.s1p", "# GHz S MA R 50\n3 0.5 0\n2 0.5 0\n1 0.5 0\n", 3, ""},
      {"lines that are no numbers", "x.s1p", "# GHz S MA R 50\n1 0.5 0\nnot a number\n2 0.5 0\n", 2,
       "1 data lines are not numbers and are not read (the first: \"not a number\")"},
      {"numbers before the options", "x.s1p", "1 0.5 0\n# GHz S MA R 50\n2 0.5 0\n", 1,
       "1 lines before the option line (#) are not read"},
  };
  for (const Case& c : cases) {
    TouchstoneFile f = mustParse(c.path, c.data);
    EXPECT_EQ(f.Points.size(), c.points) << c.name;
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(f.Warnings.empty()) << c.name << ": " << ::testing::PrintToString(f.Warnings);
    } else {
      ASSERT_EQ(f.Warnings.size(), 1u) << c.name;
      EXPECT_THAT(f.Warnings[0], HasSubstr(c.warning)) << c.name;
    }
  }

  // The first case written to disk checks that buildTouchstoneParseOutput carries the parser's
  // warning through unchanged.
  const std::string dir = ::testing::TempDir() + "/ts_noise";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/n.s2p";
  ASSERT_TRUE(platform::WriteFile(path, cases[0].data).ok());
  auto out = buildTouchstoneParseOutput(path, false);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, "ok");
  EXPECT_EQ(out->warnings, std::vector<std::string>{cases[0].warning});
}

// UTF-16 text (either byte order, with or without its mark) and lines ended by CR alone are
// read as the same points as the plain file.
TEST(Touchstone, EncodingsAndLineEnds) {
  const std::string plain =
      "! note\n# GHz S MA R 50\n1 0.9 -10 0.1 80 0.2 -170 0.8 20\n2 0.8 -20 0.2 70 0.2 -160 0.7 30\n";
  // Each byte of the ASCII text becomes two, with the zero byte after it for little-endian and
  // before it for big-endian. The matching mark goes in front when asked for.
  auto utf16 = [&](bool little, bool mark) {
    std::string out = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char ch : plain) {
      if (little) {
        out += ch;
        out += '\0';
      } else {
        out += '\0';
        out += ch;
      }
    }
    return out;
  };
  // crOnly swaps each LF for CR, and crlf puts CR before each LF.
  std::string crOnly = plain, crlf;
  for (char& ch : crOnly) {
    if (ch == '\n') ch = '\r';
  }
  for (char ch : plain) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  struct Case {
    const char* name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"plain", plain},
      {"UTF-8 mark", "\xEF\xBB\xBF" + plain},
      {"CR LF", crlf},
      {"CR only", crOnly},
      {"UTF-16LE with mark", utf16(true, true)},
      {"UTF-16BE with mark", utf16(false, true)},
      {"UTF-16LE without mark", utf16(true, false)},
  };
  // Every variant must give the same two points, the same one comment and no warning.
  for (const Case& c : cases) {
    TouchstoneFile f = mustParse("e.s2p", c.data);
    ASSERT_EQ(f.Points.size(), 2u) << c.name;
    EXPECT_EQ(f.Points[1].Params.at("S22").Mag, 0.7) << c.name;
    EXPECT_EQ(f.Comments, std::vector<std::string>{"note"}) << c.name;
    EXPECT_TRUE(f.Warnings.empty()) << c.name;
  }
  // The explicit length keeps the zero byte, where the C-string constructor would stop. A zero
  // byte in 8-bit text is refused by name rather than read.
  auto nul = ParseTouchstoneBytes("z.s1p", std::string("# GHz S MA R 50\n1 0.5\0 0\n", 24));
  ASSERT_FALSE(nul.ok());
  EXPECT_THAT(nul.error().message(), HasSubstr("zero bytes"));
}

// A file past the size cap is refused with the reason; one at the cap is read.
TEST(Touchstone, SizeCap) {
  const std::string dir = ::testing::TempDir() + "/ts_cap";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    size_t size;
    const char* error;  // "" when it reads
  };
  // kMaxTouchstoneBytes is 64 << 20 = 67108864 bytes. A file of exactly that size reads; one byte
  // more fails.
  const std::vector<Case> cases = {{"at the cap", kMaxTouchstoneBytes, ""},
                                   {"past it", kMaxTouchstoneBytes + 1, "larger than 64 MiB"}};
  const std::string head = "# GHz S MA R 50\n1 0.5 0\n";
  for (const Case& c : cases) {
    const std::string path = dir + "/big.s1p";
    // The file is the option line and one point, padded with spaces to the exact size, so the
    // trailing blanks add no point.
    ASSERT_TRUE(platform::WriteFile(path, head + std::string(c.size - head.size(), ' ')).ok());
    auto f = ParseTouchstoneFile(path);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().message();
      EXPECT_EQ(f->Points.size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_THAT(f.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
  // Bytes passed directly are checked against the cap too, with a message worded a little
  // differently.
  auto bytes = ParseTouchstoneBytes("b.s1p", std::string(kMaxTouchstoneBytes + 1, ' '));
  ASSERT_FALSE(bytes.ok());
  EXPECT_THAT(bytes.error().message(), HasSubstr("larger than the 64 MiB"));
}

TEST(Touchstone, NumbersAreDecimalOnly) {
  struct Case {
    const char* line;
    bool ok;
    std::vector<double> values;
  };
  // "+.5" and "7." read, while a bare "." or "1e" is refused. 1e400 overflows a double and is
  // refused, while 1e-400 underflows to 0 and is kept. A trailing "!" comment is dropped before
  // the fields are read.
  const Case cases[] = {
      {"1 +.5 -2E-3 7.", true, {1, 0.5, -0.002, 7}},
      {"1,2.5e+2", true, {1, 250}},
      {"1 inf 0", false, {}},
      {"1 -Infinity 0", false, {}},
      {"1 nan 0", false, {}},
      {"1 0x1p3 0", false, {}},
      {"1 . 0", false, {}},
      {"1 1e 0", false, {}},
      {"1 1e400 0", false, {}},
      {"1 1e-400", true, {1, 0}},
      {"2 0.5 ! note", true, {2, 0.5}},
  };
  for (const Case& c : cases) {
    std::vector<double> v;
    EXPECT_EQ(parseFloatFields(c.line, &v), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(v, c.values) << c.line;
    }
  }
}

TEST(Touchstone, Extensions) {
  struct Case {
    const char* path;
    int ports;
  };
  // The extension comes from the last "." of the final path element, in any case. A dot in a
  // folder name, ".txt" after ".s2p", a folder named with ".s2p", and a name without a dot all
  // give 0.
  const std::vector<Case> cases = {
      {"x.s1p", 1}, {"x.S2P", 2}, {"/a.b/x.s3p", 3}, {"C:\\m\\x.s4p", 4}, {"x.s5p", 0},
      {"x.snp", 0}, {"s2p", 0},   {"x.s2p.txt", 0},  {"/d.s2p/file", 0},  {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(touchstonePorts(c.path), c.ports) << c.path;
    EXPECT_EQ(isTouchstonePath(c.path), c.ports > 0) << c.path;
  }
  // The extension is checked before the content, so valid 2-port text under these names still
  // fails.
  for (const char* p : {"x.s5p", "x.snp", "x.txt"}) {
    auto r = ParseTouchstoneBytes(p, kTwoPortExample);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message(), "not a touchstone extension") << p;
  }
  // A read error reaches the caller unchanged, and its message names the path.
  auto missing = ParseTouchstoneFile("/nonexistent/corvalen/x.s2p");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("/nonexistent/corvalen/x.s2p"));
}

// One 1-port point per MHz from 1 to n, with magnitude 0.5 and an angle equal to the frequency.
// Row i therefore reads "i | i·1e6 | 0.5∠i.00°".
std::string manyPoints(int n) {
  std::string s = "# MHz S MA R 50\n";
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + " 0.5 " + std::to_string(i) + "\n";
  return s;
}

TEST(Touchstone, PreviewShowsFortyPoints) {
  TouchstoneFile f = mustParse("m.s1p", manyPoints(41));
  const std::string md = touchstoneToMarkdown(f);
  // Point 40 is the preview's last row. Point 41 is counted in the closing line: 30 characters
  // including the blank line before it.
  EXPECT_THAT(md, HasSubstr("| 40 | 4e+07 | 0.5∠40.00° | \n"));
  EXPECT_EQ(md.find("| 41 |"), std::string::npos);
  EXPECT_EQ(md.substr(md.size() - 30), "\n\n_(1 more points not shown)_\n");

  // The full Markdown has every point with the table's columns, and 20·log10(0.5) gives the -6.02
  // dB.
  const std::string full = touchstoneToMarkdownFull(f);
  EXPECT_THAT(full, HasSubstr("| 41 | 4.1e+07 | 0.5 | 41 | -6.020599913279624 |"));
  EXPECT_EQ(touchstoneDataTable(f).Rows.size(), 41u);
  size_t rows = 0;
  // Each table line follows a newline, while the heading lines start with "#" or a word. The count
  // is therefore header, delimiter and 41 rows.
  for (size_t i = full.find("\n| "); i != std::string::npos; i = full.find("\n| ", i + 1)) ++rows;
  EXPECT_EQ(rows, 2u + 41u);  // header, delimiter, one per point

  // At exactly 40 points nothing is left over, so no closing line is written.
  EXPECT_EQ(touchstoneToMarkdown(mustParse("m.s1p", manyPoints(40))).find("more points"), std::string::npos);
}

TEST(Touchstone, FullMarkdownHead) {
  // For 0.5 at 0°: return loss 6.02 dB, VSWR 1.5/0.5 = 3, and impedance 50·1.5/0.5 = 150 + 0j.
  // Full rows end in "|" while the delimiter row ends in "| ".
  TouchstoneFile f = mustParse("/x/one.s1p", "# GHz S MA R 50\n1 0.5 0\n");
  EXPECT_EQ(touchstoneToMarkdownFull(f),
            "# Touchstone one.s1p\n\n"
            "Ports: 1 | Format: S MA | Reference: 50.00 Ω | Frequency unit: GHZ\n\n"
            "| freq_file | freq_hz | S11_mag | S11_ang_deg | S11_mag_db | S11_return_loss_db | S11_vswr | "
            "S11_R_ohm | S11_X_ohm |\n"
            "| --- | --- | --- | --- | --- | --- | --- | --- | --- | \n"
            "| 1 | 1e+09 | 0.5 | 0 | -6.020599913279624 | 6.020599913279624 | 3 | 150 | 0 |\n");
}

class TouchstoneFiles : public ::testing::Test {
 protected:
  // Writes into the fixture's temporary folder. A write failure is non-fatal, so the test goes on
  // and fails at the parse.
  std::string write(const std::string& name, const std::string& data) {
    const std::string p = dir_.Join(name);
    EXPECT_TRUE(platform::WriteFile(p, data).ok());
    return p;
  }
  platform::TempDir dir_{"touchstone-test"};
};

TEST_F(TouchstoneFiles, SummaryRows) {
  // one.s1p lists its frequencies out of order, and bad.s2p stops a 2-port line after two numbers.
  const std::string one = write("one.s1p", "# GHz S MA R 50\n2 0.5 0\n1 0.1 0\n3 0.9 0\n");
  const std::string two = write("two.s2p", kTwoPortExample);
  const std::string bad = write("bad.s2p", "# GHz S MA R 50\n1 0.9 -10\n");
  const std::string none = write("none.s1p", "# GHz S MA R 50\n");
  const std::string wrongExt = write("x.s5p", kTwoPortExample);
  // f_min and f_max are the lowest and highest frequency. Worst RL is the smallest return loss,
  // 0.9 giving 0.92 dB. Peak gain is the largest gain: -Inf for a file without one (1 port), and
  // -13.98 dB for two.s2p, where S12 beats S21. A file that fails shows its error in the worst-RL
  // column. none.s1p, with no points, gets no row.
  const std::string summary = touchstoneSummaryRows({one, two, bad, none, wrongExt});
  EXPECT_EQ(summary,
            "| file | ports | f_min | f_max | points | worst RL | peak gain |\n"
            "| --- | --- | --- | --- | --- | --- | --- |\n"
            // Lowest and highest frequency; the worst match is the smallest return loss (0.9).
            "| one.s1p | 1 | 1e+09 | 3e+09 | 3 | 0.92 dB | -Inf dB |\n"
            "| two.s2p | 2 | 1e+09 | 1e+09 | 1 | 0.92 dB | -13.98 dB |\n"
            "| bad.s2p | - | - | - | - | incomplete data at frequency 1 on line 2 (2 of 8 numbers) | - |\n"
            "| x.s5p | - | - | - | - | not a touchstone extension | - |\n");
}

TEST_F(TouchstoneFiles, SummaryWithoutReturnLoss) {
  // Every reflection is 0, so no return loss was computed: the worst RL shows 0.00.
  const std::string p = write("z.s1p", "# GHz S MA R 50\n1 0 0\n");
  EXPECT_THAT(touchstoneSummaryRows({p}),
              HasSubstr("| z.s1p | 1 | 1e+09 | 1e+09 | 1 | 0.00 dB | -Inf dB |\n"));
}

TEST_F(TouchstoneFiles, ParseOutput) {
  const std::string p = write("dev.s2p", kTwoPortExample);
  // Both raw-text choices must give the same record except for raw_text.
  for (bool includeRaw : {false, true}) {
    auto out = buildTouchstoneParseOutput(p, includeRaw);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->status, "ok");
    EXPECT_EQ(out->method, "touchstone");
    EXPECT_EQ(out->document_type, "touchstone");
    EXPECT_EQ(out->path, p);
    // fields hold only the document type and the point count, as text.
    EXPECT_EQ(out->fields,
              (std::map<std::string, std::string>{{"document_type", "touchstone"}, {"points", "1"}}));
    // The page text and the single table block both equal the preview of the same file parsed
    // again.
    const std::string preview = touchstoneToMarkdown(*ParseTouchstoneFile(p));
    ASSERT_EQ(out->pages.size(), 1u);
    EXPECT_EQ(out->pages[0].number, 1);
    EXPECT_EQ(out->pages[0].text, preview);
    ASSERT_EQ(out->text_blocks.size(), 1u);
    EXPECT_EQ(out->text_blocks[0].page, 1);
    EXPECT_EQ(out->text_blocks[0].type, "table");
    EXPECT_EQ(out->text_blocks[0].text, preview);
    ASSERT_EQ(out->tables.size(), 1u);
    EXPECT_EQ(out->tables[0].ToJSON()["name"], "measurements");
    EXPECT_EQ(out->tables[0].ToJSON()["rows"].size(), 1u);
    EXPECT_TRUE(out->warnings.empty());
    EXPECT_TRUE(out->notes.empty());
    EXPECT_TRUE(out->entities.empty());
    // raw_text is the full Markdown only when asked for; otherwise it is empty.
    if (includeRaw) {
      EXPECT_EQ(out->raw_text, touchstoneToMarkdownFull(*ParseTouchstoneFile(p)));
    } else {
      EXPECT_EQ(out->raw_text, "");
    }
  }
  // "1 0.5 0" is 2 of 32 numbers for four ports. The message has no line number, unlike the
  // one-line form for one and two ports.
  auto bad = buildTouchstoneParseOutput(write("bad.s4p", "# GHz S MA R 50\n1 0.5 0\n"), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "incomplete data at frequency 1");
}

TEST(Touchstone, CorpusFiles) {
  struct Case {
    const char* file;
    int ports;
    size_t points;
    const char* unit;
    const char* format;
    double firstHz;
  };
  // Port count, point count, unit, format and first frequency of each corpus file. The ind file is
  // in HZ, so its first frequency of 1e9 Hz is the number as written.
  const std::vector<Case> cases = {
      {"skrf-data__ind.s2p", 2, 10, "HZ", "MA", 1e9},
      {"skrf-data__ntwk1.s2p", 2, 91, "GHZ", "RI", 1e9},
      {"skrf-data__ro_1.s1p", 1, 201, "GHZ", "RI", 500e9},
      {"skrf-data__short.s1p", 1, 201, "GHZ", "RI", 75e9},
      {"skrf-data__tee.s3p", 3, 201, "GHZ", "RI", 330e9},
      {"skrf-data__wr2p2_line1.s2p", 2, 101, "GHZ", "RI", 330e9},
  };
  const std::filesystem::path dir = std::filesystem::path(CORVALEN_CORPUS_DIR) / "touchstone";
  for (const Case& c : cases) {
    auto f = ParseTouchstoneFile((dir / c.file).string());
    ASSERT_TRUE(f.ok()) << c.file << ": " << f.error().message();
    EXPECT_EQ(f->Ports, c.ports) << c.file;
    EXPECT_EQ(f->Points.size(), c.points) << c.file;
    EXPECT_EQ(f->FreqUnit, c.unit) << c.file;
    EXPECT_EQ(f->Format, c.format) << c.file;
    EXPECT_EQ(f->RefOhms, 50) << c.file;
    EXPECT_FALSE(f->Comments.empty()) << c.file;
    ASSERT_FALSE(f->Points.empty());
    // The tolerance is relative, 1e-12 of the frequency, because scaling by the unit multiplies in
    // floating point.
    EXPECT_NEAR(f->Points[0].FreqHz, c.firstHz, c.firstHz * 1e-12) << c.file;
    // Every point holds ports² values, 9 for three ports.
    EXPECT_EQ(f->Points[0].Params.size(), static_cast<size_t>(c.ports * c.ports)) << c.file;
    EXPECT_EQ(touchstoneDataTable(*f).Rows.size(), c.points) << c.file;
  }
  // A short circuit reflects everything: |S11| = 1 at 180 degrees, impedance 0.
  auto s = ParseTouchstoneFile((dir / "skrf-data__short.s1p").string());
  ASSERT_TRUE(s.ok());
  // Γ = −1 makes 1 + Γ = 0, so the impedance is 0, while 1 − Γ = 2 stays clear of the 1e-12 bound.
  const TouchstonePoint& p = s->Points[0];
  EXPECT_NEAR(p.Params.at("S11").Mag, 1, 1e-12);
  EXPECT_NEAR(p.Params.at("S11").AngleDeg, 180, 1e-12);
  EXPECT_NEAR(std::abs(p.Impendance.at("S11")), 0, 1e-9);
  // The tee's first line holds S11 S12 S13 (row by row for three ports).
  auto tee = ParseTouchstoneFile((dir / "skrf-data__tee.s3p").string());
  ASSERT_TRUE(tee.ok());
  EXPECT_NEAR(tee->Points[0].Params.at("S11").Real, -0.333333333333, 1e-12);
  EXPECT_NEAR(tee->Points[0].Params.at("S12").Real, 0.666666666667, 1e-12);
}

// The answer is written straight from the points; it must be byte for byte what the record
// held whole as JSON gives, for every corpus file, each port count and format, and both raw
// text choices.
TEST_F(TouchstoneFiles, AnswerWrittenFromThePointsIsTheWholeRecordsJSON) {
  std::vector<std::string> paths;
  const std::filesystem::path dir = std::filesystem::path(CORVALEN_CORPUS_DIR) / "touchstone";
  // Every file in the corpus folder is listed. The three written here add DB values at 75 Ω with a
  // point of zeros, Z parameters in RI, and a 3-port file without points.
  for (const auto& e : std::filesystem::directory_iterator(dir)) paths.push_back(e.path().string());
  paths.push_back(write("db.s2p", "# GHz S DB R 75\n1 -3 10 -20 5 -20 5 -1 -170\n2 0 0 0 0 0 0 0 0\n"));
  paths.push_back(write("z.s1p", "# MHz Z RI R 50\n1 1 0\n2 0 0\n3 -1 0\n4 0.3 -0.4\n"));
  paths.push_back(write("none.s3p", "# GHz S MA R 50\n"));
  // At least six corpus files must be found besides the three written here, so an empty corpus
  // folder fails here instead of passing on three files.
  ASSERT_GE(paths.size(), 9u);
  for (const std::string& p : paths) {
    for (bool includeRaw : {false, true}) {
      auto out = buildTouchstoneParseOutput(p, includeRaw);
      ASSERT_TRUE(out.ok()) << p << ": " << out.error().message();
      // MarshalIndent writes the answer from the points, while ToJSON builds the whole record as
      // values; the two must match byte for byte.
      EXPECT_EQ(out->MarshalIndent(), platform::json::MarshalIndent(out->ToJSON())) << p;
      ASSERT_EQ(out->tables.size(), 1u);
      EXPECT_EQ(platform::json::Marshal(out->tables[0].ToJSON()),
                platform::json::Marshal(touchstoneDataTable(*ParseTouchstoneFile(p)).ToJSON()))
          << p;
    }
  }
}

// A million points (a 40 MB file) parse and answer within a cap of a few times the answer's
// own size: the points are held as their numbers, and the table's text is made as it is
// written. A forked child runs it under an address-space cap.
TEST_F(TouchstoneFiles, AMillionPointsAnswerUnderAMemoryCap) {
  constexpr size_t kPoints = 1000000;
  // The second and third numbers always have six digits after "0." and "-0.", since 100000 + i %
  // 899999 stays within 100000 to 999998.
  std::string data = "# MHz S RI R 50\n";
  data.reserve(kPoints * 40);
  for (size_t i = 1; i <= kPoints; ++i) {
    data += std::to_string(i) + " 0." + std::to_string(100000 + i % 899999) + " -0." +
            std::to_string(200000 + i % 799999) + "\n";
  }
  const std::string path = write("million.s1p", data);
  // Assigning an empty string frees the text before the fork, so the child does not carry it under
  // its cap.
  data = std::string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, RLIMIT_AS caps the address space at 900 MiB. A parse failure exits 2, an answer
  // without the point count or the closing field exits 4, bad_alloc exits 5, and a complete answer
  // exits 0. _exit leaves without running the test framework's exit work in the child.
  if (pid == 0) {
    // The answer of these points is about 270 MB; the cap leaves room for it and the points,
    // never for the table held as values (more than 2 GB).
    struct rlimit lim {
      rlim_t{900} << 20, rlim_t{900} << 20
    };
    ::setrlimit(RLIMIT_AS, &lim);
    int code = 3;
    try {
      auto out = buildTouchstoneParseOutput(path, false);
      if (!out.ok()) ::_exit(2);
      // The answer is the indented JSON written from the points. Finding the point count and the
      // final field shows it was written to the end.
      const std::string answer = out->MarshalIndent();
      const bool whole = answer.find("\"points\": \"1000000\"") != std::string::npos &&
                         answer.ends_with("\"document_type\": \"touchstone\"\n}");
      code = whole ? 0 : 4;
    } catch (const std::bad_alloc&) {
      code = 5;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal fails here with the signal number. One such case is an abort from an
  // exception other than bad_alloc.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: parse failed, 4: answer incomplete, 5: out of memory";
}

}  // namespace
}  // namespace tools::extract
