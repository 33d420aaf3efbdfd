#include "internal/tools/filing/tidy.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/http_client.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/json_members.h"
#include "internal/platform/pool.h"
#include "internal/platform/progress.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/extract/chat_completions.h"
#include "internal/tools/filing/form_rules.h"
#include "internal/tools/filing/running_sheet.h"
#include "internal/tools/filing/tidy_apply.h"
#include "internal/tools/filing/watch_state.h"
#include "internal/tools/ledger/date_layout.h"
#include "internal/tools/ledger/keywords.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/own_files.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::filing {

using platform::json::TypeError;

namespace {

using platform::Error;
using platform::Result;
namespace json = platform::json;
namespace uc = platform::unicode;

const std::vector<platform::Regex>& genericStemPatterns() {
  static const std::vector<platform::Regex> patterns = [] {
    std::vector<platform::Regex> v;
    for (const char* p : {
             R"((?i)^scan([_\s-]?\d+)?(\s*\(\d+\))?$)",
             R"((?i)^img([_\s-]?\d+)?(\s*\(\d+\))?$)",
             R"((?i)^image([_\s-]?\d+)?(\s*\(\d+\))?$)",
             R"((?i)^document([_\s-]?\d+)?(\s*\(\d+\))?$)",
             R"((?i)^doc([_\s-]?\d+)?(\s*\(\d+\))?$)",
             R"((?i)^file([_\s-]?\d+)?(\s*\(\d+\))?$)",
             R"((?i)^download([_\s-]?\d+)?(\s*\(\d+\))?$)",
             R"((?i)^untitled([_\s-]?\d+)?(\s*\(\d+\))?$)",
             R"((?i)^print([_\s-]?\d+)?(\s*\(\d+\))?$)",
             R"((?i)^copy(\s*\(\d+\)|[_\s-]?\d+)?$)",
             R"((?i)^\d+(\s*\(\d+\))?$)",
         }) {
      v.push_back(base::mustRx(p));
    }
    return v;
  }();
  return patterns;
}

const std::vector<platform::Regex>& copyNamePatterns() {
  static const std::vector<platform::Regex> patterns = [] {
    std::vector<platform::Regex> v;
    for (const char* p : {
             R"((?i)^copy\s+of\s+(.+)$)",
             R"((?i)^(.+?)\s+-\s+copy(\s*\(\d+\))?$)",
             R"((?i)^(.+?)\s+copy(\s*\(\d+\))?$)",
         }) {
      v.push_back(base::mustRx(p));
    }
    return v;
  }();
  return patterns;
}

// A topic name must stay one plain folder name below "Documents".
bool plainFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// True when `a` becomes `b` by changing, adding or leaving out one character.
bool oneEditApart(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) i++;
  if (a.size() == b.size()) return i < a.size() && a.substr(i + 1) == b.substr(i + 1);
  return a.substr(i) == b.substr(i + 1);
}

// True when a title read from a document can name a file: it begins with a letter or a digit
// and is mostly letters (at least three; letters, digits and spaces make up four fifths of it).
// A line of OCR noise ("- UAN HING...", "~|| 4$") is no title, and the file keeps its name.
bool confidentTitle(std::string_view title) {
  title = platform::unicode::TrimSpace(title);
  if (title.empty()) return false;
  auto letter = [](unsigned char c) { return std::isalpha(c) || c >= 0x80; };
  if (!letter(static_cast<unsigned char>(title[0])) && !std::isdigit(static_cast<unsigned char>(title[0])))
    return false;
  size_t letters = 0, plain = 0;
  for (unsigned char c : title) {
    if (letter(c)) letters++;
    if (letter(c) || std::isdigit(c) || c == ' ') plain++;
  }
  return letters >= 3 && plain * 5 >= title.size() * 4;
}

// A folder segment built from document fields: an empty segment (CleanPathSegment empties one of
// only dots), "." or ".." would fold into the parent folder, so they become "_".
std::string safeSegment(std::string s) {
  if (s.empty() || s == "." || s == "..") return "_";
  return s;
}

std::string fieldOf(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : platform::Trimmed(it->second);
}

