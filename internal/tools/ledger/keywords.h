// The one rule by which the keywords of every category and topic rule are found in a text (the
// tax pack, budget and watch categories, the tidy topics): a keyword counts only where it
// stands as a word of its own, so "lease" is not found in "Please", "ink" in "link", "toll" in
// "atoll" nor "power" in "PowerPoint". An English plural ("s" or "es") after the keyword still
// is that word ("tolls", "taxes"). A keyword written with a final "*" is a stem and needs only
// to start a word ("electric*" finds "Electricity").
//
//   Keyword k = prepareKeyword("Lease");             // {"lease", false}
//   findKeyword("please sign the lease", k);         // true: the second "lease"
//   findKeyword("please sign here", k);              // false
#pragma once

#include <string>
#include <string_view>

namespace tools::ledger {

struct Keyword {
  std::string text;  // trimmed and lower-cased, without the stem mark; may be empty
  bool stem = false;
};

// A keyword as a rule writes it: trimmed and lower-cased; a final "*" marks a stem and is
// dropped (so "Electric*" gives {"electric", true}).
Keyword prepareKeyword(std::string_view written);

// True when the keyword stands in the lower-cased text as a word: no letter or digit right
// before it, and none right after it (past an "s" or "es"), unless it is a stem. An empty
// keyword is never found.
bool findKeyword(std::string_view lowerText, const Keyword& keyword);

}  // namespace tools::ledger
