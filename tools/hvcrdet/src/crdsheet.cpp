// The crash detector's configuration sheet on a terminal: its pages as tables of fields over a working copy
// of the configuration record, the commands that edit them, and the range checks of the number fields.
#include "crdsheet.h"

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "hvrt/hvfunc.h"
#include "os/path.h"
#include "os/text.h"
#include "os/ui.h"

namespace {
constexpr const char* kTitle = "Properties for Crash Detection";
constexpr const char* kLevels[] = {"None", "Minimal", "Verbose"};

// How a path field is chosen: a program (cancelling empties the field) or the database to monitor (only the
// file's name is kept; cancelling keeps the field).
enum class Browse { Program, Database };

struct Field {
  enum Kind { Text, Check, Number, Radio, List, Path } kind;
  std::string label;
  int* value = nullptr;         // Check, Number, Radio (the group's index), List (the entry's index)
  std::string* path = nullptr;  // Path
  int radio = 0;                // Radio: the index this button stands for
  int min = 0, max = -1;        // Number: its range, when min <= max
  Browse browse = Browse::Program;
  std::function<bool()> enabled = [] { return true; };
};

struct Page {
  std::string title;
  std::vector<Field> lines;  // Text lines carry no number; the others are numbered from 1 in order
};

Field text(std::string t) {
  return {Field::Text, std::move(t)};
}
Field check(
    std::string label, int& v, std::function<bool()> on = [] { return true; }) {
  Field f{Field::Check, std::move(label), &v};
  f.enabled = std::move(on);
  return f;
}
Field number(
    std::string label, int& v, int min, int max, std::function<bool()> on = [] { return true; }) {
  Field f{Field::Number, std::move(label), &v};
  f.min = min;
  f.max = max;
  f.enabled = std::move(on);
  return f;
}
Field path(
    std::string label, std::string& p, Browse b, std::function<bool()> on = [] { return true; }) {
  Field f{Field::Path, std::move(label)};
  f.path = &p;
  f.browse = b;
  f.enabled = std::move(on);
  return f;
}
Field radio(std::string label, int& group, int index) {
  Field f{Field::Radio, std::move(label), &group};
  f.radio = index;
  return f;
}

// The notification choices of one group ("(1)" suspected, "(2)" known): the two groups' texts differ only in
// their keyboard shortcuts, which a terminal form has none of.
void notifyGroup(std::vector<Field>& lines, CrashSettings& r, bool known) {
  int& trap = known ? r.sendTrap2 : r.sendTrap1;
  int& page = known ? r.sendPage2 : r.sendPage1;
  int& start = known ? r.startProgram2 : r.startProgram1;
  lines.push_back(text(known ? "... knows the Quillo Server has Crashed:"
                             : "... suspects the Quillo Server has crashed:"));
  lines.push_back(check("Send an SNMP Trap.", trap, [&r] { return r.snmpEnabled; }));
  lines.push_back(number("Trap Priority:", known ? r.trapPriority2 : r.trapPriority1, 0, -1,
                         [on = &trap] { return *on != 0; }));
  lines.push_back(
      check("Send an Alphanumeric Page to the Administrator", page, [&r] { return r.pagingEnabled; }));
  lines.push_back(check("Start Program:", start));
  lines.push_back(
      path("Program:", known ? r.program2 : r.program1, Browse::Program, [on = &start] { return *on != 0; }));
}

std::vector<Page> pages(CrashSettings& r) {
  std::vector<Page> out(5);
  out[0].title = "Notification";
  out[0].lines.push_back(text("Notification to take when Crash Detection ..."));
  notifyGroup(out[0].lines, r, false);
  notifyGroup(out[0].lines, r, true);
  out[1] = {"Actions",
            {text("This specifies what action to take in the event the Quillo Server Crashes."),
             radio("Recycle Quillo (shutdown quillo and then restart it), rebooting if neccessary. ",
                   r.correctiveAction, kActionRecycle),
             radio("Recycle Quillo without rebooting.", r.correctiveAction, kActionRecycleNoReboot),
             radio("Reboot the Quillo Server.", r.correctiveAction, kActionReboot),
             radio("Only take notification actions.", r.correctiveAction, kActionNotify)}};
  out[2] = {"Monitoring",
            {text("Enter the name of the application to monitor (i.e. log.qsf):"),
             path("Application:", r.application, Browse::Database),
             check("Use the full path to the server when checking the database.", r.useFullPath)}};
  out[3] = {
      "Server Load Adjustment",
      {text("Specify how long Crash Detection waits before it sends notification that the Quillo server "
            "may have crashed. "),
       number("Initial wait time (seconds).", r.initialWait, kInitialWaitMin, kInitialWaitMax),
       text("Specify how long Crash Detection waits when it suspects a Quillo Server has crashed before "
            "taking corrective action."),
       number("The minimum time to wait before taking corrective action (seconds).", r.loadAdjustment, 20,
              kLoadAdjustmentMax)}};
  Field level{Field::List, "Notification Level:", &r.notificationLevel};
  out[4] = {
      "Recycle Options",
      {text("These options will control how HVRecycle is started."),
       number("This specifies how long the recycle program should wait for Quillo server to stop "
              "gracefully before moving on to kill the server process (seconds).",
              r.terminateTime, 0, 600),
       number("This specifies the maximum time to wait for Quillo server to restart (seconds).",
              r.restartWait, 10, 600),
       level, check("Send Pages", r.recycleSendPages, [&r] { return r.pagingEnabled; }),
       check("Send SNMP Traps.", r.recycleSendTraps, [&r] { return r.snmpEnabled; }),
       number("Trap Priority:", r.recycleTrapPriority, 1, 999, [&r] { return r.recycleSendTraps != 0; }),
       check("Run Program Before Restarting Quillo Server.", r.recycleStartProgram),
       path("Program:", r.recycleProgram, Browse::Program, [&r] { return r.recycleStartProgram != 0; })}};
  return out;
}

// The numbered fields of a page, in order.
std::vector<Field*> numbered(Page& p) {
  std::vector<Field*> out;
  for (Field& f : p.lines)
    if (f.kind != Field::Text) out.push_back(&f);
  return out;
}

std::string fieldLine(const Field& f, std::size_t n) {
  std::string mark = "    ";
  std::string tail;
  switch (f.kind) {
    case Field::Check:
      mark = *f.value ? "[x] " : "[ ] ";
      break;
    case Field::Radio:
      mark = *f.value == f.radio ? "(*) " : "( ) ";
      break;
    case Field::Number:
      tail = " " + std::to_string(*f.value);
      break;
    case Field::List:
      tail = std::string(" ") + kLevels[*f.value >= 0 && *f.value <= 2 ? *f.value : 2] +
             " (None, Minimal, Verbose)";
      break;
    case Field::Path:
      tail = " " + *f.path + "  (browse " + std::to_string(n) + ")";
      break;
    case Field::Text:
      break;
  }
  return formatText("%4zu %s%s%s%s", n, mark.c_str(), f.label.c_str(), tail.c_str(),
                    f.enabled() ? "" : "  (disabled)");
}

void show(std::vector<Page>& all, std::size_t at, std::ostream& out) {
  out << kTitle << " - page " << at + 1 << " of " << all.size() << ": " << all[at].title << "\n";
  std::size_t n = 0;
  for (const Field& f : all[at].lines)
    out << (f.kind == Field::Text ? "     " + f.label : fieldLine(f, ++n)) << "\n";
  out << "Enter a field's number (and a value), \"browse N\", \"page N\", \"next\", \"back\", \"ok\" or "
         "\"cancel\".\n"
      << std::flush;
}

// Says a refusal on the sheet and in the message box the class library would show.
void refuse(const std::string& text, std::ostream& out) {
  out << text << "\n";
  os::ui::messageBox(text, kTitle, os::ui::Buttons::Ok, os::ui::Icon::Warning, os::ui::Answer::Ok);
}

// The range check of a page's enabled number fields: true when all hold.
bool pageHolds(Page& p, std::ostream& out) {
  for (Field* f : numbered(p))
    if (f->kind == Field::Number && f->min <= f->max && f->enabled() &&
        (*f->value < f->min || *f->value > f->max)) {
      refuse(formatText("Please enter an integer between %d and %d.", f->min, f->max), out);
      return false;
    }
  return true;
}

bool parseInt(const std::string& t, int& v) {
  char* end = nullptr;
  const long n = std::strtol(t.c_str(), &end, 10);
  if (t.empty() || *end != '\0' || n < -2147483647L - 1 || n > 2147483647L) return false;
  v = static_cast<int>(n);
  return true;
}

void choosePath(Field& f, std::istream& in, std::ostream& out, const CrashSettings& r) {
  if (f.browse == Browse::Database)
    out << "Select Application (Application Files (*.qsf)) in " << r.dataDirectory << ":\n";
  else
    out << "Select a program (Runnable Files):\n";
  out << std::flush;
  std::string line;
  std::getline(in, line);
  const std::string chosen(os::text::trim(line));
  if (f.browse == Browse::Program)
    *f.path = chosen;  // a cancelled choice empties the field
  else if (!chosen.empty())
    *f.path = os::path::baseName(chosen);
}

// One edit of the page shown ("N" or "N VALUE").
void edit(Page& p, const std::vector<std::string>& words, std::ostream& out) {
  const std::vector<Field*> fields = numbered(p);
  int n = 0;
  if (!parseInt(words[0], n) || n < 1 || static_cast<std::size_t>(n) > fields.size()) {
    out << "No such field: " << words[0] << "\n";
    return;
  }
  Field& f = *fields[static_cast<std::size_t>(n) - 1];
  if (!f.enabled()) {
    out << "Field " << n << " is disabled.\n";
    return;
  }
  const std::string value = words.size() > 1 ? words[1] : "";
  switch (f.kind) {
    case Field::Check:
      *f.value = *f.value ? 0 : 1;
      return;
    case Field::Radio:
      *f.value = f.radio;
      return;
    case Field::Number:
      if (!parseInt(value, *f.value)) refuse("Please enter an integer.", out);
      return;
    case Field::List:
      for (int i = 0; i < 3; ++i)
        if (os::text::asciiEqual(value, kLevels[i])) {
          *f.value = i;
          return;
        }
      out << "No such entry: " << value << "\n";
      return;
    case Field::Path:
      out << "Field " << n << " is chosen with \"browse " << n << "\".\n";
      return;
    case Field::Text:
      return;
  }
}
}  // namespace

