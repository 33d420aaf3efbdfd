// The watch state file: where it lives, what a missing, empty or broken file loads as, and
// that the first sighting of a content is kept.
#include "internal/tools/filing/watch_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/base/startup.h"

namespace tools::filing {
namespace {

class WatchStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("deeper/still/state.json");
    setenv("CORVALEN_WATCH_STATE_FILE", ("  " + path_ + " ").c_str(), 1);
  }
  void TearDown() override { unsetenv("CORVALEN_WATCH_STATE_FILE"); }

  platform::TempDir dir_{"watch-state"};
  std::string path_;
};

TEST_F(WatchStateTest, MissingFileThenFirstSave) {
  EXPECT_EQ(watchStateJSONPath(), path_);
  auto st = loadWatchState("/inbox");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Folder, "/inbox");
  EXPECT_TRUE(st->ByHash.empty());

  st->remember("abc", "a.pdf");
  std::string first = st->ByHash["abc"].FirstSeen;
  st->remember("abc", "b.pdf");
  EXPECT_EQ(st->ByHash["abc"].FirstFile, "a.pdf");
  EXPECT_EQ(st->ByHash["abc"].FirstSeen, first);
  ASSERT_TRUE(saveWatchState(&*st).ok());  // the folders are created
  ASSERT_TRUE(saveWatchState(nullptr).ok());

  auto text = platform::ReadFile(path_);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      "{\n  \"folder\": \"/inbox\",\n  \"by_hash\": {\n    \"abc\": {\n      \"first_file\": \"a.pdf\",\n"
      "      \"first_seen\": \"" +
          first + "\"\n    }\n  }\n}\n");
  auto again = loadWatchState("/elsewhere");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Folder, "/inbox");
  EXPECT_EQ(again->ByHash["abc"].FirstFile, "a.pdf");
}

TEST_F(WatchStateTest, EmptyAndBrokenFiles) {
  ASSERT_TRUE(platform::MkdirAll(platform::DirName(path_)).ok());
  ASSERT_TRUE(platform::WriteFile(path_, "{}").ok());
  auto st = loadWatchState("/inbox");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Folder, "/inbox");
  EXPECT_TRUE(st->ByHash.empty());

  for (const char* bad : {"{not json", "", "[1]", "{\"by_hash\": 3}", "{\"folder\": 1}"}) {
    ASSERT_TRUE(platform::WriteFile(path_, bad).ok());
    auto r = loadWatchState("/inbox");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("watch state: ", 0), 0u) << r.error().message();
  }
  // A part of the wrong kind names the member and what it must be.
  const std::vector<std::pair<std::string, std::string>> wrongKinds = {
      {"[1]", "watch state: json: the file must be an object, not an array"},
      {"{\"folder\": 1}", "watch state: json: \"folder\" must be a text, not a number"},
      {"{\"by_hash\": 3}",
       "watch state: json: \"by_hash\" must be an object that maps file hashes to records, not a number"},
      {"{\"by_hash\": {\"abc\": []}}",
       "watch state: json: each record in \"by_hash\" must be an object, not an array"},
      {"{\"by_hash\": {\"abc\": {\"first_seen\": true}}}",
       "watch state: json: \"first_seen\" of a record must be a text, not a boolean"},
  };
  for (const auto& [text, want] : wrongKinds) {
    ASSERT_TRUE(platform::WriteFile(path_, text).ok());
    auto r = loadWatchState("/inbox");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), want) << text;
  }
}

// What a state holds, as one line.
std::string summary(const watchProcessedState& st) {
  std::string out = st.Folder;
  for (const auto& [h, r] : st.ByHash) {
    out += "|" + h + ":" + r.FirstFile + ":" + r.FirstSeen + ":" + r.Path + ":" + std::to_string(r.Size) +
           (r.Incomplete ? ":incomplete" : "") + (r.NotFiled.empty() ? "" : ":" + r.NotFiled);
  }
  return out;
}

