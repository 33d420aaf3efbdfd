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
  const std::vector<Case> cases = {{0, ""},    {-1, ""},   {1, "p1"}, {2, "p2"}, {3, "p3"},
                                   {4, "p4"},  {5, ""},    {6, ""}};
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

TEST(PageTree, InheritedResources) {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /Font << /F1 5 0 R >> >> /Rotate 90 >>");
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
