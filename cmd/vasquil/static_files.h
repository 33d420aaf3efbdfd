// The web screen's files, built into the program from cmd/vasquil/static/.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vasquil {

struct StaticFile {
  std::string_view name;  // base name, such as "app.js"
  std::string_view data;
};

// Every built-in file, in name order.
const std::vector<StaticFile>& StaticFiles();

// The bytes of the built-in file with exactly this base name; nothing when there is none.
inline std::optional<std::string_view> FindStaticFile(std::string_view name) {
  for (const auto& f : StaticFiles()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

}  // namespace vasquil
