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

TEST(WatchStatePath, DefaultsIntoTheWorkspaceRoot) {
  unsetenv("CORVALEN_WATCH_STATE_FILE");
  EXPECT_EQ(watchStateJSONPath(), base::workspaceRoot() + "/watch-processed.json");
}

}  // namespace
}  // namespace tools::filing
