/*
 * Keeps the watch's memory of what it has read: records keyed by content hash, an index from path
 * to hashes, and marks for workbooks, saved as one JSON state file plus a sibling ".changes" file
 * of JSON lines. A load reads the state file, first with a fast streaming reader and, when that
 * gives up, with the general JSON reader, then applies each complete line of the changes file over
 * it. WatchStateStore remembers stamps of both files and how far into the changes file it has
 * read, so a refresh reads only new lines and reloads in full when either file was replaced,
 * removed or shortened. Saving appends one line per record and folds everything back into the
 * state file once the changes grow past 1 MiB and past the state file's size.
 */
#include "internal/tools/filing/watch_state.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/json_members.h"
#include "internal/platform/stop.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/startup.h"

namespace tools::filing {

using platform::json::Value;

namespace {

// The fault of a member reader, worded and kinded as platform::json::TypeError.
platform::Error faultError(const platform::json::MemberReader& r) {
  // Gives the member reader's fault the same "json: " prefix and error kind that a JSON type error
  // carries.
  return platform::Error("json: " + r.fault(), platform::ErrorKind::kJSONType);
}

}  // namespace

// The first sighting wins: a hash already known keeps its first file name and time, and no path is
// noted here.
void watchProcessedState::remember(const std::string& hash, const std::string& fileName) {
  if (ByHash.count(hash) != 0) return;
  ByHash[hash] = watchHashRecord{fileName, platform::FormatRFC3339(platform::Clock::now())};
}

// Only hashes whose record still names this path count. Example: a list {h2, h1} where h1's record
// has Path "a" and h2's has "b" gives {h1} for "a"; a hash whose record was forgotten is dropped
// the same way.
std::vector<std::string> watchProcessedState::hashesReadAt(const std::string& path) const {
  std::vector<std::string> out;
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return out;
  for (const auto& h : it->second) {
    auto rec = ByHash.find(h);
    if (rec != ByHash.end() && rec->second.Path == path) out.push_back(h);
  }
  // Sorted and without repeats, so the result is in hash order whatever order the path's list
  // holds.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Call after ByHash[hash] holds the record with this path, since the pruning below reads the
// records. An empty path is not indexed.
void watchProcessedState::notePath(const std::string& hash, const std::string& path) {
  if (path.empty()) return;
  auto& hashes = byPath_[path];
  // Entries whose record no longer reads from here go first, so the list stays as long as the
  // contents the path really held.
  hashes.erase(std::remove_if(hashes.begin(), hashes.end(),
                              [&](const std::string& h) {
                                // The hash itself is taken out too, so it is appended once, at the
                                // end.
                                if (h == hash) return true;
                                auto rec = ByHash.find(h);
                                return rec == ByHash.end() || rec->second.Path != path;
                              }),
               hashes.end());
  hashes.push_back(hash);
}

namespace {

// first_file and first_seen are always written; the other members are left out when empty, zero or
// false, and they load back as those same defaults.
Value recordJSON(const watchHashRecord& rec) {
  Value r = Value::object();
  r["first_file"] = rec.FirstFile;
  r["first_seen"] = rec.FirstSeen;
  platform::json::PutOmitEmpty(r, "not_filed", rec.NotFiled);
  platform::json::PutOmitEmpty(r, "path", rec.Path);
  platform::json::PutOmitEmpty(r, "file_id", rec.FileId);
  if (rec.Size > 0) r["size"] = rec.Size;
  if (rec.Incomplete) r["incomplete"] = true;
  platform::json::PutOmitEmpty(r, "filed_to", rec.FiledTo);
  return r;
}

// Every member of a mark is written, zero or not.
Value markJSON(const watchWorkbookMark& m) {
  Value v = Value::object();
  v["size"] = m.Size;
  v["modified_ns"] = m.ModifiedNs;
  v["sha256"] = m.Sha256;
  v["csv_size"] = m.CsvSize;
  v["csv_modified_ns"] = m.CsvModifiedNs;
  return v;
}

// 2^53: past it a double can no longer hold every whole number, so JSON numbers above it may not
// read back exactly.
constexpr double kMaxWhole = 9007199254740992.0;

// One record of "by_hash" (null reads as an empty record).
platform::Result<watchHashRecord> recordFrom(const Value& r) {
  watchHashRecord rec;
  // A null record loads as an empty one instead of failing the whole state.
  if (r.is_null()) return rec;
  platform::json::MemberReader mr(r, "each record in \"by_hash\"");
  mr.Text("first_file", &rec.FirstFile, "\"first_file\" of a record");
  mr.Text("first_seen", &rec.FirstSeen, "\"first_seen\" of a record");
  mr.Text("not_filed", &rec.NotFiled, "\"not_filed\" of a record");
  mr.Text("path", &rec.Path, "\"path\" of a record");
  mr.Text("file_id", &rec.FileId, "\"file_id\" of a record");
  mr.Int("size", &rec.Size, kMaxWhole, "\"size\" of a record");
  mr.Bool("incomplete", &rec.Incomplete, "\"incomplete\" of a record");
  mr.Text("filed_to", &rec.FiledTo, "\"filed_to\" of a record");
  // The first fault of any member fails the record, worded under "watch state".
  if (!mr.ok()) return platform::Wrap("watch state", faultError(mr));
  return rec;
}

platform::Result<watchWorkbookMark> markFrom(const Value& v) {
  watchWorkbookMark m;
  platform::json::MemberReader mr(v, "each mark in \"workbooks\"");
  mr.Int("size", &m.Size, kMaxWhole);
  // Times in nanoseconds since the epoch are far above 2^53, so these two members are allowed up
  // to 1024 times that, which is 2^63.
  mr.Int("modified_ns", &m.ModifiedNs, kMaxWhole * 1024);
  mr.Text("sha256", &m.Sha256);
  mr.Int("csv_size", &m.CsvSize, kMaxWhole);
  mr.Int("csv_modified_ns", &m.CsvModifiedNs, kMaxWhole * 1024);
  if (!mr.ok()) return platform::Wrap("watch state", faultError(mr));
  return m;
}

// Applies one line of the changes file; a line that does not read (the unfinished last line of
// a run that was killed while it wrote it) changes nothing: what it would have said is read
// again from the document.
void applyChange(watchProcessedState* st, std::string_view line) {
  auto parsed = platform::json::Parse(line);
  if (!parsed || !parsed->is_object()) return;
  const Value& v = *parsed;
  if (const Value* f = platform::json::Field(v, "folder");
      f != nullptr && f->is_string() && !f->get<std::string>().empty())
    st->Folder = f->get<std::string>();
  const Value* h = platform::json::Field(v, "hash");
  if (h != nullptr && h->is_string()) {
    const std::string hash = h->get<std::string>();
    // A boolean "forget" drops the record; the path index keeps the hash, but hashesReadAt then
    // leaves it out because no record exists.
    if (const Value* forget = platform::json::Field(v, "forget"); forget != nullptr && forget->is_boolean()) {
      st->ByHash.erase(hash);
      return;
    }
    const Value* r = platform::json::Field(v, "record");
    if (r == nullptr) return;
    auto rec = recordFrom(*r);
    // A record that does not read is skipped, leaving whatever the state already had for that
    // hash.
    if (!rec) return;
    const std::string path = rec->Path;
    // The record is stored before notePath, which prunes the path's list by looking at the stored
    // records.
    st->ByHash[hash] = std::move(*rec);
    st->notePath(hash, path);
    return;
  }
  const Value* w = platform::json::Field(v, "workbook");
  const Value* m = platform::json::Field(v, "mark");
  if (w != nullptr && w->is_string() && m != nullptr) {
    auto mark = markFrom(*m);
    if (mark) st->Workbooks[w->get<std::string>()] = std::move(*mark);
  }
}

// Applies the complete lines of `text`; returns the bytes they take.
size_t applyChanges(watchProcessedState* st, std::string_view text) {
  size_t used = 0;
  while (used < text.size()) {
    size_t nl = text.find('\n', used);
    if (nl == std::string_view::npos) break;
    if (nl > used) applyChange(st, text.substr(used, nl - used));
    used = nl + 1;
  }
  return used;
}

// The state file read in one pass, straight into the records, without a document of it in
// memory first: a state of many thousand records loads in a small part of the time and memory.
// It takes the file as the watch writes it and gives up on anything else (a syntax error, text
// that is not UTF-8, a member named in other letter case or twice, a value of another type, a
// "workbooks" member), which the general reader then reads, with its own errors.
class stateReader {
 public:
  using json = nlohmann::json;
  // A handler for nlohmann's SAX parser; each callback returns false to stop the parse. depth_ is
  // 1 inside the top object, 2 inside "by_hash" and 3 inside one record; objects and arrays of no
  // meaning are passed over by counting their nesting in skip_.
  explicit stateReader(watchProcessedState* st) : st_(st) {}

  bool null() { return scalar(kNull, nullptr, 0, false); }
  bool boolean(bool b) { return scalar(kBool, nullptr, 0, b); }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v), v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Above 2^53 the whole file goes to the general reader, which reports the number in its own
    // words.
    return v > (1ULL << 53) ? fail() : number(static_cast<double>(v), static_cast<int64_t>(v));
  }
  bool number_float(json::number_float_t d, const std::string&) {
    // A whole float such as 12.0 reads as 12; one with a fraction such as 12.5 becomes the marker
    // 0.5, which number() refuses for "size".
    return std::trunc(d) == d ? number(d, static_cast<int64_t>(d)) : number(0.5, 0);
  }
  bool string(std::string& v) { return scalar(kText, &v, 0, false); }
  bool binary(json::binary_t&) { return fail(); }
  bool start_object(std::size_t) {
    // Inside a skipped container only the nesting is counted.
    if (skip_ > 0) return ++skip_, true;
    switch (depth_) {
      case 0:
        break;
      case 1:
        // An object under any other top-level name is skipped, unless the name is "folder", whose
        // value must be text; startSkip then fails.
        if (key_ != "by_hash") return startSkip();
        break;
      case 2:
        if (!inByHash_) return startSkip();
        hash_ = key_;
        // A new record starts empty, so a hash that appears twice keeps only its later record.
        st_->ByHash[hash_] = watchHashRecord{};
        inRecord_ = true;
        break;
      default:
        return startSkip();
    }
    if (depth_ == 1) inByHash_ = true;
    depth_++;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    depth_--;
    // Back at depth 2 a record is complete; its path is indexed only now because "path" can come
    // after any other member.
    if (depth_ == 2 && inRecord_) {
      st_->notePath(hash_, st_->ByHash[hash_].Path);
      inRecord_ = false;
      seen_.clear();
    }
    if (depth_ == 1) inByHash_ = false;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    // An array at the top, or where the state fixes a type (the by_hash map, a record, a record
    // member), fails; any other array is skipped.
    if (depth_ == 0 || known(depth_)) return fail();
    return startSkip();
  }
  // Arrays are only ever entered in skip mode, since start_array either fails or starts a skip, so
  // this always closes a skipped level.
  bool end_array() { return --skip_, true; }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    key_ = k;
    // Names are checked only at the top and inside a record; members of skipped containers are
    // not.
    if (depth_ == 1 || (depth_ == 3 && inRecord_)) {
      const auto& names = depth_ == 1 ? topNames() : recordNames();
      for (const auto& n : names) {
        // A name that equals a known one only in letter case goes to the general reader, which
        // decides what it means.
        if (n != k && platform::unicode::EqualFold(n, k)) return fail();
      }
      // The fast reader does not read workbook marks; a state that has them takes the general
      // path.
      if (depth_ == 1 && k == "workbooks") return fail();
      auto& seen = depth_ == 1 ? seenTop_ : seen_;
      // A member named twice fails here rather than silently taking one of the two values.
      if (!seen.insert(k).second) return fail();
    }
    return true;
  }
  // On a syntax error the general reader parses the file again and reports the fault.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

