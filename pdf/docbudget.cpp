#include "pdf/docbudget.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/page.h"

namespace pdf {

namespace {

uint64_t refKey(objptr p) { return (static_cast<uint64_t>(p.id) << 16) | p.gen; }

// Stored streams longer than this are not identified by content (their bytes would be read
// twice); they are charged and remembered by reference only.
constexpr int64_t kMaxIdentifiedBytes = int64_t{64} << 20;

uint64_t mix(uint64_t h, uint64_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

std::atomic<int> gByteBudgetShift{0};

// The turn the calling thread holds, if any (a thread reads one page at a time).
thread_local PageTurns::Turn* tTurn = nullptr;

}  // namespace

namespace internal {

void SetByteBudgetShiftForTest(int shift) { gByteBudgetShift.store(shift, std::memory_order_relaxed); }

int ByteBudgetShift() { return gByteBudgetShift.load(std::memory_order_relaxed); }

}  // namespace internal

struct PageTurns::state {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<char> done;
  size_t lowest = 0;  // every page before it has given its turn back
};

PageTurns::PageTurns(size_t pages) : s_(std::make_unique<state>()) { s_->done.assign(pages, 0); }

PageTurns::~PageTurns() = default;

PageTurns::Turn::Turn(PageTurns& turns, size_t index) : turns_(turns), index_(index), was_(tTurn) {
  tTurn = this;
  state& s = *turns_.s_;
  std::lock_guard<std::mutex> lock(s.mu);
  // Every page before it is read already: what the page learns from them is all there from its
  // start, so it need not start again when it takes from the totals.
  granted_ = s.lowest >= index_;
}

PageTurns::Turn::~Turn() {
  tTurn = was_;
  state& s = *turns_.s_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (index_ < s.done.size()) s.done[index_] = 1;
  while (s.lowest < s.done.size() && s.done[s.lowest]) s.lowest++;
  s.changed.notify_all();
}

bool docBudget::awaitTurn() {
  PageTurns::Turn* t = tTurn;
  if (t == nullptr || t->granted_) return false;
  t->granted_ = true;
  PageTurns::state& s = *t->turns_.s_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.changed.wait(lock, [&] { return s.lowest >= t->index_; });
  return true;
}

uint64_t streamContentKey(const Value& strm) {
  if (strm.Kind() != KindStream) return 0;
  platform::Status err;
  std::string raw = strm.RawBytes(budgetBytes(kMaxIdentifiedBytes), &err);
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

bool docBudget::leaveOut(int64_t n, bool repeat) {
  if (n <= 0) return true;
  if (leftOutBytes_.fetch_sub(n, std::memory_order_relaxed) < n) {
    leftOutBytes_.fetch_add(n, std::memory_order_relaxed);
    return false;
  }
  (repeat ? repeatBytes_ : contentBytes_).fetch_add(n, std::memory_order_relaxed);
  return true;
}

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

int docBudget::formNeedsMoreThan(objptr form, objptr resources, objptr page) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = formNeeds_.find({refKey(form), refKey(resources)});
  if (it == formNeeds_.end() || (!page.isZero() && it->second.page == refKey(page))) return -1;
  return it->second.left;
}

void docBudget::noteFormNeedsMoreThan(objptr form, objptr resources, objptr page, int left) {
  std::lock_guard<std::mutex> lock(mu_);
  formNeeds here{left, page.isZero() ? ~uint64_t{0} : refKey(page)};
  auto [it, fresh] = formNeeds_.try_emplace(std::make_pair(refKey(form), refKey(resources)), here);
  if (!fresh && left > it->second.left) it->second = here;
}

}  // namespace pdf
