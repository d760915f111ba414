// Notification actions: a page, a memo, an SNMP trap (native or through the message gateway), an alert in the
// Lookout hub, an event for the event console; and the helpers every action unit shares.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "actions/actionenv.h"
#include "actions/actions.h"
#include "agent.h"
#include "evalutil.h"
#include "hvnrt/hvalert.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvmemo.h"
#include "hvnrt/hvping.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hveventhandler.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvpage.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsnmp.h"
#include "hvrt/hvunit.h"
#include "os/fs.h"
#include "os/text.h"
#include "params.h"

namespace actions {

// Tells people or other systems about a trigger by page, memo, SNMP trap, hub alert or VRX event,
// and supplies the helpers that file actions use too. A notification action combines its command's
// fields with defaults from agentSettings, adds the message held in the shared agent() buffers,
// sends the result and logs the outcome. A channel that is switched off returns 0 and logs a
// notice only once per process. Sending goes through AgentServices, CallPager, SendTrap or an
// EventHandler for the gateway. RegisterActions puts the actions in the table by command kind and
// fills the services that SendMail and RaiseConsoleAlert require.
void logExecuted(const COMMAND_INFO* command, const std::string& description) {
  LogQsfMessage(6, CommandLabel(command->kind), description.c_str(), 0);
}

// Fills in variables in a scratch buffer, because SubstituteVariables works in place. At most
// capacity - 1 characters of the text are copied, which leaves room for the NUL: with capacity
// 501, that is 500 characters. The buffer starts zeroed and is at least as large as the text plus
// its NUL.
std::string substituted(std::string_view text, std::size_t capacity) {
  std::vector<char> buf(std::max<std::size_t>(capacity, text.size() + 1), 0);
  std::memcpy(buf.data(), text.data(), std::min(text.size(), capacity ? capacity - 1 : 0));
  SubstituteVariables(buf.data(), capacity);
  return buf.data();
}

// Callers use this on values after variables are filled in, so that a filled-in value is checked
// as well. The log line names the field but not the refused value.
bool singleName(const COMMAND_INFO* command, const char* field, const std::string& value) {
  if (hvnrt_text::isSingleToken(value)) return true;
  logAgent(
      formatText("Halvern Monitor : ERROR - %s command: %s, %s refused: it holds a control character, a "
                 "quote or a separator",
                 CommandLabel(command->kind), command->Description, field));
  return false;
}

namespace {
// A directory as its canonical path, or empty.
std::filesystem::path canonicalDirectory(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(dir, ec);
  return ec ? std::filesystem::path() : p;
}
// Compares whole components, not characters: "/srv/data2/x" is not below "/srv/data", since
// "data2" differs from "data". Equal paths give true, so a caller that wants something strictly
// below must test for equality itself. An empty dir gives false, which means that a directory that
// is unset or could not be resolved allows nothing.
bool below(const std::filesystem::path& path, const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  auto d = dir.begin(), p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}
}  // namespace

// Accepts a path only if it resolves to a place in the data or logs directory. The comparison is
// made on canonical paths, so with "/srv/data" as data directory, "/srv/data/../x" is judged as
// "/srv/x". The file itself need not exist, which destinations of a move rely on. An empty path or
// an error while resolving counts as outside.
bool insideAllowedDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string native = path;
  for (char& c : native)
    if (c == '\\') c = '/';
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(native, ec);
  if (ec) return false;
  auto s = agentSettings();
  return below(p, canonicalDirectory(s->dataDirectory)) || below(p, canonicalDirectory(s->logsDirectory));
}

