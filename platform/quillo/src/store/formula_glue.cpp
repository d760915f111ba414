// formula_glue: adapter between the store's notes and the formula engine.
#include "store/formula_glue.h"

#include <cstring>

#include "formula/formula.h"
#include "runtime/runtime.h"
#include "store/values.h"

namespace quillo::store {
namespace {

// Lets the formula engine work on the store's notes: contexts present a note's items or ready
// values to it, and item bytes are turned into engine values and back. A formula enters from its
// source or compiled form as a CompiledFormula. It then runs once through evaluateFormula, on
// given values through selectsValues, or over many notes through a Selector, which keeps one
// environment and may reuse earlier answers. Contexts and Selector hold references to what they
// are given, so formula, items and path must outlive them.
formula::Time toF(const TIMEDATE& t) {
  return formula::Time{t.lo, t.hi};
}

// With no items, reads find nothing and writes are dropped; with no row, both times are default
// ones.
class ItemsContext : public formula::NoteContext {
 public:
  ItemsContext(std::vector<Item>* items, const NoteRow* row, const std::string& dbPath)
      : items_(items), row_(row), dbPath_(dbPath) {}

  // Items whose names differ in letter case alone count as one: "Tags" with "a" followed by "tags"
  // with "b" reads as the list of both. The result of the join is ignored, so a later item of
  // another kind is passed over.
  std::optional<formula::Value> getItem(std::string_view name) const override {
    if (!items_) return std::nullopt;
    std::optional<formula::Value> acc;
    for (const auto& it : *items_) {
      if (!equalFolded(it.name, name)) continue;
      if (!acc)
        acc = formulaValueOf(it);
      else
        joinFormulaValue(*acc, formulaValueOf(it));
    }
    return acc;
  }

  // The new item takes the place of the first one of that name and the others go: setting X in A,
  // X, B, x leaves A, X, B. A name not present is appended.
  void setItem(std::string_view name, const formula::Value& value) override {
    if (!items_) return;
    uint16_t type = 0;
    auto bytes = formula::encodeItem(value, &type);
    size_t at = items_->size();
    for (size_t i = 0; i < items_->size(); ++i)
      if (equalFolded((*items_)[i].name, name)) {
        at = std::min(at, i);
      }
    // The index found above survives this, because nothing before the first match is erased.
    std::erase_if(*items_, [&](const Item& it) { return equalFolded(it.name, name); });
    Item it{std::string(name), type, QITEM_SUMMARY, std::move(bytes)};
    items_->insert(items_->begin() + static_cast<long>(std::min(at, items_->size())), std::move(it));
    changed = true;
  }

  formula::Time created() const override { return row_ ? toF(row_->created) : formula::Time{}; }
  formula::Time modified() const override { return row_ ? toF(row_->modified) : formula::Time{}; }
  std::string dbPath() const override { return dbPath_; }

  // Set by any write, even of an equal value; evaluateFormula reports it in Compute mode only.
  bool changed = false;

 private:
  std::vector<Item>* items_;
  const NoteRow* row_;
  const std::string& dbPath_;
};

// A note seen as the values of some names only.
class ValuesContext : public formula::NoteContext {
 public:
  // The two lists run in parallel, so `values` needs an entry, null or not, for each name.
  ValuesContext(const std::vector<std::string>& names, const std::vector<const formula::Value*>& values,
                const std::string& dbPath)
      : names_(names), values_(values), dbPath_(dbPath) {}

  // Gives the first value present under the name and joins nothing, unlike ItemsContext: the
  // caller passes values already joined. A null entry does not end the search.
  std::optional<formula::Value> getItem(std::string_view name) const override {
    for (size_t i = 0; i < names_.size(); ++i)
      if (values_[i] && equalFolded(names_[i], name)) return *values_[i];
    return std::nullopt;
  }
  bool hasItem(std::string_view name) const override { return itemValue(name) != nullptr; }
  // Points into the caller's values, which spares the copy that getItem makes.
  const formula::Value* itemValue(std::string_view name) const override {
    for (size_t i = 0; i < names_.size(); ++i)
      if (values_[i] && equalFolded(names_[i], name)) return values_[i];
    return nullptr;
  }
  // a selection's FIELD changes only a copy, which the evaluator keeps
  void setItem(std::string_view, const formula::Value&) override {}
  std::string dbPath() const override { return dbPath_; }

