/*
 * Starts the task either as the console request server or as a small interactive test client. The
 * server path takes a global mutex named after the port, checks the arguments, runs the dispatcher
 * until it ends, then releases the mutex and frees the message texts. The client path is chosen
 * first, from the arguments alone, and never touches the mutex. It reads choices from a stream,
 * builds a request with the same version prefix and credential fields that the handler manager
 * parses, and prints the reply in pieces over a connection that is kept between requests.
 */
#include "server/taskmain.h"

#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fields.h"
#include "handlers/perfinfo.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/serverDocs.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvsyncg.h"
#include "hvrt/hvunit.h"
#include "server/dispatch.h"
#include "task.h"

namespace hvinfo {
namespace {
const char* const kUsage[] = {
    "Incorrect arguments!",
    "Usage: hvinfo  [/C]",
    "               [/Ln]",
    "where:    /C:  To specify that client test code should be run instead of server",
    "          /Ln: To specify the message logging level, where n is a value from 0 to 3",
    "               A value of 0 means do not log, and 3 is verbose.",
    "< > means required",
    "[ ] means optional\n",
    "e.g.    hvinfo /C               (runs test client code instead of server)",
    "        hvinfo                  (runs server - server will use mutex for shutdown)",
    "Note that when the hvinfo.dll extension manager dll runs hvinfo.exe, it uses the format",
    "shown in the second example.  The first example is for testing only.",
};
}  // namespace

// Accepts arguments that begin with /C or /c and rejects the rest, a null pointer included. One
// bad argument is enough to log the usage and return 1; no arguments at all give 0.
int CheckArguments(int argc, char** argv, bool& clientTest) {
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i] ? argv[i] : "";
    if (a[0] == '/' && (a[1] == 'C' || a[1] == 'c'))
      clientTest = true;
    else
      bad = true;
  }
  if (!bad) return 0;
  for (const char* line : kUsage) TaskLog(line);
  return 1;
}

// Servers on different ports get different names and can run side by side. The port is printed as
// a signed 16-bit number: 5000 stays 5000, but 40000 becomes -25536, and code that opens the mutex
// by name must build the same form. The longest name takes 28 bytes with its terminator.
const char* SingleInstanceName(std::uint16_t port, char* out, std::size_t size) {
  std::snprintf(out, size, "%s %d", "HvinfoSingleInstance",
                static_cast<int>(static_cast<std::int16_t>(port)));
  return out;
}

// Each step runs only if the one before it returned 0, and the first other status is the result.
// It is cut to 16 bits: 0x30006 comes back as 6 and -1 as 65535.
std::uint16_t RunDispatcher(OQQuilloSession& session) {
  serviceDispatch service(session);
  ForgetCounterLibrary();
  std::int32_t st = service.Init();
  if (st == 0) st = service.Run();
  if (st == 0) st = service.Term();
  ForgetCounterLibrary();
  return static_cast<std::uint16_t>(st);
}

void HVInfoTaskMain(OQQuilloSession& session, int argc, char** argv) {
  HV_GUARD_BEGIN
  LoadTaskSettings();
  char name[64];
  SingleInstanceName(ConsolePort(), name, sizeof name);
  if (taskState().debugLevel) LogMessageS(name, taskState().logPath.c_str());
  // The test client is a client of the server of this port: it never holds the server's mutex.
  bool clientOnly = argc > 1;
  // One argument other than /C is enough to leave the client path, so "/C /X" goes on to the mutex
  // and is then refused by CheckArguments.
  for (int i = 1; i < argc; ++i)
    if (!argv[i] || argv[i][0] != '/' || (argv[i][1] != 'C' && argv[i][1] != 'c')) clientOnly = false;
  if (clientOnly) {
    RunClientTest(session, stdin);
    return;
  }
  HVHANDLE mutex = hvGlobalMutexCreate(name);
  if (!mutex) {
    TaskLog("Can not create Global Mutex");
    return;
  }
  // Any result but 0 is taken as another server on this port. The handle is destroyed without
  // hvGlobalMutexEnd, since this task never got the mutex.
  if (hvGlobalMutexBegin(mutex, 50) != 0) {
    TaskLog("Single instance already exists");
    hvGlobalMutexDestroy(mutex);
    return;
  }
  bool clientTest = false;
  // Arguments of /C alone have already returned above, so whatever is still given here is bad, and
  // the server starts only when there are none.
  const int bad = CheckArguments(argc, argv, clientTest);
  (void)clientTest;
  if (bad) {
    TaskLog(formatText(GetStatusText(0x30001), static_cast<unsigned>(bad)));
  } else {
    RunDispatcher(session);
  }
  // Held until the dispatcher has returned, so a second server on the port cannot start while this
  // one still runs.
  hvGlobalMutexEnd(mutex);
  hvGlobalMutexDestroy(mutex);
  // The request thread has ended: nothing of the task holds a text of either catalogue any more.
  FreeStringPtrs();
  pmtrTermStrings();
  HV_GUARD_END_AS("HVInfoTaskMain")
}

