#include "internal/tools/agent/scaffold.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/json.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/agent/agent_files.h"
#include "internal/tools/base/tool_answer.h"

namespace tools::agent {

namespace {

using base::answer::fail;
using base::answer::ok;

// The white space a template's trim marks ("{{- " and " -}}") take away.
bool isTemplateSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- the template notation -------------------------------------------------------------------

struct tmplNode {
  enum Kind { Text, Field, Dot, Range } kind = Text;
  std::string text;            // Text: the text; Field: "Name" or "Module"
  std::vector<tmplNode> body;  // Range: the repeated body
};

struct tmplToken {
  bool action = false;
  std::string text;  // the text, or the action without braces, dashes and outer spaces
};

std::optional<std::vector<tmplToken>> tokenize(const std::string& t) {
  std::vector<tmplToken> out;
  size_t i = 0;
  bool trimNext = false;
  while (i < t.size()) {
    size_t open = t.find("{{", i);
    std::string text = t.substr(i, open == std::string::npos ? std::string::npos : open - i);
    if (trimNext) {
      size_t k = 0;
      while (k < text.size() && isTemplateSpace(text[k])) ++k;
      text.erase(0, k);
      trimNext = false;
    }
    if (open == std::string::npos) {
      if (!text.empty()) out.push_back({false, text});
      break;
    }
    size_t close = t.find("}}", open + 2);
    if (close == std::string::npos) return std::nullopt;
    std::string inner = t.substr(open + 2, close - open - 2);
    if (inner.size() >= 2 && inner[0] == '-' && isTemplateSpace(inner[1])) {
      while (!text.empty() && isTemplateSpace(text.back())) text.pop_back();
      inner.erase(0, 1);
    }
    if (inner.size() >= 2 && inner.back() == '-' && isTemplateSpace(inner[inner.size() - 2])) {
      trimNext = true;
      inner.pop_back();
    }
    if (!text.empty()) out.push_back({false, text});
    std::string_view a = platform::unicode::TrimSpace(inner);
    out.push_back({true, std::string(a)});
    i = close + 2;
  }
  return out;
}

// Parses tokens from `pos` until an {{end}} (inRange) or the end; false when malformed.
bool parseNodes(const std::vector<tmplToken>& toks, size_t& pos, bool inRange, std::vector<tmplNode>& out) {
  while (pos < toks.size()) {
    const tmplToken& tk = toks[pos++];
    if (!tk.action) {
      out.push_back({tmplNode::Text, tk.text, {}});
      continue;
    }
    if (tk.text == "end") return inRange;
    if (tk.text == ".Name" || tk.text == ".Module") {
      out.push_back({tmplNode::Field, tk.text.substr(1), {}});
    } else if (tk.text == ".") {
      out.push_back({tmplNode::Dot, "", {}});
    } else if (tk.text == "range .Modules") {
      tmplNode r{tmplNode::Range, "", {}};
      if (!parseNodes(toks, pos, true, r.body)) return false;
      out.push_back(std::move(r));
    } else {
      return false;
    }
  }
  return !inRange;
}

struct tmplData {
  const std::string& name;
  const std::string& module;
  const std::vector<std::string>& modules;
};

// False when an action cannot be executed ({{.}} outside a range means the whole data record,
// which has no text form here).
bool execNodes(const std::vector<tmplNode>& nodes, const tmplData& d, const std::string* dot,
               std::string& out) {
  for (const tmplNode& n : nodes) {
    switch (n.kind) {
      case tmplNode::Text:
        out += n.text;
        break;
      case tmplNode::Field:
        if (dot != nullptr) return false;  // a module name has no fields
        out += n.text == "Name" ? d.name : d.module;
        break;
      case tmplNode::Dot:
        if (dot == nullptr) return false;
        out += *dot;
        break;
      case tmplNode::Range:
        if (dot != nullptr) return false;
        for (const std::string& m : d.modules) {
          if (!execNodes(n.body, d, &m, out)) return false;
        }
        break;
    }
  }
  return true;
}

// ---- the skeletons -------------------------------------------------------------------------

const char* kGoMain = R"T(package main

import (
	"fmt"
	"os"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "Usage: {{.Name}} <input>")
		os.Exit(1)
	}
	input := os.Args[1]
	// Wire the modules in here:{{range .Modules}} {{.}}Process{{end}}
	fmt.Printf("{{.Name}}: processing %q\n", input)
}
)T";

