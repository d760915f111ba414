// admin: the administration API: databases from design definitions, documents, address-book entries,
// access list entries and server data directories.
#include <quillo/qadmin.h>
#include <quillo/qhandles.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin/serverlog.h"
#include "names/names.h"
#include "net/keys.h"
#include "net/net.h"
#include "os/text.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/design.h"
#include "store/remote_db.h"
#include "store/values.h"

namespace fs = std::filesystem;

namespace quillo::admin {
namespace {

// Replaces rather than adds: the item goes first, so setting a name twice on one note leaves the
// later value. The result of the delete is not looked at, since a new note has no such item yet.
// `v` must already be in the layout of `type`, as the store's encode functions give it.
QSTATUS append(QNOTEHANDLE n, const std::string& name, uint16_t type, const std::vector<uint8_t>& v) {
  QSFItemDelete(n, name.c_str(), 0xFFFF);
  return QSFItemAppend(n, QITEM_SUMMARY, name.c_str(), 0xFFFF, type, v.data(),
                       static_cast<uint32_t>(v.size()));
}

// Takes three kinds of source, tried in this order: the definition itself when its first non-blank
// character is '{', the path of an existing file, and last the name of a design. Empty text is the
// one sign of failure, for an empty source as for a file that can't be opened, and the callers
// turn it into QERR_BAD_ARG.
std::string loadDesignText(const std::string& source) {
  if (source.empty()) return {};
  size_t first = source.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && source[first] == '{') return source;
  // A file that exists under this very path wins over a design of the same name: with a file
  // "mail" in the working directory, "mail" means that file.
  std::string file = fs::exists(source) ? source : DesignFile(source);
  std::ifstream in(file);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Search callback; `ctx` must point to a vector of QNOTEID. The 0 it returns lets the search go
// on, also for the stubs and unselected notes it passes over.
QSTATUS collectId(void* ctx, const QSEARCHMATCH* m, const void*) {
  if ((m->flags & QMATCH_SELECTED) && !(m->flags & QMATCH_STUB))
    static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
  return 0;
}

// Hands `each` (returning non-zero to stop) the live notes of `classMask` of a database of another server in
// note order, each read through that server; a note deleted meanwhile is skipped.
template <class F>
QSTATUS eachRemoteNote(QDBHANDLE hDb, const store::Database& db, uint16_t classMask, F&& each) {
  // The ids are gathered in full before a note is opened, so the search is over by the time `each`
  // runs.
  std::vector<QNOTEID> ids;
  if (QSTATUS st = store::remote::search(db, nullptr, 0, classMask, nullptr, collectId, &ids, nullptr))
    return st;
  std::sort(ids.begin(), ids.end());
  for (QNOTEID nid : ids) {
    QNOTEHANDLE hn = 0;
    QSTATUS st = store::remote::openNote(hDb, db, nid, 0, &hn);
    // A status that came from the other server carries the QSTS_REMOTE bit; without it the code
    // compares equal to the plain constants. Other failures are returned with the bit still set.
    QSTATUS bare = st & ~QSTS_REMOTE;
    if (bare == QERR_NOTE_DELETED || bare == QERR_NOTE_INVALID) continue;
    if (st) return st;
    auto n = store::findNote(hn, st);
    // When the handle yields no note, `st` holds the status findNote set; otherwise it becomes the
    // answer of `each`.
    st = n ? each(*n) : st;
    // Comes before the test of `st`, so the handle is also released when `each` stops the walk or
    // fails.
    rt::removeObject(hn);
    // The non-zero value of `each` is passed on unchanged, which lets a caller stop with a code of
    // its own and recognise it afterwards.
    if (st) return st;
  }
  return 0;
}

// The note id of the first live document whose item `item` matches `name` as a name (`exact`: is that
// canonical name, a flat one not matching by a common name).
QSTATUS findByName(QDBHANDLE hDb, const char* item, const std::string& name, QNOTEID& id,
                   bool exact = false) {
  // With `exact` only the stored value is brought to canonical form, so the caller must pass
  // `name` canonical already. Case does not count in that comparison.
  auto matches = [&](const std::string& v) {
    return exact ? equalFolded(names::canonicalize(v), name) : names::keyMatches(v, name);
  };
  QSTATUS st = 0;
  if (auto r = store::findRemoteDb(hDb, st)) {
    // A private stop code: the lambda returns it to end the walk at the first match, and it is
    // turned into 0 below, so callers don't see it.
    constexpr QSTATUS kFound = 1;
    st = eachRemoteNote(hDb, *r, QNOTE_CLASS_DOCUMENT, [&](const store::Note& n) -> QSTATUS {
      for (const auto& v : names::itemTexts(n.items, item))
        if (matches(v)) {
          id = n.row.id;
          return kFound;
        }
      return 0;
    });
    // A walk that ran to its end with 0 met no match, hence QERR_NAME_NOT_FOUND; any other status
    // is a real failure and goes out as it is.
    return st == kFound ? 0 : st ? st : QERR_NAME_NOT_FOUND;
  }
  auto db = store::findDb(hDb, st);
  if (!db) return st;
  // One read transaction spans the id list and the item loads, so both see the same state of the
  // file.
  store::ReadTx tx(*db);
  std::vector<QNOTEID> ids;
  // Class 1 is QNOTE_CLASS_DOCUMENT. The order by note id makes the lowest matching id win, as in
  // the sorted walk of the remote branch.
  if (auto* p = db->prepare("SELECT note_id FROM note WHERE class = 1 AND deleted = 0 ORDER BY note_id")) {
    store::Stmt s(p);
    while (s.step() == SQLITE_ROW) ids.push_back(static_cast<QNOTEID>(s.i64(0)));
  }
  for (QNOTEID nid : ids) {
    std::vector<store::Item> items;
    if (db->loadItems(nid, false, items)) continue;
    for (const auto& v : names::itemTexts(items, item))
      if (matches(v)) {
        id = nid;
        return 0;
      }
  }
  return QERR_NAME_NOT_FOUND;
}

// Returns the digest as upper-case hex in parentheses, the text stored in "HTTPPassword". On
// failure the result is empty and `st` tells why, so callers must test `st` before they use the
// text.
std::string digestText(const std::string& password, QSTATUS& st) {
  uint8_t d[SECKFM_DIGEST_SIZE];
  st = SECKFMCreatePassword(password.c_str(), d);
  if (st) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out = "(";
  // Starts at 1: the first byte of the digest is not part of the text. Each other byte gives two
  // digits, high half first, so 0x3F becomes "3F".
  for (size_t i = 1; i < sizeof d; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out + ")";
}

}  // namespace

// Changes only the open note; the database sees it once the caller runs QSFNoteUpdate. Each kind
// reads its own vector of the value, and an earlier item of the same name is replaced.
QSTATUS setItem(QNOTEHANDLE n, const std::string& name, const ItemValue& v) {
  using K = ItemValue::Kind;
  switch (v.kind) {
    case K::Text:
      return append(n, name, QTYPE_TEXT, store::encodeText(v.texts.empty() ? "" : v.texts[0]));
    case K::TextList:
      return append(n, name, QTYPE_TEXT_LIST, store::encodeTextList(v.texts));
    case K::Number:
    case K::NumberList: {
      // A single number has the single-number layout whichever kind asked for it.
      bool single = v.numbers.size() == 1;
      // The count decides the type: {5} is written as QTYPE_NUMBER, {1, 2} and the empty list as
      // QTYPE_NUMBER_RANGE.
      return append(n, name, single ? QTYPE_NUMBER : QTYPE_NUMBER_RANGE, store::encodeNumbers(v.numbers));
    }
    // Keeps the list type whatever the count, so {5} stays a QTYPE_NUMBER_RANGE here. This is the
    // kind to use where a reader expects a list even of one number.
    case K::NumberRange:
      return append(n, name, QTYPE_NUMBER_RANGE, store::encodeNumberList(v.numbers));
    case K::Time: {
      std::vector<uint8_t> raw;
      // A Time value without an entry is written as a stamp whose `lo` is QTIME_NO_TIME, so the
      // item exists but holds no time of day.
      putTime(raw, v.times.empty() ? TIMEDATE{QTIME_NO_TIME, 0} : v.times[0]);
      return append(n, name, QTYPE_TIME, raw);
    }
    case K::TimeList:
      return append(n, name, QTYPE_TIME_RANGE, store::encodeTimes(v.times));
    case K::RichText: {
      // Rich text is built through a compound text context and does not pass through append, so
      // the old item has to be removed here.
      QSFItemDelete(n, name.c_str(), 0xFFFF);
      QHANDLE ctx = 0;
      QSTATUS st = CompoundTextCreate(n, name.c_str(), &ctx);
      if (st) return st;
      std::string t = v.texts.empty() ? "" : v.texts[0];
      st = CompoundTextAddTextExt(ctx, 0, 0, t.c_str(), static_cast<uint32_t>(t.size()), "\n", 0, nullptr);
      // The context must end in exactly one of two ways: discarded when adding the text failed, or
      // handed to qcCompoundTextFinish, whose status is then the result.
      if (st) {
        qcCompoundTextDiscard(ctx);
        return st;
      }
      return qcCompoundTextFinish(ctx);
    }
  }
  // Reached only by a kind that has no case above; a new kind needs its own case or it ends here.
  return QERR_BAD_ARG;
}

// The braces fill the members by position: kind, texts, numbers, times. Each factory fills just
// the vector setItem reads for its kind and leaves the other two empty, so a change in the order
// of the members has to be made in all of them.
ItemValue ItemValue::text(std::string t) {
  return ItemValue{Kind::Text, {std::move(t)}, {}, {}};
}
ItemValue ItemValue::textList(std::vector<std::string> t) {
  return ItemValue{Kind::TextList, std::move(t), {}, {}};
}
ItemValue ItemValue::number(double d) {
  return ItemValue{Kind::Number, {}, {d}, {}};
}
ItemValue ItemValue::numberList(std::vector<double> d) {
  return ItemValue{Kind::NumberList, {}, std::move(d), {}};
}
ItemValue ItemValue::numberRange(std::vector<double> d) {
  return ItemValue{Kind::NumberRange, {}, std::move(d), {}};
}
ItemValue ItemValue::time(TIMEDATE t) {
  return ItemValue{Kind::Time, {}, {}, {t}};
}
ItemValue ItemValue::timeList(std::vector<TIMEDATE> t) {
  return ItemValue{Kind::TimeList, {}, {}, std::move(t)};
}
ItemValue ItemValue::richText(std::string t) {
  return ItemValue{Kind::RichText, {std::move(t)}, {}, {}};
}

// Gives the path only; CreateMailFile and MakeServer test with fs::exists whether the design is
// installed and do without it if not.
std::string DesignFile(const std::string& designName) {
  return store::platformDesignPath(designName);
}

// The definition is loaded before the database is opened, so a missing one is reported without
// touching the database. `error` may be null, and it stays as it was when the open fails or the
// database belongs to another server; in those cases only the status tells.
QSTATUS ApplyDesign(const std::string& dbPath, const std::string& designSourceText, std::string* error) {
  std::string text = loadDesignText(designSourceText);
  if (text.empty()) {
    if (error) *error = "no design definition in " + designSourceText;
    return QERR_BAD_ARG;
  }
  quillo::DbSessionHandle db;
  QSTATUS st = QSFDbOpen(dbPath.c_str(), db.put());
  if (st) return st;
  // the design notes are rewritten in one transaction of the file, which only its own server opens
  if (store::findRemoteDb(db.get(), st)) return QSTS_REMOTE | QERR_NOT_SUPPORTED;
  return store::applyDesign(db.get(), text, false, error);
}

// Works in two ways. With a design source, the store creates the database from the definition and
// the title together. Without one, an empty database is created first and its title is set in a
// second step, so a failure in that step leaves the untitled database behind.
QSTATUS CreateDatabase(const std::string& path, const std::string& title, const std::string& designSource,
                       std::string* error) {
  if (!designSource.empty()) {
    std::string text = loadDesignText(designSource);
    if (text.empty()) {
      if (error) *error = "no design definition in " + designSource;
      return QERR_BAD_ARG;
    }
    return store::createFromDesign(path, title, text, error);
  }
  QSTATUS st = QSFDbCreate(path.c_str(), 0xFF01, 0);
  if (st || title.empty()) return st;
  quillo::DbSessionHandle db;
  if ((st = QSFDbOpen(path.c_str(), db.put()))) return st;
  // The buffer holds the title together with categories, template and inherit fields. It is read
  // first and written back whole, so only the title changes.
  char info[QDBINFO_SIZE] = {};
  if ((st = QSFDbInfoGet(db.get(), info))) return st;
  QSFDbInfoModify(info, QDBINFO_TITLE, title.c_str());
  return QSFDbInfoSet(db.get(), info);
}

QSTATUS WriteDocument(const std::string& dbPath, const std::string& form, const Items& items,
                      QNOTEID* noteId) {
  quillo::DbSessionHandle db;
  QSTATUS st = QSFDbOpen(dbPath.c_str(), db.put());
  if (st) return st;
  return writeDocumentIn(db.get(), form, items, noteId);
}

// Builds the note in memory and stores it with one update, so a failure at an item leaves the
// database without a half-written document. The caller keeps ownership of `db`; the note handle is
// released on return.
QSTATUS writeDocumentIn(QDBHANDLE db, const std::string& form, const Items& items, QNOTEID* noteId) {
  QSTATUS st = 0;
  quillo::NoteHandle n;
  if ((st = QSFNoteCreate(db, n.put()))) return st;
  // Set before the items, so an entry named "Form" among them replaces this value.
  if (!form.empty() && (st = setItem(n.get(), "Form", ItemValue::text(form)))) return st;
  for (const auto& [k, v] : items)
    if ((st = setItem(n.get(), k, v))) return st;
  if ((st = QSFNoteUpdate(n.get(), 0))) return st;
  // Read only after the update succeeded; on a failure `*noteId` keeps its old value.
  if (noteId) qcNoteHeaderGet(n.get(), QHDR_ID, noteId);
  return 0;
}

namespace {

// The public key the book's first Person document of a name holds ("" when it names none or holds none).
QSTATUS bookKeyOf(const std::string& namesPath, const std::string& canon, std::string& key) {
  // Cleared first, so each early return below leaves an empty key.
  key.clear();
  quillo::DbSessionHandle db;
  if (QSTATUS st = QSFDbOpen(namesPath.c_str(), db.put())) return st;
  QNOTEID id = 0;
  QSTATUS st = findByName(db.get(), "FullName", canon, id, true);
  // An unknown name is a success with an empty key. AddPerson relies on that to tell "no key yet"
  // from a book it could not read.
  if (st == QERR_NAME_NOT_FOUND) return 0;
  if (st) return st;
  quillo::NoteHandle n;
  if ((st = QSFNoteOpen(db.get(), id, 0, n.put()))) return st;
  char text[256] = "";
  uint16_t len = QSFItemGetText(n.get(), net::kPublicKeyItem, text, sizeof text);
  key.assign(text, len);
  return 0;
}

// The Person document of a name, as AddPerson and AddKnownPerson write it.
QSTATUS personItems(const std::string& canon, const std::string& shortName,
                    const std::string& internetAddress, const std::string& mailServer,
                    const std::string& mailFile, const std::string& password, const std::string& publicKey,
                    Items& items) {
  // "FullName" gets the canonical form first and the abbreviated one second, unless both are the
  // same text.
  std::string abbr = names::abbreviate(canon), cn = names::commonName(canon);
  std::vector<std::string> full{canon};
  if (abbr != canon) full.push_back(abbr);
  // The last blank splits the common name: "Anna Maria Berg" gives FirstName "Anna Maria" and
  // LastName "Berg", while "Berg" alone gives an empty FirstName and LastName "Berg".
  size_t blank = cn.rfind(' ');
  items = {{"Type", ItemValue::text("Person")},
           {"FirstName", ItemValue::text(blank == std::string::npos ? "" : cn.substr(0, blank))},
           {"LastName", ItemValue::text(blank == std::string::npos ? cn : cn.substr(blank + 1))},
           {"FullName", ItemValue::textList(full)},
           {"ShortName", ItemValue::textList({shortName})},
           {"InternetAddress", ItemValue::text(internetAddress)},
           {"MailServer", ItemValue::text(names::canonicalize(mailServer))},
           {"MailFile", ItemValue::text(mailFile)}};
  // Without a password the document gets no "HTTPPassword" item at all, the same state
  // SetPersonPassword leaves for an empty password.
  if (!password.empty()) {
    QSTATUS st = 0;
    std::string dg = digestText(password, st);
    if (st) return st;
    items.push_back({"HTTPPassword", ItemValue::text(dg)});
  }
  items.push_back({net::kPublicKeyItem, ItemValue::text(publicKey)});
  return 0;
}

}  // namespace

// Runs all its checks before it writes: the name, the key file, the key the book already holds,
// and the items. Only then come the key file and the document, in that order. An empty `keyFile`
// means the default file beside the book.
QSTATUS AddPerson(const std::string& namesPath, const std::string& fullName, const std::string& shortName,
                  const std::string& internetAddress, const std::string& mailServer,
                  const std::string& mailFile, const std::string& password, const std::string& keyFile) {
  std::string canon = names::canonicalize(fullName);
  if (canon.empty()) return QERR_BAD_NAME;
  const std::string ownFile = DefaultKeyFile(namesPath, canon);
  const std::string keyPath = keyFile.empty() ? ownFile : keyFile;
  std::error_code ec;
  // Filled only when this call makes a new key. Further down it decides whether a key file is
  // written, and whether that file is removed again after a failure.
  std::optional<net::KeyPair> pair;
  std::string publicKey;
  if (fs::exists(keyPath, ec)) {
    // A key another document may name is never replaced. The name's own key file, written for its document
    // in another book beside this one, stays its key: two keys for one name would prove it by neither.
    auto key = keyPath == ownFile ? net::loadKeyFile(keyPath) : nullptr;
    // Covers both refusals: an existing file other than the name's own, and an own file that holds
    // no loadable key.
    if (!key) return QERR_EXISTS;
    publicKey = key->publicKey();
  } else {
    if (!(pair = net::newKeyPair())) return QERR_INTERNAL;
    publicKey = pair->publicKey;
  }
  // Nor does a name the book already gives a key get another one (a person of another machine, whose key
  // was made there, is added by AddKnownPerson).
  std::string held;
  if (QSTATUS st = bookKeyOf(namesPath, canon, held)) return st;
  // An equal key is accepted, which can only happen with a reused key file. With a new pair, any
  // key the book holds for this name ends the call before a file is written.
  if (!held.empty() && held != publicKey) return QERR_EXISTS;
  Items items;
  if (QSTATUS st =
          personItems(canon, shortName, internetAddress, mailServer, mailFile, password, publicKey, items))
    return st;
  // The private half goes to disk before the document names the public half, so no document is
  // stored for a key whose file could not be written.
  if (pair)
    if (QSTATUS st = net::writeKeyFile(keyPath, pair->privatePem)) return st;
  QSTATUS st = WriteDocument(namesPath, "Person", items);
  // Removes only a file this call has written; a reused key file stays, as other documents may
  // depend on it.
  if (st && pair) fs::remove(keyPath, ec);
  return st;
}

// For a person whose key exists already: the caller supplies the public key as text, and no key
// file is read or written. Whatever documents the book has for exactly this name are replaced by
// the new one.
QSTATUS AddKnownPerson(const std::string& namesPath, const std::string& fullName,
                       const std::string& shortName, const std::string& internetAddress,
                       const std::string& mailServer, const std::string& mailFile,
                       const std::string& password, const std::string& publicKey) {
  std::string canon = names::canonicalize(fullName);
  if (canon.empty()) return QERR_BAD_NAME;
  if (!net::isPublicKey(publicKey)) return QERR_BAD_ARG;
  Items items;
  // Built before the book is opened, so a password that can't be digested fails while the old
  // documents are still there. The key is stored in lower case, whatever case it was given in.
  if (QSTATUS st = personItems(canon, shortName, internetAddress, mailServer, mailFile, password,
                               os::text::lower(publicKey), items))
    return st;
  quillo::DbSessionHandle db;
  if (QSTATUS st = QSFDbOpen(namesPath.c_str(), db.put())) return st;
  // the documents the book held of the name go: one of them may give it a key made here by mistake
  for (QNOTEID id = 0;;) {
    // Each pass looks from the start of the book again and deletes the first match; deleted notes
    // are no longer found, so the loop ends with QERR_NAME_NOT_FOUND.
    QSTATUS st = findByName(db.get(), "FullName", canon, id, true);
    if (st == QERR_NAME_NOT_FOUND) break;
    if (st || (st = QSFNoteDelete(db.get(), id, 0))) return st;
  }
  // Must follow the loop, which would otherwise find and delete the new document too.
  return writeDocumentIn(db.get(), "Person", items, nullptr);
}

std::string DefaultKeyFile(const std::string& namesPath, const std::string& name) {
  // the book's directory as the store finds the book: a relative path is below the data directory
  std::string book = namesPath;
  bool serverHandle = false;
  // A non-zero status means the path could not be resolved; the path as given then serves instead.
  if (store::resolvePath(namesPath, false, book, serverHandle)) book = namesPath;
  // The name is made canonical before the key is formed, so its different spellings lead to the
  // same file. A book /srv/data/names.qsf puts the file into /srv/data.
  return (fs::path(book).parent_path() / (net::registrationKey(names::canonicalize(name)) + ".key")).string();
}

// An empty result means the file gave no key.
std::string PublicKeyOf(const std::string& keyFile) {
  auto key = net::loadKeyFile(keyFile);
  return key ? key->publicKey() : std::string();
}

// The name need not be canonical, because the lookup is the loose one. An empty password removes
// the stored digest. The document changes only with the final update, so a failed digest leaves
// the old password in force.
QSTATUS SetPersonPassword(const std::string& namesPath, const std::string& name,
                          const std::string& password) {
  quillo::DbSessionHandle db;
  QSTATUS st = QSFDbOpen(namesPath.c_str(), db.put());
  if (st) return st;
  QNOTEID id = 0;
  // The whole book is searched by "FullName" before "ShortName" gets its turn, so a full name in a
  // later document wins over a short name in an earlier one. Errors other than "not found" don't
  // lead to the second search.
  if ((st = findByName(db.get(), "FullName", name, id)) == QERR_NAME_NOT_FOUND)
    st = findByName(db.get(), "ShortName", name, id);
  if (st) return st;
  quillo::NoteHandle n;
  if ((st = QSFNoteOpen(db.get(), id, 0, n.put()))) return st;
  if (password.empty()) {
    QSFItemDelete(n.get(), "HTTPPassword", 0xFFFF);
  } else {
    std::string dg = digestText(password, st);
    if (st) return st;
    if ((st = setItem(n.get(), "HTTPPassword", ItemValue::text(dg)))) return st;
  }
  return QSFNoteUpdate(n.get(), 0);
}

// Starts with "Type" and "ServerName" and lays the caller's fields over them, so a caller can
// override even these two.
QSTATUS AddServer(const std::string& namesPath, const std::string& serverName, const Items& fields) {
  std::string canon = names::canonicalize(serverName);
  if (canon.empty()) return QERR_BAD_NAME;
  Items items{{"Type", ItemValue::text("Server")}, {"ServerName", ItemValue::text(canon)}};
  for (const auto& f : fields) {
    // Names are compared without regard to case, and the search includes fields added by earlier
    // rounds. A field "servername" therefore changes the value of "ServerName", and of two "Ports"
    // fields the later one counts.
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const auto& p) { return equalFolded(p.first, f.first); });
    if (it != items.end())
      it->second = f.second;
    else
      items.push_back(f);
  }
  return WriteDocument(namesPath, "Server", items);
}

