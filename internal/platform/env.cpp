#include "internal/platform/env.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal/platform/unicode.h"

namespace platform {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string EnvFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v(unicode::TrimSpace(Getenv(n)));
    if (!v.empty()) return v;
  }
  return {};
}

bool EnvBool(std::initializer_list<const char*> names) {
  std::string v = EnvFirst(names);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return v == "true" || v == "1" || v == "yes";
}

bool EnvBool(const char* name) { return EnvBool({name}); }

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableDir() {
  std::string p = ExecutablePath();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : p.substr(0, slash);
}

long ProcessId() { return static_cast<long>(::getpid()); }

}  // namespace platform
