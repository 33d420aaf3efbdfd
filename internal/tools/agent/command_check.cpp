#include "internal/tools/agent/command_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace tools::agent {

namespace internal {

std::optional<std::vector<shellWord>> shellWords(std::string_view command) {
  std::vector<shellWord> words;
  shellWord cur;
  bool inWord = false;
  auto endWord = [&] {
    if (inWord) words.push_back(std::move(cur));
    cur = shellWord{};
    inWord = false;
  };
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      endWord();
    } else if (c == '#' && !inWord) {
      break;  // a comment runs to the end of the line, and the command holds one line
    } else if (c == '\\') {
      if (i + 1 < command.size()) cur.text += command[++i];
      cur.quoted = inWord = true;
    } else if (c == '\'') {
      size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.text.append(command.substr(i + 1, end - i - 1));
      cur.quoted = inWord = true;
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        // Inside double quotes a backslash quotes only these; before anything else it stays.
        if (command[j] == '\\' && j + 1 < command.size() &&
            std::string_view("$`\"\\\n").find(command[j + 1]) != std::string_view::npos)
          ++j;
        cur.text += command[j];
      }
      if (j >= command.size()) return std::nullopt;
      cur.quoted = inWord = true;
      i = j;
    } else {
      cur.text += c;
      inWord = true;
    }
  }
  endWord();
  return words;
}

bool withinByComponents(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return !path.empty() && path[0] == '/';
  if (path == root) return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool rmIsRecursive(const std::vector<std::string>& args) {
  // GNU rm's long options; getopt_long takes any prefix that names one of them alone.
  static constexpr std::string_view kLong[] = {
      "force",   "interactive", "one-file-system", "no-preserve-root",   "preserve-root", "recursive", "dir",
      "verbose", "help",        "version",         "-presume-input-tty",
  };
  const bool posixOrder = !platform::Getenv("POSIXLY_CORRECT").empty();
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') {
      if (posixOrder) break;  // the first operand ends the options
      continue;
    }
    if (a[1] == '-') {
      std::string_view name = std::string_view(a).substr(2);
      if (name.find('=') != std::string_view::npos) continue;  // rm's options take no value: refused
      std::string_view match;
      int matches = 0;
      for (std::string_view opt : kLong) {
        if (opt == name) {
          match = opt;
          matches = 1;
          break;
        }
        if (!name.empty() && opt.starts_with(name)) {
          match = opt;
          ++matches;
        }
      }
      if (matches == 1 && match == "recursive") return true;
      continue;
    }
    if (a.find_first_of("rR", 1) != std::string::npos) return true;  // no short option takes a value
  }
  return false;
}

}  // namespace internal

namespace {

// The builtins of /bin/sh: the shell runs these itself, whatever PATH holds. Those that run
// other words are judged on their own below.
constexpr std::string_view kBuiltins[] = {
    ":",        "[",      "alias",   "bg",      "break", "cd",    "continue", "echo",   "exit",   "export",
    "false",    "fg",     "getopts", "hash",    "jobs",  "kill",  "local",    "printf", "pwd",    "read",
    "readonly", "return", "set",     "shift",   "test",  "times", "true",     "type",   "ulimit", "umask",
    "unalias",  "unset",  "wait",    "command", "exec",  "eval",  ".",        "trap",
};

// The reserved words that open a compound command: one line without ";" cannot close one, and
// this reading does not follow them.
constexpr std::string_view kReserved[] = {"if",   "then", "else",  "elif",  "fi",  "do", "done",
                                          "case", "esac", "while", "until", "for", "{"};

// Programs whose work is to run the words they are given as another program (or to run a
// program on a schedule, as another user, or in another root), which this reading would have to
// follow through their own options.
constexpr std::string_view kRunners[] = {
    "xargs",  "env",      "nice",    "nohup",   "timeout", "stdbuf",  "setsid",
    "chroot", "sudo",     "su",      "runuser", "doas",    "ionice",  "taskset",
    "flock",  "unshare",  "nsenter", "chrt",    "prlimit", "setpriv", "busybox",
    "watch",  "parallel", "strace",  "ltrace",  "script",  "time",    "run-parts",
};

// Command interpreters that run a script file, or a command text given with -c.
constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "rbash", "posh"};

