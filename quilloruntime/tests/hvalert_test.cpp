// Alerts, agent-started and last-evaluation documents written into a hub database built from the suite's
// design: the alert's history newest first and coloured by priority, deletion by priority 4, the hub found by
// its local and its network path, the once-a-minute rule and the stop mark.
#include "hvnrt/hvalert.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hvnrt/hvtext.h"
#include "hvrt/hvparam.h"
#include "os/env.h"
#include "testing/monitordocs.h"
#include "testing/nativeroot.h"

namespace {

namespace qa = quillo::admin;
// Serves as the hub's name and as the reporting server's name. "CN=Alpha/O=Acme" in later cases is
// the same server written in its long form.
constexpr const char* kSelf = "Alpha/Acme";

// The colour of each paragraph's first run of a rich text, as stored.
std::vector<int> paragraphColours(const OQRichText& rt) {
  // The encoded text is walked record by record. A record has an eight-byte header, with its kind
  // in bytes 0 and 1 and the length of its body in bytes 4 to 7, and the body follows. Kind 1
  // starts a paragraph; kind 2 is a run with its colour in body bytes 4 and 5.
  std::vector<int> out;
  std::vector<uint8_t> v = rt.Encode();
  bool newParagraph = false;
  // A full header must be left to go on, so a tail shorter than eight bytes ends the walk.
  for (size_t off = 0; off + 8 <= v.size();) {
    uint16_t kind = uint16_t(v[off] | (v[off + 1] << 8));
    uint32_t len = 0;
    std::memcpy(&len, v.data() + off + 4, 4);
    off += 8;
    if (kind == 1) newParagraph = true;
    // The flag lets one run per paragraph through, and a run ahead of the first paragraph record
    // is passed over. The length check makes sure that bytes 4 and 5 belong to this record.
    if (kind == 2 && newParagraph && len >= 6) {
      out.push_back(v[off + 4] | (v[off + 5] << 8));
      newParagraph = false;
    }
    // The length counts the body alone, since the header was stepped over above.
    off += len;
  }
  return out;
}

class HubTest : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    nrttest::QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(data_ + "/halvern");
    // With latestClock_ at 0 the first case starts at offset 61. If it then calls clockAt(61), the
    // latest offset is 122 and the next case starts at 183.
    clockBase_ = latestClock_ + 61;
  }
  void TearDown() override {
    // The offset lives in the process environment and would otherwise shift the clock of the tests
    // that follow. latestClock_ is kept on purpose.
    os::env::unset("QUILLO_CLOCK_OFFSET");
    nrttest::QuilloSessionTest::TearDown();
  }
  // SendLastEvaluationAlert keeps its last time for the life of the process, and a process's clock only moves
  // on: a case's clock starts more than a minute past the latest time an earlier case set.
  void clockAt(long long seconds) {
    const long long offset = clockBase_ + seconds;
    // The maximum is taken so that a call with a smaller offset cannot lower the mark the next
    // case starts from.
    latestClock_ = std::max(latestClock_, offset);
    os::env::set("QUILLO_CLOCK_OFFSET", std::to_string(offset));
  }
  // The assertion leaves this helper, not the calling test. hubPath_ is set after the database
  // exists, and documents() reads from whichever hub was made last.
  void makeHub(const std::string& relative = "halvern/hvazl.qsf") {
    ASSERT_EQ(qa::CreateDatabase(data_ + "/" + relative, "HV Advanced Lookout", doctest::designFile("hvazl")),
              0);
    hubPath_ = relative;
  }

  // Opens the hub anew and searches by form name, so each call sees what is stored now. The checks
  // are EXPECTs because a fatal assertion cannot be used in a function that returns a value. The
  // notes may still be closed; the item helpers open them.
  std::vector<OQNote> documents(const std::string& form) {
    OQDatabase db;
    OQNoteArray notes;
    EXPECT_EQ(session_.GetDatabase(db, hubPath_.c_str()), 0u);
    EXPECT_EQ(db.Open(), 0u);
    OQSTATUS st = db.Search(OQString(("SELECT Form = " + hvnrt_text::formulaLiteral(form)).c_str()), notes);
    // A warning status counts as success here, so a search may end with one and still deliver its
    // notes, or none.
    EXPECT_TRUE(st == 0 || OQ_IS_WARNING(st)) << st;
    std::vector<OQNote> out;
    for (DWORD i = 0; i < notes.GetCount(); ++i) out.push_back(notes[i]);
    return out;
  }
  static void opened(OQNote& n) {
    if (!n.IsOpen()) {
      EXPECT_EQ(n.Open(), 0u);
    }
  }
  static std::string itemText(OQNote& n, const char* item) {
    opened(n);
    OQString s;
    n.GetItemText(item, s, ";");
    return s.str();
  }
  static double itemNumber(OQNote& n, const char* item) {
    opened(n);
    // A value the tests do not expect, so a failed read cannot pass for a stored 0 or 1.
    double d = -99;
    EXPECT_EQ(n.GetItemNumber(item, d), 0u) << item;
    return d;
  }
  static OQRichText history(OQNote& n) {
    opened(n);
    OQItem item;
    OQRichText rt;
    EXPECT_EQ(n.GetItem("History", item), 0u);
    EXPECT_EQ(item.GetValue(rt), 0u);
    return rt;
  }
  static std::string historyText(OQNote& n) {
    OQString s;
    // Paragraphs are joined with "|", which lets the tests cut the newest entry off at the first
    // bar.
    history(n).GetText(s, "|");
    return s.str();
  }

  // ids goes in and out: four zeros ask for a new document, whose id is then filled in, and a
  // filled id names the document to update or delete. The message is copied into a buffer of its
  // own with a closing zero.
  std::int32_t alert(const char* hub, std::string message, std::int32_t priority, std::uint32_t* ids,
                     const QUNID* trigger = nullptr, std::int32_t down = 0) {
    std::vector<char> buf(message.begin(), message.end());
    buf.push_back(0);
    return HVAlert(hub, kSelf, buf.data(), priority, 1, trigger, ids, session_, "halvern/hvserver.qsf", 1,
                   down);
  }

  std::string hubPath_;
  long long clockBase_ = 0;
  static inline long long latestClock_ = 0;
};

