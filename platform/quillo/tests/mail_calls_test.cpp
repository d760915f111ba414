// The mail calls: header items, the hand-over of a saved memo to the local router with its attachments, the
// attachments of a message, and the mail file design.
#include <quillo/qnames.h>

#include <fstream>
#include <iterator>

#include "mail_fixture.h"

namespace {

using mailtest::Doc;

// Exercises the C mail calls one at a time on a fresh copy of Alpha's data directory, with the
// runtime already started by the base fixture. A test builds a note in mail.box or in a mail file,
// makes the call, and reads the outcome back through item, note and database calls or through
// docs(). No router pass runs here, so what a call leaves in mail.box stays there to be inspected.
// The file helpers work below the test's root in binary mode, so attachment contents can be
// compared byte for byte.
class MailCallsTest : public mailtest::MailTest {
 protected:
  std::string writeFile(const std::string& name, const std::string& bytes) {
    std::string p = rootPath() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(MailCallsTest, HeaderItemsByCode) {
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("mail.box", &db), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  struct Case {
    uint16_t code;
    const char* item;
    const char* text;
  } cases[] = {{QMAIL_SENDTO, "SendTo", "Ann Archer, Bob Baker"},
               {QMAIL_COPYTO, "CopyTo", "Cid Cole"},
               {QMAIL_FROM, "From", "CN=Ann Archer/O=Test"},
               {QMAIL_SUBJECT, "Subject", "Quarterly figures"}};
  for (const auto& c : cases) {
    // The length passed excludes the terminating zero, and the text read back is cut to the length
    // QSFItemGetText returns, so a stray terminator stored in the item would fail the comparison.
    ASSERT_EQ(qcMailHeaderItemAdd(n, c.code, c.text, static_cast<uint16_t>(std::strlen(c.text))), 0)
        << c.item;
    char buf[256];
    uint16_t len = QSFItemGetText(n, c.item, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, len), c.text) << c.item;
  }
  TIMEDATE t{1234500, QDAY_1970 + 20000};
  for (auto [code, item] : {std::pair{QMAIL_POSTEDDATE, "PostedDate"},
                            {QMAIL_DELIVEREDDATE, "DeliveredDate"},
                            {QMAIL_COMPOSEDDATE, "ComposedDate"}}) {
    ASSERT_EQ(qcMailHeaderItemAdd(n, static_cast<uint16_t>(code), &t, sizeof t), 0) << item;
    TIMEDATE back{};
    ASSERT_TRUE(QSFItemGetTime(n, item, &back)) << item;
    EXPECT_EQ(qcTimeCompare(&back, &t), 0) << item;
  }
  // Codes 0 and 8 are refused whatever the value. The next two checks use valid codes with a bad
  // value: a time cut to 4 bytes, and a null pointer with a length of 3.
  EXPECT_EQ(qcMailHeaderItemAdd(n, 0, "x", 1), QERR_BAD_ARG);
  EXPECT_EQ(qcMailHeaderItemAdd(n, 8, "x", 1), QERR_BAD_ARG);
  EXPECT_EQ(qcMailHeaderItemAdd(n, QMAIL_POSTEDDATE, &t, 4), QERR_BAD_ARG) << "a time is 8 bytes";
  EXPECT_EQ(qcMailHeaderItemAdd(n, QMAIL_SUBJECT, nullptr, 3), QERR_BAD_ARG);
  QSFnoteClose(n);
  QSFDbClose(db);
}

TEST_F(MailCallsTest, RouteLocalCopiesTheSavedMemoWithItsAttachmentsIntoTheMailbox) {
  ASSERT_EQ(quillo::admin::CreateMailFile(data_ + "/hvmail.qsf", "CN=Ann Archer/O=Test"), 0);
  // The explicit length keeps the embedded zero byte: 4 for %PDF, 1 for the zero, 6 for binary and
  // 1 for 0xff make 12. Without it the string would end after 4 bytes and the test would not cover
  // binary content.
  std::string report = writeFile("report.final.pdf", std::string("%PDF\0binary\xff", 12));
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("hvmail.qsf", &db), 0);
  QNOTEHANDLE memo = 0;
  ASSERT_EQ(QSFNoteCreate(db, &memo), 0);
  QSFItemSetText(memo, "Form", "Memo", 0xFFFF);
  QSFItemCreateTextList(memo, "Recipients", "CN=Bob Baker/O=Test", 0xFFFF);
  ASSERT_EQ(QSFNoteAttachFile(memo, "$FILE", 0xFFFF, report.c_str(), "report.final.pdf", 0), 0);
  ASSERT_EQ(QSFNoteUpdate(memo, 0), 0);

  // Taken before the call so that it is a lower bound: the copy's added time must not be earlier
  // than this.
  TIMEDATE handedOver;
  qcTimeNow(&handedOver);
  ASSERT_EQ(qcMailRouteLocal(memo), 0);

