// formula internals: the syntax tree, the @function table, and the helpers for texts, names and times that
// the parser and the evaluator share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formula/formula.h"
#include "os/text.h"

namespace quillo::formula {

enum class Op : uint8_t {
  None,
  Add,
  Sub,
  Mul,
  Div,
  Neg,
  Plus,
  List,
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  Not,
  And,
  Or,
};

enum class Func : uint8_t {
  All,
  True,
  False,
  Unique,
  Now,
  Today,
  Created,
  Modified,
  Text,
  TextToNumber,
  TextToTime,
  LowerCase,
  UpperCase,
  Trim,
  Length,
  Elements,
  Contains,
  Begins,
  Ends,
  Matches,
  Member,
  IsMember,
  Name,
  IsAvailable,
  IsUnavailable,
  IsNumber,
  IsText,
  IsTime,
  If,
  Left,
  Right,
  UserName,
  DbName,
};

// Keyword arguments ([CN], [Abbreviate], ...).
enum class NameForm : uint8_t { Abbreviate, Canonicalize, CN, O, OU1, C };

struct Node {
  enum class Type : uint8_t {
    Sequence,  // statements, in order
    Number,
    Text,
    Name,     // item or temporary variable reference
    Keyword,  // [word] argument
    Call,
    Unary,
    Binary,
    Select,  // SELECT e (a statement, or right after an opening parenthesis)
    Field,   // FIELD name := e
    Assign,  // name := e
  };
  Type type = Type::Sequence;
  Op op = Op::None;
  Func func = Func::All;
  NameForm form = NameForm::Abbreviate;
  double number = 0;
  std::string text;  // literal text, item name, function or keyword as written
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t height = 1;  // longest path to a leaf, bounded by the parser
  std::vector<std::unique_ptr<Node>> kids;
};

// @function table: lookup by name (folded), with the argument counts checked at compile time.
struct FuncInfo {
  Func func;
  int minArgs;
  int maxArgs;  // -1: no limit
};
const FuncInfo* findFunction(std::string_view nameWithoutAt);

// Parses a whole formula; on error fills `err` and returns null.
std::unique_ptr<Node> parseFormula(std::string_view source, CompileError& err);

// Texts: UTF-8 aware case change (locale-independent table) and character counts; ASCII texts, whose
// characters are their bytes, take the short ways.
using os::text::isAscii;
std::string lowerCase(std::string_view s);
std::string upperCase(std::string_view s);
std::vector<uint32_t> decodeUtf8(std::string_view s);
std::string encodeUtf8(const std::vector<uint32_t>& cps);
// Numbers as the platform writes them: integral values with |v| < 1e15 without fraction, others in the
// shortest round-trip form of up to 15 significant digits.
std::string numberText(double v);
// `*` any sequence, `?` one character, `\` escapes; both arguments already folded. A pattern is decoded once
// and matched against many texts.
struct WildcardPattern {
  explicit WildcardPattern(std::string_view folded);
  std::vector<uint32_t> chars;
  std::vector<bool> literal;
  bool hasStar = false;
};
bool wildcardMatch(const std::vector<uint32_t>& text, const WildcardPattern& pattern);

// Names: canonical and abbreviated forms, and the components @Name asks for.
std::string nameCanonicalize(std::string_view name);
std::string nameAbbreviate(std::string_view name);
std::string nameComponent(std::string_view name, NameForm form);

// Times (the only place that knows how TIMEDATE values behave).
Time timeNow();
Time timeToday(Time now);
Time timeNormalize(Time t);
std::string timeText(Time t);
bool timeParse(std::string_view text, Time& out);
int timeCompare(Time a, Time b);
// False when the result is outside the representable range.
bool timeAddSeconds(Time t, double seconds, Time& out);
double timeDiffSeconds(Time a, Time b);

}  // namespace quillo::formula
