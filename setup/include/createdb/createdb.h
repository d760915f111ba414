// The database creation program HVCreateDB64: one setup function of hvnsetup, hvsetup or hvrt called by
// number, or the creation run of the suite's databases, driven by HV64.INI in the working directory. The
// libraries are loaded by name and every export is looked up at the moment it is called.
//
//   createdb::Context ctx("/setup/work");               // HV64.INI and HVCreateDB64.log live here
//   int code = createdb::runProgram(ctx, {"2", "49", "a", "b"});   // library 2, function 49
//
// Results reach the caller in HV64.INI and in the exit code; the program writes nothing to the console.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/dl.h"
#include "os/err.h"

namespace createdb {
// One string of the argument block: 521 characters and the NUL.
inline constexpr std::size_t kSlot = 522;
inline constexpr std::size_t kMaxText = kSlot - 1;

// The argument block, S1 first. A slot beyond those given reads as an empty text (and is made on demand,
// so that a row may write into it).
class Block {
 public:
  Block() = default;
  explicit Block(std::size_t slots) : slots_(slots) {}
  char* s(std::size_t n);                          // n from 1
  void set(std::size_t n, std::string_view text);  // cut to kMaxText
  std::size_t size() const { return slots_.size(); }

 private:
  std::vector<std::array<char, kSlot>> slots_;
};

// Thrown to end the program with a code (a refused number, the silent run's end).
struct Exit {
  int code;
};

// Leading blanks and a sign, then digits up to the first non-digit; 0 without digits (clamped to int).
int number(const char* text);

class Context {
 public:
  explicit Context(std::string workDir);
  const std::string& workDir() const { return dir_; }
  const std::string& iniPath() const { return ini_; }
  // One line appended to HVCreateDB64.log (opened and closed for each line; a line that cannot be written
  // is dropped).
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // HV64.INI: a key's value as the private-profile read gives it (the default when absent, at most size - 1
  // characters), and a key written: 0 or the code of the failed write.
  std::string read(std::string_view section, std::string_view key, const char* defaultText,
                   std::size_t size = kSlot);
  os::Result write(std::string_view section, const char* key, const char* value);
  std::vector<std::pair<std::string, std::string>> readSection(std::string_view section);

  os::dl::Library library;   // the library of this run (not loaded: every lookup fails)
  bool sessionKept = false;  // the creation run keeps the groupware session across its calls

 private:
  std::string dir_, ini_, logPath_;
};

// One function of the loaded library by number, with the block's strings; its result. Refused numbers
// throw Exit{1}.
int dispatch(Context&, int function, Block&);

enum class Mode { Interactive, Silent };
// The creation run over the suite's databases; its result (-2 without the suite's data directory).
int creationRun(Context&, Block& commandLine, Mode);

// The whole program after its name: library number, function number, strings. Its exit code.
int runProgram(Context&, const std::vector<std::string>& args);
}  // namespace createdb
