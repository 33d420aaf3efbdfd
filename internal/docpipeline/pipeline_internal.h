// The stages of the field pipeline one by one, for its tests: RunWithEngine (pipeline.h) is the
// only way in for everything else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/docpipeline/pipeline.h"
#include "internal/platform/error.h"

namespace docpipeline::internal {

// Runs the base pattern table (and the medical table when HasMedicalPack(packs)) over the whole
// text. Candidates come in table-row order, then in text order; the first of equal values is
// the one later stages keep. Never fails; no match gives an empty list.
std::vector<Candidate> ExtractCandidates(std::string_view text, const std::vector<std::string>& packs);

// Merges candidates of one field with the same normal form (spaces removed, lower-cased), adds
// the "field %q has ..." and "span overlap: ..." conflicts and applies the 0.6 floor. Costs
// about n log n for n candidates plus the number of overlapping pairs reported. Status "valid"
// with no conflicts, "ambiguous" with conflicts, "invalid" (with "all candidates below
// confidence threshold") when candidates existed but none reached the floor.
VerificationResult Verify(const std::vector<Candidate>& candidates);

// One value per field from the verified candidates (the conflicts are not read).
PipelineResult Resolve(const VerificationResult& verification);

// ExtractCandidates, Verify and Resolve in one, with the same conflicts and result, but the
// matches held as their pattern row and span instead of as candidates, and the verified list
// left empty: what a text with a match every few dozen bytes costs stays a small part of the
// text's size. The path of RunWithEngine without an engine.
PipelineRun RunPatterns(std::string_view text, const std::vector<std::string>& packs);

// The result without entities and ambiguous keys of medical fields; the summary is unchanged.
PipelineResult filterMedicalResults(PipelineResult result);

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

}  // namespace docpipeline::internal
