// The layering of the source tree, read from the #include lines of every source file and from
// the headers the compiler itself read for every object of the build (its dependency record):
//
//   internal/platform → pdf, internal/docpipeline, internal/export → internal/tools/base →
//   internal/tools/extract, internal/tools/agent → internal/tools (the registry layer) →
//   internal/tools/markdown, internal/tools/ledger → internal/tools/filing → cmd/vasquil
//
// Each folder may include its own headers and those of the libraries it links, directly or
// through another (the DEPS of its corvalen_library); nothing includes upward or sideways
// (extract and agent know nothing of each other, nor markdown and ledger). A folder's tests may
// also include what their corvalen_tests EXTRA links, and the test helpers of the layers below
// (pdf/testbuilder.h, cmd/vasquil/testsupport.h, ...); library code never includes a test
// helper. bench/ and fuzz/ stand on top and may include anything.
//
// The table below is the rule; a second test holds the CMake DEPS to it, so a new link and a
// new include are both decided here. The reading of the text catches a header no object
// compiles; the compiler's record catches what the text hides (an included .inc, a line
// continuation, a macro that names the header, a comment before the #).
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_record.h"
#include "test_helper_list.h"

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string folder;                  // relative to the source root, files directly in it
  std::string library;                 // the corvalen_library it builds; empty for bench/fuzz
  std::vector<std::string> deps;       // the corvalen libraries it links directly (its DEPS)
  std::vector<std::string> testExtra;  // what its tests link beside it (corvalen_tests EXTRA)
};

// Lowest first. bench/ and fuzz/ link the whole program; tests/ and cmake/ include nothing of ours.
const std::vector<Layer>& layers() {
  static const std::vector<Layer> table = {
      {"internal/platform", "corvalen_platform", {}, {}},
      {"pdf", "corvalen_pdf", {"corvalen_platform"}, {}},
      {"internal/docpipeline", "corvalen_docpipeline", {"corvalen_platform"}, {}},
      {"internal/export", "corvalen_export", {"corvalen_platform"}, {}},
      {"internal/tools/base", "corvalen_tools_base", {"corvalen_platform"}, {}},
      {"internal/tools/extract",
       "corvalen_tools_extract",
       {"corvalen_tools_base", "corvalen_pdf", "corvalen_platform"},
       {"corvalen_tools"}},
      {"internal/tools/agent",
       "corvalen_tools_agent",
       {"corvalen_tools_base", "corvalen_export", "corvalen_platform"},
       {"corvalen_tools"}},
      {"internal/tools",
       "corvalen_tools",
       {"corvalen_tools_extract", "corvalen_tools_agent", "corvalen_tools_base", "corvalen_platform",
        "corvalen_pdf", "corvalen_docpipeline"},
       {}},
      {"internal/tools/markdown",
       "corvalen_tools_markdown",
       {"corvalen_tools", "corvalen_tools_extract", "corvalen_export", "corvalen_pdf", "corvalen_platform"},
       {}},
      {"internal/tools/ledger",
       "corvalen_tools_ledger",
       {"corvalen_tools", "corvalen_export", "corvalen_platform"},
       {}},
      {"internal/tools/filing",
       "corvalen_tools_filing",
       {"corvalen_tools_ledger", "corvalen_tools", "corvalen_export", "corvalen_platform"},
       {}},
      {"cmd/vasquil",
       "corvalen_cmd",
       {"corvalen_tools_markdown", "corvalen_tools_filing", "corvalen_tools_ledger", "corvalen_tools",
        "corvalen_export", "corvalen_platform"},
       {}},
      {"bench", "", {"corvalen_cmd"}, {}},
      {"fuzz", "", {"corvalen_cmd"}, {}},
      {"tests", "", {}, {}},
      {"cmake", "", {}, {}},
  };
  return table;
}

// The folders the walk starts from; every source file below them must sit in a table folder.
const std::vector<std::string> kRoots = {"internal", "pdf", "cmd", "bench", "fuzz", "tests", "cmake"};

const Layer* layerOfFolder(const std::string& folder) {
  for (const Layer& l : layers())
    if (l.folder == folder) return &l;
  return nullptr;
}

const Layer* layerOfLibrary(const std::string& lib) {
  for (const Layer& l : layers())
    if (!lib.empty() && l.library == lib) return &l;
  return nullptr;
}

