// What a PDF form field asks for: the fourteen label rules (profile key, document field keys,
// sensitivity), the sensitive-word test, and the user's saved answers (profile.json under the
// workspace root, or the file CORVALEN_PROFILE_FILE names). The profile is never cached.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/regex.h"

namespace tools::filing {

struct FormFieldDesc;

// The profile key of the rule for a label that asks for the city, state and ZIP code at once.
inline constexpr std::string_view kCombinedAddressKey = "address.city_state_postal_code";

// One label rule. Built once (function-local table) and only read afterwards.
struct formRule {
  platform::Regex pattern;
  std::string profileKey;            // empty: the profile cannot answer
  std::vector<std::string> docKeys;  // parse-result field keys that can answer, in order
  std::string text;                  // shown in a plan row's "rule"
  bool sensitive = false;
  // The words (lower case) the rule's value is known by; empty for a rule that takes any label
  // its pattern matches. A label with a word beyond these, the words that point at the user
  // ("your", "applicant", "my", "own", "current", "home") and filler words ("of", "or", "and",
  // "the", "a", "an", "for", "please", "enter", "print", "here") asks for another value.
  std::vector<std::string> names{};
};

// The fifteen rules in the order they are tried.
const std::vector<formRule>& formRules();

// The first rule whose pattern matches anywhere in the trimmed label (label words matched
// whole) and whose value the label names whole: it holds only the words that rule's value is
// known by, words that point at the user and filler words (a bracketed format hint such as
// "(MM/DD/YYYY)" does not count), and no word that names another person. A rule that names no
// words is taken only when its pattern is the first to match. nullptr for a blank label, when no
// pattern matches, or when none of the matching rules' values is what the label names whole
// ("Co-applicant name", "Landlord phone", "State ID number", "Total number of dependents"):
// such a field is left for the user to fill, said in `leftForYou` with the cause in `why`.
const formRule* MatchFormRule(std::string_view label, bool* leftForYou = nullptr, std::string* why = nullptr);

// Why a field is left for the user to fill, as the plan says it.
inline constexpr const char* kAnotherPersonsValue = "the label asks for another person's value";
inline constexpr const char* kMoreThanOneAnswer = "the label asks for more than one of your saved answers";
inline constexpr const char* kNoSavedAnswerFits = "no saved answer fits this label";
inline constexpr const char* kOtherCurrency = "the label asks for a total in another currency";

// True when the text (a label, or a part of a field's full name such as "CoApplicant") names
// someone other than the user: a co-applicant, a spouse, an emergency contact, a landlord...
bool NamesAnotherPerson(std::string_view text);

struct FormProfile;

// The answer of the combined address rule: the parts the label names (city or town, state or
// province, ZIP or postal code) as "City, ST 12345"; "" unless the profile holds every one.
std::string CombinedAddressAnswer(const FormProfile& p, std::string_view label);

// True when the lower-cased label contains "social security", "ssn", "national id",
// "bank account", "card number", "password" or " pin" (with its leading space).
bool ruleSensitive(std::string_view label);

// The first of tooltip, label, name and identifier that is not blank, trimmed; "" when all are.
std::string fieldLabelText(const FormFieldDesc& f);

struct FormProfileAddr {
  std::string Street;
  std::string City;
  std::string State;
  std::string PostalCode;
};

// The user's own answers. Sensitive answers (only "ssn" is read) sit in their own map so the
// plan can mark them and the text plan never prints them.
struct FormProfile {
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string BirthDate;  // as the user typed it
  std::string Employer;
  FormProfileAddr Address;
  std::map<std::string, std::string> Extra;
  std::map<std::string, std::string> Sensitive;

  // The answer for a key (lower-cased and trimmed first), trimmed; "" when there is none.
  // Unknown keys are looked up in Extra under the lower-cased key.
  std::string ProfileKey(std::string_view key) const;

  // Empty members left out, "address" always present (an empty object when empty), map
  // entries in key order.
  platform::json::Value ToJSON() const;
  // Reads a decoded JSON value: unknown keys ignored, keys matched ignoring case, null leaves a
  // member empty; a member of the wrong kind is an error ("json: "name" must be a text, not a
  // number").
  static platform::Result<FormProfile> FromJSON(const platform::json::Value& v);
};

// CORVALEN_PROFILE_FILE (trimmed) when set, else "profile.json" in the workspace root.
std::string profileJSONPath();

// Loads the profile at `path` (blank: profileJSONPath). A missing file is an empty profile;
// another read failure is returned unchanged; bad JSON is "profile: <decoder message>".
// The profile file must be a regular file of at most kMaxProfileBytes.
platform::Result<FormProfile> LoadFormProfile(const std::string& path);
inline constexpr size_t kMaxProfileBytes = 1u << 20;

// Writes the whole profile (indented JSON and a line feed) to `path` (blank: profileJSONPath),
// creating its folder (0755) first. The file is replaced atomically; a new one is rw------- as
// it may hold a national ID. A profile whose text would be over kMaxProfileBytes is refused
// (kind "too_large") and nothing is written.
platform::Status SaveFormProfile(const std::string& path, const FormProfile& profile);

// One save of part of the profile: loads the stored profile at `path` (blank: profileJSONPath),
// hands it to `merge` and saves what that returns, all under an exclusive lock on
// "<path>.lock", so saves from threads and processes at once are taken one after another and
// none is lost. Nothing is saved when the stored profile cannot be read (kind "not_merged": the
// message says the answers could not be merged and why), when `merge` fails, or when the
// merged profile is refused by SaveFormProfile (its error is returned). The saved profile on
// success.
platform::Result<FormProfile> UpdateFormProfile(
    const std::string& path, const std::function<platform::Result<FormProfile>(const FormProfile&)>& merge);

}  // namespace tools::filing
