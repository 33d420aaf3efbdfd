// The chat-completions exchange of a local model server, as both of our model callers (the
// vision reader and the tidy topic step) speak it: one user message out, the first choice's text
// back. Where to send it, the deadline and what a failure means stay with each caller.
//
//   std::string body = tools::extract::chatCompletionsRequest("local", "Pick one topic ...");
//   auto answer = platform::PostWithDeadline(server, "/v1/chat/completions", body, "application/json",
//                                            std::chrono::seconds(8));
//   auto parsed = platform::json::Parse(answer->body);
//   std::optional<std::string> text = tools::extract::firstChoiceContent(*parsed);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/json.h"

namespace tools::extract {

// {"model": MODEL, "messages": [{"role": "user", "content": CONTENT}]}, compact. `content` is a
// text or a list of parts (text and image_url).
std::string chatCompletionsRequest(std::string_view model, const platform::json::Value& content);

// The content of the first choice's message, untrimmed; empty when the choice has no message,
// the message no content, or the content is no text. Nothing when the answer is not an object
// or has no non-empty list of choices.
std::optional<std::string> firstChoiceContent(const platform::json::Value& answer);

}  // namespace tools::extract