namespace {
// The spelling of a path that the platform finds, component by component without regard to case, as far as
// the path exists; the rest as given.
std::filesystem::path existingSpelling(const std::filesystem::path& p) {
  // The whole path is tried first; if it is not found, the parent is resolved the same way and the
  // last component is put back unchanged. For "/srv/data/Mail/new.qsf" with an existing "mail" and
  // no such file, the result is "/srv/data/mail/new.qsf".
  if (auto found = os::fs::resolveCaseInsensitive(p.string())) return *found;
  // Ends the recursion at a root or an empty path, where there is no parent left to try.
  if (!p.has_relative_path() || p.parent_path() == p) return p;
  return existingSpelling(p.parent_path()) / p.filename();
}

// A file of this server as the platform would find it: relative to the data directory, with links and ".."
// resolved; nullopt when it lies outside.
std::optional<std::string> insideDataDirectory(std::string file) {
  for (char& c : file)
    if (c == '\\') c = '/';
  // A drive prefix is dropped, so "C:/data/a.qsf" is looked at as "/data/a.qsf". What is left may
  // be empty, which the next test refuses.
  if (file.size() >= 2 && std::isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':')
    file.erase(0, 2);
  if (file.empty()) return std::nullopt;
  // A name without an extension gets the database extension before it is resolved: "mail/jo"
  // becomes "mail/jo.qsf".
  if (std::filesystem::path(file).extension().empty()) file += ".qsf";
  char dir[QMAXPATH_OUT] = "";
  hvOSGetDataDirectory(dir);
  const std::filesystem::path data = canonicalDirectory(dir);
  if (data.empty()) return std::nullopt;
  // An absolute name is used as it stands and a relative one is put below the data directory. Both
  // then go through the same test, so an absolute path is accepted if it leads back into that
  // directory.
  std::filesystem::path named =
      file.front() == '/' ? std::filesystem::path(file) : dir / std::filesystem::path(file);
  std::error_code ec;
  // The existing spelling has to be found before links are resolved: a link written in a different
  // case would otherwise be taken for a name that does not exist, and its target would go unseen
  // by the test below.
  const std::filesystem::path real =
      std::filesystem::weakly_canonical(existingSpelling(named.lexically_normal()), ec);
  // The data directory itself is refused as well, because below also accepts equal paths and a
  // directory is no database file.
  if (ec || real == data || !below(real, data)) return std::nullopt;
  // The result is relative with forward slashes: "/srv/data/mail/jo.qsf" under "/srv/data" becomes
  // "mail/jo.qsf".
  return real.lexically_relative(data).generic_string();
}

// Whether a server part names this process's own server, as the platform decides it: its server handle
// names no other server.
bool namesThisServer(const std::string& server) {
  QDBHANDLE h = 0;
  if (hvQSFDbOpen((server + "!!").c_str(), &h) != 0) return false;  // unknown or down: its open fails alike
  char canonical[QMAXPATH_OUT] = "", expanded[QMAXPATH_OUT] = "";
  // An empty canonical path is what marks the server as this one. If the path cannot be read, the
  // server is treated as another one.
  const bool local = hvQSFDbPathGet(h, canonical, expanded) == 0 && !canonical[0];
  // Closed whatever the path query returned, since the raw handle has no owner to close it.
  qcDbClose(h);
  return local;
}
}  // namespace

// Turns a database name from a command into one that can be opened, or logs the reason and gives
// nullopt. A name on another server is returned with its server part; a name on this one is
// reduced to a path relative to the data directory. With create set, only this server is accepted.
// Capacity 0 means that the text is taken as written, without filling in variables.
std::optional<std::string> commandDatabase(const COMMAND_INFO* command, const char* field,
                                           std::string_view text, std::size_t capacity, bool create) {
  auto filled = [&](std::string_view part) {
    return capacity ? substituted(part, capacity) : std::string(part);
  };
  // Returns nullopt so that a refusal can be logged and returned in one statement.
  auto refuse = [&](const std::string& name, const char* why) {
    logAgent(formatText("Halvern Monitor : ERROR - %s command: %s, %s %s refused: %s",
                        CommandLabel(command->kind), command->Description, field, name.c_str(), why));
    return std::nullopt;
  };
  // The document's own server part ("server!!" or "port!!server!!"): each piece filled in alone.
  std::string server;
  std::string_view rest = text;
  // Takes off one server piece at each turn. "p1!!hub!!mail/a" leaves "p1!!hub" in server and
  // "mail/a" in rest. Finding the separators before variables are filled in keeps the split as the
  // command's author wrote it.
  for (std::size_t bang; (bang = rest.find("!!")) != std::string_view::npos; rest.remove_prefix(bang + 2)) {
    std::string piece = filled(rest.substr(0, bang));
    if (!singleName(command, field, piece)) return std::nullopt;
    server += (server.empty() ? "" : "!!") + piece;
  }
  const std::string file = filled(rest);
  if (!singleName(command, field, file)) return std::nullopt;
  // An empty name is passed on as an empty string, not as a refusal: MoveRemoveDocuments relies on
  // this for a command that has no destination.
  if (server.empty() && file.empty()) return file;  // the caller's "required" line tells
  const std::string given = server.empty() ? file : server + "!!" + file;
  // Only the last piece is the server's name; a port may stand before it. For "p1!!hub" the
  // separator is at 2, and "hub" is what gets tested.
  const std::size_t port = server.rfind("!!");
  if (!server.empty() && !namesThisServer(port == std::string::npos ? server : server.substr(port + 2))) {
    if (create) return refuse(given, "a new database is made on this server");
    if (file.empty()) return refuse(given, "it names no database");
    // The path is not held against the local data directory, because it belongs to the other
    // server.
    return given;
  }
  // From here on the database is on this server, even if the text named it. The server part is
  // dropped and the file has to pass the directory test.
  std::optional<std::string> local = insideDataDirectory(file);
  if (!local) return refuse(given, "it lies outside this server's data directory");
  return local;
}

