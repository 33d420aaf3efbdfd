/*
 * Exercises the document-tidying planner end to end, from the small pure helpers (generic-name
 * detection, duplicate fingerprints, topic keyword rules, content-based names and destination
 * folders) up to BuildTidyPlan, its text and JSON renderings and one real apply. Most tests build
 * a throwaway folder with writeFile and setModTime, plan it, and compare the planned moves with
 * exact expected paths. FakeModel stands in for a local chat-completions server so the optional
 * model step can be checked without a real model. The ProgramFiles test sets three environment
 * variables and unsets them at its end, so it must not leave them set for later tests.
 */
#include "internal/tools/filing/tidy.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/testmanifest.h"
#include "internal/tools/filing/tidy_apply.h"
#include "internal/tools/universal.h"

namespace tools::filing {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so a test can write a nested path in one call; the stream
// is opened in binary mode so the bytes land exactly as given.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// file_time_type's clock need not share system_clock's epoch, so the wanted time is turned into an
// offset from system_clock's now and that offset is added to the file clock's now. A call with
// 1700000100 therefore lands 100 seconds after a call with 1700000000.
void setModTime(const std::string& path, int64_t secondsSinceEpoch) {
  auto t = fs::file_time_type::clock::now();
  auto nowSys = std::chrono::system_clock::now();
  auto target = std::chrono::system_clock::time_point(std::chrono::seconds(secondsSinceEpoch));
  fs::last_write_time(path, t + std::chrono::duration_cast<fs::file_time_type::duration>(target - nowSys));
}

// The messy folder of text documents, copied into a fresh temporary folder.
std::string copyMessy(const platform::TempDir& dir) {
  // fs::copy without options copies the folder's top level only, which is all the messy fixture
  // needs.
  std::string root = dir.Join("messy");
  fs::copy(CORVALEN_TESTDATA_DIR "/tidy/messy", root);
  // The copy is newer than the original, so the original stays.
  setModTime(root + "/IMG_0001.txt", 1700000000);
  // Set after the copy because fs::copy gives every file a fresh modification time; these two
  // stamps decide which of the identical pair is kept.
  setModTime(root + "/receipt-copy.txt", 1700000100);
  return root;
}

// A chat-completions server on 127.0.0.1 that answers every request with `answer` as the
// first choice's content.
class FakeModel {
 public:
  // Handler and listening thread are set up in the constructor; if no port can be bound, no thread
  // is started and ok() reports false so a test can skip that case.
  explicit FakeModel(std::string answer, const char* host = "127.0.0.1")
      : answer_(std::move(answer)), host_(host) {
    // The handler runs on the server's thread; it records the request count and body, then answers
    // with {"choices":[{"message":{"content": answer}}]} whatever was asked.
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      requests_++;
      lastBody_ = req.body;
      platform::json::Value msg = platform::json::Value::object();
      msg["content"] = answer_;
      platform::json::Value choice = platform::json::Value::object();
      choice["message"] = msg;
      platform::json::Value out = platform::json::Value::object();
      out["choices"] = platform::json::Value::array({choice});
      res.set_content(platform::json::Marshal(out), "application/json");
    });
    // Binding to any port before listening means url() knows the real port as soon as the
    // constructor returns, with no race against the listener.
    port_ = server_.bind_to_any_port(host);
    if (port_ <= 0) return;
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      // Set once listen_after_bind returns, i.e. after the accept loop has ended, so the
      // destructor knows when stop() has taken effect.
      done_ = true;
    });
  }
  ~FakeModel() {
    // stop() only ends an accept loop that already runs; on a loaded machine the thread may not
    // have reached it yet, so ask until the loop has ended.
    while (thread_.joinable() && !done_) {
      server_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The loop may end because done_ became true while the thread is still joinable, so the join
    // is still needed here.
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return port_ > 0; }
  std::string url() const {
    return host_.find(':') != std::string::npos ? "http://[" + host_ + "]:" + std::to_string(port_)
                                                : "http://" + host_ + ":" + std::to_string(port_);
  }
  int requests() const { return requests_; }
  std::string lastBody() const { return lastBody_; }

 private:
  std::string answer_;
  std::string host_;
  httplib::Server server_;
  // Atomic because the listening thread writes it while the destructor polls it.
  std::atomic<bool> done_{false};
  int port_ = 0;
  std::thread thread_;
  // Atomic because the handler increments it on the server thread while tests read it on their
  // own.
  std::atomic<int> requests_{0};
  std::string lastBody_;
};

// ---- generic names, copy markers, counts ----

TEST(GenericNames, Table) {
  // Each name here counts as generic: bare scan/image/print/untitled/copy words, digits only,
  // numbered or "(n)" copies and "Copy of" prefixes, with or without a folder path and surrounding
  // spaces.
  for (const char* name :
       {"scan.pdf", "Scan_003.pdf", "IMG 12 (2).jpg", "document - Copy.pdf", "document copy (2).pdf",
        "Copy of download3.pdf", "12345.pdf", "copy.pdf", "/x/y/untitled-4.docx", "print.txt",
        "  file 7  .pdf", "image(3).png", "doc.pdf"}) {
    EXPECT_TRUE(HasGenericFilename(name)) << name;
  }
  // Not generic: a generic word followed by real words, a plural, a name with no stem or no name
  // at all, and "Copy of copy of scan", which after one copy marker is removed still leaves words
  // beyond a generic stem.
  for (const char* name : {"Copy of Acme invoice.pdf", "scan of receipt.pdf", "scans.pdf",
                           "Copy of copy of scan.pdf", ".pdf", "", "acme-march.pdf", "dir.d/README"}) {
    EXPECT_FALSE(HasGenericFilename(name)) << name;
  }
  // Only one leading "Copy of" is removed and the result is trimmed but keeps its case, so "  Copy
  // of copy of scan " becomes "copy of scan".
  EXPECT_EQ(normalizeGenericStem("  Copy of copy of scan "), "copy of scan");
  // Trailing copy markers, with or without a dash or "(n)", are stripped; a stem without a marker
  // comes back unchanged.
  EXPECT_EQ(normalizeGenericStem("report - Copy (3)"), "report");
  EXPECT_EQ(normalizeGenericStem("report copy"), "report");
  EXPECT_EQ(normalizeGenericStem("report"), "report");
  EXPECT_FALSE(isGenericStem("   "));
}

