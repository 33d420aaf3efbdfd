/*
 * Defines platformValue as the constant 1, which tools and reader both build on.
 */
#include "internal/platform/platform.h"

int platformValue() { return 1; }