  auto box = docs("mail.box");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["Form"], "Memo");
  EXPECT_EQ(box[0]["Recipients"], "CN=Bob Baker/O=Test");
  QDBHANDLE hb = 0;
  ASSERT_EQ(QSFDbOpen("mail.box", &hb), 0);
  QNOTEHANDLE copy = 0;
  ASSERT_EQ(QSFNoteOpen(hb, box[0].id, 0, &copy), 0);
  QOID a{}, b{};
  qcNoteHeaderGet(memo, QHDR_OID, &a);
  qcNoteHeaderGet(copy, QHDR_OID, &b);
  // Just the universal id part is compared, because a difference elsewhere in the two OIDs would
  // not show that the copy is a separate document.
  EXPECT_NE(std::memcmp(&a.unid, &b.unid, sizeof a.unid), 0) << "the mailbox copy has its own universal id";
  TIMEDATE added{};
  qcNoteHeaderGet(copy, QHDR_ADDED, &added);
  EXPECT_GE(qcTimeCompare(&added, &handedOver), 0) << "arrival is the hand-over";
  std::string out = rootPath() + "/out.pdf";
  ASSERT_EQ(qcNoteExtractFile(copy, "report.final.pdf", out.c_str()), 0);
  EXPECT_EQ(slurp(out), std::string("%PDF\0binary\xff", 12)) << "the attachment's bytes travel with the copy";
  QSFnoteClose(copy);
  QSFDbClose(hb);
  QSFnoteClose(memo);
  QSFDbClose(db);
}

TEST_F(MailCallsTest, RouteLocalWithoutMailboxFails) {
  // Removes the mailbox from this test's own copy of the data directory, so the hand-over has no
  // destination. The memo itself is valid, which separates this failure from the bad handle
  // checked after it.
  std::filesystem::remove(data_ + "/mail.box");
  ASSERT_EQ(quillo::admin::CreateMailFile(data_ + "/hvmail.qsf", "CN=Ann Archer/O=Test"), 0);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("hvmail.qsf", &db), 0);
  QNOTEHANDLE memo = 0;
  ASSERT_EQ(QSFNoteCreate(db, &memo), 0);
  EXPECT_EQ(QERR(qcMailRouteLocal(memo)), QERR_NOEXIST);
  EXPECT_EQ(qcMailRouteLocal(0), QERR_BAD_HANDLE);
  QSFnoteClose(memo);
  QSFDbClose(db);
}

TEST_F(MailCallsTest, AttachmentInfoWalksTheFileItemsInOrder) {
  std::string a = writeFile("notes.txt", "12345");
  std::string b = writeFile("archive", std::string(1234, 'x'));
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("mail.box", &db), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  char name[QMAXPATH] = "untouched";
  uint32_t size = 0;
  QBLOCKID item{};
  // The result is a found flag, not a status: 1 when an attachment exists at the index, 0 when
  // there is none.
  EXPECT_EQ(qcMailAttachmentInfo(n, 0, &item, name, &size), 0) << "no attachments";
  // A plain text item under the same name, placed ahead of the attachments. It must not take up an
  // index, so index 0 still has to give notes.txt.
  QSFItemSetText(n, "$FILE", "not an attachment", 0xFFFF);
  ASSERT_EQ(QSFNoteAttachFile(n, "$FILE", 0xFFFF, a.c_str(), "notes.txt", 0), 0);
  ASSERT_EQ(QSFNoteAttachFile(n, "$FILE", 0xFFFF, b.c_str(), "archive", 0), 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);

  struct Want {
    const char* name;
    uint32_t size;
  } want[] = {{"notes.txt", 5}, {"archive", 1234}};
  for (uint16_t i = 0; i < 2; ++i) {
    ASSERT_EQ(qcMailAttachmentInfo(n, i, &item, name, &size), 1) << i;
    EXPECT_STREQ(name, want[i].name);
    EXPECT_EQ(size, want[i].size);
    uint16_t type = 0;
    QBLOCKID value{};
    // Continuing from the returned block finds another $FILE item after notes.txt (i = 0) and none
    // after archive (i = 1). A block belonging to an earlier item would make the second search
    // succeed and fail the test.
    EXPECT_EQ(QSFItemInfoNext(n, item, "$FILE", 0xFFFF, nullptr, &type, &value, nullptr) == 0, i == 0)
        << "the item block is the attachment's own";
  }
  EXPECT_EQ(qcMailAttachmentInfo(n, 2, &item, name, &size), 0);
  QSFnoteClose(n);
  QSFDbClose(db);
}

TEST_F(MailCallsTest, PostDeleteAcceptsAnOpenDatabase) {
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("mail.box", &db), 0);
  EXPECT_EQ(qcMailDbPostDelete(db), 0);
  QSFDbClose(db);
  // The value of the closed handle is passed again on purpose; it must be refused as a bad handle.
  EXPECT_EQ(qcMailDbPostDelete(db), QERR_BAD_HANDLE);
}

TEST_F(MailCallsTest, MailFileDesign) {
  std::string path = data_ + "/ann.qsf";
  ASSERT_EQ(quillo::admin::CreateMailFile(path, "CN=Ann Archer/O=Test"), 0);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen(path.c_str(), &db), 0);
  QNOTEID id = 0;
  EXPECT_EQ(QIFFindDesignNote(db, "$Inbox", QNOTE_CLASS_VIEW, &id), 0);
  EXPECT_EQ(QIFFindView(db, "($Inbox)", &id), 0);
  EXPECT_EQ(QIFFindView(db, "($All)", &id), 0);
  for (const char* form : {"Memo", "Reply", "Trace Report", "Delivery Report", "NonDelivery Report"})
    EXPECT_EQ(QIFFindDesignNote(db, form, QNOTE_CLASS_FORM, &id), 0) << form;
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(db, &acl), 0);
  for (auto [name, level] : {std::pair{"CN=Ann Archer/O=Test", 6}, {mailtest::kAlpha, 6}, {"-Default-", 0}}) {
    // Starts at a value no case expects, so a call that reports success without writing the level
    // fails even for -Default-, whose level is 0.
    uint16_t got = 99;
    EXPECT_EQ(qcAclNameLevel(acl, name, &got), 0) << name;
    EXPECT_EQ(got, level) << name;
  }
  qcMemFree(acl);
  QSFDbClose(db);
}

}  // namespace