namespace {
// The next character that is not white space, or EOF.
int nextChoice(std::FILE* in) {
  // Takes one character and leaves the rest of its line unread, the line end included; callers
  // that read lines next must allow for that.
  int c;
  do c = std::fgetc(in);
  while (c != EOF && std::isspace(c));
  return c;
}
// The line end is consumed but not returned; an empty line and the end of input both give "".
std::string nextLine(std::FILE* in) {
  std::string line;
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
  return line;
}

// The defaults, task 2 with command 0, are the support request, sent for choice 1 and for an
// unknown choice.
struct Request {
  std::uint8_t task = 2, command = 0;
  std::string body;
};

// Name and password fields for the requests that log in.
std::string credentials(std::FILE* in) {
  // After choice 7 the first read returns the empty rest of that line, and the second one gets the
  // name.
  std::string user = nextLine(in);
  if (user.empty()) user = nextLine(in);  // the end of the choice's line
  std::string password = nextLine(in);
  return user + kFieldSep + password + kFieldSep;
}

Request chooseRequest(std::FILE* in) {
  std::printf(
      "\nSelect request:\n1\tAsk if supports NT Counters\n2\tGet just obj names\n3\tGet all data\n4\tGet "
      "data "
      "for Process object\n5\tInvalid NT Counter request test\n6\tInvalid task ID request test\n7\tLog in "
      "(lines: user, password)\n8\tGet a parameter (lines: user, password, component, category, "
      "parameter)\n9\tList the triggers of a monitor database (lines: user, password, database)\nA\tAny "
      "task's "
      "request in a format (lines: task, command, format, user, password, data)\n\n\n");
  std::fflush(stdout);
  Request r;
  switch (nextChoice(in)) {
    case '1':
      break;
    case '2':
      r.command = 1;
      break;
    case '3':
      r.command = 13;
      break;
    case '4':
      r.command = 14;
      r.body = "Process";
      break;
    case '5':
      r.command = 3;
      break;
    case '6':
      // The handler manager has a slot 16 but never a handler in it, so this request tests the
      // answer for a task without one.
      r.task = 16;
      break;
    case '7':
      r.task = 4;
      r.command = '}';
      r.body = credentials(in);
      break;
    case '8': {
      r.task = 3;
      r.command = 1;
      r.body = credentials(in);
      const std::string component = nextLine(in), category = nextLine(in), parameter = nextLine(in);
      // The fields follow the credentials directly, because TakeCredentials leaves the position
      // right after the password's separator.
      r.body += component + kListSep + category + kListSep + parameter;
      break;
    }
    case '9':
      // Task 8 takes format 4, given before the fields.
      r.task = 8;
      r.command = 0x81;
      // The length 2 is needed: without it the string would end at the zero byte and the
      // sub-version would be lost.
      r.body = std::string("\x04\x00", 2) + credentials(in);
      r.body += nextLine(in);
      break;
    case 'A':
    case 'a': {
      // The tasks that take a format give it before the credentials, and bit 7 of the command says so.
      nextLine(in);  // the end of the choice's line
      r.task = static_cast<std::uint8_t>(std::atoi(nextLine(in).c_str()));
      // Entering 8, 1 and 4 gives task 8, command byte 0x81 and the prefix 04 00, the same header
      // as choice 9. Text that is no number counts as 0.
      r.command = static_cast<std::uint8_t>(0x80 | std::atoi(nextLine(in).c_str()));
      r.body = std::string(1, static_cast<char>(std::atoi(nextLine(in).c_str()))) + '\0';
      r.body += credentials(in);
      r.body += nextLine(in);
      break;
    }
    default:
      std::printf("\tInvalid request!!!  Will do support only request\n");
      break;
  }
  return r;
}

const char* const kPrompt = "\n\nS to send message\nQ to quit.\n\n";

// Where the server of this machine listens: "Server NIC", else this server's address in the directory, else
// the computer name.
std::string serverHost(OQQuilloSession& session) {
  char nic[256] = "";
  // An empty setting counts as not set, so the search goes on to the directory address.
  if (GetParamStringEx("Server NIC", nic, "Network", HV_COMPONENT_BREVANT) && *nic) return nic;
  char server[256] = "", address[HV_TCP_ADDRESS_SIZE] = "";
  if (GetServerName(server) == 0 && GetTCPHostAdd(session, server, address) > 0) return address;
  char computer[17] = "";
  // One byte less than the buffer, so the zeroed last byte still ends the name.
  std::uint32_t size = sizeof computer - 1;
  if (!hv_GetComputerName(computer, &size)) {
    std::printf("\n\nCall to GetComputerName failed\n\n");
    return "localhost";
  }
  return computer;
}

// Prints a reply of any length in pieces of at most 1023 bytes, asking again as long as the socket
// reports more data.
void receiveReply(MessageSocket& socket, MsgHeader& header) {
  char buffer[1024];
  std::int32_t st = 0;
  do {
    // Cleared on each pass, with the last byte never offered to the socket, so the piece can be
    // printed as a string without remains of a longer one before it.
    std::memset(buffer, 0, sizeof buffer);
    std::uint32_t received = 0;
    std::printf("Client calling getMessage\n");
    st = socket.getMessage(header, buffer, sizeof buffer - 1, received, 5);
    std::printf("Client back from getMessage\n");
    if (st == 0 || st == HVSOCK_MORE_DATA) {
      std::printf(
          "Sucessfully retreived response from server, error code = %d, %u bytes read, ptr is 0x%" PRIxPTR
          "\n%s%s\n\n",
          static_cast<int>(header.getErrorCode()), received, reinterpret_cast<std::uintptr_t>(buffer),
          st == HVSOCK_MORE_DATA ? "More data to come...\n" : "Read data in one shot - the data follows...\n",
          buffer);
    }
  } while (st == HVSOCK_MORE_DATA);
  if (st != 0) std::printf("Failed retreiving response from server\n");
}
}  // namespace

