/*
 * Defines toolsValue as platformValue plus one, so it returns 2.
 */
#include "internal/tools/tools.h"

#include "internal/platform/platform.h"

int toolsValue() { return platformValue() + 1; }
