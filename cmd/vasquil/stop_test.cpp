// Ctrl+C and termination requests at random moments of the commands that write: the program ends
// as by the signal (exit 128 + N), every file it would write is either as it was before the run
// or as a whole run writes it (a pair of files goes together), no temporary is left beside the
// outputs or in the temporary folder, and no document's result says it failed because of the
// stop. CORVALEN_STOP_RUNS sets the interruptions per command (default 2: one Ctrl+C, one SIGTERM);
// CORVALEN_STOP_PROGRAM names another build of the program to try (an older one, to measure).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::kVasquil;
using testsupport::ReadAll;

using Tree = std::map<std::string, std::string>;

// A workbook's members, each name followed by its uncompressed bytes: the members name the
// run's folder (a document's path), which the compressed bytes hide from the folder-name
// rewrite in state(). A file that is not a whole archive stays as it is.
std::string unpacked(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return bytes;
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (z == nullptr) {
    zip_source_free(src);
    return bytes;
  }
  std::string out;
  bool whole = true;
  for (zip_int64_t i = 0; whole && i < zip_get_num_entries(z, 0); i++) {
    zip_stat_t st;
    zip_file_t* f = zip_stat_index(z, i, 0, &st) == 0 ? zip_fopen_index(z, i, 0) : nullptr;
    if (f == nullptr) {
      whole = false;
      break;
    }
    std::string data(st.size, '\0');
    whole = zip_fread(f, data.data(), st.size) == static_cast<zip_int64_t>(st.size);
    zip_fclose(f);
    out += std::string(st.name) + "\n" + data + "\n";
  }
  zip_discard(z);
  return whole ? out : bytes;
}

// Every regular file below `root` with its bytes, hidden files included.
Tree snapshot(const std::string& root) {
  Tree out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadAll(e.path().string());
  }
  return out;
}

// One page that Tesseract reads for a second or two: long enough for a moment to fall inside
// OCR, short enough that the many runs below stay within minutes on a loaded machine.
const std::string kScan = CORVALEN_CORPUS_DIR "/pdf-scanned/ocrmypdf-aspect.pdf";

// A folder of documents: a scan that Tesseract reads, text invoices and a bank
// statement, all months old (so a watch takes them as settled).
void putDocuments(const std::string& dir) {
  fs::create_directories(dir);
  fs::copy_file(kScan, dir + "/scan.pdf");
  for (int i = 1; i <= 3; i++) {
    testsupport::PutFile(dir + "/invoice-" + std::to_string(i) + ".txt",
                         "ACME SUPPLY CO.\nInvoice No: INV-100" + std::to_string(i) + "\nDate: 2026-03-0" +
                             std::to_string(i) + "\nTotal: $" + std::to_string(10 * i) + ".50\n");
  }
  fs::copy_file(CORVALEN_SOURCE_DIR "/internal/tools/ledger/testdata/statements/in-out.csv",
                dir + "/statement.csv");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  for (const auto& e : fs::directory_iterator(dir)) fs::last_write_time(e.path(), old);
}

struct stopCase {
  const char* name;
  std::vector<std::string> args;  // run in the case's folder
  // Files the outputs stand in before the run (their earlier contents are "earlier <name>").
  bool seedOutputs;
  // The outputs go together: all as before, or all as a whole run writes them.
  bool whole;
  // The command moves the documents themselves (tidy, watch): what is checked is that no
  // document's bytes are lost and nothing temporary stays.
  bool moves;
  // Each run writes different bytes (a filled form carries its time and identity): what is
  // checked is that every earlier file is as it was and a new one is a whole PDF.
  bool stamped = false;
};

const stopCase kCases[] = {
    {"batch-json", {"batch", "--in", "in", "--out", "out"}, true, false, false},
    {"batch-xlsx", {"batch", "--in", "in", "--out", "out", "--format", "xlsx"}, true, true, false},
    {"taxpack", {"taxpack", "in", "--year", "2026", "--out", "out"}, true, true, false},
    {"budget", {"budget", "in", "--year", "2026", "--out", "out"}, true, true, false},
    {"skill", {"skill", "--name", "papers", "-o", "out", "in"}, false, true, false},
    {"train", {"train", "-o", "out/data.jsonl", "in"}, true, true, false},
    {"form-apply", {"form", "form/application.pdf", "--from", "in", "--apply"}, true, true, false, true},
    {"tidy-apply", {"tidy", "in", "--apply"}, false, false, true},
    {"watch-file-them", {"watch", "in", "--once", "--file-them"}, false, false, true},
};