// The state as the watch writes it is read in one pass; whatever else a file holds (members in
// other letter case, named twice, unknown members, nulls, whole numbers written with a point,
// bytes that are not UTF-8) reads as the general reader reads it. Either way the records are
// found by the path they were read from.
TEST_F(WatchStateTest, EveryFormOfTheFileReadsTheSame) {
  ASSERT_TRUE(platform::MkdirAll(platform::DirName(path_)).ok());
  const std::string rec =
      R"("aa": {"first_file": "a.pdf", "first_seen": "2024-01-02T03:04:05Z", "path": "/in/a.pdf", "size": 12})";
  const std::string want = "/in|aa:a.pdf:2024-01-02T03:04:05Z:/in/a.pdf:12";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"{\"folder\": \"/in\", \"by_hash\": {" + rec + "}}", want},
      {"{\"by_hash\": {" + rec + "}, \"folder\": \"/in\", \"extra\": {\"x\": [1, {\"y\": 2}]}}", want},
      {"{\"folder\": \"/in\", \"by_hash\": {\"aa\": {\"first_file\": \"a.pdf\", \"first_seen\": "
       "\"2024-01-02T03:04:05Z\", \"path\": \"/in/a.pdf\", \"size\": 12.0, \"note\": [true], "
       "\"not_filed\": null}}}",
       want},
      {"{\"Folder\": \"/in\", \"by_hash\": {" + rec + "}}", want},  // another letter case
      {"{\"folder\": \"/old\", \"folder\": \"/in\", \"by_hash\": {" + rec + "}}", want},  // named twice
      {"{\"folder\": \"/in\", \"by_hash\": {\"aa\": {\"first_file\": \"x.pdf\"}, " + rec + "}}", want},
      {"{\"folder\": null, \"by_hash\": {\"bb\": null, " + rec + "}}",
       "/root|aa:a.pdf:2024-01-02T03:04:05Z:/in/a.pdf:12|bb::::0"},
      {"{\"folder\": \"/in\", \"by_hash\": {\"aa\": {\"first_file\": \"\xff.pdf\", \"incomplete\": true}}}",
       "/in|aa:\xef\xbf\xbd.pdf:::0:incomplete"},
      {"null", "/root"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::WriteFile(path_, c.text).ok());
    auto st = loadWatchState("/root");
    ASSERT_TRUE(st.ok()) << c.text << ": " << st.error().message();
    EXPECT_EQ(summary(*st), c.want) << c.text;
    if (st->ByHash.count("aa") != 0 && !st->ByHash["aa"].Path.empty()) {
      EXPECT_EQ(st->hashesReadAt("/in/a.pdf"), std::vector<std::string>{"aa"}) << c.text;
    }
  }

  // The index follows a record whose path changes, and a second content read from one path.
  watchProcessedState st;
  st.ByHash["aa"].Path = "/in/a.pdf";
  st.notePath("aa", "/in/a.pdf");
  st.ByHash["cc"].Path = "/in/a.pdf";
  st.notePath("cc", "/in/a.pdf");
  EXPECT_EQ(st.hashesReadAt("/in/a.pdf"), (std::vector<std::string>{"aa", "cc"}));
  st.ByHash["aa"].Path = "/in/b.pdf";
  st.notePath("aa", "/in/b.pdf");
  st.ByHash.erase("cc");
  EXPECT_TRUE(st.hashesReadAt("/in/a.pdf").empty());
  EXPECT_EQ(st.hashesReadAt("/in/b.pdf"), std::vector<std::string>{"aa"});
}

TEST(WatchStatePath, DefaultsIntoTheWorkspaceRoot) {
  unsetenv("CORVALEN_WATCH_STATE_FILE");
  EXPECT_EQ(watchStateJSONPath(), base::workspaceRoot() + "/watch-processed.json");
}

}  // namespace
}  // namespace tools::filing
