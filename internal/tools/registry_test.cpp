/*
 * Exercises the registry through NewRegistry, Dispatch and DispatchJSON. The tests cover rerouting
 * of document names, alias filling, missing and malformed argument maps, unknown names, thrown
 * exceptions, the render and chart argument repairs, the log banners, concurrent use and the fixed
 * 36-entry catalogue. Many tests register a probe handler under a new or existing name to capture
 * the exact map a handler receives. The ChildWorkspace tests run only inside a child process
 * started by AgentPaths.RunInChild, where the workspace root and the working folder differ; in the
 * parent they skip.
 */
#include "internal/tools/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/agent/workspace_child.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/universal.h"

namespace tools {
namespace {

using platform::json::Value;

// Returns the full path even when the write fails; the failure is recorded by EXPECT_TRUE and the
// test carries on.
std::string writeFile(const platform::TempDir& dir, const std::string& name, const std::string& data) {
  std::string p = dir.Join(name);
  EXPECT_TRUE(platform::WriteFile(p, data).ok());
  return p;
}

// pdf_extract given only `file`: the alias step writes `path` into the caller's own map, and the
// reroute makes the answer carry document_parse's name and its read_file method for a .txt file.
TEST(Dispatch, RerouteFillsPathFromAliasAndAnswersAsDocumentParse) {
  platform::TempDir dir("registry");
  std::string path = writeFile(dir, "a.txt", "Hello there\n");
  auto reg = NewRegistry();
  base::ToolArgs args = {{"file", path}};
  base::ToolResult r = reg->Dispatch("pdf_extract", args);
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.tool_name, "document_parse");
  ASSERT_TRUE(args.contains("path"));
  EXPECT_EQ(args["path"], path);
  auto rec = platform::json::Parse(r.output);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ((*rec)["method"], "read_file");
}

TEST(Dispatch, NoRerouteWithoutUsableTextPath) {
  auto reg = NewRegistry();
  struct Case {
    std::string tool;
    base::ToolArgs args;
  };
  // Each case lacks a usable text path (blank text, a number, an empty alias), so no reroute
  // happens and the original tool fails under its own name.
  const Case cases[] = {
      {"pdf_extract", {{"path", "   "}}},
      {"heal_document", {{"path", 42}}},
      {"auto_ingest", {{"file_path", ""}}},
  };
  for (const Case& c : cases) {
    base::ToolArgs args = c.args;
    base::ToolResult r = reg->Dispatch(c.tool, args);
    EXPECT_EQ(r.tool_name, c.tool) << c.tool;
    EXPECT_FALSE(r.success) << c.tool;
  }
}

TEST(Dispatch, AutoIngestWithoutPathReportsItsOwnError) {
  auto reg = NewRegistry();
  // The rvalue overload, with an empty object and no path, reaches auto_ingest itself.
  base::ToolResult r = reg->Dispatch("auto_ingest", base::ToolArgs::object());
  EXPECT_EQ(r.tool_name, "auto_ingest");
  EXPECT_EQ(r.error, "path is required");
}

TEST(Dispatch, MissingMapGivesEmptyMap) {
  auto reg = NewRegistry();
  base::ToolResult r = reg->Dispatch("document_parse");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.tool_name, "document_parse");
  EXPECT_EQ(r.error, "path is required");
  base::ToolArgs null;  // a null value counts as no map too
  EXPECT_EQ(reg->Dispatch("document_parse", null).error, "path is required");
}

TEST(Dispatch, UnknownToolIsQuoted) {
  auto reg = NewRegistry();
  // A quote inside the name checks platform::Quote's escaping in the error, and JSON marshalling
  // escapes that text once more.
  base::ToolResult r = reg->Dispatch("ab\"c", base::ToolArgs::object());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.tool_name, "ab\"c");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, "unknown tool: \"ab\\\"c\"");
  EXPECT_EQ(platform::json::Marshal(r.ToJSON()),
            R"({"tool_name":"ab\"c","success":false,"output":"","error":"unknown tool: \"ab\\\"c\""})");
}