  bool failed() const { return failed_; }
  // Kept apart from the state, so loadStateFile can apply it only when it is not empty.
  std::string folder;

 private:
  enum kind { kNull, kBool, kText, kNumber };
  static const std::vector<std::string>& topNames() {
    static const std::vector<std::string> n = {"folder", "by_hash", "workbooks"};
    return n;
  }
  static const std::vector<std::string>& recordNames() {
    static const std::vector<std::string> n = {"first_file", "first_seen", "not_filed",  "path",
                                               "file_id",    "size",       "incomplete", "filed_to"};
    return n;
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  bool startSkip() {
    if (known(depth_)) return fail();
    skip_ = 1;
    return true;
  }
  // True when the member now being read at this depth is one whose type the state fixes.
  bool known(int depth) const {
    // At the top only "folder" and "by_hash" have fixed types; other members are passed over.
    if (depth == 1) return key_ == "folder" || key_ == "by_hash";
    if (depth == 2) return inByHash_;
    if (depth == 3 && inRecord_) {
      for (const auto& n : recordNames())
        if (n == key_) return true;
    }
    return false;
  }
  bool number(double d, int64_t v) {
    if (skip_ > 0) return true;
    if (depth_ == 3 && inRecord_ && key_ == "size") {
      // Only a whole number no larger than 2^53 is taken as a size; the 0.5 marker of a fractional
      // value fails.
      if (d == 0.5 || std::fabs(d) > 9007199254740992.0) return fail();
      st_->ByHash[hash_].Size = v;
      return true;
    }
    // Any other number fails where the state fixes a member's type and is ignored elsewhere.
    return scalar(kNumber, nullptr, 0, false);
  }
  bool scalar(kind k, std::string* text, int64_t, bool b) {
    if (skip_ > 0) return true;
    // The top-level value must be an object, or null, which loads as an empty state.
    if (depth_ == 0) return k == kNull ? (nullTop_ = true, true) : fail();
    if (!known(depth_)) return true;  // a member of no meaning here
    if (k == kNull && depth_ == 2) {
      st_->ByHash[key_] = watchHashRecord{};  // a null record reads as an empty one
      return true;
    }
    if (k == kNull) return true;  // null leaves the field as it was
    if (depth_ == 1) {
      if (key_ != "folder" || k != kText) return fail();
      folder = std::move(*text);
      return true;
    }
    // A record given as text, a number or a boolean fails.
    if (depth_ == 2) return fail();  // a record that is not an object
    // The record already exists: start_object created it when the record's object opened.
    watchHashRecord& r = st_->ByHash[hash_];
    if (key_ == "incomplete") return k == kBool ? (r.Incomplete = b, true) : fail();
    // Every record member other than "incomplete" and "size" is text; a number or boolean there
    // fails.
    if (k != kText || key_ == "size") return fail();
    if (key_ == "first_file") r.FirstFile = std::move(*text);
    if (key_ == "first_seen") r.FirstSeen = std::move(*text);
    if (key_ == "not_filed") r.NotFiled = std::move(*text);
    if (key_ == "path") r.Path = std::move(*text);
    if (key_ == "file_id") r.FileId = std::move(*text);
    if (key_ == "filed_to") r.FiledTo = std::move(*text);
    return true;
  }

  watchProcessedState* st_;
  int depth_ = 0;
  int skip_ = 0;
  // nullTop_ is set but not read.
  bool inByHash_ = false, inRecord_ = false, failed_ = false, nullTop_ = false;
  // key_ is the last member name seen at any depth; hash_ is the hash of the record being read.
  std::string key_, hash_;
  // Names already seen at the top and in the current record; seen_ is cleared at the end of each
  // record.
  std::set<std::string> seenTop_, seen_;
};

// The state file alone.
platform::Result<watchProcessedState> loadStateFile(const std::string& root) {
  watchProcessedState st;
  // A missing state file gives an empty state for this root; any other read error is returned as
  // it is.
  st.Folder = root;
  auto data = platform::ReadRegularFile(watchStateJSONPath(), kMaxWatchStateBytes);
  if (!data) {
    if (platform::Is(data.error(), platform::ErrorKind::kNotFound)) return st;
    return data.error();
  }
  {
    // The fast reader fills a separate state, so a pass it gives up on partway leaves nothing half
    // loaded.
    watchProcessedState fast;
    fast.Folder = root;
    stateReader reader(&fast);
    // With strict set, input left over after the JSON value also counts as a failure.
    const bool ok = nlohmann::json::sax_parse(data->begin(), data->end(), &reader,
                                              nlohmann::json::input_format_t::json, true);
    if (ok && !reader.failed()) {
      if (!reader.folder.empty()) fast.Folder = reader.folder;
      return fast;
    }
  }
  auto parsed = platform::json::Parse(*data);
  if (!parsed) return platform::Wrap("watch state", parsed.error());
  // The bytes are freed before the records are built, so the raw text and the parsed document are
  // not held beside the records.
  data->clear();
  data->shrink_to_fit();
  const Value& v = *parsed;
  if (v.is_null()) return st;
  std::string folder;
  // A "folder" member that is not text fails the load here.
  if (platform::json::MemberReader r(v, "the file"); !r.Text("folder", &folder)) {
    return platform::Wrap("watch state", faultError(r));
  }
  const Value* by = platform::json::Field(v, "by_hash");
  if (by != nullptr && !by->is_null()) {
    if (!by->is_object()) {
      return platform::Wrap(
          "watch state",
          platform::json::TypeError(*by, "\"by_hash\"", "an object that maps file hashes to records"));
    }
    for (auto it = by->begin(); it != by->end(); ++it) {
      auto rec = recordFrom(it.value());
      // One bad record fails the whole load, with its own wording.
      if (!rec) return rec.error();
      const std::string path = rec->Path;
      st.ByHash[it.key()] = std::move(*rec);
      st.notePath(it.key(), path);
    }
  }
  const Value* books = platform::json::Field(v, "workbooks");
  // A "workbooks" member that is not an object is ignored rather than failing the load.
  if (books != nullptr && books->is_object()) {
    for (auto it = books->begin(); it != books->end(); ++it) {
      auto mark = markFrom(it.value());
      if (!mark) return mark.error();
      st.Workbooks[it.key()] = std::move(*mark);
    }
  }
  // An empty or missing folder keeps the root the caller passed.
  if (!folder.empty()) st.Folder = folder;
  return st;
}

}  // namespace

