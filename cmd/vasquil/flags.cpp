/*
 * Defines command-line flags whose values live in deques, so the pointers handed back stay valid
 * as more flags are added, and parses an argument vector into them. Each definer keeps the default
 * twice: as the live value and as text that Usage prints. Parse walks the arguments until the
 * first word that is not a flag, or until "--". It writes each value through the flag's pointer,
 * records the name for IsSet and keeps the remaining words as positionals. Messages go through
 * write to the SetOutput callback or to standard error; syntax and unknown-flag errors add the
 * usage, while bad values get one line.
 */
#include "cmd/vasquil/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/platform/strfmt.h"

namespace vasquil {
namespace {

// Whole-number syntax of the command line: optional sign, then decimal, 0x hex, 0o or leading-0
// octal, or 0b binary; underscores between digits are allowed only with a base prefix.
std::optional<int64_t> parseInt(std::string_view s, bool* range) {
  *range = false;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  if (body.size() > 1 && body[0] == '0') {
    // OR-ing 0x20 lowercases an ASCII letter, so 'X' (0x58) becomes 'x' (0x78) and "0X1F" is read
    // like "0x1f".
    char c = static_cast<char>(body[1] | 0x20);
    if (c == 'x') {
      base = 16;
      body.remove_prefix(2);
      prefixed = true;
    } else if (c == 'o') {
      base = 8;
      body.remove_prefix(2);
      prefixed = true;
    } else if (c == 'b') {
      base = 2;
      body.remove_prefix(2);
      prefixed = true;
    } else {
      // Any other leading 0 means octal: "017" leaves body "17", which gives 15, while "09" fails
      // below because 9 >= 8.
      base = 8;
      body.remove_prefix(1);
      prefixed = true;
    }
  }
  std::string digits;
  bool lastUnderscore = false;
  for (size_t k = 0; k < body.size(); ++k) {
    char c = body[k];
    if (c == '_') {
      // "1_000" is rejected because it has no prefix; "0x1_0" gives 16; "0x1__0" is rejected for
      // the doubled underscore.
      if (!prefixed || lastUnderscore) return std::nullopt;
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    digits.push_back(c);
  }
  if (lastUnderscore) return std::nullopt;
  if (digits.empty()) {
    // "0x" alone is not a number; a lone "0" reached here as an octal prefix with no digits.
    if (base == 8 && s.find_first_of("oO") == std::string_view::npos) return 0;
    return std::nullopt;
  }
  errno = 0;
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
  // The limit is one higher when negative, so "-9223372036854775808" fits. strtoull sets ERANGE
  // for anything past 64 bits.
  if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1u : 0u)) {
    *range = true;
    return std::nullopt;
  }
  // INT64_MAX + 1 has no positive int64_t form to negate, so it maps straight to INT64_MIN.
  if (neg) return v == static_cast<unsigned long long>(INT64_MAX) + 1u ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count, so "yes" or "TRue" give nullopt.
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return true;
  for (const char* n : no)
    if (s == n) return false;
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // Appending to a deque keeps earlier elements at their addresses, so pointers returned by
  // earlier definitions survive this push.
  strings_.push_back(def);
  Flag f{Kind::String, std::move(usage), std::move(def)};
  f.s = &strings_.back();
  flags_[name] = std::move(f);
  return &strings_.back();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  ints_.push_back(def);
  Flag f{Kind::Int, std::move(usage), std::to_string(def)};
  f.i = &ints_.back();
  flags_[name] = std::move(f);
  return &ints_.back();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  bools_.push_back(def);
  Flag f{Kind::Bool, std::move(usage), def ? "true" : "false"};
  f.b = &bools_.back();
  flags_[name] = std::move(f);
  return &bools_.back();
}

bool FlagSet::IsSet(const std::string& name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

void FlagSet::write(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

void FlagSet::badValue(const std::string& what) const {
  write(fmt::format("{}: {}; vasquil {} -h lists its flags\n", name_, what, name_));
}

bool FlagSet::fail(const std::string& line) {
  write(line + "\n");
  write(Usage());
  return false;
}

std::string FlagSet::Usage() const {
  std::string b = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    b += "  -" + name;
    if (f.kind == Kind::String) b += " string";
    if (f.kind == Kind::Int) b += " int";
    b += "\n    \t";
    std::string usage = f.usage;
    // Adding 6 steps past the inserted "\n    \t", so the newline just written is not found again.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6)
      usage.replace(p, 1, "\n    \t");
    b += usage;
    // A default of "", "0" or "false" prints no "(default …)" note.
    bool zero = f.def.empty() || f.def == "0" || f.def == "false";
    if (!zero) {
      if (f.kind == Kind::String)
        b += " (default " + platform::Quote(f.def) + ")";
      else
        b += " (default " + f.def + ")";
    }
    b += "\n";
  }
  return b;
}

std::optional<int> FlagSet::Parse(const std::vector<std::string>& args) {
  // args_ is cleared first, so a Parse that fails leaves no positionals.
  args_.clear();
  size_t k = 0;
  for (; k < args.size(); ++k) {
    const std::string& a = args[k];
    // A lone "-" or any word not starting with '-' ends the flags and becomes the first
    // positional.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        ++k;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Words such as "---x" or "-=v" are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fail("bad flag syntax: " + a);
      return 2;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help applies only when no flag of that name is defined, so a command that defines "h" gets
      // its own flag instead.
      if (name == "help" || name == "h") {
        write(Usage());
        return 2;
      }
      fail("flag provided but not defined: -" + name);
      return 2;
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "-raw false" sets true and leaves "false" as a
    // positional.
    if (f.kind == Kind::Bool) {
      if (value) {
        auto v = parseBool(*value);
        if (!v) {
          badValue(fmt::format("--{} takes true or false, and {} is neither", name, platform::Quote(*value)));
          return 2;
        }
        *f.b = *v;
      } else {
        *f.b = true;
      }
    } else {
      if (!value) {
        if (k + 1 >= args.size()) {
          fail("flag needs an argument: -" + name);
          return 2;
        }
        // The next word is taken even when it starts with '-', so "-o -x" sets o to "-x".
        value = args[++k];
      }
      if (f.kind == Kind::String) {
        *f.s = *value;
      } else {
        bool range = false;
        auto v = parseInt(*value, &range);
        if (!v) {
          badValue(fmt::format("--{} takes a whole number, and {} is {}", name, platform::Quote(*value),
                               range ? "too large" : "not one"));
          return 2;
        }
        *f.i = *v;
      }
    }
    // A flag given twice is recorded twice, and the later value wins.
    set_.push_back(name);
  }
  // k now indexes the first positional, already past a consumed "--".
  args_.assign(args.begin() + static_cast<long>(k), args.end());
  return std::nullopt;
}

}  // namespace vasquil
