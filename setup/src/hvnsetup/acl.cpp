// Access lists of an installation's databases: names granted a level, an entry removed, a list copied, and
// the server made an administrator in its own Server document.
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>
#include <quillo/qnames.h>

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hvnsetup/setupcore.h"
#include "os/text.h"

using namespace hvnsetup;
using quillo::DbHandle;
using quillo::MemHandle;
using quillo::NoteHandle;

namespace {

// Bits 0 and 5 of the first byte: what every entry written here is given.
constexpr std::uint8_t kPrivileges[ACL_PRIVILEGES_SIZE] = {0x21};
// Passed when an existing entry is updated: level, privileges and flags are replaced, while the
// name is left alone, which is why the new name is given as an empty text there.
constexpr std::uint16_t kUpdateWhat = ACL_UPDATE_LEVEL | ACL_UPDATE_PRIVILEGES | ACL_UPDATE_FLAGS;  // 14
// Longer lists of names are cut here before they are split, so a name that crosses the limit is
// taken in its shortened form.
constexpr std::size_t kNamesRead = 1023;
// Set once this process has found the server's own Server document; never cleared.
bool g_serverDocFound = false;

// Falls back to the name as given when it cannot be made canonical, so that one odd name does not
// stop the rest of a list.
std::string canonicalOr(const std::string& name) {
  char canon[256] = "";
  if (DNCanonicalize(0, nullptr, name.c_str(), canon, sizeof canon, nullptr) != 0) return name;
  return canon;
}

// The database and its access list, both closed with the owner.
struct OpenAcl {
  // Declared before the list so that the list is released first and the database after it.
  DbHandle db;
  MemHandle acl;
  // 0, or the error number with "%s - %s" written.
  int open(const char* dbPath, char* errorText) {
    // A failure at either step leaves whatever was opened to the handles' destructors. Changes
    // made to the list afterwards live in memory until storeAndClose writes them; an early return
    // drops them.
    if (QSTATUS st = QSFDbOpen(orEmpty(dbPath), db.put())) return failPath(errorText, st, dbPath);
    if (QSTATUS st = DbReadACL(db.get(), acl.put())) return failPath(errorText, st, dbPath);
    return 0;
  }
  // The list is closed before its database, and the database explicitly rather than by its
  // destructor, so that a failing close reaches the caller as an error.
  int storeAndClose(const char* dbPath, char* errorText) {
    if (QSTATUS st = DbStoreACL(db.get(), acl.get(), 0, 0)) return failPath(errorText, st, dbPath);
    acl.close();
    if (QSTATUS st = db.close()) return failPath(errorText, st, dbPath);
    return 0;
  }
};

// The Server documents of one address book (the formula selects those with administrators); 0 when walked.
QSTATUS walkAddressBook(const std::string& bookPath, QMEMHANDLE formula, const std::string& self,
                        QSTATUS& result) {
  char file[256] = "";
  // The returned 1 means the book could not be walked. Failures on single documents go to result
  // instead, so that they do not end the walk.
  if (OSPathNetParse(bookPath.c_str(), nullptr, nullptr, file)) return 1;
  DbHandle book;
  if (QSFDbOpen(file, book.put())) return 1;
  MemHandle table;
  if (IDCreateTable(4, table.put())) return 1;
  QHANDLE t = table.get();
  // The search fills the id table first and the documents are opened afterwards, so updating them
  // does not disturb the search.
  if (QSFSearch(book.get(), formula, nullptr, 0, 0, nullptr, insertSelected, &t, nullptr)) return 1;
  QNOTEID id = 0;
  for (QBOOL more = qcIdTableNext(t, 1, &id); more; more = qcIdTableNext(t, 0, &id)) {
    NoteHandle note;
    if (QSFNoteOpen(book.get(), id, 0, note.put())) return 1;
    char server[256] = "";
    QSFItemGetText(note.get(), "ServerName", server, sizeof server);
    // Case is ignored here, since the document may spell the server's name differently.
    if (strcasecmp(server, self.c_str()) != 0) continue;
    char admins[512] = "";
    QSFItemGetText(note.get(), "Administrator", admins, sizeof admins);
    // Set before the test for an existing entry, so a document that already lists the server also
    // ends the caller's walk through the books.
    g_serverDocFound = true;
    std::printf("pre-admins: %s\n", admins);
    std::fflush(stdout);
    // Nothing is written when the name is already there, which keeps repeated runs from adding it
    // again.
    if (std::strstr(admins, self.c_str())) continue;
    std::string extended = admins[0] ? std::string(admins) + "; " + self : self;
    // The separator counts too: 480 characters held, 2 for "; " and a name of 29 make 511 and fit;
    // a name of 30 makes 512 and is refused, leaving the document unchanged.
    if (extended.size() > 511) {
      // the item is read up to 511 characters: a longer one would be cut at the next run
      result = QERR_TOO_LARGE;
      continue;
    }
    QSTATUS st = QSFItemSetText(note.get(), "Administrator", extended.c_str(),
                                static_cast<std::uint16_t>(extended.size()));
    // The document is saved only if the item was set. A later failure replaces an earlier one in
    // result, and the walk goes on.
    if (!st) st = QSFNoteUpdate(note.get(), 0);
    if (st) result = st;
  }
  return 0;
}

}  // namespace

