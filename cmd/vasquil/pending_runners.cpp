// Commands this build does not carry yet: each says so on standard error and fails.
#include <cstdio>

#include "cmd/vasquil/runners.h"

namespace vasquil {
namespace {

int notAvailable(const char* command) {
  std::fprintf(stderr, "vasquil %s: this command is not available in this build yet\n", command);
  return 1;
}

}  // namespace

int runMarkdown(const Args&) { return notAvailable("markdown"); }
int runSkill(const Args&) { return notAvailable("skill"); }
int runTrain(const Args&) { return notAvailable("train"); }
int runBudget(const Args&) { return notAvailable("budget"); }
int runTidy(const Args&) { return notAvailable("tidy"); }
int runWatch(const Args&) { return notAvailable("watch"); }
int runForm(const Args&) { return notAvailable("form"); }

}  // namespace vasquil
