#include "pdf/xref.h"

#include <algorithm>

namespace pdf {

bool xrefTable::ensureLen(int64_t n) {
  if (n < 0 || n > kMaxEntries) return false;
  len_ = std::max(len_, n);
  return true;
}

void xrefTable::cut(int64_t n) {
  if (n < 0 || n >= len_) return;
  len_ = n;
  if (dense_.size() > static_cast<size_t>(n)) dense_.resize(static_cast<size_t>(n));
  std::erase_if(sparse_, [n](const auto& kv) { return kv.first >= n; });
}

const xref* xrefTable::find(uint32_t id) const {
  if (id >= len_) return nullptr;
  if (id < dense_.size()) return &dense_[id];
  auto it = sparse_.find(id);
  return it == sparse_.end() ? nullptr : &it->second;
}

xref& xrefTable::slot(uint32_t id) {
  if (id < dense_.size()) return dense_[id];
  if (auto it = sparse_.find(id); it != sparse_.end()) return it->second;
  // A new entry. Dense storage may reach past the entries made by a fixed margin and a factor:
  // ordinary tables number their objects closely, while far-off numbers go to the map.
  filled_++;
  if (static_cast<int64_t>(id) < 65536 + 4 * filled_) {
    dense_.resize(static_cast<size_t>(id) + 1);
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (it->first <= id) {
        dense_[it->first] = it->second;
        it = sparse_.erase(it);
      } else {
        ++it;
      }
    }
    return dense_[id];
  }
  return sparse_[id];
}

}  // namespace pdf
