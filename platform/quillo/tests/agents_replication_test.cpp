// Replication data of a database: its history read as one block, and notes copied between databases as
// replica copies (identity kept, older copies refused) or as new notes.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "agents_fixture.h"
#include "store_fixture.h"

namespace {

namespace qa = quillo::admin;

// Checks replication one call at a time: reading a database's history block, copying one note with
// QSFDbCopyNote, and copying changed notes with qcDbCopySince or qcDbCopyWithOptions. The
// fixture's helpers open and close the notes they touch, so tests mostly work with database
// handles and note ids. Whether QSFDbCopyNote gets the two database ids decides the kind of copy:
// with them the note keeps its identity, without them it becomes a new note. replicas() has to run
// before a copy that passes ida_ and idb_, since it fills them. A HistoryEntry owns its texts, so
// it stays usable after the block is freed.
struct HistoryEntry {
  TIMEDATE time;
  uint16_t version, direction;
  std::string partner, path;
};

class ReplicationTest : public qtest::StoreTest {
 protected:
  // Decodes the block from qcDbReplHistory: count entries of fixed size come first, and each gives
  // its partner and path as offset and length into the texts behind them.
  std::vector<HistoryEntry> history(const char* db, uint16_t flags) {
    QDBHANDLE h = 0;
    EXPECT_EQ(QSFDbOpen(db, &h), 0);
    QMEMHANDLE mh = 0;
    // Starts at a value no test expects, so an empty history passes only if the call itself sets
    // the count to 0.
    uint32_t count = 99;
    EXPECT_EQ(qcDbReplHistory(h, flags, &mh, &count), 0);
    qcDbClose(h);
    std::vector<HistoryEntry> out;
    auto p = static_cast<const uint8_t*>(qcMemLock(mh));
    size_t size = qcMemSize(mh);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = p + i * QREPLHIST_ENTRY_SIZE;
      HistoryEntry x{};
      // Fields are copied out by byte offset, so the entry needs no alignment and no matching C++
      // struct.
      std::memcpy(&x.time, e, 8);
      std::memcpy(&x.version, e + 8, 2);
      std::memcpy(&x.direction, e + 12, 2);
      uint32_t nameAt, pathAt;
      uint16_t nameLen, pathLen;
      std::memcpy(&nameAt, e + 16, 4);
      std::memcpy(&nameLen, e + 20, 2);
      std::memcpy(&pathLen, e + 22, 2);
      std::memcpy(&pathAt, e + 24, 4);
      // Offsets count from the start of the block, not of the entry: with three entries no partner
      // name may begin before 3 * QREPLHIST_ENTRY_SIZE.
      EXPECT_GE(nameAt, count * QREPLHIST_ENTRY_SIZE) << "texts follow the entries";
      EXPECT_LE(nameAt + nameLen, size);
      EXPECT_LE(pathAt + pathLen, size);
      x.partner.assign(reinterpret_cast<const char*>(p + nameAt), nameLen);
      x.path.assign(reinterpret_cast<const char*>(p + pathAt), pathLen);
      out.push_back(x);
    }
    qcMemUnlock(mh);
    qcMemFree(mh);
    return out;
  }

  // Two replicas: b takes a's replica id.
  void replicas(QDBHANDLE& a, QDBHANDLE& b) {
    a = createAndOpen("a.qsf");
    b = createAndOpen("b.qsf");
    QREPLINFO ra{}, rb{};
    ASSERT_EQ(qcDbReplSettingsGet(a, &ra), 0);
    ASSERT_EQ(qcDbReplSettingsGet(b, &rb), 0);
    // Only the replica id changes in the settings just read, so b's other replication settings are
    // written back as they were.
    rb.replicaId = ra.replicaId;
    ASSERT_EQ(qcDbReplSettingsSet(b, &rb), 0);
    ASSERT_EQ(qcDbIdRead(a, &ida_, nullptr), 0);
    ASSERT_EQ(qcDbIdRead(b, &idb_, nullptr), 0);
  }

