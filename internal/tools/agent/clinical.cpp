#include "internal/tools/agent/clinical.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/base64.h"
#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/agent/agent_files.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/base/tool_answer.h"

namespace tools::agent {

namespace {

using base::answer::fail;
using base::answer::ok;

// The vitals in the order they are reported.
constexpr const char* kVitalOrder[] = {"heart_rate",  "systolic_bp",   "diastolic_bp", "temperature",
                                       "respiratory", "o2_saturation", "blood_glucose"};

struct drugInteraction {
  const char* a;
  const char* b;
  const char* severity;
  const char* description;
};

const std::vector<drugInteraction>& drugInteractions() {
  static const std::vector<drugInteraction> kTable = {
      {"warfarin", "aspirin", "high", "Increased bleeding risk — combined anticoagulant/antiplatelet effect"},
      {"warfarin", "ibuprofen", "high", "Increased bleeding risk — NSAIDs potentiate warfarin"},
      {"warfarin", "naproxen", "high", "Increased bleeding risk — NSAIDs potentiate warfarin"},
      {"warfarin", "acetaminophen", "moderate", "High-dose acetaminophen may increase INR"},
      {"fluoxetine", "phenelzine", "high", "Serotonin syndrome risk — SSRI + MAOI contraindicated"},
      {"sertraline", "phenelzine", "high", "Serotonin syndrome risk — SSRI + MAOI contraindicated"},
      {"fluoxetine", "tramadol", "high",
       "Serotonin syndrome risk — SSRI + opioid with serotonergic activity"},
      {"sertraline", "tramadol", "high", "Serotonin syndrome risk"},
      {"digoxin", "amiodarone", "high", "Amiodarone increases digoxin levels — monitor closely"},
      {"digoxin", "verapamil", "high", "Verapamil increases digoxin levels — risk of toxicity"},
      {"metoprolol", "verapamil", "high",
       "Combined beta-blocker + calcium channel blocker — severe bradycardia risk"},
      {"lisinopril", "potassium", "moderate", "ACE inhibitor + potassium — hyperkalemia risk"},
      {"lisinopril", "spironolactone", "moderate", "ACE inhibitor + K-sparing diuretic — hyperkalemia risk"},
      {"simvastatin", "erythromycin", "high", "Macrolide inhibits CYP3A4 — rhabdomyolysis risk with statin"},
      {"atorvastatin", "clarithromycin", "high", "Macrolide inhibits CYP3A4 — rhabdomyolysis risk"},
      {"simvastatin", "gemfibrozil", "high", "Fibrate + statin — increased myopathy risk"},
      {"metformin", "alcohol", "moderate", "Alcohol increases lactic acidosis risk with metformin"},
      {"insulin", "metformin", "moderate", "Combined use — monitor for hypoglycemia"},
      {"glipizide", "fluconazole", "moderate",
       "Azole antifungal increases sulfonylurea levels — hypoglycemia risk"},
      {"opioid", "benzodiazepine", "high",
       "Opioid + benzodiazepine — respiratory depression, FDA black box warning"},
      {"methotrexate", "trimethoprim", "high", "Both are folate antagonists — bone marrow suppression risk"},
      {"ciprofloxacin", "theophylline", "moderate",
       "Fluoroquinolone increases theophylline levels — seizure risk"},
      {"ciprofloxacin", "tizanidine", "high", "Ciprofloxacin dramatically increases tizanidine levels"},
      {"lithium", "ibuprofen", "high", "NSAIDs reduce lithium clearance — toxicity risk"},
      {"lithium", "naproxen", "high", "NSAIDs reduce lithium clearance — toxicity risk"},
      {"sildenafil", "nitroglycerin", "high",
       "PDE5 inhibitor + nitrate — severe hypotension, contraindicated"},
      {"clopidogrel", "omeprazole", "moderate",
       "PPI reduces clopidogrel activation — decreased antiplatelet effect"},
  };
  return kTable;
}

// The common members of the drug classes the interaction table names, generic and brand names.
const std::vector<std::string_view>* classMembers(std::string_view drugClass) {
  static const std::map<std::string_view, std::vector<std::string_view>> kClasses = {
      {"benzodiazepine",
       {"alprazolam", "lorazepam", "clonazepam",  "diazepam", "temazepam", "midazolam",  "chlordiazepoxide",
        "triazolam",  "oxazepam",  "clorazepate", "clobazam", "estazolam", "flurazepam", "xanax",
        "ativan",     "klonopin",  "valium",      "restoril", "librium",   "halcion",    "versed"}},
      {"opioid",
       {"oxycodone", "hydrocodone", "morphine", "fentanyl", "hydromorphone", "codeine", "methadone",
        "tramadol", "tapentadol", "oxymorphone", "buprenorphine", "meperidine", "percocet", "vicodin",
        "norco", "oxycontin", "dilaudid"}},
      // The table's nitrate and PDE5 inhibitor stand for their classes: every nitrate with every
      // PDE5 inhibitor is the same contraindication.
      {"nitroglycerin",
       {"isosorbide mononitrate", "isosorbide dinitrate", "isosorbide", "amyl nitrite", "nitrostat", "imdur",
        "ismo", "isordil", "monoket"}},
      {"sildenafil",
       {"tadalafil", "vardenafil", "avanafil", "viagra", "cialis", "levitra", "revatio", "stendra"}},
  };
  auto it = kClasses.find(drugClass);
  return it == kClasses.end() ? nullptr : &it->second;
}

// The other names of the table's generic drugs that the check reads as them: the international
// names (paracetamol for acetaminophen, glyceryl trinitrate for nitroglycerin).
constexpr std::pair<std::string_view, std::string_view> kDrugAliases[] = {
    {"paracetamol", "acetaminophen"},
    {"glyceryl trinitrate", "nitroglycerin"},
};

// The name as the table spells it: an international name becomes the table's own.
std::string tableSpelling(std::string name) {
  for (const auto& [alias, generic] : kDrugAliases) {
    for (size_t at = name.find(alias); at != std::string::npos; at = name.find(alias, at + generic.size()))
      name.replace(at, alias.size(), generic);
  }
  return name;
}

// True when the name holds one of the table's drugs or class members, so that its interactions
// were looked for.
bool knownMedication(const std::string& name) {
  auto holds = [&](std::string_view drug) { return name.find(drug) != std::string::npos; };
  for (const drugInteraction& d : drugInteractions()) {
    for (const char* drug : {d.a, d.b}) {
      if (holds(drug)) return true;
      if (const std::vector<std::string_view>* members = classMembers(drug)) {
        if (std::any_of(members->begin(), members->end(), holds)) return true;
      }
    }
  }
  return false;
}

// One medication of a list: as written (trimmed), and lower-cased in the table's spelling.
struct medicationName {
  std::string shown;
  std::string name;
};

// The medications of a list, split at ",", ";", line ends and the word "and"; empty pieces
// dropped.
std::vector<medicationName> medicationNames(std::string_view meds) {
  static const platform::Regex kSeparator = base::mustRx(R"((?i)[,;\r\n]|\band\b)");
  std::string marked = kSeparator.ReplaceAllLiteral(meds, ",");
  std::vector<medicationName> names;
  for (std::string& piece : platform::SplitCommaList(marked)) {
    std::string name = tableSpelling(platform::unicode::ToLower(piece));
    names.push_back({std::move(piece), std::move(name)});
  }
  return names;
}

// A rule's matches become its tag; where the pattern has a group 1 (a label, "Phone: "), that
// part stays before the tag.
struct phiRule {
  std::string name;
  platform::Regex pattern;
  std::string tag;
};

// A date as people write it after a birth label: 7/4/58, 07-04-1958, 1958-07-04, July 4, 1958,
// 4 July 1958, 4 Jul 58, Jul. 4 1958, 04-Jul-1958, 19580704, 1958-07-04T00:00:00.
constexpr const char* kMonth =
    "(?:Jan(?:uary)?|Feb(?:ruary)?|Mar(?:ch)?|Apr(?:il)?|May|June?|July?|Aug(?:ust)?|Sep(?:t(?:ember)?)?|"
    "Oct(?:ober)?|Nov(?:ember)?|Dec(?:ember)?)\\.?";

std::string birthDatePattern() {
  std::string month = kMonth;
  return "(?:\\d{1,2}[/\\-.]\\d{1,2}[/\\-.]\\d{2,4}|\\d{4}[/\\-.]\\d{1,2}[/\\-.]\\d{1,2}|" + month +
         "\\s+\\d{1,2}(?:st|nd|rd|th)?,?\\s+(?:\\d{4}|\\d{2})|\\d{1,2}(?:st|nd|rd|th)?\\s+(?:of\\s+)?" +
         month + ",?\\s+(?:\\d{4}|\\d{2})|\\d{1,2}[/\\-]" + month +
         "[/\\-]\\d{2,4}|(?:19|20)\\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\\d|3[01]))" +
         // A date written with its time of day, as a record system exports it: 1958-07-04T00:00:00.
         "(?:T\\d{2}:\\d{2}(?::\\d{2}(?:\\.\\d+)?)?(?:Z|[+\\-]\\d{2}:?\\d{2})?)?";
}

// The labelled kinds go first, so that a record or account number of nine digits is named for
// its label rather than taken for a social security number, and a birth date is named a birth
// date before the plain date rule sees it. Names and street addresses have no pattern here: the
// answer says so.
const std::vector<phiRule>& phiRules() {
  static const std::vector<phiRule> kRules = [] {
    std::vector<phiRule> r;
    r.push_back({"DOB",
                 base::mustRx(
                     "(?i)\\b(?:D\\.?\\s?O\\.?\\s?B\\b\\.?|Date\\s+of\\s+Birth|Birth\\s*date|Born(?:\\s+on)?)"
                     "[:\\s#\\-]*" +
                     birthDatePattern() + "\\b"),
                 "[REDACTED-DOB]"});
    r.push_back(
        {"MRN",
         base::mustRx(
             R"(\b(?:MRN|MR\s*#|MR\s+(?:Number|No\.?)|(?i:Medical\s+Record(?:\s+(?:Number|No\.?|#))?)|Med\.?\s*Rec\.?(?:\s*(?:Number|No\.?|#))?|Chart(?:\s+(?:Number|No\.?|#))?|(?:Hospital|Patient)\s+(?:Number|No\.?|#|ID))[:\s#]*(?:[A-Z]{1,4}-?)?\d[\d\-]{2,18}\d\b)"),
         "[REDACTED-MRN]"});
    r.push_back(
        {"ACCOUNT",
         base::mustRx(
             R"((?i)\b(?:Account|Acct\.?|Member|Subscriber|Policy|Insurance)(?:\s+(?:Number|No\.?|#|ID)[:\s#]*|\s*[:#]\s*)[A-Z]{0,4}-?\d[\d\-]{3,18}\d\b)"),
         "[REDACTED-ACCOUNT]"});
    r.push_back({"SSN", base::mustRx(R"(\b\d{3}-\d{2}-\d{4}\b|\b\d{3} \d{2} \d{4}\b)"), "[REDACTED-SSN]"});
    r.push_back({"SSN_NO_DASH", base::mustRx(R"(\b\d{9}\b)"), "[REDACTED-SSN]"});
    // A number after a phone label is a phone whole, in any country's form ("Mobile: 07700 900123",
    // "Tel: 0044 20 7946 0958"); then an international number with its "+" or "00" ("+49 30
    // 12345678"), then the North American forms.
    r.push_back(
        {"PHONE",
         base::mustRx(
             R"(((?i:\b(?:Tel(?:ephone)?|Phone|Mobile|Mob|Cell(?:phone)?|Fax)\.?(?:\s*(?:No\.?|Number|#))?)[ \t]*[:#]?[ \t]*)\+?\d[\d \t().\-]{5,22}\d\b|)"
             R"((?:\+|\b00)\d{1,3}(?:[-.\s]\(?\d{1,8}\)?){2,5}\b|\+\d{8,15}\b|)"
             // A national number as the UK and much of Europe write it without a label: a leading
             // 0, then ten or eleven digits in all, in two or three groups ("07700 900123").
             R"(\b0\d{3,4}[ \-]\d{3}[ \-]?\d{3,4}\b|\b0\d{3,4}[ \-]\d{6}\b|)"
             R"(\b(?:\+?1[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4}\b)"),
         "[REDACTED-PHONE]"});
    r.push_back({"EMAIL", base::mustRx(R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)"),
                 "[REDACTED-EMAIL]"});
    r.push_back({"DATE_MMDDYYYY", base::mustRx(R"(\b\d{1,2}/\d{1,2}/\d{4}\b)"), "[REDACTED-DATE]"});
    r.push_back({"ZIP", base::mustRx(R"(\b\d{5}(?:-\d{4})?\b)"), "[REDACTED-ZIP]"});
    return r;
  }();
  return kRules;
}

bool decodeHexKey(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  out->reserve(hex.size() / 2);  // one buffer: a grown one would leave key bytes behind
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, ctxFree>;

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

platform::Result<std::string> gcmSeal(const std::string& key, const std::string& nonce,
                                      const std::string& plain) {
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return platform::Error("cipher error: cannot allocate a cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1) {
    return platform::Error("GCM error: cannot set up AES-256-GCM");
  }
  std::string out(plain.size() + kTagSize, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return platform::Error("GCM error: encryption failed");
  }
  int total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1)
    return platform::Error("GCM error: encryption failed");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + total) != 1) {
    return platform::Error("GCM error: cannot read the tag");
  }
  out.resize(static_cast<size_t>(total) + kTagSize);
  return out;
}

