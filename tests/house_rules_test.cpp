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
//   - a JSON type error goes through json::TypeError, with the kind a caller can test;
//   - no name hidden from these rules: no macro that names std or boost or pastes tokens, no alias
//     or using-directive of either namespace, no using-declaration of a thread maker.
//
// Each rule reads the code as the compiler does, token by token: spliced lines are joined,
// comments are dropped, spaces and line breaks between tokens do not count, and a string holds no
// code. Every suffix a C or C++ source can have is read. A place that must do otherwise is listed
// in allowed() by its file and the code of the line the construct starts on (a comment on that
// line does not count), with the reason; an entry that no longer matches anything is itself a
// fault, so the list never outlives its reasons.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_record.h"
#include "test_helper_list.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = CORVALEN_SOURCE_DIR;
const fs::path kBuild = CORVALEN_BINARY_DIR;

struct Token {
  std::string text;
  int line;         // the original line it starts on
  int logical = 0;  // its line once spliced lines are joined (a directive is one logical line)
};

// The source as the compiler reads it after joining spliced lines (a backslash at a line's end),
// with the original line of each of its characters.
struct Spliced {
  std::string text;
  std::vector<int> lineOf;
};

Spliced splice(const std::string& src) {
  Spliced out;
  int line = 1;
  for (size_t i = 0; i < src.size(); i++) {
    if (src[i] == '\\' && i + 1 < src.size() && src[i + 1] == '\n') {
      line++;
      i++;
      continue;
    }
    if (src[i] == '\\' && i + 2 < src.size() && src[i + 1] == '\r' && src[i + 2] == '\n') {
      line++;
      i += 2;
      continue;
    }
    out.text += src[i];
    out.lineOf.push_back(line);
    if (src[i] == '\n') line++;
  }
  return out;
}

// The tokens of C++ source: identifiers, numbers, string and character literals (each one token,
// quotes and prefix included), "::", "->", "##", "..." and single punctuation; spliced lines are
// joined first, comments and spaces are dropped. A token's line is the original line it starts
// on.
std::vector<Token> tokensOf(const std::string& src) {
  const Spliced sp = splice(src);
  const std::string& s = sp.text;
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = s.size();
  int line = 1;
  int logical = 1;
  size_t counted = 0;  // s[0, counted) is counted into `logical`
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
    line = sp.lineOf[i];
    logical += static_cast<int>(
        std::count(s.begin() + static_cast<long>(counted), s.begin() + static_cast<long>(i), '\n'));
    counted = i;
    if (c == '\n') {
      i++;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      i++;
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < n && s[i] != '\n') i++;
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t end = s.find("*/", i + 2);
      end = end == std::string::npos ? n : end + 2;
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
        out.push_back({s.substr(i, end - i), line, logical});
        i = end;
        continue;
      }
      // An encoding prefix belongs to the literal after it.
      if (j < n && (s[j] == '"' || s[j] == '\'') &&
          (word == "u8" || word == "u" || word == "U" || word == "L")) {
        const size_t end = quoted(j);
        out.push_back({s.substr(i, end - i), line, logical});
        i = end;
        continue;
      }
      out.push_back({word, line, logical});
      i = j;
    } else if (c == '"' || c == '\'') {
      const size_t end = quoted(i);
      out.push_back({s.substr(i, end - i), line, logical});
      i = end;
    } else if (s.compare(i, 3, "...") == 0) {
      out.push_back({"...", line, logical});
      i += 3;
    } else if (s.compare(i, 2, "::") == 0 || s.compare(i, 2, "->") == 0 || s.compare(i, 2, "##") == 0) {
      out.push_back({s.substr(i, 2), line, logical});
      i += 2;
    } else {
      out.push_back({std::string(1, c), line, logical});
      i++;
    }
  }
  return out;
}