// True for the first call on a channel and false afterwards. The exchange sets the flag and
// returns the old value in one step, so two threads cannot both get true. A channel number out of
// range gives false and touches no flag.
bool firstDisabledNotice(int channel) {
  static std::atomic<bool> told[kChannels];
  return channel >= 0 && channel < kChannels && !told[channel].exchange(true);
}

// Gives up the action lock for the lifetime of the object, so that a slow send does not hold up
// other users of the lock. The calling thread must hold the lock when release is true; with false,
// both constructor and destructor leave it alone.
ActionLockRelease::ActionLockRelease(trigger_info* trigger, std::int16_t choice, bool release)
    : trigger_(trigger), choice_(choice), released_(release) {
  if (released_) agent().actionLock.unlock();
}

// Takes the lock back and then sets the action environment again for this trigger and choice,
// since another thread may have changed it in between. Setting it before the lock is held would
// bring that conflict back. Without a trigger only the lock is restored.
ActionLockRelease::~ActionLockRelease() {
  if (!released_) return;
  std::string title = trigger_ ? GetInstanceTitle(trigger_) : std::string();
  agent().actionLock.lock();
  if (trigger_) SetActionEnvironment(trigger_, choice_, title.c_str());
}

}  // namespace actions

namespace {
using actions::logExecuted;
using actions::substituted;

// Reads up to the first NUL, so a vector that is not empty must contain one. The test for an empty
// vector avoids reading through its data pointer.
std::string buffer(const std::vector<char>& b) {
  return b.empty() ? std::string() : std::string(b.data());
}
std::string cut(std::string text, std::size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}
std::string decimal(long long n) {
  return std::to_string(n);
}
// The fallback is used when the value is still empty after the lookup, so a parameter set to an
// empty text counts as not set.
std::string settingOf(const char* name, const char* section, const char* fallback) {
  char v[256] = "";
  GetParamString(name, v, section);
  return v[0] ? std::string(v) : std::string(fallback);
}
// The message gateway's host (empty: none) and port.
std::string gatewayHost() {
  return settingOf("TCPIP Hostname", "Message Center Gateway", "");
}
std::uint16_t gatewayPort() {
  // Set before the call, so that this port stands if GetParamInt leaves the variable alone.
  int port = 21371;
  GetParamInt("TCPIP Port", &port, "Message Center Gateway");
  return static_cast<std::uint16_t>(port);
}
}  // namespace