QSTATUS AddGroup(const std::string& namesPath, const std::string& listName,
                 const std::vector<std::string>& members) {
  // Only the list name is checked; the members are stored as given, without being made canonical.
  if (listName.empty()) return QERR_BAD_NAME;
  return WriteDocument(namesPath, "Group",
                       {{"Type", ItemValue::text("Group")},
                        {"ListName", ItemValue::text(listName)},
                        {"GroupType", ItemValue::text("0")},
                        {"Members", ItemValue::textList(members)}});
}

// Both server names are stored in canonical form. `reptype` is written as text and `interval` as a
// number, so 2 and 60 become "2" and 60.
QSTATUS AddConnection(const std::string& namesPath, const std::string& source, const std::string& destination,
                      int reptype, const std::vector<std::string>& files, int interval) {
  return WriteDocument(namesPath, "Connection",
                       {{"Type", ItemValue::text("Connection")},
                        {"Source", ItemValue::text(names::canonicalize(source))},
                        {"Destination", ItemValue::text(names::canonicalize(destination))},
                        {"Tasks", ItemValue::textList({"Replication"})},
                        {"Enabled", ItemValue::text("1")},
                        {"Reptype", ItemValue::text(std::to_string(reptype))},
                        {"RepTask", ItemValue::text("1")},
                        {"Filenames", ItemValue::textList(files)},
                        {"RepInterval", ItemValue::number(interval)}});
}

