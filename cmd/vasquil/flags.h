// The flag convention every command follows: one or two dashes, the value after "=" or as the
// next argument, booleans by their name alone or "=true"/"=false". Parsing stops at the first
// positional word or at "--". Errors and the usage go to standard error, and the runner
// returns 2.
//
//   FlagSet fs("parse");
//   std::string* out = fs.String("o", "", "write JSON to this file");
//   bool* raw = fs.Bool("raw", false, "include the raw text");
//   if (auto code = fs.Parse(args)) return *code;   // 2 after an error, -h or -help
//   std::string path = fs.Arg(0);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vasquil {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag; the returned pointer stays valid as long as the set and holds the default
  // until Parse sets it.
  std::string* String(const std::string& name, std::string def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  // Parses the arguments. Nothing when parsing succeeded; otherwise the exit code (2) after the
  // error line (such as "flag provided but not defined: -bogus") and the usage were written; a
  // value that does not parse gets one line alone ("taxpack: --year takes a whole number, and
  // \"20x2\" is not one; vasquil taxpack -h lists its flags"). "-h" and "-help" write the usage
  // alone and also give 2.
  std::optional<int> Parse(const std::vector<std::string>& args);

  // The positional words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // The i-th positional word, empty when there are fewer.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of NAME:" and one entry per flag in name order.
  std::string Usage() const;
  const std::string& name() const { return name_; }

  // Where messages go (standard error unless replaced, as tests do).
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def;  // the default in text form
    std::string* s = nullptr;
    int64_t* i = nullptr;
    bool* b = nullptr;
  };
  bool fail(const std::string& line);
  // A value that does not parse: one line that names the flag and what it takes, without the usage.
  void badValue(const std::string& what) const;
  void write(std::string_view text) const;

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<bool> bools_;
  std::vector<std::string> args_;
  std::vector<std::string> set_;
  std::function<void(std::string_view)> out_;
};

}  // namespace vasquil