std::string watchProcessedState::Text() const {
  // Written member by member: a state of many thousand records is never looked up by key while
  // it is put together (an ordered object searches its members on every insert).
  Value head = Value::object();
  head["folder"] = Folder;
  // An empty placeholder; the callback below writes the records in its place.
  head["by_hash"] = Value::object();
  if (!Workbooks.empty()) {
    Value books = Value::object();
    for (const auto& [path, mark] : Workbooks) books[path] = markJSON(mark);
    head["workbooks"] = std::move(books);
  }
  std::string out;
  platform::json::AppendIndentedWith(out, head, 0, [&](std::string& o, std::string_view key, int depth) {
    // Returning false leaves every other member, and an empty by_hash, to the default writer.
    if (key != "by_hash" || ByHash.empty()) return false;
    o += '{';
    bool first = true;
    for (const auto& [hash, rec] : ByHash) {
      o += first ? "\n" : ",\n";
      first = false;
      // Two spaces per level, matching the indentation the default writer uses.
      o.append(static_cast<size_t>(2 * (depth + 1)), ' ');
      platform::json::AppendString(o, hash);
      o += ": ";
      platform::json::AppendIndented(o, recordJSON(rec), depth + 1);
    }
    o += '\n';
    o.append(static_cast<size_t>(2 * depth), ' ');
    o += '}';
    return true;
  });
  out += '\n';
  return out;
}

