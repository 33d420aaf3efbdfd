#include "internal/tools/agent/scaffold.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/tools/agent/workspace_child.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/registry.h"

namespace tools::agent {
namespace {

base::ToolResult run(const char* tool, base::ToolArgs args) {
  return NewRegistry()->Dispatch(tool, std::move(args));
}

TEST(RenderTemplate, Notation) {
  std::vector<std::string> mods = {"a", "b"};
  struct Case {
    std::string tmpl, want;
  };
  const Case cases[] = {
      {"{{.Name}}/{{.Module}}", "demo/m"},
      {"x{{range .Modules}}[{{.}}]{{end}}y", "x[a][b]y"},
      {"import sys\n{{- range .Modules}}\nimport {{.}}\n{{- end}}\ndone",
       "import sys\nimport a\nimport b\ndone"},
      {"a  {{- .Name -}}  b", "ademob"},
      {"broken {{.Name", "broken {{.Name"},
      {"unknown {{.Other}}", "unknown {{.Other}}"},
      {"{{range .Modules}}no end", "{{range .Modules}}no end"},
      {"{{.}}", "{{.}}"},
      {"plain }} text", "plain }} text"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderTemplate(c.tmpl, "demo", "m", mods), c.want) << c.tmpl;
}

// ---- the editing tools, inside a workspace root of their own ----------------------------------
// workspaceRoot is fixed when the program starts, so these run in a child process started by
// Workspace.RunInChild with CORVALEN_WORKSPACE set and a working folder of its own beside it.

bool inChild() { return testsupport::InWorkspaceChild("CORVALEN_SCAFFOLD_CHILD"); }

#define CHILD_ONLY() \
  if (!inChild()) GTEST_SKIP() << "runs in the child of Workspace.RunInChild"

std::string read(const std::string& p) { return platform::ReadFile(p).value_or("<missing>"); }

std::string outsideMessage(const std::string& path) {
  return "path " + platform::Quote(path) + " is outside the workspace (allowed: " + base::workspaceRoot() +
         ")";
}

// The workspace root, emptied: each scaffold test starts from a workspace of its own.
std::string freshRoot() {
  const std::string root = base::workspaceRoot();
  EXPECT_TRUE(platform::RemoveAll(root).ok());
  EXPECT_TRUE(platform::MkdirAll(root).ok());
  return root;
}

TEST(ChildWorkspace, GoCLIWithModules) {
  CHILD_ONLY();
  const std::string root = freshRoot();
  base::ToolResult r = run("scaffold", {{"lang", "go"}, {"name", "demo"}, {"modules", " parser, utils ,,"}});
  ASSERT_TRUE(r.success) << r.error;
  // Absolute paths beneath the workspace root, which every tool takes as they are.
  const std::string d = root + "/demo";
  EXPECT_EQ(r.output, "created 6 files in " + d + "/\n" + d + "/go.mod\n" + d + "/main.go\n" + d +
                          "/parser.go\n" + d + "/utils.go\n" + d + "/parser_test.go\n" + d +
                          "/utils_test.go");
  EXPECT_EQ(read(root + "/demo/go.mod"), "module demo\n\ngo 1.21\n");
  // A name the go command would not take as a module path still gives one in go.mod.
  base::ToolResult odd = run("scaffold", {{"lang", "go"}, {"name", "x/My App \"q\""}});
  ASSERT_TRUE(odd.success) << odd.error;
  EXPECT_EQ(read(root + "/x/My App \"q\"/go.mod"), "module x/My-App-q\n\ngo 1.21\n");
  std::string main = read(root + "/demo/main.go");
  EXPECT_NE(main.find("\"Usage: demo <input>\""), std::string::npos);
  EXPECT_NE(main.find("demo: processing %q"), std::string::npos);
  EXPECT_NE(read(root + "/demo/parser.go").find("func parserProcess(input string) (string, error)"),
            std::string::npos);
  std::string test = read(root + "/demo/utils_test.go");
  EXPECT_NE(test.find("func TestutilsProcess(t *testing.T)"), std::string::npos);
  EXPECT_NE(test.find("utilsProcess(\"test input\")"), std::string::npos);
}

// go.mod names a module path the go command reads: letters, digits and "-", ".", "_" between
// slashes, whatever the project's name holds.
TEST(GoModulePath, FromTheProjectName) {
  const std::pair<std::string, std::string> cases[] = {
      {"demo", "demo"},
      {"x/My App \"q\"", "x/My-App-q"},
      {"github.com/me/tool_v2", "github.com/me/tool_v2"},
      {"  spaced  ", "spaced"},
      {"a//b/./c/../d", "a/b/c/d"},
      {".hidden.", "hidden"},
      {"naïve café", "na-ve-caf"},
      {"\"\"", "project"},
      {"semi;colon\nline", "semi-colon-line"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(internal::goModulePath(name), want) << name;
}

TEST(ChildWorkspace, SkeletonChoices) {
  CHILD_ONLY();
  const std::string root = freshRoot();
  struct Case {
    base::ToolArgs args;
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
    base::ToolResult r = run("scaffold", c.args);
    ASSERT_TRUE(r.success) << c.args.dump() << r.error;
    std::string name = c.args["name"];
    const std::string d = root + "/" + name;
    std::string want = "created " + std::to_string(c.files.size()) +
                       (c.files.size() == 1 ? " file" : " files") + " in " + d + "/";
    for (const std::string& f : c.files) want += "\n" + d + "/" + f;
    EXPECT_EQ(r.output, want) << c.args.dump();
  }
  EXPECT_EQ(read(root + "/site/main.html"), "// site — main entry point\n");
  EXPECT_EQ(read(root + "/rb/x.txt"), "// x module\n");
  EXPECT_EQ(read(root + "/pw/requirements.txt"), "flask>=3.0\n");
  EXPECT_EQ(read(root + "/pl/requirements.txt"), "");
  std::string py = read(root + "/pl/main.py");
  EXPECT_NE(py.find("import sys\nfrom m import process as m_process\n"), std::string::npos) << py;
  EXPECT_NE(py.find("    result = m_process(result)\n"), std::string::npos) << py;
  EXPECT_NE(read(root + "/js/index.js").find("const m = require('./m');"), std::string::npos);
  EXPECT_NE(read(root + "/jw/package.json").find("\"main\": \"server.js\""), std::string::npos);
  // package.json stays JSON whatever the name holds, and names the package by the folder itself.
  base::ToolResult quoted = run("scaffold", {{"lang", "javascript"}, {"name", "q/my \"app\"\\x"}});
  ASSERT_TRUE(quoted.success) << quoted.error;
  auto pkg = platform::json::Parse(read(root + "/q/my \"app\"\\x/package.json"));
  ASSERT_TRUE(pkg) << read(root + "/q/my \"app\"\\x/package.json");
  EXPECT_EQ(platform::json::StringField(*pkg, "name"), "my \"app\"\\x");
  EXPECT_NE(read(root + "/web/script.js").find("'web loaded.'"), std::string::npos);

  // A name may nest folders but never climb out of the workspace folder.
  base::ToolResult nested = run("scaffold", {{"lang", "ruby"}, {"name", "team/../tool"}});
  const std::string tool = root + "/tool";
  EXPECT_EQ(nested.output, "created 1 file in " + tool + "/\n" + tool + "/main.txt");
  for (const char* name : {"../escape", "a/../../escape", ".."}) {
    for (const char* lang : {"go", "ruby"}) {
      base::ToolResult r = run("scaffold", {{"lang", lang}, {"name", name}});
      EXPECT_FALSE(r.success) << name;
      EXPECT_EQ(r.error, std::string("project name \"") + name + "\" leaves the workspace folder");
    }
  }
  EXPECT_FALSE(platform::FileExists(platform::DirName(root) + "/escape"));

  // A module name is one plain segment; anything else refuses the call before a file is written.
  struct ModuleCase {
    const char* modules;
    const char* bad;  // the refused name, or nullptr when the call succeeds
  };
  const ModuleCase moduleCases[] = {
      {"parser, utils_2,io-x,Z9", nullptr},
      {"../../../escaped_mod", "../../../escaped_mod"},
      {"ok,../up", "../up"},
      {"a/b", "a/b"},
      {"/abs", "/abs"},
      {"..", ".."},
      {".", "."},
      {"dot.name", "dot.name"},
      {"with space", "with space"},
      {"back\\slash", "back\\slash"},
      {"ünï", "ünï"},
  };
  int n = 0;
  for (const ModuleCase& c : moduleCases) {
    for (const char* lang : {"go", "python", "ruby"}) {
      std::string project = "mods" + std::to_string(n++);
      base::ToolResult r = run("scaffold", {{"lang", lang}, {"name", project}, {"modules", c.modules}});
      if (c.bad == nullptr) {
        EXPECT_TRUE(r.success) << lang << " " << c.modules << ": " << r.error;
        continue;
      }
      EXPECT_FALSE(r.success) << lang << " " << c.modules;
      EXPECT_EQ(r.error,
                "module name " + platform::Quote(c.bad) + " must hold only letters, digits, \"_\" and \"-\"");
      EXPECT_FALSE(platform::FileExists(root + "/" + project)) << lang << " " << c.modules;
    }
  }
  EXPECT_FALSE(platform::FileExists(platform::DirName(root) + "/escaped_mod.go"));
  EXPECT_FALSE(platform::FileExists(platform::DirName(platform::DirName(root)) + "/escaped_mod.go"));
  EXPECT_EQ(run("scaffold", {{"lang", "go"}}).error, "lang and name are required");
  EXPECT_EQ(run("scaffold", {{"name", "x"}}).error, "lang and name are required");
}

// A scaffold writes only into a folder it made itself (it leaves a marker there) or an empty
// one; a folder of the same name made by hand keeps every file. Each row is one call, checked
// against the files on disk afterwards.
TEST(ChildWorkspace, SecondScaffoldWritesOnlyIntoItsOwnFolder) {
  CHILD_ONLY();
  const std::string root = freshRoot();
  ASSERT_TRUE(platform::MkdirAll(root + "/mine").ok());
  ASSERT_TRUE(platform::WriteFile(root + "/mine/main.py", "my own work\n").ok());
  ASSERT_TRUE(platform::MkdirAll(root + "/empty").ok());
  struct Case {
    base::ToolArgs args;
    bool ok;
    std::string want;           // the start of the output, or the whole error
    std::string file, content;  // a file afterwards and what it holds
  };
  const Case cases[] = {
      {{{"lang", "python"}, {"name", "demo"}},
       true,
       "created 2 files in " + root + "/demo/",
       root + "/demo/main.py",
       ""},
      {{{"lang", "python"}, {"name", "mine"}},
       false,
       "mine already exists and was not made by scaffold; nothing was written (choose another name)",
       root + "/mine/main.py",
       "my own work\n"},
      {{{"lang", "ruby"}, {"name", "mine"}},
       false,
       "mine already exists and was not made by scaffold; nothing was written (choose another name)",
       root + "/mine/main.txt",
       "<missing>"},
      {{{"lang", "ruby"}, {"name", "empty"}},
       true,
       "created 1 file in " + root + "/empty/",
       root + "/empty/main.txt",
       "// empty — main entry point\n"},
      // The earlier scaffold's folder is written again, and the answer says so.
      {{{"lang", "ruby"}, {"name", "demo"}},
       true,
       "created 1 file in " + root + "/demo/",
       root + "/demo/main.txt",
       "// demo — main entry point\n"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = run("scaffold", c.args);
    EXPECT_EQ(r.success, c.ok) << c.args.dump() << r.error;
    if (c.ok) {
      EXPECT_EQ(r.output.rfind(c.want, 0), 0u) << r.output;
    } else {
      EXPECT_EQ(r.error, c.want);
    }
    if (!c.content.empty()) {
      EXPECT_EQ(read(c.file), c.content) << c.args.dump();
    }
  }
  EXPECT_NE(read(root + "/demo/main.py").find("demo"), std::string::npos);
  EXPECT_FALSE(platform::FileExists(root + "/mine/.corvalen-scaffold"));
  EXPECT_TRUE(platform::FileExists(root + "/demo/.corvalen-scaffold"));
  base::ToolResult again = run("scaffold", {{"lang", "go"}, {"name", "demo"}});
  ASSERT_TRUE(again.success) << again.error;
  EXPECT_NE(again.output.find("made by an earlier scaffold of this name"), std::string::npos) << again.output;
  // Every printed path names a file that is there.
  for (const std::string& line : platform::SplitOn(again.output, "\n")) {
    if (line.rfind(root + "/demo/", 0) == 0) {
      EXPECT_TRUE(platform::FileExists(line)) << line;
    }
  }
}

// The project folder is reached through the descriptor walk of the file tools: a link that leads
// out is refused and nothing is written beside the workspace; a NUL in the name is refused before
// anything is made; a second scaffold keeps the files the user changed since and names them.
TEST(ChildWorkspace, ScaffoldStaysInsideAndKeepsTheUsersFiles) {
  CHILD_ONLY();
  const std::string root = freshRoot();
  const std::string outside = platform::DirName(root) + "/outside";
  ASSERT_TRUE(platform::RemoveAll(outside).ok());
  ASSERT_TRUE(platform::MkdirAll(outside).ok());
  ASSERT_EQ(::symlink("../outside", (root + "/lnk").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/abs").c_str()), 0);
  for (const char* name : {"lnk/p", "abs/p", "lnk"}) {
    for (const char* lang : {"go", "ruby"}) {
      base::ToolResult r = run("scaffold", {{"lang", lang}, {"name", name}});
      EXPECT_FALSE(r.success) << name << " " << lang;
    }
  }
  auto left = platform::ReadDir(outside);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty()) << "scaffold wrote outside the workspace";

  base::ToolResult nul = run("scaffold", {{"lang", "ruby"}, {"name", std::string("cut\0tail", 8)}});
  EXPECT_FALSE(nul.success);
  EXPECT_NE(nul.error.find("NUL"), std::string::npos) << nul.error;
  EXPECT_FALSE(platform::FileExists(root + "/cut"));

  // First scaffold, then the user edits one file; the second keeps it and names it, and
  // replaces the one left as written.
  base::ToolResult first = run("scaffold", {{"lang", "python"}, {"name", "proj"}, {"modules", "m"}});
  ASSERT_TRUE(first.success) << first.error;
  const std::string proj = root + "/proj/";
  EXPECT_EQ(first.output, "created 4 files in " + proj + "\n" + proj + "main.py\n" + proj +
                              "requirements.txt\n" + proj + "m.py\n" + proj + "test_m.py");
  // Every printed path is one the next tool takes: the file tools, the document reader, and the
  // folder as a command's working folder.
  for (const std::string& f : {proj + "main.py", proj + "m.py"}) {
    EXPECT_TRUE(run("read_file", {{"path", f}}).success) << f;
    base::ToolResult parsed = run("document_parse", {{"path", f}});
    EXPECT_TRUE(parsed.success) << f << ": " << parsed.error;
  }
  base::ToolResult inProj = run("run_command", {{"command", "ls main.py"}, {"working_dir", proj}});
  EXPECT_TRUE(inProj.success) << inProj.error;
  ASSERT_TRUE(run("write_file", {{"path", "proj/main.py"}, {"content", "my edit\n"}}).success);
  ASSERT_TRUE(platform::WriteFile(root + "/proj/requirements.txt", "").ok());  // as written
  base::ToolResult second = run("scaffold", {{"lang", "python"}, {"name", "proj"}, {"modules", "m"}});
  ASSERT_TRUE(second.success) << second.error;
  EXPECT_EQ(read(root + "/proj/main.py"), "my edit\n");
  EXPECT_NE(second.output.find("kept 1 file changed since the earlier scaffold wrote them (not replaced):\n" +
                               proj + "main.py"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(second.output.rfind("created 3 files in " + proj + "\n" + proj + "requirements.txt\n" + proj +
                                    "m.py\n" + proj + "test_m.py",
                                0),
            0u)
      << second.output;
  // The edited file stays the user's at the next scaffold too.
  base::ToolResult third = run("scaffold", {{"lang", "python"}, {"name", "proj"}, {"modules", "m"}});
  EXPECT_EQ(read(root + "/proj/main.py"), "my edit\n");
  EXPECT_NE(third.output.find(proj + "main.py"), std::string::npos);
}

TEST(ChildWorkspace, PatchAppendMultiWrite) {
  CHILD_ONLY();
  const std::string root = base::workspaceRoot();
  ASSERT_TRUE(platform::MkdirAll(root).ok());
  ASSERT_TRUE(platform::WriteFile(root + "/f.txt", "alpha beta alpha gamma").ok());
  base::ToolResult twice =
      run("patch_file", {{"path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "x"}});
  EXPECT_FALSE(twice.success);
  EXPECT_EQ(twice.error, "old_string found 2 times — must be unique");
  EXPECT_EQ(read(root + "/f.txt"), "alpha beta alpha gamma");
  base::ToolResult none = run("patch_file", {{"path", "f.txt"}, {"old_string", "delta"}});
  EXPECT_EQ(none.error, "old_string not found in file");
  base::ToolResult once =
      run("patch_file", {{"path", "f.txt"}, {"old_string", "beta"}, {"new_string", "βeta!"}});
  ASSERT_TRUE(once.success) << once.error;
  EXPECT_EQ(once.output, "patched f.txt — replaced 4 chars with 6 chars");
  EXPECT_EQ(read(root + "/f.txt"), "alpha βeta! alpha gamma");
  base::ToolResult del = run("patch_file", {{"path", "f.txt"}, {"old_string", " gamma"}});
  EXPECT_TRUE(del.success);
  EXPECT_EQ(read(root + "/f.txt"), "alpha βeta! alpha");
  EXPECT_EQ(run("patch_file", {{"path", "f.txt"}}).error, "path and old_string are required");
  EXPECT_EQ(run("patch_file", {{"path", "nope.txt"}, {"old_string", "a"}}).error,
            "open " + root + "/nope.txt: no such file or directory");
  ASSERT_TRUE(platform::MkdirAll(root + "/folder").ok());
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  for (const char* tool : {"patch_file", "append_file"}) {
    for (const char* path : {"folder", "pipe"}) {
      base::ToolResult r = run(tool, {{"path", path}, {"old_string", "a"}, {"content", "a"}});
      EXPECT_FALSE(r.success) << tool << " " << path;
      EXPECT_EQ(r.error, std::string(path) + " is not a regular file") << tool;
    }
  }

  base::ToolResult a1 = run("append_file", {{"path", "log.txt"}, {"content", "one\n"}});
  EXPECT_EQ(a1.output, "appended 4 bytes to log.txt");
  base::ToolResult a2 = run("append_file", {{"path", "log.txt"}, {"content", "two"}});
  EXPECT_TRUE(a2.success);
  EXPECT_EQ(read(root + "/log.txt"), "one\ntwo");
  EXPECT_EQ(run("append_file", {{"path", "new.txt"}}).output, "appended 0 bytes to new.txt");
  EXPECT_TRUE(platform::FileExists(root + "/new.txt"));
  EXPECT_EQ(run("append_file", {{"path", "no/such/dir/x.txt"}, {"content", "x"}}).error,
            "open no/such/dir/x.txt: no such file or directory");
  EXPECT_EQ(run("append_file", base::ToolArgs::object()).error, "path is required");

  base::ToolResult mw =
      run("multi_write", {{"files",
                           "src/a.txt: hello\nworld\n---FILE---\nno colon here\n---FILE---\n"
                           "  b.txt :x:y  \n"}});
  ASSERT_TRUE(mw.success) << mw.error;
  EXPECT_EQ(mw.output, "wrote 2 files:\nsrc/a.txt\nb.txt");
  EXPECT_EQ(read(root + "/src/a.txt"), " hello\nworld");
  EXPECT_EQ(read(root + "/b.txt"), "x:y");
  base::ToolResult drive = run("multi_write", {{"files", "C:\\temp\\x.txt:data"}});
  EXPECT_EQ(drive.output, "wrote 1 file:\nC");
  EXPECT_EQ(read(root + "/C"), "\\temp\\x.txt:data");
  EXPECT_EQ(run("multi_write", base::ToolArgs::object()).error, "files is required");
  ASSERT_TRUE(platform::MkdirAll(root + "/blocker").ok());
  base::ToolResult fails = run("multi_write", {{"files", "ok.txt:1---FILE---blocker:2---FILE---late.txt:3"}});
  EXPECT_FALSE(fails.success);
  EXPECT_EQ(fails.error.substr(0, 9), "blocker: ");
  // The answer names what was written before the failure; what came after is not written.
  EXPECT_NE(fails.error.find("\nwritten before the failure (1 of 3):\nok.txt"), std::string::npos)
      << fails.error;
  EXPECT_EQ(read(root + "/ok.txt"), "1");
  EXPECT_FALSE(platform::FileExists(root + "/late.txt"));
  base::ToolResult first = run("multi_write", {{"files", "blocker:2---FILE---late.txt:3"}});
  EXPECT_NE(first.error.find("\nno file was written"), std::string::npos) << first.error;
  EXPECT_FALSE(platform::FileExists(root + "/late.txt"));
}

// A path holding a NUL would reach the system cut at it, and a text argument of the wrong kind
// would write or delete nothing in its place: both are refused before any file is touched. Each
// row is one call; the files on disk are checked after every one.
TEST(ChildWorkspace, MistypedArgumentsTouchNothing) {
  CHILD_ONLY();
  const std::string root = base::workspaceRoot();
  ASSERT_TRUE(platform::MkdirAll(root).ok());
  ASSERT_TRUE(platform::WriteFile(root + "/keep.txt", "keep this").ok());
  const std::string nul("keep.txt\0.bak", 13);
  const std::string nulShown = "invalid path: " + platform::Quote(nul) + " holds a NUL character";
  struct Case {
    const char* tool;
    base::ToolArgs args;
    std::string error;
  };
  const Case cases[] = {
      {"delete", {{"path", nul}}, nulShown},
      {"write_file", {{"path", nul}, {"content", "x"}}, nulShown},
      {"append_file", {{"path", nul}, {"content", "x"}}, nulShown},
      {"patch_file", {{"path", nul}, {"old_string", "keep"}, {"new_string", "lost"}}, nulShown},
      {"multi_write", {{"files", nul + ":x"}}, nul + ": " + nulShown},
      {"read_file", {{"path", nul}}, nulShown},
      {"create_dir",
       {{"path", std::string("made\0dir", 8)}},
       "invalid path: " + platform::Quote(std::string("made\0dir", 8)) + " holds a NUL character"},
      {"write_file", {{"path", "keep.txt"}, {"content", {{"important", true}}}}, "content must be text"},
      {"write_file", {{"path", "keep.txt"}, {"content", nullptr}}, "content must be text"},
      {"append_file",
       {{"path", "keep.txt"}, {"content", base::ToolArgs::array({1})}},
       "content must be text"},
      {"patch_file",
       {{"path", "keep.txt"}, {"old_string", "keep"}, {"new_string", 5}},
       "new_string must be text"},
      {"patch_file",
       {{"path", "keep.txt"}, {"old_string", 5}, {"new_string", "x"}},
       "old_string must be text"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = run(c.tool, c.args);
    EXPECT_FALSE(r.success) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.error, c.error) << c.tool;
    EXPECT_EQ(read(root + "/keep.txt"), "keep this") << c.tool << " " << c.args.dump();
  }
  EXPECT_FALSE(platform::FileExists(root + "/made"));
  auto listed = platform::ReadDir(root);
  ASSERT_TRUE(listed.ok());
  for (const auto& e : *listed) EXPECT_NE(e.name.rfind("keep.txt", 0) == 0, e.name != "keep.txt") << e.name;
  // An absent text keeps its meaning: an empty file, an empty append, a deletion by patch.
  EXPECT_EQ(run("write_file", {{"path", "new.txt"}}).output, "wrote 0 bytes to " + root + "/new.txt");
  ASSERT_TRUE(run("patch_file", {{"path", "keep.txt"}, {"old_string", " this"}}).success);
  EXPECT_EQ(read(root + "/keep.txt"), "keep");
}

// What an assistant does after write_file: the editing tools find the same file, never the one
// of the same name in the working folder, and no path leaves the workspace.
TEST(ChildWorkspace, EditingToolsStayInsideTheWorkspace) {
  CHILD_ONLY();
  const std::string root = base::workspaceRoot();
  const std::string outside = platform::DirName(root) + "/outside";
  ASSERT_TRUE(platform::MkdirAll(outside).ok());
  ASSERT_TRUE(platform::WriteFile("README.md", "the user's own readme").ok());  // the working folder
  ASSERT_TRUE(run("write_file", {{"path", "README.md"}, {"content", "workspace readme"}}).success);
  ASSERT_TRUE(platform::WriteFile(outside + "/victim.txt", "keep me").ok());
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link-out").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/victim.txt", (root + "/to-victim").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/none.txt", (root + "/to-nothing-outside").c_str()), 0);

  struct Case {
    const char* tool;
    base::ToolArgs args;
    std::string path;  // as the call names it
    bool ok;
    std::string want;  // the output, or the error
  };
  const std::string readme = root + "/README.md";
  const Case cases[] = {
      {"patch_file",
       {{"path", "README.md"}, {"old_string", "workspace"}, {"new_string", "patched"}},
       "README.md",
       true,
       "patched README.md — replaced 9 chars with 7 chars"},
      {"append_file",
       {{"path", "README.md"}, {"content", "!"}},
       "README.md",
       true,
       "appended 1 bytes to README.md"},
      {"patch_file",
       {{"path", readme}, {"old_string", "!"}, {"new_string", "."}},
       readme,
       true,
       "patched " + readme + " — replaced 1 chars with 1 chars"},
      {"multi_write", {{"files", "README.md:replaced"}}, "README.md", true, "wrote 1 file:\nREADME.md"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = run(c.tool, c.args);
    EXPECT_EQ(r.success, c.ok) << c.tool << " " << c.path;
    EXPECT_EQ(c.ok ? r.output : r.error, c.want) << c.tool << " " << c.path;
  }
  EXPECT_EQ(read(readme), "replaced");
  EXPECT_EQ(read("README.md"), "the user's own readme");

  // Every escape, for each of the three tools, is refused before anything is read or written.
  const std::vector<std::string> escapes = {
      "../escaped.txt",   outside + "/pwn.txt", "/etc/hostname",      "..notes",
      "link-out/pwn.txt", "to-victim",          "to-nothing-outside", root + "-sibling/x"};
  for (const std::string& path : escapes) {
    base::ToolResult p = run("patch_file", {{"path", path}, {"old_string", "keep"}, {"new_string", "lost"}});
    EXPECT_FALSE(p.success) << path;
    EXPECT_EQ(p.error, outsideMessage(path));
    base::ToolResult a = run("append_file", {{"path", path}, {"content", "pwned"}});
    EXPECT_FALSE(a.success) << path;
    EXPECT_EQ(a.error, outsideMessage(path));
    base::ToolResult m = run("multi_write", {{"files", "first.txt:1---FILE---" + path + ":pwned"}});
    EXPECT_FALSE(m.success) << path;
    EXPECT_EQ(m.error, path + ": " + outsideMessage(path));
  }
  // A refused entry stops multi_write before its first file.
  EXPECT_FALSE(platform::FileExists(root + "/first.txt"));
  EXPECT_EQ(read(outside + "/victim.txt"), "keep me");
  EXPECT_FALSE(platform::FileExists(outside + "/pwn.txt"));
  EXPECT_FALSE(platform::FileExists(outside + "/none.txt"));
  EXPECT_FALSE(platform::FileExists(platform::DirName(root) + "/escaped.txt"));
  EXPECT_FALSE(platform::FileExists("escaped.txt"));
  EXPECT_TRUE(platform::IsSymlink(root + "/to-victim"));
}

// A link whose target lies inside the workspace is written through: the target changes in place
// and the link stays a link, for every tool that writes a file.
TEST(ChildWorkspace, WritesGoThroughInsideLinks) {
  CHILD_ONLY();
  const std::string root = base::workspaceRoot();
  ASSERT_TRUE(platform::MkdirAll(root + "/docs").ok());
  ASSERT_TRUE(platform::WriteFile(root + "/docs/real.txt", "one").ok());
  ASSERT_EQ(::symlink("docs/real.txt", (root + "/alias.txt").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/alias.txt").c_str(), (root + "/alias2.txt").c_str()), 0);  // a chain
  ASSERT_EQ(::symlink("docs/later/new.txt", (root + "/pending.txt").c_str()), 0);          // dangling, inside

  struct Case {
    const char* tool;
    base::ToolArgs args;
    std::string want;  // docs/real.txt afterwards
  };
  const Case cases[] = {
      {"patch_file", {{"path", "alias.txt"}, {"old_string", "one"}, {"new_string", "two"}}, "two"},
      {"append_file", {{"path", "alias.txt"}, {"content", "+"}}, "two+"},
      {"multi_write", {{"files", "alias.txt:three"}}, "three"},
      {"write_file", {{"path", "alias.txt"}, {"content", "four"}}, "four"},
      {"patch_file", {{"path", "alias2.txt"}, {"old_string", "four"}, {"new_string", "five"}}, "five"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = run(c.tool, c.args);
    ASSERT_TRUE(r.success) << c.tool << ": " << r.error;
    EXPECT_EQ(read(root + "/docs/real.txt"), c.want) << c.tool;
    EXPECT_TRUE(platform::IsSymlink(root + "/alias.txt")) << c.tool;
    EXPECT_TRUE(platform::IsSymlink(root + "/alias2.txt")) << c.tool;
  }
  base::ToolResult created = run("multi_write", {{"files", "pending.txt:made"}});
  ASSERT_TRUE(created.success) << created.error;
  EXPECT_EQ(read(root + "/docs/later/new.txt"), "made");
  EXPECT_TRUE(platform::IsSymlink(root + "/pending.txt"));
}

TEST(Workspace, RunInChild) {
  if (inChild()) GTEST_SKIP() << "this is the child";
  testsupport::RunWorkspaceChild("scaffoldws", "CORVALEN_SCAFFOLD_CHILD", 8);
}

}  // namespace
}  // namespace tools::agent