// Adds the entry or, if the name has one, changes its level and flags, so it can be called again
// for the same name.
QSTATUS SetAcl(const std::string& dbPath, const std::string& name, uint16_t level, uint16_t userType) {
  quillo::DbSessionHandle db;
  QSTATUS st = QSFDbOpen(dbPath.c_str(), db.put());
  if (st) return st;
  QHANDLE acl = 0;
  if ((st = DbReadACL(db.get(), &acl))) return st;
  // The flags are the user type plus one: type 0, used for a mail file's owner, gives 1, and type
  // 5, used for "-Default-", gives 6.
  auto flags = static_cast<uint16_t>(userType + 1);
  st = ACLAddEntry(acl, name.c_str(), level, nullptr, flags);
  if (st == QERR_ACL_EXISTS)
    st = qcAclEntryUpdate(acl, name.c_str(), ACL_UPDATE_LEVEL | ACL_UPDATE_FLAGS, nullptr, level, nullptr,
                          flags);
  // Until here only the list in memory has changed; it is stored only if the add or the update
  // succeeded.
  if (!st) st = DbStoreACL(db.get(), acl, 0, 0);
  // The list came from DbReadACL as a memory block of this function, so it is freed after a
  // failure as well.
  qcMemFree(acl);
  return st;
}

