#include "internal/tools/agent/command_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools::agent {
namespace {

// rm's options as GNU rm reads them: a long option by any prefix that names it alone, short
// options in clusters, before or after the operands, up to "--".
TEST(RmIsRecursive, ReadsOptionsAsGnuRm) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {{"-r", "x"}, true},
      {{"-R", "x"}, true},
      {{"--recursive", "x"}, true},
      {{"--recu", "--forc", "x"}, true},
      {{"--r", "x"}, true},
      {{"-fr", "x"}, true},
      {{"-vfR", "x"}, true},
      {{"x", "-r"}, true},
      {{"-f", "x"}, false},
      {{"--force", "x"}, false},
      {{"--", "-r"}, false},
      {{"-", "x"}, false},
      {{"--recursive=yes", "x"}, false},  // rm refuses the value and deletes nothing
      {{"--re=1"}, false},
      {{"--d", "x"}, false},
      {{"--dir", "x"}, false},
      {{"--v", "x"}, false},  // ambiguous: verbose or version
      {{"-d", "-f", "x"}, false},
      {{"x"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(internal::rmIsRecursive(c.args), c.want) << shown;
  }
}

// The words as /bin/sh splits and unquotes them.
TEST(ShellWords, SplitsAndUnquotesAsTheShell) {
  struct Case {
    const char* command;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"rm  -r\tvictim", {"rm", "-r", "victim"}},
      {"r''m -r", {"rm", "-r"}},
      {"\\rm x", {"rm", "x"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"\"a\\\"b\" \"a\\xb\"", {"a\"b", "a\\xb"}},
      {"echo a#b # rm -r x", {"echo", "a#b"}},
      {"x'' ''", {"x", ""}},
  };
  for (const Case& c : cases) {
    auto words = internal::shellWords(c.command);
    ASSERT_TRUE(words) << c.command;
    std::vector<std::string> got;
    for (const auto& w : *words) got.push_back(w.text);
    EXPECT_EQ(got, c.want) << c.command;
  }
  EXPECT_FALSE(internal::shellWords("echo 'open"));
  EXPECT_FALSE(internal::shellWords("echo \"open"));
  auto quoted = internal::shellWords("'!' !");
  ASSERT_TRUE(quoted);
  EXPECT_TRUE((*quoted)[0].quoted);
  EXPECT_FALSE((*quoted)[1].quoted);
}

}  // namespace
}  // namespace tools::agent