// False when the data was altered or the key is wrong.
bool gcmOpen(const std::string& key, std::string_view nonce, std::string_view sealed, std::string* plain) {
  if (sealed.size() < static_cast<size_t>(kTagSize)) return false;
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  size_t n = sealed.size() - kTagSize;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return false;
  }
  std::string out(n, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                                 static_cast<int>(n)) != 1) {
    return false;
  }
  int total = len;
  std::string tag(sealed.substr(n));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1) return false;
  total += len;
  out.resize(static_cast<size_t>(total));
  *plain = std::move(out);
  return true;
}

// The first 8 bytes of the digest: enough to tell patients apart in the audit log.
std::string shortPatientHash(const std::string& patient) {
  return platform::SHA256Hex(patient).substr(0, 16);
}

}  // namespace

const std::map<std::string, vitalRange>& vitalRanges() {
  static const std::map<std::string, vitalRange> kRanges = {
      {"heart_rate", {"Heart Rate", "BPM", 60, 100, 40, 150}},
      {"systolic_bp", {"Systolic BP", "mmHg", 90, 140, 70, 180}},
      {"diastolic_bp", {"Diastolic BP", "mmHg", 60, 90, 40, 120}},
      {"temperature", {"Temperature", "°F", 97, 99.5, 95, 104}},
      {"respiratory", {"Respiratory Rate", "breaths/min", 12, 20, 8, 30}},
      {"o2_saturation", {"O2 Saturation", "%", 95, 100, 90, 101}},
      {"blood_glucose", {"Blood Glucose", "mg/dL", 70, 140, 50, 400}},
  };
  return kRanges;
}

