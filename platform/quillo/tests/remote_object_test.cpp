// Objects of another server's notes: attachments saved with their note in one request (large ones sent ahead
// in parts), read back and extracted in parts, carried by copies either way, and by the router into the other
// server's mailbox; the work runs in a client that cannot see the other server's files.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnames.h>
#include <quillo/qnet.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mail/mail.h"
#include "remote_fixture.h"

namespace {

using namespace qtest;
// Parts of a large attachment take their time on a busy machine under the sanitizers: a request waits for its
// answer as long as it takes (the bound is for a server that hangs).
class RemoteObjectTest : public RemoteServersTest {
 protected:
  RemoteObjectTest() { settings_ = {{"NetTimeout", "60000"}}; }
};

constexpr const char* kDan = "CN=Dan Drake/O=Test";  // on Beta

// Bytes of every value (the escaped bytes of the wire among them), the same for a seed.
std::string bytesOf(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Bytes compared by their size and hash, so that a failure reports something readable.
std::string digest(const std::string& bytes) {
  return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return digest(bytes);
}

// The digest of a note's attachment extracted to `scratch`; "<status>" when that fails.
std::string extracted(QNOTEHANDLE n, const char* name, const std::string& scratch) {
  std::filesystem::remove(scratch);
  QSTATUS st = qcNoteExtractFile(n, name, scratch.c_str());
  return st ? "<" + std::to_string(st) + ">" : slurp(scratch);
}

std::string extractedOf(QDBHANDLE db, QNOTEID id, const char* name, const std::string& scratch) {
  QNOTEHANDLE n = 0;
  if (QSTATUS st = QSFNoteOpen(db, id, 0, &n)) return "<open " + std::to_string(st) + ">";
  std::string got = extracted(n, name, scratch);
  QSFnoteClose(n);
  return got;
}

// The object rows of a file, counted through SQLite itself.
int objectRows(const std::string& file) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM object", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      count = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return count;
}

// A new note of `db` with the files attached; its id, 0 when the save failed (`st` receives the status).
QNOTEID attachAndSave(QDBHANDLE db, const std::vector<std::pair<std::string, std::string>>& files,
                      QSTATUS* st = nullptr) {
  QNOTEHANDLE n = 0;
  QSTATUS s = QSFNoteCreate(db, &n);
  for (const auto& [path, name] : files)
    if (!s) s = QSFNoteAttachFile(n, "$FILE", 0xFFFF, path.c_str(), name.c_str(), 0);
  if (!s) s = QSFItemSetText(n, "Subject", "with files", 0xFFFF);
  if (!s) s = QSFNoteUpdate(n, 0);
  QNOTEID id = 0;
  if (!s) qcNoteHeaderGet(n, QHDR_ID, &id);
  if (n) QSFnoteClose(n);
  if (st) *st = s;
  return id;
}

// Larger than a protocol frame: only parts get it there and back.
constexpr size_t kLarge = 18u << 20;

TEST_F(RemoteObjectTest, AttachmentsOfTheOtherServersNoteGoAndComeBackThroughTheProtocol) {
  ASSERT_EQ(QSFDbCreate((betaData_ + "/files.qsf").c_str(), 0xFF01, 0), 0);
  const std::string dir = rootPath() + "/client";
  std::filesystem::create_directories(dir);
  const std::string small = bytesOf(3000, 1), large = bytesOf(kLarge, 2);
  write(dir + "/small.bin", small);
  write(dir + "/large.bin", large);
  int c = hiddenRun(betaData_, [&]() -> int {
    QDBHANDLE db = 0;
    if (QSFDbOpen("Beta!!files", &db)) return 1;
    QNOTEID made = attachAndSave(db, {{dir + "/small.bin", "small.bin"}, {dir + "/large.bin", "large.bin"}});
    if (!made) return 2;
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(db, made, 0, &n)) return 3;
    if (extracted(n, "small.bin", dir + "/out") != digest(small)) return 4;
    if (extracted(n, "large.bin", dir + "/out") != digest(large)) return 5;
    // the object calls read the stored object by its descriptor's id
    QBLOCKID item{}, value{};
    uint16_t type = 0;
    uint32_t len = 0;
    if (QSFItemInfo(n, "$FILE", 0xFFFF, &item, &type, &value, &len) || type != QTYPE_OBJECT) return 6;
    QOBJDESC desc{};
    qcStoredLayoutRead(QLAYOUT_OBJDESC, static_cast<const char*>(qcMemLock(value.pool)) + value.offset + 2,
                       &desc);
    qcMemUnlock(value.pool);
    uint32_t size = 0;
    if (qcDbObjectInfo(db, desc.objectId, QOBJ_ATTACHMENT, &size, nullptr, nullptr) || size != small.size())
      return 7;
    QMEMHANDLE part = 0;
    if (qcDbObjectRead(db, desc.objectId, 10, 20, &part)) return 8;
    bool same = std::memcmp(qcMemLock(part), small.data() + 10, 20) == 0;
    qcMemUnlock(part);
    qcMemFree(part);
    if (!same) return 9;
    // a duplicate saved as a new note takes the bytes along, read from the server
    QNOTEHANDLE dup = 0;
    QOID oid{};
    if (qcNoteDuplicate(n, &dup) || qcDbNewOriginatorId(db, &oid) || qcNoteHeaderSet(dup, QHDR_OID, &oid))
      return 10;
    QSFnoteClose(n);
    if (QSFNoteUpdate(dup, QUPDATE_NEW)) return 11;
    QNOTEID dupId = 0;
    qcNoteHeaderGet(dup, QHDR_ID, &dupId);
    QSFnoteClose(dup);
    if (extractedOf(db, dupId, "large.bin", dir + "/out") != digest(large)) return 12;
    QSFDbClose(db);
    return 0;
  });
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  ASSERT_EQ(c, 0) << "step " << c << " failed (101: the directory was still visible)";

