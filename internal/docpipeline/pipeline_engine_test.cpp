// The model step of the pipeline, driven by a scripted engine: no real model is ever called.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "internal/docpipeline/pipeline.h"
#include "internal/docpipeline/pipeline_internal.h"
#include "internal/platform/regex.h"

namespace docpipeline {
namespace {

using internal::cleanJSONString;
using internal::collectEngineCandidates;
using internal::ExtractLLMCandidates;
using internal::SegmentDocument;

// Answers prompts from a script, in order, and records every prompt it was given.
class FakeEngine : public AIEngine {
 public:
  std::deque<platform::Result<std::string>> answers;
  std::vector<std::string> prompts;

  platform::Result<std::string> Predict(const Context&, const std::string& prompt) override {
    prompts.push_back(prompt);
    if (answers.empty()) return std::string(R"({"candidates": []})");
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("CORVALEN_PACKS"); }
};

TEST_F(EngineTest, SegmentationThreshold) {
  FakeEngine e;
  std::string short_text(1499, 'a');
  auto segs = SegmentDocument(Context::Background(), e, short_text, {});
  ASSERT_TRUE(segs.ok());
  EXPECT_TRUE(e.prompts.empty());
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_EQ((*segs)[0].title, "Full Document");
  EXPECT_EQ((*segs)[0].text, short_text);

  std::string long_text(1500, 'a');
  e.answers.push_back(std::string("[]"));
  segs = SegmentDocument(Context::Background(), e, long_text, {});
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(e.prompts.size(), 1u);
  EXPECT_NE(e.prompts[0].find("You are an expert document structural segmenter."), std::string::npos);
  EXPECT_NE(e.prompts[0].find("Raw Text:\n" + long_text), std::string::npos);
  ASSERT_EQ(segs->size(), 1u);  // an empty array is the whole text
  EXPECT_EQ((*segs)[0].title, "Full Document");
}

TEST_F(EngineTest, SegmentationAnswers) {
  std::string text = std::string(1600, '.') + "PART ONE" + "PART TWO";
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {"fenced",
       "```json\n[{\"title\": \"A\", \"text\": \"PART ONE\"}, {\"Title\": \"B\", \"TEXT\": \"PART "
       "TWO\"}]\n```",
       true,
       {"A", "B"}},
      {"prose around the array",
       "Here you go: [{\"title\": \"A\", \"text\": \"PART ONE\"}] hope it helps",
       true,
       {"A"}},
      {"not an array", "{\"title\": \"A\"}", false, {}},
      {"no JSON", "sorry", false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeEngine e;
    e.answers.push_back(tc.answer);
    auto segs = SegmentDocument(Context::Background(), e, text, {});
    ASSERT_EQ(segs.ok(), tc.ok) << (segs.ok() ? "" : segs.error().message());
    if (!tc.ok) continue;
    std::vector<std::string> titles;
    for (const auto& s : *segs) titles.push_back(s.title);
    EXPECT_EQ(titles, tc.titles);
  }
  FakeEngine e;
  e.answers.push_back(platform::Error("model offline"));
  auto segs = SegmentDocument(Context::Background(), e, text, {});
  ASSERT_FALSE(segs.ok());
  EXPECT_EQ(segs.error().message(), "model offline");
}

TEST_F(EngineTest, FailuresAreLoggedAndReplaced) {
  std::string text = std::string(1500, ' ') + "Total Due: 5.00\n";
  FakeEngine e;
  e.answers = {std::string(R"({"title": "A", "text": "Total Due: 5.00"})"), platform::Error("engine down")};
  testing::internal::CaptureStderr();
  auto cands = collectEngineCandidates(Context::Background(), e, text, {});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("docpipeline: segmenting failed: "), std::string::npos) << log;
  EXPECT_NE(log.find(" \u2014 falling back to full text\n"), std::string::npos) << log;
  EXPECT_NE(log.find("docpipeline: LLM candidate extraction warning: engine down\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("docpipeline: LLM extraction failed for segment \"Full Document\": engine down\n"),
            std::string::npos)
      << log;
  // The pattern candidates of the whole text remain.
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].value, "5.00");
  EXPECT_EQ(cands[0].span[0], 1511);
}

TEST_F(EngineTest, CleanJSONString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"Sure! {\"a\":{\"b\":2}} Done.", "{\"a\":{\"b\":2}}"},
      {"no braces", "no braces"},
      {"} backwards {", "} backwards {"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanJSONString(in), want) << in;
}

