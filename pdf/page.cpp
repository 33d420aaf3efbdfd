#include "pdf/page.h"

#include <set>

namespace pdf {

namespace {

// The raw (unresolved) entry of a dictionary value, or null.
object rawKey(const Value& v, std::string_view key) {
  const dict* d = nullptr;
  if (const auto* dp = std::get_if<dictPtr>(&v.data())) d = dp->get();
  if (const auto* sp = std::get_if<streamPtr>(&v.data())) d = (*sp && (*sp)->hdr) ? (*sp)->hdr.get() : nullptr;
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

int64_t Reader::NumPage() const {
  Value count = Trailer().Key("Root").Key("Pages").Key("Count");
  return count.Kind() == KindInteger ? count.Int64() : 0;
}

pdf::Page Reader::Page(int64_t n) const {
  // k counts from 0; n <= 0 gives a negative k that no leaf matches.
  int64_t k = n > INT64_MIN ? n - 1 : INT64_MIN;
  Value node = Trailer().Key("Root").Key("Pages");
  std::set<uint64_t> entered;
  if (node.Kind() != KindNull) entered.insert(ptrKey(node.ptr()));
  int64_t visits = 0;
  for (;;) {
    if (node.Key("Type").Name() != "Pages") return pdf::Page{};
    Value cnt = node.Key("Count");
    int64_t count = cnt.Kind() == KindInteger ? cnt.Int64() : 0;
    if (count < k) return pdf::Page{};
    Value kids = node.Key("Kids");
    const auto* raw = std::get_if<arrayPtr>(&kids.data());
    int len = kids.Len();
    bool descended = false;
    for (int i = 0; i < len; i++) {
      if (++visits > kMaxKidVisits) return pdf::Page{};
      Value kid = kids.Index(i);
      std::string type = kid.Key("Type").Name();
      if (type == "Pages") {
        Value kc = kid.Key("Count");
        int64_t c = kc.Kind() == KindInteger ? kc.Int64() : 0;
        if (k < c) {
          // A node reached again through a reference is a loop in the tree.
          if (raw && *raw && std::holds_alternative<objptr>((*raw)->v[static_cast<size_t>(i)])) {
            if (!entered.insert(ptrKey(kid.ptr())).second) return pdf::Page{};
          }
          node = kid;
          descended = true;
          break;
        }
        if (__builtin_sub_overflow(k, c, &k)) return pdf::Page{};
      } else if (type == "Page") {
        if (k == 0) return pdf::Page{kid};
        if (__builtin_sub_overflow(k, int64_t{1}, &k)) return pdf::Page{};
      }
    }
    if (!descended) return pdf::Page{};
  }
}

pdf::Outline Reader::Outline() const {
  outlineWalk w;
  return w.build(Trailer().Key("Root").Key("Outlines"), 0);
}

pdf::Outline buildOutline(const Value& entry) {
  outlineWalk w;
  return w.build(entry, 0);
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
    v = v.Key("Parent");
    if (v.Kind() != KindDict) break;
  }
  return Value();
}

Value Page::Resources() const { return findInherited("Resources"); }

}  // namespace pdf
