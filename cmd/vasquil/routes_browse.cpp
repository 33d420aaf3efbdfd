// The folder and PDF picker: "/v1/browse/home" names the home folder, "/v1/browse" lists a
// folder's sub-folders and, when asked, its PDF files. Any folder the user can read may be
// listed; names beginning with "." are hidden.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "cmd/vasquil/routes.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace vasquil {

namespace {

using platform::Error;
using platform::Result;
namespace json = platform::json;

// JSON: {"path", "parent", "dirs" (null when none), "files" (left out when none)}.
struct browseListing {
  std::string path;
  std::string parent;
  std::vector<std::string> dirs;
  std::vector<std::string> files;

  json::Value ToJSON() const {
    json::Value v = json::Value::object();
    v["path"] = path;
    v["parent"] = parent;
    v["dirs"] = dirs.empty() ? json::Value(nullptr) : json::Value(dirs);
    if (!files.empty()) v["files"] = files;
    return v;
  }
};

// The folder part of a clean absolute path ("/" for "/a", "/" for "/").
std::string dirPart(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<browseListing> listBrowsePath(const std::string& folder, bool pdfs) {
  browseListing out;
  out.path = platform::AbsPath(folder);
  struct stat st {};
  if (::stat(out.path.c_str(), &st) != 0) return platform::PathError("stat", out.path, errno);
  if (!S_ISDIR(st.st_mode)) return Error("file does not exist", platform::ErrorKind::kNotFound);
  DIR* d = ::opendir(out.path.c_str());
  if (d == nullptr) return platform::PathError("open", out.path, errno);
  std::string parent = dirPart(out.path);
  out.parent = parent == out.path ? "" : parent;
  // A folder holds a bounded number of entries; readdir ends at its end.
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not say; look without following links, as the listing does not.
      struct stat est {};
      std::string full = out.path == "/" ? "/" + name : out.path + "/" + name;
      if (::lstat(full.c_str(), &est) == 0) type = S_ISDIR(est.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      out.dirs.push_back(name);
    } else if (pdfs) {
      size_t dot = name.rfind('.');
      if (dot != std::string::npos && platform::Lower(name.substr(dot)) == ".pdf") out.files.push_back(name);
    }
  }
  ::closedir(d);
  std::sort(out.dirs.begin(), out.dirs.end());
  std::sort(out.files.begin(), out.files.end());
  return out;
}

void handleBrowseHome(const http::Request& req, http::Response& res, RequestBody&) {
  if (!allowMethod(req, res, "GET")) return;
  std::string home = platform::HomeDir();
  if (home.empty()) return writePlainError(res, 500, "$HOME is not defined");
  json::Value v = json::Value::object();
  v["path"] = home;
  writeJSON(res, v);
}

void handleBrowseList(const http::Request& req, http::Response& res, RequestBody&) {
  if (!allowMethod(req, res, "GET")) return;
  std::string path = platform::Trimmed(req.has_param("path") ? req.get_param_value("path") : "");
  std::string kind =
      platform::Lower(platform::Trimmed(req.has_param("kind") ? req.get_param_value("kind") : ""));
  if (path.empty()) {
    path = platform::HomeDir();
    if (path.empty()) return writePlainError(res, 500, "$HOME is not defined");
  }
  auto listing = listBrowsePath(path, kind == "pdf");
  if (!listing) {
    if (platform::Is(listing.error(), platform::ErrorKind::kNotFound))
      return writePlainError(res, 404, "path not found");
    return writePlainError(res, 400, listing.error().message());
  }
  writeJSON(res, listing->ToJSON());
}

}  // namespace

void registerBrowseRoutes(Mux& mux) {
  mux.Handle("/v1/browse/home", handleBrowseHome);
  mux.Handle("/v1/browse", handleBrowseList);
}

}  // namespace vasquil
