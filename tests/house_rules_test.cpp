// The house rules that a reviewer would otherwise have to remember, checked over the program's
// own code (library and command code; tests, bench, fuzz and the test helpers are free):
//
//   - a thread of its own: long work runs on the one pool (platform::ForEachInOrder and
//     platform::ForEachIndex, whose work within work shares the run's threads), so no run has
//     more threads than its workers;
//   - signals and process ends: one owner of the stop (platform/stop.h) installs the handlers and
//     ends the process;
//   - the processor count is asked in one place, the pool;
//   - no catch-all in the PDF reader: a raised failure is a Failure, and anything else is a fault
//     that must reach the crash guard with its own words;
//   - errno texts go through platform::ErrnoText / PathError, worded as the rest of our errors;
//   - a JSON type error goes through json::TypeError, with the kind a caller can test.
//
// Each rule reads the code as the compiler does, token by token: comments are dropped, spaces and
// line breaks between tokens do not count, and a string holds no code. A place that must do
// otherwise is listed in allowed() by its file and the text of the line the construct starts on
// (its code, or a comment on that line), with the reason; an entry that no longer matches anything
// is itself a fault, so the list never outlives its reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_helper_list.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = CORVALEN_SOURCE_DIR;

struct Token {
  std::string text;
  int line;
};

// The tokens of C++ source: identifiers, numbers, string and character literals (each one token,
// quotes and prefix included), "::", "->", "..." and single punctuation; comments and spaces are
// dropped.
std::vector<Token> tokensOf(const std::string& s) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  const size_t n = s.size();
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // A quoted literal from s[i] (the opening quote): escapes skipped, ends at its closing quote.
  auto quoted = [&](size_t from) {
    const char q = s[from];
    size_t j = from + 1;
    while (j < n && s[j] != q && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
    return std::min(j + 1, n);
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      line++;
      i++;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      i++;
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < n && s[i] != '\n') i++;
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t end = s.find("*/", i + 2);
      end = end == std::string::npos ? n : end + 2;
      line += static_cast<int>(
          std::count(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(end), '\n'));
      i = end;
    } else if (ident(c)) {
      size_t j = i;
      const bool number = std::isdigit(static_cast<unsigned char>(c));
      while (j < n &&
             (ident(s[j]) || (number && (s[j] == '.' || (s[j] == '\'' && j + 1 < n && ident(s[j + 1]))))))
        j++;
      const std::string word = s.substr(i, j - i);
      // A raw string: R"delim( ... )delim", with any encoding prefix.
      if (j < n && s[j] == '"' && !word.empty() && word.back() == 'R' &&
          (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
        const size_t open = s.find('(', j);
        const std::string delim = open == std::string::npos ? "" : s.substr(j + 1, open - j - 1);
        size_t end = open == std::string::npos ? n : s.find(")" + delim + "\"", open);
        end = end == std::string::npos ? n : end + delim.size() + 2;
        out.push_back({s.substr(i, end - i), line});
        line += static_cast<int>(
            std::count(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(end), '\n'));
        i = end;
        continue;
      }
      // An encoding prefix belongs to the literal after it.
      if (j < n && (s[j] == '"' || s[j] == '\'') &&
          (word == "u8" || word == "u" || word == "U" || word == "L")) {
        const size_t end = quoted(j);
        out.push_back({s.substr(i, end - i), line});
        i = end;
        continue;
      }
      out.push_back({word, line});
      i = j;
    } else if (c == '"' || c == '\'') {
      const size_t end = quoted(i);
      out.push_back({s.substr(i, end - i), line});
      i = end;
    } else if (s.compare(i, 3, "...") == 0) {
      out.push_back({"...", line});
      i += 3;
    } else if (s.compare(i, 2, "::") == 0 || s.compare(i, 2, "->") == 0) {
      out.push_back({s.substr(i, 2), line});
      i += 2;
    } else {
      out.push_back({std::string(1, c), line});
      i++;
    }
  }
  return out;
}

// One construct as tokens, written with spaces between them: a token matches itself; "X*" any
// token that starts with X; "!X" (last only) any token but X, or the end of the file.
using Pattern = std::vector<std::string>;