  // both notes and their four objects are in Beta's file
  QDBHANDLE local = 0;
  ASSERT_EQ(QSFDbOpen((betaData_ + "/files.qsf").c_str(), &local), 0);
  QSTATUS st = 0;
  EXPECT_EQ(searchCount(local, "SELECT Subject = \"with files\""), 2) << st;
  QHANDLE ids = 0;
  ASSERT_EQ(qcDbChangedIdTable(local, QNOTE_CLASS_DOCUMENT, nullptr, &ids, nullptr), 0);
  std::vector<QNOTEID> all;
  QNOTEID x;
  for (QBOOL first = 1; qcIdTableNext(ids, first, &x); first = 0) all.push_back(x);
  qcMemFree(ids);
  ASSERT_EQ(all.size(), 2u);
  for (QNOTEID n : all) {
    EXPECT_EQ(extractedOf(local, n, "small.bin", dir + "/check"), digest(small));
    EXPECT_EQ(extractedOf(local, n, "large.bin", dir + "/check"), digest(large));
  }
  QSFDbClose(local);
  EXPECT_EQ(objectRows(betaData_ + "/files.qsf"), 4);
}

// The server decides who may store objects, and a save it refuses or that fails stores none of them, the
// parts sent ahead included.
TEST_F(RemoteObjectTest, TheServerChecksWhoAttachesAndStoresANoteWithItsObjectsWholeOrNotAtAll) {
  const std::string file = betaData_ + "/levels.qsf";
  ASSERT_EQ(QSFDbCreate(file.c_str(), 0xFF01, 0), 0);
  const std::string large = bytesOf(6u << 20, 3), small = bytesOf(100, 4);
  const std::string bigPath = write(rootPath() + "/big.bin", large);
  const std::string smallPath = write(rootPath() + "/small.bin", small);
  QDBHANDLE local = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
  QNOTEID existing = 0;
  ASSERT_EQ(addDoc(local, "there", &existing), 0);
  QSFDbClose(local);

  constexpr QSTATUS kRefused = QSTS_REMOTE | QERR_NOT_AUTHORIZED;
  struct Case {
    uint16_t level;
    QSTATUS add, change;  // a new note with attachments; an attachment added to an existing note
  } cases[] = {
      {ACL_LEVEL_AUTHOR, 0, 0},
      {ACL_LEVEL_READER, kRefused, kRefused},
      {ACL_LEVEL_DEPOSITOR, 0, kRefused},
  };
  int rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    setLevels(file, {{"-Default-", 0}, {"CN=Alpha/O=Test", c.level}});
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen("Beta!!levels", &db), 0);
    for (const std::string& path : {smallPath, bigPath}) {
      QSTATUS st = 1;
      attachAndSave(db, {{path, "f.bin"}}, &st);
      EXPECT_EQ(st, c.add) << path;
      if (!st) ++rows;
      EXPECT_EQ(objectRows(file), rows);
    }
    // changing a note: a depositor opens none, so the change comes from a copy of the note's row
    QNOTEHANDLE n = 0;
    if (c.level >= ACL_LEVEL_READER) {
      ASSERT_EQ(QSFNoteOpen(db, existing, 0, &n), 0);
    } else {
      ASSERT_EQ(QSFNoteCreate(db, &n), 0);
      ASSERT_EQ(qcNoteHeaderSet(n, QHDR_ID, &existing), 0);
    }
    ASSERT_EQ(QSFNoteAttachFile(n, "$FILE", 0xFFFF, bigPath.c_str(), "added.bin", 0), 0);
    EXPECT_EQ(QSFNoteUpdate(n, QUPDATE_FORCE), c.change);
    if (!c.change) ++rows;
    QSFnoteClose(n);
    EXPECT_EQ(objectRows(file), rows);
    QSFDbClose(db);
  }

  // an author's save that meets a newer version fails, and its large attachment with it
  setLevels(file, {{"CN=Alpha/O=Test", ACL_LEVEL_AUTHOR}});
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Beta!!levels", &db), 0);
  QNOTEHANDLE first = 0, second = 0;
  ASSERT_EQ(QSFNoteOpen(db, existing, 0, &first), 0);
  ASSERT_EQ(QSFNoteOpen(db, existing, 0, &second), 0);
  ASSERT_EQ(QSFNoteUpdate(first, 0), 0);
  ASSERT_EQ(QSFNoteAttachFile(second, "$FILE", 0xFFFF, bigPath.c_str(), "late.bin", 0), 0);
  EXPECT_EQ(QSFNoteUpdate(second, 0), QSTS_REMOTE | QERR_CONFLICT);
  EXPECT_EQ(objectRows(file), rows);
  // the refused note keeps its attachment: saved again over the newer version, it stores it
  EXPECT_EQ(QSFNoteUpdate(second, QUPDATE_FORCE), 0);
  EXPECT_EQ(objectRows(file), rows + 1);
  EXPECT_EQ(extracted(second, "late.bin", rootPath() + "/out"), digest(large));
  QSFnoteClose(first);
  QSFnoteClose(second);
  QSFDbClose(db);
}