TEST(Dispatch, PathStaysWhenAliasDiffers) {
  auto reg = NewRegistry();
  base::ToolArgs seen;
  reg->Register("probe", "d", {}, "utility", [&](const base::ToolArgs& a) {
    seen = a;
    return base::ToolResult{"probe", true, "ok", ""};
  });
  // `path` wins over file_path when it holds text. When `path` holds a number, document_path's
  // trimmed text replaces it in both the handler's map and the caller's map.
  base::ToolArgs args = {{"path", "one.txt"}, {"file_path", "two.txt"}};
  EXPECT_TRUE(reg->Dispatch("probe", args).success);
  EXPECT_EQ(seen["path"], "one.txt");
  base::ToolArgs blank = {{"path", 7}, {"document_path", "  three.txt "}};
  reg->Dispatch("probe", blank);
  EXPECT_EQ(seen["path"], "three.txt");
  EXPECT_EQ(blank["path"], "three.txt");
}

TEST(Dispatch, RegisterTwiceKeepsSecond) {
  auto reg = NewRegistry();
  reg->Register("twice", "first", {}, "utility", [](const base::ToolArgs&) {
    return base::ToolResult{"twice", true, "1", ""};
  });
  reg->Register("twice", "second", {}, "utility", [](const base::ToolArgs&) {
    return base::ToolResult{"twice", true, "2", ""};
  });
  EXPECT_EQ(reg->Dispatch("twice").output, "2");
  EXPECT_EQ(reg->Lookup("twice")->description, "second");
  // 36 built-ins plus the one new name: the second Register replaced the entry rather than adding
  // another.
  EXPECT_EQ(reg->Size(), 37u);
  EXPECT_EQ(reg->Builtins().size(), 36u);  // the built-in catalogue does not change
}

TEST(Dispatch, HandlerExceptionBecomesFailure) {
  auto reg = NewRegistry();
  reg->Register("boom", "d", {}, "utility",
                [](const base::ToolArgs&) -> base::ToolResult { throw std::runtime_error("bad doc"); });
  base::ToolResult r = reg->Dispatch("boom");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.tool_name, "boom");
  EXPECT_EQ(r.error, "internal error: bad doc");
}

