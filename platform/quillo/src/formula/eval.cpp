// formula evaluation: statements, operators on lists, and the @functions.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "formula/formula_internal.h"

namespace quillo::formula {

namespace {

struct EvalFailure {
  uint16_t status;
};

[[noreturn]] void fail(uint16_t status) {
  throw EvalFailure{status};
}

// The work of one evaluation, counted in bytes of values made and elements compared; past the limit the
// evaluation ends with kErrEval, so that no formula runs out of memory or keeps a search busy for long.
class Budget {
 public:
  void charge(std::size_t units) {
    if (units > kWorkLimit - used_) fail(kErrEval);
    used_ += units;
  }
  std::size_t used() const { return used_; }
  // What a value holds, by the same measure.
  void chargeValue(const Value& v) {
    std::size_t units = 16 * v.size();
    if (v.isText())
      for (const std::string& t : v.textList()) units += t.size();
    charge(units);
  }

 private:
  std::size_t used_ = 0;
};

// One comparison of two elements costs about as much as making 64 bytes of values.
constexpr std::size_t kPairCost = 64;

// Products of counts saturate, so that huge lists charge the whole budget instead of wrapping around.
std::size_t product(std::size_t a, std::size_t b) {
  if (a != 0 && b > kWorkLimit / a) return kWorkLimit + 1;
  return a * b;
}

std::string base36(uint64_t v, std::size_t width) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(width, '0');
  for (std::size_t i = width; i-- > 0;) {
    out[i] = kDigits[v % 36];
    v /= 36;
  }
  return out;
}

// Twelve base-36 characters: six for the second, four for the process, two for a counter. When the counter
// runs out within one second the second is borrowed from the future, so one process never repeats itself.
std::string defaultUnique() {
  static std::mutex m;
  static uint64_t lastSecond = 0;
  static uint64_t counter = 0;
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint64_t second, n;
  {
    std::lock_guard<std::mutex> lock(m);
    if (now > lastSecond) {
      lastSecond = now;
      counter = 0;
    } else if (counter >= 36 * 36) {
      ++lastSecond;
      counter = 0;
    }
    second = lastSecond;
    n = counter++;
  }
  return base36(second, 6) + base36(static_cast<uint64_t>(::getpid()), 4) + base36(n, 2);
}

std::optional<int> compareElems(const Value& l, std::size_t i, const Value& r, std::size_t j) {
  if (l.kind() != r.kind()) return std::nullopt;
  switch (l.kind()) {
    case Kind::Text: {
      const std::string a = fold(l.textList()[i]), b = fold(r.textList()[j]);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    case Kind::Number: {
      const double a = l.numberList()[i], b = r.numberList()[j];
      if (a < b) return -1;
      if (a > b) return 1;
      if (a == b) return 0;
      return std::nullopt;  // NaN is unordered
    }
    case Kind::Time: {
      const TimeEntry &a = l.timeList()[i], &b = r.timeList()[j];
      const int c = timeCompare(a.start, b.start);
      if (c != 0 || a.range != b.range) return c != 0 ? c : (a.range ? 1 : -1);
      return a.range ? timeCompare(a.end, b.end) : 0;
    }
  }
  return std::nullopt;
}

bool compareHolds(Op op, int c) {
  switch (op) {
    case Op::Eq:
      return c == 0;
    case Op::Lt:
      return c < 0;
    case Op::Gt:
      return c > 0;
    case Op::Le:
      return c <= 0;
    case Op::Ge:
      return c >= 0;
    default:
      return false;
  }
}

// The elements of a text or number list as keys that order as compareElems does: folded texts, numbers
// without NaN (never equal, less or greater than anything). Times have no such order (a time of day compares
// with a date and time by its time of day only), so they are compared pair by pair.
template <typename K>
std::vector<K> keysOf(const Value& v, Budget& budget);

template <>
std::vector<std::string> keysOf(const Value& v, Budget& budget) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const std::string& t : v.textList()) {
    budget.charge(t.size() + 16);
    out.push_back(fold(t));
  }
  return out;
}