// The display name of a vendor for a folder, the plan's table remembering it. A name read by
// OCR with one letter misread ("SON BHD" for "SDN BHD") goes into the folder of the name already
// met: a key of at least 8 letters and digits that differs from a key in the table in one
// character alone (changed, added or left out) is taken as that vendor.
std::string vendorForFolder(const std::string& vendor, ledger::VendorNames* names) {
  if (names != nullptr && !names->empty()) {
    const std::string key = ledger::vendorFolderKey(ledger::vendorDisplayName(vendor));
    if (key.size() >= 8 && names->count(key) == 0) {
      for (const auto& [known, display] : *names) {
        if (known.size() >= 8 && oneEditApart(key, known)) return display;
      }
    }
  }
  return ledger::vendorDisplayName(vendor, names);
}

std::string joinAll(std::string base, std::initializer_list<std::string> parts) {
  for (const auto& p : parts) base = platform::JoinPath(base, p);
  return base;
}

// File names are at most 255 bytes on the file systems we tidy.
constexpr size_t kMaxNameBytes = 255;

// stem + suffix + ext, the stem cut on a character boundary so that the whole stays within
// 255 bytes. An extension too long to keep beside the suffix becomes part of the stem.
std::string fitName(std::string stem, const std::string& suffix, std::string ext) {
  if (suffix.size() + ext.size() >= kMaxNameBytes) {
    stem += ext;
    ext.clear();
  }
  size_t room = kMaxNameBytes - suffix.size() - ext.size();
  if (stem.size() > room) stem = std::string(platform::unicode::CutUTF8(stem, room));
  return stem + suffix + ext;
}

// "name (n).ext" beside the path, within the name length limit.
std::string numberedPath(const std::string& path, int n) {
  std::string dir = platform::DirName(path);
  std::string base = platform::BaseName(path);
  std::string ext = platform::Ext(base);
  std::string stem = base.substr(0, base.size() - ext.size());
  return platform::JoinPath(dir, fitName(stem, fmt::format(" ({})", n), ext));
}

bool existsOnDisk(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- the model exchange ----

constexpr auto kModelDeadline = std::chrono::seconds(8);

struct ModelAddress {
  std::string scheme;
  std::string host;  // without brackets
  int port = 0;      // 0 when the address names none
};

// Parses an address the way a URL parser splits it; false when it has no scheme or no host,
// or its port is not a number.
bool parseModelAddress(std::string_view raw, ModelAddress* out) {
  std::string s = platform::Trimmed(raw);
  size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  std::string scheme = s.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  std::string rest = s.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;
  }
  if (port.size() > 5) return false;
  int portNumber = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    portNumber = portNumber * 10 + (c - '0');
  }
  if (host.empty() || portNumber > 65535) return false;
  out->scheme = uc::ToLower(scheme);
  out->host = host;
  out->port = portNumber;
  return true;
}

std::mutex gWarnMu;
bool gWarned = false;

}  // namespace

// ---- duplicates ----

Result<DuplicateSets> duplicateSets(const std::vector<std::string>& paths) {
  std::map<int64_t, std::vector<std::string>> bySize;
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return platform::PathError("stat", p, errno);
    bySize[static_cast<int64_t>(st.st_size)].push_back(p);
  }
  DuplicateSets sets;
  for (const auto& [size, group] : bySize) {
    if (size == 0 || group.size() < 2) continue;
    std::map<std::string, std::vector<fileFingerprint>> byHash;
    for (const auto& p : group) {
      auto h = ledger::hashFile(p);
      if (!h) return h.error();
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) return platform::PathError("stat", p, errno);
      fileFingerprint fp;
      fp.path = p;
      fp.size = static_cast<int64_t>(st.st_size);
      fp.modTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
      fp.nameLen = static_cast<int>(platform::BaseName(p).size());
      fp.hash = *h;
      byHash[fp.hash].push_back(std::move(fp));
    }
    for (auto& [hash, members] : byHash) {
      if (members.size() >= 2) sets[hash] = std::move(members);
    }
  }
  return sets;
}

fileFingerprint pickDuplicateKeeper(std::vector<fileFingerprint>& set) {
  std::sort(set.begin(), set.end(), [](const fileFingerprint& a, const fileFingerprint& b) {
    if (a.modTime != b.modTime) return a.modTime < b.modTime;
    if (a.nameLen != b.nameLen) return a.nameLen < b.nameLen;
    return uc::ToLower(a.path) < uc::ToLower(b.path);
  });
  return set.front();
}

// ---- generic names ----

bool HasGenericFilename(std::string_view name) {
  std::string base = platform::BaseName(name);
  std::string ext = platform::Ext(name);
  std::string stem = base;
  if (!ext.empty() && base.size() >= ext.size() &&
      base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
    stem = base.substr(0, base.size() - ext.size());
  }
  stem = platform::Trimmed(stem);
  if (stem.empty()) return false;
  return isGenericStem(stem);
}

