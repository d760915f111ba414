// CIQuilloDb, the suite's database: a platform database that knows its path and session, opens itself when
// named and records its design version; and HVException, a function name, a status and a message.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>

#include "hvnrt/export.h"

class HVNRT_API CIQuilloDb : public OQDatabase {
 public:
  CIQuilloDb(OQQuilloSession& session, const std::string& path, const std::string& server);
  // A null or empty path leaves the database unopened; a null server is the local one.
  CIQuilloDb(OQQuilloSession& session, const char* path, const char* server);
  CIQuilloDb(const CIQuilloDb& other);
  CIQuilloDb& operator=(const CIQuilloDb&) = delete;
  ~CIQuilloDb() override;

  // Opens the database of path on server (empty: local); a failed open throws its status and keeps the old
  // name.
  void SetDatabaseName(const std::string& path, const std::string& server);
  void SetDatabaseName(const char* path, const char* server);
  const std::string& GetDatabaseName() const { return m_dbPath; }
  std::int32_t GetDatabaseVersion() const { return m_version; }
  OQQuilloSession* GetQuilloSession() const { return m_pSession; }

 protected:
  void CheckDatabaseVersion();

 private:
  std::string m_dbPath;
  OQQuilloSession* m_pSession;
  std::int32_t m_version = 0;
  std::string m_server;  // of the open database, so that one path on two servers is two databases
};

class HVNRT_API HVException {
 public:
  HVException(const std::string& functionName, std::int32_t status, const std::string& message);
  HVException(const HVException& other);
  HVException& operator=(const HVException& other);
  ~HVException();
  std::string getFunctionName() const;
  std::int32_t getStatusCode() const;
  std::string getMessage() const;
  // 1 for the statuses -20 and -21 (bad parameters), else 0.
  std::int32_t parameterException() const;

 private:
  std::string m_functionName;
  std::int32_t m_status;
  std::string m_message;
};
