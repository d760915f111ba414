// How the agent finds its documents: a full search by the formula of a document kind, and the walk over
// the ids of the documents that changed since the last refresh, deleted ones told apart from changed ones.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <string>

struct SearchContext;

// The note a reader works on: the context's open note, which the reader takes over, else the note opened by
// its id; 0 after the failed open is logged (kind 1, label, status, then the status text).
QNOTEHANDLE TakeContextNote(SearchContext* context, QNOTEID noteId, const char* label);

// Document kinds.
enum DocumentKind : std::int16_t { kCommandDocuments = 1, kTriggerDocuments = 2, kParameterDocuments = 3 };

// Handed to the readers of each document kind.
struct SearchContext {
  QDBHANDLE db = 0;
  QNOTEHANDLE note = 0;  // an open note the reader takes over and closes; 0: open it by id
  std::int32_t slot = 0;
  std::int16_t kind = 0;
  std::int32_t value1 = 0;
  std::int32_t value2 = 0;
  char text[301] = "";
};

typedef QSTATUS (*DocumentReader)(SearchContext* context, QNOTEID noteId);

// The selection formula of a document kind.
std::string DocumentFormula(std::int16_t kind);
// Opens name below the monitor database directory (the bare name next), searches it for the documents of
// the kind and hands each to reader; the search's end time goes to until when given. 0, or the failing
// status.
QSTATUS GetDataNote(const std::string& name, std::int16_t kind, DocumentReader reader, std::int32_t value1,
                    std::int32_t value2, const char* text, TIMEDATE* until = nullptr, std::int32_t slot = 0);
// Opens name below the monitor database directory, the bare name next, as GetDataNote does (with its logs
// of a failure); 0 and the handle, or the failing status.
QSTATUS OpenMonitored(const std::string& name, QDBHANDLE* db);
// GetDataNote's search of a database already open.
QSTATUS GetDataNoteOf(QDBHANDLE db, std::int16_t kind, DocumentReader reader, TIMEDATE* until,
                      std::int32_t slot);
QSTATUS FindDocuments(QDBHANDLE db, SearchContext* context, const std::string& formula, const char* title,
                      DocumentReader reader, TIMEDATE* until);
// Walks the changed ids of one database with the context (database, slot, kind) and frees the table.
void GetModifiedDataNote(QHANDLE table, QDBHANDLE db, std::int32_t slot, std::int16_t kind);
QSTATUS DetermineNoteType(SearchContext* context, QNOTEID noteId);

// The readers and removers of each kind, set by the caches (the command, trigger and parameter units).
struct DocumentHandlers {
  DocumentReader readCommand = nullptr;
  DocumentReader readTrigger = nullptr;
  DocumentReader readParameters = nullptr;
  void (*removeTrigger)(QNOTEID noteId, std::int32_t slot) = nullptr;
  void (*removeCommand)(QNOTEID noteId) = nullptr;
};
DocumentHandlers& documentHandlers();

// True when the form names a trigger kind (without regard to case).
bool IsTriggerForm(const char* form);
// True when the form names a command kind.
bool IsCommandForm(const char* form);
