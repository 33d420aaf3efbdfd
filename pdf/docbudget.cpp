#include "pdf/docbudget.h"

namespace pdf {

namespace {

uint64_t refKey(objptr p) { return (static_cast<uint64_t>(p.id) << 16) | p.gen; }

}  // namespace

bool docBudget::takeContentBytes(int64_t n) {
  int64_t left = contentBytes_.fetch_sub(n, std::memory_order_relaxed);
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
