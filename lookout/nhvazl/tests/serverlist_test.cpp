// The watching list on a Lookout database made from the suite's design: the default settings document,
// servers read from their documents and dropped with them, the state items written back, deactivation,
// and the settings documents a console writes and reads in every message version.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "hvnrt/hvtext.h"
#include "lookout_fixture.h"
#include "os/clock.h"
#include "settingsdoc.h"

namespace {
using lookouttest::Item;

QSTATUS g_answer = 0;
QSTATUS answerPing(const char*, std::uint32_t* loadIndex, std::uint32_t*) {
  if (loadIndex) *loadIndex = 37;
  return g_answer;
}

class ServerListDb : public lookouttest::LookoutDbTest {
 protected:
  void SetUp() override {
    LookoutDbTest::SetUp();
    SetPingFunction(answerPing);
    g_answer = 0;
    taskParameters().responseThreshold = 100000;
  }
  void TearDown() override {
    SetPingFunction(nullptr);
    LookoutDbTest::TearDown();
  }
};

TEST_F(ServerListDb, EmptyDatabaseGetsTheDefaultSettingsOnce) {
  {
    CServerList list(session_, true);
    ASSERT_TRUE(list.Init());
    EXPECT_EQ(list.LookoutDbPath(), "halvern/hvazl.qsf");
    EXPECT_EQ(monitorList(), &list);
    list.Update();
  }
  EXPECT_EQ(monitorList(), nullptr);
  std::vector<QNOTEID> docs = docsOf("Monitoring Parameters");
  ASSERT_EQ(docs.size(), 1u);
  QNOTEID id = docs[0];
  EXPECT_EQ(number(id, "Monitoring_Frequency"), 300);
  EXPECT_EQ(number(id, "Response_Threshold"), 100);
  EXPECT_EQ(textOf(id, "EnableActivityLogging"), "");
  EXPECT_EQ(number(id, "EnableActivityLogging_icon"), 81);
  EXPECT_EQ(number(id, "Activity_Logging_Frequency"), 60);
  EXPECT_EQ(textOf(id, "EnableHousekeeping"), "");
  EXPECT_EQ(textOf(id, "HousekeepingAction"), "Archive");
  EXPECT_EQ(textOf(id, "EnableAgentMonitoring"), "Enable HV Agent Monitoring");
  EXPECT_EQ(number(id, "AgentMonitoringThreshold"), 15);

  // The hub's own list never writes the default.
  deleteDoc(id);
  CServerList hub(session_, false);
  ASSERT_TRUE(hub.Init());
  EXPECT_TRUE(docsOf("Monitoring Parameters").empty());
}

TEST_F(ServerListDb, ServersFollowTheirDocuments) {
  QNOTEID beta = serverDoc("CN=Beta/O=Test");
  QNOTEID gamma = serverDoc("CN=Gamma/O=Test", "active");
  QNOTEID delta = serverDoc("CN=Delta/O=Test", "Inactive");
  QNOTEID bare = serverDoc("CN=Bare/O=Test", nullptr);
  addDoc("Server", {{"IsActive", std::string("Active")}});  // no name: not a server
  CServerList list(session_, true);
  ASSERT_TRUE(list.Init());
  ASSERT_EQ(list.Servers().size(), 4u);
  EXPECT_TRUE(list.IsServerActive(beta));
  EXPECT_TRUE(list.IsServerActive(gamma));
  EXPECT_FALSE(list.IsServerActive(delta));
  EXPECT_FALSE(list.IsServerActive(bare));  // without IsActive a server is not watched
  EXPECT_EQ(list.FindServerNoteId("CN=Gamma/O=Test"), gamma);
  EXPECT_EQ(list.FindServerNoteId("cn=gamma/o=test"), 0u);
  EXPECT_STREQ(list.FindServerName(delta), "CN=Delta/O=Test");

  // Changes since the last pass: a rename in case only, a deactivation, a deletion, a new server.
  CServerInfo* g = list.FindServer(gamma);
  g->checkedState = g->state = kStateResponding;
  g->responseTime = 9;
  updateDoc(gamma, {{"Server_Name", std::string("cn=gamma/o=test")}, {"IsActive", std::string("Inactive")}});
  deleteDoc(beta);
  QNOTEID eps = serverDoc("CN=Eps/O=Test");
  list.Update();
  EXPECT_FALSE(list.HasServer(beta));
  ASSERT_TRUE(list.HasServer(eps));
  EXPECT_STREQ(list.FindServerName(gamma), "CN=Gamma/O=Test");
  EXPECT_FALSE(list.IsServerActive(gamma));
  EXPECT_EQ(g->checkedState, 0u);
  EXPECT_EQ(g->responseTime, 0u);
}

TEST_F(ServerListDb, CycleWritesTheStateItems) {
  QNOTEID beta = serverDoc("CN=Beta/O=Test");
  QNOTEID textual = addDoc("Server", {{"Server_Name", std::string("CN=Text/O=Test")},
                                      {"IsActive", std::string("Active")},
                                      {"Current_State", std::string("0")}});
  QNOTEID idle = serverDoc("CN=Idle/O=Test", "Inactive");
  CServerList list(session_, true);
  ASSERT_TRUE(list.Init());

  g_answer = 0;
  list.RunCycle();
  EXPECT_EQ(number(beta, "Current_State"), 1);
  EXPECT_EQ(textOf(beta, "Status"), "RESPONDING");
  EXPECT_EQ(textOf(beta, "Message"), "");
  EXPECT_EQ(number(beta, "Load_Index"), 37);
  EXPECT_EQ(textOf(textual, "Current_State"), "1");  // a text item gets the digits
  EXPECT_EQ(number(idle, "Current_State"), 0);
  EXPECT_EQ(textOf(idle, "Status"), "");
  EXPECT_EQ(number(idle, "Load_Index"), 100);  // not polled: left alone

  // Slower than the threshold: state 4, still responding.
  taskParameters().responseThreshold = 0;
  list.FindServer(beta)->responseTime = 0;
  CServerInfo slow = *list.FindServer(beta);
  slow.SetState(kStateThresholdExceeded, 0);
  slow.responseTime = 250;
  ASSERT_TRUE(list.UpdateServerItem(slow));
  EXPECT_EQ(number(beta, "Current_State"), 4);
  EXPECT_EQ(textOf(beta, "Status"), "RESPONDING");
  EXPECT_EQ(number(beta, "Response_Time"), 250);

  // Busy with a step that counts busy as down: state 2, status BUSY, the platform's text, the times kept.
  CServerInfo busy = *list.FindServer(beta);
  lookouttest::addStep(busy, 0, false);
  busy.responseTime = 12;
  busy.SetState(kStateBusy, kStatusBusy);
  ASSERT_TRUE(list.UpdateServerItem(busy));
  EXPECT_EQ(number(beta, "Current_State"), 2);
  EXPECT_EQ(textOf(beta, "Status"), "BUSY");
  EXPECT_EQ(textOf(beta, "Message"), hvnrt_text::statusText(kStatusBusy));
  EXPECT_FALSE(textOf(beta, "Message").empty());
  EXPECT_EQ(number(beta, "Response_Time"), 12);

  // Not responding: the message says why; the response time of the last success stays.
  g_answer = 2055;
  list.RunCycle();
  EXPECT_EQ(number(beta, "Current_State"), 2);
  EXPECT_EQ(textOf(beta, "Status"), "NOT RESPONDING");
  EXPECT_EQ(textOf(beta, "Message"), hvnrt_text::statusText(OQSTATUS{2055}));
  EXPECT_EQ(number(beta, "Response_Time"), 12);

  // A document deleted behind the list's back does not stop the cycle.
  deleteDoc(textual);
  g_answer = 0;
  list.RunCycle();
  EXPECT_EQ(number(beta, "Current_State"), 1);
}

TEST_F(ServerListDb, DeactivateServer) {
  QNOTEID beta = serverDoc("CN=Beta/O=Test");
  CServerList list(session_, false);
  ASSERT_TRUE(list.Init());
  updateDoc(beta, {{"Status", std::string("RESPONDING")},
                   {"Current_State", 1.0},
                   {"Response_Time", 5.0},
                   {"Load_Index", 40.0}});
  EXPECT_FALSE(list.DeactivateServer(beta + 1000));
  ASSERT_TRUE(list.DeactivateServer(beta));
  EXPECT_FALSE(list.IsServerActive(beta));
  EXPECT_EQ(textOf(beta, "IsActive"), "Inactive");
  EXPECT_EQ(textOf(beta, "Status"), "");
  EXPECT_EQ(number(beta, "Current_State"), 0);
  EXPECT_EQ(number(beta, "Response_Time"), 0);
  EXPECT_EQ(number(beta, "Load_Index"), 40);
}

TEST_F(ServerListDb, SettingsDocumentsOfEveryVersion) {
  CServerList list(session_, false);
  ASSERT_TRUE(list.Init());
  const char sep = kFieldSeparator;
  auto record = [&](std::vector<int> f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? std::string(1, sep) : "") + std::to_string(f[i]);
    return out;
  };
  // The task's current values fill what versions below 5 do not carry.
  taskParameters().housekeeping = true;
  taskParameters().housekeepingAction = 2;
  taskParameters().agentMonitoring = false;
  taskParameters().agentThreshold = 44;