// Builds a complete request from the command and the settings, then calls the pager with the
// action lock released. A disabled pager is reported as 0, so the command does not count as
// failed.
std::uint16_t SendPagerMessage(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  PageRequest& p = c->fields.page;
  auto s = agentSettings();
  if (!s->pagingEnabled) {
    if (actions::firstDisabledNotice(actions::kPagingChannel))
      logAgent(
          formatText("Halvern Monitor : Paging disabled, pager command not executed: %s", c->Description));
    return 0;
  }
  BuildAlertText(p.message);
  PageRequest rq;
  // The request starts zeroed, so fields not set below hold zeros.
  std::memset(&rq, 0, sizeof rq);
  UseOrDefault(rq.hostName, sizeof rq.hostName, p.hostName, s->pagingServer.c_str());
  UseOrDefault(rq.commPort, sizeof rq.commPort, p.commPort, s->commPort.c_str());
  UseOrDefault(rq.pagingNumber, sizeof rq.pagingNumber, p.pagingNumber, s->pagingNumber.c_str());
  UseOrDefault(rq.pagerId, sizeof rq.pagerId, p.pagerId, s->pagerId.c_str());
  UseOrDefault(rq.initString, sizeof rq.initString, p.initString, s->initString.c_str());
  UseOrDefault(rq.dialType, sizeof rq.dialType, p.dialType, s->dialType.c_str());
  if (p.portSpeedText[0])
    os::text::copyTo(rq.portSpeedText, p.portSpeedText);
  else
    os::text::copyTo(rq.portSpeedText, s->portSpeed ? decimal(s->portSpeed) : std::string("~"));
  // Here -1 is the mark for "not given" and takes the setting instead; a 0 in the command is kept.
  rq.maxPageLength = p.maxPageLength != -1 ? p.maxPageLength : static_cast<std::int32_t>(s->maxPageLength);
  rq.replyTimeout = p.replyTimeout != -1 ? p.replyTimeout : static_cast<std::int32_t>(s->pagerTimeout);
  rq.connectTimeout = static_cast<std::int32_t>(s->connectionTimeout);
  rq.port = static_cast<std::int32_t>(s->portNumber);
  os::text::copyTo(rq.dialAttempts, s->dialAttempts ? decimal(s->dialAttempts) : std::string("~"));
  os::text::copyTo(rq.password, "~");
  rq.trace = 0;
  // The text is copied out of the shared agent buffer while the lock is still held. CallPager
  // later works on rq alone, so a change to the buffer during the call does not reach the page.
  std::string text = buffer(agent().actionText);
  // With a maximum of 200, a text of 300 characters is cut to 200. With a maximum of 0 or less,
  // only the limit of 511 applies, so 600 characters become 511.
  if (rq.maxPageLength >= 1 && text.size() > static_cast<std::size_t>(rq.maxPageLength))
    text.resize(static_cast<std::size_t>(rq.maxPageLength));
  else if (text.size() > 511)
    text.resize(511);
  os::text::copyTo(rq.message, text);

  std::int32_t rc = 0;
  char error[kCallPagerErrorSize] = "";
  {
    // The braces decide how long the lock is away: it is taken back at the end of this block,
    // after the outcome is logged and before the function returns.
    actions::ActionLockRelease unlocked(call.trigger, call.choice);
    rc = CallPager(&rq, error);
    if (rc)
      logAgent("Halvern Monitor : ERROR - Paging failed.", error);
    else
      logExecuted(c, c->Description);
  }
  return static_cast<std::uint16_t>(rc);
}

// Sends a memo whose body joins the trigger's value and message with the command's own text. Names
// are checked before the service is called, so one refused file stops the whole memo.
std::uint16_t SendMail(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  MAIL_COMMAND_INFO& m = c->fields.mail;
  auto s = agentSettings();
  // The results are written into the command's own fields, which therefore keep the defaults after
  // this call. The test for a recipient comes afterwards, so a recipient from the settings is
  // enough.
  UseOrDefault(m.SendTo, sizeof m.SendTo, m.SendTo, s->sendTo.c_str());
  UseOrDefault(m.CopyTo, sizeof m.CopyTo, m.CopyTo, s->copyTo.c_str());
  UseOrDefault(m.Subject, sizeof m.Subject, m.Subject, s->subject.c_str());
  UseOrDefault(m.AttachFileName, sizeof m.AttachFileName, m.AttachFileName, s->attachFileName.c_str());
  UseOrDefault(m.ImportFileName, sizeof m.ImportFileName, m.ImportFileName, s->importFileName.c_str());
  if (!m.SendTo[0]) {
    logAgent(
        formatText("Halvern Monitor : ERROR - Mail Command: %s, Message recipient required", c->Description));
    return 69;
  }
  Agent& a = agent();
  const std::string message = buffer(a.actionMessage);
  std::string head = "\"" + buffer(a.actionValue) + " " + message + " ";
  // The command's text gets what the head and the closing quote leave of 6999 characters: a head
  // of 100 leaves 6898. If the head alone takes up the limit, nothing of the text is added, and
  // the cut on the next line shortens the result.
  std::string body = head + cut(m.Message, head.size() + 1 < 6999 ? 6999 - head.size() - 1 : 0) + "\"";
  body = cut(body, 6999);

  std::string subject = m.Subject;
  // Replaces the first "<MESSAGE>", in any case, with at most 200 characters of the message. In
  // "Alert <message>!" it is found at 6, and the rest starts at 6 + 9 = 15 with "!".
  if (std::size_t at = os::text::ifind(subject, "<MESSAGE>"); at != std::string::npos)
    subject = subject.substr(0, at) + cut(message, 200) + subject.substr(at + 9);

  const std::string attach = substituted(m.AttachFileName, 501);
  const std::string import = substituted(m.ImportFileName, 501);
  const std::string sendTo = substituted(m.SendTo, 301);
  // Compared after variables are filled in, because the words can come from a variable. Nothing is
  // sent, but the result is 0, so this is not a failed command.
  if (os::text::iequal(sendTo, "NOT FOUND")) {
    logAgent(
        "Halvern Mail Notification: Database owner does not reside on this server, canceling mail "
        "operation.");
    return 0;
  }
  // Files that leave with a memo come only from the suite's own directories.
  for (const std::string* list : {&attach, &import})
    for (const std::string& f : os::text::split(*list, ',', true)) {
      if (f.empty()) continue;
      if (!actions::singleName(c, "file name", f)) return 69;
      if (!actions::insideAllowedDirectories(f)) {
        logAgent(
            formatText("Halvern Monitor : ERROR - Mail Command: %s, file %s refused: it lies outside the "
                       "data and logs directories",
                       c->Description, f.c_str()));
        return 69;
      }
    }
  const std::string copyTo = substituted(m.CopyTo, 301);
  AgentServices& services = agentServices();
  if (!services.sendMemo) return 69;
  char from[256] = "";
  os::text::copyTo(from, s->serverName);
  // The subject is handed over in a writable buffer, which needs its own NUL because the vector is
  // built from the characters alone.
  std::vector<char> subj(subject.begin(), subject.end());
  subj.push_back(0);
  std::uint16_t rc = services.sendMemo(from, sendTo.c_str(), copyTo.c_str(), subj.data(), body.c_str(),
                                       attach.c_str(), import.c_str(), s->mailServer.c_str(),
                                       s->mailDatabase.c_str(), s->serverName.c_str(), 1, nullptr, 1);
  if (rc)
    logAgent(formatText("Halvern Monitor : above error applies to Mail Command %s", c->Description));
  else
    logExecuted(c, c->Description);
  return rc;
}