TEST_F(EngineTest, CandidateAnswers) {
  std::string seg = "Invoice #: A-1001 from Bolt Co";
  FakeEngine e;
  e.answers.push_back(std::string(R"(```json
{"candidates": [
  {"field": " Invoice_Number ", "value": " A-1001 ", "confidence": -1, "source": "Invoice #: A-1001"},
  {"field": "vendor", "value": "Bolt Co", "confidence": 7, "source": "from Bolt Co"},
  {"field": "total", "value": "99.00", "confidence": 0.4, "source": "nowhere"},
  {"field": "", "value": "x", "confidence": 0.9, "source": "s"},
  {"field": "name", "value": "  ", "confidence": 0.9, "source": "s"},
  {"field": "color", "value": "blue", "confidence": 0.9, "source": "s"}
]}
```)"));
  auto got = ExtractLLMCandidates(Context::Background(), e, seg, {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].field, "invoice_number");
  EXPECT_EQ((*got)[0].value, "A-1001");
  EXPECT_EQ((*got)[0].confidence, 0.5);
  EXPECT_EQ((*got)[0].span, (std::array<int64_t, 2>{11, 17}));
  EXPECT_EQ((*got)[0].source, "llm_Invoice #: A-1001");
  EXPECT_EQ((*got)[1].confidence, 1.0);
  EXPECT_EQ((*got)[2].confidence, 0.4);
  EXPECT_EQ((*got)[2].span, (std::array<int64_t, 2>{0, 0}));  // value not in the segment
  EXPECT_EQ((*got)[3].field, "color");                        // any field key is accepted

  FakeEngine bad;
  bad.answers.push_back(std::string("[1, 2]"));
  EXPECT_FALSE(ExtractLLMCandidates(Context::Background(), bad, seg, {}).ok());
}

// An answer of the wrong shape fails with a text that names the member and what it must be.
TEST_F(EngineTest, WrongShapesNameTheMember) {
  const std::string longText = std::string(1600, '.') + "PART ONE";
  const std::vector<std::pair<std::string, std::string>> segmentCases = {
      {R"({"title": "A"})", "json: the segments must be a list, not an object"},
      {"[1]", "json: each segment must be an object, not a number"},
      {R"([{"title": 5}])", "json: \"title\" of a segment must be a text, not a number"},
  };
  for (const auto& [answer, want] : segmentCases) {
    FakeEngine e;
    e.answers.push_back(answer);
    auto segs = SegmentDocument(Context::Background(), e, longText, {});
    ASSERT_FALSE(segs.ok()) << answer;
    EXPECT_EQ(segs.error().message(), want) << answer;
  }
  const std::vector<std::pair<std::string, std::string>> candidateCases = {
      {"[1, 2]", "json: the answer must be an object, not an array"},
      {R"({"candidates": {}})", "json: \"candidates\" must be a list, not an object"},
      {R"({"candidates": [true]})", "json: each candidate must be an object, not a boolean"},
      {R"({"candidates": [{"value": null}, {"value": 1}]})",
       "json: \"value\" of a candidate must be a text, not a number"},
      {R"({"candidates": [{"confidence": "high"}]})",
       "json: \"confidence\" of a candidate must be a number, not a string"},
  };
  for (const auto& [answer, want] : candidateCases) {
    FakeEngine e;
    e.answers.push_back(answer);
    testing::internal::CaptureStderr();
    auto got = ExtractLLMCandidates(Context::Background(), e, "segment", {});
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got.ok()) << answer;
    EXPECT_EQ(got.error().message(), want) << answer;
  }
}

TEST_F(EngineTest, CandidatePromptFields) {
  auto fieldLines = [](const std::string& prompt) {
    static const platform::Regex line(R"((?m)^- [a-z0-9_]+ \()");
    return line.FindAll(prompt).size();
  };
  FakeEngine plain;
  ASSERT_TRUE(ExtractLLMCandidates(Context::Background(), plain, "text", {}).ok());
  ASSERT_EQ(plain.prompts.size(), 1u);
  EXPECT_NE(plain.prompts[0].find("You are an expert document data extraction assistant."),
            std::string::npos);
  EXPECT_NE(plain.prompts[0].find(
                "- vendor (Vendor or merchant name)\n- invoice_number (Invoice or receipt number)"),
            std::string::npos);
  EXPECT_EQ(plain.prompts[0].find("- mrn ("), std::string::npos);
  EXPECT_EQ(fieldLines(plain.prompts[0]), 11u);

  FakeEngine medical;
  ASSERT_TRUE(ExtractLLMCandidates(Context::Background(), medical, "text", {"medical"}).ok());
  EXPECT_NE(medical.prompts[0].find("You are an expert clinical data extraction assistant."),
            std::string::npos);
  EXPECT_NE(medical.prompts[0].find("- dob (Date of birth)\n- patient_name (Patient's full name)"),
            std::string::npos);
  EXPECT_NE(medical.prompts[0].find("- dos (Date of service)"), std::string::npos);
  EXPECT_EQ(fieldLines(medical.prompts[0]), 17u);
}

TEST_F(EngineTest, RunWithEngineCollectsSegmentCandidates) {
  std::string first = "Invoice #: A-1001\nTotal Due: $5.00\n";
  std::string second = "Vendor: Bolt Co\nMRN: 777\n";
  std::string text = std::string(1500, ' ') + first + second;
  FakeEngine e;
  e.answers.push_back("```json\n[{\"title\": \"one\", \"text\": " + platform::json::Marshal(first) +
                      "}, {\"title\": \"two\", \"text\": " + platform::json::Marshal(second) +
                      "}, {\"title\": \"ghost\", \"text\": \"Total Due: 1.00\"}]\n```");
  e.answers.push_back(
      std::string(R"({"candidates": [{"field": "date", "value": "missing", "confidence": 0.9}]})"));
  e.answers.push_back(std::string(
      R"({"candidates": [{"field": "mrn", "value": "777", "confidence": 0.9, "source": "MRN"}]})"));
  e.answers.push_back(platform::Error("engine hiccup"));

  auto cands = collectEngineCandidates(Context::Background(), e, text, {});
  const int64_t off1 = 1500, off2 = 1500 + static_cast<int64_t>(first.size());
  auto find = [&](const std::string& field, const std::string& value) -> const Candidate* {
    for (const auto& c : cands) {
      if (c.field == field && c.value == value) return &c;
    }
    return nullptr;
  };
  ASSERT_NE(find("invoice_number", "A-1001"), nullptr);
  EXPECT_EQ(find("invoice_number", "A-1001")->span[0], off1 + 11);
  ASSERT_NE(find("date", "missing"), nullptr);
  EXPECT_EQ(find("date", "missing")->span,
            (std::array<int64_t, 2>{off1, off1}));  // [0,0] moved by the offset
  ASSERT_NE(find("vendor", "Bolt Co"), nullptr);
  EXPECT_EQ(find("vendor", "Bolt Co")->span[0], off2 + 8);
  ASSERT_NE(find("mrn", "777"), nullptr);
  EXPECT_EQ(find("mrn", "777")->source, "llm_MRN");
  ASSERT_NE(find("total", "1.00"), nullptr);  // the ghost segment is not in the text: offset 0
  EXPECT_EQ(find("total", "1.00")->span[0], 11);
  EXPECT_EQ(e.prompts.size(), 4u);

  // Through the pipeline: the engine's mrn survives verification but not the medical filter.
  FakeEngine again;
  again.answers = {
      std::string("not json"),
      std::string(
          R"({"candidates": [{"field": "mrn", "value": "777", "confidence": 0.9, "source": "MRN"}]})")};
  auto run = RunWithEngine(Context::Background(), &again, text, true, {});
  bool verifiedMrn = false;
  for (const auto& c : run.verification.verified) verifiedMrn |= c.field == "mrn";
  EXPECT_TRUE(verifiedMrn);
  for (const auto& ent : run.result.entities) EXPECT_NE(ent.field, "mrn");
  EXPECT_NE(run.result.summary.find("Resolved 4 field(s)"), std::string::npos) << run.result.summary;
  EXPECT_EQ(again.prompts.size(), 2u);  // the failed segmentation falls back to one segment

  // useEngine false, or no engine: the plain pattern pass.
  FakeEngine unused;
  RunWithEngine(Context::Background(), &unused, text, false, {});
  RunWithEngine(Context::Background(), nullptr, text, true, {});
  EXPECT_TRUE(unused.prompts.empty());
}

}  // namespace
}  // namespace docpipeline
