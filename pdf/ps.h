// The content-stream interpreter: runs a page's content streams, a form's stream or the program
// of a ToUnicode CMap as a small postfix machine. Operands are read as whole objects and pushed
// on a Stack; every operator goes to the caller's handler, which pops what it needs. The
// dictionary operators that CMaps use (begin, end, def, dict, currentdict, pop) run here, so the
// page readers and the CMap reader share one machine.
//
//   pdf::Interpret(page.V.Key("Contents"), [&](pdf::Stack& stk, std::string_view op) {
//     std::vector<pdf::Value> args;
//     pdf::popArgs(stk, args);
//     if (op == "Tj" && args.size() == 1) show(args[0].RawString());
//   });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdf/lex.h"
#include "pdf/read.h"

namespace pdf {

// The operand stack of one Interpret run. Operands are free-standing Values (no Reader, the
// zero reference), so they never need resolving.
class Stack {
 public:
  // The number of operands on the stack.
  int Len() const { return static_cast<int>(stack.size()); }
  // Puts v on top.
  void Push(Value v);
  // Removes and returns the top operand; the null Value on an empty stack.
  Value Pop();
  // Removes every operand.
  void Clear();
  // The objects held by the operands, counting every element of arrays and dictionaries (an
  // estimate of the memory they hold).
  size_t Objects() const { return objects_; }

  // Operands in push order, the top last. Changing it directly leaves Objects() stale until
  // the next Clear.
  std::vector<Value> stack;

 private:
  size_t objects_ = 0;
};

// Takes every operand off the stack into `out` (first written first) and leaves the stack
// empty, so operands an operator does not use never reach the next one.
void popArgs(Stack& stk, std::vector<Value>& out);
std::vector<Value> popArgs(Stack& stk);

// The number of objects in o, counting every element of arrays and dictionaries.
size_t objectCount(const object& o);

// Called for every operator the interpreter does not run itself, with the operator's text.
// Reports trouble only by raising a pdf::Failure.
using OperatorHandler = std::function<void(Stack& stk, std::string_view op)>;

// Runs `content` (a stream, or an array of streams read one after another with white space at
// each seam so tokens never fuse) and calls `handler` for each operator in stream order. A value
// that is not a stream fails with "stream not present" when it is first read.
//
// A malformed operand is dropped and reading goes on; lexical errors outside an operand, read
// failures of the stream and the interpreter's own failures ("mismatched begin/end", "cannot
// begin non-dict", "no current dictionary") unwind out of it, as does anything the handler
// raises. Inline image data (after "ID") is skipped up to white space and "EI", by its /L or
// /Length when that is an integer, so image bytes never reach the tokenizer. The operand stack
// is emptied when it grows past kMaxOperands operands or kMaxOperandObjects objects; an array
// or dictionary operand nested deeper than kMaxOperandDepth, or holding more than
// kMaxOperandObjects objects, is malformed (dropped); more than kMaxDictDepth nested "begin"s
// fail with "dictionary stack overflow"; and reading ends (as at the end of the data) after
// kMaxContentBytes decoded bytes.
//
// A stream of a document is run at most once to its cap or its failure: one that was read to
// kMaxContentBytes, or whose data failed to decode, is remembered, and a later run of it fails
// at once ("content stream N G R is over the 268435456-byte limit", or the same failure again)
// for every page but the one that met it.
// When the document's own budget (kMaxDocumentContentBytes over all runs) runs out, the run
// fails with "the document's content is over its 2147483648-byte budget".
void Interpret(const Value& content, const OperatorHandler& handler);
// The same, with the decoded bytes shared with other runs: reading ends when *bytesLeft runs
// out (or after kMaxContentBytes), and the bytes read are taken off it. So a page and all the
// forms it paints read at most that much together.
// `page`, when set, is the page the run reads for (see docBudget::failureOf).
void Interpret(const Value& content, const OperatorHandler& handler, int64_t* bytesLeft, objptr page = {});

// What a page's run read past instead of failing. With it, the page keeps every byte that
// decoded: a stream whose data fails part-way (a wrong check value, cut deflate data, bad
// ASCII85) ends there and the operators before the fault stand; an element of a content array
// that cannot be opened, is no stream, or was found over kMaxContentBytes is left out and the
// next one read; a page that runs out of its bytes or the document's budget stops there. Each
// such event is one line of `notes` (the same line once, at most kMaxTroubleNotes lines), and
// `cut` says the page stopped at a cap or a budget (its picture would cost as much again).
struct ContentTrouble {
  std::vector<std::string> notes;
  // The streams read whole although their Length was wrong (LengthRepair): nothing was lost.
  std::vector<std::string> repairs;
  // Of `repairs`, those whose end was guessed rather than found at the stream's end marker.
  std::vector<std::string> guessedEnds;
  bool cut = false;
  // Whether the run may start the page again (ContentRestart); off on its last attempt, when a
  // stream over its cap is cut there instead.
  bool mayRestart = true;
  // Add a line to `notes` (note) or to `repairs` (repaired), unless it is there already or the
  // list is full.
  void note(std::string line);
  void repaired(std::string line);
};
inline constexpr size_t kMaxTroubleNotes = 16;

// Raised out of a run that collects trouble when one of its streams is first found to go past
// kMaxContentBytes. The stream is then remembered for the whole document, and the page is read
// again from its start without it: every page that names such a stream reads alike, whichever
// page (or thread) met it first.
struct ContentRestart {};

// The same run, collecting trouble: a null `trouble` is the run above.
void Interpret(const Value& content, const OperatorHandler& handler, int64_t* bytesLeft, objptr page,
               ContentTrouble* trouble);

// The name of a stream in a note: "content stream N G R", or "a content stream" without a
// reference.
std::string contentStreamName(const Value& strm);

inline constexpr int kMaxOperands = 1 << 20;
inline constexpr size_t kMaxOperandObjects = size_t{1} << 20;
inline constexpr int kMaxOperandDepth = 64;
inline constexpr int kMaxDictDepth = 1000;
inline constexpr int64_t kMaxContentBytes = int64_t{256} << 20;

}  // namespace pdf