namespace {

// The values a living body can show, in the table's unit: a reading outside them is a typing
// error or another unit, never a grade.
struct vitalBounds {
  double min;
  double max;
};

// The highest glucose a meter shows in mmol/L; a number without a unit below it may be either.
constexpr double kMostMmolPerLitre = 33.4;

vitalBounds possibleValues(std::string_view key) {
  if (key == "heart_rate") return {0, 350};
  if (key == "systolic_bp") return {0, 350};
  if (key == "diastolic_bp") return {0, 250};
  if (key == "temperature") return {50, 120};
  if (key == "respiratory") return {0, 100};
  if (key == "o2_saturation") return {0, 100};
  // Blood glucose: no living body has less than 10 mg/dL (0.6 mmol/L), so a lower number is a
  // reading in mmol/L written without its unit, or a typing error.
  return {10, 3000};
}

// A text reading: its leading number and what follows it, trimmed and lower-cased.
struct vitalText {
  bool hasNumber = false;
  double value = 0;
  std::string rest;
};

vitalText splitReading(std::string_view text) {
  vitalText out;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // A typeset minus sign (U+2212) is a minus: "−50" is read, and refused, not skipped.
  std::string signless;
  if (text.substr(i).rfind("\u2212", 0) == 0) {
    signless = "-" + std::string(text.substr(i + 3));
    text = signless;
    i = 0;
  }
  size_t numStart = i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return out;
  out.hasNumber = true;
  out.value = platform::LeadingNumber(text.substr(numStart, i - numStart));
  std::string rest = platform::unicode::ToLower(platform::unicode::TrimSpace(text.substr(i)));
  out.rest = std::move(rest);
  return out;
}

// The reading of one vital in the table's unit, or the reason it is refused. `skip` is set for
// a blank text, which gives no reading; a text that holds no number ("abc", "NaN") is refused
// by name, and a zero is graded as the number 0 is. An oxygen saturation written as a fraction
// (above 0, at most 1: "0.97") is read as a percentage.
// The reading of the other side of a blood pressure written whole ("120/80" given for either
// side): its key and value in the table's unit.
struct otherHalf {
  std::string key;
  double value = 0;
};

platform::Status checkPossible(std::string_view key, const vitalRange& r, double value, bool unitless,
                               const std::string& shown);

platform::Result<double> readVital(std::string_view key, const vitalRange& r, const platform::json::Value& v,
                                   bool* skip, std::optional<otherHalf>* other) {
  *skip = false;
  other->reset();
  double value = 0;
  std::string shown;
  bool unitless = true;
  if (v.is_number()) {
    value = v.get<double>();
    shown = platform::FormatFixed(value, 1);
  } else {
    std::string text = v.get<std::string>();
    shown = platform::Quote(text);
    if (platform::unicode::TrimSpace(text).empty()) {
      *skip = true;
      return 0.0;
    }
    vitalText t = splitReading(text);
    if (!t.hasNumber)
      return platform::Error(fmt::format("{} {}: not a reading (give a number)", r.Name, shown));
    value = t.value;
    std::string unit = t.rest;
    // "120/80": a blood pressure written whole, systolic over diastolic, whichever side it is
    // given for. Both halves are readings: the side's own is graded here, the other is handed
    // back to be graded as its own side.
    if ((key == "systolic_bp" || key == "diastolic_bp") && !unit.empty() && unit[0] == '/') {
      vitalText second = splitReading(std::string_view(unit).substr(1));
      if (!second.hasNumber) {
        return platform::Error(fmt::format("{} {}: not a reading", r.Name, shown));
      }
      const double systolic = value;
      value = key == "diastolic_bp" ? second.value : systolic;
      *other = otherHalf{key == "diastolic_bp" ? "systolic_bp" : "diastolic_bp",
                         key == "diastolic_bp" ? systolic : second.value};
      unit = second.rest;
    }
    unitless = unit.empty();
    bool known = false;
    if (key == "temperature") {
      if (platform::IsOneOf(unit, {"", "°", "f", "°f", "° f", "degf", "deg f", "fahrenheit", "degrees f",
                                   "degrees fahrenheit"})) {
        known = true;
      } else if (platform::IsOneOf(
                     unit, {"c", "°c", "° c", "degc", "deg c", "celsius", "degrees c", "degrees celsius"})) {
        value = value * 9.0 / 5.0 + 32.0;
        known = true;
      }
    } else if (key == "blood_glucose") {
      if (platform::IsOneOf(unit, {"", "mg/dl", "mg / dl", "mg%"})) {
        known = true;
      } else if (platform::IsOneOf(unit, {"mmol/l", "mmol / l", "mmol", "mm"})) {
        value *= 18.0;  // glucose: 1 mmol/L is 18 mg/dL
        known = true;
      }
    } else if (key == "heart_rate") {
      known =
          platform::IsOneOf(unit, {"", "bpm", "/min", "per min", "beats/min", "beats per minute", "b/min"});
    } else if (key == "systolic_bp" || key == "diastolic_bp") {
      known = platform::IsOneOf(unit, {"", "mmhg", "mm hg"});
    } else if (key == "respiratory") {
      known =
          platform::IsOneOf(unit, {"", "/min", "per min", "breaths/min", "breaths per minute", "bpm", "rpm"});
    } else if (key == "o2_saturation") {
      known = platform::IsOneOf(unit, {"", "%", "percent"});
    }
    if (!known) {
      return platform::Error(fmt::format("{} {}: the unit is not one this check reads (give {})", r.Name,
                                         shown,
                                         key == "temperature"     ? "°F or °C"
                                         : key == "blood_glucose" ? "mg/dL or mmol/L"
                                                                  : r.Unit));
    }
  }
  if (key == "o2_saturation" && value > 0 && value <= 1) value *= 100;
  if (auto st = checkPossible(key, r, value, unitless, shown); !st) return st.error();
  if (*other) {
    const vitalRange& o = vitalRanges().at((*other)->key);
    if (auto st = checkPossible((*other)->key, o, (*other)->value, unitless, shown); !st) return st.error();
  }
  return value;
}

// Whether the value is one a body can have, in the table's unit. A glucose without its unit
// that reads as well in mmol/L as in mg/dL (a meter shows at most 33.3 mmol/L) is not graded
// on a guess of its unit.
platform::Status checkPossible(std::string_view key, const vitalRange& r, double value, bool unitless,
                               const std::string& shown) {
  vitalBounds b = possibleValues(key);
  if (key == "blood_glucose" && unitless && value < b.min && value > 0) {
    return platform::Error(fmt::format("{} {}: no unit, and no body has {} mg/dL (give mg/dL or mmol/L)",
                                       r.Name, shown, platform::FormatNumber(value)));
  }
  if (key == "blood_glucose" && unitless && value >= b.min && value < kMostMmolPerLitre) {
    return platform::Error(fmt::format(
        "{} {}: no unit, and {} reads as a glucose in mmol/L ({} mg/dL) as well as in mg/dL (give mg/dL or "
        "mmol/L)",
        r.Name, shown, platform::FormatNumber(value), platform::FormatFixed(value * 18.0, 0)));
  }
  if (!std::isfinite(value) || value < b.min || value > b.max) {
    return platform::Error(fmt::format("{} {}: not a value a body can have (possible: {}–{} {})", r.Name,
                                       shown, platform::FormatFixed(b.min, 0),
                                       platform::FormatFixed(b.max, 0), r.Unit));
  }
  return platform::OkStatus();
}

}  // namespace

base::ToolResult toolVitalsCheck(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "vitals_check";
  std::vector<std::string> lines;
  std::vector<std::string> refused;
  int normal = 0, warnings = 0, critical = 0;
  // Every reading first, by side: a pressure written whole gives both sides, and a side given
  // twice with two values is refused naming both, never graded on one of them.
  struct reading {
    double value;
    std::string from;  // the argument it came from, as given
  };
  std::map<std::string, reading> readings;
  std::set<std::string> conflicting;
  auto take = [&](const std::string& key, double value, std::string from) {
    auto [it, fresh] = readings.emplace(key, reading{value, from});
    if (fresh || std::fabs(it->second.value - value) < 1e-9) return;
    if (conflicting.insert(key).second) {
      refused.push_back(fmt::format("{}: given as {} in {} and as {} in {} (give one reading)",
                                    vitalRanges().at(key).Name, platform::FormatNumber(it->second.value),
                                    it->second.from, platform::FormatNumber(value), from));
    }
  };
  for (const char* key : kVitalOrder) {
    const vitalRange& r = vitalRanges().at(key);
    if (!args.is_object()) break;
    auto it = args.find(key);
    if (it == args.end()) continue;
    // A reading given as a list, a truth value or an object is refused by name, never dropped.
    if (!it->is_number() && !it->is_string() && !it->is_null()) {
      refused.push_back(fmt::format("{} given as {}: not a reading (give a number)", r.Name,
                                    it->is_array()     ? "a list"
                                    : it->is_boolean() ? "a truth value"
                                                       : "an object"));
      continue;
    }
    if (it->is_null()) continue;
    bool skip = false;
    std::optional<otherHalf> other;
    auto read = readVital(key, r, *it, &skip, &other);
    if (skip) continue;
    if (!read) {
      refused.push_back(read.error().message());
      continue;
    }
    const std::string from =
        std::string(key) + " " + (it->is_string() ? platform::Quote(it->get<std::string>()) : it->dump());
    take(key, *read, from);
    if (other) take(other->key, other->value, from);
  }
  for (const char* key : kVitalOrder) {
    auto found = readings.find(key);
    if (found == readings.end() || conflicting.count(key)) continue;
    const vitalRange& r = vitalRanges().at(key);
    double v = found->second.value;
    std::string status;
    if (v < r.CritLow || v > r.CritHigh) {
      status = "🚨 CRITICAL";
      ++critical;
    } else if (v < r.Low || v > r.High) {
      status = "⚠️ WARNING";
      ++warnings;
    } else {
      status = "✅ NORMAL";
      ++normal;
    }
    lines.push_back(fmt::format("{}: {} {} — {} (normal: {}–{})", r.Name, platform::FormatFixed(v, 1), r.Unit,
                                status, platform::FormatFixed(r.Low, 0), platform::FormatFixed(r.High, 0)));
  }
  if (lines.empty() && refused.empty()) return fail(kTool, "no valid vital signs provided");
  std::string graded;
  if (!lines.empty()) {
    graded = fmt::format("[{} vitals checked: {} normal, {} warnings, {} critical]\n", lines.size(), normal,
                         warnings, critical) +
             platform::Join(lines, "\n");
  }
  // A reading that cannot be graded is never graded anyway: the call fails naming it, and the
  // others are graded in the output.
  if (!refused.empty()) {
    return fail(kTool,
                fmt::format("{} not checked: {}",
                            refused.size() == 1 ? "1 vital" : std::to_string(refused.size()) + " vitals",
                            platform::Join(refused, "; ")),
                graded);
  }
  return ok(kTool, std::move(graded));
}

