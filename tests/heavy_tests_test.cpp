// The weights in tests/heavy_tests.cmake name tests that exist. ctest passes over a name that is
// no test (the file is read in every test folder, where most names are not tests), so a test
// renamed or removed would leave its weight behind unseen, and the test that took its name would
// run without it. Every name there must be declared by a TEST, TEST_F or TEST_P of the tree.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = CORVALEN_SOURCE_DIR;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The test names of every set_tests_properties(... PROPERTIES ...) in a CMake text ("#" starts
// a comment).
std::vector<std::string> heavyNames(const std::string& text) {
  std::string code;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) code += line.substr(0, line.find('#')) + "\n";
  std::vector<std::string> names;
  const std::string open = "set_tests_properties(";
  for (size_t at = code.find(open); at != std::string::npos; at = code.find(open, at)) {
    at += open.size();
    const size_t end = code.find("PROPERTIES", at);
    std::istringstream words(code.substr(at, end == std::string::npos ? std::string::npos : end - at));
    for (std::string w; words >> w;) names.push_back(w);
  }
  return names;
}

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The "Suite.Name" of every TEST, TEST_F and TEST_P in a C++ text.
std::set<std::string> declaredTests(std::string_view text) {
  std::set<std::string> out;
  auto skipSpace = [&](size_t i) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    return i;
  };
  auto ident = [&](size_t* i) {
    size_t start = *i;
    while (*i < text.size() && identChar(text[*i])) (*i)++;
    return std::string(text.substr(start, *i - start));
  };
  for (size_t at = text.find("TEST"); at != std::string_view::npos; at = text.find("TEST", at + 4)) {
    if (at > 0 && identChar(text[at - 1])) continue;
    size_t i = at + 4;
    if (text.substr(i, 2) == "_F" || text.substr(i, 2) == "_P") i += 2;
    i = skipSpace(i);
    if (i >= text.size() || text[i] != '(') continue;
    i = skipSpace(i + 1);
    const std::string suite = ident(&i);
    i = skipSpace(i);
    if (suite.empty() || i >= text.size() || text[i] != ',') continue;
    i = skipSpace(i + 1);
    const std::string name = ident(&i);
    i = skipSpace(i);
    if (name.empty() || i >= text.size() || text[i] != ')') continue;
    out.insert(suite + "." + name);
  }
  return out;
}

// Every test declared in the tree's test programs (fixture trees and build folders left out).
std::set<std::string> testsOfTheTree() {
  std::set<std::string> all;
  for (auto it = fs::recursive_directory_iterator(kRoot); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (name == "testdata" || name == "node_modules" || name.rfind("build", 0) == 0 || name[0] == '.')
        it.disable_recursion_pending();
      continue;
    }
    if (name.size() > 9 && name.compare(name.size() - 9, 9, "_test.cpp") == 0 && it->is_regular_file()) {
      for (const auto& t : declaredTests(readFile(it->path()))) all.insert(t);
    }
  }
  return all;
}

TEST(HeavyTests, EveryNameIsATestThatExists) {
  const std::vector<std::string> names = heavyNames(readFile(kRoot / "tests/heavy_tests.cmake"));
  ASSERT_FALSE(names.empty()) << "no names read from tests/heavy_tests.cmake";
  const std::set<std::string> tests = testsOfTheTree();
  for (const auto& n : names) EXPECT_TRUE(tests.count(n)) << n << " is no test of the tree";
}

// The readers over small texts: a stale name is one no declaration has; comments, spacing and
// the three declaring macros are read as the files write them.
TEST(HeavyTests, TheReadersSeeNamesAndDeclarations) {
  const std::string cmake =
      "# Suite.Commented\n"
      "set_tests_properties(\n  Disk.Slow  # a reason\n  Gone.Renamed\n  PROPERTIES TIMEOUT 1800)\n"
      "set_tests_properties(Pool.Wide PROPERTIES PROCESSORS 4)\n";
  EXPECT_EQ(heavyNames(cmake), (std::vector<std::string>{"Disk.Slow", "Gone.Renamed", "Pool.Wide"}));
  const std::string cpp =
      "TEST(Disk, Slow) {}\nTEST_F( Pool ,\n Wide ) {}\nTEST_P(Param, Case) {}\n"
      "MY_TEST(Not, This) {}\nTESTS(Nor, This) {}\n";
  EXPECT_EQ(declaredTests(cpp), (std::set<std::string>{"Disk.Slow", "Param.Case", "Pool.Wide"}));
  std::vector<std::string> stale;
  for (const auto& n : heavyNames(cmake))
    if (!declaredTests(cpp).count(n)) stale.push_back(n);
  EXPECT_EQ(stale, std::vector<std::string>{"Gone.Renamed"});
}

}  // namespace
