// HL7 version 2 messages: a message split into segments and fields, answered as JSON that names
// the fields most often wanted from MSH, PID, PV1, OBX and DG1 segments. Field values are kept
// as they stand: components, repetitions and escape sequences are not split or decoded.
//
//   ToolResult r = tools::extract::toolHL7Parse({{"message", "MSH|^~\\&|A|B|C|D|2020||ADT^A01|42|P|2.5"}});
//   // r.output: {"message_type": "ADT^A01", ..., "segments": [{"control_id": "42", ...}]}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/base/tool.h"

namespace tools::extract {

// Handler of `hl7_parse`: reads `message` (the whole message text). The answer is a JSON object
// indented by two spaces with keys in byte order: message_type, patient_id, patient_name (of the
// first message: within it, of the last segment that has one, else ""; segments after a second
// MSH do not change them), segment_count, segments (every segment of every message), and
// warnings when there are any. A message that is not UTF-8 is read in the character set its
// MSH-18 declares ("8859/1", "8859/15"), else as Windows-1252 with a warning. Failures "message is
// required" (missing, not a text or empty) and "empty HL7 message" (only white space).
base::ToolResult toolHL7Parse(const base::ToolArgs& args);

// Whether a file's first bytes start an HL7 message: after an optional UTF-8 byte-order mark and
// blank lines, an MSH segment or the file and batch headers FHS and BHS that may stand before it.
bool looksLikeHL7(std::string_view head);

// A message that is not UTF-8, as UTF-8, for every reader of HL7 (the parse tool, heal, and
// the text of `text`, `parse` and `markdown`): read in the character set the first MSH segment
// declares in MSH-18 when it is one of the ISO 8859 parts ("8859/1" to "8859/9", "8859/15"),
// else as Windows-1252, said in `warnings`, so that a name never turns into replacement
// characters.
std::string decodeLegacyHL7(std::string_view message, std::vector<std::string>* warnings);

// The JSON answer for one message text; the same failures as the tool. A UTF-8 byte-order mark
// is skipped; FHS and BHS header segments are segments like any other.
platform::Result<std::string> parseHL7Message(std::string_view message);

}  // namespace tools::extract