// ---- duplicates ----

TEST(DuplicateSets, OnlySameNonEmptyContentAndTheOldestStays) {
  platform::TempDir dir("tidy-dups");
  // Two empty files share content but must not form a set, and two ten-byte files share a size but
  // not content; only the three "same content" files group.
  writeFile(dir.Join("e1"), "");
  writeFile(dir.Join("e2"), "");
  writeFile(dir.Join("ten-a"), "0123456789");
  writeFile(dir.Join("ten-b"), "abcdefghij");
  // Written in reverse age order, so the list order (newest first) differs from the keeper choice
  // (oldest) and the test can tell them apart.
  for (const char* n : {"c-newest", "b-middle", "a-oldest-long-name"}) writeFile(dir.Join(n), "same content");
  setModTime(dir.Join("c-newest"), 1700000300);
  setModTime(dir.Join("b-middle"), 1700000200);
  setModTime(dir.Join("a-oldest-long-name"), 1700000100);
  std::vector<std::string> paths = {dir.Join("e1"),
                                    dir.Join("e2"),
                                    dir.Join("ten-a"),
                                    dir.Join("ten-b"),
                                    dir.Join("c-newest"),
                                    dir.Join("b-middle"),
                                    dir.Join("a-oldest-long-name")};
  auto sets = duplicateSets(paths);
  ASSERT_TRUE(sets) << sets.error().message();
  ASSERT_EQ(sets->size(), 1u);
  auto& set = sets->begin()->second;
  ASSERT_EQ(set.size(), 3u);
  // Members keep the order of the input list, not of age or name.
  EXPECT_EQ(set[0].path, dir.Join("c-newest"));  // the order of the given list
  // 64 characters is the hex length of a SHA-256 digest; size 12 is the length of "same content"
  // and nameLen 8 the length of "c-newest".
  EXPECT_EQ(set[0].hash.size(), 64u);
  EXPECT_EQ(set[0].size, 12);
  EXPECT_EQ(set[0].nameLen, 8);
  // The oldest file wins even though its name is the longest, so age is compared before name
  // length.
  EXPECT_EQ(pickDuplicateKeeper(set).path, dir.Join("a-oldest-long-name"));

  auto missing = duplicateSets({dir.Join("nope")});
  ASSERT_FALSE(missing);
  // A file that cannot be stat'ed fails the whole call, with the error naming the path.
  EXPECT_EQ(missing.error().message(), "stat " + dir.Join("nope") + ": no such file or directory");
}

TEST(DuplicateKeeper, SameTimeShorterNameThenLowerCasedPath) {
  // All three share the same second and third values and hash, so name length decides first (5
  // beats 10); between "/x/B.pdf" and "/x/a.pdf" the lower-cased paths "/x/b.pdf" and "/x/a.pdf"
  // compare, and "a" wins.
  std::vector<fileFingerprint> set = {
      {"/x/Longer.pdf", 1, 5, 10, "h"}, {"/x/B.pdf", 1, 5, 5, "h"}, {"/x/a.pdf", 1, 5, 5, "h"}};
  EXPECT_EQ(pickDuplicateKeeper(set).path, "/x/a.pdf");
  // The shorter name wins even though its path sorts later, so name length is compared before the
  // path.
  std::vector<fileFingerprint> set2 = {{"/x/abc.pdf", 1, 5, 7, "h"}, {"/x/zz.pdf", 1, 5, 6, "h"}};
  EXPECT_EQ(pickDuplicateKeeper(set2).path, "/x/zz.pdf");
}

// ---- topic rules ----

TEST(TopicRules, LoadAndExtend) {
  // A blank path (only spaces) selects the built-in table rather than an error.
  auto def = loadTopicRules("  ");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->size(), 7u);
  EXPECT_EQ(def->at("Taxes").size(), 7u);

  platform::TempDir dir("tidy-rules");
  // An empty list clears a built-in topic, null is accepted as a value, and a new key is added
  // alongside the built-in ones.
  writeFile(dir.Join("r.json"),
            R"({"Gardening": ["garden", "plant", "soil", "compost"], "Taxes": [], "programming": null})");
  auto rules = loadTopicRules(dir.Join("r.json"));
  ASSERT_TRUE(rules) << rules.error().message();
  // Nine is the seven built-in topics plus "Gardening" and "programming"; the lower-case key is a
  // separate entry beside the built-in "Programming", not a merge.
  EXPECT_EQ(rules->size(), 9u);
  EXPECT_EQ(rules->at("Gardening").size(), 4u);
  EXPECT_TRUE(rules->at("Taxes").empty());
  EXPECT_EQ(rules->count("Programming"), 1u);
  EXPECT_EQ(rules->count("programming"), 1u);
  EXPECT_EQ(defaultTopicRules().at("Taxes").size(), 7u);  // the built-in table is untouched
  // With the Taxes list emptied, text full of tax words no longer picks any topic.
  EXPECT_EQ(pickDocumentTopic("", "tax deduction withholding filing irs", *rules).topic, "");

  auto missing = loadTopicRules(dir.Join("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("none.json") + ": no such file or directory");

  writeFile(dir.Join("array.json"), R"(["Taxes"])");
  auto arr = loadTopicRules(dir.Join("array.json"));
  ASSERT_FALSE(arr);
  // A top-level array is refused with a kJSONType error whose message says what was expected and
  // what was found.
  EXPECT_EQ(arr.error().message(),
            "rules file: json: the rules must be an object that maps topics to lists of words, not an array");
  EXPECT_TRUE(platform::Is(arr.error(), platform::ErrorKind::kJSONType));
  writeFile(dir.Join("words.json"), R"({"Taxes": "tax"})");
  auto words = loadTopicRules(dir.Join("words.json"));
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().message(),
            "rules file: json: topic \"Taxes\" must be a list of words, not a string");
  writeFile(dir.Join("word.json"), R"({"Taxes": ["tax", 7]})");
  auto word = loadTopicRules(dir.Join("word.json"));
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message(),
            "rules file: json: each word of topic \"Taxes\" must be a text, not a number");

  // Truncated JSON surfaces the parser's own message behind the "rules file:" prefix.
  writeFile(dir.Join("bad.json"), R"({"Taxes": ["tax",)");
  auto bad = loadTopicRules(dir.Join("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "rules file: unexpected end of JSON input");

  // A topic is one folder name below Documents: nothing that could leave it.
  for (const char* topic : {"../../etc", "a/b", "..", ".", "", "x\\y"}) {
    platform::json::Value v = platform::json::Value::object();
    v[topic] = platform::json::Value::array({"a", "b", "c"});
    writeFile(dir.Join("t.json"), platform::json::Marshal(v));
    auto r = loadTopicRules(dir.Join("t.json"));
    ASSERT_FALSE(r) << topic;
    // rfind with position 0 is a starts-with check.
    EXPECT_EQ(r.error().message().rfind("rules file: topic ", 0), 0u) << r.error().message();
  }

  // A device, a pipe or an oversized file is refused at once, naming the file.
  ASSERT_EQ(::mkfifo(dir.Join("pipe.json").c_str(), 0600), 0);
  writeFile(dir.Join("huge.json"), "");
  // resize_file makes a sparse file one byte over the limit without writing that much data.
  fs::resize_file(dir.Join("huge.json"), kMaxTopicRulesBytes + 1);
  const std::pair<std::string, std::string> notFiles[] = {
      {"/dev/zero", "/dev/zero is a device, not a regular file, and was not read"},
      {dir.Join("pipe.json"), dir.Join("pipe.json") + " is a pipe, not a regular file, and was not read"},
      {dir.Join("huge.json"), "read " + dir.Join("huge.json") + ": larger than 16 MiB"},
  };
  for (const auto& [path, want] : notFiles) {
    auto r = loadTopicRules(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), want);
    // BuildTidyPlan must pass the loader's error through word for word, so the plan fails before
    // scanning the folder.
    auto plan = BuildTidyPlan(dir.path(), false, path, "", "");
    ASSERT_FALSE(plan) << path;
    EXPECT_EQ(plan.error().message(), want);
  }
}

