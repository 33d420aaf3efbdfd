#include "internal/tools/regression_check.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/pool.h"
#include "internal/platform/progress.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/registry.h"

namespace tools {
namespace {

// Byte patterns of text that was decoded wrongly: the replacement character, and UTF-8 read as
// Latin-1 or Windows-1252 and encoded again ("â€" from curly quotes and dashes, "Ã©" from é).
constexpr std::string_view kMisdecoded[] = {"\xEF\xBF\xBD", "\xC3\xA2\xE2\x82\xAC", "\xC3\x83\xC2\xA9"};

bool hasPDFExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  return platform::EqualFoldASCII(std::string_view(name).substr(dot), ".pdf");
}

// The registry already turns an exception escaping a handler into "internal error: ..." and
// marks the answer crashed; for this run that is a crash of the parser and is reported as one.
constexpr std::string_view kDispatchCrash = "internal error: ";

base::ToolResult guardedParse(Registry& reg, const std::string& path) {
  try {
    base::ToolResult r =
        reg.Dispatch("document_parse", base::ToolArgs{{"path", path}, {"include_raw", "true"}});
    if (!r.success && r.crashed) r.error = "parser crashed: " + r.error.substr(kDispatchCrash.size());
    return r;
  } catch (const std::exception& e) {
    return base::ToolResult{"document_parse", false, "", std::string("parser crashed: ") + e.what()};
  } catch (...) {
    // The check's crash guard: one PDF never stops the run, whatever its parse raises.
    return base::ToolResult{"document_parse", false, "", "parser crashed: unknown failure"};
  }
}

}  // namespace

namespace {

// How one PDF came out: clean, with warnings, or failed with its problem line.
struct checkOutcome {
  enum { kClean, kWarnings, kFailed } kind = kClean;
  std::string problem;
};

checkOutcome checkOnePDF(Registry& reg, const std::string& dir, const std::string& name) {
  checkOutcome out;
  auto failed = [&](std::string why) {
    out.kind = checkOutcome::kFailed;
    out.problem = name + ": " + why;
    return out;
  };
  const base::ToolResult tr = guardedParse(reg, platform::JoinPath(dir, name));
  if (!tr.success) return failed(tr.error);
  auto doc = platform::json::Parse(tr.output);
  if (!doc) return failed("bad JSON: " + doc.error().message());
  std::string text = platform::json::StringField(*doc, "raw_text");
  if (const auto* pages = platform::json::Field(*doc, "pages"); pages != nullptr && pages->is_array()) {
    for (const auto& page : *pages) {
      text += '\n';
      text += platform::json::StringField(page, "text");
    }
  }
  std::vector<std::string> warnings;
  if (const auto* w = platform::json::Field(*doc, "warnings"); w != nullptr && w->is_array()) {
    for (const auto& item : *w) {
      if (item.is_string()) warnings.push_back(item.get<std::string>());
    }
  }

  const bool misdecoded = std::any_of(std::begin(kMisdecoded), std::end(kMisdecoded),
                                      [&](std::string_view p) { return text.find(p) != std::string::npos; });
  if (misdecoded) return failed("unreadable characters in text");
  if (platform::unicode::TrimSpace(text).empty()) {
    std::string why;
    for (size_t i = 0; i < warnings.size(); ++i) {
      if (i > 0) why += "; ";
      why += warnings[i];
    }
    return failed(warnings.empty() ? std::string("no text and no warning") : why);
  }
  out.kind = warnings.empty() ? checkOutcome::kClean : checkOutcome::kWarnings;
  return out;
}

}  // namespace

platform::Result<CheckResult> CheckPDFDirectory(const std::string& dir) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return entries.error();

  std::vector<const platform::DirEntry*> pdfs;
  for (const platform::DirEntry& e : *entries) {
    if (!e.is_dir && hasPDFExtension(e.name)) pdfs.push_back(&e);
  }
  // The PDFs are read on every core through the one registry, which serves several callers at
  // once; the counts and problem lines are taken in folder order.
  auto reg = NewRegistry();
  CheckResult res;
  platform::ForEachInOrder<checkOutcome>(
      pdfs.size(), [&](size_t i) { return checkOnePDF(*reg, dir, pdfs[i]->name); },
      [&](size_t i, checkOutcome& o) {
        platform::ReportFileDone(i + 1, pdfs.size());
        ++res.total;
        switch (o.kind) {
          case checkOutcome::kClean:
            ++res.clean;
            break;
          case checkOutcome::kWarnings:
            ++res.withWarnings;
            break;
          case checkOutcome::kFailed:
            ++res.failed;
            res.problems.push_back(std::move(o.problem));
            break;
        }
        return true;
      });
  return res;
}

}  // namespace tools
