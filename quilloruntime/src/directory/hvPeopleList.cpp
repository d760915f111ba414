// The people list for the remote console.
#include "hvnrt/hvPeopleList.h"

#include "directory/nabwalk.h"
#include "hvrt/hvunit.h"

hvPeopleList::hvPeopleList(OQQuilloSession& session) : m_session(session) {}

// Copies the names collected so far. The mutex is not taken over, since both destructors would
// otherwise destroy the same handle.
hvPeopleList::hvPeopleList(const hvPeopleList& other) : m_session(other.m_session) {
  HV_GUARD_BEGIN
  m_people = other.m_people;
  HV_GUARD_END
}

hvPeopleList::~hvPeopleList() {
  HV_GUARD_BEGIN
  TermMutex();
  DeleteAll();
  HV_GUARD_END_NOTHROW
}

// Starts from an empty list, so people of an earlier call do not reappear. names is filled only
// after the walk returned 0; what a failed walk collected stays in the object until the next call.
std::int32_t hvPeopleList::GetPeopleList(std::vector<std::string>& names, std::vector<std::string>& errors,
                                         std::int32_t) {
  HV_GUARD_BEGIN
  DeleteAll();
  if (std::int32_t status = processAllNABs(errors)) return status;
  hvNabHandOut(m_people, names);
  return 0;
  HV_GUARD_END
}

// BuildPeopleList adds to m_people for a book the walk gives it, and the walk's status is returned
// unchanged.
std::int32_t hvPeopleList::processAllNABs(std::vector<std::string>& errors) {
  HV_GUARD_BEGIN
  return hvNabForEach(m_session, [&](OQDatabase& book) { return BuildPeopleList(book, errors); });
  HV_GUARD_END
}

std::int32_t hvPeopleList::BuildPeopleList(OQDatabase& book, std::vector<std::string>&) {
  HV_GUARD_BEGIN
  // The second column holds the full name; the first only its common name.
  hvNabCollectColumn(m_session, book, "$People", 1, true, m_people);
  return 0;
  HV_GUARD_END
}

void hvPeopleList::DeleteAll() {
  m_people.clear();
}

// Returns 0 when the mutex exists or was created, 1 when creation failed. The flag is set only
// after success, so TermMutex does not destroy a mutex that was not made.
std::int32_t hvPeopleList::InitMutex() {
  HV_GUARD_BEGIN
  if (m_mutexCreated) return 0;
  if (MutexCreate(nullptr, &m_mutex, 0) != 0) return 1;
  m_mutexCreated = 1;
  return 0;
  HV_GUARD_END
}

void hvPeopleList::TermMutex() {
  HV_GUARD_BEGIN
  if (!m_mutexCreated) return;
  MutexDestroy(nullptr, &m_mutex);
  // Makes a second call do nothing, such as the destructor's after an explicit one, and lets
  // InitMutex create a new mutex.
  m_mutexCreated = 0;
  HV_GUARD_END
}
