/*
 * Exercises the five clinical tools end to end by sending each call through a newly built
 * registry, so every case checks the registered tool name, the argument handling and the exact
 * output or error text together. The vital-sign tests cover where the grade changes at the limits,
 * unit conversion, blood-pressure pairs and refusals by name. The medication tests cover how lists
 * split, brand and class matching, and names the table does not know. The anonymize tests fix the
 * header, the note and the replacement tags. The encryption test depends on the process
 * environment, so it unsets both key variables before and after it runs. The audit test changes
 * the working folder and returns to the old one before it checks the results.
 */
#include "internal/tools/agent/clinical.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "internal/platform/base64.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/regex.h"
#include "internal/tools/registry.h"

namespace tools::agent {
namespace {

// Each call builds a new registry and moves the arguments into Dispatch. The result's success,
// output and error fields are what every test compares.
base::ToolResult run(const char* tool, base::ToolArgs args) {
  return NewRegistry()->Dispatch(tool, std::move(args));
}

// A valid 64-hex-digit key whose second half is upper case, so a working round trip shows the key
// is read in either case. kOtherKey is a second valid key, used only to make decryption fail.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const std::string kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Fixes where the heart-rate grades change: 40 is a warning but 39.9 is critical, so only values
// below 40 are critical. 100 is normal but 100.1 is a warning, so the normal range includes its
// upper limit.
TEST(VitalsCheck, Classes) {
  struct Case {
    base::ToolArgs args;
    std::string want;
  };
  // Each output is a summary line with the checked, normal, warning and critical counts, then one
  // line per vital with one decimal place. "98.6 F" is read by its leading number. A numeric 0
  // saturation is graded, not dropped. In the last case the empty temperature text is skipped
  // rather than refused, so only two vitals are counted.
  const Case cases[] = {
      {{{"heart_rate", 40}},
       "[1 vitals checked: 0 normal, 1 warnings, 0 critical]\nHeart Rate: 40.0 BPM — ⚠️ WARNING "
       "(normal: "
       "60–100)"},
      {{{"heart_rate", 39.9}},
       "[1 vitals checked: 0 normal, 0 warnings, 1 critical]\nHeart Rate: 39.9 BPM — 🚨 CRITICAL (normal: "
       "60–100)"},
      {{{"heart_rate", 100}},
       "[1 vitals checked: 1 normal, 0 warnings, 0 critical]\nHeart Rate: 100.0 BPM — ✅ NORMAL (normal: "
       "60–100)"},
      {{{"heart_rate", 100.1}},
       "[1 vitals checked: 0 normal, 1 warnings, 0 critical]\nHeart Rate: 100.1 BPM — ⚠️ WARNING "
       "(normal: "
       "60–100)"},
      {{{"temperature", "98.6 F"}},
       "[1 vitals checked: 1 normal, 0 warnings, 0 critical]\nTemperature: 98.6 °F — ✅ NORMAL (normal: "
       "97–100)"},
      {{{"o2_saturation", 0}},
       "[1 vitals checked: 0 normal, 0 warnings, 1 critical]\nO2 Saturation: 0.0 % — 🚨 CRITICAL (normal: "
       "95–100)"},
      {{{"systolic_bp", "150"}, {"diastolic_bp", 70}, {"temperature", ""}},
       "[2 vitals checked: 1 normal, 1 warnings, 0 critical]\nSystolic BP: 150.0 mmHg — ⚠️ WARNING "
       "(normal: 90–140)\n"
       "Diastolic BP: 70.0 mmHg — ✅ NORMAL (normal: 60–90)"},
  };
  // The table has no case labels, so args.dump() in each message identifies the failing case.
  for (const Case& c : cases) {
    base::ToolResult r = run("vitals_check", c.args);
    EXPECT_TRUE(r.success) << c.args.dump();
    EXPECT_EQ(r.output, c.want) << c.args.dump();
  }
  // An unknown argument name, a blank string, a null and an empty object each leave nothing to
  // grade. All four give the same error rather than an empty report.
  for (base::ToolArgs args : {base::ToolArgs{{"pulse", 80}}, base::ToolArgs{{"heart_rate", " "}},
                              base::ToolArgs{{"heart_rate", nullptr}}, base::ToolArgs::object()}) {
    base::ToolResult r = run("vitals_check", args);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "no valid vital signs provided") << args.dump();
  }
  // The range table holds exactly seven vitals, so adding or removing one must also change this
  // count.
  EXPECT_EQ(vitalRanges().size(), 7u);
}

// A reading in another unit is converted; one in a unit the check does not read, or one no body
// can have, is refused by name and never graded, while the others are.
TEST(VitalsCheck, UnitsAndImpossibleValues) {
  struct Case {
    base::ToolArgs args;
    std::string want;
  };
  // Celsius converts as C × 9/5 + 32: 37.0 gives 98.6 and 39.5 gives 103.1. mmol/L glucose is
  // multiplied by 18, so 5.5 gives 99.0 mg/dL. A "120/80" pair fills both sides from either
  // argument, and a side given twice with the same value is counted once. A fractional saturation
  // such as 0.97 is read as 97 percent.
  const Case converted[] = {
      {{{"temperature", "37.0 C"}},
       "[1 vitals checked: 1 normal, 0 warnings, 0 critical]\nTemperature: 98.6 °F — ✅ NORMAL (normal: "
       "97–100)"},
      {{{"temperature", "39.5°C"}},
       "[1 vitals checked: 0 normal, 1 warnings, 0 critical]\nTemperature: 103.1 °F — ⚠️ WARNING "
       "(normal: "
       "97–100)"},
      {{{"blood_glucose", "5.5 mmol/L"}},
       "[1 vitals checked: 1 normal, 0 warnings, 0 critical]\nBlood Glucose: 99.0 mg/dL — ✅ NORMAL (normal: "
       "70–140)"},
      {{{"systolic_bp", "120/80"}, {"diastolic_bp", "120/80 mmHg"}},
       "[2 vitals checked: 2 normal, 0 warnings, 0 critical]\nSystolic BP: 120.0 mmHg — ✅ NORMAL (normal: "
       "90–140)\nDiastolic BP: 80.0 mmHg — ✅ NORMAL (normal: 60–90)"},
      // A pressure written whole for one side is both sides' reading.
      {{{"systolic_bp", "120/130"}},
       "[2 vitals checked: 1 normal, 0 warnings, 1 critical]\nSystolic BP: 120.0 mmHg — ✅ NORMAL (normal: "
       "90–140)\nDiastolic BP: 130.0 mmHg — 🚨 CRITICAL (normal: 60–90)"},
      {{{"diastolic_bp", "180/95"}},
       "[2 vitals checked: 0 normal, 2 warnings, 0 critical]\nSystolic BP: 180.0 mmHg — ⚠️ WARNING "
       "(normal: "
       "90–140)\nDiastolic BP: 95.0 mmHg — ⚠️ WARNING (normal: 60–90)"},
      {{{"systolic_bp", "120/80"}, {"diastolic_bp", 80}},
       "[2 vitals checked: 2 normal, 0 warnings, 0 critical]\nSystolic BP: 120.0 mmHg — ✅ NORMAL (normal: "
       "90–140)\nDiastolic BP: 80.0 mmHg — ✅ NORMAL (normal: 60–90)"},
      {{{"temperature", "98.6°"}},
       "[1 vitals checked: 1 normal, 0 warnings, 0 critical]\nTemperature: 98.6 °F — ✅ NORMAL (normal: "
       "97–100)"},
      {{{"heart_rate", "72 bpm"}},
       "[1 vitals checked: 1 normal, 0 warnings, 0 critical]\nHeart Rate: 72.0 BPM — ✅ NORMAL (normal: "
       "60–100)"},
      // A zero written as text is graded as the number zero is, never dropped.
      {{{"heart_rate", "0"}},
       "[1 vitals checked: 0 normal, 0 warnings, 1 critical]\nHeart Rate: 0.0 BPM — 🚨 CRITICAL (normal: "
       "60–100)"},
      {{{"o2_saturation", "0"}},
       "[1 vitals checked: 0 normal, 0 warnings, 1 critical]\nO2 Saturation: 0.0 % — 🚨 CRITICAL (normal: "
       "95–100)"},
      // An oxygen saturation written as a fraction is a percentage.
      {{{"o2_saturation", "0.97"}},
       "[1 vitals checked: 1 normal, 0 warnings, 0 critical]\nO2 Saturation: 97.0 % — ✅ NORMAL (normal: "
       "95–100)"},
      {{{"o2_saturation", 0.88}},
       "[1 vitals checked: 0 normal, 0 warnings, 1 critical]\nO2 Saturation: 88.0 % — 🚨 CRITICAL (normal: "
       "95–100)"},
  };
  // r.error is printed on failure so that an unexpected refusal shows its reason.
  for (const Case& c : converted) {
    base::ToolResult r = run("vitals_check", c.args);
    EXPECT_TRUE(r.success) << c.args.dump() << r.error;
    EXPECT_EQ(r.output, c.want) << c.args.dump();
  }
  // Refusals go in error and quote a text reading exactly as written; numbers are shown with one
  // decimal. The Unicode minus in "−50" is read as a sign, because the error is the range one and
  // not "not a reading". A bare 37 is treated as Fahrenheit and refused against 50–120, not
  // converted from Celsius. In "120/400" the impossible diastolic side stops the valid systolic
  // side from being graded as well.
  const Case refused[] = {
      {{{"heart_rate", -50}},
       "1 vital not checked: Heart Rate -50.0: not a value a body can have (possible: 0–350 BPM)"},
      {{{"heart_rate", "−50"}},
       "1 vital not checked: Heart Rate \"−50\": not a value a body can have (possible: 0–350 BPM)"},
      {{{"o2_saturation", "150 %"}},
       "1 vital not checked: O2 Saturation \"150 %\": not a value a body can have (possible: 0–100 %)"},
      {{{"temperature", "310 K"}},
       "1 vital not checked: Temperature \"310 K\": the unit is not one this check reads (give °F or °C)"},
      {{{"blood_glucose", "5.5 g/L"}},
       "1 vital not checked: Blood Glucose \"5.5 g/L\": the unit is not one this check reads (give mg/dL or "
       "mmol/L)"},
      {{{"temperature", 37}},
       "1 vital not checked: Temperature 37.0: not a value a body can have (possible: 50–120 °F)"},
      // A text without a number is refused by name, not dropped.
      {{{"heart_rate", "abc"}}, "1 vital not checked: Heart Rate \"abc\": not a reading (give a number)"},
      {{{"heart_rate", "NaN"}}, "1 vital not checked: Heart Rate \"NaN\": not a reading (give a number)"},
      {{{"systolic_bp", "120/400"}},
       "1 vital not checked: Diastolic BP \"120/400\": not a value a body can have (possible: 0–250 mmHg)"},
  };
  // When every vital given is refused, output must be empty: there is no report with a zero count.
  for (const Case& c : refused) {
    base::ToolResult r = run("vitals_check", c.args);
    EXPECT_FALSE(r.success) << c.args.dump();
    EXPECT_EQ(r.error, c.want) << c.args.dump();
    EXPECT_EQ(r.output, "");
  }
  // One side given twice with two values is graded on neither; the other side still is.
  base::ToolResult twice = run("vitals_check", {{"systolic_bp", "120/130"}, {"diastolic_bp", 80}});
  // The diastolic value appears as 130 inside systolic_bp and as 80 on its own. That side is
  // refused, but the systolic side is still graded into output. So a refusal can carry a partial
  // report.
  EXPECT_FALSE(twice.success);
  EXPECT_EQ(twice.error,
            "1 vital not checked: Diastolic BP: given as 130 in systolic_bp \"120/130\" and as 80 in "
            "diastolic_bp 80 (give one reading)");
  EXPECT_EQ(
      twice.output,
      "[1 vitals checked: 1 normal, 0 warnings, 0 critical]\nSystolic BP: 120.0 mmHg — ✅ NORMAL (normal: "
      "90–140)");
  // The others are still graded, in the output of the refusal.
  base::ToolResult mixed = run("vitals_check", {{"heart_rate", 72}, {"o2_saturation", 150}});
  // A valid heart rate is graded next to a refused saturation. Callers must read output even when
  // success is false.
  EXPECT_FALSE(mixed.success);
  EXPECT_EQ(mixed.error,
            "1 vital not checked: O2 Saturation 150.0: not a value a body can have (possible: 0–100 %)");
  EXPECT_EQ(mixed.output,
            "[1 vitals checked: 1 normal, 0 warnings, 0 critical]\nHeart Rate: 72.0 BPM — ✅ NORMAL (normal: "
            "60–100)");
}

// A reading that cannot be what it says is refused by name, never graded or dropped: a glucose
// without a unit below any value a living body has (a reading in mmol/L), and a reading given as
// a list, a truth value or an object.
TEST(VitalsCheck, UnitlessGlucoseAndReadingsOfAnotherKind) {
  struct Case {
    base::ToolArgs args;
    bool ok;
    std::string want;  // the error, or the output's first line
  };
  // Without a unit, values below 10 are refused because no body has them in mg/dL. Values whose
  // mmol/L reading (value × 18: 12 gives 216, 22 gives 396) is also plausible are refused as
  // ambiguous. 34, 45 and 90 are taken as mg/dL and graded. With an explicit unit, 5 mg/dL fails
  // the 10–3000 range instead. A list, a bool or an object is refused by naming its kind.
  const Case cases[] = {
      {{{"blood_glucose", "5.5"}},
       false,
       "1 vital not checked: Blood Glucose \"5.5\": no unit, and no body has 5.5 mg/dL (give mg/dL or "
       "mmol/L)"},
      {{{"blood_glucose", 5.5}},
       false,
       "1 vital not checked: Blood Glucose 5.5: no unit, and no body has 5.5 mg/dL (give mg/dL or mmol/L)"},
      {{{"blood_glucose", "9.9"}},
       false,
       "1 vital not checked: Blood Glucose \"9.9\": no unit, and no body has 9.9 mg/dL (give mg/dL or "
       "mmol/L)"},
      {{{"blood_glucose", "5 mg/dL"}},
       false,
       "1 vital not checked: Blood Glucose \"5 mg/dL\": not a value a body can have (possible: 10–3000 "
       "mg/dL)"},
      {{{"blood_glucose", "5.5 mmol/L"}}, true, "Blood Glucose: 99.0 mg/dL — ✅ NORMAL (normal: 70–140)"},
      {{{"blood_glucose", "90"}}, true, "Blood Glucose: 90.0 mg/dL — ✅ NORMAL (normal: 70–140)"},
      {{{"blood_glucose", 45}}, true, "Blood Glucose: 45.0 mg/dL — 🚨 CRITICAL (normal: 70–140)"},
      // A number that is a glucose in mmol/L as well as in mg/dL is not graded on a guess.
      {{{"blood_glucose", "12"}},
       false,
       "1 vital not checked: Blood Glucose \"12\": no unit, and 12 reads as a glucose in mmol/L (216 mg/dL) "
       "as "
       "well as in mg/dL (give mg/dL or mmol/L)"},
      {{{"blood_glucose", 22}},
       false,
       "1 vital not checked: Blood Glucose 22.0: no unit, and 22 reads as a glucose in mmol/L (396 mg/dL) as "
       "well as in mg/dL (give mg/dL or mmol/L)"},
      {{{"blood_glucose", "12 mmol/L"}},
       true,
       "Blood Glucose: 216.0 mg/dL — ⚠️ WARNING (normal: 70–140)"},
      {{{"blood_glucose", "34"}}, true, "Blood Glucose: 34.0 mg/dL — 🚨 CRITICAL (normal: 70–140)"},
      {{{"heart_rate", base::ToolArgs::array({72})}},
       false,
       "1 vital not checked: Heart Rate given as a list: not a reading (give a number)"},
      {{{"heart_rate", true}},
       false,
       "1 vital not checked: Heart Rate given as a truth value: not a reading (give a number)"},
      {{{"heart_rate", base::ToolArgs{{"value", 72}}}},
       false,
       "1 vital not checked: Heart Rate given as an object: not a reading (give a number)"},
      {{{"temperature", false}},
       false,
       "1 vital not checked: Temperature given as a truth value: not a reading (give a number)"},
  };
  // Successful cases compare only the vital's own line, found by skipping past the first newline
  // after the summary.
  for (const Case& c : cases) {
    base::ToolResult r = run("vitals_check", c.args);
    EXPECT_EQ(r.success, c.ok) << c.args.dump() << r.error;
    if (c.ok) {
      EXPECT_EQ(r.output.substr(r.output.find('\n') + 1), c.want) << c.args.dump();
    } else {
      EXPECT_EQ(r.error, c.want) << c.args.dump();
    }
  }
}

// A name the check does not know is said by name, and a list holding one never reads as free of
// interactions; lists split at commas, semicolons, line ends and "and".
TEST(MedicationCheck, NamesItDoesNotKnowAreSaid) {
  struct Case {
    std::string meds;
    bool ok;
    std::string error;
    std::string output;  // the first line of the output
  };
  // The suffix each unknown name gets. Several unknown names are joined with "; " in the order
  // they are listed.
  const std::string dontKnow = " is not a name this check knows; give its generic name";
  // Brand names of the PDE5 inhibitors and nitrates map to the table's generic names, but other
  // brands are unknown. An unknown name makes success false while pairs among the known names are
  // still reported, and the summary then says how many names were checked. "aspirin-warfarin
  // combo" yields both drugs. Lists split at "and" in any case, at ";", and at LF or CRLF line
  // ends, and a trailing line end adds no name.
  const Case cases[] = {
      // Every nitrate with every PDE5 inhibitor, by generic or brand name.
      {"Viagra, nitroglycerin", true, "", "[1 interactions found (1 high severity)]"},
      {"sildenafil, isosorbide mononitrate", true, "", "[1 interactions found (1 high severity)]"},
      {"tadalafil, Imdur", true, "", "[1 interactions found (1 high severity)]"},
      {"Cialis, isosorbide dinitrate", true, "", "[1 interactions found (1 high severity)]"},
      {"Coumadin, Advil", false, "Coumadin" + dontKnow + "; Advil" + dontKnow,
       "[0 of 2 medications checked, no interaction found among those]"},
      {"Lipitor, Biaxin", false, "Lipitor" + dontKnow + "; Biaxin" + dontKnow,
       "[0 of 2 medications checked, no interaction found among those]"},
      {"Plavix, Prilosec", false, "Plavix" + dontKnow + "; Prilosec" + dontKnow,
       "[0 of 2 medications checked, no interaction found among those]"},
      {"candesartan, warfarin", false, "candesartan" + dontKnow,
       "[1 of 2 medications checked, no interaction found among those]"},
      {"aspirin-warfarin combo, vitamin d", false, "vitamin d" + dontKnow,
       "[1 interactions found (1 high severity)]"},
      // The international names of the table's drugs are read as them.
      {"warfarin, paracetamol", true, "", "[1 interactions found (0 high severity)]"},
      {"sildenafil, glyceryl trinitrate", true, "", "[1 interactions found (1 high severity)]"},
      {"warfarin and aspirin", true, "", "[1 interactions found (1 high severity)]"},
      {"Warfarin AND aspirin", true, "", "[1 interactions found (1 high severity)]"},
      {"warfarin; aspirin", true, "", "[1 interactions found (1 high severity)]"},
      {"warfarin\naspirin", true, "", "[1 interactions found (1 high severity)]"},
      {"warfarin\r\naspirin\n", true, "", "[1 interactions found (1 high severity)]"},
      {"metformin, lisinopril", true, "", "[2 medications checked, no known interactions found]"},
  };
  // Only the first output line is compared. A failing case must also never contain the all-clear
  // phrase, so a list with an unknown name cannot read as free of interactions.
  for (const Case& c : cases) {
    base::ToolResult r = run("medication_check", {{"medications", c.meds}});
    EXPECT_EQ(r.success, c.ok) << c.meds;
    EXPECT_EQ(r.error, c.error) << c.meds;
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.output) << c.meds;
    if (!c.ok) {
      EXPECT_EQ(r.output.find("no known interactions"), std::string::npos) << c.meds;
    }
  }
}

