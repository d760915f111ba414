// The action environment of a firing.
#include "actions/actionenv.h"

#include <cstring>
#include <string>

#include "agent.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvmemo.h"
#include "hvnrt/hvping.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/text.h"
#include "params.h"
#include "plugins.h"

namespace {
// Turns one trigger firing into environment variables of the agent process and into texts in the
// agent's shared buffers. SetActionEnvironment drives it: it removes the last firing's variables,
// picks the level message, sets the general variables and calls the builder registered for the
// trigger's kind. A Compound trigger goes through SetConditionEnvironment instead, once for each
// condition, with a suffix that keeps the two apart. Only then are the message's tokens filled in,
// since they read the variables just set. RegisterActionEnvironment must have filled the builder
// table before, and BuildAlertText later joins the buffers left behind.
const char* const kClearedAlone[] = {
    "MESSAGE", "EXPLANATION", "ESCALATION_INDEX", "MONITORING_FREQUENCY", "TRIGGER_TYPE", "MA", "EVENTCLASS"};
// Each name here is removed in three forms, for example DATABASE, DATABASE1 and DATABASE2, because
// a builder may run with the suffix of a Compound condition. A variable added to a builder must be
// added here too, or its value outlives the firing.
const char* const kClearedWithSuffixes[] = {
    "APPLICATION", "APPLICATION_STATE", "APP_INSTANCES", "RANGE_FROM", "RANGE_TO", "DATABASE",
    "DATABASE_SCOPE", "DATABASE_FIELD", "DATABASE_CONDITION", "DATABASE_VALUE", "DATABASE_OCCURRENCES",
    "DATABASE_OCCURRENCES_FOUND", "FILE", "FILE_TRIGGER_TYPE", "FILE_CONDITION", "FILE_VALUE", "STATISTIC",
    "STATISTIC_CONDITION", "STATISTIC_VALUE", "USER_EXIT_STATUS", "WHITE_SPACE_CONDITION",
    "WHITE_SPACE_VALUE", "DOC_COUNT_CONDITION", "DOC_COUNT_VALUE", "THRESHOLD", "DOCUMENT_ID",
    "DOC_TIMEOUT_CONDITION", "FIELD_CONDITION", "FIELD_NAME", "FIELD_VALUE", "ACTIVITY_CONDITION",
    "ACTIVITY_SCOPE", "ACTIVITY_TYPE", "ACTIVITY_VALUE", "ACL_CONDITION", "ACL_USER_LIST", "ACL_VALUE",
    "QUILLO_DB1", "QUILLO_DB2", "QUILLO_SERV1", "QUILLO_SERV2", "PROTOCOL", "PORT", "USER", "SERVER",
    "MAILUSER", "VALUE",
    // Cleared too, so that no firing sees the values of another.
    "DOC_TIMEOUT_COUNT", "AVAIL_TYPE", "TIMEOUT", "MAIL_PROBE_SEND_TIME", "MAIL_PROBE_REPLY_TIME",
    "AVAIL_ERROR_MSG", "REPLICA_SERVER", "SOURCE_ADDITIONAL_IDS", "SOURCE_MODIFIED_IDS",
    "DEST_ADDITIONAL_IDS", "DEST_MODIFIED_IDS", "SOURCE_ADDITIONAL_COUNT", "SOURCE_MODIFIED_COUNT",
    "DEST_ADDITIONAL_COUNT", "DEST_MODIFIED_COUNT", "READINESS_CONDITIONS"};

// Indexed directly by the trigger kind, so the order must follow the numbers of the kinds. A new
// kind needs its word at the matching place; an entry left out at the end would be a null pointer.
const char* const kTypeWords[HV_TRIGGER_KINDS] = {
    "Application", "Database",   "File",       "Statistic", "User",         "WhiteSpace",   "DocCount",
    "DocTimeout",  "DbActivity", "ACLHistory", "Compound",  "Availability", "RepIntegrity", "RepReadiness"};

std::string quotedValue(const std::string& value) {
  return "\"" + value + "\"";
}

// Cuts the text to what fits and terminates it: a buffer of 8 bytes takes at most 7 characters.
// The buffer never grows, and one without storage is left alone, so callers need not check either.
void copyInto(std::vector<char>& buffer, const std::string& text) {
  if (buffer.empty()) return;
  std::size_t n = std::min(text.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), text.data(), n);
  buffer[n] = 0;
}

// The builders of the agent's own kinds; the other kinds' builders plug in through agentServices().
void applicationEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* suffix, int) {
  const APPLICATION_TRIGGER_INFO& a = c->application;
  SetActionVariable("APPLICATION", suffix, a.AppName);
  // State 0 is LESS_THAN and every other value GREATER_THAN. The count in APP_INSTANCES comes from
  // the work field, while THRESHOLD holds the trigger's own Instances.
  SetActionVariable("APPLICATION_STATE", suffix, a.AppState == 0 ? "LESS_THAN" : "GREATER_THAN");
  SetActionVariable("APP_INSTANCES", suffix, std::to_string(a.appWork));
  SetActionVariable("THRESHOLD", suffix, std::to_string(a.Instances));
}