// The folders a layer's code may include: its own and those of every library it links,
// directly or through another.
std::set<std::string> reachable(const Layer& start, bool tests) {
  std::set<std::string> folders = {start.folder};
  std::vector<std::string> todo = start.deps;
  if (tests) todo.insert(todo.end(), start.testExtra.begin(), start.testExtra.end());
  std::set<std::string> seen;
  while (!todo.empty()) {
    std::string lib = todo.back();
    todo.pop_back();
    if (!seen.insert(lib).second) continue;
    const Layer* l = layerOfLibrary(lib);
    if (l == nullptr) continue;
    folders.insert(l->folder);
    todo.insert(todo.end(), l->deps.begin(), l->deps.end());
  }
  return folders;
}

std::string folderOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool isSource(const fs::path& p) {
  std::string ext = p.extension().string();
  return ext == ".cpp" || ext == ".h" || ext == ".cc" || ext == ".hpp" || ext == ".inc";
}

// Folders that hold fixtures, seeds or installed packages, never our sources.
bool skippedFolder(const std::string& name) {
  return name == "testdata" || name == "node_modules" || name == "corpus" || name == "findings" ||
         name.rfind("build", 0) == 0 || (!name.empty() && name[0] == '.');
}

struct Include {
  int line;
  std::string target;     // as written between the quotes or brackets
  bool resolved = false;  // target is already a path from the source root (the compiler's record)
};

struct SourceFile {
  std::string rel;  // relative to the source root
  std::vector<Include> includes;
  bool gtest = false;       // it includes GoogleTest or GoogleMock
  bool testCode = false;    // a *_test.cpp or one of the known test helpers
  bool testHelper = false;  // test code that is not itself a test program
};

// One file as the check reads it, from its place and its text.
SourceFile describeFile(const std::string& rel, const std::string& text) {
  static const std::regex includeLine(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  SourceFile f;
  f.rel = rel;
  std::istringstream lines(text);
  std::string line;
  for (int n = 1; std::getline(lines, line); n++) {
    std::smatch m;
    if (!std::regex_search(line, m, includeLine)) continue;
    f.includes.push_back({n, m[1].str()});
    if (m[1].str().rfind("gtest/", 0) == 0 || m[1].str().rfind("gmock/", 0) == 0) f.gtest = true;
  }
  const bool testProgram = rel.size() > 9 && rel.compare(rel.size() - 9, 9, "_test.cpp") == 0;
  f.testHelper = kTestHelpers.count(rel) > 0;
  f.testCode = testProgram || f.testHelper;
  return f;
}

std::vector<SourceFile> sourceFiles(const fs::path& root) {
  std::vector<SourceFile> out;
  for (const std::string& top : kRoots) {
    fs::path start = root / top;
    if (!fs::is_directory(start)) continue;
    for (auto it = fs::recursive_directory_iterator(start); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) {
        if (skippedFolder(it->path().filename().string())) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || !isSource(it->path())) continue;
      out.push_back(describeFile(it->path().lexically_relative(root).generic_string(), readFile(it->path())));
    }
  }
  std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  return out;
}

std::string join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : ", ") + x;
  return out;
}

const fs::path kRoot = CORVALEN_SOURCE_DIR;

// The path of `p` from `root` once every link on the way is followed (a link in the tree names
// the file it leads to); outside the root it is the absolute path.
std::string inTree(const fs::path& p, const fs::path& root) {
  std::error_code ec, rootEc;
  const fs::path real = fs::weakly_canonical(p, ec);
  const fs::path realRoot = fs::weakly_canonical(root, rootEc);
  const std::string text = (ec ? p.lexically_normal() : real).generic_string();
  const std::string rootText = (rootEc ? root.lexically_normal() : realRoot).generic_string() + "/";
  return text.rfind(rootText, 0) == 0 ? text.substr(rootText.size()) : text;
}

// The file of ours that an include names, relative to the source root, as the compiler finds
// it: first beside the including file (so "../registry.h" and "tidy.h" count from there), then
// from the source root; empty for a header that is not ours (the system's, a library's).
// A file found through a link counts as the file the link leads to.
std::string resolveInclude(const std::string& fromRel, const std::string& target) {
  const fs::path beside = (fs::path(folderOf(fromRel)) / target).lexically_normal();
  const std::string besideRel = beside.generic_string();
  if (!besideRel.empty() && besideRel.rfind("..", 0) != 0 && fs::is_regular_file(kRoot / beside)) {
    return inTree(kRoot / beside, kRoot);
  }
  if (fs::is_regular_file(kRoot / target)) return inTree(kRoot / target, kRoot);
  return "";
}