TEST(MedicationCheck, Cases) {
  struct Case {
    std::string meds;
    bool ok;
    std::string want;
  };
  // The high-severity line is printed first even though ibuprofen is listed last. Dose text such
  // as "81mg" is dropped. Names print lower-cased as given, not as the table's class name. A pair
  // prints opioid first even when the benzodiazepine is listed first. A single name, or a list of
  // empty items, succeeds with the one-medication message, while an empty string is an error.
  const Case cases[] = {
      {"Warfarin, Aspirin 81mg", true,
       "[1 interactions found (1 high severity)]\n🚨 [HIGH] warfarin + aspirin: Increased bleeding risk — "
       "combined "
       "anticoagulant/antiplatelet effect"},
      {"aspirin-warfarin combo, potassium", true,
       "[1 interactions found (1 high severity)]\n🚨 [HIGH] warfarin + aspirin: Increased bleeding risk — "
       "combined "
       "anticoagulant/antiplatelet effect"},
      {"warfarin, acetaminophen, ibuprofen", true,
       "[2 interactions found (1 high severity)]\n🚨 [HIGH] warfarin + ibuprofen: Increased bleeding risk — "
       "NSAIDs "
       "potentiate warfarin\n⚠️ [MODERATE] warfarin + acetaminophen: High-dose acetaminophen may "
       "increase "
       "INR"},
      // A row for a drug class matches the class's common members.
      {"oxycodone, lorazepam", true,
       "[1 interactions found (1 high severity)]\n🚨 [HIGH] oxycodone + lorazepam: Opioid + "
       "benzodiazepine — respiratory depression, FDA black box warning"},
      {"Hydrocodone 5mg, Klonopin", true,
       "[1 interactions found (1 high severity)]\n🚨 [HIGH] hydrocodone + klonopin: Opioid + "
       "benzodiazepine — respiratory depression, FDA black box warning"},
      // One pair is one line, whichever order the names come in.
      {"morphine, diazepam", true,
       "[1 interactions found (1 high severity)]\n🚨 [HIGH] morphine + diazepam: Opioid + "
       "benzodiazepine — respiratory depression, FDA black box warning"},
      {"Xanax, Percocet", true,
       "[1 interactions found (1 high severity)]\n🚨 [HIGH] percocet + xanax: Opioid + "
       "benzodiazepine — respiratory depression, FDA black box warning"},
      {"warfarin", true, "Only 1 medication provided — need at least 2 to check interactions."},
      {" , ,", true, "Only 1 medication provided — need at least 2 to check interactions."},
      {"", false, "medications is required"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = run("medication_check", {{"medications", c.meds}});
    EXPECT_EQ(r.success, c.ok) << c.meds;
    EXPECT_EQ(c.ok ? r.output : r.error, c.want) << c.meds;
  }
  // The no-interaction report lists the names lower-cased after its summary and states the table
  // size. Changing the table means changing the expected "27" here.
  base::ToolResult none = run("medication_check", {{"medications", "Metformin, lisinopril"}});
  ASSERT_TRUE(none.success);
  EXPECT_EQ(none.output.substr(0, none.output.find("\n\n") + 2),
            "[2 medications checked, no known interactions found]\nMedications: metformin, lisinopril\n\n");
  EXPECT_NE(none.output.find("limited database of 27 common interactions"), std::string::npos) << none.output;
  // Every member of both classes meets the class row.
  for (const char* pair :
       {"fentanyl, midazolam", "tramadol, alprazolam", "methadone, temazepam", "codeine, Valium",
        "buprenorphine, lorazepam", "Percocet, Xanax", "Norco, Ativan"}) {
    base::ToolResult r = run("medication_check", {{"medications", pair}});
    // rfind(prefix, 0) == 0 is a starts-with test: each class pair must give exactly one
    // high-severity line, whatever the member names.
    EXPECT_EQ(r.output.rfind("[1 interactions found (1 high severity)]\n🚨 [HIGH] ", 0), 0u) << pair << "\n"
                                                                                            << r.output;
    EXPECT_NE(r.output.find("Opioid + benzodiazepine"), std::string::npos) << pair;
  }
  // The report's last 50 bytes must be exactly this closing sentence, so nothing may follow it.
  EXPECT_EQ(none.output.substr(none.output.size() - 50),
            "Always verify with a comprehensive drug reference.");
}

TEST(Anonymize, Rules) {
  // Every anonymize output is the header, then this fixed note, then the text. The note appears
  // even when nothing was redacted.
  const std::string note =
      "\nNote: names and street addresses are not redacted; review the text for them before sharing it.\n\n";
  struct Case {
    std::string text;
    std::string head;
    std::string want;
  };
  // A labelled item is replaced together with its label, so "DOB: 01/02/1980" becomes one tag,
  // while unlabelled items keep the words around them. In "(555) 123-4567" the opening parenthesis
  // survives. "$1" stays literal, so the replacement text is not a backreference template. Any
  // bare five-digit number is taken as a ZIP, even in prose. NPI and lot numbers, pH values and a
  // short "mrn 1234" stay.
  const Case cases[] = {
      {"SSN 123-45-6789 and 123456789.", "[2 PHI items redacted: SSN: 1, SSN_NO_DASH: 1]",
       "SSN [REDACTED-SSN] and [REDACTED-SSN]."},
      {"DOB: 01/02/1980, seen 3/4/2024", "[2 PHI items redacted: DOB: 1, DATE_MMDDYYYY: 1]",
       "[REDACTED-DOB], seen [REDACTED-DATE]"},
      {"Call (555) 123-4567 or mail a.b@example.org", "[2 PHI items redacted: PHONE: 1, EMAIL: 1]",
       "Call ([REDACTED-PHONE] or mail [REDACTED-EMAIL]"},
      {"MRN: 12345678 zip 90210-1234", "[2 PHI items redacted: MRN: 1, ZIP: 1]",
       "[REDACTED-MRN] zip [REDACTED-ZIP]"},
      {"mrn 1234 stays", "[No PHI patterns detected]", "mrn 1234 stays"},
      {"$1 tags are literal 12345", "[1 PHI items redacted: ZIP: 1]", "$1 tags are literal [REDACTED-ZIP]"},
      // The common spellings of the kinds the tool names.
      {"SSN 987 65 4320.", "[1 PHI items redacted: SSN: 1]", "SSN [REDACTED-SSN]."},
      {"Medical Record Number: 00739215", "[1 PHI items redacted: MRN: 1]", "[REDACTED-MRN]"},
      {"D.O.B.: 7/4/58", "[1 PHI items redacted: DOB: 1]", "[REDACTED-DOB]"},
      {"Date of Birth: 1958-07-04", "[1 PHI items redacted: DOB: 1]", "[REDACTED-DOB]"},
      {"He was born July 4, 1958 in town.", "[1 PHI items redacted: DOB: 1]",
       "He was [REDACTED-DOB] in town."},
      {"dob 4 July 1958", "[1 PHI items redacted: DOB: 1]", "[REDACTED-DOB]"},
      {"Account Number: 4455102933; Member ID: XZ-88123456", "[2 PHI items redacted: ACCOUNT: 2]",
       "[REDACTED-ACCOUNT]; [REDACTED-ACCOUNT]"},
      {"Acct #: 123456789", "[1 PHI items redacted: ACCOUNT: 1]", "[REDACTED-ACCOUNT]"},
      // Record numbers with a letter prefix, a dash, or another label; birth dates written with a
      // month name between dashes or as eight digits; an international phone number.
      {"MR#: 4471-2290", "[1 PHI items redacted: MRN: 1]", "[REDACTED-MRN]"},
      {"MRN: A1234567", "[1 PHI items redacted: MRN: 1]", "[REDACTED-MRN]"},
      {"Hospital No: 77120934", "[1 PHI items redacted: MRN: 1]", "[REDACTED-MRN]"},
      {"Patient ID: PT-000418223", "[1 PHI items redacted: MRN: 1]", "[REDACTED-MRN]"},
      {"DOB 04-Jul-1958", "[1 PHI items redacted: DOB: 1]", "[REDACTED-DOB]"},
      {"Birth Date: 19580704", "[1 PHI items redacted: DOB: 1]", "[REDACTED-DOB]"},
      {"Call +44 20 7946 0958 today", "[1 PHI items redacted: PHONE: 1]", "Call [REDACTED-PHONE] today"},
      // A provider's NPI and a lot number identify no patient and stay as written.
      {"NPI: 1234567893, Lot: 2024031501, lot # EK5730", "[No PHI patterns detected]",
       "NPI: 1234567893, Lot: 2024031501, lot # EK5730"},
      {"NPI 1234567893 saw the patient, phone 617-555-0147", "[1 PHI items redacted: PHONE: 1]",
       "NPI 1234567893 saw the patient, phone [REDACTED-PHONE]"},
      // Phone numbers in other countries' forms, whole; a lot number after the bare word stays.
      {"Tel: 0044 20 7946 0958", "[1 PHI items redacted: PHONE: 1]", "Tel: [REDACTED-PHONE]"},
      {"Phone: +49 30 12345678", "[1 PHI items redacted: PHONE: 1]", "Phone: [REDACTED-PHONE]"},
      {"Mobile: 07700 900123", "[1 PHI items redacted: PHONE: 1]", "Mobile: [REDACTED-PHONE]"},
      {"Call me on 07700 900123", "[1 PHI items redacted: PHONE: 1]", "Call me on [REDACTED-PHONE]"},
      {"ring 01632 960 001 after six", "[1 PHI items redacted: PHONE: 1]", "ring [REDACTED-PHONE] after six"},
      {"Medical record number: 00-44-71-229", "[1 PHI items redacted: MRN: 1]", "[REDACTED-MRN]"},
      {"Call 0044 20 7946 0958 or +49 30 12345678.", "[2 PHI items redacted: PHONE: 2]",
       "Call [REDACTED-PHONE] or [REDACTED-PHONE]."},
      {"Lot 1234567890", "[No PHI patterns detected]", "Lot 1234567890"},
      {"a lot of 12345 visits", "[1 PHI items redacted: ZIP: 1]", "a lot of [REDACTED-ZIP] visits"},
      {"pH 7.35 7.40 7.38", "[No PHI patterns detected]", "pH 7.35 7.40 7.38"},
      // Birth dates with a two-digit year after a month name, and with a time of day.
      {"DOB: 4 Jul 58", "[1 PHI items redacted: DOB: 1]", "[REDACTED-DOB]"},
      {"Date of birth 1958-07-04T00:00:00", "[1 PHI items redacted: DOB: 1]", "[REDACTED-DOB]"},
      {"DOB Jul 4, 58.", "[1 PHI items redacted: DOB: 1]", "[REDACTED-DOB]."},
      // A number after a word that only looks like a label, and a bare count, stay.
      {"to account for 12 beds", "[No PHI patterns detected]", "to account for 12 beds"},
  };
  // Compares the whole output, header and note included.
  for (const Case& c : cases) {
    base::ToolResult r = run("anonymize", {{"text", c.text}});
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.output, c.head + note + c.want) << c.text;
  }
  // A missing text argument is an error, not an empty result.
  EXPECT_EQ(run("anonymize", base::ToolArgs::object()).error, "text is required");

  // An ordinary discharge note: every number of the kinds named goes, the name and street stay
  // (and the answer says they do).
  const std::string discharge =
      "DISCHARGE SUMMARY\nPatient: Maria Lopez\nMedical Record Number: 00739215\nSSN: 987 65 4320\n"
      "D.O.B.: 7/4/58\nDate of Birth: 1958-07-04 (born July 4, 1958)\nAccount No. 5550012345\n"
      "Address: 12 Elm Street\nPhone: 617-555-0147\n";
  // Checks only that each identifier is gone and that the name remains, not the exact tags, so
  // rules may overlap on a realistic note.
  base::ToolResult r = run("anonymize", {{"text", discharge}});
  ASSERT_TRUE(r.success);
  for (const char* gone :
       {"00739215", "987 65 4320", "7/4/58", "1958-07-04", "July 4, 1958", "5550012345", "617-555-0147"}) {
    EXPECT_EQ(r.output.find(gone), std::string::npos) << gone << "\n" << r.output;
  }
  // Names are not redacted, and the output's note must say so.
  EXPECT_NE(r.output.find("Maria Lopez"), std::string::npos);
  EXPECT_NE(r.output.find("names and street addresses are not redacted"), std::string::npos);
}