  QOID oid(QDBHANDLE db, QNOTEID id) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db, id, QOPEN_STUB, &n), 0);
    QOID o{};
    qcNoteHeaderGet(n, QHDR_OID, &o);
    QSFnoteClose(n);
    return o;
  }

  // Each call is one save of the note. The tests make one replica's copy newer by how often and in
  // which order they call this.
  void setSubject(QDBHANDLE db, QNOTEID id, const std::string& v) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    ASSERT_EQ(QSFItemSetText(n, "Subject", v.data(), static_cast<uint16_t>(v.size())), 0);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  }

  std::string subject(QDBHANDLE db, QNOTEID id) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    std::string v = text(n, "Subject");
    QSFnoteClose(n);
    return v;
  }

  // The content also names the file on disk, so it must be usable as a file name; the attachment
  // is called a.txt either way.
  QNOTEID withAttachment(QDBHANDLE db, const std::string& content) {
    std::string file = rootPath() + "/" + content + ".txt";
    // The temporary stream ends with this statement, which closes the file before it is attached.
    std::ofstream(file) << content;
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteCreate(db, &n), 0);
    QSFItemSetText(n, "Subject", "v1", 2);
    EXPECT_EQ(QSFNoteAttachFile(n, "$FILE", 0xFFFF, file.c_str(), "a.txt", 0), 0);
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QNOTEID id = 0;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    return id;
  }

  // The bytes of the object that the note's "$FILE" descriptor names.
  std::string attachment(QDBHANDLE db, QNOTEID id) {
    // The descriptor comes from the same database as the object, since a copied note must name the
    // object stored beside it and not the one in the source.
    QOBJDESC d{};
    EXPECT_EQ(qtest::objectDescriptor(db, id, "$FILE", d), 0);
    QMEMHANDLE h = 0;
    EXPECT_EQ(qcDbObjectRead(db, d.objectId, 0, d.size, &h), 0);
    std::string s(static_cast<const char*>(qcMemLock(h)), qcMemSize(h));
    qcMemFree(h);
    return s;
  }

  // Lists all notes of the mask, because the search starts at the earliest time. Deleted notes are
  // included, with QNOTEID_STUB set in their ids. A failed call gives an empty list, so callers
  // check the size.
  std::vector<QNOTEID> changed(QDBHANDLE db, uint16_t mask) {
    TIMEDATE earliest;
    qcTimeSetSpecial(&earliest, QTIME_SPECIAL_EARLIEST);
    QHANDLE t = 0;
    std::vector<QNOTEID> ids;
    if (qcDbChangedIdTable(db, mask, &earliest, &t, nullptr) != 0) return ids;
    QNOTEID id;
    // The first call passes 1 to start at the beginning of the table; the loop step then sets it
    // to 0 so that later calls go on from the last id.
    for (QBOOL first = 1; qcIdTableNext(t, first, &id); first = 0) ids.push_back(id);
    qcMemFree(t);
    return ids;
  }

  // Filled by replicas() only; tests that do not call it pass null ids or use calls that take
  // none.
  QDBID ida_{}, idb_{};
};