std::string watchStateJSONPath() {
  // The override is trimmed, so a value of only spaces falls back to the workspace default.
  std::string env(platform::unicode::TrimSpace(platform::Getenv("CORVALEN_WATCH_STATE_FILE")));
  if (!env.empty()) return env;
  return platform::JoinPath(base::workspaceRoot(), "watch-processed.json");
}

// A dot-prefixed sibling of the state file. Example: /w/watch-processed.json gives
// /w/.watch-processed.json.changes.
std::string watchStateChangesPath() {
  const std::string path = watchStateJSONPath();
  std::string name = ".";
  name += platform::BaseName(path);
  name += ".changes";
  return platform::JoinPath(platform::DirName(path), name);
}

// Gives the state as of the last complete change line; an unfinished last line is ignored, and a
// missing changes file is not an error.
platform::Result<watchProcessedState> loadWatchState(const std::string& root) {
  auto st = loadStateFile(root);
  if (!st) return st;
  auto changes = platform::ReadRegularFile(watchStateChangesPath(), kMaxWatchStateBytes);
  if (changes) {
    applyChanges(&*st, *changes);
  } else if (!platform::Is(changes.error(), platform::ErrorKind::kNotFound)) {
    return platform::Wrap("watch state", changes.error());
  }
  return st;
}

