// Compiler quirks the build works around, kept in one place.
#pragma once

// gcc 12 reports an overlap that cannot happen in the copy std::string inlines for some
// concatenations and assignments (a false -Wrestrict). Put the statement that triggers it between
// these two; other compilers, and other warnings, are untouched.
#if defined(__GNUC__) && !defined(__clang__)
#define CORVALEN_FALSE_RESTRICT_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define CORVALEN_FALSE_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define CORVALEN_FALSE_RESTRICT_BEGIN
#define CORVALEN_FALSE_RESTRICT_END
#endif
