// The form library's calls: the file is read here, the form itself is handled by the form
// module, loaded on the first call.
#include "internal/platform/files.h"
#include "internal/platform/module.h"
#include "internal/tools/filing/form_library.h"
#include "internal/tools/filing/form_library_module.h"

namespace tools::filing {

namespace json = platform::json;
using platform::Error;
using platform::Result;

namespace {

// The module's table, or why it could not be loaded; looked up once per process.
Result<const FormLibraryModule*> formModule() {
  // The lambda runs once per process, and its result is kept even when it is an error, so a module
  // that failed to load is never looked up again and every later call returns that same error.
  static const Result<const FormLibraryModule*> loaded = []() -> Result<const FormLibraryModule*> {
    auto entry = platform::LoadModuleEntry(kFormModuleFile, kFormModuleEntry);
    if (!entry) return Error("PDF form library: " + entry.error().message(), platform::ErrorKind::kPDFForm);
    // The exported entry is called as a function that takes nothing and returns the table's
    // address.
    auto table = reinterpret_cast<const FormLibraryModule* (*)()>(*entry)();
    // A null table, or one whose size differs from this build's struct, is refused before any of
    // its calls is used.
    if (table == nullptr || table->size != sizeof(FormLibraryModule)) {
      return Error(
          "PDF form library: " + std::string(kFormModuleFile) + " comes from another build of the program",
          platform::ErrorKind::kPDFForm);
    }
    return table;
  }();
  return loaded;
}

}  // namespace

Result<std::vector<FormFieldDesc>> readFormFields(const std::string& path) {
  // The file is read before the module is looked up, so a missing, irregular or oversized form is
  // reported even when the module cannot load.
  auto bytes = platform::ReadRegularFile(path, kMaxFormBytes);
  if (!bytes) return bytes.error();
  auto lib = formModule();
  if (!lib) return lib.error();
  // The path doubles as the description that names the form in the module's errors.
  return (*lib)->fields(std::move(*bytes), path);
}

Result<json::Value> exportFormGroup(const std::string& path) {
  auto bytes = platform::ReadRegularFile(path, kMaxFormBytes);
  if (!bytes) return bytes.error();
  auto lib = formModule();
  if (!lib) return lib.error();
  return (*lib)->exportGroup(std::move(*bytes), path);
}

// No size limit is checked here: the caller's bytes go to the module as they are.
Result<json::Value> exportFormGroupFromBytes(std::string bytes, const std::string& description) {
  auto lib = formModule();
  if (!lib) return lib.error();
  return (*lib)->exportGroup(std::move(bytes), description);
}

bool isNoFormErr(const Error& e) { return platform::Is(e, platform::ErrorKind::kNoForm); }

Result<std::string> fillEditedFormGroup(std::string bytes, const std::string& description,
                                        const std::function<Result<json::Value>(json::Value group)>& edit) {
  auto lib = formModule();
  if (!lib) return lib.error();
  // `edit` is passed on by reference, so it must outlive this call.
  return (*lib)->fillEdited(std::move(bytes), description, edit);
}

}  // namespace tools::filing
