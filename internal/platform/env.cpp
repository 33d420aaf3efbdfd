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

bool EnvBool(const char* name) {
  std::string v(unicode::TrimSpace(Getenv(name)));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return v == "true" || v == "1" || v == "yes";
}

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

}  // namespace platform
