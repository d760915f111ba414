// hvmail: one memo from the command line through the server's router. Switches name the sender, the
// recipients, the subject and files; the one argument without a switch is the message.
#pragma once
#include <string>
#include <vector>

// Field lengths: longer values are cut.
inline constexpr std::size_t kMailFieldMax = 511, kMailFilesMax = 1023, kMailMessageMax = 1023;

struct MailArgs {
  std::string from, password, sendTo, copyTo, subject, attach, import, message;
  bool fromGiven = false, sendToGiven = false, copyToGiven = false, subjectGiven = false,
       messageGiven = false;
};
// Reads the arguments (after the program name): each is matched without regard to case against "/F:",
// "/P:", "/T:", "/CC:", "/S:", "/A:" and "/I:"; any other is the message. The last of repeated ones counts.
MailArgs ParseMailArgs(const std::vector<std::string>& args);

// Exit codes: the memo was handed on, the arguments or settings were incomplete, the memo was not sent.
enum MailResult { kMailSent = 0, kMailNotSent = 1, kMailUsage = 2 };
// The mail body after the session is open: banner, arguments, defaults from the settings, the memo.
int MailMain(const std::vector<std::string>& args);
// The usage text, line by line.
void PrintMailUsage();