// A fresh folder for one run of a case: the documents in in/, a form and a profile.
void prepare(const std::string& dir) {
  putDocuments(dir + "/in");
  fs::create_directories(dir + "/form");
  fs::create_directories(dir + "/out");
  fs::copy_file(CORVALEN_SOURCE_DIR "/internal/tools/filing/testdata/forms/application.pdf",
                dir + "/form/application.pdf");
  testsupport::PutFile(dir + "/ws/profile.json", R"({"name": "Jane Doe", "email": "jane@example.org"})");
  fs::create_directories(dir + "/tmp");
}

std::vector<std::string> caseEnv(const std::string& dir) {
  std::vector<std::string> env =
      testsupport::EnvWithout({"TMPDIR=", "LM_STUDIO_BASE_URL=", "CORVALEN_", "HOME=", "LOCALAPPDATA="});
  env.push_back("TMPDIR=" + dir + "/tmp");
  env.push_back("HOME=" + dir + "/home");
  env.push_back("CORVALEN_WORKSPACE=" + dir + "/ws");
  env.push_back("LM_STUDIO_BASE_URL=http://127.0.0.1:9/v1");
  return env;
}

// The tree a run can change: everything but the private temporary folder and the outputs of
// the child's own streams, with the run's own folder named "<dir>" wherever a file names it.
Tree state(const std::string& dir) {
  Tree t = snapshot(dir);
  for (auto it = t.begin(); it != t.end();) {
    if (it->first.rfind("tmp/", 0) == 0 || it->first == "run-out" || it->first == "run-err") {
      it = t.erase(it);
      continue;
    }
    if (it->first.size() > 5 && it->first.compare(it->first.size() - 5, 5, ".xlsx") == 0)
      it->second = unpacked(it->second);
    for (size_t at; (at = it->second.find(dir)) != std::string::npos;)
      it->second.replace(at, dir.size(), "<dir>");
    ++it;
  }
  return t;
}

// Runs the case in `dir` to the end, or until `after` has passed and then sends `sig`; the exit
// code (128 + N after a signal) and how long the run took.
int runCase(const stopCase& c, const std::string& dir, std::optional<std::chrono::milliseconds> after,
            int sig, std::chrono::milliseconds* took) {
  testsupport::Child child;
  const char* other = std::getenv("CORVALEN_STOP_PROGRAM");
  std::vector<std::string> argv{other != nullptr && *other != '\0' ? other : kVasquil};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto start = std::chrono::steady_clock::now();
  child.Start(argv, dir, caseEnv(dir), dir + "/run-out", dir + "/run-err");
  if (after) {
    while (!child.Exited() && std::chrono::steady_clock::now() - start < *after)
      std::this_thread::sleep_for(2ms);
    if (!child.Exited()) ::kill(child.pid(), sig);
  }
  int code = child.WaitExit(120s);
  if (took)
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return code;
}

// What is wrong with the state after a run; empty when nothing is.
std::vector<std::string> problems(const stopCase& c, const Tree& before, const Tree& whole, const Tree& after,
                                  const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : after) {
    std::string base = fs::path(name).filename().string();
    if (base.find(".tmp-") != std::string::npos || base.rfind(".corvalen-skill-", 0) == 0 ||
        base.rfind(".corvalen-upload-", 0) == 0) {
      out.push_back("left the temporary " + name);
    }
  }
  if (!snapshot(dir + "/tmp").empty())
    out.push_back("left " + snapshot(dir + "/tmp").begin()->first + " in TMPDIR");
  if (c.moves) {
    std::multiset<std::string> had, has;
    for (const auto& [name, bytes] : before) had.insert(bytes);
    for (const auto& [name, bytes] : after) has.insert(bytes);
    for (const auto& b : had) {
      if (has.count(b) < had.count(b)) out.push_back("lost a document's bytes");
    }
    return out;
  }
  if (c.stamped) {
    for (const auto& [name, bytes] : before) {
      auto it = after.find(name);
      if (it == after.end() || it->second != bytes) out.push_back(name + " changed");
    }
    for (const auto& [name, bytes] : after) {
      if (before.count(name)) continue;
      std::string_view b = bytes;
      while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.remove_suffix(1);
      if (b.size() < 5 || b.substr(b.size() - 5) != "%%EOF") out.push_back(name + " is not a whole PDF");
    }
    return out;
  }
  std::set<std::string> names;
  for (const auto* t : {&before, &whole, &after}) {
    for (const auto& kv : *t) names.insert(kv.first);
  }
  bool anyOld = false, anyNew = false;
  for (const auto& name : names) {
    auto get = [&](const Tree& t) -> std::optional<std::string> {
      auto it = t.find(name);
      if (it == t.end()) return std::nullopt;
      return it->second;
    };
    auto b = get(before), w = get(whole), a = get(after);
    if (b == w) continue;
    if (a == b) {
      anyOld = true;
    } else if (a == w) {
      anyNew = true;
    } else {
      out.push_back(name + " is neither as before nor as a whole run writes it" +
                    (a ? ": " + a->substr(0, 160) : std::string(" (gone)")));
    }
  }
  if (c.whole && anyOld && anyNew) out.push_back("some outputs were replaced and others not");
  return out;
}

