// The watched servers of the Lookout database, the monitor cycle over them, and the readers and writers of
// the database's documents that feed them.
#pragma once
#include <quillo/ocppq801.h>
#include <quillo/qstatus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "notifprof.h"
#include "serverinfo.h"

// The directories of the Lookout's databases, fixed by the first list initialisation: the Lookout database
// directory (setting "Monitor Database Directory", relative ones below the data directory) and the
// platform's data directory. The path of a file in one of them.
std::string MakeDatabasePath(const std::string& file, bool dataDirectory);
void SetDatabaseDirectories(const std::string& databaseDir, const std::string& dataDir);
// The Lookout database of the watching list, for the threads that open it themselves.
void SetLookoutDatabasePath(const std::string& path);
std::string LookoutDatabasePath();
namespace lookout_detail {
// Forgets the directories, for a test that starts the task again in its process.
void ResetDatabaseDirectories();
}  // namespace lookout_detail

// The hub's settings: its port (setting "Port" plus the partition, 22576 written back when missing) and the
// paths of the Lookout database and its archive.
struct HubSettings {
  int port = 0;
  std::string statusText;
  std::string databasePath;
  std::string archivePath;
};
HubSettings& hubSettings();
bool GetPrefsFromIni();
void GetDBPaths();

class CServerList;
// A visitor of one document of a pass.
using DocVisitor = void (*)(OQDocument& doc, CServerList& list, void* data);
// A writer of one document; isNew for a document just created. False: the document is not saved.
using DocWriter = bool (*)(OQDocument& doc, CServerList& list, void* data, bool isNew);
// The seconds of the monitor's sleep between two runs of its pause task.
constexpr int kPauseTaskSeconds = 60;
// What CreateDefaultSettings and UpdateNote give when the writer refused the document.
constexpr std::uint32_t kWriterRefused = 0x10000;
// What UpdateNote gives for a note that is not a document of the form asked for.
constexpr std::uint32_t kWrongNote = QERR_NOT_AUTHORIZED;

// The forms a pass selects, by index.
enum FormIndex {
  kFormServer = 0,
  kFormSettings = 1,
  kFormNotification = 2,
  kFormMaintenance = 3,
  kFormAlert = 4
};
const char* FormFormula(int index);

class CServerList {
 public:
  // fullMode: the watching list (publishes itself, removes deleted records, creates the default settings
  // document, stamps its passes and runs the cycle); the hub's own list reads everything on every pass.
  CServerList(OQQuilloSession& session, bool fullMode);
  virtual ~CServerList();
  CServerList(const CServerList&) = delete;
  CServerList& operator=(const CServerList&) = delete;

  // Reads the settings, binds the Lookout database and the first address book, runs the first update.
  bool Init();
  // The watch thread's loop; 0 when stopped, 5050 after an exception.
  int Monitor();
  // One cycle's polls and document updates (the part of Monitor between its log lines).
  void RunCycle();
  // The most threads a cycle pings its servers with.
  static constexpr std::size_t kPingThreads = 32;
  void Update();

  // 0 after a pass, 1 after a full pass that found no document, else the platform status.
  std::uint32_t ReadFromDb(int formIndex, DocVisitor visitor, void* data);
  // On failure *failure (when given) gets the reason: the platform's message, the writer's refusal, or the
  // wrong note.
  std::uint32_t CreateDefaultSettings(const char* form, DocWriter writer, void* data,
                                      std::string* failure = nullptr);
  // With a form, only a document of that form is written: the hub writes as the server, so a caller's note
  // id must never reach a design note or a document of another kind.
  std::uint32_t UpdateNote(std::uint32_t noteId, DocWriter writer, void* data, const char* form = nullptr,
                           std::string* failure = nullptr);
  // A writer's reason for refusing its document, for the caller of CreateDefaultSettings or UpdateNote.
  void RefuseWrite(const std::string& reason) { refusal_ = reason; }
  std::uint32_t ReadFromNote(std::uint32_t noteId, std::string& text);

  std::uint32_t ReadParameters();
  std::uint32_t ReadNotificationProfiles();
  std::uint32_t ReadMaintenanceProfiles();
  // The profiles' text forms, records separated by 0x1E; 0 also when there is none.
  std::uint32_t GetNotificationProfilesText(std::string& reply);
  std::uint32_t GetMaintenanceProfilesText(std::string& reply);
  // Note id 0: a new document. 0 or the platform status; on failure *failure gets the reason.
  std::uint32_t SetNotificationProfileDoc(std::uint32_t noteId, const std::string& text,
                                          std::string* failure = nullptr);
  std::uint32_t SetMaintenanceProfileDoc(std::uint32_t noteId, const std::string& text,
                                         std::string* failure = nullptr);

