#include "pdf/docbudget.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/page.h"
#include "pdf/ps.h"

namespace pdf {

namespace {

uint64_t refKey(objptr p) { return (static_cast<uint64_t>(p.id) << 16) | p.gen; }

// Stored streams longer than this are not identified by content (their bytes would be read
// twice); they are charged and remembered by reference only.
constexpr int64_t kMaxIdentifiedBytes = int64_t{64} << 20;

uint64_t mix(uint64_t h, uint64_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

std::atomic<int> gByteBudgetShift{0};
std::atomic<int64_t> gReadAgain{0};

// The turn the calling thread holds, if any (a thread reads one page at a time).
thread_local PageTurns::Turn* tTurn = nullptr;

}  // namespace

namespace internal {

void SetByteBudgetShiftForTest(int shift) { gByteBudgetShift.store(shift, std::memory_order_relaxed); }

int ByteBudgetShift() { return gByteBudgetShift.load(std::memory_order_relaxed); }

int64_t PagesReadAgain() { return gReadAgain.load(std::memory_order_relaxed); }

void NoteReadAgain() { gReadAgain.fetch_add(1, std::memory_order_relaxed); }

}  // namespace internal

struct PageTurns::state {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<char> done;
  size_t lowest = 0;     // every page before it has given its turn back
  uint64_t learned = 0;  // what pages learned of failed streams and forms, counted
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
  learnedAtStart_ = s.learned;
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
  t->ahead_ = false;
  t->noted_.clear();
  PageTurns::state& s = *t->turns_.s_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.changed.wait(lock, [&] { return s.lowest >= t->index_; });
  return true;
}

docBudget::pastAllowance docBudget::beforeTaking(bool mayRestart) {
  PageTurns::Turn* t = tTurn;
  if (t == nullptr || t->granted_) return pastAllowance::live;
  if (t->ahead_) return pastAllowance::ahead;
  if (mayRestart) {
    PageTurns::state& s = *t->turns_.s_;
    size_t unread = 0;  // pages before this one not yet read
    {
      std::lock_guard<std::mutex> lock(s.mu);
      for (size_t i = s.lowest; i < t->index_ && i < s.done.size(); i++) unread += s.done[i] ? 0 : 1;
    }
    // What the pages not yet read (this one among them) may take past their allowances at the
    // most; the pages read took theirs off the totals already.
    const int64_t most = budgetBytes(kMaxContentBytes) - budgetBytes(kPageContentAllowance);
    const int64_t worst = most * static_cast<int64_t>(unread + 1);
    if (worst <= contentBytes_.load(std::memory_order_relaxed) &&
        worst <= repeatBytes_.load(std::memory_order_relaxed)) {
      t->ahead_ = true;
      return pastAllowance::ahead;
    }
  }
  return awaitTurn() ? pastAllowance::restart : pastAllowance::live;
}

void docBudget::noteAhead(uint64_t key, int64_t n, bool fresh) {
  PageTurns::Turn* t = tTurn;
  if (t == nullptr) return;
  if (fresh || t->noted_.empty()) {
    t->noted_.push_back({key, n});
  } else {
    t->noted_.back().bytes += n;
  }
}

bool docBudget::settleAhead() {
  PageTurns::Turn* t = tTurn;
  if (t == nullptr || !t->ahead_) return false;
  t->ahead_ = false;
  t->granted_ = true;
  std::vector<PageTurns::Turn::noted> noted;
  noted.swap(t->noted_);
  PageTurns::state& s = *t->turns_.s_;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.changed.wait(lock, [&] { return s.lowest >= t->index_; });
    // A page before it learned that a stream fails since this page began: the page may have read
    // what it would now leave out.
    if (s.learned != t->learnedAtStart_) return true;
  }
  // Taken as the page would have taken them in its turn: a stream charged before is a repeat.
  std::lock_guard<std::mutex> lock(mu_);
  int64_t content = 0;
  int64_t repeat = 0;
  std::unordered_set<uint64_t> fresh;
  for (const auto& n : noted) {
    const bool again = n.key != 0 && (charged_.count(n.key) != 0 || !fresh.insert(n.key).second);
    (again ? repeat : content) += n.bytes;
  }
  if (content > contentBytes_.load(std::memory_order_relaxed) ||
      repeat > repeatBytes_.load(std::memory_order_relaxed))
    return true;
  charged_.insert(fresh.begin(), fresh.end());
  contentBytes_.fetch_sub(content, std::memory_order_relaxed);
  repeatBytes_.fetch_sub(repeat, std::memory_order_relaxed);
  return false;
}

void docBudget::learned() {
  PageTurns::Turn* t = tTurn;
  if (t == nullptr) return;
  PageTurns::state& s = *t->turns_.s_;
  std::lock_guard<std::mutex> lock(s.mu);
  s.learned++;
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
  std::unique_lock<std::mutex> lock(mu_);
  failedLengths_.insert(length);
  failedContent_.try_emplace(key, failed{f, page.isZero() ? ~uint64_t{0} : refKey(page)});
  lock.unlock();
  learned();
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    failed_.try_emplace(refKey(ref), failed{f, page.isZero() ? ~uint64_t{0} : refKey(page)});
  }
  learned();
}

int docBudget::formNeedsMoreThan(objptr form, objptr resources, objptr page) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = formNeeds_.find({refKey(form), refKey(resources)});
  if (it == formNeeds_.end() || (!page.isZero() && it->second.page == refKey(page))) return -1;
  return it->second.left;
}

void docBudget::noteFormNeedsMoreThan(objptr form, objptr resources, objptr page, int left) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    formNeeds here{left, page.isZero() ? ~uint64_t{0} : refKey(page)};
    auto [it, fresh] = formNeeds_.try_emplace(std::make_pair(refKey(form), refKey(resources)), here);
    if (!fresh && left > it->second.left) it->second = here;
  }
  learned();
}

}  // namespace pdf