// Copies from the other server's file, into it and from it since a time, each with its attachment's bytes.
TEST_F(RemoteObjectTest, CopiesBetweenTheServersCarryTheObjects) {
  ASSERT_EQ(QSFDbCreate((betaData_ + "/source.qsf").c_str(), 0xFF01, 0), 0);
  ASSERT_EQ(QSFDbCreate((betaData_ + "/target.qsf").c_str(), 0xFF01, 0), 0);
  ASSERT_EQ(QSFDbCreate((alpha().dataDir() + "/mine.qsf").c_str(), 0xFF01, 0), 0);
  ASSERT_EQ(QSFDbCreate((alpha().dataDir() + "/since.qsf").c_str(), 0xFF01, 0), 0);
  const std::string dir = rootPath() + "/client";
  std::filesystem::create_directories(dir);
  const std::string large = bytesOf(5u << 20, 5), small = bytesOf(500, 6);
  write(dir + "/large.bin", large);
  write(dir + "/small.bin", small);
  // Beta's source: an early note, then one with the large attachment
  QDBHANDLE src = 0;
  ASSERT_EQ(QSFDbOpen((betaData_ + "/source.qsf").c_str(), &src), 0);
  QNOTEID early = attachAndSave(src, {{dir + "/small.bin", "early.bin"}});
  QNOTEID later = attachAndSave(src, {{dir + "/large.bin", "large.bin"}});
  ASSERT_TRUE(early && later);
  QNOTEHANDLE h = 0;
  TIMEDATE cut{};
  ASSERT_EQ(QSFNoteOpen(src, early, 0, &h), 0);
  qcNoteHeaderGet(h, QHDR_MODIFIED, &cut);
  QSFnoteClose(h);
  QSFDbClose(src);

  int c = hiddenRun(betaData_, [&]() -> int {
    QNOTEID inMine = 0, inTarget = 0;
    QDBHANDLE remote = 0, target = 0, mine = 0, since = 0;
    if (QSFDbOpen("Beta!!source", &remote) || QSFDbOpen("Beta!!target", &target) ||
        QSFDbOpen("mine.qsf", &mine) || QSFDbOpen("since.qsf", &since))
      return 1;
    // remote to local, a new note
    uint16_t cls = 0;
    if (QSFDbCopyNote(remote, nullptr, nullptr, later, mine, nullptr, nullptr, &inMine, &cls) ||
        cls != QNOTE_CLASS_DOCUMENT)
      return 2;
    if (extractedOf(mine, inMine, "large.bin", dir + "/out") != digest(large)) return 3;
    // local to remote, a replica copy keeping the universal id
    QDBID id{};
    if (QSFDbCopyNote(mine, &id, nullptr, inMine, target, &id, nullptr, &inTarget, nullptr)) return 4;
    if (extractedOf(target, inTarget, "large.bin", dir + "/out") != digest(large)) return 5;
    QNOTEHANDLE a = 0, b = 0;
    QOID oa{}, ob{};
    if (QSFNoteOpen(mine, inMine, 0, &a) || QSFNoteOpen(target, inTarget, 0, &b)) return 6;
    qcNoteHeaderGet(a, QHDR_OID, &oa);
    qcNoteHeaderGet(b, QHDR_OID, &ob);
    QSFnoteClose(a);
    QSFnoteClose(b);
    if (std::memcmp(&oa.unid, &ob.unid, sizeof oa.unid) != 0) return 7;
    // the same replica copy again is not newer
    if (QERR(QSFDbCopyNote(mine, &id, nullptr, inMine, target, &id, nullptr, nullptr, nullptr)) !=
        QERR_NOTE_EXISTS)
      return 8;
    // remote to local since the early note: the later one alone
    if (qcDbCopySince(remote, since, &cut, QNOTE_CLASS_DOCUMENT)) return 9;
    if (searchCount(since, "SELECT @All") != 1) return 10;
    if (qcDbCopySince(remote, since, &cut, QNOTE_CLASS_DOCUMENT) != QERR_NO_MODIFIED_NOTES) return 11;
    // remote to remote, all of it as new notes
    if (qcDbCopyWithOptions(remote, target, nullptr, QNOTE_CLASS_DOCUMENT, QCOPY_NEW_UNID)) return 12;
    if (searchCount(target, "SELECT @All") != 3) return 13;
    QSFDbClose(remote);
    QSFDbClose(target);
    QSFDbClose(mine);
    QSFDbClose(since);
    return 0;
  });
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  ASSERT_EQ(c, 0) << "step " << c << " failed (101: the directory was still visible)";

  // in Beta's file: the replica copy and the new copy of the later note with its large attachment, the new
  // copy of the early one with its small one
  QDBHANDLE target = 0;
  ASSERT_EQ(QSFDbOpen((betaData_ + "/target.qsf").c_str(), &target), 0);
  QHANDLE ids = 0;
  ASSERT_EQ(qcDbChangedIdTable(target, QNOTE_CLASS_DOCUMENT, nullptr, &ids, nullptr), 0);
  std::vector<std::string> got;
  QNOTEID x;
  for (QBOOL first = 1; qcIdTableNext(ids, first, &x); first = 0) {
    std::string early = extractedOf(target, x, "early.bin", dir + "/check");
    got.push_back(early[0] == '<' ? extractedOf(target, x, "large.bin", dir + "/check") : early);
  }
  qcMemFree(ids);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{digest(small), digest(large), digest(large)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  QSFDbClose(target);
  // one object per note: the replica copy's, then the two new copies'
  EXPECT_EQ(objectRows(betaData_ + "/target.qsf"), 3);
}

// Alpha's router hands a memo with a large attachment to Beta's mailbox, from a process that cannot see
// Beta's files.
TEST_F(RemoteObjectTest, TheRouterCarriesAMemoWithItsAttachmentToTheOtherServer) {
  ASSERT_EQ(
      quillo::admin::AddPerson(alpha().dataDir() + "/names.qsf", kDan, "", "", "CN=Beta/O=Test", "dan", ""),
      0);
  const std::string bytes = bytesOf(5u << 20, 7);
  const std::string path = write(rootPath() + "/plan.bin", bytes);
  QDBHANDLE box = 0;
  ASSERT_EQ(QSFDbOpen("mail.box", &box), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(box, &n), 0);
  QSFItemSetText(n, "Form", "Memo", 0xFFFF);
  QSFItemSetText(n, "From", "CN=Alpha/O=Test", 0xFFFF);
  QSFItemSetText(n, "Subject", "Plan", 0xFFFF);
  QSFItemCreateTextList(n, "Recipients", kDan, 0xFFFF);
  ASSERT_EQ(QSFNoteAttachFile(n, "$FILE", 0xFFFF, path.c_str(), "plan.bin", 0), 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QSFnoteClose(n);
  QSFDbClose(box);

  int c = hiddenRun(betaData_, [] {
    quillo::mail::PassResult r;
    if (quillo::mail::routerPass({}, &r)) return 1;
    return r.transferred == 1 && r.held == 0
               ? 0
               : static_cast<int>(2 + r.transferred * 10 + r.held + r.failed * 40);
  });
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  ASSERT_EQ(c, 0) << "step " << c << " failed (101: the directory was still visible)";

  QDBHANDLE there = 0;
  ASSERT_EQ(QSFDbOpen((betaData_ + "/mail.box").c_str(), &there), 0);
  QHANDLE ids = 0;
  ASSERT_EQ(qcDbChangedIdTable(there, QNOTE_CLASS_DOCUMENT, nullptr, &ids, nullptr), 0);
  ASSERT_EQ(qcIdTableCount(ids), 1u);
  QNOTEID id = 0;
  qcIdTableNext(ids, 1, &id);
  qcMemFree(ids);
  EXPECT_EQ(subjectOf(there, id), "Plan");
  EXPECT_EQ(extractedOf(there, id, "plan.bin", rootPath() + "/out"), digest(bytes));
  QSFDbClose(there);
}

}  // namespace