TEST(TopicRules, PickDocumentTopic) {
  const auto& rules = defaultTopicRules();
  // Two keywords of every topic: none wins.
  std::string two =
      "programming software security encryption network tcp artificial intelligence neural tax "
      "deduction insurance premium manual warranty";
  // Every topic gets exactly two hits here, so a topic needs at least three keyword hits to win.
  EXPECT_EQ(pickDocumentTopic("", two, rules).topic, "");
  // Three of one topic, listed in the topic's keyword order.
  auto pick = pickDocumentTopic("", "Filing your TAX return: the deduction rules", rules);
  EXPECT_EQ(pick.topic, "Taxes");
  EXPECT_EQ(pick.keywords, (std::vector<std::string>{"tax", "deduction", "filing"}));
  // Keywords count as words only: "first" holds no "irs", "syntax" no "tax"; a plural is the
  // word, and a stem ("network*") starts one.
  EXPECT_EQ(pickDocumentTopic("", "first syntax withholding filing deduction", rules).keywords,
            (std::vector<std::string>{"deduction", "withholding", "filing"}));
  // Only one real hit is left once "first" and "syntax" do not count, so no topic is picked.
  EXPECT_EQ(pickDocumentTopic("", "first syntax withholding", rules).topic, "");
  // Plural forms ("Taxes", "deductions", "filings") count as their keyword.
  EXPECT_EQ(pickDocumentTopic("", "Taxes, deductions and filings", rules).keywords,
            (std::vector<std::string>{"tax", "deduction", "filing"}));
  // A stem keyword matches the start of a word, so "Networking" counts for "network".
  EXPECT_EQ(pickDocumentTopic("", "Networking: routers, subnet masks and DNS", rules).keywords,
            (std::vector<std::string>{"network", "router", "dns", "subnet"}));
  // "encode" and "decode" do not count as "code"-style hits here, so this line gets fewer than
  // three hits.
  EXPECT_EQ(pickDocumentTopic("", "Barcode scanner: encode and decode", rules).topic, "");
  // Only the first 2100 bytes count; the title always does.
  std::string late = std::string(2100, 'x') + " tax deduction filing";
  // 2100 filler bytes push every keyword past the counted prefix, so nothing matches.
  EXPECT_EQ(pickDocumentTopic("", late, rules).topic, "");
  // The same text with the keywords in the title picks Taxes, because the title is always counted
  // in full.
  EXPECT_EQ(pickDocumentTopic("Tax deduction filing", late, rules).topic, "Taxes");
  // A keyword listed twice counts twice.
  topicRuleSet twice = {{"Echo", {"echo", "echo", "ping"}}};
  // "echo" is listed twice and matched once in the text, yet counts twice, giving three keywords
  // and so a pick.
  EXPECT_EQ(pickDocumentTopic("", "echo ping", twice).keywords.size(), 3u);
}

// ---- content names and destinations ----

TEST(TidyNames, SuggestContentName) {
  std::map<std::string, std::string> inv = {{"date", "2024-03-15"}, {"vendor", "Acme Corp"}};
  // The extension of the old name is kept, and date, vendor and type join with spaces.
  EXPECT_EQ(suggestContentName(inv, "invoice", "scan.pdf"), "2024-03-15 Acme Corp invoice.pdf");
  // With no fields the type alone names the file, and the extension keeps its original case.
  EXPECT_EQ(suggestContentName({}, "receipt", "IMG_1.JPG"), "receipt.JPG");
  // "bank_statement" becomes "statement" after the bank name; the '/' is removed from the bank,
  // and no extension is added when the old name had none.
  EXPECT_EQ(suggestContentName({{"bank", "North/bank"}, {"date", "Jan 31, 2024"}}, "bank_statement", "doc"),
            "Jan 31, 2024 Northbank statement");
  // A letter with no fields keeps its old name, even a generic one.
  EXPECT_EQ(suggestContentName({}, "letter", "scan.pdf"), "scan.pdf");
  // Punctuation not allowed in a name is dropped and the title is trimmed.
  EXPECT_EQ(suggestContentName({{"title", "  Annual: report?  "}}, "document", "file.txt"),
            "Annual report.txt");
  // A title that cleans to only dots would name nothing useful, so the old name stays.
  EXPECT_EQ(suggestContentName({{"title", ".."}}, "document", "file"), "file");
  // A title the text gives no confidence in (OCR noise) leaves the old name.
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"- UAN HING STATIONERY SDN BHD", "IMG_0001.jpg"},
      {"~|| 4$ :: ;;", "IMG_0001.jpg"},
      {"ab", "IMG_0001.jpg"},
      {"UAN HING STATIONERY SDN BHD", "UAN HING STATIONERY SDN BHD.jpg"},
      {"2024 Annual report", "2024 Annual report.jpg"},
      {"Café menu", "Café menu.jpg"},
  };
  // Titles with a leading dash, mostly symbols or under three characters keep the old name; plain
  // upper-case words, digits and accented letters are taken as the new stem.
  for (const auto& [title, want] : titles) {
    EXPECT_EQ(suggestContentName({{"title", title}}, "document", "IMG_0001.jpg"), want) << title;
  }
}

