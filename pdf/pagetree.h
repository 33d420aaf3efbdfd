// Inside the PDF reader only: the page tree of one document as far as page lookups have walked
// it. Each node and kid is loaded once; later lookups follow the kept nodes and kids, skipping
// along a node's kids by their page counts (a binary search) instead of loading them again, so
// looking every page up in turn costs about one walk of the tree and each lookup stays
// logarithmic at any number of kids. A Pages node named by reference from several parents is
// kept once. The answers are those of walking the tree from the root each time (the counts are
// trusted the same way, loops end the same way), up to kMaxPages pages (pdf/page.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pdf/page.h"

namespace pdf {

class pageIndex {
 public:
  pageIndex();
  ~pageIndex();

  // Reader::NumPage and Reader::Page of the document `r`. May raise what loading a node or kid
  // raises; nothing is kept of a node or kid whose loading failed.
  int64_t numPage(const Reader& r);
  pdf::Page page(const Reader& r, int64_t n);
  // The Pages node named by `ref`, when a lookup has loaded it through that reference.
  std::optional<Value> keptNode(objptr ref);
  // What the lookups passed over (a node listed among its own kids), one line each.
  std::vector<std::string> notes();

 private:
  struct node;
  struct kid;

  node* root(const Reader& r);
  // Loads kid i of nd (the next one not yet loaded) and keeps it.
  void loadKid(node* nd);
  node* childOf(kid& k);
  // Kid i of nd leads back to a node the lookup came through: it counts as no page from now on.
  void skipLoopingKid(node* nd, size_t i);

  std::mutex mu_;
  std::optional<int64_t> numPage_;
  // Every node, owned here and freed one by one (a tree as deep as the file makes it is never
  // freed by recursion); the root; the nodes loaded through a reference, by reference.
  std::vector<std::unique_ptr<node>> all_;
  node* root_ = nullptr;
  std::unordered_map<uint64_t, node*> byRef_;
  // The same nodes' dictionaries, for the Parent chains of the pages.
  std::unordered_map<uint64_t, Value> nodes_;
  // Kids kept over all nodes; a lookup that would keep more than kMaxKept answers the null
  // page.
  int64_t kept_ = 0;
  static constexpr size_t kMaxNotes = 16;
  std::vector<std::string> notes_;
};

}  // namespace pdf