// The faults of one file: its folder has a layer, and each include of ours goes down the layers.
std::vector<std::string> includeFaults(const SourceFile& f) {
  std::vector<std::string> faults;
  const Layer* own = layerOfFolder(folderOf(f.rel));
  if (own == nullptr) {
    faults.push_back(f.rel + ":1: the folder " + folderOf(f.rel) +
                     " has no layer; add it to the table in tests/layering_test.cpp");
    return faults;
  }
  const bool top = own->library.empty();
  if (f.gtest && !f.testCode && !top) {
    faults.push_back(f.rel +
                     ":1: library code never includes GoogleTest (a test is NAME_test.cpp; a new "
                     "test helper is added to kTestHelpers in tests/test_helper_list.h)");
  }
  std::set<std::string> allowed = reachable(*own, f.testCode);
  for (const Include& inc : f.includes) {
    const std::string target = inc.resolved ? inc.target : resolveInclude(f.rel, inc.target);
    if (target.empty()) continue;
    std::string first = target.substr(0, target.find('/'));
    std::string where = inc.resolved
                            ? f.rel + ": reads " + inc.target + ": "
                            : f.rel + ":" + std::to_string(inc.line) + ": #include \"" + inc.target + "\": ";
    if (std::find(kRoots.begin(), kRoots.end(), first) == kRoots.end()) {
      faults.push_back(where + target + " is outside the source folders");
      continue;
    }
    std::string folder = folderOf(target);
    const Layer* to = layerOfFolder(folder);
    if (to == nullptr) {
      faults.push_back(where + "the folder " + folder + " has no layer in the table");
      continue;
    }
    if (!f.testCode && kTestHelpers.count(target) && !top) {
      faults.push_back(where + "library code never includes a test helper");
      continue;
    }
    if (allowed.count(folder)) continue;
    if (to->library.empty()) {
      faults.push_back(where + "nothing includes from " + folder + " (it stands on top of the layers)");
    } else {
      faults.push_back(where + own->folder + (f.testCode ? " tests" : "") + " may include only " +
                       join(allowed) + ": " + folder +
                       " is not below it (nothing includes upward or sideways)");
    }
  }
  return faults;
}

TEST(Layering, EveryIncludeGoesDownTheLayers) {
  std::vector<SourceFile> files = sourceFiles(kRoot);
  ASSERT_GT(files.size(), 100u) << "no sources found under " << kRoot;
  std::vector<std::string> faults;
  for (const SourceFile& f : files) {
    for (std::string& fault : includeFaults(f)) faults.push_back(std::move(fault));
  }
  for (const std::string& helper : kTestHelpers) {
    if (!fs::is_regular_file(kRoot / helper))
      faults.push_back(helper + ": a listed test helper that is not there");
  }
  std::string all;
  for (const std::string& s : faults) all += s + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " include(s) against the layering:\n" << all;
}

// One object of the build as the compiler saw it: its source and every header it read,
// directly or through another, each as a path from the source root (ours only).
struct CompiledObject {
  std::string source;
  std::vector<std::string> headers;
  std::vector<std::string> generated;  // headers it read from the build folder
  bool gtest = false;                  // it read GoogleTest or GoogleMock
};

// The objects of the build's record as paths from the source root (ours only): the first path
// is the source it compiles. Paths outside the source root are not ours and are left out;
// headers inside the build folder are kept apart, as generated.
std::vector<CompiledObject> compiledObjects(const std::vector<buildrecord::RecordedObject>& record,
                                            const fs::path& root, const fs::path& build) {
  std::vector<CompiledObject> out;
  const std::string buildRel = inTree(build, root) + "/";
  for (const buildrecord::RecordedObject& r : record) {
    CompiledObject o;
    bool first = true;
    for (const std::string& written : r.paths) {
      fs::path p(written);
      if (p.is_relative()) p = r.base / p;
      const std::string abs = p.lexically_normal().generic_string();
      if (abs.find("/gtest/") != std::string::npos || abs.find("/gmock/") != std::string::npos)
        o.gtest = true;
      // A header read through a link is the file it leads to.
      std::string rel = inTree(p, root);
      if (rel.rfind(buildRel, 0) == 0) {
        if (!first) o.generated.push_back(rel);
        rel.clear();
      }
      if (rel.rfind('/', 0) == 0) rel.clear();
      if (first) {
        o.source = rel;
        first = false;
      } else if (!rel.empty()) {
        o.headers.push_back(rel);
      }
    }
    if (!o.source.empty()) out.push_back(std::move(o));
  }
  return out;
}

