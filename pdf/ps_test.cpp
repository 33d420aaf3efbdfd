#include "pdf/ps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/compiler.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"

namespace pdf {
namespace {

// A document whose objects 10, 11, ... are streams with the given data, and object 9 an array
// of references to all of them.
struct StreamDoc {
  std::unique_ptr<Reader> r;
  // Object num, reached as a caller reaches it: through a reference inside a value.
  Value stream(uint32_t num) const {
    auto d = std::make_shared<dict>();
    d->m["S"] = objptr{num, 0};
    return Value(r.get(), objptr{}, dictPtr(d)).Key("S");
  }
};

StreamDoc makeDoc(const std::vector<std::string>& streams, const std::string& extra9 = "") {
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  std::string arr = "[";
  for (size_t i = 0; i < streams.size(); i++) {
    b.stream(10 + static_cast<uint32_t>(i), "", streams[i], i % 2 == 1);
    arr += std::to_string(10 + i) + " 0 R ";
  }
  b.obj(9, arr + extra9 + "]");
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return StreamDoc{r.ok() ? std::move(*r) : nullptr};
}

// Each operator with its operands in the interpreter's text form: "1 0 R" -> "1 0 |R".
std::string trace(const Value& content, std::string* failure = nullptr) {
  std::string out;
  try {
    Interpret(content, [&](Stack& stk, std::string_view op) {
      for (const Value& v : popArgs(stk)) out += v.String() + " ";
      CORVALEN_FALSE_RESTRICT_BEGIN
      out += "|" + std::string(op) + ";";
      CORVALEN_FALSE_RESTRICT_END
    });
  } catch (const Failure& f) {
    if (failure != nullptr) *failure = f.error().message();
  }
  return out;
}

TEST(Interpret, OperandsAndOperators) {
  struct Case {
    std::string stream;
    std::string want;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"1 0 R", "1 0 |R;", ""},
      {"BT /F1 12 Tf (Hi) Tj ET", "|BT;/F1 12 |Tf;\"Hi\" |Tj;|ET;", ""},
      // "def" with no dictionary open consumes only the value; the name stays for "x".
      {"/n 5 def x", "/n |x;", ""},
      // Stored with def, a bare x pushes its value; after "end" x is an operator again.
      {"1 dict begin /x (s) def x op end x", "\"s\" |op;|x;", ""},
      {"5 begin", "", "cannot begin non-dict"},
      {"end", "", "mismatched begin/end"},
      {"currentdict", "", "no current dictionary"},
      {"1 2 pop op", "1 |op;", ""},
      // A malformed operand (a dictionary with a non-name key) is dropped where it failed;
      // reading resumes after the bad key and the operator still runs.
      {"<< 1 2 >> 7 op", "2 <nil> 7 |op;", ""},
      {"] op", "<nil> |op;", ""},
      {"[1 [2] (x)] TJ", "[1 [2] \"x\"] |TJ;", ""},
      {"ab) Tj", "|ab;", "unexpected delimiter ')'"},
      // An operand nested deeper than kMaxOperandDepth, or holding more than
      // kMaxOperandObjects objects, reads as one null; none of its pieces becomes an operand.
      {std::string(kMaxOperandDepth, '[') + std::string(kMaxOperandDepth, ']') + " op",
       std::string(kMaxOperandDepth, '[') + std::string(kMaxOperandDepth, ']') + " |op;", ""},
      {std::string(kMaxOperandDepth + 1, '[') + "(x) << /A [1] >>" + std::string(kMaxOperandDepth + 1, ']') +
           " (y) op",
       "<nil> \"y\" |op;", ""},
      {"<< /A " + std::string(kMaxOperandDepth, '[') + std::string(kMaxOperandDepth, ']') + " >> op",
       "<nil> |op;", ""},
      {"[" +
           [] {
             std::string s;
             for (size_t i = 0; i <= kMaxOperandObjects; i++) s += "0 ";
             return s;
           }() +
           "] 1 op",
       "<nil> 1 |op;", ""},
  };
  for (const auto& c : cases) {
    StreamDoc d = makeDoc({c.stream});
    std::string failure;
    EXPECT_EQ(trace(d.stream(10), &failure), c.want) << c.stream.substr(0, 80);
    EXPECT_EQ(failure, c.failure) << c.stream.substr(0, 80);
  }
}

TEST(Interpret, InlineImageDataIsSkipped) {
  struct Case {
    std::string stream;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Without a length: up to white space and EI; a stray parenthesis in the data is harmless.
      {"BT (a) Tj ET BI /W 2 /H 1 /BPC 8 /CS /G ID \x01)(\xff\x02 EI BT (b) Tj ET",
       "|BT;\"a\" |Tj;|ET;|BI;|BT;\"b\" |Tj;|ET;"},
      // With /L the data may itself hold " EI ".
      {"BI /W 9 /H 1 /L 9 ID \nab EI (c\nEI\n(d) Tj", "|BI;\"d\" |Tj;"},
      // A /Length that ends short of "EI" falls back to scanning.
      {"BI /Length 1 ID xy) EI\n(e) Tj", "|BI;\"e\" |Tj;"},
      // A length past the data, or far past the end: the data is scanned from its start.
      {"BI /L 44 ID\nabcd\nEI\n(f) Tj", "|BI;\"f\" |Tj;"},
      {"BI /L 100000000000 ID\nabcd\nEI\n(g) Tj", "|BI;\"g\" |Tj;"},
      // Images one after another whose lengths run past the rest of the data.
      {"BI /L 5000 ID\nab\nEI BI /L 5000 ID\ncd\nEI BI /L 68 ID\nef\nEI (h) Tj", "|BI;|BI;|BI;\"h\" |Tj;"},
      {"BI /L 100000000000 ID\nab\nEI BI /L 100000000000 ID\ncd\nEI (i) Tj", "|BI;|BI;\"i\" |Tj;"},
      {"BI /L 3 ID\nabcd", "|BI;"},
      // A count past the bytes held (16 MiB) in a longer stream: the end marker in the held
      // bytes is taken, so the text after the image stays.
      {"BI /L 1099511627776 ID\nab\nEI (j) Tj\n%" + std::string(17 << 20, 'p'), "|BI;\"j\" |Tj;"},
      {"BI /L 16777300 ID\nab\nEI (k) Tj\n%" + std::string(17 << 20, 'p'), "|BI;\"k\" |Tj;"},
      {"BI ID", "|BI;"},
  };
  for (const auto& c : cases) {
    StreamDoc d = makeDoc({c.stream});
    std::string failure;
    EXPECT_EQ(trace(d.stream(10), &failure), c.want) << c.stream;
    EXPECT_EQ(failure, "") << c.stream;
  }
}

TEST(Interpret, ContentArrays) {
  // Streams of an array are read in order with white space at each seam: "Tj" and "BT" stay
  // two operators.
  StreamDoc d = makeDoc({"(a) Tj", "BT (b) Tj", "ET"});
  EXPECT_EQ(trace(d.stream(9)), "\"a\" |Tj;|BT;\"b\" |Tj;|ET;");

  StreamDoc empty = makeDoc({});
  EXPECT_EQ(trace(empty.stream(9)), "");

  // An element that is not a stream fails when reached; the operators before it have run.
  StreamDoc bad = makeDoc({"(a) Tj"}, "5");
  std::string failure;
  EXPECT_EQ(trace(bad.stream(9), &failure), "\"a\" |Tj;");
  EXPECT_NE(failure.find("stream not present"), std::string::npos) << failure;
}

TEST(Stack, PopOnEmptyGivesNull) {
  Stack s;
  EXPECT_TRUE(s.Pop().IsNull());
  s.Push(Value(nullptr, objptr{}, int64_t{3}));
  s.Push(Value(nullptr, objptr{}, int64_t{4}));
  EXPECT_EQ(s.Len(), 2);
  std::vector<Value> args = popArgs(s);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0].Int64(), 3);
  EXPECT_EQ(args[1].Int64(), 4);
  EXPECT_EQ(s.Len(), 0);
}

}  // namespace
}  // namespace pdf
