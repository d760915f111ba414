// Profile documents. Items a new document gets are created with the platform's flags 8 and option 0x10000
// before they take their values, as the console's forms expect.
#include "profiledocs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <set>

#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "settingsdoc.h"
#include "zlglobal.h"

namespace {
constexpr WORD kItemFlags = 8;
constexpr DWORD kItemOptions = 0x10000;
// The console's display items hold one of these two numbers; reading tests for 82 alone, so 81,
// any other number or a missing item counts as not ticked.
constexpr double kTicked = 82;
constexpr double kUnticked = 81;

std::string firstText(OQDocument& doc, const char* name) {
  OQItem item;
  OQString out;
  doc.GetItem(name, item);
  item.GetFirstText(out);
  return out.str();
}
std::string joinedText(OQDocument& doc, const char* name, const char* separator) {
  OQString out;
  doc.GetItemText(name, out, separator);
  return out.str();
}
// Reads a number item as a 32-bit integer, dropping the fraction towards zero: 3.9 gives 3 and
// -3.9 gives -3. The local starts at 0, which is what comes back when the call leaves it
// untouched.
std::int32_t wholeNumber(OQDocument& doc, const char* name) {
  double v = 0;
  doc.GetItemNumber(name, v);
  // The range is tested before the cast because converting a NaN or an out-of-range double to an
  // integer is undefined in C++; such values, 3000000000 for example, read as 0.
  if (std::isnan(v) || v > 2147483647.0 || v < -2147483648.0) return 0;
  return static_cast<std::int32_t>(std::trunc(v));
}
bool ticked(OQDocument& doc, const char* name) {
  return doc.HasItem(name) && wholeNumber(doc, name) == kTicked;
}
// Keeps the pieces in their given order with duplicates, unlike sortedList, and makes each piece
// one entry of a multi-value text item.
OQText textList(const std::string& commaList) {
  OQText list;
  for (const std::string& piece : os::text::split(commaList, ',')) list.Append(piece.c_str());
  return list;
}
// The entries of a comma list, each once, in ascending order.
OQText sortedList(const std::string& commaList) {
  // The set does both jobs, dropping repeats and ordering by byte value: "b,a,b" becomes the
  // entries a, b, and "B" sorts before "a".
  std::set<std::string> names;
  ParseNameList(commaList, names);
  OQText list;
  for (const std::string& name : names) list.Append(name.c_str());
  return list;
}
// A field of a console record and the most of it a document keeps.
struct FieldLimit {
  std::size_t index;
  std::size_t max;
  const char* what;
};
// Why a console record is refused because the document would keep less than it says (the record or one of
// its fields longer than is kept); empty when nothing would be cut.
std::string cutReason(const char* data, std::size_t recordMax, std::initializer_list<FieldLimit> limits) {
  const std::string text = data ? data : "";
  // Only the first record counts. Without a separator find returns npos, and substr then takes the
  // whole text.
  const std::string record = text.substr(0, text.find(kRecordSeparator));
  if (record.size() > recordMax)
    return formatText("Error: the record of %zu characters is longer than the %zu kept.", record.size(),
                      recordMax);
  // Indexes count from 0. A field beyond the record's end is skipped rather than refused, and a
  // field exactly at its limit passes. The first limit exceeded, in the order the caller lists
  // them, gives the message.
  const std::vector<std::string> fields = SplitFields(record, kFieldSeparator);
  for (const FieldLimit& l : limits)
    if (l.index < fields.size() && fields[l.index].size() > l.max)
      return formatText("Error: the %s of %zu characters is longer than the %zu kept.", l.what,
                        fields[l.index].size(), l.max);
  return "";
}
// A number field of a record: the value, or nullopt when the field is missing or holds none.
std::optional<long> numberField(const char* data, std::size_t index) {
  // A null pointer is treated as an empty text, so the callers may ask for a field without testing
  // data first.
  const std::string text = data ? data : "";
  const std::vector<std::string> fields =
      SplitFields(text.substr(0, text.find(kRecordSeparator)), kFieldSeparator);
  long v = 0;
  if (index < fields.size() && LeadingNumber(fields[index], v)) return v;
  return std::nullopt;
}
// A text field of a record, or nullopt when the record is shorter.
std::optional<std::string> textField(const char* data, std::size_t index) {
  const std::string text = data ? data : "";
  const std::vector<std::string> fields =
      SplitFields(text.substr(0, text.find(kRecordSeparator)), kFieldSeparator);
  if (index < fields.size()) return fields[index];
  return std::nullopt;
}
// Hands the reason to the list and returns false, so a writer can leave with a single return
// statement before it has touched the document.
bool refuse(CServerList& list, const std::string& reason) {
  list.RefuseWrite(reason);
  return false;
}
constexpr long kMinutesPerDay = 1440;
}  // namespace

void CreateTextItem(OQDocument& doc, const char* name) {
  doc.CreateItem(name, OQText(""), kItemFlags, kItemOptions);
}
void CreateNumberItem(OQDocument& doc, const char* name) {
  doc.CreateItem(name, OQNumbers(0), kItemFlags, kItemOptions);
}

// Everything is collected in a local profile and copied to out as the last step, so an exception
// halfway through leaves the caller's record as it was. A platform status thrown as a number is
// logged here and becomes false.
bool ReadNotificationDoc(CNotificationProfile& out, OQDocument& doc) {
  HV_GUARD_BEGIN
  try {
    if (!doc.HasItem("Profile_Name")) return false;
    CNotificationProfile p(firstText(doc, "Profile_Name"), doc.GetNoteID());
    p.retries = wholeNumber(doc, "Number_of_Retries");
    struct Channel {
      const char* display;
      std::uint32_t bit;
    };
    // Ties each display item to its channel bit. The item decides alone: the bit is set or cleared
    // explicitly, so whatever channels a new profile starts with does not show through.
    for (const Channel& c : {Channel{"email_display", kChannelMail}, Channel{"page_display", kChannelPage},
                             Channel{"snmp_display", kChannelTrap}, Channel{"batch_display", kChannelProgram},
                             Channel{"nt_log_display", kChannelEventLog}}) {
      bool on = ticked(doc, c.display);
      if (on)
        p.channels |= c.bit;
      else
        p.channels &= ~c.bit;
      // The details of a channel that is off are not read, even if the document still holds them
      // from an earlier setting.
      if (!on) continue;
      // A longer list in the document is shortened to what the record holds, not refused; refusing
      // is done on the way in, by WriteNotificationProfileDoc.
      if (c.bit == kChannelMail)
        p.emailAddress = firstText(doc, "Email_Addr_List").substr(0, CNotificationProfile::kMailMax);
      if (c.bit == kChannelPage)
        p.pagerId = firstText(doc, "Page_Addr_List").substr(0, CNotificationProfile::kPagerMax);
      if (c.bit == kChannelTrap)
        p.trapPriority.Set(static_cast<std::uint32_t>(wholeNumber(doc, "Priority")),
                           static_cast<std::uint32_t>(wholeNumber(doc, "Priority_Restart")));
      if (c.bit == kChannelProgram)
        p.program = firstText(doc, "Program_Name").substr(0, CNotificationProfile::kProgramMax);
    }
    // A multi-value item comes back as one comma-joined text. When Server_Group or busy_up_display
    // is missing, the profile keeps its initial value for it.
    if (doc.HasItem("Server_Group")) p.SetServerGroup(joinedText(doc, "Server_Group", ","));
    if (doc.HasItem("busy_up_display")) p.busyUp = ticked(doc, "busy_up_display");
    out = p;
    return true;
  } catch (std::uint32_t status) {
    LogError("Error: %s, in ReadNotificationDoc", hvnrt_text::statusText(status).c_str());
    return false;
  }
  HV_GUARD_END_AS("proflist")
}

bool ReadMaintenanceProfileDoc(CMaintenanceProfile& out, OQDocument& doc) {
  HV_GUARD_BEGIN
  try {
    if (!doc.HasItem("Profile_Name")) return false;
    std::string name = firstText(doc, "Profile_Name");
    std::string group = doc.HasItem("Server_Group") ? joinedText(doc, "Server_Group", ",") : "";
    // The recurring flag is added on every read, because the writer stores just the low four bits
    // of the flags in Interval.
    auto flags = static_cast<std::uint32_t>(wholeNumber(doc, "Interval")) | kMaintRecurring;
    auto days = static_cast<std::uint32_t>(wholeNumber(doc, "Sub_Interval"));
    int minutes = wholeNumber(doc, "Duration");
    OQDatetime at;
    doc.GetItemDatetime("Down_At", at);
    CDateTime start;
    // Only the hour and minute of Down_At are used; its seconds are set to 0, so a start of
    // 22:30:45 becomes 22:30:00.
    start.SetTime(at.GetHour(), at.GetMinute(), 0);
    // The length is built from whole minutes, the unit of Duration: 90 gives a span of an hour and
    // a half.
    out = CMaintenanceProfile(name, group, flags, days, start, CDateTimeSpan(0, 0, minutes, 0),
                              doc.GetNoteID());
    return true;
  } catch (std::uint32_t status) {
    LogError("Error: %s, in ReadMaintenanceProfileDoc", hvnrt_text::statusText(status).c_str());
    return false;
  }
  HV_GUARD_END_AS("proflist")
}

