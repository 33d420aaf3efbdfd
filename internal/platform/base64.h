// Base64 with the standard alphabet and "=" padding, as data URLs, FHIR attachments and the
// encryption tool's output carry it.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

std::string Base64Encode(std::string_view data);
// Line feeds and carriage returns are ignored (wrapped text decodes); anything else that is not
// valid Base64 fails ("illegal base64 data ...").
Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform
