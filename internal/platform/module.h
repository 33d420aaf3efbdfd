// Modules of the program: shared objects built with it and loaded only by the commands that
// need them, so that the rest start without their libraries.
//
//   auto entry = platform::LoadModuleEntry("vasquil-forms.so", "corvalen_form_library");
//   if (!entry) return entry.error();   // "vasquil-forms.so not found beside /usr/.../vasquil"
#pragma once

#include <string>

#include "internal/platform/error.h"

namespace platform {

// The address of `entry` in the module file `file`, loaded once and kept for the life of the
// process. The file is looked for in the folder of the running program, then in the folder the
// build puts the program in (for the test programs, which live elsewhere); it must be a regular
// file. Fails with the loader's reason, or with "FILE not found beside PROGRAM".
Result<void*> LoadModuleEntry(const std::string& file, const std::string& entry);

}  // namespace platform
