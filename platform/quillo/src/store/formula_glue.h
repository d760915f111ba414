// formula_glue: the store's one door to the formula engine: notes seen as formula contexts, compile,
// evaluate.
#pragma once
#include <quillo/qtypes.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/db.h"

#include "formula/formula.h"

namespace quillo::store {

struct CompiledFormula {
  std::shared_ptr<const formula::Compiled> f;
  std::string source;
};

struct CompileOutcome {
  QSTATUS status = 0;
  uint16_t line = 0, column = 0, offset = 0, length = 0;
  std::vector<uint8_t> bytes;  // the compiled form
};

CompileOutcome compileFormula(std::string_view source);
// From the compiled form (memory of a formula handle); null when the bytes are no compiled formula.
std::optional<CompiledFormula> loadFormula(const void* data, size_t len);
std::optional<CompiledFormula> formulaFromSource(std::string_view source);
// Length of a compiled form whose start is `data` (read from its header); 0 when it is none.
size_t compiledLength(const void* data);

enum class Mode { Search, Compute, Column };

struct EvalOutcome {
  QSTATUS status = 0;
  bool selected = false;
  bool modified = false;
  uint16_t type = 0;               // item type of the value
  std::vector<uint8_t> value;      // value layout without type word
  std::vector<std::string> texts;  // the value rendered as texts
  std::vector<Item> valueItems;    // the value as one item (for column values)
};

// The value the formula engine sees of one item: its own for text, number and time types, the texts the
// platform renders for the others.
formula::Value formulaValueOf(const Item& it);
// Adds the value of a later item of the same name to `acc`, as the engine joins them: a list of one kind,
// the first item's kind winning (a later item of another kind is left out: false).
bool joinFormulaValue(formula::Value& acc, const formula::Value& v);

// Evaluates on a note's items (`items` changed by FIELD in Compute mode); `row` gives @Created/@Modified.
// `env`: the environment of evaluations made many times over (Selector::environment), else the process's.
EvalOutcome evaluateFormula(const CompiledFormula& f, std::vector<Item>* items, const NoteRow* row, Mode mode,
                            const std::string& dbPath, const formula::Environment* env = nullptr);

// Whether `f` selects a note whose items of the names `names` have the values `values` (null where the note
// has none), as Selector::selects would on such a note; `work` gets the work of the evaluation
// (formula::EvalResult::work). An evaluation that fails selects nothing.
bool selectsValues(const CompiledFormula& f, const std::vector<std::string>& names,
                   const std::vector<const formula::Value*>& values, const std::string& dbPath,
                   const formula::Environment& env, size_t& work);

// A formula evaluated as a selection over many notes (a search, a view): the environment made once, nothing
// of the value kept but its truth. A formula that reads nothing of a note but its items is evaluated once
// for the same items (the values of status fields and the like repeat from note to note).
class Selector {
 public:
  Selector(const CompiledFormula& f, const std::string& dbPath);
  // Whether the formula selects the note of these items; an evaluation that fails selects nothing.
  bool selects(std::vector<Item>& items, const NoteRow& row);
  // The items it may read (formula::itemsRead).
  const std::vector<std::string>& itemsRead() const { return read_; }
  const formula::Environment& environment() const { return env_; }

 private:
  bool evaluate(std::vector<Item>& items, const NoteRow& row) const;

  const CompiledFormula& f_;
  const std::string& dbPath_;
  formula::Environment env_;
  std::vector<std::string> read_;
  // what the formula gave for the items (names, types and values) of notes seen
  bool remember_ = false;
  std::unordered_map<std::string, bool> seen_;
  std::string key_;
  size_t asked_ = 0, found_ = 0;
};

}  // namespace quillo::store