int runsPerCase() {
  const char* v = std::getenv("CORVALEN_STOP_RUNS");
  int n = v ? std::atoi(v) : 2;
  return n > 0 ? n : 2;
}

// The moments come from the clock unless CORVALEN_STOP_SEED names the seed a finding printed:
// the same seed replays the same moments.
unsigned stopSeed() {
  if (const char* v = std::getenv("CORVALEN_STOP_SEED"); v != nullptr && *v != '\0')
    return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
  return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(StopAtRandomMoments, EveryWriterKeepsWhatWasThereOrWritesItWhole) {
  const unsigned seed = stopSeed();
  // On standard error before anything runs, so a run killed at its timeout can be replayed.
  std::fprintf(stderr, "stop moments from seed %u (CORVALEN_STOP_SEED=%u replays them)\n", seed, seed);
  std::fflush(stderr);
  std::mt19937 rng(seed);
  int interruptions = 0, findings = 0;
  for (const stopCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A whole run over the earlier outputs: what every output looks like when nothing stops it.
    platform::TempDir wholeDir("stop-whole");
    prepare(wholeDir.path());
    Tree before = state(wholeDir.path());
    // Outputs that stand there before the run: the names a first run writes, each with earlier
    // bytes.
    if (c.seedOutputs) {
      platform::TempDir first("stop-first");
      prepare(first.path());
      ASSERT_GE(runCase(c, first.path(), std::nullopt, 0, nullptr), 0);
      Tree made = state(first.path());
      for (const auto& [name, bytes] : made) {
        if (!before.count(name)) testsupport::PutFile(wholeDir.Join(name), "earlier " + name + "\n");
      }
      before = state(wholeDir.path());
    }
    std::chrono::milliseconds took{0};
    const int wholeCode = runCase(c, wholeDir.path(), std::nullopt, 0, &took);
    ASSERT_GE(wholeCode, 0) << ReadAll(wholeDir.Join("run-err"));
    const Tree whole = state(wholeDir.path());
    ASSERT_TRUE(snapshot(wholeDir.Join("tmp")).empty()) << c.name << ": a whole run left a temporary";

    for (int k = 0; k < runsPerCase(); k++) {
      platform::TempDir dir("stop-run");
      prepare(dir.path());
      for (const auto& [name, bytes] : before) {
        if (!fs::exists(dir.Join(name))) testsupport::PutFile(dir.Join(name), bytes);
      }
      const int sig = k % 2 == 0 ? SIGINT : SIGTERM;
      std::uniform_int_distribution<int> moment(0, static_cast<int>(took.count()));
      const auto after = std::chrono::milliseconds(moment(rng));
      const int code = runCase(c, dir.path(), after, sig, nullptr);
      interruptions++;
      std::vector<std::string> found;
      if (code != 128 + sig && code != wholeCode) {
        found.push_back("exit " + std::to_string(code) + ": " + ReadAll(dir.Join("run-err")).substr(0, 300));
      }
      auto more = problems(c, before, code == 128 + sig ? whole : whole, state(dir.path()), dir.path());
      if (code == wholeCode && code != 128 + sig && state(dir.path()) != whole && !c.moves && !c.stamped) {
        found.push_back("ended as a whole run but its outputs differ");
      }
      found.insert(found.end(), more.begin(), more.end());
      for (const auto& f : found) {
        ADD_FAILURE() << c.name << " signal " << sig << " after " << after.count() << " ms: " << f;
      }
      if (!found.empty()) findings++;
    }
  }
  std::printf("%d interruptions (seed %u), %d with findings\n", interruptions, seed, findings);
  std::fflush(stdout);
}

}  // namespace
}  // namespace vasquil
