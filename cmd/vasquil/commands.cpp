#include "cmd/vasquil/commands.h"

#include <cstdio>

namespace vasquil {

int Main(int argc, char** argv) {
  std::fputs("Corvalen\n", stdout);
  return 0;
}

}  // namespace vasquil
