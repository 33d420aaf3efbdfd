#include "pdf/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "pdf/pagetree.h"

namespace pdf {

namespace {

// The raw (unresolved) entry of a dictionary value, or null.
object rawKey(const Value& v, std::string_view key) {
  const dict* d = nullptr;
  if (const auto* dp = std::get_if<dictPtr>(&v.data())) d = dp->get();
  if (const auto* sp = std::get_if<streamPtr>(&v.data()))
    d = (*sp && (*sp)->hdr) ? (*sp)->hdr.get() : nullptr;
  if (d == nullptr) return object{};
  auto it = d->m.find(key);
  return it == d->m.end() ? object{} : it->second;
}

uint64_t ptrKey(objptr p) { return (static_cast<uint64_t>(p.id) << 16) | p.gen; }

// Page-tree walks visit at most this many kids: enough for any real document, and an end for
// trees whose Count values send the walk round a loop of direct objects.
constexpr int64_t kMaxKidVisits = int64_t{1} << 22;
// Outline trees deeper than this are cut (the walk is recursive).
constexpr int kMaxOutlineDepth = 200;
constexpr int64_t kMaxOutlineEntries = 200000;

struct outlineWalk {
  std::set<uint64_t> seen;
  int64_t entries = 0;

  pdf::Outline build(const Value& entry, int depth) {
    pdf::Outline o;
    o.Title = entry.Key("Title").Text();
    if (depth >= kMaxOutlineDepth) return o;
    object link = rawKey(entry, "First");
    Value child = entry.Key("First");
    while (child.Kind() == KindDict) {
      if (const auto* p = std::get_if<objptr>(&link)) {
        if (!seen.insert(ptrKey(*p)).second) break;
      }
      if (++entries > kMaxOutlineEntries) break;
      o.Child.push_back(build(child, depth + 1));
      link = rawKey(child, "Next");
      child = child.Key("Next");
    }
    return o;
  }
};

}  // namespace

namespace {

// The page count as the root of the tree states it.
int64_t countOfRoot(const Reader& r) {
  Value count = r.Trailer().Key("Root").Key("Pages").Key("Count");
  return count.Kind() == KindInteger ? count.Int64() : 0;
}

// Kids kept by one document's page index at most (about 100 bytes each); a lookup that would
// need more answers the null page.
constexpr int64_t kMaxKept = int64_t{1} << 23;

}  // namespace

// A node of the tree: the answers of its Type and Count, its Kids, and the kids loaded so far
// (always a prefix of Kids) with the page counts before each.
struct pageIndex::node {
  Value v;
  bool isPages = false;
  int64_t count = 0;
  Value kids;
  int len = 0;
  std::vector<kid> done;
  // before[i]: the pages of kids 0 to i-1 (a Page counts 1, Pages its Count, anything else 0),
  // one more element than done. It saturates at INT64_MAX, and a negative Count sets it there
  // for good: a lookup never skips past such a kid and walks on from it one kid at a time.
  std::vector<int64_t> before{0};
};

struct pageIndex::kid {
  enum Kind : uint8_t { kOther, kPage, kPages };
  Kind kind = kOther;
  int64_t count = 0;    // of a Pages kid
  bool viaRef = false;  // named by a reference in Kids (loop check)
  uint64_t key = 0;     // its reference, when viaRef
  Value v;
  node* child = nullptr;  // set when a lookup first descends into it
};

pageIndex::pageIndex() = default;
pageIndex::~pageIndex() = default;

pageIndex::node* pageIndex::root(const Reader& r) {
  if (root_ != nullptr) return root_;
  auto nd = std::make_unique<node>();
  Value catalog = r.Trailer().Key("Root");
  nd->v = catalog.Key("Pages");
  object raw = rawKey(catalog, "Pages");
  if (const auto* p = std::get_if<objptr>(&raw); p && nd->v.Kind() == KindDict) {
    nodes_.emplace(ptrKey(*p), nd->v);
  }
  nd->isPages = nd->v.Key("Type").Name() == "Pages";
  if (nd->isPages) {
    Value cnt = nd->v.Key("Count");
    nd->count = cnt.Kind() == KindInteger ? cnt.Int64() : 0;
    nd->kids = nd->v.Key("Kids");
    nd->len = nd->kids.Len();
  }
  root_ = nd.get();
  all_.push_back(std::move(nd));
  return root_;
}

namespace {

// The pages a kid stands for in its parent's running count.
int64_t weightOf(int kind, int64_t count) {
  if (kind == 2) return count;  // kid::kPages
  return kind == 1 ? 1 : 0;     // kid::kPage, anything else
}

// before + weight, saturating at INT64_MAX (a negative weight saturates for good).
int64_t addWeight(int64_t before, int64_t weight) {
  int64_t sum = 0;
  if (weight < 0 || __builtin_add_overflow(before, weight, &sum)) return INT64_MAX;
  return sum;
}

}  // namespace

void pageIndex::skipLoopingKid(node* nd, size_t i) {
  kid& k = nd->done[i];
  k.kind = kid::kOther;
  k.count = 0;
  for (size_t j = i; j < nd->done.size(); j++)
    nd->before[j + 1] = addWeight(nd->before[j], weightOf(nd->done[j].kind, nd->done[j].count));
  std::string note = fmt::format("the page tree lists its own node {} {} R among its kids; it was skipped",
                                 k.key >> 16, k.key & 0xFFFF);
  if (notes_.size() < kMaxNotes && std::find(notes_.begin(), notes_.end(), note) == notes_.end())
    notes_.push_back(std::move(note));
}

std::vector<std::string> pageIndex::notes() {
  std::lock_guard<std::mutex> lock(mu_);
  return notes_;
}

void pageIndex::loadKid(node* nd) {
  size_t i = nd->done.size();
  kid k;
  k.v = nd->kids.Index(static_cast<int>(i));
  std::string type = k.v.Key("Type").Name();
  int64_t weight = 0;
  if (type == "Pages") {
    Value kc = k.v.Key("Count");
    k.kind = kid::kPages;
    k.count = kc.Kind() == KindInteger ? kc.Int64() : 0;
    weight = k.count;
    if (const auto* raw = std::get_if<arrayPtr>(&nd->kids.data()); raw && *raw) {
      if (std::holds_alternative<objptr>((*raw)->v[i])) {
        k.viaRef = true;
        k.key = ptrKey(k.v.ptr());
      }
    }
  } else if (type == "Page") {
    k.kind = kid::kPage;
    weight = 1;
  }
  int64_t sum = addWeight(nd->before.back(), weight);
  nd->done.push_back(std::move(k));
  nd->before.push_back(sum);
  kept_++;
}

pageIndex::node* pageIndex::childOf(kid& k) {
  if (k.child != nullptr) return k.child;
  // A node named by a reference is one node however many parents list it, so a tree that
  // shares its subtrees is kept once.
  if (k.viaRef) {
    auto it = byRef_.find(k.key);
    if (it != byRef_.end()) return k.child = it->second;
  }
  auto nd = std::make_unique<node>();
  nd->v = k.v;
  nd->isPages = true;
  nd->count = k.count;
  nd->kids = k.v.Key("Kids");
  nd->len = nd->kids.Len();
  k.child = nd.get();
  all_.push_back(std::move(nd));
  if (k.viaRef) {
    byRef_.emplace(k.key, k.child);
    nodes_.emplace(k.key, k.v);
  }
  return k.child;
}

std::optional<Value> pageIndex::keptNode(objptr ref) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = nodes_.find(ptrKey(ref));
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

int64_t pageIndex::numPage(const Reader& r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!numPage_) numPage_ = std::min(countOfRoot(r), kMaxPages);
  return *numPage_;
}