namespace {

// Runs `work` on the store's database object of an open handle inside one write transaction.
template <class F>
QSTATUS withDb(const std::string& dbPath, F&& work) {
  // Declared before the transaction and so destroyed after it: the session stays open until the
  // transaction has ended.
  quillo::DbSessionHandle h;
  QSTATUS st = QSFDbOpen(dbPath.c_str(), h.put());
  if (st) return st;
  // these edit the file itself, which only its own server does
  if (store::findRemoteDb(h.get(), st)) return QSTS_REMOTE | QERR_NOT_SUPPORTED;
  auto db = store::findDb(h.get(), st);
  if (!db) return st;
  if (!db->conn) return QERR_NOT_A_DB;
  store::WriteTx tx(*db);
  if (tx.status()) return tx.status();
  // A non-zero status leaves before the commit, so `work` reports a failure simply by returning it
  // and nothing it did is committed.
  if ((st = work(*db))) return st;
  return tx.commit();
}

// For statements that return no rows: only SQLITE_DONE counts as success, and any other result is
// translated into a status.
QSTATUS stepDone(store::Stmt& s) {
  int rc = s.step();
  return rc == SQLITE_DONE ? 0 : sql::statusOf(rc);
}

}  // namespace

QSTATUS SetNoteTimes(const std::string& dbPath, QNOTEID noteId, const TIMEDATE& created,
                     const TIMEDATE& modified) {
  return withDb(dbPath, [&](store::Database& db) -> QSTATUS {
    // No two notes should share a modification key, so the wanted time is moved on to the next
    // free one. If other notes hold keys 100 and 101 and 100 is asked for, this note gets 102.
    int64_t key = store::modKeyOf(modified);
    for (;; ++key) {
      store::Stmt q(db.prepare("SELECT note_id FROM note WHERE modkey = ?"));
      if (!q) return QERR_DAMAGED;
      q.bind(1, key);
      // Ends the search when the key is free or when this note itself holds it; setting the same
      // time again therefore does not move it.
      if (q.step() != SQLITE_ROW || static_cast<QNOTEID>(q.i64(0)) == (noteId & QNOTEID_MASK)) break;
    }
    // Computed back from the key that was found, so the `modified` and `modkey` columns agree. The
    // stored time can thus be later than the one asked for.
    TIMEDATE mod = store::timeOfModKey(key);
    std::vector<uint8_t> c, m;
    putTime(c, created);
    putTime(m, mod);
    store::Stmt s(db.prepare("UPDATE note SET created = ?, modified = ?, modkey = ? WHERE note_id = ?"));
    if (!s) return QERR_DAMAGED;
    // The mask drops the stub bit, so 0x80000012 addresses the same row as 0x12.
    s.blob(1, c.data(), c.size()).blob(2, m.data(), m.size()).bind(3, key).bind(4, noteId & QNOTEID_MASK);
    QSTATUS st = stepDone(s);
    // An UPDATE that matches no row still ends with SQLITE_DONE; only the change count shows that
    // the note does not exist.
    if (!st && sqlite3_changes(db.conn) == 0) return QERR_NOTE_INVALID;
    return st;
  });
}

