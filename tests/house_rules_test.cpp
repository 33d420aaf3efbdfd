// The house rules that a reviewer would otherwise have to remember, checked over the program's
// own code (library and command code; tests, bench and fuzz are free):
//
//   - a thread of its own: long work runs on the one pool (platform::ForEachIndex and friends),
//     so a run inside a run stays on its thread and the counts never multiply;
//   - signals and process exits: one owner of the stop (platform's stop) installs the
//     handlers and ends the process;
//   - the processor count is asked in one place, the pool;
//   - no catch-all in the PDF reader: a raised failure is a Failure, and anything else is a fault
//     that must reach the crash guard with its own words;
//   - errno texts go through platform::ErrnoText / PathError, worded as the rest of our errors;
//   - a JSON type error goes through json::TypeError, with the kind a caller can test.
//
// A place that must do otherwise is listed in kAllowed with the reason; an entry that no longer
// matches anything is itself a fault, so the list never outlives its reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = CORVALEN_SOURCE_DIR;

struct Rule {
  std::string name;
  std::string pattern;  // ECMAScript, matched against one line with its // comment removed
  std::string folder;   // only files below this folder; empty for every folder
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"thread", R"(\bstd::j?thread\b(?!::)|\bpthread_create\b|\.detach\(\))", ""},
      {"signal", R"(\bsigaction\b|(^|[^\w])signal\(|::raise\(|std::raise\(|\braise\(\s*SIG|\b_exit\()", ""},
      {"processor count", R"(\bhardware_concurrency\b)", ""},
      {"catch-all", R"(\bcatch\s*\(\s*\.\.\.\s*\))", "pdf"},
      {"strerror", R"(\bstrerror\()", ""},
      {"json type error", R"(Error\(\s*"json: "\s*\+\s*MustBe)", ""},
  };
  return table;
}

const std::vector<std::regex>& patterns() {
  static const std::vector<std::regex> compiled = [] {
    std::vector<std::regex> out;
    for (const Rule& r : rules()) out.emplace_back(r.pattern);
    return out;
  }();
  return compiled;
}

struct Allowed {
  std::string file;
  std::string rule;
  std::string why;
};

// Every place that keeps a construct the rules refuse, and why it must.
const std::vector<Allowed>& allowed() {
  static const std::vector<Allowed> table = {
      {"internal/platform/pool.cpp", "thread", "the pool itself: the one place worker threads are made"},
      {"internal/platform/pool.cpp", "processor count", "the pool sizes itself from the processor count"},
      {"internal/platform/process.cpp", "thread",
       "the reaper of started children waits on the kernel, not on work"},
      {"internal/platform/process.cpp", "signal",
       "a child between fork and exec: its default signals and its exit when the exec fails"},
      {"internal/platform/stop.cpp", "thread", "the stop watcher waits on the kernel, not on work"},
      {"internal/platform/stop.cpp", "signal",
       "the one owner of the stop: its handlers and the end by the signal"},
      {"internal/platform/errno_text.h", "strerror", "the one place the system's errno text is read"},
      {"internal/platform/json_members.cpp", "json type error", "json::TypeError itself"},
      {"internal/platform/http_client.cpp", "thread",
       "the deadline of a request to the local model server, which blocks in the socket library"},
      {"internal/export/zipwriter.cpp", "thread",
       "the archive writer compresses beside its producer through a bounded hand-over"},
      {"internal/export/workbook.cpp", "thread", "the workbook's sheet maker feeds the archive writer"},
      {"internal/tools/ledger/report_files.cpp", "thread",
       "the report's CSV is written beside its workbook from the same rows"},
      {"cmd/vasquil/serve.cpp", "thread",
       "connection threads need a stack size of their own, which std::thread cannot set"},
      {"cmd/vasquil/serve.cpp", "signal",
       "a peer that hangs up must be a write error on that connection, not the end of the service"},
      {"pdf/font.cpp", "catch-all",
       "a font's lazy reading keeps its failure and raises it again to every caller unchanged"},
  };
  return table;
}

bool programSource(const std::string& rel) {
  const std::string ext = fs::path(rel).extension().string();
  if (ext != ".cpp" && ext != ".h" && ext != ".cc" && ext != ".hpp" && ext != ".inc") return false;
  if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, "_test.cpp") == 0) return false;
  static const std::set<std::string> testHelpers = {
      "cmd/vasquil/testsupport.h",        "internal/tools/agent/workspace_child.h",
      "internal/platform/testmanifest.h", "internal/tools/markdown/markdown_test_pdf.h",
      "internal/tools/testsupport_pdf.h", "pdf/testbuilder.h",
  };
  return testHelpers.count(rel) == 0;
}

std::string withoutComment(const std::string& line) {
  size_t c = line.find("//");
  return c == std::string::npos ? line : line.substr(0, c);
}