// Shares the name APPLICATION with the application kind, but puts the value between quotes here,
// so a command text that reads the variable itself sees a different form for each kind.
void userEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* suffix, int) {
  const USER_TRIGGER_INFO& u = c->user;
  SetActionVariable("APPLICATION", suffix, u.AppName, true);
  SetActionVariable("USER_EXIT_STATUS", suffix, std::to_string(u.AppReturnState));
}

// ---- the builders of the condition kinds

const char* comparisonText(std::int32_t code) {
  // The position in the table is the condition code, so entries may only be added at the end,
  // together with the bound below. Code 2 gives GREATER_THAN; a negative code or one from 8 up
  // gives an empty text.
  static const char* const kTexts[] = {"EQUAL",         "NOT_EQUAL", "GREATER_THAN",     "LESS_THAN",
                                       "RANGE_BETWEEN", "CONTAINS",  "DOES_NOT_CONTAIN", "INCREASES_BY"};
  return code >= 0 && code < 8 ? kTexts[code] : "";
}
// Numbered apart from comparisonText: code 2 is EXISTS here and GREATER_THAN there, so the two
// functions must not be exchanged.
const char* fieldConditionText(std::int32_t code) {
  static const char* const kTexts[] = {"EQUAL",          "NOT_EQUAL", "EXISTS",
                                       "DOES_NOT_EXIST", "CONTAINS",  "DOES_NOT_CONTAIN"};
  return code >= 0 && code < 6 ? kTexts[code] : "";
}
std::string num(long long n) {
  return std::to_string(n);
}
// The blank is added even when the unit is empty, so "10" without a unit becomes "10" and a
// trailing blank. Neither pointer may be null.
std::string withUnit(const char* value, const char* unit) {
  return std::string(value) + " " + unit;
}
std::string mailUser(const char* path) {
  char user[256] = "";
  DetermineMailUser(path, user, agentSettings()->dataDirectory.c_str(), "");
  return user;
}

// The words of a server-log event line: its database names, servers, protocol, port, server and user.
std::size_t databaseName(const std::string& text, std::size_t from, std::size_t& start) {
  // Finds the nearer of the two extensions; npos is the largest value, so the minimum picks the
  // one that was found. In "Opened mail\a.qsf" with from 0 the extension is at 13, start becomes 7
  // and the result is 17. The searches run on a substring, which is why from is added back
  // afterwards.
  std::size_t qsf = os::text::ifind(text.substr(from), ".qsf");
  std::size_t box = os::text::ifind(text.substr(from), ".box");
  std::size_t at = std::min(qsf, box);
  if (at == std::string::npos) return std::string::npos;
  at += from;
  // The name reaches back to the last blank before the extension, but never before from, so a
  // second search cannot run into the first name. Of a name that holds blanks only the last word
  // is taken.
  std::size_t blank = text.rfind(' ', at);
  start = blank == std::string::npos || blank < from ? from : blank + 1;
  if (start < at && (text[start] == '"' || text[start] == '\'')) ++start;
  return at + 4;  // behind the extension
}
// Takes the word with the first slash as a server and returns the text from its start up to, but
// without, the character just before the database name. With a blank at 26, the slash at 30 and
// the database at 35 the result is positions 27 to 33. A slash at or behind dbStart belongs to the
// database path and gives an empty result.
std::string serverBefore(const std::string& text, std::size_t from, std::size_t dbStart) {
  std::size_t slash = text.find('/', std::max<std::size_t>(from, 22));
  if (slash == std::string::npos || slash >= dbStart) return "";
  std::size_t blank = text.rfind(' ', slash);
  std::size_t start = blank == std::string::npos ? 0 : blank + 1;
  std::size_t stop = dbStart > 0 ? dbStart - 1 : 0;
  return stop > start ? text.substr(start, stop - start) : "";
}
// The key must open the text or follow a blank, and a blank must follow it, so "server" is not
// found inside "fileserver". The word ends at a blank, a comma or the end of the text: "server
// Hub1, ok" starts at 7, stops at 11 and gives "Hub1". Without the key the result is empty.
std::string wordAfter(const std::string& text, const char* key) {
  std::string lead = std::string(key) + " ";
  std::size_t at = std::string::npos;
  if (os::text::ifind(text, lead) == 0)
    at = lead.size();
  else if (std::size_t inner = os::text::ifind(text, " " + lead); inner != std::string::npos)
    at = inner + lead.size() + 1;
  if (at == std::string::npos) return "";
  std::size_t stop = text.find_first_of(" ,", at);
  return text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}
