/*
 * Tests the hl7_parse tool through its argument map, as a caller would. They cover the exact JSON
 * layout of a short message, decoding of names that are not UTF-8 by the MSH-18 character set, the
 * failure messages, line ends and separators, which named keys appear, how a batch sets the
 * top-level values, and every file of a corpus directory. Most tests are tables of cases, each
 * failure tagged with the case's name so that one bad case does not hide the rest.
 */
#include "internal/tools/extract/hl7.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/compiler.h"
#include "internal/platform/json.h"

namespace tools::extract {
namespace {

// Wraps the text in the only argument the tool reads.
base::ToolResult parse(const std::string& message) {
  return toolHL7Parse(base::ToolArgs{{"message", message}});
}

// A failed parse or unreadable output is recorded as a non-fatal failure and gives a default
// Value, so a table loop goes on to its next case.
platform::json::Value parsedJSON(const std::string& message) {
  base::ToolResult r = parse(message);
  EXPECT_TRUE(r.success) << r.error;
  auto v = platform::json::Parse(r.output);
  EXPECT_TRUE(v.ok()) << r.output;
  return v.ok() ? *v : platform::json::Value();
}

TEST(HL7Parse, ShortMessageAnswersTheExactJSON) {
  base::ToolResult r = parse("MSH|^~\\&|A|B|C|D|2020||ADT^A01|42|P|2.5");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.tool_name, "hl7_parse");
  EXPECT_EQ(r.output, R"({
  "message_type": "ADT^A01",
  "patient_id": "",
  "patient_name": "",
  "segment_count": 1,
  "segments": [
    {
      "control_id": "42",
      "fields": [
        "MSH",
        "^~\\\u0026",
        "A",
        "B",
        "C",
        "D",
        "2020",
        "",
        "ADT^A01",
        "42",
        "P",
        "2.5"
      ],
      "message_type": "ADT^A01",
      "segment": "MSH",
      "version": "2.5"
    }
  ]
})");
}

// A message that is not UTF-8 is read in the character set its MSH-18 declares, else as
// Windows-1252 with a warning: a name never becomes replacement characters.
TEST(HL7Parse, LegacyCharacterSets) {
  // `warnings` is the expected count: 0 when a declared ISO 8859 part decoded the bytes or they
  // were UTF-8 already, 1 for the Windows-1252 fallback.
  struct Case {
    const char* name;
    std::string charset;  // MSH-18
    std::string nameBytes;
    std::string want;
    size_t warnings;
  };
  // In "8859/1~UNICODE UTF-8" only the part before "~" counts. Under a UTF-8 declaration, invalid
  // bytes still fall back with a warning and valid bytes are left as they are.
  const std::vector<Case> cases = {
      {"Latin-1 declared", "8859/1", "M\xFCller^J\xFCrgen", "Müller^Jürgen", 0},
      {"Latin-1 declared, two repetitions", "8859/1~UNICODE UTF-8", "Fran\xE7ois", "François", 0},
      {"Latin-9 declared", "8859/15", "\xA6koda\xA4", "Škoda€", 0},
      {"Central European declared", "8859/2", "\xA3UKASIEWICZ^J\xF3zef", "ŁUKASIEWICZ^Józef", 0},
      {"Cyrillic declared", "8859/5", "\xB8\xD2\xD0\xDD\xDE\xD2^\xB8\xD2\xD0\xDD", "Иванов^Иван", 0},
      {"nothing declared", "", "M\xFCller", "Müller", 1},
      {"UTF-8 declared, bytes are not", "UNICODE UTF-8", "M\xFCller", "Müller", 1},
      {"UTF-8 as declared", "UNICODE UTF-8", "M\xC3\xBCller", "Müller", 0},
  };
  for (const Case& c : cases) {
    // Six bars after "2.5" put the character set at position 17, which is MSH-18. The name sits at
    // PID position 5.
    const std::string msg = "MSH|^~\\&|LAB|HOSP|||20240101||ADT^A01|1|P|2.5||||||" + c.charset +
                            "\rPID|1||123||" + c.nameBytes + "||19700101|M\r";
    platform::json::Value v = parsedJSON(msg);
    EXPECT_EQ(v["patient_name"], c.want) << c.name;
    // A message with no warnings has no warnings key at all, counted here as zero.
    const size_t warnings = v.contains("warnings") ? v["warnings"].size() : 0;
    EXPECT_EQ(warnings, c.warnings) << c.name << ": " << v.dump();
    if (c.warnings > 0) {
      // In these cases the first warning is the fallback sentence, which names Windows-1252.
      EXPECT_NE(v["warnings"][0].get<std::string>().find("Windows-1252"), std::string::npos);
    }
  }
}