TEST_F(HubTest, AnAlertKeepsItsHistoryNewestFirstColouredByPriority) {
  makeHub();
  std::uint32_t ids[4] = {0, 0, 0, 0};
  const QUNID trigger{{1, 2, 3, 4}};
  ASSERT_EQ(alert(kSelf, "disk\nfull", 1, ids, &trigger), 0);
  ASSERT_TRUE(ids[0] || ids[1] || ids[2] || ids[3]) << "the new document's id comes back";
  auto docs = documents("input");
  ASSERT_EQ(docs.size(), 1u);
  QOID oid{};
  ASSERT_EQ(docs[0].GetOriginatorID(oid), 0u);
  // The four 32-bit parts of ids make up the 16 bytes of the document's universal id.
  EXPECT_EQ(std::memcmp(&oid.unid, ids, 16), 0);
  EXPECT_EQ(itemText(docs[0], "Server"), kSelf);
  EXPECT_EQ(itemText(docs[0], "Priority"), "1");
  // The line break in the message becomes a space, in this item and in the history entry alike.
  EXPECT_EQ(itemText(docs[0], "Message"), "disk full");
  EXPECT_EQ(itemText(docs[0], "IsAgentDownAlert"), "No");
  EXPECT_EQ(itemNumber(docs[0], "HasHistory"), 0);
  // The path was passed with a forward slash and is stored with a backslash.
  EXPECT_EQ(itemText(docs[0], "db_name"), "halvern\\hvserver.qsf");
  EXPECT_EQ(itemNumber(docs[0], "trigger_type"), 1);
  EXPECT_EQ(itemText(docs[0], "Trigger_UID"), "1:2:3:4");
  std::string first = historyText(docs[0]);
  EXPECT_NE(first.find(" disk full"), std::string::npos) << first;
  // Priority 1 is written in colour 9; the priority 3 entry further down gets colour 2.
  EXPECT_EQ(paragraphColours(history(docs[0])), std::vector<int>({9}));

  // The next call may write to ids, so the first id is copied for the comparison after it.
  const std::uint32_t kept[4] = {ids[0], ids[1], ids[2], ids[3]};
  ASSERT_EQ(alert(kSelf, "still full", 3, ids, nullptr, 1), 0);
  EXPECT_EQ(std::memcmp(kept, ids, 16), 0) << "an update keeps the document";
  docs = documents("input");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(itemText(docs[0], "Priority"), "3");
  EXPECT_EQ(itemText(docs[0], "Message"), "still full");
  EXPECT_EQ(itemText(docs[0], "IsAgentDownAlert"), "Yes");
  EXPECT_EQ(itemNumber(docs[0], "HasHistory"), 1);
  // The update passed no trigger, and the one stored at creation is still there.
  EXPECT_EQ(itemText(docs[0], "Trigger_UID"), "1:2:3:4");
  std::string both = historyText(docs[0]);
  ASSERT_NE(both.find('|'), std::string::npos) << both;
  EXPECT_NE(both.substr(0, both.find('|')).find(" still full"), std::string::npos) << both;
  // The older entry follows the new one unchanged, time text included.
  EXPECT_EQ(both.substr(both.find('|') + 1), first);
  EXPECT_EQ(paragraphColours(history(docs[0])), std::vector<int>({2, 9}));
  OQItem item;
  ASSERT_EQ(docs[0].GetItem("Priority", item), 0u);
  // If the update appended instead of replacing, the item would now hold two values.
  EXPECT_EQ(item.GetValueCount(), 1u) << "an update replaces its items";
}

