// The parse regression run over a folder of PDFs: every PDF is parsed through the
// "document_parse" tool and sorted into clean, with warnings or failed; every failure gets one
// line, so a change that breaks text decoding (replacement marks, double-encoded UTF-8) shows.
//
//   auto r = tools::CheckPDFDirectory("testdata/corpus");
//   if (r) fmt::print("{} of {} failed\n", r->failed, r->total);
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace tools {

// Counts of one run; every PDF is in total and in exactly one of the other three. problems holds
// one line per failed PDF in folder order: "NAME: <tool error>" ("NAME: parser crashed: ..." when
// the parser threw), "NAME: bad JSON: <decoder text>", "NAME: unreadable characters in text", or
// "NAME: <warnings joined by "; ">" ("NAME: no text and no warning" when there are none).
struct CheckResult {
  int total = 0;
  int clean = 0;
  int withWarnings = 0;
  int failed = 0;
  std::vector<std::string> problems;
};

// Parses each entry of `dir` that is not a folder and whose extension is ".pdf" in any case
// (dot-files included), in byte order of names, with one registry for the whole run. One PDF
// never stops the run; only a folder that cannot be listed fails ("open DIR: no such file or
// directory").
platform::Result<CheckResult> CheckPDFDirectory(const std::string& dir);

}  // namespace tools