bool isGenericStem(std::string_view stem) {
  std::string s = normalizeGenericStem(stem);
  if (s.empty()) return false;
  for (const auto& re : genericStemPatterns()) {
    if (re.Matches(s)) return true;
  }
  return false;
}

std::string normalizeGenericStem(std::string_view stem) {
  std::string s = platform::Trimmed(stem);
  for (const auto& re : copyNamePatterns()) {
    platform::Match m;
    if (re.FindFirst(s, &m)) return platform::Trimmed(m.view(1));
  }
  return s;
}

// ---- topic rules ----

const topicRuleSet& defaultTopicRules() {
  static const topicRuleSet rules = {
      {"Programming",
       {"programming", "software", "code", "developer", "python", "golang", "function", "compiler"}},
      {"Security",
       {"security", "encryption", "password", "vulnerability", "firewall", "malware", "penetration"}},
      {"Networking", {"network*", "tcp", "ip address", "router", "dns", "subnet", "firewall", "ethernet"}},
      {"AI", {"artificial intelligence", "machine learning", "neural", "model training", "llm", "embedding"}},
      {"Taxes", {"tax", "irs", "w-2", "1099", "deduction", "withholding", "filing"}},
      {"Insurance", {"insurance", "policy", "premium", "coverage", "deductible", "claim"}},
      {"Manuals", {"manual", "instructions", "user guide", "warranty", "assembly", "troubleshooting"}},
  };
  return rules;
}

Result<topicRuleSet> loadTopicRules(const std::string& path) {
  topicRuleSet rules = defaultTopicRules();
  if (uc::TrimSpace(path).empty()) return rules;
  auto data = platform::ReadRegularFile(path, kMaxTopicRulesBytes);
  if (!data) return data.error();
  auto parsed = json::Parse(*data);
  if (!parsed) return platform::Wrap("rules file", parsed.error());
  const json::Value& v = *parsed;
  if (v.is_null()) return rules;  // null decodes to an empty map: nothing added
  if (!v.is_object()) {
    return platform::Wrap("rules file",
                          TypeError(v, "the rules", "an object that maps topics to lists of words"));
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    const json::Value& list = it.value();
    std::vector<std::string> words;
    if (!list.is_null()) {
      if (!list.is_array()) {
        return platform::Wrap("rules file",
                              TypeError(list, "topic " + platform::Quote(it.key()), "a list of words"));
      }
      for (const auto& w : list) {
        if (w.is_null()) {
          words.emplace_back();
          continue;
        }
        if (!w.is_string()) {
          return platform::Wrap("rules file",
                                TypeError(w, "each word of topic " + platform::Quote(it.key()), "a text"));
        }
        words.push_back(w.get<std::string>());
      }
    }
    if (!plainFolderName(it.key())) {
      return Error(fmt::format("rules file: topic {} is not a plain folder name", platform::Quote(it.key())));
    }
    rules[it.key()] = std::move(words);
  }
  return rules;
}

TopicPick pickDocumentTopic(std::string_view title, std::string_view text, const topicRuleSet& rules) {
  std::string joined;
  joined.append(title);
  joined.push_back('\n');
  // Lower-casing can shrink a character to a third of its bytes (the Kelvin sign to "k"), so
  // three windows of text always fill one window after it.
  joined.append(text.substr(0, std::min<size_t>(text.size(), 3 * 2100 + 8)));
  std::string lower = uc::ToLower(joined);
  std::string_view window(lower);
  if (window.size() > 2100) window = window.substr(0, 2100);

  TopicPick best;
  size_t bestHits = 0;
  for (const auto& [topic, keywords] : rules) {
    std::vector<std::string> hits;
    for (const auto& kw : keywords) {
      ledger::Keyword k = ledger::prepareKeyword(kw);
      if (ledger::findKeyword(window, k)) hits.push_back(k.text);
    }
    if (hits.size() >= 3 && hits.size() > bestHits) {
      bestHits = hits.size();
      best.topic = topic;
      best.keywords = std::move(hits);
    }
  }
  return best;
}

// ---- the plan ----

std::string TidyPlan::folderKey(const std::string& folder) const {
  auto rel = platform::RelPath(Root, folder);
  if (!rel || *rel == ".") return "(root)";
  return *rel;
}

