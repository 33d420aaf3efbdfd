#include "pdf/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/testbuilder.h"

namespace pdf {
namespace {

using testing::PdfBuilder;

std::unique_ptr<Reader> openOrDie(const std::string& f) {
  auto r = NewReaderFromBytes(f);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

// The Title of page n, "" for the null page.
std::string titleOf(const Reader& r, int64_t n) {
  Page p = r.Page(n);
  return p.V.IsNull() ? "" : p.V.Key("T").Text();
}

TEST(PageTree, Lookup) {
  // Root Count 3 over five leaves in two subtrees; leaf 7 has no Type; kid 99 is missing.
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 99 0 R 7 0 R 4 0 R] /Count 3 >>");
  b.obj(3, "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >>");
  b.obj(4, "<< /Type /Pages /Parent 2 0 R /Kids [8 0 R 9 0 R 10 0 R] /Count 3 >>");
  b.obj(5, "<< /Type /Page /Parent 3 0 R /T (p1) >>");
  b.obj(6, "<< /Type /Page /Parent 3 0 R /T (p2) >>");
  b.obj(7, "<< /Parent 2 0 R /T (untyped) >>");
  b.obj(8, "<< /Type /Page /Parent 4 0 R /T (p3) >>");
  b.obj(9, "<< /Type /Page /Parent 4 0 R /T (p4) >>");
  b.obj(10, "<< /Type /Page /Parent 4 0 R /T (p5) >>");
  auto r = openOrDie(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NumPage(), 3);
  struct Case {
    int64_t n;
    std::string want;
  };
  const std::vector<Case> cases = {{0, ""},   {-1, ""},  {1, "p1"}, {2, "p2"},
                                   {3, "p3"}, {4, "p4"}, {5, ""},   {6, ""}};
  for (const auto& c : cases) EXPECT_EQ(titleOf(*r, c.n), c.want) << c.n;
}

TEST(PageTree, RootIsALeaf) {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Page /T (only) >>");
  auto r = openOrDie(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NumPage(), 0);
  EXPECT_TRUE(r->Page(1).V.IsNull());
}

TEST(PageTree, SmallIntermediateCountShiftsPages) {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>");
  b.obj(3, "<< /Type /Pages /Kids [5 0 R 6 0 R] /Count 1 >>");
  b.obj(4, "<< /Type /Pages /Kids [7 0 R] /Count 1 >>");
  b.obj(5, "<< /Type /Page /T (a) >>");
  b.obj(6, "<< /Type /Page /T (b) >>");
  b.obj(7, "<< /Type /Page /T (c) >>");
  auto r = openOrDie(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r);
  EXPECT_EQ(titleOf(*r, 1), "a");
  EXPECT_EQ(titleOf(*r, 2), "c");
  EXPECT_EQ(titleOf(*r, 3), "");
}

TEST(PageTree, LoopsEnd) {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 10 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 5 >>");
  b.obj(3, "<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 5 /Parent 4 0 R >>");
  b.obj(4, "<< /Type /Pages /Parent 5 0 R >>");
  b.obj(5, "<< /Type /Pages /Parent 4 0 R >>");
  b.obj(10, "<< /First 11 0 R >>");
  b.obj(11, "<< /Title (one) /Next 12 0 R /First 11 0 R >>");
  b.obj(12, "<< /Title (two) /Next 11 0 R >>");
  auto r = openOrDie(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Page(1).V.IsNull());
  Page p{r->Trailer().Key("Root").Key("Pages").Key("Kids").Index(0)};
  EXPECT_TRUE(p.findInherited("Resources").IsNull());
  Outline o = r->Outline();
  ASSERT_EQ(o.Child.size(), 2u);
  EXPECT_EQ(o.Child[0].Title, "one");
  EXPECT_EQ(o.Child[1].Title, "two");
}

// A node that lists itself among its kids: that kid is passed over, with a warning, and the
// node's real page is read.
TEST(PageTree, AKidThatIsItsOwnNodeIsSkipped) {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [2 0 R 10 0 R 2 0 R] /Count 3 >>");
  b.obj(10, "<< /Type /Page /Parent 2 0 R /T (real) >>");
  auto r = openOrDie(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NumPage(), 3);
  EXPECT_EQ(titleOf(*r, 1), "real");
  EXPECT_EQ(titleOf(*r, 2), "");
  EXPECT_EQ(titleOf(*r, 3), "");
  EXPECT_EQ(titleOf(*r, 1), "real");
  EXPECT_EQ(
      r->PageTreeWarnings(),
      std::vector<std::string>{"the page tree lists its own node 2 0 R among its kids; it was skipped"});
}

TEST(PageTree, InheritedResources) {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2,
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /Font << /F1 5 0 R >> >> /Rotate 90 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R >>");
  b.obj(4, "<< /Type /Page /Parent 2 0 R /Resources << >> >>");
  b.obj(5, "<< /Type /Font /BaseFont /Helvetica >>");
  auto r = openOrDie(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Page(1).Resources().Key("Font").Keys(), std::vector<std::string>{"F1"});
  EXPECT_EQ(r->Page(1).findInherited("Rotate").Int64(), 90);
  Value own = r->Page(2).Resources();
  EXPECT_EQ(own.Kind(), KindDict);
  EXPECT_TRUE(own.Keys().empty());
  EXPECT_TRUE(r->Page(1).findInherited("Missing").IsNull());
}

// The answer of every lookup from `from` to `to`, on one reader, in the given order; a lookup
// that raises answers "raised: " and the failure's text.
std::vector<std::string> lookups(const std::string& file, std::vector<int64_t> order) {
  auto r = NewReaderFromBytes(file);
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> out;
  if (!r) return out;
  for (int64_t n : order) {
    try {
      out.push_back(titleOf(**r, n));
    } catch (const Failure& f) {
      out.push_back("raised: " + f.error().message());
    }
  }
  return out;
}

TEST(PageTree, AnswersDoNotDependOnTheOrderOfLookups) {
  // The tree is walked once and kept; each answer must be what a walk from the root gives,
  // whichever lookups came before it.
  std::vector<std::string> trees;
  {
    // A kid whose Count is negative shifts the pages after it, and gives even page 0 a leaf.
    PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R 5 0 R 6 0 R 7 0 R] /Count 5 >>");
    b.obj(3, "<< /Type /Pages /Kids [4 0 R] /Count -1 >>");
    b.obj(4, "<< /Type /Page /T (a) >>");
    b.obj(5, "<< /Type /Page /T (b) >>");
    b.obj(6, "<< /Type /Page /T (c) >>");
    b.obj(7, "<< /Type /Page /T (d) >>");
    trees.push_back(b.finishTable("/Root 1 0 R"));
  }
  {
    // Three levels with a short intermediate Count, an untyped kid and a missing one.
    PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R 99 0 R 4 0 R] /Count 6 >>");
    b.obj(3, "<< /Type /Pages /Kids [5 0 R 8 0 R] /Count 2 >>");
    b.obj(4, "<< /Type /Pages /Kids [6 0 R 7 0 R] /Count 1 >>");
    b.obj(5, "<< /Type /Page /T (p1) >>");
    b.obj(6, "<< /Type /Page /T (p2) >>");
    b.obj(7, "<< /Type /Page /T (p3) >>");
    b.obj(8, "<< /Type /Pages /Kids [9 0 R 10 0 R] /Count 2 >>");
    b.obj(9, "<< /T (untyped) >>");
    b.obj(10, "<< /Type /Page /T (p4) >>");
    trees.push_back(b.finishTable("/Root 1 0 R"));
  }
  {
    // The third kid does not parse: lookups before it answer, lookups past it raise, every time.
    PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 >>");
    b.obj(3, "<< /Type /Page /T (p1) >>");
    b.obj(4, "<< /Type /Page /T (p2) >>");
    b.obj(5, "<< /Type /Page /T (p3)");
    b.obj(6, "<< /Type /Page /T (p4) >>");
    trees.push_back(b.finishTable("/Root 1 0 R"));
  }
  {
    // A node listed among its own kids.
    PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R 2 0 R 4 0 R] /Count 9 >>");
    b.obj(3, "<< /Type /Page /T (p1) >>");
    b.obj(4, "<< /Type /Page /T (p2) >>");
    trees.push_back(b.finishTable("/Root 1 0 R"));
  }
  std::vector<int64_t> forward;
  for (int64_t n = -2; n <= 8; n++) forward.push_back(n);
  for (size_t t = 0; t < trees.size(); t++) {
    // One fresh reader per lookup is a walk from the root each time.
    std::vector<std::string> want;
    for (int64_t n : forward) want.push_back(lookups(trees[t], {n})[0]);
    std::vector<int64_t> backward(forward.rbegin(), forward.rend());
    std::vector<std::string> gotBackward = lookups(trees[t], backward);
    std::vector<std::string> wantBackward(want.rbegin(), want.rend());
    EXPECT_EQ(lookups(trees[t], forward), want) << "tree " << t;
    EXPECT_EQ(gotBackward, wantBackward) << "tree " << t;
    std::vector<int64_t> twice = forward;
    twice.insert(twice.end(), forward.begin(), forward.end());
    std::vector<std::string> wantTwice = want;
    wantTwice.insert(wantTwice.end(), want.begin(), want.end());
    EXPECT_EQ(lookups(trees[t], twice), wantTwice) << "tree " << t;
  }
  EXPECT_EQ(lookups(trees[0], {0, 1, 2, 3}), (std::vector<std::string>{"b", "c", "d", ""}));
  EXPECT_EQ(
      lookups(trees[2], {1, 3, 2, 4, 3}),
      (std::vector<std::string>{"p1", "raised: unexpected non-name key keyword(endobj) parsing dictionary",
                                "p2", "raised: unexpected non-name key keyword(endobj) parsing dictionary",
                                "raised: unexpected non-name key keyword(endobj) parsing dictionary"}));
  // The kid that leads back to its own node is passed over: the pages after it are found.
  EXPECT_EQ(lookups(trees[3], {1, 2, 3}), (std::vector<std::string>{"p1", "p2", ""}));
}

