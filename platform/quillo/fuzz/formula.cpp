// Formulas: any text compiles or is refused with a position inside it; what compiles evaluates within the
// bounds of one evaluation in every context, on a note with items of every kind; the compiled form reloads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formula/formula.h"

namespace qf = quillo::formula;

namespace {
class Note : public qf::NoteContext {
 public:
  std::optional<qf::Value> getItem(std::string_view name) const override {
    for (const auto& [n, v] : items_)
      if (qf::equalsFolded(n, name)) return v;
    return std::nullopt;
  }
  void setItem(std::string_view name, const qf::Value& value) override {
    for (auto& [n, v] : items_)
      if (qf::equalsFolded(n, name)) {
        v = value;
        return;
      }
    items_.emplace_back(std::string(name), value);
  }
  qf::Time created() const override { return {360000, 0x00256F3A}; }
  std::string dbPath() const override { return "fuzz.qsf"; }

  std::vector<std::pair<std::string, qf::Value>> items_ = {
      {"Form", qf::Value::text("Person")},
      {"Names", qf::Value::texts({"CN=Ann/O=Acme", "bob", ""})},
      {"Count", qf::Value::numbers({1, -2.5, 1e300})},
      {"When",
       qf::Value::times({{{360000, 0x00256F3A}, {}, false}, {{0, 0x00256F3A}, {100, 0x00256F3B}, true}})},
  };
};

qf::Time fixedNow() {
  return {4320000, 0x00256F3A};
}
std::string fixedUnique() {
  return "FUZZUNIQUE01";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  qf::CompileResult c = qf::compile(source);
  if (!c.ok()) {
    if (c.error.status == 0 || c.error.offset > size) std::abort();  // an error without status or position
    return 0;
  }
  qf::Environment env{"CN=Fuzz/O=Acme", fixedNow, fixedUnique};
  for (qf::EvalContext ctx :
       {qf::EvalContext::Search, qf::EvalContext::Compute, qf::EvalContext::Column, qf::EvalContext::None}) {
    Note note;
    qf::EvalResult r = qf::evaluate(*c.formula, &note, ctx, &env);
    if (r.status != 0 && r.status != qf::kErrDataType && r.status != qf::kErrEval) std::abort();
    if (r.status == 0) {
      uint16_t type = 0;
      std::vector<uint8_t> bytes = qf::encodeItem(r.value, &type);
      auto back = qf::decodeItem(type, bytes.data(), bytes.size());
      if (!back) std::abort();  // a result that cannot be stored and read
    }
  }
  std::vector<uint8_t> compiled = qf::toBytes(*c.formula);
  qf::CompileResult again = qf::fromBytes(compiled.data(), compiled.size());
  if (!again.ok() || again.formula->source() != c.formula->source()) std::abort();
  // The input as a compiled block of its own.
  qf::fromBytes(data, size);
  return 0;
}
