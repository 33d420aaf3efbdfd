/*
 * Exits 0 when readerValue returns 3 (platformValue 1 plus 2), otherwise exits 1.
 */
#include "pdf/reader.h"

int main() { return readerValue() == 3 ? 0 : 1; }