// The title is the owner's common name, and the "mail" design is used only if its file exists. The
// owner gets manager access before the server does.
QSTATUS CreateMailFile(const std::string& path, const std::string& ownerName) {
  QSTATUS st =
      CreateDatabase(path, names::commonName(ownerName), fs::exists(DesignFile("mail")) ? "mail" : "");
  if (st) return st;
  if ((st = SetAcl(path, ownerName, ACL_LEVEL_MANAGER, 0))) return st;
  // the mail server (the process's own server) files delivered mail into it
  std::string server = rt::identity();
  // Without an identity there is no one to add. If the server is the owner, a second SetAcl would
  // find the entry just made and overwrite its flags with those of a server.
  if (server.empty() || names::namesMatch(server, ownerName)) return 0;
  return SetAcl(path, server, ACL_LEVEL_MANAGER, 1);
}

QSTATUS SetActivityRecording(const std::string& dbPath, bool on) {
  return withDb(dbPath, [&](store::Database& db) -> QSTATUS {
    // Only the lowest bit of the options is changed: a value of 6 becomes 7 when switched on, and
    // 7 becomes 6 when switched off.
    store::Stmt s(db.prepare(on ? "UPDATE dbinfo SET value = value | 1 WHERE key = 'options'"
                                : "UPDATE dbinfo SET value = value & ~1 WHERE key = 'options'"));
    if (!s) return QERR_DAMAGED;
    return stepDone(s);
  });
}