// One construct as tokens, written with spaces between them: a token matches itself; "?" any one
// token; "X*" any token that starts with X; "!X" (last only) any token but X, or the end of the
// file.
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
    if (want == "?") continue;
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
        words("pthread_create"), words("thrd_create"), words(". detach ("), words("-> detach ("),
        words("boost :: thread !::"), words("thread_group"), words("thread_pool"),
        words("static_thread_pool"), words("thrd_detach")},
       ""},
      // What would hide a construct from the rules above: a macro that names std or boost (see
      // findingsIn) or pastes tokens, an alias or a using-directive of either namespace, a using-declaration
      // of a thread maker. The house writes the name out where it uses it.
      {"hidden name",
       {words("##"), words("namespace ? = std ;"), words("namespace ? = :: std ;"),
        words("namespace ? = boost ;"), words("namespace ? = :: boost ;"), words("using namespace std ;"),
        words("using namespace :: std ;"), words("using namespace boost"), words("using namespace :: boost"),
        words("using std :: thread"), words("using std :: jthread"), words("using std :: async"),
        words("using boost :: thread")},
       ""},
      {"signal",
       {words("sigaction"),       words("signal ("),      words("sigset ("),      words(":: raise ("),
        words("std :: raise ("),  words("raise ( SIG*"),  words("exit ("),        words("_exit"),
        words("_Exit"),           words("quick_exit"),    words("kill ( getpid"), words("kill ( :: getpid"),
        words("kill ( 0 ,"),      words("pthread_kill"),  words("tgkill"),        words("abort ("),
        words("terminate ("),     words("set_terminate"), words("killpg"),        words("raise ( ? )"),
        words("pthread_sigmask"), words("sigprocmask"),   words("sigsuspend"),    words("sigwait"),
        words("sigwaitinfo"),     words("sigtimedwait"),  words("signalfd"),      words("sigqueue"),
        words("bsd_signal"),      words("sysv_signal")},
       ""},
      {"processor count",
       {words("hardware_concurrency"), words("_SC_NPROCESSORS_ONLN"), words("_SC_NPROCESSORS_CONF"),
        words("get_nprocs"), words("get_nprocs_conf"), words("sched_getaffinity"), words("CPU_COUNT")},
       ""},
      {"catch-all", {words("catch ( ... )")}, "pdf"},
      {"strerror",
       {words("strerror"), words("strerror_r"), words("strerror_l"), words("strerrordesc_np"),
        words("strerrorname_np"), words("sys_errlist"), words("generic_category"), words("system_category"),
        words("perror"), words("error_code ( errno"), words("error_code { errno"),
        words("make_error_code ( errno"), words("make_error_code ( static_cast < std :: errc >"),
        words("filesystem_error"), words(". code ( ) . message ("), words("-> code ( ) . message (")},
       ""},
      {"json type error", {words("MustBe (")}, ""},
  };
  return table;
}

// A place that keeps constructs a rule refuses: its file, how many of the rule's constructs it
// holds (kOwner: the owner of what the rule guards, any number), whether it may read the
// rule's headers, and why.
constexpr int kOwner = -1;
struct Allowed {
  std::string file;
  std::string rule;
  int count;
  bool headers;
  std::string why;
};

