// Folder helpers that every folder-reading feature (tax pack, budget, tidy, inbox watch) shares,
// so that all of them see the same files, the same hashes and the same vendor names and keys.
//
//   auto paths = tools::ledger::listTidyFiles("/docs/receipts", /*deep=*/true);   // byte order, no dot-files
//   std::string key = tools::ledger::vendorFolderKey(tools::ledger::vendorDisplayName("ACME Supply Co.")); //
//   "acmesupplyco"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tools::ledger {

// The candidate documents of a folder: names in byte order, dot-files, symbolic links and
// anything that is not a plain file (pipes, sockets, devices) left out. Flat lists the folder's own files;
// deep walks the tree depth first (each subfolder's files where its entry falls), skipping folders whose name
// begins with "." below the root and never following links. A listing or walk error is returned unchanged.
platform::Result<std::vector<std::string>> listTidyFiles(const std::string& root, bool deep);

// SHA-256 of the file's bytes as 64 lower-case hex digits, streamed; the open or read error
// otherwise (platform::NotARegularFileText for a pipe, socket, device or folder: "PATH is a
// folder, not a regular file, and was not read").
platform::Result<std::string> hashFile(const std::string& path);

// The field packs of a flag or request: an empty text falls back to CORVALEN_PACKS (a text of
// spaces does not); split at ",", pieces trimmed, empty ones dropped.
std::vector<std::string> splitPacks(std::string_view packText);

// The value of a document field with white space trimmed at both ends; empty when the field
// is absent.
std::string fieldTrimmed(const std::map<std::string, std::string>& fields, const std::string& key);

// The year of a document from its `date` field, else its `period` field: four digits as text
// when the whole text is a real date in one of the known layouts (2024-02-29, 02/29/2024,
// 2/9/2024, February 9, 2024, Feb 9, 2024), or the last of three "/"-parts when it is four
// bytes long (31/12/2024); "Unknown year" otherwise.
std::string yearFromFields(const std::map<std::string, std::string>& fields);

// The month of a date text as "YYYY-MM" when it reads in one of the first three layouts of
// yearFromFields (hyphenated, or month/day/year); empty otherwise.
std::string monthKey(std::string_view date);

// One safe file or folder name segment: trimmed, without " * / : < > ? \ | and control
// characters, invalid UTF-8 as U+FFFD, leading dots dropped (no hidden name, no "." or ".."),
// trimmed again, and (limit > 0) cut to at most `limit` bytes at a character boundary with
// trailing white space trimmed. Empty when nothing is left.
std::string CleanPathSegment(std::string_view text, int limit);

// True when the path below a scanned folder (elements joined by "/") lies in or is one of our
// own outputs named `title` ("Tax pack", "Budget"): a folder named exactly "<title> 2025" or
// "<title> 2025 (3)", or a file named exactly "<title> 2025.xlsx" or ".csv". A name the user
// chose, such as "Tax pack receipts 2025", is no output.
bool isOwnOutputPath(std::string_view relPath, std::string_view title);

// Claims a new output folder inside `parent`: "<name>" when nothing exists there, else the
// first free "<name> (2)" .. "<name> (99)"; mkdir itself decides (rwxrwxrwx less the umask), so two runs
// never share a folder and nothing of the same name is ever replaced. "could not find free output folder
// name" when all are taken.
platform::Result<std::string> claimOutputFolder(const std::string& parent, const std::string& name);

// The vendor names of one run: vendor key -> first display name met for it.
using VendorNames = std::map<std::string, std::string>;

// The display name of a vendor: CleanPathSegment(vendor, 60), "Unknown vendor" when empty.
// With a table, the first name met for the same vendor key wins (and is remembered).
std::string vendorDisplayName(std::string_view vendor, VendorNames* names = nullptr);

// The vendor key: the text lower-cased, keeping only ASCII a-z and 0-9 ("Café Müller" ->
// "cafmller"); may be empty.
std::string vendorFolderKey(std::string_view name);

}  // namespace tools::ledger
