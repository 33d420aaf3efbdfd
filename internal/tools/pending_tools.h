// Handlers of the catalogue that other features provide. Until a feature lands, its handler
// answers success false with "<tool> is not available in this build yet" (pending_tools.cpp);
// the feature that builds one deletes its stub there in the same step.
#pragma once

#include <string_view>

#include "internal/tools/registry.h"

// The agent tool set's handlers, reached by the catalogue through this header.
#include "internal/tools/agent_files.h"
#include "internal/tools/clinical.h"
#include "internal/tools/medical_tools.h"
#include "internal/tools/render.h"
#include "internal/tools/scaffold.h"

namespace tools {

// The failure answer of a tool whose handler is not built yet.
ToolResult toolNotAvailable(std::string_view toolName);

// Document readers: PDF text layer, PDF diagnosis, OCR of PDFs and images.
ToolResult toolPDFExtract(const ToolArgs& args);
ToolResult toolPDFDiagnose(const ToolArgs& args);
ToolResult toolOCRExtract(const ToolArgs& args);
ToolResult toolImageExtract(const ToolArgs& args);

}  // namespace tools