 private:
  const std::vector<std::string>& names_;
  const std::vector<const formula::Value*>& values_;
  const std::string& dbPath_;
};

}  // namespace

bool selectsValues(const CompiledFormula& f, const std::vector<std::string>& names,
                   const std::vector<const formula::Value*>& values, const std::string& dbPath,
                   const formula::Environment& env, size_t& work) {
  ValuesContext ctx(names, values, dbPath);
  auto r = formula::evaluateSelection(*f.f, &ctx, formula::EvalContext::Search, &env);
  // Set before the status is looked at, so a failed evaluation reports its work too.
  work = r.work;
  return r.status == 0 && r.selected;
}

formula::Value formulaValueOf(const Item& it) {
  auto v = formula::decodeItem(it.type, it.value.data(), it.value.size());
  return v ? std::move(*v) : formula::Value::texts(renderValues(it));
}

// On a mismatch `acc` is left as it was. Otherwise the list is copied, extended and made into a
// new value: 1, 2 joined with 3 gives 1, 2, 3.
bool joinFormulaValue(formula::Value& acc, const formula::Value& v) {
  if (acc.kind() != v.kind()) return false;
  switch (acc.kind()) {
    case formula::Kind::Text: {
      auto l = acc.textList();
      l.insert(l.end(), v.textList().begin(), v.textList().end());
      acc = formula::Value::texts(std::move(l));
      break;
    }
    case formula::Kind::Number: {
      auto l = acc.numberList();
      l.insert(l.end(), v.numberList().begin(), v.numberList().end());
      acc = formula::Value::numbers(std::move(l));
      break;
    }
    case formula::Kind::Time: {
      auto l = acc.timeList();
      l.insert(l.end(), v.timeList().begin(), v.timeList().end());
      acc = formula::Value::times(std::move(l));
      break;
    }
  }
  return true;
}

CompileOutcome compileFormula(std::string_view source) {
  CompileOutcome out;
  auto r = formula::compile(source);
  if (!r.ok()) {
    // A failed compile must not come back with status 0, which callers take for success, so a
    // missing code becomes the syntax error.
    out.status = r.error.status ? r.error.status : QERR_FORMULA_SYNTAX;
    out.line = r.error.line;
    out.column = r.error.column;
    out.offset = r.error.offset;
    out.length = r.error.length;
    return out;
  }
  out.bytes = formula::toBytes(*r.formula);
  return out;
}

// Gets no length, so the caller must have 8 readable bytes at `data` once the first four match the
// mark. A stored length of 20 gives 8 + 20 + 1 = 29; widening to size_t comes before the addition
// so that the sum is not made in 32 bits.
size_t compiledLength(const void* data) {
  if (!data) return 0;
  auto p = static_cast<const uint8_t*>(data);
  if (std::memcmp(p, "QFC1", 4) != 0) return 0;
  return 8 + static_cast<size_t>(getU32(p + 4)) + 1;
}

std::optional<CompiledFormula> loadFormula(const void* data, size_t len) {
  auto r = formula::fromBytes(data, len);
  if (!r.ok()) return std::nullopt;
  return CompiledFormula{r.formula, r.formula->source()};
}

// Drops the position and status of an error; compileFormula is the one that reports them.
std::optional<CompiledFormula> formulaFromSource(std::string_view source) {
  auto r = formula::compile(source);
  if (!r.ok()) return std::nullopt;
  return CompiledFormula{r.formula, r.formula->source()};
}

EvalOutcome evaluateFormula(const CompiledFormula& f, std::vector<Item>* items, const NoteRow* row, Mode mode,
                            const std::string& dbPath, const formula::Environment* env) {
  EvalOutcome out;
  ItemsContext ctx(items, row, dbPath);
  formula::Environment own;
  // Filled in only when the caller passes no environment; it has to live as long as the
  // evaluation, as `env` then points to it.
  if (!env) {
    own.userName = rt::identity();
    env = &own;
  }
  formula::EvalContext ec = mode == Mode::Compute  ? formula::EvalContext::Compute
                            : mode == Mode::Column ? formula::EvalContext::Column
                                                   : formula::EvalContext::Search;
  // Without items the engine gets no context at all, so the row and the path are not seen either.
  auto r = formula::evaluate(*f.f, items ? &ctx : nullptr, ec, env);
  if (r.status) {
    out.status = r.status;
    return out;
  }
  out.selected = r.selected;
  out.modified = mode == Mode::Compute && ctx.changed;
  out.value = formula::encodeItem(r.value, &out.type);
  out.texts = r.value.asTexts();
  return out;
}

// The user name is read once, here, and serves all later evaluations. Answers are remembered only
// if the formula depends on items alone, since the key holds nothing of the row.
Selector::Selector(const CompiledFormula& f, const std::string& dbPath)
    : f_(f), dbPath_(dbPath), read_(formula::itemsRead(*f.f)), remember_(formula::readsItemsOnly(*f.f)) {
  env_.userName = rt::identity();
}

bool Selector::evaluate(std::vector<Item>& items, const NoteRow& row) const {
  ItemsContext ctx(&items, &row, dbPath_);
  auto r = formula::evaluateSelection(*f_.f, &ctx, formula::EvalContext::Search, &env_);
  return r.status == 0 && r.selected;
}

bool Selector::selects(std::vector<Item>& items, const NoteRow& row) {
  // Kept for this many distinct item sets at most; given up when few notes repeat the ones seen.
  constexpr size_t kMostKept = 4096, kTrial = 2048;
  if (!remember_) return evaluate(items, row);
  // The key is a member so that its memory is reused from note to note. Sizes go in before the
  // values, so that the bytes of one item cannot be taken for part of the next. The same items in
  // another order make another key, which costs an evaluation but no wrong answer.
  key_.clear();
  for (const Item& it : items) {
    key_ += it.name;
    key_ += '\0';
    // in this process's byte order: the key is never stored
    const auto size = static_cast<uint32_t>(it.value.size());
    key_.append(reinterpret_cast<const char*>(&it.type), sizeof it.type);
    key_.append(reinterpret_cast<const char*>(&size), sizeof size);
    key_.append(reinterpret_cast<const char*>(it.value.data()), it.value.size());
  }
  ++asked_;
  if (auto at = seen_.find(key_); at != seen_.end()) {
    ++found_;
    return at->second;
  }
  bool selected = evaluate(items, row);
  // Tested at each miss from the 2048th question on: with 1023 answers found by then the memory is
  // given up for good, with 1024 it stays.
  if (asked_ >= kTrial && found_ < asked_ / 2) {
    remember_ = false;
    seen_.clear();
  } else if (seen_.size() < kMostKept) {
    // Once 4096 sets are kept, new ones are evaluated without being stored, while those already
    // there go on answering. A failed evaluation is kept as not selected.
    seen_.emplace(key_, selected);
  }
  return selected;
}

}  // namespace quillo::store