void TidyPlan::addMove(const std::string& from, const std::string& to, const std::string& reason) {
  Moves.push_back(TidyMove{from, to, reason});
  GroupCounts[folderKey(platform::DirName(to))]++;
}

void TidyPlan::howRel(const std::string& folder, const std::string& sentence) {
  HowDecided[folderKey(folder)] = sentence;
}

void TidyPlan::fillModelTopics(const std::string& modelURL, const topicRuleSet& rules) {
  if (!isLocalModelURL(modelURL)) return;
  std::vector<std::string> topics;
  for (const auto& [name, words] : rules) topics.push_back(name);  // map order is byte order
  std::string documents = platform::JoinPath(Root, "Documents");
  for (auto& mv : Moves) {
    if (platform::DirName(mv.To) != documents) continue;
    std::string topic;
    if (!askLocalModelTopic(modelURL, mv.From, topics, &topic) || topic == "Documents") continue;
    std::string folder = platform::JoinPath(documents, topic);
    mv.To = platform::JoinPath(folder, platform::BaseName(mv.To));
    mv.Reason += " (topic picked by your local model)";
    howRel(folder, "topic picked by your local model");
    auto it = GroupCounts.find("Documents");
    if (it != GroupCounts.end() && --it->second <= 0) GroupCounts.erase(it);
    GroupCounts[folderKey(folder)]++;
    ModelTopicHits.push_back(platform::BaseName(mv.From));
  }
}

void TidyPlan::resolveNameClashes() {
  std::set<std::string> taken;
  // A destination is free when no earlier move of the plan takes it and nothing sits there on
  // disk, other than the file itself (a file already in place keeps its path).
  auto busy = [&](const std::string& path, const std::string& from) {
    return taken.count(path) != 0 || (path != from && existsOnDisk(path));
  };
  // The number each clashing name tries first: every lower one is taken by an earlier move of
  // the plan, for good, so none of them can be free for a later one (a plan of thousands of files
  // of one name and folder costs one look for each, not one for every file before it). Numbers
  // held by a file on disk are looked at again, as a file may be free to keep its own path.
  std::unordered_map<std::string, int> firstNotTaken;
  for (auto& mv : Moves) {
    if (busy(mv.To, mv.From)) {
      int& first = firstNotTaken.try_emplace(mv.To, 2).first->second;
      while (taken.count(numberedPath(mv.To, first)) != 0) first++;
      for (int n = first; n < 1000000; n++) {
        std::string candidate = numberedPath(mv.To, n);
        if (!busy(candidate, mv.From)) {
          if (n == first) first++;
          mv.To = candidate;
          break;
        }
      }
    }
    taken.insert(mv.To);
  }
}

json::Value TidyPlan::ToJSON() const {
  json::Value v = json::Value::object();
  v["root"] = Root;
  v["file_count"] = FileCount;
  v["moves"] = tidyMovesJSON(Moves);
  json::Value groups = json::Value::object();
  for (const auto& [k, n] : GroupCounts) groups[k] = n;
  v["group_counts"] = groups;
  v["left_alone"] = LeftAlone;
  if (!Unreadable.empty()) v["unreadable"] = Unreadable;
  if (!Renames.empty()) {
    json::Value list = json::Value::array();
    for (const auto& r : Renames) {
      json::Value o = json::Value::object();
      o["from"] = r.From;
      o["to"] = r.To;
      list.push_back(std::move(o));
    }
    v["renames"] = list;
  }
  if (!DuplicateOf.empty()) {
    json::Value o = json::Value::object();
    for (const auto& [k, s] : DuplicateOf) o[k] = s;
    v["duplicate_of"] = o;
  }
  if (!HowDecided.empty()) {
    json::Value o = json::Value::object();
    for (const auto& [k, s] : HowDecided) o[k] = s;
    v["how_decided"] = o;
  }
  if (!ModelTopicHits.empty()) v["model_topic_hits"] = ModelTopicHits;
  if (!ProgramFiles.empty()) v["program_files"] = ProgramFiles;
  if (!KeptTogether.empty()) v["kept_together"] = KeptTogether;
  return v;
}

json::Value tidyMovesJSON(const std::vector<TidyMove>& moves) {
  if (moves.empty()) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& m : moves) {
    json::Value o = json::Value::object();
    o["from"] = m.From;
    o["to"] = m.To;
    o["reason"] = m.Reason;
    list.push_back(std::move(o));
  }
  return list;
}

