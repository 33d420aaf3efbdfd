// The tool card of running services: two services of one user each stay findable through it,
// whichever stops first. Runs the built program.
#include "cmd/vasquil/toolcard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testsupport::ReadAll;

class ToolCard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("home"));
    fs::create_directories(dir_.Join("work"));
  }

  // Starts `vasquil serve --port 0` in `child` and waits for its port.
  int start(testsupport::Child& child, const std::string& errName) {
    auto env =
        testsupport::EnvWithout({"HOME=", "LOCALAPPDATA=", "CORVALEN_NO_OPEN_BROWSER=", "CORVALEN_PACKS="});
    env.push_back("HOME=" + dir_.Join("home"));
    env.push_back("CORVALEN_NO_OPEN_BROWSER=1");
    child.Start({testsupport::kVasquil, "serve", "--port", "0"}, dir_.Join("work"), env, "",
                dir_.Join(errName));
    return testsupport::WaitForServePort(child, dir_.Join(errName));
  }

  std::string registry() const { return dir_.Join("home") + "/.local/share/norvick-tools/registry"; }
  std::string card() const { return registry() + "/corvalen.json"; }

  // The pid the card names, once it names `pid` (bounded wait); 0 when there is no card.
  double waitForCardOf(pid_t pid) {
    double seen = 0;
    for (int i = 0; i < 400; i++) {
      auto v = json::Parse(ReadAll(card()));
      seen = v.ok() && v->is_object() && json::Field(*v, "pid") ? (*v)["pid"].get<double>() : 0;
      if (seen == static_cast<double>(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return seen;
  }

  platform::TempDir dir_{"toolcard"};
};

// The newer service stops first: the card goes back to the older one, which still runs; when
// that one stops too, no card is left.
TEST_F(ToolCard, EachRunningServiceStaysFindable) {
  testsupport::Child first, second;
  ASSERT_GT(start(first, "first.err"), 0) << ReadAll(dir_.Join("first.err"));
  ASSERT_EQ(waitForCardOf(first.pid()), static_cast<double>(first.pid()));
  const std::string firstCard = ReadAll(card());
  ASSERT_GT(start(second, "second.err"), 0) << ReadAll(dir_.Join("second.err"));
  ASSERT_EQ(waitForCardOf(second.pid()), static_cast<double>(second.pid()));

  ASSERT_EQ(kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(60)), 128 + SIGTERM);
  EXPECT_EQ(ReadAll(card()), firstCard);
  EXPECT_FALSE(first.Exited());  // the service the card names still runs

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.WaitExit(std::chrono::seconds(60)), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(card()));
}

// A service killed outright leaves its own card behind; it is never handed the card: the one
// still running gets it, and with none running the card goes.
TEST_F(ToolCard, AKilledServiceIsNotHandedTheCard) {
  testsupport::Child killed, running, last;
  ASSERT_GT(start(killed, "killed.err"), 0) << ReadAll(dir_.Join("killed.err"));
  ASSERT_EQ(waitForCardOf(killed.pid()), static_cast<double>(killed.pid()));
  ASSERT_GT(start(running, "running.err"), 0) << ReadAll(dir_.Join("running.err"));
  ASSERT_EQ(waitForCardOf(running.pid()), static_cast<double>(running.pid()));
  const std::string runningCard = ReadAll(card());
  ASSERT_GT(start(last, "last.err"), 0) << ReadAll(dir_.Join("last.err"));
  ASSERT_EQ(waitForCardOf(last.pid()), static_cast<double>(last.pid()));

  killed.Kill();  // no removal runs
  ASSERT_EQ(kill(last.pid(), SIGTERM), 0);
  EXPECT_EQ(last.WaitExit(std::chrono::seconds(60)), 128 + SIGTERM);
  EXPECT_EQ(ReadAll(card()), runningCard);

  ASSERT_EQ(kill(running.pid(), SIGTERM), 0);
  EXPECT_EQ(running.WaitExit(std::chrono::seconds(60)), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(card()));
}

}  // namespace
}  // namespace vasquil