// Reads `ninja -t deps` text (paths relative to the build folder).
std::vector<CompiledObject> parseNinjaDeps(const std::string& text, const fs::path& root,
                                           const fs::path& build) {
  return compiledObjects(buildrecord::ParseNinjaDeps(text, build), root, build);
}

// The faults of one compiled object: every header the compiler read for it must be one the
// source's own layer may include.
// The build makes no header of its own, so a header read from the build folder (a copy of one
// from any layer) is one the layering cannot place: it is a fault too.
std::vector<std::string> compiledFaults(const CompiledObject& o) {
  SourceFile f = describeFile(o.source, "");
  f.gtest = o.gtest;
  for (const std::string& h : o.headers) f.includes.push_back({0, h, true});
  std::vector<std::string> faults = includeFaults(f);
  for (const std::string& g : o.generated)
    faults.push_back(o.source + ": reads " + g +
                     ": a header made in the build folder, which the layering cannot place; include "
                     "the source tree's own header");
  return faults;
}

const fs::path kBuild = CORVALEN_BINARY_DIR;

TEST(Layering, EveryHeaderTheCompilerReadGoesDownTheLayers) {
  std::string why;
  const std::vector<buildrecord::RecordedObject> record = buildrecord::ReadObjects(kBuild, &why);
  ASSERT_TRUE(why.empty()) << why;
  std::vector<CompiledObject> objects = compiledObjects(record, kRoot, kBuild);
  ASSERT_GT(objects.size(), 100u) << "the build's dependency record names too few of our objects";
  std::vector<std::string> faults;
  for (const CompiledObject& o : objects) {
    for (std::string& fault : compiledFaults(o)) faults.push_back(std::move(fault));
  }
  std::sort(faults.begin(), faults.end());
  faults.erase(std::unique(faults.begin(), faults.end()), faults.end());
  std::string all;
  for (const std::string& s : faults) all += s + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " header(s) read against the layering:\n" << all;
}

// The record's own shape: relative and absolute paths, the source first, system headers left out,
// generated ones kept apart (and a fault), and an upward header found whatever the text that
// pulled it in.
TEST(Layering, CompilerRecordIsReadAsTheCompilerWroteIt) {
  const fs::path root = "/src/tree";
  const fs::path build = "/src/tree/build";
  const std::string text =
      "pdf/CMakeFiles/corvalen_pdf.dir/flate.cpp.o: #deps 4, deps mtime 1 (VALID)\n"
      "    /src/tree/pdf/flate.cpp\n"
      "    /usr/include/c++/12/string\n"
      "    ../pdf/flate.h\n"
      "    /src/tree/internal/tools/registry.h\n"
      "    /src/tree/build/generated/static_files.h\n"
      "\n"
      "tests/CMakeFiles/layering_test.dir/layering_test.cpp.o: #deps 2, deps mtime 1 (VALID)\n"
      "    /src/tree/tests/layering_test.cpp\n"
      "    /usr/include/gtest/gtest.h\n"
      "\n";
  std::vector<CompiledObject> objects = parseNinjaDeps(text, root, build);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].source, "pdf/flate.cpp");
  EXPECT_EQ(objects[0].headers, (std::vector<std::string>{"pdf/flate.h", "internal/tools/registry.h"}));
  EXPECT_EQ(objects[0].generated, (std::vector<std::string>{"build/generated/static_files.h"}));
  EXPECT_FALSE(objects[0].gtest);
  EXPECT_EQ(compiledFaults(objects[0]).size(), 2u);  // the upward header and the generated one
  EXPECT_EQ(objects[1].source, "tests/layering_test.cpp");
  EXPECT_TRUE(objects[1].gtest);

  // The same record as a Makefile generator's depfile: absolute and relative paths, a name with
  // a space, continued lines and the phony rules after the first.
  const std::string depfile =
      "pdf/CMakeFiles/corvalen_pdf.dir/flate.cpp.o: /src/tree/pdf/flate.cpp \\\n"
      " /usr/include/c++/12/string ../pdf/flate.h \\\n"
      " /src/tree/internal/tools/registry.h /src/tree/pdf/odd\\ name.inc\n"
      "/src/tree/pdf/flate.h:\n";
  std::vector<CompiledObject> fromDepfile =
      compiledObjects({buildrecord::ParseDepfile(depfile, build)}, root, build);
  ASSERT_EQ(fromDepfile.size(), 1u);
  EXPECT_EQ(fromDepfile[0].source, "pdf/flate.cpp");
  EXPECT_EQ(fromDepfile[0].headers,
            (std::vector<std::string>{"pdf/flate.h", "internal/tools/registry.h", "pdf/odd name.inc"}));

  const CompiledObject up{
      "pdf/flate.cpp", {"internal/platform/error.h", "internal/tools/registry.h"}, {}, false};
  EXPECT_EQ(compiledFaults(up).size(), 1u);
  const CompiledObject helper{"internal/tools/extract/hl7.cpp", {"pdf/testbuilder.h"}, {}, false};
  EXPECT_EQ(compiledFaults(helper).size(), 1u);
  const CompiledObject gtestInLibrary{"internal/tools/extract/hl7.cpp", {}, {}, true};
  EXPECT_EQ(compiledFaults(gtestInLibrary).size(), 1u);
  const CompiledObject fine{
      "internal/tools/extract/hl7_test.cpp", {"pdf/testbuilder.h", "internal/tools/registry.h"}, {}, true};
  EXPECT_TRUE(compiledFaults(fine).empty());
}

