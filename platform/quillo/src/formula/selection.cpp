// formula selection: a formula's selection as a truth combination of comparisons of items with constants,
// for stores that judge those from an index.
#include <algorithm>
#include <cmath>
#include <optional>

#include "formula/formula_internal.h"

namespace quillo::formula {

namespace {

// A constant subexpression as the evaluator computes it; nullopt when it is none or its evaluation fails.
std::optional<Value> constantOf(const Node& n) {
  switch (n.type) {
    case Node::Type::Number:
      return Value::number(n.number);
    case Node::Type::Text:
      return Value::text(n.text);
    case Node::Type::Unary: {
      if (n.op == Op::Not) return std::nullopt;
      auto v = constantOf(*n.kids[0]);
      if (!v || !v->isNumber()) return std::nullopt;
      if (n.op == Op::Plus) return v;
      std::vector<double> out;
      for (double d : v->numberList()) out.push_back(-d);
      return Value::numbers(std::move(out));
    }
    case Node::Type::Binary: {
      if (n.op != Op::List) return std::nullopt;
      auto l = constantOf(*n.kids[0]), r = constantOf(*n.kids[1]);
      if (!l || !r || l->kind() != r->kind()) return std::nullopt;
      switch (l->kind()) {
        case Kind::Text: {
          auto v = l->textList();
          v.insert(v.end(), r->textList().begin(), r->textList().end());
          return Value::texts(std::move(v));
        }
        case Kind::Number: {
          auto v = l->numberList();
          v.insert(v.end(), r->numberList().begin(), r->numberList().end());
          return Value::numbers(std::move(v));
        }
        case Kind::Time: {
          auto v = l->timeList();
          v.insert(v.end(), r->timeList().begin(), r->timeList().end());
          return Value::times(std::move(v));
        }
      }
      return std::nullopt;
    }
    case Node::Type::Call: {
      if (n.func == Func::True || n.func == Func::All) return Value::number(1);
      if (n.func == Func::False) return Value::number(0);
      if (n.func != Func::TextToTime) return std::nullopt;
      auto in = constantOf(*n.kids[0]);
      if (!in || !in->isText()) return std::nullopt;
      std::vector<TimeEntry> out;
      for (const std::string& s : in->textList()) {
        TimeEntry e;
        if (!timeParse(s, e.start)) return std::nullopt;
        out.push_back(e);
      }
      return Value::times(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

bool comparison(Op op) {
  return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge;
}

// Whether evaluating the subtree can fail (a data type or evaluation error fails the whole formula).
bool canFail(const Node& n) {
  switch (n.type) {
    case Node::Type::Number:
    case Node::Type::Text:
    case Node::Type::Name:
      return false;
    case Node::Type::Unary:
      if (n.op != Op::Not) return !constantOf(n);
      break;
    case Node::Type::Binary:
      if (n.op == Op::List) return !constantOf(n);
      if (n.op != Op::And && n.op != Op::Or && !comparison(n.op)) return true;
      break;
    case Node::Type::Call:
      switch (n.func) {
        // these take any value (or none) and never fail by themselves
        case Func::All:
        case Func::True:
        case Func::False:
        case Func::Unique:
        case Func::Now:
        case Func::Today:
        case Func::Created:
        case Func::Modified:
        case Func::UserName:
        case Func::DbName:
        case Func::IsAvailable:
        case Func::IsUnavailable:
        case Func::IsNumber:
        case Func::IsText:
        case Func::IsTime:
        case Func::Text:
        case Func::Elements:
        case Func::Member:
        case Func::IsMember:
        case Func::If:
          break;
        case Func::TextToTime:
          if (constantOf(n)) return false;
          return true;
        default:
          return true;
      }
      break;
    default:
      return true;
  }
  for (const auto& k : n.kids)
    if (canFail(*k)) return true;
  return false;
}

// Nodes that change what a one-statement formula selects or reads: they leave it to the evaluator.
bool selectsOtherwise(const Node& n) {
  if (n.type == Node::Type::Select || n.type == Node::Type::Field || n.type == Node::Type::Assign ||
      n.type == Node::Type::Sequence)
    return true;
  for (const auto& k : n.kids)
    if (selectsOtherwise(*k)) return true;
  return false;
}

Selection unknown(const Node& n, bool& mayFail) {
  mayFail = mayFail || canFail(n);
  return Selection{};
}

Selection::Cmp cmpOf(Op op, bool flipped) {
  switch (op) {
    case Op::Eq:
      return Selection::Cmp::Eq;
    case Op::Ne:
      return Selection::Cmp::Ne;
    case Op::Lt:
      return flipped ? Selection::Cmp::Gt : Selection::Cmp::Lt;
    case Op::Le:
      return flipped ? Selection::Cmp::Ge : Selection::Cmp::Le;
    case Op::Gt:
      return flipped ? Selection::Cmp::Lt : Selection::Cmp::Gt;
    default:
      return flipped ? Selection::Cmp::Le : Selection::Cmp::Ge;
  }
}

// The one finite number a constant subexpression is; nullopt for anything else.
std::optional<double> scalarOf(const Node& n) {
  auto c = constantOf(n);
  if (!c || !c->isNumber() || c->size() != 1 || !std::isfinite(c->numberList()[0])) return std::nullopt;
  return c->numberList()[0];
}

// The item that `n` takes through number operations with constants, each of which never decreases or never
// increases with its operand, the steps appended in the order they apply; null when `n` is none (a bare item
// takes no step).
const Node* chainedItem(const Node& n, std::vector<Selection::Through>& steps) {
  using S = Selection::Step;
  if (n.type == Node::Type::Name) return &n;
  if (n.type == Node::Type::Unary && n.op != Op::Not) {
    const Node* item = chainedItem(*n.kids[0], steps);
    // +x is x, and fails on what is no number as x * 1 does
    if (item)
      steps.push_back(n.op == Op::Neg ? Selection::Through{S::Negate, 0}
                                      : Selection::Through{S::Multiply, 1});
    return item;
  }
  if (n.type != Node::Type::Binary) return nullptr;
  if (n.op != Op::Add && n.op != Op::Sub && n.op != Op::Mul && n.op != Op::Div) return nullptr;
  for (int side = 0; side < 2; ++side) {
    auto c = scalarOf(*n.kids[1 - side]);
    if (!c) continue;
    // x / c only: c / x turns back at 0
    if ((n.op == Op::Mul || n.op == Op::Div) && *c == 0) return nullptr;
    if (n.op == Op::Div && side == 1) return nullptr;
    const Node* item = chainedItem(*n.kids[side], steps);
    if (!item) return nullptr;
    // a sum and a product are the same either way round
    S step = n.op == Op::Add   ? S::Add
             : n.op == Op::Mul ? S::Multiply
             : n.op == Op::Div ? S::Divide
             : side == 0       ? S::Subtract
                               : S::SubtractFrom;
    steps.push_back({step, *c});
    return item;
  }
  return nullptr;
}

// `top`: the node decides the selection alone or as a part of an And of such parts, where a part that fails
// exactly on the notes it does not hold for changes nothing the judged parts say.
Selection analyse(const Node& n, bool& mayFail, bool top) {
  if (auto c = constantOf(n)) {
    Selection s;
    s.type = Selection::Type::Known;
    s.truth = c->truth();
    return s;
  }
  if (n.type == Node::Type::Unary && n.op == Op::Not) {
    Selection s;
    s.type = Selection::Type::Not;
    s.kids.push_back(analyse(*n.kids[0], mayFail, false));
    return s;
  }
  if (n.type != Node::Type::Binary) return unknown(n, mayFail);
  if (n.op == Op::And || n.op == Op::Or) {
    Selection s;
    s.type = n.op == Op::And ? Selection::Type::And : Selection::Type::Or;
    bool kidsTop = top && n.op == Op::And;
    s.kids.push_back(analyse(*n.kids[0], mayFail, kidsTop));
    s.kids.push_back(analyse(*n.kids[1], mayFail, kidsTop));
    return s;
  }
  if (!comparison(n.op)) return unknown(n, mayFail);
  for (int side = 0; side < 2; ++side) {
    std::vector<Selection::Through> steps;
    const Node* item = chainedItem(*n.kids[side], steps);
    if (!item) continue;
    auto c = constantOf(*n.kids[1 - side]);
    // an empty constant compares false with everything; the evaluator says so just as fast
    if (!c || c->size() == 0) break;
    if (!steps.empty()) {
      // a time goes through sums and differences and compares unequal to every number; a note whose item is
      // no number may fail
      if (n.op == Op::Ne || !c->isNumber()) break;
      if (!top) mayFail = true;
    }
    Selection s;
    s.type = Selection::Type::Compare;
    s.cmp = cmpOf(n.op, side == 1);
    s.item = item->text;
    s.constant = std::move(*c);
    s.through = std::move(steps);
    return s;
  }
  return unknown(n, mayFail);
}

bool usesNoteTimes(const Node& n) {
  if (n.type == Node::Type::Call && (n.func == Func::Created || n.func == Func::Modified)) return true;
  for (const auto& k : n.kids)
    if (usesNoteTimes(*k)) return true;
  return false;
}

bool usesClock(const Node& n) {
  if (n.type == Node::Type::Call && (n.func == Func::Now || n.func == Func::Today || n.func == Func::Unique))
    return true;
  for (const auto& k : n.kids)
    if (usesClock(*k)) return true;
  return false;
}

void namesIn(const Node& n, std::vector<std::string>& out) {
  const bool availability =
      n.type == Node::Type::Call && (n.func == Func::IsAvailable || n.func == Func::IsUnavailable);
  if (n.type == Node::Type::Name || (availability && !n.kids.empty())) {
    const std::string& name = n.type == Node::Type::Name ? n.text : n.kids[0]->text;
    if (std::none_of(out.begin(), out.end(), [&](const std::string& o) { return equalsFolded(o, name); }))
      out.push_back(name);
  }
  for (const auto& k : n.kids) namesIn(*k, out);
}

// What a subexpression's value keeps on two notes whose items have the same element sets
// (selectsOnElementSets): the same value (Same), values of the same kind and element set, as the items
// (Set), or nothing known (Other).
enum class Keeps { Same, Set, Other };

Keeps keeps(const Node& n);

Keeps keepsAll(const Node& n) {
  for (const auto& k : n.kids)
    if (keeps(*k) != Keeps::Same) return Keeps::Other;
  return Keeps::Same;
}

// Element by element, so a set gives a set: an operand of the same value and a set of texts folded alike
// give the same when the operation folds too, or folds one code point at a time.
Keeps keepsCall(const Node& n) {
  switch (n.func) {
    case Func::Unique:
    case Func::Now:
    case Func::Today:
    case Func::Created:
    case Func::Modified:
      return Keeps::Other;
    case Func::IsAvailable:
    case Func::IsUnavailable:
      return Keeps::Same;
    case Func::IsNumber:
    case Func::IsText:
    case Func::IsTime:
      return keeps(*n.kids[0]) == Keeps::Other ? Keeps::Other : Keeps::Same;
    case Func::LowerCase:
    case Func::UpperCase:
    case Func::Length:
      return keeps(*n.kids[0]);
    case Func::Left:
    case Func::Right: {
      // by a count of characters; a separator is found without folding
      if (!scalarOf(*n.kids[1])) return keepsAll(n);
      return keeps(*n.kids[0]);
    }
    case Func::Contains:
    case Func::Begins:
    case Func::Ends:
    case Func::Matches: {
      // folded texts, any of them: at most one set, so that the work grows with one list only
      Keeps a = keeps(*n.kids[0]), b = keeps(*n.kids[1]);
      if (a == Keeps::Other || b == Keeps::Other || (a == Keeps::Set && b == Keeps::Set)) return Keeps::Other;
      return Keeps::Same;
    }
    case Func::If: {
      Keeps out = Keeps::Same;
      const std::size_t last = n.kids.size() - 1;
      for (std::size_t i = 0; i <= last; ++i) {
        Keeps k = keeps(*n.kids[i]);
        bool condition = i + 1 < last && i % 2 == 0;
        if (k == Keeps::Other || (condition && k != Keeps::Same)) return Keeps::Other;
        if (k == Keeps::Set) out = Keeps::Set;
      }
      return out;
    }
    default:
      return keepsAll(n);
  }
}

Keeps keeps(const Node& n) {
  switch (n.type) {
    case Node::Type::Number:
    case Node::Type::Text:
      return Keeps::Same;
    case Node::Type::Name:
      return Keeps::Set;
    case Node::Type::Unary: {
      Keeps k = keeps(*n.kids[0]);
      // the truth of a list is that of its first element
      if (n.op == Op::Not) return k == Keeps::Same ? k : Keeps::Other;
      return k;
    }
    case Node::Type::Binary: {
      Keeps l = keeps(*n.kids[0]), r = keeps(*n.kids[1]);
      if (l == Keeps::Other || r == Keeps::Other) return Keeps::Other;
      // some pair of elements, texts folded, NaN never ordered
      if (comparison(n.op)) return Keeps::Same;
      if (l == Keeps::Same && r == Keeps::Same) return Keeps::Same;
      // &, | and : read truths and positions; arithmetic goes element by element, with one number a NaN stays
      // NaN, -0 acts as 0 and x / 0 fails for any x
      bool arithmetic = n.op == Op::Add || n.op == Op::Sub || n.op == Op::Mul || n.op == Op::Div;
      return arithmetic && scalarOf(*n.kids[l == Keeps::Set ? 1 : 0]) ? Keeps::Set : Keeps::Other;
    }
    case Node::Type::Call:
      return keepsCall(n);
    default:
      return Keeps::Other;
  }
}

}  // namespace

bool selectsOnElementSets(const Compiled& f) {
  const Node& root = f.root();
  if (root.type != Node::Type::Sequence || root.kids.size() != 1) return false;
  const Node* e = root.kids[0].get();
  if (e->type == Node::Type::Select) e = e->kids[0].get();
  if (selectsOtherwise(*e)) return false;
  return keeps(*e) == Keeps::Same;
}

std::vector<std::string> itemsRead(const Compiled& f) {
  std::vector<std::string> out;
  namesIn(f.root(), out);
  return out;
}

std::optional<SelectionPlan> selectionOf(const Compiled& f) {
  const Node& root = f.root();
  if (root.type != Node::Type::Sequence || root.kids.size() != 1) return std::nullopt;
  const Node* e = root.kids[0].get();
  if (e->type == Node::Type::Select) e = e->kids[0].get();
  if (selectsOtherwise(*e)) return std::nullopt;
  SelectionPlan p;
  p.root = analyse(*e, p.mayFail, true);
  return p;
}

double Selection::apply(double x) const {
  // one operation a statement, each rounded as the evaluator rounds it
  for (const Through& t : through) {
    switch (t.step) {
      case Step::Add:
        x = x + t.constant;
        break;
      case Step::Subtract:
        x = x - t.constant;
        break;
      case Step::SubtractFrom:
        x = t.constant - x;
        break;
      case Step::Multiply:
        x = x * t.constant;
        break;
      case Step::Divide:
        x = x / t.constant;
        break;
      case Step::Negate:
        x = -x;
        break;
    }
  }
  return x;
}

int Selection::direction() const {
  int d = 1;
  for (const Through& t : through)
    if (t.step == Step::Negate || t.step == Step::SubtractFrom ||
        ((t.step == Step::Multiply || t.step == Step::Divide) && t.constant < 0))
      d = -d;
  return d;
}

bool isVolatile(const Compiled& f) {
  return usesClock(f.root());
}

bool readsItemsOnly(const Compiled& f) {
  return !usesClock(f.root()) && !usesNoteTimes(f.root());
}

}  // namespace quillo::formula