TEST(TidyNames, DestinationSubfolder) {
  const auto& rules = defaultTopicRules();
  ledger::VendorNames names;
  // The bank field is only a space, so the vendor field fills in for it in both the folder and the
  // explanation.
  auto d = destinationSubfolder("/r", "bank_statement",
                                {{"bank", " "}, {"vendor", "Northbank"}, {"date", "2024-01-02"}}, "", rules,
                                &names);
  EXPECT_EQ(d.folder, "/r/Bank statements/2024/Northbank");
  EXPECT_EQ(d.how, "bank statement, Northbank, year 2024");
  // Type matching is case-sensitive: "Invoice" is not a known type and falls back to the
  // topic-based Documents folder.
  d = destinationSubfolder("/r", "Invoice", {}, "", rules, &names);
  EXPECT_EQ(d.folder, "/r/Documents");
  EXPECT_EQ(d.how, "document (no topic keywords matched)");
  // A vendor of only dots cleans to nothing, so the vendor fallback names the folder.
  d = destinationSubfolder("/r", "invoice", {{"vendor", ".."}}, "", rules, &names);
  EXPECT_EQ(d.folder, "/r/Bills/Invoices/Unknown year/Unknown vendor");
  // A leading dot is stripped so the vendor folder is not hidden.
  d = destinationSubfolder("/r", "invoice", {{"vendor", ".hidden vendor"}}, "", rules, &names);
  EXPECT_EQ(d.folder, "/r/Bills/Invoices/Unknown year/hidden vendor");
  d = destinationSubfolder("/r", "medical_record", {}, "", rules, &names);
  EXPECT_EQ(d.folder, "/r/Medical");
  // One shop read by OCR two ways ("SDN" and "SON") goes into one vendor folder; a vendor that
  // differs by more, or a short key, has its own.
  const std::vector<std::pair<std::string, std::string>> shops = {
      {"UAN HING STATIONERY SDN BHD", "UAN HING STATIONERY SDN BHD"},
      {"UAN HING STATIONERY SON BHD", "UAN HING STATIONERY SDN BHD"},
      {"UAN HING STATIONERY SDN BHD.", "UAN HING STATIONERY SDN BHD"},
      {"UAN HING STATIONERS SON BHD", "UAN HING STATIONERS SON BHD"},
      {"Acme", "Acme"},
      {"Acma", "Acma"},
  };
  // names is shared across every call, so each vendor is compared with the folders earlier calls
  // created; the SON spelling and the trailing-dot one join the first spelling's folder, while a
  // spelling two letters off and the short names get their own.
  for (const auto& [vendor, folder] : shops) {
    d = destinationSubfolder("/r", "receipt", {{"vendor", vendor}, {"date", "2024-05-01"}}, "", rules,
                             &names);
    EXPECT_EQ(d.folder, "/r/Bills/Receipts/2024/" + folder) << vendor;
  }
}

// Many files planned under one name are numbered in listing order; a numbered name a file on
// disk holds is passed over, unless that file is the one moving there (it keeps its path).
TEST(TidyPlan, NameClashesAreNumberedInOrder) {
  platform::TempDir dir("tidy-clash");
  fs::create_directories(dir.Join("Letters"));
  writeFile(dir.Join("Letters/x (3).txt"), "on disk");
  TidyPlan plan;
  plan.Root = dir.path();
  for (int i = 0; i < 6; i++)
    plan.addMove(dir.Join("in" + std::to_string(i)), dir.Join("Letters/x.txt"), "letter");
  plan.addMove(dir.Join("Letters/x (3).txt"), dir.Join("Letters/x.txt"), "letter");
  // Walking the moves in order, the first keeps "x.txt", the next gets "(2)", "(3)" is skipped
  // because a file holds it, and the rest take (4) to (7); the seventh move is from "x (3).txt"
  // itself, so it keeps that path.
  plan.resolveNameClashes();
  std::vector<std::string> names;
  for (const auto& m : plan.Moves) names.push_back(platform::BaseName(m.To));
  EXPECT_EQ(names, (std::vector<std::string>{"x.txt", "x (2).txt", "x (4).txt", "x (5).txt", "x (6).txt",
                                             "x (7).txt", "x (3).txt"}));
}

// ---- the plan ----