// A target the build links, from CMake's file API: its name, the source folder it is declared in,
// and the libraries of ours it links, by name ("corvalen_pdf"): for a program those on its link
// line, for a library the targets it depends on.
struct LinkedProgram {
  std::string output;
  std::string folder;
  std::vector<std::string> libraries;
};

LinkedProgram linkedProgramOf(const buildrecord::LinkedTarget& t) {
  LinkedProgram out{t.artifact.empty() ? t.name : t.artifact, t.folder, {}};
  for (const std::string& w : t.libraries) {
    const std::string name = fs::path(w).filename().string();
    if (name.rfind("libcorvalen_", 0) == 0 && name.size() > 14 && name.compare(name.size() - 2, 2, ".a") == 0)
      out.libraries.push_back(name.substr(3, name.size() - 5));
  }
  if (t.type == "STATIC_LIBRARY") {
    for (const std::string& d : t.dependencies)
      if (d.rfind("corvalen_", 0) == 0) out.libraries.push_back(d);
  }
  return out;
}

// The faults of one linked target: each library of ours it links must be its folder's own or
// one that library reaches (with what the folder's tests link beside it); bench/ and fuzz/ may
// link anything.
std::vector<std::string> linkFaults(const LinkedProgram& p) {
  const Layer* own = layerOfFolder(p.folder);
  if (own == nullptr || own->library.empty()) return {};
  const std::set<std::string> folders = reachable(*own, true);
  std::vector<std::string> faults;
  for (const std::string& lib : p.libraries) {
    const Layer* l = layerOfLibrary(lib);
    if (l != nullptr && folders.count(l->folder)) continue;
    faults.push_back(p.output + " links " + lib + ", which " + own->library +
                     " may not reach: the link goes up or across the layers");
  }
  return faults;
}

TEST(Layering, EveryProgramLinksDownTheLayers) {
  std::string why;
  const std::vector<buildrecord::LinkedTarget> targets = buildrecord::ReadTargets(kBuild, &why);
  ASSERT_TRUE(why.empty()) << why;
  size_t programs = 0;
  std::string all;
  for (const buildrecord::LinkedTarget& t : targets) {
    if (t.type == "EXECUTABLE") programs++;
    for (const std::string& f : linkFaults(linkedProgramOf(t))) all += f + "\n";
  }
  ASSERT_GT(programs, 50u) << "the file API names too few programs";
  EXPECT_TRUE(all.empty()) << all;
}