// Sets a variable only for what the line really holds; the others stay unset from the clearing
// before. The second database is looked for only when there is a first.
void logEventEnvironment(const std::string& text, const char* suffix) {
  std::size_t start1 = 0;
  std::size_t end1 = databaseName(text, 0, start1);
  if (end1 != std::string::npos) {
    // A database name is cut to 511 characters.
    SetActionVariable("QUILLO_DB1", suffix, text.substr(start1, std::min<std::size_t>(end1 - start1, 511)));
    if (std::string s1 = serverBefore(text, 0, start1); !s1.empty())
      SetActionVariable("QUILLO_SERV1", suffix, s1);
    std::size_t start2 = 0;
    // Starts behind the first name's extension; from an earlier place the same name would be found
    // again.
    std::size_t end2 = databaseName(text, end1, start2);
    if (end2 != std::string::npos) {
      SetActionVariable("QUILLO_DB2", suffix, text.substr(start2, std::min<std::size_t>(end2 - start2, 511)));
      if (std::string s2 = serverBefore(text, end1, start2); !s2.empty())
        SetActionVariable("QUILLO_SERV2", suffix, s2);
    }
  }
  // The first entry found in the text wins, so the order decides: a line with "SPX/IPX" gives ipx,
  // because IPX stands before SPX.
  static const struct {
    const char* key;
    const char* protocol;
  } kProtocols[] = {{"TCP/IP", "tcp/ip"},    {"TCPIP", "tcp/ip"}, {"NETBIOS", "netbios"},
                    {"IPX", "ipx"},          {"SPX", "spx"},      {"NETWARE", "netware"},
                    {"APPLE TALK", "atalk"}, {"VINES", "vines"}};
  for (const auto& p : kProtocols)
    if (os::text::ifind(text, p.key) != std::string::npos) {
      SetActionVariable("PROTOCOL", suffix, p.protocol);
      break;
    }
  // LAN is preferred and COM tried only without it. The value is four characters from the match,
  // such as "COM1", or fewer at the end of the text.
  std::size_t port = os::text::ifind(text, "LAN");
  if (port == std::string::npos) port = os::text::ifind(text, "COM");
  if (port != std::string::npos) SetActionVariable("PORT", suffix, text.substr(port, 4));
  if (std::string server = wordAfter(text, "server"); !server.empty())
    SetActionVariable("SERVER", suffix, server, true);
  if (std::string user = wordAfter(text, "user"); !user.empty())
    SetActionVariable("USER", suffix, user, true);
}

// VALUE repeats DATABASE_VALUE under a name that several other kinds set too, so one command text
// can serve them all. RANGE_FROM and RANGE_TO are set whatever the condition is; only THRESHOLD
// depends on it.
void databaseEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* sfx, int) {
  const DATABASE_TRIGGER_INFO& d = c->database;
  SetActionVariable("DATABASE", sfx, d.currentDatabase);
  SetActionVariable("DATABASE_SCOPE", sfx, d.Scope == 0 ? "ALL" : d.Scope == 1 ? "NEW" : "BETWEEN");
  SetActionVariable("DATABASE_FIELD", sfx, d.fieldname, true);
  SetActionVariable("DATABASE_CONDITION", sfx, comparisonText(d.condition));
  SetActionVariable("DATABASE_VALUE", sfx, d.foundValue, true);
  SetActionVariable("VALUE", sfx, d.foundValue, true);
  SetActionVariable("DATABASE_OCCURRENCES", sfx, num(d.occurrences));
  SetActionVariable("DATABASE_OCCURRENCES_FOUND", sfx, num(d.matchCount));
  SetActionVariable("RANGE_FROM", sfx, d.Between);
  SetActionVariable("RANGE_TO", sfx, d.And);
  // For a range with the ends 10 and 20 this is "between 10 and 20"; for any other condition it is
  // the single field value.
  SetActionVariable("THRESHOLD", sfx,
                    d.condition == HV_COND_RANGE ? std::string("between ") + d.Between + " and " + d.And
                                                 : std::string(d.FieldValue),
                    true);
  // Only a value found in the log database's Events or EventList field is taken apart as a
  // server-log line; any other text would yield chance matches for servers, ports and users.
  auto s = agentSettings();
  if (os::text::iequal(d.dbname, s->logDatabase) &&
      (os::text::iequal(d.fieldname, "Events") || os::text::iequal(d.fieldname, "EventList")))
    logEventEnvironment(d.foundValue, sfx);
}

