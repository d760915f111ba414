// General groupware functions: time stamps, universal ids and numbers, the server's name and build number,
// database titles, running a formula on a document, the monitor's lines in the server log, time windows.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/export.h"

// 1 when moment lies in the window start..end (both included); a window whose start is later than its end
// runs across midnight.
HVNRT_C int CompareTimes(TIMEDATE start, TIMEDATE end, TIMEDATE moment);
// Today's date at minutes after midnight, as text into out (at least 81 bytes); returns out.
HVNRT_C char* CreateTimeStringFromMinutes(int minutes, char* out);
HVNRT_C QSTATUS ConvertStringToQuilloTime(const char* text, TIMEDATE* out);
HVNRT_C void ConvertTimeTToQuilloTime(const std::int64_t* seconds, TIMEDATE* out);
// "w0:w1:w2:w3" in decimal; out holds at least 44 bytes.
HVNRT_C void ConvertUNIDToText(QUNID unid, char* out);
// A text without four numbers gives the all-zero id.
HVNRT_C void ConvertTextToUNID(const char* text, QUNID* out);
HVNRT_C void ConvertDoubleToIEEE(const double* in, double* out);
HVNRT_C void ConvertIEEEToDouble(const double* in, double* out);
// The abbreviated name of this process's identity into out (256 bytes); 0 or the error number.
HVNRT_C int GetServerName(char* out);
// The platform's build number, read once per process; 147 when it cannot be read.
HVNRT_C std::uint16_t HVGetQuilloVersion(void);
// flag nonzero: the build number through the database of an empty path; 0: through path. 0 on failure.
HVNRT_C std::uint16_t hvlibGetQuilloVersion(int flag, const char* path);
// The platform's data directory ("Directory") into out (256 bytes); 1 when set.
HVNRT_C int hvlibGetQuilloDataDir(char* out);
// The title of a database into title (at least 128 bytes); the open's status or the error number.
HVNRT_C QSTATUS GetDatabaseTitle(const char* path, char* title);
// Runs a formula once on a document for its effect; 0 or the error number.
HVNRT_C std::int16_t RunFormula(const char* formula, QNOTEHANDLE note);
// One monitor line of the given kind in the server log.
HVNRT_C void LogQsfMessage(int kind, const char* text1, const char* text2, std::uint32_t status);
// Whether now lies in today's window start..end, and the seconds from now to its end.
HVNRT_C int IdleTime(const char* start, const char* end, std::int32_t* seconds);
// Starts the platform runtime on the settings file that "Quillo.ini Location" names (setting the default
// partition first on a partitioned server whose process has none); 1 when it runs, else 0 after telling the
// user in a message box.
HVNRT_C int InitQuillo(void);
HVNRT_C int SetQuilloExeDir(void);
HVNRT_C void ReplaceStarsWithQuotes(char* text);

// An owning list of database objects: each is created on the heap by whoever adds it and destroyed with the
// list, last first.
class HVNRT_API OQDbList {
 public:
  OQDbList();
  ~OQDbList();
  OQDbList(const OQDbList&) = delete;
  OQDbList& operator=(const OQDbList&) = delete;
  void push_back(OQDatabase* db);
  OQDatabase& operator[](std::uint32_t index);
  std::uint32_t GetCount() const;

 private:
  std::vector<OQDatabase*> m_dbs;
};

// Appends one unopened database object per address book of server (empty: the local server); 0 or the error
// number of the platform's list.
HVNRT_API std::uint32_t hvGetAddressBooks(OQQuilloSession& session, OQDbList& list, const OQString& server);

// The first text of an item of a server's document, looked up in the view "$ServersLookup" of each local
// address book in turn; 1 when found.
HVNRT_API std::int32_t hvGetTextItemFromServerDoc(OQQuilloSession& session, const std::string& server,
                                                  const OQString& item, OQString& value);
// The "ServerName" of a server's document; full is left alone when none is found.
HVNRT_API std::int32_t hvLookupFullServerName(OQQuilloSession& session, const std::string& server,
                                              std::string& full);

// Searches one view of every local address book for a key and hands what was found to processSelection.
class HVNRT_API hvProcessNABView {
 public:
  hvProcessNABView() = default;
  hvProcessNABView(const hvProcessNABView&) = default;
  hvProcessNABView& operator=(const hvProcessNABView&) = default;
  virtual ~hvProcessNABView() = default;
  virtual bool processSelection(OQQuilloSession& session, OQVFNavigator& found, OQViewFolder& view) = 0;
  bool processView(OQQuilloSession& session, const std::string& viewName, const std::string& key,
                   const OQVFFindOptions* options);
};

// Hands every document below the found category to processChildEntry.
class HVNRT_API hvProcessNABViewChildren : public hvProcessNABView {
 public:
  bool processSelection(OQQuilloSession& session, OQVFNavigator& found, OQViewFolder& view) override;
  virtual bool processChildEntry(OQQuilloSession& session, OQVFEntry& entry) = 0;
};

// Collects the servers of a cluster from the view "$Clusters".
class HVNRT_API hvProcessNABViewCluster : public hvProcessNABViewChildren {
 public:
  bool processChildEntry(OQQuilloSession& session, OQVFEntry& entry) override;
  bool processView(OQQuilloSession& session, const std::string& cluster);
  void getServerNames(std::vector<std::string>& out) const;

 private:
  std::vector<std::string> m_serverNames;
};
