/*
 * Checks the argument rearrangement, the default output folder and the exact help text from
 * commands.h, the FlagSet parser, and the built program run through a shell. The FlagSet tests
 * capture everything it prints through SetOutput. An empty result from Parse means parsing went
 * on; a value is the exit code. runVasquil runs the program in a per-process temporary folder,
 * sends its streams to files there, reads them back and removes the folder.
 */
#include "cmd/vasquil/commands.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vasquil/flags.h"

namespace vasquil {
namespace {

using Strings = std::vector<std::string>;

// A value-taking flag takes the next word even when it starts with "-" ("-o -q"). "" and a bare
// "-" are positional, while "--" counts as a flag. A trailing value flag with nothing left stays
// alone. "---port" loses all its dashes and still takes "9". "-raw" takes no value, so "medical"
// stays positional and moves after it.
TEST(TidyArgs, RearrangesFlagsAheadOfPaths) {
  struct Case {
    Strings in;
    Strings want;
  };
  const Case cases[] = {
      {{"a.pdf", "-o", "out.json", "--raw"}, {"-o", "out.json", "--raw", "a.pdf"}},
      {{"-o", "-q", "a.pdf"}, {"-o", "-q", "a.pdf"}},  // the value flag takes "-q" along
      {{"a", "-q", "b"}, {"a", "b"}},
      {{"--quiet", "x"}, {"x"}},
      {{"--pack=medical", "a"}, {"--pack=medical", "a"}},
      {{"a", "-pack", "medical"}, {"-pack", "medical", "a"}},
      {{"-raw", "medical"}, {"-raw", "medical"}},
      {{"medical", "-raw"}, {"-raw", "medical"}},
      {{"-", "-x"}, {"-x", "-"}},
      {{"", "--"}, {"--", ""}},
      {{"b", "--out-dir", "o", "--format"}, {"--out-dir", "o", "--format", "b"}},  // nothing left to take
      {{"p", "---port", "9"}, {"---port", "9", "p"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tidyArgs(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(DefaultOutputDir, IsAbsoluteUnderWorkingFolder) {
  std::string d = defaultOutputDir();
  // The expected path is built from std::filesystem's current folder, so the working folder must
  // be readable.
  EXPECT_EQ(d, (std::filesystem::current_path() / "workspace" / "outputs").string());
}

TEST(HelpText, HoldsTheExactLines) {
  std::string h(HelpText());
  EXPECT_EQ(h.rfind("Corvalen \xE2\x80\x94 reads receipts", 0), 0u);
  EXPECT_NE(h.find("  budget  Bank statements \xE2\x86\x92 monthly budget by category (read-only).\n"),
            std::string::npos);
  EXPECT_NE(h.find("  (On Windows, write paths the Windows way: \"C:\\jobs\\upload.pdf\")\n"),
            std::string::npos);
  EXPECT_NE(h.find("  vasquil parse -q file.pdf          # quiet"), std::string::npos);
  // 74 is the last line's length: 21 spaces, 52 characters of text and the line feed.
  EXPECT_EQ(h.substr(h.size() - 74),
            "                     (Linux example: /usr/share/tesseract-ocr/5/tessdata)\n");
  int lines = 0;
  for (char c : h) lines += c == '\n';
  EXPECT_EQ(lines, 38);
}

// An empty code means Parse returned without an exit code.
struct FlagRun {
  std::optional<int> code;
  std::string out;
};

FlagRun parseWith(FlagSet& fs, const Strings& args) {
  FlagRun r;
  fs.SetOutput([&](std::string_view s) { r.out += s; });
  r.code = fs.Parse(args);
  return r;
}

TEST(FlagSet, ParsesValuesAndBooleans) {
  FlagSet fs("parse");
  std::string* o = fs.String("o", "", "write the JSON here");
  bool* raw = fs.Bool("raw", false, "include raw text");
  int64_t* port = fs.Int("port", 8765, "port");
  // "0x10" reads as 16. Parsing stops at the first positional word, so "-later" stays an argument.
  auto r = parseWith(fs, {"--o=x.json", "-raw", "--port", "0x10", "a.pdf", "-later"});
  EXPECT_FALSE(r.code.has_value());
  EXPECT_EQ(*o, "x.json");
  EXPECT_TRUE(*raw);
  EXPECT_EQ(*port, 16);
  EXPECT_EQ(fs.Args(), (Strings{"a.pdf", "-later"}));
  EXPECT_TRUE(fs.IsSet("raw"));

  FlagSet fs2("x");
  bool* b = fs2.Bool("deep", true, "");
  // "-deep=false" turns a true default off. "--" ends the flags, so "-p" is positional.
  EXPECT_FALSE(parseWith(fs2, {"-deep=false", "--", "-p"}).code.has_value());
  EXPECT_FALSE(*b);
  EXPECT_EQ(fs2.Args(), (Strings{"-p"}));
}

TEST(FlagSet, ErrorsPrintTheLineAndUsageAndGiveTwo) {
  auto make = [](FlagSet& fs) {
    fs.String("o", "", "write the JSON to this file");
    fs.Bool("raw", false, "include the raw text");
    fs.Int("port", 8765, "port to listen on");
    fs.String("pack", "medical", "field pack");
  };
  // Flags are listed by name. A default is shown only for 8765 and "medical" here, not for the
  // empty string or false.
  const std::string usage =
      "Usage of parse:\n"
      "  -o string\n    \twrite the JSON to this file\n"
      "  -pack string\n    \tfield pack (default \"medical\")\n"
      "  -port int\n    \tport to listen on (default 8765)\n"
      "  -raw\n    \tinclude the raw text\n";
  struct Case {
    Strings args;
    std::string first;  // the error line, empty for -h
  };
  // -h and -help print the usage with no error line and still give 2.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"-o"}, "flag needs an argument: -o\n"},
  };
  for (const auto& c : cases) {
    FlagSet fs("parse");
    make(fs);
    auto r = parseWith(fs, c.args);
    ASSERT_TRUE(r.code.has_value()) << c.args[0];
    EXPECT_EQ(*r.code, 2);
    EXPECT_EQ(r.out, c.first + usage) << c.args[0];
  }
}

// A value that does not parse is one line that names the flag and what it takes: the flag is
// known, so the usage of every other flag is not printed.
TEST(FlagSet, ABadValueIsOneLine) {
  // An overflowing number is "too large" rather than "not one", and the message writes the flag
  // with two dashes even when it was given with one.
  const std::pair<Strings, std::string> cases[] = {
      {{"--port", "abc"},
       "parse: --port takes a whole number, and \"abc\" is not one; vasquil parse -h lists its flags\n"},
      {{"--port=99999999999999999999"},
       "parse: --port takes a whole number, and \"99999999999999999999\" is too large; vasquil parse -h "
       "lists its "
       "flags\n"},
      {{"-raw=maybe"},
       "parse: --raw takes true or false, and \"maybe\" is neither; vasquil parse -h lists its flags\n"},
  };
  for (const auto& [args, line] : cases) {
    FlagSet fs("parse");
    fs.Bool("raw", false, "include the raw text");
    fs.Int("port", 8765, "port to listen on");
    auto r = parseWith(fs, args);
    ASSERT_TRUE(r.code.has_value()) << args[0];
    EXPECT_EQ(*r.code, 2);
    EXPECT_EQ(r.out, line) << args[0];
  }
}

// Runs the built program and captures its streams.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// args are spliced into the shell line unquoted, so a caller quotes words itself. A run that does
// not exit normally yields -1.
ProgramRun runVasquil(const std::string& args) {
  namespace fs = std::filesystem;
  const std::string exe = std::string(CORVALEN_BINARY_DIR) + "/cmd/vasquil/vasquil";
  fs::path dir = fs::temp_directory_path() / ("corvalen-cmdtest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string outp = (dir / "out").string(), errp = (dir / "err").string();
  std::string cmd = "cd '" + dir.string() + "' && CORVALEN_NO_OPEN_BROWSER=1 '" + exe + "' " + args + " >'" +
                    outp + "' 2>'" + errp + "' </dev/null";
  ProgramRun r;
  int st = std::system(cmd.c_str());
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  r.out = slurp(outp);
  r.err = slurp(errp);
  fs::remove_all(dir);
  return r;
}

TEST(Program, HelpWordsPrintTheHelpText) {
  // The command word is lowercased before matching, so every case of "help" works.
  for (const char* w : {"help", "HELP", "--help", "-h", "Help"}) {
    auto r = runVasquil(w);
    EXPECT_EQ(r.code, 0) << w;
    EXPECT_EQ(r.out, HelpText()) << w;
    EXPECT_EQ(r.err, "") << w;
  }
}

TEST(Program, UnknownCommandsExitTwo) {
  auto r = runVasquil("frob");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unknown command \"frob\"\n\n" + std::string(HelpText()));

  // "-q" sets quiet but is not skipped as the command word, so it is reported as the unknown
  // command.
  r = runVasquil("-q parse a.pdf");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "unknown command \"-q\"\n\n" + std::string(HelpText()));

  // The shell passes FR"OB. The word is lowercased and quoted with its inner quote escaped, and
  // the first 26 bytes are the message up to the help text.
  r = runVasquil("'FR\"OB'");
  EXPECT_EQ(r.err.substr(0, 26), "unknown command \"fr\\\"ob\"\n\n");
}

}  // namespace
}  // namespace vasquil