// The found value and the single threshold share ValueUnits, while each end of the range has a
// unit of its own.
void fileEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* sfx, int) {
  const FILE_TRIGGER_INFO& f = c->file;
  static const char* const kWatch[] = {"DATE_TIME", "SIZE", "EXISTS", "DOES_NOT_EXIST"};
  SetActionVariable("FILE", sfx, f.fullPath);
  SetActionVariable("FILE_TRIGGER_TYPE", sfx, f.WatchType >= 0 && f.WatchType < 4 ? kWatch[f.WatchType] : "");
  SetActionVariable("FILE_VALUE", sfx, withUnit(f.fieldWork, f.ValueUnits), true);
  SetActionVariable("VALUE", sfx, withUnit(f.fieldWork, f.ValueUnits), true);
  SetActionVariable("FILE_CONDITION", sfx, comparisonText(f.condition));
  SetActionVariable("RANGE_FROM", sfx, withUnit(f.from, f.BetweenUnits), true);
  SetActionVariable("RANGE_TO", sfx, withUnit(f.to, f.AndUnits), true);
  // The range form joins number and unit without a blank, as in "between 10MB and 20MB", whereas
  // the single value reads "10 MB". Scripts that parse THRESHOLD see both forms.
  SetActionVariable("THRESHOLD", sfx,
                    f.condition == HV_COND_RANGE
                        ? std::string("between ") + f.from + f.BetweenUnits + " and " + f.to + f.AndUnits
                        : withUnit(f.FieldValue, f.ValueUnits),
                    true);
  // The lookup is skipped once the task must stop, and MAILUSER then stays unset.
  if (!agentShouldStop()) SetActionVariable("MAILUSER", sfx, mailUser(f.fullPath), true);
}

// Follows the file kind in its units: ValueUnits for the found value and the single threshold,
// separate ones for the two ends of a range, and no blank before the unit in the range text.
void statisticEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* sfx, int) {
  const STATISTIC_TRIGGER_INFO& st = c->statistic;
  SetActionVariable("STATISTIC", sfx, st.currentName);
  SetActionVariable("STATISTIC_CONDITION", sfx, comparisonText(st.condition));
  SetActionVariable("STATISTIC_VALUE", sfx, withUnit(st.foundValue, st.ValueUnits), true);
  SetActionVariable("VALUE", sfx, withUnit(st.foundValue, st.ValueUnits), true);
  SetActionVariable("RANGE_FROM", sfx, withUnit(st.from, st.BetweenUnits), true);
  SetActionVariable("RANGE_TO", sfx, withUnit(st.to, st.AndUnits), true);
  SetActionVariable("THRESHOLD", sfx,
                    st.condition == HV_COND_RANGE
                        ? std::string("between ") + st.from + st.BetweenUnits + " and " + st.to + st.AndUnits
                        : withUnit(st.StatValue, st.ValueUnits),
                    true);
}

// Serves two kinds that both use the whiteSpace condition. The kind argument decides only the
// names of the condition and value variables and whether the mail user is looked up, so it must be
// passed on correctly.
void whiteSpaceEnvironment(std::int32_t kind, const TRIGGER_CONDITION* c, const char* sfx, int) {
  const WHITESPACE_TRIGGER_INFO& w = c->whiteSpace;
  const bool docCount = kind == DOCCOUNT_TRIGGER;
  SetActionVariable("RANGE_FROM", sfx, num(w.from));
  SetActionVariable("RANGE_TO", sfx, num(w.to));
  SetActionVariable("DATABASE", sfx, w.fullPath);
  SetActionVariable(docCount ? "DOC_COUNT_CONDITION" : "WHITE_SPACE_CONDITION", sfx,
                    comparisonText(w.condition));
  SetActionVariable(docCount ? "DOC_COUNT_VALUE" : "WHITE_SPACE_VALUE", sfx, num(w.result));
  SetActionVariable("VALUE", sfx, num(w.result));
  if (docCount) SetActionVariable("MAILUSER", sfx, mailUser(w.fullPath), true);
  // A stop noticed after the mail user lookup leaves THRESHOLD unset. The white-space kind makes
  // no lookup and does not check here.
  if (docCount && agentShouldStop()) return;
  if (w.condition == HV_COND_RANGE)
    SetActionVariable("THRESHOLD", sfx, "between " + num(w.from) + " and " + num(w.to), true);
  else
    SetActionVariable("THRESHOLD", sfx, num(w.FieldValue));
}

void docTimeoutEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* sfx, int level) {
  const DOCTIMEOUT_TRIGGER_INFO& d = c->docTimeout;
  // The level arrives counted from 0, so escalation level 3 reads entry 2. Anything outside 0 to 2
  // falls back to the first entry and keeps the array accesses in range.
  const int i = level >= 0 && level < 3 ? level : 0;
  SetActionVariable("RANGE_FROM", sfx, num(d.from) + " " + d.BetweenUnits, true);
  SetActionVariable("RANGE_TO", sfx, num(d.to) + " " + d.AndUnits, true);
  SetActionVariable("DATABASE", sfx, d.fullPath);
  // Reads at most 1024 characters, so a text that fills its place without a terminator is not read
  // beyond that length.
  SetActionVariable("DOCUMENT_ID", sfx, std::string(d.levelTexts[i], strnlen(d.levelTexts[i], 1024)));
  SetActionVariable("DOC_TIMEOUT_COUNT", sfx, num(d.levelCounts[i]));
  SetActionVariable("DOC_TIMEOUT_CONDITION", sfx, comparisonText(d.condition));
  SetActionVariable("FIELD_CONDITION", sfx, fieldConditionText(d.FieldCondition));
  SetActionVariable("FIELD_NAME", sfx, d.fieldname);
  SetActionVariable("FIELD_VALUE", sfx, d.FieldValue);
  SetActionVariable("THRESHOLD", sfx,
                    d.condition == HV_COND_RANGE ? "between " + num(d.from) + " " + d.BetweenUnits + " and " +
                                                       num(d.to) + " " + d.AndUnits
                                                 : num(d.DocValue) + " " + d.ValueUnits,
                    true);
}