// Works in two stages: all tests on the text come first and can refuse it, then the items are
// written. A refusal therefore leaves the document unchanged. The result tells the caller whether
// the document was filled.
bool WriteNotificationProfileDoc(OQDocument& doc, CServerList& list, void* data, bool isNew) {
  HV_GUARD_BEGIN
  const char* text = static_cast<const char*>(data);
  using P = CNotificationProfile;
  // The numbers are field positions in the text form, counted from 0, and must stay in step with
  // the order ProfileFromText expects. A record of 4095 characters passes, one of 4096 is refused.
  const std::string cut = cutReason(text, 4095,
                                    {{1, P::kNameMax, "profile name"},
                                     {2, P::kGroupMax, "server group"},
                                     {5, P::kMailMax, "mail address list"},
                                     {6, P::kPagerMax, "pager id"},
                                     {9, P::kProgramMax, "program"}});
  if (!cut.empty()) return refuse(list, cut);
  // The range is tested on the raw field, before parsing. A missing or non-numeric field gives
  // nullopt and is not refused here; -1 and 10000 are.
  if (std::optional<long> retries = numberField(text, 3); retries && (*retries < 0 || *retries > 9999))
    return refuse(list, formatText("Error: %ld is not a number of retries (0 to 9999).", *retries));
  CNotificationProfile p;
  p.ProfileFromText(text ? text : "");
  // A new document gets its items up front, including those that the steps below fill only for a
  // selected channel, so they exist for the form even when the channel is off.
  if (isNew) {
    for (const char* t : {"Profile_Name", "Server_Group", "Notifications", "Email_Addr_List",
                          "Page_Addr_List", "Program_Name", "Severity_Restart", "Severity", "Busy_Up"})
      CreateTextItem(doc, t);
    for (const char* n :
         {"Number_of_Retries", "Priority", "Priority_Restart", "email_display", "page_display",
          "snmp_display", "batch_display", "nt_log_display", "busy_up_display"})
      CreateNumberItem(doc, n);
  }
  auto display = [&](const char* item, bool on) {
    doc.ReplaceItemValue(item, OQNumbers(on ? kTicked : kUnticked));
  };
  doc.ReplaceItemValue("Profile_Name", OQText(p.name.c_str()));
  doc.ReplaceItemValue("Number_of_Retries", OQNumbers(p.retries));
  // The setting is written twice, as text here and as a number in busy_up_display;
  // ReadNotificationDoc looks at the number only, so both must be written from the same value.
  doc.ReplaceItemValue("Busy_Up", OQText(p.busyUp ? "True" : "False"));
  display("busy_up_display", p.busyUp);
  display("email_display", p.channels & kChannelMail);
  display("page_display", p.channels & kChannelPage);
  display("snmp_display", p.channels & kChannelTrap);
  display("batch_display", p.channels & kChannelProgram);
  display("nt_log_display", p.channels & kChannelEventLog);
  // Details are written only for selected channels. Switching a channel off keeps its old address,
  // priority or program in the document, where the reader passes over it because the display item
  // is 81.
  if (p.channels & kChannelMail) doc.ReplaceItemValue("Email_Addr_List", OQText(p.emailAddress.c_str()));
  if (p.channels & kChannelPage) doc.ReplaceItemValue("Page_Addr_List", OQText(p.pagerId.c_str()));
  if (p.channels & kChannelTrap) {
    doc.ReplaceItemValue("Priority", OQNumbers(p.trapPriority.priority));
    doc.ReplaceItemValue("Priority_Restart", OQNumbers(p.trapPriority.restartPriority));
  }
  if (p.channels & kChannelProgram) doc.ReplaceItemValue("Program_Name", OQText(p.program.c_str()));
  doc.ReplaceItemValue("Notifications", OQText(ChannelNames(p.channels).c_str()));
  // The groups are stored sorted and without repeats, so the same set of names gives the same item
  // whatever order the console sent.
  doc.ReplaceItemValue("Server_Group", sortedList(p.serverGroup));
  return true;
  HV_GUARD_END_PASS_STATUS
}

