// The people of every local address book for the remote console: abbreviated, sorted, each once.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/export.h"
#include "hvnrt/hvDbUtil.h"
#include "hvrt/hvsync.h"

class HVNRT_API hvPeopleList {
 public:
  explicit hvPeopleList(OQQuilloSession& session);
  // The same session and a copy of the names; the copy owns no mutex.
  hvPeopleList(const hvPeopleList& other);
  hvPeopleList& operator=(const hvPeopleList&) = delete;
  virtual ~hvPeopleList();

  // Every call starts afresh; names is left alone on a failure. The last argument is not read.
  std::int32_t GetPeopleList(std::vector<std::string>& names, std::vector<std::string>& errors,
                             std::int32_t unused);

 private:
  std::int32_t processAllNABs(std::vector<std::string>& errors);
  std::int32_t BuildPeopleList(OQDatabase& book, std::vector<std::string>& errors);
  void DeleteAll();
  std::int32_t InitMutex();
  void TermMutex();

  OQQuilloSession& m_session;
  std::int32_t m_mutexCreated = 0;
  HVHANDLE m_mutex = nullptr;
  hvNameMap m_people;
};