TEST_F(ReplicationTest, HistoryEntriesInTableOrderOrByPartnerName) {
  ASSERT_EQ(QSFDbCreate("h.qsf", 0xFF01, 0), 0);
  EXPECT_TRUE(history("h.qsf", 0).empty());
  TIMEDATE t1{100, QDAY_1970 + 20000}, t2{200, QDAY_1970 + 20001}, t3{300, QDAY_1970 + 20002};
  // The third argument picks the direction: 1 reads back as QREPLHIST_SENT, 0 as
  // QREPLHIST_RECEIVED. Partner names go in abbreviated and come back in the CN=/O= form.
  ASSERT_EQ(qa::AddReplicationHistory("h.qsf", "Zeta/Acme", 1, t1), 0);
  ASSERT_EQ(qa::AddReplicationHistory("h.qsf", "beta/Acme", 0, t2), 0);
  ASSERT_EQ(qa::AddReplicationHistory("h.qsf", "Beta/Acme", 1, t3), 0);

  auto inTable = history("h.qsf", 0);
  ASSERT_EQ(inTable.size(), 3u);
  EXPECT_EQ(inTable[0].partner, "CN=Zeta/O=Acme");
  EXPECT_EQ(inTable[0].direction, QREPLHIST_SENT);
  EXPECT_EQ(std::memcmp(&inTable[0].time, &t1, 8), 0);
  EXPECT_EQ(inTable[1].partner, "CN=beta/O=Acme");
  EXPECT_EQ(inTable[1].direction, QREPLHIST_RECEIVED);
  EXPECT_EQ(std::memcmp(&inTable[1].time, &t2, 8), 0);
  for (const auto& e : inTable) {
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.path, "h.qsf");
  }

  // a later entry of a partner and direction takes the place of the earlier one
  ASSERT_EQ(qa::AddReplicationHistory("h.qsf", "Zeta/Acme", 1, t3), 0);
  auto byName = history("h.qsf", QREPLHIST_BYNAME);
  // Four entries were added, but the second one for Zeta has the same partner and direction as the
  // first, so three remain.
  ASSERT_EQ(byName.size(), 3u);
  std::vector<std::pair<std::string, uint16_t>> order;
  for (const auto& e : byName) order.emplace_back(e.partner, e.direction);
  // Plain byte order would put "Beta" before "beta", as B is 0x42 and b is 0x62. The expected
  // order shows that names are not sorted that way.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, uint16_t>>{
                       {"CN=beta/O=Acme", 2}, {"CN=Beta/O=Acme", 1}, {"CN=Zeta/O=Acme", 1}}));
  EXPECT_EQ(std::memcmp(&byName[2].time, &t3, 8), 0);

  QDBHANDLE h = 0;
  ASSERT_EQ(QSFDbOpen("h.qsf", &h), 0);
  uint32_t count = 0;
  EXPECT_EQ(qcDbReplHistory(h, 0, nullptr, &count), QERR_BAD_ARG);
  qcDbClose(h);
  QMEMHANDLE mh = 0;
  // The output arguments are valid here, so the closed handle alone causes the refusal; the call
  // before had a good handle and a null block pointer.
  EXPECT_EQ(qcDbReplHistory(h, 0, &mh, &count), QERR_BAD_HANDLE);
}

TEST_F(ReplicationTest, ReplicaCopyKeepsIdentityAndGivesWayToNewerCopies) {
  QDBHANDLE a = 0, b = 0;
  replicas(a, b);
  withAttachment(b, "other");  // b's object ids are not a's
  QNOTEID id = withAttachment(a, "alpha");
  QNOTEID inB = 0;
  uint16_t cls = 0;
  ASSERT_EQ(QSFDbCopyNote(a, &ida_, nullptr, id, b, &idb_, nullptr, &inB, &cls), 0);
  EXPECT_EQ(cls, QNOTE_CLASS_DOCUMENT);
  QOID oa = oid(a, id), ob = oid(b, inB);
  EXPECT_EQ(std::memcmp(&oa, &ob, sizeof oa), 0) << "universal id, sequence and sequence time travel";
  EXPECT_EQ(subject(b, inB), "v1");
  EXPECT_EQ(attachment(b, inB), "alpha");
  // Nothing was saved in a since the first copy, so b's note is just as new and the copy is
  // refused.
  EXPECT_EQ(QSFDbCopyNote(a, &ida_, nullptr, id, b, &idb_, nullptr, nullptr, nullptr), QERR_NOTE_EXISTS);

  setSubject(a, id, "v2");
  QNOTEID again = 0;
  ASSERT_EQ(QSFDbCopyNote(a, &ida_, nullptr, id, b, &idb_, nullptr, &again, nullptr), 0);
  // The newer copy replaces b's note in place, so ids held for b stay valid.
  EXPECT_EQ(again, inB);
  EXPECT_EQ(subject(b, inB), "v2");
  EXPECT_EQ(attachment(b, inB), "alpha");

  ASSERT_EQ(QSFNoteDelete(a, id, 0), 0);
  // The note is now a deletion stub in a, so its id is passed with QNOTEID_STUB to copy the
  // deletion.
  ASSERT_EQ(QSFDbCopyNote(a, &ida_, nullptr, id | QNOTEID_STUB, b, &idb_, nullptr, nullptr, nullptr), 0);
  QNOTEHANDLE n = 0;
  EXPECT_EQ(QSFNoteOpen(b, inB, 0, &n), QERR_NOTE_DELETED);

  // a copy changed in the destination since is newer than the source's
  QNOTEID doc = addDoc(a, {{"Subject", "first"}});
  // From here inB names the copy of the second document, no longer the deleted note.
  ASSERT_EQ(QSFDbCopyNote(a, &ida_, nullptr, doc, b, &idb_, nullptr, &inB, nullptr), 0);
  // After the copy b is saved twice and a once, with b's save the last one, so b is ahead both in
  // number of saves and in time.
  setSubject(b, inB, "changed in b");
  setSubject(a, doc, "changed in a");
  setSubject(b, inB, "changed in b again");
  EXPECT_EQ(QSFDbCopyNote(a, &ida_, nullptr, doc, b, &idb_, nullptr, nullptr, nullptr), QERR_NOTE_EXISTS);
  EXPECT_EQ(subject(b, inB), "changed in b again");
  qcDbClose(a);
  qcDbClose(b);
}