// The file API's own shape, and a library that links upward (target_link_libraries of the PDF
// reader with the registry) seen on the reader's own programs and on the library itself.
TEST(Layering, LinksAreReadAsCMakeDescribesThem) {
  const nlohmann::json program = nlohmann::json::parse(R"({
      "name": "pdf_lex_test", "type": "EXECUTABLE",
      "paths": {"source": "pdf", "build": "pdf"},
      "artifacts": [{"path": "pdf/Release/pdf_lex_test"}],
      "link": {"commandFragments": [
        {"fragment": "-O2", "role": "flags"},
        {"fragment": "pdf/Release/libcorvalen_pdf.a", "role": "libraries"},
        {"fragment": "internal/tools/Release/libcorvalen_tools.a", "role": "libraries"},
        {"fragment": "internal/platform/Release/libcorvalen_platform.a", "role": "libraries"},
        {"fragment": "/usr/lib/x86_64-linux-gnu/libgtest.a", "role": "libraries"},
        {"fragment": "-ldl", "role": "libraries"}]},
      "dependencies": [{"id": "corvalen_pdf::@782d"}]})");
  const LinkedProgram p = linkedProgramOf(buildrecord::TargetOf(program));
  EXPECT_EQ(p.folder, "pdf");
  EXPECT_EQ(p.libraries, (std::vector<std::string>{"corvalen_pdf", "corvalen_tools", "corvalen_platform"}));
  ASSERT_EQ(linkFaults(p).size(), 1u);
  EXPECT_NE(linkFaults(p)[0].find("links corvalen_tools"), std::string::npos);

  const nlohmann::json library = nlohmann::json::parse(R"({
      "name": "corvalen_pdf", "type": "STATIC_LIBRARY", "paths": {"source": "pdf", "build": "pdf"},
      "dependencies": [{"id": "corvalen_platform::@a122"}, {"id": "corvalen_tools::@1234"}]})");
  EXPECT_EQ(linkFaults(linkedProgramOf(buildrecord::TargetOf(library))).size(), 1u);

  const nlohmann::json extractTest = nlohmann::json::parse(R"({
      "name": "internal_tools_extract_hl7_test", "type": "EXECUTABLE",
      "paths": {"source": "internal/tools/extract"},
      "link": {"commandFragments": [
        {"fragment": "internal/tools/extract/libcorvalen_tools_extract.a", "role": "libraries"},
        {"fragment": "internal/tools/libcorvalen_tools.a", "role": "libraries"}]}})");
  EXPECT_TRUE(linkFaults(linkedProgramOf(buildrecord::TargetOf(extractTest))).empty());
  const nlohmann::json bench = nlohmann::json::parse(R"({
      "name": "pdftext_bench", "type": "EXECUTABLE", "paths": {"source": "bench"},
      "link": {"commandFragments": [{"fragment": "cmd/vasquil/libcorvalen_cmd.a", "role": "libraries"}]}})");
  EXPECT_TRUE(linkFaults(linkedProgramOf(buildrecord::TargetOf(bench))).empty());
}

// A small tree in the program's folders, built under each generator CMake offers here: clean it
// passes the compiler-record and link checks, and with its plants (an upward link of the PDF
// library and an upward header in a file it includes) both fail. No generator leaves the checks
// without their record.
TEST(Layering, PlantedTreesFailUnderEveryGenerator) {
  const fs::path tree = kRoot / "tests/testdata/plant_tree";
  for (const std::string generator : {"Ninja", "Unix Makefiles", "Ninja Multi-Config"}) {
    for (const bool plant : {false, true}) {
      SCOPED_TRACE(generator + (plant ? ", planted" : ", clean"));
      const fs::path build = fs::temp_directory_path() / ("layering-plant-" + std::to_string(::getpid()));
      std::string why;
      std::vector<buildrecord::RecordedObject> record;
      ASSERT_TRUE(buildrecord::BuildPlantTree(tree, build, generator, plant, &record, &why)) << why;
      const std::vector<buildrecord::LinkedTarget> targets = buildrecord::ReadTargets(build, &why);
      ASSERT_TRUE(why.empty()) << why;
      std::vector<std::string> headerFaults, links;
      for (const CompiledObject& o : compiledObjects(record, tree, build))
        for (std::string& f : compiledFaults(o)) headerFaults.push_back(std::move(f));
      for (const buildrecord::LinkedTarget& t : targets)
        for (std::string& f : linkFaults(linkedProgramOf(t))) links.push_back(std::move(f));
      fs::remove_all(build);
      EXPECT_GE(compiledObjects(record, tree, build).size(), 4u);
      if (!plant) {
        EXPECT_TRUE(headerFaults.empty()) << headerFaults.front();
        EXPECT_TRUE(links.empty()) << links.front();
        continue;
      }
      EXPECT_TRUE(std::any_of(headerFaults.begin(), headerFaults.end(), [](const std::string& f) {
        return f.find("internal/tools/tools.h") != std::string::npos;
      })) << headerFaults.size();
      // The library itself and the program that links it.
      EXPECT_GE(std::count_if(
                    links.begin(), links.end(),
                    [](const std::string& f) { return f.find("links corvalen_tools") != std::string::npos; }),
                2);
    }
  }
}

