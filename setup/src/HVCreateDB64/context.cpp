// The argument block, the numbers of the command line, HV64.INI and the log, and the program's start.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "createdb/createdb.h"
#include "os/ini.h"
#include "os/text.h"

namespace createdb {

// Slots are numbered from 1, and 0 is read as 1 so that n - 1 cannot wrap. Asking for a slot past
// the end creates it empty: in a block of two, s(5) grows the block to five and returns "". A row
// of the dispatcher can therefore read a string the command line did not give and never gets a
// null pointer.
char* Block::s(std::size_t n) {
  if (n == 0) n = 1;
  if (slots_.size() < n) slots_.resize(n);  // value-initialised: empty texts
  return slots_[n - 1].data();
}

void Block::set(std::size_t n, std::string_view text) {
  os::text::copyTo(s(n), kSlot, text);
}

// Null and text without leading digits give 0, and digits followed by other text count up to that
// text ("12abc" gives 12). A long can be wider than an int, so the value is clamped rather than
// cut: "3000000000" gives INT_MAX, where a plain cast could turn it negative.
int number(const char* text) {
  if (!text) return 0;
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// workDir is moved into dir_, so the two file paths are built from dir_ and not from the emptied
// parameter. This needs dir_ to be declared before ini_ and logPath_ in the class.
Context::Context(std::string workDir)
    : dir_(std::move(workDir)), ini_(dir_ + "/HV64.INI"), logPath_(dir_ + "/HVCreateDB64.log") {}

// The file is opened and closed for each line, so a line is on disk even when the program ends
// right after it. If it cannot be opened the line is dropped silently. Text from outside must go
// through "%s", because a percent sign in it would otherwise be taken as a format.
void Context::log(const char* format, ...) {
  std::FILE* f = std::fopen(logPath_.c_str(), "a");
  if (!f) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(f, format, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fclose(f);
}

std::string Context::read(std::string_view section, std::string_view key, const char* defaultText,
                          std::size_t size) {
  std::vector<char> out(size ? size : 1);
  // Clearing the code first lets a caller that gets an empty text back take os::err::last() as the
  // code of this read and not of an earlier step.
  os::err::setLast(0);
  os::ini::getString(ini_, section, key, defaultText, out.data(), static_cast<std::uint32_t>(out.size()));
  return out.data();
}

os::Result Context::write(std::string_view section, const char* key, const char* value) {
  return os::ini::writeString(ini_, section, key, value);
}

std::vector<std::pair<std::string, std::string>> Context::readSection(std::string_view section) {
  return os::ini::getSection(ini_, section);
}

namespace {
using InitFn = int (*)(const char*, char*);
using TermFn = void (*)();

// InitQuilloIni of a loaded groupware library: false when the export is missing (the code in `missing`).
bool initSession(Context& ctx, Block& block, os::Result& missing) {
  auto* init = reinterpret_cast<InitFn>(ctx.library.symbol("InitQuilloIni"));
  if (!init) {
    // The caller returns this code as the program's result, so it must not be 0 even when the
    // lookup left no code behind.
    missing = os::err::last() ? os::err::last() : os::err::kSymbolNotFound;
    return false;
  }
  char error[kSlot] = "";
  // A failing start of the session is only logged; the function still returns true and the run
  // goes on. Only a missing export stops it.
  if (init(block.s(1), error) != 0) ctx.log("%s", error);
  return true;
}
void termSession(Context& ctx) {
  if (auto* term = reinterpret_cast<TermFn>(ctx.library.symbol("TermQuilloIni"))) term();
}

// args[0] is the library number, args[1] the function number, and the rest become S1, S2 and so
// on. For example, "2 43 Spooler" loads hvsetup.dll and calls row 43, IsServiceRunning, with S1 =
// "Spooler". A missing or non-numeric library argument reads as 0 and so starts the creation run.
int run(Context& ctx, const std::vector<std::string>& args) {
  // Every run, whatever follows, tells the setup engine where it ran.
  ctx.write("GetParamString", "Current Directory", ctx.workDir().c_str());
  // The size is unsigned, so fewer than two arguments must be caught before the subtraction.
  Block block(args.size() > 2 ? args.size() - 2 : 0);
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i].size() > kMaxText) {
      ctx.log("String %zu is longer than %zu characters", i - 1, kMaxText);
      return 1;
    }
    block.set(i - 1, args[i]);
  }
  const int library = number(args.size() > 0 ? args[0].c_str() : nullptr);
  const int function = number(args.size() > 1 ? args[1].c_str() : nullptr);
  const char* file = nullptr;
  switch (library) {
    case 0: {
      // Must be set before the run, whose steps all go through dispatch: without it dispatch would
      // end the session after the first step.
      ctx.sessionKept = true;
      const os::Result loaded = os::dl::Library::load("hvnsetup.dll", ctx.library);
      if (loaded == 0) {
        os::Result missing = 0;
        if (!initSession(ctx, block, missing)) return static_cast<int>(missing);
      } else {
        ctx.log("Error %d loading hvnsetup.dll: %s", static_cast<int>(loaded),
                ctx.library.loadError().c_str());
      }
      // The run takes place all the same, each of its steps failing; it cannot have done what it was asked.
      const int result = creationRun(ctx, block, Mode::Interactive);
      termSession(ctx);
      // -2 means the run stopped at its settings and is passed on as it is. Any other result gives
      // way to the load's code if the library did not load.
      return loaded != 0 && result != -2 ? static_cast<int>(loaded) : result;
    }
    case 1:
      // Only the upper limit is checked here. Numbers without a row, such as 0 or 30, pass and are
      // refused by dispatch with Exit.
      if (function > 30) {
        ctx.log("Wrong function %d called in hvnsetup.dll", function);
        return 1;
      }
      file = "hvnsetup.dll";
      break;
    case 2:
    case 3:
      if (function < 30 || function > 52) {
        ctx.log("Wrong function %d called in %s", function, library == 2 ? "hvsetup.dll" : "hvrt.dll");
        return 1;
      }
      file = library == 2 ? "hvsetup.dll" : "hvrt.dll";
      break;
    default:
      ctx.log("Wrong dll %d called", library);
      return 1;
  }
  const os::Result loaded = os::dl::Library::load(file, ctx.library);
  if (loaded != 0) return static_cast<int>(loaded);
  if (library == 1) {
    os::Result missing = 0;
    if (!initSession(ctx, block, missing)) return static_cast<int>(missing);
  }
  try {
    // For a known row dispatch ends the session itself. An unknown number is thrown before that
    // point, while row 29 ends the session before it throws and sets sessionKept, which keeps the
    // handler below from ending it twice.
    return dispatch(ctx, function, block);
  } catch (const Exit&) {
    // a refused number still ends the session this start opened
    if (library == 1 && !ctx.sessionKept) termSession(ctx);
    throw;
  }
}
}  // namespace

int runProgram(Context& ctx, const std::vector<std::string>& args) {
  try {
    return run(ctx, args);
  } catch (const Exit& e) {
    return e.code;
  }
}
}  // namespace createdb
