// Stubs of the catalogue handlers whose features are not built yet. Each answers success false
// with "<tool> is not available in this build yet". A feature that builds a handler deletes its
// stub here in the same step.
#include "internal/tools/pending_tools.h"

#include <string>

namespace tools {

ToolResult toolNotAvailable(std::string_view toolName) {
  ToolResult r;
  r.tool_name = std::string(toolName);
  r.success = false;
  r.error = std::string(toolName) + " is not available in this build yet";
  return r;
}

ToolResult toolReadFile(const ToolArgs&) { return toolNotAvailable("read_file"); }
ToolResult toolWriteFile(const ToolArgs&) { return toolNotAvailable("write_file"); }
ToolResult toolListDir(const ToolArgs&) { return toolNotAvailable("list_dir"); }
ToolResult toolCalculate(const ToolArgs&) { return toolNotAvailable("calculate"); }
ToolResult toolGetTime(const ToolArgs&) { return toolNotAvailable("get_time"); }
ToolResult toolSearchFiles(const ToolArgs&) { return toolNotAvailable("search_files"); }
ToolResult toolRunCommand(const ToolArgs&) { return toolNotAvailable("run_command"); }
ToolResult toolCreateDir(const ToolArgs&) { return toolNotAvailable("create_dir"); }
ToolResult toolDelete(const ToolArgs&) { return toolNotAvailable("delete"); }
ToolResult toolDone(const ToolArgs&) { return toolNotAvailable("done"); }
ToolResult toolScaffold(const ToolArgs&) { return toolNotAvailable("scaffold"); }
ToolResult toolPatchFile(const ToolArgs&) { return toolNotAvailable("patch_file"); }
ToolResult toolAppendFile(const ToolArgs&) { return toolNotAvailable("append_file"); }
ToolResult toolMultiWrite(const ToolArgs&) { return toolNotAvailable("multi_write"); }
ToolResult toolChartTemplate(const ToolArgs&) { return toolNotAvailable("chart_template"); }
ToolResult toolICD10Lookup(const ToolArgs&) { return toolNotAvailable("icd10_lookup"); }
ToolResult toolAnonymize(const ToolArgs&) { return toolNotAvailable("anonymize"); }
ToolResult toolFHIRExport(const ToolArgs&) { return toolNotAvailable("fhir_export"); }
ToolResult toolVitalsCheck(const ToolArgs&) { return toolNotAvailable("vitals_check"); }
ToolResult toolMedicationCheck(const ToolArgs&) { return toolNotAvailable("medication_check"); }
ToolResult toolEncryptData(const ToolArgs&) { return toolNotAvailable("encrypt_data"); }
ToolResult toolAuditLog(const ToolArgs&) { return toolNotAvailable("audit_log"); }
ToolResult toolRenderPDF(const ToolArgs&) { return toolNotAvailable("render_pdf"); }
ToolResult toolRenderDOCX(const ToolArgs&) { return toolNotAvailable("render_docx"); }
ToolResult toolPDFExtract(const ToolArgs&) { return toolNotAvailable("pdf_extract"); }
ToolResult toolPDFDiagnose(const ToolArgs&) { return toolNotAvailable("pdf_diagnose"); }
ToolResult toolOCRExtract(const ToolArgs&) { return toolNotAvailable("ocr_extract"); }
ToolResult toolImageExtract(const ToolArgs&) { return toolNotAvailable("image_extract"); }

ToolResult Registry::toolRunGorrinRecipe(const ToolArgs&) { return toolNotAvailable("run_gorrin_recipe"); }

}  // namespace tools
