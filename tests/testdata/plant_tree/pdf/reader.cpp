/*
 * Defines readerValue as platformValue plus two, so it returns 3.
 */
#include "pdf/reader.h"

#include "internal/platform/platform.h"

#ifdef PLANT
#include "internal/tools/tools.h"
#include "pdf/more_code.txt"
#endif

int readerValue() { return platformValue() + 2; }