platform::Status putInPlaceBesideLinks(platform::ClaimedTemporary& tmp, const std::string& target,
                                       bool* otherNames) {
  struct stat st {};
  // A regular file with several hard links gets the new data by rename under this name only, so
  // its other names keep the old content.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    // A stop requested before the rename leaves the target untouched.
    if (platform::StopRequested()) return platform::StoppedWriting();
    if (::rename(tmp.path().c_str(), target.c_str()) != 0) return platform::PathError("write", target, errno);
    if (otherNames != nullptr) *otherNames = true;
    return platform::OkStatus();
  }
  return tmp.PutInPlace(target);
}

// Only a file with more than one link gets a temporary under a new name; a missing, single-link or
// non-regular path takes the usual temporary beside it.
platform::Result<platform::ClaimedTemporary> temporaryForOwnFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
    return platform::TemporaryBeside(path);
  auto tmp = platform::TemporaryForANewName(path);
  if (!tmp) return tmp;
  // The permissions of the file it replaces (a disk without modes keeps its own).
  (void)::fchmod(tmp->fd(), st.st_mode & 07777);
  return tmp;
}

platform::Status writeOwnFile(const std::string& path, std::string_view data, bool* otherNames) {
  struct stat st {};
  // With one name or none the usual atomic write is enough.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
    return platform::WriteFileAtomic(path, data);
  auto tmp = temporaryForOwnFile(path);
  if (!tmp) return tmp.error();
  if (int e = platform::WriteAll(tmp->fd(), data); e != 0) return platform::PathError("write", path, e);
  if (auto st2 = tmp->Sync(path); !st2) return st2;
  return putInPlaceBesideLinks(*tmp, path, otherNames);
}