TEST(TidyPlan, MessyFolder) {
  platform::TempDir dir("tidy-plan");
  std::string root = copyMessy(dir);
  // Flat scan with no rules file, no model URL and the last argument empty.
  auto plan = BuildTidyPlan(root, false, "", "", "");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Root, root);
  // Eleven files were read; ten are moved and the empty one is left alone.
  EXPECT_EQ(plan->FileCount, 11);
  struct Want {
    const char* from;
    const char* to;
    const char* reason;
  };
  // Moves come in source-name order. "scan (2).txt" sorts before "scan.txt" because ' ' sorts
  // before '.', so it takes the plain invoice name and "scan.txt" gets " (2)".
  const Want want[] = {
      {"IMG_0001.txt", "Bills/Receipts/2023/Corner Cafe/2023-07-04 Corner Cafe receipt.txt", "receipt"},
      {"acme-april.txt", "Bills/Invoices/2024/Acme Corp/acme-april.txt", "invoice"},
      {"document.txt", "Bank statements/2024/Northbank/2024-01-31 Northbank statement.txt", "bank_statement"},
      {"letter.txt", "Letters/letter.txt", "letter"},
      {"notes.txt", "Documents/Programming/notes.txt", "document"},
      {"receipt-copy.txt", "Duplicates (exact copies)/receipt-copy.txt", "exact duplicate of IMG_0001.txt"},
      {"scan (2).txt", "Bills/Invoices/2024/Acme Corp/2024-03-15 ACME Corp invoice.txt", "invoice"},
      {"scan.txt", "Bills/Invoices/2024/Acme Corp/2024-03-15 ACME Corp invoice (2).txt", "invoice"},
      {"taxes.txt", "Documents/Taxes/taxes.txt", "document"},
      {"untitled.txt", "Documents/Meeting agenda.txt", "document"},
  };
  ASSERT_EQ(plan->Moves.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(plan->Moves[i].From, root + "/" + want[i].from);
    EXPECT_EQ(plan->Moves[i].To, root + "/" + want[i].to);
    EXPECT_EQ(plan->Moves[i].Reason, want[i].reason);
  }
  EXPECT_EQ(plan->LeftAlone, 1);
  // An empty file cannot be classified, so it is listed as unreadable and counted in LeftAlone.
  EXPECT_EQ(plan->Unreadable, std::vector<std::string>{"empty.txt"});
  ASSERT_EQ(plan->Renames.size(), 5u);
  EXPECT_EQ(plan->Renames[0].From, "IMG_0001.txt");
  EXPECT_EQ(plan->Renames[0].To, "2023-07-04 Corner Cafe receipt.txt");
  // Renames are ordered as the moves are, so index 3 is "scan (2).txt", which got the plain name.
  EXPECT_EQ(plan->Renames[3].To, "2024-03-15 ACME Corp invoice.txt");
  // The newer copy is marked as the duplicate because copyMessy stamped it 100 seconds after the
  // original.
  EXPECT_EQ(plan->DuplicateOf,
            (std::map<std::string, std::string>{{root + "/receipt-copy.txt", root + "/IMG_0001.txt"}}));
  // Group keys are paths relative to the root; the invoice folder counts three, the two scans and
  // the April invoice.
  EXPECT_EQ(plan->GroupCounts, (std::map<std::string, int64_t>{{"Bank statements/2024/Northbank", 1},
                                                               {"Bills/Invoices/2024/Acme Corp", 3},
                                                               {"Bills/Receipts/2023/Corner Cafe", 1},
                                                               {"Documents", 1},
                                                               {"Documents/Programming", 1},
                                                               {"Documents/Taxes", 1},
                                                               {"Duplicates (exact copies)", 1},
                                                               {"Letters", 1}}));
  EXPECT_EQ(plan->HowDecided.at("Bills/Invoices/2024/Acme Corp"), "invoice, vendor Acme Corp, year 2024");
  EXPECT_EQ(plan->HowDecided.at("Documents/Programming"),
            "document, keywords: programming, software, developer, python, compiler");
  EXPECT_EQ(plan->HowDecided.at("Duplicates (exact copies)"), "same file content (SHA-256)");
  EXPECT_EQ(plan->HowDecided.at("Documents"), "document (no topic keywords matched)");

  const std::string text = FormatTidyPlanText(*plan);
  // Group lines are padded to one column wide enough for the longest folder, and the renames
  // section shows three of the five as examples.
  EXPECT_EQ(text, "Corvalen will tidy 10 files in " + root +
                      "   (nothing has moved yet)\n\n"
                      "  Bank statements/2024/Northbank/  1 file\n"
                      "  Bills/Invoices/2024/Acme Corp/   3 files\n"
                      "  Bills/Receipts/2023/Corner Cafe/ 1 file\n"
                      "  Documents/                       1 file\n"
                      "  Documents/Programming/           1 file\n"
                      "  Documents/Taxes/                 1 file\n"
                      "  Duplicates (exact copies)/       1 file\n"
                      "  Letters/                         1 file\n"
                      "  Left alone (can't read these)    1 file\n"
                      "\nRenames: 5 files get a name from their content, e.g.\n"
                      "  IMG_0001.txt  ->  2023-07-04 Corner Cafe receipt.txt\n"
                      "  document.txt  ->  2024-01-31 Northbank statement.txt\n"
                      "  scan (2).txt  ->  2024-03-15 ACME Corp invoice.txt\n"
                      "\nDuplicates (exact copies): 1 file\n"
                      "\nRun again with --apply to do it. Every move can be undone.\n");

  auto js = plan->ToJSON();
  std::vector<std::string> keys;
  for (auto it = js.begin(); it != js.end(); ++it) keys.push_back(it.key());
  // The JSON object keeps insertion order, so the key order is part of the output format.
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "file_count", "moves", "group_counts", "left_alone",
                                            "unreadable", "renames", "duplicate_of", "how_decided"}));
  EXPECT_EQ(js["moves"][0]["reason"], "receipt");
}

TEST(TidyPlan, EmptyFolder) {
  platform::TempDir dir("tidy-empty");
  auto plan = BuildTidyPlan(dir.path(), false, "", "", "");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->FileCount, 0);
  EXPECT_TRUE(plan->Moves.empty());
  // Empty collections are omitted from the JSON, except that moves appears as null and
  // group_counts as an empty object.
  EXPECT_EQ(platform::json::Marshal(plan->ToJSON()),
            "{\"root\":\"" + dir.path() +
                "\",\"file_count\":0,\"moves\":null,\"group_counts\":{},\"left_alone\":0}");
  // Even an empty plan prints the header and the closing hint.
  EXPECT_EQ(FormatTidyPlanText(*plan), "Corvalen will tidy 0 files in " + dir.path() +
                                           "   (nothing has moved yet)\n\n"
                                           "\nRun again with --apply to do it. Every move can be undone.\n");
  // Printed by an apply that moves the files at once, the plan says nothing of a later run.
  EXPECT_EQ(FormatTidyPlanText(*plan, true), "Corvalen will tidy 0 files in " + dir.path() + "\n\n");
}

