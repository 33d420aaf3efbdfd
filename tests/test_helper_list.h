// The test helpers: test code that is no test program, included by the tests of the layers
// above. The layering check treats them as test code, and the house rules leave them alone as
// they do the tests. A new one is added here; any other file is library code, whatever its name
// says.
#pragma once

#include <set>
#include <string>

inline const std::set<std::string> kTestHelpers = {
    "cmd/vasquil/testsupport.h",
    "internal/tools/agent/workspace_child.h",
    "internal/platform/testmanifest.h",
    "internal/tools/markdown/markdown_test_pdf.h",
    "internal/tools/testsupport_pdf.h",
    "pdf/testbuilder.h",
    "internal/tools/extract/testsupport_tiff.h",
};