// A null state writes nothing and succeeds.
platform::Status saveWatchState(const watchProcessedState* state) {
  if (state == nullptr) return platform::OkStatus();
  std::string path = watchStateJSONPath();
  auto made = platform::MkdirAll(platform::DirName(path));
  if (!made) return made;
  // A state of several names (a snapshot of the workspace made by links) is written under this
  // name only; the snapshot keeps the earlier state.
  auto written = writeOwnFile(path, state->Text(), nullptr);
  if (!written) return written;
  // The file holds every change now.
  if (::unlink(watchStateChangesPath().c_str()) != 0 && errno != ENOENT)
    return platform::PathError("remove", watchStateChangesPath(), errno);
  return platform::OkStatus();
}

watchFileStamp watchFileStampOf(const std::string& path) {
  watchFileStamp s;
  struct stat sb {};
  // stat follows links; a path that cannot be stat'ed gives a stamp with exists false and zero
  // fields.
  if (::stat(path.c_str(), &sb) != 0) return s;
  s.exists = true;
  s.dev = static_cast<uint64_t>(sb.st_dev);
  s.ino = static_cast<uint64_t>(sb.st_ino);
  s.size = static_cast<int64_t>(sb.st_size);
  // Example: 2 s and 5 ns give 2000000005.
  s.modNs = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec;
  return s;
}

platform::Status WatchStateStore::load(const std::string& root) {
  // The stamps first: a change written between them and the reads is read again at the next
  // refresh, never lost.
  main_ = stampOf(watchStateJSONPath());
  changes_ = stampOf(watchStateChangesPath());
  auto st = loadStateFile(root);
  if (!st) return st.error();
  state_ = std::move(*st);
  changesOffset_ = 0;
  tornTail_ = false;
  // The whole changes file is applied over the freshly loaded state.
  return readChangesFrom(0);
}

platform::Status WatchStateStore::readChangesFrom(uint64_t offset) {
  const std::string path = watchStateChangesPath();
  fileStamp now = stampOf(path);
  changes_ = now;
  // Nothing past the offset means no unfinished line either, so the torn flag is cleared.
  if (!now.exists || static_cast<uint64_t>(now.size) <= offset) {
    tornTail_ = false;
    return platform::OkStatus();
  }
  const uint64_t want = static_cast<uint64_t>(now.size) - offset;
  // The limit counts the file's full size, not only the unread part.
  if (offset + want > kMaxWatchStateBytes)
    return platform::Error(
        fmt::format("watch state: {} is larger than {} MiB", path, kMaxWatchStateBytes >> 20),
        platform::ErrorKind::kTooLarge);
  auto text = platform::ReadFileRange(path, offset, static_cast<size_t>(want));
  if (!text) return platform::Wrap("watch state", text.error());
  const size_t used = applyChanges(&state_, *text);
  // The offset moves only past complete lines, so an unfinished tail is read again once its
  // newline arrives.
  changesOffset_ = offset + used;
  tornTail_ = used < text->size();
  return platform::OkStatus();
}

