// Memos composed in the suite's mail database and handed to the router, their refusals and error texts; the
// owner of a mail file from the address book; the emptying of the suite's mail database, and only of it.
#include "hvnrt/hvmemo.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hvrt/hvparam.h"
#include "testing/addressbook.h"
#include "testing/monitordocs.h"
#include "testing/nativeroot.h"

namespace {

namespace qa = quillo::admin;
namespace book = hvtest::addressbook;
// Passed to SendMemo as the name of the running server; a mail server that names the same one in
// any form gets its memos through the local mail.box.
constexpr const char* kSelf = "Alpha/Acme";

class MemoTest : public nrttest::QuilloSessionTest {
 protected:
  // hvmail.qsf is where memos are composed and kept, mail.box is where the router picks them up. A
  // memo that went through leaves one document in each.
  void SetUp() override {
    sharedBook_ = true;
    nrttest::QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(qa::CreateDatabase(data_ + "/hvmail.qsf", "HV Temp Mail", doctest::designFile("hvmail")), 0);
    ASSERT_EQ(qa::CreateDatabase(data_ + "/mail.box", "Mail Router Mailbox", qa::DesignFile("mailbox")), 0);
    files_ = rootPath() + "/files";
    std::filesystem::create_directories(files_ + "/sub");
  }

  // Binary mode keeps the line ends exactly as given. Only files_ and its directory sub exist, so
  // a path into any other directory would not be written.
  std::string file(const std::string& relative, const std::string& content) {
    std::string path = files_ + "/" + relative;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  struct Sent {
    std::uint16_t result;
    std::string error;
  };
  // Wraps SendMemo with writable copies of the arguments it may change and returns its result
  // together with the error text. The defaults describe a memo that goes through, so a test names
  // only what it varies.
  Sent send(const char* sendTo, const char* copyTo, std::string subject, const char* body,
            const std::string& attach, const std::string& import, const char* mailServer,
            std::uint16_t report = 1, const char* database = "hvmail.qsf",
            std::string from = "Monitor/Acme") {
    // SendMemo writes the running identity into this buffer when the sender is empty, so it has
    // room for a full name and not just for the text passed in.
    char sender[256];
    std::snprintf(sender, sizeof sender, "%s", from.c_str());
    std::vector<char> subj(subject.begin(), subject.end());
    subj.push_back(0);
    // A known text, so that a test can tell an untouched buffer from one that was written.
    char error[256] = "unchanged";
    Sent s;
    // The fixed 1 before the error buffer is the log flag, which sends failures to the server log
    // as well.
    s.result = SendMemo(sender, sendTo, copyTo, subj.data(), body, attach.c_str(), import.c_str(), mailServer,
                        database, kSelf, 1, error, report);
    s.error = error;
    lastFrom_ = sender;
    return s;
  }

  // Returns the documents already opened, since the tests read their items straight away. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<OQNote> notesOf(const char* path) {
    OQDatabase db;
    OQNoteArray notes;
    EXPECT_EQ(session_.GetDatabase(db, path), 0u);
    EXPECT_EQ(db.Open(), 0u);
    EXPECT_EQ(db.GetDocuments(notes), 0u);
    std::vector<OQNote> out;
    for (DWORD i = 0; i < notes.GetCount(); ++i) {
      out.push_back(notes[i]);
      EXPECT_EQ(out.back().Open(), 0u);
    }
    return out;
  }
  // The separator shows how an item is stored: SendTo is one text with its commas inside, while
  // Recipients is a list whose values are joined here with semicolons.
  static std::string text(OQNote& n, const char* item, const char* sep = ";") {
    OQString s;
    n.GetItemText(item, s, sep);
    return s.str();
  }
  static std::string body(OQNote& n) {
    OQItem item;
    OQRichText rt;
    EXPECT_EQ(n.GetItem("Body", item), 0u);
    EXPECT_EQ(item.GetValue(rt), 0u);
    OQString s;
    rt.GetText(s, "|");
    return s.str();
  }
  // Counts up from 0 until the call reports that there is no attachment with that index.
  static std::vector<std::string> attachments(OQNote& n) {
    std::vector<std::string> out;
    QBLOCKID item{};
    char name[256];
    std::uint32_t size = 0;
    for (std::uint16_t i = 0; qcMailAttachmentInfo(n.GetHandle(), i, &item, name, &size); ++i)
      out.push_back(name);
    return out;
  }