// Scope and type codes index the two small tables; a code outside 0 to 2 gives an empty value.
// This kind's numbers carry no units.
void dbActivityEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* sfx, int) {
  const DBACTIVITY_TRIGGER_INFO& d = c->dbActivity;
  static const char* const kScopes[] = {"Day", "Week", "Month"};
  static const char* const kTypes[] = {"Uses", "Reads", "Writes"};
  SetActionVariable("RANGE_FROM", sfx, num(d.from));
  SetActionVariable("RANGE_TO", sfx, num(d.to));
  SetActionVariable("DATABASE", sfx, d.fullPath);
  SetActionVariable("ACTIVITY_CONDITION", sfx, comparisonText(d.condition));
  SetActionVariable("ACTIVITY_SCOPE", sfx,
                    d.ActivityScope >= 0 && d.ActivityScope < 3 ? kScopes[d.ActivityScope] : "");
  SetActionVariable("ACTIVITY_TYPE", sfx,
                    d.ActivityType >= 0 && d.ActivityType < 3 ? kTypes[d.ActivityType] : "");
  SetActionVariable("ACTIVITY_VALUE", sfx, num(d.result));
  SetActionVariable("VALUE", sfx, num(d.result));
  if (d.condition == HV_COND_RANGE)
    SetActionVariable("THRESHOLD", sfx, "between " + num(d.from) + " and " + num(d.to), true);
  else
    SetActionVariable("THRESHOLD", sfx, num(d.Value));
}

// Sets no THRESHOLD, since this kind compares no number. The condition is a whole phrase with
// blanks and is therefore quoted.
void aclHistoryEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* sfx, int) {
  const ACLHISTORY_TRIGGER_INFO& a = c->aclHistory;
  static const char* const kScopes[] = {"Any changes", "Changes made by users/servers in list",
                                        "Changes made by users/servers not listed"};
  SetActionVariable("DATABASE", sfx, a.fullPath);
  SetActionVariable("ACL_CONDITION", sfx, a.Scope >= 0 && a.Scope < 3 ? kScopes[a.Scope] : "", true);
  SetActionVariable("ACL_USER_LIST", sfx, a.Users, true);
  SetActionVariable("ACL_VALUE", sfx, a.usersWork, true);
  SetActionVariable("VALUE", sfx, a.usersWork, true);
}

void availabilityEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* sfx, int) {
  const AVAILABILITY_TRIGGER_INFO& a = c->availability;
  char port[64] = "";
  ConvertPortNumToString(static_cast<std::uint16_t>(a.Port), port);
  SetActionVariable("AVAIL_TYPE", sfx, num(a.Type));
  SetActionVariable("PORT", sfx, port);
  SetActionVariable("DATABASE", sfx, a.fullPath);
  // TIMEOUT comes from a work field, while the trigger's own Timeout goes into THRESHOLD; the two
  // names are not interchangeable.
  SetActionVariable("TIMEOUT", sfx, num(a.availWork1));
  SetActionVariable("THRESHOLD", sfx, num(a.Timeout));
  SetActionVariable("MAIL_PROBE_SEND_TIME", sfx, num(a.availWork2));
  SetActionVariable("MAIL_PROBE_REPLY_TIME", sfx, num(a.availWork3));
  SetActionVariable("AVAIL_ERROR_MSG", sfx, a.availText2, true);
}

void repIntegrityEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* sfx, int level) {
  const REPINTEGRITY_TRIGGER_INFO& r = c->repIntegrity;
  const int i = level >= 0 && level < 3 ? level : 0;
  char abbreviated[256] = "";
  // When the name cannot be abbreviated, the stored form is used, so REPLICA_SERVER is filled in
  // either case.
  if (hvDNAbbreviate(0, nullptr, r.ReplicaServer, abbreviated, sizeof abbreviated, nullptr) != 0)
    os::text::copyTo(abbreviated, r.ReplicaServer);
  SetActionVariable("DATABASE", sfx, r.fullPath);
  SetActionVariable("REPLICA_SERVER", sfx, abbreviated, true);
  SetActionVariable("THRESHOLD", sfx, num(r.ReplicaThreshold), true);
  static const char* const kIds[] = {"SOURCE_ADDITIONAL_IDS", "SOURCE_MODIFIED_IDS", "DEST_ADDITIONAL_IDS",
                                     "DEST_MODIFIED_IDS"};
  static const char* const kCounts[] = {"SOURCE_ADDITIONAL_COUNT", "SOURCE_MODIFIED_COUNT",
                                        "DEST_ADDITIONAL_COUNT", "DEST_MODIFIED_COUNT"};
  // Column k means the same in kIds, kCounts, results and resultTexts, so the four must keep one
  // order. Row i is the escalation level, limited above to 0 to 2.
  for (int k = 0; k < 4; ++k) {
    // With a count below 1 the id text is not read and a single blank stands in its place; the
    // count itself is still set. Otherwise at most 512 characters of the ids are taken.
    SetActionVariable(kIds[k], sfx,
                      r.results[i][k] < 1
                          ? std::string(" ")
                          : std::string(r.resultTexts[i][k], strnlen(r.resultTexts[i][k], 512)));
    SetActionVariable(kCounts[k], sfx, num(r.results[i][k]));
  }
}