// Both key variables are unset first, so until the environment part at the end only the key
// argument supplies a key.
TEST(EncryptData, RoundTripAndErrors) {
  ::unsetenv("CORVALEN_ENCRYPTION_KEY");
  ::unsetenv("DROVEL_ENCRYPTION_KEY");
  // The secret holds multi-byte UTF-8 characters, so every length below counts bytes, not
  // characters.
  const std::string secret = "Patient: Jane Doe — ☤ notes";
  // The action is matched regardless of case: "Encrypt" works.
  base::ToolResult enc = run("encrypt_data", {{"action", "Encrypt"}, {"text", secret}, {"key", kKey}});
  ASSERT_TRUE(enc.success) << enc.error;
  // The output is a header with the plaintext byte count and the Base64 length, a newline, then
  // only the Base64. Group 2 must equal group 3's length.
  platform::Regex head(R"(^\[encrypted (\d+) bytes → (\d+) chars base64\]\n([A-Za-z0-9+/=]+)$)");
  platform::Match m;
  ASSERT_TRUE(head.FindFirst(enc.output, &m)) << enc.output;
  EXPECT_EQ(m.group(1), std::to_string(secret.size()));
  std::string b64 = m.group(3);
  EXPECT_EQ(m.group(2), std::to_string(b64.size()));
  auto raw = platform::Base64Decode(b64);
  ASSERT_TRUE(raw.ok());
  // 12-byte nonce, then a ciphertext as long as the plaintext, then a 16-byte tag.
  EXPECT_EQ(raw->size(), 12 + secret.size() + 16);

  // A fresh nonce each time: the same text never encrypts to the same bytes.
  base::ToolResult again = run("encrypt_data", {{"action", "encrypt"}, {"text", secret}, {"key", kKey}});
  // The two outputs differ because each encryption uses a fresh nonce.
  EXPECT_NE(again.output, enc.output);

  base::ToolResult dec = run("encrypt_data", {{"action", "decrypt"}, {"text", b64}, {"key", kKey}});
  ASSERT_TRUE(dec.success) << dec.error;
  EXPECT_EQ(dec.output, secret);

  // Flipping one bit at byte 20, inside the ciphertext past the 12-byte nonce, must fail
  // authentication with the same message a wrong key gives.
  std::string tampered = *raw;
  tampered[20] ^= 1;
  struct Case {
    base::ToolArgs args;
    std::string want;
  };
  // "AAAA" decodes to 3 bytes, fewer than a nonce, so it is "too short". Exactly 12 bytes passes
  // that test but then fails as a decryption. Short keys and non-hex keys share one message. Every
  // error leaves output empty.
  const Case cases[] = {
      {{{"action", "decrypt"}, {"text", b64}, {"key", kOtherKey}},
       "decryption failed — wrong key or corrupted data"},
      {{{"action", "decrypt"}, {"text", platform::Base64Encode(tampered)}, {"key", kKey}},
       "decryption failed — wrong key or corrupted data"},
      {{{"action", "decrypt"}, {"text", "not base64!"}, {"key", kKey}}, "invalid base64 input"},
      {{{"action", "decrypt"}, {"text", "AAAA"}, {"key", kKey}}, "ciphertext too short"},
      {{{"action", "decrypt"}, {"text", platform::Base64Encode(std::string(12, 'x'))}, {"key", kKey}},
       "decryption failed — wrong key or corrupted data"},
      {{{"action", "encrypt"}, {"text", "x"}, {"key", kKey.substr(0, 62)}},
       "key must be exactly 32 bytes (64 hex characters)"},
      {{{"action", "encrypt"}, {"text", "x"}, {"key", std::string(64, 'g')}},
       "key must be exactly 32 bytes (64 hex characters)"},
      {{{"action", "rotate"}, {"text", "x"}, {"key", kKey}}, "action must be 'encrypt' or 'decrypt'"},
      {{{"action", "encrypt"}, {"key", kKey}}, "action and text are required"},
      {{{"text", "x"}, {"key", kKey}}, "action and text are required"},
      {{{"action", "encrypt"}, {"text", "x"}},
       "no encryption key — set CORVALEN_ENCRYPTION_KEY env var (64 hex chars = 32 bytes) or provide key "
       "parameter"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = run("encrypt_data", c.args);
    EXPECT_FALSE(r.success) << c.args.dump();
    EXPECT_EQ(r.error, c.want) << c.args.dump();
    EXPECT_EQ(r.output, "");
  }

  // The key may come from the environment, trimmed.
  ::setenv("DROVEL_ENCRYPTION_KEY", (" " + kKey + " ").c_str(), 1);
  // With the first variable unset, the second is read and its surrounding spaces are trimmed.
  base::ToolResult envDec = run("encrypt_data", {{"action", "decrypt"}, {"text", b64}});
  EXPECT_EQ(envDec.output, secret);
  ::setenv("CORVALEN_ENCRYPTION_KEY", kOtherKey.c_str(), 1);
  // Set to a different key, the first variable takes precedence over the second, so decryption
  // fails.
  EXPECT_FALSE(run("encrypt_data", {{"action", "decrypt"}, {"text", b64}}).success);
  ::unsetenv("CORVALEN_ENCRYPTION_KEY");
  ::unsetenv("DROVEL_ENCRYPTION_KEY");
}

TEST(AuditLog, AppendsHashedLines) {
  // Runs in a temporary folder because the tool writes logs/ under the working folder.
  platform::TempDir dir("audit");
  std::string old = platform::WorkingDir();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  base::ToolResult a =
      run("audit_log", {{"action", "view_chart"}, {"patient", "MRN-0042"}, {"details", "opened"}});
  // Without a patient the entry is still written. The next call, with no action, must write
  // nothing.
  base::ToolResult b = run("audit_log", {{"action", "export"}, {"user", "dr.kim"}});
  base::ToolResult missing = run("audit_log", {{"user", "x"}});
  std::string log;
  {
    // The log is read before the blocked run, which works in another folder.
    auto data = platform::ReadFile("logs/audit_medical.jsonl");
    ASSERT_TRUE(data.ok());
    log = *data;
  }
  // A "logs" that is not a folder: the call fails and writes nothing.
  platform::TempDir blocked("auditblocked");
  // A plain file named logs makes the log folder impossible to create, giving a not-a-directory
  // error.
  ASSERT_TRUE(platform::WriteFile(blocked.Join("logs"), "").ok());
  ASSERT_EQ(::chdir(blocked.path().c_str()), 0);
  base::ToolResult failed = run("audit_log", {{"action", "x"}});
  // Returns to the old folder before the checks, so a failed expectation does not leave the
  // process elsewhere.
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_FALSE(failed.success);
  EXPECT_NE(failed.error.find("not a directory"), std::string::npos) << failed.error;

  ASSERT_TRUE(a.success) << a.error;
  // The user defaults to "system" when none is given.
  EXPECT_EQ(a.output.substr(0, 41), "audit entry written: view_chart by system");
  EXPECT_TRUE(b.success);
  EXPECT_EQ(b.output.substr(0, 37), "audit entry written: export by dr.kim");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error, "action is required");

  // Two lines, from the two successful calls: the call without an action appended nothing.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  std::string first = log.substr(0, log.find('\n'));
  // The raw identifier must not appear anywhere in the file.
  EXPECT_EQ(log.find("MRN-0042"), std::string::npos) << "the patient identifier must never be stored";
  // Keys appear in sorted order with no spaces. The hash is 16 lower-case hex digits, the first 8
  // bytes of the SHA-256.
  platform::Regex line(
      R"re(^\{"action":"view_chart","details":"opened","patient_hash":"([0-9a-f]{16})","timestamp":"[^"]+","user":"system"\}$)re");
  platform::Match m;
  ASSERT_TRUE(line.FindFirst(first, &m)) << first;
  // SHA-256("MRN-0042"), first 8 bytes.
  auto sum = platform::RunProgram("/bin/sh", {"-c", "printf %s MRN-0042 | sha256sum"});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(m.group(1), sum->out.substr(0, 16));
  std::string second = log.substr(log.find('\n') + 1);
  // With no patient the hash field is empty, not a hash of an empty string.
  EXPECT_NE(second.find("\"patient_hash\":\"\""), std::string::npos) << second;
}

}  // namespace
}  // namespace tools::agent
