// What both statement readers share: the currencies a line may be in, the amounts and dates
// they read, and the balance check.
#include "internal/tools/ledger/statements.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <limits>
#include <new>

#include "internal/platform/regex.h"
#include "internal/platform/strings.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/ledger/date_layout.h"
#include "internal/tools/ledger/money.h"

namespace tools::ledger {

namespace {

// A shared text's buffer: its count of holders, then its characters.
struct sharedText {
  std::atomic<uint32_t> holders;
};
// The count takes four bytes before the characters, so that a text of up to twenty bytes
// takes the allocator's smallest piece.
constexpr size_t kSharedHead = sizeof(sharedText);
static_assert(kSharedHead == 4 && alignof(sharedText) <= kSharedHead);

sharedText* headOf(const char* text) {
  return reinterpret_cast<sharedText*>(const_cast<char*>(text) - kSharedHead);
}

}  // namespace

void StatementText::assign(std::string_view text) {
  if (text.size() <= kMaxInPlace) {
    std::memcpy(bytes_, text.data(), text.size());
    bytes_[kTag] = static_cast<char>(text.size());
    return;
  }
  // No line of a statement comes near 4 GiB (the readers cap a file far below that).
  const auto size = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
  char* buffer = static_cast<char*>(::operator new(kSharedHead + size));
  new (buffer) sharedText{1};
  char* chars = buffer + kSharedHead;
  std::memcpy(chars, text.data(), size);
  std::memcpy(bytes_, &chars, sizeof chars);
  std::memcpy(bytes_ + sizeof chars, &size, sizeof size);
  bytes_[kTag] = static_cast<char>(kShared);
}

void StatementText::copyFrom(const StatementText& other) {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  if (static_cast<uint8_t>(bytes_[kTag]) == kShared)
    headOf(view().data())->holders.fetch_add(1, std::memory_order_relaxed);
}

void StatementText::release() {
  if (static_cast<uint8_t>(bytes_[kTag]) != kShared) return;
  const char* chars = view().data();
  sharedText* head = headOf(chars);
  bytes_[kTag] = 0;
  if (head->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    head->~sharedText();
    ::operator delete(reinterpret_cast<char*>(head));
  }
}

const std::string& statementCurrencyCode(uint8_t place) {
  static const std::string kCodes[] = {"", "EUR", "GBP", "JPY", "INR", "USD", "CAD", "AUD"};
  return place < std::size(kCodes) ? kCodes[place] : kCodes[0];
}

uint8_t statementCurrencyPlace(std::string_view code) {
  for (uint8_t k = 1; k <= 7; k++) {
    if (statementCurrencyCode(k) == code) return k;
  }
  return 0;
}

const std::string& LineCurrency(const StatementFile& st, const StatementTransaction& t) {
  return t.currency != 0 ? statementCurrencyCode(t.currency) : st.currency;
}

namespace {

// A plain amount: an optional leading "-", then digits with at most one "." among them (with
// a decimal comma, none). Such a text holds nothing for the marks and signs below to change.
bool plainAmount(std::string_view text, bool euro, std::string_view* number, bool* negative) {
  *negative = !text.empty() && text[0] == '-';
  if (*negative) text.remove_prefix(1);
  bool digit = false, point = false;
  for (char c : text) {
    if (platform::IsASCIIDigit(c)) {
      digit = true;
    } else if (c == '.' && !point && !euro) {
      point = true;
    } else {
      return false;
    }
  }
  *number = text;
  return digit;
}

}  // namespace

int trailingCreditDebit(std::string_view text) {
  // German statements write Haben (in) and Soll (out) as one letter after the number: "25.00 H".
  if (text.size() >= 3 && text[text.size() - 2] == ' ' && platform::IsASCIIDigit(text[text.size() - 3])) {
    if (text.back() == 'H') return 1;
    if (text.back() == 'S') return -1;
  }
  if (text.size() < 3 || !(platform::IsASCIIDigit(text[text.size() - 3]) || text[text.size() - 3] == ' '))
    return 0;
  const std::string_view end = text.substr(text.size() - 2);
  if (end == "CR" || end == "Cr" || end == "cr") return 1;
  if (end == "DR" || end == "Dr" || end == "dr") return -1;
  return 0;
}

bool parseStatementAmount(std::string_view text, bool euro, int64_t* cents) {
  std::string_view plain;
  bool plainNegative = false;
  if (plainAmount(text, euro, &plain, &plainNegative)) {
    int64_t v = 0;
    if (!parseDecimalCents(plain, &v)) return false;
    *cents = plainNegative ? -v : v;
    return true;
  }
  std::string t = platform::Trimmed(text);
  if (t.empty()) return false;
  bool negative = false;
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')') {
    negative = true;
    t = platform::Trimmed(std::string_view(t).substr(1, t.size() - 2));
  }
  const std::string minus = "\u2212";
  bool stripped = false;
  for (;;) {
    if (!t.empty() && t[0] == '-') {
      t.erase(0, 1);
    } else if (t.compare(0, minus.size(), minus) == 0) {
      t.erase(0, minus.size());
    } else {
      break;
    }
    stripped = true;
  }
  if (stripped) {
    negative = true;
    t = platform::Trimmed(t);
  }
  // A trailing CR or DR ("2,000.00 CR", "45.90DR"), as British statements write the way, or
  // H and S ("25.00 H") as German ones do.
  if (int way = trailingCreditDebit(t); way != 0) {
    t.resize(t.size() - (t.size() >= 2 && t[t.size() - 2] == ' ' ? 1 : 2));
    negative = way < 0;
    t = platform::Trimmed(t);
  }
  // A trailing plus ("3.000,00+"): money in, written as the trailing minus is.
  if (!t.empty() && t.back() == '+') {
    t.pop_back();
    t = platform::Trimmed(t);
  }
  // A trailing minus ("100.00-", "1.234,56-"), as SAP and many German exports write it.
  if (!t.empty() && t.back() == '-') {
    t.pop_back();
    negative = true;
    t = platform::Trimmed(t);
  } else if (t.ends_with(minus)) {
    t.resize(t.size() - minus.size());
    negative = true;
    t = platform::Trimmed(t);
  }
  eraseCurrencyMarks(t);
  t = platform::Trimmed(t);
  // A point and two digits with no comma is a decimal point even where the statement writes
  // decimal commas: "-$25.00" among "1.200,00".
  if (euro && t.find(',') == std::string::npos && t.size() >= 3 && t[t.size() - 3] == '.' &&
      platform::IsASCIIDigit(t[t.size() - 1]) && platform::IsASCIIDigit(t[t.size() - 2]) &&
      t.find('.') == t.size() - 3)
    euro = false;
  // Thousands grouped with spaces ("2 500,00", a no-break or a narrow no-break space).
  if (t.find_first_of(" \xC2\xE2") != std::string::npos) {
    platform::EraseAll(t, "\u00A0");
    platform::EraseAll(t, "\u202F");
    platform::EraseAll(t, " ");
  }
  normalizeDecimalMarks(t, euro);
  t = platform::Trimmed(t);
  if (t.empty()) return false;
  int64_t v = 0;
  if (!parseDecimalCents(t, &v)) return false;
  *cents = negative ? -v : v;
  return true;
}

