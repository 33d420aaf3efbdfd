// Documents sent to /v1/parse and /v1/heal: uploads streamed into the upload folder under safe,
// non-replacing names, the JSON form of a request, and the answer built from a tool result.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "cmd/vasquil/commands.h"
#include "cmd/vasquil/route_helpers.h"
#include "cmd/vasquil/routes.h"
#include "cmd/vasquil/static_files.h"
#include "cmd/vasquil/toolcard.h"
#include "internal/export/xlsx.h"
#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/json_members.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/heal.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxsheet.h"

namespace vasquil {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
namespace json = platform::json;

namespace {

// Uploads up to this size get the digest of their bytes in the parse answer.
constexpr uint64_t kMaxDigestBytes = uint64_t{1} << 30;

// ---- Uploads --------------------------------------------------------------------------

// "name (n).ext" for the n-th file of one name (n >= 2); a leading dot is not an extension.
std::string numberedName(const std::string& name, int n) {
  if (n <= 1) return name;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

bool sameFileContents(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  if (!fs::is_regular_file(b, ec2) || fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2)
    return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    auto na = fa.gcount(), nb = fb.gcount();
    if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    if (na == 0 || !fa || !fb) return fa.eof() && fb.eof() && na == nb;
  }
}

// The upload folder, made when missing: the owner's alone (rwx------), since it holds the
// documents dropped on the screen. One that an earlier service left open to others is closed
// to them; a file system that keeps no modes (FAT, exFAT) is used as it is.
platform::Status privateUploadFolder(const std::string& dir) {
  if (auto st = platform::MkdirAll(platform::DirName(dir)); !st) return st;
  if (::mkdir(dir.c_str(), 0700) == 0) return platform::OkStatus();
  const int err = errno;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return platform::PathError("mkdir", dir, err);
  if (!S_ISDIR(st.st_mode)) return platform::PathError("mkdir", dir, ENOTDIR);
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::chmod(dir.c_str(), st.st_mode & 0700);
  return platform::OkStatus();
}

// One upload on its way to disk: written under a hidden temporary name in the upload folder,
// then renamed under its own name without replacing a different file.
class UploadFile {
 public:
  ~UploadFile() { discard(); }

  platform::Status open(const std::string& dir) {
    if (auto st = privateUploadFolder(dir); !st) return st;
    std::random_device rd;
    for (int attempt = 0; attempt < 16; attempt++) {
      std::string candidate = fmt::format("{}/.corvalen-upload-{:08x}{:08x}", dir, rd(), rd());
      // O_EXCL: never open a file that is already there. An upload is the owner's alone, as is
      // the name it is renamed to.
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
      if (fd >= 0 && f == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(candidate.c_str());
        return platform::PathError("open", candidate, err);
      }
      if (f != nullptr) {
        // Held while the upload is written: a partial nobody holds is one a stop left.
        ::flock(::fileno(f), LOCK_EX | LOCK_NB);
        file_ = f;
        temp_ = candidate;
        return platform::OkStatus();
      }
      if (errno != EEXIST) return platform::PathError("open", candidate, errno);
    }
    return Error(fmt::format("open {}: could not make a temporary upload file", dir));
  }

  bool write(const char* data, size_t n) {
    if (file_ == nullptr) return false;
    // A stop ends the upload: its partial goes, and nothing of it is kept.
    if (platform::StopRequested()) {
      error_ = Error("stopped", platform::ErrorKind::kStopped);
      return false;
    }
    if (std::fwrite(data, 1, n, file_) != n) {
      error_ = platform::PathError("write", temp_, errno);
      return false;
    }
    return true;
  }

  const Error& error() const { return error_; }

  // Closes the file and gives it its name in `dir`: the cleaned name, or the same file already
  // there under it, or the first "name (n).ext" that is free or holds the same bytes.
  Result<std::string> commit(const std::string& dir, const std::string& name) {
    FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) {
      int err = errno;
      std::string temp = temp_;
      discard();
      return platform::PathError("close", temp, err);
    }
    for (int n = 1; n <= 1000; n++) {
      std::string target = dir + "/" + numberedName(name, n);
      platform::Status st = platform::RenameNoReplace(temp_, target);
      if (st.ok()) {
        temp_.clear();
        return target;
      }
      if (!platform::Is(st.error(), platform::ErrorKind::kExists)) {
        discard();
        return st.error();
      }
      if (sameFileContents(temp_, target)) {
        discard();
        return target;
      }
    }
    discard();
    return Error(fmt::format("too many uploads named {}", name));
  }