// The program's own state and output are never planned, in a flat or a deep tidy: the running
// sheet (its names, or a sheet under another name by its content), the watch state, profile and
// category choices where their settings put them, undo records, a marked skill folder, the
// report folders of the tax pack and the budget, and repaired copies in the default output
// folder. The preview says they stay; an apply moves only the user's documents, byte for byte.
TEST(TidyPlan, TheProgramsOwnFilesStayInPlace) {
  platform::TempDir dir("tidy-own");
  const std::string root = dir.Join("inbox");
  const std::string invoice =
      "Acme Corp\nINVOICE\nInvoice Number: INV-7\nInvoice Date: 2024-03-15\nTotal: $108.00\n";
  writeFile(root + "/scan.txt", invoice);
  const std::string header = "date,vendor,category,how_decided,document_type,total,tax,currency,file,path\n";
  // The CSV carries the sheet's header, so it is recognised by its content as well as by name;
  // books.csv and books.xlsx test the content route.
  writeFile(root + "/Corvalen sheet.csv", header + "2024-03-15,Acme Corp,Other,,invoice,$1,,USD,a.txt,/x\n");
  writeFile(root + "/Corvalen sheet.xlsx", "PK workbook");
  writeFile(root + "/books.csv", header);
  writeFile(root + "/books.xlsx", "PK workbook beside its sheet CSV");
  writeFile(root + "/state.json", "{}");
  writeFile(root + "/me.json", "{}");
  writeFile(root + "/choices.json", "{}");
  writeFile(root + "/watch-processed.json", "{}");
  writeFile(root + "/.corvalen-undo-2024-01-02-03-04-05.json", "{}");
  // The marker file makes the whole guide folder the program's own, even though its pages contain
  // invoice text.
  writeFile(root + "/guide/.corvalen-skill",
            "Built by Corvalen. A rebuild of this skill replaces this folder whole.\n");
  writeFile(root + "/guide/SKILL.md", "---\nname: guide\n---\n" + invoice);
  writeFile(root + "/guide/references/01-acme.md", invoice);
  writeFile(root + "/Tax pack 2024/Tax pack 2024.csv", invoice);
  writeFile(root + "/Budget 2024/Budget 2024.csv", invoice);
  // These variables point the watch state, profile and category files into the scanned folder, so
  // the planner must recognise them by the configured path.
  setenv("CORVALEN_WATCH_STATE_FILE", (root + "/state.json").c_str(), 1);
  setenv("CORVALEN_PROFILE_FILE", (root + "/me.json").c_str(), 1);
  setenv("CORVALEN_CATEGORIES_FILE", (root + "/choices.json").c_str(), 1);

  auto flat = BuildTidyPlan(root, false, "", "", "");
  ASSERT_TRUE(flat) << flat.error().message();
  ASSERT_EQ(flat->Moves.size(), 1u);
  EXPECT_EQ(flat->Moves[0].From, root + "/scan.txt");
  // The flat list holds only top-level files, sorted by name; the undo record is not moved, yet it
  // is not listed among them.
  EXPECT_EQ(flat->ProgramFiles,
            (std::vector<std::string>{"Corvalen sheet.csv", "Corvalen sheet.xlsx", "books.csv", "books.xlsx",
                                      "choices.json", "me.json", "state.json", "watch-processed.json"}));
  EXPECT_NE(FormatTidyPlanText(*flat).find("  Left in place (Corvalen's own) 8 files\n"), std::string::npos)
      << FormatTidyPlanText(*flat);
  EXPECT_EQ(flat->ToJSON()["program_files"].size(), 8u);

  auto deep = BuildTidyPlan(root, true, "", "", "");
  ASSERT_TRUE(deep) << deep.error().message();
  ASSERT_EQ(deep->Moves.size(), 1u);
  // A deep scan also reaches the subfolders, so more of the program's own files are listed.
  EXPECT_EQ(deep->ProgramFiles.size(), 12u);

  // The manifest maps relative paths to their contents, so the before/after comparison checks both
  // placement and bytes.
  auto before = platform::testfiles::FolderManifest(root);
  // The apply prints progress; capturing stdout keeps it out of the test log.
  testing::internal::CaptureStdout();
  auto applied = ApplyTidyPlan(&*deep);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(applied.error) << applied.error->message();
  auto after = platform::testfiles::FolderManifest(root);
  // Only the document moved; every file of the program's is where it was, unchanged.
  const std::string filed = "Bills/Invoices/2024/Acme Corp/2024-03-15 Acme Corp invoice.txt";
  // The moved invoice's bytes must equal the original scan's.
  EXPECT_EQ(after.at(filed), before.at("scan.txt"));
  before.erase("scan.txt");
  // The new folders, the filed invoice and the undo record written by the apply are the only
  // expected additions; once removed, the rest must match exactly.
  for (const std::string& gone :
       std::vector<std::string>{"Bills", "Bills/Invoices", "Bills/Invoices/2024",
                                "Bills/Invoices/2024/Acme Corp", filed, platform::BaseName(applied.undoPath)})
    after.erase(gone);
  EXPECT_EQ(after, before);

  unsetenv("CORVALEN_WATCH_STATE_FILE");
  unsetenv("CORVALEN_PROFILE_FILE");
  unsetenv("CORVALEN_CATEGORIES_FILE");
}

TEST(TidyPlan, PipesAreLeftAlone) {
  platform::TempDir dir("tidy-fifo");
  // Opening a FIFO for reading blocks until a writer appears, so the planner has to skip it by
  // type before any read.
  ASSERT_EQ(::mkfifo(dir.Join("pipe.txt").c_str(), 0644), 0);
  writeFile(dir.Join("letter.txt"),
            "Dear Mr. Smith,\n\nThe meeting moves to Friday.\n\nSincerely,\nJohn Brown\n");
  auto plan = BuildTidyPlan(dir.path(), false, "", "", "");
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Moves.size(), 1u);
  EXPECT_EQ(plan->Moves[0].From, dir.Join("letter.txt"));  // the pipe is never read nor moved
}

TEST(TidyPlan, FailuresEndThePlan) {
  platform::TempDir dir("tidy-fail");
  // A missing root fails the plan rather than producing an empty one.
  auto missing = BuildTidyPlan(dir.Join("nope"), false, "", "", "");
  ASSERT_FALSE(missing);
  writeFile(dir.Join("a.txt"), "Hello");
  // The folder has a readable file, so the failure comes only from the missing rules file.
  auto rules = BuildTidyPlan(dir.path(), false, dir.Join("rules.json"), "", "");
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "open " + dir.Join("rules.json") + ": no such file or directory");
}