// The links below `root` in the source folders: a link would let a file stand in one folder and
// be another folder's, so the tree holds none.
std::vector<std::string> linksIn(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& top : kRoots) {
    const fs::path start = root / top;
    if (fs::is_symlink(start)) out.push_back(top);
    if (!fs::is_directory(start)) continue;
    for (auto it = fs::recursive_directory_iterator(start); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_symlink()) {
        out.push_back(it->path().lexically_relative(root).generic_string());
      } else if (it->is_directory() && skippedFolder(name)) {
        it.disable_recursion_pending();
      }
    }
  }
  return out;
}

TEST(Layering, TheSourceTreeHoldsNoLinks) {
  std::string all;
  for (const std::string& l : linksIn(kRoot)) all += l + "\n";
  EXPECT_TRUE(all.empty()) << "links in the source tree (a file or folder of its own goes there):\n" << all;
}

// A header that is a link to another folder's file is that file, in the compiler's record as on
// an include line, and the walk finds the link itself.
TEST(Layering, ALinkedHeaderCountsAsTheFileItLeadsTo) {
  const fs::path root = fs::temp_directory_path() / ("layering-link-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "pdf");
  fs::create_directories(root / "internal/tools");
  std::ofstream(root / "internal/tools/own_files.h") << "#pragma once\n";
  std::ofstream(root / "pdf/flate.cpp") << "#include \"pdf/plant_own.h\"\n";
  fs::create_symlink("../internal/tools/own_files.h", root / "pdf/plant_own.h");
  const std::string text =
      "pdf/CMakeFiles/corvalen_pdf.dir/flate.cpp.o: #deps 2, deps mtime 1 (VALID)\n    " +
      (root / "pdf/flate.cpp").string() + "\n    " + (root / "pdf/plant_own.h").string() + "\n\n";
  std::vector<CompiledObject> objects = parseNinjaDeps(text, root, root / "build");
  std::vector<std::string> links = linksIn(root);
  fs::remove_all(root);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].headers, std::vector<std::string>{"internal/tools/own_files.h"});
  EXPECT_EQ(compiledFaults(objects[0]).size(), 1u);
  EXPECT_EQ(links, std::vector<std::string>{"pdf/plant_own.h"});
}

// The check on files made up for it (their includes name real headers of the tree).
struct madeUpCase {
  const char* rel;
  const char* text;
  bool fault;
};

void expectFaults(const std::vector<madeUpCase>& cases) {
  for (const madeUpCase& c : cases) {
    const std::vector<std::string> faults = includeFaults(describeFile(c.rel, c.text));
    std::string all;
    for (const std::string& s : faults) all += s + "\n";
    EXPECT_EQ(!faults.empty(), c.fault) << c.rel << ": " << c.text << "\n" << all;
  }
}

// A relative include counts from the including file's folder: "../registry.h" from extract/ is
// the registry, above extract, however it is spelled.
TEST(Layering, RelativeIncludesCountFromTheIncludingFile) {
  expectFaults({
      {"internal/tools/extract/made_up.cpp", "#include \"../registry.h\"\n", true},
      {"internal/tools/extract/made_up.cpp", "#include \"../filing/tidy.h\"\n", true},
      {"internal/tools/extract/made_up.cpp", "#include \"./../../tools/registry.h\"\n", true},
      {"internal/tools/extract/made_up.cpp", "#include \"internal/tools/registry.h\"\n", true},
      {"internal/tools/extract/made_up.cpp", "#include \"../base/tool.h\"\n", false},
      {"internal/tools/extract/made_up.cpp", "#include \"hl7.h\"\n", false},
      {"internal/tools/extract/made_up.cpp", "#include <string>\n#include \"nlohmann/json.hpp\"\n", false},
      {"internal/tools/filing/made_up.cpp", "#include \"../registry.h\"\n", false},
  });
}

// Test code is a NAME_test.cpp or a listed helper: a library file whose name holds "test" is
// library code, and library code that includes GoogleTest is a fault.
TEST(Layering, TestCodeIsTestsAndTheKnownHelpersOnly) {
  expectFaults({
      {"internal/tools/extract/attestation.cpp", "#include \"internal/tools/registry.h\"\n", true},
      {"internal/tools/extract/latest.h", "#include \"internal/tools/registry.h\"\n", true},
      {"internal/tools/extract/testing.cpp", "#include <gtest/gtest.h>\n", true},
      {"internal/tools/extract/attestation_test.cpp", "#include \"internal/tools/registry.h\"\n", false},
      {"internal/tools/extract/attestation.cpp", "#include \"pdf/testbuilder.h\"\n", true},
      {"internal/tools/extract/attestation_test.cpp", "#include \"pdf/testbuilder.h\"\n", false},
      {"internal/tools/testsupport_pdf.h", "#include <gtest/gtest.h>\n", false},
  });
}