template <>
std::vector<double> keysOf(const Value& v, Budget& budget) {
  budget.charge(16 * v.size());
  std::vector<double> out;
  out.reserve(v.size());
  for (double d : v.numberList())
    if (!std::isnan(d)) out.push_back(d);
  return out;
}

// Some element of l and some element of r satisfy the comparison: for the orders one minimum and one
// maximum decide, for equality a sorted side and a binary search; n log n instead of every pair.
// One text each, the common case, without the lists; charges what the lists would.
bool singleTextsHold(Op op, std::string_view x, std::string_view y, Budget& budget) {
  budget.charge(x.size() + y.size() + 32);
  if (op == Op::Eq) {
    budget.charge(64);
    return equalsFolded(x, y);
  }
  const int c = fold(x).compare(fold(y));
  return compareHolds(op, c < 0 ? -1 : c > 0 ? 1 : 0);
}

template <typename K>
bool anyPairOrdered(Op op, const Value& l, const Value& r, Budget& budget) {
  if constexpr (std::is_same_v<K, std::string>) {
    if (l.size() == 1 && r.size() == 1) return singleTextsHold(op, l.textList()[0], r.textList()[0], budget);
  }
  std::vector<K> a = keysOf<K>(l, budget), b = keysOf<K>(r, budget);
  if (a.empty() || b.empty()) return false;
  switch (op) {
    case Op::Lt:
      return *std::min_element(a.begin(), a.end()) < *std::max_element(b.begin(), b.end());
    case Op::Le:
      return *std::min_element(a.begin(), a.end()) <= *std::max_element(b.begin(), b.end());
    case Op::Gt:
      return *std::max_element(a.begin(), a.end()) > *std::min_element(b.begin(), b.end());
    case Op::Ge:
      return *std::max_element(a.begin(), a.end()) >= *std::min_element(b.begin(), b.end());
    default: {
      if (a.size() < b.size()) std::swap(a, b);
      budget.charge(product(b.size(), 64));
      std::sort(b.begin(), b.end());
      for (const K& k : a)
        if (std::binary_search(b.begin(), b.end(), k)) return true;
      return false;
    }
  }
}

bool anyPair(Op op, const Value& l, const Value& r, Budget& budget) {
  if (l.kind() != r.kind()) return false;  // elements of different kinds never compare
  if (l.isText()) return anyPairOrdered<std::string>(op, l, r, budget);
  if (l.isNumber()) return anyPairOrdered<double>(op, l, r, budget);
  budget.charge(product(product(l.size(), r.size()), kPairCost));
  for (std::size_t i = 0; i < l.size(); ++i)
    for (std::size_t j = 0; j < r.size(); ++j) {
      const std::optional<int> c = compareElems(l, i, r, j);
      if (c && compareHolds(op, *c)) return true;
    }
  return false;
}

// Every element of v is equal to some element of list (@IsMember).
bool allMembers(const Value& v, const Value& list, Budget& budget) {
  if (v.kind() != list.kind()) return v.size() == 0;
  auto every = [&](auto keys, auto pool) {
    std::sort(pool.begin(), pool.end());
    for (const auto& k : keys)
      if (!std::binary_search(pool.begin(), pool.end(), k)) return false;
    return true;
  };
  if (v.isText()) return every(keysOf<std::string>(v, budget), keysOf<std::string>(list, budget));
  if (v.isNumber()) {
    // NaN is never a member: keysOf drops it from both sides, so count it here.
    for (double d : v.numberList())
      if (std::isnan(d)) return false;
    return every(keysOf<double>(v, budget), keysOf<double>(list, budget));
  }
  budget.charge(product(product(v.size(), list.size()), kPairCost));
  for (std::size_t i = 0; i < v.size(); ++i) {
    bool found = false;
    for (std::size_t j = 0; j < list.size() && !found; ++j) {
      const std::optional<int> c = compareElems(v, i, list, j);
      found = c && *c == 0;
    }
    if (!found) return false;
  }
  return true;
}

Value boolean(bool b) {
  return Value::number(b ? 1 : 0);
}