  list.SetRequestVersion(1);
  ASSERT_EQ(list.SetMonitoringParametersDoc(0, record({0, 14, 250, 1})), 0u);
  QNOTEID id = docsOf("Monitoring Parameters").at(0);
  EXPECT_EQ(number(id, "Monitoring_Frequency"), 300);  // 14 is out of range
  EXPECT_EQ(number(id, "Response_Threshold"), 250);
  EXPECT_EQ(number(id, "EnableActivityLogging_icon"), 81);
  EXPECT_EQ(textOf(id, "EnableHousekeeping"), "Enable Housekeeping");
  EXPECT_EQ(textOf(id, "HousekeepingAction"), "Delete");
  EXPECT_EQ(textOf(id, "EnableAgentMonitoring"), "");
  EXPECT_EQ(number(id, "AgentMonitoringThreshold"), 44);

  list.SetRequestVersion(3);
  ASSERT_EQ(list.SetMonitoringParametersDoc(id, record({static_cast<int>(id), 15, 90, 0, 1, 20})), 0u);
  EXPECT_EQ(number(id, "Monitoring_Frequency"), 15);
  EXPECT_EQ(textOf(id, "EnableActivityLogging"), "Enable Activity Logging");
  EXPECT_EQ(number(id, "EnableActivityLogging_icon"), 82);
  EXPECT_EQ(number(id, "Activity_Logging_Frequency"), 20);

