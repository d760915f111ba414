// formula: the groupware formula language (internal API of nquillo).
//
// compile() turns a formula text into a Compiled tree (cached by the hash of the source); evaluate() runs it
// against a NoteContext that the store implements. The engine knows nothing about the store: items come in
// and go out as Values. The compiled form that crosses the C interface is "QFC1", u32 source length, the
// UTF-8 source and a NUL (toBytes / fromBytes); loading it re-parses the (cached) source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quillo/qtypes.h>

#include "base/private.h"

// The engine lives inside nquillo; its tests and the other platform libraries call it directly.
#define QFORMULA_API QUILLO_PRIVATE

namespace quillo::formula {

// Status numbers of the formula engine (the platform's status words).
inline constexpr uint16_t kErrSyntax = 1025;       // "Formula syntax error"
inline constexpr uint16_t kErrUnknownFunc = 1026;  // "Unknown @function"
inline constexpr uint16_t kErrArgCount = 1027;     // "Wrong number of arguments for @function"
inline constexpr uint16_t kErrDataType = 1028;     // "Incorrect data type for operator or @function"
inline constexpr uint16_t kErrEval = 1029;         // "Formula evaluation error"

// Bounds of one evaluation, the platform's item limits: a text that `+` makes, the elements of a list that
// `:` makes, and the work (bytes of values made, elements compared). Past them the evaluation ends with
// kErrEval.
inline constexpr std::size_t kMaxTextBytes = 65535;
inline constexpr std::size_t kMaxListElements = 65535;
inline constexpr std::size_t kWorkLimit = std::size_t{64} << 20;

// Same layout as the platform's TIMEDATE: lo = hundredths since midnight UTC (0xFFFFFFFF no time),
// hi = day number in bits 0-23, zone and DST bits above.
struct Time {
  uint32_t lo = 0xFFFFFFFFu;
  uint32_t hi = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// One element of a time list: a single time, or a range (start, end) from a 0x0401 item.
struct TimeEntry {
  Time start;
  Time end;
  bool range = false;
  friend bool operator==(const TimeEntry&, const TimeEntry&) = default;
};

enum class Kind : uint8_t { Text, Number, Time };

// A value is a list of one kind; a single value is a list of one element.
class QFORMULA_API Value {
 public:
  Value() : texts_{std::string()} {}  // the empty text
  static Value text(std::string s);
  static Value texts(std::vector<std::string> v);  // an empty vector becomes the empty text
  static Value number(double d);
  static Value numbers(std::vector<double> v);
  static Value time(Time t);
  static Value times(std::vector<TimeEntry> v);

