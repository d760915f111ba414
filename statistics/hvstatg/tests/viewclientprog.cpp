// A client of another server's database, as a user's program opens a view there:
//   hvstatg_viewclientprog <ini> <server!!path> <steps>
// steps, one letter each, run in order on the database: 'o' opens it once more (the first open is always
// made), 'v' opens and closes the note of the view named by the next argument, 'c' closes the newest open
// (the rest close at the end). Exit 0 when every step held, else the number of the step that failed.
#include <quillo/nquillo.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  if (qcRuntimeInit(argv[1]) != 0) return 101;
  std::vector<QDBHANDLE> open;
  int result = 0;
  QDBHANDLE db = 0;
  if (QSFDbOpen(argv[2], &db) != 0) {
    result = 102;
  } else {
    open.push_back(db);
    const std::string steps = argv[3];
    int next = 4;
    for (std::size_t i = 0; i < steps.size() && result == 0; ++i) {
      const int step = static_cast<int>(i) + 1;
      if (steps[i] == 'o') {
        QDBHANDLE more = 0;
        if (QSFDbOpen(argv[2], &more) != 0)
          result = step;
        else
          open.push_back(more);
      } else if (steps[i] == 'v') {
        QNOTEID view = 0;
        QNOTEHANDLE note = 0;
        if (next >= argc || QIFFindView(open.back(), argv[next++], &view) != 0 ||
            QSFNoteOpen(open.back(), view, 0, &note) != 0)
          result = step;
        else
          QSFnoteClose(note);
      } else if (steps[i] == 'c' && !open.empty()) {
        qcDbClose(open.back());
        open.pop_back();
      }
    }
  }
  while (!open.empty()) {
    qcDbClose(open.back());
    open.pop_back();
  }
  qcRuntimeTerm();
  return result;
}