// Sends a trap directly or as an event through the message gateway. Fields left empty in the
// command, or a priority of -1, take their values from the settings.
std::uint16_t SendSnmpTrap(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  SNMP_COMMAND_INFO& t = c->fields.snmp;
  auto s = agentSettings();
  std::string text = cut(buffer(agent().actionMessage) + " " + t.Message, 7000);
  // Line breaks become blanks, so the trap text stays on one line.
  for (char& ch : text)
    if (ch == '\r' || ch == '\n') ch = ' ';
  const std::string community = t.CommunityName[0] ? t.CommunityName : s->community;
  const std::string host = t.HostName[0] ? t.HostName : s->snmpHost;
  const std::string enterprise = t.ObjectID[0] ? t.ObjectID : s->enterpriseId;
  const std::int32_t priority = t.Priority != -1 ? t.Priority : static_cast<std::int32_t>(s->defaultPriority);
  // Both the command and the settings must ask for the native way. A command that wants it while
  // SNMP is disabled goes to the gateway instead, if one is configured.
  const bool native = t.UseNative == 1 && s->snmpEnabled;
  std::uint16_t rc = 0;
  if (native) {
    rc = SendTrap(host.c_str(), community.c_str(), text.c_str(), priority, t.trapSpare, enterprise.c_str(),
                  s->serverName.c_str());
  } else {
    const std::string gateway = gatewayHost();
    if (gateway.empty()) {
      const bool viaGateway = t.UseNative == 0;
      // The notice depends on what the command asked for: UseNative 0 reports the gateway as
      // disabled, other values report SNMP. The two have separate flags, so each can be told once.
      if (actions::firstDisabledNotice(viaGateway ? actions::kGatewayChannel : actions::kSnmpChannel))
        logAgent(formatText(viaGateway
                                ? "Halvern Monitor : MCG disabled,  SNMP Trap command not executed: %s\n"
                                : "Halvern Monitor : SNMP disabled,  SNMP Trap command not executed: %s\n",
                            c->Description));
      return 0;
    }
    SNMPEvent event;
    event.SetMessage(text);
    event.SetPriority(decimal(priority));
    event.SetEnterpriseID(enterprise);
    event.SetFrom(s->serverName);
    MessageProperties props;
    event.GetProperties(props);
    EventHandler handler;
    rc = static_cast<std::uint16_t>(handler.SendEventMsg(props, gateway, gatewayPort()));
  }
  if (rc) {
    logAgent(formatText("Halvern Monitor : ERROR - Send SNMP Trap command: %s, unable to execute rc = %d\n",
                        c->Description, rc));
    char explanation[512] = "";
    // The two ways of sending have their own status numbers, so the explanation must come from the
    // one that was used.
    if (native)
      GetSendTrapError(rc, explanation);
    else
      EventHandler::GetErrorMsg(static_cast<EH_STATUS>(rc), explanation, sizeof explanation);
    logAgent(explanation);
  } else {
    logExecuted(c, c->Description);
  }
  return rc;
}

