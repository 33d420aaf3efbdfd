// Loading the program's modules with the system's dynamic loader.
#include "internal/platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "internal/platform/files.h"

namespace platform {

namespace {

// The folder of the running program, from the kernel's link to it; empty when unknown.
std::string programFolder() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string path(buf.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::mutex loadMu;

}  // namespace

Result<void*> LoadModuleEntry(const std::string& file, const std::string& entry) {
  std::vector<std::string> folders;
  std::string own = programFolder();
  if (!own.empty()) folders.push_back(own);
#ifdef CORVALEN_MODULE_DIR
  if (own != CORVALEN_MODULE_DIR) folders.emplace_back(CORVALEN_MODULE_DIR);
#endif
  std::string path;
  for (const std::string& folder : folders) {
    std::string candidate = folder + "/" + file;
    if (IsRegularFile(candidate)) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    return Error(file + " not found beside " + (own.empty() ? std::string("the program") : own + "/"));
  }
  std::lock_guard<std::mutex> lock(loadMu);
  dlerror();
  // Never closed: the module's code stays in use until the process ends.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error("cannot load " + path + ": " + (why != nullptr ? why : "unknown reason"));
  }
  void* sym = dlsym(handle, entry.c_str());
  if (sym == nullptr) return Error(path + " has no entry " + entry);
  return sym;
}

}  // namespace platform