// `direction` is 0 or 1 here but not stored that way: 1 stays 1 (sent) and 0 becomes 2 (received).
// An entry that collides with an existing one replaces it.
QSTATUS AddReplicationHistory(const std::string& dbPath, const std::string& partner, uint16_t direction,
                              const TIMEDATE& time) {
  if (partner.empty() || direction > 1) return QERR_BAD_ARG;
  return withDb(dbPath, [&](store::Database& db) -> QSTATUS {
    std::vector<uint8_t> t;
    putTime(t, time);
    store::Stmt s(db.prepare(
        "INSERT OR REPLACE INTO repl_history(partner, direction, time, database) VALUES(?, ?, ?, ?)"));
    if (!s) return QERR_DAMAGED;
    // the store keeps the directions of the history calls: 1 sent, 2 received
    s.bind(1, names::canonicalize(partner)).bind(2, direction ? 1 : 2).blob(3, t.data(), t.size());
    // Only the file name is kept, without its directory: /srv/data/names.qsf is recorded as
    // names.qsf.
    s.bind(4, fs::path(db.path).filename().string());
    return stepDone(s);
  });
}

// Opened read-only and without activity, so the dump does not count as a use of the database. Both
// branches, remote and local, go through the live notes in id order and share one formatter. After
// a failure `out` can hold the notes written up to then.
QSTATUS DumpDatabase(const std::string& dbPath, std::string& out) {
  out.clear();
  quillo::DbSessionHandle h;
  QSTATUS st = QSFDbOpenExtended(dbPath.c_str(), QDBOPEN_READONLY | QDBOPEN_NOACTIVITY, 0, nullptr, h.put(),
                                 nullptr, nullptr);
  if (st) return st;
  auto dumpNote = [&](QNOTEID id, int64_t cls, const std::vector<store::Item>& items) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "note %u class 0x%04X\n", id, static_cast<unsigned>(cls));
    out += buf;
    for (const auto& it : items) {
      // Only the type goes through the fixed buffer; the name is appended as a string, so a long
      // one is not cut.
      std::snprintf(buf, sizeof buf, " [0x%04X] = ", it.type);
      out += "  " + it.name + buf;
      auto values = store::renderValues(it, " / ");
      // Values are joined by "; ", so a text list Members with a and b prints as "Members [0x0501]
      // = a; b".
      for (size_t i = 0; i < values.size(); ++i) out += (i ? "; " : "") + values[i];
      out += "\n";
    }
  };
  if (auto r = store::findRemoteDb(h.get(), st))
    return eachRemoteNote(h.get(), *r, QNOTE_CLASS_ALL, [&](const store::Note& n) -> QSTATUS {
      dumpNote(n.row.id, n.row.cls, n.items);
      return 0;
    });
  auto db = store::findDb(h.get(), st);
  if (!db) return st;
  if (!db->conn) return QERR_NOT_A_DB;
  store::ReadTx tx(*db);
  std::vector<std::pair<QNOTEID, int64_t>> notes;
  {
    store::Stmt s(db->prepare("SELECT note_id, class FROM note WHERE deleted = 0 ORDER BY note_id"));
    if (!s) return QERR_DAMAGED;
    while (s.step() == SQLITE_ROW) notes.emplace_back(static_cast<QNOTEID>(s.i64(0)), s.i64(1));
  }
  for (const auto& [id, cls] : notes) {
    std::vector<store::Item> items;
    if ((st = db->loadItems(id, false, items))) return st;
    dumpNote(id, cls, items);
  }
  return 0;
}