bool parseStatementDate(std::string_view text, bool dayFirst, std::string* date) {
  std::string_view t = platform::unicode::TrimSpace(text);
  if (t.empty()) return false;
  // A time stamp ("2024-01-02T10:15:00Z", "2024-01-02 10:15"): the day it names.
  if (t.size() >= 16 && (t[10] == 'T' || t[10] == ' ') && platform::IsASCIIDigit(t[11]) &&
      platform::IsASCIIDigit(t[12]) && t[13] == ':')
    t = t.substr(0, 10);
  // Dashed dates ("05-01-2024") take the same orders as slash dates.
  static const char* const kDayFirst[] = {"2006-01-02", "02/01/2006", "2/1/2006",       "02-01-2006",
                                          "2-1-2006",   "2 Jan 2006", "2 January 2006", "2-Jan-2006"};
  static const char* const kMonthFirst[] = {"2006-01-02", "01/02/2006", "1/2/2006",       "02/01/2006",
                                            "2/1/2006",   "01-02-2006", "1-2-2006",       "02-01-2006",
                                            "2-1-2006",   "2 Jan 2006", "2 January 2006", "2-Jan-2006"};
  // Every layout reads a four-digit year, so the date is always ten characters.
  auto emit = [&](const CivilDate& d) {
    char buf[10];
    auto put = [&](int at, int digits, int v) {
      for (int k = digits - 1; k >= 0; k--, v /= 10) buf[at + k] = static_cast<char>('0' + v % 10);
    };
    put(0, 4, d.year);
    buf[4] = '-';
    put(5, 2, d.month);
    buf[7] = '-';
    put(8, 2, d.day);
    date->assign(buf, sizeof buf);
    return true;
  };
  CivilDate d;
  if (dayFirst) {
    for (const char* l : kDayFirst) {
      if (parseDateLayout(t, l, &d)) return emit(d);
    }
  } else {
    for (const char* l : kMonthFirst) {
      if (parseDateLayout(t, l, &d)) return emit(d);
    }
  }
  static const platform::Regex dotted(R"(^(\d{1,2})\.(\d{1,2})\.(\d{4})$)");
  platform::Match m;
  if (dotted.FindFirst(t, &m)) {
    d.day = std::stoi(m.group(1));
    d.month = std::stoi(m.group(2));
    d.year = std::stoi(m.group(3));
    if (d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= platform::DaysInMonth(d.year, d.month))
      return emit(d);
  }
  return false;
}

bool statementBalanceGap(const StatementFile& st, int64_t* gap) {
  if (!st.has_opening || !st.has_closing) return false;
  // Each amount fits 64 bits, so a 128-bit sum of any number of them cannot overflow.
  __int128 computed = st.opening_cents;
  for (const auto& t : st.transactions) computed += st.owed_balance ? -t.amount_cents : t.amount_cents;
  __int128 g = static_cast<__int128>(st.closing_cents) - computed;
  if (g > std::numeric_limits<int64_t>::max() || g < -std::numeric_limits<int64_t>::max()) return false;
  *gap = static_cast<int64_t>(g);
  return true;
}

std::string BalanceCheckMessage(const StatementFile& st) {
  if (!st.has_opening || !st.has_closing) return {};
  int64_t gap = 0;
  if (!statementBalanceGap(st, &gap)) return st.base + ": the lines and balances are too large to add up.";
  return BalanceCheckMessage(st, gap);
}

std::string BalanceCheckMessage(const StatementFile& st, int64_t gap) {
  if (gap == 0) return st.base + ": lines add up to the bank's closing balance.";
  // Unread lines are blamed only when some were not read.
  const bool someNotRead = !st.lines_not_read.empty() || st.lines_not_read_more > 0;
  const char* blame = someNotRead ? " Some lines may not have been read." : "";
  return fmt::format("{}: These lines don't add up to the bank's closing balance: {} is {}.{}", st.base,
                     formatMoney(st.currency, gap < 0 ? -gap : gap), gap < 0 ? "missing" : "extra", blame);
}

}  // namespace tools::ledger
