// A server task for the API monitor's tests. Told "work" it makes one of each kind of call the tests look
// for in the records (a database open, a note created, saved, read, a view opened, a full-text search, an
// open on behalf of another user); told "burst <n>" it opens and closes a document n times. After each
// command its status line reads "Done <count>".
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <quillo/qnet.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr const char* kWork = "apimn/work.qsf";

QNOTEID gDocument = 0;

void work() {
  QDBHANDLE db = 0;
  if (QSFDbOpen(kWork, &db) != 0) return;
  QNOTEHANDLE n = 0;
  if (QSFNoteCreate(db, &n) == 0) {
    QSFItemSetText(n, "Form", "Memo", 0xFFFF);
    QSFItemSetText(n, "Subject", "hello from the task", 0xFFFF);
    QSFNoteUpdate(n, 0);
    qcNoteHeaderGet(n, QHDR_ID, &gDocument);
    QSFnoteClose(n);
  }
  if (QSFNoteOpen(db, gDocument, 0, &n) == 0) {
    char subject[64];
    QSFItemGetText(n, "Subject", subject, sizeof subject);
    QSFnoteClose(n);
  }
  QNOTEID view = 0;
  if (QIFFindView(db, "bysubject", &view) == 0 && QSFNoteOpen(db, view, 0, &n) == 0) QSFnoteClose(n);
  QHANDLE table = 0;
  if (IDCreateTable(sizeof(QNOTEID), &table) == 0) {
    std::uint32_t found = 0;
    QSFFTSearch(db, nullptr, 0, "hello", 0, 0, table, &found);
    qcMemFree(table);
  }
  QHANDLE names = 0;
  if (qcNamesListCreate("CN=Carol Clark/O=Test", &names) == 0) {
    QDBHANDLE carol = 0;
    if (QSFDbOpenExtended(kWork, 0, names, nullptr, &carol, nullptr, nullptr) == 0) QSFDbClose(carol);
    qcMemFree(names);
  }
  QSFDbClose(db);
}

void burst(long count) {
  QDBHANDLE db = 0;
  if (QSFDbOpen(kWork, &db) != 0) return;
  for (long i = 0; i < count; ++i) {
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(db, gDocument, 0, &n) == 0) QSFnoteClose(n);
  }
  QSFDbClose(db);
}
}  // namespace

int main() {
  if (qcRuntimeInit(nullptr) != 0) return 3;
  QHANDLE line = AddInCreateStatusLine("ApiMnTask");
  AddInSetStatusLine(line, "Idle");
  int done = 0;
  for (;;) {
    bool stop = qcTaskIdle();
    char cmd[256];
    while (qcTaskGetCommand(cmd, sizeof cmd)) {
      if (std::strcmp(cmd, "work") == 0)
        work();
      else if (std::strncmp(cmd, "burst ", 6) == 0)
        burst(std::strtol(cmd + 6, nullptr, 10));
      AddInSetStatusLine(line, ("Done " + std::to_string(++done)).c_str());
    }
    if (stop) break;
  }
  qcRuntimeTerm();
  return 0;
}