struct Finding {
  std::string file;
  int line;
  std::string rule;
  std::string text;
};

std::vector<Finding> findingsIn(const std::string& rel, const std::string& text) {
  std::vector<Finding> out;
  std::istringstream lines(text);
  std::string line;
  for (int n = 1; std::getline(lines, line); n++) {
    const std::string code = withoutComment(line);
    for (size_t i = 0; i < rules().size(); i++) {
      const Rule& r = rules()[i];
      if (!r.folder.empty() && rel.rfind(r.folder + "/", 0) != 0) continue;
      if (std::regex_search(code, patterns()[i])) out.push_back({rel, n, r.name, line});
    }
  }
  return out;
}

std::vector<Finding> findingsInTree() {
  std::vector<Finding> out;
  for (const char* top : {"internal", "pdf", "cmd"}) {
    for (auto it = fs::recursive_directory_iterator(kRoot / top); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory()) {
        if (name == "testdata" || name == "static" || name == "node_modules") it.disable_recursion_pending();
        continue;
      }
      const std::string rel = it->path().lexically_relative(kRoot).generic_string();
      if (!it->is_regular_file() || !programSource(rel)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      for (Finding& f : findingsIn(rel, ss.str())) out.push_back(std::move(f));
    }
  }
  return out;
}

bool isAllowed(const Finding& f) {
  return std::any_of(allowed().begin(), allowed().end(),
                     [&](const Allowed& a) { return a.file == f.file && a.rule == f.rule; });
}

TEST(HouseRules, NoForbiddenConstructOutsideTheAllowList) {
  std::vector<Finding> found = findingsInTree();
  std::string faults;
  int count = 0;
  for (const Finding& f : found) {
    if (isAllowed(f)) continue;
    count++;
    faults += f.file + ":" + std::to_string(f.line) + ": " + f.rule + ": " + f.text + "\n";
  }
  EXPECT_EQ(count, 0) << count << " construct(s) the house rules refuse (see tests/house_rules_test.cpp):\n"
                      << faults;
}

TEST(HouseRules, EveryAllowListEntryStillHasItsPlace) {
  std::vector<Finding> found = findingsInTree();
  for (const Allowed& a : allowed()) {
    EXPECT_FALSE(a.why.empty()) << a.file;
    const bool used = std::any_of(found.begin(), found.end(),
                                  [&](const Finding& f) { return f.file == a.file && f.rule == a.rule; });
    EXPECT_TRUE(used) << a.file << " (" << a.rule << "): nothing there needs the entry any more; remove it";
  }
}

// Each rule on lines made up for it: what it must catch and what it must leave alone.
TEST(HouseRules, RulesCatchTheirConstructsOnly) {
  struct Case {
    const char* file;
    const char* line;
    const char* rule;  // empty when the line breaks no rule
  };
  const std::vector<Case> cases = {
      {"internal/tools/x.cpp", "  std::thread t([] {});", "thread"},
      {"internal/tools/x.cpp", "  std::jthread t([] {});", "thread"},
      {"internal/tools/x.cpp", "  worker.detach();", "thread"},
      {"internal/tools/x.cpp", "  ::pthread_create(&t, nullptr, run, nullptr);", "thread"},
      {"internal/tools/x.cpp", "  unsigned n = std::thread::hardware_concurrency();", "processor count"},
      {"internal/tools/x.cpp", "  std::this_thread::sleep_for(d);", ""},
      {"internal/tools/x.cpp", "  ::signal(SIGPIPE, SIG_IGN);", "signal"},
      {"internal/tools/x.cpp", "  struct sigaction sa {};", "signal"},
      {"internal/tools/x.cpp", "  ::raise(SIGTERM);", "signal"},
      {"internal/tools/x.cpp", "  _exit(1);", "signal"},
      {"pdf/x.cpp", "  raise(platform::Error(\"bad\"));", ""},
      {"internal/tools/x.cpp", "  int sig = stopSignal();", ""},
      {"pdf/x.cpp", "  } catch (...) {", "catch-all"},
      {"internal/tools/x.cpp", "  } catch (...) {", ""},
      {"internal/tools/x.cpp", "  return Error(std::strerror(errno));", "strerror"},
      {"internal/tools/x.cpp", "  return Error(\"json: \" + MustBe(what, \"a list\", v));",
       "json type error"},
      {"internal/tools/x.cpp", "  // std::thread is not used here", ""},
  };
  for (const Case& c : cases) {
    std::vector<Finding> f = findingsIn(c.file, std::string(c.line) + "\n");
    if (std::string(c.rule).empty()) {
      EXPECT_TRUE(f.empty()) << c.line << " -> " << (f.empty() ? "" : f[0].rule);
    } else {
      ASSERT_EQ(f.size(), 1u) << c.line;
      EXPECT_EQ(f[0].rule, c.rule) << c.line;
    }
  }
}

}  // namespace