TEST_F(HubTest, PriorityFourDeletesAndALostDocumentStartsAgain) {
  makeHub();
  std::uint32_t ids[4] = {0, 0, 0, 0};
  ASSERT_EQ(alert(kSelf, "one", 2, ids), 0);
  const std::uint32_t firstIds[4] = {ids[0], ids[1], ids[2], ids[3]};
  ASSERT_EQ(alert(kSelf, "cleared", 4, ids), 0);
  EXPECT_TRUE(documents("input").empty());
  EXPECT_EQ(std::memcmp(firstIds, ids, 16), 0) << "the caller's id is left as it was";

  // ids still names the deleted document. The call finds nothing under it, so it creates a
  // document, overwrites ids and starts with an empty history.
  ASSERT_EQ(alert(kSelf, "again", 2, ids), 0);
  auto docs = documents("input");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(std::memcmp(firstIds, ids, 16), 0) << "a new document with a new id";
  EXPECT_EQ(itemNumber(docs[0], "HasHistory"), 0);
  EXPECT_EQ(itemText(docs[0], "Message"), "again");

  // Other flags: a valueless item on creation, left alone on update.
  std::uint32_t other[4] = {0, 0, 0, 0};
  ASSERT_EQ(alert(kSelf, "maintenance", 2, other, nullptr, 2), 0);
  ASSERT_EQ(alert(kSelf, "maintenance 2", 2, other, nullptr, 7), 0);
  bool found = false;
  // The hub also holds the document with the message "again", so the right one is picked by its
  // text, and found makes sure the check inside really ran.
  for (auto& d : documents("input"))
    if (itemText(d, "Message") == "maintenance 2") {
      found = true;
      // After creation with flag 2 and an update with flag 7 the item reads "Maintenance". Flags 0
      // and 1 gave "No" and "Yes" in the history case.
      EXPECT_EQ(itemText(d, "IsAgentDownAlert"), "Maintenance");
    }
  EXPECT_TRUE(found);
}

TEST_F(HubTest, TheHubIsFoundByNetworkPathAndItsDirectorySetting) {
  // Another form of this server's name builds the network path, which the platform opens locally.
  makeHub();
  std::uint32_t ids[4] = {0, 0, 0, 0};
  ASSERT_EQ(alert("CN=Alpha/O=Acme", "via the network path", 2, ids), 0);
  EXPECT_EQ(documents("input").size(), 1u);

  // The directory "\" leaves the file name alone (read at every call of the start note).
  ASSERT_EQ(SetParamString("Remote Database Directory", "\\", "HVAZL"), 1);
  // With the directory taken away, the hub is expected directly in the data directory. This second
  // database also moves hubPath_, so the search below does not look into the first one.
  makeHub("hvazl.qsf");
  EXPECT_EQ(SendStartAlert("CN=Alpha/O=Acme", kSelf, session_), 0);
  EXPECT_EQ(documents("HV Agent Started").size(), 1u);
}

