// Every command's runner. Each takes the rearranged arguments (the command word not included)
// and returns the process exit code: 0 success, 1 failure, 2 usage error.
#pragma once

#include <string>
#include <vector>

namespace vasquil {

using Args = std::vector<std::string>;

int runUI(const Args& args);
int runWelcome();  // the program started without a command
int runServe(const Args& args);
int runParse(const Args& args);
int runHeal(const Args& args);
int runText(const Args& args);
int runBatch(const Args& args);
int runCheck(const Args& args);
int runMarkdown(const Args& args);
int runSkill(const Args& args);
int runTrain(const Args& args);
int runTaxpack(const Args& args);
int runBudget(const Args& args);
int runTidy(const Args& args);
int runWatch(const Args& args);
int runForm(const Args& args);

}  // namespace vasquil
