// Client of the local vision-model server (LM Studio's chat-completions API): sends one image
// as a data URL and returns the model's text. The whole exchange is bounded by 95 seconds.
#pragma once

#include <string>

#include "internal/platform/error.h"

namespace tools::extract {

// LM_STUDIO_BASE_URL trimmed, trailing "/" removed, + "/chat/completions"; by default
// "http://localhost:1234/v1/chat/completions".
std::string lmStudioURL();

// The first choice's content, untrimmed (possibly empty). Errors: "read image file: ...",
// "LM Studio call failed (is LM Studio running on port 1234?): ...", "LM Studio returned HTTP
// status %d: %s", "parse JSON response: ...", "empty choices from LM Studio".
platform::Result<std::string> extractImageWithLMStudio(const std::string& path);

}  // namespace tools::extract
