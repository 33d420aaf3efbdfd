#include "internal/tools/extract/hl7.h"

#include <string>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/text_decode.h"
#include "internal/platform/unicode.h"

namespace tools::extract {
namespace {

// Named keys per segment kind: (key, position in the split line). For MSH the separator is the
// standard's field 1, so position n is MSH-(n+1); elsewhere position n is field n.
struct NamedField {
  const char* key;
  size_t position;
};

struct SegmentKind {
  const char* name;
  std::vector<NamedField> fields;
};

const std::vector<SegmentKind>& segmentKinds() {
  static const std::vector<SegmentKind> kinds = {
      {"MSH", {{"message_type", 8}, {"control_id", 9}, {"version", 11}}},
      {"PID", {{"patient_id", 3}, {"patient_name", 5}, {"date_of_birth", 7}, {"sex", 8}}},
      {"PV1", {{"patient_class", 2}, {"attending_doctor", 7}}},
      {"OBX", {{"observation_id", 3}, {"value", 5}, {"units", 6}, {"abnormal_flag", 8}}},
      {"DG1", {{"diagnosis_code", 3}, {"diagnosis_desc", 4}}},
  };
  return kinds;
}

// The first MSH segment of a message, which may follow the file and batch headers FHS and BHS;
// empty when none is found among the first segments.
std::string_view firstMSHSegment(std::string_view message) {
  constexpr int kHeaderSegments = 8;  // FHS, BHS and blank lines before the first MSH
  for (int n = 0; n < kHeaderSegments && !message.empty(); ++n) {
    const size_t end = message.find_first_of("\r\n");
    std::string_view line = message.substr(0, end);
    if (line.starts_with("MSH")) return line;
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return {};
}

// The character set the first MSH segment declares in MSH-18 (its first repetition), trimmed
// and upper-cased; empty when it declares none.
std::string declaredCharacterSet(std::string_view message) {
  std::string_view first = firstMSHSegment(message);
  if (first.size() <= 3) return "";
  const char sep = first[3];
  std::vector<std::string> fields = platform::SplitOn(first, std::string(1, sep));
  constexpr size_t kCharacterSet = 17;  // MSH-18: the separator itself is MSH-1
  if (fields.size() <= kCharacterSet) return "";
  std::string_view set = fields[kCharacterSet];
  // The repetition separator is the second encoding character (MSH-2, as in "^~\\&").
  if (fields[1].size() >= 2) set = set.substr(0, set.find(fields[1][1]));
  return platform::unicode::ToUpper(platform::unicode::TrimSpace(set));
}

}  // namespace

std::string decodeLegacyHL7(std::string_view message, std::vector<std::string>* warnings) {
  const std::string declared = declaredCharacterSet(message);
  if (declared == "8859/1") return platform::unicode::DecodeLatin1(message);
  if (declared == "8859/15") return platform::unicode::DecodeLatin1(message, true);
  std::string out;
  // The other ISO 8859 parts HL7's table of character sets names ("8859/2" ... "8859/9").
  if (declared.size() == 6 && declared.starts_with("8859/") && declared[5] >= '2' && declared[5] <= '9' &&
      platform::unicode::DecodeISO8859(message, declared[5] - '0', &out))
    return out;
  platform::unicode::Windows1252Report seen;
  platform::unicode::DecodeWindows1252(message, &out, &seen);
  warnings->push_back(declared.empty()
                          ? "the message is not UTF-8 and declares no character set (MSH-18); it was read as "
                            "Windows-1252 (Western European), check its accented letters"
                          : "the message is not UTF-8 and declares the character set \"" + declared +
                                "\" (MSH-18), which is not read here; it was read as Windows-1252 (Western "
                                "European), check its accented letters");
  if (seen.controlBytes > 0) warnings->push_back(platform::unicode::Windows1252ControlBytesWarning(seen));
  return out;
}

bool looksLikeHL7(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  size_t i = 0;
  while (i < head.size() && (head[i] == '\r' || head[i] == '\n' || head[i] == '\t' || head[i] == ' ')) ++i;
  head.remove_prefix(i);
  return head.starts_with("MSH|") || head.starts_with("FHS|") || head.starts_with("BHS|");
}

platform::Result<std::string> parseHL7Message(std::string_view message) {
  if (message.empty()) return platform::Error("message is required");
  if (message.starts_with("\xEF\xBB\xBF")) message.remove_prefix(3);
  std::vector<std::string> warnings;
  std::string decoded;
  if (!platform::unicode::ValidUTF8(message)) {
    decoded = decodeLegacyHL7(message, &warnings);
    message = decoded;
  }
  std::string text = platform::ReplaceAll(message, "\r\n", "\n");
  text = platform::ReplaceAll(text, "\r", "\n");
  std::string trimmed(platform::unicode::TrimSpace(text));
  if (trimmed.empty()) return platform::Error("empty HL7 message");

  std::vector<std::string> lines = platform::SplitOn(trimmed, "\n");
  // The separator is the character whose code is the first line's fourth byte (so a byte of
  // 0x80 or above stands for that code point, in UTF-8).
  std::string sep = "|";
  // FHS and BHS carry their field separator at the same place as MSH.
  std::string_view head = std::string_view(lines[0]).substr(0, 3);
  if (lines[0].size() > 3 && (head == "MSH" || head == "FHS" || head == "BHS")) {
    sep.clear();
    platform::unicode::AppendRune(sep, static_cast<unsigned char>(lines[0][3]));
  }

  // The top-level values describe the file's first message: a file of several messages (a
  // batch) keeps every segment, but a later MSH starts a message whose type and patient are not
  // those of the first.
  std::string messageType, patientID, patientName;
  size_t headersSeen = 0;
  platform::json::Value segments = platform::json::Value::array();
  for (const std::string& raw : lines) {
    std::string_view line = platform::unicode::TrimSpace(raw);
    if (line.empty()) continue;
    std::vector<std::string> fields = platform::SplitOn(line, sep);
    platform::json::Value seg = platform::json::Value::object();
    seg["segment"] = fields[0];
    seg["fields"] = fields;
    for (const SegmentKind& kind : segmentKinds()) {
      if (fields[0] != kind.name) continue;
      for (const NamedField& nf : kind.fields) {
        if (nf.position < fields.size()) seg[nf.key] = fields[nf.position];
      }
    }
    if (fields[0] == "MSH") ++headersSeen;
    const bool firstMessage = headersSeen <= 1;
    if (firstMessage && fields[0] == "MSH" && fields.size() > 8) messageType = fields[8];
    if (firstMessage && fields[0] == "PID" && fields.size() > 3) patientID = fields[3];
    if (firstMessage && fields[0] == "PID" && fields.size() > 5) patientName = fields[5];
    platform::json::SortKeys(seg);
    segments.push_back(std::move(seg));
  }

  platform::json::Value out = platform::json::Value::object();
  out["message_type"] = messageType;
  out["patient_id"] = patientID;
  out["patient_name"] = patientName;
  out["segment_count"] = segments.size();
  out["segments"] = std::move(segments);
  if (!warnings.empty()) out["warnings"] = warnings;
  return platform::json::MarshalIndent(out);
}

base::ToolResult toolHL7Parse(const base::ToolArgs& args) {
  base::ToolResult r;
  r.tool_name = "hl7_parse";
  // The message is read as it stands, not through firstStringArg: a message of white space only
  // is "empty HL7 message", not a missing one, and its text is trimmed by the parse itself.
  std::string message;
  if (args.is_object()) {
    auto it = args.find("message");
    if (it != args.end() && it->is_string()) message = it->get<std::string>();
  }
  auto parsed = parseHL7Message(message);
  if (!parsed) {
    r.error = parsed.error().message();
    return r;
  }
  r.success = true;
  r.output = std::move(parsed).value();
  return r;
}

}  // namespace tools::extract
