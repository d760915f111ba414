// names: name forms, address books, views of address books as name spaces, and the C calls over them
// (DN*, qcAddressBookList, NAMELookup and its walk, qcNameResolveFull).
#include "names/names.h"

#include <quillo/nquillo.h>
#include <quillo/qnames.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "os/text.h"
#include "runtime/runtime.h"
#include "store/remote_db.h"
#include "store/values.h"
#include "store/view.h"

namespace quillo::names {
namespace {

// The component without its label (CN=, OU=, O=, C=, any case).
std::string unlabel(const std::string& c) {
  size_t eq = c.find('=');
  // A label has at most two characters, so an '=' further in belongs to the text: "CN=Bob" gives
  // "Bob", while "Room=5" stays whole.
  if (eq == std::string::npos || eq > 2) return c;
  std::string label = fold(c.substr(0, eq));
  if (label == "cn" || label == "ou" || label == "o" || label == "c") return c.substr(eq + 1);
  return c;
}

// One component with a label is not flat: "CN=Bob" has an '=', so it takes nothing from a template
// and is not compared by common name.
bool isFlat(std::string_view n) {
  return n.find('/') == std::string_view::npos && n.find('=') == n.npos;
}

// Organisation components (everything after the common name) of a template name, canonical.
std::string templateTail(std::string_view templateName, bool canonical) {
  // The tail keeps its leading slash so that callers can append it directly: abbreviating
  // "CN=Ann/OU=Sales/O=Acme" gives the tail "/Sales/Acme". A template without a slash has no tail.
  std::string t = canonical ? rt::canonicalName(templateName) : abbreviate(templateName);
  size_t slash = t.find('/');
  return slash == std::string::npos ? std::string() : t.substr(slash);
}

}  // namespace

// The template counts only for a flat name; a name that already has components or a label keeps
// its own. A blank name comes back empty.
std::string canonicalize(std::string_view name, std::string_view templateName) {
  std::string n(os::text::trim(name));
  // A name with '@' is returned trimmed but otherwise untouched, before any component handling,
  // even when a template is given.
  if (n.empty() || n.find('@') != std::string::npos) return n;
  if (isFlat(n) && !os::text::trim(templateName).empty()) {
    std::string tail = templateTail(os::text::trim(templateName), true);
    // "Bob" with the tail "/O=Acme" becomes "CN=Bob/O=Acme". A template that yields no tail falls
    // through to the plain conversion below.
    if (!tail.empty()) return "CN=" + n + tail;
  }
  return rt::canonicalName(n);
}

// Without a template, each component loses its label: "CN=Bob/OU=Sales/O=Acme" becomes
// "Bob/Sales/Acme". A flat name with a template gets the template's abbreviated tail instead.
std::string abbreviate(std::string_view name, std::string_view templateName) {
  std::string n(os::text::trim(name));
  if (n.empty() || n.find('@') != std::string::npos) return n;
  if (isFlat(n) && !os::text::trim(templateName).empty())
    return n + templateTail(os::text::trim(templateName), false);
  std::string out;
  for (const auto& c : os::text::split(n, '/')) {
    // The slash is written only once there is text before it, but a later empty component still
    // gets one: "CN=Bob/O=" becomes "Bob/". qcNameResolveFull relies on such leftover slashes to
    // detect malformed names.
    if (!out.empty()) out += '/';
    out += unlabel(c);
  }
  return out;
}

// Works on the abbreviated form, so "CN=Bob/O=Acme" and "Bob/Acme" both give "Bob"; a name without
// a slash is returned whole.
std::string commonName(std::string_view name) {
  std::string a = abbreviate(name);
  size_t slash = a.find('/');
  return slash == std::string::npos ? a : a.substr(0, slash);
}

// No template is passed, so neither side borrows components from the other. Two blank names
// compare equal here, which is why keyMatches rejects blanks before it calls this.
bool namesMatch(std::string_view a, std::string_view b) {
  return equalFolded(canonicalize(a), canonicalize(b));
}

bool keyMatches(std::string_view key, std::string_view name) {
  std::string k(os::text::trim(key)), n(os::text::trim(name));
  if (k.empty() || n.empty()) return false;
  if (equalFolded(k, n) || namesMatch(k, n)) return true;
  // The common-name rule runs one way: looking up "Bob" finds the key "Bob/Acme", but looking up
  // "Bob/Acme" does not find the key "Bob" by this rule.
  return isFlat(n) && equalFolded(commonName(k), n);
}

// Only the first item with the name is rendered; later items of the same name are ignored. Callers
// must check for an empty result before taking element 0.
std::vector<std::string> itemTexts(const std::vector<store::Item>& items, std::string_view name) {
  for (const auto& it : items)
    if (equalFolded(it.name, name)) return store::renderValues(it, "\n");
  return {};
}

struct BookEntry {
  std::string given;  // as listed ("names.qsf", "server!!path")
  std::string open;   // the path to open it by ("<server>!!path" for a book of another server's list)
  bool local = true;  // a file of the server whose list it is
  bool exists = false;
};

// Whose address books: this process's server, or another one whose settings file its registration names.
struct BookSource {
  std::string server;  // canonical name of another server; "" for this process's own
  std::string list = "names";
};

// Turns the comma-separated list into entries in list order, keeping books that do not exist;
// callers filter on `exists` and `local`.
std::vector<BookEntry> bookEntries(const BookSource& src) {
  const std::string& list = src.list;
  // The owner decides which "server!!" prefixes are redundant: a prefix that names the owner marks
  // one of its own files, any other prefix a book elsewhere.
  const std::string owner = src.server.empty() ? rt::identity() : src.server;
  std::vector<BookEntry> out;
  for (std::string p : os::text::splitList(list, ",")) {
    BookEntry be;
    size_t bang = p.find("!!");
    std::string file = bang == std::string::npos ? p : p.substr(bang + 2);
    // The dot is looked for only after the last separator, so a dot in a directory name does not
    // count as an extension: "mail.d/names" becomes "mail.d/names.qsf".
    size_t lastSep = file.find_last_of("/\\");
    if (file.find('.', lastSep == std::string::npos ? 0 : lastSep + 1) == std::string::npos) {
      file += ".qsf";
      // The prefix is put back in front of the completed file name, because the branch below still
      // compares it with the owner.
      p = bang == std::string::npos ? file : p.substr(0, bang + 2) + file;
    }
    be.given = p;
    be.open = p;
    if (bang != std::string::npos && !namesMatch(p.substr(0, bang), owner)) {
      be.local = false;
      be.exists = true;  // another server's book: its existence is that server's to tell
    } else {
      // The owner's own prefix is dropped from the listed name. For the list of another server
      // "Hub", the entry "names" is listed as "names.qsf" and opened as "Hub!!names.qsf".
      be.given = file;
      be.open = src.server.empty() ? file : src.server + "!!" + file;
      std::string abs;
      bool serverHandle = false;
      std::shared_ptr<store::Database> db;
      // the other server tells whether its book is there
      be.exists = src.server.empty()
                      ? store::resolvePath(be.open, true, abs, serverHandle) == 0 && !serverHandle
                      : store::openDatabase(be.open, QDBOPEN_NOACTIVITY, "", db) == 0 && db->remote();
    }
    out.push_back(std::move(be));
  }
  return out;
}

// The list comes from the NAMES setting; without that setting it is the single book "names", which
// becomes "names.qsf".
std::vector<BookEntry> bookEntries() {
  BookSource local;
  local.list = rt::setting("NAMES").value_or("names");
  return bookEntries(local);
}

std::vector<std::string> addressBooks() {
  std::vector<std::string> out;
  // Books on other servers are marked as existing without a check, so `exists` alone is not
  // enough; `local` keeps them out of the result.
  for (const auto& be : bookEntries())
    if (be.local && be.exists) out.push_back(be.given);
  return out;
}

// Reads the view's rows, gathers the key values of each document, then loads the notes. The output
// is filled only after the last possible failure, so it is empty whenever the result is false.
bool viewDocuments(const std::shared_ptr<store::Database>& dbp, std::string_view viewName,
                   std::vector<ViewDoc>& out) {
  out.clear();
  store::Database& db = *dbp;
  // another server's book is read through its database verbs, never its file
  bool remote = db.remote();
  // The connection is required only for a local database; a remote one goes through the
  // store::remote calls below.
  if (!remote && !db.conn) return false;
  QNOTEID viewId = 0;
  std::string name(viewName);
  if (remote ? store::remote::findDesign(db, name, QNOTE_CLASS_VIEW, false, nullptr, viewId)
             : store::findDesignNote(db, name, QNOTE_CLASS_VIEW, false, nullptr, viewId))
    return false;
  std::shared_ptr<const store::ViewData> view;
  QSTATUS st = 0;
  if (remote) {
    st = store::remote::viewEntries(db, viewId, view);
  } else {
    // The view engine works on handles; this one lives only for the walk and is never handed out.
    QDBHANDLE h = rt::addObject(dbp);
    if (!h) return false;
    st = store::viewEntries(h, viewId, view);
    // The handle is removed before the status is tested, so a failed view read does not leave it
    // registered.
    rt::removeObject(h);
  }
  if (st || !view) return false;
  // With no sorted column this stays -1, and the documents are still returned but with empty
  // `keys`, so no lookup by key can hit them.
  int keyCol = -1;
  for (size_t c = 0; c < view->columns.size(); ++c)
    if (view->columns[c].sorted()) {
      keyCol = static_cast<int>(c);
      break;
    }
  // An expanded key column gives one entry per value: gather them per document, in view order.
  std::vector<QNOTEID> ids;
  // `keys` runs parallel to `ids`, and `at` maps a note id to its position in both. A document
  // with the rows "Ann" and "Ann/Acme" takes one position with two keys, placed where its first
  // row stood.
  std::vector<std::vector<std::string>> keys;
  std::map<QNOTEID, size_t> at;
  view->forEach(0, [&](size_t, const store::EntryRef& e) {
    // Returning true continues the walk; rows that are not documents are passed over.
    if (e.type() != QENTRY_DOCUMENT) return true;
    auto [it, fresh] = at.try_emplace(e.noteId(), ids.size());
    if (fresh) {
      ids.push_back(e.noteId());
      keys.emplace_back();
    }
    if (keyCol >= 0)
      for (auto& k : store::renderValues(e.value(static_cast<size_t>(keyCol)), "\n"))
        keys[it->second].push_back(std::move(k));
    return true;
  });
  // The final loop indexes this by position in `ids`, so both branches must leave one slot per id,
  // with null for a note that could not be loaded.
  std::vector<std::shared_ptr<store::Note>> notes;
  if (remote) {
    // A failed remote read fails the whole view, while a local note that fails to load costs only
    // that one document.
    if (store::remote::readNotes(db, ids, 0, notes)) return false;
  } else {
    store::ReadTx tx(db);
    for (QNOTEID id : ids) {
      auto n = std::make_shared<store::Note>();
      // The condition is evaluated before either result, so the note is filled before its pointer
      // is moved into the list.
      notes.push_back(db.loadNote(id, true, false, *n) ? nullptr : std::move(n));
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!notes[i]) continue;
    ViewDoc d;
    d.row = notes[i]->row;
    d.items = std::move(notes[i]->items);
    d.keys = std::move(keys[i]);
    out.push_back(std::move(d));
  }
  return true;
}

void forEachBookDocument(std::string_view form,
                         const std::function<void(const std::vector<store::Item>&)>& visit) {
  forEachBookDocument([&](std::string_view f, const std::vector<store::Item>& items) {
    // The form is compared without regard to case; documents without a form arrive as "" and are
    // passed on only if "" was asked for.
    if (equalFolded(f, form)) visit(items);
  });
}

void forEachBookDocument(
    const std::function<void(std::string_view form, const std::vector<store::Item>&)>& visit) {
  for (const auto& book : addressBooks()) {
    std::shared_ptr<store::Database> db;
    // A book that cannot be opened is skipped without notice, so visitors cannot tell an
    // unreadable book from an empty one.
    if (store::openDatabase(book, QDBOPEN_READONLY | QDBOPEN_NOACTIVITY, "", db)) continue;
    store::ReadTx tx(*db);
    // The ids are collected first, and the statement ends with its block, so no cursor is open
    // while items are loaded and `visit` runs. The read transaction does stay open during `visit`.
    std::vector<QNOTEID> ids;
    if (auto* p = db->prepare("SELECT note_id FROM note WHERE class = 1 AND deleted = 0 ORDER BY note_id")) {
      store::Stmt s(p);
      while (s.step() == SQLITE_ROW) ids.push_back(static_cast<QNOTEID>(s.i64(0)));
    }
    for (QNOTEID id : ids) {
      std::vector<store::Item> items;
      if (db->loadItems(id, false, items)) continue;
      auto f = itemTexts(items, "Form");
      // The form view points into the local `f`, and the items live only for this iteration, so a
      // visitor must copy whatever it wants to keep.
      visit(f.empty() ? std::string_view() : std::string_view(f[0]), items);
    }
  }
}

// Loads all groups once, then repeatedly looks for groups whose members include the name or a
// group already found. The result is in order of discovery, not sorted.
std::vector<std::string> groupsOf(std::string_view name) {
  struct Group {
    std::string listName;
    std::vector<std::string> members;
  };
  std::vector<Group> groups;
  forEachBookDocument("Group", [&](const std::vector<store::Item>& items) {
    auto ln = itemTexts(items, "ListName");
    // A group without a ListName is dropped, since it could be neither reported nor named as a
    // member of another group.
    if (!ln.empty()) groups.push_back({ln[0], itemTexts(items, "Members")});
  });
  // Fixed point over nesting; a group that holds itself (directly or not) ends the walk like any other.
  std::vector<std::string> holders{std::string(name)};
  std::vector<std::string> result;
  std::vector<bool> taken(groups.size(), false);
  // Suppose All holds Staff and Staff holds Ann, listed in that order. For Ann, the first pass
  // takes Staff, the second takes All, and the third finds nothing and stops.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t g = 0; g < groups.size(); ++g) {
      if (taken[g]) continue;
      bool holds = std::any_of(groups[g].members.begin(), groups[g].members.end(), [&](const std::string& m) {
        return std::any_of(holders.begin(), holders.end(), [&](const std::string& h) {
          // The trimmed texts are compared as well as the name forms, so a member written exactly
          // like the holder matches whatever canonicalising makes of it.
          return namesMatch(m, h) || equalFolded(os::text::trim(m), os::text::trim(h));
        });
      });
      if (!holds) continue;
      // Each group is taken at most once, so every further pass needs a new group and cycles
      // cannot loop forever.
      taken[g] = true;
      grew = true;
      holders.push_back(groups[g].listName);
      // Two group documents with the same ListName both add it, so the result can hold duplicates.
      // In a cycle it can also contain the name that was asked about.
      result.push_back(groups[g].listName);
    }
  }
  return result;
}

}  // namespace quillo::names