base::ToolResult toolMedicationCheck(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "medication_check";
  std::string meds = argText(args, "medications");
  if (meds.empty()) return fail(kTool, "medications is required");
  std::vector<medicationName> given = medicationNames(meds);
  std::vector<std::string> names;
  for (const medicationName& m : given) names.push_back(m.name);
  if (names.size() < 2) {
    return ok(kTool, "Only 1 medication provided — need at least 2 to check interactions.");
  }
  // A table row may name a drug class; a name holding one of the class's common members (or its
  // usual brand names) matches it as well as the class word itself. The answer is the word the
  // name holds (the member for a class), "" when it holds none.
  auto heldIn = [](const std::string& n, const char* drug) -> std::string {
    if (n.find(drug) != std::string::npos) return drug;
    if (const std::vector<std::string_view>* members = classMembers(drug)) {
      for (std::string_view m : *members) {
        if (n.find(m) != std::string::npos) return std::string(m);
      }
    }
    return {};
  };
  // Each pair of medications (a combination product is a pair within one name) takes the first
  // row it matches: one pair is one line, however many rows name it; lines in table order.
  struct found {
    size_t row;
    std::string a, b;
  };
  std::vector<found> hits;
  const std::vector<drugInteraction>& table = drugInteractions();
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i; j < names.size(); ++j) {
      for (size_t row = 0; row < table.size(); ++row) {
        const drugInteraction& d = table[row];
        std::string a = heldIn(names[i], d.a), b = heldIn(names[j], d.b);
        if (a.empty() || b.empty()) a = heldIn(names[j], d.a), b = heldIn(names[i], d.b);
        if (a.empty() || b.empty()) continue;
        hits.push_back({row, std::move(a), std::move(b)});
        break;
      }
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const found& x, const found& y) { return x.row < y.row; });
  std::vector<std::string> lines;
  int high = 0;
  for (const found& f : hits) {
    const drugInteraction& d = table[f.row];
    bool isHigh = std::string_view(d.severity) == "high";
    if (isHigh) ++high;
    lines.push_back(fmt::format("{} [{}] {} + {}: {}", isHigh ? "🚨" : "⚠️",
                                platform::unicode::ToUpper(d.severity), f.a, f.b, d.description));
  }
  // A name the table does not know is said by name: its interactions were not looked for, so the
  // answer never reads as a clean one for it.
  std::vector<std::string> unknown;
  for (const medicationName& m : given) {
    if (!knownMedication(m.name))
      unknown.push_back(m.shown + " is not a name this check knows; give its generic name");
  }
  std::string found;
  if (!lines.empty()) {
    found = fmt::format("[{} interactions found ({} high severity)]\n", lines.size(), high) +
            platform::Join(lines, "\n");
  }
  if (!unknown.empty()) {
    std::string checked = found;
    if (checked.empty()) {
      checked = fmt::format("[{} of {} medications checked, no interaction found among those]",
                            names.size() - unknown.size(), names.size());
    }
    return fail(kTool, platform::Join(unknown, "; "), checked);
  }
  if (!found.empty()) return ok(kTool, std::move(found));
  return ok(kTool,
            fmt::format("[{} medications checked, no known interactions found]\nMedications: {}\n\n",
                        names.size(), platform::Join(names, ", ")) +
                fmt::format("Note: this check covers only a limited database of {} common interactions. "
                            "Always verify with a comprehensive drug reference.",
                            drugInteractions().size()));
}

