// qadmin: the administration API on the command line, for fixtures, the demo and people.
//   qadmin [=<ini>] <command> [arguments]
#include <quillo/qadmin.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qa = quillo::admin;

namespace {

// Turns one command line into one call of the administration API. main takes off an optional
// =<ini>, starts the runtime for commands that need it, and picks the branch whose name, argument
// count and number ranges fit; a command that fits none ends in the usage text. Document arguments
// pass through itemOf, which reads the item's type from the end of its name. Results go to
// standard output and messages to standard error, with exit status 0 for success, 1 for a failed
// call and 2 for wrong usage.
int usage() {
  std::fprintf(
      stderr,
      "usage: qadmin [=<ini>] <command>\n"
      "  design <db> <file.json>\n"
      "  document <db> <form> [item=text | item#=number | item#[]=1;2 | item[]=a;b ...]\n"
      "    item#= writes one number, item#[]= a number list (what numbers of definitions must be)\n"
      "  create <db> [title [design]]\n"
      "  person <names> <full name> <short name> <internet address> <mail server> <mail file> "
      "[password [key file]]\n"
      "  person --key <public key> <names> <full name> <short name> <internet address> <mail server> "
      "<mail file> [password]\n"
      "  publickey <key file>\n"
      "  password <names> <name> <password>\n"
      "  server <names> <server name> [cluster]\n"
      "  group <names> <list name> [member...]\n"
      "  connection <names> <source> <destination> <reptype> <interval> [file...]\n"
      "  acl <db> <name> <level 0-6> [user type 0-5]\n"
      "  makeserver <root> <name>\n");
  return 2;
}

bool number(const std::string& s, long lo, long hi, long& out) {
  // The whole text must be a number within lo..hi. strtol stops at its own limits on overflow, so
  // a huge number then fails the range check. out is written even when the result is false.
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == 0 && out >= lo && out <= hi;
}

bool endsWith(const std::string& s, const char* tail) {
  const std::string t = tail;
  // The text must be longer than the tail, so that cutting the tail off leaves a name. A bare "#"
  // is therefore not taken as a suffix.
  return s.size() > t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The entries of "a;b;c"; "" gives one empty entry.
std::vector<std::string> entriesOf(const std::string& value) {
  std::vector<std::string> entries;
  for (std::size_t start = 0;;) {
    std::size_t semi = value.find(';', start);
    // With no further semicolon npos serves as the length and takes the rest. "1;;2" gives three
    // entries, the middle one empty, and a semicolon at the end adds an empty last entry.
    entries.push_back(value.substr(start, semi == std::string::npos ? semi : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return entries;
}

// The whole text as a number; false when it is empty or holds more.
bool numberOf(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // The test for empty text is needed because strtod stops at once on it, which would look like a
  // number read to its end.
  return !text.empty() && *end == 0;
}

// "Name=text", "Name#=number" (a one-number item), "Name#[]=1;2" (a number list) or "Name[]=a;b" (a text
// list); false for anything else.
bool itemOf(const std::string& arg, qa::Items& items) {
  std::size_t eq = arg.find('=');
  // The first equals sign splits the argument, so the value may contain more of them. An empty
  // name is refused.
  if (eq == std::string::npos || eq == 0) return false;
  std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
  // The longest ending is tested first. "Name#[]" also ends in "[]", and tested in the other order
  // it would become a text list called "Name#".
  if (endsWith(name, "#[]")) {
    std::vector<double> numbers;
    for (const std::string& entry : entriesOf(value)) {
      double d = 0;
      // One bad entry refuses the whole argument, and nothing has been added to items yet. An
      // empty entry counts as bad, so "Name#[]=" and "Name#[]=1;;2" both fail, while a text list
      // accepts empty entries.
      if (!numberOf(entry, d)) return false;
      numbers.push_back(d);
    }
    items.push_back({name.substr(0, name.size() - 3), qa::ItemValue::numberRange(numbers)});
  } else if (endsWith(name, "#")) {
    double d = 0;
    if (!numberOf(value, d)) return false;
    items.push_back({name.substr(0, name.size() - 1), qa::ItemValue::number(d)});
  } else if (endsWith(name, "[]")) {
    items.push_back({name.substr(0, name.size() - 2), qa::ItemValue::textList(entriesOf(value))});
  } else {
    items.push_back({name, qa::ItemValue::text(value)});
  }
  return true;
}

// Turns a status into the exit status of the program and, on failure, prints its text and number.
// The buffer starts zeroed, so it is a valid empty string before it is filled.
int report(QSTATUS st) {
  if (st == 0) return 0;
  char text[256] = {};
  OSLoadString(0, st, text, sizeof text);
  std::fprintf(stderr, "qadmin: %s (%u)\n", text, static_cast<unsigned>(st));
  return 1;
}

// The public key of a key file, printed; a file that is no key (or one others may read) says so.
int publicKey(const std::string& file) {
  const std::string key = qa::PublicKeyOf(file);
  if (key.empty()) {
    std::fprintf(stderr, "qadmin: %s is no key file only its owner may read\n", file.c_str());
    return 1;
  }
  std::printf("%s\n", key.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string ini;
  // A lone "=" names no file, so it is left in place and treated as a command. Once the settings
  // argument is removed, a[0] is the command in either case, and the argument counts below include
  // it.
  if (!a.empty() && a[0].size() > 1 && a[0][0] == '=') {
    ini = a[0].substr(1);
    a.erase(a.begin());
  }
  if (a.empty()) return usage();
  const std::string cmd = a[0];
  // What works on no server's files needs no settings file: makeserver writes a new data directory,
  // publickey reads a key file (on a machine that has no server yet, too).
  if (cmd == "publickey" && a.size() == 2) return publicKey(a[1]);
  if (cmd != "makeserver") {
    // A null name leaves the choice of the settings file to the runtime.
    QSTATUS st = qcRuntimeInit(ini.empty() ? nullptr : ini.c_str());
    if (st == QERR_NOEXIST)
      std::fprintf(stderr, "qadmin: no settings file: %s\n",
                   ini.empty() ? "none in this folder or on PATH (name one as =<ini>)" : ini.c_str());
    // The runtime did not start, so this exit goes without qcRuntimeTerm.
    if (st) return report(st);
  }
  QSTATUS st = 0;
  // The number checks in the conditions below fill these before the branch body runs. The 5 is the
  // user type acl uses when its last argument is left out.
  long n1 = 0, n2 = 5;
  // Detail on a failure, set by some calls and branches; it is printed at the end when the status
  // is an error.
  std::string why;
  if (cmd == "design" && a.size() == 3) {
    st = qa::ApplyDesign(a[1], a[2], &why);
  } else if (cmd == "document" && a.size() >= 3) {
    qa::Items items;
    for (std::size_t i = 3; i < a.size(); ++i)
      if (!itemOf(a[i], items)) {
        std::fprintf(stderr, "qadmin: not an item: %s\n", a[i].c_str());
        // The runtime is running by now, so it is shut down before this early exit. No document
        // has been written, since the items are all read first.
        qcRuntimeTerm();
        return usage();
      }
    QNOTEID id = 0;
    st = qa::WriteDocument(a[1], a[2], items, &id);
    // The new note's ID is printed in hexadecimal, and on success alone, so the output never holds
    // an ID of a failed write.
    if (!st) std::printf("%X\n", static_cast<unsigned>(id));
  } else if (cmd == "create" && a.size() >= 2 && a.size() <= 4) {
    st = qa::CreateDatabase(a[1], a.size() > 2 ? a[2] : "", a.size() > 3 ? a[3] : "", &why);
  } else if (cmd == "person" && a.size() >= 9 && a.size() <= 10 && a[1] == "--key") {
    // a person of another machine: the key made there, none made here
    st = qa::AddKnownPerson(a[3], a[4], a[5], a[6], a[7], a[8], a.size() == 10 ? a[9] : "", a[2]);
    if (st == QERR_BAD_ARG) why = "the public key is not 64 hexadecimal digits (qadmin publickey <key file>)";
  } else if (cmd == "person" && a.size() >= 7 && a.size() <= 9 && a[1] != "--key") {
    // the key file the person's programs are to name as KeyFileName
    const std::string key = a.size() == 9 ? a[8] : qa::DefaultKeyFile(a[1], a[2]);
    // The password is optional, but a key file can be given only after it, because arguments count
    // by position. Without one the default path for this person is used.
    st = qa::AddPerson(a[1], a[2], a[3], a[4], a[5], a[6], a.size() >= 8 ? a[7] : "", key);
    // The path is printed in both cases, whether it was given or worked out.
    if (!st) std::printf("%s\n", key.c_str());
    if (st == QERR_EXISTS)
      why = "a key of " + a[2] +
            " is there already (the key file, or the book's Person document); a person "
            "whose key another machine made is added with --key <public key>";
  } else if (cmd == "password" && a.size() == 4) {
    st = qa::SetPersonPassword(a[1], a[2], a[3]);
  } else if (cmd == "server" && (a.size() == 3 || a.size() == 4)) {
    qa::Items f;
    // Without a cluster argument the item is left out altogether, not written empty.
    if (a.size() == 4) f.push_back({"ClusterName", qa::ItemValue::text(a[3])});
    st = qa::AddServer(a[1], a[2], f);
  } else if (cmd == "group" && a.size() >= 3) {
    // Everything after the list name is a member; with none the group is created from an empty
    // list.
    st = qa::AddGroup(a[1], a[2], std::vector<std::string>(a.begin() + 3, a.end()));
  } else if (cmd == "connection" && a.size() >= 6 && number(a[4], 0, 3, n1) && number(a[5], 0, 100000, n2)) {
    // n1 is the replication type and n2 the interval, already checked against 0..3 and 0..100000,
    // so the casts lose nothing. The files come last because their number is open.
    st = qa::AddConnection(a[1], a[2], a[3], static_cast<int>(n1),
                           std::vector<std::string>(a.begin() + 6, a.end()), static_cast<int>(n2));
  } else if (cmd == "acl" && (a.size() == 4 || a.size() == 5) && number(a[3], 0, 6, n1) &&
             (a.size() == 4 || number(a[4], 0, 5, n2))) {
    st = qa::SetAcl(a[1], a[2], static_cast<uint16_t>(n1), static_cast<uint16_t>(n2));
  } else if (cmd == "dump" && a.size() == 2) {
    std::string text;
    st = qa::DumpDatabase(a[1], text);
    // fputs writes the dump as it is, without adding a line end.
    if (!st) std::fputs(text.c_str(), stdout);
  } else if (cmd == "mailfile" && a.size() == 3) {
    st = qa::CreateMailFile(a[1], a[2]);
  } else if (cmd == "activity" && a.size() == 3 && (a[2] == "on" || a[2] == "off")) {
    // The condition lets through just "on" and "off", so comparing with "on" is enough here; other
    // words end in the usage text.
    st = qa::SetActivityRecording(a[1], a[2] == "on");
  } else if (cmd == "makeserver" && a.size() == 3) {
    std::string path;
    st = qa::MakeServer(a[1], a[2], {}, &path);
    if (!st) std::printf("%s\n", path.c_str());
    // Returns here because the runtime was not started for this command, so the shutdown below
    // does not apply.
    return report(st);
  } else {
    qcRuntimeTerm();
    return usage();
  }
  qcRuntimeTerm();
  // The detail comes before the general status text, so one failure can print two lines.
  if (st && !why.empty()) std::fprintf(stderr, "qadmin: %s\n", why.c_str());
  return report(st);
}