void repReadinessEnvironment(std::int32_t, const TRIGGER_CONDITION* c, const char* sfx, int) {
  const REPREADINESS_TRIGGER_INFO& r = c->repReadiness;
  const std::string self = agentSettings()->serverName;
  const std::string other = r.ReplicaServer;
  const std::string db = r.fullPath;
  // The order of this table, not the value of the bits, is the order of the sentences in the
  // result. A bit without an entry adds nothing.
  const struct {
    std::uint32_t bit;
    std::string text;
  } kBits[] = {
      {0x2000, "Source server, " + self + ", is denied access to destination server, " + other},
      {0x4000, "Destination server, " + other + ", is denied access to source, " + self},
      {0x8000, "Source server, " + self + ", has insufficient access level to server, " + other},
      {0x10000, "Destination server, " + other + ", has insufficient access level to server " + self},
      {0x100, "Replication of this database, " + db + ", is temporarily disabled on server " + self},
      {0x400, "Replication of this database, " + db + ", is temporarily disabled on server " + other},
      {0x200, "Replication of this database, " + db + ", is permanently disabled on server " + self},
      {0x800, "Replication of this database, " + db + ", is permanently disabled on server " + other},
      {0x1000, "The schedule for the connection with " + other + " is disabled"},
      {0x4, "No connection found from source to destination or replication task is disabled"},
      {0x10, "Destination server does not respond"},
      {0x40, "Database, " + db + ", is not part of the set of files to be replicated"},
      {0x80, "Database, " + db + ", has no replica on destination server " + other},
  };
  // Joins the sentences with ";" and none at the end. A value of 0x14 has the bits 0x10 and 0x4
  // and gives the missing connection first, then the server that does not respond.
  std::string conditions;
  for (const auto& b : kBits)
    if (static_cast<std::uint32_t>(r.readyWork1) & b.bit)
      conditions += (conditions.empty() ? "" : ";") + b.text;
  SetActionVariable("DATABASE", sfx, r.fullPath);
  SetActionVariable("REPLICA_SERVER", sfx, other, true);
  SetActionVariable("READINESS_CONDITIONS", sfx, conditions, true);
}
}  // namespace

// Overwrites an earlier value for the whole process. The suffix is simply appended, so QUILLO_DB1
// of a Compound's second condition becomes QUILLO_DB12.
void SetActionVariable(const std::string& name, const std::string& suffix, const std::string& value,
                       bool quoted) {
  os::env::set(name + suffix, quoted ? quotedValue(value) : value);
}

const char* TriggerTypeWord(std::int32_t kind) {
  return kind >= 0 && kind < HV_TRIGGER_KINDS ? kTypeWords[kind] : "";
}

int ClearActionEnvironment(const char* thisServer, const char* dataDirectory) {
  HV_GUARD_BEGIN
  for (const char* n : kClearedAlone) os::env::unset(n);
  for (const char* n : kClearedWithSuffixes) {
    os::env::unset(n);
    os::env::unset(std::string(n) + "1");
    os::env::unset(std::string(n) + "2");
  }
  // A null argument leaves the variable as it is. SetActionEnvironment passes null for both, so
  // the server's own two variables survive every firing.
  if (thisServer) os::env::set("THIS_SERVER", thisServer);
  if (dataDirectory) os::env::set("DATA_DIR", dataDirectory);
  return 0;
  HV_GUARD_END
}

// Neither name is in the clearing lists, so the values set here last until they are set again.
void SetServerEnvironment() {
  HV_GUARD_BEGIN
  auto s = agentSettings();
  os::env::set("THIS_SERVER", s->serverName);
  os::env::set("DATA_DIR", s->dataDirectory);
  HV_GUARD_END
}