const char* kGoMod = "module {{.Name}}\n\ngo 1.21\n";

const char* kGoModule = R"T(package main

// {{.Module}} module of {{.Name}}.

// {{.Module}}Process runs the {{.Module}} step on one input.
func {{.Module}}Process(input string) (string, error) {
	return input, nil
}
)T";

const char* kGoTest = R"T(package main

import "testing"

func Test{{.Module}}Process(t *testing.T) {
	out, err := {{.Module}}Process("test input")
	if err != nil {
		t.Fatal(err)
	}
	if out == "" {
		t.Fatal("empty result")
	}
}
)T";

const char* kPyCLIMain = R"T(#!/usr/bin/env python3
"""{{.Name}} — CLI entry point."""
import sys
{{- range .Modules}}
from {{.}} import process as {{.}}_process
{{- end}}


def main():
    if len(sys.argv) < 2:
        print("Usage: python main.py <input>  ({{.Name}})", file=sys.stderr)
        sys.exit(1)
    data = sys.argv[1]
    print(f"[{{.Name}}] processing: {data}")
    result = data
{{- range .Modules}}
    result = {{.}}_process(result)
{{- end}}
    print(f"[{{.Name}}] result: {result}")


if __name__ == "__main__":
    main()
)T";

const char* kPyWebApp = R"T("""{{.Name}} — web application."""
from flask import Flask, jsonify, request

app = Flask(__name__)


@app.get("/")
def index():
    return jsonify(status="ok", app="{{.Name}}")


@app.post("/process")
def process():
    return jsonify(result=request.get_json(silent=True))


if __name__ == "__main__":
    app.run(port=5000)
)T";

const char* kPyScript = R"T(#!/usr/bin/env python3
"""{{.Name}} — standalone script: reads the file named by its first argument, or standard input."""
import sys


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            data = f.read()
    else:
        data = sys.stdin.read()
    print(data)


if __name__ == "__main__":
    main()
)T";

const char* kPyModule = R"T("""{{.Module}} module of {{.Name}}."""


def process(data):
    """Runs the {{.Module}} step on one input."""
    return data
)T";

const char* kPyTest = R"T(from {{.Module}} import process


def test_process_returns_something():
    assert process("test input")


def test_process_empty():
    assert process("") == ""
)T";

const char* kJSCLIIndex = R"T('use strict';
{{- range .Modules}}
const {{.}} = require('./{{.}}');
{{- end}}

const input = process.argv[2];
if (!input) {
  console.error('Usage: node index.js <input>');
  process.exit(1);
}
console.log('[{{.Name}}] processing:', input);
let result = input;
{{- range .Modules}}
result = {{.}}.process(result);
{{- end}}
console.log('[{{.Name}}] result:', result);
)T";

const char* kJSPackageCLI = R"T({
  "name": "{{.Name}}",
  "version": "1.0.0",
  "main": "index.js",
  "scripts": {
    "start": "node index.js"
  }
}
)T";

const char* kJSPackageWeb = R"T({
  "name": "{{.Name}}",
  "version": "1.0.0",
  "main": "server.js",
  "scripts": {
    "start": "node server.js"
  }
}
)T";

const char* kJSServer = R"T('use strict';
const http = require('http');

const port = process.env.PORT || 3000;

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/process') {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      let posted = null;
      try { posted = JSON.parse(body); } catch (e) { posted = null; }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ result: posted }));
    });
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ status: 'ok', app: '{{.Name}}' }));
});

server.listen(port, () => console.log(`{{.Name}} listening on port ${port}`));
)T";

const char* kJSModule = R"T('use strict';
// {{.Module}} module of {{.Name}}.

function process(input) {
  return input;
}

module.exports = { process };
)T";

const char* kHTMLIndex = R"T(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{{.Name}}</title>
  <link rel="stylesheet" href="style.css">
</head>
<body>
  <main>
    <h1>{{.Name}}</h1>
    <div id="app"></div>
  </main>
  <script src="script.js"></script>
</body>
</html>
)T";

const char* kHTMLStyle = R"T(body {
  margin: 0;
  background: #16181d;
  color: #e6e6e6;
  font-family: system-ui, sans-serif;
}

main {
  max-width: 720px;
  margin: 0 auto;
  padding: 2rem 1rem;
}
)T";

const char* kHTMLScript = R"T(document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('app').textContent = '{{.Name}} loaded.';
});
)T";

// The file every scaffold leaves in its project folder: a second scaffold of the same name
// writes into a folder only when it holds this file (or is empty), never into one made by hand
// or by another program. Below its first line it records each file it wrote and that file's
// SHA-256 ("<hash>  <name>"), so a later scaffold can tell a file the user changed since.
constexpr const char* kScaffoldMarker = ".corvalen-scaffold";
constexpr std::string_view kScaffoldMarkerText =
    "Made by Corvalen's scaffold tool. A scaffold of the same name writes its files here again.\n";
// Project files and the marker are small; anything larger is not one the scaffold wrote.
constexpr size_t kMaxProjectFileBytes = 16u << 20;

// A project folder beneath the workspace root, held open, and what the call did in it.
struct projectFolder {
  platform::FileDesc dir;
  std::string shown;                           // the folder below the workspace root
  bool again = false;                          // an earlier scaffold made it
  std::map<std::string, std::string> written;  // file -> hash, from the marker and this call
  std::vector<std::string> created;            // files this call wrote, as shown
  std::vector<std::string> kept;               // files changed since the earlier scaffold, kept
};

base::ToolResult refusedName(const std::string& name) {
  return fail("scaffold", fmt::format("project name {} leaves the workspace folder", platform::Quote(name)));
}

std::string shownIn(const projectFolder& p, const std::string& file) { return p.shown + "/" + file; }

// The content of the regular file `name` of the folder, never through a link; nullopt when it
// is missing, not a regular file or too large to be one of ours.
std::optional<std::string> readEntry(int dirFd, const std::string& name, const std::string& shown) {
  platform::FileDesc fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kMaxProjectFileBytes) return std::nullopt;
  bool more = false;
  auto data = platform::ReadOpenFile(fd.get(), shown, kMaxProjectFileBytes, &more);
  if (!data || more) return std::nullopt;
  return *data;
}

bool entryExists(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The records of the marker: file name -> hash. A marker without records (an older one) records
// nothing, so every file already there counts as the user's.
std::map<std::string, std::string> markerRecords(std::string_view marker) {
  std::map<std::string, std::string> out;
  for (const std::string& line : platform::SplitOn(marker, "\n")) {
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0) continue;
    std::string hash = line.substr(0, 64);
    if (hash.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    out[line.substr(66)] = hash;
  }
  return out;
}

platform::Status writeMarker(const projectFolder& p) {
  std::string text(kScaffoldMarkerText);
  for (const auto& [file, hash] : p.written) text += hash + "  " + file + "\n";
  return platform::WriteFileAtomicAt(p.dir.get(), kScaffoldMarker, text, shownIn(p, kScaffoldMarker));
}

// Writes one file of the skeleton (temporary name, then rename, in the folder held open). In a
// folder an earlier scaffold made, a file that is there but differs from what that scaffold
// wrote (or that it did not write) is the user's: it is kept and named, never replaced.
platform::Status writeProjectFile(projectFolder& p, const std::string& file, const std::string& text) {
  const std::string shown = shownIn(p, file);
  if (p.again && entryExists(p.dir.get(), file)) {
    auto rec = p.written.find(file);
    auto now = readEntry(p.dir.get(), file, shown);
    if (rec == p.written.end() || !now || platform::SHA256Hex(*now) != rec->second) {
      p.kept.push_back(shown);
      return platform::OkStatus();
    }
  }
  platform::Status st = platform::WriteFileAtomicAt(p.dir.get(), file, text, shown);
  if (!st) return st;
  p.written[file] = platform::SHA256Hex(text);
  p.created.push_back(shown);
  return platform::OkStatus();
}

// Resolves the project folder beneath the workspace root through the descriptor walk the file
// tools use (a link that leads out is refused, and so is a NUL in the name), makes it, and
// claims it with the marker; an existing folder that is neither empty nor marked is refused
// before anything is written.
std::optional<base::ToolResult> claimProjectDir(const std::string& name, projectFolder* p) {
  auto e = resolveWorkspaceEntry(name, false, true);
  if (!e && platform::Is(e.error(), platform::ErrorKind::kOutsideWorkspace)) return refusedName(name);
  if (!e) return fail("scaffold", e.error().message());
  if (e->rel.empty()) {
    return fail("scaffold",
                fmt::format("project name {} names the workspace folder itself; nothing was written",
                            platform::Quote(name)));
  }
  // Answers name the folder by its absolute path beneath the root, which every tool takes as it
  // is (run_command's working_dir and the document readers read a relative path against the
  // working folder).
  p->shown = e->abs;
  const std::string notOurs = fmt::format(
      "{} already exists and was not made by scaffold; nothing was written (choose another name)", e->rel);
  struct stat st {};
  if (::fstatat(e->root.get(), e->rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("scaffold", notOurs);
    if (!S_ISDIR(st.st_mode))
      return fail("scaffold",
                  fmt::format("{} already exists and is not a folder; nothing was written", e->rel));
  }
  auto dir = platform::MkdirAllBeneath(e->root.get(), e->rel, 0755, e->rel);
  if (!dir && platform::Is(dir.error(), platform::ErrorKind::kEscapes)) return refusedName(name);
  if (!dir) return fail("scaffold", dir.error().message());
  p->dir = std::move(*dir);
  if (auto marker = readEntry(p->dir.get(), kScaffoldMarker, shownIn(*p, kScaffoldMarker))) {
    p->again = true;
    p->written = markerRecords(*marker);
    return std::nullopt;
  }
  if (entryExists(p->dir.get(), kScaffoldMarker)) return fail("scaffold", notOurs);
  // Empty, or not ours. The listing goes through its own descriptor of the folder held open.
  platform::FileDesc listing(::openat(p->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = listing.ok() ? ::fdopendir(listing.get()) : nullptr;
  if (d == nullptr) return fail("scaffold", platform::PathError("open", e->rel, errno).message());
  (void)listing.release();  // closedir closes it
  bool empty = true;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (!empty) return fail("scaffold", notOurs);
  // The marker goes in first, so a scaffold stopped half-way still leaves a folder it can claim.
  platform::Status made = writeMarker(*p);
  if (!made) return fail("scaffold", made.error().message());
  return std::nullopt;
}

// The answer: the files written, with paths below the workspace root (the file tools take them
// as they are), and the files kept because the user changed them since the earlier scaffold.
base::ToolResult finish(projectFolder& p) {
  platform::Status st = writeMarker(p);
  std::string out =
      fmt::format("created {} in {}/", platform::Counted(p.created.size(), "file", "files"), p.shown);
  if (!p.created.empty()) out += "\n" + platform::Join(p.created, "\n");
  if (p.again) {
    out +=
        "\n(the folder was made by an earlier scaffold of this name; its files of these names were "
        "replaced where unchanged since)";
  }
  if (!p.kept.empty()) {
    out += fmt::format("\nkept {} changed since the earlier scaffold wrote them (not replaced):\n{}",
                       platform::Counted(p.kept.size(), "file", "files"), platform::Join(p.kept, "\n"));
  }
  if (!st) {
    return fail("scaffold", fmt::format("{} (a later scaffold will keep these files)", st.error().message()),
                out);
  }
  return ok("scaffold", std::move(out));
}

// The failure of a write part-way through, naming the files already written (they stay, and the
// marker records them).
base::ToolResult failedPartWay(projectFolder& p, const platform::Error& err) {
  (void)writeMarker(p);
  std::string msg = err.message();
  if (!p.created.empty())
    msg += fmt::format("\nwritten before the failure: {}", platform::Join(p.created, ", "));
  return fail("scaffold", std::move(msg));
}

// A module name becomes a file name inside the project folder, so it must be one path segment:
// ASCII letters, digits, "_" and "-" only (no "/", no "." that could climb out).
bool validModuleName(const std::string& m) {
  if (m.empty()) return false;
  for (char c : m) {
    bool okChar =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

// The refusal for the first module name that is not a single plain segment, or nullopt.
std::optional<base::ToolResult> refusedModule(const std::vector<std::string>& modules) {
  for (const std::string& m : modules) {
    if (!validModuleName(m)) {
      return fail("scaffold", fmt::format("module name {} must hold only letters, digits, \"_\" and \"-\"",
                                          platform::Quote(m)));
    }
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

std::string goModulePath(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string elem;
    bool gap = false;
    for (char c : part) {
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
      if (kept) {
        if (gap && !elem.empty()) elem += '-';
        elem += c;
        gap = false;
      } else {
        gap = true;
      }
    }
    // An element neither begins nor ends with a dot (which also drops "." and "..").
    while (!elem.empty() && elem.front() == '.') elem.erase(elem.begin());
    while (!elem.empty() && elem.back() == '.') elem.pop_back();
    if (!elem.empty()) out += (out.empty() ? "" : "/") + elem;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out.empty() ? "project" : out;
}

}  // namespace internal

namespace {

std::vector<std::string> splitModules(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string piece(platform::unicode::TrimSpace(
        std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

const std::map<std::string, std::map<std::string, projectTemplate>>& projectTemplates() {
  static const std::map<std::string, std::map<std::string, projectTemplate>> kTemplates = {
      {"go",
       {{"cli", {{{"main.go", kGoMain}, {"go.mod", kGoMod}}, kGoModule, kGoTest}},
        {"lib", {{{"go.mod", kGoMod}}, kGoModule, kGoTest}}}},
      {"python",
       {{"cli", {{{"main.py", kPyCLIMain}, {"requirements.txt", ""}}, kPyModule, kPyTest}},
        {"web", {{{"app.py", kPyWebApp}, {"requirements.txt", "flask>=3.0\n"}}, kPyModule, kPyTest}},
        {"script", {{{"main.py", kPyScript}}, kPyModule, ""}}}},
      {"javascript",
       {{"cli", {{{"index.js", kJSCLIIndex}, {"package.json", kJSPackageCLI}}, kJSModule, ""}},
        {"web", {{{"server.js", kJSServer}, {"package.json", kJSPackageWeb}}, kJSModule, ""}}}},
      {"html",
       {{"web",
         {{{"index.html", kHTMLIndex}, {"style.css", kHTMLStyle}, {"script.js", kHTMLScript}}, "", ""}}}},
  };
  return kTemplates;
}

// Built with the program's other start-up tables.
[[maybe_unused]] static const bool kTemplatesBuilt = [] {
  projectTemplates();
  return true;
}();

std::string langExtension(const std::string& lang) {
  static const std::map<std::string, std::string> kExt = {{"go", ".go"},         {"python", ".py"},
                                                          {"javascript", ".js"}, {"html", ".html"},
                                                          {"rust", ".rs"},       {"c", ".c"}};
  auto it = kExt.find(lang);
  return it == kExt.end() ? ".txt" : it->second;
}

std::string renderTemplate(const std::string& tmpl, const std::string& name, const std::string& module,
                           const std::vector<std::string>& modules) {
  auto toks = tokenize(tmpl);
  if (!toks) return tmpl;
  std::vector<tmplNode> nodes;
  size_t pos = 0;
  if (!parseNodes(*toks, pos, false, nodes)) return tmpl;
  std::string out;
  if (!execNodes(nodes, tmplData{name, module, modules}, nullptr, out)) return tmpl;
  return out;
}

base::ToolResult scaffoldGeneric(const std::string& name, const std::string& lang,
                                 const std::vector<std::string>& modules) {
  projectFolder p;
  if (auto refused = claimProjectDir(name, &p)) return *refused;
  std::string ext = langExtension(lang);
  platform::Status st = writeProjectFile(p, "main" + ext, "// " + name + " — main entry point\n");
  if (!st) return failedPartWay(p, st.error());
  for (const std::string& m : modules) {
    st = writeProjectFile(p, m + ext, "// " + m + " module\n");
    if (!st) return failedPartWay(p, st.error());
  }
  return finish(p);
}

base::ToolResult toolScaffold(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "scaffold";
  std::string lang = argText(args, "lang");
  std::string name = argText(args, "name");
  if (lang.empty() || name.empty()) return fail(kTool, "lang and name are required");
  std::string type = argText(args, "type");
  if (type.empty()) type = "cli";
  std::vector<std::string> modules = splitModules(argText(args, "modules"));
  if (auto refused = refusedModule(modules)) return *refused;

  const projectTemplate* tmpl = nullptr;
  auto byLang = projectTemplates().find(lang);
  if (byLang != projectTemplates().end()) {
    auto byType = byLang->second.find(type);
    if (byType == byLang->second.end()) byType = byLang->second.find("cli");
    if (byType != byLang->second.end()) tmpl = &byType->second;
  }
  if (tmpl == nullptr) return scaffoldGeneric(name, lang, modules);

  projectFolder p;
  if (auto refused = claimProjectDir(name, &p)) return *refused;
  platform::Status st = platform::OkStatus();
  // package.json is JSON: the package is named by the project folder's own name (the last part
  // of a nested name), written as a JSON string's inside.
  const std::string encoded = platform::json::Marshal(platform::json::Value(platform::BaseName(p.shown)));
  const std::string packageName = encoded.substr(1, encoded.size() - 2);
  for (const auto& [file, text] : tmpl->files) {
    std::string shownName = name;
    if (file == "package.json") shownName = packageName;
    if (file == "go.mod") shownName = internal::goModulePath(name);
    st = writeProjectFile(p, file, renderTemplate(text, shownName, "", modules));
    if (!st) return failedPartWay(p, st.error());
  }
  std::string ext = langExtension(lang);
  if (!tmpl->moduleFile.empty()) {
    for (const std::string& m : modules) {
      st = writeProjectFile(p, m + ext, renderTemplate(tmpl->moduleFile, name, m, modules));
      if (!st) return failedPartWay(p, st.error());
    }
  }
  if (!tmpl->testFile.empty()) {
    for (const std::string& m : modules) {
      std::string file;
      if (lang == "go")
        file = m + "_test.go";
      else if (lang == "python")
        file = "test_" + m + ".py";
      else
        continue;
      st = writeProjectFile(p, file, renderTemplate(tmpl->testFile, name, m, modules));
      if (!st) return failedPartWay(p, st.error());
    }
  }
  return finish(p);
}

// patch_file holds the whole file and its patched copy: files up to this size (source files and
// notes, far below it) are patched; a larger one is refused before it is read.
constexpr uint64_t kMaxPatchBytes = 16u << 20;

base::ToolResult toolPatchFile(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "patch_file";
  std::string path = argText(args, "path");
  auto oldArg = textArg(args, "old_string");
  if (!oldArg) return fail(kTool, oldArg.error().message());
  // A new text of the wrong kind (a number, a map) would otherwise delete the matched text.
  auto newArg = textArg(args, "new_string");
  if (!newArg) return fail(kTool, newArg.error().message());
  const std::string& oldText = *oldArg;
  const std::string& newText = *newArg;
  if (path.empty() || oldText.empty()) return fail(kTool, "path and old_string are required");
  auto e = resolveWorkspaceEntry(path, true);
  if (!e) return fail(kTool, e.error().message());
  // Opened without waiting: a FIFO fails the regular-file check instead of blocking the read.
  auto fd = openInWorkspace(*e, e->rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, e->target);
  if (!fd) return fail(kTool, fd.error().message());
  // A folder, a FIFO or a device is not a text to patch.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(kTool, fmt::format("{} is not a regular file", path));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxPatchBytes) {
    return fail(kTool, fmt::format("read {}: larger than {} MiB", e->target, kMaxPatchBytes >> 20));
  }
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  bool grew = false;
  auto data = platform::ReadOpenFile(fd->get(), e->target, kMaxPatchBytes, &grew);
  if (!data) return fail(kTool, data.error().message());
  if (grew) return fail(kTool, fmt::format("read {}: larger than {} MiB", e->target, kMaxPatchBytes >> 20));
  size_t count = 0;
  size_t first = std::string::npos;
  for (size_t at = data->find(oldText); at != std::string::npos;
       at = data->find(oldText, at + oldText.size())) {
    if (count == 0) first = at;
    ++count;
  }
  if (count == 0) return fail(kTool, "old_string not found in file");
  if (count > 1) return fail(kTool, fmt::format("old_string found {} times — must be unique", count));
  std::string patched = *data;
  patched.replace(first, oldText.size(), newText);
  // The new text replaces the file in the same folder, reached again from the held root: a
  // folder swapped for a link since the read is refused, never written through.
  auto dir = openEntryFolder(*e, false, e->target);
  if (!dir) return fail(kTool, dir.error().message());
  platform::Status written = platform::WriteFileAtomicAt(dir->get(), e->name, patched, e->target);
  if (!written) return fail(kTool, written.error().message());
  return ok(kTool, fmt::format("patched {} — replaced {} chars with {} chars", path, oldText.size(),
                               newText.size()));
}

base::ToolResult toolAppendFile(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "append_file";
  std::string path = argText(args, "path");
  if (path.empty()) return fail(kTool, "path is required");
  auto e = resolveWorkspaceEntry(path, true);
  if (!e) return fail(kTool, e.error().message());
  struct stat st {};
  if (::fstatat(e->root.get(), e->rel.empty() ? "." : e->rel.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
    return fail(kTool, fmt::format("{} is not a regular file", path));
  }
  auto contentArg = textArg(args, "content");
  if (!contentArg) return fail(kTool, contentArg.error().message());
  const std::string& content = *contentArg;
  // Non-blocking, so a FIFO without a reader fails at once instead of hanging the open; only a
  // regular file is appended to. The open goes through the held root: a link swapped in since
  // the check is refused.
  auto opened = openInWorkspace(*e, e->rel, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0644, path);
  if (!opened) {
    if (platform::Is(opened.error(), platform::ErrorKind::kOutsideWorkspace))
      return fail(kTool, opened.error().message());
    // A FIFO without a reader answers ENXIO (not regular): it is not a file to append to.
    if (platform::Is(opened.error(), platform::ErrorKind::kNotRegular))
      return fail(kTool, fmt::format("{} is not a regular file", path));
    return fail(kTool, opened.error().message());
  }
  int fd = opened->release();
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(kTool, fmt::format("{} is not a regular file", path));
  }
  if (int e = platform::WriteAll(fd, content); e != 0) {
    ::close(fd);
    return fail(kTool, platform::PathError("write", path, e).message());
  }
  if (::close(fd) != 0) {
    return fail(kTool, platform::PathError("close", path, errno).message());
  }
  return ok(kTool, fmt::format("appended {} bytes to {}", content.size(), path));
}

base::ToolResult toolMultiWrite(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "multi_write";
  std::string files = argText(args, "files");
  if (files.empty()) return fail(kTool, "files is required");
  static const std::string kSep = "---FILE---";
  struct entry {
    std::string path;       // as passed
    workspaceEntry target;  // the file to write, inside the workspace
    std::string content;
  };
  std::vector<entry> entries;
  size_t start = 0;
  for (;;) {
    size_t sep = files.find(kSep, start);
    std::string text(platform::unicode::TrimSpace(
        std::string_view(files).substr(start, sep == std::string::npos ? std::string::npos : sep - start)));
    size_t colon = text.find(':');
    if (!text.empty() && colon != std::string::npos) {
      std::string path(platform::unicode::TrimSpace(std::string_view(text).substr(0, colon)));
      // Every path is checked before anything is written: one refused path writes nothing.
      auto target = resolveWorkspaceEntry(path, true, true);
      if (!target) return fail(kTool, fmt::format("{}: {}", path, target.error().message()));
      entries.push_back({path, std::move(*target), text.substr(colon + 1)});
    }
    if (sep == std::string::npos) break;
    start = sep + kSep.size();
  }
  std::vector<std::string> written;
  // Files written before a failing entry stay; the failure names them, so nothing written is
  // left unsaid.
  auto failedAt = [&](const std::string& msg) {
    if (written.empty()) return fail(kTool, msg + "\nno file was written");
    return fail(kTool, fmt::format("{}\nwritten before the failure ({} of {}):\n{}", msg, written.size(),
                                   entries.size(), platform::Join(written, "\n")));
  };
  for (const entry& e : entries) {
    if (e.target.name.empty())
      return failedAt(fmt::format("{}: write {}: is a directory", e.path, e.target.abs));
    auto dir = openEntryFolder(e.target, true, platform::DirName(e.target.target));
    if (!dir) return failedAt(fmt::format("{}: {}", e.path, dir.error().message()));
    platform::Status st = platform::WriteFileAtomicAt(dir->get(), e.target.name, e.content, e.target.target);
    if (!st) return failedAt(fmt::format("{}: {}", e.path, st.error().message()));
    written.push_back(e.path);
  }
  return ok(kTool, fmt::format("wrote {}:\n{}", platform::Counted(written.size(), "file", "files"),
                               platform::Join(written, "\n")));
}

}  // namespace tools::agent
