// The field pipeline: candidates from a fixed pattern table, verification (merging equal
// values, reporting conflicts, a confidence floor of 0.6) and resolution to one value per
// field. RunWithEngine is the entry point; an optional text-prediction engine can propose extra
// candidates segment by segment, but without one only the pattern table runs.
//
//   auto run = docpipeline::RunWithEngine(docpipeline::Context::Background(), nullptr, text,
//                                         false, packs);
//   auto [fields, notes] = run.result.ToProcessedFieldMap(true);
//
// Nothing here keeps state between calls; the compiled tables are shared read-only, so
// concurrent calls need no locking.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/docpipeline/fields_postprocess.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace docpipeline {

// One proposed field value. JSON form: {"field","value","confidence","span","source"}.
struct Candidate {
  std::string field;                  // the field key, e.g. "invoice_number"
  std::string value;                  // the matched text, trimmed of white space
  double confidence = 0;              // the confidence of the row that found it, 0..1
  std::array<int64_t, 2> span{0, 0};  // [start, end) byte offsets of the value before trimming
  std::string source;                 // the row's label; "llm_<snippet>" for engine candidates
};

platform::json::Value ToJson(const Candidate& c);

// Runs the base pattern table (and the medical table when HasMedicalPack(packs)) over the whole
// text. Candidates come in table-row order, then in text order; the first of equal values is
// the one later stages keep. Never fails; no match gives an empty list.
std::vector<Candidate> ExtractCandidates(std::string_view text, const std::vector<std::string>& packs);

// True when any comma-separated item of any pack text, trimmed, is "medical" ignoring case, or
// when CORVALEN_PACKS names it the same way. The variable can switch the pack on, never off.
bool HasMedicalPack(const std::vector<std::string>& packs);

// True for the fields that only the medical pack may report: mrn, npi, dos, icd10, admitted,
// attending, discharged, patient_name, provider_name (compared lower-cased).
bool IsMedicalField(std::string_view field);

// "valid", "ambiguous" or "invalid".
using VerificationStatus = std::string;
inline constexpr const char* kStatusValid = "valid";
inline constexpr const char* kStatusAmbiguous = "ambiguous";
inline constexpr const char* kStatusInvalid = "invalid";

// The outcome of verification: the status, the conflict texts in the order produced, and the
// candidates that passed (one per distinct value of a field, confidence 0.6 or more).
struct VerificationResult {
  VerificationStatus status;
  std::vector<std::string> conflicts;
  std::vector<Candidate> verified;
};

// One resolved field. JSON form: {"field","value","confidence","sources","needs_review"},
// needs_review left out when false.
struct ResolvedEntity {
  std::string field;
  std::string value;
  double confidence = 0;
  std::vector<std::string> sources;  // labels of the field's distinct candidates, best first
  bool needs_review = false;
};

platform::json::Value ToJson(const ResolvedEntity& e);

// A field map together with the notes post-processing produced for it.
struct ProcessedFields {
  FieldMap fields;
  std::vector<std::string> notes;
};

// The outcome of resolution: one entity per field in ascending field order, the fields whose
// choice needs review (same order), and a one-line summary.
struct PipelineResult {
  std::vector<ResolvedEntity> entities;
  std::vector<std::string> ambiguous_keys;
  std::string summary;

  // field -> value for each entity (ambiguous fields only when includeAmbiguous), then
  // PostProcessFields on the map; returns the map and the post-processing notes.
  ProcessedFields ToProcessedFieldMap(bool includeAmbiguous) const;
  // The map of ToProcessedFieldMap without its notes.
  FieldMap ToFieldMap(bool includeAmbiguous) const;
};

// Merges candidates of one field with the same normal form (spaces removed, lower-cased), adds
// the "field %q has ..." and "span overlap: ..." conflicts and applies the 0.6 floor. Costs
// about n log n for n candidates plus the number of overlapping pairs reported. Status "valid"
// with no conflicts, "ambiguous" with conflicts, "invalid" (with "all candidates below
// confidence threshold") when candidates existed but none reached the floor.
VerificationResult Verify(const std::vector<Candidate>& candidates);

// One value per field from the verified candidates (the conflicts are not read).
PipelineResult Resolve(const VerificationResult& verification);

// The choice among a field's distinct candidates and whether it needs review. For date, total,
// due_date and invoice_number, candidates all within 0.02 of the best give the lowest-ranked
// one without review; otherwise the best one wins, with review when values differ.
std::pair<Candidate, bool> pickFieldCandidate(std::string_view field,
                                              const std::vector<Candidate>& candidates);

// The result without entities and ambiguous keys of medical fields; the summary is unchanged.
PipelineResult filterMedicalResults(PipelineResult result);

// Cancellation and a deadline for engine calls. Background() has neither.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;

  static Context Background() { return Context{}; }
  // True once cancelled or past the deadline.
  bool Done() const;
};

// A text-prediction hook: answers a prompt with text, or an error.
class AIEngine {
 public:
  virtual ~AIEngine() = default;
  virtual platform::Result<std::string> Predict(const Context& ctx, const std::string& prompt) = 0;
};

// What RunWithEngine returns: the resolved result and the verification it came from.
struct PipelineRun {
  PipelineResult result;
  VerificationResult verification;
};

// The whole pipeline. With useEngine and an engine, candidates come from the model step
// (segments, each with pattern and engine candidates); otherwise from ExtractCandidates over
// the whole text. Without the medical pack, medical entities are filtered out. Never fails:
// engine failures are logged and replaced by the pattern candidates.
PipelineRun RunWithEngine(const Context& ctx, AIEngine* engine, std::string_view text, bool useEngine,
                          const std::vector<std::string>& packs);

// One part of a long text. JSON form: {"title","text"}.
struct DocumentSegment {
  std::string title;
  std::string text;
};

// Texts shorter than 1,500 bytes are one segment "Full Document" without a call; longer ones
// are split by the engine (a JSON array answer, code fences allowed). An engine error or an
// unreadable answer is returned as the error; an empty array gives the one "Full Document".
platform::Result<std::vector<DocumentSegment>> SegmentDocument(const Context& ctx, AIEngine& engine,
                                                               std::string_view text,
                                                               const std::vector<std::string>& packs);

// The engine's candidates for one segment (11 fields, 17 with the medical pack). Confidences at
// or below 0 become 0.5 and above 1 become 1; the span is the value's first occurrence in the
// segment, [0,0] when absent; the source is "llm_" + the quoted snippet. Errors are logged and
// returned.
platform::Result<std::vector<Candidate>> ExtractLLMCandidates(const Context& ctx, AIEngine& engine,
                                                              std::string_view segmentText,
                                                              const std::vector<std::string>& packs);

// The collection step of the model path: segments, then per segment the pattern candidates and
// the engine candidates, spans moved by the segment's offset in the whole text. Never fails.
std::vector<Candidate> collectEngineCandidates(const Context& ctx, AIEngine& engine, std::string_view text,
                                               const std::vector<std::string>& packs);

// Trims the answer, drops code-fence lines when it starts with one, and cuts it to the stretch
// from the first "{" to the last "}" when there is such a stretch.
std::string cleanJSONString(std::string_view answer);

}  // namespace docpipeline