  list.SetRequestVersion(5);
  ASSERT_EQ(
      list.SetMonitoringParametersDoc(id, record({static_cast<int>(id), 3000, 80, 0, 0, 30, 0, 1, 1, 16})),
      0u);
  EXPECT_EQ(number(id, "Monitoring_Frequency"), 3000);
  EXPECT_EQ(textOf(id, "EnableActivityLogging"), "");
  EXPECT_EQ(textOf(id, "EnableHousekeeping"), "");
  EXPECT_EQ(textOf(id, "HousekeepingAction"), "Archive");
  EXPECT_EQ(textOf(id, "EnableAgentMonitoring"), "Enable HV Agent Monitoring");
  EXPECT_EQ(number(id, "AgentMonitoringThreshold"), 16);

  // The get replies, by version; the flag twice from version 3 on.
  std::string reply;
  list.SetRequestVersion(4);
  EXPECT_EQ(list.GetMonitoringParametersText(reply), 0u);
  EXPECT_EQ(reply, record({static_cast<int>(id), 3000, 80, 0, 0, 30}));
  reply.clear();
  list.SetRequestVersion(0);
  list.GetMonitoringParametersText(reply);
  EXPECT_EQ(reply, "Error: 0 message version is not supported.");

  // An unsupported version writes no document at all and leaves an existing one as it was.
  EXPECT_EQ(list.SetMonitoringParametersDoc(0, record({0, 60, 60, 0})), kWriterRefused);
  EXPECT_EQ(docsOf("Monitoring Parameters").size(), 1u);
  EXPECT_EQ(list.SetMonitoringParametersDoc(id, record({0, 60, 60, 0})), kWriterRefused);
  EXPECT_EQ(number(id, "Monitoring_Frequency"), 3000);
}

