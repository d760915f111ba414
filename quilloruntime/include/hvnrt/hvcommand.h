// Command documents of the monitor's command database: the command record with the fields of its kind, read
// for execution (bracket variables resolved from the settings section "User", working forms of the kinds)
// or for editing (values as stored), and written back. A record holds no pointers: it may be copied whole.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>

#include "hvnrt/export.h"
#include "hvrt/hvpage.h"

// The kind of a command, from the document's Form; 4, 5 and 17 have no Form.
enum COMMAND_KIND : std::int16_t {
  UNKNOWN_COMMAND = -1,
  PAGER_COMMAND = 0,
  MAIL_COMMAND = 1,
  SERVER_COMMAND = 2,
  PROGRAM_COMMAND = 3,
  MOVE_COMMAND = 6,
  REBOOT_COMMAND = 7,
  AGENT_COMMAND = 8,
  SNMP_COMMAND = 9,
  RECYCLE_COMMAND = 10,
  REPLICA_COMMAND = 11,
  NTLOG_COMMAND = 12,
  CONSOLE_COMMAND = 13,
  DOCMOVE_COMMAND = 14,
  SLEEP_COMMAND = 15,
  RESTART_COMMAND = 16,
  KILL_COMMAND = 18,
  VRX_COMMAND = 19,
  ACL_COMMAND = 20,
};

// RebootType values.
enum : std::int16_t { HV_REBOOT_GRACEFUL = 1, HV_REBOOT_IMMEDIATE = 2 };

struct MAIL_COMMAND_INFO {
  char SendTo[301];
  char CopyTo[301];
  char Subject[101];
  char Message[1000];
  char AttachFileName[501];
  char ImportFileName[501];
};

struct SERVER_COMMAND_INFO {
  char Command[256];
  char Param[1025];
};

struct PROGRAM_COMMAND_INFO {
  char BatchFile[256];
  char Arguments[1025];
  std::int16_t quilloPrefix;
  std::int32_t Timeout;
  std::int32_t NotificationCommand;
};

struct MOVE_COMMAND_INFO {
  char SrcDir[501];
  char DestDir[501];
  char SrcFiles[501];
  char DestFiles[501];
};

struct AGENT_COMMAND_INFO {
  char dbname[256];
  char AgentName[1025];
};

struct SNMP_COMMAND_INFO {
  char CommunityName[256];
  char HostName[100];
  std::int32_t Priority;
  char Message[1000];
  std::int32_t trapSpare;
  char ObjectID[256];
  std::int32_t UseNative;
};

struct RECYCLE_COMMAND_INFO {
  std::int32_t RecycleStopTime;
  std::int32_t Timeout;
  std::int32_t RecycleStartTime;
  char QuilloAPITasks[256];
  char BatchFile[256];
  std::int16_t Reboot;  // 1 yes, 0 no, -1 not given
  char NotificationLevel[10];
  std::int32_t SendPages;
  std::int32_t SendTraps;
  std::int32_t TrapPriority;
  char ActionProgram[256];
};

struct REPLICA_COMMAND_INFO {
  char SourceServer[256];
  char Database[1025];  // executing: the names one after another, each ending in a NUL byte
  char DestDirectory[256];
  std::int32_t extraDatabases;  // executing: the number of names after the first
};

struct NTLOG_COMMAND_INFO {
  char Message[1000];
  char LogServerName[66];
  std::int16_t NTEventType;
  std::int16_t NTEventCategory;
};

struct CONSOLE_COMMAND_INFO {
  std::int32_t Priority;
  char HubServer[256];
  char Message[1000];
};

struct DOCMOVE_COMMAND_INFO {
  char Database[256];
  char DocumentID[1025];
  char DestDatabase[256];
};

struct RESTART_COMMAND_INFO {
  char AddinTask[256];
  std::int32_t Timeout;
};

struct KILL_COMMAND_INFO {
  char Arguments[256];
};

struct VRX_COMMAND_INFO {
  char EventClass[256];
  char HostName[100];
  char Message[1000];
  char SubSource[256];
  char Slots[256];
  char Severity[25];
  char Status[25];
};

struct ACL_COMMAND_INFO {
  char UserName[256];
  char Database[256];
  char Message[1000];
  char AccessLevel[25];
  char Type[25];
};

union COMMAND_FIELDS {
  PageRequest page;
  MAIL_COMMAND_INFO mail;
  SERVER_COMMAND_INFO server;
  PROGRAM_COMMAND_INFO program;
  MOVE_COMMAND_INFO move;
  std::int16_t RebootType;
  AGENT_COMMAND_INFO agent;
  SNMP_COMMAND_INFO snmp;
  RECYCLE_COMMAND_INFO recycle;
  REPLICA_COMMAND_INFO replica;
  NTLOG_COMMAND_INFO ntLog;
  CONSOLE_COMMAND_INFO console;
  DOCMOVE_COMMAND_INFO docMove;
  std::int32_t SleepTime;
  RESTART_COMMAND_INFO restart;
  KILL_COMMAND_INFO kill;
  VRX_COMMAND_INFO vrx;
  ACL_COMMAND_INFO acl;
};

struct COMMAND_INFO {
  char UniqueID[52];
  QUNID UNID;
  std::uint32_t noteId;
  COMMAND_KIND kind;
  char Description[500];
  COMMAND_FIELDS fields;
  std::int16_t conflict;
};

// The Form name of a command kind, else null.
HVNRT_C const char* CommandFormName(std::int32_t kind);
// The kind of a Form name (without regard to case), else -1.
HVNRT_C std::int32_t CommandKindOfForm(const char* form);

// Fills the record from the document noteId of db; the note open's status (the record untouched then).
HVNRT_C QSTATUS ReadCommandFields(COMMAND_INFO* record, QNOTEID noteId, QDBHANDLE db, std::int32_t executing);
// Writes the record into the document of record->UNID, or a new one (record->UniqueID, UNID and noteId
// updated). With a path the database is opened on server (empty: this server) and closed again, else db is
// used. The save's status; 1 for a kind without a Form (nothing saved).
HVNRT_C QSTATUS SaveCommandFields(const char* server, const char* path, QDBHANDLE db, COMMAND_INFO* record);

// Reads a text item of at most maximum characters into field (maximum + 1 bytes). Executing, a value
// "[NAME]" is the setting NAME of section "User" (cut to maximum), and NAME goes to variableName (256 bytes,
// may be null). 1 when the field got a value; 0 when the item is missing or empty or the setting is missing.
HVNRT_C std::int32_t ReadItemWithVariable(QNOTEHANDLE note, const char* item, char* variableName, char* field,
                                          std::int32_t maximum, std::int32_t executing);
// A number stored as text (bracket variables as above) into *value; 1 when stored, else 0 (*value untouched).
HVNRT_C std::int32_t ReadNumberWithVariable(QNOTEHANDLE note, const char* item, std::int32_t* value,
                                            std::int32_t executing);