TEST_F(ReplicationTest, CopyWithoutDatabaseIdsMakesANewNote) {
  QDBHANDLE a = createAndOpen("a.qsf"), b = createAndOpen("b.qsf");
  QNOTEID id = withAttachment(a, "alpha");
  QNOTEID first = 0, second = 0;
  ASSERT_EQ(QSFDbCopyNote(a, nullptr, nullptr, id, b, nullptr, nullptr, &first, nullptr), 0);
  ASSERT_EQ(QSFDbCopyNote(a, nullptr, nullptr, id, b, nullptr, nullptr, &second, nullptr), 0);
  EXPECT_NE(first, second);
  QOID src = oid(a, id), c1 = oid(b, first), c2 = oid(b, second);
  // Only the 16 bytes of the universal id are compared, since a difference elsewhere in the QOID
  // would not prove a new note.
  EXPECT_NE(std::memcmp(&src.unid, &c1.unid, 16), 0);
  EXPECT_NE(std::memcmp(&c1.unid, &c2.unid, 16), 0);
  EXPECT_EQ(c1.sequence, 1u);
  EXPECT_EQ(attachment(b, second), "alpha");

  ASSERT_EQ(QSFNoteDelete(a, id, 0), 0);
  EXPECT_EQ(QSFDbCopyNote(a, nullptr, nullptr, id, b, nullptr, nullptr, nullptr, nullptr), QERR_NOTE_DELETED);
  EXPECT_EQ(QSFDbCopyNote(a, nullptr, nullptr, 0x7FF0, b, nullptr, nullptr, nullptr, nullptr),
            QERR_NOTE_INVALID);
  QDBHANDLE server = 0;
  ASSERT_EQ(QSFDbOpen("", &server), 0);
  // The source note is already deleted, so getting QERR_NOT_A_DB and not QERR_NOTE_DELETED shows
  // that the destination is checked first.
  EXPECT_EQ(QSFDbCopyNote(a, nullptr, nullptr, id, server, nullptr, nullptr, nullptr, nullptr),
            QERR_NOT_A_DB);
  qcDbClose(server);
  qcDbClose(a);
  qcDbClose(b);
}

