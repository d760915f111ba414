// The function table: each row looks its export up by name when it runs, calls it with the block's strings
// and hands the result back in HV64.INI and the log as the setup engine's scripts expect.
#include <cstdint>
#include <cstring>
#include <string>

#include "createdb/createdb.h"
#include "os/env.h"
#include "os/text.h"

namespace createdb {
namespace {

// One dispatched call: the block, the lookups' error and the dispatcher's error-text buffer.
struct Call {
  Context& ctx;
  Block& b;
  // Stays -1 for a row that finds its export but has no result to report, as rows 2 and 12, which
  // only look the name up.
  int result = -1;
  // Once set it stays set, even if a later lookup of the same row succeeds, and dispatch lets it
  // replace the result.
  os::Result lookupError = 0;
  char error[kSlot] = "";

  const char* s(std::size_t n) { return b.s(n); }
  int num(std::size_t n) { return number(b.s(n)); }
  // The export, or null with the lookup's code recorded.
  template <class Fn>
  Fn* get(const char* name) {
    // The type given for Fn is not checked against the export. It must match the library's
    // declaration exactly, including the width of the result, because the pointer is simply cast.
    void* p = ctx.library.loaded() ? ctx.library.symbol(name) : nullptr;
    if (!p) {
      // The last error is used only when a library is loaded; otherwise it could stem from
      // something else. The fallback keeps the code from being 0, which would read as a successful
      // lookup.
      lookupError = ctx.library.loaded() && os::err::last() ? os::err::last() : os::err::kSymbolNotFound;
      return nullptr;
    }
    return reinterpret_cast<Fn*>(p);
  }
  // For rows that ignore a failed write or answer it with a plain -1. Rows that report the write's
  // own code use writeCode.
  bool write(const char* section, const char* key, const char* value) {
    return ctx.write(section, key, value) == 0;
  }
  // The write's own code, as rows 3, 9 to 11 report a failed write.
  os::Result writeCode(const char* section, const char* key, const char* value) {
    return ctx.write(section, key, value);
  }
};

int s16(std::uint16_t v) {
  // Keeps the low 16 bits and their sign: 0xFFFF becomes -1, while 2051 stays 2051, which the
  // creation run compares with.
  return static_cast<std::int16_t>(v);
}
int s8(int v) {
  // Keeps the low 8 bits and their sign: 255 becomes -1, 1 stays 1, and only the lowest byte of a
  // larger value counts.
  return static_cast<std::int8_t>(v);
}

// Row 9 and 10: the administrator's entries.
void aclResult(Call& c, const char* section, int r, const std::string& success) {
  c.result = r;
  if (r == 0) {
    c.ctx.log("%s", success.c_str());
    c.write(section, "ErrorMsg", "Success");
    return;
  }
  c.ctx.log("Error %s calling function %s of hvnsetup.dll", c.error, section);
  // The export's error stands as the result as long as its text could be written. If the write
  // fails too, the write's code replaces it.
  if (const os::Result w = c.writeCode(section, "ErrorMsg", c.error)) c.result = static_cast<int>(w);
}

// Rows 33 to 36 name the partition to work for in S5.
void partitionFromS5(Call& c) {
  // An empty S5 leaves the variable as it was, so the partition already in the environment stays
  // in force.
  if (*c.s(5)) os::env::set("HVQUILLOPARTITION", c.s(5));
}

// Rows 34 and 35: the partition of S5 recorded, then the component of S4 (false when SetSolution is missing).
bool recordedPartitionAndSolution(Call& c) {
  if (*c.s(5)) {
    partitionFromS5(c);
    c.write("SetParamInt", "Partition: ", c.s(5));
  }
  // Looked up after the partition is set, so SetSolution and the parameter call that follows both
  // run with the new partition in the environment.
  auto* solution = c.get<void(int, int)>("SetSolution");
  if (!solution) return false;
  solution(c.num(4), 1);
  return true;
}

using Row = void (*)(Call&);
struct Entry {
  int number;
  Row run;
};

// The numbers are what command lines and the creation run use, so a row must keep its number; its
// place in the table does not matter. There is no row 30, and dispatch refuses it like any unknown
// number. Inside a row, a missing export is recorded by get, so a row just returns when it gets
// null.
const Entry kRows[] = {
    {1,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, char*)>("GetServerName")) {
         char out[kSlot] = "";
         c.result = f(c.s(1), out);
         // The answer reaches the scripts only through HV64.INI, so a failed write makes the row
         // fail even though the name was found.
         if (!c.write("GetServerName", "SERVER", out)) c.result = -1;
       }
     }},
    {2, [](Call& c) { c.get<int(const char*)>("GetServerName2"); }},
    {3,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, char*)>("GetQuilloUserName")) {
         char out[kSlot] = "";
         c.result = f(c.s(1), out);
         if (const os::Result w = c.writeCode("GetQuilloUserName", "USER", out))
           c.result = static_cast<int>(w);
       }
     }},
    {4,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*)>("CallGetServerList")) c.result = f(c.s(1), c.s(2));
     }},
    {5,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*, const char*, char*)>("CreateDBCopy"))
         c.result = f(c.s(1), c.s(2), c.s(3), c.b.s(4));
     }},
    {6,
     [](Call& c) {
       auto* f = c.get<std::uint16_t(const char*, const char*, const char*, const char*, char*, int)>(
           "CreateNewReplica");
       if (!f) return;
       // S1 is not passed on here. The export returns 16 bits without sign, and s16 restores
       // negative codes.
       c.result = s16(f(c.s(2), c.s(3), c.s(4), c.s(5), c.error, 1));
       if (c.result != 0) {
         c.write("CreateNewReplica", "ERROR", c.error);
         c.ctx.log("%s", c.error);
         // Leaves a key with the source's name in this section, so each failed replication has its
         // own entry, while the ERROR key above holds only the latest text.
         c.write("NOT_REPLICATED", c.s(2), "0");
       } else {
         c.ctx.log("Successfully replicated %s from %s", c.s(2), c.s(4));
       }
     }},
    {7,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*, char*)>("CreateNewReplicaID")) {
         c.result = f(c.s(1), c.s(2), c.error);
         if (c.result != 0) c.write("CreateNewReplicaId", "ERROR", c.error);
         c.ctx.log("%s", c.error);
       }
     }},
    {8,
     [](Call& c) {
       if (auto* f = c.get<int(const char*)>("GetQuilloVersion")) {
         // The version is both the row's result and the text written, so a result other than 0 is
         // no failure here.
         c.result = f(c.s(1));
         c.write("GetQuilloVersion", "VERSION", std::to_string(c.result).c_str());
       }
     }},
    {9,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*, const char*, char*)>("AddAdminToACL"))
         aclResult(c, "AddAdminToACL", f(c.s(1), c.s(2), c.s(3), c.error),
                   std::string("Successfully added ") + c.s(3) + " to ACL for " + c.s(2));
     }},
    {10,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*, const char*, int, char*)>("AddAdminToACLEx"))
         aclResult(c, "AddAdminToACLEx", f(c.s(1), c.s(2), c.s(3), c.num(4), c.error),
                   std::string("Successfully added ") + c.s(3) + " to ACLEx for " + c.s(2) + " with ACCESS " +
                       c.s(4));
     }},
    {11,
     [](Call& c) {
       auto* f = c.get<int(const char*, const char*, const char*, char*)>("RemoveAdminFromACL");
       if (!f) return;
       c.result = f(c.s(1), c.s(2), c.s(3), c.error);
       if (c.result == 0) {
         c.ctx.log("RemoveAdminFromACLAddr %s from %s: success", c.s(3), c.s(2));
         c.write("RemoveAdminToACL", "ErrorMsg", "Success");
       } else {
         c.ctx.log("RemoveAdminFromACLAddr %s from %s: failed", c.s(3), c.s(2));
         // A successful write keeps the export's own code. Only when the error text cannot be
         // stored does the write's code take its place.
         if (const os::Result w = c.writeCode("RemoveAdminFromACL", "ErrorMsg", c.error))
           c.result = static_cast<int>(w);
       }
     }},
    {12, [](Call& c) { c.get<int(const char*, const char*, const char*)>("AddEmailAddressToAnzReports"); }},
    {13,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*, char*)>("AbbrevQuilloName")) {
         char out[kSlot] = "";
         c.result = f(c.s(1), c.s(2), out);
         c.write("AbbrevQuilloName", "NAME", out);
       }
     }},
    {14,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*, char*)>("ExpandQuilloName")) {
         char out[kSlot] = "";
         c.result = f(c.s(1), c.s(2), out);
         c.write("ExpandQuilloName", "NAME", out);
       }
     }},
    {15,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*)>("MakeServerAdminItself"))
         c.result = f(c.s(1), c.s(2));
     }},
    {16,
     [](Call& c) {
       auto* f = c.get<int(const char*, const char*, const char*, const char*, int)>("CreateDBFromTemplate");
       if (!f) return;
       c.result = f(c.s(1), c.s(2), c.s(3), c.s(4), c.num(5));
       if (c.result != 0)
         c.ctx.log("CreateDBFromTemplate %s from %s failed: %d", c.s(3), c.s(2), c.result);
       else
         c.ctx.log("CreateDBFromTemplate %s from %s succeeded", c.s(3), c.s(2));
     }},
    {17,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*, char*)>("ClearDBDesignTemplate"))
         c.result = f(c.s(2), c.s(3), c.b.s(4));
     }},
    {18,
     [](Call& c) {
       // dispatch ends the session after this row, unless the run keeps it open.
       if (auto* f = c.get<int(const char*, char*)>("InitQuilloIni")) c.result = f(c.s(1), c.error);
     }},
    {19,
     [](Call& c) {
       if (auto* f = c.get<int()>("IsServerRunning")) c.result = f();
     }},
    {20,
     [](Call& c) {
       if (auto* f = c.get<void()>("TermQuilloIni")) {
         f();
         c.result = 0;
       }
     }},
    {21,
     [](Call& c) {
       auto* f = c.get<int(const char*, const char*, const char*, const char*, const char*, int, char*)>(
           "ModifyTriggers");
       if (!f) return;
       c.result = f(c.s(1), c.s(2), c.s(3), c.s(4), c.s(5), c.num(6), c.error);
       // Positive results are folded into 1, so 7 and 300 both leave the row as 1, and the text
       // tells them apart.
       if (c.result > 0) {
         c.result = 1;
         c.write("ModifyTriggers", "ErrMsg", c.error);
       } else {
         c.write("ModifyTriggers", "ErrMsg", "Success");
       }
     }},
    {22,
     [](Call& c) {
       if (auto* f =
               c.get<std::uint16_t(const char*, const char*, int, const char*)>("RefreshDatabaseDesign"))
         c.result = s16(f(c.s(2), c.s(3), c.num(4), c.s(5)));
     }},
    {23,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*)>("UpdateAboutAndUsingPages"))
         c.result = s16(static_cast<std::uint16_t>(f(c.s(2), c.s(3))));
     }},
    {24,
     [](Call& c) {
       auto* f = c.get<std::uint16_t(const char*, const char*, int)>("ReplaceDesignTemplate");
       if (!f) return;
       c.result = s16(f(c.s(2), c.s(3), c.num(4)));
       if (c.result == 0)
         c.ctx.log("Successfully replaced design for %s with %s", c.s(2), c.s(3));
       else
         c.ctx.log("Error calling function %s of hvnsetup.dll", "ReplaceDesignTemplate");
     }},
    {25,
     [](Call& c) {
       if (auto* f = c.get<std::uint16_t(const char*, const char*)>("ConvertAnalyzerDb"))
         c.result = s16(f(c.s(1), c.s(2)));
     }},
    {26,
     [](Call& c) {
       if (auto* f = c.get<int(const char*)>("AddServerEventDescDocs"))
         c.result = s16(static_cast<std::uint16_t>(f(c.s(2))));
     }},
    {27,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*)>("CopyACL"))
         c.result = s16(static_cast<std::uint16_t>(f(c.s(2), c.s(3))));
     }},
    {28,
     [](Call& c) {
       auto* f = c.get<int(const char*, const char*, char*)>("ChangeInheritsFromTemplateName");
       if (!f) return;
       c.result = s16(static_cast<std::uint16_t>(f(c.s(2), c.s(3), c.error)));
       if (c.result != 0) {
         c.ctx.log("%s", c.error);
         if (!c.write("ChangeInheritsFromTemplateName", "ErrorMsg", c.error)) c.result = -1;
       }
     }},
    {29,
     [](Call& c) {
       // The creation run calls dispatch again for each of its steps. The flag must be set before
       // it starts, or the first step would end the session for all the others.
       c.ctx.sessionKept = true;
       const int result = creationRun(c.ctx, c.b, Mode::Silent);
       if (auto* term = reinterpret_cast<void (*)()>(
               c.ctx.library.loaded() ? c.ctx.library.symbol("TermQuilloIni") : nullptr))
         term();
       // Leaves dispatch by exception, so neither the lookup error nor the closing step there
       // applies. runProgram turns the code into the program's result. The session has been ended
       // just above, since nobody does it after this.
       throw Exit{result};
     }},
    {31,
     [](Call& c) {
       if (auto* f = c.get<int(std::uint32_t)>("SetDefaultPartition"))
         c.result = s8(f(static_cast<std::uint32_t>(c.num(1))));
     }},
    {32,
     [](Call& c) {
       partitionFromS5(c);
       if (auto* f = c.get<void(int, int)>("SetSolution")) {
         // The second argument is reduced to 1 or 0, so any nonzero number in S2 counts as 1.
         f(c.num(1), c.num(2) != 0);
         // SetSolution returns nothing; 0 only says that it was found and called.
         c.result = 0;
       }
     }},
    {33,
     [](Call& c) {
       partitionFromS5(c);
       auto* solution = c.get<void(int, int)>("SetSolution");
       if (!solution) return;
       // The component of S4 must be chosen before the parameter call, which has no argument for
       // it.
       solution(c.num(4), 1);
       auto* f = c.get<int(const char*, const char*, const char*)>("SetParamString");
       if (!f) return;
       c.result = s8(f(c.s(1), c.s(2), c.s(3)));
       // The scripts read back the section argument under the value's name.
       if (!c.write("SetParamString", c.s(1), c.s(3))) c.result = -1;
     }},
    {34,
     [](Call& c) {
       if (!recordedPartitionAndSolution(c)) return;
       auto* f = c.get<int(const char*, char*, const char*)>("GetParamString");
       if (!f) return;
       char out[kSlot] = "";
       c.result = s8(f(c.s(1), out, c.s(3)));
       // Written whatever the export returned, so after a failure the key holds what the export
       // left in the buffer, at least the empty text it began with.
       if (!c.write("GetParamString", c.s(1), out)) c.result = -1;
     }},
    {35,
     [](Call& c) {
       if (!recordedPartitionAndSolution(c)) return;
       auto* f = c.get<int(const char*, int, const char*)>("SetParamInt");
       if (!f) return;
       c.result = s8(f(c.s(1), c.num(2), c.s(3)));
       // S2 is written as the text it came as, not as the number passed to the export: "007" sets
       // 7 but is recorded as "007".
       if (!c.write("SetParamInt", c.s(1), c.s(2))) c.result = -1;
     }},
    {36,
     [](Call& c) {
       auto* solution = c.get<void(int, int)>("SetSolution");
       if (!solution) return;
       solution(c.num(4), 1);
       partitionFromS5(c);
       auto* f = c.get<int(const char*, int*, const char*)>("GetParamInt");
       if (!f) return;
       // Starts at 0, so a call that does not fill it in records "0".
       int value = 0;
       c.result = s8(f(c.s(1), &value, c.s(3)));
       if (!c.write("GetParamInt", c.s(1), std::to_string(value).c_str())) c.result = -1;
     }},
    {37,
     [](Call& c) {
       if (auto* f = c.get<std::uint32_t()>("GetNumberOfPartitions")) c.result = static_cast<int>(f());
     }},
    {38,
     [](Call& c) {
       if (auto* f = c.get<int(std::uint32_t)>("SetNumberOfPartitions"))
         c.result = s8(f(static_cast<std::uint32_t>(c.num(1))));
     }},
    {39,
     [](Call& c) {
       if (auto* f = c.get<int(const char*)>("GetServiceList")) c.result = f(c.s(1));
     }},
    {40,
     [](Call& c) {
       auto* alloc = c.get<void*(int)>("AllocMem");
       if (!alloc) return;
       const int size = c.num(3);
       // One byte more than S3 names. A negative size, or one whose sum would overflow, gives a
       // null buffer, for which the export returns 0. With S3 = "64", 65 bytes are taken and 64 is
       // passed as the size.
       char* buffer = size >= 0 && size < INT32_MAX ? static_cast<char*>(alloc(size + 1)) : nullptr;
       if (auto* f = c.get<int(char*, char*, std::uint32_t*)>("GetNameOfQuilloService")) {
         std::uint32_t inOut = size >= 0 ? static_cast<std::uint32_t>(size) : 0;
         c.result = f(c.b.s(1), buffer, &inOut);
         // Also written when the name did not fit or no service was found. AllocMem clears the
         // block, so the text is empty unless the export wrote to it.
         if (buffer && !c.write("QuilloServiceName", "ServiceName", buffer)) c.result = -1;
       }
       // Must come after the write, which still reads the buffer. The block goes back through the
       // library's own FreeMem because the library allocated it.
       if (auto* release = c.get<void(void*)>("FreeMem")) release(buffer);
     }},
    {41,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*, const char*, int, int)>("InstallNTService"))
         c.result = f(c.s(1), c.s(2), c.s(3), c.num(4), c.num(5));
     }},
    {42, nullptr},  // returns its result at once: see dispatch
    {43,
     [](Call& c) {
       if (auto* f = c.get<int(const char*)>("IsServiceRunning")) c.result = f(c.s(1));
     }},
    {44,
     [](Call& c) {
       if (auto* f = c.get<int(const char*)>("ServiceStart")) c.result = f(c.s(1));
     }},
    {45,
     [](Call& c) {
       if (auto* f = c.get<int(const char*)>("ServiceStop")) c.result = f(c.s(1));
     }},
    {46,
     [](Call& c) {
       if (auto* f = c.get<int(const char*)>("RemoveService")) {
         f(c.s(1));
         // The export's return value is dropped and its last error code taken instead. Nothing may
         // be called between the two lines, since another call could change that code.
         c.result = static_cast<int>(os::err::last());
       }
     }},
    {47,
     [](Call& c) {
       auto* alloc = c.get<void*(int)>("AllocMem");
       if (!alloc) return;
       void* block = alloc(c.num(1));
       // Read before FreeMem runs, because every export of the library sets the last error code
       // anew.
       c.result = static_cast<int>(os::err::last());
       // The block is of no use to the caller; it goes back at once rather than being leaked.
       if (auto* release = c.get<void(void*)>("FreeMem")) release(block);
       // A missing FreeMem would otherwise replace the code of the allocation, which is what this
       // row reports.
       c.lookupError = 0;
     }},
    {48,
     [](Call& c) {
       // No command line can carry a block: there is nothing to free.
       if (auto* release = c.get<void(void*)>("FreeMem")) {
         release(nullptr);
         c.result = 0;
       }
     }},
    {49,
     [](Call& c) {
       auto* f = c.get<int(const char*, char*)>("StringCat");
       if (!f) return;
       // The target slot may be full already: the join goes into a buffer with room for both.
       char target[2 * kSlot];
       // S2 and S1 each fit in a slot with their NUL, so the joined text fits in two slots. The
       // joined text is not stored anywhere; the row returns only the export's result.
       os::text::copyTo(target, sizeof target, c.s(2));
       c.result = s8(f(c.s(1), target));
     }},
    {50,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*, char*, char*, int)>("SelectSingleStringItem")) {
         // The output is a slot of the block, whatever size the script names.
         const int size = c.num(5) < static_cast<int>(kSlot) ? c.num(5) : static_cast<int>(kSlot);
         // The export overwrites the commas in S3 and puts the choice into S4, so both are passed
         // as writable slots. The choice stays in the block and is not written to HV64.INI.
         c.result = s8(f(c.s(1), c.s(2), c.b.s(3), c.b.s(4), size));
       }
     }},
    {51,
     [](Call& c) {
       if (auto* f = c.get<int(char*, char*)>("GetHostName")) c.result = f(c.b.s(1), c.b.s(2));
     }},
    {52,
     [](Call& c) {
       if (auto* f = c.get<int(const char*, const char*)>("SetEnvironmentString"))
         c.result = f(c.s(1), c.s(2));
     }},
};