base::ToolResult toolAnonymize(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "anonymize";
  std::string text = argText(args, "text");
  if (text.empty()) return fail(kTool, "text is required");
  // A provider's NPI and a product's lot number identify no patient: they stay as written, set
  // aside under a mark without digits so that no rule takes them for a phone or a record number.
  static const platform::Regex kNotPatient = base::mustRx(
      R"((?i)\b(?:NPI(?:\s*(?:Number|No\.?|#))?[:#\s]*|Lot(?:\s*(?:Number|No\.?|#)[:#\s]*|\s*[:#]\s*))([A-Z0-9][A-Z0-9\-]{2,19})\b|\bLot\s+([A-Z\-]{0,19}\d[A-Z0-9\-]{0,19})\b)");
  std::vector<std::string> kept;
  const bool markable = text.find('\x01') == std::string::npos;
  if (markable) {
    text = kNotPatient.ReplaceAllFunc(text, [&](const platform::Match& m) {
      std::string mark = "\x01";
      for (size_t n = kept.size();; n /= 26) {
        mark += static_cast<char>('a' + n % 26);
        if (n < 26) break;
      }
      // A lot number written after the bare word ("Lot 1234567890") holds a digit, so "a lot of"
      // stays prose.
      kept.push_back(m.has(1) ? m.group(1) : m.group(2));
      std::string whole = m.group(0);
      return whole.substr(0, whole.size() - kept.back().size()) + mark + "\x02";
    });
  }
  std::vector<std::string> notes;
  size_t total = 0;
  for (const phiRule& rule : phiRules()) {
    size_t n = rule.pattern.FindAll(text).size();
    if (n == 0) continue;
    notes.push_back(fmt::format("{}: {}", rule.name, n));
    text = rule.pattern.ReplaceAllFunc(text, [&](const platform::Match& m) { return m.group(1) + rule.tag; });
    total += n;
  }
  if (!kept.empty()) {
    static const platform::Regex kMark = base::mustRx("\x01([a-z]+)\x02");
    text = kMark.ReplaceAllFunc(text, [&](const platform::Match& m) {
      size_t n = 0;
      std::string letters = m.group(1);
      for (size_t i = letters.size(); i-- > 0;) n = n * 26 + static_cast<size_t>(letters[i] - 'a');
      return n < kept.size() ? kept[n] : m.group(0);
    });
  }
  // What the rules cannot see is said every time, so a clean answer is never taken for a
  // clean document.
  constexpr std::string_view kNotCovered =
      "Note: names and street addresses are not redacted; review the text for them before sharing it.";
  if (total == 0) return ok(kTool, fmt::format("[No PHI patterns detected]\n{}\n\n{}", kNotCovered, text));
  return ok(kTool, fmt::format("[{} PHI items redacted: {}]\n{}\n\n{}", total, platform::Join(notes, ", "),
                               kNotCovered, text));
}