// Argument text as a model writes it: text that is not a JSON object, or that holds a lone
// surrogate, is a clear failure and runs nothing; good text runs the tool.
TEST(Dispatch, ArgumentTextThatIsNotAnObjectIsRefused) {
  auto reg = NewRegistry();
  struct Case {
    std::string text;
    bool ok;
    std::string want;  // the output, or the error
  };
  const Case cases[] = {
      {R"({"expression": "2 + 3"})", true, "5"},
      {"", false, "expression is required"},
      {R"({"expression": "2 + 3")", false, "invalid tool arguments: unexpected end of JSON input"},
      {"x + 1", false, "invalid tool arguments: invalid character 'x' looking for beginning of value"},
      {R"(["2 + 3"])", false, "invalid tool arguments: the arguments must be a JSON object"},
      {R"({"expression": "\ud800 + 1"})", false,
       "invalid tool arguments: the lone surrogate \\ud800 names no character"},
      {R"({"expression": "1 + 1", "note": "\udc00"})", false,
       "invalid tool arguments: the lone surrogate \\udc00 names no character"},
      {R"({"expression": "1 + 1", "note": "\ud83d\ude00 \\ud800"})", true, "2"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = reg->DispatchJSON("calculate", c.text);
    EXPECT_EQ(r.tool_name, "calculate") << c.text;
    EXPECT_EQ(r.success, c.ok) << c.text;
    EXPECT_EQ(c.ok ? r.output : r.error, c.want) << c.text;
  }
  // Nothing runs on refused text: a write names no file.
  platform::TempDir dir("dispatchjson");
  const std::string target = dir.Join("never.txt");
  base::ToolResult w =
      reg->DispatchJSON("append_file", R"({"path": ")" + target + R"(", "content": "\udbff"})");
  EXPECT_FALSE(w.success);
  EXPECT_FALSE(platform::FileExists(target));
}

// A path with a NUL in it names another file to the system (the part before the NUL): every
// document tool refuses it before anything is read.
TEST(Dispatch, DocumentToolsRefuseAPathHoldingANul) {
  platform::TempDir dir("nulpath");
  const std::string real = writeFile(dir, "notes.txt", "Invoice Number: INV-1\nTotal: $5.00\n");
  // The length argument keeps the NUL that a plain literal would stop at, giving the real file's
  // name followed by a NUL and ".pdf".
  const std::string nul = real + std::string("\0.pdf", 5);
  auto reg = NewRegistry();
  for (const char* tool : {"document_parse", "auto_ingest", "pdf_extract", "heal_document"}) {
    base::ToolResult r = reg->Dispatch(tool, base::ToolArgs{{"path", nul}});
    // The file's text must not appear in the answer, and the output or the error must mention the
    // NUL.
    EXPECT_EQ(r.output.find("INV-1"), std::string::npos) << tool << ": " << r.output;
    EXPECT_NE((r.output + r.error).find("NUL character"), std::string::npos)
        << tool << ": " << r.output << r.error;
  }
}

TEST(Dispatch, RenderRepairParsesDocumentIntoCopy) {
  platform::TempDir dir("registry");
  std::string path = writeFile(dir, "note.txt", "Some plain words\n");
  auto reg = NewRegistry();
  base::ToolArgs seen;
  // A probe replaces render_pdf so the test sees the repaired map the handler would get.
  reg->Register("render_pdf", "d", {}, "document", [&](const base::ToolArgs& a) {
    seen = a;
    return base::ToolResult{"render_pdf", true, "done", ""};
  });
  base::ToolArgs args = {{"path", path}};
  EXPECT_TRUE(reg->Dispatch("render_pdf", args).success);
  EXPECT_EQ(args, (base::ToolArgs{{"path", path}}));  // caller's map unchanged
  ASSERT_TRUE(seen["content"].is_string());
  std::string content = seen["content"];
  // With no content given, the repair fills it from a parse of the file and adds a default title
  // and filename.
  EXPECT_EQ(content.rfind("Document parse status: ok\nMethod: read_file\n", 0), 0u) << content;
  EXPECT_NE(content.find("\nExtracted text:\nSome plain words"), std::string::npos) << content;
  EXPECT_EQ(seen["title"], "Parsed Document");
  EXPECT_EQ(seen["filename"], "parsed-document");

  // A title and filename the caller gives are kept as they are.
  base::ToolArgs given = {{"path", path}, {"title", "Mine"}, {"filename", "x"}};
  reg->Dispatch("render_pdf", given);
  EXPECT_EQ(seen["title"], "Mine");
  EXPECT_EQ(seen["filename"], "x");

  base::ToolArgs withContent = {{"path", path}, {"content", "hello"}};
  reg->Dispatch("render_pdf", withContent);
  // When content is already present, the handler gets the map exactly as given.
  EXPECT_EQ(seen, withContent);
}

TEST(Dispatch, RenderRepairOfMissingFileNamesError) {
  platform::TempDir dir("registry");
  std::string path = dir.Join("gone.txt");
  auto reg = NewRegistry();
  base::ToolArgs seen;
  reg->Register("render_docx", "d", {}, "document", [&](const base::ToolArgs& a) {
    seen = a;
    return base::ToolResult{"render_docx", true, "", ""};
  });
  reg->Dispatch("render_docx", base::ToolArgs{{"path", path}});
  // A missing file still reaches the handler, with the parse error as its content and no title
  // added.
  EXPECT_EQ(seen["content"], "Document parse failed for " + path + ":\nfile not found at " + path);
  EXPECT_FALSE(seen.contains("title"));
}

TEST(Dispatch, ChartRepairFillsSectionsUnlessGiven) {
  platform::TempDir dir("registry");
  std::string path = writeFile(dir, "chart.txt", "Chief complaint: cough for three days\n");
  auto reg = NewRegistry();
  base::ToolArgs seen;
  reg->Register("chart_template", "d", {}, "medical", [&](const base::ToolArgs& a) {
    seen = a;
    return base::ToolResult{"chart_template", true, "", ""};
  });
  base::ToolArgs withPlan = {{"path", path}, {"plan", "rest"}};
  // A section given (plan) means no repair, so the map passes through unchanged.
  reg->Dispatch("chart_template", withPlan);
  EXPECT_EQ(seen, withPlan);

  // With only a path, the sections are filled from the parse: the note's line becomes `subjective`
  // and the parse report becomes `notes`.
  reg->Dispatch("chart_template", base::ToolArgs{{"path", path}});
  EXPECT_EQ(seen["subjective"], "Chief complaint: cough for three days");
  ASSERT_TRUE(seen["objective"].is_string());
  EXPECT_EQ(std::string(seen["notes"]).rfind("Document parse status: ok", 0), 0u);

  // This note states no date, so none is added.
  EXPECT_FALSE(seen.contains("date"));

  // The date of service the note states becomes the chart's date, unless one was given.
  std::string visit = writeFile(dir, "visit.txt", "Patient: Jane Roe\nDate of service: 03/14/2024\nCough.\n");
  reg->Dispatch("chart_template", base::ToolArgs{{"path", visit}});
  EXPECT_EQ(seen["date"], "2024-03-14");
  reg->Dispatch("chart_template", base::ToolArgs{{"path", visit}, {"date", "2024-03-15"}});
  EXPECT_EQ(seen["date"], "2024-03-15");

  // A note that cannot be read makes no chart of empty sections: the call fails, naming why,
  // and the handler never runs.
  seen = base::ToolArgs::object();
  base::ToolResult missing =
      reg->Dispatch("chart_template", base::ToolArgs{{"path", dir.Join("missing.txt")}});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error, "cannot read the note " + dir.Join("missing.txt") + ": file not found at " +
                               dir.Join("missing.txt") + "; no chart was made");
  std::string blank = writeFile(dir, "blank.txt", " \n\n");
  base::ToolResult empty = reg->Dispatch("chart_template", base::ToolArgs{{"path", blank}});
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.error.rfind("cannot read the note " + blank + ": ", 0), 0u) << empty.error;
  EXPECT_EQ(seen, base::ToolArgs::object());
  // Through the real tool as well.
  base::ToolResult real =
      NewRegistry()->Dispatch("chart_template", base::ToolArgs{{"path", dir.Join("missing.txt")}});
  EXPECT_FALSE(real.success);
  EXPECT_EQ(real.error, missing.error);
}

