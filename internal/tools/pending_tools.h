// Handlers of the catalogue that other features provide. Until a feature lands, its handler
// answers success false with "<tool> is not available in this build yet" (pending_tools.cpp);
// the feature that builds one deletes its stub there in the same step.
#pragma once

#include <string_view>

#include "internal/tools/registry.h"

namespace tools {

// The failure answer of a tool whose handler is not built yet.
ToolResult toolNotAvailable(std::string_view toolName);

// Agent file, utility and code tools.
ToolResult toolReadFile(const ToolArgs& args);
ToolResult toolWriteFile(const ToolArgs& args);
ToolResult toolListDir(const ToolArgs& args);
ToolResult toolCalculate(const ToolArgs& args);
ToolResult toolGetTime(const ToolArgs& args);
ToolResult toolSearchFiles(const ToolArgs& args);
ToolResult toolRunCommand(const ToolArgs& args);
ToolResult toolCreateDir(const ToolArgs& args);
ToolResult toolDelete(const ToolArgs& args);
ToolResult toolDone(const ToolArgs& args);
ToolResult toolScaffold(const ToolArgs& args);
ToolResult toolPatchFile(const ToolArgs& args);
ToolResult toolAppendFile(const ToolArgs& args);
ToolResult toolMultiWrite(const ToolArgs& args);

// Medical and security tools.
ToolResult toolChartTemplate(const ToolArgs& args);
ToolResult toolICD10Lookup(const ToolArgs& args);
ToolResult toolAnonymize(const ToolArgs& args);
ToolResult toolFHIRExport(const ToolArgs& args);
ToolResult toolVitalsCheck(const ToolArgs& args);
ToolResult toolMedicationCheck(const ToolArgs& args);
ToolResult toolEncryptData(const ToolArgs& args);
ToolResult toolAuditLog(const ToolArgs& args);

// Renderers.
ToolResult toolRenderPDF(const ToolArgs& args);
ToolResult toolRenderDOCX(const ToolArgs& args);

// Document readers: PDF text layer, PDF diagnosis, OCR of PDFs and images.
ToolResult toolPDFExtract(const ToolArgs& args);
ToolResult toolPDFDiagnose(const ToolArgs& args);
ToolResult toolOCRExtract(const ToolArgs& args);
ToolResult toolImageExtract(const ToolArgs& args);

}  // namespace tools
