// vasquil: the program entry.
#include "cmd/vasquil/commands.h"

int main(int argc, char** argv) { return vasquil::Main(argc, argv); }