TEST(Dispatch, LogLines) {
  auto reg = NewRegistry();
  // Each case captures stderr around one Dispatch; ok_tool's output "12345" gives output_len=5.
  reg->Register("ok_tool", "d", {}, "utility", [](const base::ToolArgs&) {
    return base::ToolResult{"ok_tool", true, "12345", ""};
  });
  reg->Register("bad_tool", "d", {}, "utility", [](const base::ToolArgs&) {
    return base::ToolResult{"bad_tool", false, "", "it broke"};
  });
  // A path that names nothing readable has nothing to repair: the caller's plain error is all.
  reg->Register("missing_tool", "d", {}, "utility", [](const base::ToolArgs&) {
    return base::ToolResult{"missing_tool", false, "", "file not found at /nowhere/x.pdf"};
  });
  reg->Register("denied_tool", "d", {}, "utility", [](const base::ToolArgs&) {
    return base::ToolResult{"denied_tool", false, "", "open /root/x.pdf: permission denied"};
  });
  struct Case {
    std::string tool;
    std::string log;
  };
  // Fifty '=' characters, the same as kRule in the registry.
  const std::string rule(50, '=');
  const Case cases[] = {
      {"ok_tool", "tool [ok_tool] executed OK (output_len=5)\n"},
      {"bad_tool",
       "\n" + rule +
           "\n\xF0\x9F\x9B\x91 WHAT BROKE: Tool [bad_tool] Failed\n"
           "\xF0\x9F\x93\x8D WHERE IT BROKE: internal/tools (bad_tool)\n\xE2\x9D\x93 WHY IT BROKE: it broke\n"
           "\xF0\x9F\x92\xA1 WHAT TO DO / AUTO-HEAL: Corvalen auto-repair protocol engaged\n" +
           rule + "\n"},
      {"missing_tool", ""},
      {"denied_tool", ""},
      {"nope", "\n" + rule +
                   "\n\xF0\x9F\x9B\x91 WHAT BROKE: Tool Execution Failed\n"
                   "\xF0\x9F\x93\x8D WHERE IT BROKE: Tool Registry (nope)\n"
                   "\xE2\x9D\x93 WHY IT BROKE: Unknown or unregistered tool requested\n"
                   "\xF0\x9F\x92\xA1 WHAT TO DO: Auto-rerouted or register skill in internal/protocols\n" +
                   rule + "\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    reg->Dispatch(c.tool);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.tool;
  }
}

TEST(Dispatch, SharedRegistryAcrossThreads) {
  platform::TempDir dir("registry");
  std::string path = writeFile(dir, "t.txt", "Invoice #: Z-9\nTotal Due: $3.00\n");
  auto reg = NewRegistry();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Six threads each run ten parses and register one extra tool at i == 5, so reads under the
  // shared lock overlap with writes under the exclusive lock.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        base::ToolArgs args = {{"path", path}};
        if (reg->Dispatch("document_parse", args).success) ++good;
        if (i == 5)
          reg->Register("extra" + std::to_string(t), "d", {}, "utility", [](const base::ToolArgs&) {
            return base::ToolResult{"extra", true, "", ""};
          });
      }
    });
  }
  for (auto& th : threads) th.join();
  // 6 threads x 10 parses = 60 successes, and the size is 36 built-ins plus extra0 to extra5,
  // which is 42.
  EXPECT_EQ(good.load(), 60);
  EXPECT_EQ(reg->Size(), 42u);
}