Value concat(const Value& l, const Value& r, Budget& budget) {
  if (l.kind() != r.kind()) fail(kErrDataType);
  if (l.size() + r.size() > kMaxListElements) fail(kErrEval);
  budget.chargeValue(l);
  budget.chargeValue(r);
  switch (l.kind()) {
    case Kind::Text: {
      std::vector<std::string> v = l.textList();
      v.insert(v.end(), r.textList().begin(), r.textList().end());
      return Value::texts(std::move(v));
    }
    case Kind::Number: {
      std::vector<double> v = l.numberList();
      v.insert(v.end(), r.numberList().begin(), r.numberList().end());
      return Value::numbers(std::move(v));
    }
    case Kind::Time: {
      std::vector<TimeEntry> v = l.timeList();
      v.insert(v.end(), r.timeList().begin(), r.timeList().end());
      return Value::times(std::move(v));
    }
  }
  fail(kErrDataType);
}

// Pairs the elements by position; the shorter list's last element is repeated.
template <typename F>
void pairwise(const Value& l, const Value& r, F f) {
  if (l.size() == 0 || r.size() == 0) return;
  const std::size_t n = std::max(l.size(), r.size());
  for (std::size_t k = 0; k < n; ++k) f(std::min(k, l.size() - 1), std::min(k, r.size() - 1));
}

Time shifted(Time t, double seconds) {
  Time out;
  if (!timeAddSeconds(t, seconds, out)) fail(kErrEval);
  return out;
}

TimeEntry shiftedEntry(const TimeEntry& e, double seconds) {
  TimeEntry out = e;
  out.start = shifted(e.start, seconds);
  if (e.range) out.end = shifted(e.end, seconds);
  return out;
}

Value arithmetic(Op op, const Value& l, const Value& r, Budget& budget) {
  const Kind a = l.kind(), b = r.kind();
  if (a == Kind::Number && b == Kind::Number) {
    std::vector<double> out;
    pairwise(l, r, [&](std::size_t i, std::size_t j) {
      const double x = l.numberList()[i], y = r.numberList()[j];
      switch (op) {
        case Op::Add:
          out.push_back(x + y);
          break;
        case Op::Sub:
          out.push_back(x - y);
          break;
        case Op::Mul:
          out.push_back(x * y);
          break;
        default:
          if (y == 0) fail(kErrEval);
          out.push_back(x / y);
          break;
      }
    });
    return Value::numbers(std::move(out));
  }
  if (op == Op::Add && a == Kind::Text && b == Kind::Text) {
    std::vector<std::string> out;
    pairwise(l, r, [&](std::size_t i, std::size_t j) {
      const std::size_t n = l.textList()[i].size() + r.textList()[j].size();
      if (n > kMaxTextBytes) fail(kErrEval);
      budget.charge(n + 16);
      out.push_back(l.textList()[i] + r.textList()[j]);
    });
    return Value::texts(std::move(out));
  }
  if ((op == Op::Add || op == Op::Sub) && a == Kind::Time && b == Kind::Number) {
    std::vector<TimeEntry> out;
    pairwise(l, r, [&](std::size_t i, std::size_t j) {
      const double s = r.numberList()[j];
      out.push_back(shiftedEntry(l.timeList()[i], op == Op::Add ? s : -s));
    });
    return Value::times(std::move(out));
  }
  if (op == Op::Add && a == Kind::Number && b == Kind::Time) {
    std::vector<TimeEntry> out;
    pairwise(l, r, [&](std::size_t i, std::size_t j) {
      out.push_back(shiftedEntry(r.timeList()[j], l.numberList()[i]));
    });
    return Value::times(std::move(out));
  }
  if (op == Op::Sub && a == Kind::Time && b == Kind::Time) {
    std::vector<double> out;
    pairwise(l, r, [&](std::size_t i, std::size_t j) {
      out.push_back(timeDiffSeconds(l.timeList()[i].start, r.timeList()[j].start));
    });
    return Value::numbers(std::move(out));
  }
  fail(kErrDataType);
}

const std::vector<std::string>& needTexts(const Value& v) {
  if (!v.isText()) fail(kErrDataType);
  return v.textList();
}