base::ToolResult toolEncryptData(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "encrypt_data";
  std::string action = argText(args, "action");
  std::string text = argText(args, "text");
  if (action.empty() || text.empty()) return fail(kTool, "action and text are required");
  std::string keyArg = argText(args, "key");
  // The key of the environment is never copied into the heap; the decoded bytes are overwritten
  // before the call returns.
  platform::SecretText envKey;
  if (keyArg.empty()) envKey = platform::SecretEnvFirst({"CORVALEN_ENCRYPTION_KEY", "DROVEL_ENCRYPTION_KEY"});
  const std::string_view keyHex = keyArg.empty() ? envKey.view() : std::string_view(keyArg);
  if (keyHex.empty()) {
    return fail(
        kTool,
        "no encryption key — set CORVALEN_ENCRYPTION_KEY env var (64 hex chars = 32 bytes) or provide "
        "key parameter");
  }
  std::string key;
  struct scrubbed {
    std::string& s;
    ~scrubbed() { platform::Scrub(s); }
  } wipeKey{key};
  if (!decodeHexKey(keyHex, &key) || key.size() != 32) {
    return fail(kTool, "key must be exactly 32 bytes (64 hex characters)");
  }
  action = platform::unicode::ToLower(action);
  if (action == "encrypt") {
    std::string nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1) {
      return fail(kTool, "nonce error: the system random source failed");
    }
    auto sealed = gcmSeal(key, nonce, text);
    if (!sealed) return fail(kTool, sealed.error().message());
    std::string b64 = platform::Base64Encode(nonce + *sealed);
    return ok(kTool, fmt::format("[encrypted {} bytes → {} chars base64]\n{}", text.size(), b64.size(), b64));
  }
  if (action == "decrypt") {
    auto data = platform::Base64Decode(text);
    if (!data) return fail(kTool, "invalid base64 input");
    if (data->size() < static_cast<size_t>(kNonceSize)) return fail(kTool, "ciphertext too short");
    std::string plain;
    std::string_view all(*data);
    if (!gcmOpen(key, all.substr(0, kNonceSize), all.substr(kNonceSize), &plain)) {
      return fail(kTool, "decryption failed — wrong key or corrupted data");
    }
    return ok(kTool, std::move(plain));
  }
  return fail(kTool, "action must be 'encrypt' or 'decrypt'");
}

