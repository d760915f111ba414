// hvmail's arguments, defaults and the memo.
#include "mailtool.h"

#include <cstdio>

#include "hvnrt/hvmemo.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "os/text.h"

namespace {
// A value no longer than the limit passes whole, because substr clamps the count to what is there.
std::string cut(std::string_view v, std::size_t n) {
  return std::string(v.substr(0, n));
}
// Folds a missing setting into an empty string. Use hasSetting where the two must be told apart,
// as MailMain does for "Send To".
std::string setting(const char* name, const char* section, int component) {
  char value[257] = "";
  return GetParamStringEx(name, value, section, component) ? std::string(value) : std::string();
}
// Writes `out` only when the setting is found, so on false the caller's value stays as it was.
bool hasSetting(const char* name, const char* section, int component, std::string& out) {
  char value[257] = "";
  if (!GetParamStringEx(name, value, section, component)) return false;
  out = value;
  return true;
}
}  // namespace

MailArgs ParseMailArgs(const std::vector<std::string>& args) {
  MailArgs m;
  // Pointers to members let one loop fill whichever field a switch names. `given` is null for the
  // password and the two file lists, for which MailArgs keeps no flag.
  struct Switch {
    const char* prefix;
    std::string MailArgs::*field;
    bool MailArgs::*given;
    std::size_t max;
  };
  static const Switch kSwitches[] = {
      {"/F:", &MailArgs::from, &MailArgs::fromGiven, kMailFieldMax},
      {"/P:", &MailArgs::password, nullptr, kMailFieldMax},
      {"/T:", &MailArgs::sendTo, &MailArgs::sendToGiven, kMailFieldMax},
      {"/CC:", &MailArgs::copyTo, &MailArgs::copyToGiven, kMailFieldMax},
      {"/S:", &MailArgs::subject, &MailArgs::subjectGiven, kMailFieldMax},
      {"/A:", &MailArgs::attach, nullptr, kMailFilesMax},
      {"/I:", &MailArgs::import, nullptr, kMailFilesMax},
  };
  for (const std::string& a : args) {
    const Switch* hit = nullptr;
    for (const Switch& s : kSwitches) {
      const std::string_view p(s.prefix);
      // The length test comes first, so a bare "/T", one character short of "/T:", does not match
      // and becomes the message. No prefix begins another, so at most one entry hits.
      if (a.size() >= p.size() && os::text::asciiEqual(std::string_view(a).substr(0, p.size()), p)) hit = &s;
    }
    // An unknown switch such as "/X:1" lands here too and replaces an earlier message.
    if (!hit) {
      m.message = cut(a, kMailMessageMax);
      m.messageGiven = true;
      continue;
    }
    // The limit applies to the value without its prefix: "/cc:Ann" drops four characters and
    // stores "Ann" in copyTo. A bare "/S:" stores an empty value but still counts as given.
    m.*(hit->field) = cut(std::string_view(a).substr(std::string_view(hit->prefix).size()), hit->max);
    if (hit->given) m.*(hit->given) = true;
  }
  return m;
}

void PrintMailUsage() {
  static const char* const kLines[] = {
      "Incorrect arguments!\n",
      "Usage: testmail <Message> [/F:name]\n",
      "                        [/P:password]\n",
      "                        [/T:name]\n",
      "                        [/CC:name]\n",
      "                        [/S:subject]\n",
      "                        [/A:file name]\n",
      "                        [/I:file name]\n\n",
      "          /F:  To specify who is sending the mail\n",
      "          /T:  To specify who to send the mail to\n",
      "          /CC: To specify who to send a copy of the mail to\n",
      "          /S:  To specify the subject\n",
      "          /A:  To attach files to the mail\n",
      "          /I:  To import files to the mail\n",
      "< > means required\n",
      "[ ] means optional\n\n",
      "Separate multiple names with commas (SendTo, CopyTo, and files)\n",
      "e.g.    testmail \"testmail is great\" \"/T:Receiver Name\"\n\n",
  };
  for (const char* l : kLines) std::fputs(l, stdout);
}

// Settings fill only what the command line left out, and nothing is handed to SendMemo until both
// required parts, recipient and message, are known.
int MailMain(const std::vector<std::string>& args) {
  ShowVersionInfo("HVMAIL", "HV Mail Utility", "This utility is used to send mail.");
  MailArgs m = ParseMailArgs(args);
  // Asks the flag and not the text, so "/S:" alone sends an empty subject instead of this default.
  // The sender and the copy list follow the same rule.
  if (!m.subjectGiven) m.subject = "HVMAIL";
  if (!m.fromGiven) m.from = setting("Send From", "Mail", HV_COMPONENT_MONITOR);
  if (!m.copyToGiven) m.copyTo = setting("Copy To", "Mail", HV_COMPONENT_BREVANT);
  int error = 0;
  // The setting is looked up only without "/T:", and hasSetting then fills m.sendTo as part of the
  // test.
  if (!m.sendToGiven && !hasSetting("Send To", "Mail", HV_COMPONENT_MONITOR, m.sendTo)) {
    std::fputs("The \"Send To\" parameter was not found.\n", stdout);
    error = 254;
  }
  if (!m.messageGiven) {
    std::fputs("Mail message was not found\n", stdout);
    error = -3;
  }
  // Both checks run before this point, so a call lacking recipient and message prints both
  // complaints, then the usage once. The value of `error` only marks failure; the exit code is
  // kMailUsage either way.
  if (error != 0) {
    PrintMailUsage();
    return kMailUsage;
  }
  const std::string server = setting("Mail Server", "Mail", HV_COMPONENT_BREVANT);
  const std::string database = setting("Mail Database", "Mail", HV_COMPONENT_BREVANT);
  const std::string thisServer = setting("Server Name", "Quillo", HV_COMPONENT_BREVANT);
  // Each array holds the longest value the parser lets through, 511 characters, and its
  // terminator. errorText starts empty, so the message below can print it even if nothing was
  // written there.
  char from[kMailFieldMax + 1] = "", subject[kMailFieldMax + 1] = "", errorText[256] = "";
  os::text::copyTo(from, m.from);
  os::text::copyTo(subject, m.subject);
  const std::uint16_t rc =
      SendMemo(from, m.sendTo.c_str(), m.copyTo.c_str(), subject, m.message.c_str(), m.attach.c_str(),
               m.import.c_str(), server.c_str(), database.c_str(), thisServer.c_str(), 0, errorText, 1);
  if (rc != 0) {
    std::printf("Error: Mail could not be sent: %s.\nError code: %d\n", errorText, static_cast<int>(rc));
    return kMailNotSent;
  }
  return kMailSent;
}
