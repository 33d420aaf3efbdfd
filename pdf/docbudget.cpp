#include "pdf/docbudget.h"

#include <functional>
#include <string>
#include <string_view>

namespace pdf {

namespace {

uint64_t refKey(objptr p) { return (static_cast<uint64_t>(p.id) << 16) | p.gen; }

// Stored streams longer than this are not identified by content (their bytes would be read
// twice); they are charged and remembered by reference only.
constexpr int64_t kMaxIdentifiedBytes = int64_t{64} << 20;

uint64_t mix(uint64_t h, uint64_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

uint64_t streamContentKey(const Value& strm) {
  if (strm.Kind() != KindStream) return 0;
  platform::Status err;
  std::string raw = strm.RawBytes(kMaxIdentifiedBytes, &err);
  if (!err.ok() || raw.empty()) return 0;
  std::hash<std::string_view> h;
  uint64_t k = mix(h(raw), raw.size());
  k = mix(k, h(strm.Key("Filter").String()));
  k = mix(k, h(strm.Key("DecodeParms").String()));
  return k == 0 ? 1 : k;
}

bool docBudget::firstCharge(uint64_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  return charged_.insert(key).second;
}

bool docBudget::mayHaveFailedCopy(int64_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  return failedLengths_.count(length) != 0;
}

std::optional<Failure> docBudget::failureOfContent(uint64_t key, objptr page) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failedContent_.find(key);
  if (it == failedContent_.end() || (!page.isZero() && it->second.page == refKey(page))) return std::nullopt;
  return it->second.failure;
}

void docBudget::rememberContent(int64_t length, uint64_t key, objptr page, const Failure& f) {
  std::lock_guard<std::mutex> lock(mu_);
  failedLengths_.insert(length);
  failedContent_.try_emplace(key, failed{f, page.isZero() ? ~uint64_t{0} : refKey(page)});
}

bool docBudget::takeContentBytes(int64_t n) {
  int64_t left = contentBytes_.fetch_sub(n, std::memory_order_relaxed);
  return left >= n;
}

bool docBudget::takeRepeatBytes(int64_t n) {
  int64_t left = repeatBytes_.fetch_sub(n, std::memory_order_relaxed);
  return left >= n;
}

bool docBudget::takeFormPaint() { return formPaints_.fetch_sub(1, std::memory_order_relaxed) > 0; }

std::optional<Failure> docBudget::failureOf(objptr ref, objptr page) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failed_.find(refKey(ref));
  if (it == failed_.end() || (!page.isZero() && it->second.page == refKey(page))) return std::nullopt;
  return it->second.failure;
}

void docBudget::remember(objptr ref, objptr page, const Failure& f) {
  std::lock_guard<std::mutex> lock(mu_);
  failed_.try_emplace(refKey(ref), failed{f, page.isZero() ? ~uint64_t{0} : refKey(page)});
}

bool docBudget::overBudget(objptr form, objptr page) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = overBudget_.find(refKey(form));
  return it != overBudget_.end() && it->second != refKey(page);
}

void docBudget::markOverBudget(objptr form, objptr page) {
  std::lock_guard<std::mutex> lock(mu_);
  overBudget_.try_emplace(refKey(form), refKey(page));
}

}  // namespace pdf