// Raises an alert in the hub for a trigger. call.trigger must not be null here: its database, kind
// and state are read without a test.
std::uint16_t RaiseConsoleAlert(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  CONSOLE_COMMAND_INFO& h = c->fields.console;
  auto s = agentSettings();
  if (!s->hubEnabled) {
    if (actions::firstDisabledNotice(actions::kHubChannel))
      logAgent(
          formatText("Halvern Monitor : HVAlert disabled, HVAlert command not executed: %s", c->Description));
    return 0;
  }
  const std::string hub = h.HubServer[0] ? h.HubServer : s->hubServer;
  if (hub.empty()) {
    logAgent("Halvern Monitor : In HVAlert Command, Failed to get Hub Server variable.");
    logAgent(formatText("Halvern Monitor : above error applies to HVAlert Command %s", c->Description));
    return 65535;
  }
  std::string text = cut(buffer(agent().actionMessage) + " " + h.Message, 7000);
  // Choice 0 has the fixed priority 1; other choices use the command's value. Anything outside 0
  // to 3 becomes 2, so 5 gives 2 while 0 stays 0.
  std::int32_t priority = call.choice == 0 ? 1 : h.Priority;
  if (priority > 3 || priority < 0) priority = 2;
  // The monitor database below the data directory, then the trigger's database.
  std::string dir = s->monitorDatabaseDirectory;
  // Reduces the directory to its part below the data directory: "/srv/data/hv/" with "/srv/data"
  // becomes "hv" once the separators at both ends are gone. An empty data directory is excluded
  // because it names nothing to take off.
  if (std::size_t at = os::text::ifind(dir, s->dataDirectory);
      !s->dataDirectory.empty() && at != std::string::npos) {
    dir = dir.substr(at + s->dataDirectory.size());
    if (!dir.empty() && (dir.front() == '\\' || dir.front() == '/')) dir.erase(0, 1);
  }
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  const std::string dbName = dir + "\\" + call.trigger->slotDatabase;
  AgentServices& services = agentServices();
  // The state is tested before the call below, which takes the address of its alert ids.
  if (!services.hvAlert || !call.trigger->currentState) return 69;
  std::vector<char> msg(text.begin(), text.end());
  msg.push_back(0);
  std::int32_t rc = services.hvAlert(hub.c_str(), s->serverName.c_str(), msg.data(), priority, 1,
                                     &call.trigger->UNID, &call.trigger->currentState->alertIds[0][0],
                                     *call.session, dbName.c_str(), call.trigger->basic.kind, 0);
  if (rc)
    logAgent(formatText("Halvern Monitor : above error applies to HVAlert Command %s", c->Description));
  else
    logExecuted(c, c->Description);
  return static_cast<std::uint16_t>(rc);
}

namespace {
// The object a condition of the kind names: its program, database, statistic, file or database path, or
// port; with buildPath an empty path is built first.
std::string conditionObject(std::int32_t kind, TRIGGER_CONDITION& c, bool buildPath) {
  switch (kind) {
    case APPLICATION_TRIGGER:
      return c.application.AppName;
    case USER_TRIGGER:
      return c.user.AppName;
    case DATABASE_TRIGGER:
      return c.database.currentDatabase;
    case STATISTIC_TRIGGER:
      return c.statistic.currentName;
    case AVAILABILITY_TRIGGER: {
      // Type 1 means the condition watches a database; other types name a port, whose number is
      // turned into text.
      if (c.availability.Type == 1) return c.availability.dbname;
      char port[64] = "";
      ConvertPortNumToString(static_cast<std::uint16_t>(c.availability.Port), port);
      return port;
    }
    default: {
      const ConditionPlace place = ConditionPlaceOf(kind, c);
      if (!place.fullPath) return "";
      // Building writes into the condition record, so callers pass a copy. With no builder
      // registered, an empty path is returned as it is.
      if (buildPath && !place.fullPath[0] && evaluatorTable().buildConditionPath)
        evaluatorTable().buildConditionPath(kind, &c);
      return place.fullPath;
    }
  }
}
}  // namespace

