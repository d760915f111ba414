// Agent run: a stored agent run once on the local server, its run data and log written to the run report.
#include "hvnrt/hvragent.h"

#include <quillo/nquillo.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvsrvlog.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvunit.h"

namespace {

// Where the messages of one run go, and the report it collects; the report reaches the file in one write,
// so that the reports of runs on several threads never interleave.
struct Run {
  // Picks the target of the messages only; the report is filled the same way for both settings.
  bool toServerLog = false;
  std::string report;

  void print(const std::string& text) const {
    // fputs takes the text as it is, so a percent sign in an agent name or a path is not read as a
    // format.
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
  // The platform's text for a status, printed or logged.
  void statusText(QSTATUS status) const {
    const std::string text = hvnrt_text::statusText(status);
    if (toServerLog)
      LogQsfMessage(0, text.c_str(), "", 0);
    else
      print(text + "\n");
  }
  // The name of the failed call reaches the server log only; on stdout the status text stands
  // alone.
  void platformError(const char* call, QSTATUS status) const {
    if (toServerLog) LogQsfMessage(1, call, "", status);
    statusText(status);
  }
};

// The shared design is looked up first, the private one after any failure of that lookup. When
// both fail, the caller gets the status of the private lookup.
QSTATUS findAgent(QDBHANDLE db, const char* name, QNOTEID* id) {
  QSTATUS st = hvQIFFindDesignNote(db, name, QNOTE_CLASS_FILTER, id);
  if (st) st = hvQIFFindPrivateDesignNote(db, name, QNOTE_CLASS_FILTER, id);
  return st;
}

// Fills out with exactly length bytes; when the read fails, out keeps its old content and no
// handle is left to free.
QSTATUS readObject(QDBHANDLE db, std::uint32_t object, std::uint32_t offset, std::uint32_t length,
                   std::vector<std::uint8_t>& out) {
  QMEMHANDLE h = 0;
  QSTATUS st = qcDbObjectRead(db, object, offset, length, &h);
  if (st) return st;
  auto* p = static_cast<const std::uint8_t*>(qcMemLock(h));
  // The bytes are copied out while the handle is locked, as p means nothing once it is unlocked
  // and freed.
  out.assign(p, p + length);
  qcMemUnlock(h);
  qcMemFree(h);
  return 0;
}

// Follows the item to its object descriptor, then the object's header, its table of lengths and
// the parts behind the table. Absent or unusable run data is a line in the report and still
// returns 0; another status comes from a platform call that failed. From here on each step runs
// only while st is 0, so that a failure falls through to the close of the note.
QSTATUS reportRunData(QDBHANDLE db, QNOTEID agentId, std::string& report) {
  QNOTEHANDLE note = 0;
  QSTATUS st = QSFNoteOpen(db, agentId, 0, &note);
  if (st) return st;
  QBLOCKID item{}, value{};
  std::uint16_t type = 0;
  std::uint32_t len = 0;
  st = hvQSFItemInfo(note, "$AssistRunInfo", 0xFFFF, &item, &type, &value, &len);
  QOBJDESC desc{};
  if (!st) {
    // The descriptor starts two bytes into the value, so the value must hold those two bytes as
    // well as the stored descriptor.
    if (len < 2u + qcStoredLayoutSize(QLAYOUT_OBJDESC)) {
      report += "Invalid run data object item\n\n";
      QSFnoteClose(note);
      return 0;
    }
    auto* p = static_cast<const std::uint8_t*>(qcMemLock(value.pool)) + value.offset;
    qcStoredLayoutRead(QLAYOUT_OBJDESC, p + 2, &desc);
    qcMemUnlock(value.pool);
  }
  std::uint32_t size = 0;
  if (!st) st = qcDbObjectInfo(db, desc.objectId, desc.objectType, &size, nullptr, nullptr);
  const std::uint32_t headerSize = qcStoredLayoutSize(QLAYOUT_RUNHEADER);
  const std::uint32_t entrySize = qcStoredLayoutSize(QLAYOUT_RUNENTRY);
  const std::uint32_t infoSize = qcStoredLayoutSize(QLAYOUT_RUNINFO);
  std::vector<std::uint8_t> bytes;
  QRUNHEADER header{};
  std::vector<std::uint32_t> lengths;
  if (!st && size == 0) {
    report += "Invalid run data object item\n\n";
  } else if (!st && (st = readObject(db, desc.objectId, 0, headerSize, bytes)) == 0) {
    qcStoredLayoutRead(QLAYOUT_RUNHEADER, bytes.data(), &header);
    // The entries are read only as far as the object holds them.
    if (header.entryCount == 0 || header.entryCount > (size - headerSize) / entrySize) {
      report += "No run data entries to report; Agent never executed\n\n";
    } else if ((st = readObject(db, desc.objectId, headerSize, header.entryCount * entrySize, bytes)) == 0) {
      for (std::uint32_t i = 0; i < header.entryCount; ++i) {
        QRUNENTRY e{};
        qcStoredLayoutRead(QLAYOUT_RUNENTRY, bytes.data() + i * entrySize, &e);
        lengths.push_back(e.length);
      }
      // Index 0 exists, since a count of 0 was turned away above. Entry 0 gives the length of the
      // run information and entry 2 that of the log.
      if (lengths[0] == 0) {
        report += "No run information data to report; Agent never executed\n\n";
      } else {
        report += "Agent Run Information:\n";
        if (lengths.size() < 3 || lengths[2] == 0) {
          report += "Agent log does not exist; Never executed\n\n";
        } else {
          // The parts lie one after another behind the table. With a header of 32, three entries
          // of 8 and lengths 20, 10 and 100, they start at 56, 76 and 86.
          std::uint32_t offset = headerSize + header.entryCount * entrySize;
          QRUNINFO info{};
          if ((st = readObject(db, desc.objectId, offset, infoSize, bytes)) == 0) {
            qcStoredLayoutRead(QLAYOUT_RUNINFO, bytes.data(), &info);
            char when[81] = "";
            hvConvertTIMEDATEToText(nullptr, nullptr, &info.executed, when, sizeof when, nullptr);
            report += formatText("TimeDate of Execution: %s\n", when);
            report += formatText("Documents Processed By Formula: %ld\n",
                                 static_cast<long>(info.documentsProcessed));
            report += formatText("Exit Code: %ld\n\n", static_cast<long>(info.exitCode));
            // The step is the length in the table, not infoSize, because the next part starts
            // where the table says this one ends.
            offset += lengths[0];
            for (std::uint32_t part = 1; part < lengths.size(); ++part) {
              if (lengths[part] == 0) continue;
              // A failed read ends the loop but not the cleanup: st keeps the status, and the note
              // is still closed before it is returned.
              if ((st = readObject(db, desc.objectId, offset, lengths[part], bytes)) != 0) break;
              offset += lengths[part];
              if (part != 2) continue;
              // The last byte of the part is left out of the text. An empty part was skipped
              // above, so size() - 1 cannot wrap round.
              const std::string_view log(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
              report += "Agent Log <Start>:\n" + hvnrt_text::nativeText(log) + "\nAgent Log <End>:\n";
            }
          }
        }
      }
    }
  }
  QSFnoteClose(note);
  return st;
}

// Returns the status of finding, opening or running the agent. The caller keeps ownership of db,
// which must stay open until the run data has been read.
QSTATUS RunQuilloAgent(QDBHANDLE db, const char* name, Run& run) {
  QNOTEID id = 0;
  QHANDLE agent = 0, context = 0;
  QSTATUS st = findAgent(db, name, &id);
  if (st) {
    run.platformError("QIFFindDesignNote", st);
  } else if ((st = AgentOpen(db, id, &agent)) != 0) {
    run.platformError("AgentOpen", st);
  }
  if (st) {
    // Both failures above end here, before there is a run context or an open agent to release.
    run.report += formatText("error when open Agent %s error code %d\n", name, static_cast<int>(st));
    return st;
  }
  if ((st = AgentCreateRunContext(agent, nullptr, 0, &context)) != 0) {
    run.platformError("AgentCreateRunContext", st);
    run.report +=
        formatText("error when SetRunContext of agent %s error code %d\n", name, static_cast<int>(st));
  } else if ((st = qcAgentRun(agent, context, 0, 0)) != 0) {
    run.statusText(st);
    run.report += formatText("error when excute Agent %s error code %d\n", name, static_cast<int>(st));
  } else {
    run.report += formatText("Successfully ran agent '%s'.\n", name);
    // The result is compared but not stored in st: an agent that ran stays a success when its run
    // data cannot be read, and only the second line is missing from the report.
    if (reportRunData(db, id, run.report) == 0)
      run.report += formatText("Successfully read run data for agent '%s'.\n", name);
  }
  qcAgentClose(agent);
  // The context is still 0 when its creation failed, while the agent is open on every path that
  // gets here.
  if (context) qcAgentRunContextFree(context);
  return st;
}

}  // namespace

// Null arguments count as empty texts. The return value is the status cut to 16 bits, 0 for a
// completed run.
HVNRT_C std::uint16_t HVRunAgent(const char* dbPath, const char* agentName, const char* reportDirectory,
                                 int toServerLog) {
  HV_GUARD_BEGIN
  Run run;
  run.toServerLog = toServerLog != 0;
  const char* path = dbPath ? dbPath : "";
  const char* name = agentName ? agentName : "";
  QDBHANDLE db = 0;
  if (QSTATUS st = hvQSFDbOpen(path, &db)) {
    // The catalogue text is filled by hand: a path is data, never a format.
    std::string text = GetStringPtr(309);
    // Only the first %s is replaced; a catalogue text without one is shown unchanged.
    if (std::size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, path);
    if (run.toServerLog)
      LogQsfMessage(0, text.c_str(), "", 0);
    else
      run.print(text + "\n");
    // A database that does not open ends the call before the report file is touched, so this
    // failure shows only in the log or on stdout.
    return static_cast<std::uint16_t>(st);
  }
  QSTATUS st = RunQuilloAgent(db, name, run);
  qcDbClose(db);
  if (st == 0) {
    if (!run.toServerLog) run.print(formatText("Agent %s execution completed in database %s.\n", name, path));
    run.report += formatText("Agent %s execution completed in database %s.\n\n\n", name, path);
  } else {
    if (!run.toServerLog)
      run.print(formatText("Agent %s execution stopped in database %s with error code %d.\n", name, path,
                           static_cast<int>(st)));
    run.report += formatText("Agent %s execution stopped in database %s with error code.\n\n\n", name, path);
  }
  std::string dir = reportDirectory ? reportDirectory : "";
  // Without a directory the name is relative, and the file lands in the current directory.
  hvAppendLogLine(dir.empty() ? std::string("hvrunagt.log") : dir + "/hvrunagt.log", run.report);
  return static_cast<std::uint16_t>(st);
  HV_GUARD_END
}
