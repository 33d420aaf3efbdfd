#include "internal/tools/agent/agent_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/base/tool_answer.h"

namespace tools::agent {

namespace {

using base::answer::fail;
using base::answer::ok;

// True when `path` is `root` or lies below it, comparing whole components; never for an empty
// root.
bool withinByComponents(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return !path.empty() && path[0] == '/';
  if (path == root) return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The text of the link at `path`, or nullopt when it cannot be read.
std::optional<std::string> linkText(const std::string& path) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The path with its deepest existing part resolved (links followed) and the rest appended. A
// dangling link is followed to the place it names, so a write through it lands where the link
// points. `ok` is false when an existing part cannot be resolved (a looping link, a chain of
// more than 40 links, a folder that cannot be read).
std::string resolveExisting(const std::string& absPath, bool* ok, int hops = 0) {
  *ok = true;
  std::string head = absPath;
  std::string tail;
  for (int guard = 0; guard < 4096; ++guard) {
    struct stat st;
    if (::lstat(head.c_str(), &st) == 0) break;
    if (head == "/" || head.empty()) break;
    std::string base = platform::BaseName(head);
    tail = tail.empty() ? base : base + "/" + tail;
    head = platform::DirName(head);
  }
  char* real = ::realpath(head.c_str(), nullptr);
  if (real == nullptr) {
    // Every part above `head` resolved (lstat reached it), so only `head` itself can be a
    // link whose target is missing: follow its text and resolve from there.
    std::optional<std::string> target;
    if (hops < 40 && platform::IsSymlink(head)) target = linkText(head);
    if (!target || target->empty()) {
      *ok = false;
      return absPath;
    }
    std::string next = (*target)[0] == '/' ? *target : platform::JoinPath(platform::DirName(head), *target);
    if (!tail.empty()) next = platform::JoinPath(next, tail);
    return resolveExisting(platform::AbsPath(next), ok, hops + 1);
  }
  std::string resolved(real);
  std::free(real);
  if (tail.empty()) return resolved;
  return platform::JoinPath(resolved, tail);
}

std::string resolvedRoot() {
  bool ok = false;
  std::string r = resolveExisting(platform::AbsPath(base::workspaceRoot()), &ok);
  return ok ? r : platform::AbsPath(base::workspaceRoot());
}

// ---- glob ------------------------------------------------------------------------------------

char32_t runeAt(std::string_view s, size_t i, size_t* len) {
  return platform::unicode::DecodeRune(s, i, len);
}

// One character of a class at p[i] (with "\" escapes); false when malformed.
bool classChar(std::string_view p, size_t& i, char32_t* r) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  size_t n = 0;
  *r = runeAt(p, i, &n);
  i += n;
  return true;
}

// Parses the class starting after "[" at p[i]; sets i past "]". With `c` set, tells whether c is
// in the class. False when malformed.
bool matchClass(std::string_view p, size_t& i, char32_t c, bool* matched) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool in = false;
  int ranges = 0;
  for (;;) {
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    char32_t lo = 0;
    if (!classChar(p, i, &lo)) return false;
    char32_t hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!classChar(p, i, &hi)) return false;
    }
    if (lo <= c && c <= hi) in = true;
    ++ranges;
  }
  *matched = (in != negated);
  return true;
}

bool validGlob(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '[') {
      ++i;
      bool m = false;
      if (!matchClass(p, i, 0, &m)) return false;
    } else if (p[i] == '\\') {
      i += 2;
      if (i > p.size()) return false;
    } else {
      ++i;
    }
  }
  return true;
}

bool globAt(std::string_view p, size_t pi, std::string_view s, size_t si, int depth) {
  if (depth > 64) return false;
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return s.find('/', si) == std::string_view::npos;
      for (size_t k = si; k <= s.size();) {
        if (globAt(p, pi, s, k, depth + 1)) return true;
        if (k == s.size() || s[k] == '/') break;
        size_t n = 0;
        runeAt(s, k, &n);
        k += n;
      }
      return false;
    }
    if (si >= s.size()) return false;
    size_t n = 0;
    char32_t r = runeAt(s, si, &n);
    if (c == '?') {
      if (r == '/') return false;
      ++pi;
    } else if (c == '[') {
      ++pi;
      bool m = false;
      if (!matchClass(p, pi, r, &m) || !m) return false;
    } else {
      if (c == '\\') ++pi;
      size_t pn = 0;
      char32_t pr = runeAt(p, pi, &pn);
      if (pr != r) return false;
      pi += pn;
    }
    si += n;
  }
  return si == s.size();
}

