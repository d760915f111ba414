// The Availability trigger: the database form opens its database through this server's network port, the
// TCP application form probes a port and runs the mail probe.
#include "evaluators/hvavail.h"
#include <quillo/qhandles.h>

#include <quillo/qnet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent.h"
#include "evalutil.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvping.h"
#include "hvnrt/hvprobe.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/serverDocs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/text.h"
#include "params.h"
#include "plugins.h"

namespace {
constexpr std::uint16_t kWebPort = 80;
constexpr std::uint16_t kSmtpPort = 25;

// The first port of the platform's "Ports" list; empty (the default port) when the variable is missing.
std::string firstPort() {
  char ports[256] = "";
  if (!hvOSGetEnvironmentString("Ports", ports, sizeof ports) || !ports[0]) {
    logAgent("Halvern Monitor : WARNING - Ports variable missing from quillo.ini, using default");
    return "";
  }
  std::vector<std::string> entries = os::text::split(ports, ',', true);
  return entries.empty() ? std::string() : entries.front();
}

// The host that serves the port: the web and SMTP ports as the server document binds them, any other where
// the platform finds the server (its registration on this machine, else its Server document).
std::string hostFor(std::uint16_t port, OQDocument& serverDoc) {
  if (port == kWebPort) return GetHTTPHostName(serverDoc);
  if (port == kSmtpPort) return GetSMTPHostName(serverDoc);
  char address[64] = "";
  std::uint16_t listening = 0;
  if (NSGetServerAddress(agentSettings()->serverName.c_str(), address, sizeof address, &listening) == 0)
    return address;
  return "localhost";
}

// Whether this server's server document was found; the port probe needs its host names. An address book
// that cannot be read (the platform throws its status) finds none.
bool findServerDocument(OQQuilloSession& session, OQDatabase& book, OQDocument& doc, std::string& name) {
  char own[256] = "";
  GetServerName(own);
  name = own;
  try {
    OQDbList list;
    hvGetAddressBooks(session, list, OQString(""));
    std::vector<std::string> books;
    for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
      OQString path;
      if (list[i].GetFilepath(path) == 0) books.push_back(path.str());
    }
    return GetServerDocument(session, books, book, name, doc) == 0;
  } catch (OQSTATUS status) {
    logPlatformError(1, "GetServerDocument/CheckServerAvailability", status, name);
    return false;
  }
}

// The port probe; 0 when the port answered, else the trigger's result with availText2 set.
int probePort(AVAILABILITY_TRIGGER_INFO& a, OQQuilloSession* session) {
  OQDatabase book;
  OQDocument doc;
  std::string name;
  if (!session || !findServerDocument(*session, book, doc, name)) {
    // Without the document the host names are unknown: the port is not taken as answering.
    logAgent(
        formatText("Halvern Monitor : ERROR - Unable to Get Server Document. The server doc wanted is %s",
                   name.c_str()));
    os::text::copyTo(a.availText2,
                     formatText("Unable to Get Server Document. The server doc wanted is %s", name.c_str()));
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(a.Port & 0xFFFF);
  const std::string host = hostFor(port, doc);
  char error[HV_PING_ERROR_SIZE] = "";
  int code = PingPort(host.c_str(), port, static_cast<std::uint32_t>(a.Timeout), 0, error, 1);
  if (code != 0) os::text::copyTo(a.availText2, textOf(error));
  return code;
}

int probeMail(trigger_info* t) {
  AVAILABILITY_TRIGGER_INFO& a = t->condition.availability;
  int purge = 0;
  GetParamIntEx("Purge Mail File", &purge, "Mail", HV_COMPONENT_BREVANT);
  std::int32_t traceDelay = a.availWork2, replyDelay = a.availWork3;
  // The main thread holds the probe lock for the agent's life, and would obtain it at once: there the probe
  // waits on its own, ended by the server's stop request; the agent cannot shut down while it runs.
  AgentMutex& lock = agent().mailProbeLock;
  std::uint16_t status =
      MailProbe(a.SMTPServer, a.MailFile, a.availText1, a.Timeout, a.Timeout, a.Address, &traceDelay,
                &replyDelay, purge, lock.heldHere() ? nullptr : lock.handle());
  a.availWork2 = traceDelay;
  a.availWork3 = replyDelay;
  a.availWork1 = traceDelay + replyDelay;
  if (agentShouldStop()) return 0;
  const std::string self = agentSettings()->serverName;
  switch (status) {
    case HV_PROBE_ANSWERED:
      return a.availWork1 >= a.Timeout ? 1 : 0;
    case HV_PROBE_NO_USER:
      logAgent(
          formatText("An invalid mail file, %s, was given or a mail user for the file could not be found in "
                     "the NAB.",
                     a.MailFile));
      logAgent(formatText("%s %s, %s %s", "Trigger", t->basic.Description, "Availability", a.MailFile));
      return 0;
    case HV_PROBE_NO_ANSWER:
      os::text::copyTo(
          a.availText2,
          formatText("No response was received from the mail address %s.  The SMTP server, %s, may be "
                     "having problems routing mail to the internet.",
                     a.Address, a.SMTPServer));
      return status;
    case HV_PROBE_NOTHING:
      os::text::copyTo(
          a.availText2,
          formatText("The SMTP server, %s, cannot be reached.  The SMTP server or a server hop from %s may "
                     "be down.",
                     a.SMTPServer, self.c_str()));
      return status;
    default:
      os::text::copyTo(a.availText2, hvnrt_text::statusText(status));
      return status;
  }
}
}  // namespace