// Every place that keeps a construct the rules refuse, and why it must. A second construct of
// the kind in a listed file changes its count, so it is a finding until the entry says why.
const std::vector<Allowed>& allowed() {
  static const std::vector<Allowed> table = {
      {"internal/platform/pool.cpp", "thread", 6, true,
       "the pool itself: the one place worker threads (and a side task's joined thread) are made"},
      {"internal/platform/pool.cpp", "processor count", 3, false,
       "the pool sizes itself from the processor count"},
      {"internal/platform/process.cpp", "thread", 2, true,
       "the reaper of started children waits on the kernel, not on work"},
      {"internal/platform/process.cpp", "signal", 8, true,
       "a child between fork and exec: its default signals, its open mask and its exit when the exec "
       "fails; and the parent's wait for a child's end, which blocks the child signal around it"},
      {"internal/platform/stop.cpp", "thread", 2, true, "the stop watcher waits on the kernel, not on work"},
      {"internal/platform/stop.cpp", "signal", kOwner, true,
       "the one owner of the stop: its handlers and the end by the signal"},
      {"internal/platform/errno_text.h", "strerror", 1, false,
       "the one place the system's errno text is read"},
      {"internal/platform/json_members.cpp", "json type error", kOwner, false,
       "json::TypeError itself and the member reader's faults"},
      {"internal/platform/json_kind.h", "json type error", 1, false, "the wording itself"},
      {"internal/platform/http_client.cpp", "thread", 2, true,
       "the deadline of a request to the local model server, which blocks in the socket library"},
      {"internal/platform/http_client.cpp", "signal", 0, true,
       "the HTTP library's resolver header brings the signal header; nothing here uses it"},
      {"internal/export/zipwriter.cpp", "thread", 2, true,
       "the archive writer compresses beside its producer through a bounded hand-over"},
      {"internal/export/workbook.cpp", "thread", 3, true,
       "the workbook's sheet maker feeds the archive writer"},
      {"internal/tools/ledger/report_files.cpp", "thread", 2, true,
       "the report's CSV is written beside its workbook from the same rows"},
      {"cmd/vasquil/serve.cpp", "thread", 1, true,
       "connection threads need a stack size of their own, which std::thread cannot set"},
      {"cmd/vasquil/serve.cpp", "signal", 1, true,
       "a peer that hangs up must be a write error on that connection, not the end of the service"},
      {"internal/tools/extract/ocr.cpp", "signal", 0, true,
       "a Tesseract that ran out of its CPU time is told by its signal's number"},
      {"cmd/vasquil/commands.cpp", "signal", 0, true, "the signal numbers a stop is told by"},
      {"cmd/vasquil/toolcard.cpp", "signal", 0, true,
       "a service's card is stale when kill(pid, 0) finds no process"},
      {"internal/platform/regex.cpp", "signal", 1, false,
       "a pattern written in the program that does not compile is a fault of the program, met by any "
       "test at start-up; patterns from outside go through Regex::Compile, which returns the error"},
      {"pdf/font.cpp", "catch-all", 3, false,
       "a font's lazy reading keeps its failure and raises it again to every caller unchanged"},
  };
  return table;
}

// The rule whose headers `path` is (a system header the compiler read), or empty: with these
// left out, a construct of the rule cannot be written however it is spelled.
std::string ruleOfHeader(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  const bool libstdcxx = path.find("/c++/") != std::string::npos;
  auto ends = [&](const std::string& tail) {
    return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  if ((libstdcxx && (name == "thread" || name == "future")) || ends("/include/threads.h") ||
      path.find("/boost/thread") != std::string::npos || ends("/boost/asio/thread_pool.hpp") ||
      ends("/boost/asio/static_thread_pool.hpp"))
    return "thread";
  if ((libstdcxx && name == "csignal") || ends("/include/signal.h")) return "signal";
  if (ends("/sys/sysinfo.h")) return "processor count";
  return "";
}

bool programSource(const std::string& rel) {
  const std::string ext = fs::path(rel).extension().string();
  // Every suffix the compiler takes as C or C++ source or that a source can include as code.
  static const std::set<std::string> kSourceSuffixes = {".cpp", ".cc",  ".cxx", ".c++", ".c",   ".C",
                                                        ".h",   ".hh",  ".hpp", ".hxx", ".h++", ".H",
                                                        ".ipp", ".tpp", ".tcc", ".inl", ".inc", ".def"};
  if (kSourceSuffixes.count(ext) == 0) return false;
  const std::string stem = fs::path(rel).stem().string();
  if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, "_test") == 0) return false;
  return kTestHelpers.count(rel) == 0;
}

struct Finding {
  std::string file;
  int line;
  std::string rule;
  std::string text;  // the line the construct starts on, as written
  std::string code;  // the same line without its comments, which an allowed place must match
};

