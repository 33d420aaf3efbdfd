// The file-name part of the files we write (repaired copies, rendered documents), made safe
// from whatever name a document or a caller supplied.
#pragma once

#include <string>
#include <string_view>

namespace tools::base {

// A safe, non-empty file-name part: / \ : * ? " < > | become "_", control characters are
// dropped, the rest trimmed; "", "." and ".." become "document".
std::string sanitizeOutputName(std::string_view name);

}  // namespace tools::base