TEST(HL7Parse, Failures) {
  struct Case {
    const char* name;
    base::ToolArgs args;
    const char* error;
  };
  // An empty text fails like a missing one. A text of blanks and line breaks passes that check and
  // fails only after trimming. A number and argument maps without "message" all read as no
  // message.
  const std::vector<Case> cases = {
      {"no message", base::ToolArgs::object(), "message is required"},
      {"not a text", base::ToolArgs{{"message", 42}}, "message is required"},
      {"empty text", base::ToolArgs{{"message", ""}}, "message is required"},
      {"blanks and line breaks", base::ToolArgs{{"message", " \r\n\r \n\t "}}, "empty HL7 message"},
      {"no map at all", base::ToolArgs(), "message is required"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = toolHL7Parse(c.args);
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.tool_name, "hl7_parse") << c.name;
  }
}

TEST(HL7Parse, LineEndsAndSeparators) {
  struct Case {
    const char* name;
    std::string message;
    size_t segments;
    std::string secondSegment;
    std::vector<std::string> secondFields;
  };
  // The fourth byte of an MSH, FHS or BHS first line is the separator, so "MSH^x^y" splits on "^".
  // When the first line is another segment the separator stays "|", making "MSH^a" a segment name.
  // Blank and space-only lines are dropped, leaving two segments per case.
  const std::vector<Case> cases = {
      {"CR only", "MSH|^~\\&|A\rPID|1||77||DOE^JANE\r", 2, "PID", {"PID", "1", "", "77", "", "DOE^JANE"}},
      {"CR LF", "MSH|^~\\&|A\r\nPID|1\r\n", 2, "PID", {"PID", "1"}},
      {"blank lines between", "MSH|^~\\&|A\n\n  \nEVN|A04\n", 2, "EVN", {"EVN", "A04"}},
      {"circumflex separator", "MSH^x^y\nPID^1^^9", 2, "PID", {"PID", "1", "", "9"}},
      {"no MSH first: bar", "EVN|A04\nMSH^a|b", 2, "MSH^a", {"MSH^a", "b"}},
  };
  for (const Case& c : cases) {
    platform::json::Value v = parsedJSON(c.message);
    ASSERT_EQ(v["segment_count"].get<double>(), static_cast<double>(c.segments)) << c.name;
    ASSERT_EQ(v["segments"].size(), c.segments) << c.name;
    // In every case the checked segment is the second one.
    const auto& seg = v["segments"][1];
    EXPECT_EQ(seg["segment"], c.secondSegment) << c.name;
    EXPECT_EQ(seg["fields"].get<std::vector<std::string>>(), c.secondFields) << c.name;
  }
}

TEST(HL7Parse, NamedFieldsOnlyWherePresent) {
  // Position 0 counts, so in "PID|1||111||SMITH^ANN|x|19700101|F" the name is at 5, the birth date
  // at 7 and the sex at 8; "PV1|1|I|||||DR^WHO" has its doctor at 7.
  platform::json::Value v = parsedJSON(
      "MSH|^~\\&|A|B|C|D|2020||ORU^R01|1|P|2.3\r"
      "PID|1||111||SMITH^ANN|x|19700101|F\r"
      "PID|2||222\r"
      "PV1|1|I|||||DR^WHO\r"
      "OBX|1|NM|GLU||5.5\r"
      "DG1|1||E11|Diabetes\r"
      "ZZZ|a|b|c|d|e|f\r");
  EXPECT_EQ(v["message_type"], "ORU^R01");
  EXPECT_EQ(v["patient_id"], "222");          // the later PID wins
  EXPECT_EQ(v["patient_name"], "SMITH^ANN");  // the later PID has no position 5
  const auto& segs = v["segments"];
  ASSERT_EQ(segs.size(), 7u);
  EXPECT_EQ(segs[1]["date_of_birth"], "19700101");
  EXPECT_EQ(segs[1]["sex"], "F");
  // The second PID stops at position 3, so it has patient_id but no patient_name key.
  EXPECT_FALSE(segs[2].contains("patient_name"));
  EXPECT_EQ(segs[3]["patient_class"], "I");
  EXPECT_EQ(segs[3]["attending_doctor"], "DR^WHO");
  EXPECT_EQ(segs[4]["observation_id"], "GLU");
  EXPECT_EQ(segs[4]["value"], "5.5");
  // The OBX has six fields (0 to 5), so units (6) and abnormal_flag (8) are absent rather than
  // empty.
  EXPECT_FALSE(segs[4].contains("units"));
  EXPECT_FALSE(segs[4].contains("abnormal_flag"));
  EXPECT_EQ(segs[5]["diagnosis_code"], "E11");
  EXPECT_EQ(segs[5]["diagnosis_desc"], "Diabetes");
  EXPECT_EQ(segs[6].size(), 2u);  // segment and fields only
}