TEST_F(ReplicationTest, CopySinceCopiesTheChangedNotesOfTheMaskOnce) {
  ASSERT_EQ(qa::CreateDatabase("a.qsf", "A",
                               R"({"format": 1, "views": [{"name": "All", "selection": "SELECT @All"}]})"),
            0);
  QDBHANDLE a = 0, b = createAndOpen("b.qsf");
  ASSERT_EQ(QSFDbOpen("a.qsf", &a), 0);
  QNOTEID d1 = addDoc(a, {{"Subject", "one"}});
  addDoc(a, {{"Subject", "two"}});
  QNOTEID gone = addDoc(a, {{"Subject", "three"}});
  ASSERT_EQ(QSFNoteDelete(a, gone, 0), 0);
  TIMEDATE earliest;
  qcTimeSetSpecial(&earliest, QTIME_SPECIAL_EARLIEST);

  ASSERT_EQ(qcDbCopySince(a, b, &earliest, QNOTE_CLASS_DOCUMENT), 0);
  auto ids = changed(b, QNOTE_CLASS_DOCUMENT);
  // Two live documents and one stub: the third document was deleted before b ever had a copy, yet
  // its deletion still arrives.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](QNOTEID i) { return (i & QNOTEID_STUB) != 0; }), 1)
      << "the deletion travels as a stub";
  QNOTEID view = 0;
  EXPECT_EQ(QIFFindView(b, "All", &view), QERR_DESIGN_NOT_FOUND) << "design notes are outside the mask";
  // The start time is still the earliest, so the notes qualify by date; they are left out because
  // b already holds them, and a run that copies nothing reports this status.
  EXPECT_EQ(qcDbCopySince(a, b, &earliest, QNOTE_CLASS_DOCUMENT), QERR_NO_MODIFIED_NOTES);

  setSubject(a, d1, "one, changed");
  ASSERT_EQ(qcDbCopySince(a, b, &earliest, QNOTE_CLASS_DOCUMENT), 0);
  QOID src = oid(a, d1);
  QNOTEHANDLE n = 0;
  // Looked up by universal id, because d1 is a note id of a and need not name the same note in b.
  ASSERT_EQ(qcNoteOpenByUnid(b, &src.unid, 0, &n), 0);
  EXPECT_EQ(text(n, "Subject"), "one, changed");
  QSFnoteClose(n);
  qcDbClose(a);
  qcDbClose(b);
}

TEST_F(ReplicationTest, DesignCopyWithNewIdsReplacesDesignNotesOfTheSameName) {
  ASSERT_EQ(qa::CreateDatabase("t.qtf", "T",
                               R"({"format": 1, "views": [{"name": "All", "selection": "SELECT @All"}],
                                   "agents": [{"name": "Tidy", "formula": "FIELD X := 1"}]})"),
            0);
  // Both databases have a view named All with different selections, so the selection found in d
  // afterwards tells which view survived.
  ASSERT_EQ(
      qa::CreateDatabase(
          "d.qsf", "D", R"({"format": 1, "views": [{"name": "All", "selection": "SELECT Form = \"Old\""}]})"),
      0);
  QDBHANDLE t = 0, d = 0;
  ASSERT_EQ(QSFDbOpen("t.qtf", &t), 0);
  ASSERT_EQ(QSFDbOpen("d.qsf", &d), 0);
  TIMEDATE earliest;
  qcTimeSetSpecial(&earliest, QTIME_SPECIAL_EARLIEST);
  ASSERT_EQ(
      qcDbCopyWithOptions(t, d, &earliest, QNOTE_CLASS_ALLNONDATA, QCOPY_REPLACE_DESIGN | QCOPY_NEW_UNID), 0);

  auto views = changed(d, QNOTE_CLASS_VIEW);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(std::count_if(views.begin(), views.end(), [](QNOTEID i) { return (i & QNOTEID_STUB) != 0; }), 1)
      << "the replaced view leaves a stub";
  QNOTEID inD = 0, inT = 0;
  ASSERT_EQ(QIFFindView(d, "All", &inD), 0);
  ASSERT_EQ(QIFFindView(t, "All", &inT), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(d, inD, 0, &n), 0);
  EXPECT_EQ(text(n, "$ViewSelection"), "SELECT @All");
  QSFnoteClose(n);
  QOID od = oid(d, inD), ot = oid(t, inT);
  // QCOPY_NEW_UNID gives the copy its own universal id, so the replacement in d went by name.
  EXPECT_NE(std::memcmp(&od.unid, &ot.unid, 16), 0);
  QNOTEID agent = 0;
  // The agent has no counterpart in d and is simply added.
  EXPECT_EQ(QIFFindDesignNote(d, "Tidy", QNOTE_CLASS_FILTER, &agent), 0);
  EXPECT_EQ(changed(d, QNOTE_CLASS_ICON).size(), 1u)
      << "one icon: the special note is replaced without a stub";
  qcDbClose(t);
  qcDbClose(d);
}

}  // namespace