int AddAdminToACLEx(const char*, const char* dbPath, const char* names, int level, char* errorText) {
  return guarded<int>(-1, [&] {
    OpenAcl list;
    if (int e = list.open(dbPath, errorText)) return e;
    const std::string text(orEmpty(names), strnlen(orEmpty(names), kNamesRead));
    QSTATUS remembered = 0;
    // pieces with their leading blanks skipped; an empty one names nobody
    for (const std::string& piece : os::text::splitEntries(text, ",")) {
      // "-Default-", in either case of letters, is passed on as typed; other names are made
      // canonical so that they match the form held in the list.
      const std::string name = strcasecmp(piece.c_str(), "-Default-") == 0 ? piece : canonicalOr(piece);
      const auto lvl = static_cast<std::uint16_t>(level);
      // Adding comes first; if it is refused, as for a name already listed, the entry is updated
      // to the same level and privileges.
      if (ACLAddEntry(list.acl.get(), name.c_str(), lvl, kPrivileges, 0) == 0) continue;
      QSTATUS st = qcAclEntryUpdate(list.acl.get(), name.c_str(), kUpdateWhat, "", lvl, kPrivileges, 0);
      if (st) {
        setError(errorText, "%s - %s", statusText(st).c_str(), orEmpty(dbPath));
        remembered = st;
      }
    }
    // The list is stored even if some names failed, so the others take effect. A failure to store
    // outranks the remembered one, which is otherwise the last name's failure.
    if (int e = list.storeAndClose(dbPath, errorText)) return e;
    return static_cast<int>(remembered);
  });
}

int AddAdminToACL(const char* unused, const char* dbPath, const char* names, char* errorText) {
  return AddAdminToACLEx(unused, dbPath, names, ACL_LEVEL_MANAGER, errorText);
}

int RemoveAdminFromACL(const char*, const char* dbPath, const char* name, char* errorText) {
  return guarded<int>(-1, [&] {
    OpenAcl list;
    if (int e = list.open(dbPath, errorText)) return e;
    // The name is tried as given, then in canonical form, so both spellings of an entry can be
    // removed.
    QSTATUS first = qcAclEntryRemove(list.acl.get(), orEmpty(name));
    if (first) {
      char canon[256] = "";
      if (DNCanonicalize(0, nullptr, orEmpty(name), canon, sizeof canon, nullptr) != 0)
        return failPath(errorText, first, dbPath);
      if (QSTATUS st = qcAclEntryRemove(list.acl.get(), canon)) {
        failPath(errorText, st, dbPath);
        // A name absent in both forms counts as removed: the result is 0 and the list is not
        // stored, although the error text has been written.
        return QERR(st) == QERR_ACL_NOT_FOUND ? 0 : static_cast<int>(QERR(st));
      }
    }
    return list.storeAndClose(dbPath, errorText);
  });
}

int MakeServerAdminItself(const char*, const char*) {
  return guarded<int>(-1, [&]() -> int {
    char self[256] = "", canon[256] = "";
    if (QSTATUS st = SECKFMGetUserName(self)) return st;
    if (QSTATUS st = DNCanonicalize(0, nullptr, self, canon, sizeof canon, nullptr)) return st;
    static const char kFormula[] = "@IsAvailable(Administrator)";
    MemHandle formula;
    // Compiled once and used for each book; the length leaves out the terminating zero.
    if (QSTATUS st = QSFFormulaCompile(nullptr, 0, kFormula, sizeof kFormula - 1, formula.put(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr))
      return st;
    MemHandle books;
    std::uint16_t count = 0;
    std::uint32_t length = 0;
    if (QSTATUS st = qcAddressBookList(nullptr, 0, books.put(), &count, &length)) return st;
    if (count == 0) return 0;
    std::vector<std::string> paths;
    {
      quillo::MemLock lock(books.get());
      const char* p = lock.as<char>();
      // The paths lie end to end, each closed by a zero. With "ab" and "cde" the length is 7: the
      // offset goes from 0 to 3 to 7 and the loop ends. strnlen keeps a last path without its zero
      // inside the block.
      for (std::uint32_t at = 0; p && at < length && paths.size() < count;) {
        const std::size_t n = strnlen(p + at, length - at);
        paths.emplace_back(p + at, n);
        at += static_cast<std::uint32_t>(n) + 1;
      }
    }
    QSTATUS result = 0;
    for (const std::string& path : paths) {
      // The returned status is dropped on purpose of the loop: a book that cannot be opened is
      // passed over and the next one tried.
      walkAddressBook(path, formula.get(), canon, result);
      if (g_serverDocFound) break;
    }
    return result;
  });
}

int CopyACL(const char* sourcePath, const char* destPath) {
  return guarded<int>(-1, [&] {
    DbHandle src, dst;
    QSFDbOpen(orEmpty(sourcePath), src.put());
    QSFDbOpen(orEmpty(destPath), dst.put());
    // With either database unopened the copy is passed over; the statuses are dropped and the
    // result is still 0.
    if (src && dst) qcDbAclCopy(src.get(), dst.get());
    return 0;
  });
}