// Sets up a server's directory in the order its parts depend on each other: directories,
// quillo.ini, key file, address book with the server's document and access list, then log and
// mailbox. A failure returns at once and leaves what was made so far.
QSTATUS MakeServer(const std::string& rootDir, const std::string& name, const ServerOptions& options,
                   std::string* iniPath) {
  std::string canon = names::canonicalize(name);
  std::string cn = names::commonName(canon);
  // The common name becomes a directory below `rootDir`, so separators and dots are refused: "a/b"
  // or ".." would lead somewhere else.
  if (cn.empty() || cn.find_first_of("/\\.") != std::string::npos) return QERR_BAD_NAME;
  std::string home = rootDir + "/" + cn;
  std::string data = home + "/data";
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return QERR_FILE_IO;
  ::chmod(home.c_str(), 0770);
  ::chmod(data.c_str(), 0770);
  std::string ini = home + "/quillo.ini";
  // the key the server proves its name with to other machines, in its data directory
  std::string keyFile = "server.key";
  for (const auto& [k, v] : options.settings)
    if (equalFolded(k, "KeyFileName") && !v.empty()) keyFile = v;
  std::optional<net::KeyPair> pair = net::newKeyPair();
  if (!pair) return QERR_INTERNAL;
  {
    // The inner block closes the file before its mode is set and before the following steps run.
    // An existing quillo.ini is overwritten.
    std::ofstream out(ini, std::ios::trunc);
    out << "[Quillo]\nDirectory=" << data << "\nServerName=" << canon << "\nNAMES=names\n";
    for (const auto& [k, v] : options.settings) out << k << "=" << v << "\n";
    // Written even when the settings name no key file, so the default "server.key" is recorded
    // too.
    out << "KeyFileName=" << keyFile << "\n";
    if (!out) return QERR_FILE_IO;
  }
  ::chmod(ini.c_str(), 0660);
  // A relative key file name counts from the data directory: "server.key" becomes data/server.key,
  // while an absolute path is used as it is.
  const fs::path keyPath = fs::path(keyFile).is_absolute() ? fs::path(keyFile) : fs::path(data) / keyFile;
  if (QSTATUS st = net::writeKeyFile(keyPath.string(), pair->privatePem)) return st;
  std::string names = data + "/names.qsf";
  QSTATUS st = CreateDatabase(names, "Address Book", fs::exists(DesignFile("names")) ? "names" : "");
  if (st) return st;
  if ((st = AddServer(names, canon,
                      {{"Ports", ItemValue::textList({"TCPIP"})},
                       {"NetAddresses", ItemValue::textList({"127.0.0.1"})},
                       {"Administrator", ItemValue::textList({canon})},
                       {net::kPublicKeyItem, ItemValue::text(pair->publicKey)}})))
    return st;
  if ((st = SetAcl(names, "-Default-", ACL_LEVEL_READER, 5))) return st;
  if ((st = SetAcl(names, canon, ACL_LEVEL_MANAGER, 1))) return st;
  if ((st = SetAcl(names, "LocalDomainServers", ACL_LEVEL_MANAGER, 4))) return st;
  for (const char* db : {"log.qsf", "mail.box"}) {
    std::string p = data + "/" + db;
    std::string design = std::string(db) == "log.qsf" ? "log" : "mailbox";
    // Both databases are created without a title, and without a design if its file is missing; the
    // access list is left as creation made it.
    if ((st = CreateDatabase(p, "", fs::exists(DesignFile(design)) ? design : ""))) return st;
  }
  // Set only at the very end, so a caller gets the path only of a server that was set up
  // completely.
  if (iniPath) *iniPath = ini;
  return 0;
}

// The name is made canonical first, so its different spellings find the same registration. No
// value means that none could be read for this name.
std::optional<ServerRegistration> FindServerRegistration(const std::string& serverName) {
  auto reg = net::readRegistration(net::registrationPath(names::canonicalize(serverName)));
  if (!reg) return std::nullopt;
  return ServerRegistration{reg->name, reg->pid, reg->port, reg->datadir, reg->ini};
}

}  // namespace quillo::admin
