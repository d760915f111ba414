// formula compilation: the @function table, the compile cache and the compiled form ("QFC1").
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "formula/formula_internal.h"

namespace quillo::formula {

namespace {

// Turns formula text into shared, immutable Compiled objects and carries formulas as bytes.
// compile answers from a process-wide cache keyed by the exact source, and parses and stores on a
// miss. The byte form holds only the source behind a small header, so fromBytes extracts the text
// and goes through compile again, sharing the same cache.
struct FuncEntry {
  const char* name;  // folded
  FuncInfo info;
};

// Names must be stored folded, since findFunction folds only its argument. The numbers are the
// fewest and most arguments, -1 for no upper limit; the evaluator indexes a call's arguments by
// these counts without checking them again.
constexpr std::array kFunctions{
    FuncEntry{"all", {Func::All, 0, 0}},
    FuncEntry{"true", {Func::True, 0, 0}},
    FuncEntry{"false", {Func::False, 0, 0}},
    FuncEntry{"unique", {Func::Unique, 0, 0}},
    FuncEntry{"now", {Func::Now, 0, 0}},
    FuncEntry{"today", {Func::Today, 0, 0}},
    FuncEntry{"created", {Func::Created, 0, 0}},
    FuncEntry{"modified", {Func::Modified, 0, 0}},
    FuncEntry{"text", {Func::Text, 1, 1}},
    FuncEntry{"texttonumber", {Func::TextToNumber, 1, 1}},
    FuncEntry{"texttotime", {Func::TextToTime, 1, 1}},
    FuncEntry{"lowercase", {Func::LowerCase, 1, 1}},
    FuncEntry{"uppercase", {Func::UpperCase, 1, 1}},
    FuncEntry{"trim", {Func::Trim, 1, 1}},
    FuncEntry{"length", {Func::Length, 1, 1}},
    FuncEntry{"elements", {Func::Elements, 1, 1}},
    FuncEntry{"contains", {Func::Contains, 2, 2}},
    FuncEntry{"begins", {Func::Begins, 2, 2}},
    FuncEntry{"ends", {Func::Ends, 2, 2}},
    FuncEntry{"matches", {Func::Matches, 2, 2}},
    FuncEntry{"member", {Func::Member, 2, 2}},
    FuncEntry{"ismember", {Func::IsMember, 2, 2}},
    FuncEntry{"name", {Func::Name, 2, 2}},
    FuncEntry{"isavailable", {Func::IsAvailable, 1, 1}},
    FuncEntry{"isunavailable", {Func::IsUnavailable, 1, 1}},
    FuncEntry{"isnumber", {Func::IsNumber, 1, 1}},
    FuncEntry{"istext", {Func::IsText, 1, 1}},
    FuncEntry{"istime", {Func::IsTime, 1, 1}},
    FuncEntry{"if", {Func::If, 3, -1}},
    FuncEntry{"left", {Func::Left, 2, 2}},
    FuncEntry{"right", {Func::Right, 2, 2}},
    FuncEntry{"username", {Func::UserName, 0, 0}},
    FuncEntry{"dbname", {Func::DbName, 0, 0}},
};

// Formulas are few and evaluated many times (one per note of a search); the cache is bounded so that a
// caller compiling generated texts cannot grow it without limit.
constexpr std::size_t kCacheLimit = 1024;

std::mutex& cacheMutex() {
  static std::mutex m;
  return m;
}

// Touch the map only with cacheMutex held. Sources differing just in case or blanks get separate
// entries.
std::unordered_map<std::string, std::shared_ptr<const Compiled>>& cache() {
  static std::unordered_map<std::string, std::shared_ptr<const Compiled>> c;
  return c;
}

constexpr char kMagic[4] = {'Q', 'F', 'C', '1'};

}  // namespace

// The result points into the static table, so it stays valid and is not to be freed; null means an
// unknown name.
const FuncInfo* findFunction(std::string_view nameWithoutAt) {
  const std::string f = fold(nameWithoutAt);
  for (const FuncEntry& e : kFunctions)
    if (f == e.name) return &e.info;
  return nullptr;
}

Compiled::Compiled(std::string source, std::shared_ptr<const Node> root)
    : source_(std::move(source)), root_(std::move(root)) {}

CompileResult compile(std::string_view source) {
  const std::string key(source);
  {
    std::lock_guard<std::mutex> lock(cacheMutex());
    auto it = cache().find(key);
    if (it != cache().end()) return CompileResult{it->second, CompileError{}};
  }
  // Parsing runs without the lock, so two threads may compile the same text at once; emplace then
  // keeps the first entry and the later caller still gets its own equal result.
  CompileResult r;
  std::unique_ptr<Node> root = parseFormula(source, r.error);
  // Failures are not cached: a faulty text is parsed anew each time.
  if (!root) return r;
  r.formula = std::make_shared<const Compiled>(key, std::shared_ptr<const Node>(std::move(root)));
  std::lock_guard<std::mutex> lock(cacheMutex());
  // With 1024 entries stored, the next insertion empties the map and leaves one. Formulas callers
  // still hold survive through their shared_ptr.
  if (cache().size() >= kCacheLimit) cache().clear();
  cache().emplace(key, r.formula);
  return r;
}

// Magic, length as four bytes with the lowest first, source, NUL: "all" gives QFC1, 03 00 00 00,
// all, 00, 12 bytes together.
std::vector<uint8_t> toBytes(std::string_view source) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  const auto n = static_cast<uint32_t>(source.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), source.begin(), source.end());
  out.push_back(0);
  return out;
}

std::vector<uint8_t> toBytes(const Compiled& f) {
  return toBytes(f.source());
}

std::optional<std::string> sourceFromBytes(const void* data, std::size_t len) {
  // Refusing fewer than 8 bytes also keeps len - 8 below from wrapping. With len 11, a stored
  // length of 3 passes and 4 is refused.
  if (!data || len < 8) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(data);
  if (std::memcmp(p, kMagic, 4) != 0) return std::nullopt;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(p[4 + i]) << (8 * i);
  // The terminating NUL is part of the form but tolerated when a caller cut it off.
  if (n > len - 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p + 8), n);
}

CompileResult fromBytes(const void* data, std::size_t len) {
  std::optional<std::string> src = sourceFromBytes(data, len);
  if (!src) {
    CompileResult r;
    r.error.status = kErrSyntax;
    r.error.line = 1;
    r.error.column = 1;
    r.error.message = "not a compiled formula";
    return r;
  }
  return compile(*src);
}

}  // namespace quillo::formula