TidyDestination destinationSubfolder(const std::string& root, const std::string& docType,
                                     const std::map<std::string, std::string>& fields,
                                     std::string_view bestText, const topicRuleSet& rules,
                                     ledger::VendorNames* names) {
  std::string year = safeSegment(ledger::yearFromFields(fields));
  if (docType == "invoice" || docType == "receipt") {
    std::string vendor = safeSegment(vendorForFolder(fieldOf(fields, "vendor"), names));
    bool invoice = docType == "invoice";
    return {joinAll(root, {"Bills", invoice ? "Invoices" : "Receipts", year, vendor}),
            fmt::format("{}, vendor {}, year {}", docType, vendor, year)};
  }
  if (docType == "bank_statement") {
    std::string bank = fieldOf(fields, "bank");
    if (bank.empty()) bank = fieldOf(fields, "vendor");
    bank = safeSegment(vendorForFolder(bank, names));
    return {joinAll(root, {"Bank statements", year, bank}),
            fmt::format("bank statement, {}, year {}", bank, year)};
  }
  if (docType == "medical_record") return {platform::JoinPath(root, "Medical"), "medical record"};
  if (docType == "letter") return {platform::JoinPath(root, "Letters"), "letter"};
  TopicPick pick = pickDocumentTopic(fieldOf(fields, "title"), bestText, rules);
  if (!pick.topic.empty()) {
    std::string hits;
    for (size_t i = 0; i < pick.keywords.size(); i++) hits += (i ? ", " : "") + pick.keywords[i];
    return {joinAll(root, {"Documents", pick.topic}), "document, keywords: " + hits};
  }
  return {platform::JoinPath(root, "Documents"), "document (no topic keywords matched)"};
}

std::string suggestContentName(const std::map<std::string, std::string>& fields, const std::string& docType,
                               const std::string& name) {
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string out;
  if (docType == "invoice" || docType == "receipt" || docType == "bank_statement") {
    std::vector<std::string> parts;
    std::string date = fieldOf(fields, "date");
    if (!date.empty()) {
      ledger::CivilDate cd;
      if (ledger::parseDateLayout(date, "2006-01-02", &cd)) {
        parts.push_back(fmt::format("{:04d}-{:02d}-{:02d}", cd.year, cd.month, cd.day));
      } else {
        std::string d = ledger::CleanPathSegment(date, 20);
        if (!d.empty()) parts.push_back(d);
      }
    }
    std::string who = ledger::CleanPathSegment(fieldOf(fields, "vendor"), 40);
    if (who.empty()) who = ledger::CleanPathSegment(fieldOf(fields, "bank"), 40);
    if (!who.empty()) parts.push_back(who);
    parts.push_back(docType == "invoice" ? "invoice" : docType == "receipt" ? "receipt" : "statement");
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) joined += (i ? " " : "") + parts[i];
    out = ledger::CleanPathSegment(joined, 80);
  } else {
    const std::string title = fieldOf(fields, "title");
    if (confidentTitle(title)) out = ledger::CleanPathSegment(title, 80);
  }
  if (out.empty()) return name;
  out = fitName(out, "", ext);
  // A name of dots alone would not name a file inside its folder.
  if (out == "." || out == "..") return name;
  return out;
}