TEST(Catalogue, ListsAll36ToolsWithCategories) {
  const std::pair<const char*, const char*> want[] = {
      {"read_file", "filesystem"},
      {"write_file", "filesystem"},
      {"list_dir", "filesystem"},
      {"calculate", "utility"},
      {"get_time", "utility"},
      {"search_files", "filesystem"},
      {"run_command", "shell"},
      {"create_dir", "filesystem"},
      {"delete", "filesystem"},
      {"done", "utility"},
      {"run_gorrin_recipe", "utility"},
      {"scaffold", "code"},
      {"patch_file", "code"},
      {"append_file", "code"},
      {"multi_write", "code"},
      {"pdf_extract", "document"},
      {"pdf_diagnose", "document"},
      {"chart_template", "medical"},
      {"icd10_lookup", "medical"},
      {"anonymize", "security"},
      {"fhir_export", "medical"},
      {"hl7_parse", "medical"},
      {"vitals_check", "medical"},
      {"medication_check", "medical"},
      {"encrypt_data", "security"},
      {"audit_log", "security"},
      {"document_parse", "document"},
      {"auto_ingest", "document"},
      {"ocr_extract", "document"},
      {"docx_extract", "document"},
      {"image_extract", "document"},
      {"render_pdf", "document"},
      {"render_docx", "document"},
      {"heal_document", "document"},
      {"extract_medical_entities", "document"},
      {"generate_tool", "skills"},
  };
  auto reg = NewRegistry();
  std::vector<base::ToolDef> builtins = reg->Builtins();
  // The expected order is registration order, which Builtins keeps and List, sorted by name, does
  // not.
  ASSERT_EQ(builtins.size(), 36u);
  for (size_t i = 0; i < 36; ++i) {
    EXPECT_EQ(builtins[i].name, want[i].first);
    EXPECT_EQ(builtins[i].category, want[i].second) << want[i].first;
    EXPECT_FALSE(builtins[i].description.empty());
  }
  // List holds the same 36 entries, only in name order.
  EXPECT_EQ(reg->List().size(), 36u);
  EXPECT_TRUE(reg->Lookup("get_time")->parameters.empty());
  // An empty parameter map marshals as {}.
  EXPECT_EQ(
      platform::json::Marshal(reg->Lookup("get_time")->ToJSON()),
      R"({"name":"get_time","description":"Get the current date and time","parameters":{},"category":"utility"})");
  EXPECT_EQ(reg->Lookup("scaffold")->description,
            "Create an entire project skeleton in one call. C++ generates all boilerplate \xE2\x80\x94 zero "
            "tokens wasted "
            "on file content. Returns the list of files created.");
  EXPECT_EQ(
      reg->Lookup("docx_extract")->description,
      "Extracts plain text from a Microsoft Word .docx file using pure C++ (no external tools). Use this for "
      "Word documents, referral letters, transcribed notes.");
  EXPECT_EQ(reg->Lookup("chart_template")->parameters.size(), 13u);
  EXPECT_EQ(reg->Lookup("document_parse")->parameters.at("include_raw"),
            "(optional) If 'true', include extracted raw text in the JSON output. Default false.");
}