std::string CompoundConditionObject(const trigger_info* trigger, int n) {
  HV_GUARD_BEGIN
  const COMPOUND_TRIGGER_INFO& compound = trigger->condition.compound;
  // Index 0 selects the first condition, and any other number the second.
  const std::int32_t kind = n == 0 ? compound.conditionType1 : compound.conditionType2;
  const TRIGGER_CONDITION* record = n == 0 ? compound.condition1 : compound.condition2;
  if (!record) return "";
  // The trigger is const and conditionObject may build a path in the record, so it works on a
  // copy. A condition that is absent has already given an empty string.
  TRIGGER_CONDITION copy = *record;
  return conditionObject(kind, copy, true);
  HV_GUARD_END
}

namespace {
// One row of kVrxSlots, which is indexed by trigger kind, so a row's position must match its
// kind's number. The compound row has no slot name, because SendVrxEvent handles that kind in a
// branch of its own.
struct VrxSlot {
  const char* name;
  const char* eventClass;
};
// The slot and event class of each trigger kind.
const VrxSlot kVrxSlots[HV_TRIGGER_KINDS] = {{"application", "HV_APPLICATION_EVENT"},
                                             {"database", "HV_DATABASE_EVENT"},
                                             {"file", "HV_FILE_EVENT"},
                                             {"statistic", "HV_STATISTIC_EVENT"},
                                             {"application", "HV_USER_EVENT"},
                                             {"database", "HV_WHITE_SPACE_EVENT"},
                                             {"database", "HV_DOC_COUNT_EVENT"},
                                             {"database", "HV_DOC_TIMEOUT_EVENT"},
                                             {"database", "HV_DB_ACTIVITY_EVENT"},
                                             {"database", "HV_ACL_HISTORY_EVENT"},
                                             {nullptr, "HV_COMPOUND_EVENT"},
                                             {"database", "HV_AVAILABILITY_EVENT"},
                                             {"database", "HV_REPL_INTEGRITY_EVENT"},
                                             {"database", "HV_REPL_READINESS_EVENT"}};

// Asks for the path as it stands, without building one, so an empty path gives an empty slot
// value.
std::string vrxSlotValue(const trigger_info* t) {
  TRIGGER_CONDITION copy = t->condition;
  return conditionObject(t->basic.kind, copy, false);
}
}  // namespace

