// Environment variables as the system reads them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// The value, empty when unset.
std::string Getenv(const char* name);
// The first of the variables whose value is not blank, trimmed; "" when none is (a product
// name before its legacy one).
std::string EnvFirst(std::initializer_list<const char*> names);
// On when EnvFirst of the names is "true", "1" or "yes" in any case: the first set one decides.
bool EnvBool(std::initializer_list<const char*> names);
// EnvBool of the one variable.
bool EnvBool(const char* name);

// The running program's own file (links resolved), and the folder that holds it; empty when
// the system cannot tell.
std::string ExecutablePath();
std::string ExecutableDir();

// A secret held in memory of its own: locked in RAM where the system allows it, left out of core
// dumps, and wiped (read as zeros) in every child forked from this process, so no child's copy of
// our memory holds it. Overwritten and released when it goes. Move-only; empty by default.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view value);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }

 private:
  void release() noexcept;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

// Moves a secret setting out of the places a child or another process of the account could read
// it: its value is copied into memory like SecretText's and the environment entry made to point
// there (getenv, unsetenv and a later setenv keep their meaning), and the bytes it had before (the
// start-up environment block that /proc/<pid>/environ shows, or the heap copy a setenv made) are
// overwritten in place. Nothing is left behind in the heap. Does nothing when the variable is
// unset or already held so. Safe to call from several threads, but not beside a setenv of the same
// variable.
void GuardSecretEnv(const char* name);

// EnvFirst for secret settings: each variable is guarded first (GuardSecretEnv), and the first
// value that is not blank comes back trimmed as a SecretText, never as a copy in the heap.
SecretText SecretEnvFirst(std::initializer_list<const char*> names);

// Overwrites every byte `s` holds (its whole capacity) and empties it, so no copy of a secret stays
// behind in memory given back to the heap. Reserve the size first: a string that grows leaves its
// smaller buffers behind unscrubbed.
void Scrub(std::string& s) noexcept;

}  // namespace platform
