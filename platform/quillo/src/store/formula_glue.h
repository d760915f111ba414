// formula_glue: the store's one door to the formula engine: notes seen as formula contexts, compile,
// evaluate.
#pragma once
#include <quillo/qtypes.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
EvalOutcome evaluateFormula(const CompiledFormula& f, std::vector<Item>* items, const NoteRow* row, Mode mode,
                            const std::string& dbPath);

}  // namespace quillo::store