void SubstituteVariables(char* text, std::size_t capacity) {
  HV_GUARD_BEGIN
  if (!text || capacity == 0) return;
  // Works on a copy because the result is written back over the same buffer, and reads no further
  // than capacity less one even without a terminator.
  std::string in(text, strnlen(text, capacity - 1));
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t open = in.find('<', i);
    if (open == std::string::npos) break;
    std::size_t close = in.find('>', open + 1);
    std::size_t inner = in.find('<', open + 1);
    // A "<" without any ">" behind it is no token, and the rest of the text is copied as it
    // stands.
    if (close == std::string::npos) break;
    // A second "<" before the ">" makes the first one plain text. In "a<b<VALUE>" the "<" at 1
    // meets another at 3 before the ">" at 9, so "a<b" is copied and the next round replaces
    // VALUE. Moving i to the inner "<" also keeps the loop advancing.
    if (inner != std::string::npos && inner < close) {
      out.append(in, i, inner - i);
      i = inner;
      continue;
    }
    out.append(in, i, open - i);
    std::string value = os::env::get(in.substr(open + 1, close - open - 1)).value_or("");
    // The cut comes before the quotes are removed, so a longer quoted value loses its closing
    // quote here and only the opening one below.
    if (value.size() > 2048) value.resize(2048);
    // Removes one quote at each end, as SetActionVariable adds them, so the value reads naturally
    // inside a sentence. The second test checks for empty again because a value of one quote is
    // used up by the first.
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
    out += value;
    i = close + 1;
  }
  out.append(in, i, std::string::npos);
  // A result that outgrows the buffer is cut at capacity less one.
  std::size_t n = std::min(out.size(), capacity - 1);
  std::memcpy(text, out.data(), n);
  text[n] = 0;
  HV_GUARD_END
}

void SetActionEnvironment(trigger_info* trigger, int choice, const char* title) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || !trigger) return;
  Agent& a = agent();
  auto s = agentSettings();
  // Must come before the first variable is set, or it would remove what this firing has just
  // written.
  ClearActionEnvironment(nullptr, nullptr);
  copyInto(a.actionValue, "");
  copyInto(a.actionMessage, "");
  int level = trigger->currentState ? trigger->currentState->level : 0;
  std::string message;
  // Levels run from 1 to 3 and the arrays from 0, so level 2 reads entry 1. The firing message
  // decides for all three texts: where it is null, the failure and success messages are not used
  // either and the message stays empty.
  if (level >= 1 && level <= 3 && trigger->action.Message[level - 1]) {
    const char* chosen = choice == 2   ? trigger->action.Message[level - 1]
                         : choice == 1 ? trigger->action.MessageFailure[level - 1]
                                       : trigger->action.MessageSuccess[level - 1];
    if (chosen) message = chosen;
  }
  copyInto(a.actionMessage, message);
  // MA is the title without its blanks: "Disk Space Low" becomes "DiskSpaceLow". A null title
  // gives an empty value.
  std::string ma;
  for (const char* p = title ? title : ""; *p; ++p)
    if (*p != ' ') ma += *p;
  SetActionVariable("MA", "", ma);
  // A trigger with frequency 0 has none of its own and takes the one from the settings.
  std::uint32_t frequency = trigger->monitor.MonitorFrequency
                                ? static_cast<std::uint32_t>(trigger->monitor.MonitorFrequency)
                                : s->monitoringFrequency;
  SetActionVariable("MONITORING_FREQUENCY", "", std::to_string(frequency));
  std::int32_t kind = trigger->basic.kind;
  SetActionVariable("TRIGGER_TYPE", "", TriggerTypeWord(kind));
  // Builders get an index from 0 to 2; a trigger without state or with a level out of range is
  // described by the first entry.
  const int levelIndex = level >= 1 && level <= 3 ? level - 1 : 0;
  // Either condition may be missing and is then skipped. A Compound trigger without its flag
  // matches neither branch and gets only the general variables.
  if (kind == COMPOUND_TRIGGER && trigger->compoundFlag) {
    const COMPOUND_TRIGGER_INFO& c = trigger->condition.compound;
    if (c.condition1) SetConditionEnvironment(c.conditionType1, c.condition1, 0, levelIndex);
    if (c.condition2) SetConditionEnvironment(c.conditionType2, c.condition2, 1, levelIndex);
  } else if (kind >= 0 && kind < HV_TRIGGER_KINDS && kind != COMPOUND_TRIGGER) {
    // A kind without a registered builder sets no variables of its own, and the rest of the
    // environment is still built.
    if (auto build = agentServices().kindEnvironment[kind]) build(kind, &trigger->condition, "", levelIndex);
  }
  copyInto(a.actionValue, formatText("Server %s - %s", s->serverName.c_str(), ""));
  std::string explanation = trigger->basic.Explanation;
  // The value is put between quotes below, so quotes inside it become blanks to leave only the
  // enclosing pair.
  for (char& c : explanation)
    if (c == '"') c = ' ';
  SetActionVariable("EXPLANATION", "", explanation, true);
  SetActionVariable("ESCALATION_INDEX", "",
                    std::to_string(trigger->currentState ? trigger->currentState->passes : 0));
  // After a stop the message keeps its tokens and MESSAGE stays unset from the clearing.
  if (agentShouldStop()) return;
  // Has to follow all the variables above, which the tokens may name. MESSAGE itself is not set
  // yet, so a token with that name becomes empty.
  SubstituteVariables(a.actionMessage.data(), a.actionMessage.size());
  std::string whole = std::string(a.actionValue.data()) + a.actionMessage.data();
  // Makes MESSAGE a single line without inner quotes. Only this joined copy is changed; the
  // message buffer keeps its line breaks for later readers.
  for (char& c : whole)
    if (c == '\r' || c == '\n' || c == '"') c = ' ';
  SetActionVariable("MESSAGE", "", whole, true);
  HV_GUARD_END
}

