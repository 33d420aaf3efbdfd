/*
 * Implements the byte sources under a document: a random-access reader over bytes in memory or an
 * open file, a section reader that walks one range of such a source front to back, and a reader
 * that only fails. Each section keeps its own position and clamps reads to its limit, so several
 * sections can share one ReaderAt without a common cursor. End of data is reported as errEOF in
 * the status.
 */
#include "pdf/source.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/platform/errno_text.h"
#include "pdf/syntax.h"

namespace pdf {

namespace {

class bytesAt : public ReaderAt {
 public:
  explicit bytesAt(std::string d) : data_(std::move(d)) {}
  size_t ReadAt(char* p, size_t n, int64_t off, platform::Status* st) const override {
    if (off < 0) {
      *st = platform::Error("negative offset");
      return 0;
    }
    if (static_cast<uint64_t>(off) >= data_.size()) {
      *st = errEOF();
      return 0;
    }
    // k is what remains from off: with 10 bytes, off 8 and n 5, k is 2 and those 2 bytes come back
    // with an EOF status.
    size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
    std::memcpy(p, data_.data() + off, k);
    if (k < n) *st = errEOF();
    return k;
  }

 private:
  std::string data_;
};

class fileAt : public ReaderAt {
 public:
  fileAt(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The source owns the descriptor, so it is closed when the last shared pointer lets go.
  ~fileAt() override { ::close(fd_); }
  size_t ReadAt(char* p, size_t n, int64_t off, platform::Status* st) const override {
    if (off < 0) {
      *st = platform::Error(fmt::format("read {}: negative offset", path_));
      return 0;
    }
    size_t got = 0;
    // pread may return fewer bytes than asked, so the loop continues at off + got until n bytes
    // arrive, the data ends or a real error occurs.
    while (got < n) {
      ssize_t k = ::pread(fd_, p + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
      if (k < 0) {
        if (errno == EINTR) continue;
        *st = platform::PathError("read", path_, errno);
        return got;
      }
      if (k == 0) {
        *st = errEOF();
        return got;
      }
      got += static_cast<size_t>(k);
    }
    return got;
  }

 private:
  int fd_;
  std::string path_;
};

// A section of a random-access source read front to back; length < 0 runs to the end.
class section : public ByteReader {
 public:
  // The limit is compared as off > end - length so that off + length cannot overflow: off 90,
  // length 20, end 100 gives limit 100.
  section(const ReaderAt* src, int64_t off, int64_t length, int64_t end)
      : src_(src), off_(off), limit_(length < 0 ? end : (off > end - length ? end : off + length)) {}
  size_t Read(char* p, size_t n, platform::Status* st) override {
    if (off_ < 0) {
      *st = platform::Error("negative offset");
      return 0;
    }
    if (off_ >= limit_) {
      *st = errEOF();
      return 0;
    }
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - off_));
    platform::Status s;
    size_t got = src_->ReadAt(p, k, off_, &s);
    off_ += static_cast<int64_t>(got);
    // A read of zero bytes with an ok status becomes EOF, so callers never get zero bytes and no
    // error.
    if (got == 0) *st = s.ok() ? platform::Status(errEOF()) : s;
    return got;
  }

 private:
  const ReaderAt* src_;
  int64_t off_;
  int64_t limit_;
};

class failing : public ByteReader {
 public:
  explicit failing(platform::Error e) : err_(std::move(e)) {}
  size_t Read(char*, size_t, platform::Status* st) override {
    *st = err_;
    return 0;
  }

 private:
  platform::Error err_;
};

}  // namespace

std::shared_ptr<const ReaderAt> bytesReaderAt(std::string data) {
  return std::make_shared<bytesAt>(std::move(data));
}

std::shared_ptr<const ReaderAt> fileReaderAt(int fd, std::string path) {
  return std::make_shared<fileAt>(fd, std::move(path));
}

std::unique_ptr<ByteReader> sectionReader(const ReaderAt* src, int64_t off, int64_t length, int64_t end) {
  return std::make_unique<section>(src, off, length, end);
}

std::unique_ptr<ByteReader> errorReader(platform::Error err) {
  return std::make_unique<failing>(std::move(err));
}

}  // namespace pdf
