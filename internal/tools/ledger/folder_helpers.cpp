#include "internal/tools/ledger/folder_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/date_layout.h"

namespace tools::ledger {
namespace {

using platform::Error;
using platform::Result;

bool dotName(std::string_view name) { return !name.empty() && name[0] == '.'; }

// A plain file, not a link, pipe, socket or device: reading a named pipe would block the whole
// run, so such entries are never documents.
bool isPlainFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Bounds the walk of a folder tree: deeper than this is a loop or a hostile tree.
constexpr int kMaxWalkDepth = 256;

platform::Status walkDeep(const std::string& dir, int depth, std::vector<std::string>* out) {
  if (depth > kMaxWalkDepth) return Error("walk " + dir + ": folder tree too deep");
  auto entries = platform::ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string path = platform::JoinPath(dir, e.name);
    if (e.is_dir && !e.is_link) {
      if (dotName(e.name)) continue;
      auto st = walkDeep(path, depth + 1, out);
      if (!st) return st;
      continue;
    }
    if (dotName(e.name) || e.is_link || !isPlainFile(path)) continue;
    out->push_back(path);
  }
  return platform::OkStatus();
}

}  // namespace

Result<std::vector<std::string>> listTidyFiles(const std::string& root, bool deep) {
  std::vector<std::string> out;
  if (!deep) {
    auto entries = platform::ReadDir(root);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      if (e.is_dir && !e.is_link) continue;
      if (dotName(e.name)) continue;
      std::string path = platform::JoinPath(root, e.name);
      if (platform::IsSymlink(path) || !isPlainFile(path)) continue;
      out.push_back(path);
    }
    return out;
  }
  // The root itself is entered whatever its name, but as the walk does not follow links, a root
  // that is a link to a folder lists nothing.
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return platform::PathError("lstat", root, errno);
  if (S_ISLNK(st.st_mode)) return out;
  if (!S_ISDIR(st.st_mode)) {
    if (!dotName(platform::BaseName(root)) && S_ISREG(st.st_mode)) out.push_back(root);
    return out;
  }
  auto status = walkDeep(root, 0, &out);
  if (!status) return status.error();
  return out;
}

Result<std::string> hashFile(const std::string& path) {
  // Every file of a folder is hashed whatever its size: the digest streams, so memory stays small.
  auto h = platform::FileSHA256Hex(path, std::numeric_limits<uint64_t>::max());
  // A folder reads as any other thing that is not a plain file.
  if (!h && platform::Is(h.error(), platform::ErrorKind::kIsDirectory))
    return Error(platform::NotARegularFileText(path, S_IFDIR), platform::ErrorKind::kNotRegular);
  return h;
}

std::vector<std::string> splitPacks(std::string_view packText) {
  if (packText.empty()) return platform::SplitCommaList(platform::Getenv("CORVALEN_PACKS"));
  return platform::SplitCommaList(packText);
}

std::string fieldTrimmed(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  if (it == fields.end()) return {};
  return platform::Trimmed(it->second);
}

std::string yearFromFields(const std::map<std::string, std::string>& fields) {
  std::string d = fieldTrimmed(fields, "date");
  if (d.empty()) d = fieldTrimmed(fields, "period");
  static const char* const kLayouts[] = {"2006-01-02", "01/02/2006", "1/2/2006", "January 2, 2006",
                                         "Jan 2, 2006"};
  for (const char* layout : kLayouts) {
    CivilDate cd;
    if (parseDateLayout(d, layout, &cd)) return std::to_string(cd.year);
  }
  size_t slash = d.find('/');
  if (slash != std::string::npos && slash > 0) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t next = d.find('/', start);
      parts.push_back(
          std::string_view(d).substr(start, next == std::string::npos ? std::string::npos : next - start));
      if (next == std::string::npos) break;
      start = next + 1;
    }
    if (parts.size() == 3 && parts[2].size() == 4) return std::string(parts[2]);
  }
  return "Unknown year";
}