TEST(LargeDocument, EveryPageOfAFlatTreeReads) {
  // 2,000 pages, all kids of the root, with and without object streams: every page is found
  // and its text read (a walk from the root per page and an object stream inflated per member
  // made this take minutes).
  for (bool objectStreams : {false, true}) {
    auto r = openOrDie(testing::largeFlatPDF(2000, objectStreams, 3));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->NumPage(), 2000);
    for (int64_t i = 1; i <= 2000; i++) {
      auto text = r->Page(i).GetPlainText();
      ASSERT_TRUE(text) << i << ": " << text.error().message();
      std::string want = "Page " + std::to_string(i) + " line 3: the quick brown fox jumps over the lazy dog";
      ASSERT_NE(text->find(want), std::string::npos) << i << ": " << *text;
    }
    EXPECT_TRUE(r->Page(2001).V.IsNull());
  }
}

TEST(Outline, Titles) {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 3 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.obj(3, "<< /First 4 0 R >>");
  b.obj(4, "<< /Title <FEFF00480069> /First 5 0 R /Next 6 0 R >>");
  b.obj(5, "<< /Title (child) >>");
  b.obj(6, "<< /Title (\\200 last) >>");
  auto r = openOrDie(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r);
  Outline o = r->Outline();
  EXPECT_EQ(o.Title, "");
  ASSERT_EQ(o.Child.size(), 2u);
  EXPECT_EQ(o.Child[0].Title, "Hi");
  ASSERT_EQ(o.Child[0].Child.size(), 1u);
  EXPECT_EQ(o.Child[0].Child[0].Title, "child");
  EXPECT_EQ(o.Child[1].Title, "\xE2\x80\xA2 last");

  PdfBuilder b2;
  b2.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b2.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  auto r2 = openOrDie(b2.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r2);
  Outline none = r2->Outline();
  EXPECT_EQ(none.Title, "");
  EXPECT_TRUE(none.Child.empty());
}

}  // namespace
}  // namespace pdf