Pattern words(const std::string& text) {
  Pattern out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool matchesAt(const std::vector<Token>& t, size_t at, const Pattern& p) {
  for (size_t k = 0; k < p.size(); k++) {
    const std::string& want = p[k];
    if (want.size() > 1 && want[0] == '!') {
      if (at + k < t.size() && t[at + k].text == want.substr(1)) return false;
      continue;
    }
    if (at + k >= t.size()) return false;
    const std::string& got = t[at + k].text;
    if (want.size() > 1 && want.back() == '*') {
      if (got.rfind(want.substr(0, want.size() - 1), 0) != 0) return false;
    } else if (got != want) {
      return false;
    }
  }
  return true;
}

struct Rule {
  std::string name;
  std::vector<Pattern> constructs;
  std::string folder;  // only files below this folder; empty for every folder
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"thread",
       {words("std :: thread !::"), words("std :: jthread !::"), words("std :: async"),
        words("pthread_create"), words("thrd_create"), words(". detach ("), words("-> detach (")},
       ""},
      {"signal",
       {words("sigaction"), words("signal ("), words("sigset ("), words(":: raise ("),
        words("std :: raise ("), words("raise ( SIG*"), words("exit ("), words("_exit"), words("_Exit"),
        words("quick_exit"), words("kill ( getpid"), words("kill ( :: getpid"), words("kill ( 0 ,"),
        words("pthread_kill"), words("tgkill")},
       ""},
      {"processor count",
       {words("hardware_concurrency"), words("_SC_NPROCESSORS_ONLN"), words("_SC_NPROCESSORS_CONF"),
        words("get_nprocs"), words("get_nprocs_conf"), words("sched_getaffinity"), words("CPU_COUNT")},
       ""},
      {"catch-all", {words("catch ( ... )")}, "pdf"},
      {"strerror",
       {words("strerror"), words("strerror_r"), words("strerror_l"), words("strerrordesc_np"),
        words("strerrorname_np"), words("sys_errlist"), words("generic_category ( ) . message"),
        words("system_category ( ) . message")},
       ""},
      {"json type error", {words("MustBe (")}, ""},
  };
  return table;
}

struct Allowed {
  std::string file;
  std::string rule;
  // Texts of the lines the allowed constructs start on, each one that must still be there; none
  // allows the rule in the whole file (the owner of what the rule guards).
  std::vector<std::string> places;
  std::string why;
};

// Every place that keeps a construct the rules refuse, and why it must.
const std::vector<Allowed>& allowed() {
  static const std::vector<Allowed> table = {
      {"internal/platform/pool.cpp",
       "thread",
       {"std::vector<std::thread>", "std::thread thread;", "state_->thread = std::thread(std::move(work));"},
       "the pool itself: the one place worker threads (and a side task's joined thread) are made"},
      {"internal/platform/pool.cpp",
       "processor count",
       {"::sched_getaffinity(0, sizeof set, &set)", "CPU_COUNT(&set)", "std::thread::hardware_concurrency()"},
       "the pool sizes itself from the processor count"},
      {"internal/platform/process.cpp",
       "thread",
       {"std::thread([pid]() {", "}).detach();"},
       "the reaper of started children waits on the kernel, not on work"},
      {"internal/platform/process.cpp",
       "signal",
       {"::_exit(127)", "struct sigaction dfl {};", "::sigaction(SIGPIPE, &dfl, nullptr);"},
       "a child between fork and exec: its default signals and its exit when the exec fails"},
      {"internal/platform/stop.cpp",
       "thread",
       {"std::thread([] {", "}).detach();"},
       "the stop watcher waits on the kernel, not on work"},
      {"internal/platform/stop.cpp",
       "signal",
       {},
       "the one owner of the stop: its handlers and the end by the signal"},
      {"internal/platform/errno_text.h",
       "strerror",
       {"std::strerror(err)"},
       "the one place the system's errno text is read"},
      {"internal/platform/json_members.cpp",
       "json type error",
       {},
       "json::TypeError itself and the member reader's faults"},
      {"internal/platform/json_kind.h",
       "json type error",
       {"inline std::string MustBe("},
       "the wording itself"},
      {"internal/platform/http_client.cpp",
       "thread",
       {"std::thread watchdog(", "std::thread& watchdog;"},
       "the deadline of a request to the local model server, which blocks in the socket library"},
      {"internal/export/zipwriter.cpp",
       "thread",
       {"running_ = std::thread(run);", "std::thread running_;"},
       "the archive writer compresses beside its producer through a bounded hand-over"},
      {"internal/export/workbook.cpp",
       "thread",
       {"std::thread maker;", "maker = std::thread(make);", "std::thread& maker;"},
       "the workbook's sheet maker feeds the archive writer"},
      {"internal/tools/ledger/report_files.cpp",
       "thread",
       {"std::thread csvWriter;", "csvWriter = std::thread("},
       "the report's CSV is written beside its workbook from the same rows"},
      {"cmd/vasquil/serve.cpp",
       "thread",
       {"::pthread_create("},
       "connection threads need a stack size of their own, which std::thread cannot set"},
      {"cmd/vasquil/serve.cpp",
       "signal",
       {"::signal(SIGPIPE, SIG_IGN);"},
       "a peer that hangs up must be a write error on that connection, not the end of the service"},
      {"pdf/font.cpp",
       "catch-all",
       {"} catch (...) {"},
       "a font's lazy reading keeps its failure and raises it again to every caller unchanged"},
  };
  return table;
}