TEST(TidyPlan, ExistingFilesAndDeepReruns) {
  platform::TempDir dir("tidy-deep");
  std::string root = dir.path();
  const std::string inv =
      "ACME Corp\nINVOICE\nInvoice Number: INV-7\nInvoice Date: 2024-03-15\nTotal: $9.00\n";
  writeFile(root + "/scan.txt", inv);
  // Something already sits where the invoice would go: the plan numbers around it.
  writeFile(root + "/Bills/Invoices/2024/ACME Corp/2024-03-15 ACME Corp invoice.txt", "user's own file");
  auto plan = BuildTidyPlan(root, false, "", "", "");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Moves.size(), 1u);
  EXPECT_EQ(plan->Moves[0].To, root + "/Bills/Invoices/2024/ACME Corp/2024-03-15 ACME Corp invoice (2).txt");

  // In deep mode a document that already sits in place plans no move.
  platform::TempDir dir2("tidy-deep2");
  writeFile(dir2.Join("Bills/Invoices/2024/ACME Corp/acme.txt"), inv);
  // The file already sits at its own vendor and year folder, so the deep scan counts it but plans
  // neither a move nor a group.
  auto deep = BuildTidyPlan(dir2.path(), true, "", "", "");
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->Moves.empty());
  EXPECT_TRUE(deep->GroupCounts.empty());
  EXPECT_EQ(deep->FileCount, 1);
}

// ---- the model step ----

TEST(TidyModel, LocalAddressesOnly) {
  for (const char* ok :
       {"http://localhost:1234", "http://127.0.0.1:1234/", "http://[::1]:8080", " http://localhost "}) {
    EXPECT_TRUE(isLocalModelURL(ok)) << ok;
  }
  // Rejected: no scheme, another host, a host that only begins with localhost, localhost used as
  // userinfo before another host, another 127.x address, an empty string and a non-numeric port.
  for (const char* bad : {"localhost:1234", "http://example.com", "http://localhost.evil.com:1",
                          "http://localhost@evil.com/", "http://127.0.0.2:1", "", "http://localhost:abc"}) {
    EXPECT_FALSE(isLocalModelURL(bad)) << bad;
  }
}

TEST(TidyModel, TopicPickedByTheModel) {
  platform::TempDir dir("tidy-model");
  writeFile(dir.Join("ledger.txt"), "Household notes\nA few lines about the year.\n");
  writeFile(dir.Join("zebra.txt"), "Zoo notes\nAnimals seen on Sunday.\n");
  // The answer is wrapped in quotes and ends with a full stop, so the planner must strip both to
  // match "Taxes".
  FakeModel model("\"Taxes.\"");
  // A trailing slash on the base URL must not produce a double slash in the request path.
  auto plan = BuildTidyPlan(dir.path(), false, "", model.url() + "/", "");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Moves.size(), 2u);
  EXPECT_EQ(plan->Moves[0].To, dir.Join("Documents/Taxes/ledger.txt"));
  EXPECT_EQ(plan->Moves[0].Reason, "document (topic picked by your local model)");
  EXPECT_EQ(plan->ModelTopicHits, (std::vector<std::string>{"ledger.txt", "zebra.txt"}));
  EXPECT_EQ(plan->GroupCounts, (std::map<std::string, int64_t>{{"Documents/Taxes", 2}}));
  EXPECT_EQ(plan->HowDecided.at("Documents/Taxes"), "topic picked by your local model");
  // lastBody holds the last request, which is for zebra.txt because files are asked in listing
  // order.
  auto body = platform::json::Parse(model.lastBody());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "local");
  // The prompt lists the topics in sorted order and names Documents as the answer when none fit.
  EXPECT_EQ((*body)["messages"][0]["content"],
            "Pick exactly one folder topic for this file from this list: AI, Insurance, Manuals, Networking, "
            "Programming, Security, Taxes, or answer Documents if none fit. Reply with only the topic name.\n"
            "File: zebra.txt");

  // A lower-case "documents" answer is taken as the Documents fallback, so nothing counts as a
  // model hit.
  FakeModel stays("documents");
  auto plan2 = BuildTidyPlan(dir.path(), false, "", stays.url(), "");
  ASSERT_TRUE(plan2);
  EXPECT_EQ(plan2->Moves[0].To, dir.Join("Documents/ledger.txt"));
  EXPECT_TRUE(plan2->ModelTopicHits.empty());
  // Both files were still asked, one request each.
  EXPECT_EQ(stays.requests(), 2);

  // The IPv6 loopback works the same, where the system has one.
  FakeModel six("Insurance", "::1");
  // ok() is false where the system cannot bind the IPv6 loopback, and then this part is skipped.
  if (six.ok()) {
    auto plan6 = BuildTidyPlan(dir.path(), false, "", six.url(), "");
    ASSERT_TRUE(plan6);
    EXPECT_EQ(plan6->Moves[0].To, dir.Join("Documents/Insurance/ledger.txt"));
  }

  // An address without a scheme is never asked.
  FakeModel unused("Taxes");
  auto plan3 = BuildTidyPlan(dir.path(), false, "",
                             "127.0.0.1:" + unused.url().substr(unused.url().rfind(':') + 1), "");
  ASSERT_TRUE(plan3);
  EXPECT_EQ(unused.requests(), 0);
}

