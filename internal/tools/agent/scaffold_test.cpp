#include "internal/tools/agent/scaffold.h"

#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/platform/files.h"
#include "internal/tools/registry.h"

namespace tools {
namespace {

ToolResult run(const char* tool, ToolArgs args) { return NewRegistry()->Dispatch(tool, std::move(args)); }

// Each test works in a fresh working folder, since scaffold writes under ./workspace.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = platform::WorkingDir();
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_.c_str()), 0); }
  std::string read(const std::string& p) { return platform::ReadFile(p).value_or("<missing>"); }
  platform::TempDir dir_{"scaffold"};
  std::string old_;
};

TEST(RenderTemplate, Notation) {
  std::vector<std::string> mods = {"a", "b"};
  struct Case {
    std::string tmpl, want;
  };
  const Case cases[] = {
      {"{{.Name}}/{{.Module}}", "demo/m"},
      {"x{{range .Modules}}[{{.}}]{{end}}y", "x[a][b]y"},
      {"import sys\n{{- range .Modules}}\nimport {{.}}\n{{- end}}\ndone", "import sys\nimport a\nimport b\ndone"},
      {"a  {{- .Name -}}  b", "ademob"},
      {"broken {{.Name", "broken {{.Name"},
      {"unknown {{.Other}}", "unknown {{.Other}}"},
      {"{{range .Modules}}no end", "{{range .Modules}}no end"},
      {"{{.}}", "{{.}}"},
      {"plain }} text", "plain }} text"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderTemplate(c.tmpl, "demo", "m", mods), c.want) << c.tmpl;
}

TEST_F(InTempDir, GoCLIWithModules) {
  ToolResult r = run("scaffold", {{"lang", "go"}, {"name", "demo"}, {"modules", " parser, utils ,,"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output,
            "created 6 files in workspace/demo/\nworkspace/demo/go.mod\nworkspace/demo/main.go\n"
            "workspace/demo/parser.go\nworkspace/demo/utils.go\nworkspace/demo/parser_test.go\n"
            "workspace/demo/utils_test.go");
  EXPECT_EQ(read("workspace/demo/go.mod"), "module demo\n\ngo 1.21\n");
  std::string main = read("workspace/demo/main.go");
  EXPECT_NE(main.find("\"Usage: demo <input>\""), std::string::npos);
  EXPECT_NE(main.find("demo: processing %q"), std::string::npos);
  EXPECT_NE(read("workspace/demo/parser.go").find("func parserProcess(input string) (string, error)"), std::string::npos);
  std::string test = read("workspace/demo/utils_test.go");
  EXPECT_NE(test.find("func TestutilsProcess(t *testing.T)"), std::string::npos);
  EXPECT_NE(test.find("utilsProcess(\"test input\")"), std::string::npos);
}

TEST_F(InTempDir, SkeletonChoices) {
  struct Case {
    ToolArgs args;
    std::vector<std::string> files;  // in the order written
  };
  const Case cases[] = {
      {{{"lang", "html"}, {"name", "site"}}, {"main.html"}},
      {{{"lang", "html"}, {"name", "web"}, {"type", "web"}}, {"index.html", "script.js", "style.css"}},
      {{{"lang", "ruby"}, {"name", "rb"}, {"modules", "x"}}, {"main.txt", "x.txt"}},
      {{{"lang", "rust"}, {"name", "rs"}, {"modules", "x,y"}}, {"main.rs", "x.rs", "y.rs"}},
      {{{"lang", "python"}, {"name", "ps"}, {"type", "script"}, {"modules", "m"}}, {"main.py", "m.py"}},
      {{{"lang", "python"}, {"name", "pl"}, {"type", "lib"}, {"modules", "m"}},
       {"main.py", "requirements.txt", "m.py", "test_m.py"}},
      {{{"lang", "python"}, {"name", "pw"}, {"type", "web"}}, {"app.py", "requirements.txt"}},
      {{{"lang", "javascript"}, {"name", "js"}, {"modules", "m"}}, {"index.js", "package.json", "m.js"}},
      {{{"lang", "javascript"}, {"name", "jw"}, {"type", "web"}}, {"package.json", "server.js"}},
      {{{"lang", "go"}, {"name", "gl"}, {"type", "lib"}}, {"go.mod"}},
  };
  for (const Case& c : cases) {
    ToolResult r = run("scaffold", c.args);
    ASSERT_TRUE(r.success) << c.args.dump() << r.error;
    std::string name = c.args["name"];
    std::string want = "created " + std::to_string(c.files.size()) + " files in workspace/" + name + "/";
    for (const std::string& f : c.files) want += "\nworkspace/" + name + "/" + f;
    EXPECT_EQ(r.output, want) << c.args.dump();
  }
  EXPECT_EQ(read("workspace/site/main.html"), "// site — main entry point\n");
  EXPECT_EQ(read("workspace/rb/x.txt"), "// x module\n");
  EXPECT_EQ(read("workspace/pw/requirements.txt"), "flask>=3.0\n");
  EXPECT_EQ(read("workspace/pl/requirements.txt"), "");
  std::string py = read("workspace/pl/main.py");
  EXPECT_NE(py.find("import sys\nfrom m import process as m_process\n"), std::string::npos) << py;
  EXPECT_NE(py.find("    result = m_process(result)\n"), std::string::npos) << py;
  EXPECT_NE(read("workspace/js/index.js").find("const m = require('./m');"), std::string::npos);
  EXPECT_NE(read("workspace/jw/package.json").find("\"main\": \"server.js\""), std::string::npos);
  EXPECT_NE(read("workspace/web/script.js").find("'web loaded.'"), std::string::npos);

  // A name may nest folders but never climb out of the workspace folder.
  ToolResult nested = run("scaffold", {{"lang", "ruby"}, {"name", "team/../tool"}});
  EXPECT_EQ(nested.output, "created 1 files in workspace/tool/\nworkspace/tool/main.txt");
  for (const char* name : {"../escape", "a/../../escape", ".."}) {
    for (const char* lang : {"go", "ruby"}) {
      ToolResult r = run("scaffold", {{"lang", lang}, {"name", name}});
      EXPECT_FALSE(r.success) << name;
      EXPECT_EQ(r.error, std::string("project name \"") + name + "\" leaves the workspace folder");
    }
  }
  EXPECT_FALSE(platform::FileExists("escape"));
  EXPECT_EQ(run("scaffold", {{"lang", "go"}}).error, "lang and name are required");
  EXPECT_EQ(run("scaffold", {{"name", "x"}}).error, "lang and name are required");
}

TEST_F(InTempDir, PatchAppendMultiWrite) {
  ASSERT_TRUE(platform::WriteFile("f.txt", "alpha beta alpha gamma").ok());
  ToolResult twice = run("patch_file", {{"path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "x"}});
  EXPECT_FALSE(twice.success);
  EXPECT_EQ(twice.error, "old_string found 2 times — must be unique");
  EXPECT_EQ(read("f.txt"), "alpha beta alpha gamma");
  ToolResult none = run("patch_file", {{"path", "f.txt"}, {"old_string", "delta"}});
  EXPECT_EQ(none.error, "old_string not found in file");
  ToolResult once = run("patch_file", {{"path", "f.txt"}, {"old_string", "beta"}, {"new_string", "βeta!"}});
  ASSERT_TRUE(once.success) << once.error;
  EXPECT_EQ(once.output, "patched f.txt — replaced 4 chars with 6 chars");
  EXPECT_EQ(read("f.txt"), "alpha βeta! alpha gamma");
  ToolResult del = run("patch_file", {{"path", "f.txt"}, {"old_string", " gamma"}});
  EXPECT_TRUE(del.success);
  EXPECT_EQ(read("f.txt"), "alpha βeta! alpha");
  EXPECT_EQ(run("patch_file", {{"path", "f.txt"}}).error, "path and old_string are required");
  EXPECT_EQ(run("patch_file", {{"path", "nope.txt"}, {"old_string", "a"}}).error,
            "open nope.txt: no such file or directory");

  ToolResult a1 = run("append_file", {{"path", "log.txt"}, {"content", "one\n"}});
  EXPECT_EQ(a1.output, "appended 4 bytes to log.txt");
  ToolResult a2 = run("append_file", {{"path", "log.txt"}, {"content", "two"}});
  EXPECT_TRUE(a2.success);
  EXPECT_EQ(read("log.txt"), "one\ntwo");
  EXPECT_EQ(run("append_file", {{"path", "new.txt"}}).output, "appended 0 bytes to new.txt");
  EXPECT_TRUE(platform::FileExists("new.txt"));
  EXPECT_EQ(run("append_file", {{"path", "no/such/dir/x.txt"}, {"content", "x"}}).error,
            "open no/such/dir/x.txt: no such file or directory");
  EXPECT_EQ(run("append_file", ToolArgs::object()).error, "path is required");

  ToolResult mw = run("multi_write", {{"files", "src/a.txt: hello\nworld\n---FILE---\nno colon here\n---FILE---\n"
                                                 "  b.txt :x:y  \n"}});
  ASSERT_TRUE(mw.success) << mw.error;
  EXPECT_EQ(mw.output, "wrote 2 files:\nsrc/a.txt\nb.txt");
  EXPECT_EQ(read("src/a.txt"), " hello\nworld");
  EXPECT_EQ(read("b.txt"), "x:y");
  ToolResult drive = run("multi_write", {{"files", "C:\\temp\\x.txt:data"}});
  EXPECT_EQ(drive.output, "wrote 1 files:\nC");
  EXPECT_EQ(read("C"), "\\temp\\x.txt:data");
  EXPECT_EQ(run("multi_write", ToolArgs::object()).error, "files is required");
  ASSERT_TRUE(platform::MkdirAll("blocker").ok());
  ToolResult fails = run("multi_write", {{"files", "ok.txt:1---FILE---blocker:2"}});
  EXPECT_FALSE(fails.success);
  EXPECT_EQ(fails.error.substr(0, 9), "blocker: ");
  EXPECT_EQ(read("ok.txt"), "1");
}

}  // namespace
}  // namespace tools