pdf::Page pageIndex::page(const Reader& r, int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (n > kMaxPages) return pdf::Page{};
  int64_t k = n > INT64_MIN ? n - 1 : INT64_MIN;
  node* nd = root(r);
  std::set<uint64_t> entered;
  if (nd->v.Kind() != KindNull) entered.insert(ptrKey(nd->v.ptr()));
  int64_t visits = 0;
  for (;;) {
    if (!nd->isPages) return pdf::Page{};
    if (nd->count < k) return pdf::Page{};
    // Kids before the one that holds page k are passed over by their counts, as the walk would
    // pass them one by one: every kid skipped has a count of 0 or more, and k stays at 0 or
    // more.
    size_t i = 0;
    if (k >= 0 && !nd->done.empty()) {
      if (k < nd->before.back()) {
        i = static_cast<size_t>(std::upper_bound(nd->before.begin(), nd->before.end(), k) -
                                nd->before.begin()) -
            1;
      } else {
        i = nd->done.size();
      }
      k -= nd->before[i];
      visits += static_cast<int64_t>(i);
    }
    node* next = nullptr;
    for (; i < static_cast<size_t>(nd->len); i++) {
      if (++visits > kMaxKidVisits) return pdf::Page{};
      if (i == nd->done.size()) {
        if (kept_ >= kMaxKept) return pdf::Page{};
        loadKid(nd);
      }
      kid& kd = nd->done[i];
      if (kd.kind == kid::kPages) {
        if (k < kd.count) {
          if (kd.viaRef && entered.count(kd.key) != 0) {
            // A node that lists itself or one of its ancestors among its kids is a loop: the
            // kid is passed over, and the node's real pages are read.
            skipLoopingKid(nd, i);
            continue;
          }
          if (kd.viaRef) entered.insert(kd.key);
          next = childOf(kd);
          break;
        }
        if (__builtin_sub_overflow(k, kd.count, &k)) return pdf::Page{};
      } else if (kd.kind == kid::kPage) {
        if (k == 0) return pdf::Page{kd.v};
        if (__builtin_sub_overflow(k, int64_t{1}, &k)) return pdf::Page{};
      }
    }
    if (next == nullptr) return pdf::Page{};
    nd = next;
  }
}

int64_t Reader::NumPage() const { return pages_->numPage(*this); }

std::vector<std::string> Reader::PageTreeWarnings() const { return pages_->notes(); }

pdf::Page Reader::Page(int64_t n) const { return pages_->page(*this, n); }

pdf::Outline Reader::Outline() const {
  outlineWalk w;
  return w.build(Trailer().Key("Root").Key("Outlines"), 0);
}

Value Page::findInherited(std::string_view key) const {
  Value v = V;
  std::set<uint64_t> visited;
  for (int steps = 0; !v.IsNull() && steps < 10000; steps++) {
    Value r = v.Key(key);
    if (!r.IsNull()) return r;
    object parent = rawKey(v, "Parent");
    if (const auto* p = std::get_if<objptr>(&parent)) {
      if (!visited.insert(ptrKey(*p)).second) return Value();
    }
    // A Parent that the page index has loaded is taken from there instead of being read again.
    std::optional<Value> kept;
    if (const auto* p = std::get_if<objptr>(&parent); p && v.reader() != nullptr)
      kept = v.reader()->pages_->keptNode(*p);
    v = kept ? *kept : v.Key("Parent");
    if (v.Kind() != KindDict) break;
  }
  return Value();
}

Value Page::Resources() const { return findInherited("Resources"); }

}  // namespace pdf