// Loops over S and Q until Q or the end of input. The connection is opened at the first need and
// reused; socket errors arrive as thrown int values and do not end the loop.
void RunClientTest(OQQuilloSession& session, std::FILE* in) {
  HV_GUARD_BEGIN
  const std::string logPath = hvLogsDirectory() + "/nhvInfo.log";
  const std::string host = serverHost(session);
  MessageSocket socket(host, static_cast<std::int16_t>(ConsolePort()), 10);
  std::printf("Client test code will connect to server %s\n\n%s", host.c_str(), kPrompt);
  std::fflush(stdout);
  for (;;) {
    const int c = nextChoice(in);
    if (c == EOF || c == 'Q' || c == 'q') {
      MsgHeader header;
      try {
        // Q may be the first choice, or follow a failed request, so there may be no session yet to
        // carry the quit message.
        if (!socket.isClientValid()) socket.initSession(nullptr);
        header.setTaskId(4);
        if (socket.setMessage(header, std::string()) == 0)
          std::printf("Failed sending quit message to server\n");
      } catch (int) {
        std::printf("Socket Exception: Failed sending quit message to server\n");
      }
      break;
    }
    if (c != 'S' && c != 's') {
      std::printf("%s", kPrompt);
      continue;
    }
    MsgHeader header;
    try {
      // Connects before the menu appears, so an unreachable server shows up before the user types
      // a request.
      if (!socket.isClientValid()) socket.initSession(nullptr);
      const Request r = chooseRequest(in);
      header.setTaskId(r.task);
      header.setCommand(r.command);
      if (socket.setMessage(header, r.body) > 0) receiveReply(socket, header);
    } catch (int value) {
      LogMessage(
          formatText("Exception caught in client, error code = 0x%x", static_cast<unsigned>(value)).c_str(),
          logPath.c_str());
      LogMessage(socket.getErrorString().c_str(), logPath.c_str());
      // A session that failed halfway is dropped, and the next S begins with a new one instead of
      // reading what is left of the old reply.
      if (socket.isClientValid()) socket.terminateSession();
    }
    std::printf("%s", kPrompt);
    std::fflush(stdout);
  }
  // The session ends here in any case, so a failure to send the end message is ignored.
  if (socket.isClientValid()) {
    try {
      socket.setEndMessage();
    } catch (int) {
    }
    socket.terminateSession();
  }
  std::fflush(stdout);
  HV_GUARD_END_AS("RunClientTest")
}

}  // namespace hvinfo