using namespace quillo;

namespace {

// `len` may be null, and it is written only on success.
QSTATUS copyName(const std::string& s, char* out, uint16_t size, uint16_t* len) {
  if (!out || size == 0) return QERR_BAD_ARG;
  const size_t n = os::text::copyTo(out, size, s);
  if (len) *len = static_cast<uint16_t>(n);
  return 0;
}

// The server argument names this process's own server (null, "", or a name form of the identity).
bool isLocalServer(const char* server) {
  return !server || !*server || names::namesMatch(server, rt::identity());
}

// The address books of the server argument: 2051, 2055, 2562 as for opening its databases.
QSTATUS bookSourceOf(const char* server, names::BookSource& out) {
  out = names::BookSource{};
  if (!isLocalServer(server)) {
    store::RemoteServer remote;
    if (QSTATUS st = store::resolveRemoteServer(server, remote)) return st;
    // An empty resolved name means no other server is involved after all; control falls through to
    // the local list.
    if (!remote.name.empty()) {
      // that server names its books itself: its settings file may be on another machine
      std::string dir;
      if (QSTATUS st = store::remoteServerInfo(remote.name, dir, out.list)) return st;
      out.server = remote.name;
      return 0;
    }
  }
  out.list = rt::setting("NAMES").value_or("names");
  return 0;
}

// A run of `count` NUL-terminated texts.
std::vector<std::string> runOf(const char* p, uint16_t count) {
  // Reading is bounded only by `count`, so the caller must supply that many terminated texts. A
  // count of 2 over "a", NUL, "b", NUL gives "a" and "b"; a null pointer gives an empty list.
  std::vector<std::string> out;
  for (uint16_t i = 0; p && i < count; ++i) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  return out;
}

void put16(std::vector<uint8_t>& v, uint16_t x) {
  putU16(v, x);
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  putU32(v, x);
}
void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  // Overwrites four existing bytes, lowest first, so `at + 3` must already be inside the vector.
  // NAMELookup uses it to fill in lengths that are known only after the content has been written.
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
void pad4(std::vector<uint8_t>& v) {
  while (v.size() % 4) v.push_back(0);
}
uint32_t rd32(const void* p) {
  return getU32(static_cast<const uint8_t*>(p));
}
uint16_t rd16(const void* p) {
  return getU16(static_cast<const uint8_t*>(p));
}

// Layout of a lookup result (callers walk it only with the calls below):
//   buffer: u32 total length, u16 names, u16 0; then one entry per name
//   name:   u32 length, u16 matches, u16 0; then the matches
//   match:  u32 length, u16 items, u16 0; then per requested item u16 present, u16 type, u32 value length,
//           the value (layout without type word), padded to 4
constexpr size_t kHead = 8;

}  // namespace