int CheckDatabaseAvailability(trigger_info* t) {
  HV_GUARD_BEGIN
  AVAILABILITY_TRIGGER_INFO& a = t->condition.availability;
  // Timed on the monotonic clock: a wall clock set while the open runs is no slow open.
  const std::uint64_t start = os::clock::steadyMs();
  const std::string port = firstPort();
  auto settings = agentSettings();
  const std::string path = pathBelowDataDirectory(a.fullPath);
  char net[QMAXPATH] = "";
  QSTATUS st = hvOSPathNetConstruct(port.empty() ? nullptr : port.c_str(), settings->serverName.c_str(),
                                    path.c_str(), net);
  a.availWork1 = 0;
  quillo::DbHandle db;
  if (!st) st = hvQSFDbOpen(net, db.put());
  if (st) {
    os::text::copyTo(a.availText2, hvnrt_text::statusText(st));
    return 1;
  }
  db.close();  // the time measured is an open and its close
  const auto seconds = static_cast<std::int64_t>((os::clock::steadyMs() - start) / 1000);
  if (seconds > a.Timeout) {
    a.availWork1 = static_cast<std::int32_t>(seconds);
    a.availText2[0] = 0;
    return 1;
  }
  return 0;
  HV_GUARD_END
}

int CheckServerAvailability(trigger_info* t, OQQuilloSession* session) {
  HV_GUARD_BEGIN
  AVAILABILITY_TRIGGER_INFO& a = t->condition.availability;
  if (!a.mailCheck || os::text::iequal(a.SMTPServer, agentSettings()->serverName)) {
    if (int code = probePort(a, session)) return code;
  }
  if (!a.mailCheck) return 0;
  return probeMail(t);
  HV_GUARD_END
}

int EvaluateAvailabilityTrigger(trigger_info* t, OQQuilloSession* session) {
  HV_GUARD_BEGIN
  if (t->condition.availability.Type == 1) return CheckDatabaseAvailability(t);
  return CheckServerAvailability(t, session);
  HV_GUARD_END
}

namespace {
int availabilityEvaluator(const EvalCall& c) {
  return EvaluateAvailabilityTrigger(c.trigger, c.session) ? kEvalTrue : kEvalFalse;
}
}  // namespace

void RegisterAvailabilityEvaluator() {
  EvaluatorTable& table = evaluatorTable();
  if (!table.evaluate[AVAILABILITY_TRIGGER]) table.evaluate[AVAILABILITY_TRIGGER] = availabilityEvaluator;
}
