// formula selection: a formula's selection as a truth combination of comparisons of items with constants,
// for stores that judge those from an index.
#include <algorithm>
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
      switch (n.op) {
        case Op::And:
        case Op::Or:
        case Op::Eq:
        case Op::Ne:
        case Op::Lt:
        case Op::Gt:
        case Op::Le:
        case Op::Ge:
          break;
        case Op::List:
          if (constantOf(n)) return false;
          return true;
        default:
          return true;
      }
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

Selection analyse(const Node& n, bool& mayFail) {
  if (auto c = constantOf(n)) {
    Selection s;
    s.type = Selection::Type::Known;
    s.truth = c->truth();
    return s;
  }
  if (n.type == Node::Type::Unary && n.op == Op::Not) {
    Selection s;
    s.type = Selection::Type::Not;
    s.kids.push_back(analyse(*n.kids[0], mayFail));
    return s;
  }
  if (n.type != Node::Type::Binary) return unknown(n, mayFail);
  if (n.op == Op::And || n.op == Op::Or) {
    Selection s;
    s.type = n.op == Op::And ? Selection::Type::And : Selection::Type::Or;
    s.kids.push_back(analyse(*n.kids[0], mayFail));
    s.kids.push_back(analyse(*n.kids[1], mayFail));
    return s;
  }
  if (n.op != Op::Eq && n.op != Op::Ne && n.op != Op::Lt && n.op != Op::Le && n.op != Op::Gt &&
      n.op != Op::Ge)
    return unknown(n, mayFail);
  const Node* item = n.kids[0].get();
  const Node* other = n.kids[1].get();
  bool flipped = false;
  if (item->type != Node::Type::Name) {
    std::swap(item, other);
    flipped = true;
  }
  if (item->type != Node::Type::Name) return unknown(n, mayFail);
  auto c = constantOf(*other);
  // an empty constant compares false with everything; the evaluator says so just as fast
  if (!c || c->size() == 0) return unknown(n, mayFail);
  Selection s;
  s.type = Selection::Type::Compare;
  s.cmp = cmpOf(n.op, flipped);
  s.item = item->text;
  s.constant = std::move(*c);
  return s;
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

}  // namespace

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
  p.root = analyse(*e, p.mayFail);
  return p;
}

bool isVolatile(const Compiled& f) {
  return usesClock(f.root());
}

bool readsItemsOnly(const Compiled& f) {
  return !usesClock(f.root()) && !usesNoteTimes(f.root());
}

}  // namespace quillo::formula