// The source with every comment blanked (its line breaks kept), so that a line's code can be told
// from what a comment on it says. Literals are kept as they are.
std::string withoutComments(const std::string& s) {
  std::string out = s;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (s.compare(i, 2, "//") == 0) {
      while (i < n && s[i] != '\n') {
        // A spliced line end continues the comment.
        if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\n') {
          out[i] = ' ';
          i += 2;
          continue;
        }
        out[i++] = ' ';
      }
    } else if (s.compare(i, 2, "/*") == 0) {
      const size_t close = s.find("*/", i + 2);
      const size_t end = close == std::string::npos ? n : close + 2;
      for (; i < end; i++)
        if (s[i] != '\n') out[i] = ' ';
    } else if (s[i] == 'R' && i + 1 < n && s[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_'))) {
      const size_t open = s.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string delim = s.substr(i + 2, open - i - 2);
      const size_t end = s.find(")" + delim + "\"", open);
      i = end == std::string::npos ? n : end + delim.size() + 2;
    } else if (s[i] == '"' ||
               (s[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1]))))) {
      const char q = s[i++];
      while (i < n && s[i] != q && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
      i++;
    } else {
      i++;
    }
  }
  return out;
}

bool identifier(const std::string& t) {
  return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

// A name that is a member (`job.abort()`, `p->exit(1)`) or one of our own namespace or class
// (`pdf::raise(...)`) is not the library's construct of that name.
bool memberOrOwnName(const std::vector<Token>& t, size_t at) {
  if (at == 0) return false;
  // A construct written from "::" (`::raise(`) is qualified by what stands before it, if anything.
  if (t[at].text == "::") {
    if (!identifier(t[at - 1].text)) return false;
    at++;
  } else if (!identifier(t[at].text)) {
    return false;
  }
  const std::string& before = t[at - 1].text;
  if (before == "." || before == "->") return true;
  if (before != "::" || at < 2 || !identifier(t[at - 2].text)) return false;
  // The outermost name of the qualification: std and boost are the libraries themselves.
  size_t k = at - 2;
  while (k >= 2 && t[k - 1].text == "::" && identifier(t[k - 2].text)) k -= 2;
  return t[k].text != "std" && t[k].text != "boost";
}

std::vector<Finding> findingsIn(const std::string& rel, const std::string& text) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  std::vector<std::string> code;
  {
    std::istringstream in(withoutComments(text));
    for (std::string l; std::getline(in, l);) code.push_back(l);
  }
  const std::vector<Token> tokens = tokensOf(text);
  std::vector<Finding> out;
  auto lineOf = [](const std::vector<std::string>& v, int n) {
    return n >= 1 && static_cast<size_t>(n) <= v.size() ? v[static_cast<size_t>(n) - 1] : std::string();
  };
  for (const Rule& r : rules()) {
    if (!r.folder.empty() && rel.rfind(r.folder + "/", 0) != 0) continue;
    for (size_t at = 0; at < tokens.size(); at++) {
      // The library's names only: our own MustBe is the construct wherever it is called from.
      if (r.name != "json type error" && memberOrOwnName(tokens, at)) continue;
      for (const Pattern& p : r.constructs) {
        if (!matchesAt(tokens, at, p)) continue;
        const int n = tokens[at].line;
        // One finding per rule and line: `std::thread(...).detach()` is one construct.
        if (out.empty() || out.back().rule != r.name || out.back().line != n)
          out.push_back({rel, n, r.name, lineOf(lines, n), lineOf(code, n)});
        break;
      }
    }
  }
  // A macro whose definition names std or boost hides what it stands for from every rule.
  for (size_t at = 0; at + 1 < tokens.size(); at++) {
    if (tokens[at].text != "#" || tokens[at + 1].text != "define" ||
        tokens[at + 1].logical != tokens[at].logical)
      continue;
    for (size_t k = at + 2; k < tokens.size() && tokens[k].logical == tokens[at].logical; k++) {
      if (tokens[k].text == "std" || tokens[k].text == "boost") {
        const int n = tokens[at].line;
        out.push_back({rel, n, "hidden name", lineOf(lines, n), lineOf(code, n)});
        break;
      }
    }
  }
  return out;
}

bool inProgramFolders(const std::string& rel) {
  return rel.rfind("internal/", 0) == 0 || rel.rfind("pdf/", 0) == 0 || rel.rfind("cmd/", 0) == 0;
}