bool programSource(const std::string& rel) {
  const std::string ext = fs::path(rel).extension().string();
  if (ext != ".cpp" && ext != ".h" && ext != ".cc" && ext != ".hpp" && ext != ".inc") return false;
  if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, "_test.cpp") == 0) return false;
  return kTestHelpers.count(rel) == 0;
}

struct Finding {
  std::string file;
  int line;
  std::string rule;
  std::string text;  // the line the construct starts on, as written
};

std::vector<Finding> findingsIn(const std::string& rel, const std::string& text) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  const std::vector<Token> tokens = tokensOf(text);
  std::vector<Finding> out;
  for (const Rule& r : rules()) {
    if (!r.folder.empty() && rel.rfind(r.folder + "/", 0) != 0) continue;
    for (size_t at = 0; at < tokens.size(); at++) {
      for (const Pattern& p : r.constructs) {
        if (!matchesAt(tokens, at, p)) continue;
        const int n = tokens[at].line;
        // One finding per rule and line: `std::thread(...).detach()` is one construct.
        if (out.empty() || out.back().rule != r.name || out.back().line != n)
          out.push_back(
              {rel, n, r.name, n >= 1 && static_cast<size_t>(n) <= lines.size() ? lines[n - 1] : ""});
        break;
      }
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

// True when entry `a` allows finding `f` by the place `place` (empty: anywhere in its file).
bool allowsAt(const Allowed& a, const std::string& place, const Finding& f) {
  return a.file == f.file && a.rule == f.rule && f.text.find(place) != std::string::npos;
}

bool isAllowed(const Finding& f) {
  return std::any_of(allowed().begin(), allowed().end(), [&](const Allowed& a) {
    if (a.places.empty()) return allowsAt(a, "", f);
    return std::any_of(a.places.begin(), a.places.end(),
                       [&](const std::string& p) { return allowsAt(a, p, f); });
  });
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
    std::vector<std::string> places = a.places.empty() ? std::vector<std::string>{""} : a.places;
    for (const std::string& p : places) {
      const bool used =
          std::any_of(found.begin(), found.end(), [&](const Finding& f) { return allowsAt(a, p, f); });
      EXPECT_TRUE(used) << a.file << " (" << a.rule << ", \"" << p
                        << "\"): nothing there needs the entry any more; remove it";
    }
  }
}

// Each rule on constructs planted for it: what it must catch, however it is spaced or split over
// lines, and what it must leave alone.
TEST(HouseRules, RulesCatchTheirConstructsOnly) {
  struct Case {
    const char* file;
    const char* code;
    const char* rule;  // empty when the code breaks no rule
  };
  const std::vector<Case> cases = {
      {"internal/tools/x.cpp", "  std::thread t([] {});", "thread"},
      {"internal/tools/x.cpp", "  std :: thread t([] {});", "thread"},
      {"internal/tools/x.cpp", "  std::\n    thread t([] {});", "thread"},
      {"internal/tools/x.cpp", "  std::jthread t([] {});", "thread"},
      {"internal/tools/x.cpp", "  auto f = std::async(std::launch::async, work);", "thread"},
      {"internal/tools/x.cpp", "  worker.detach();", "thread"},
      {"internal/tools/x.cpp", "  std::thread([] {}).detach();", "thread"},
      {"internal/tools/x.cpp", "  ::pthread_create(&t, nullptr, run, nullptr);", "thread"},
      {"internal/tools/x.cpp", "  std::this_thread::sleep_for(d);", ""},
      {"internal/tools/x.cpp", "  std::thread::id self = std::this_thread::get_id();", ""},
      {"internal/tools/x.cpp", "  unsigned n = std::thread::hardware_concurrency();", "processor count"},
      {"internal/tools/x.cpp", "  long n = sysconf(_SC_NPROCESSORS_ONLN);", "processor count"},
      {"internal/tools/x.cpp", "  int n = get_nprocs();", "processor count"},
      {"internal/tools/x.cpp", "  ::signal(SIGPIPE, SIG_IGN);", "signal"},
      {"internal/tools/x.cpp", "  struct sigaction sa {};", "signal"},
      {"internal/tools/x.cpp", "  ::raise(SIGTERM);", "signal"},
      {"internal/tools/x.cpp", "  _exit(1);", "signal"},
      {"internal/tools/x.cpp", "  std::exit(1);", "signal"},
      {"internal/tools/x.cpp", "  std::quick_exit(1);", "signal"},
      {"internal/tools/x.cpp", "  kill(getpid(), SIGTERM);", "signal"},
      {"internal/tools/x.cpp", "  ::kill(-child, SIGKILL);", ""},
      {"pdf/x.cpp", "  raise(platform::Error(\"bad\"));", ""},
      {"internal/tools/x.cpp", "  int sig = stopSignal();", ""},
      {"pdf/x.cpp", "  } catch (...) {", "catch-all"},
      {"pdf/x.cpp", "  } catch (\n      ...) {", "catch-all"},
      {"internal/tools/x.cpp", "  } catch (...) {", ""},
      {"internal/tools/x.cpp", "  return Error(std::strerror(errno));", "strerror"},
      {"internal/tools/x.cpp", "  strerror_r(errno, buf, sizeof buf);", "strerror"},
      {"internal/tools/x.cpp", "  std::string why = std::generic_category().message(errno);", "strerror"},
      {"internal/tools/x.cpp", "  std::string why = zip_strerror(za);", ""},
      {"internal/tools/x.cpp", "  return Error(\"json: \" + MustBe(what, \"a list\", v));",
       "json type error"},
      {"internal/tools/x.cpp", "  return Error(\"json: \" +\n    json::MustBe(what, \"a list\", v));",
       "json type error"},
      {"internal/tools/x.cpp", "  return Error(\"rules: \" + MustBe(what, \"a list\", v));",
       "json type error"},
      {"internal/tools/x.cpp", "  return json::TypeError(v, what, \"a list\");", ""},
      {"internal/tools/x.cpp", "  // std::thread is not used here", ""},
      {"internal/tools/x.cpp", "  /* std::exit(1); */", ""},
      {"internal/tools/x.cpp", "  log(\"std::thread and exit(1) in a text\");", ""},
      {"internal/tools/x.cpp", "  log(R\"(std::thread \"and\" exit(1))\");", ""},
  };
  for (const Case& c : cases) {
    std::vector<Finding> f = findingsIn(c.file, std::string(c.code) + "\n");
    if (std::string(c.rule).empty()) {
      EXPECT_TRUE(f.empty()) << c.code << " -> " << (f.empty() ? "" : f[0].rule);
    } else {
      ASSERT_EQ(f.size(), 1u) << c.code;
      EXPECT_EQ(f[0].rule, c.rule) << c.code;
    }
  }
}

// An entry allows its own place only: the same construct on another line of the same file is a
// finding, and so is one that a line break moves off the allowed text's line.
TEST(HouseRules, AnEntryAllowsItsPlaceOnly) {
  const std::string serve = "cmd/vasquil/serve.cpp";
  std::vector<Finding> own = findingsIn(serve, "  int rc = ::pthread_create(&t, &attr, run, this);\n");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(isAllowed(own[0]));
  std::vector<Finding> planted = findingsIn(serve, "  std::thread([] {}).detach();\n");
  ASSERT_EQ(planted.size(), 1u);
  EXPECT_FALSE(isAllowed(planted[0]));
  std::vector<Finding> elsewhere =
      findingsIn("cmd/vasquil/routes.cpp", "  int rc = ::pthread_create(&t, &a, r, p);\n");
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_FALSE(isAllowed(elsewhere[0]));
}

}  // namespace