// Builds an event from the command, the trigger and the settings, and sends it through the
// gateway. Slots from the trigger are added first, then those listed in the command.
std::uint16_t SendVrxEvent(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  VRX_COMMAND_INFO& v = c->fields.vrx;
  auto s = agentSettings();
  if (!s->vrxEventEnabled) {
    if (actions::firstDisabledNotice(actions::kVrxChannel))
      logAgent(formatText("Halvern Monitor : VRX Event disabled, event not sent to event adapter: %s",
                          c->Description));
    return 0;
  }
  // The text is cut to 7000 before variables are filled in, and the capacity of 7001 holds exactly
  // that plus the NUL.
  const std::string text = substituted(cut(buffer(agent().actionMessage) + " " + v.Message, 7000), 7001);
  VRXEvent event;
  // Choice 0 closes the event whatever the command says; otherwise a Status of 1 closes it and
  // other values leave it open.
  event.SetStatus(call.choice == 0 || std::strtoul(v.Status, nullptr, 10) == 1 ? "CLOSED" : "OPEN");
  const std::string subSource = substituted(v.SubSource, 256);
  event.SetSubSource(subSource.empty() ? "Monitor" : subSource);
  static const char* const kSeverities[] = {"FATAL", "CRITICAL", "MINOR", "WARNING", "HARMLESS", "UNKNOWN"};
  char* end = nullptr;
  long severity = std::strtol(v.Severity, &end, 10);
  // The test of end tells a text without digits from a real 0. "2" gives MINOR, while an empty
  // text or "7" gives an empty severity.
  event.SetSeverity(end != v.Severity && severity >= 0 && severity <= 5 ? kSeverities[severity] : "");
  event.SetMessage(text);
  const trigger_info* t = call.trigger;
  const std::int32_t kind = t->basic.kind;
  if (kind == COMPOUND_TRIGGER) {
    event.AddSlot("firstCondID", CompoundConditionObject(t, 0));
    event.AddSlot("secondCondID", CompoundConditionObject(t, 1));
  } else if (kind >= 0 && kind < HV_TRIGGER_KINDS) {
    const char* slot = kVrxSlots[kind].name;
    // The slot name has to follow the value: for an availability condition that is not of type 1,
    // vrxSlotValue returns a port, not a database.
    if (kind == AVAILABILITY_TRIGGER && t->condition.availability.Type != 1) slot = "port";
    event.AddSlot(slot, vrxSlotValue(t));
  }
  // The class for the kind is set first, so that one given in the command can replace it on the
  // next line.
  if (kind >= 0 && kind < HV_TRIGGER_KINDS) event.SetEventClass(kVrxSlots[kind].eventClass);
  if (v.EventClass[0]) event.SetEventClass(substituted(v.EventClass, 256));
  // The slot list is taken apart before its values are filled in, so a value never adds a slot of its own.
  for (const std::string& pair : os::text::split(v.Slots, ';')) {
    if (pair.empty()) continue;
    // Split at the first "=" only, so "a=x=y" gives slot "a" the value "x=y". A piece without "="
    // is skipped.
    std::size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    event.AddSlot(pair.substr(0, eq), substituted(pair.substr(eq + 1), 256));
  }
  EventHandler handler;
  handler.SetLogFileName(AgentLogPath(), 3);
  std::string localHost;
  handler.GetHostName(localHost);
  event.SetHostName(localHost);
  const std::string gateway = gatewayHost();
  event.SetAdapterHostName(gateway);
  MessageProperties props;
  event.GetProperties(props);
  std::uint16_t rc = static_cast<std::uint16_t>(handler.SendEventMsg(props, gateway, gatewayPort()));
  if (rc) {
    logAgent(
        formatText("Halvern Monitor : ERROR - Unable to send VRX event: %lu.  Make sure Halvern VRX adapter "
                   "is running.",
                   static_cast<unsigned long>(rc)));
    logAgent(formatText("Halvern Monitor : above error applies to VRX Event Command %s", c->Description));
  } else {
    logExecuted(c, c->Description);
  }
  return rc;
}

// Fills the services and the action table, leaving entries that are already set. A replacement
// registered earlier therefore stays, and a second call changes nothing that the first one set.
void RegisterActions() {
  HV_GUARD_BEGIN
  AgentServices& services = agentServices();
  if (!services.hvAlert) services.hvAlert = HVAlert;
  if (!services.sendStartAlert) services.sendStartAlert = SendStartAlert;
  if (!services.sendLastEvaluationAlert) services.sendLastEvaluationAlert = SendLastEvaluationAlert;
  if (!services.sendMemo) services.sendMemo = SendMemo;
  if (!services.deleteAllMailDocuments) services.deleteAllMailDocuments = DeleteAllMailDocuments;
  // Pairs command kinds with their functions, including those defined in other units. The kind is
  // used as the index into the action table, so it must be within that table's range.
  const struct {
    int kind;
    CommandAction action;
  } table[] = {{PAGER_COMMAND, SendPagerMessage},
               {MAIL_COMMAND, SendMail},
               {SERVER_COMMAND, RunConsoleCommand},
               {PROGRAM_COMMAND, StartProgram},
               {MOVE_COMMAND, MoveFiles},
               {REBOOT_COMMAND, RebootServer},
               {AGENT_COMMAND, RunAgentCommand},
               {SNMP_COMMAND, SendSnmpTrap},
               {RECYCLE_COMMAND, RecycleServer},
               {REPLICA_COMMAND, NewReplicaCommand},
               {CONSOLE_COMMAND, RaiseConsoleAlert},
               {DOCMOVE_COMMAND, MoveRemoveDocuments},
               {SLEEP_COMMAND, SleepCommand},
               {RESTART_COMMAND, RestartAddinTask},
               {KILL_COMMAND, KillProcessCommand},
               {VRX_COMMAND, SendVrxEvent},
               {ACL_COMMAND, ChangeAcl}};
  ActionTable& actions = actionTable();
  for (const auto& e : table)
    if (!actions.run[e.kind]) actions.run[e.kind] = e.action;
  HV_GUARD_END
}