// What one tree holds: the constructs of every program source, and the forbidden headers the
// compiler read for each program object (as a finding on line 0 of its source).
struct TreeFindings {
  std::vector<Finding> constructs;
  std::vector<Finding> headers;
};

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The files are those of the tree with a source suffix and every file the compiler read for an
// object of ours, whatever its name (an included .txt or .in is code too); `record` is the build's
// record of what it compiled, with paths counted from `build`.
TreeFindings findingsInTree(const fs::path& root, const fs::path& build,
                            const std::vector<buildrecord::RecordedObject>& record) {
  std::set<std::string> files;
  for (const char* top : {"internal", "pdf", "cmd"}) {
    if (!fs::is_directory(root / top)) continue;
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory()) {
        if (name == "testdata" || name == "static" || name == "node_modules") it.disable_recursion_pending();
        continue;
      }
      const std::string rel = it->path().lexically_relative(root).generic_string();
      if (it->is_regular_file() && programSource(rel)) files.insert(rel);
    }
  }
  TreeFindings out;
  const fs::path rootAbs = fs::weakly_canonical(root);
  auto ours = [&](const fs::path& p) {
    std::error_code ec;
    const fs::path abs = fs::weakly_canonical(p, ec);
    const std::string rel = abs.lexically_relative(rootAbs).generic_string();
    return rel.empty() || rel.rfind("..", 0) == 0 ? std::string() : rel;
  };
  for (const buildrecord::RecordedObject& o : record) {
    if (o.paths.empty()) continue;
    auto resolve = [&](const std::string& w) { return fs::path(w).is_relative() ? o.base / w : fs::path(w); };
    const std::string source = ours(resolve(o.paths[0]));
    if (source.empty() || !inProgramFolders(source) || !programSource(source)) continue;
    std::set<std::string> seen;
    for (size_t i = 1; i < o.paths.size(); i++) {
      const fs::path p = resolve(o.paths[i]);
      const std::string rel = ours(p);
      if (!rel.empty()) {
        const std::string stem = fs::path(rel).stem().string();
        const bool test = stem.size() > 5 && stem.compare(stem.size() - 5, 5, "_test") == 0;
        if (inProgramFolders(rel) && !test && kTestHelpers.count(rel) == 0) files.insert(rel);
        continue;
      }
      const std::string rule = ruleOfHeader(p.lexically_normal().generic_string());
      if (rule.empty() || !seen.insert(rule).second) continue;
      out.headers.push_back({source, 0, rule, "reads " + p.generic_string(), ""});
    }
  }
  for (const std::string& rel : files)
    for (Finding& f : findingsIn(rel, readText(root / rel))) out.constructs.push_back(std::move(f));
  return out;
}

// The faults of a tree's findings against the allow-list: a file whose count of a rule's
// constructs is not its entry's, a header read where no entry lets it, and an entry that nothing
// needs any more.
std::vector<std::string> allowListFaults(const TreeFindings& found, const std::vector<Allowed>& list,
                                         bool checkUnused) {
  std::map<std::pair<std::string, std::string>, std::vector<const Finding*>> byPlace;
  for (const Finding& f : found.constructs) byPlace[{f.file, f.rule}].push_back(&f);
  auto entryOf = [&](const std::string& file, const std::string& rule) -> const Allowed* {
    for (const Allowed& a : list)
      if (a.file == file && a.rule == rule) return &a;
    return nullptr;
  };
  std::vector<std::string> faults;
  for (const auto& [place, fs] : byPlace) {
    const Allowed* a = entryOf(place.first, place.second);
    if (a != nullptr && (a->count == kOwner || a->count == static_cast<int>(fs.size()))) continue;
    std::string head =
        place.first + ": " + std::to_string(fs.size()) + " construct(s) of the rule \"" + place.second + "\"";
    head += a == nullptr ? ", and no entry allows any" : ", and its entry allows " + std::to_string(a->count);
    faults.push_back(head);
    for (const Finding* f : fs)
      faults.push_back("  " + f->file + ":" + std::to_string(f->line) + ": " + f->rule + ": " + f->text);
  }
  for (const Finding& h : found.headers) {
    const Allowed* a = entryOf(h.file, h.rule);
    if (a != nullptr && a->headers) continue;
    faults.push_back(h.file + ": " + h.text + ", a header of the rule \"" + h.rule +
                     "\" that only its owners read");
  }
  if (checkUnused) {
    for (const Allowed& a : list) {
      const bool constructs = byPlace.count({a.file, a.rule}) != 0;
      const bool header = std::any_of(found.headers.begin(), found.headers.end(),
                                      [&](const Finding& h) { return h.file == a.file && h.rule == a.rule; });
      if (a.why.empty()) faults.push_back(a.file + " (" + a.rule + "): an entry without its reason");
      if (a.count == 0 && !a.headers)
        faults.push_back(a.file + " (" + a.rule + "): an entry that allows nothing");
      if (a.count != 0 && a.count != kOwner && !constructs)
        faults.push_back(a.file + " (" + a.rule + "): nothing there needs the entry's constructs any more");
      if (a.headers && !header)
        faults.push_back(a.file + " (" + a.rule +
                         "): it reads none of the rule's headers any more; say so in the entry");
    }
  }
  return faults;
}