// npm's commands that neither install, fetch nor run anything: npm runs any other command name
// (an abbreviation, an alias, a misspelling it corrects) as one that may.
constexpr std::string_view kNpmQuiet[] = {"help",    "ls",  "list", "prefix",    "root",
                                          "explain", "why", "-v",   "--version", "--help"};

template <size_t N>
bool among(const std::string_view (&set)[N], std::string_view w) {
  for (std::string_view s : set) {
    if (s == w) return true;
  }
  return false;
}

std::optional<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Where the shell finds a program word: a word holding "/" is a path from the working folder;
// any other is looked up on PATH entry by entry, a relative entry from the working folder, as
// the shell does. nullopt when no executable is there (the shell runs nothing).
std::optional<std::string> findProgram(const std::string& word, const std::string& workingDir) {
  const std::string base = workingDir.empty() ? platform::WorkingDir() : workingDir;
  if (word.find('/') != std::string::npos) {
    std::string p = word[0] == '/' ? word : platform::JoinPath(base, word);
    return executableFile(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  const std::string path = platform::Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty() || dir[0] != '/') dir = platform::JoinPath(base, dir.empty() ? "." : dir);
    std::string p = platform::JoinPath(dir, word);
    if (executableFile(p)) return p;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// The names a program answers to: the word's own base name and that of every link on the way to
// the real file, so a link named "r" that leads to rm is judged as rm.
std::vector<std::string> programNames(const std::string& word, const std::string& path) {
  std::vector<std::string> names{platform::BaseName(word)};
  std::string at = path;
  for (int hop = 0; hop < 40 && platform::IsSymlink(at); ++hop) {
    std::array<char, 4096> buf{};
    ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) break;
    std::string target(buf.data(), static_cast<size_t>(n));
    names.push_back(platform::BaseName(target));
    at = target[0] == '/' ? target : platform::JoinPath(platform::DirName(at), target);
  }
  if (auto real = realPath(path)) names.push_back(platform::BaseName(*real));
  return names;
}

// True when `real` is the file that PATH gives for one of its names: a program installed on the
// search path, not a copy or a file made for the occasion.
bool installed(const std::vector<std::string>& names, const std::string& real) {
  for (const std::string& n : names) {
    auto found = platform::LookPath(n);
    if (!found) continue;
    if (auto r = realPath(*found); r && *r == real) return true;
  }
  return false;
}

template <size_t N>
std::optional<std::string> nameAmong(const std::vector<std::string>& names,
                                     const std::string_view (&set)[N]) {
  for (const std::string& n : names) {
    if (among(set, n)) return n;
  }
  return std::nullopt;
}

class checker {
 public:
  checker(const std::string& workingDir, const std::string& workspaceRoot)
      : workingDir_(workingDir), workspace_(workspaceRoot) {}

  std::optional<commandRefusal> judgeText(std::string_view command, int depth) {
    if (depth > 8) return hidden("commands nested this deep in shells");
    auto words = internal::shellWords(command);
    if (!words) return hidden("an unterminated quote");
    return judge(*words, 0, depth);
  }

 private:
  static commandRefusal hidden(const std::string& why) { return {"hidden", why}; }

  std::optional<commandRefusal> judge(const std::vector<internal::shellWord>& words, size_t at, int depth) {
    while (at < words.size() && !words[at].quoted && words[at].text == "!") ++at;
    // A variable set before the program changes what runs (PATH, LD_PRELOAD, BASH_ENV ...).
    size_t first = at;
    while (at < words.size() && assignment(words[at])) ++at;
    if (at == words.size()) return std::nullopt;
    if (at > first) {
      return hidden(words[first].text.substr(0, words[first].text.find('=') + 1) +
                    " set before the program changes what it runs, which this check cannot see");
    }
    const std::string& word = words[at].text;
    if (!words[at].quoted && among(kReserved, word))
      return hidden("the compound command \"" + word + "\", which this check does not read");
    std::vector<std::string> args;
    for (size_t i = at + 1; i < words.size(); ++i) args.push_back(words[i].text);
    if (word.find('/') == std::string::npos && among(kBuiltins, word)) return builtin(word, words, at, depth);

    std::string programWord = word;
    if (!words[at].quoted && word.starts_with("~")) {
      if (word != "~" && !word.starts_with("~/"))
        return hidden(word + ", whose folder this check cannot see");
      programWord = platform::HomeDir() + word.substr(1);
    }
    auto path = findProgram(programWord, workingDir_);
    if (!path) return std::nullopt;  // the shell finds nothing to run
    auto real = realPath(*path);
    if (!real) return std::nullopt;
    std::vector<std::string> names = programNames(programWord, *path);
    if (internal::withinByComponents(*real, workspace_) ||
        (!installed(names, *real) && internal::withinByComponents(*real, workingDir_)))
      return hidden(word + " is a file of the workspace run as a program, which this check cannot see");
    if (!installed(names, *real))
      return hidden(word + " is not a program installed on the search path, so this check cannot see it");

    if (auto n = nameAmong(names, kRunners); n && !(*n == "env" && args.empty()))
      return hidden(*n + " hands its words to another program, which this check cannot see");
    if (auto n = nameAmong(names, kShells)) return shell(*n, args, depth);
    for (const std::string& n : names) {
      if (n == "rm" && internal::rmIsRecursive(args)) return commandRefusal{"destruct", "rm -r"};
      if (n == "find") {
        for (const std::string& a : args) {
          if (a == "-delete") return commandRefusal{"destruct", "find -delete"};
          if (a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir")
            return hidden("find " + a + " hands its words to another program, which this check cannot see");
        }
      }
      if (n == "npx") return commandRefusal{"install", "npx fetches and runs packages"};
      if (n == "npm" || n == "npm-cli.js") {
        if (!args.empty() && !among(kNpmQuiet, args[0]))
          return commandRefusal{"install", "npm " + args[0] + " may install or fetch packages"};
      }
    }
    return std::nullopt;
  }

  static bool assignment(const internal::shellWord& w) {
    size_t eq = w.text.find('=');
    if (w.quoted || eq == std::string::npos || eq == 0) return false;
    for (size_t i = 0; i < eq; ++i) {
      char c = w.text[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
  }

  // The builtins that run other words: exec and command run the rest as a command (command -v
  // and -V only say what a name is); eval, "." and trap hand text to the shell itself.
  std::optional<commandRefusal> builtin(const std::string& name,
                                        const std::vector<internal::shellWord>& words, size_t at, int depth) {
    if (name == "eval" || name == "." || name == "trap")
      return hidden(name + " hands its words to the shell, which this check cannot see");
    if (name == "exec") {
      if (at + 1 < words.size() && words[at + 1].text.starts_with("-"))
        return hidden("exec with options, which this check does not read");
      return judge(words, at + 1, depth);
    }
    if (name == "command") {
      size_t i = at + 1;
      for (; i < words.size() && words[i].text.size() > 1 && words[i].text[0] == '-'; ++i) {
        if (words[i].text == "--") {
          ++i;
          break;
        }
        if (words[i].text.find_first_of("vV") != std::string::npos) return std::nullopt;
      }
      return judge(words, i, depth);
    }
    return std::nullopt;
  }

  // A shell runs a script file, which this check cannot see, or the text after -c, judged as a
  // command of its own; with neither it reads its input, which is empty.
  std::optional<commandRefusal> shell(const std::string& name, const std::vector<std::string>& args,
                                      int depth) {
    bool text = false;
    size_t i = 0;
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--" || a == "-") {
        ++i;
        break;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
      if (a[1] == '-') return hidden(name + " " + a + ", an option this check does not read");
      if (a.find('c') != std::string::npos) text = true;
      if (a.find('o') != std::string::npos) ++i;  // -o NAME: its value is the next word
    }
    if (i >= args.size()) return std::nullopt;
    if (text) return judgeText(args[i], depth + 1);
    return hidden(name + " runs the script " + args[i] + ", which this check cannot see");
  }

  std::string workingDir_;
  std::string workspace_;
};

}  // namespace

std::optional<commandRefusal> safeModeRefusal(std::string_view command, const std::string& workingDir,
                                              const std::string& workspaceRoot) {
  auto dir = workingDir.empty() ? realPath(platform::WorkingDir()) : realPath(workingDir);
  auto root = realPath(workspaceRoot);
  checker c(dir ? *dir : workingDir, root ? *root : platform::AbsPath(workspaceRoot));
  return c.judgeText(command, 0);
}

}  // namespace tools::agent
