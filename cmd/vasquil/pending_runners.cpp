// Commands this build does not carry yet: each says so on standard error and fails.
#include <cstdio>

#include "cmd/vasquil/runners.h"

namespace vasquil {
namespace {

int notAvailable(const char* command) {
  std::fprintf(stderr, "vasquil %s: this command is not available in this build yet\n", command);
  return 1;
}

}  // namespace


}  // namespace vasquil