TEST(TidyModel, ServerDownWarnsOnce) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, leaving a port where nothing should
    // listen.
    FakeModel gone("x");
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  platform::TempDir dir("tidy-down");
  writeFile(dir.Join("a.txt"), "Zoo notes\nAnimals.\n");
  writeFile(dir.Join("b.txt"), "Garden notes\nPlants.\n");
  testing::internal::CaptureStderr();
  // Two separate plan builds against the dead port share one capture, so the check below proves
  // the warning is remembered across calls, not only within one.
  auto p1 = BuildTidyPlan(dir.path(), false, "", "http://127.0.0.1:" + std::to_string(port), "");
  auto p2 = BuildTidyPlan(dir.path(), false, "", "http://127.0.0.1:" + std::to_string(port), "");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p1);
  ASSERT_TRUE(p2);
  // The plan still succeeds, falling back to the keyword rules, and the zoo note lands in
  // Documents.
  EXPECT_EQ(p1->Moves[0].To, dir.Join("Documents/a.txt"));
  const std::string head = "tidy: local model did not answer (";
  size_t first = err.find(head);
  ASSERT_NE(first, std::string::npos) << err;
  // Searching again from just after the first match finds nothing, so the warning appeared exactly
  // once.
  EXPECT_EQ(err.find(head, first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("); using keyword rules only\n"), std::string::npos) << err;
}

// A Markdown export and its picture folder stay together: neither the Markdown file nor a
// picture of it is planned away, flat or deep; a Markdown file without pictures moves as any.
TEST(TidyPlan, AMarkdownExportAndItsPicturesStayTogether) {
  platform::TempDir dir("tidy-md");
  const std::string root = dir.Join("docs");
  // The image link points into report_images, which ties the Markdown file to that picture folder.
  const std::string text =
      "# Garden notes\n\nThe garden soil needs compost before the plants go in; the garden plant list.\n"
      "![chart](report_images/page-001-img-1.png)\n";
  writeFile(root + "/report.md", text);
  writeFile(root + "/report_images/page-001-img-1.png", "not really a picture");
  writeFile(root + "/report_images/page-002-img-1.txt", "Garden notes on a picture page.");
  writeFile(root + "/loose.md", "# Loose\n\nA note about programming in C++ and the compiler's code.\n");
  for (bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "flat");
    auto plan = BuildTidyPlan(root, deep, "", "", "");
    ASSERT_TRUE(plan) << plan.error().message();
    for (const auto& mv : plan->Moves) {
      // No move may start from the report or its picture folder, in either mode.
      EXPECT_EQ(mv.From.find("report"), std::string::npos) << mv.From << " -> " << mv.To;
    }
    // The flat scan lists only report.md as kept together; the deep scan also lists both files of
    // the picture folder, including the text page.
    std::vector<std::string> together = {"report.md"};
    if (deep) {
      together.push_back("report_images/page-001-img-1.png");
      together.push_back("report_images/page-002-img-1.txt");
    }
    EXPECT_EQ(plan->KeptTogether, together);
    EXPECT_NE(FormatTidyPlanText(*plan).find("Left in place (Markdown with its pictures)"),
              std::string::npos);
    // loose.md has no picture folder, so it is the one move.
    ASSERT_EQ(plan->Moves.size(), 1u);
    EXPECT_EQ(plan->Moves[0].From, root + "/loose.md");
  }
}

// A vendor the parse itself marks for review is an unknown vendor for the folder and the name.
TEST(TidyPlan, AVendorMarkedForReviewIsUnknown) {
  documentParseOutput rec;
  // An empty parse output does not mark the vendor for review.
  EXPECT_FALSE(internal::vendorNeedsReview(rec));
  // Listing "vendor" among the ambiguous keys marks it, whatever else is listed.
  rec.ambiguous_keys = {"date", "vendor"};
  EXPECT_TRUE(internal::vendorNeedsReview(rec));
  rec.ambiguous_keys.clear();
  // With only the total entity the vendor is not marked; adding this vendor entity marks it.
  docpipeline::ResolvedEntity total{"total", "4.00", 0.9, {}, true},
      vendor{"vendor", "TAMAN DAYA,", 0.4, {}, true};
  rec.entities = {total};
  EXPECT_FALSE(internal::vendorNeedsReview(rec));
  rec.entities.push_back(vendor);
  EXPECT_TRUE(internal::vendorNeedsReview(rec));
  documentParseOutput warned;
  // A warning about the vendor field also marks it for review.
  warned.warnings = {"field \"vendor\" has 8 distinct candidates, none clear (e.g. \"TAMAN DAYA,\")"};
  EXPECT_TRUE(internal::vendorNeedsReview(warned));
  // Without the vendor the plan names an unknown vendor's folder and leaves it out of the name.
  std::map<std::string, std::string> fields = {{"document_type", "invoice"}, {"date", "2018-12-25"}};
  ledger::VendorNames names;
  auto dest = destinationSubfolder("/r", "invoice", fields, "", defaultTopicRules(), &names);
  EXPECT_EQ(dest.folder, "/r/Bills/Invoices/2018/Unknown vendor");
  // The name drops the vendor part but keeps the date and type.
  EXPECT_EQ(suggestContentName(fields, "invoice", "IMG_1.jpg"), "2018-12-25 invoice.jpg");
}

// A parse handed over by the caller for a file's content is taken instead of reading the file.
TEST(TidyPlan, AParseHandedOverIsTaken) {
  platform::TempDir dir("tidy-reuse");
  writeFile(dir.Join("scan.txt"), "Dear Jane,\nthank you for the letter.\n");
  int asked = 0;
  // The callback returns nullptr for files it has no parse for, and a parse for scan.txt that
  // calls it an invoice, although the file itself reads as a letter.
  TidyParseReuse reuse = [&](const std::string& path) -> std::shared_ptr<const documentParseOutput> {
    asked++;
    if (platform::BaseName(path) != "scan.txt") return nullptr;
    auto rec = std::make_shared<documentParseOutput>();
    rec->status = "ok";
    rec->raw_text = "Acme Corp invoice";
    rec->fields = {{"document_type", "invoice"}, {"vendor", "Acme Corp"}, {"date", "2024-03-15"}};
    return rec;
  };
  // The last argument is a pointer to the reuse callback; with it the planner asks before reading
  // each file.
  auto plan = BuildTidyPlan(dir.path(), false, "", "", "", nullptr, &reuse);
  ASSERT_TRUE(plan) << plan.error().message();
  // One file in the folder, so exactly one request for a parse.
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(plan->Moves.size(), 1u);
  // The destination follows the handed-over fields, which proves the file's own letter text was
  // not used.
  EXPECT_EQ(plan->Moves[0].To, dir.Join("Bills/Invoices/2024/Acme Corp/2024-03-15 Acme Corp invoice.txt"));
}

}  // namespace
}  // namespace tools::filing