platform::Status WatchStateStore::refresh(const std::string& root) {
  fileStamp main = stampOf(watchStateJSONPath());
  fileStamp changes = stampOf(watchStateChangesPath());
  // Any change in the state file's stamp, such as a fold by another run, means a full reload.
  if (!(main == main_)) return load(root);
  if (!changes.exists) {
    // A changes file that has gone after being read from was folded into the state file, so the
    // state file must be read again.
    if (changesOffset_ == 0) return platform::OkStatus();
    return load(root);
  }
  // A changes file replaced under the same name, or cut shorter than what was read, cannot be
  // continued from the offset.
  if (changes_.exists && (changes.dev != changes_.dev || changes.ino != changes_.ino)) return load(root);
  if (static_cast<uint64_t>(changes.size) < changesOffset_) return load(root);
  return readChangesFrom(changesOffset_);
}

platform::Status WatchStateStore::appendLines(const std::string& lines) {
  const std::string path = watchStateChangesPath();
  if (auto made = platform::MkdirAll(platform::DirName(path)); !made) return made;
  // O_APPEND places every write at the end; O_NOFOLLOW refuses a symbolic link at this name.
  platform::FileDesc fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.ok()) return platform::PathError("open", path, errno);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return platform::PathError("write", path, errno);
  // An unfinished line a killed run left stays a line of its own, which no load takes.
  const std::string text = tornTail_ ? "\n" + lines : lines;
  if (int e = platform::WriteAll(fd.get(), text); e != 0) {
    (void)::ftruncate(fd.get(), before.st_size);
    return platform::PathError("write", path, e);
  }
  tornTail_ = false;
  // state_ already holds what these lines say, so the offset moves past them and a refresh does
  // not apply them a second time.
  changesOffset_ = static_cast<uint64_t>(before.st_size) + text.size();
  changes_ = stampOf(path);
  return platform::OkStatus();
}

platform::Status WatchStateStore::saveRecords(const std::vector<std::string>& hashes) {
  std::string lines;
  for (const auto& hash : hashes) {
    Value line = Value::object();
    line["folder"] = state_.Folder;
    line["hash"] = hash;
    auto it = state_.ByHash.find(hash);
    // A hash with no record in the state is written as a forget line, so loading removes it too.
    if (it == state_.ByHash.end()) {
      line["forget"] = true;
    } else {
      line["record"] = recordJSON(it->second);
    }
    lines += platform::json::Marshal(line) + "\n";
  }
  if (lines.empty()) return platform::OkStatus();
  if (auto st = appendLines(lines); !st) return st;
  // Folded into the file once they take more room than it: each document costs its own line,
  // and the whole file is written again only after as many bytes of changes as it holds.
  constexpr int64_t kFoldAfter = 1 << 20;
  // Example: with a 3 MiB state file, 1.5 MiB of changes stays as it is, while 3.1 MiB is folded
  // in.
  if (changes_.size > kFoldAfter && changes_.size > main_.size) return compact();
  return platform::OkStatus();
}

platform::Status WatchStateStore::compact() {
  // saveWatchState writes the full state and removes the changes file, so the stamps are reset to
  // match.
  if (auto st = saveWatchState(&state_); !st) return st;
  main_ = stampOf(watchStateJSONPath());
  changes_ = fileStamp{};
  changesOffset_ = 0;
  tornTail_ = false;
  return platform::OkStatus();
}

platform::Status WatchStateStore::sync() {
  // With nothing read from or appended to the changes file, there is nothing to flush.
  if (changesOffset_ == 0) return platform::OkStatus();
  const std::string path = watchStateChangesPath();
  platform::FileDesc fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // A changes file already folded away and removed has nothing to flush.
  if (!fd.ok()) return errno == ENOENT ? platform::OkStatus() : platform::PathError("open", path, errno);
  if (::fdatasync(fd.get()) != 0) return platform::PathError("write", path, errno);
  return platform::OkStatus();
}

}  // namespace tools::filing