// A linear search; the first row with the number wins, so a number must not be used twice.
const Entry* row(int number) {
  for (const auto& e : kRows)
    if (e.number == number) return &e;
  return nullptr;
}
}  // namespace

// Runs one row and settles its result. The order matters: the number is checked, the row runs, a
// failed lookup overrides what the row returned, and then the session is ended unless it is to be
// kept. The creation run comes through here for each of its steps.
int dispatch(Context& ctx, int function, Block& block) {
  const Entry* e = row(function);
  if (!e) {
    ctx.log("Wrong function %d called", function);
    // Thrown rather than returned, so an unknown number ends the whole program with 1 and cannot
    // be mistaken for a result of 1 from an export.
    throw Exit{1};
  }
  Call c{ctx, block};
  if (function == 42) {
    auto* f = c.get<int(const char*)>("IsService");
    // Returns before the lookup error is applied, so a missing export gives -1 here and not the
    // lookup's code. The answers 1 and 0 pass through unchanged.
    return f ? f(c.s(1)) : -1;
  }
  e->run(c);
  // A missing export outranks the row's own result, also when only a secondary export such as
  // FreeMem was missing.
  if (c.lookupError != 0) c.result = static_cast<int>(c.lookupError);
  if (!ctx.sessionKept && ctx.library.loaded()) {
    // Looked up directly and not through get: a library without this export has no session to end,
    // and that must not turn the row's result into an error.
    if (auto* term = reinterpret_cast<void (*)()>(ctx.library.symbol("TermQuilloIni"))) term();
  }
  return c.result;
}
}  // namespace createdb
