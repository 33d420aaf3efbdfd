// Inside the PDF reader only: the cross-reference table of an open document, indexed by object
// number. Its length (what references may name) is what the sections say; its memory follows
// the entries the sections actually hold, so a lone entry for object 16,000,000 or a Size of
// millions in a small file costs no more than the entries present.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "pdf/read.h"
#include "pdf/syntax.h"

namespace pdf {

// One entry. Its object number is its place in the table.
struct xref {
  enum State : uint8_t { kEmpty = 0, kFree = 1, kUsed = 2 };
  // For an object in the file, the offset of its definition; for one in an object stream, its
  // index there (recorded, not needed to find it).
  int64_t offset = 0;
  // The object stream that holds it (generation 0), when inStream.
  uint32_t stream = 0;
  uint16_t gen = 0;
  State state = kEmpty;
  bool inStream = false;

  // The reference this entry describes: (number, gen) when used; (0, 65535) when a
  // cross-reference stream marked it free; zero when no section filled it.
  objptr ptr(uint32_t id) const {
    if (state == kUsed) return objptr{id, gen};
    if (state == kFree) return objptr{0, 65535};
    return objptr{};
  }
};

class xrefTable {
 public:
  // No object number reaches this.
  static constexpr int64_t kMaxEntries = int64_t{1} << 24;

  // Object numbers below this may be listed.
  int64_t size() const { return len_; }
  // Grows the length to at least n; false when n is beyond kMaxEntries (or negative).
  bool ensureLen(int64_t n);
  // The entry of object id, or nullptr when id is not below the length or nothing filled it.
  const xref* find(uint32_t id) const;
  // The entry of object id (below the length) to fill; made empty when new.
  xref& slot(uint32_t id);

 private:
  // Numbers below dense_.size() live in dense_, all others in sparse_. dense_ only grows while
  // it stays within a bound set by the number of entries filled, so that its memory follows
  // the data rather than the largest number.
  std::vector<xref> dense_;
  std::unordered_map<uint32_t, xref> sparse_;
  int64_t len_ = 0;
  int64_t filled_ = 0;
};

// The newest cross-reference section and its trailer.
struct xrefSections {
  xrefTable table;
  dictPtr trailer;
  objptr trailerptr;  // the cross-reference stream's reference; zero for a table
};

// Reads the cross-reference section at `startxref` (a classic table or a cross-reference stream)
// and the chain of older sections its Prev names, from the source `f` of `end` bytes, for the
// document `r` being opened. Raises the open's failures: "malformed PDF: cross-reference table
// not found: %v", "malformed PDF: xref Prev loop" when the chain returns to a section already
// read, and the others of the open.
xrefSections readXref(const Reader& r, const ReaderAt& f, int64_t end, int64_t startxref);

// The one cross-reference section at `at` and its trailer, its Prev not followed (a section
// whose older sections are not in the file). Raises as readXref does.
xrefSections readXrefSection(const Reader& r, const ReaderAt& f, int64_t end, int64_t at);

// Fills the slots of `t` that no section filled from the object headers ("N G obj") found in
// the source of `end` bytes, the last definition of a number standing; one pass over the file.
// The references it added, by number.
std::vector<objptr> addObjectsFound(xrefTable& t, const ReaderAt& f, int64_t end);

}  // namespace pdf
