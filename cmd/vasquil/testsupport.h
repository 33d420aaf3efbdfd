// Support for the tests that run the built vasquil program: a one-shot run with captured
// output, a child process left running (for `serve` and `watch`) with its output in files, the
// bounded wait for the service's start line, and one request put straight to a Mux.
// Header-only; included by tests alone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/routes.h"
#include "internal/platform/process.h"

extern char** environ;

namespace vasquil::testsupport {

// The program the build made; tests that need it skip or fail when it is missing.
inline const std::string kVasquil = CORVALEN_BINARY_DIR "/cmd/vasquil/vasquil";

// In a child just forked: becomes the built program run with `args` (exit 127 when it cannot).
[[noreturn]] inline void ExecVasquil(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(kVasquil.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(kVasquil.c_str(), argv.data());
  ::_exit(127);
}

// A file's whole contents; "" when it cannot be read (also for /proc files, which report no size).
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `body` to `path`, creating the folders above it first.
inline void PutFile(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// The regular files below `root` by relative path, with their contents; tidy's undo records
// (".corvalen-undo-*") are left out, so a snapshot before and after a run compares what moved.
inline std::map<std::string, std::string> SnapshotFiles(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.rfind(".corvalen-undo-", 0) != 0) {
      out[fs::relative(e.path(), root).string()] = ReadAll(e.path().string());
    }
  }
  return out;
}

// Copies the messy folder the tidy tests share to `dest` (which must not exist). Copies get
// fresh times in no fixed order, so the original receipt is made the older of its two copies.
inline void CopyMessyFolder(const std::string& dest) {
  namespace fs = std::filesystem;
  fs::copy(CORVALEN_SOURCE_DIR "/internal/tools/filing/testdata/tidy/messy", dest);
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dest + "/IMG_0001.txt", now - std::chrono::hours(2));
  fs::last_write_time(dest + "/receipt-copy.txt", now - std::chrono::hours(1));
}

// Runs vasquil once with `args` in `dir`, `env` on top of our environment, under a deadline.
// Fails (a non-empty error text) only when the program could not be started.
inline platform::Result<platform::RunResult> RunVasquil(const std::vector<std::string>& args,
                                                        const std::string& dir,
                                                        const std::vector<std::string>& env,
                                                        std::chrono::milliseconds timeout) {
  platform::RunOptions o;
  o.dir = dir;
  o.timeout = timeout;
  o.env = env;
  return platform::RunProgram(kVasquil, args, o);
}

// Our environment without the entries that start with any of `prefixes` ("HOME=", "CORVALEN_").
inline std::vector<std::string> EnvWithout(std::initializer_list<const char*> prefixes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    bool drop = false;
    for (const char* p : prefixes) drop = drop || kv.rfind(p, 0) == 0;
    if (!drop) env.push_back(kv);
  }
  return env;
}

// One child process that keeps running while the test talks to it. Start runs argv[0] (a path)
// in `dir` with exactly `env`; standard output and error go to the files named (created or
// truncated), or to /dev/null for an empty name. The destructor kills and reaps a child that
// has not ended.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  void Start(std::vector<std::string> argv, const std::string& dir, std::vector<std::string> env,
             const std::string& outPath, const std::string& errPath) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int out = open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
  }

  // Reaps the child without blocking; true once it has ended.
  bool Exited() {
    if (exited_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exited_;
  }

  // Waits (bounded) for the child to end; its exit code (128 + signal after a signal), or -1
  // when it did not end within `limit`.
  int WaitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!Exited() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exited_ ? code_ : -1;
  }

  // Ends a child that is still running (SIGKILL) and reaps it.
  void Kill() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      code_ = 128 + SIGKILL;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// Waits for `vasquil serve`'s start line, which names "http://127.0.0.1:PORT/", in the file