// A file of several messages (a batch): the top-level type and patient are the first
// message's, and every segment of every message stays in the list.
TEST(HL7Parse, SeveralMessagesTakeTheFirstMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string type, id, patientName;
    size_t segments;
  };
  // FHS and BHS before the first MSH belong to the first message, and BTS and FTS are among the
  // nine segments. In the third case the first PID lacks position 5, so the name stays empty and
  // LATE^NAME, after a second MSH, is ignored. In the last case the later PID overwrites the id
  // but not the name.
  const std::vector<Case> cases = {
      {"two ADT messages",
       "MSH|^~\\&|A|B|C|D|2020||ADT^A01|1|P|2.5\rPID|1||111||SMITH^ANN\r"
       "MSH|^~\\&|A|B|C|D|2020||ADT^A08|2|P|2.5\rPID|1||222||JONES^BOB\r",
       "ADT^A01", "111", "SMITH^ANN", 4},
      {"batch headers first",
       "FHS|^~\\&|LAB\nBHS|^~\\&|LAB\nMSH|^~\\&|L|H|||2021||ORU^R01|7|P|2.3\nPID|1||900||DOE^JO\n"
       "OBX|1|NM|GLU||5.5\nMSH|^~\\&|L|H|||2021||ORU^R01|8|P|2.3\nPID|1||901||ROE^AL\nBTS|2\nFTS|1\n",
       "ORU^R01", "900", "DOE^JO", 9},
      {"second message has no PID name",
       "MSH|^~\\&|A|B|C|D|1||ADT^A01|1\rPID|1||5\rMSH|^~\\&|A|B|C|D|1||ADT^A03|2\r"
       "PID|1||6||LATE^NAME\r",
       "ADT^A01", "5", "", 4},
      {"one message, two PIDs: the later one within it",
       "MSH|^~\\&|A|B|C|D|1||ADT^A01|1\rPID|1||5||EARLY\rPID|2||6\r", "ADT^A01", "6", "EARLY", 3},
  };
  for (const Case& c : cases) {
    platform::json::Value v = parsedJSON(c.text);
    EXPECT_EQ(v["message_type"], c.type) << c.name;
    EXPECT_EQ(v["patient_id"], c.id) << c.name;
    EXPECT_EQ(v["patient_name"], c.patientName) << c.name;
    EXPECT_EQ(v["segment_count"], c.segments) << c.name;
    EXPECT_EQ(v["segments"].size(), c.segments) << c.name;
  }
}

std::string readFile(const std::filesystem::path& p) {
  // Binary mode keeps every "\r", so the parser sees the file's own line ends.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HL7Parse, CorpusMessagesAnswerJSON) {
  const std::filesystem::path dir = std::filesystem::path(CORVALEN_CORPUS_DIR) / "hl7";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  // The corpus directory is expected to hold at least 21 files under hl7, each of which must
  // parse.
  ASSERT_GE(files.size(), 21u);
  for (const auto& f : files) {
    const std::string text = readFile(f);
    platform::json::Value v = parsedJSON(text);
    ASSERT_TRUE(v.is_object()) << f;
    // Every non-empty line is one segment, and its fields put back together are the line.
    std::vector<std::string> lines;
    std::string line;
    // Splits on either line-end byte, so "\r\n" leaves an empty line in between. Lines of only
    // spaces and tabs are dropped, as the parser skips blank lines.
    for (char c : text) {
      if (c == '\r' || c == '\n') {
        if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    // The last line may lack a line end.
    if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(v["segment_count"].get<double>(), static_cast<double>(lines.size())) << f;
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& fields = v["segments"][i]["fields"];
      std::string joined;
      CORVALEN_FALSE_RESTRICT_BEGIN
      for (size_t k = 0; k < fields.size(); ++k) joined += (k > 0 ? "|" : "") + fields[k].get<std::string>();
      CORVALEN_FALSE_RESTRICT_END
      const size_t first = lines[i].find_first_not_of(" \t");
      const size_t last = lines[i].find_last_not_of(" \t");
      EXPECT_EQ(joined, lines[i].substr(first, last - first + 1)) << f << " line " << i;
    }
  }
}

TEST(HL7Parse, CorpusLabResult) {
  const std::string text = readFile(std::filesystem::path(CORVALEN_CORPUS_DIR) / "hl7" / "sample_hl7.hl7");
  platform::json::Value v = parsedJSON(text);
  EXPECT_EQ(v["message_type"], "ORU^R01");
  EXPECT_EQ(v["patient_id"], "555-44-4444");
  EXPECT_EQ(v["patient_name"], "EVERYWOMAN^EVE^E^^^^L");
  EXPECT_EQ(v["segment_count"].get<double>(), 5);
  // In the sample lab result the OBX is the fourth segment. Its value "^182" and its observation
  // id show that components stay unsplit.
  const auto& obx = v["segments"][3];
  EXPECT_EQ(obx["segment"], "OBX");
  EXPECT_EQ(obx["observation_id"], "1554-5^GLUCOSE^POST 12H CFST:MCNC:PT:SER/PLAS:QN");
  EXPECT_EQ(obx["value"], "^182");
  EXPECT_EQ(obx["units"], "mg/dl");
  EXPECT_EQ(obx["abnormal_flag"], "H");
  EXPECT_EQ(v["segments"][0]["control_id"], "CNTRL-3456");
  EXPECT_EQ(v["segments"][0]["version"], "2.4");
}

}  // namespace
}  // namespace tools::extract