void SetConditionEnvironment(std::int32_t kind, const TRIGGER_CONDITION* condition, int index,
                             int levelIndex) {
  HV_GUARD_BEGIN
  // A Compound inside a Compound sets nothing.
  if (!condition || kind < 0 || kind >= HV_TRIGGER_KINDS || kind == COMPOUND_TRIGGER) return;
  // Any index other than 0 gives the suffix "2". Both conditions of a Compound share the trigger's
  // level index.
  if (auto build = agentServices().kindEnvironment[kind])
    build(kind, condition, index ? "2" : "1", levelIndex);
  HV_GUARD_END
}

void RegisterActionEnvironment() {
  AgentServices& s = agentServices();
  // Compound has no entry because SetActionEnvironment splits it into its conditions. WhiteSpace
  // and DocCount share one builder.
  const struct {
    int kind;
    void (*build)(std::int32_t, const TRIGGER_CONDITION*, const char*, int);
  } builders[] = {{APPLICATION_TRIGGER, applicationEnvironment},
                  {DATABASE_TRIGGER, databaseEnvironment},
                  {FILE_TRIGGER, fileEnvironment},
                  {STATISTIC_TRIGGER, statisticEnvironment},
                  {USER_TRIGGER, userEnvironment},
                  {WHITESPACE_TRIGGER, whiteSpaceEnvironment},
                  {DOCCOUNT_TRIGGER, whiteSpaceEnvironment},
                  {DOCTIMEOUT_TRIGGER, docTimeoutEnvironment},
                  {DBACTIVITY_TRIGGER, dbActivityEnvironment},
                  {ACLHISTORY_TRIGGER, aclHistoryEnvironment},
                  {AVAILABILITY_TRIGGER, availabilityEnvironment},
                  {REPINTEGRITY_TRIGGER, repIntegrityEnvironment},
                  {REPREADINESS_TRIGGER, repReadinessEnvironment}};
  // A builder that is already registered stays, so another unit can supply its own by registering
  // first; a second call changes nothing.
  for (const auto& b : builders)
    if (!s.kindEnvironment[b.kind]) s.kindEnvironment[b.kind] = b.build;
}

std::string GetInstanceTitle(const trigger_info* trigger) {
  HV_GUARD_BEGIN
  char title[129] = "";
  // The trigger must not be null. The title buffer holds 128 characters and the terminator.
  std::string path = monitorPath(*agentSettings(), trigger->slotDatabase, false);
  // A failed lookup and an empty title both lead to the database name, so the caller has something
  // to show whenever the trigger names a database.
  if (GetDatabaseTitle(path.c_str(), title) != 0 || !title[0]) return trigger->slotDatabase;
  return title;
  HV_GUARD_END
}

// A null field counts as empty, and without a fallback the destination becomes an empty text. A
// null destination or a size of 0 does nothing.
void UseOrDefault(char* destination, std::size_t size, const char* field, const char* fallback) {
  if (!destination || size == 0) return;
  const char* from = field && *field ? field : (fallback ? fallback : "");
  os::text::copyTo(destination, size, from);
}

// Reads what the last SetActionEnvironment left in the two buffers, so it must run after it and
// before another firing replaces them. A buffer without storage counts as empty, and a text too
// long for the result buffer is cut.
void BuildAlertText(const char* text) {
  Agent& a = agent();
  std::string t = std::string(a.actionValue.empty() ? "" : a.actionValue.data()) + " " +
                  (a.actionMessage.empty() ? "" : a.actionMessage.data());
  if (text) t += std::string(" ") + text;
  // Only line feeds are replaced here; carriage returns and quotes stay, unlike in MESSAGE.
  for (char& c : t)
    if (c == '\n') c = ' ';
  copyInto(a.actionText, t);
}

void WaitSeconds(std::uint32_t seconds) {
  // Measures against the steady clock, so a change of the system time does not alter the wait. The
  // time is checked only between sleeps: 12 seconds take three sleeps, about 15 seconds, and 0
  // returns without sleeping.
  std::uint64_t start = os::clock::steadyMs();
  while ((os::clock::steadyMs() - start) / 1000 < seconds && !agentShouldStop()) GenSleep(5000);
}