// The entries of a folder held open (the listing reads the descriptor, not a path).
platform::Result<std::vector<platform::DirEntry>> readOpenDir(int fd, const std::string& shown) {
  auto entries = platform::ReadDir("/proc/self/fd/" + std::to_string(fd));
  if (!entries) return platform::Error("list folder " + shown + ": " + entries.error().message());
  return entries;
}

// `dirFd` is the folder at `path` when `isDir`; each subfolder is opened from it without
// following links, so a folder swapped for a link while the walk runs is not entered.
void walkMatches(int dirFd, const std::string& path, const std::string& name, bool isDir,
                 const std::string& pattern, std::vector<std::string>& out, int depth) {
  if (out.size() >= 50) return;
  if (globMatch(pattern, name)) out.push_back(path);
  if (!isDir || out.size() >= 50 || depth > 512) return;
  auto entries = readOpenDir(dirFd, path);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (out.size() >= 50) return;
    bool sub = e.is_dir && !e.is_link;
    platform::FileDesc subFd;
    if (sub) {
      subFd = platform::FileDesc(
          ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      sub = subFd.ok();
    }
    walkMatches(subFd.get(), platform::JoinPath(path, e.name), e.name, sub, pattern, out, depth + 1);
  }
}

// The side of a calculation when the whole of it, trimmed, is one decimal number (an optional
// sign, digits with at most one point, an optional exponent); nullopt otherwise.
std::optional<double> wholeNumber(std::string_view s) {
  s = platform::unicode::TrimSpace(s);
  size_t j = 0;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  size_t digits = 0;
  while (j < s.size() && platform::IsASCIIDigit(s[j])) ++j, ++digits;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && platform::IsASCIIDigit(s[j])) ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    size_t expDigits = 0;
    while (k < s.size() && platform::IsASCIIDigit(s[k])) ++k, ++expDigits;
    if (expDigits == 0) return std::nullopt;
    j = k;
  }
  if (j != s.size()) return std::nullopt;
  return platform::LeadingNumber(s);
}

std::atomic<int64_t> commandDeadlineMs{120000};

std::string cutOutput(std::string text, size_t limit, std::string_view marker) {
  if (text.size() > limit) {
    text.resize(limit);
    text += marker;
  }
  return text;
}

// The command as the shell would spell its words, for matching the risk texts: lower-cased,
// quote characters (' " \) removed, so c"url" reads curl, and every run of white space one
// space, so curl<TAB>x reads "curl x".
std::string riskForm(std::string_view command) {
  std::string lower = platform::unicode::ToLower(command);
  std::string out;
  out.reserve(lower.size());
  bool inBlank = false;
  for (char c : lower) {
    if (c == '\'' || c == '"' || c == '\\') continue;
    if (platform::IsASCIISpace(c)) {
      if (!inBlank) out += ' ';
      inBlank = true;
      continue;
    }
    inBlank = false;
    out += c;
  }
  return out;
}

std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(' ', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) words.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// True when an rm in the command gets both the recursive and the force flag, in any order and
// however split: -rf, -fr, -r -f, -R -v -f, --recursive --force, or after the operands.
bool recursiveForcedRm(const std::string& form) {
  std::vector<std::string> words = splitWords(form);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w != "rm" && !(w.size() > 3 && w.compare(w.size() - 3, 3, "/rm") == 0)) continue;
    bool recursive = false;
    bool force = false;
    for (size_t j = i + 1; j < words.size(); ++j) {
      const std::string& a = words[j];
      if (a == "--" || a.find(';') != std::string::npos) break;
      if (a == "--recursive")
        recursive = true;
      else if (a == "--force")
        force = true;
      else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
        recursive = recursive || a.find('r') != std::string::npos;
        force = force || a.find('f') != std::string::npos;
      }
    }
    if (recursive && force) return true;
  }
  return false;
}