TEST_F(ServerListDb, SettingsAppliedInSearchOrderWithDefaultsForMissingItems) {
  addDoc("Monitoring Parameters", {{"Monitoring_Frequency", 60.0},
                                   {"Response_Threshold", 250.0},
                                   {"EnableActivityLogging_icon", 82.0},
                                   {"EnableHousekeeping", std::string("x")},
                                   {"HousekeepingAction", std::string("delete")}});
  // A later document without the two numbers reads them as 300 and 100; a text where a number belongs
  // counts as missing.
  addDoc("Monitoring Parameters", {{"AgentMonitoringThreshold", std::string("many")},
                                   {"EnableAgentMonitoring", std::string("Enable HV Agent Monitoring")}});
  CServerList list(session_, true);
  ASSERT_TRUE(list.Init());
  EXPECT_EQ(list.GetMonitoringFrequency(), 300);
  EXPECT_EQ(taskParameters().responseThreshold.load(), 100u);
  EXPECT_FALSE(list.GetActivityLogging());
  EXPECT_FALSE(taskParameters().housekeeping.load());
  EXPECT_EQ(taskParameters().housekeepingAction.load(), 1);
  EXPECT_TRUE(taskParameters().agentMonitoring.load());
  EXPECT_EQ(taskParameters().agentThreshold.load(), 15);
  EXPECT_EQ(docsOf("Monitoring Parameters").size(), 2u);  // no default added

  CServerList hub(session_, false);
  ASSERT_TRUE(hub.Init());
  std::string reply;
  hub.SetRequestVersion(2);
  hub.GetMonitoringParametersText(reply);
  EXPECT_EQ(std::count(reply.begin(), reply.end(), kRecordSeparator), 1);
}

TEST_F(ServerListDb, ActivityLoggingSettings) {
  bool on = true;
  int minutes = 9;
  EXPECT_FALSE(ReadActivityLoggingSettings(session_, "halvern/hvazl.qsf", on, minutes));
  EXPECT_TRUE(on);
  EXPECT_EQ(minutes, 9);
  // A document without the item is passed over; empty means off with five minutes.
  addDoc("Monitoring Parameters", {{"Activity_Logging_Frequency", 1.0}});
  QNOTEID id = addDoc("Monitoring Parameters",
                      {{"EnableActivityLogging", std::string()}, {"Activity_Logging_Frequency", 30.0}});
  EXPECT_TRUE(ReadActivityLoggingSettings(session_, "halvern/hvazl.qsf", on, minutes));
  EXPECT_FALSE(on);
  EXPECT_EQ(minutes, 5);
  updateDoc(id, {{"EnableActivityLogging", std::string("Enable Activity Logging")}});
  EXPECT_TRUE(ReadActivityLoggingSettings(session_, "halvern/hvazl.qsf", on, minutes));
  EXPECT_TRUE(on);
  EXPECT_EQ(minutes, 30);
  OQDatabase d = db();
  OQDocument doc;
  d.GetDocument(id, doc);
  doc.Open();
  doc.DeleteItem("Activity_Logging_Frequency");
  doc.Save(256);
  doc.Close();
  d.Close();
  EXPECT_TRUE(ReadActivityLoggingSettings(session_, "halvern/hvazl.qsf", on, minutes));
  EXPECT_EQ(minutes, 60);
}

TEST_F(ServerListDb, ReadFromNoteAndUpdateNoteOfMissingDocuments) {
  QNOTEID alert =
      addDoc("input", {{"Server", std::string("CN=Beta/O=Test")}, {"Message", std::string("down")}});
  CServerList list(session_, false);
  ASSERT_TRUE(list.Init());
  std::string text = "kept";
  EXPECT_EQ(list.ReadFromNote(alert, text), 0u);  // no History: the text stays
  EXPECT_EQ(text, "kept");
  // A document that is not there: the platform's status, and its text in place of the history.
  std::uint32_t status = list.ReadFromNote(alert + 1000, text);
  EXPECT_NE(status, 0u);
  EXPECT_EQ(text, hvnrt_text::statusText(status));
  EXPECT_NE(list.UpdateNote(alert + 1000, NewSettingDoc, nullptr), 0u);
  EXPECT_FALSE(list.LookoutDb().IsOpen());  // every operation closes what it opened
  // A failed write reports the platform's text in place of the request.
  std::string failure = "the request";
  status = list.SetMonitoringParametersDoc(alert + 1000,
                                           "0\x1f"
                                           "60\x1f"
                                           "100\x1f"
                                           "0",
                                           &failure);
  EXPECT_NE(status, 0u);
  EXPECT_EQ(failure, hvnrt_text::statusText(status));
}