bool RunCrashSheet(CrashSettings& record, std::istream& in, std::ostream& out) {
  CrashSettings r = record;
  // The Actions page's buttons stand for codes 0 to 3; "OFF" chooses none.
  if (r.correctiveAction < kActionRecycle || r.correctiveAction > kActionNotify) r.correctiveAction = -1;
  std::vector<Page> all = pages(r);
  std::size_t at = 0;
  show(all, at, out);
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> words = os::text::words(os::text::asciiLower(os::text::trim(line)));
    if (words.empty()) continue;
    const std::string& w = words[0];
    if (w == "cancel") return false;
    int target = -1;
    if (w == "next") target = static_cast<int>(at) + 1;
    if (w == "back") target = static_cast<int>(at) - 1;
    if (w == "page" && (words.size() < 2 || !parseInt(words[1], target) || --target < 0)) target = -2;
    if (w == "ok") {
      if (!pageHolds(all[at], out)) continue;
      if (r.notificationLevel < 0 || r.notificationLevel > 2) r.notificationLevel = 2;
      record = r;
      return true;
    }
    if (target != -1) {
      if (target < 0 || target >= static_cast<int>(all.size()))
        out << "No such page.\n";
      else if (pageHolds(all[at], out))
        at = static_cast<std::size_t>(target);
    } else if (w == "browse") {
      std::vector<Field*> fields = numbered(all[at]);
      int n = 0;
      if (words.size() < 2 || !parseInt(words[1], n) || n < 1 ||
          static_cast<std::size_t>(n) > fields.size() ||
          fields[static_cast<std::size_t>(n) - 1]->kind != Field::Path)
        out << "Nothing to browse for there.\n";
      else if (!fields[static_cast<std::size_t>(n) - 1]->enabled())
        out << "Field " << n << " is disabled.\n";
      else
        choosePath(*fields[static_cast<std::size_t>(n) - 1], in, out, r);
    } else {
      edit(all[at], words, out);
    }
    show(all, at, out);
  }
  return false;
}

int ConfigureCrashDetection() {
  CrashSettings record;
  ReadCrashSettings(record);
  if (!RunCrashSheet(record, std::cin, std::cout)) {
    std::cout << "Nothing was changed.\n";
    return 1;
  }
  WriteCrashSettings(record);
  std::cout << "The settings were stored.\n";
  return 0;
}