// The corvalen_library and corvalen_tests calls of every CMakeLists.txt, by library name: the
// corvalen libraries each links (DEPS) and its tests link beside it (EXTRA).
struct CMakeLinks {
  std::map<std::string, std::set<std::string>> deps, extra;
};

CMakeLinks readCMakeLinks(const fs::path& root) {
  static const std::regex call(R"((corvalen_library|corvalen_tests)\s*\(([^)]*)\))");
  CMakeLinks out;
  for (const Layer& l : layers()) {
    fs::path file = root / l.folder / "CMakeLists.txt";
    if (l.library.empty() || !fs::exists(file)) continue;
    std::string text = readFile(file);
    std::string noComments;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) noComments += line.substr(0, line.find('#')) + "\n";
    for (std::sregex_iterator it(noComments.begin(), noComments.end(), call), end; it != end; ++it) {
      std::istringstream words((*it)[2].str());
      std::vector<std::string> w{std::istream_iterator<std::string>(words),
                                 std::istream_iterator<std::string>()};
      if (w.empty()) continue;
      bool lib = (*it)[1].str() == "corvalen_library";
      std::string section;
      for (size_t i = 1; i < w.size(); i++) {
        if (w[i] == "DEPS" || w[i] == "EXTRA" || w[i] == "EXCLUDE") {
          section = w[i];
          continue;
        }
        if (w[i].rfind("corvalen_", 0) != 0) continue;
        if (lib && section == "DEPS") out.deps[w[0]].insert(w[i]);
        if (!lib && section == "EXTRA") out.extra[w[0]].insert(w[i]);
      }
      if (lib) out.deps[w[0]];  // a library without corvalen DEPS still counts
    }
  }
  return out;
}

TEST(Layering, TableMatchesTheCMakeLinks) {
  CMakeLinks links = readCMakeLinks(kRoot);
  for (const Layer& l : layers()) {
    if (l.library.empty()) continue;
    ASSERT_TRUE(links.deps.count(l.library))
        << l.folder << "/CMakeLists.txt: no corvalen_library(" << l.library << " ...)";
    std::set<std::string> want(l.deps.begin(), l.deps.end());
    EXPECT_EQ(links.deps[l.library], want)
        << l.folder << "/CMakeLists.txt: the DEPS of " << l.library
        << " differ from the layering table in tests/layering_test.cpp; change both together";
    std::set<std::string> wantExtra(l.testExtra.begin(), l.testExtra.end());
    EXPECT_EQ(links.extra[l.library], wantExtra)
        << l.folder << "/CMakeLists.txt: the test EXTRA of " << l.library << " differ from the table";
  }
}

// The rule itself: the table never lets a layer reach one above it or beside it.
TEST(Layering, TableHasNoUpwardOrSidewaysEdge) {
  struct Case {
    std::string from, to;
  };
  const std::vector<Case> forbidden = {
      {"internal/platform", "pdf"},
      {"pdf", "internal/docpipeline"},
      {"pdf", "internal/tools/base"},
      {"internal/docpipeline", "internal/tools"},
      {"internal/export", "internal/tools/base"},
      {"internal/tools/base", "internal/tools/extract"},
      {"internal/tools/extract", "internal/tools/agent"},
      {"internal/tools/agent", "internal/tools/extract"},
      {"internal/tools/extract", "internal/tools"},
      {"internal/tools", "internal/tools/markdown"},
      {"internal/tools/markdown", "internal/tools/ledger"},
      {"internal/tools/ledger", "internal/tools/markdown"},
      {"internal/tools/ledger", "internal/tools/filing"},
      {"internal/tools/filing", "internal/tools/markdown"},
      {"internal/tools/filing", "cmd/vasquil"},
      {"cmd/vasquil", "fuzz"},
  };
  for (const Case& c : forbidden) {
    const Layer* from = layerOfFolder(c.from);
    ASSERT_NE(from, nullptr) << c.from;
    EXPECT_FALSE(reachable(*from, false).count(c.to)) << c.from << " reaches " << c.to;
  }
}

}  // namespace