  // Registers a profile read from its document: the listed one with its key takes its values, else it is
  // added. False when the add failed.
  bool Add(const CNotificationProfile& profile);
  bool Add(const CMaintenanceProfile& profile);
  bool AddOrUpdate(const CNotificationProfile& profile);
  bool AddOrUpdate(const CMaintenanceProfile& profile);
  // Which profile fires at which step for every server (all of them when the profiles changed, else the
  // new ones only), and which maintenance profiles apply to it.
  void SetNotificationProfiles();
  void SetMaintenanceProfiles();
  // Answers missing agent evaluations with agent-down alerts.
  void AgentMonitoringCycle();
  CNotificationProfileList& NotificationProfiles() { return notificationProfiles_; }
  CMaintenanceProfileList& MaintenanceProfiles() { return maintenanceProfiles_; }
  std::uint32_t GetMonitoringParametersText(std::string& reply);
  std::uint32_t SetMonitoringParametersDoc(std::uint32_t noteId, const std::string& text,
                                           std::string* failure = nullptr);

  void SetServer(const std::string& name, std::uint32_t noteId, bool active);
  bool RemoveServer(std::uint32_t noteId);
  bool DeactivateServer(std::uint32_t noteId);
  void RemoveDeletedRecords();
  // Writes the server's state items into its document.
  bool UpdateServerItem(const CServerInfo& server);

  const CServerInfo* FindServer(std::uint32_t noteId) const;
  CServerInfo* FindServer(std::uint32_t noteId);
  const char* FindServerName(std::uint32_t noteId) const;
  bool IsServerActive(std::uint32_t noteId) const;
  bool HasServer(std::uint32_t noteId) const { return FindServer(noteId) != nullptr; }
  // Exact (case-sensitive) match; the last in note-id order wins; 0 when none.
  std::uint32_t FindServerNoteId(const std::string& name) const;
  const std::map<std::uint32_t, std::unique_ptr<CServerInfo>>& Servers() const { return servers_; }

  void SetMonitoringFrequency(double seconds);
  int GetMonitoringFrequency() const { return monitorFrequency_; }
  void SetRequestVersion(int v) { requestVersion_ = v; }
  int GetRequestVersion() const { return requestVersion_; }
  void SetActivityLogging(bool on) { activityLogging_ = on; }
  bool GetActivityLogging() const { return activityLogging_; }
  bool IsFullMode() const { return fullMode_; }
  bool ListChanged() const { return listChanged_; }
  OQQuilloSession& Session() { return session_; }
  OQDatabase& LookoutDb() { return lookoutDb_; }
  const std::string& LookoutDbPath() const { return lookoutPath_; }
  const OQDatetime& LastPass() const { return lastPass_; }

 private:
  bool openDb();  // true when this call opened it
  // The cycle's pings of its active servers out of maintenance, side by side, into pingedAhead_.
  void PingServersAhead();
  std::map<std::uint32_t, PingOutcome> pingedAhead_;
  // A document of the form written from the text: note id 0 a new one, else only one of that form.
  std::uint32_t SetDoc(std::uint32_t noteId, const char* form, DocWriter writer, const std::string& text,
                       std::string* failure);
  OQQuilloSession& session_;
  bool fullMode_;
  std::map<std::uint32_t, std::unique_ptr<CServerInfo>> servers_;
  int monitorFrequency_ = 300;
  bool listChanged_ = false;
  bool agentMonitoringWasOn_ = false;
  // Seconds of sleep since the pause task last ran; it runs after the first second of the first sleep.
  int pauseSeconds_ = kPauseTaskSeconds;
  bool reportViewFailures_ = true;
  CNotificationProfileList notificationProfiles_;
  CMaintenanceProfileList maintenanceProfiles_;
  OQDatetime lastPass_;
  OQDatabase lookoutDb_;
  OQDatabase addressBookDb_;
  std::string lookoutPath_;
  int requestVersion_ = 5;
  bool activityLogging_ = false;
  std::string refusal_;
};

// What the watch thread runs every 60 seconds of its pause between cycles (the hub's housekeeping), with its
// session; none: nothing.
using PauseTask = void (*)(OQQuilloSession& session);
void SetPauseTask(PauseTask task);

// The watching list while it runs (null otherwise).
CServerList* monitorList();