  void discard() {
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    if (!temp_.empty()) {
      std::remove(temp_.c_str());
      temp_.clear();
    }
  }

 private:
  FILE* file_ = nullptr;
  std::string temp_;
  Error error_;
};

// The boundary parameter of a multipart Content-Type, empty when missing.
bool hasMultipartBoundary(const std::string& contentType) {
  auto pos = platform::Lower(contentType).find("boundary=");
  if (pos == std::string::npos) return false;
  std::string b = platform::Trimmed(contentType.substr(pos + 9));
  if (!b.empty() && b.front() == '"') b.erase(0, 1);
  return !b.empty() && b != "\"";
}

Result<DocumentRequest> readMultipartDocument(const http::Request& req, RequestBody& body,
                                              const std::string& uploadDir) {
  if (!hasMultipartBoundary(req.get_header_value("Content-Type"))) {
    return Error("multipart: no multipart boundary param in Content-Type");
  }
  const Error tooLarge(kUploadTooLargeText, platform::ErrorKind::kTooLarge);
  if (declaredTooLarge(req, kMaxUploadBody)) return tooLarge;
  enum class PartKind { Ignore, File, Value };
  Error failure;
  bool failed = false;
  PartKind kind = PartKind::Ignore;
  std::map<std::string, std::string> values;  // first value of each form field
  // Form values are held in memory: their names and values (and each one's place in the map)
  // are counted against the cap and the service's body budget.
  constexpr size_t kValueOverhead = 96;
  size_t valueBytes = 0;
  const Error valuesTooLarge("multipart: form values too large (more than 64 MiB)");
  auto countValueBytes = [&](size_t n) {
    valueBytes += n;
    if (valueBytes > kMaxRequestBody) {
      failure = valuesTooLarge;
      failed = true;
      return false;
    }
    if (auto st = body.Hold(valueBytes); !st) {
      failure = st.error();
      failed = true;
      return false;
    }
    return true;
  };
  std::string* value = nullptr;
  bool haveFile = false;
  std::string fileName;
  UploadFile upload;

  bool ok = body.ReadMultipart(
      [&](const http::MultipartFormData& part) {
        kind = PartKind::Ignore;
        value = nullptr;
        if (part.filename.empty()) {
          if (!values.count(part.name)) {
            if (!countValueBytes(part.name.size() + kValueOverhead)) return false;
            value = &values[part.name];
            kind = PartKind::Value;
          }
        } else if (part.name == "file" && !haveFile) {
          if (part.filename.find('\0') != std::string::npos) {
            failure = Error(kNulInPathText);
            failed = true;
            return false;
          }
          platform::Status st = upload.open(uploadDir);
          if (!st.ok()) {
            failure = st.error();
            failed = true;
            return false;
          }
          haveFile = true;
          fileName = part.filename;
          kind = PartKind::File;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        if (kind == PartKind::File) {
          if (!upload.write(data, n)) {
            failure = upload.error();
            failed = true;
            return false;
          }
        } else if (kind == PartKind::Value && value != nullptr) {
          if (!countValueBytes(n)) return false;
          value->append(data, n);
        }
        return true;
      });
  if (failed) return failure;
  if (body.tooLarge()) return tooLarge;
  if (!ok && body.timedOut()) return Error("request body timeout", platform::ErrorKind::kTimeout);
  if (!ok) return Error("multipart: the form data is malformed, too large or cut short");

  auto formValue = [&](const char* key) {
    if (req.has_param(key)) return req.get_param_value(key);
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  DocumentRequest out;
  std::string path = platform::Trimmed(formValue("path"));
  out.includeRaw = platform::Lower(formValue("include_raw")) == "true";
  if (haveFile) {
    auto stored = upload.commit(uploadDir, sanitizeFilename(fileName));
    if (!stored) return stored.error();
    out.path = *stored;
    out.uploaded = true;
    return out;
  }
  if (path.empty()) return Error("provide form field path or file upload");
  if (auto bad = unusablePath(path)) return *bad;
  out.path = path;
  return out;
}

Result<DocumentRequest> readJSONDocument(RequestBody& body) {
  auto v = body.ReadJSON();
  if (!v) return platform::Wrap("json body", v.error());
  DocumentRequest out;
  if (v->is_null()) return Error("path is required");
  std::string path;
  json::MemberReader r(*v);
  r.Text("path", &path);
  r.Bool("include_raw", &out.includeRaw);
  if (!r.ok()) return Error("json body: " + r.fault());
  if (platform::Trimmed(path).empty()) return Error("path is required");
  if (auto bad = unusablePath(path)) return *bad;
  out.path = path;
  return out;
}

}  // namespace

// ---- Documents of /v1/parse and /v1/heal ---------------------------------------------------

std::string sanitizeFilename(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && (name[end - 1] == '/' || name[end - 1] == '\\')) end--;
  std::string_view last = name.substr(0, end);
  size_t sep = last.find_last_of("/\\");
  if (sep != std::string_view::npos) last = last.substr(sep + 1);
  // Bytes that are not UTF-8 become U+FFFD here, as the answer writes the name, so the path
  // the answer gives is the file's.
  const std::string base = platform::unicode::ToValidUTF8(last);
  std::string out;
  for (char c : base) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) {
      out += '_';
    } else {
      out += c;
    }
  }
  constexpr size_t kMaxName = 200;
  if (out.size() > kMaxName) {
    std::string ext;
    size_t dot = out.rfind('.');
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= 20) ext = out.substr(dot);
    size_t keep = kMaxName - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80)
      keep--;  // whole characters only
    out = out.substr(0, keep) + ext;
  }
  if (out.empty() || out == "." || out == "..") return "upload.bin";
  return out;
}

