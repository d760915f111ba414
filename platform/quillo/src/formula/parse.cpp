// formula parser: tokens and the recursive-descent grammar, with the position of the first bad token.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "formula/formula_internal.h"

namespace quillo::formula {

namespace {

// Turns formula text into a syntax tree, or into one error with its position. parseFormula runs a
// Parser, which first has the Lexer cut the whole source into tokens and then descends through one
// method per precedence level, from | (loosest) to the list colon (tightest). Each method takes
// the tokens it owns from a shared cursor and returns the node that owns its operands. The first
// error is stored in the parser and thrown as Abort up to run, and parseFormula turns it into a
// CompileError with line and column.
enum class Tok : uint8_t {
  End,
  Number,
  Text,
  Name,
  Func,     // @word
  Keyword,  // [word]
  Select,
  Field,
  Assign,  // :=
  Semi,
  LParen,
  RParen,
  Colon,
  Plus,
  Minus,
  Star,
  Slash,
  Eq,
  Ne,  // != or <>
  Lt,
  Gt,
  Le,
  Ge,
  Amp,
  Bar,
  Bang,
};

// offset and length cover the token as written in the source, with quotes, '@' or brackets, while
// text holds only what is inside; the two lengths can differ.
struct Token {
  Tok kind = Tok::End;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string text;  // literal value, name, function or keyword word
  double number = 0;
};

// Nesting deeper than this is refused instead of exhausting the stack (of the parser, the evaluator and the
// tree's destructor): parentheses and calls count against kMaxDepth, every node against kMaxHeight.
constexpr int kMaxDepth = 200;
// Operator chains are built in loops and add height without parser recursion, so the depth count
// does not see them: 1+1+1... reaches height 512 with 511 operators, and one more is refused.
constexpr uint32_t kMaxHeight = 512;

struct Failure {
  uint16_t status;
  uint32_t offset;
  uint32_t length;
  std::string message;
};

// Each byte of a multi-byte UTF-8 character counts as a letter, so such names pass without
// decoding. The cast matters where char is signed, as those bytes would be negative there.
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isNameStart(char c) {
  return isLetter(c) || c == '_' || c == '$';
}
bool isNameChar(char c) {
  return isNameStart(c) || isDigit(c) || c == '.';
}

// Hands out one token per call and keeps only the read position between calls. A NUL byte is not
// skipped as a blank, although strchr would match it as the end of its own list.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Returns false with `fail` set on a bad character or literal.
  bool next(Token& t, Failure& fail) {
    while (pos_ < src_.size() && std::strchr(" \t\r\n", src_[pos_]) && src_[pos_] != '\0') ++pos_;
    t = Token{};
    t.offset = static_cast<uint32_t>(pos_);
    // The end token sits just behind the text with length 0, which is where an "unexpected end"
    // error points.
    if (pos_ >= src_.size()) {
      t.kind = Tok::End;
      return true;
    }
    const std::size_t start = pos_;
    const char c = src_[pos_];
    auto two = [&](char second) { return pos_ + 1 < src_.size() && src_[pos_ + 1] == second; };
    auto simple = [&](Tok k, std::size_t len) {
      t.kind = k;
      pos_ += len;
    };
    if (c == '"') {
      ++pos_;
      std::string value;
      for (;;) {
        if (pos_ >= src_.size()) {
          fail = {kErrSyntax, static_cast<uint32_t>(start), static_cast<uint32_t>(pos_ - start),
                  "unterminated text literal"};
          return false;
        }
        const char d = src_[pos_];
        if (d == '\0') {
          fail = {kErrSyntax, static_cast<uint32_t>(pos_), 1, "NUL in text literal"};
          return false;
        }
        if (d == '"') {
          ++pos_;
          break;
        }
        if (d == '\\' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == '"' || src_[pos_ + 1] == '\\')) {
          value.push_back(src_[pos_ + 1]);
          pos_ += 2;
          continue;
        }
        value.push_back(d);
        ++pos_;
      }
      t.kind = Tok::Text;
      t.text = std::move(value);
    } else if (isDigit(c) || (c == '.' && pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1]))) {
      while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
      if (pos_ < src_.size() && src_[pos_] == '.') {
        ++pos_;
        while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
      }
      // An exponent needs at least one digit: 1e5 and 1e-5 pass, 1e and 1e+ are errors.
      if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        std::size_t e = pos_ + 1;
        if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) ++e;
        if (e >= src_.size() || !isDigit(src_[e])) {
          fail = {kErrSyntax, static_cast<uint32_t>(start), static_cast<uint32_t>(e - start),
                  "malformed number"};
          return false;
        }
        while (e < src_.size() && isDigit(src_[e])) ++e;
        pos_ = e;
      }
      // A name glued to a number is an error over the whole run, so 12abc is reported with length
      // 5 instead of being read as a number and a name.
      if (pos_ < src_.size() && isNameStart(src_[pos_])) {
        std::size_t e = pos_;
        while (e < src_.size() && isNameChar(src_[e])) ++e;
        fail = {kErrSyntax, static_cast<uint32_t>(start), static_cast<uint32_t>(e - start),
                "malformed number"};
        return false;
      }
      double d = 0;
      // from_chars ignores the locale, so the point is the decimal sign everywhere; a value a
      // double cannot hold, such as 1e999, ends in the error below.
      const auto res = std::from_chars(src_.data() + start, src_.data() + pos_, d);
      if (res.ec != std::errc()) {
        fail = {kErrSyntax, static_cast<uint32_t>(start), static_cast<uint32_t>(pos_ - start),
                "number out of range"};
        return false;
      }
      t.kind = Tok::Number;
      t.number = d;
    } else if (isNameStart(c)) {
      while (pos_ < src_.size() && isNameChar(src_[pos_])) ++pos_;
      t.text.assign(src_.substr(start, pos_ - start));
      // The two reserved words match in any letter case and so cannot be used as item names; other
      // names keep their spelling.
      const std::string f = fold(t.text);
      t.kind = f == "select" ? Tok::Select : f == "field" ? Tok::Field : Tok::Name;
    } else if (c == '@') {
      ++pos_;
      while (pos_ < src_.size() && isLetter(src_[pos_])) ++pos_;
      if (pos_ == start + 1) {
        fail = {kErrSyntax, static_cast<uint32_t>(start), 1, "'@' without a function name"};
        return false;
      }
      t.kind = Tok::Func;
      t.text.assign(src_.substr(start + 1, pos_ - start - 1));
    } else if (c == '[') {
      // No blanks are allowed between the brackets, and "[]" is refused because the scan did not
      // move.
      std::size_t e = pos_ + 1;
      while (e < src_.size() && (isLetter(src_[e]) || isDigit(src_[e]))) ++e;
      if (e >= src_.size() || src_[e] != ']' || e == pos_ + 1) {
        fail = {kErrSyntax, static_cast<uint32_t>(start),
                static_cast<uint32_t>(std::max<std::size_t>(1, e - start)), "malformed keyword"};
        return false;
      }
      t.kind = Tok::Keyword;
      t.text.assign(src_.substr(start + 1, e - start - 1));
      pos_ = e + 1;
    } else if (c == ':') {
      // The two-character operators are tried first; otherwise := would come out as a colon and an
      // equals sign.
      two('=') ? simple(Tok::Assign, 2) : simple(Tok::Colon, 1);
    } else if (c == '!') {
      two('=') ? simple(Tok::Ne, 2) : simple(Tok::Bang, 1);
    } else if (c == '<') {
      two('>') ? simple(Tok::Ne, 2) : two('=') ? simple(Tok::Le, 2) : simple(Tok::Lt, 1);
    } else if (c == '>') {
      two('=') ? simple(Tok::Ge, 2) : simple(Tok::Gt, 1);
    } else {
      switch (c) {
        case ';':
          simple(Tok::Semi, 1);
          break;
        case '(':
          simple(Tok::LParen, 1);
          break;
        case ')':
          simple(Tok::RParen, 1);
          break;
        case '+':
          simple(Tok::Plus, 1);
          break;
        case '-':
          simple(Tok::Minus, 1);
          break;
        case '*':
          simple(Tok::Star, 1);
          break;
        case '/':
          simple(Tok::Slash, 1);
          break;
        case '=':
          simple(Tok::Eq, 1);
          break;
        case '&':
          simple(Tok::Amp, 1);
          break;
        case '|':
          simple(Tok::Bar, 1);
          break;
        default:
          fail = {kErrSyntax, static_cast<uint32_t>(start), 1, "unexpected character"};
          return false;
      }
    }
    t.length = static_cast<uint32_t>(pos_ - start);
    return true;
  }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
};