// Same two stages as the notification writer: the record's lengths, the start and the duration are
// tested first, and the document is touched only once all of them pass.
bool WriteMaintenanceProfileDoc(OQDocument& doc, CServerList& list, void* data, bool isNew) {
  HV_GUARD_BEGIN
  const char* text = static_cast<const char*>(data);
  using P = CMaintenanceProfile;
  const std::string cut =
      cutReason(text, 1024, {{1, P::kNameMax, "profile name"}, {2, P::kGroupMax, "server group"}});
  if (!cut.empty()) return refuse(list, cut);
  // A start the document cannot hold as a time is refused: stored, it would read back as midnight.
  if (const std::optional<std::string> start = textField(text, 3)) {
    CDateTime parsed;
    // At least one digit is required besides a successful parse, so an empty start field is
    // refused, while a record too short to have one is not tested. The cast to unsigned char is
    // needed because isdigit is undefined for negative values.
    const bool digits = std::any_of(start->begin(), start->end(),
                                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits || start->size() > 49 || !parsed.ParseTime(start->c_str()))
      return refuse(list, "Error: the start \"" + start->substr(0, 49) + "\" is not a time of day.");
  }
  // Both ends are allowed: 0 and 1440 minutes pass, 1441 is refused. A field without a number is
  // left to the parser.
  if (std::optional<long> minutes = numberField(text, 4);
      minutes && (*minutes < 0 || *minutes > kMinutesPerDay))
    return refuse(list,
                  formatText("Error: a duration of %ld minutes is not 0 to %ld.", *minutes, kMinutesPerDay));
  CMaintenanceProfile p;
  p.ProfileFromText(
      std::string(static_cast<const char*>(data) ? static_cast<const char*>(data) : "").substr(0, 1024));
  if (isNew) {
    for (const char* t : {"Profile_Name", "Server_Group", "Interval_Select", "DOW", "DOM", "WOM"})
      CreateTextItem(doc, t);
    for (const char* n : {"Interval", "Sub_Interval", "Duration"}) CreateNumberItem(doc, n);
    // Gives the new item a valid date-time value to be created with; the real start replaces it at
    // the end of this function.
    OQDatetime none;
    none.SetNow();
    doc.CreateItem("Down_At", OQDatetimes(none), kItemFlags, kItemOptions);
  }
  doc.ReplaceItemValue("Profile_Name", OQText(p.name.c_str()));
  doc.ReplaceItemValue("Server_Group", textList(p.serverGroup));
  doc.ReplaceItemValue("Interval_Select", OQText(p.KindText().c_str()));
  // Masks the flags to their low four bits: 0x12 would be stored as 2. ReadMaintenanceProfileDoc
  // puts the recurring flag back.
  doc.ReplaceItemValue("Interval", OQNumbers(p.flags & 15));
  doc.ReplaceItemValue("Sub_Interval", OQNumbers(p.days));
  // The first matching kind decides which text items are written, and items of the other kinds
  // keep what they held. Reading does not depend on these texts, since it uses Interval and
  // Sub_Interval.
  if (p.flags & kMaintWeekly) {
    doc.ReplaceItemValue("DOW", OQText(p.DaysText().c_str()));
  } else if (p.flags & kMaintMonthly) {
    doc.ReplaceItemValue("DOM", OQText(p.DaysText().c_str()));
  } else if (p.flags & kMaintDayOfMonth) {
    doc.ReplaceItemValue("WOM", OQText(p.WeeksText().c_str()));
    doc.ReplaceItemValue("DOW", OQText(p.DaysText().c_str()));
  }
  // The small addition guards against a total that floating-point arithmetic leaves just under a
  // whole minute: 89.99999999 becomes 90 instead of being floored to 89.
  doc.ReplaceItemValue("Duration", OQNumbers(std::floor(p.length.GetTotalMinutes() + 1e-6)));
  // The start goes through its text form, which the platform's date-time class parses again.
  OQDatetime at(OQString(p.start.Format().c_str()));
  doc.ReplaceItemValue("Down_At", OQDatetimes(at));
  return true;
  HV_GUARD_END_PASS_STATUS
}

// A document that cannot be read is passed over and the list keeps what it has; the visitor's data
// pointer is not used.
void ApplyNotificationProfileDoc(OQDocument& doc, CServerList& list, void*) {
  CNotificationProfile p;
  if (ReadNotificationDoc(p, doc)) list.AddOrUpdate(p);
}

void ApplyMaintenanceProfileDoc(OQDocument& doc, CServerList& list, void*) {
  CMaintenanceProfile p;
  if (ReadMaintenanceProfileDoc(p, doc)) list.AddOrUpdate(p);
}

// Here data must point to a std::string, since it is dereferenced without a test. The same string
// is passed for each document, so the reply grows by one record per readable document.
void AppendNotificationProfileText(OQDocument& doc, CServerList&, void* data) {
  std::string& reply = *static_cast<std::string*>(data);
  CNotificationProfile p;
  if (!ReadNotificationDoc(p, doc)) return;
  // The separator goes before a record, not after it, and only once the reply holds something. It
  // is added after a successful read, so a skipped document leaves no empty record.
  if (!reply.empty()) reply += kRecordSeparator;
  reply += p.ProfileToText().substr(0, 1023);
}

void AppendMaintenanceProfileText(OQDocument& doc, CServerList&, void* data) {
  std::string& reply = *static_cast<std::string*>(data);
  CMaintenanceProfile p;
  if (!ReadMaintenanceProfileDoc(p, doc)) return;
  if (!reply.empty()) reply += kRecordSeparator;
  // The cut applies to this record alone, not to the reply collected so far.
  reply += p.ProfileToText().substr(0, 1024);
}
