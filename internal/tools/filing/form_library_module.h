// What the program and its form module (vasquil-forms.so, built from form_library.cpp) agree
// on: one table of calls on a form held in memory, handed out by the module's entry
// `corvalen_form_library`. Both sides are built together from this header; `size` guards
// against a module left over from another build.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/tools/filing/form_library.h"

namespace tools::filing {

struct FormLibraryModule {
  size_t size;  // sizeof(FormLibraryModule) in the build that made the module
  platform::Result<std::vector<FormFieldDesc>> (*fields)(std::string bytes, const std::string& description);
  platform::Result<platform::json::Value> (*exportGroup)(std::string bytes, const std::string& description);
  platform::Result<std::string> (*fillEdited)(
      std::string bytes, const std::string& description,
      const std::function<platform::Result<platform::json::Value>(platform::json::Value group)>& edit);
};

// The module's file name, looked for beside the program.
inline constexpr const char* kFormModuleFile = "vasquil-forms.so";
// The entry the module exports.
inline constexpr const char* kFormModuleEntry = "corvalen_form_library";

}  // namespace tools::filing