// Carries no data: fail_ has to be filled before this is thrown, since run copies the error from
// there.
struct Abort {};

// Serves a single run, as the tokens and the cursor are not reset. The source is held as a view
// and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  std::unique_ptr<Node> run(Failure& fail) {
    try {
      tokenize();
      auto seq = std::make_unique<Node>();
      seq->type = Node::Type::Sequence;
      // At least one statement is required, so an empty formula fails with "unexpected end of
      // formula".
      seq->kids.push_back(statement());
      while (peek().kind == Tok::Semi) {
        ++at_;
        // One semicolon may close the formula; a second one in a row is where a statement should
        // start and is refused.
        if (peek().kind == Tok::End) break;
        seq->kids.push_back(statement());
      }
      if (peek().kind != Tok::End) error(peek(), "unexpected token");
      return seq;
    } catch (const Abort&) {
      fail = fail_;
      return nullptr;
    }
  }

 private:
  // All tokens exist before parsing starts. The grammar methods can therefore hold references into
  // toks_ across further calls, and a bad character late in the text is reported ahead of a
  // grammar error before it.
  void tokenize() {
    Lexer lex(src_);
    for (;;) {
      Token t;
      if (!lex.next(t, fail_)) throw Abort{};
      toks_.push_back(t);
      if (t.kind == Tok::End) break;
    }
  }

  // Looking past the end gives the End token again, which tokenize has put last.
  const Token& peek(std::size_t ahead = 0) const { return toks_[std::min(at_ + ahead, toks_.size() - 1)]; }
  const Token& take() {
    const Token& t = peek();
    if (at_ < toks_.size() - 1) ++at_;
    return t;
  }

  [[noreturn]] void error(const Token& t, std::string msg, uint16_t status = kErrSyntax) {
    fail_ = {status, t.offset, t.length, std::move(msg)};
    throw Abort{};
  }

  void expect(Tok k, const char* what) {
    if (peek().kind != k) error(peek(), std::string("expected ") + what);
    ++at_;
  }

  // Counts the open recursions: expr, notExpr, unary and call each hold one. The outermost expr is
  // the first, so 199 nested parentheses pass and the 200th fails; a nested call costs two, its
  // own and that of its argument.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxDepth) p_.error(p_.peek(), "formula nested too deeply");
    }
    ~DepthGuard() { --p_.depth_; }
    Parser& p_;
  };

  static std::unique_ptr<Node> make(Node::Type type, const Token& t) {
    auto n = std::make_unique<Node>();
    n->type = type;
    n->offset = t.offset;
    n->length = t.length;
    return n;
  }

  // Records the node's height once its children are in place.
  std::unique_ptr<Node> finish(std::unique_ptr<Node> n, const Token& at) {
    // Needs all children attached. Leaves do not come through here, as their height of 1 is the
    // default; 1+2 gets 2.
    uint32_t h = 0;
    for (const auto& k : n->kids) h = std::max(h, k->height);
    n->height = h + 1;
    if (n->height > kMaxHeight) error(at, "formula nested too deeply");
    return n;
  }

  std::unique_ptr<Node> statement() {
    const Token& t = peek();
    if (t.kind == Tok::Select) {
      take();
      auto n = make(Node::Type::Select, t);
      n->kids.push_back(expr());
      return finish(std::move(n), t);
    }
    if (t.kind == Tok::Field) {
      take();
      const Token& name = peek();
      if (name.kind != Tok::Name) error(name, "expected a field name after FIELD");
      take();
      expect(Tok::Assign, "':='");
      auto n = make(Node::Type::Field, name);
      n->text = name.text;
      n->kids.push_back(expr());
      return finish(std::move(n), name);
    }
    // Two tokens of lookahead tell x := 1 from an expression that starts with x. Assignments exist
    // only as statements; inside an expression := is an unexpected token.
    if (t.kind == Tok::Name && peek(1).kind == Tok::Assign) {
      take();
      take();
      auto n = make(Node::Type::Assign, t);
      n->text = t.text;
      n->kids.push_back(expr());
      return finish(std::move(n), t);
    }
    return expr();
  }

  std::unique_ptr<Node> binary(Op op, const Token& t, std::unique_ptr<Node> l, std::unique_ptr<Node> r) {
    auto n = make(Node::Type::Binary, t);
    n->op = op;
    n->kids.push_back(std::move(l));
    n->kids.push_back(std::move(r));
    return finish(std::move(n), t);
  }

  std::unique_ptr<Node> expr() {
    DepthGuard g(*this);
    return orExpr();
  }

  std::unique_ptr<Node> orExpr() {
    auto l = andExpr();
    while (peek().kind == Tok::Bar) {
      // The operator is taken in a statement of its own because the order in which call arguments
      // are evaluated is not fixed. The loop groups to the left, here and in the levels below.
      const Token& t = take();
      l = binary(Op::Or, t, std::move(l), andExpr());
    }
    return l;
  }

  std::unique_ptr<Node> andExpr() {
    auto l = notExpr();
    while (peek().kind == Tok::Amp) {
      const Token& t = take();
      l = binary(Op::And, t, std::move(l), notExpr());
    }
    return l;
  }

  // Binds looser than a comparison, so !a = b negates the whole comparison. The operand recurses
  // without passing expr, hence the guard of its own.
  std::unique_ptr<Node> notExpr() {
    if (peek().kind == Tok::Bang) {
      DepthGuard g(*this);
      const Token& t = take();
      auto n = make(Node::Type::Unary, t);
      n->op = Op::Not;
      n->kids.push_back(notExpr());
      return finish(std::move(n), t);
    }
    return compare();
  }

  // Takes at most one comparison: in a < b < c the second sign is left over and reported as
  // unexpected.
  std::unique_ptr<Node> compare() {
    auto l = add();
    Op op = Op::None;
    switch (peek().kind) {
      case Tok::Eq:
        op = Op::Eq;
        break;
      case Tok::Ne:
        op = Op::Ne;
        break;
      case Tok::Lt:
        op = Op::Lt;
        break;
      case Tok::Gt:
        op = Op::Gt;
        break;
      case Tok::Le:
        op = Op::Le;
        break;
      case Tok::Ge:
        op = Op::Ge;
        break;
      default:
        return l;
    }
    const Token& t = take();
    return binary(op, t, std::move(l), add());
  }

  std::unique_ptr<Node> add() {
    auto l = mul();
    while (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
      const Token& t = take();
      l = binary(t.kind == Tok::Plus ? Op::Add : Op::Sub, t, std::move(l), mul());
    }
    return l;
  }

  std::unique_ptr<Node> mul() {
    auto l = unary();
    while (peek().kind == Tok::Star || peek().kind == Tok::Slash) {
      const Token& t = take();
      l = binary(t.kind == Tok::Star ? Op::Mul : Op::Div, t, std::move(l), unary());
    }
    return l;
  }

  // The sign applies to a whole list, so -1:2 negates both elements. In the other direction 1:-2
  // is refused, because list takes only primaries.
  std::unique_ptr<Node> unary() {
    if (peek().kind == Tok::Minus || peek().kind == Tok::Plus) {
      DepthGuard g(*this);
      const Token& t = take();
      auto n = make(Node::Type::Unary, t);
      n->op = t.kind == Tok::Minus ? Op::Neg : Op::Plus;
      n->kids.push_back(unary());
      return finish(std::move(n), t);
    }
    return list();
  }

  std::unique_ptr<Node> list() {
    auto l = primary();
    while (peek().kind == Tok::Colon) {
      const Token& t = take();
      l = binary(Op::List, t, std::move(l), primary());
    }
    return l;
  }

  std::unique_ptr<Node> primary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Number: {
        take();
        auto n = make(Node::Type::Number, t);
        n->number = t.number;
        return n;
      }
      case Tok::Text: {
        take();
        auto n = make(Node::Type::Text, t);
        n->text = t.text;
        return n;
      }
      case Tok::Name: {
        take();
        auto n = make(Node::Type::Name, t);
        n->text = t.text;
        return n;
      }
      case Tok::Func:
        return call();
      // Parentheses leave no node of their own; they show only in the shape of the tree.
      case Tok::LParen: {
        take();
        std::unique_ptr<Node> inner;
        if (peek().kind == Tok::Select) {
          const Token& s = take();
          inner = make(Node::Type::Select, s);
          inner->kids.push_back(expr());
          inner = finish(std::move(inner), s);
        } else {
          inner = expr();
        }
        expect(Tok::RParen, "')'");
        return inner;
      }
      // error does not return, so neither this case nor the default falls through.
      case Tok::End:
        error(t, "unexpected end of formula");
      default:
        error(t, "unexpected token");
    }
  }

  std::unique_ptr<Node> argument() {
    const Token& t = peek();
    if (t.kind == Tok::Keyword) {
      take();
      auto n = make(Node::Type::Keyword, t);
      n->text = t.text;
      return n;
    }
    return expr();
  }

  std::unique_ptr<Node> call() {
    DepthGuard g(*this);
    const Token& t = take();
    // Looked up before the arguments are read, so an unknown function is reported ahead of errors
    // inside its parentheses.
    const FuncInfo* info = findFunction(t.text);
    if (!info) error(t, "unknown @function @" + t.text, kErrUnknownFunc);
    auto n = make(Node::Type::Call, t);
    n->func = info->func;
    n->text = t.text;
    // The parentheses may be missing, which counts as no arguments, just like an empty pair.
    if (peek().kind == Tok::LParen) {
      take();
      if (peek().kind != Tok::RParen) {
        n->kids.push_back(argument());
        while (peek().kind == Tok::Semi) {
          take();
          n->kids.push_back(argument());
        }
      }
      expect(Tok::RParen, "')' or ';'");
    }
    const int count = static_cast<int>(n->kids.size());
    bool countOk = count >= info->minArgs && (info->maxArgs < 0 || count <= info->maxArgs);
    // Pairs of condition and result plus a final else make an odd count: 3 or 5 arguments fit, 4
    // do not.
    if (info->func == Func::If) countOk = countOk && count % 2 == 1;
    if (!countOk) error(t, "wrong number of arguments for @" + t.text, kErrArgCount);
    // Has to follow the count check, since it reads the first argument of some functions without
    // looking whether there is one.
    checkArguments(*n, t);
    return finish(std::move(n), t);
  }

  // Argument shapes that the grammar alone does not settle.
  void checkArguments(Node& n, const Token& t) {
    auto at = [&](const Node& k) {
      Token pos;
      pos.offset = k.offset;
      pos.length = k.length;
      return pos;
    };
    for (std::size_t i = 0; i < n.kids.size(); ++i) {
      const Node& k = *n.kids[i];
      const bool wantKeyword = n.func == Func::Name && i == 0;
      if (k.type == Node::Type::Keyword && !wantKeyword) error(at(k), "keyword not allowed here");
      if (wantKeyword && k.type != Node::Type::Keyword)
        error(at(k), "@Name needs a keyword such as [CN] first");
    }
    // The loop above has made sure that the first argument is a keyword. The form is stored in
    // that keyword's node, not in the call.
    if (n.func == Func::Name) {
      Node& k = *n.kids[0];
      const std::string w = fold(k.text);
      if (w == "abbreviate")
        k.form = NameForm::Abbreviate;
      else if (w == "canonicalize")
        k.form = NameForm::Canonicalize;
      else if (w == "cn")
        k.form = NameForm::CN;
      else if (w == "o")
        k.form = NameForm::O;
      else if (w == "ou1")
        k.form = NameForm::OU1;
      else if (w == "c")
        k.form = NameForm::C;
      else
        error(at(k), "unknown keyword [" + k.text + "]");
    }
    // The argument must be a bare name; a sum of two items, for instance, is refused.
    if ((n.func == Func::IsAvailable || n.func == Func::IsUnavailable) && n.kids[0]->type != Node::Type::Name)
      error(at(*n.kids[0]), "@" + t.text + " needs an item name");
  }

  std::string_view src_;
  std::vector<Token> toks_;
  std::size_t at_ = 0;
  int depth_ = 0;
  Failure fail_{};
};

}  // namespace

std::unique_ptr<Node> parseFormula(std::string_view source, CompileError& err) {
  Parser p(source);
  Failure fail{};
  auto root = p.run(fail);
  if (root) {
    err = CompileError{};
    return root;
  }
  err.status = fail.status;
  // Positions too large for 16 bits stop at 65535 instead of wrapping round to a small, misleading
  // number.
  err.offset = static_cast<uint16_t>(std::min<uint32_t>(fail.offset, 0xFFFF));
  err.length = static_cast<uint16_t>(std::min<uint32_t>(fail.length, 0xFFFF));
  uint32_t line = 1, column = 1;
  for (uint32_t i = 0; i < fail.offset && i < source.size(); ++i) {
    if (source[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  err.line = static_cast<uint16_t>(std::min<uint32_t>(line, 0xFFFF));
  err.column = static_cast<uint16_t>(std::min<uint32_t>(column, 0xFFFF));
  err.message = std::move(fail.message);
  return nullptr;
}

}  // namespace quillo::formula