// The command with a leading "pip" or "pip3" install call turned into "uv pip"; nullopt when the
// command does not begin (after optional white space) with that word followed by "install".
std::optional<std::string> uvPipCommand(const std::string& command) {
  size_t start = 0;
  while (start < command.size() && platform::IsASCIISpace(command[start])) ++start;
  for (std::string_view word : {"pip3", "pip"}) {
    if (command.compare(start, word.size(), word) != 0) continue;
    size_t after = start + word.size();
    size_t next = after;
    while (next < command.size() && platform::IsASCIISpace(command[next])) ++next;
    if (next == after || command.compare(next, 7, "install") != 0) continue;
    size_t end = next + 7;
    if (end < command.size() && !platform::IsASCIISpace(command[end])) continue;
    return command.substr(0, start) + "uv pip" + command.substr(after);
  }
  return std::nullopt;
}

}  // namespace

std::string argText(const base::ToolArgs& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

platform::Result<std::string> textArg(const base::ToolArgs& args, std::string_view key) {
  if (!args.is_object()) return std::string();
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::string();
  if (!it->is_string())
    return platform::Error(std::string(key) + " must be text", platform::ErrorKind::kInvalidArgument);
  return it->get<std::string>();
}

namespace {

platform::Error outsideWorkspace(const std::string& path) {
  return platform::Error(fmt::format("path {} is outside the workspace (allowed: {})", platform::Quote(path),
                                     base::workspaceRoot()),
                         platform::ErrorKind::kOutsideWorkspace);
}

// `real` below the resolved root `rroot` (both resolved), "" for the root itself.
std::string belowRoot(const std::string& real, const std::string& rroot) {
  if (real == rroot) return {};
  return real.substr(rroot == "/" ? 1 : rroot.size() + 1);
}

}  // namespace

platform::Result<workspaceEntry> resolveWorkspaceEntry(const std::string& path, bool followLink,
                                                       bool makeRoot) {
  auto abs = safePath(path);
  if (!abs) return abs.error();
  const std::string rroot = resolvedRoot();
  bool ok = false;
  std::string real;
  if (followLink || *abs == platform::AbsPath(base::workspaceRoot())) {
    real = resolveExisting(*abs, &ok);
  } else {
    real = platform::JoinPath(resolveExisting(platform::DirName(*abs), &ok), platform::BaseName(*abs));
  }
  if (!ok || !withinByComponents(real, rroot)) return outsideWorkspace(path);
  // The workspace folder itself is made by the first tool that writes into it.
  if (makeRoot) {
    if (auto made = platform::MkdirAll(rroot, 0755); !made) return made.error();
  }
  auto root = platform::OpenRootDir(rroot);
  if (!root && platform::Is(root.error(), platform::ErrorKind::kNotFound))
    return platform::PathError("open", *abs, ENOENT);
  if (!root) return root.error();
  workspaceEntry e;
  e.root = std::move(*root);
  e.asPassed = path;
  e.abs = *abs;
  e.target = followLink && platform::IsSymlink(*abs) ? real : *abs;
  e.rel = belowRoot(real, rroot);
  std::string parent = platform::DirName(real);
  e.parentRel = withinByComponents(parent, rroot) ? belowRoot(parent, rroot) : "";
  e.name = e.rel.empty() ? "" : platform::BaseName(real);
  return e;
}

platform::Result<platform::FileDesc> openInWorkspace(const workspaceEntry& e, std::string_view rel, int flags,
                                                     mode_t mode, const std::string& shown) {
  auto fd = platform::OpenBeneath(e.root.get(), rel, flags, mode, shown);
  if (!fd && platform::Is(fd.error(), platform::ErrorKind::kEscapes)) return outsideWorkspace(e.asPassed);
  return fd;
}

platform::Result<platform::FileDesc> openEntryFolder(const workspaceEntry& e, bool create,
                                                     const std::string& shown) {
  if (!create) return openInWorkspace(e, e.parentRel, O_PATH | O_DIRECTORY, 0, shown);
  auto fd = platform::MkdirAllBeneath(e.root.get(), e.parentRel, 0755, shown);
  if (!fd && platform::Is(fd.error(), platform::ErrorKind::kEscapes)) return outsideWorkspace(e.asPassed);
  return fd;
}

platform::Result<std::string> safePath(const std::string& path) {
  if (path.empty()) return platform::Error("path is required");
  // Every system call reads a path only up to its first NUL, so "keep.txt\0.bak" would act on
  // keep.txt while every check and answer named the whole text.
  if (path.find('\0') != std::string::npos)
    return platform::Error("invalid path: " + platform::Quote(path) + " holds a NUL character",
                           platform::ErrorKind::kInvalidPath);
  const std::string& root = base::workspaceRoot();
  std::string joined = path;
  if (path[0] != '/') joined = platform::JoinPath(root, path);
  std::string abs = platform::AbsPath(joined);
  if (abs.empty() || abs[0] != '/')
    return platform::Error("invalid path: cannot make " + platform::Quote(path) + " absolute");
  std::string absRoot = platform::AbsPath(root);
  platform::Error outside = outsideWorkspace(path);
  auto rel = platform::RelPath(absRoot, abs);
  if (!rel || rel->starts_with("..") || !withinByComponents(abs, absRoot)) return outside;
  // The lexical check alone lets a link inside the root lead out of it: resolve what exists.
  bool resolvedOK = false;
  std::string real = resolveExisting(abs, &resolvedOK);
  if (!resolvedOK || !withinByComponents(real, resolvedRoot())) return outside;
  return abs;
}

std::string commandRisk(std::string_view command) {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kClasses = {
      {"destruct", {"rm -rf", "del /", "rmdir /s", "format ", "reg delete", "reg add"}},
      {"install",
       {"pip install", "pip3 install", "npm install", "npm i ", "go get ", "go install ", "cargo install",
        "choco install", "winget install", "scoop install"}},
      {"network", {"curl ", "wget ", "invoke-webrequest", "invoke-restmethod", "iwr ", "irm "}},
  };
  std::string form = riskForm(command);
  for (const auto& [cls, texts] : kClasses) {
    if (cls == "destruct" && recursiveForcedRm(form)) return cls;
    for (const std::string& t : texts) {
      if (form.find(t) != std::string::npos) return cls;
    }
  }
  return "safe";
}

std::string findGorrinBinary() {
  for (const char* name : {"gorrin", "gorrin.exe"}) {
    auto p = platform::LookPath(name);
    if (p) return *p;
  }
  std::string local = platform::Getenv("LOCALAPPDATA");
  if (!local.empty()) {
    std::string p = platform::JoinPath(platform::JoinPath(local, "Gorrin-Hollet"), "gorrin.exe");
    if (platform::FileExists(p)) return p;
  }
  return {};
}

bool globMatch(std::string_view pattern, std::string_view name) {
  if (!validGlob(pattern)) return false;
  return globAt(pattern, 0, name, 0, 0);
}

base::ToolResult toolReadFile(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "read_file";
  auto e = resolveWorkspaceEntry(argText(args, "path"), true);
  if (!e) return fail(kTool, e.error().message());
  // Opened without waiting, so a named pipe fails at once instead of hanging the tool.
  auto fd = openInWorkspace(*e, e->rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, e->abs);
  if (!fd) return fail(kTool, fd.error().message());
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail(kTool, "read " + e->abs + ": not a regular file");
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  // Reading one byte past the limit tells whether the file is longer without holding all of it.
  bool truncated = false;
  auto data = platform::ReadOpenFile(fd->get(), e->abs, 4096, &truncated);
  if (!data) return fail(kTool, data.error().message());
  std::string text = std::move(*data);
  if (truncated) text += "\n... (truncated)";
  return ok(kTool, std::move(text));
}

base::ToolResult toolWriteFile(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "write_file";
  auto e = resolveWorkspaceEntry(argText(args, "path"), true, true);
  if (!e) return fail(kTool, e.error().message());
  if (e->name.empty()) return fail(kTool, "write " + e->abs + ": is a directory");
  auto content = textArg(args, "content");
  if (!content) return fail(kTool, content.error().message());
  auto dir = openEntryFolder(*e, true, platform::DirName(e->target));
  if (!dir) return fail(kTool, dir.error().message());
  platform::Status st = platform::WriteFileAtomicAt(dir->get(), e->name, *content, e->target);
  if (!st) return fail(kTool, st.error().message());
  return ok(kTool, fmt::format("wrote {} bytes to {}", content->size(), e->abs));
}

base::ToolResult toolListDir(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "list_dir";
  std::string path = argText(args, "path");
  if (path.empty()) path = ".";
  auto e = resolveWorkspaceEntry(path, true);
  if (!e) return fail(kTool, e.error().message());
  auto fd = openInWorkspace(*e, e->rel, O_RDONLY | O_DIRECTORY, 0, e->abs);
  if (!fd) return fail(kTool, fd.error().message());
  auto entries = readOpenDir(fd->get(), e->abs);
  if (!entries) return fail(kTool, entries.error().message());
  std::string out;
  for (const platform::DirEntry& e : *entries) {
    out += (e.is_dir && !e.is_link) ? "D " : "  ";
    out += e.name;
    out += '\n';
  }
  return ok(kTool, std::move(out));
}

base::ToolResult toolCalculate(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "calculate";
  std::string expr = argText(args, "expression");
  if (expr.empty()) return fail(kTool, "expression is required");
  expr = platform::Trimmed(expr);
  static const std::vector<std::string> kOps = {" + ", " - ", " * ", " / ", " ^ ", " ** "};
  for (const std::string& op : kOps) {
    size_t at = expr.find(op);
    if (at == std::string::npos) continue;
    // One operation only: "2 * 3 + 1" or "abc + 1" would otherwise answer a wrong number.
    auto a = wholeNumber(std::string_view(expr).substr(0, at));
    auto b = wholeNumber(std::string_view(expr).substr(at + op.size()));
    if (!a || !b) return fail(kTool, "unsupported expression format");
    double v = 0;
    if (op == " + ") {
      v = *a + *b;
    } else if (op == " - ") {
      v = *a - *b;
    } else if (op == " * ") {
      v = *a * *b;
    } else if (op == " / ") {
      if (*b == 0) return fail(kTool, "division by zero");
      v = *a / *b;
    } else {
      v = std::pow(*a, *b);
    }
    return ok(kTool, platform::FormatNumber(v));
  }
  return fail(kTool, "unsupported expression format");
}

base::ToolResult toolGetTime(const base::ToolArgs&) {
  return ok("get_time", platform::FormatRFC3339(platform::Clock::now()));
}

base::ToolResult toolSearchFiles(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "search_files";
  std::string pattern = argText(args, "pattern");
  if (pattern.empty()) return fail(kTool, "pattern is required");
  std::string dir = argText(args, "directory");
  if (dir.empty()) dir = ".";
  auto e = resolveWorkspaceEntry(dir, false);
  if (!e && platform::Is(e.error(), platform::ErrorKind::kNotFound)) return ok(kTool, "no matches found");
  if (!e) return fail(kTool, e.error().message());
  std::vector<std::string> found;
  // A link named as the folder is matched by its name but not entered, as in the walk below.
  auto fd = openInWorkspace(*e, e->rel, O_PATH | O_NOFOLLOW, 0, e->abs);
  struct stat st {};
  if (fd && ::fstat(fd->get(), &st) == 0) {
    platform::FileDesc dirFd;
    if (S_ISDIR(st.st_mode))
      dirFd = platform::FileDesc(::openat(fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    walkMatches(dirFd.get(), e->abs, platform::BaseName(e->abs), dirFd.ok(), pattern, found, 0);
  }
  if (found.empty()) return ok(kTool, "no matches found");
  std::string out;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) out += '\n';
    out += found[i];
  }
  return ok(kTool, std::move(out));
}

base::ToolResult toolRunCommand(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "run_command";
  std::string command = argText(args, "command");
  if (command.empty()) return fail(kTool, "command is required");
  for (char c : std::string_view("&|<>^%()")) {
    if (command.find(c) != std::string::npos) {
      return fail(kTool,
                  fmt::format("command contains Windows shell metacharacter {} — use WSL shell tool for "
                              "complex pipelines",
                              platform::Quote(std::string(1, c))));
    }
  }
  std::string risk = commandRisk(command);
  bool safeMode = platform::EnvBool({"CORVALEN_SAFE_MODE", "DROVEL_SAFE_MODE"});
  bool strict =
      platform::EnvBool({"CORVALEN_MEDICAL_STRICT", "CORVALEN_HIPAA_STRICT", "DROVEL_HIPAA_STRICT"});
  if (risk != "safe") {
    platform::log::Printf("run_command: [{}] {}", platform::unicode::ToUpper(risk), platform::Quote(command));
  }
  // The listed texts answer first, with their own messages; what they cannot name (a program
  // that sends or deletes under any other spelling) meets the kernel's box below.
  if (strict && risk == "network") {
    return fail(kTool,
                fmt::format("BLOCKED by medical strict mode: network command {} would send data outside the "
                            "local system. Set CORVALEN_MEDICAL_STRICT=false to allow outbound commands.",
                            platform::Quote(command)));
  }
  if (safeMode) {
    if (risk == "destruct") {
      return fail(
          kTool, fmt::format("BLOCKED by safe mode: destructive command {} — set CORVALEN_SAFE_MODE=false to "
                             "allow",
                             platform::Quote(command)));
    }
    if (risk == "install") {
      return fail(
          kTool,
          fmt::format("BLOCKED by safe mode: package install {} — set CORVALEN_SAFE_MODE=false to allow",
                      platform::Quote(command)));
    }
    if (risk == "network") {
      return fail(
          kTool,
          fmt::format("BLOCKED by safe mode: network command {} — set CORVALEN_SAFE_MODE=false to allow",
                      platform::Quote(command)));
    }
  }
  std::string workingDir = argText(args, "working_dir");
  if (!workingDir.empty()) {
    std::string abs = platform::AbsPath(workingDir);
    if (!abs.empty()) workingDir = abs;
  }
  if (auto viaUv = uvPipCommand(command); viaUv && platform::LookPath("uv")) {
    command = std::move(*viaUv);
    platform::log::Printf("run_command: upgraded to uv pip: {}", platform::Quote(command));
  }
  platform::RunOptions o;
  o.dir = workingDir;
  const std::chrono::milliseconds deadline(commandDeadlineMs.load());
  o.timeout = deadline;
  // Each mode's promise is kept by the kernel, whatever program the command starts: both run it
  // off every network (a loopback of its own, no socket another program made); safe mode also
  // lets it change files only in the workspace and a temporary folder of its own. As root every
  // command runs in a user namespace of its own, so it holds no capability over this process.
  o.own_user_namespace = ::geteuid() == 0;
  o.no_network = strict || safeMode;
  std::optional<platform::TempDir> ownTemp;
  if (safeMode) {
    ownTemp.emplace("command");
    if (!ownTemp->ok()) return fail(kTool, "cannot make a temporary folder for the command");
    o.writable_only = std::vector<std::string>{ownTemp->path()};
    // A workspace not made yet holds nothing to change; write_file makes it.
    if (platform::IsDirectory(base::workspaceRoot())) o.writable_only->push_back(base::workspaceRoot());
    o.env = {"TMPDIR=" + ownTemp->path(), "TMP=" + ownTemp->path(), "TEMP=" + ownTemp->path()};
  }
  // The command is handed to the shell as a positional parameter, never pasted into the
  // script, so standard error joins standard output in one buffer in the order written. The
  // shell's environment never holds the encryption key (no child of ours inherits it).
  auto run = platform::RunProgram("/bin/sh", {"-c", "exec 2>&1\neval \"$1\"", "sh", command}, o);
  if (!run && platform::Is(run.error(), platform::ErrorKind::kNoIsolation)) {
    if (safeMode) {
      return fail(kTool, fmt::format("BLOCKED by safe mode: command {} was not run: safe mode runs a command "
                                     "only where the kernel keeps it off every network and keeps its file "
                                     "changes inside the workspace, and this system would not ({})",
                                     platform::Quote(command), run.error().message()));
    }
    if (strict) {
      return fail(kTool,
                  fmt::format("BLOCKED by medical strict mode: command {} was not run: strict mode runs a "
                              "command only where the kernel keeps it off every network, and this "
                              "system would not ({})",
                              platform::Quote(command), run.error().message()));
    }
    return fail(kTool,
                fmt::format("command {} was not run: as root a command runs in a user namespace of its "
                            "own, holding no capability over this process, and this system would "
                            "not make one ({})",
                            platform::Quote(command), run.error().message()));
  }
  if (!run) return fail(kTool, run.error().message());
  std::string text = cutOutput(platform::Trimmed(run->out + run->err), 3000, "\n... [output truncated]");
  if (run->timed_out) {
    // "signal: killed" would not say why: the deadline, not the command, ended it.
    std::string err = fmt::format("command stopped: the {} s time limit was reached",
                                  std::chrono::duration<double>(deadline).count());
    if (!text.empty()) err += "\n" + text;
    return fail(kTool, std::move(err), text);
  }
  if (run->exit_code != 0) {
    std::string err = text.empty() ? run->ErrorText() : text;
    return fail(kTool, std::move(err), text);
  }
  if (text.empty()) text = "(command completed with no output)";
  return ok(kTool, std::move(text));
}

base::ToolResult toolCreateDir(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "create_dir";
  auto e = resolveWorkspaceEntry(argText(args, "path"), true, true);
  if (!e) return fail(kTool, e.error().message());
  auto made = platform::MkdirAllBeneath(e->root.get(), e->rel, 0755, e->abs);
  if (!made && platform::Is(made.error(), platform::ErrorKind::kEscapes))
    return fail(kTool, outsideWorkspace(e->asPassed).message());
  if (!made) return fail(kTool, made.error().message());
  return ok(kTool, "created: " + e->abs);
}

base::ToolResult toolDelete(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "delete";
  // The entry itself goes, a link included, never what it leads to.
  auto e = resolveWorkspaceEntry(argText(args, "path"), false);
  if (!e) return fail(kTool, e.error().message());
  if (e->name.empty()) return fail(kTool, "remove " + e->abs + ": the workspace itself is not deleted");
  auto dir = openEntryFolder(*e, false, e->abs);
  if (!dir) return fail(kTool, dir.error().message());
  platform::Status st = platform::RemoveAt(dir->get(), e->name, e->abs);
  if (!st) return fail(kTool, st.error().message());
  return ok(kTool, "deleted: " + e->abs);
}

base::ToolResult toolDone(const base::ToolArgs& args) {
  std::string summary = argText(args, "summary");
  if (summary.empty()) summary = "task completed";
  return ok("done", std::move(summary));
}

namespace internal {
void setRunCommandDeadline(std::chrono::milliseconds deadline) { commandDeadlineMs.store(deadline.count()); }
}  // namespace internal

base::ToolResult toolRunGorrinRecipe(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "run_gorrin_recipe";
  std::string runner = findGorrinBinary();
  if (runner.empty()) {
    return fail(kTool,
                "Running recipes needs Pallowmere (https://norvick.tools). Corvalen itself parses "
                "documents on its own.");
  }
  auto p = safePath(argText(args, "path"));
  if (!p) return fail(kTool, p.error().message());
  platform::RunOptions o;
  // A recipe may run long, but never forever: an hour is far beyond any real workflow.
  o.timeout = std::chrono::hours(1);
  auto run = platform::RunProgram(runner, {"run", *p}, o);
  if (!run) return fail(kTool, run.error().message());
  if (run->timed_out || run->exit_code != 0) {
    std::string err = platform::Trimmed(run->err);
    if (err.empty()) err = run->ErrorText();
    return fail(kTool, std::move(err), run->out);
  }
  return ok(kTool, run->out);
}

}  // namespace tools::agent