std::string monthKey(std::string_view date) {
  static const char* const kLayouts[] = {"2006-01-02", "01/02/2006", "1/2/2006"};
  for (const char* layout : kLayouts) {
    CivilDate cd;
    if (parseDateLayout(date, layout, &cd)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d-%02d", cd.year, cd.month);
      return buf;
    }
  }
  return {};
}

std::string CleanPathSegment(std::string_view text, int limit) {
  std::string_view s = platform::unicode::TrimSpace(text);
  if (s.empty()) return {};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = platform::unicode::DecodeRune(s, i, &len);
    i += len;
    switch (r) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        continue;
      default:
        // Control characters (C0, DEL, C1) have no place in a file name.
        if (platform::unicode::IsControl(r)) continue;
        platform::unicode::AppendRune(out, r);
    }
  }
  // Leading dots would hide the name, or make it "." or "..": they go, white space after them
  // too, so a name of dots only is empty and the caller's fallback name applies.
  std::string_view kept = platform::unicode::TrimSpace(out);
  while (!kept.empty() && kept.front() == '.') kept = platform::unicode::TrimSpace(kept.substr(1));
  std::string result(kept);
  if (limit > 0 && result.size() > static_cast<size_t>(limit)) {
    std::string_view cut = platform::unicode::CutUTF8(result, static_cast<size_t>(limit));
    // Trailing white space only: the start was trimmed already.
    std::string_view t = platform::unicode::TrimSpace(cut);
    size_t lead = static_cast<size_t>(t.data() - cut.data());
    result = std::string(cut.substr(0, lead + t.size()));
  }
  return result;
}

namespace {

// Steps over one or more ASCII digits at *i; false when there are none.
bool skipDigits(std::string_view s, size_t* i) {
  size_t from = *i;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') (*i)++;
  return *i > from;
}

// "<title> <digits>" followed by exactly `rest` (after the digits), where rest is tested by the
// caller; returns the position after the digits, or npos.
size_t afterTitleYear(std::string_view name, std::string_view title) {
  if (name.size() <= title.size() + 1 || name.substr(0, title.size()) != title || name[title.size()] != ' ') {
    return std::string_view::npos;
  }
  size_t i = title.size() + 1;
  if (!skipDigits(name, &i)) return std::string_view::npos;
  return i;
}

bool isOutputFolderName(std::string_view name, std::string_view title) {
  size_t i = afterTitleYear(name, title);
  if (i == std::string_view::npos) return false;
  if (i == name.size()) return true;
  if (name.substr(i, 2) != " (") return false;
  i += 2;
  return skipDigits(name, &i) && i + 1 == name.size() && name[i] == ')';
}

bool isOutputFileName(std::string_view name, std::string_view title) {
  size_t i = afterTitleYear(name, title);
  if (i == std::string_view::npos) return false;
  std::string_view ext = name.substr(i);
  return ext == ".xlsx" || ext == ".csv";
}

}  // namespace

platform::Result<std::string> claimOutputFolder(const std::string& parent, const std::string& name) {
  std::string first = platform::JoinPath(parent, name);
  for (int n = 1; n <= 99; n++) {
    std::string candidate = n == 1 ? first : first + " (" + std::to_string(n) + ")";
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno == EEXIST) continue;
    return platform::PathError("mkdir", candidate, errno);
  }
  return platform::Error("could not find free output folder name");
}

bool isOwnOutputPath(std::string_view rel, std::string_view title) {
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) return isOutputFileName(rel.substr(start), title);
    if (isOutputFolderName(rel.substr(start, slash - start), title)) return true;
    start = slash + 1;
  }
}

std::string vendorDisplayName(std::string_view vendor, VendorNames* names) {
  std::string name = CleanPathSegment(vendor, 60);
  if (name.empty()) return "Unknown vendor";
  if (names == nullptr) return name;
  std::string key = vendorFolderKey(name);
  auto it = names->find(key);
  if (it != names->end() && !it->second.empty()) return it->second;
  (*names)[key] = name;
  return name;
}

std::string vendorFolderKey(std::string_view name) {
  std::string lower = platform::unicode::ToLower(name);
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

}  // namespace tools::ledger