TEST(Catalogue, GenerateToolAnswersWithoutEngine) {
  auto reg = NewRegistry();
  // A blank description is refused first; a real one fails because Engine is never set in
  // NewRegistry.
  EXPECT_EQ(reg->Dispatch("generate_tool", base::ToolArgs{{"description", "  "}}).error,
            "description is required");
  base::ToolResult r = reg->Dispatch("generate_tool", base::ToolArgs{{"description", "ping a host"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.tool_name, "generate_tool");
  EXPECT_EQ(r.error,
            "AIEngine is not configured. Please wire or enable a model runner backend to generate tools.");
}

TEST(FirstStringArg, SkipsNonTextAndBlank) {
  // a is not text, b is blank and c is absent, so d's trimmed "value" is taken before e; a null
  // value gives "".
  base::ToolArgs args = {{"a", 3}, {"b", "   "}, {"d", "  value \n"}, {"e", "other"}};
  EXPECT_EQ(base::firstStringArg(args, {"a", "b", "c", "d", "e"}), "value");
  EXPECT_EQ(base::firstStringArg(args, {"a", "b", "c"}), "");
  EXPECT_EQ(base::firstStringArg(Value(), {"a"}), "");
}

// A model's call (DispatchJSON) reads a relative document path in the workspace, where its
// write_file put the file; a direct dispatch (the commands, the service) keeps the working
// folder. Both run in a child whose workspace and working folder differ.
TEST(ChildWorkspace, AModelsRelativeDocumentPathIsInTheWorkspace) {
  // Only the child process, started with this variable set, runs the body; in the parent the test
  // skips.
  if (!testsupport::InWorkspaceChild("CORVALEN_REGISTRY_CHILD")) GTEST_SKIP() << "runs in the child";
  auto reg = NewRegistry();
  const std::string root = base::workspaceRoot();
  base::ToolResult w =
      reg->DispatchJSON("write_file", R"({"path": "n.txt", "content": "Invoice INV-7\nTotal: 12.00 EUR\n"})");
  ASSERT_TRUE(w.success) << w.error;
  // Both `path` and the alias file_path are anchored to the workspace root, so the record's path
  // is root + "/n.txt".
  for (const char* call : {R"({"path": "n.txt"})", R"({"file_path": "n.txt"})"}) {
    SCOPED_TRACE(call);
    base::ToolResult r = reg->DispatchJSON("document_parse", call);
    ASSERT_TRUE(r.success) << r.error;
    auto doc = platform::json::Parse(r.output);
    ASSERT_TRUE(doc.ok()) << r.output;
    EXPECT_EQ((*doc)["path"], root + "/n.txt");
    EXPECT_EQ((*doc)["status"], "ok") << r.output;
  }
}

TEST(ChildWorkspace, ADirectDispatchKeepsTheWorkingFolder) {
  if (!testsupport::InWorkspaceChild("CORVALEN_REGISTRY_CHILD")) GTEST_SKIP() << "runs in the child";
  auto reg = NewRegistry();
  ASSERT_TRUE(
      reg->DispatchJSON("write_file", R"({"path": "m.txt", "content": "Total: 3.00 EUR\n"})").success);
  // The working folder holds no m.txt: a direct dispatch looks there.
  base::ToolResult direct = reg->Dispatch("document_parse", base::ToolArgs{{"path", "m.txt"}});
  EXPECT_FALSE(direct.success);
  EXPECT_NE(direct.error.find("file not found at " + platform::AbsPath("m.txt")), std::string::npos)
      << direct.error;
}

TEST(AgentPaths, RunInChild) {
  // In the parent, starts the child that runs the two ChildWorkspace tests; inside the child this
  // test skips itself.
  if (testsupport::InWorkspaceChild("CORVALEN_REGISTRY_CHILD")) GTEST_SKIP();
  testsupport::RunWorkspaceChild("registryws", "CORVALEN_REGISTRY_CHILD", 2);
}

}  // namespace
}  // namespace tools