  std::string files_, lastFrom_;
};

// SendTo and CopyTo keep the text as given, down to the leading blank, while Recipients holds the
// split, trimmed and full names of both. Each of the two line end characters in the subject
// becomes a blank, hence two of them in the result. Attachments lose their directory, so
// sub/trace.log arrives as trace.log.
TEST_F(MemoTest, AMemoWithItsItemsBodyImportAndAttachmentsReachesTheLocalRouter) {
  std::string a1 = file("report.txt", "first attachment");
  std::string a2 = file("sub/trace.log", "second attachment");
  std::string imported = file("imported.txt", "imported one\r\nimported two");
  Sent s = send("Bob Baker/Sales/Acme, Ann Archer/Acme", " Cid Cole/Acme", "Disk\r\nfull",
                "line one\nline two", a1 + ", " + a2, imported, "CN=Alpha/O=Acme", 3);
  ASSERT_EQ(s.result, 0) << s.error;
  EXPECT_EQ(s.error, "unchanged") << "the error text is left alone on success";

  auto routed = notesOf("mail.box");
  ASSERT_EQ(routed.size(), 1u);
  OQNote& m = routed[0];
  EXPECT_EQ(text(m, "Form"), "Memo");
  EXPECT_EQ(text(m, "SendTo"), "Bob Baker/Sales/Acme, Ann Archer/Acme");
  EXPECT_EQ(text(m, "CopyTo"), " Cid Cole/Acme");
  EXPECT_EQ(text(m, "Recipients"), std::string(book::kBob) + ";" + book::kAnn + ";" + book::kCid);
  EXPECT_EQ(text(m, "From"), "Monitor/Acme");
  EXPECT_EQ(text(m, "Subject"), "Disk  full");
  EXPECT_EQ(text(m, "DeliveryPriority"), "Normal");
  EXPECT_EQ(text(m, "DeliveryReport"), "T");
  EXPECT_EQ(text(m, "ReturnReceipt"), "No");
  OQDatetime composed, posted;
  // The values depend on the clock, so only their presence as readable dates is checked.
  EXPECT_EQ(m.GetItemDatetime("ComposedDate", composed), 0u);
  EXPECT_EQ(m.GetItemDatetime("PostedDate", posted), 0u);
  EXPECT_EQ(body(m), "line one|line two|imported one|imported two");
  EXPECT_FALSE(m.HasItem("TempBody"));
  EXPECT_EQ(attachments(m), std::vector<std::string>({"report.txt", "trace.log"}));

  // The memo stays in the mail database it was composed in.
  EXPECT_EQ(notesOf("hvmail.qsf").size(), 1u);
}

// The first four cases fail before anything is saved; the last one saves the memo and then cannot
// reach the mailbox of the other server.
TEST_F(MemoTest, RefusalsAndFailuresComeBackWithTheirTexts) {
  struct Case {
    const char* what;
    const char* mailServer;
    const char* database;
    std::string import;
    std::uint16_t result;
    std::string error;
  } cases[] = {
      {"no mail server", "", "hvmail.qsf", "", 1, "Unable to get mail server name."},
      {"no mail database", kSelf, "", "", 1, "Halvern Mail Error: unable to find MailFile in QUILLO.INI."},
      {"an import file that is missing", kSelf, "hvmail.qsf", files_ + "/none.txt", 1,
       "Halvern Mail Error: unable to import file [" + files_ + "/none.txt]"},
      {"a mail database that does not open", kSelf, "absent.qsf", "", 259,
       "Halvern Mail Error: Unable to open mail file (absent.qsf)"},
      {"a mail server that cannot be reached", "Gamma/Acme", "hvmail.qsf", "", 0,
       "Halvern Mail Error: unable to open mail.box file."},
  };
  for (const auto& c : cases) {
    Sent s = send(book::kAnn, "", "subject", "body", "", c.import, c.mailServer, 1, c.database);
    // A 0 in the table stands for any result but 0, used where the exact code is left open.
    if (c.result)
      EXPECT_EQ(s.result, c.result) << c.what;
    else
      EXPECT_NE(s.result, 0) << c.what;
    // Only the beginning is compared, because more text may follow the expected part. The limit of
    // 255 leaves room for the terminator in the caller's 256 bytes.
    EXPECT_EQ(s.error.rfind(c.error, 0), 0u) << c.what << ": " << s.error;
    EXPECT_LE(s.error.size(), 255u);
  }
  EXPECT_TRUE(notesOf("mail.box").empty()) << "nothing was routed";
  // Only the memo for the unreachable server got as far as being saved.
  EXPECT_EQ(notesOf("hvmail.qsf").size(), 1u);
  bool logged = false;
  for (const auto& line : hvtest::serverLog())
    logged |= line.find("Halvern Mail Error: unable to open mail.box file.") != std::string::npos;
  EXPECT_TRUE(logged) << "with the log flag the failure goes to the server log";
}

TEST_F(MemoTest, ThisServerInAnyNameFormRoutesLocallyAndReportCodesMapToTheirTexts) {
  struct Case {
    const char* server;
    std::uint16_t report;
    const char* text;
  } cases[] = {
      {"CN=Alpha/O=Acme", 0, "N"}, {"Alpha/Acme", 1, "Basic"}, {"Alpha", 2, "C"}, {"alpha/acme", 3, "T"}};
  for (const auto& c : cases)
    ASSERT_EQ(send(book::kAnn, "", "s", "b", "", "", c.server, c.report).result, 0) << c.server;
  auto routed = notesOf("mail.box");
  ASSERT_EQ(routed.size(), std::size(cases));
  std::vector<std::string> reports;
  for (auto& n : routed) reports.push_back(text(n, "DeliveryReport"));
  // Sorted so that the test does not depend on the order in which the mailbox returns its
  // documents.
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, std::vector<std::string>({"Basic", "C", "N", "T"}));

