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

// What RunWithEngine returns: the resolved result and the verification it came from (its
// `verified` list is filled only on the engine path; without one the result is resolved
// straight from the pattern matches).
struct PipelineRun {
  PipelineResult result;
  VerificationResult verification;
};

// The whole pipeline. With useEngine and an engine, candidates come from the model step
// (segments, each with pattern and engine candidates); otherwise from the pattern table over
// the whole text. Without the medical pack, medical entities are filtered out. Never fails:
// engine failures are logged and replaced by the pattern candidates.
PipelineRun RunWithEngine(const Context& ctx, AIEngine* engine, std::string_view text, bool useEngine,
                          const std::vector<std::string>& packs);

}  // namespace docpipeline