  Kind kind() const { return kind_; }
  bool isText() const { return kind_ == Kind::Text; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isTime() const { return kind_ == Kind::Time; }
  std::size_t size() const;
  // True when this is a number list whose first element is not 0.
  bool truth() const;
  // Elements rendered as texts (numbers as the platform's number text, times in the default text form).
  std::vector<std::string> asTexts() const;
  // First element as text ("" when none); handy for callers that want one text.
  std::string firstText() const;

  const std::vector<std::string>& textList() const { return texts_; }
  const std::vector<double>& numberList() const { return numbers_; }
  const std::vector<TimeEntry>& timeList() const { return times_; }
  // Makes this the single number d, in the storage it has (a value set once per note of a search).
  void assignNumber(double d);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  explicit Value(Kind k) : kind_(k) {}  // no element yet
  Kind kind_ = Kind::Text;
  std::vector<std::string> texts_;
  std::vector<double> numbers_;
  std::vector<TimeEntry> times_;
};

// Item type word and value layout (without the type word) for a Value, as FIELD assignments store them:
// one text 0x0500, several 0x0501, one number 0x0300, several 0x0301, one time 0x0400, several (or a range)
// 0x0401.
QFORMULA_API uint16_t itemTypeFor(const Value& v);
QFORMULA_API std::vector<uint8_t> encodeItem(const Value& v, uint16_t* type);
// Reads a 0x0300/0x0301/0x0400/0x0401/0x0500/0x0501 layout (without the type word); nullopt for other types
// or a malformed layout. Other item types are the store's business (it hands in their text rendering).
QFORMULA_API std::optional<Value> decodeItem(uint16_t type, const void* data, std::size_t len);

// What the formula sees of a note. The store implements it over an open note or a search candidate.
class QFORMULA_API NoteContext {
 public:
  virtual ~NoteContext() = default;
  // Every item of that name (folded comparison), in note order, joined into one list; nullopt when the note
  // has no such item.
  virtual std::optional<Value> getItem(std::string_view name) const = 0;
  virtual bool hasItem(std::string_view name) const { return getItem(name).has_value(); }
  // The value getItem would give, lent by a context that holds it; null when it lends none (getItem tells).
  virtual const Value* itemValue(std::string_view) const { return nullptr; }
  // FIELD assignment in the compute context (replaces every item of that name; flags 0x0004).
  virtual void setItem(std::string_view name, const Value& value) = 0;
  virtual Time created() const { return Time{}; }
  virtual Time modified() const { return Time{}; }
  // The note's database: server (canonical, "" when local) and path, for @DbName.
  virtual std::string dbServer() const { return std::string(); }
  virtual std::string dbPath() const { return std::string(); }
};

// Where an evaluation runs; decides what FIELD does.
enum class EvalContext : uint8_t {
  Search,   // read-only candidate: FIELD changes a private copy for the rest of the evaluation
  Compute,  // open note: FIELD calls NoteContext::setItem
  Column,   // view column: as Search
  None,     // no note: item references are the empty text, FIELD is ignored
};

// Things outside the note that some @functions read. Unset members fall back to the process's own: the time
// module's clock, and the identity the runtime hands in.
struct Environment {
  std::string userName;                 // canonical, for @UserName
  std::function<Time()> now;            // for @Now and @Today; default: the platform clock
  std::function<std::string()> unique;  // for @Unique; default: time, pid and a counter, base 36
};

struct CompileError {
  uint16_t status = 0;  // 0, kErrSyntax, kErrUnknownFunc or kErrArgCount
  uint16_t line = 0;    // 1-based
  uint16_t column = 0;  // 1-based, in bytes
  uint16_t offset = 0;  // 0-based byte offset of the offending token
  uint16_t length = 0;  // length of the offending token in bytes
  std::string message;  // for logs and tests
};

struct Node;

// A compiled formula: the parsed tree and its source. Immutable and shareable across threads.
class QFORMULA_API Compiled {
 public:
  const std::string& source() const { return source_; }
  const Node& root() const { return *root_; }
  Compiled(std::string source, std::shared_ptr<const Node> root);

