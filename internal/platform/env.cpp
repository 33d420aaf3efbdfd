#include "internal/platform/env.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// Pages for a secret of `size` bytes: never copied into a forked child (it sees zeros there),
// left out of core dumps, and locked in RAM where the limit allows (a secret is never written to
// swap). nullptr when no memory could be mapped.
char* mapSecretPages(size_t size, size_t* mapped) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  *mapped = (size + unit - 1) / unit * unit;
  if (*mapped == 0) *mapped = unit;
  void* p = ::mmap(nullptr, *mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_WIPEONFORK
  if (::madvise(p, *mapped, MADV_WIPEONFORK) != 0) ::madvise(p, *mapped, MADV_DONTFORK);
#else
  ::madvise(p, *mapped, MADV_DONTFORK);
#endif
  ::madvise(p, *mapped, MADV_DONTDUMP);
  ::mlock(p, *mapped);
  return static_cast<char*>(p);
}

void wipe(char* p, size_t n) noexcept {
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

// The guarded copies of the secret settings: the "NAME=value" entries the environment points at.
// Pages are never unmapped: another thread may be reading the environment (a child's is built
// from it) while a newer value replaces the entry; a replaced copy is only wiped.
struct guardedEntry {
  std::string name;
  char* entry = nullptr;  // "NAME=value\0" in its own pages
  size_t size = 0;        // bytes of the entry without its NUL
};

std::mutex& guardLock() {
  static std::mutex m;
  return m;
}

std::vector<guardedEntry>& guarded() {
  static std::vector<guardedEntry> entries;
  return entries;
}

// The guarded entry of `name`, made current with the environment; held under guardLock.
const guardedEntry* guardLocked(const char* name) {
  std::vector<guardedEntry>& all = guarded();
  guardedEntry* slot = nullptr;
  for (guardedEntry& g : all) {
    if (g.name == name) slot = &g;
  }
  char* value = std::getenv(name);
  const size_t nameLen = std::strlen(name);
  if (value == nullptr) {
    // Unset since it was guarded: the copy nothing points at any more is wiped.
    if (slot != nullptr && slot->entry != nullptr) wipe(slot->entry + nameLen + 1, slot->size - nameLen - 1);
    return nullptr;
  }
  if (slot != nullptr && slot->entry != nullptr && value == slot->entry + nameLen + 1) return slot;
  const size_t n = std::strlen(value);
  size_t mapped = 0;
  char* page = mapSecretPages(nameLen + 1 + n + 1, &mapped);
  if (page == nullptr) return nullptr;
  std::memcpy(page, name, nameLen);
  page[nameLen] = '=';
  std::memcpy(page + nameLen + 1, value, n);
  page[nameLen + 1 + n] = '\0';
  // The environment now points at the guarded copy; the bytes it pointed at before (the start-up
  // block, or a setenv's copy in the heap) are overwritten where they lie.
  if (::putenv(page) != 0) {
    wipe(page, mapped);
    ::munmap(page, mapped);
    return nullptr;
  }
  wipe(value, n);
  if (slot == nullptr) {
    all.push_back({name, nullptr, 0});
    slot = &all.back();
  } else {
    wipe(slot->entry + nameLen + 1, slot->size - nameLen - 1);
  }
  slot->entry = page;
  slot->size = nameLen + 1 + n;
  return slot;
}

}  // namespace

SecretText::SecretText(std::string_view value) {
  if (value.empty()) return;
  data_ = mapSecretPages(value.size(), &mapped_);
  if (data_ == nullptr) {
    mapped_ = 0;
    return;
  }
  std::memcpy(data_, value.data(), value.size());
  size_ = value.size();
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
  other.data_ = nullptr;
  other.size_ = other.mapped_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = other.mapped_ = 0;
  }
  return *this;
}

SecretText::~SecretText() { release(); }

void SecretText::release() noexcept {
  if (data_ != nullptr) {
    wipe(data_, mapped_);
    ::munmap(data_, mapped_);
  }
  data_ = nullptr;
  size_ = mapped_ = 0;
}

void GuardSecretEnv(const char* name) {
  std::lock_guard<std::mutex> hold(guardLock());
  guardLocked(name);
}

SecretText SecretEnvFirst(std::initializer_list<const char*> names) {
  std::lock_guard<std::mutex> hold(guardLock());
  for (const char* n : names) {
    const guardedEntry* g = guardLocked(n);
    if (g == nullptr) continue;
    const size_t skip = std::strlen(n) + 1;
    std::string_view v = unicode::TrimSpace(std::string_view(g->entry + skip, g->size - skip));
    if (!v.empty()) return SecretText(v);
  }
  return SecretText();
}

void Scrub(std::string& s) noexcept {
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

}  // namespace platform