namespace {

bool sameFileAs(const std::string& path, const struct stat& st) {
  struct stat other;
  return ::stat(path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

// True when a folder from the file's own up to the root (included) holds a skill build's marker.
bool inMarkedSkillFolder(const std::string& absRoot, const std::string& path) {
  for (std::string dir = platform::DirName(path);; dir = platform::DirName(dir)) {
    struct stat st;
    std::string marker = platform::JoinPath(dir, kSkillFolderMarker);
    if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (dir == absRoot || !pathBelow(absRoot, dir)) return false;
  }
}

bool hasSuffixFold(const std::string& lower, std::string_view suffix) { return lower.ends_with(suffix); }

// The picture folder of a Markdown file: its path without the extension, then "_images".
std::string picturesOf(const std::string& md) {
  return md.substr(0, md.size() - platform::Ext(md).size()) + "_images";
}

// True for a Markdown file whose picture folder stands beside it, and for a file inside such a
// folder (below root): the links of the one name the other, so neither moves without the other.
bool inMarkdownBundle(const std::string& absRoot, const std::string& path) {
  struct stat st;
  if (uc::ToLower(platform::Ext(path)) == ".md") {
    std::string pics = picturesOf(path);
    if (::lstat(pics.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  constexpr std::string_view kPics = "_images";
  for (std::string dir = platform::DirName(path); dir != absRoot && pathBelow(absRoot, dir);
       dir = platform::DirName(dir)) {
    if (!dir.ends_with(kPics)) continue;
    std::string stem = dir.substr(0, dir.size() - kPics.size());
    for (const char* ext : {".md", ".MD", ".Md", ".mD"}) {
      std::string md = stem + ext;
      if (::lstat(md.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
  }
  return false;
}

}  // namespace

bool isProgramFile(const std::string& root, const std::string& path) {
  const std::string absRoot = platform::AbsPath(root);
  const std::string abs = platform::AbsPath(path);
  const std::string name = platform::BaseName(abs);
  const std::string lower = uc::ToLower(name);
  if (isWatchSheetFile(name) || isUndoRecordName(name)) return true;
  if (lower == "watch-processed.json" || hasSuffixFold(lower, "watch-state.json")) return true;
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return false;
  for (const std::string& state : {watchStateJSONPath(), profileJSONPath(), ledger::categoriesJSONPath()}) {
    if (sameFileAs(platform::AbsPath(state), st)) return true;
  }
  if (auto rel = platform::RelPath(absRoot, abs);
      rel && (ledger::isOwnOutputPath(*rel, "Tax pack") || ledger::isOwnOutputPath(*rel, "Budget"))) {
    return true;
  }
  // A repaired copy the user did not place: heal's own output folder.
  if (hasSuffixFold(lower, "-healed.pdf") &&
      platform::DirName(abs) == platform::AbsPath(std::string(kDefaultOutputFolder))) {
    return true;
  }
  if (inMarkedSkillFolder(absRoot, abs)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  if (hasSuffixFold(lower, ".csv")) return isRunningSheetCSV(abs);
  if (hasSuffixFold(lower, ".xlsx")) {
    std::string stem = abs.substr(0, abs.size() - 5);
    return isRunningSheetCSV(stem + ".csv") || isRunningSheetWorkbook(abs);
  }
  return false;
}

namespace internal {

// True when the parse marks its vendor for review: an ambiguous key, a resolved entity flagged
// as needing a look, or a warning that its candidates are none clear.
bool vendorNeedsReview(const documentParseOutput& rec) {
  for (const auto& k : rec.ambiguous_keys) {
    if (k == "vendor") return true;
  }
  for (const auto& e : rec.entities) {
    if (e.field == "vendor" && e.needs_review) return true;
  }
  // The field's candidates disagree with none standing out.
  for (const auto& w : rec.warnings) {
    if (w.find("field \"vendor\" has ") != std::string::npos && w.find("none clear") != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace internal

Result<TidyPlan> BuildTidyPlan(const std::string& root, bool deep, const std::string& rulesPath,
                               const std::string& modelURL, const std::string& packs,
                               ledger::VendorNames* names, const TidyParseReuse* reuse) {
  std::string absRoot = platform::AbsPath(root);
  auto listed = ledger::listTidyFiles(absRoot, deep);
  if (!listed) return listed.error();
  // The program's own state and output stay where they are, unread.
  std::vector<std::string> ownFiles;
  std::vector<std::string> files;
  std::vector<std::string> bundled;
  for (auto& p : *listed) {
    if (isProgramFile(absRoot, p)) {
      auto rel = platform::RelPath(absRoot, p);
      ownFiles.push_back(rel ? *rel : p);
    } else if (inMarkdownBundle(absRoot, p)) {
      auto rel = platform::RelPath(absRoot, p);
      bundled.push_back(rel ? *rel : p);
    } else {
      files.push_back(std::move(p));
    }
  }
  auto rules = loadTopicRules(rulesPath);
  if (!rules) return rules.error();
  ledger::VendorNames ownNames;
  if (names == nullptr) names = &ownNames;
  auto dups = duplicateSets(files);
  if (!dups) return dups.error();

  TidyPlan plan;
  plan.Root = absRoot;
  plan.ProgramFiles = std::move(ownFiles);
  plan.KeptTogether = std::move(bundled);
  for (auto& [hash, set] : *dups) {
    fileFingerprint keeper = pickDuplicateKeeper(set);
    for (const auto& m : set) {
      if (m.path != keeper.path) plan.DuplicateOf[m.path] = keeper.path;
    }
  }

  auto registry = NewRegistry();
  std::vector<std::string> packList = ledger::splitPacks(packs);
  const std::string dupFolder = platform::JoinPath(absRoot, "Duplicates (exact copies)");
  // What reading one file gave: the parse runs on every core through the one registry; the
  // plan is made from the results in file order.
  struct tidyRead {
    bool readable = false;
    std::map<std::string, std::string> fields;
    std::string best;
  };
  platform::ForEachInOrder<tidyRead>(
      files.size(),
      [&](size_t i) {
        const std::string& path = files[i];
        tidyRead read;
        if (plan.DuplicateOf.count(path) != 0) return read;
        // Only regular files are read: a named pipe or a device would block the reader or never end.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return read;
        // A parse the caller made of this very content already is taken as it is.
        std::shared_ptr<const documentParseOutput> reused =
            reuse != nullptr && *reuse ? (*reuse)(path) : nullptr;
        platform::Result<documentParseOutput> parsed =
            reused ? platform::Result<documentParseOutput>(*reused)
                   : registry->parseDocumentForTools(path, true, packList);
        if (parsed && parsed->status == "ok") read.best = bestDocumentText(*parsed);
        if (!parsed || parsed->status != "ok" || uc::TrimSpace(read.best).empty()) return read;
        read.readable = true;
        read.fields = std::move(parsed->fields);
        // A vendor the parse itself marks for review names no folder and no file: it is an
        // unknown vendor here.
        if (internal::vendorNeedsReview(*parsed)) read.fields.erase("vendor");
        return read;
      },
      [&](size_t i, tidyRead& read) {
        platform::ReportFileDone(i + 1, files.size());
        const std::string& path = files[i];
        std::string name = platform::BaseName(path);
        auto dup = plan.DuplicateOf.find(path);
        if (dup != plan.DuplicateOf.end()) {
          plan.addMove(path, platform::JoinPath(dupFolder, name),
                       fmt::format("exact duplicate of {}", platform::BaseName(dup->second)));
          plan.howRel(dupFolder, "same file content (SHA-256)");
          return true;
        }
        if (!read.readable) {
          plan.LeftAlone++;
          plan.Unreadable.push_back(name);
          return true;
        }
        std::string docType = fieldOf(read.fields, "document_type");
        if (docType.empty()) docType = "document";
        TidyDestination dest = destinationSubfolder(absRoot, docType, read.fields, read.best, *rules, names);
        std::string newName = name;
        if (HasGenericFilename(name)) {
          std::string suggested = suggestContentName(read.fields, docType, name);
          if (suggested != name) {
            plan.Renames.push_back(TidyRename{name, suggested});
            newName = suggested;
          }
        }
        plan.addMove(path, platform::JoinPath(dest.folder, newName), docType);
        plan.howRel(dest.folder, dest.how);
        return true;
      });

  if (!uc::TrimSpace(modelURL).empty()) plan.fillModelTopics(modelURL, *rules);
  plan.FileCount = static_cast<int64_t>(files.size() + plan.ProgramFiles.size() + plan.KeptTogether.size());
  plan.resolveNameClashes();

  std::vector<TidyMove> kept;
  kept.reserve(plan.Moves.size());
  for (auto& mv : plan.Moves) {
    if (mv.To == mv.From) {
      auto it = plan.GroupCounts.find(plan.folderKey(platform::DirName(mv.To)));
      if (it != plan.GroupCounts.end() && --it->second <= 0) plan.GroupCounts.erase(it);
      continue;
    }
    kept.push_back(std::move(mv));
  }
  plan.Moves = std::move(kept);
  return plan;
}

// ---- the model step ----

bool isLocalModelURL(std::string_view address) {
  ModelAddress a;
  if (!parseModelAddress(address, &a)) return false;
  return a.host == "localhost" || a.host == "127.0.0.1" || a.host == "::1";
}

void warnModelFallback(const Error& err) {
  std::lock_guard lock(gWarnMu);
  if (gWarned) return;
  gWarned = true;
  std::string line =
      fmt::format("tidy: local model did not answer ({}); using keyword rules only\n", err.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool askLocalModelTopic(const std::string& address, const std::string& filePath,
                        const std::vector<std::string>& topics, std::string* topic) {
  ModelAddress a;
  // Only a loopback address is ever contacted, whoever calls this.
  if (!parseModelAddress(address, &a) ||
      !(a.host == "localhost" || a.host == "127.0.0.1" || a.host == "::1")) {
    return false;
  }
  std::string base = platform::Trimmed(address);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/v1/chat/completions";
  // The request path is what follows the host in the address, never the host of a user-info
  // part, so the connection goes to the loopback host named above.
  std::string afterScheme = url.substr(url.find("://") + 3);
  size_t slash = afterScheme.find_first_of("/?#");
  std::string reqPath = slash == std::string::npos ? "/v1/chat/completions" : afterScheme.substr(slash);
  if (!reqPath.empty() && reqPath[0] != '/') reqPath = "/" + reqPath;

  if (a.scheme != "http" && a.scheme != "https") {
    warnModelFallback(Error(fmt::format("Post {}: unsupported protocol scheme {}", platform::Quote(url),
                                        platform::Quote(a.scheme))));
    return false;
  }

  std::string list;
  for (size_t i = 0; i < topics.size(); i++) list += (i ? ", " : "") + topics[i];
  std::string prompt = fmt::format(
      "Pick exactly one folder topic for this file from this list: {}, or answer Documents if none fit. "
      "Reply with "
      "only the topic name.\nFile: {}",
      list, platform::BaseName(filePath));
  std::string requestBody = extract::chatCompletionsRequest("local", prompt);

  // Host and port as parsed above: the connection goes to the loopback host that was checked.
  auto res = platform::PostWithDeadline(platform::HttpServer{a.scheme, a.host, a.port}, reqPath, requestBody,
                                        "application/json", kModelDeadline);
  if (!res) {
    warnModelFallback(Error(fmt::format("Post {}: {}", platform::Quote(url), res.error().message())));
    return false;
  }
  // The answer's status is not consulted: what decides is whether the body names a topic.
  auto parsed = json::Parse(res->body);
  if (!parsed || !parsed->is_object()) return false;
  std::optional<std::string> content = extract::firstChoiceContent(*parsed);
  if (!content) return false;
  std::string answer = platform::Trimmed(*content);
  size_t b = answer.find_first_not_of("\"'.");
  if (b == std::string::npos) return false;
  size_t e = answer.find_last_not_of("\"'.");
  answer = answer.substr(b, e - b + 1);
  for (const auto& t : topics) {
    if (uc::EqualFold(answer, t)) {
      *topic = t;
      return true;
    }
  }
  if (uc::EqualFold(answer, "Documents")) {
    *topic = "Documents";
    return true;
  }
  return false;
}

// ---- the console text ----

namespace {

// The text left-aligned and padded with spaces to `width` characters (not bytes).
}  // namespace

std::string FormatTidyPlanText(const TidyPlan& plan, bool applying) {
  std::string out =
      fmt::format("Corvalen will tidy {} in {}{}\n\n", platform::Counted(plan.Moves.size(), "file", "files"),
                  plan.Root, applying ? "" : "   (nothing has moved yet)");
  size_t width = 29;
  for (const auto& [k, n] : plan.GroupCounts) width = std::max(width, k.size());
  for (const auto& [k, n] : plan.GroupCounts) {
    out += fmt::format("  {} {}\n", platform::PadRight(k + "/", width + 1),
                       platform::Counted(n, "file", "files"));
  }
  if (plan.LeftAlone > 0) {
    out += fmt::format("  {} {}\n", platform::PadRight("Left alone (can't read these)", width + 1),
                       platform::Counted(plan.LeftAlone, "file", "files"));
  }
  if (!plan.ProgramFiles.empty()) {
    out += fmt::format("  {} {}\n", platform::PadRight("Left in place (Corvalen's own)", width + 1),
                       platform::Counted(plan.ProgramFiles.size(), "file", "files"));
  }
  if (!plan.KeptTogether.empty()) {
    out +=
        fmt::format("  {} {}\n", platform::PadRight("Left in place (Markdown with its pictures)", width + 1),
                    platform::Counted(plan.KeptTogether.size(), "file", "files"));
  }
  if (!plan.Renames.empty()) {
    out += fmt::format("\nRenames: {} get a name from their content, e.g.\n",
                       platform::Counted(plan.Renames.size(), "file", "files"));
    for (size_t i = 0; i < plan.Renames.size() && i < 3; i++) {
      out += fmt::format("  {}  ->  {}\n", plan.Renames[i].From, plan.Renames[i].To);
    }
  }
  if (!plan.DuplicateOf.empty()) {
    out += fmt::format("\nDuplicates (exact copies): {}\n",
                       platform::Counted(plan.DuplicateOf.size(), "file", "files"));
  }
  if (!applying) out += "\nRun again with --apply to do it. Every move can be undone.\n";
  return out;
}

}  // namespace tools::filing
