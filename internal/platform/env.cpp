#include "internal/platform/env.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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

namespace {

// The bounds of the environment block the kernel set up for this process (fields 50 and 51 of
// /proc/self/stat); false when they cannot be read.
bool initialEnvironmentBlock(uintptr_t* start, uintptr_t* end) {
  std::ifstream f("/proc/self/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // The text after the command name starts at field 3.
  for (int n = 3; n <= 51 && rest >> field; ++n) {
    if (n == 50) *start = static_cast<uintptr_t>(std::strtoull(field.c_str(), nullptr, 10));
    if (n == 51) {
      *end = static_cast<uintptr_t>(std::strtoull(field.c_str(), nullptr, 10));
      return *start != 0 && *end > *start;
    }
  }
  return false;
}

}  // namespace

void HideFromInitialEnvironment(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) return;
  uintptr_t start = 0, end = 0;
  if (!initialEnvironmentBlock(&start, &end)) return;
  size_t n = std::strlen(value);
  auto at = reinterpret_cast<uintptr_t>(value);
  if (at < start || at + n > end) return;  // already a copy the program made
  // A copy goes into the environment first (getenv and children see it), then the original
  // bytes are overwritten in place.
  std::string copy(value, n);
  if (::setenv(name, copy.c_str(), 1) != 0) return;
  volatile char* p = value;
  for (size_t i = 0; i < n; ++i) p[i] = '\0';
}

}  // namespace platform
