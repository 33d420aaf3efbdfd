// Helpers that the route files of the service share among themselves (not for feature routes).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "cmd/vasquil/http_message.h"
#include "internal/platform/error.h"

namespace vasquil {

// stat(2) with the error written as "stat PATH: reason".
platform::Result<struct stat> statPath(const std::string& path);

// A redirect (301) to `path`, escaped for the Location header, keeping the query string.
void redirect(const http::Request& req, http::Response& res, const std::string& path);

// The text escaped for a query value ("a b&c" -> "a+b%26c").
std::string queryEscape(std::string_view s);

// The first value of a query key, empty when absent.
std::string queryValue(const http::Request& req, const char* key);

// The Content-Type of a built-in or served file, by its extension.
std::string staticContentType(std::string_view name);

// Whether the request's Content-Length names more than `limit` bytes (or more than fits).
bool declaredTooLarge(const http::Request& req, unsigned long long limit);

}  // namespace vasquil
