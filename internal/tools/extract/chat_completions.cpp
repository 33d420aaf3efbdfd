/*
 * Builds a one-message chat-completions request body and reads the first choice's text from the
 * parsed answer.
 */
#include "internal/tools/extract/chat_completions.h"

namespace tools::extract {

std::string chatCompletionsRequest(std::string_view model, const platform::json::Value& content) {
  platform::json::Value message = platform::json::Value::object();
  message["role"] = "user";
  message["content"] = content;
  platform::json::Value body = platform::json::Value::object();
  body["model"] = model;
  body["messages"] = platform::json::Value::array({message});
  return platform::json::Marshal(body);
}

std::optional<std::string> firstChoiceContent(const platform::json::Value& answer) {
  const platform::json::Value* choices = platform::json::Field(answer, "choices");
  // A missing or empty choices list gives nothing, so a caller can tell a missing answer from an
  // empty one.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return std::nullopt;
  const platform::json::Value& first = (*choices)[0];
  const platform::json::Value* msg = first.is_object() ? platform::json::Field(first, "message") : nullptr;
  // A choice without a message object still counts as an answer and gives empty text rather than
  // nothing.
  if (msg == nullptr || !msg->is_object()) return std::string();
  return platform::json::StringField(*msg, "content");
}

}  // namespace tools::extract