TEST_F(HubTest, AMissingHubDatabaseIsReportedWithItsHint) {
  std::uint32_t ids[4] = {0, 0, 0, 0};
  // makeHub was not called, so the halvern directory is there but holds no hub database.
  EXPECT_NE(alert(kSelf, "nowhere", 2, ids), 0) << "a document that was not written is a failure";
  EXPECT_EQ(ids[0] | ids[1] | ids[2] | ids[3], 0u);
  bool failure = false, hint = false;
  // The failure and its hint are separate lines, so each is looked for over the whole log.
  for (const auto& line : hvtest::serverLog()) {
    failure |=
        line.find("Unable to send Hvalert message to AZL Hub server (Alpha/Acme)") != std::string::npos;
    hint |= line.find("Make sure hvazl.qsf exists on your AZL Hub server (Alpha/Acme)") != std::string::npos;
  }
  EXPECT_TRUE(failure);
  EXPECT_TRUE(hint);
  // An unknown hub server is reported under its name.
  EXPECT_NE(alert("Nowhere/Acme", "x", 2, ids), 0);
  bool named = false;
  for (const auto& line : hvtest::serverLog())
    named |=
        line.find("Unable to send Hvalert message to AZL Hub server (Nowhere/Acme)") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST_F(HubTest, AgentStartedDocumentsAndAnOlderHub) {
  makeHub();
  EXPECT_EQ(SendStartAlert(kSelf, kSelf, session_), 0);
  EXPECT_EQ(SendStartAlert(kSelf, kSelf, session_), 0);
  auto docs = documents("HV Agent Started");
  // Every start adds a document of its own, unlike the last-evaluation note, which keeps one per
  // server.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(itemText(docs[0], "Server"), kSelf);

  // A hub without the view gets nothing and one line in the agent's log.
  std::filesystem::remove(data_ + "/halvern/hvazl.qsf");
  // A database made this way has none of the hub's design, so the view is missing. It takes the
  // same path, which is why the designed one is removed first.
  ASSERT_EQ(QSFDbCreate("halvern/hvazl.qsf", 0xFF01, 0), 0);
  EXPECT_EQ(SendStartAlert(kSelf, kSelf, session_), 0);
  EXPECT_EQ(
      occurrences(readLog("hvagent.log"), "Unable to create Up message because the Hub server is an older"),
      1);
}

TEST_F(HubTest, LastEvaluationOnceAMinuteAndTheStopMarkAlways) {
  makeHub();
  clockAt(0);
  ASSERT_EQ(SendLastEvaluationAlert(kSelf, kSelf, session_, 1), 0);
  auto docs = documents("Last Agent Evaluation Form");
  ASSERT_EQ(docs.size(), 1u);
  OQDatetime first;
  ASSERT_EQ(docs[0].Open(), 0u);
  ASSERT_EQ(docs[0].GetItemDatetime("LastEvaluationTime", first), 0u);

  // The suppressed call also returns 0, so the result does not show whether anything was written;
  // comparing the stored times does.
  ASSERT_EQ(SendLastEvaluationAlert(kSelf, kSelf, session_, 1), 0);
  docs = documents("Last Agent Evaluation Form");
  ASSERT_EQ(docs.size(), 1u);
  OQDatetime second;
  ASSERT_EQ(docs[0].Open(), 0u);
  ASSERT_EQ(docs[0].GetItemDatetime("LastEvaluationTime", second), 0u);
  EXPECT_TRUE(first == second) << "within a minute nothing is written";

  // The stop call writes at once.
  ASSERT_EQ(SendLastEvaluationAlert(kSelf, kSelf, session_, 0), 0);
  docs = documents("Last Agent Evaluation Form");
  ASSERT_EQ(docs.size(), 1u) << "one document per server";
  OQDatetime stopped;
  ASSERT_EQ(docs[0].Open(), 0u);
  ASSERT_EQ(docs[0].GetItemDatetime("LastEvaluationTime", stopped), 0u);
  EXPECT_TRUE(stopped == OQDatetime(OQString("1/1/95 12:00:01 AM")));

  // A minute later the agent runs again: the same document gets the new time.
  clockAt(61);
  ASSERT_EQ(SendLastEvaluationAlert(kSelf, kSelf, session_, 1), 0);
  docs = documents("Last Agent Evaluation Form");
  ASSERT_EQ(docs.size(), 1u);
  OQDatetime again;
  ASSERT_EQ(docs[0].Open(), 0u);
  ASSERT_EQ(docs[0].GetItemDatetime("LastEvaluationTime", again), 0u);
  // Compared with the first time, not with the stop mark, which any present-day time would exceed.
  EXPECT_TRUE(again > first);
}

TEST_F(HubTest, LastEvaluationOnAnOlderHubIsToldOnce) {
  ASSERT_EQ(QSFDbCreate("halvern/hvazl.qsf", 0xFF01, 0), 0);
  for (int i = 0; i < 3; ++i) {
    // The calls fall at 0, 100 and 200 seconds, each more than a minute after the last. The
    // once-a-minute rule therefore cannot be what keeps the log at one line.
    clockAt(100 * i);
    EXPECT_EQ(SendLastEvaluationAlert(kSelf, kSelf, session_, 1), 0);
  }
  EXPECT_EQ(occurrences(readLog("hvagent.log"), "Unable to create Last Evaluation message because the Hub"),
            1);
}

}  // namespace
