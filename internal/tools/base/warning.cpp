/*
 * Builds warning records and reads lists of them: the pages lost, the sentences, deduping and a
 * kind test. Each warning's share of lost pages is one for a page or picture not read, its count
 * for pages left out, and zero otherwise.
 */
#include "internal/tools/base/warning.h"

#include <ostream>
#include <unordered_set>
#include <utility>

namespace tools::base {

int64_t Warning::PagesLost() const {
  switch (kind) {
    case WarningKind::kPageNotRead:
    case WarningKind::kPictureNotRead:
      return 1;
    case WarningKind::kPagesLeftOut:
      return count;
    default:
      return 0;
  }
}

std::ostream& operator<<(std::ostream& out, const Warning& w) { return out << w.text; }

Warning Said(std::string text) {
  Warning w;
  w.text = std::move(text);
  return w;
}

Warning PageNotRead(int64_t page, std::string why) {
  Warning w;
  w.kind = WarningKind::kPageNotRead;
  w.page = page;
  // For example, page 3 and "damaged" give "page 3 could not be read: damaged", with "damaged"
  // also kept in detail.
  w.text = "page " + std::to_string(page) + " could not be read: " + why;
  w.detail = std::move(why);
  return w;
}

std::vector<std::string> WarningTexts(const std::vector<Warning>& warnings) {
  std::vector<std::string> out;
  out.reserve(warnings.size());
  for (const Warning& w : warnings) out.push_back(w.text);
  return out;
}

int64_t PagesLost(const std::vector<Warning>& warnings) {
  int64_t lost = 0;
  for (const Warning& w : warnings) lost += w.PagesLost();
  return lost;
}

std::vector<Warning> DedupeWarnings(std::vector<Warning> warnings) {
  std::vector<Warning> out;
  out.reserve(warnings.size());
  std::unordered_set<std::string> seen;
  for (Warning& w : warnings) {
    // Dedupes by sentence only: a later warning with the same text is dropped even if its kind or
    // page differ.
    if (w.text.empty() || !seen.insert(w.text).second) continue;
    out.push_back(std::move(w));
  }
  return out;
}

bool AnyOfKind(const std::vector<Warning>& warnings, WarningKind kind) {
  for (const Warning& w : warnings) {
    if (w.kind == kind) return true;
  }
  return false;
}

}  // namespace tools::base