Result<DocumentRequest> readPathFromRequest(const http::Request& req, RequestBody& body,
                                            const std::string& uploadDir) {
  if (req.is_multipart_form_data()) {
    return readMultipartDocument(req, body, uploadDir);
  }
  return readJSONDocument(body);
}

Result<std::string> enrichParseResponse(const std::string& toolOutput, const std::string& path, bool digest) {
  auto v = json::Parse(toolOutput);
  if (!v) return v.error();
  if (!v->is_object()) return json::TypeError(*v, "the parse answer", "an object");
  json::Value out = std::move(*v);
  out["path"] = path;
  if (digest) {
    // The screen marks files of the same bytes as duplicates by it, whatever was read from them.
    if (auto sum = platform::FileSHA256Hex(path, kMaxDigestBytes)) out["sha256"] = *sum;
  }
  // The total as a plain number and the currency it is in, which the screen's table and its
  // saves carry in columns of their own.
  if (const json::Value* fields = json::Field(out, "fields"); fields != nullptr && fields->is_object()) {
    const json::Value* total = json::Field(*fields, "total");
    if (total != nullptr && total->is_string()) {
      const std::string& text = total->get_ref<const std::string&>();
      if (std::string amount = tools::ledger::plainAmountText(text); !amount.empty()) {
        const json::Value* raw = json::Field(out, "raw_text");
        std::string currency = tools::ledger::effectiveCurrency(
            text, raw != nullptr && raw->is_string() ? std::string_view(raw->get_ref<const std::string&>())
                                                     : std::string_view());
        out["total_amount"] = std::move(amount);
        out["currency"] = std::move(currency);
      }
    }
  }
  std::string ext = platform::LowerExt(path);
  if (ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp") {
    out["preview_kind"] = "image";
    out["preview_url"] = "/v1/preview?path=" + queryEscape(path);
  } else {
    out["preview_kind"] = "text";
    out.erase("preview_url");
  }
  json::SortKeys(out);
  return json::Marshal(out);
}

void writeToolResult(http::Response& res, const tools::base::ToolResult& result) {
  if (result.success) {
    res.status = 200;
    res.set_content(result.output, "application/json");
    return;
  }
  json::Value v = json::Value::object();
  v["error"] = result.error;
  writeJSON(res, v, 422);
}

std::string uploadFolder() { return defaultOutputDir() + "/api-uploads"; }

void removeStaleUploads(const std::string& dir) {
  constexpr std::string_view kHead = ".corvalen-upload-";
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (int seen = 0; !ec && it != end && seen < (1 << 20); it.increment(ec), seen++) {
    const std::string name = it->path().filename().string();
    if (name.size() != kHead.size() + 16 || name.compare(0, kHead.size(), kHead) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", kHead.size()) != std::string::npos) continue;
    const std::string path = it->path().string();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Removed only while we hold its lock: no upload under way can lose its file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

}  // namespace vasquil