// Pings of the "CN=Slow" servers answer only once all of them are in flight together (or fail after ten real
// seconds), so a cycle that pings one server after another finds them not responding.
constexpr int kSlow = 3;
std::atomic<int> g_slowArrived{0};
QSTATUS gatedPing(const char* server, std::uint32_t* loadIndex, std::uint32_t*) {
  if (loadIndex) *loadIndex = 7;
  if (std::strncmp(server, "CN=Slow", 7) != 0) return 0;
  ++g_slowArrived;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_slowArrived.load() < kSlow && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return g_slowArrived.load() >= kSlow ? 0 : 2055;
}
std::vector<std::string> g_lines;
void captureLine(const char* text) {
  g_lines.emplace_back(text);
}

TEST_F(ServerListDb, CyclePingsSideBySideAndReportsInServerOrder) {
  std::vector<QNOTEID> ids;
  for (const char* name :
       {"CN=Slow1/O=Test", "CN=Fast1/O=Test", "CN=Slow2/O=Test", "CN=Fast2/O=Test", "CN=Slow3/O=Test"})
    ids.push_back(serverDoc(name));
  CServerList list(session_, true);
  ASSERT_TRUE(list.Init());
  SetPingFunction(gatedPing);
  g_slowArrived = 0;
  g_lines.clear();
  SetConsoleLineSink(captureLine);
  ASSERT_TRUE(ZLSetParamInt("Log Level", 2, "HVAZL"));
  std::string dir = rootPath() + "/logs";
  std::filesystem::create_directories(dir);
  InitLog(dir, "hvazl.log", 2);
  list.RunCycle();
  SetConsoleLineSink(nullptr);
  for (QNOTEID id : ids) {
    EXPECT_EQ(number(id, "Current_State"), 1) << id;
    EXPECT_EQ(number(id, "Load_Index"), 7) << id;
  }
  // The lines of the checks come in the cycle's order of servers, whatever order the pings ended in.
  std::vector<std::string> checked;
  for (const std::string& line : g_lines)
    if (line.rfind("HV AZL: Server ", 0) == 0 && line.find(" is responding") != std::string::npos)
      checked.push_back(line.substr(15, line.find(' ', 15) - 15));
  std::vector<std::string> expected;
  for (QNOTEID id : ids) expected.push_back(list.FindServerName(id));
  EXPECT_EQ(checked, expected);
}

// The pause task (the hub's housekeeping) runs by seconds of sleep across cycles: after the first second,
// then every 60 seconds, also when a cycle sleeps less than that.
std::vector<std::int64_t> g_paused;
void countPause(OQQuilloSession&) {
  g_paused.push_back(os::clock::now().seconds);
  if (g_paused.size() == 3) g_bStopMonitor = true;
}

TEST_F(ServerListDb, PauseTaskRunsEveryMinuteOfSleepAtShortFrequencies) {
  CServerList list(session_, true);
  ASSERT_TRUE(list.Init());
  os::clock::Fake clock({1800000000, 0});
  g_paused.clear();
  SetPauseTask(countPause);
  list.SetMonitoringFrequency(15);
  // A bound for the loop if the task never ran: the fake clock moves only by the loop's own sleeps.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    while (!done && os::clock::now().seconds < 1800000000 + 3600)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_bStopMonitor = true;
  });
  const std::int64_t start = os::clock::now().seconds;
  EXPECT_EQ(list.Monitor(), 0);
  done = true;
  guard.join();
  SetPauseTask(nullptr);
  g_bStopMonitor = false;
  ASSERT_EQ(g_paused.size(), 3u);
  EXPECT_EQ(g_paused[0] - start, 1);
  EXPECT_EQ(g_paused[1] - g_paused[0], 60);
  EXPECT_EQ(g_paused[2] - g_paused[1], 60);
}

TEST_F(ServerListDb, MissingDatabaseFailsInitAndIsRetried) {
  std::filesystem::remove(data_ + "/halvern/hvazl.qsf");
  CServerList list(session_, true);
  EXPECT_FALSE(list.Init());
  EXPECT_FALSE(list.LastPass().IsSet());
  createLookoutDb();
  QNOTEID beta = serverDoc("CN=Beta/O=Test");
  list.Update();
  EXPECT_TRUE(list.HasServer(beta));
  EXPECT_EQ(docsOf("Monitoring Parameters").size(), 1u);
}

}  // namespace