  // An empty sender is the running identity.
  ASSERT_EQ(send(book::kAnn, "", "s", "b", "", "", kSelf, 1, "hvmail.qsf", "").result, 0);
  EXPECT_EQ(lastFrom_, book::kAlpha);
}

// Two memos leave two documents in hvmail.qsf and two in mail.box. The deletion has to clear the
// first, leave the second and refuse a person's mail file with a line in the server log.
TEST_F(MemoTest, OnlyTheSuitesOwnMailDatabaseIsEmptied) {
  ASSERT_EQ(send(book::kAnn, "", "s", "b", "", "", kSelf).result, 0);
  ASSERT_EQ(send(book::kAnn, "", "s", "b", "", "", kSelf).result, 0);
  ASSERT_EQ(qa::CreateMailFile(data_ + "/mail/ann.qsf", book::kAnn), 0);
  ASSERT_EQ(qa::WriteDocument(data_ + "/mail/ann.qsf", "Memo", {{"Subject", qa::ItemValue::text("keep me")}}),
            0);
  EXPECT_EQ(IsSuiteMailDatabase("hvmail.qsf"), 1);
  EXPECT_EQ(IsSuiteMailDatabase("mail/ann.qsf"), 0);
  EXPECT_EQ(IsSuiteMailDatabase("names.qsf"), 0);

  DeleteAllMailDocuments("mail/ann.qsf", 1);
  EXPECT_EQ(notesOf("mail/ann.qsf").size(), 1u) << "a person's mail file is never emptied";
  bool refused = false;
  for (const auto& line : hvtest::serverLog())
    refused |= line.find("mail/ann.qsf is not the Halvern mail database") != std::string::npos;
  EXPECT_TRUE(refused);

  DeleteAllMailDocuments("hvmail.qsf", 1);
  EXPECT_TRUE(notesOf("hvmail.qsf").empty());
  EXPECT_EQ(notesOf("mail.box").size(), 2u) << "routed copies are not touched";
}

TEST_F(MemoTest, TheOwnerOfAMailFileComesFromTheAddressBook) {
  // With an empty server argument the lookup is for this server, which is why Bob's file is not
  // found below: his Person document names Beta.
  ASSERT_EQ(SetParamStringEx("Server Name", kSelf, "Quillo", HV_COMPONENT_BREVANT), 1);
  for (const char* f : {"mail/ann.qsf", "mail/bob.qsf", "mail/cid.qsf"}) {
    // All three files are created for Ann, so the answer kCid for mail/cid.qsf can only come from
    // the address book and not from the file.
    ASSERT_EQ(qa::CreateMailFile(data_ + "/" + f, book::kAnn), 0);
  }
  struct Case {
    std::string file;
    const char* owner;
  } cases[] = {
      {data_ + "/mail/ann.qsf", book::kAnn},  // the data directory in front
      {"mail/cid.qsf", book::kCid},           // relative, the Person's MailFile with its extension
      {"mail\\cid.qsf", book::kCid},          // the other separator
      {"mail/bob.qsf", "NOT FOUND"},          // Bob's mail server is Beta
      {"hvmail.qsf", "NOT FOUND"},            // a mail database nobody owns
      {"names.qsf", "NOT FOUND"},             // not a mail database
  };
  for (const auto& c : cases) {
    char user[256] = "";
    // The third argument is the data directory, which is taken off the front of an absolute path
    // before the comparison. A file without an owner gives the text NOT FOUND, not an empty name.
    DetermineMailUser(c.file.c_str(), user, data_.c_str(), "");
    EXPECT_STREQ(user, c.owner) << c.file;
  }
  // The server named explicitly: Bob's file on Beta, asked of a server that does not run, is not found.
  char user[256] = "";
  DetermineMailUser("mail/bob.qsf", user, data_.c_str(), "Beta/Acme");
  EXPECT_STREQ(user, "NOT FOUND");
}

}  // namespace