std::string joined(const std::vector<std::string>& v) {
  std::string all;
  for (const std::string& s : v) all += s + "\n";
  return all;
}

TEST(HouseRules, NoForbiddenConstructOutsideTheAllowList) {
  std::string why;
  const std::vector<buildrecord::RecordedObject> record = buildrecord::ReadObjects(kBuild, &why);
  ASSERT_TRUE(why.empty()) << why;
  const TreeFindings found = findingsInTree(kRoot, kBuild, record);
  const std::vector<std::string> faults = allowListFaults(found, allowed(), true);
  EXPECT_TRUE(faults.empty()) << "what the house rules refuse (see tests/house_rules_test.cpp):\n"
                              << joined(faults);
}

// The files read are the compiler's: a small tree whose PDF library includes code from a file
// named .txt, built under each generator, holds a thread there and reads <thread> where no
// entry lets it; clean, it holds nothing the rules refuse.
TEST(HouseRules, CodeInAnyFileTheCompilerReadIsChecked) {
  const fs::path tree = kRoot / "tests/testdata/plant_tree";
  for (const std::string generator : {"Ninja", "Unix Makefiles"}) {
    for (const bool plant : {false, true}) {
      SCOPED_TRACE(generator + (plant ? ", planted" : ", clean"));
      const fs::path build = fs::temp_directory_path() / ("house-plant-" + std::to_string(::getpid()));
      std::string why;
      std::vector<buildrecord::RecordedObject> record;
      ASSERT_TRUE(buildrecord::BuildPlantTree(tree, build, generator, plant, &record, &why)) << why;
      const TreeFindings found = findingsInTree(tree, build, record);
      fs::remove_all(build);
      const std::vector<std::string> faults = allowListFaults(found, allowed(), false);
      if (!plant) {
        EXPECT_TRUE(faults.empty()) << joined(faults);
        continue;
      }
      EXPECT_TRUE(std::any_of(found.constructs.begin(), found.constructs.end(), [](const Finding& f) {
        return f.file == "pdf/more_code.txt" && f.rule == "thread";
      })) << joined(faults);
      EXPECT_TRUE(std::any_of(found.headers.begin(), found.headers.end(), [](const Finding& f) {
        return f.file == "pdf/reader.cpp" && f.rule == "thread";
      })) << joined(faults);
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
      // Spellings that hide a construct, and constructs of the other libraries we link.
      {"internal/tools/x.cpp", "#define NS std\n  NS::thread t(work);", "hidden name"},
      {"internal/tools/x.cpp", "#define MAKE(x) std::x\n  MAKE(thread) t(work);", "hidden name"},
      {"internal/tools/x.cpp", "#define JOIN(a, b) a##b\n  JOIN(thr, ead) t(work);", "hidden name"},
      {"internal/tools/x.cpp", "namespace s = std;\n  s::thread t(work);", "hidden name"},
      {"internal/tools/x.cpp", "namespace s = ::std;\n  s::thread t(work);", "hidden name"},
      {"internal/tools/x.cpp", "using namespace std;\n  thread t(work);", "hidden name"},
      {"internal/tools/x.cpp", "using namespace std;\n  auto f = async(launch::async, work);", "hidden name"},
      {"internal/tools/x.cpp", "using std::thread;\n  thread t(work);", "hidden name"},
      {"internal/tools/x.cpp", "namespace b = boost;\n  b::thread t(work);", "hidden name"},
      {"internal/tools/x.cpp", "  std::thr\\\nead t(work);", "thread"},
      {"internal/tools/x.cpp", "  std::\\\nthread t(work);", "thread"},
      {"internal/tools/x.cpp", "  boost::thread t(work);", "thread"},
      {"internal/tools/x.cpp", "  boost::asio::thread_pool pool(4);", "thread"},
      {"internal/tools/x.cpp", "  std::abort();", "signal"},
      {"internal/tools/x.cpp", "  std::terminate();", "signal"},
      {"internal/tools/x.cpp", "  perror(\"open\");", "strerror"},
      {"internal/tools/x.cpp", "  std::string m = std::error_code(errno, std::generic_category()).message();",
       "strerror"},
      {"internal/tools/x.cpp", "  std::string m = ec.message();  // a library's own error text", ""},
      {"internal/tools/x.cpp", "namespace fs = std::filesystem;", ""},
      {"internal/tools/x.cpp", "namespace beast = boost::beast;", ""},
      {"internal/tools/x.cpp", "  using namespace std::chrono;", ""},
      {"internal/tools/x.cpp", "#define CORVALEN_X _Pragma(\"GCC diagnostic pop\")", ""},
      // Other spellings of the same things, and the names of members and of our own namespaces
      // that only look like them.
      {"internal/tools/x.cpp", "  killpg(getpgrp(), SIGTERM);", "signal"},
      {"internal/tools/x.cpp", "  ::raise(sig);", "signal"},
      {"internal/tools/x.cpp", "  raise(sig);", "signal"},
      {"internal/tools/x.cpp", "  pthread_sigmask(SIG_BLOCK, &set, nullptr);", "signal"},
      {"internal/tools/x.cpp", "  sigprocmask(SIG_BLOCK, &set, nullptr);", "signal"},
      {"internal/tools/x.cpp", "  int fd = signalfd(-1, &set, 0);", "signal"},
      {"internal/tools/x.cpp", "  boost::asio::static_thread_pool pool(4);", "thread"},
      {"internal/tools/x.cpp", "  } catch (const std::filesystem::filesystem_error& e) {", "strerror"},
      {"internal/tools/x.cpp", "  return Error(e.code().message());", "strerror"},
      {"internal/tools/x.cpp", "  job.abort();", ""},
      {"internal/tools/x.cpp", "  child->terminate();", ""},
      {"internal/tools/x.cpp", "  session.exit(0);", ""},
      {"internal/tools/x.cpp", "  ready.signal();", ""},
      {"internal/tools/x.cpp", "  return detail::exit(code);", ""},
      {"pdf/x.cpp", "  pdf::raise(platform::Error(\"bad\"));", ""},
      {"internal/tools/x.cpp", "  bool alive = ::kill(pid, 0) == 0;", ""},
      {"internal/tools/x.cpp", "  int thread_pool_size = 4;", ""},
      {"internal/tools/x.cpp", "  } catch (const std::system_error&) {", ""},
  };
  for (const Case& c : cases) {
    std::vector<Finding> f = findingsIn(c.file, std::string(c.code) + "\n");
    if (std::string(c.rule).empty()) {
      EXPECT_TRUE(f.empty()) << c.code << " -> " << (f.empty() ? "" : f[0].rule);
    } else {
      // The rule named is among what is found (a using-declaration of std::thread is both a
      // hidden name and a thread), and nothing is found twice on one line for one rule.
      ASSERT_FALSE(f.empty()) << c.code;
      EXPECT_TRUE(std::any_of(f.begin(), f.end(), [&](const Finding& x) { return x.rule == c.rule; }))
          << c.code << " -> " << f[0].rule;
      std::set<std::pair<int, std::string>> seen;
      for (const Finding& x : f) EXPECT_TRUE(seen.insert({x.line, x.rule}).second) << c.code;
    }
  }
}

// Every suffix a source can have is read, and a test file of any suffix is free.
TEST(HouseRules, EverySourceSuffixIsRead) {
  for (const char* rel : {"internal/tools/x.ipp", "internal/tools/x.hh", "internal/tools/x.cxx",
                          "internal/tools/x.tcc", "internal/tools/x.inl", "cmd/vasquil/x.hpp"})
    EXPECT_TRUE(programSource(rel)) << rel;
  for (const char* rel : {"internal/tools/x_test.cpp", "internal/tools/x_test.cc", "internal/tools/x.txt"})
    EXPECT_FALSE(programSource(rel)) << rel;
}

// An entry allows its count only: a second construct of the kind in an allowed file is a
// finding, however it is written, and so is a header of the rule read outside its owners.
TEST(HouseRules, AnEntryAllowsItsCountOnly) {
  const std::string serve = "cmd/vasquil/serve.cpp";
  auto faultsOf = [&](const std::string& file, const std::string& code) {
    TreeFindings t;
    t.constructs = findingsIn(file, code);
    return allowListFaults(t, allowed(), false);
  };
  EXPECT_TRUE(faultsOf(serve, "  int rc = ::pthread_create(&t, &attr, run, this);\n").empty());
  EXPECT_FALSE(faultsOf(serve,
                        "  int rc = ::pthread_create(&t, &attr, run, this);\n"
                        "  int rc2 = ::pthread_create(&t2, &attr, run, this);  // ::pthread_create(\n")
                   .empty());
  EXPECT_FALSE(faultsOf(serve,
                        "  int rc = ::pthread_create(&t, &attr, run, this);\n"
                        "  std::thread([] {}).detach();\n")
                   .empty());
  EXPECT_FALSE(faultsOf("cmd/vasquil/routes.cpp", "  int rc = ::pthread_create(&t, &a, r, p);\n").empty());
  const std::string stop = "internal/platform/stop.cpp";
  EXPECT_TRUE(faultsOf(stop, "  std::thread([] {\n  }).detach();\n").empty());
  EXPECT_FALSE(
      faultsOf(stop, "  std::thread([] {\n  }).detach();\n  std::thread([] {}).detach();\n").empty());

  TreeFindings reads;
  reads.headers.push_back({"internal/tools/x.cpp", 0, "thread", "reads /usr/include/c++/12/thread", ""});
  EXPECT_FALSE(allowListFaults(reads, allowed(), false).empty());
  reads.headers[0].file = "internal/platform/pool.cpp";
  EXPECT_TRUE(allowListFaults(reads, allowed(), false).empty());
  EXPECT_EQ(ruleOfHeader("/usr/include/c++/12/thread"), "thread");
  EXPECT_EQ(ruleOfHeader("/usr/include/c++/12/future"), "thread");
  EXPECT_EQ(ruleOfHeader("/usr/include/boost/asio/thread_pool.hpp"), "thread");
  EXPECT_EQ(ruleOfHeader("/usr/include/boost/asio/buffer.hpp"), "");
  EXPECT_EQ(ruleOfHeader("/usr/include/signal.h"), "signal");
  EXPECT_EQ(ruleOfHeader("/usr/include/c++/12/csignal"), "signal");
  EXPECT_EQ(ruleOfHeader("/usr/include/x86_64-linux-gnu/sys/sysinfo.h"), "processor count");
  EXPECT_EQ(ruleOfHeader("/usr/include/x86_64-linux-gnu/bits/signum-generic.h"), "");
  EXPECT_EQ(ruleOfHeader("/usr/include/c++/12/bits/std_thread.h"), "");
}

}  // namespace