// `errPath`; the port, or 0 when the child ended first or the line did not come within two
// minutes (a hang: it comes within a second).
inline int WaitForServePort(Child& child, const std::string& errPath) {
  const std::string marker = "http://127.0.0.1:";
  for (int i = 0; i < 2400; i++) {
    std::string err = ReadAll(errPath);
    auto pos = err.find(marker);
    if (pos != std::string::npos && err.find('/', pos + marker.size()) != std::string::npos) {
      return std::atoi(err.c_str() + pos + marker.size());
    }
    if (child.Exited()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// One entry of the kernel's table of IPv4 TCP sockets (/proc/net/tcp).
struct SocketEntry {
  std::string local;           // its own address and port, as the table writes them
  bool served = false;         // the service's end of a connection (else a client's end)
  std::string state;           // "01" established, "05" finishing, "06" time-wait, "08" closed by the client
  unsigned long received = 0;  // bytes that came and the owner has not read yet
  uid_t uid = 0;
  unsigned long inode = 0;  // 0 when no process holds the socket open
};

// The entries of the connections to or from `port` (the listener itself left out).
inline std::vector<SocketEntry> SocketsOfPort(int port) {
  std::vector<SocketEntry> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  auto portOf = [](const std::string& address) {
    size_t colon = address.find(':');
    return colon == std::string::npos
               ? -1
               : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
  };
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, remote, queues, timer, retransmits, timeout;
    SocketEntry e;
    row >> slot >> e.local >> remote >> e.state >> queues >> timer >> retransmits >> e.uid >> timeout >>
        e.inode;
    const std::string& local = e.local;
    size_t colon = queues.find(':');
    if (colon != std::string::npos) e.received = std::strtoul(queues.c_str() + colon + 1, nullptr, 16);
    if (portOf(local) == port && e.state != "0A") {
      e.served = true;
      out.push_back(e);
    } else if (portOf(remote) == port) {
      out.push_back(e);
    }
  }
  return out;
}

struct MuxAnswer {
  int status = 0;
  std::string body;
  std::string type;  // the Content-Type header
};

// Serves one request from 127.0.0.1 through `mux`, without a server; `body` (when not empty) is
// sent with its Content-Length.
inline MuxAnswer CallMux(const Mux& mux, const std::string& method, const std::string& path,
                         const std::string& body) {
  http::Request req;
  req.method = method;
  req.path = path;
  req.remote_addr = "127.0.0.1";
  if (!body.empty()) req.set_header("Content-Length", std::to_string(body.size()));
  http::StringBodySource source(body);
  RequestBody rb(req, &source);
  http::Response res;
  mux.Serve(req, res, rb);
  return {res.status, res.body, res.get_header_value("Content-Type")};
}

// Reads a workbook with openpyxl (Debian's python3-openpyxl), a reader of its own: for each
// sheet (only the first unless `allSheets`) a line "# name", then one line per row of
// "type:value" cells joined by "|", "!" after a bold one. nullopt when the reader is not
// installed; a text naming the failure when it could not read the workbook.
inline std::optional<std::string> OpenpyxlDump(const std::string& xlsx, bool allSheets = false) {
  if (access("/usr/bin/python3", X_OK) != 0) return std::nullopt;
  const std::string script =
      "import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "print(wb.sheetnames)\n"
      "for ws in (wb.worksheets if sys.argv[2] == 'all' else [wb.active]):\n"
      "  if sys.argv[2] == 'all': print('# ' + ws.title)\n"
      "  for row in ws.iter_rows():\n"
      "    print('|'.join(type(c.value).__name__ + ':' + ('' if c.value is None else str(c.value)) +"
      " ('!' if c.font.b else '') for c in row))\n";
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(120);
  auto r = platform::RunProgram("/usr/bin/python3",
                                {"-W", "ignore", "-c", script, xlsx, allSheets ? "all" : "one"}, o);
  if (!r || r->exit_code != 0) {
    if (r && r->err.find("No module named 'openpyxl'") != std::string::npos) return std::nullopt;
    return "openpyxl failed: " + (r ? r->err : r.error().message());
  }
  return r->out;
}

}  // namespace vasquil::testsupport
