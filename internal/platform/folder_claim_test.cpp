/*
 * Tests the folder claim from both sides: a holder in this process blocks every second claim until
 * it is dropped, and a holder in a forked child blocks the parent until the child is killed.
 * WhoClaimsFolder is checked against the known holder's process id each time.
 */
#include "internal/platform/folder_claim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace platform {
namespace {

TEST(FolderClaim, OneHolderAtATimeUntilItGoes) {
  TempDir dir("claim");
  ASSERT_TRUE(MkdirAll(dir.Join("inbox")));
  std::optional<FolderClaim> first;
  {
    auto c = ClaimFolder(dir.Join("inbox"));
    ASSERT_TRUE(c) << c.error().message();
    // The claim is moved out of the Result into an optional so it outlives this block and can be
    // dropped at a chosen point with reset.
    first.emplace(std::move(*c));
  }
  // A second claim conflicts, in the same process too and under another name of the folder.
  for (const std::string& name : {dir.Join("inbox"), dir.Join("inbox/.")}) {
    auto second = ClaimFolder(name);
    ASSERT_FALSE(second) << name;
    EXPECT_TRUE(Is(second.error(), ErrorKind::kClaimed)) << second.error().message();
  }
  EXPECT_EQ(WhoClaimsFolder(dir.Join("inbox")).pid, ::getpid());
  first.reset();
  EXPECT_TRUE(ClaimFolder(dir.Join("inbox")));

  auto missing = ClaimFolder(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Is(missing.error(), ErrorKind::kClaimed));
}

// A holder killed outright leaves no claim behind: the kernel drops it with the process.
TEST(FolderClaim, AKilledHolderLeavesNoClaim) {
  TempDir dir("claim");
  int ready[2];
  // The pipe makes the parent wait until the child has tried its claim, so the parent never probes
  // before the lock exists.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = ClaimFolder(dir.path());
    char ok = c ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');
  auto held = ClaimFolder(dir.path());
  ASSERT_FALSE(held);
  FolderClaimHolder who = WhoClaimsFolder(dir.path());
  EXPECT_EQ(who.pid, child);
  EXPECT_FALSE(who.command.empty());
  ::kill(child, SIGKILL);
  int status = 0;
  // Reaping the child makes sure the process, and its lock with it, is gone before the last claim
  // is tried.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ClaimFolder(dir.path()));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace platform