extern "C" {

QUILLO_API QSTATUS DNAbbreviate(uint32_t, const char* templateName, const char* name, char* out,
                                uint16_t size, uint16_t* len) {
  if (!name || !out) return QERR_BAD_ARG;
  std::string in = name;
  std::string r = names::abbreviate(in, templateName ? templateName : "");
  // The result is empty for a blank name and also for a bare label such as "CN=", so both are
  // reported as a bad name.
  if (r.empty()) return QERR_BAD_NAME;
  return copyName(r, out, size, len);
}

QUILLO_API QSTATUS DNCanonicalize(uint32_t, const char* templateName, const char* name, char* out,
                                  uint16_t size, uint16_t* len) {
  if (!name || !out) return QERR_BAD_ARG;
  std::string in = name;
  std::string r = names::canonicalize(in, templateName ? templateName : "");
  if (r.empty()) return QERR_BAD_NAME;
  return copyName(r, out, size, len);
}

QUILLO_API QSTATUS qcAddressBookList(const char* server, uint16_t flags, QMEMHANDLE* h, uint16_t* count,
                                     uint32_t* length) {
  if (!h) return QERR_BAD_ARG;
  *h = 0;
  // The outputs are cleared before anything can fail, so after a later error they read as zero.
  if (count) *count = 0;
  if (length) *length = 0;
  names::BookSource src;
  if (QSTATUS st = bookSourceOf(server, src)) return st;
  std::vector<uint8_t> bytes;
  uint16_t n = 0;
  for (const auto& be : names::bookEntries(src)) {
    if (!be.exists) continue;
    bytes.insert(bytes.end(), be.given.begin(), be.given.end());
    bytes.push_back(0);
    ++n;
    // The test comes after missing books are skipped, so this gives the first existing book, not
    // merely the first one listed.
    if (flags & QNAB_FIRST_ONLY) break;
  }
  if (n == 0) return QERR_NO_NAB;
  // The size is taken before the vector is moved away. It includes the terminators: the single
  // entry "names.qsf" gives 10.
  uint32_t total = static_cast<uint32_t>(bytes.size());
  *h = rt::newBlock(std::move(bytes));
  if (!*h) return QERR_MEMORY;
  if (count) *count = n;
  if (length) *length = total;
  return 0;
}

// Reads each requested view of each book once into memory, then matches every name against those
// copies and writes one nested result block. Matches are ordered by book, then by name space, then
// by view order.
QUILLO_API QSTATUS NAMELookup(const char* server, uint16_t flags, uint16_t nNameSpaces,
                              const char* nameSpaces, uint16_t nNames, const char* namesRun, uint16_t nItems,
                              const char* itemsRun, QMEMHANDLE* hResult) {
  // A run may be null only when its count is 0.
  if (!hResult || (nNameSpaces && !nameSpaces) || (nNames && !namesRun) || (nItems && !itemsRun))
    return QERR_BAD_ARG;
  *hResult = 0;
  names::BookSource src;
  if (QSTATUS st = bookSourceOf(server, src)) return st;
  auto spaces = runOf(nameSpaces, nNameSpaces);
  auto wanted = runOf(namesRun, nNames);
  auto items = runOf(itemsRun, nItems);
  std::vector<std::string> books;
  for (const auto& be : names::bookEntries(src))
    if (be.local && be.exists) books.push_back(be.open);
  if (books.empty()) return QERR_NO_NAB;

  // views[book][space]: documents, or absent when that book lacks the view
  std::vector<std::vector<std::optional<std::vector<names::ViewDoc>>>> views(books.size());
  for (size_t b = 0; b < books.size(); ++b) {
    views[b].resize(spaces.size());
    std::shared_ptr<store::Database> db;
    // A book that cannot be opened leaves its views absent, which counts the same as a book that
    // lacks them.
    if (store::openDatabase(books[b], QDBOPEN_READONLY | QDBOPEN_NOACTIVITY, "", db)) continue;
    for (size_t s = 0; s < spaces.size(); ++s) {
      std::vector<names::ViewDoc> docs;
      if (names::viewDocuments(db, spaces[s], docs)) views[b][s] = std::move(docs);
    }
  }
  // A name space must exist in at least one book; one found nowhere fails the whole call, even if
  // the others exist.
  for (size_t s = 0; s < spaces.size(); ++s) {
    bool any = false;
    for (size_t b = 0; b < books.size(); ++b) any = any || views[b][s].has_value();
    if (!any) return QERR_NO_NAMESPACE;
  }

  std::vector<uint8_t> out;
  // The total is a placeholder, filled in at the end; the name and match lengths below are handled
  // the same way.
  put32(out, 0);
  put16(out, nNames);
  put16(out, 0);
  for (const auto& name : wanted) {
    size_t nameAt = out.size();
    put32(out, 0);
    put16(out, 0);
    put16(out, 0);
    uint16_t matches = 0;
    for (size_t b = 0; b < books.size(); ++b) {
      uint16_t inBook = 0;
      for (size_t s = 0; s < spaces.size(); ++s) {
        if (!views[b][s]) continue;
        for (const auto& d : *views[b][s]) {
          // Several matching keys still give one match per document within a name space, but the
          // same document can match again through another name space.
          bool hit = std::any_of(d.keys.begin(), d.keys.end(),
                                 [&](const std::string& k) { return names::keyMatches(k, name); });
          if (!hit) continue;
          size_t matchAt = out.size();
          put32(out, 0);
          put16(out, nItems);
          put16(out, 0);
          for (const auto& itemName : items) {
            const store::Item* found = nullptr;
            for (const auto& it : d.items)
              if (equalFolded(it.name, itemName)) {
                found = &it;
                break;
              }
            // An absent item still takes its 8-byte header, with zeros, so item positions stay the
            // same in every match and qcLookupMatchItem can count its way through.
            put16(out, found ? 1 : 0);
            put16(out, found ? found->type : 0);
            put32(out, found ? static_cast<uint32_t>(found->value.size()) : 0);
            if (found) out.insert(out.end(), found->value.begin(), found->value.end());
            // Headers are 8 bytes and values are padded, so each entry starts on a multiple of 4.
            // A 5-byte value takes 8 + 5 + 3 = 16 bytes, the same step the reader computes from
            // the length alone.
            pad4(out);
          }
          // The length includes the match's own header, so adding it to the start of the match
          // gives the start of the next one.
          set32(out, matchAt, static_cast<uint32_t>(out.size() - matchAt));
          ++matches;
          ++inBook;
        }
      }
      // Checked only after all name spaces of the book, so the flag keeps every match of the first
      // book that has one. It applies to each name separately.
      if ((flags & QNAMELOOKUP_STOP_FIRST_BOOK) && inBook) break;
    }
    set32(out, nameAt, static_cast<uint32_t>(out.size() - nameAt));
    out[nameAt + 4] = static_cast<uint8_t>(matches);
    out[nameAt + 5] = static_cast<uint8_t>(matches >> 8);
  }
  set32(out, 0, static_cast<uint32_t>(out.size()));
  *hResult = rt::newBlock(std::move(out));
  return *hResult ? 0 : QERR_MEMORY;
}

QUILLO_API const void* qcLookupNextName(const void* buffer, const void* previous, uint16_t* matches) {
  if (!buffer) return nullptr;
  auto base = static_cast<const uint8_t*>(buffer);
  const uint8_t* end = base + rd32(base);
  // A stored length covers the whole entry, so adding it to `previous` skips all its matches.
  // `previous` must be a pointer this function returned for the same buffer.
  const uint8_t* p = previous ? static_cast<const uint8_t*>(previous) + rd32(previous) : base + kHead;
  if (!previous && rd16(base + 4) == 0) return nullptr;
  // After the last entry `p` equals `end`, so there is no room for a header and the walk stops.
  // `matches` is then left unchanged.
  if (p + kHead > end) return nullptr;
  if (matches) *matches = rd16(p + 4);
  return p;
}

QUILLO_API const void* qcLookupNextMatch(const void* nameEntry, const void* previous) {
  if (!nameEntry) return nullptr;
  auto base = static_cast<const uint8_t*>(nameEntry);
  // The bound is the end of this name's entry, not of the buffer, so the walk cannot run on into
  // the next name's matches.
  const uint8_t* end = base + rd32(base);
  if (rd16(base + 4) == 0) return nullptr;
  const uint8_t* p = previous ? static_cast<const uint8_t*>(previous) + rd32(previous) : base + kHead;
  return p + kHead > end ? nullptr : p;
}

QUILLO_API const void* qcLookupMatchItem(const void* match, uint16_t itemIndex, uint16_t* type,
                                         uint32_t* valueLen) {
  if (!match) return nullptr;
  auto p = static_cast<const uint8_t*>(match);
  uint16_t n = rd16(p + 4);
  if (itemIndex >= n) return nullptr;
  p += kHead;
  // Items have no offset table, so earlier ones are stepped over: a length of 5 rounds up to 8,
  // which with the header moves on 16 bytes.
  for (uint16_t i = 0; i < itemIndex; ++i) {
    uint32_t len = rd32(p + 4);
    p += 8 + ((len + 3u) & ~3u);
  }
  // An item the document lacks gives null, just like an index out of range, and leaves `type` and
  // `valueLen` untouched.
  if (rd16(p) == 0) return nullptr;
  if (type) *type = rd16(p + 2);
  if (valueLen) *valueLen = rd32(p + 4);
  return p + 8;
}

QUILLO_API QSTATUS NAMEGetTextItem(const void* match, uint16_t itemIndex, uint16_t valueIndex, char* out,
                                   uint16_t size) {
  if (out && size) out[0] = 0;
  uint16_t type = 0;
  uint32_t len = 0;
  auto v = static_cast<const uint8_t*>(qcLookupMatchItem(match, itemIndex, &type, &len));
  if (!v) return QERR_NO_MORE_VALUES;
  store::Item it;
  it.type = type;
  it.value.assign(v, v + len);
  auto texts = store::decodeTexts(type, it.value);
  // Values that decode as texts are used directly; other types are rendered to text, so numbers
  // and the like can be read through this call too.
  std::vector<std::string> values = texts ? *texts : store::renderValues(it, "\n");
  if (valueIndex >= values.size()) return QERR_NO_MORE_VALUES;
  // An empty value is an error only when more values follow. With "a", "", "b", index 1 gives
  // QERR_NO_VALUE; with "a", "", index 1 succeeds and returns empty text.
  if (values[valueIndex].empty() && valueIndex + 1u < values.size()) return QERR_NO_VALUE;
  os::text::copyTo(out, size, values[valueIndex]);
  return 0;
}

QUILLO_API QSTATUS qcNameResolveFull(const char* name, char* fullName, uint16_t size) {
  if (fullName && size) fullName[0] = 0;
  if (!name) return QERR_BAD_ARG;
  std::string n = name;
  size_t b = n.find_first_not_of(" \t");
  if (b == std::string::npos) return QERR_BAD_NAME;
  // A hierarchical name with an empty component ("a//b", "CN=") is malformed.
  std::string a = names::abbreviate(n);
  // The check works on the abbreviated form, where an empty later component leaves its slash
  // behind: "CN=Bob/O=" becomes "Bob/" and is rejected.
  if (a.empty() || a.front() == '/' || a.back() == '/' || a.find("//") != std::string::npos)
    return QERR_BAD_NAME;
  auto books = names::addressBooks();
  if (books.empty()) return QERR_NO_NAB;
  std::vector<const names::ViewDoc*> hits;
  // Sized up front and never resized, because `hits` holds pointers into these lists; each list is
  // complete before a pointer into it is taken.
  std::vector<std::vector<names::ViewDoc>> kept(books.size());
  for (size_t i = 0; i < books.size(); ++i) {
    std::shared_ptr<store::Database> db;
    if (store::openDatabase(books[i], QDBOPEN_READONLY | QDBOPEN_NOACTIVITY, "", db)) continue;
    if (!names::viewDocuments(db, "$Users", kept[i])) continue;
    for (const auto& d : kept[i])
      if (std::any_of(d.keys.begin(), d.keys.end(),
                      [&](const std::string& k) { return names::keyMatches(k, n); }))
        hits.push_back(&d);
  }
  if (hits.empty()) return QERR_NAME_NOT_FOUND;
  // Hits are counted over all books, so the same person listed in two books is ambiguous too.
  if (hits.size() > 1) return QERR_NAME_AMBIGUOUS;
  const auto& d = *hits[0];
  auto form = names::itemTexts(d.items, "Form");
  std::string f = form.empty() ? "" : form[0];
  std::vector<std::string> value;
  if (equalFolded(f, "Person"))
    value = names::itemTexts(d.items, "FullName");
  else if (equalFolded(f, "Group"))
    value = names::itemTexts(d.items, "ListName");
  // Any form other than Person or Group leaves `value` empty, so it ends here together with
  // documents whose name item is absent or blank.
  if (value.empty() || value[0].empty()) return QERR_NAME_NO_MAIL;
  os::text::copyTo(fullName, size, value[0]);
  return 0;
}

}  // extern "C"