base::ToolResult toolAuditLog(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "audit_log";
  std::string action = argText(args, "action");
  if (action.empty()) return fail(kTool, "action is required");
  std::string user = argText(args, "user");
  if (user.empty()) user = "system";
  std::string patient = argText(args, "patient");
  std::string hash = patient.empty() ? std::string() : shortPatientHash(patient);
  std::string timestamp = platform::FormatRFC3339(platform::Clock::now());

  platform::json::Value rec = platform::json::Value::object();
  rec["action"] = action;
  rec["details"] = argText(args, "details");
  rec["patient_hash"] = hash;
  rec["timestamp"] = timestamp;
  rec["user"] = user;
  std::string line = platform::json::Marshal(rec);

  platform::Status st = platform::MkdirAll("logs", 0755);
  if (!st) return fail(kTool, st.error().message());
  const char* file = "logs/audit_medical.jsonl";
  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(kTool, platform::PathError("open", file, errno).message());
  std::string data = line + "\n";
  ssize_t n = ::write(fd, data.data(), data.size());
  int writeErr = errno;
  ::close(fd);
  if (n < 0) return fail(kTool, platform::PathError("write", file, writeErr).message());
  if (static_cast<size_t>(n) != data.size()) return fail(kTool, fmt::format("write {}: short write", file));
  platform::log::Printf("audit_medical: {}", line);
  return ok(kTool, fmt::format("audit entry written: {} by {} at {}", action, user, timestamp));
}

}  // namespace tools::agent