 private:
  std::string source_;
  std::shared_ptr<const Node> root_;
};

struct CompileResult {
  std::shared_ptr<const Compiled> formula;  // null on error
  CompileError error;
  bool ok() const { return formula != nullptr; }
};

// Compiles a formula text; results are cached by the source.
QFORMULA_API CompileResult compile(std::string_view source);

// The compiled form handed across the C interface and stored in 0x0600 items.
QFORMULA_API std::vector<uint8_t> toBytes(const Compiled& f);
QFORMULA_API std::vector<uint8_t> toBytes(std::string_view source);
// Reads the compiled form; nullopt when the bytes are not one (bad magic, length past the end).
QFORMULA_API std::optional<std::string> sourceFromBytes(const void* data, std::size_t len);
// sourceFromBytes + compile; a malformed block gives kErrSyntax at offset 0.
QFORMULA_API CompileResult fromBytes(const void* data, std::size_t len);

struct EvalResult {
  uint16_t status = 0;    // 0, kErrDataType or kErrEval; on error the other members are unspecified
  Value value;            // the value of the last statement
  bool selected = false;  // the last SELECT's truth, else the truth of the value
  bool modified = false;  // a FIELD assignment was made (in Compute: the note changed)
  std::vector<std::pair<std::string, Value>> fields;  // FIELD assignments in order (every context but None)
  std::size_t work = 0;                               // the work done, in the units of kWorkLimit
};

// Evaluates once. `note` may be null (then the context is None whatever `ctx` says).
QFORMULA_API EvalResult evaluate(const Compiled& f, NoteContext* note, EvalContext ctx,
                                 const Environment* env = nullptr);

// What a search asks of an evaluation: EvalResult's status, selected and work, the value left out.
struct SelectResult {
  uint16_t status = 0;
  bool selected = false;
  std::size_t work = 0;
};
// evaluate, for the truth alone: a search's evaluation on every note makes no value it would drop.
QFORMULA_API SelectResult evaluateSelection(const Compiled& f, NoteContext* note, EvalContext ctx,
                                            const Environment* env = nullptr);

// How a formula selects, for a store that judges comparisons of items with constants from an index of item
// values. Compare holds when some element of the item's value and some element of the constant satisfy the
// comparison (Ne: when none is equal), exactly as the evaluator compares; a missing item is the empty text.
// Unknown is what the index cannot judge: only an evaluation says.
//
// A Compare may take the item's elements through number operations with constants first (`through`, as in
// `Number * 2 < 10`): then it holds when some number element x of the item gives apply(x) satisfying the
// comparison with a number constant (never Ne), and apply never decreases, or never increases, with x (so the
// elements that hold are ranges of numbers). A note whose item is no number list is not selected by it: the
// operations fail (which SelectionPlan::mayFail accounts for where it matters) or give no number.
struct Selection {
  enum class Type : uint8_t { And, Or, Not, Compare, Known, Unknown };
  enum class Cmp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
  // x + c, x - c, c - x, x * c, x / c, -x; c finite, and not 0 for * and /
  enum class Step : uint8_t { Add, Subtract, SubtractFrom, Multiply, Divide, Negate };
  struct Through {
    Step step;
    double constant;
  };
  Type type = Type::Unknown;
  Cmp cmp = Cmp::Eq;
  bool truth = false;            // Known
  std::string item;              // Compare: the item's name as written
  Value constant;                // Compare: never empty, one kind
  std::vector<Through> through;  // Compare: in the order they apply
  std::vector<Selection> kids;   // And, Or: two; Not: one

  // An element after `through`, computed as the evaluator computes it.
  double apply(double x) const;
  // 1 when apply never decreases as x grows, -1 when it never increases.
  int direction() const;
};

struct SelectionPlan {
  Selection root;
  // Some Unknown part may fail the evaluation (and so the selection) whatever the rest says: a note the
  // judged parts select is still evaluated. A note they reject is rejected either way.
  bool mayFail = false;
};

// The selection of a formula of one statement ([SELECT] expression); nullopt when it selects otherwise
// (several statements, assignments, a SELECT inside the expression).
QFORMULA_API std::optional<SelectionPlan> selectionOf(const Compiled& f);

// The names of the items a formula may read, as first written, each once (without regard to case): every
// name it refers to (temporary variables among them). Evaluated on a note of only the items of these names,
// it gives what it gives on the whole note.
QFORMULA_API std::vector<std::string> itemsRead(const Compiled& f);

// Whether what a one-statement formula selects depends on each item it reads only through the set of the
// item's elements, as a store's index of element keys keeps them: on two notes whose items of each name have
// the same kind and the same elements (texts compared folded, numbers with -0 as 0 and NaN left out, each
// element counted once, in any order) it selects the same, as long as neither evaluation runs past
// kWorkLimit: repeated elements add work. An evaluation on the element sets that did at most kSetWorkBound
// work stays within the limit on the items themselves.
QFORMULA_API bool selectsOnElementSets(const Compiled& f);
// Each element repeated up to the list bound, each text up to twice as many bytes as folded.
inline constexpr std::size_t kSetWorkBound = kWorkLimit / (2 * kMaxListElements);

// Whether evaluating the formula twice on the same note may give different results (@Now, @Today,
// @Unique).
QFORMULA_API bool isVolatile(const Compiled& f);
// Whether what the formula gives depends on nothing of a note but its items (neither on the note's times
// nor on the clock): on two notes whose items are the same it gives the same, in one environment.
QFORMULA_API bool readsItemsOnly(const Compiled& f);

// Case folding used by text comparisons (locale-independent; ASCII, Latin-1 Supplement, Latin Extended-A).
QFORMULA_API std::string fold(std::string_view s);
QFORMULA_API bool equalsFolded(std::string_view a, std::string_view b);

}  // namespace quillo::formula