template <typename F>
Value mapTexts(const Value& v, F f) {
  std::vector<std::string> out;
  for (const std::string& s : needTexts(v)) out.push_back(f(s));
  return Value::texts(std::move(out));
}

std::string trimText(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

bool parseNumber(std::string_view s, double& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars also reads "inf" and "nan"; those are not numbers a user writes.
  return res.ec == std::errc() && res.ptr == s.data() + s.size() && std::isfinite(out);
}

enum class Where { Contains, Begins, Ends };

// Knuth-Morris-Pratt: linear in both lengths whatever the texts are.
bool containsText(std::string_view text, std::string_view search) {
  if (search.empty()) return true;
  std::vector<std::size_t> border(search.size(), 0);
  for (std::size_t i = 1, k = 0; i < search.size(); ++i) {
    while (k > 0 && search[i] != search[k]) k = border[k - 1];
    if (search[i] == search[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != search[k]) k = border[k - 1];
    if (text[i] == search[k]) ++k;
    if (k == search.size()) return true;
  }
  return false;
}

bool textHas(const std::string& text, const std::string& search, Where w) {
  if (search.size() > text.size()) return false;
  switch (w) {
    case Where::Contains:
      return containsText(text, search);
    case Where::Begins:
      return text.compare(0, search.size(), search) == 0;
    case Where::Ends:
      return text.compare(text.size() - search.size(), search.size(), search) == 0;
  }
  return false;
}

// A value made on some paths only. std::optional<Value> says the same, but GCC 12 clears the whole of its
// storage when it is made, which an evaluation on every note of a search pays several times over.
class Slot {
 public:
  Slot() {}
  ~Slot() {
    if (has_) value_.~Value();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Value v) {
    if (has_) {
      value_ = std::move(v);
    } else {
      new (&value_) Value(std::move(v));
      has_ = true;
    }
    return *this;
  }
  explicit operator bool() const { return has_; }
  Value& operator*() { return value_; }
  const Value& operator*() const { return value_; }
  Value* operator->() { return &value_; }
  const Value* operator->() const { return &value_; }

 private:
  union {
    Value value_;
  };
  bool has_ = false;
};

class Evaluator {
 public:
  Evaluator(NoteContext* note, EvalContext ctx, const Environment* env)
      : note_(ctx == EvalContext::None ? nullptr : note), ctx_(note ? ctx : EvalContext::None), env_(env) {}

  SelectResult select(const Node& root) {
    SelectResult r;
    try {
      // the usual selection, one statement of SELECT and a comparison, without the values of either
      const Node* s = root.type == Node::Type::Sequence && root.kids.size() == 1 ? root.kids[0].get() : &root;
      if (s->type == Node::Type::Select && isComparison(*s->kids[0])) {
        const bool holds = comparison(*s->kids[0]);
        // what eval charges for the comparison's value and then for the SELECT's, one number each
        budget_.charge(16);
        budget_.charge(16);
        selectSeen_ = true;
        selected_ = holds;
      } else {
        const Value v = eval(root);
        if (!selectSeen_) selected_ = v.truth();
      }
    } catch (const EvalFailure& f) {
      r.status = f.status;
    } catch (const std::exception&) {
      r.status = kErrEval;
    }
    r.work = budget_.used();
    r.selected = r.status == 0 && selected_;
    return r;
  }

  EvalResult run(const Node& root) {
    std::optional<Value> value;
    uint16_t status = 0;
    try {
      value = eval(root);
    } catch (const EvalFailure& f) {
      status = f.status;
    } catch (const std::exception&) {
      status = kErrEval;  // out of memory, or a length the library refused: never past the C interface
    }
    // made only now: a result made first would hold an empty text, made and dropped on every evaluation
    EvalResult r{.status = status, .value = status ? Value() : std::move(*value)};
    r.work = budget_.used();
    if (r.status) {
      r.fields = std::move(fields_);
      r.modified = !r.fields.empty();
      return r;
    }
    r.selected = selectSeen_ ? selected_ : r.value.truth();
    r.fields = std::move(fields_);
    r.modified = !r.fields.empty();
    return r;
  }

 private:
  Value eval(const Node& n) {
    Value v = evalNode(n);
    if (n.type != Node::Type::Sequence) budget_.chargeValue(v);
    return v;
  }

  Value evalNode(const Node& n) {
    switch (n.type) {
      case Node::Type::Sequence: {
        if (n.kids.empty()) return Value();
        Value last = eval(*n.kids[0]);
        for (std::size_t i = 1; i < n.kids.size(); ++i) last = eval(*n.kids[i]);
        return last;
      }
      case Node::Type::Number:
        return Value::number(n.number);
      case Node::Type::Text:
        return Value::text(n.text);
      case Node::Type::Name: {
        // value_or would make the empty text even when the item is there
        std::optional<Value> v = lookup(n.text);
        return v ? std::move(*v) : Value();
      }
      case Node::Type::Keyword:
        fail(kErrDataType);  // only @Name takes keywords, and it reads them itself
      case Node::Type::Select: {
        Value v = eval(*n.kids[0]);
        selectSeen_ = true;
        selected_ = v.truth();
        return v;
      }
      case Node::Type::Field: {
        Value v = eval(*n.kids[0]);
        assignField(n.text, v);
        return v;
      }
      case Node::Type::Assign: {
        Value v = eval(*n.kids[0]);
        assigned().vars[fold(n.text)] = v;
        return v;
      }
      case Node::Type::Unary:
        return unary(n);
      case Node::Type::Binary:
        return binary(n);
      case Node::Type::Call:
        return call(n);
    }
    fail(kErrEval);
  }

  std::optional<Value> lookup(const std::string& name) {
    // most formulas assign nothing: then the name needs no folding
    if (assigned_) {
      const std::string key = fold(name);
      if (auto it = assigned_->vars.find(key); it != assigned_->vars.end()) return it->second;
      if (auto it = assigned_->overlay.find(key); it != assigned_->overlay.end()) return it->second;
    }
    if (note_) return note_->getItem(name);
    return std::nullopt;
  }

  // A literal operand read in place: charges what eval would charge for its value, without making it.
  const std::string* textLiteral(const Node& n) {
    if (n.type != Node::Type::Text) return nullptr;
    budget_.charge(16 + n.text.size());
    return &n.text;
  }
  std::optional<double> numberLiteral(const Node& n) {
    if (n.type != Node::Type::Number) return std::nullopt;
    budget_.charge(16);
    return n.number;
  }

  static bool isComparison(const Node& n) {
    if (n.type != Node::Type::Binary) return false;
    switch (n.op) {
      case Op::Eq:
      case Op::Ne:
      case Op::Lt:
      case Op::Gt:
      case Op::Le:
      case Op::Ge:
        return true;
      default:
        return false;
    }
  }

  // An operand of a comparison: a text literal read in place, the one text an @Left or @Right makes (into
  // `cut`), or else its value (into v); charges what eval would.
  const std::string* operand(const Node& n, Slot& v, std::string& cut) {
    if (const std::string* literal = textLiteral(n)) return literal;
    if (n.type == Node::Type::Call && (n.func == Func::Left || n.func == Func::Right)) {
      std::vector<std::string> list;
      if (cutTexts(n, cut, list)) {
        budget_.charge(16 + cut.size());
        return &cut;
      }
      v = Value::texts(std::move(list));
      budget_.chargeValue(*v);
      return nullptr;
    }
    v = eval(n);
    return nullptr;
  }

  // Some element of each side satisfies the comparison (Ne: none is equal). A text literal compared with one
  // text, the common search, is compared in place instead of as a list of its own.
  bool comparison(const Node& n) {
    const Op op = n.op == Op::Ne ? Op::Eq : n.op;
    // the operands in order, as for every operator
    Slot l, r;
    std::string lcut, rcut;
    const std::string* lt = operand(*n.kids[0], l, lcut);
    const std::string* rt = operand(*n.kids[1], r, rcut);
    auto single = [](const std::string* literal, const Slot& v) -> const std::string* {
      if (literal) return literal;
      return v->isText() && v->size() == 1 ? &v->textList()[0] : nullptr;
    };
    const std::string *x = single(lt, l), *y = single(rt, r);
    bool holds;
    if (x && y) {
      holds = singleTextsHold(op, *x, *y, budget_);
    } else {
      if (lt) l = Value::text(*lt);
      if (rt) r = Value::text(*rt);
      holds = anyPair(op, *l, *r, budget_);
    }
    return n.op == Op::Ne ? !holds : holds;
  }

  bool available(const std::string& name) {
    if (assigned_ && assigned_->overlay.count(fold(name))) return true;
    return note_ && note_->hasItem(name);
  }

  void assignField(const std::string& name, const Value& v) {
    if (ctx_ == EvalContext::None) return;
    // Later references see the new value in every context; only Compute changes the note itself.
    assigned().overlay[fold(name)] = v;
    if (ctx_ == EvalContext::Compute) note_->setItem(name, v);
    fields_.emplace_back(name, v);
  }

  Value unary(const Node& n) {
    Value v = eval(*n.kids[0]);
    if (n.op == Op::Not) return boolean(!v.truth());
    if (!v.isNumber()) fail(kErrDataType);
    if (n.op == Op::Plus) return v;
    std::vector<double> out;
    for (double d : v.numberList()) out.push_back(-d);
    return Value::numbers(std::move(out));
  }

  Value binary(const Node& n) {
    if (isComparison(n)) return boolean(comparison(n));
    // Both operands of & and | are evaluated (the language has no short-circuit).
    Value l = eval(*n.kids[0]);
    Value r = eval(*n.kids[1]);
    switch (n.op) {
      case Op::And:
        return boolean(l.truth() && r.truth());
      case Op::Or:
        return boolean(l.truth() || r.truth());
      case Op::List:
        return concat(l, r, budget_);
      default:
        return arithmetic(n.op, l, r, budget_);
    }
  }

  Time now() { return env_ && env_->now ? env_->now() : timeNow(); }

  Value call(const Node& n) {
    auto arg = [&](std::size_t i) { return eval(*n.kids[i]); };
    switch (n.func) {
      case Func::All:
      case Func::True:
        return Value::number(1);
      case Func::False:
        return Value::number(0);
      case Func::Unique:
        return Value::text(env_ && env_->unique ? env_->unique() : defaultUnique());
      case Func::Now:
        return Value::time(now());
      case Func::Today:
        return Value::time(timeToday(now()));
      case Func::Created:
        return Value::time(note_ ? note_->created() : Time{});
      case Func::Modified:
        return Value::time(note_ ? note_->modified() : Time{});
      case Func::Text: {
        Value v = arg(0);
        if (v.isText()) return v;  // already its own text, without a copy
        return Value::texts(v.asTexts());
      }
      case Func::TextToNumber: {
        std::vector<double> out;
        const Value in = arg(0);
        for (const std::string& s : needTexts(in)) {
          double d = 0;
          if (!parseNumber(s, d)) fail(kErrDataType);
          out.push_back(d);
        }
        return Value::numbers(std::move(out));
      }
      case Func::TextToTime: {
        std::vector<TimeEntry> out;
        const Value in = arg(0);
        for (const std::string& s : needTexts(in)) {
          TimeEntry e;
          if (!timeParse(s, e.start)) fail(kErrDataType);
          out.push_back(e);
        }
        return Value::times(std::move(out));
      }
      case Func::LowerCase:
        return mapTexts(arg(0), [](const std::string& s) { return lowerCase(s); });
      case Func::UpperCase:
        return mapTexts(arg(0), [](const std::string& s) { return upperCase(s); });
      case Func::Trim: {
        std::vector<std::string> out;
        const Value in = arg(0);
        for (const std::string& s : needTexts(in)) {
          std::string t = trimText(s);
          if (!t.empty()) out.push_back(std::move(t));
        }
        return Value::texts(std::move(out));
      }
      case Func::Length: {
        std::vector<double> out;
        const Value in = arg(0);
        for (const std::string& s : needTexts(in))
          out.push_back(static_cast<double>(isAscii(s) ? s.size() : decodeUtf8(s).size()));
        return Value::numbers(std::move(out));
      }
      case Func::Elements: {
        const Value v = arg(0);
        if (v.isText() && v.size() == 1 && v.textList()[0].empty()) return Value::number(0);
        return Value::number(static_cast<double>(v.size()));
      }
      case Func::Contains:
        return search(n, Where::Contains);
      case Func::Begins:
        return search(n, Where::Begins);
      case Func::Ends:
        return search(n, Where::Ends);
      case Func::Matches: {
        const Value text = arg(0), pattern = arg(1);
        const auto& ts = needTexts(text);
        const auto& ps = needTexts(pattern);
        std::vector<WildcardPattern> fps;
        for (const std::string& p : ps) {
          budget_.charge(p.size() + 16);
          fps.emplace_back(fold(p));
        }
        for (const std::string& t : ts) {
          budget_.charge(t.size() + 16);
          const std::vector<uint32_t> ft = decodeUtf8(fold(t));
          for (const WildcardPattern& fp : fps) {
            // With a '*' the matcher may go back over the text once per pattern position.
            const std::size_t n = ft.size() + 1, m = fp.chars.size() + 1;
            budget_.charge(kPairCost + (fp.hasStar ? product(n, m) : n + m));
            if (wildcardMatch(ft, fp)) return boolean(true);
          }
        }
        return boolean(false);
      }
      case Func::Member: {
        const Value v = arg(0), list = arg(1);
        if (v.size() == 0) return Value::number(0);
        budget_.chargeValue(list);
        for (std::size_t j = 0; j < list.size(); ++j) {
          const std::optional<int> c = compareElems(v, 0, list, j);
          if (c && *c == 0) return Value::number(static_cast<double>(j + 1));
        }
        return Value::number(0);
      }
      case Func::IsMember: {
        const Value v = arg(0), list = arg(1);
        return boolean(allMembers(v, list, budget_));
      }
      case Func::Name: {
        const NameForm form = n.kids[0]->form;
        return mapTexts(arg(1), [form](const std::string& s) { return nameComponent(s, form); });
      }
      case Func::IsAvailable:
        return boolean(available(n.kids[0]->text));
      case Func::IsUnavailable:
        return boolean(!available(n.kids[0]->text));
      case Func::IsNumber:
        return boolean(arg(0).isNumber());
      case Func::IsText:
        return boolean(arg(0).isText());
      case Func::IsTime:
        return boolean(arg(0).isTime());
      case Func::If: {
        const std::size_t last = n.kids.size() - 1;
        for (std::size_t i = 0; i + 1 < last; i += 2)
          if (arg(i).truth()) return arg(i + 1);
        return arg(last);
      }
      case Func::Left:
      case Func::Right:
        return leftRight(n);
      case Func::UserName:
        return Value::text(env_ ? env_->userName : std::string());
      case Func::DbName:
        return Value::texts(
            {note_ ? note_->dbServer() : std::string(), note_ ? note_->dbPath() : std::string()});
    }
    fail(kErrEval);
  }

  Value search(const Node& n, Where w) {
    const Value text = eval(*n.kids[0]), what = eval(*n.kids[1]);
    const auto& ts = needTexts(text);
    const auto& ws = needTexts(what);
    std::vector<std::string> fws;
    for (const std::string& s : ws) fws.push_back(fold(s));
    for (const std::string& t : ts) {
      const std::string ft = fold(t);
      for (const std::string& fs : fws) {
        budget_.charge(kPairCost + ft.size() + fs.size());
        if (textHas(ft, fs, w)) return boolean(true);
      }
    }
    return boolean(false);
  }

  // The text of a single number, as @Text makes it, without its list; charges what eval of the @Text would.
  // nullopt when n is no @Text of a single number (then nothing is evaluated).
  std::optional<std::string> textOfOneNumber(const Node& n, Slot& evaluated) {
    if (n.type != Node::Type::Call || n.func != Func::Text) return std::nullopt;
    Slot own;
    const Value& in = evalLent(*n.kids[0], own);
    if (!in.isNumber() || in.size() != 1) {
      // as call makes it, and as eval charges it
      evaluated = in.isText() ? in : Value::texts(in.asTexts());
      budget_.chargeValue(*evaluated);
      return std::nullopt;
    }
    std::string t = numberText(in.numberList()[0]);
    budget_.charge(16 + t.size());
    return t;
  }

  // eval of n, with an item the note lends read in place instead of copied (into own otherwise).
  const Value& evalLent(const Node& n, Slot& own) {
    if (n.type == Node::Type::Name && !assigned_ && note_)
      if (const Value* lent = note_->itemValue(n.text)) {
        budget_.chargeValue(*lent);
        return *lent;
      }
    own = eval(n);
    return *own;
  }

  Value leftRight(const Node& n) {
    std::string one;
    std::vector<std::string> list;
    if (cutTexts(n, one, list)) return Value::text(std::move(one));
    return Value::texts(std::move(list));
  }

  // The texts of @Left or @Right: true when it makes exactly one (into oneOut), else false with them in out.
  bool cutTexts(const Node& n, std::string& oneOut, std::vector<std::string>& out) {
    const bool left = n.func == Func::Left;
    // @Right(@Text(Number); 1), the usual form, cuts the number's text without a list for it
    Slot text;
    std::optional<std::string> one = textOfOneNumber(*n.kids[0], text);
    if (!one && !text) text = eval(*n.kids[0]);
    // a literal count, the usual one, read in place
    const std::optional<double> literal = numberLiteral(*n.kids[1]);
    Slot count;
    if (!literal) count = eval(*n.kids[1]);
    if (!one) needTexts(*text);
    const std::size_t many = one ? 1 : text->size();
    auto nth = [&](std::size_t i) -> const std::string& { return one ? *one : text->textList()[i]; };
    // each text cut, into one when it is the only one
    auto each = [&](auto cut) {
      if (many == 1) {
        oneOut = cut(nth(0));
        return true;
      }
      out.reserve(many);
      for (std::size_t i = 0; i < many; ++i) out.push_back(cut(nth(i)));
      return false;
    };
    if (literal || count->isNumber()) {
      if (!literal && count->size() == 0) fail(kErrDataType);
      const double c = literal ? *literal : count->numberList().front();
      // !(c > 0) also catches NaN, which must not reach the conversion below.
      const std::size_t most = !(c > 0) ? 0 : static_cast<std::size_t>(std::min(c, 1e9));
      return each([&](const std::string& s) {
        if (isAscii(s)) {
          const std::size_t k = std::min(s.size(), most);
          return left ? s.substr(0, k) : s.substr(s.size() - k);
        }
        std::vector<uint32_t> cps = decodeUtf8(s);
        const std::size_t k = std::min(cps.size(), most);
        if (left)
          cps.resize(k);
        else
          cps.erase(cps.begin(), cps.end() - static_cast<std::ptrdiff_t>(k));
        return encodeUtf8(cps);
      });
    }
    if (count->isText()) {
      const std::string& sep = count->textList().front();
      return each([&](const std::string& s) {
        const std::size_t at = sep.empty() ? std::string::npos : left ? s.find(sep) : s.rfind(sep);
        if (at == std::string::npos) return std::string();
        return left ? s.substr(0, at) : s.substr(at + sep.size());
      });
    }
    fail(kErrDataType);
  }

  NoteContext* note_;
  EvalContext ctx_;
  const Environment* env_;
  // The temporaries and the FIELD values, made with the first of them: most formulas assign nothing.
  struct Assigned {
    std::unordered_map<std::string, Value> vars, overlay;
  };
  Assigned& assigned() {
    if (!assigned_) assigned_ = std::make_unique<Assigned>();
    return *assigned_;
  }
  std::unique_ptr<Assigned> assigned_;
  std::vector<std::pair<std::string, Value>> fields_;
  bool selectSeen_ = false;
  bool selected_ = false;
  Budget budget_;
};

}  // namespace

EvalResult evaluate(const Compiled& f, NoteContext* note, EvalContext ctx, const Environment* env) {
  Evaluator e(note, ctx, env);
  return e.run(f.root());
}

SelectResult evaluateSelection(const Compiled& f, NoteContext* note, EvalContext ctx,
                               const Environment* env) {
  Evaluator e(note, ctx, env);
  return e.select(f.root());
}

}  // namespace quillo::formula
